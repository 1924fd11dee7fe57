#include "auth/cookie_codec.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <ctime>
#include <limits>

namespace plexora::auth::cookie {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// 0..63 for a symbol of the alphabet, -1 for anything else.
constexpr std::array<int8_t, 256> MakeReverse() {
  std::array<int8_t, 256> r{};
  for (auto& v : r) v = -1;
  // The bound of 64 leaves out the literal's terminating zero, so byte 0 stays -1 like every other
  // byte outside the alphabet.
  for (int i = 0; i < 64; ++i) r[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return r;
}
constexpr std::array<int8_t, 256> kReverse = MakeReverse();

Error Refuse(std::string_view reason) { return Error(std::string(reason), ErrorCode::kInvalid); }

std::array<unsigned char, kSignatureSize> Sign(std::string_view key, std::string_view text) {
  std::array<unsigned char, kSignatureSize> mac{};
  unsigned int len = 0;
  // An empty string_view may hold a null data pointer; this gives HMAC a real address to go with
  // length 0.
  static const char kNoKey = 0;
  const char* key_data = key.empty() ? &kNoKey : key.data();
  HMAC(EVP_sha256(), key_data, static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac.data(), &len);
  return mac;
}

// A signed decimal integer that fits in 64 bits: an optional "+" or "-",
// then one or more digits, nothing else.
std::optional<int64_t> ParseInt64(std::string_view s) {
  // from_chars takes a leading "-" but not "+", so the plus is removed here. Without the second
  // test "+-5" would then parse as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-') return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use, so "12x" parses as 12 with `end` short
  // of the end. A number beyond 64 bits is reported through `ec`.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

bool IsStorable(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
    case boost::json::kind::bool_:
    case boost::json::kind::int64:
    case boost::json::kind::string:
      return true;
    case boost::json::kind::uint64:
      // Written as the same digits, and read back as int64.
      return v.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    default:
      return false;
  }
}

}  // namespace

std::string Base64UrlEncode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // The cast keeps bytes above 127 from being sign-extended and spilling ones into the
  // neighbouring symbols.
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  size_t rest = bytes.size() - i;
  // One byte gives two symbols: "M" (77, binary 01001101) splits into 010011 = 19 = "T" and 01
  // padded to 010000 = 16 = "Q", hence "TQ==".
  if (rest == 1) {
    uint32_t n = at(i) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t n = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64UrlDecode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  // Only the last two places can count as padding. In "AB=C" this counts one, which leaves "AB="
  // as the body, and the "=" there fails the table lookup.
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  size_t body = text.size() - pad;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < body; ++i) {
    int8_t v = kReverse[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;  // also catches '=' before the end
    // `acc` is never cleared: old bits shift out at the top, and only the lowest `bits` bits are
    // still unread. For "TQ==" it reaches 19 * 64 + 16 = 1232 with 12 bits; 1232 >> 4 gives 77,
    // "M", and leaves four zero bits.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Leftover bits must be zero: otherwise two texts would decode alike.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

Result<std::string> SerializeValues(const Values& values) {
  for (const auto& kv : values) {
    if (!IsStorable(kv.value())) {
      return Error("session value under \"" + std::string(kv.key()) +
                       "\" is not null, a boolean, an integer or a text",
                   ErrorCode::kInvalid);
    }
  }
  return boost::json::serialize(values);
}

Result<Values> ParseValues(std::string_view payload) {
  boost::json::error_code ec;
  boost::json::value v = boost::json::parse(payload, ec);
  // The error_code overload reports bad JSON, trailing text included, without throwing.
  if (ec || !v.is_object()) return Refuse(kErrPayload);
  for (const auto& kv : v.get_object()) {
    // uint64 here means beyond INT64_MAX, which Encode never writes.
    if (!IsStorable(kv.value()) || kv.value().is_uint64()) return Refuse(kErrPayload);
  }
  return std::move(v.get_object());
}

Result<std::string> Encode(std::string_view name, const Values& values, std::string_view key,
                           int64_t now) {
  auto payload = SerializeValues(values);
  if (!payload) return payload.error();
  std::string inner = std::to_string(now);
  inner += '|';
  inner += Base64UrlEncode(*payload);

  std::string signed_text;
  signed_text.reserve(name.size() + 1 + inner.size());
  signed_text.append(name).append("|").append(inner);
  // The MAC is computed before it is appended to `inner`, so it covers the name, stamp and encoded
  // payload but not itself.
  auto mac = Sign(key, signed_text);

  inner += '|';
  // The raw signature may itself contain "|", so it must come last, where Decode takes all that
  // follows the second bar.
  inner.append(reinterpret_cast<const char*>(mac.data()), mac.size());
  std::string value = Base64UrlEncode(inner);
  // The limit is the one Decode applies, so no value is issued that it would refuse for length.
  // With a ten-digit stamp the largest payload is 2271 bytes: 3028 encoded, 3072 with stamp, bars
  // and signature, 4096 in the end.
  if (value.size() > kMaxLength) {
    return Error("session cookie: the encoded value would be " + std::to_string(value.size()) +
                     " characters, more than " + std::to_string(kMaxLength),
                 ErrorCode::kInvalid);
  }
  return value;
}

bool Expired(int64_t stamp, int64_t now) {
  int64_t oldest = 0;
  // A value exactly at the maximum age still passes: at now = 2592100, stamp 100 is accepted and
  // 99 is expired. If the subtraction overflows, no stamp can be old enough, so the answer is
  // false.
  return !__builtin_sub_overflow(now, kMaxAgeSeconds, &oldest) && stamp < oldest;
}

Result<Values> Decode(std::string_view name, std::string_view value, std::string_view key,
                      int64_t now, int64_t* stamp_out) {
  if (value.size() > kMaxLength) return Refuse(kErrTooLong);
  auto decoded = Base64UrlDecode(value);
  if (!decoded) return Refuse(kErrValueBase64);

  std::string_view bytes = *decoded;
  size_t first = bytes.find('|');
  // Without the test, npos + 1 would wrap to 0 and restart the search at the beginning.
  size_t second = first == std::string_view::npos ? first : bytes.find('|', first + 1);
  if (second == std::string_view::npos) return Refuse(kErrParts);

  std::string signed_text;
  signed_text.reserve(name.size() + 1 + second);
  signed_text.append(name).append("|").append(bytes.substr(0, second));
  auto expected = Sign(key, signed_text);
  std::string_view signature = bytes.substr(second + 1);
  // The length test must come first, because CRYPTO_memcmp reads 32 bytes from both sides. Its
  // running time does not depend on where the bytes differ, so it does not show how much of a
  // guess was right.
  if (signature.size() != kSignatureSize ||
      CRYPTO_memcmp(signature.data(), expected.data(), kSignatureSize) != 0) {
    return Refuse(kErrSignature);
  }

  auto stamp = ParseInt64(bytes.substr(0, first));
  if (!stamp) return Refuse(kErrTimestamp);
  if (Expired(*stamp, now)) return Refuse(kErrExpired);

  auto payload = Base64UrlDecode(bytes.substr(first + 1, second - first - 1));
  if (!payload) return Refuse(kErrPayloadBase64);
  auto values = ParseValues(*payload);
  // On any refusal the caller's variable keeps its old value.
  if (values && stamp_out != nullptr) *stamp_out = *stamp;
  return values;
}

std::string ExpiryDate(int64_t unix_seconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  // The names come from the tables, not from strftime, so the locale cannot change them. Time 0
  // gives "Thu, 01 Jan 1970 00:00:00 UTC".
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d UTC", kDays[tm.tm_wday % 7],
                tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::string SetCookieHeader(std::string_view name, std::string_view value, int64_t now,
                            bool secure) {
  std::string out;
  out.reserve(name.size() + value.size() + 80);
  out.append(name).append("=").append(value);
  out.append("; Path=/; Expires=").append(ExpiryDate(now + kMaxAgeSeconds));
  out.append("; Max-Age=").append(std::to_string(kMaxAgeSeconds));
  // The app never reads the cookie, and a cross-site form post need not
  // carry it.
  out.append("; HttpOnly; SameSite=Lax");
  if (secure) out.append("; Secure");
  return out;
}

// The result is a view into `header`, so the header's text must outlive it.
std::optional<std::string_view> FindCookie(std::string_view header, std::string_view name) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view part = trim(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    // Splitting at the first "=" keeps the value's own padding: "a=TQ==" yields "TQ==".
    size_t eq = part.find('=');
    if (eq == std::string_view::npos || trim(part.substr(0, eq)) != name) continue;
    std::string_view value = trim(part.substr(eq + 1));
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return std::nullopt;
}

}  // namespace plexora::auth::cookie
