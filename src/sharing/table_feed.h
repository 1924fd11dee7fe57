// One changefeed on one table, kept open for the life of its owner on a
// thread of its own. The feed waits on a connection of its own rather than
// one of the pool's: it may sit for hours with nothing to say, which the
// pool's query deadline would take for a hung server.
//
// A feed breaks when its server restarts or its node is lost. It is then
// opened again, on the next address that answers (the pool's rule), after a
// pause that grows from 50 ms to 1 s while no address answers. Changes made
// while it was down are not replayed: `on_open` runs after every opening
// (the first included), once the server has accepted the query and before
// any change of that opening is handed on, so its owner can read the table
// afresh and tell its listeners to reload; `on_break` runs when an opened
// feed ends.
//
// Thread safety: the callbacks run on the feed's thread, one at a time.
// Stop (and the destructor) may be called from any thread but the feed's.
#pragma once

#include <atomic>
#include <boost/json/value.hpp>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "reql/connection.h"
#include "reql/pool.h"

namespace plexora::sharing {

struct FeedCallbacks {
  std::function<void()> on_open;
  // One change: {"new_val": ..., "old_val": ...}.
  std::function<void(const boost::json::value&)> on_change;
  std::function<void()> on_break;
};

class TableFeed {
 public:
  // Starts the thread. `options` names the servers, the database and the
  // key (a pool's options); `table` is watched whole.
  TableFeed(reql::PoolOptions options, std::string table, FeedCallbacks callbacks);
  ~TableFeed();
  TableFeed(const TableFeed&) = delete;
  TableFeed& operator=(const TableFeed&) = delete;

  // Ends the feed and joins its thread. Idempotent.
  void Stop();

  // True while the feed is open and delivering.
  bool open() const { return open_.load(std::memory_order_acquire); }
  // Times the feed has been opened, the first time included.
  uint64_t openings() const { return openings_.load(std::memory_order_acquire); }

 private:
  void Run();
  // One opening: connects, starts the query and hands changes on until the
  // feed ends. False when it never opened.
  bool RunOnce(size_t address);
  void Pause(std::chrono::milliseconds how_long);

  const reql::PoolOptions options_;
  const std::string table_;
  const FeedCallbacks callbacks_;
  std::atomic<bool> open_{false};
  std::atomic<uint64_t> openings_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable wake_;
  reql::Connection* current_ = nullptr;  // GUARDED_BY(mu_)
  std::thread thread_;
};

}  // namespace plexora::sharing
