#include "api/password.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <semaphore>
#include <thread>

namespace plexora::api::password {

namespace {

void EnsureSodium() {
  // sodium_init is idempotent and thread-safe; it fails only when the
  // system has no usable random source, which nothing here can work around.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
}

std::counting_semaphore<>& Slots() {
  static std::counting_semaphore<> slots(static_cast<std::ptrdiff_t>(MaxConcurrentHashes()));
  return slots;
}

std::atomic<size_t> in_flight{0};
std::atomic<size_t> peak{0};

// Holds one of the hashing slots for a scope.
class Slot {
 public:
  Slot() {
    Slots().acquire();
    size_t now = in_flight.fetch_add(1) + 1;
    size_t seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
  }
  ~Slot() {
    in_flight.fetch_sub(1);
    Slots().release();
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

// A hash of a random password nobody knows, made with the current costs.
const std::string& NothingHash() {
  static const std::string hash = [] {
    unsigned char secret[32];
    randombytes_buf(secret, sizeof secret);
    auto made = Hash(std::string_view(reinterpret_cast<const char*>(secret), sizeof secret));
    sodium_memzero(secret, sizeof secret);
    return made ? *made : std::string();
  }();
  return hash;
}

}  // namespace

size_t MaxConcurrentHashes() {
  static const size_t n = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  return n;
}

size_t PeakConcurrentHashes() { return peak.load(); }

Result<std::string> Hash(std::string_view password) {
  EnsureSodium();
  char out[crypto_pwhash_STRBYTES];
  int rc;
  {
    Slot slot;
    rc = crypto_pwhash_str_alg(out, password.data(), password.size(), kOpsLimit, kMemLimit,
                               crypto_pwhash_ALG_ARGON2ID13);
  }
  if (rc != 0) return Error("password hashing ran out of memory", ErrorCode::kBusy);
  return std::string(out);
}

bool Verify(std::string_view stored, std::string_view password) {
  EnsureSodium();
  // The library wants a NUL-terminated text of bounded length.
  if (stored.empty() || stored.size() >= crypto_pwhash_STRBYTES) return false;
  if (stored.find('\0') != std::string_view::npos) return false;
  std::string text(stored);
  Slot slot;
  return crypto_pwhash_str_verify(text.c_str(), password.data(), password.size()) == 0;
}

void VerifyNothing(std::string_view password) {
  const std::string& hash = NothingHash();
  if (!hash.empty()) (void)Verify(hash, password);
}

}  // namespace plexora::api::password
