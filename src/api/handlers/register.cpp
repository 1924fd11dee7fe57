// The register group: the registration page and the call that makes a new
// user account.
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <utility>

#include "api/body.h"
#include "api/http_server.h"
#include "api/store_calls.h"
#include "auth/hashing.h"
#include "auth/password.h"
#include "base/log.h"
#include "http/context.h"
#include "models/user_account.h"
#include "stores/store.h"

namespace plexora::api {

namespace {

boost::json::value Status(std::string_view text) { return boost::json::object{{"status", text}}; }

}  // namespace

void registerRegisterRoutes(HttpServer& s) {
  Engine& r = s.router();
  r.GET("/register/*_", {[&s](Context& c) { return s.index(c); }});
  r.POST("/api/register/user", {[&s](Context& c) { return s.registerUserPost(c); }});
}

boost::asio::awaitable<void> HttpServer::registerUserPost(Context& c) {
  auto body = ReadRegisterBody(c);
  if (!body) {
    c.AddError(body.error().message(), "Operation aborted");
    c.JSON(400, Status("bad request"));
    co_return;
  }

  std::string email = body->Email;
  stores::Store* store = store_.get();
  // The hash runs with the other hashes and the insert with the store
  // calls, so neither kind of worker waits for the other kind of work. It
  // waits in the logins' bounded queue: a flood of registrations, of
  // clients that hung up above all, must not hold genuine logins back.
  // (Named before each co_await: see http::RunBlocking.)
  auto hash = [pw = std::move(body->Password)] { return auth::password::Hash(pw); };
  auto hashing = auth::RunBoundedHashing(std::move(hash), c.peer_socket());
  std::optional<Result<std::string>> hashed = co_await std::move(hashing);
  if (!hashed) {
    c.SetHeader("Retry-After", "1");
    c.JSON(503, Status("too many registrations at once, try again"));
    co_return;
  }
  Result<void> saved = Ok();
  if (!*hashed) {
    saved = hashed->error();
  } else {
    models::UserAccount account;
    account.UserName = email;
    account.Login = email;
    account.Email = email;
    account.Password = std::move(**hashed);
    auto insert = [store, account = std::move(account)]() mutable -> Result<void> {
      return store->SaveUserAccount(account);
    };
    saved = co_await RunStoreCall(std::move(insert));
  }

  if (!saved) {
    if (saved.error().Is(ErrorCode::kAlreadyExists)) {
      c.JSON(409, Status("account already exists"));
      co_return;
    }
    log::Error("Failed to create user account, email: %v, error: %v", email,
               saved.error().message());
    c.JSON(500, Status("failed to create account"));
    co_return;
  }
  c.JSON(200, Status("ok"));
}

}  // namespace plexora::api
