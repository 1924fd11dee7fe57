// Reading the body of the dashboard save call into its command, by the
// request's content type.
//
// The content type is cut at its first ';' or blank (so "; charset=utf-8"
// is dropped) and compared exactly, letter case included:
//  - "application/json": the whole body must be one JSON value. The top must
//    be an object (null binds nothing). "id" and "title" must be text or
//    null; the dashboard value must be an object or null. Keys are matched
//    the exact spelling first, else the last key that differs only in ASCII
//    letter case ("dashboard" binds "Dashboard"); every key that matches a
//    field in either way is type-checked. Other keys are ignored. Numbers in
//    the dashboard object become doubles, as the record keeps them; a number
//    too large for a double is refused.
//  - "application/x-www-form-urlencoded": a form. "id" and "title" are read
//    from it; a form never carries a dashboard object. A pair that does not
//    decode (a bad "%" escape, a ';') refuses the body.
//  - "application/xml", "text/xml": the body must be a well-formed XML
//    document (UTF-8). The texts of the root's child elements "Id" and
//    "Title" are read; a "Dashboard" element is refused, since a dashboard
//    object cannot be written in XML. No DTD is interpreted: only the five
//    predefined entities and character references are known.
//  - any other type is refused.
// A refusal is an Error (code kInvalid) whose message says why, for the
// request's error list; the caller answers 400.
//
// Names: `saveDashboardCommand` and its `Dashboard` field: they are fixed from
// outside (callers, stored fields, messages) and keep their spelling;
// everything else here follows Google style.
//
// Thread safety: pure functions.
#pragma once

#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace plexora::api {

// The body of POST "/api/dashboard". Id and Title are read and not used:
// the key and the title of the saved dashboard come from inside Dashboard.
struct saveDashboardCommand {
  std::optional<std::string> Id;                 // "id"; nullopt when absent or null
  std::optional<std::string> Title;              // "title"
  std::optional<boost::json::object> Dashboard;  // "Dashboard", any letter case
};

Result<saveDashboardCommand> BindSaveDashboardCommand(std::string_view content_type,
                                                      std::string_view body);

// The media type alone: `content_type` up to its first ';' or blank.
std::string_view MediaTypeOf(std::string_view content_type);

// The readers on their own, for tests and fuzzing.
Result<saveDashboardCommand> ReadJsonCommand(std::string_view body);
Result<saveDashboardCommand> ReadFormCommand(std::string_view body);
Result<saveDashboardCommand> ReadXmlCommand(std::string_view body);

}  // namespace plexora::api
