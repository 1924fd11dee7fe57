// rethinkStore: the Store over a pool of connections to a RethinkDB server.
// NewRethinkStore connects, prepares the database (tables, indexes, the
// account-id counter row) and hands back the store; New() is the way the
// rest of the system makes one.
//
// The deployment's part, RethinkOptions (where the server is, its key, the
// deadlines, the shape of new tables), comes from the start's settings; the
// database's name is fixed by the caller.
//
// Names: `rethinkStore`, `RethinkCfg` and its `DatabaseName`,
// `getNextAccountId` and `getNextDashboardNumber`: they are fixed from outside
// (callers, stored fields, messages) and keep their spelling; everything else
// here follows Google style.
//
// Thread safety: every operation may run on many threads at once. The only
// shared state is `session`, set at construction and safe for concurrent
// use. The id counters are atomic updates on the server, with no lock here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "reql/pool.h"
#include "stores/queries.h"
#include "stores/store.h"

namespace plexora::stores {

struct RethinkCfg {
  std::string DatabaseName;  // prepared at start, and the connection's default database
};

// What the deployment says about the database.
struct RethinkOptions {
  // The server, or the nodes of a cluster: each new connection goes to the
  // first that answers, starting after the last one that failed.
  std::vector<reql::Address> addresses{reql::Address{}};
  std::string auth_key;  // the admin password of a RethinkDB 2.4 server; never logged
  reql::Timeouts timeouts;
  TableShape shape;  // of the tables the start creates; existing ones stay as they are
};

class rethinkStore final : public Store {
 public:
  explicit rethinkStore(std::shared_ptr<reql::Pool> pool) : session(std::move(pool)) {}

  void Close() override {}
  Result<void> SaveUserAccount(models::UserAccount& account) override;
  Result<void> Ping() override;
  // A connection's opening and one exchange: the most a call on a fresh
  // connection to one server may take.
  std::chrono::milliseconds Deadline() const override {
    const reql::Timeouts& t = session->options().timeouts;
    return t.connect + t.query;
  }

  boost::asio::awaitable<Result<models::Dashboard>> GetRenamedDashboard(const std::string& slug,
                                                                        int64_t accountId) override;
  boost::asio::awaitable<Result<models::Dashboard>> GetDashboard(const std::string& slug,
                                                                 int64_t accountId) override;
  boost::asio::awaitable<Result<std::vector<models::SearchResult>>> Query(
      const std::string& query, int64_t accountId) override;
  boost::asio::awaitable<Result<void>> SaveDashboard(models::Dashboard& dash) override;
  boost::asio::awaitable<Result<void>> DeleteDashboard(const std::string& slug,
                                                       int64_t accountId) override;
  boost::asio::awaitable<Result<models::UserAccount>> GetUserAccountLogin(
      const std::string& emailOrName) override;
  boost::asio::awaitable<Result<std::vector<DashboardVersion>>> History(const std::string& slug,
                                                                        int64_t accountId) override;
  boost::asio::awaitable<Result<boost::json::object>> Version(const std::string& slug,
                                                              int64_t accountId,
                                                              const std::string& version) override;
  boost::asio::awaitable<Result<std::vector<models::DataSource>>> ListDataSources(
      int64_t accountId) override;
  boost::asio::awaitable<Result<models::DataSource>> GetDataSource(const std::string& id,
                                                                   int64_t accountId) override;
  boost::asio::awaitable<Result<void>> SaveDataSource(models::DataSource& source) override;
  boost::asio::awaitable<Result<void>> DeleteDataSource(const std::string& id,
                                                        int64_t accountId) override;

  // The connection pool every operation runs its queries on.
  const std::shared_ptr<reql::Pool> session;

 private:
  friend class RethinkStoreTestPeer;

  // The next account id from the counter row "ids" in "master".
  Result<int64_t> getNextAccountId();
  // The next dashboard number of one account, from its "NextDashboardId".
  Result<int64_t> getNextDashboardNumber(int64_t accountId);
};

// Connects and prepares `config.DatabaseName`. A server that cannot be
// reached (or refuses the handshake), like `options` that could not be
// read (their error in place of the options), ends the process with exit
// status 2.
std::shared_ptr<rethinkStore> NewRethinkStore(const RethinkCfg& config,
                                              const Result<RethinkOptions>& options);

}  // namespace plexora::stores
