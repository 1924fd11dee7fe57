// Percent-decoding of URL parts: every "%XY" (two hexadecimal digits, either
// case) becomes the byte 0xXY. Paths and query strings share the escape;
// only a query string (a form) also reads "+" as a blank.
//
// Thread safety: pure function.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace plexora::http {

enum class PlusSign { kKept, kBlank };

// The decoded text, or nullopt when a "%" is not followed by two hex digits.
std::optional<std::string> PercentDecode(std::string_view text, PlusSign plus);

}  // namespace plexora::http
