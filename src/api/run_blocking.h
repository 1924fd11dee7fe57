// The pool of blocking workers behind RunBlocking() (declared in context.h).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace plexora::api {

// The process-wide pool that runs blocking calls (store queries, password
// hashing). Its size bounds how many such calls run at once.
boost::asio::thread_pool& BlockingPool();

// Callers: name the callable before the co_await,
//   auto job = [store, id]() { return store->Find(id); };
//   auto r = co_await RunBlocking(std::move(job));
// GCC 12 destroys a lambda (or other aggregate) temporary that stands inside
// a co_await expression twice, which frees its captured strings twice.
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn>> RunBlocking(Fn fn) {
  using R = std::invoke_result_t<Fn>;
  // co_spawn onto the pool runs fn there; awaiting its completion with
  // use_awaitable resumes this coroutine on its own executor. The task is
  // named for the reason above.
  auto task = [f = std::move(fn)]() mutable -> boost::asio::awaitable<R> { co_return f(); };
  co_return co_await boost::asio::co_spawn(BlockingPool(), std::move(task),
                                           boost::asio::use_awaitable);
}

}  // namespace plexora::api
