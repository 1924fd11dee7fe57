#include "auth/login_throttle.h"

#include <algorithm>
#include <vector>

namespace plexora::auth {

namespace {

using std::chrono::seconds;
using TimePoint = std::chrono::steady_clock::time_point;

// Counted without regard to case, so a guesser gains no fresh tries by
// changing it.
std::string AccountKey(std::string_view account) {
  std::string key(account);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

}  // namespace

LoginThrottle::LoginThrottle() : LoginThrottle(Limits{}) {}

LoginThrottle::LoginThrottle(Limits limits, Clock clock)
    : limits_(limits), clock_(clock ? std::move(clock) : Clock(&std::chrono::steady_clock::now)) {}

seconds LoginThrottle::WaitOf(const Table& t, const std::string& key, TimePoint now) const {
  auto it = t.find(key);
  if (it == t.end() || it->second.blocked_until <= now) return seconds(0);
  // Rounded up: a client that waits as told is let through.
  auto left = it->second.blocked_until - now;
  return std::chrono::ceil<seconds>(left);
}

seconds LoginThrottle::Check(std::string_view account, std::string_view address) {
  const TimePoint now = clock_();
  std::lock_guard<std::mutex> lock(mu_);
  return std::max(WaitOf(accounts_, AccountKey(account), now),
                  WaitOf(addresses_, std::string(address), now));
}

void LoginThrottle::Count(Table& t, std::string key, int free, TimePoint now) {
  if (t.size() >= limits_.max_entries && t.find(key) == t.end()) Prune(t, now);
  Entry& e = t[std::move(key)];
  e.touched = now;
  ++e.failures;
  if (e.failures < free) return;
  // The wait doubles with each failure past the free ones.
  const int doublings = std::min(e.failures - free, 30);
  seconds wait = limits_.first_wait * (int64_t{1} << doublings);
  e.blocked_until = now + std::min(wait, limits_.longest_wait);
}

void LoginThrottle::Prune(Table& t, TimePoint now) {
  for (auto it = t.begin(); it != t.end();) {
    if (now - it->second.touched > limits_.forget_after && it->second.blocked_until <= now) {
      it = t.erase(it);
    } else {
      ++it;
    }
  }
  // Still full (a flood of fresh names): the stalest half goes, those held
  // back now last, so a flood cannot buy a held account its release.
  for (bool spare_held : {true, false}) {
    if (t.size() < limits_.max_entries) return;
    std::vector<TimePoint> times;
    times.reserve(t.size());
    for (const auto& [k, e] : t) {
      if (!spare_held || e.blocked_until <= now) times.push_back(e.touched);
    }
    if (times.empty()) continue;
    auto mid = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
    std::nth_element(times.begin(), mid, times.end());
    const TimePoint cut = *mid;
    for (auto it = t.begin(); it != t.end();) {
      const bool spared = spare_held && it->second.blocked_until > now;
      it = !spared && it->second.touched <= cut ? t.erase(it) : std::next(it);
    }
  }
}

void LoginThrottle::Failed(std::string_view account, std::string_view address) {
  const TimePoint now = clock_();
  std::lock_guard<std::mutex> lock(mu_);
  Count(accounts_, AccountKey(account), limits_.account_free, now);
  Count(addresses_, std::string(address), limits_.address_free, now);
}

void LoginThrottle::Succeeded(std::string_view account) {
  std::lock_guard<std::mutex> lock(mu_);
  accounts_.erase(AccountKey(account));
}

namespace {

std::unique_ptr<LoginThrottle>& Installed() {
  static std::unique_ptr<LoginThrottle> throttle = std::make_unique<LoginThrottle>();
  return throttle;
}

}  // namespace

LoginThrottle& loginThrottle() { return *Installed(); }
void SetLoginThrottle(std::unique_ptr<LoginThrottle> throttle) {
  Installed() = std::move(throttle);
}

}  // namespace plexora::auth
