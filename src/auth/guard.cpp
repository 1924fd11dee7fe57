#include "auth/guard.h"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "auth/session_ends.h"
#include "auth/session_store.h"

namespace plexora::auth {

namespace {

// A logout (here or on another web server) ended every cookie of the
// account stamped up to it; a copy of such a cookie counts as no cookie.
boost::asio::awaitable<bool> EndedByLogout(const Session& session) {
  SessionEnds* ends = sessionEnds();
  if (ends == nullptr || session.is_new()) co_return false;
  const boost::json::value* account = session.values().if_contains("accountId");
  if (account == nullptr || !account->is_int64()) co_return false;
  auto asking = ends->Ended(account->get_int64(), session.stamp());
  co_return co_await std::move(asking);
}

enum class Refusal { kRedirect, kJson };

boost::asio::awaitable<void> Guard(http::Context& c, Refusal refusal) {
  const SessionStore& store = sessionStore();
  // A refused cookie counts as no cookie, so its reason is not needed.
  Session& session = *store.Get(c, kSessionCookieName).session;

  // "/login" stays reachable whatever the session holds, so a guard put in
  // front of it can never send a browser round in circles.
  if (c.path() != "/login") {
    // Only presence counts: any value other than the empty one is a login.
    const boost::json::value* login = session.values().if_contains("login");
    if (login == nullptr || login->is_null() || co_await EndedByLogout(session)) {
      if (refusal == Refusal::kJson) {
        c.JSON(401, boost::json::object{{"error", "unauthorized"}});
        c.Abort();
        co_return;
      }
      c.SetHeader("Location", "/login");
      c.AbortWithStatus(302);
      co_return;
    }
  }

  const boost::json::value* account = session.values().if_contains("accountId");
  c.Set("accountId", account != nullptr ? *account : boost::json::value(nullptr));

  // Renews the cookie, so a login lasts 30 days from the last visit. A
  // session too large to save keeps the browser's previous cookie.
  (void)store.Save(c, session);
  co_await c.Next();
}

boost::asio::awaitable<void> PageGuard(http::Context& c) { return Guard(c, Refusal::kRedirect); }
boost::asio::awaitable<void> ApiGuard(http::Context& c) { return Guard(c, Refusal::kJson); }

}  // namespace

http::Handler auth() { return PageGuard; }
http::Handler apiAuth() { return ApiGuard; }

}  // namespace plexora::auth
