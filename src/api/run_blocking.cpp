#include "api/run_blocking.h"

#include <algorithm>
#include <thread>

#include "api/password.h"
#include "reql/pool.h"

namespace plexora::api {

namespace {

// Blocking calls mostly wait on the database or on a password hash, so the
// pool is sized well above the core count: a few slow queries must not hold
// up every other request that needs the store.
size_t PoolSize() {
  size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max<size_t>(16, 4 * cores);
}

}  // namespace

boost::asio::thread_pool& BlockingPool() {
  // Made on first use, so a process that never blocks starts no workers.
  // Never destroyed: joining at exit would wait on whatever call is still
  // running, and the process ends without an orderly shutdown anyway.
  static auto* pool = new boost::asio::thread_pool(PoolSize());
  return *pool;
}

size_t StoreCallsAtOnce() { return reql::PoolOptions{}.max_idle; }

// Made on first use and never destroyed, as the general pool.
boost::asio::thread_pool& StorePool() {
  static auto* pool = new boost::asio::thread_pool(StoreCallsAtOnce());
  return *pool;
}

boost::asio::thread_pool& HashingPool() {
  static auto* pool = new boost::asio::thread_pool(password::MaxConcurrentHashes());
  return *pool;
}

}  // namespace plexora::api
