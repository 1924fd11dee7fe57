// Blocking calls run off the I/O threads: RunBlocking() (declared in
// context.h) on the general pool, RunOn() on a pool of the caller's. Callers
// that know how many of their calls may usefully run at once (store calls,
// password hashes) keep a pool of that size, so a call beyond it waits in the
// pool's queue, in order of arrival, holding no thread.
//
// Thread safety: every function may be called from any thread at once.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace plexora::http {

// The process-wide pool for blocking calls that have no pool of their own.
boost::asio::thread_pool& BlockingPool();

namespace detail {

// One blocking call and its outcome, on the heap. GCC 12 destroys some
// objects twice when they travel through a coroutine's parameters or stand
// as temporaries inside a co_await expression, which frees a closure's
// captured strings twice. So the closure never does: RunBlocking moves it
// here in plain code, and the coroutine below only ever sees a raw pointer
// (base/coroutines.h).
template <class Fn>
struct BlockingJob {
  using R = std::invoke_result_t<Fn&>;
  explicit BlockingJob(Fn&& f) : fn(std::move(f)) {}

  void Run() {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
      } else {
        result.emplace(fn());
      }
    } catch (...) {
      failure = std::current_exception();
    }
  }

  Fn fn;
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
  std::exception_ptr failure;
};

// Runs the job on the pool, then completes on the awaiting coroutine's own
// executor. Holds nothing but a pointer to the job.
struct RunOnPool {
  template <class Handler, class Job>
  void operator()(Handler handler, Job* job, boost::asio::thread_pool* pool) const {
    auto home = boost::asio::get_associated_executor(handler);
    boost::asio::post(*pool, [handler = std::move(handler), job, home]() mutable {
      job->Run();
      boost::asio::post(home, std::move(handler));
    });
  }
};

template <class Job>
boost::asio::awaitable<typename Job::R> AwaitJob(Job* raw, boost::asio::thread_pool* pool) {
  std::unique_ptr<Job> job(raw);
  auto done = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      RunOnPool{}, boost::asio::use_awaitable, raw, pool);
  co_await std::move(done);
  if (job->failure) std::rethrow_exception(job->failure);
  if constexpr (!std::is_void_v<typename Job::R>) co_return std::move(*job->result);
}

}  // namespace detail

// Not a coroutine itself: `fn` is taken by reference and moved to the heap
// before any coroutine frame exists.
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<std::decay_t<Fn>&>> RunBlocking(Fn&& fn) {
  using Job = detail::BlockingJob<std::decay_t<Fn>>;
  return detail::AwaitJob(new Job(std::decay_t<Fn>(std::forward<Fn>(fn))), &BlockingPool());
}

// RunBlocking on `pool`. `pool` must outlive the call.
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<std::decay_t<Fn>&>> RunOn(
    boost::asio::thread_pool& pool, Fn&& fn) {
  using Job = detail::BlockingJob<std::decay_t<Fn>>;
  return detail::AwaitJob(new Job(std::decay_t<Fn>(std::forward<Fn>(fn))), &pool);
}

}  // namespace plexora::http
