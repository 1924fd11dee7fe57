// Share links: a read-only link /s/<token> to one dashboard, for a wall
// screen or a colleague without an account. The token is 128 random bits
// (22 characters of base64url); the table "shares" keeps only its SHA-256,
// so a copy of the database opens no dashboard. A share document:
//
//   {"id": hex SHA-256 of the token, "AccountId", "DashboardId",
//    "CreatedAt": Unix seconds, "ExpiresAt": Unix seconds or null,
//    "Revoked": bool}
//
// Every use of a link reads its document, so a revoke or an expiry holds on
// every web server from the next request on.
//
// Thread safety: every member may run on any thread at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "reql/pool.h"

namespace plexora::sharing {

struct Share {
  std::string Id;  // the token's hash
  int64_t AccountId = 0;
  std::string DashboardId;
  int64_t CreatedAt = 0;
  std::optional<int64_t> ExpiresAt;
  bool Revoked = false;

  // For the owner's list: {"id", "createdAt", "expiresAt", "revoked"}.
  boost::json::object ToJson() const;
  bool UsableAt(int64_t now) const { return !Revoked && (!ExpiresAt || now < *ExpiresAt); }
};

// A new random token, and the key a token is kept under.
std::string NewShareToken();
std::string ShareKey(std::string_view token);
// True for text shaped like a token (so junk never reaches the database).
bool LooksLikeToken(std::string_view token);

class ShareStore {
 public:
  explicit ShareStore(std::shared_ptr<reql::Pool> pool) : pool_(std::move(pool)) {}

  // Stores a new share; `*token` receives the link's token.
  // (Strings by reference: a coroutine's by-value class parameters are
  // destroyed twice by GCC 12. The caller keeps them alive until done.)
  boost::asio::awaitable<Result<Share>> Create(int64_t account, const std::string& dashboard_id,
                                               std::optional<int64_t> expires_at, int64_t now,
                                               std::string* token);
  boost::asio::awaitable<Result<std::vector<Share>>> List(int64_t account,
                                                          const std::string& dashboard_id);
  // Marks the share revoked; kNotFound when the account has no such share.
  boost::asio::awaitable<Result<void>> Revoke(int64_t account, const std::string& share_id);
  // Deletes the share outright (a picture's own share, once taken).
  boost::asio::awaitable<Result<void>> Remove(int64_t account, const std::string& share_id);
  // The share a token opens at `now`; kNotFound for an unknown, revoked or
  // expired one (they look alike to the viewer).
  boost::asio::awaitable<Result<Share>> Resolve(const std::string& token, int64_t now);
  // The dashboard document a share shows; kNotFound when it is gone.
  boost::asio::awaitable<Result<boost::json::object>> Dashboard(const Share& share);

 private:
  const std::shared_ptr<reql::Pool> pool_;
};

}  // namespace plexora::sharing
