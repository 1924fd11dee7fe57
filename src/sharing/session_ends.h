// The accounts' session ends (auth/session_ends.h) kept in the table
// "sessions", one document per account that has logged out:
// {"id": account id, "EndedAt": the latest cookie stamp that no longer
// counts}. Every web server holds the whole table in memory and keeps it
// current through one changefeed, so the guard asks the database nothing
// in the common case, and a logout on one server is known on every other
// as soon as its feed delivers it (milliseconds). While the feed is down
// (a database restart, a lost node) the guard asks the database for each
// logged-in request instead, and once the feed is open again the table is
// read afresh, so no end made in between is missed.
//
// Thread safety: all members may be called from any thread at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

#include "auth/session_ends.h"
#include "reql/pool.h"
#include "sharing/table_feed.h"
#include "stores/queries.h"

namespace plexora::sharing {

using stores::kSessionsTable;

class StoredSessionEnds final : public auth::SessionEnds {
 public:
  // Starts the feed. `pool` runs the reads and writes.
  explicit StoredSessionEnds(std::shared_ptr<reql::Pool> pool);
  ~StoredSessionEnds() override;

  boost::asio::awaitable<bool> Ended(int64_t account, int64_t stamp) override;
  boost::asio::awaitable<std::optional<bool>> EndedIfKnown(int64_t account, int64_t stamp) override;
  boost::asio::awaitable<Result<void>> End(int64_t account, int64_t up_to) override;
  int64_t KnownEnd(int64_t account) const override;

  // True while the in-memory table is current (the feed open and read).
  bool current() const { return current_.load(std::memory_order_acquire); }
  // Ends the feed (the process is stopping).
  void Stop();

 private:
  void Learn(int64_t account, int64_t ended_at);
  void Reload();

  const std::shared_ptr<reql::Pool> pool_;
  mutable std::shared_mutex mu_;
  std::unordered_map<int64_t, int64_t> ends_;  // GUARDED_BY(mu_)
  std::atomic<bool> current_{false};
  std::unique_ptr<TableFeed> feed_;
};

}  // namespace plexora::sharing
