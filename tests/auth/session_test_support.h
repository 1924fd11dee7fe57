// Helpers for the session, guard and account unit tests: requests and
// contexts built in memory, a chain run to its end on a private io_context,
// a fixed clock, and reading the cookie a reply set.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "auth/cookie_codec.h"
#include "auth/session_store.h"
#include "http/context.h"
#include "http/engine_test_support.h"

namespace plexora::auth::testing {

inline constexpr const char* kTestKey = "unit-test-signing-key-0123456789abcdef";
inline constexpr int64_t kTestNow = 1419156000;  // 2014-12-21 10:00:00 UTC

using http::Context;
using http::Handler;
using http::testing::MakeRequest;

// Runs `make()` to completion, on an io_context of its own; rethrows what
// the coroutine threw.
template <class MakeAwaitable>
void RunToEnd(MakeAwaitable make) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  bool finished = false;
  boost::asio::co_spawn(io, make(), [&](std::exception_ptr e) {
    failure = e;
    finished = true;
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  if (!finished) throw std::runtime_error("the coroutine never finished");
}

// Runs `steps` as the chain of `c`.
inline void RunChain(Context& c, const std::vector<Handler>& steps) {
  std::vector<const Handler*> chain;
  for (const auto& s : steps) chain.push_back(&s);
  c.SetChain(std::move(chain));
  RunToEnd([&c] { return c.Next(); });
}

// Installs a process-wide session store with kTestKey and a clock the test
// controls; at the end of the scope the store is keyless again, as before
// InitSessionStore.
class ScopedSessionStore {
 public:
  explicit ScopedSessionStore(int64_t now = kTestNow) : now_(std::make_shared<int64_t>(now)) {
    auto clock = now_;
    SetSessionStore(std::make_unique<SessionStore>(kTestKey, [clock] { return *clock; }));
  }
  ~ScopedSessionStore() { SetSessionStore(std::make_unique<SessionStore>(std::string())); }
  void set_now(int64_t now) { *now_ = now; }

 private:
  std::shared_ptr<int64_t> now_;
};

// A Cookie header value carrying `values` signed with kTestKey at `when`.
inline std::string CookieHeader(const cookie::Values& values, int64_t when = kTestNow) {
  auto v = cookie::Encode(kSessionCookieName, values, kTestKey, when);
  return std::string(kSessionCookieName) + "=" + (v ? *v : std::string("encode-failed"));
}

// The Set-Cookie headers of a reply.
inline std::vector<std::string> SetCookies(Context& c) {
  std::vector<std::string> out;
  for (const auto& field : c.response()) {
    if (field.name() == http::field::set_cookie) out.emplace_back(field.value());
  }
  return out;
}

// The values in a Set-Cookie header made by the store with kTestKey.
inline Result<cookie::Values> ValuesOf(const std::string& set_cookie, int64_t now = kTestNow) {
  std::string prefix = std::string(kSessionCookieName) + "=";
  if (set_cookie.rfind(prefix, 0) != 0) return Error("not a session cookie: " + set_cookie);
  size_t end = set_cookie.find(';');
  std::string value = set_cookie.substr(prefix.size(), end - prefix.size());
  return cookie::Decode(kSessionCookieName, value, kTestKey, now);
}

}  // namespace plexora::auth::testing
