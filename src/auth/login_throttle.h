// Slows password guessing down: after a few failed logins for one account,
// or from one client address, further attempts are refused for a while,
// and the while doubles with every further failure. A success clears the
// account's count (the address keeps its own, so one known password does
// not buy a guesser fresh tries at other accounts).
//
// Thread safety: every method may be called from any thread at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace plexora::auth {

class LoginThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Limits {
    int account_free = 5;   // failures for one account before it is held back
    int address_free = 20;  // failures from one address before it is held back
    std::chrono::seconds first_wait{1};
    std::chrono::seconds longest_wait{15 * 60};
    // Counts untouched this long are forgotten.
    std::chrono::seconds forget_after{60 * 60};
    size_t max_entries = 100000;  // per kind; the stalest go first beyond it
  };

  LoginThrottle();
  explicit LoginThrottle(Limits limits, Clock clock = {});

  // How long the caller must wait before this attempt may be tried; zero
  // when it may go ahead now.
  std::chrono::seconds Check(std::string_view account, std::string_view address);
  void Failed(std::string_view account, std::string_view address);
  void Succeeded(std::string_view account);

 private:
  struct Entry {
    int failures = 0;
    std::chrono::steady_clock::time_point blocked_until{};
    std::chrono::steady_clock::time_point touched{};
  };
  using Table = std::unordered_map<std::string, Entry>;

  std::chrono::seconds WaitOf(const Table& t, const std::string& key,
                              std::chrono::steady_clock::time_point now) const;
  void Count(Table& t, std::string key, int free, std::chrono::steady_clock::time_point now);
  void Prune(Table& t, std::chrono::steady_clock::time_point now);

  const Limits limits_;
  const Clock clock_;
  std::mutex mu_;
  Table accounts_;   // GUARDED_BY(mu_)
  Table addresses_;  // GUARDED_BY(mu_)
};

// The process's throttle, used by the login handler.
LoginThrottle& loginThrottle();
// Replaces it (tests); not while requests are served.
void SetLoginThrottle(std::unique_ptr<LoginThrottle> throttle);

}  // namespace plexora::auth
