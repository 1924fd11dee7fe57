#include "api/body.h"

#include <boost/json/stream_parser.hpp>
#include <span>
#include <variant>

#include "api/binding.h"
#include "base/ascii.h"
#include "base/json.h"
#include "http/context.h"

namespace plexora::api {

namespace {

namespace json = boost::json;

struct Field {
  std::string_view json_name;   // the key looked for
  std::string_view field_name;  // named in "Required ..."
  std::variant<std::string*, bool*> target;
  bool required;
};

Error Refuse(std::string text) { return Error(std::move(text), ErrorCode::kInvalid); }

// Exactly one JSON value from the front of `body`; what follows it is not
// looked at.
Result<json::value> FirstJsonValue(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Refuse("invalid JSON: the body is empty");
  }
  json::stream_parser parser;
  json::error_code ec;
  parser.write_some(body.data(), body.size(), ec);
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) return Refuse("invalid JSON: " + ec.message());
  return parser.release();
}

// The value a field takes: the key spelled exactly as its JSON name, else
// the last key that differs from it only in ASCII letter case. Every key
// that matches in either way must hold a value of the field's type, even
// one that is not taken, as a duplicate key is as much part of the body.
Result<const json::value*> FindField(const json::object& object, const Field& f) {
  const json::value* exact = nullptr;
  const json::value* folded = nullptr;
  for (const auto& kv : object) {
    bool is_exact = kv.key() == f.json_name;
    if (!is_exact && !EqualsIgnoreCase(kv.key(), f.json_name)) continue;
    const json::value& v = kv.value();
    bool is_text = std::holds_alternative<std::string*>(f.target);
    if (!v.is_null() && (is_text ? !v.is_string() : !v.is_bool())) {
      return Refuse("invalid JSON: \"" + std::string(kv.key()) + "\" must be " +
                    (is_text ? "a text" : "a boolean") + ", not " +
                    std::string(plexora::json::KindName(v)));
    }
    (is_exact ? exact : folded) = &v;
  }
  return exact != nullptr ? exact : folded;
}

Result<void> Bind(std::string_view content_type, std::string_view body,
                  std::span<const Field> fields) {
  std::string_view type = MediaTypeOf(content_type);
  if (type == "application/json") {
    auto parsed = FirstJsonValue(body);
    if (!parsed) return parsed.error();
    if (parsed->is_object()) {
      const json::object& object = parsed->get_object();
      for (const Field& f : fields) {
        auto found = FindField(object, f);
        if (!found) return found.error();
        const json::value* v = *found;
        if (v == nullptr || v->is_null()) continue;
        if (auto* text = std::get_if<std::string*>(&f.target)) {
          **text = std::string(v->get_string());
        } else {
          *std::get<bool*>(f.target) = v->get_bool();
        }
      }
    } else if (!parsed->is_null()) {
      return Refuse("invalid JSON: the body must be an object, not " +
                    std::string(plexora::json::KindName(*parsed)));
    }
  } else if (type != "application/x-www-form-urlencoded" && type != "multipart/form-data") {
    return Refuse("unknown content-type: " + std::string(type));
  }

  for (const Field& f : fields) {
    if (!f.required) continue;
    auto* text = std::get_if<std::string*>(&f.target);
    if (text != nullptr && (*text)->empty()) return Refuse("Required " + std::string(f.field_name));
  }
  return Ok();
}

}  // namespace

Result<loginJsonModel> ReadLoginBody(std::string_view content_type, std::string_view body) {
  loginJsonModel m;
  const Field fields[] = {
      {"email", "Email", &m.Email, true},
      {"password", "Password", &m.Password, true},
      {"remember", "Remember", &m.Remember, false},
  };
  if (auto r = Bind(content_type, body, fields); !r) return r.error();
  return m;
}

Result<registerAccountJsonModel> ReadRegisterBody(std::string_view content_type,
                                                  std::string_view body) {
  registerAccountJsonModel m;
  const Field fields[] = {
      {"email", "Email", &m.Email, true},
      {"password", "Password", &m.Password, true},
      {"remember2", "Password2", &m.Password2, false},
  };
  if (auto r = Bind(content_type, body, fields); !r) return r.error();
  return m;
}

Result<loginJsonModel> ReadLoginBody(const http::Context& c) {
  return ReadLoginBody(c.header("Content-Type"), c.body());
}

Result<registerAccountJsonModel> ReadRegisterBody(const http::Context& c) {
  return ReadRegisterBody(c.header("Content-Type"), c.body());
}

}  // namespace plexora::api
