#include "http/run_blocking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/context.h"

namespace plexora::http {
namespace {

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCallersThread) {
  boost::asio::io_context io;
  std::thread::id caller, worker, resumed;
  std::string result;
  std::string failure;
  auto body = [&]() -> boost::asio::awaitable<void> {
    caller = std::this_thread::get_id();
    std::string big(1000, 'x');  // on the heap: a double free would show under ASan
    auto job = [&worker, big = std::move(big)]() {
      worker = std::this_thread::get_id();
      return big.substr(0, 3) + std::to_string(big.size());
    };
    result = co_await RunBlocking(std::move(job));
    resumed = std::this_thread::get_id();
    try {
      auto throwing = []() -> int { throw std::runtime_error("store down"); };
      co_await RunBlocking(std::move(throwing));
    } catch (const std::runtime_error& e) {
      failure = e.what();
    }
  };
  boost::asio::co_spawn(io, body(), boost::asio::detached);
  io.run();
  EXPECT_EQ(result, "xxx1000");
  EXPECT_NE(worker, caller);
  EXPECT_EQ(resumed, caller);
  EXPECT_EQ(failure, "store down");
}

// Jobs that hold their worker until the test lets them go, counting how
// many run at once and which ones did.
struct Gate {
  std::mutex mu;
  std::condition_variable changed;
  bool open = false;
  size_t running = 0;
  size_t peak = 0;
  size_t done = 0;
  std::set<int> started;

  void Hold(int id) {
    std::unique_lock lock(mu);
    started.insert(id);
    peak = std::max(peak, ++running);
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
    --running;
  }
};

// One call through a dedicated pool that holds its worker at the gate. Takes
// raw pointers only (see RunBlocking).
boost::asio::awaitable<void> HeldCall(Gate* gate, int id, boost::asio::thread_pool* pool,
                                      size_t* resumed_on_caller) {
  std::thread::id caller = std::this_thread::get_id();
  auto job = [gate, id] {
    gate->Hold(id);
    return id;
  };
  int got = co_await RunOn(*pool, std::move(job));
  EXPECT_EQ(got, id);
  if (std::this_thread::get_id() == caller) ++*resumed_on_caller;
  std::lock_guard lock(gate->mu);
  ++gate->done;
}

// Each dedicated pool runs at most its bound at once; the calls beyond it
// wait in arrival order without a thread, and the other pools stay free.
TEST(RunBlocking, DedicatedPoolsRunUpToTheirBoundInArrivalOrder) {
  // The sizes of the store pool and of the hashing pool on a small machine.
  const size_t bounds[] = {10, 2};
  for (size_t bound : bounds) {
    SCOPED_TRACE("a pool of " + std::to_string(bound));
    boost::asio::thread_pool pool(bound);
    const int calls = static_cast<int>(bound) + 5;
    Gate gate;
    boost::asio::io_context io;
    size_t resumed_on_caller = 0;
    bool general_ran = false;
    for (int i = 0; i < calls; ++i) {
      boost::asio::co_spawn(io, HeldCall(&gate, i, &pool, &resumed_on_caller),
                            boost::asio::detached);
    }
    std::thread runner([&] { io.run(); });
    {
      std::unique_lock lock(gate.mu);
      gate.changed.wait(lock, [&] { return gate.running >= bound; });
    }
    // While the pool is full, the general pool still answers.
    {
      boost::asio::io_context other;
      auto probe = [&]() -> boost::asio::awaitable<void> {
        auto job = [] { return true; };
        general_ran = co_await RunBlocking(std::move(job));
      };
      boost::asio::co_spawn(other, probe(), boost::asio::detached);
      other.run();
    }
    EXPECT_TRUE(general_ran);
    std::set<int> first_batch;
    for (int i = 0; i < static_cast<int>(bound); ++i) first_batch.insert(i);
    {
      std::lock_guard lock(gate.mu);
      EXPECT_EQ(gate.started, first_batch);  // the earliest arrivals, and no more
      gate.open = true;
    }
    gate.changed.notify_all();
    runner.join();
    EXPECT_EQ(gate.done, static_cast<size_t>(calls));
    EXPECT_EQ(gate.peak, bound);
    EXPECT_EQ(resumed_on_caller, static_cast<size_t>(calls));
  }
}

}  // namespace
}  // namespace plexora::http
