// Bytes from a client: first through the server's handshake (split into
// reads of a size the first byte picks), then as frames whose payloads are
// parsed as datums and run through the datum rules (pseudo-type checks,
// printing, key encoding, ordering, merging). Nothing may crash, and the
// order and key encoding must agree on every pair of payloads.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "docserver/net/handshake.h"
#include "docserver/value/datum.h"
#include "reql/wire.h"
#include "tests/fuzz/fast_admin.h"

namespace {

using plexora::docserver::Credentials;
using plexora::docserver::Datum;

// The server's own reading of a frame, nesting kept shallow for speed.
std::optional<Datum> Parse(const std::string& text) {
  boost::system::error_code ec;
  Datum v = plexora::json::Parse(text, ec, 64);
  if (ec) return std::nullopt;
  return v;
}

void CheckDatums(std::string frames) {
  std::optional<Datum> previous;
  while (frames.size() >= plexora::reql::kFrameHeaderBytes) {
    auto h =
        plexora::reql::DecodeFrameHeader(reinterpret_cast<const unsigned char*>(frames.data()));
    if (h.length > frames.size() - plexora::reql::kFrameHeaderBytes) return;
    std::string payload = frames.substr(plexora::reql::kFrameHeaderBytes, h.length);
    frames.erase(0, plexora::reql::kFrameHeaderBytes + h.length);
    auto parsed = Parse(payload);
    if (!parsed) continue;
    try {
      Datum d = plexora::docserver::CheckPseudoTypesDeep(*parsed);
      (void)plexora::docserver::Pretty(d);
      (void)plexora::docserver::InvalidPrimaryKey(d);
      if (plexora::docserver::Compare(d, d) != 0) __builtin_trap();
      (void)plexora::docserver::Merge(d, d);
      if (previous) {
        int c = plexora::docserver::Compare(*previous, d);
        std::string a = plexora::docserver::EncodeKey(*previous);
        std::string b = plexora::docserver::EncodeKey(d);
        int k = a < b ? -1 : (a > b ? 1 : 0);
        if ((c < 0) != (k < 0) || (c == 0) != (k == 0)) __builtin_trap();
      }
      previous = std::move(d);
    } catch (const plexora::docserver::QueryError&) {
      // A bad pseudo-type is refused with an error; that is the point.
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 0x80) {
    CheckDatums(std::move(input));  // straight to the frames
    return 0;
  }
  plexora::docserver::Handshake handshake(
      [](std::string_view user) -> std::optional<Credentials> {
        if (user == "admin") return FastAdmin();
        return std::nullopt;
      },
      [](size_t n) { return std::string(n, 'r'); });
  size_t chunk = (data[0] & 0x0f) + 1;
  std::string buffer;
  size_t pos = 0;
  // Each step either ends, replies, or takes a chunk of the input.
  for (size_t steps = 0; steps < 2 * input.size() + 16; ++steps) {
    auto step = handshake.Advance(buffer);
    if (step.failed) return 0;
    if (step.done) {
      buffer.append(input, pos, std::string::npos);
      CheckDatums(std::move(buffer));
      return 0;
    }
    if (step.need_more) {
      if (pos >= input.size()) return 0;
      buffer.append(input, pos, chunk);
      pos = std::min(pos + chunk, input.size());
    }
  }
  __builtin_trap();  // a handshake that neither ends nor asks for more is stuck
}
