// Password hashes run on a pool of their own, as many at once as may compute
// at once (password::MaxConcurrentHashes()), so logins never hold up the
// other blocking calls, and a hash beyond the bound waits in arrival order.
//
// Thread safety: may be called from any thread at once.
#pragma once

#include <boost/asio/thread_pool.hpp>

#include "http/run_blocking.h"
#include "metrics/metrics.h"

namespace plexora::auth {

boost::asio::thread_pool& HashingPool();

// RunBlocking on the hashing pool, for a closure that hashes or verifies a
// password (and does nothing slow besides).
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<std::decay_t<Fn>&>> RunHashing(Fn&& fn) {
  return http::RunOn(HashingPool(),
                     metrics::CountedRun(metrics::Hashing().waiting, metrics::Hashing().running,
                                         std::forward<Fn>(fn)));
}

}  // namespace plexora::auth
