#include "http/run_blocking.h"

#include <algorithm>
#include <thread>

namespace plexora::http {

namespace {

// Blocking calls mostly wait on something outside the process, so the pool
// is sized well above the core count: a few slow calls must not hold up
// every other request that blocks.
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

}  // namespace plexora::http
