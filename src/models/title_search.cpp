#include "models/title_search.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/utf8.h"

namespace plexora::models {

namespace {

struct FoldRange {
  uint32_t first;
  uint32_t last;
  int32_t offset;
  uint32_t stride;
};

constexpr FoldRange kFoldRanges[] = {
#include "models/case_fold_table.inc"
};

// The folded code points of `text`; nullopt when it is not well-formed.
std::optional<std::u32string> Folded(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t c;
    size_t n = DecodeUtf8(text, c);
    if (n == 0) return std::nullopt;
    out.push_back(FoldCase(c));
    text.remove_prefix(n);
  }
  return out;
}

std::string Gram(const std::u32string& folded, size_t at) {
  std::string g;
  for (size_t i = at; i < at + kTitleGramLength; ++i) AppendUtf8(g, folded[i]);
  return g;
}

// How often a folded code point stands in titles, roughly: blanks and the
// commonest letters of English most, other letters less, digits and the
// rest least. Only the order matters.
int Commonness(char32_t c) {
  if (c == ' ') return 6;
  if (c < 0x80) {
    constexpr std::string_view kCommon = "EATOINSR";
    constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    char ch = static_cast<char>(c);
    if (kCommon.find(ch) != std::string_view::npos) return 4;
    if (kLetters.find(ch) != std::string_view::npos) return 3;
    return 1;
  }
  return 2;
}

}  // namespace

char32_t FoldCase(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  auto it = std::upper_bound(std::begin(kFoldRanges), std::end(kFoldRanges), c,
                             [](char32_t v, const FoldRange& r) { return v < r.first; });
  if (it == std::begin(kFoldRanges)) return c;
  const FoldRange& r = *std::prev(it);
  if (c > r.last || (c - r.first) % r.stride != 0) return c;
  return static_cast<char32_t>(static_cast<int64_t>(c) + r.offset);
}

size_t CodePointCount(std::string_view text) {
  size_t n = 0;
  while (!text.empty()) {
    char32_t c;
    size_t len = DecodeUtf8(text, c);
    text.remove_prefix(len == 0 ? 1 : len);
    ++n;
  }
  return n;
}

std::vector<std::string> TitleGrams(std::string_view title) {
  std::vector<std::string> grams;
  // A title that is not well-formed is folded as far as it goes; the
  // JSON it came in is, so this is only a guard.
  std::u32string folded;
  while (!title.empty()) {
    char32_t c;
    size_t n = DecodeUtf8(title, c);
    if (n == 0) {
      title.remove_prefix(1);
      folded.push_back(0xFFFD);
      continue;
    }
    folded.push_back(FoldCase(c));
    title.remove_prefix(n);
  }
  if (folded.size() < kTitleGramLength) return grams;
  grams.reserve(folded.size() - kTitleGramLength + 1);
  for (size_t i = 0; i + kTitleGramLength <= folded.size(); ++i) grams.push_back(Gram(folded, i));
  std::sort(grams.begin(), grams.end());
  grams.erase(std::unique(grams.begin(), grams.end()), grams.end());
  return grams;
}

std::optional<std::string> SearchGram(std::string_view query) {
  auto folded = Folded(query);
  if (!folded || folded->size() < kTitleGramLength) return std::nullopt;
  size_t best = 0;
  int best_score = INT32_MAX;
  for (size_t i = 0; i + kTitleGramLength <= folded->size(); ++i) {
    int score = 0;
    for (size_t k = i; k < i + kTitleGramLength; ++k) score += Commonness((*folded)[k]);
    // On a tie the later gram: the end of a search text tends to be the
    // part that tells titles apart ("Board 0042").
    if (score <= best_score) {
      best_score = score;
      best = i;
    }
  }
  return Gram(*folded, best);
}

}  // namespace plexora::models
