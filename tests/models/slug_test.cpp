#include "models/slug.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <re2/re2.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <wchar.h>
#include <wctype.h>

#include <climits>
#include <random>
#include <string>

#include "models/dashboard.h"

namespace plexora::models {
namespace {

// Titles are std::string rather than char pointers because one case holds a NUL byte, where a
// plain literal would end early.
struct SlugCase {
  const char* name;
  std::string title;
  std::string slug;
};

TEST(MakeSlug, FollowsTheRuleOnEveryKindOfTitle) {
  const SlugCase kCases[] = {
      {"exclamation", "My First Dashboard!", "my-first-dashboard"},
      {"slash and parens", "CPU/Memory (prod)", "cpumemory-prod"},
      {"accented letter", "Caf\u00e9 Stats", "caf-stats"},
      {"hyphen removed, spaces kept", "A - B", "a--b"},
      {"underscore and digits", "under_score 42", "under_score-42"},
      {"tab removed, no hyphen for it", "Tab\tSeparated", "tabseparated"},
      {"runs of spaces and ends", "  Two  Spaces ", "--two--spaces-"},
      {"only punctuation", "!!!", ""},
      {"empty", "", ""},
      {"kelvin sign becomes k", "\u212Aelvin", "kelvin"},
      {"dotted capital I becomes i", "\u0130stanbul", "istanbul"},
      {"upper-case non-ASCII dropped after lowering", "\u00C9T\u00C9", "t"},
      {"non-ASCII digits and emoji", "\u0663\u0661 \U0001F600x", "-x"},
      {"no-break space, line breaks, other blanks", "a\u00a0b\nc\rd\ve\ff\u2003g", "abcdefg"},
      {"blanks and underscores alone stay as they were", " _ ", "-_-"},
      // Without an ASCII letter or digit the title's own letters make it.
      {"Cyrillic",
       "\u041E\u0442\u0447\u0451\u0442 \u043F\u043E "
       "\u043F\u0440\u043E\u0434\u0430\u0436\u0430\u043C",
       "\u043E\u0442\u0447\u0451\u0442-\u043F\u043E-"
       "\u043F\u0440\u043E\u0434\u0430\u0436\u0430\u043C"},
      {"Japanese, punctuation dropped", "\u6771\u4EAC\u306E\u58F2\u4E0A\uFF01",
       "\u6771\u4EAC\u306E\u58F2\u4E0A"},
      {"only non-ASCII letters", "\u00C9\u00E9\u0416\u65E5\u672C",
       "\u00E9\u00E9\u0436\u65E5\u672C"},
      {"decomposed input is composed", "\u0418\u0306\u0301", "\u0439\u0301"},
      {"a decomposed ASCII letter keeps the ASCII rule", "E\u0301", "e"},
      {"non-ASCII digits kept, emoji and hyphens dropped", "\u0663\u0661-\U0001F600",
       "\u0663\u0661"},
      {"every blank a hyphen, tabs dropped", "\u0416\u00a0\u3000\t\u0416", "\u0436--\u0436"},
      {"fullwidth letters are not ASCII", "\uFF21\uFF22", "\uFF41\uFF42"},
      {"Greek capital sigma lowered on its own", "\u03A3\u039F\u03A3", "\u03C3\u03BF\u03C3"},
      {"invalid lead byte", "a\xffz", "az"},
      {"truncated sequence keeps the ASCII after it", "\xE2\x82\x41\xE2", "a"},
      {"overlong 'A' is not an A", "\xC1\x81x", "x"},
      {"encoded surrogate", "\xED\xA0\x80y", "y"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80q", "q"},
      {"lone continuation bytes", "\x80\xBF\x42", "b"},
      {"NUL byte", std::string("a\0b", 3), "ab"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(MakeSlug(c.title), c.slug) << c.name;
  }
}

// The result is a single code point, so U+0130 gives a plain i without a combining dot. U+00D7,
// the multiplication sign, sits among capital letters but has no lower case and must stay as it
// is.
TEST(SimpleLower, MapsOneCodePointToOne) {
  const std::pair<char32_t, char32_t> kCases[] = {
      {U'A', U'a'},     {U'Z', U'z'},         {U'a', U'a'},       {U'@', U'@'},
      {U'[', U'['},     {0x00C9, 0x00E9},     {0x00DE, 0x00FE},   {0x00D7, 0x00D7},
      {0x0178, 0x00FF}, {0x212A, U'k'},       {0x212B, 0x00E5},   {0x0130, U'i'},
      {0x0100, 0x0101}, {0x0101, 0x0101},     {0x03A3, 0x03C3},   {0x0416, 0x0436},
      {0x1E9E, 0x00DF}, {0xFF21, 0xFF41},     {0x10400, 0x10428}, {0x1E900, 0x1E922},
      {0x00DF, 0x00DF}, {0x10FFFF, 0x10FFFF},
  };
  for (const auto& [in, want] : kCases) {
    // Compared as integers so that a failure prints numbers that can be matched to the table.
    EXPECT_EQ(static_cast<uint32_t>(SimpleLower(in)), static_cast<uint32_t>(want))
        << "U+" << std::hex << static_cast<uint32_t>(in);
  }
}

TEST(LowerUtf8, LowersTextAndDropsBrokenBytes) {
  EXPECT_EQ(LowerUtf8("\u00C9COLE \u212A \u0130"), "\u00E9cole k i");
  // The two bytes of the cut-off sequence are dropped, but the A that interrupts them is kept and
  // lowered; 0xFF goes and the complete emoji stays.
  EXPECT_EQ(LowerUtf8("\xE2\x82\x41\xFF\U0001F600"), "a\U0001F600");
  EXPECT_EQ(LowerUtf8("\xF0\x9F\x98"), "");
}

// Lower-cased by the C library's UTF-8 locale rather than our own table, so
// that a fault in the table or in our decoding shows as a disagreement.
// Bytes that do not decode are dropped one at a time.
std::string LowerByTheCLibrary(std::string_view text) {
  locale_t utf8 = ::newlocale(LC_ALL_MASK, "C.UTF-8", nullptr);
  // A fatal assertion needs a function returning void, so this one records the failure and the
  // next line leaves by hand.
  EXPECT_NE(utf8, nullptr) << "no C.UTF-8 locale";
  if (utf8 == nullptr) return {};
  // uselocale changes the calling thread only. The former locale is put back before the new one is
  // freed, because a locale still in use must not be freed.
  locale_t before = ::uselocale(utf8);
  std::string out;
  std::mbstate_t state{};
  for (size_t i = 0; i < text.size();) {
    wchar_t wc = 0;
    size_t n = std::mbrtowc(&wc, text.data() + i, text.size() - i, &state);
    // -1 means the bytes are invalid and -2 that the text ends inside a character. Both skip one
    // byte, so a trailing E2 82 goes in two rounds.
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
      // After either result the conversion state may be unusable or hold part of a character,
      // which would spoil the next decode.
      state = {};
      ++i;
      continue;
    }
    char bytes[MB_LEN_MAX];
    size_t m =
        std::wcrtomb(bytes, static_cast<wchar_t>(std::towlower(static_cast<wint_t>(wc))), &state);
    out.append(bytes, m);
    // mbrtowc returns 0 for a NUL character although it takes up one byte; without this the loop
    // would stay on it forever.
    i += n == 0 ? 1 : n;
  }
  ::uselocale(before);
  ::freelocale(utf8);
  return out;
}

// The rule stated with the two fixed expressions, as RE2 applies them to the
// lower-cased text; where that leaves no ASCII letter or digit, the same two
// steps with Unicode's classes on the text in NFC. The single passes in
// MakeSlug must agree with it everywhere.
std::string ReferenceSlug(std::string_view title) {
  std::string s = LowerByTheCLibrary(title);
  static const RE2 kStrip("[^\\w ]+");
  static const RE2 kSpace("\\s");
  static const RE2 kAsciiLetterOrDigit("[A-Za-z0-9]");
  RE2::GlobalReplace(&s, kStrip, "");
  RE2::GlobalReplace(&s, kSpace, "-");
  if (RE2::PartialMatch(s, kAsciiLetterOrDigit)) return s;

  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString composed = icu::Normalizer2::getNFCInstance(status)->normalize(
      icu::UnicodeString::fromUTF8(LowerByTheCLibrary(title)), status);
  EXPECT_TRUE(U_SUCCESS(status));
  std::string u;
  composed.toUTF8String(u);
  static const RE2 kStripUnicode("[^\\pL\\pM\\p{Nd}_\\p{Zs}]+");
  static const RE2 kBlank("\\p{Zs}");
  RE2::GlobalReplace(&u, kStripUnicode, "");
  RE2::GlobalReplace(&u, kBlank, "-");
  return u;
}

TEST(MakeSlug, AgreesWithTheTwoExpressionsOnRandomText) {
  // Pieces that exercise every branch: ASCII classes, white space, letters
  // that lower-case into ASCII, other scripts, and broken UTF-8.
  const std::string kPieces[] = {
      "a",        "Z",      "0",        "_",          " ",      "\t",     "\n",     "-",
      "!",        "\u212A", "\u0130",   "\u00C9",     "\u00a0", "\u2003", "\u65E5", "\xFF",
      "\xE2\x82", "\x80",   "\xC1\x81", "\U0001F600", "\u0416", "\u0301", "\u3000", "\u0663"};
  std::mt19937 rng(12345);
  std::uniform_int_distribution<size_t> pick(0, std::size(kPieces) - 1);
  std::uniform_int_distribution<int> length(0, 12);
  for (int i = 0; i < 5000; ++i) {
    std::string title;
    for (int n = length(rng); n > 0; --n) title += kPieces[pick(rng)];
    ASSERT_EQ(MakeSlug(title), ReferenceSlug(title))
        << "title bytes: " << ::testing::PrintToString(title);
  }
}

}  // namespace
}  // namespace plexora::models
