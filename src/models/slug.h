// The pieces of the slug rule (MakeSlug, declared in models/dashboard.h):
// Unicode simple lower-casing of one code point, and of UTF-8 text.
//
// The mapping is a table generated from the Unicode character database
// (scripts/gen_lower_case_table.py), so the result never depends on the
// process's locale.
//
// Thread safety: pure functions over constant tables.
#pragma once

#include <string>
#include <string_view>

namespace plexora::models {

// The simple lower-case mapping of `c` (one code point to one code point):
// 'A' -> 'a', U+00C9 -> U+00E9, the Kelvin sign U+212A -> 'k'. A code point
// without a lower-case form is returned as it is.
char32_t SimpleLower(char32_t c);

// `text` lower-cased code point by code point. Bytes that are not part of a
// well-formed UTF-8 sequence are dropped; an ASCII byte is never taken as
// part of a broken sequence, so it always survives.
std::string LowerUtf8(std::string_view text);

}  // namespace plexora::models
