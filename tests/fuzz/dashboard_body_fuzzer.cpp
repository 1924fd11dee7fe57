// Feeds arbitrary bytes to the three readers of the dashboard save body and
// to the slug rule. None may crash; what they bind must hold together.
#include <algorithm>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/binding.h"
#include "base/json.h"
#include "base/utf8.h"
#include "models/dashboard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto r = plexora::api::ReadJsonCommand(in); r.ok() && r->Dashboard) {
    // A bound dashboard object must survive the way back to JSON text.
    std::string text = plexora::json::Serialize(*r->Dashboard);
    boost::json::error_code ec;
    boost::json::value again = plexora::json::Parse(text, ec, 64);
    if (ec || !again.is_object() || plexora::json::Serialize(again) != text) std::abort();
  }
  (void)plexora::api::ReadFormCommand(in);
  if (auto r = plexora::api::ReadXmlCommand(in); r.ok() && r->Dashboard) std::abort();

  // A slug is the ASCII one addresses were always made with (lower-case
  // letters, digits, '_' and '-'), or, for a title that gives no ASCII
  // letter or digit, well-formed UTF-8 whose ASCII bytes are '_' and '-'.
  const std::string slug = plexora::models::MakeSlug(in);
  const bool ascii = std::all_of(slug.begin(), slug.end(),
                                 [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
  std::string_view rest = slug;
  while (!rest.empty()) {
    char32_t c = 0;
    size_t n = plexora::DecodeUtf8(rest, c);
    if (n == 0) std::abort();
    rest.remove_prefix(n);
    if (c >= 0x80) continue;
    bool word = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!(word && ascii) && c != '_' && c != '-') std::abort();
  }
  return 0;
}
