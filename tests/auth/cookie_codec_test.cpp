// The session cookie's encoded form: layers, signature, the read checks and
// their order, the Set-Cookie text.
#include "auth/cookie_codec.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/json/serialize.hpp>
#include <cstdint>
#include <limits>
#include <string>

namespace plexora::auth::cookie {
namespace {

namespace json = boost::json;

constexpr std::string_view kName = "plexora-session";
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
constexpr int64_t kNow = 1419156000;  // 2014-12-21 10:00:00 UTC

// Builds a cookie value from raw layers with an independent HMAC, so tests
// can sign contents that Encode would never produce.
std::string Forge(std::string_view stamp, std::string_view encoded_payload,
                  std::string_view key = kKey, std::string_view name = kName,
                  int signature_size_delta = 0) {
  // The cookie name is signed but not carried in the value, so a value made for one cookie name
  // fails the signature check when presented under another.
  std::string signed_text =
      std::string(name) + "|" + std::string(stamp) + "|" + std::string(encoded_payload);
  unsigned char mac[32];
  unsigned int len = 0;
  // The views need not end in NUL, so both lengths are passed. HMAC sets len to the digest size,
  // 32 for SHA-256.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(), mac, &len);
  std::string sig(reinterpret_cast<const char*>(mac), len);
  // A delta of -1 turns 32 into 31: the int is converted to size_t and the sum wraps round to the
  // right size.
  if (signature_size_delta < 0) sig.resize(sig.size() + signature_size_delta);
  if (signature_size_delta > 0) sig.append(static_cast<size_t>(signature_size_delta), 'x');
  // The signature goes in as raw bytes and may itself contain a '|', so only the first two bars
  // can be relied on as separators.
  return Base64UrlEncode(std::string(stamp) + "|" + std::string(encoded_payload) + "|" + sig);
}

std::string Stamp(int64_t t) { return std::to_string(t); }
// Encodes the text as given without parsing it, so tests can sign a payload that is not JSON at
// all.
std::string Payload(std::string_view json_text) { return Base64UrlEncode(json_text); }

// Checks both directions on the same pairs, then texts that the decoder must refuse although a
// lenient one would accept some of them.
TEST(CookieBase64Test, KnownVectorsAndStrictDecoding) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // The rows cover each remainder of length modulo 3: one byte over gives "==", two give "=", none
  // gives no padding. The last row is the bits of 62, 63, 62, 63 in groups of six, which yields
  // both URL-safe symbols.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"\xfb\xff\xbf", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64UrlEncode(c.bytes), c.text);
    auto back = Base64UrlDecode(c.text);
    // Stops here on a failed decode, because the next line dereferences the optional.
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.bytes);
  }
  // Standard alphabet, missing or misplaced padding, stray symbols, and
  // non-zero leftover bits (a second spelling of the same bytes).
  for (std::string_view bad :
       {"+/+/", "Zg", "Zg=", "Z===", "Zg=a", "====", "Zm9v\n", "Zh==", "Zm9=", " Zg="}) {
    // "Zh==" has the first eight bits of "Zg==" and so would also give "f", but its four leftover
    // bits are 0001. Accepting it would let two different texts stand for the same bytes. "Zm9="
    // is the same case for "fo", properly spelled "Zm8=".
    EXPECT_FALSE(Base64UrlDecode(bad).has_value()) << bad;
  }
}

TEST(CookieCodecTest, RoundTripKeepsKindsAndExactIntegers) {
  json::object values;
  values["login"] = true;
  values["off"] = false;
  values["empty"] = nullptr;
  values["max"] = std::numeric_limits<int64_t>::max();
  values["min"] = std::numeric_limits<int64_t>::min();
  values["beyond53"] = int64_t{9007199254740993};  // 2^53 + 1: not a double
  values["neg"] = int64_t{-1};
  // These characters separate the parts of the value and of a cookie header. They survive because
  // the payload is base64url encoded before the parts are joined.
  values["text"] = "a|b=c;d";

  auto encoded = Encode(kName, values, kKey, kNow);
  ASSERT_TRUE(encoded.ok()) << encoded.error().message();
  auto decoded = Decode(kName, *encoded, kKey, kNow);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  // Object equality alone is not enough here: Boost.JSON treats an int64 and a uint64 of the same
  // value as equal. The checks below therefore look at the kind as well.
  EXPECT_EQ(*decoded, values);
  EXPECT_TRUE(decoded->at("login").is_bool());
  EXPECT_TRUE(decoded->at("empty").is_null());
  // get_int64 requires the value to hold an int64, so the kind is asserted first.
  ASSERT_TRUE(decoded->at("max").is_int64());
  EXPECT_EQ(decoded->at("max").get_int64(), std::numeric_limits<int64_t>::max());
  ASSERT_TRUE(decoded->at("min").is_int64());
  EXPECT_EQ(decoded->at("min").get_int64(), std::numeric_limits<int64_t>::min());
  ASSERT_TRUE(decoded->at("beyond53").is_int64());
  EXPECT_EQ(decoded->at("beyond53").get_int64(), 9007199254740993);

  // The empty session round-trips too.
  auto empty = Encode(kName, json::object(), kKey, kNow);
  ASSERT_TRUE(empty.ok());
  auto back = Decode(kName, *empty, kKey, kNow);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->empty());
}

