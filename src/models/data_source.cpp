#include "models/data_source.h"

#include <boost/json/string.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <string>

#include "base/ascii.h"

namespace plexora::models {

namespace json = boost::json;

namespace {

constexpr size_t kMaxName = 200;
constexpr size_t kMaxUrl = 2048;
constexpr size_t kMaxSecret = 4096;

Result<std::string> TextField(const json::object& o, std::string_view key, size_t most,
                              bool required) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) {
    if (required) return Error("\"" + std::string(key) + "\" is required", ErrorCode::kInvalid);
    return std::string();
  }
  if (!v->is_string()) {
    return Error("\"" + std::string(key) + "\" must be a text", ErrorCode::kInvalid);
  }
  std::string text(v->get_string());
  if (text.size() > most) {
    return Error("\"" + std::string(key) + "\" is longer than " + std::to_string(most) + " bytes",
                 ErrorCode::kInvalid);
  }
  if (required && text.empty()) {
    return Error("\"" + std::string(key) + "\" is required", ErrorCode::kInvalid);
  }
  return text;
}

// The URL is only ever an origin and a path below it: the credential has a
// field of its own, and a query or fragment would be lost when the API's
// paths are appended.
Result<void> CheckUrl(const std::string& text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return Error("\"url\" is not an absolute URL", ErrorCode::kInvalid);
  std::string scheme(parsed->scheme());
  for (char& ch : scheme) ch = AsciiLower(ch);
  if (scheme != "http" && scheme != "https") {
    return Error("\"url\" must start with http:// or https://", ErrorCode::kInvalid);
  }
  if (parsed->encoded_host().empty()) return Error("\"url\" has no host", ErrorCode::kInvalid);
  if (parsed->has_userinfo()) {
    return Error("\"url\" must not hold a user name or password; use the credential",
                 ErrorCode::kInvalid);
  }
  if (parsed->has_fragment()) return Error("\"url\" must not hold a fragment", ErrorCode::kInvalid);
  return Ok();
}

}  // namespace

json::object PublicView(const DataSource& s) {
  return json::object{{"id", s.Id},
                      {"name", s.Name},
                      {"kind", s.Kind},
                      {"url", s.Url},
                      {"credential", json::object{{"type", s.Credential.Type}}}};
}

Result<void> ApplyDataSourceInput(const json::object& input, DataSource& into) {
  auto name = TextField(input, "name", kMaxName, true);
  if (!name) return name.error();
  auto kind = TextField(input, "kind", 32, false);
  if (!kind) return kind.error();
  if (kind->empty()) *kind = std::string(kPrometheusKind);
  if (*kind != kPrometheusKind && *kind != kUrlKind) {
    return Error("\"kind\" must be \"prometheus\" or \"url\"", ErrorCode::kInvalid);
  }
  auto url = TextField(input, "url", kMaxUrl, true);
  if (!url) return url.error();
  if (auto bad = CheckUrl(*url); !bad) return bad;
  // The URL kind keeps its query: it names the document.
  if (*kind == kPrometheusKind && url->find('?') != std::string::npos) {
    return Error("\"url\" of a Prometheus data source must not hold a query", ErrorCode::kInvalid);
  }

  DataSourceCredential credential = into.Credential;
  if (const json::value* c = input.if_contains("credential"); c != nullptr) {
    if (c->is_null()) {
      credential = DataSourceCredential{};
    } else if (!c->is_object()) {
      return Error("\"credential\" must be an object or null", ErrorCode::kInvalid);
    } else {
      const json::object& co = c->get_object();
      auto type = TextField(co, "type", 16, true);
      if (!type) return type.error();
      DataSourceCredential fresh;
      fresh.Type = *type;
      if (*type == "bearer") {
        auto token = TextField(co, "token", kMaxSecret, false);
        if (!token) return token.error();
        // An edit that shows the type but leaves the field blank keeps the
        // stored token rather than blanking it.
        fresh.Token =
            token->empty() && into.Credential.Type == "bearer" ? into.Credential.Token : *token;
        if (fresh.Token.empty()) {
          return Error("a bearer credential needs a \"token\"", ErrorCode::kInvalid);
        }
      } else if (*type == "basic") {
        auto user = TextField(co, "user", kMaxName, false);
        if (!user) return user.error();
        auto password = TextField(co, "password", kMaxSecret, false);
        if (!password) return password.error();
        const bool kept = into.Credential.Type == "basic";
        fresh.User = user->empty() && kept ? into.Credential.User : *user;
        fresh.Password = password->empty() && kept ? into.Credential.Password : *password;
        if (fresh.User.empty()) {
          return Error("a basic credential needs a \"user\"", ErrorCode::kInvalid);
        }
      } else if (*type != "none") {
        return Error("\"credential\".\"type\" must be \"none\", \"bearer\" or \"basic\"",
                     ErrorCode::kInvalid);
      }
      for (const std::string* secret : {&fresh.Token, &fresh.User, &fresh.Password}) {
        if (secret->find_first_of("\r\n") != std::string::npos) {
          return Error("a credential must not hold a line break", ErrorCode::kInvalid);
        }
      }
      credential = std::move(fresh);
    }
  }

  into.Name = std::move(*name);
  into.Kind = std::move(*kind);
  into.Url = std::move(*url);
  into.Credential = std::move(credential);
  return Ok();
}

}  // namespace plexora::models
