// SCRAM-SHA-256 (RFC 5802, RFC 7677) as RethinkDB's V1_0 handshake uses it,
// and the stored form of a user's password: a random salt, an iteration
// count and the PBKDF2 output ("salted password"). The legacy handshakes'
// authorization key is checked against the same stored form.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace plexora::docserver {

struct Credentials {
  std::string salt;             // raw bytes
  std::string salted_password;  // PBKDF2-HMAC-SHA256(password, salt, iterations), 32 bytes
  int iterations = 4096;
};

std::string RandomBytes(size_t n);
std::string Pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations);
std::string HmacSha256(std::string_view key, std::string_view data);
std::string Sha256(std::string_view data);
bool ConstantTimeEqual(std::string_view a, std::string_view b);

Credentials MakeCredentials(std::string_view password, int iterations = 4096);
bool PasswordMatches(const Credentials& c, std::string_view password);

// Credentials as one text for storage, and back.
std::string EncodeCredentials(const Credentials& c);
std::optional<Credentials> DecodeCredentials(std::string_view text);

}  // namespace plexora::docserver