// Takes an encoded value apart by hand, then compares the whole of it with Forge, so a change in
// Encode and Decode that still round-trips is noticed here.
TEST(CookieCodecTest, EncodedValueHasTheDocumentedLayers) {
  json::object values{{"login", true}};
  auto encoded = Encode(kName, values, kKey, kNow);
  ASSERT_TRUE(encoded.ok());
  auto inner = Base64UrlDecode(*encoded);
  ASSERT_TRUE(inner.has_value());
  std::string payload = Payload(R"({"login":true})");
  // With this payload the prefix is 10 digits, a bar, 20 symbols and a bar, 32 bytes in all. The
  // 32 signature bytes bring the inner text to 64, which encodes to 88 symbols.
  std::string expected_prefix = Stamp(kNow) + "|" + payload + "|";
  ASSERT_EQ(inner->substr(0, expected_prefix.size()), expected_prefix);
  EXPECT_EQ(inner->size(), expected_prefix.size() + kSignatureSize);
  // Same bytes as an independent signer makes.
  EXPECT_EQ(*encoded, Forge(Stamp(kNow), payload));
}

// Covers the two reasons for Encode to fail: a value that is not null, a bool, a string or an
// integer within int64, and a result longer than a cookie may be.
TEST(CookieCodecTest, EncodeRefusesUnstorableValuesAndOverlongResults) {
  for (json::value bad :
       {json::value(1.5), json::value(json::array{1}), json::value(json::object{{"a", 1}}),
        json::value(uint64_t{18446744073709551615ull})}) {
    // Each bad value sits under a single key, so a refusal can only come from that value.
    json::object values{{"x", bad}};
    EXPECT_FALSE(Encode(kName, values, kKey, kNow).ok()) << json::serialize(bad);
  }
  // A uint64 in int64 range is written as digits and reads back as int64.
  auto small = Encode(kName, json::object{{"n", uint64_t{7}}}, kKey, kNow);
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(Decode(kName, *small, kKey, kNow)->at("n"), json::value(int64_t{7}));

  // Two base64 layers: a payload of about 2400 bytes makes a value over
  // 4096 characters, about 2200 one under it.
  auto big = Encode(kName, json::object{{"t", std::string(2400, 'a')}}, kKey, kNow);
  // The JSON is 2408 bytes, or 3212 symbols. Stamp, bars and signature add 44, making 3256 bytes,
  // and the outer layer turns these into 4344 symbols.
  EXPECT_FALSE(big.ok());
  auto fits = Encode(kName, json::object{{"t", std::string(2200, 'a')}}, kKey, kNow);
  ASSERT_TRUE(fits.ok());
  // By the same sums, 2208 bytes become 2944 symbols, then 2988 bytes, then 3984 symbols, which is
  // within the limit.
  EXPECT_LE(fits->size(), kMaxLength);
}

