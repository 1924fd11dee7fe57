// Plain (blocking) calls into the Store run on a pool of their own, as many
// at once as the database driver keeps idle connections: under any load
// every such call finds a connection already open, and a call beyond that
// waits in arrival order for one to be given back. Only a registration goes
// this way (its password hash dwarfs its queries); loads, searches, saves,
// deletes and login lookups await the Store's awaitable operations on the
// I/O thread itself.
//
// Thread safety: may be called from any thread at once.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <cstddef>

#include "http/run_blocking.h"

namespace plexora::api {

boost::asio::thread_pool& StorePool();

// The pool's size: the driver's idle-connection limit.
size_t StoreCallsAtOnce();

// RunBlocking on the store pool, for a closure that calls the Store (and
// does nothing slow besides).
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<std::decay_t<Fn>&>> RunStoreCall(Fn&& fn) {
  return http::RunOn(StorePool(), std::forward<Fn>(fn));
}

}  // namespace plexora::api
