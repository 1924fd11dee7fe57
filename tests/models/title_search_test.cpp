#include "models/title_search.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/utf8.h"

namespace plexora::models {
namespace {

std::string Utf8(char32_t c) {
  std::string s;
  AppendUtf8(s, c);
  return s;
}

// The table was generated from RE2; the RE2 the servers link must still
// take each code point and its fold as the same letter, and the fold must
// be the smallest such code point, or a search would miss titles.
TEST(FoldCase, IsTheSmallestCodePointRe2MatchesInAnyCase) {
  for (char32_t c = 0; c < 0x20000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    char32_t f = FoldCase(c);
    ASSERT_LE(f, c) << std::hex << static_cast<uint32_t>(c);
    if (f == c && c < 0x80 && !((c >= 'A' && c <= 'Z'))) continue;
    RE2 re("^(?i)" + RE2::QuoteMeta(Utf8(c)));
    std::string min, max;
    ASSERT_TRUE(re.PossibleMatchRange(&min, &max, 8)) << std::hex << static_cast<uint32_t>(c);
    ASSERT_EQ(min, Utf8(f)) << std::hex << static_cast<uint32_t>(c);
  }
}

TEST(TitleGrams, AreTheDistinctFoldedPiecesOfThreeCodePoints) {
  EXPECT_EQ(TitleGrams("Sales"), (std::vector<std::string>{"ALE", "LES", "SAL"}));
  EXPECT_EQ(TitleGrams("aaaa"), (std::vector<std::string>{"AAA"}));
  EXPECT_TRUE(TitleGrams("ab").empty());
  EXPECT_TRUE(TitleGrams("").empty());
  // The Kelvin sign, "k" and "K" are one letter; so are "ſ", "s" and "S".
  EXPECT_EQ(TitleGrams("\u212Aſk"), TitleGrams("kSK"));
  EXPECT_EQ(TitleGrams("σίς"), TitleGrams("ΣΊΣ"));
  EXPECT_EQ(TitleGrams("Été"), (std::vector<std::string>{"ÉTÉ"}));
}

TEST(SearchGram, IsOneGramOfTheTextOrNoneForShortOrBrokenText) {
  struct Case {
    const char* query;
    std::optional<std::string> gram;
  } cases[] = {
      {"", std::nullopt},    {"ab", std::nullopt}, {"\xff\xfe\xfd", std::nullopt}, {"abc", "ABC"},
      {"board 0042", "042"}, {"sales 42", " 42"},  {"\u212Aelvin", "LVI"},         {"ςίσ", "ΣΊΣ"},
  };
  for (const auto& c : cases) {
    auto got = SearchGram(c.query);
    EXPECT_EQ(got, c.gram) << c.query;
  }
}

TEST(CodePointCount, CountsLettersNotBytes) {
  EXPECT_EQ(CodePointCount(""), 0u);
  EXPECT_EQ(CodePointCount("abc"), 3u);
  EXPECT_EQ(CodePointCount("Été 売上"), 6u);
  EXPECT_EQ(CodePointCount("a\xff"), 2u);
}

}  // namespace
}  // namespace plexora::models
