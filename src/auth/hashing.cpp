#include "auth/hashing.h"

#include "auth/password.h"

namespace plexora::auth {

// Made on first use and never destroyed, as the general pool.
boost::asio::thread_pool& HashingPool() {
  static auto* pool = new boost::asio::thread_pool(password::MaxConcurrentHashes());
  return *pool;
}

namespace detail {

std::atomic<int64_t>& WaitingBoundedHashes() {
  static std::atomic<int64_t> waiting{0};
  return waiting;
}

}  // namespace detail

}  // namespace plexora::auth
