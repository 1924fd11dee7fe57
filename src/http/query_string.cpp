/*
 * Splits a raw query into pairs, decodes each half and collects the values by name in arrival
 * order.
 */
#include "http/query_string.h"

#include "http/percent_decode.h"

namespace plexora::http {

// The view points into the stored string, so it must not outlive this object or a later Add() for
// the name. An empty result can also mean an empty first value; Has() tells them apart.
std::string_view QueryValues::Get(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end() || it->second.empty()) return {};
  return it->second.front();
}

const std::vector<std::string>& QueryValues::All(std::string_view name) const {
  static const std::vector<std::string> kNone;
  auto it = values_.find(name);
  return it == values_.end() ? kNone : it->second;
}

std::optional<std::string> QueryUnescape(std::string_view text) {
  return PercentDecode(text, PlusSign::kBlank);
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
    size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Decoding follows splitting, so escaped separators stay data: "a=1%262" gives "a" the value
    // "1&2".
    auto n = QueryUnescape(name);
    if (!n) continue;
    auto v = QueryUnescape(value);
    if (!v) continue;
    out.Add(std::move(*n), std::move(*v));
  }
  return out;
}

}  // namespace plexora::http
