// What a title search looks up: titles and search texts folded the way the
// database's case-insensitive match compares letters, cut into grams of
// three code points. A title that matches a search text in any letter case
// holds every gram of that text, so the dashboards filed under one of the
// text's grams are all the candidates the match has to look at.
//
// The fold is a table generated from RE2's own case folding
// (scripts/gen_case_fold_table.cpp): each code point folds to the smallest
// code point RE2 takes as the same letter, so "K", "k" and the Kelvin sign
// fold alike, and so do "ſ" and "s".
//
// Thread safety: pure functions over constant tables.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plexora::models {

// The longest title a save takes, in code points.
inline constexpr size_t kMaxTitleLength = 1000;
// Code points per gram.
inline constexpr size_t kTitleGramLength = 3;

// The case fold of one code point.
char32_t FoldCase(char32_t c);

// The number of code points of well-formed UTF-8 `text`; bytes outside a
// well-formed sequence count one each.
size_t CodePointCount(std::string_view text);

// The distinct grams of `title`, folded, in sorted order; none for a title
// shorter than a gram.
std::vector<std::string> TitleGrams(std::string_view title);

// The one gram of `query` to look candidates up under: the one made of the
// rarest letters. None when the text is shorter than a gram or is not
// well-formed UTF-8; every title is then a candidate.
std::optional<std::string> SearchGram(std::string_view query);

}  // namespace plexora::models
