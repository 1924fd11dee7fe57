// Live views: every open dashboard page holds one server-sent-event stream,
// and all of them are fed by one changefeed on the table "dashboards" per
// process. A save anywhere (this web server or another, any tab) reaches
// every listener of the dashboard's account as an event
//
//   event: saved
//   data: {"id": key, "slug": slug, "title": title}
//
// and a dashboard deleted as "deleted" with the same data. When the feed
// breaks and is opened again, what was saved in between is unknown, so
// every listener gets "event: reload" (data {}) and reloads what it shows.
// A comment line (":") goes out every kHeartbeat so that proxies keep the
// stream open and a peer that left is noticed.
//
// Listeners are bounded (kMaxListeners by default): one beyond the bound is
// refused, and its page falls back to loading by hand.
//
// Thread safety: Subscribe, Publish and the feed's callbacks may run on any
// thread. A Listener's queue is touched only on its executor (the request's
// I/O thread): the feed's thread posts each event there.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "reql/pool.h"
#include "sharing/table_feed.h"

namespace plexora::sharing {

inline constexpr std::chrono::seconds kHeartbeat{15};
inline constexpr size_t kMaxListeners = 10000;

class LiveHub;

// One open stream. Made by LiveHub::Subscribe; leaves the hub when the last
// reference goes.
class Listener {
 public:
  // `only`, when not empty, is the one dashboard key whose events it gets.
  Listener(boost::asio::any_io_executor executor, int64_t account, std::string only = {});
  ~Listener();

  // The next event text to write; empty when none came before `wait` ran
  // out (the caller then writes a heartbeat or checks whether to stop).
  // Called on the listener's executor only.
  boost::asio::awaitable<std::string> Next(std::chrono::milliseconds wait);

  int64_t account() const { return account_; }

 private:
  friend class LiveHub;
  // On the executor: queues `text` and wakes Next.
  void Deliver(std::string text);

  boost::asio::any_io_executor executor_;
  const int64_t account_;
  const std::string only_;
  boost::asio::steady_timer wake_;
  std::deque<std::string> pending_;
  LiveHub* hub_ = nullptr;
};

class LiveHub : public std::enable_shared_from_this<LiveHub> {
 public:
  // Without a feed: Publish alone delivers (tests).
  explicit LiveHub(size_t max_listeners = kMaxListeners);
  ~LiveHub();

  // Opens the one feed on "dashboards".
  void StartFeed(const reql::PoolOptions& options);
  void Stop();

  // A new listener for `account` on `executor`, for the one dashboard
  // `only` when it is not empty; nullptr when the bound is reached.
  std::shared_ptr<Listener> Subscribe(boost::asio::any_io_executor executor, int64_t account,
                                      std::string only = {});

  // Delivers one change of the table ({"new_val", "old_val"}) to the
  // listeners of its account(s).
  void Publish(const boost::json::value& change);
  // Tells every listener to reload.
  void ReloadAll();

  size_t listeners() const;
  bool feed_open() const { return feed_ && feed_->open(); }

 private:
  friend class Listener;
  void Leave(Listener* listener);
  void DeliverTo(int64_t account, std::string_view dashboard, const std::string& text);

  const size_t max_listeners_;
  mutable std::mutex mu_;
  std::unordered_multimap<int64_t, std::weak_ptr<Listener>> by_account_;  // GUARDED_BY(mu_)
  std::unordered_map<Listener*, int64_t> all_;                            // GUARDED_BY(mu_)
  std::unique_ptr<TableFeed> feed_;
};

// The event texts (for tests and the share stream).
std::string SavedEvent(std::string_view kind, const boost::json::object& data);
inline constexpr std::string_view kReloadEvent = "event: reload\ndata: {}\n\n";
inline constexpr std::string_view kHeartbeatText = ":\n\n";

}  // namespace plexora::sharing
