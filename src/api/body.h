// Reading the JSON bodies of the account endpoints into their records.
//
// The rules, shared by register and login:
//  - the Content-Type is cut at its first blank or ';' (so "; charset=..."
//    is dropped) and compared exactly, as the dashboard save call does;
//  - "application/json" is read as one JSON value; anything after that
//    first value is ignored. A form type ("application/x-www-form-urlencoded",
//    "multipart/form-data") fills no field; any other type is refused as
//    "unknown content-type: <type>";
//  - the top must be an object (null fills nothing). Each field takes the
//    key spelled exactly as its JSON name, else the last key that differs
//    from it only in ASCII letter case; unknown keys are ignored;
//  - a value of the wrong JSON type under any key that matches a field is
//    refused (a text for a boolean, a number for a text); null leaves the
//    field at its zero value;
//  - then each required field must hold a non-empty text, in field order:
//    "Required Email" before "Required Password".
// A refusal's message is the text the handler records in the request's
// error list for the access log.
//
// Names: `loginJsonModel`, `registerAccountJsonModel` and their PascalCase
// fields: they are fixed from outside (callers, stored fields, messages) and
// keep their spelling; everything else here follows Google style.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace plexora::http {
class Context;
}

namespace plexora::api {

// The login request's body.
struct loginJsonModel {
  std::string Email;      // "email", required
  std::string Password;   // "password", required
  bool Remember = false;  // "remember", read and not used
};

// The register request's body. Password2 is a boolean under "remember2".
struct registerAccountJsonModel {
  std::string Email;       // "email", required
  std::string Password;    // "password", required
  bool Password2 = false;  // "remember2", read and not used
};

Result<loginJsonModel> ReadLoginBody(std::string_view content_type, std::string_view body);
Result<registerAccountJsonModel> ReadRegisterBody(std::string_view content_type,
                                                  std::string_view body);

// The same, taking the Content-Type and body from the request.
Result<loginJsonModel> ReadLoginBody(const http::Context& c);
Result<registerAccountJsonModel> ReadRegisterBody(const http::Context& c);

}  // namespace plexora::api
