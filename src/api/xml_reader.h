// A small XML reader for request bodies: it checks that a whole document is
// well-formed XML 1.0 in UTF-8 and lifts out the direct text of chosen
// children of the root element, matched by local name (any namespace
// prefix is dropped).
//
// What it accepts: an optional byte order mark and declaration (version
// 1.0, encoding UTF-8 only, standalone), comments, processing instructions,
// elements with attributes, character data, CDATA sections, the five
// predefined entities and character references. No DTD is read: a document
// type declaration is refused, so no entity can expand. Line ends in texts
// read as "\n". Nesting costs memory (an explicit stack), not native stack.
//
// Thread safety: pure functions.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace plexora::api::xml {

struct RootFields {
  // The children of the root whose text is wanted, by local name.
  std::vector<std::string_view> wanted;
  // Children of the root that refuse the whole document, with the reason.
  std::vector<std::pair<std::string_view, std::string_view>> refused;
};

// The text of each wanted child that the document has (the last one, when a
// name appears twice), by local name. A document that is not well-formed,
// or has a refused child, is an Error (code kInvalid): "invalid XML at byte
// N: " and the reason.
Result<std::map<std::string, std::string, std::less<>>> ReadRootFields(std::string_view doc,
                                                                       const RootFields& fields);

}  // namespace plexora::api::xml
