// The storage interface. The rest of the system reaches the database only
// through a Store. New() makes the one implementation, over a pool of
// connections to the RethinkDB server; tests substitute fakes.
//
// Thread safety: every operation may be called from many threads at once.
// Each operation exists once, under the name the system gives it
// (GetDashboard, Query, SaveDashboard, DeleteDashboard, GetUserAccountLogin,
// SaveUserAccount are fixed names; the others follow them). Those returning
// an awaitable wait without blocking, for the web front end's I/O threads:
// the database round trip runs on the awaiting coroutine's own thread. Their
// reference arguments must stay alive until the awaitable is done. The two
// plain ones (SaveUserAccount, Ping) block the calling thread while they wait
// for the server; their callers run them on threads of their own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "models/dashboard.h"
#include "models/data_source.h"
#include "models/user_account.h"

namespace plexora::stores {

// One version a save replaced.
struct DashboardVersion {
  std::string Version;       // its key in the history
  int64_t ReplacedAtMs = 0;  // when the save that replaced it ran, Unix milliseconds
  std::string Title;         // the title it had
};

class Store {
 public:
  virtual ~Store() = default;

  // Does nothing: the pool lives as long as the process.
  virtual void Close() = 0;

  // The dashboard of `accountId` whose slug is `slug`; an error when there is
  // none or the query fails.
  virtual boost::asio::awaitable<Result<models::Dashboard>> GetDashboard(const std::string& slug,
                                                                         int64_t accountId) = 0;

  // The dashboard of `accountId` that had `slug` before a rename (one whose
  // OldSlugs hold it); code kNotFound when there is none.
  virtual boost::asio::awaitable<Result<models::Dashboard>> GetRenamedDashboard(
      const std::string& slug, int64_t accountId) = 0;

  // The account whose Login is exactly `emailOrName`; Error "Not found" (code
  // kNotFound) when no account has it.
  virtual boost::asio::awaitable<Result<models::UserAccount>> GetUserAccountLogin(
      const std::string& emailOrName) = 0;

  // The hits of `accountId` whose titles contain `query` (literally, in any
  // letter case); every dashboard of the account for the empty text.
  virtual boost::asio::awaitable<Result<std::vector<models::SearchResult>>> Query(
      const std::string& query, int64_t accountId) = 0;

  // Inserts `dash`, or replaces the stored document with its Id when that
  // document belongs to the same account; a replace that changes the slug
  // puts the stored slug in front of the stored OldSlugs (at most
  // models::kMaxOldSlugs). May set dash.Id. A dashboard
  // whose slug is empty is refused (code kInvalid): nothing could load it.
  virtual boost::asio::awaitable<Result<void>> SaveDashboard(models::Dashboard& dash) = 0;

  // Deletes the dashboard of `accountId` that GetDashboard(slug,
  // accountId) answers, and only that one; code kNotFound when the account
  // has none by that slug.
  virtual boost::asio::awaitable<Result<void>> DeleteDashboard(const std::string& slug,
                                                               int64_t accountId) = 0;

  // Stores a new account under a fresh id from the counter and sets
  // account.DatabaseId. A login that an account already has is refused with
  // code kAlreadyExists and the counter is not advanced. It blocks (a
  // registration's password hash costs a thousand times its queries): the
  // caller runs it on a thread of its own.
  virtual Result<void> SaveUserAccount(models::UserAccount& account) = 0;

  // The versions that saves of the account's dashboard `slug` replaced,
  // newest first, at most the last 50; and one of them, its dashboard
  // object as it was saved. kNotFound for another account's dashboard or
  // version. A store that keeps no history answers kUnavailable.
  virtual boost::asio::awaitable<Result<std::vector<DashboardVersion>>> History(
      const std::string& slug, int64_t accountId);
  virtual boost::asio::awaitable<Result<boost::json::object>> Version(const std::string& slug,
                                                                      int64_t accountId,
                                                                      const std::string& version);

  // Data sources, each belonging to one account. Another account's data
  // source is not found (code kNotFound), exactly like a missing one.
  // These default to failing so that stores without data sources (test
  // fakes) need not implement them.
  virtual boost::asio::awaitable<Result<std::vector<models::DataSource>>> ListDataSources(
      int64_t accountId);
  virtual boost::asio::awaitable<Result<models::DataSource>> GetDataSource(const std::string& id,
                                                                           int64_t accountId);
  // Inserts `source` (setting its Id) or replaces the stored one with its
  // Id when that one is the same account's; another account's key fails.
  virtual boost::asio::awaitable<Result<void>> SaveDataSource(models::DataSource& source);
  virtual boost::asio::awaitable<Result<void>> DeleteDataSource(const std::string& id,
                                                                int64_t accountId);

  // Runs a trivial query; success when the server answered it. The health
  // check's probe.
  virtual Result<void> Ping() = 0;

  // The longest a call may wait for the server before it fails; the health
  // check waits no longer for its probe.
  virtual std::chrono::milliseconds Deadline() const { return std::chrono::seconds(5); }
};

inline boost::asio::awaitable<Result<std::vector<DashboardVersion>>> Store::History(
    const std::string&, int64_t) {
  co_return Error("this store keeps no history", ErrorCode::kUnavailable);
}
inline boost::asio::awaitable<Result<boost::json::object>> Store::Version(const std::string&,
                                                                          int64_t,
                                                                          const std::string&) {
  co_return Error("this store keeps no history", ErrorCode::kUnavailable);
}

inline boost::asio::awaitable<Result<std::vector<models::DataSource>>> Store::ListDataSources(
    int64_t) {
  co_return Error("this store keeps no data sources", ErrorCode::kUnavailable);
}
inline boost::asio::awaitable<Result<models::DataSource>> Store::GetDataSource(const std::string&,
                                                                               int64_t) {
  co_return Error("this store keeps no data sources", ErrorCode::kUnavailable);
}
inline boost::asio::awaitable<Result<void>> Store::SaveDataSource(models::DataSource&) {
  co_return Error("this store keeps no data sources", ErrorCode::kUnavailable);
}
inline boost::asio::awaitable<Result<void>> Store::DeleteDataSource(const std::string&, int64_t) {
  co_return Error("this store keeps no data sources", ErrorCode::kUnavailable);
}

struct RethinkOptions;  // rethink_store.h

// Connects to the RethinkDB server of `options` and prepares the database
// "plexora"; ends the process with exit status 2 when the server cannot be
// reached or `options` hold the error that reading them met.
std::shared_ptr<Store> New(const Result<RethinkOptions>& options);

}  // namespace plexora::stores
