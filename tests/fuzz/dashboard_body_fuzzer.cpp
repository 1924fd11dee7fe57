// Feeds arbitrary bytes to the three readers of the dashboard save body and
// to the slug rule. None may crash; what they bind must hold together.
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/binding.h"
#include "base/json.h"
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

  for (char ch : plexora::models::MakeSlug(in)) {
    bool fits = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
    if (!fits) std::abort();
  }
  return 0;
}
