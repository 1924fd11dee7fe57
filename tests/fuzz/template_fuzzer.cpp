// The page engine on any page text: parsing and rendering never crash, a
// page renders the same twice, and no value from the data reaches the
// output unescaped. The data's strings carry markup (an element of their
// own, a script end, quotes, a javascript: URL); whatever context the page
// puts them in, that element may appear in the output only as often as the
// page's own text has it (around the action, which may print nothing), and
// a private field's value never appears.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/template.h"

namespace {

namespace page = plexora::http::page;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

size_t Count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// With its blank: a page's own "<x-in" followed by a printed value that
// starts with "j" ("javascript:...") makes "<x-inj" without any markup of
// the value's getting through, and no printed value starts with a blank.
constexpr std::string_view kElement = "<x-inj ";
constexpr std::string_view kSecret = "s3cr3t-value";

const page::PageData& Data() {
  static const page::PageData data = [] {
    const std::string bad =
        "</script></style></title><x-inj onload=alert(1)>\"'`&amp;{{}}]]javascript:alert(1)";
    page::PageData d;
    d.type_name = "fuzzViewModel";
    d.fields["title"] = bad;
    d.fields["url"] = "javascript:alert(1)//" + bad;
    d.fields["n"] = 42;
    d.fields["ok"] = true;
    d.fields["nested"] = boost::json::object{{"v", bad}};
    d.fields["list"] = boost::json::array{bad, 7};
    d.private_fields["secret"] = std::string(kSecret);
    return d;
  }();
  return data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The page is the input with, at a place and of a kind its first byte
  // picks, one action that prints a hostile value: so every run puts a
  // value in whatever context the rest of the input makes.
  static constexpr std::string_view kActions[] = {"[[.title]]", "[[.url]]", "[[.nested.v]]",
                                                  "[[.title -]]", "[[- .url]]"};
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t cut = rest.empty() ? 0 : (data[0] >> 3) * rest.size() / 31;
  std::string owned = std::string(rest.substr(0, cut)) + std::string(kActions[data[0] % 5]) +
                      std::string(rest.substr(cut));
  std::string_view text = owned;
  page::PageSet set("fuzz", "[[", "]]");
  if (!set.Parse("page", text).ok()) return 0;
  auto first = set.Render("page", Data());
  auto second = set.Render("page", Data());
  Check(first.ok() == second.ok());
  if (!first.ok()) return 0;
  Check(*first == *second);
  Check(Count(*first, kElement) <= Count(rest, kElement));
  Check(Count(*first, kSecret) <= Count(rest, kSecret));
  return 0;
}
