/*
 * Writes and reads frame headers by shifting single bytes, lowest first, so the result doesn't
 * depend on the host's byte order.
 */
#include "reql/wire.h"

namespace plexora::reql {

// For example, 0x0102 goes out as the bytes 02 01 00 00.
void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint32_t GetU32(const unsigned char* b) {
  // Without the casts a top byte of 0x80 or more would shift into the sign bit of an int.
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
         (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

std::string EncodeFrame(int64_t token, std::string_view payload) {
  std::string out;
  out.reserve(kFrameHeaderBytes + payload.size());
  auto t = static_cast<uint64_t>(token);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((t >> (8 * i)) & 0xff));
  PutU32(out, static_cast<uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

FrameHeader DecodeFrameHeader(const unsigned char* b) {
  uint64_t t = 0;
  for (int i = 7; i >= 0; --i) t = (t << 8) | b[i];
  return FrameHeader{static_cast<int64_t>(t), GetU32(b + 8)};
}

}  // namespace plexora::reql
