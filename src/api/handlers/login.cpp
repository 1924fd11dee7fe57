// The login group: the login page, and the calls that log a browser in and
// out by writing the session cookie.
#include <algorithm>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "api/body.h"
#include "api/http_server.h"
#include "auth/hashing.h"
#include "auth/login_throttle.h"
#include "auth/password.h"
#include "auth/session_ends.h"
#include "auth/session_store.h"
#include "base/log.h"
#include "http/context.h"
#include "http/middleware.h"
#include "models/user_account.h"
#include "stores/store.h"

namespace plexora::api {

namespace {

boost::json::value Status(std::string_view text) { return boost::json::object{{"status", text}}; }

// What the blocking part of a login found out.
enum class LoginOutcome { kNoAccount, kWrongPassword, kMatched };

// What the store knows of the login's account.
struct LoginRecord {
  bool found = false;
  std::string password;  // the stored hash string
  int64_t account_id = 0;
};

// The account of a session that holds a login from a cookie that verified.
std::optional<int64_t> LoggedInAccount(const auth::Session& session) {
  if (session.is_new()) return std::nullopt;
  const boost::json::value* login = session.values().if_contains("login");
  const boost::json::value* account = session.values().if_contains("accountId");
  if (login == nullptr || login->is_null() || account == nullptr || !account->is_int64()) {
    return std::nullopt;
  }
  return account->get_int64();
}

}  // namespace

void registerLoginRoutes(HttpServer& s) {
  Engine& r = s.router();
  r.GET("/login/*_", {[&s](Context& c) { return s.index(c); }});
  r.POST("/login", {[&s](Context& c) { return s.loginPost(c); }});
  r.POST("/logout", {[&s](Context& c) { return s.logoutPost(c); }});
  r.POST("/logout/everywhere", {[&s](Context& c) { return s.logoutEverywherePost(c); }});
}

boost::asio::awaitable<void> HttpServer::loginPost(Context& c) {
  auto body = ReadLoginBody(c);
  if (!body) {
    c.AddError(body.error().message(), "Operation aborted");
    c.JSON(400, Status("bad request"));
    co_return;
  }

  // Refused before any lookup or hash, so a guesser costs next to nothing.
  auth::LoginThrottle& throttle = auth::loginThrottle();
  const std::string client = http::ClientHost(c);
  if (auto wait = throttle.Check(body->Email, client); wait.count() > 0) {
    c.SetHeader("Retry-After", std::to_string(wait.count()));
    c.JSON(429, Status("too many attempts"));
    co_return;
  }

  // The lookup runs on this I/O thread and the verification with the
  // hashes. An unknown login still spends a verification, so its reply
  // does not come back faster than a wrong password's.
  // (Named before the co_await: see http::RunBlocking.)
  auto lookup = store_->GetUserAccountLogin(body->Email);
  Result<models::UserAccount> account = co_await std::move(lookup);
  LoginRecord record;
  if (account) record = {true, std::move(account->Password), account->DatabaseId};
  // The browser is told the same as for an unknown login, but an operator
  // must be able to tell an outage from a typo (the pool has counted it).
  const bool store_failed = !account && !account.error().Is(ErrorCode::kNotFound);
  if (store_failed)
    log::Error("Login failed: the account lookup failed: %v", account.error().message());
  auto verify = [record = std::move(record),
                 pw = std::move(body->Password)]() -> std::pair<LoginOutcome, int64_t> {
    if (!record.found) {
      auth::password::VerifyNothing(pw);
      return {LoginOutcome::kNoAccount, 0};
    }
    if (!auth::password::Verify(record.password, pw)) return {LoginOutcome::kWrongPassword, 0};
    return {LoginOutcome::kMatched, record.account_id};
  };
  auto verifying = auth::RunBoundedHashing(std::move(verify), c.peer_socket());
  std::optional<std::pair<LoginOutcome, int64_t>> verified = co_await std::move(verifying);
  if (!verified) {
    // Too many logins waiting already, or the client has left (then
    // nobody reads this).
    c.SetHeader("Retry-After", "1");
    c.JSON(503, Status("too many logins at once, try again"));
    co_return;
  }
  auto [outcome, account_id] = *verified;

  if (outcome == LoginOutcome::kNoAccount) {
    // An outage is nobody's guess.
    if (!store_failed) throttle.Failed(body->Email, client);
    c.JSON(400, Status("some error"));
    co_return;
  }
  if (outcome == LoginOutcome::kWrongPassword) {
    throttle.Failed(body->Email, client);
    c.JSON(401, Status("unauthorized"));
    co_return;
  }
  throttle.Succeeded(body->Email);

  const auth::SessionStore& sessions = auth::sessionStore();
  auth::Session& session = *sessions.Get(c, auth::kSessionCookieName).session;
  session.values()["login"] = true;
  session.values()["accountId"] = account_id;
  (void)sessions.Save(c, session);
  c.JSON(200, Status("you are logged in"));
}

boost::asio::awaitable<void> HttpServer::logoutPost(Context& c) {
  const auth::SessionStore& sessions = auth::sessionStore();
  auth::Session& session = *sessions.Get(c, auth::kSessionCookieName).session;
  // This cookie, and every copy of it taken before, stop counting on every
  // web server: the account's end moves up to this cookie's stamp.
  if (std::optional<int64_t> account = LoggedInAccount(session)) {
    auth::SessionEnds* ends = auth::sessionEnds();
    if (ends != nullptr) {
      auto ending = ends->End(*account, session.stamp());
      Result<void> ended = co_await std::move(ending);
      if (!ended) {
        log::Error("Failed to end the session of account %v: %v", *account,
                   ended.error().message());
      }
    }
  }
  // The key stays, holding the empty value; "accountId" is left alone.
  session.values()["login"] = nullptr;
  (void)sessions.Save(c, session);
  c.JSON(200, Status("logged out"));
}

boost::asio::awaitable<void> HttpServer::logoutEverywherePost(Context& c) {
  const auth::SessionStore& sessions = auth::sessionStore();
  auth::Session& session = *sessions.Get(c, auth::kSessionCookieName).session;
  std::optional<int64_t> account = LoggedInAccount(session);
  auth::SessionEnds* ends = auth::sessionEnds();
  if (account && ends != nullptr) {
    auto asking = ends->Ended(*account, session.stamp());
    if (co_await std::move(asking)) account.reset();
  }
  if (!account) {
    c.JSON(401, Status("unauthorized"));
    co_return;
  }
  if (ends == nullptr) {
    c.JSON(503, Status("sessions cannot be ended here"));
    co_return;
  }
  // Every cookie of the account saved up to now, in any browser. A cookie
  // saved in the second of an earlier logout was stamped a second ahead.
  const int64_t up_to = std::max({sessions.Now(), ends->KnownEnd(*account) + 1, session.stamp()});
  auto ending = ends->End(*account, up_to);
  Result<void> ended = co_await std::move(ending);
  if (!ended) {
    log::Error("Failed to end the sessions of account %v: %v", *account, ended.error().message());
    c.JSON(500, Status("failed"));
    co_return;
  }
  session.values()["login"] = nullptr;
  (void)sessions.Save(c, session);
  c.JSON(200, Status("logged out everywhere"));
}

}  // namespace plexora::api
