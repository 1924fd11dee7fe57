// The document server's handshake, on its own: whatever the client sends,
// however the bytes are split into reads, the server says the same. Each
// input is fed whole, a byte at a time and in reads of a size the first
// byte picks; the replies, the outcome and the bytes left for framing must
// agree. Half the inputs start with a well-formed V1_0 opening (magic and a
// SCRAM client-first message for "admin"), so the fuzzer spends its time in
// the later states too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "docserver/net/handshake.h"
#include "tests/fuzz/fast_admin.h"

namespace {

using plexora::docserver::Credentials;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Outcome {
  std::string replies;  // every reply, each ended by a marker byte sequence
  int end = 0;          // 0: wants more input, 1: done, 2: failed
  std::string rest;     // what was left for framing once done
  bool operator==(const Outcome&) const = default;
};

Outcome Run(const std::string& input, size_t chunk) {
  plexora::docserver::Handshake handshake(
      [](std::string_view user) -> std::optional<Credentials> {
        if (user == "admin") return FastAdmin();
        return std::nullopt;
      },
      [](size_t n) { return std::string(n, 'r'); });
  Outcome out;
  std::string buffer;
  size_t pos = 0;
  for (size_t steps = 0; steps < 4 * input.size() + 16; ++steps) {
    size_t before = buffer.size();
    auto step = handshake.Advance(buffer);
    Check(buffer.size() <= before);  // consumes, never invents input
    Check(step.done + step.failed + step.need_more <= 1);
    if (!step.reply.empty()) out.replies += step.reply + "\x01\x02|";
    if (step.failed) {
      out.end = 2;
      return out;
    }
    if (step.done) {
      out.end = 1;
      out.rest = buffer + input.substr(pos);
      return out;
    }
    if (step.need_more) {
      if (pos >= input.size()) return out;
      buffer.append(input, pos, chunk);
      pos = std::min(pos + chunk, input.size());
    }
  }
  __builtin_trap();  // neither ends nor asks for more: stuck
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 0x80) {
    // V1_0's magic (0x34c2bdc3, little-endian) and a client-first message.
    std::string opening("\xc3\xbd\xc2\x34", 4);
    opening += R"({"protocol_version":0,"authentication_method":"SCRAM-SHA-256",)"
               R"("authentication":"n,,n=admin,r=clientnonce"})";
    opening += '\0';
    input = opening + input;
  }
  const Outcome whole = Run(input, input.size() + 1);
  Check(Run(input, 1) == whole);
  Check(Run(input, (data[0] & 0x1f) + 2) == whole);
  return 0;
}
