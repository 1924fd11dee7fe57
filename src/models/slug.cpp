#include "models/slug.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "models/dashboard.h"

namespace plexora::models {

namespace {

struct LowerRange {
  uint32_t first;
  uint32_t last;
  int32_t offset;
  uint32_t stride;
};

constexpr LowerRange kLowerRanges[] = {
#include "models/lower_case_table.inc"
};

// Decodes one well-formed UTF-8 sequence at the front of `s` (the forms of
// the Unicode standard's table 3-7: no overlong forms, no surrogates, nothing
// above U+10FFFF). Returns the bytes used, or 0 when the first byte does not
// start a well-formed sequence.
size_t DecodeUtf8(std::string_view s, char32_t& out) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // the range allowed for the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  if (byte(1) < lo || byte(1) > hi) return 0;
  for (size_t i = 2; i < len; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  char32_t cp = b0 & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) cp = (cp << 6) | (byte(i) & 0x3F);
  out = cp;
  return len;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool IsWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

char32_t SimpleLower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  // The last range that starts at or before c is the only one that can hold it.
  auto it = std::upper_bound(std::begin(kLowerRanges), std::end(kLowerRanges), c,
                             [](char32_t v, const LowerRange& r) { return v < r.first; });
  if (it == std::begin(kLowerRanges)) return c;
  const LowerRange& r = *std::prev(it);
  if (c > r.last || (c - r.first) % r.stride != 0) return c;
  return static_cast<char32_t>(static_cast<int64_t>(c) + r.offset);
}

std::string LowerUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t c;
    size_t n = DecodeUtf8(text, c);
    if (n == 0) {
      text.remove_prefix(1);
      continue;
    }
    AppendUtf8(out, SimpleLower(c));
    text.remove_prefix(n);
  }
  return out;
}

// Lower-casing, then removing every run of [^\w ] (ASCII \w), then turning
// each remaining white-space character into '-'. After the removal the only
// white space left is ' ', so the three steps fold into one pass over the
// lower-cased code points: a word character is kept, a space becomes '-',
// anything else (non-ASCII letters included) goes.
std::string MakeSlug(std::string_view title) {
  std::string slug;
  slug.reserve(title.size());
  while (!title.empty()) {
    char32_t c;
    size_t n = DecodeUtf8(title, c);
    if (n == 0) {
      title.remove_prefix(1);
      continue;
    }
    title.remove_prefix(n);
    char32_t low = SimpleLower(c);
    if (low >= 0x80) continue;
    char ch = static_cast<char>(low);
    if (IsWordByte(ch)) {
      slug += ch;
    } else if (ch == ' ') {
      slug += '-';
    }
  }
  return slug;
}

}  // namespace plexora::models
