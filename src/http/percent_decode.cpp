/*
 * Decodes in one pass, never rereading its own output, so "%2541" becomes "%41" and not "A".
 */
#include "http/percent_decode.h"

#include "base/ascii.h"

namespace plexora::http {

std::optional<std::string> PercentDecode(std::string_view text, PlusSign plus) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plus == PlusSign::kBlank) {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside the text: "%4" has i + 2 = 2 and size 2, so it fails.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace plexora::http
