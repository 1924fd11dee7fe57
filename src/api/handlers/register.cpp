// The register group: the registration page and the call that makes a new
// user account.
#include <boost/json/value.hpp>

#include "api/body.h"
#include "api/context.h"
#include "api/http_server.h"
#include "api/password.h"
#include "base/log.h"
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
  // Hashing and the insert both block; one trip to a worker does both.
  // (Named before the co_await: see RunBlocking.)
  auto job = [store, email, pw = std::move(body->Password)]() -> Result<void> {
    auto hash = password::Hash(pw);
    if (!hash) return hash.error();
    models::UserAccount account;
    account.UserName = email;
    account.Login = email;
    account.Email = email;
    account.Password = std::move(*hash);
    return store->SaveUserAccount(account);
  };
  Result<void> saved = co_await RunBlocking(std::move(job));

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
