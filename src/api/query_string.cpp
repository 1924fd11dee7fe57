/*
 * Splits a raw query string into pairs, decodes them and stores them by name for lookup.
 * ParseQuery splits before QueryUnescape decodes, so an escaped "%26" stays inside its value.
 */
#include "api/query_string.h"

namespace plexora::api {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// A missing name and an empty value look alike here; Has tells them apart. The view points into
// this object.
std::string_view QueryValues::Get(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end() || it->second.empty()) return {};
  return it->second.front();
}

const std::vector<std::string>& QueryValues::All(std::string_view name) const {
  // Static, because a reference to it is returned.
  static const std::vector<std::string> kNone;
  auto it = values_.find(name);
  return it == values_.end() ? kNone : it->second;
}

std::optional<std::string> QueryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must exist: "%4" is refused, "%41" gives "A".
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

QueryValues ParseQuery(std::string_view raw) {
  QueryValues out;
  size_t i = 0;
  while (i < raw.size()) {
    size_t end = raw.find_first_of("&;", i);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view pair = raw.substr(i, end - i);
    i = end + 1;
    if (pair.empty()) continue;
    // Only the first '=' splits: "u=a=b" gives "a=b".
    size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto n = QueryUnescape(name);
    // A malformed pair is dropped alone: "a=1&b=%zz&c=3" keeps a and c.
    if (!n) continue;
    auto v = QueryUnescape(value);
    if (!v) continue;
    out.Add(std::move(*n), std::move(*v));
  }
  return out;
}

}  // namespace plexora::api
