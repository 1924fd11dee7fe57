// The encoded form of the session cookie, on its own: no HTTP, no clock, no
// key store, so it can be tested and fuzzed in isolation.
//
// A saved session travels as one cookie value built in layers:
//
//   payload         the session's values as a compact JSON object
//   encoded payload base64url(payload)                     (with '=' padding)
//   signed text     name "|" time stamp "|" encoded payload
//   signature       HMAC-SHA-256(key, signed text)         (32 raw bytes)
//   inner value     time stamp "|" encoded payload "|" signature
//   cookie value    base64url(inner value)
//
// The cookie name is signed but not carried, so a value cannot be replayed
// under another cookie name. The payload is signed, not encrypted: anyone
// holding the cookie can read it, nobody without the key can change it.
//
// Session values are JSON values of four kinds only: null (the empty value),
// booleans, signed 64-bit integers and strings. Integers are written as
// plain decimal digits and read back as int64, so every int64 (INT64_MIN and
// INT64_MAX included) comes back exactly; doubles, arrays and objects are
// refused on both sides.
//
// Thread safety: pure functions of their arguments.
#pragma once

#include <boost/json/object.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace plexora::auth::cookie {

inline constexpr size_t kMaxLength = 4096;          // characters of the cookie value
inline constexpr int64_t kMaxAgeSeconds = 2592000;  // 30 days: accepted age and lifetime
inline constexpr size_t kSignatureSize = 32;

// The reasons a value is refused (Error::message(), code kInvalid), in the
// order Decode checks them; the first failing check wins.
inline constexpr std::string_view kErrTooLong = "session cookie: the value is too long";
inline constexpr std::string_view kErrValueBase64 = "session cookie: the value is not base64url";
inline constexpr std::string_view kErrParts = "session cookie: the value is not three parts";
inline constexpr std::string_view kErrSignature = "session cookie: the signature does not match";
inline constexpr std::string_view kErrTimestamp = "session cookie: the time stamp is not a number";
inline constexpr std::string_view kErrExpired = "session cookie: the value has expired";
inline constexpr std::string_view kErrPayloadBase64 =
    "session cookie: the payload is not base64url";
inline constexpr std::string_view kErrPayload = "session cookie: the payload cannot be read";

using Values = boost::json::object;

// Base64 with the URL-safe alphabet of RFC 4648 ("-", "_") and its trailing
// "=" padding. Decoding is strict: the length must be a multiple of four,
// padding may stand only at the end, and the unused low bits of the last
// symbol must be zero, so each byte string has exactly one accepted text.
std::string Base64UrlEncode(std::string_view bytes);
std::optional<std::string> Base64UrlDecode(std::string_view text);

// The payload layer. Serialising fails (kInvalid) for a value of a kind
// other than the four above; parsing fails for anything that is not exactly
// one JSON object of such values.
Result<std::string> SerializeValues(const Values& values);
Result<Values> ParseValues(std::string_view payload);

// The cookie value for `values` saved at Unix time `now`. Fails (kInvalid)
// when a value cannot be serialised or the result would exceed kMaxLength.
Result<std::string> Encode(std::string_view name, const Values& values, std::string_view key,
                           int64_t now);

// The values of a cookie value received at Unix time `now`, or the first
// refusal above. A time stamp in the future is accepted. `stamp`, when
// given, receives the time stamp of a value that is accepted.
Result<Values> Decode(std::string_view name, std::string_view value, std::string_view key,
                      int64_t now, int64_t* stamp = nullptr);

// True when a value stamped at `stamp` is too old at `now`: the check
// Decode makes after the signature.
bool Expired(int64_t stamp, int64_t now);

// "Tue, 20 Jan 2015 10:00:00 UTC" for a Unix time.
std::string ExpiryDate(int64_t unix_seconds);

// The Set-Cookie header value for a cookie saved at `now`:
// name "=" value "; Path=/; Expires=" date "; Max-Age=2592000; HttpOnly;
// SameSite=Lax".
// `secure`: only sent back over HTTPS (a deployment behind TLS).
std::string SetCookieHeader(std::string_view name, std::string_view value, int64_t now,
                            bool secure = false);

// The value of the first cookie called `name` in one Cookie header
// ("a=1; b=2"), without surrounding double quotes; nullopt when absent.
std::optional<std::string_view> FindCookie(std::string_view cookie_header, std::string_view name);

}  // namespace plexora::auth::cookie
