// Feeds arbitrary bytes to the session cookie's decoder at every layer: as
// a whole cookie value, as the signed inner content (signed here, so the
// checks behind the signature are reached too), as a payload, as base64url
// and as a Cookie header. Nothing may crash, and whatever is accepted must
// survive the way back.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth/cookie_codec.h"

namespace {

namespace cookie = plexora::auth::cookie;

constexpr std::string_view kName = "plexora-session";
constexpr std::string_view kKey = "fuzzing-key-fuzzing-key-fuzzing-key";
constexpr int64_t kNow = 1700000000;

void Check(bool ok) {
  if (!ok) std::abort();
}

// What Decode accepted must encode and decode to the same values.
void RoundTrips(const cookie::Values& values) {
  auto again = cookie::Encode(kName, values, kKey, kNow);
  if (!again) return;  // only too long: a payload near the limit
  auto back = cookie::Decode(kName, *again, kKey, kNow);
  Check(back.ok() && *back == values);
}

// `inner` as "stamp|payload", signed with the key as a saved cookie would be.
std::string Signed(std::string_view inner) {
  std::string signed_text = std::string(kName) + "|" + std::string(inner);
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), kKey.data(), static_cast<int>(kKey.size()),
       reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(), mac, &len);
  return cookie::Base64UrlEncode(std::string(inner) + "|" +
                                 std::string(reinterpret_cast<const char*>(mac), len));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto r = cookie::Decode(kName, in, kKey, kNow)) RoundTrips(*r);

  // Behind a valid signature only the stamp, age and payload checks remain
  // (with exactly one "|", so the split finds the signature where it is).
  if (std::count(in.begin(), in.end(), '|') == 1) {
    auto r = cookie::Decode(kName, Signed(in), kKey, kNow);
    if (r) {
      RoundTrips(*r);
    } else {
      const std::string& why = r.error().message();
      Check(why == cookie::kErrTooLong || why == cookie::kErrParts ||
            why == cookie::kErrTimestamp || why == cookie::kErrExpired ||
            why == cookie::kErrPayloadBase64 || why == cookie::kErrPayload);
    }
  }

  if (auto v = cookie::ParseValues(in)) {
    auto text = cookie::SerializeValues(*v);
    Check(text.ok());
    auto back = cookie::ParseValues(*text);
    Check(back.ok() && *back == *v);
  }

  // Strict base64url: one accepted text per byte string.
  if (auto bytes = cookie::Base64UrlDecode(in)) Check(cookie::Base64UrlEncode(*bytes) == in);
  auto back = cookie::Base64UrlDecode(cookie::Base64UrlEncode(in));
  Check(back.has_value() && *back == in);

  if (auto found = cookie::FindCookie(in, kName)) {
    Check(found->data() >= in.data() && found->data() + found->size() <= in.data() + in.size());
  }
  return 0;
}
