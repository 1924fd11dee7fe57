// Password hashes run on a pool of their own, as many at once as may compute
// at once (password::MaxConcurrentHashes()), so logins never hold up the
// other blocking calls, and a hash beyond the bound waits in arrival order.
//
// A login's hash waits in a bounded queue (kMaxWaitingHashes): a login that
// finds it full is turned away at once instead of waiting behind minutes of
// work, and a queued hash whose requester has hung up is dropped when its
// turn comes instead of being computed for nobody.
//
// Thread safety: may be called from any thread at once.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <optional>
#include <type_traits>
#include <utility>

#include "http/context.h"
#include "http/run_blocking.h"
#include "metrics/metrics.h"

namespace plexora::auth {

boost::asio::thread_pool& HashingPool();

// How many bounded hashes may wait for a hashing thread at once. With
// 50 to 100 ms a hash and two at once (password::MaxConcurrentHashes()), the
// last of them starts within about three seconds.
inline constexpr int64_t kMaxWaitingHashes = 64;

// RunBlocking on the hashing pool, for a closure that hashes or verifies a
// password (and does nothing slow besides).
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<std::decay_t<Fn>&>> RunHashing(Fn&& fn) {
  return http::RunOn(HashingPool(),
                     metrics::CountedRun(metrics::Hashing().waiting, metrics::Hashing().running,
                                         std::forward<Fn>(fn)));
}

namespace detail {

template <class R>
boost::asio::awaitable<std::optional<R>> NoHash() {
  co_return std::nullopt;
}

// A request's place in the bounded queue, from its arrival until its hash
// starts. Places of requesters that have left are given up as soon as a new
// request finds the queue full, so hung-up clients never keep a live one
// out.
class QueuePlace {
 public:
  // Takes a place for the requester on `peer_socket`; an empty place when
  // the queue is full of requesters still there.
  static QueuePlace Enter(int peer_socket);
  QueuePlace(QueuePlace&& o) noexcept : entry_(std::exchange(o.entry_, nullptr)) {}
  QueuePlace& operator=(QueuePlace&&) = delete;
  ~QueuePlace();
  explicit operator bool() const { return entry_ != nullptr; }
  // The hash's turn: gives the place up; false when the requester has
  // left (its place may have been given up already).
  bool Start();

  struct Entry;  // defined where the queue is kept

 private:
  explicit QueuePlace(Entry* e) : entry_(e) {}
  Entry* entry_;
};

}  // namespace detail

// RunHashing for a request's hash: nullopt, without running `fn`, when the
// queue is full (answer 503) or when the peer on `peer_socket` (see
// http::PeerLeft) has left by the time the hash's turn comes.
template <class Fn>
auto RunBoundedHashing(Fn&& fn, int peer_socket)
    -> boost::asio::awaitable<std::optional<std::invoke_result_t<std::decay_t<Fn>&>>> {
  using R = std::invoke_result_t<std::decay_t<Fn>&>;
  detail::QueuePlace place = detail::QueuePlace::Enter(peer_socket);
  if (!place) {
    metrics::Hashing().refused.Inc();
    return detail::NoHash<R>();
  }
  auto gated = [place = std::move(place), fn = std::forward<Fn>(fn)]() mutable -> std::optional<R> {
    if (!place.Start()) {
      metrics::Hashing().dropped.Inc();
      return std::nullopt;
    }
    return fn();
  };
  return RunHashing(std::move(gated));
}

}  // namespace plexora::auth
