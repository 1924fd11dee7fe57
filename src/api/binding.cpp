/*
 * Turns the body of a dashboard save request into a command, choosing a JSON, form or XML reader
 * by the media type cut from the content type. Each reader starts from an empty command and sets
 * just the fields it finds, so an absent field stays nullopt, while malformed input returns an
 * error in place of a partly filled command. The JSON path alone can carry a dashboard object: it
 * checks types, looks up fields, then converts numbers. No state changes between calls.
 */
#include "api/binding.h"

#include <boost/json/value.hpp>

#include "api/xml_reader.h"
#include "base/ascii.h"
#include "base/json.h"
#include "http/query_string.h"

namespace plexora::api {

namespace {

namespace json = boost::json;

// Deeper bodies are refused. Dashboards nest a few levels (rows, panels,
// targets); the bound keeps the recursive walks below shallow.
constexpr int kMaxJsonDepth = 64;

Error Refuse(std::string why) { return Error(std::move(why), ErrorCode::kInvalid); }

// The key spelled exactly as `name`, else the last one that differs from it
// only in ASCII letter case.
json::value* FindField(json::object& object, std::string_view name) {
  if (json::value* exact = object.if_contains(name)) return exact;
  // Overwritten on each match, so with "ID" and then "Id" the later "Id" is returned.
  json::value* folded = nullptr;
  for (auto& kv : object) {
    if (EqualsIgnoreCase(kv.key(), name)) folded = &kv.value();
  }
  return folded;
}

// Every number becomes a double, as the record keeps numbers. (A number that
// no double holds, such as 1e400, was already refused by the reader.)
void NumbersToDoubles(json::value& v) {
  // Assigning a double replaces the value's kind in place. Integers beyond 2^53 may round:
  // 9007199254740993 becomes 9007199254740992.
  switch (v.kind()) {
    case json::kind::int64:
      v = static_cast<double>(v.get_int64());
      return;
    case json::kind::uint64:
      v = static_cast<double>(v.get_uint64());
      return;
    case json::kind::array:
      for (auto& e : v.get_array()) NumbersToDoubles(e);
      return;
    case json::kind::object:
      for (auto& kv : v.get_object()) NumbersToDoubles(kv.value());
      return;
    default:
      return;
  }
}

}  // namespace

std::string_view MediaTypeOf(std::string_view content_type) {
  // With neither character present, find_first_of gives npos and substr keeps the whole text. A
  // leading blank gives an empty type, which the dispatcher refuses.
  return content_type.substr(0, content_type.find_first_of(" ;"));
}

Result<saveDashboardCommand> ReadJsonCommand(std::string_view body) {
  json::error_code ec;
  json::value top = plexora::json::Parse(body, ec, kMaxJsonDepth);
  if (ec) return Refuse("invalid JSON: " + ec.message());

  saveDashboardCommand command;
  if (top.is_null()) return command;
  if (!top.is_object())
    return Refuse("the body is " + std::string(plexora::json::KindName(top)) + ", not an object");
  json::object& object = top.get_object();

  // Every key that binds a field, in either spelling, must carry its type.
  for (const auto& kv : object) {
    // This pass sees duplicates that the lookups below would pass over: {"id":"a","ID":5} is
    // refused although "id" alone would be taken.
    const json::value& v = kv.value();
    if (EqualsIgnoreCase(kv.key(), "id") || EqualsIgnoreCase(kv.key(), "title")) {
      if (!v.is_string() && !v.is_null()) {
        return Refuse("\"" + std::string(kv.key()) + "\" must be a text, not " +
                      std::string(plexora::json::KindName(v)));
      }
    } else if (EqualsIgnoreCase(kv.key(), "dashboard")) {
      if (!v.is_object() && !v.is_null()) {
        return Refuse("\"" + std::string(kv.key()) + "\" must be an object, not " +
                      std::string(plexora::json::KindName(v)));
      }
    }
  }

  // An exact key holding null still wins over a folded one, so {"id":null,"ID":"x"} leaves Id at
  // nullopt.
  if (const json::value* id = FindField(object, "id"); id != nullptr && id->is_string()) {
    command.Id = std::string(id->get_string());
  }
  if (const json::value* t = FindField(object, "title"); t != nullptr && t->is_string()) {
    command.Title = std::string(t->get_string());
  }
  // The exact spelling here has a capital D, so "Dashboard" beats "dashboard" when both are sent.
  if (json::value* d = FindField(object, "Dashboard"); d != nullptr && d->is_object()) {
    NumbersToDoubles(*d);
    command.Dashboard = std::move(d->get_object());
  }
  return command;
}

Result<saveDashboardCommand> ReadFormCommand(std::string_view body) {
  saveDashboardCommand command;
  size_t i = 0;
  // The last pair sets i to size + 1, which ends the loop. An empty body makes one pass with an
  // empty pair and binds nothing.
  while (i <= body.size()) {
    size_t end = body.find('&', i);
    if (end == std::string_view::npos) end = body.size();
    std::string_view pair = body.substr(i, end - i);
    i = end + 1;
    if (pair.empty()) continue;
    // Tested before unescaping, so an encoded "%3B" passes this check.
    if (pair.find(';') != std::string_view::npos) return Refuse("invalid form: ';' in a pair");
    size_t eq = pair.find('=');
    // Without '=', eq is npos and the whole pair is the name with an empty value: "id" alone sets
    // Id to "", not nullopt.
    auto name = http::QueryUnescape(pair.substr(0, eq));
    auto value = http::QueryUnescape(eq == std::string_view::npos ? std::string_view()
                                                                  : pair.substr(eq + 1));
    if (!name || !value) return Refuse("invalid form: a bad \"%\" escape");
    // The first value of a name counts.
    if (*name == "id" && !command.Id) command.Id = std::move(*value);
    if (*name == "title" && !command.Title) command.Title = std::move(*value);
  }
  return command;
}

Result<saveDashboardCommand> ReadXmlCommand(std::string_view body) {
  static const xml::RootFields kFields{
      {"Id", "Title"}, {{"Dashboard", "a dashboard object cannot be given as XML"}}};
  auto fields = xml::ReadRootFields(body, kFields);
  if (!fields) return fields.error();
  saveDashboardCommand command;
  if (auto id = fields->find("Id"); id != fields->end()) command.Id = std::move(id->second);
  if (auto t = fields->find("Title"); t != fields->end()) command.Title = std::move(t->second);
  return command;
}

Result<saveDashboardCommand> BindSaveDashboardCommand(std::string_view content_type,
                                                      std::string_view body) {
  std::string_view type = MediaTypeOf(content_type);
  if (type == "application/json") return ReadJsonCommand(body);
  if (type == "application/x-www-form-urlencoded") return ReadFormCommand(body);
  if (type == "application/xml" || type == "text/xml") return ReadXmlCommand(body);
  return Refuse("unknown content-type: " + std::string(type));
}

}  // namespace plexora::api