// Several rows fail more than one check on purpose. The expected message pins which check runs
// first, so reordering the checks in Decode breaks this test even if the same cookies are still
// refused.
TEST(CookieCodecTest, RefusalsComeInTheirOrder) {
  // A payload that would pass, so rows using it fail for the reason in their label and not because
  // of the content.
  const std::string good_payload = Payload(R"({"login":true})");
  struct Case {
    std::string label;
    std::string value;
    // Message of the first check that must fail, even where later ones would fail too.
    std::string_view want;
  };
  // Rows from the fifth group on are correctly signed by Forge; otherwise they would stop at the
  // signature. 4096 'A's decode to 3072 zero bytes with no bar in them, hence the parts error. The
  // lowest int64 as a stamp must count as expired, although now minus that stamp does not fit in
  // an int64. "e30" is an empty object lacking its "=".
  const Case cases[] = {
      // 1. Length is checked before anything is decoded.
      {"4097 symbols", std::string(4097, 'A'), kErrTooLong},
      {"4097 non-base64 bytes", std::string(4097, '!'), kErrTooLong},
      {"4096 symbols get past the length check", std::string(4096, 'A'), kErrParts},
      // 2. base64url.
      {"standard alphabet", "ab+/", kErrValueBase64},
      {"unpadded", Base64UrlEncode("1|2|3").substr(0, 6), kErrValueBase64},
      {"expired and not base64", "!" + Forge(Stamp(kNow - 3000000), good_payload).substr(1),
       kErrValueBase64},
      // 3. Three parts.
      {"no separator", Base64UrlEncode("nothing here"), kErrParts},
      {"one separator", Base64UrlEncode("123|payload"), kErrParts},
      // 4. Signature.
      {"other key", Forge(Stamp(kNow), good_payload, "another key, 32 bytes long......"),
       kErrSignature},
      {"other cookie name", Forge(Stamp(kNow), good_payload, kKey, "other-cookie"), kErrSignature},
      {"signature one byte short", Forge(Stamp(kNow), good_payload, kKey, kName, -1),
       kErrSignature},
      {"signature one byte long", Forge(Stamp(kNow), good_payload, kKey, kName, +1), kErrSignature},
      {"no signature", Base64UrlEncode(Stamp(kNow) + "|" + good_payload + "|"), kErrSignature},
      {"bad stamp, unsigned", Base64UrlEncode("x|" + good_payload + "|" + std::string(32, 's')),
       kErrSignature},
      // 5. Time stamp.
      {"letters in stamp", Forge("12a", good_payload), kErrTimestamp},
      {"empty stamp", Forge("", good_payload), kErrTimestamp},
      {"blank before stamp", Forge(" " + Stamp(kNow), good_payload), kErrTimestamp},
      {"stamp beyond int64", Forge("9223372036854775808", good_payload), kErrTimestamp},
      {"sign alone", Forge("+", good_payload), kErrTimestamp},
      {"bad stamp and bad payload", Forge("zz", "!!"), kErrTimestamp},
      // 6. Age.
      {"one second too old", Forge(Stamp(kNow - kMaxAgeSeconds - 1), good_payload), kErrExpired},
      {"far past", Forge("-9223372036854775808", good_payload), kErrExpired},
      {"expired and bad payload", Forge(Stamp(kNow - kMaxAgeSeconds - 1), "!!"), kErrExpired},
      // 7. Payload base64url.
      {"payload not base64", Forge(Stamp(kNow), "!!!!"), kErrPayloadBase64},
      {"payload unpadded", Forge(Stamp(kNow), "e30"), kErrPayloadBase64},
      // 8. Payload content.
      {"payload not JSON", Forge(Stamp(kNow), Payload("login=true")), kErrPayload},
      {"payload an array", Forge(Stamp(kNow), Payload("[true]")), kErrPayload},
      {"payload a double", Forge(Stamp(kNow), Payload(R"({"a":1.5})")), kErrPayload},
      {"payload nested", Forge(Stamp(kNow), Payload(R"({"a":{"b":1}})")), kErrPayload},
      {"payload beyond int64", Forge(Stamp(kNow), Payload(R"({"a":9223372036854775808})")),
       kErrPayload},
      {"payload with trailing text", Forge(Stamp(kNow), Payload(R"({"a":1} x)")), kErrPayload},
  };
  for (const auto& c : cases) {
    auto r = Decode(kName, c.value, kKey, kNow);
    // Ends the test at an accepted value, since the lines below read the error.
    ASSERT_FALSE(r.ok()) << c.label;
    EXPECT_EQ(r.error().message(), c.want) << c.label;
    // Whatever the message, callers see one error code for a refused cookie.
    EXPECT_TRUE(r.error().Is(ErrorCode::kInvalid)) << c.label;
  }
}

// The lower edge is inclusive: an age of exactly 2592000 seconds passes here, and one second more
// is refused in the table above.
TEST(CookieCodecTest, AcceptsEveryAgeUpToThirtyDaysAndAnyFutureStamp) {
  const std::string payload = Payload(R"({"login":true})");
  // The stamp is signed as text, so the form with a leading "+" is signed with its plus and must
  // still parse. The largest int64 shows that the age check cannot add the maximum age to the
  // stamp, as that sum would overflow.
  for (const std::string& stamp :
       {Stamp(kNow - kMaxAgeSeconds), Stamp(kNow), Stamp(kNow + 10 * kMaxAgeSeconds),
        "+" + Stamp(kNow), std::string("9223372036854775807")}) {
    auto r = Decode(kName, Forge(stamp, payload), kKey, kNow);
    ASSERT_TRUE(r.ok()) << stamp << ": " << r.error().message();
    EXPECT_EQ(r->at("login"), json::value(true));
  }
}

