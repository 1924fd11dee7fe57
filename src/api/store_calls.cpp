#include "api/store_calls.h"

#include "reql/pool.h"

namespace plexora::api {

size_t StoreCallsAtOnce() { return reql::PoolOptions{}.max_idle; }

// Made on first use and never destroyed, as the general pool.
boost::asio::thread_pool& StorePool() {
  static auto* pool = new boost::asio::thread_pool(StoreCallsAtOnce());
  return *pool;
}

}  // namespace plexora::api
