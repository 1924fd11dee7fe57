// UTF-8 reading and writing of single code points.
//
// Reading accepts only the well-formed forms of the Unicode standard's table
// 3-7: no overlong forms, no surrogates, nothing above U+10FFFF.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace plexora {

// Decodes the code point at the front of `s` into `out`. Returns the bytes
// it takes, or 0 when `s` is empty or does not start with a well-formed
// sequence (`out` is then left alone).
size_t DecodeUtf8(std::string_view s, char32_t& out);

// Appends `c` (at most U+10FFFF) as UTF-8.
void AppendUtf8(std::string& out, char32_t c);

}  // namespace plexora
