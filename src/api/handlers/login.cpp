// The login group: the login page, and the calls that log a browser in and
// out by writing the session cookie.
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <utility>

#include "api/body.h"
#include "api/http_server.h"
#include "auth/hashing.h"
#include "auth/password.h"
#include "auth/session_store.h"
#include "http/context.h"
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

}  // namespace

void registerLoginRoutes(HttpServer& s) {
  Engine& r = s.router();
  r.GET("/login/*_", {[&s](Context& c) { return s.index(c); }});
  r.POST("/login", {[&s](Context& c) { return s.loginPost(c); }});
  r.POST("/logout", {[&s](Context& c) { return s.logoutPost(c); }});
}

boost::asio::awaitable<void> HttpServer::loginPost(Context& c) {
  auto body = ReadLoginBody(c);
  if (!body) {
    c.AddError(body.error().message(), "Operation aborted");
    c.JSON(400, Status("bad request"));
    co_return;
  }

  // The lookup runs on this I/O thread and the verification with the
  // hashes. An unknown login still spends a verification, so its reply
  // does not come back faster than a wrong password's.
  // (Named before the co_await: see http::RunBlocking.)
  auto lookup = store_->GetUserAccountLoginAsync(body->Email);
  Result<models::UserAccount> account = co_await std::move(lookup);
  LoginRecord record;
  if (account) record = {true, std::move(account->Password), account->DatabaseId};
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
    c.JSON(400, Status("some error"));
    co_return;
  }
  if (outcome == LoginOutcome::kWrongPassword) {
    c.JSON(401, Status("unauthorized"));
    co_return;
  }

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
  // The key stays, holding the empty value; "accountId" is left alone.
  session.values()["login"] = nullptr;
  (void)sessions.Save(c, session);
  c.JSON(200, Status("logged out"));
  co_return;
}

}  // namespace plexora::api
