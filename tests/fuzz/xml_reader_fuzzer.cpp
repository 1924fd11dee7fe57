// The XML reader on any bytes: it never crashes, and what it accepts holds
// together. A text it lifts out, written back escaped into a document of
// its own, reads back the same; the same document behind a document type
// declaration is refused (no DTD is ever read); and the accepted input with
// trailing bytes other than white space, comments or processing
// instructions is refused.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "api/xml_reader.h"

namespace {

namespace xml = plexora::api::xml;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string Escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  xml::RootFields fields;
  fields.wanted = {"title", "id"};
  fields.refused = {{"forbidden", "no forbidden fields here"}};
  auto got = xml::ReadRootFields(doc, fields);
  if (!got.ok()) return 0;

  for (const auto& [name, text] : *got) {
    Check(name == "title" || name == "id");
    std::string again = "<root><" + name + ">" + Escape(text) + "</" + name + "></root>";
    auto back = xml::ReadRootFields(again, fields);
    Check(back.ok());
    Check(back->at(name) == text);
    Check(!xml::ReadRootFields("<!DOCTYPE root>" + again, fields).ok());
  }
  Check(!xml::ReadRootFields(std::string(doc) + "<second/>", fields).ok());
  return 0;
}
