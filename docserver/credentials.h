// A user's credentials: the stored form of a password (a random salt, an
// iteration count and the PBKDF2 output, "salted password") and the hashes
// SCRAM-SHA-256 (RFC 5802, RFC 7677) builds on. The engine keeps the
// admin's credentials with the data; the network layer's handshake checks a
// client's proof (V1_0) or authorization key (the legacy handshakes)
// against them, which is why they live here and not beside the handshake.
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
