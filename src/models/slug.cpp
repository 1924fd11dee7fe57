#include "models/slug.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/utf8.h"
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

namespace {

// Lower-casing, then removing every run of [^\w ] (ASCII \w), then turning
// each remaining white-space character into '-'. After the removal the only
// white space left is ' ', so the three steps fold into one pass over the
// lower-cased code points: a word character is kept, a space becomes '-',
// anything else (non-ASCII letters included) goes.
std::string AsciiSlug(std::string_view title) {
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

bool HasAsciiLetterOrDigit(std::string_view slug) {
  return std::any_of(slug.begin(), slug.end(), [](char c) { return IsWordByte(c) && c != '_'; });
}

// The title's own letters, marks and decimal digits, lower-cased and in
// NFC, with '_' kept and each blank (a space separator) a '-'.
std::string UnicodeSlug(std::string_view title) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  // LowerUtf8 has dropped whatever does not decode, so ICU reads it whole.
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(LowerUtf8(title));
  if (U_SUCCESS(status)) {
    icu::UnicodeString composed = nfc->normalize(text, status);
    if (U_SUCCESS(status)) text = std::move(composed);
  }
  std::string slug;
  slug.reserve(title.size());
  for (int32_t i = 0; i < text.length();) {
    UChar32 c = text.char32At(i);
    i += U16_LENGTH(c);
    const int32_t mask = U_GET_GC_MASK(c);
    if ((mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK)) != 0 || c == '_') {
      AppendUtf8(slug, static_cast<char32_t>(c));
    } else if ((mask & U_GC_ZS_MASK) != 0) {
      slug += '-';
    }
  }
  return slug;
}

}  // namespace

// A slug with an ASCII letter or digit is the one addresses were always
// made with, so none of those move. Only a title that would give a slug of
// blanks and underscores alone (or nothing) takes its own letters instead:
// otherwise every Cyrillic or Japanese title shared one address.
std::string MakeSlug(std::string_view title) {
  std::string ascii = AsciiSlug(title);
  if (HasAsciiLetterOrDigit(ascii)) return ascii;
  return UnicodeSlug(title);
}

}  // namespace plexora::models
