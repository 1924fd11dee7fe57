// The data source record: where an account's panels get live data from.
// Plain values owned by the request that made them.
//
// The credential is the server's alone: PublicView leaves its secrets out,
// and nothing logs a record.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "models/time.h"

namespace plexora::models {

// "none", "bearer" (Token) or "basic" (User and Password).
struct DataSourceCredential {
  std::string Type = "none";
  std::string Token;
  std::string User;
  std::string Password;

  bool empty() const { return Type == "none"; }
};

inline constexpr std::string_view kPrometheusKind = "prometheus";
// A CSV or JSON document at a URL, fetched by the server with the range.
inline constexpr std::string_view kUrlKind = "url";

struct DataSource {
  std::string Id;  // made by the store on the first save
  int64_t AccountId = 0;
  std::string Name;
  std::string Kind;  // kPrometheusKind or kUrlKind
  std::string Url;   // http(s), no user name or password in it
  DataSourceCredential Credential;
  Time CreatedOn;
  Time ModifiedOn;
};

// What the browser is shown: id, name, kind, url, and of the credential
// only its type: no token, user name or password.
boost::json::object PublicView(const DataSource& source);

// Fills `into` from the browser's JSON ({"name", "kind", "url",
// "credential": {"type", "token"} | {"type", "user", "password"} | null}).
// A credential that is absent keeps the stored one, and an empty token,
// user or password of the stored type keeps that part, so an edit need not
// send the secrets again; null or {"type": "none"} removes it. The error
// says which field is wrong.
Result<void> ApplyDataSourceInput(const boost::json::object& input, DataSource& into);

}  // namespace plexora::models
