// rethinkStore: the Store over a pool of connections to a RethinkDB server.
// NewRethinkStore connects, prepares the database (tables, indexes, the
// account-id counter row) and hands back the store; New() is the way the
// rest of the system makes one.
//
// Settings from the environment: PLEXORA_DB_ADDRESS, the server as
// host:port, or the nodes of a cluster as a comma-separated list (default
// "localhost:28015"); PLEXORA_DB_AUTH_KEY, the authorisation key (default
// empty; on a RethinkDB 2.4 server it is the admin password, so it is never
// logged); PLEXORA_DB_TIMEOUT and PLEXORA_DB_CONNECT_TIMEOUT, the deadlines
// of a query and of opening a connection, in seconds (5 and 2); and
// PLEXORA_DB_REPLICAS and PLEXORA_DB_SHARDS, the shape of the tables the
// start creates (1 and 1). A value that cannot be read ends the start.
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

#include "reql/pool.h"
#include "stores/store.h"

namespace plexora::stores {

struct RethinkCfg {
  std::string DatabaseName;  // prepared at start, and the connection's default database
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

  boost::asio::awaitable<Result<models::Dashboard>> GetRenamedDashboardAsync(
      const std::string& slug, int64_t accountId) override;
  boost::asio::awaitable<Result<models::Dashboard>> GetDashboardAsync(const std::string& slug,
                                                                      int64_t accountId) override;
  boost::asio::awaitable<Result<std::vector<models::SearchResult>>> QueryAsync(
      const std::string& query, int64_t accountId) override;
  boost::asio::awaitable<Result<void>> SaveDashboardAsync(models::Dashboard& dash) override;
  boost::asio::awaitable<Result<void>> DeleteDashboardAsync(const std::string& slug,
                                                            int64_t accountId) override;
  boost::asio::awaitable<Result<models::UserAccount>> GetUserAccountLoginAsync(
      const std::string& emailOrName) override;
  boost::asio::awaitable<Result<std::vector<DashboardVersion>>> HistoryAsync(
      const std::string& slug, int64_t accountId) override;
  boost::asio::awaitable<Result<boost::json::object>> VersionAsync(
      const std::string& slug, int64_t accountId, const std::string& version) override;
  boost::asio::awaitable<Result<std::vector<models::DataSource>>> ListDataSourcesAsync(
      int64_t accountId) override;
  boost::asio::awaitable<Result<models::DataSource>> GetDataSourceAsync(const std::string& id,
                                                                        int64_t accountId) override;
  boost::asio::awaitable<Result<void>> SaveDataSourceAsync(models::DataSource& source) override;
  boost::asio::awaitable<Result<void>> DeleteDataSourceAsync(const std::string& id,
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
// reached (or refuses the handshake) ends the process with exit status 2.
std::shared_ptr<rethinkStore> NewRethinkStore(const RethinkCfg& config);

}  // namespace plexora::stores