// Alters the cookie at two levels: the decoded bytes, encoded again so that they get past the
// base64 check, and the cookie text itself.
TEST(CookieCodecTest, AnyAlteredByteIsRefused) {
  json::object values{{"login", true}, {"accountId", int64_t{42}}};
  auto encoded = Encode(kName, values, kKey, kNow);
  ASSERT_TRUE(encoded.ok());
  auto inner = Base64UrlDecode(*encoded);
  ASSERT_TRUE(inner.has_value());

  // Every byte of the decoded content, each bit.
  for (size_t i = 0; i < inner->size(); ++i) {
    // Here the payload is 29 bytes, or 40 symbols, and the inner text 84 bytes, so 672 single-bit
    // changes are tried.
    for (int bit = 0; bit < 8; ++bit) {
      std::string altered = *inner;
      // XOR with one set bit changes the byte in every case, so no round decodes the original by
      // accident.
      altered[i] = static_cast<char>(altered[i] ^ (1 << bit));
      auto r = Decode(kName, Base64UrlEncode(altered), kKey, kNow);
      ASSERT_FALSE(r.ok()) << "byte " << i << " bit " << bit;
      // Flipping a bit of a separator can leave too few parts. Other changes must stop at the
      // signature: a stamp or payload error would mean that unsigned content had been read first.
      EXPECT_TRUE(r.error().message() == kErrSignature || r.error().message() == kErrParts)
          << "byte " << i << ": " << r.error().message();
    }
  }
  // Every symbol of the cookie text, replaced by each other symbol.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_=";
  for (size_t i = 0; i < encoded->size(); ++i) {
    for (char ch : alphabet) {
      // Putting the same symbol back would give the valid cookie, which is rightly accepted.
      if (ch == (*encoded)[i]) continue;
      std::string altered = *encoded;
      altered[i] = ch;
      // The message is left open: a new symbol may break the base64 form, for instance "=" in the
      // middle, or decode to other bytes.
      EXPECT_FALSE(Decode(kName, altered, kKey, kNow).ok()) << "symbol " << i << " -> " << ch;
    }
  }
}

// Compares the whole header text, so the order of the attributes, their spelling and the date form
// are all fixed.
TEST(CookieCodecTest, SetCookieTextIsExact) {
  // 1421748000 is kNow plus 2592000 seconds, the date expected in the header below.
  EXPECT_EQ(ExpiryDate(1421748000), "Tue, 20 Jan 2015 10:00:00 UTC");
  EXPECT_EQ(ExpiryDate(0), "Thu, 01 Jan 1970 00:00:00 UTC");
  // The caller passes the present time, not the expiry; the header adds the 30 days. The value is
  // written as given.
  EXPECT_EQ(SetCookieHeader(kName, "VALUE", kNow),
            "plexora-session=VALUE; Path=/; Expires=Tue, 20 Jan 2015 10:00:00 UTC; "
            "Max-Age=2592000; HttpOnly; SameSite=Lax");
}

// Names must match whole and in the same case, and a pair of quotes round the value is taken off.
TEST(CookieCodecTest, FindCookieTakesTheFirstOfItsName) {
  struct Case {
    std::string_view header;
    // nullopt means no such cookie, while an empty view means the cookie is there with an empty
    // value.
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"plexora-session=abc", "abc"},
      {"a=1; plexora-session=first; plexora-session=second", "first"},
      {"a=1;plexora-session=tight", "tight"},
      {"plexora-session=\"quoted\"", "quoted"},
      {"plexora-session=", ""},
      {"plexora-session-x=1; x-plexora-session=2", std::nullopt},
      {"PLEXORA-SESSION=upper", std::nullopt},
      {"", std::nullopt},
      {"junk; =x; plexora-session=after-junk", "after-junk"},
  };
  for (const auto& c : cases) {
    // Comparing the optionals keeps "absent" and "present but empty" apart.
    EXPECT_EQ(FindCookie(c.header, kName), c.want) << c.header;
  }
}

}  // namespace
}  // namespace plexora::auth::cookie
