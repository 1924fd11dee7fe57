#include "docserver/credentials.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "docserver/value/datum.h"

namespace plexora::docserver {

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    // Only reachable without an entropy source; a handshake then cannot be trusted.
    std::abort();
  }
  return out;
}

std::string Pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations) {
  std::string out(32, '\0');
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), iterations, EVP_sha256(), 32,
                    reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  return std::string(reinterpret_cast<char*>(mac), len);
}

std::string Sha256(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

Credentials MakeCredentials(std::string_view password, int iterations) {
  Credentials c;
  c.salt = RandomBytes(16);
  c.iterations = iterations;
  c.salted_password = Pbkdf2Sha256(password, c.salt, iterations);
  return c;
}

bool PasswordMatches(const Credentials& c, std::string_view password) {
  return ConstantTimeEqual(Pbkdf2Sha256(password, c.salt, c.iterations), c.salted_password);
}

std::string EncodeCredentials(const Credentials& c) {
  boost::json::object o;
  o["salt"] = Base64Encode(c.salt);
  o["salted_password"] = Base64Encode(c.salted_password);
  o["iterations"] = c.iterations;
  return boost::json::serialize(o);
}

std::optional<Credentials> DecodeCredentials(std::string_view text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.get_object();
  auto salt = o.find("salt");
  auto sp = o.find("salted_password");
  auto it = o.find("iterations");
  if (salt == o.end() || sp == o.end() || it == o.end() || !salt->value().is_string() ||
      !sp->value().is_string() || !it->value().is_int64()) {
    return std::nullopt;
  }
  auto s = Base64Decode(salt->value().get_string());
  auto p = Base64Decode(sp->value().get_string());
  if (!s || !p) return std::nullopt;
  return Credentials{*s, *p, static_cast<int>(it->value().get_int64())};
}

}  // namespace plexora::docserver
