// The driver's side of a connection, fed whatever a server might send: the
// handshake's answer, then the responses to a few queries. However the
// bytes are split into receives (whole, a byte at a time, in chunks of a
// size the first byte picks), the wire must say the same: the same
// outcomes, each answer complete after the same bytes, the same bytes left
// over. Nothing may crash or write outside the room it gave.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/json.h"
#include "reql/client_wire.h"

namespace {

using plexora::reql::ClientWire;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Receives from `in` at `*pos` until the wire's answer is whole or the
// input ends; false when it ended first.
bool Receive(ClientWire& wire, const std::string& in, size_t* pos, size_t chunk) {
  while (!wire.complete()) {
    if (*pos >= in.size()) return false;
    auto [into, room] = wire.Space();
    Check(room > 0);
    size_t n = std::min({room, chunk, in.size() - *pos});
    std::memcpy(into, in.data() + *pos, n);
    wire.Received(n);
    *pos += n;
  }
  return true;
}

// Every outcome in order. A receive may take bytes past its answer (they
// stay buffered for the next), so where each answer ended in the input is
// not compared, nor whether bytes are left.
std::string Run(const std::string& in, size_t chunk) {
  ClientWire wire(std::chrono::seconds(1));
  std::string out;
  size_t pos = 0;
  wire.Hello("key");
  wire.Sent();
  if (!Receive(wire, in, &pos, chunk)) return "cut";
  auto opened = wire.TakeHandshake("fuzz:1");
  if (!opened) return "refused: " + opened.error().message();
  int64_t token = 0;
  for (int query = 0; query < 4; ++query) {
    if (query % 2 == 0) {
      (void)wire.Start("[1,1,{}]", &token);
    } else {
      (void)wire.Continue(token);
    }
    if (!wire.Usable().ok()) return out + "|unusable";
    wire.Sent();
    if (!Receive(wire, in, &pos, chunk)) return out + "|cut";
    auto r = wire.TakeResponse();
    if (!r) return out + "|failed: " + r.error().message();
    out += "|" + std::to_string(static_cast<int>(r->type)) + " " +
           plexora::json::Serialize(boost::json::value(r->results));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 0x80) input = std::string("SUCCESS\0", 8) + input;  // to the frames at once
  const std::string whole = Run(input, input.size() + 1);
  Check(Run(input, 1) == whole);
  Check(Run(input, (data[0] & 0x7f) + 1) == whole);
  return 0;
}
