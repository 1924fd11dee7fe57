#include "api/run_blocking.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "api/context.h"

namespace plexora::api {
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

}  // namespace
}  // namespace plexora::api
