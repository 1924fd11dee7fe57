// A minimal PNG reader for tests: 8-bit RGB or RGBA, not interlaced (what
// Chromium writes), inflated with Beast's zlib so the tests need no other
// library.
//
// Thread safety: pure functions.
#pragma once

#include <array>
#include <boost/beast/zlib/inflate_stream.hpp>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace plexora::testing {

// The reader's result: pixels go row after row, top first, with no filter bytes or padding between
// rows.
struct DecodedPng {
  uint32_t width = 0;
  uint32_t height = 0;
  int channels = 0;
  std::vector<uint8_t> pixels;  // rows of width * channels bytes, unfiltered

  // The colour at column x and row y, with any alpha byte ignored. Nothing checks the range, so x
  // must be below width and y below height.
  std::array<int, 3> rgb(uint32_t x, uint32_t y) const {
    const uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * channels];
    return {p[0], p[1], p[2]};
  }
};

// Each byte passes through uint8_t first, because a signed char of 0x80 or more would spread ones
// over the higher bytes. The caller makes sure that four bytes exist from `at` on.
inline uint32_t ReadBigEndian32(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

// The image, or nullopt with the reason in `why`.
inline std::optional<DecodedPng> DecodePng(const std::string& data, std::string* why) {
  auto fail = [&](std::string reason) -> std::optional<DecodedPng> {
    *why = std::move(reason);
    return std::nullopt;
  };
  // 33 is the 8 signature bytes plus a whole IHDR chunk: 12 bytes of framing and 13 of data.
  if (data.size() < 33 || data.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return fail("no signature");
  DecodedPng png;
  std::string idat;
  int depth = 0, color = 0, interlace = 0;
  // Each chunk costs 12 bytes besides its data: length, type and CRC.
  for (size_t at = 8; at + 12 <= data.size();) {
    uint32_t len = ReadBigEndian32(data, at);
    std::string type = data.substr(at + 4, 4);
    if (at + 12 + len > data.size()) return fail("truncated chunk " + type);
    if (type == "IHDR") {
      png.width = ReadBigEndian32(data, at + 8);
      png.height = ReadBigEndian32(data, at + 12);
      depth = uint8_t(data[at + 16]);
      color = uint8_t(data[at + 17]);
      interlace = uint8_t(data[at + 20]);
    } else if (type == "IDAT") {
      // One zlib stream may be split over several IDAT chunks, so they are joined before
      // inflating.
      idat += data.substr(at + 8, len);
    } else if (type == "IEND") {
      break;
    }
    at += 12 + len;
  }
  // A file without IHDR also ends here, since depth is still 0.
  if (depth != 8 || (color != 2 && color != 6) || interlace != 0) return fail("unsupported format");
  png.channels = color == 2 ? 3 : 4;
  if (idat.size() < 2) return fail("no image data");

  // The zlib wrapper is two bytes in front and a checksum behind; Beast
  // inflates the raw deflate stream between them.
  const size_t stride = size_t(png.width) * png.channels;
  // Every row carries one filter byte in front: a 2x2 RGB image has a stride of 6, so 14 raw bytes
  // become 12 pixel bytes.
  std::vector<uint8_t> raw((stride + 1) * png.height);
  boost::beast::zlib::inflate_stream inflater;
  boost::beast::zlib::z_params zs;
  zs.next_in = idat.data() + 2;
  zs.avail_in = idat.size() - 2;
  zs.next_out = raw.data();
  zs.avail_out = raw.size();
  boost::system::error_code ec;
  inflater.write(zs, boost::beast::zlib::Flush::full, ec);
  // end_of_stream is how the inflater reports a finished stream, so it counts as success.
  if (ec && ec != boost::beast::zlib::error::end_of_stream) return fail("inflate: " + ec.message());
  if (zs.avail_out != 0) return fail("short image data");

  png.pixels.resize(stride * png.height);
  const int bpp = png.channels;
  for (uint32_t y = 0; y < png.height; ++y) {
    uint8_t filter = raw[y * (stride + 1)];
    const uint8_t* in = &raw[y * (stride + 1) + 1];
    uint8_t* out = &png.pixels[y * stride];
    // The row above is read from the output, already unfiltered, so rows must be decoded from the
    // top down.
    const uint8_t* up = y > 0 ? &png.pixels[(y - 1) * stride] : nullptr;
    for (size_t x = 0; x < stride; ++x) {
      // The left neighbour is the same channel one pixel back, hence bpp bytes; neighbours outside
      // the image count as 0.
      int a = x >= size_t(bpp) ? out[x - bpp] : 0;
      int b = up ? up[x] : 0;
      int c = up && x >= size_t(bpp) ? up[x - bpp] : 0;
      int v = in[x];
      switch (filter) {
        case 0:
          break;
        case 1:
          v += a;
          break;
        case 2:
          v += b;
          break;
        case 3:
          v += (a + b) / 2;
          break;
        case 4: {
          // Takes the neighbour closest to a + b - c, ties going to a, then b. With a=10, b=20,
          // c=15 the estimate is 15, the distances are 5, 5 and 0, and c is added.
          int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          v += (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
          break;
        }
        default:
          return fail("bad filter");
      }
      // Filter sums wrap modulo 256: 250 + 10 is stored as 4.
      out[x] = uint8_t(v);
    }
  }
  return png;
}

}  // namespace plexora::testing
