// Framing of RethinkDB's client protocol after the handshake. Every frame is
// an 8-byte little-endian token, a 4-byte little-endian length and that many
// bytes of UTF-8 JSON. Queries and responses use the same layout.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace plexora::reql {

constexpr size_t kFrameHeaderBytes = 12;

struct FrameHeader {
  int64_t token = 0;
  uint32_t length = 0;
};

// A whole frame: header followed by `payload`.
std::string EncodeFrame(int64_t token, std::string_view payload);

// REQUIRES: `bytes` points at kFrameHeaderBytes bytes.
FrameHeader DecodeFrameHeader(const unsigned char* bytes);

void PutU32(std::string& out, uint32_t v);
uint32_t GetU32(const unsigned char* bytes);

}  // namespace plexora::reql
