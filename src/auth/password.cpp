#include "auth/password.h"

#include <sodium.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace plexora::auth::password {

namespace {

void EnsureSodium() {
  // sodium_init is idempotent and thread-safe; it fails only when the
  // system has no usable random source, which nothing here can work around.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
}

// A counting semaphore that lets waiters in by their order of arrival: under
// a burst of logins each one waits about (queue length / slots) hash times,
// where an unordered semaphore lets some wait far longer than others.
class FifoSlots {
 public:
  explicit FifoSlots(size_t slots) : slots_(slots) {}

  void Acquire() {
    std::unique_lock lock(mu_);
    uint64_t ticket = next_ticket_++;
    turn_.wait(lock, [&] { return ticket < released_ + slots_; });
    size_t now = ++in_flight_;
    peak_ = std::max(peak_, now);
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      --in_flight_;
      ++released_;
    }
    turn_.notify_all();
  }
  size_t peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }

 private:
  const size_t slots_;
  std::mutex mu_;
  std::condition_variable turn_;
  uint64_t next_ticket_ = 0;  // tickets handed out
  uint64_t released_ = 0;     // slots given back; ticket t may run once t < released_ + slots_
  size_t in_flight_ = 0;
  size_t peak_ = 0;
};

FifoSlots& Slots() {
  static FifoSlots slots(MaxConcurrentHashes());
  return slots;
}

// Holds one of the hashing slots for a scope.
class Slot {
 public:
  Slot() { Slots().Acquire(); }
  ~Slot() { Slots().Release(); }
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
  static const size_t n = std::clamp<size_t>(
      std::min<size_t>(std::thread::hardware_concurrency(), kHashMemoryBudget / kMemLimit), 1, 8);
  return n;
}

size_t PeakConcurrentHashes() { return Slots().peak(); }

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

}  // namespace plexora::auth::password
