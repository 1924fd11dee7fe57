// The listener's stop: no new connections, requests in progress answered
// (closing their connections) within the grace, then Serve returns.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "fixtures/http_client.h"
#include "http/connection.h"
#include "http/router.h"
#include "metrics/metrics.h"

namespace plexora::http {
namespace {

using namespace std::chrono_literals;
using plexora::testing::HttpConnection;
using plexora::testing::HttpReply;
using plexora::testing::HttpRequest;

// Counts the handlers entered since SetUp. It is atomic because the server's threads raise it
// while the test's thread polls it.
std::atomic<int> started{0};

// Replies "done" after `delay`, on a timer, holding no thread.
Handler Slow(std::chrono::milliseconds delay) {
  return [delay](Context& c) -> boost::asio::awaitable<void> {
    // Raised before the delay, so a test that sees the count knows the request is still in
    // progress.
    started.fetch_add(1);
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer t(ex, delay);
    // With as_tuple a cancelled wait comes back as an error value instead of an exception.
    auto wait = t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_await std::move(wait);
    c.Data(200, "text/plain", "done");
  };
}

class Shutdown : public ::testing::Test {
 protected:
  void SetUp() override {
    started = 0;
    engine_.GET("/slow", {Slow(400ms)});
    engine_.GET("/stuck", {Slow(20s)});
    // Port 0 lets the system pick a free one, which port() then reports.
    auto l = Listener::Open("0");
    ASSERT_TRUE(l) << l.error().message();
    listener_ = std::move(l).value();
    port_ = listener_->port();
    // Serve blocks until the listener stops, so it needs a thread of its own.
    served_ = std::async(std::launch::async, [this] { return listener_->Serve(engine_, 2); });
  }
  void TearDown() override {
    // A test that has already called get() leaves the future invalid; then there is nothing left
    // to stop or wait for.
    if (served_.valid()) {
      listener_->Stop();
      served_.wait();
    }
  }
  // Polls for at most 500 × 5 ms, about 2.5 seconds of sleep, before failing.
  void AwaitStarted(int n) {
    for (int i = 0; i < 500 && started.load() < n; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(started.load(), n);
  }

  Engine engine_;
  std::unique_ptr<Listener> listener_;
  int port_ = 0;
  // Declared last and so destroyed first: a future from std::async waits in its destructor, and
  // Serve uses the members above.
  std::future<Error> served_;
};

TEST_F(Shutdown, RequestsInProgressAreAnsweredAndNewOnesRefused) {
  HttpConnection keep_alive(port_);
  // The gauge is shared by the whole process, so the test compares differences, not absolute
  // values.
  const auto in_flight_before = metrics::Http().in_flight.value();
  auto reply = std::async(std::launch::async, [&] { return keep_alive.Send("GET", "/slow"); });
  auto other = std::async(std::launch::async, [&] { return HttpRequest(port_, "GET", "/slow"); });
  // Shutting down any earlier could turn these requests away instead of finding them in progress.
  AwaitStarted(2);
  EXPECT_EQ(metrics::Http().in_flight.value() - in_flight_before, 2);

  listener_->Shutdown(10s);
  HttpReply r = reply.get();
  EXPECT_EQ(r.status, 200u) << r.error;
  EXPECT_EQ(r.body, "done");
  // Its connection does not stay open for another request.
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_EQ(other.get().status, 200u);

  ASSERT_EQ(served_.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(served_.get().message(), "listener stopped");
  EXPECT_EQ(metrics::Http().in_flight.value(), in_flight_before);
  // Status 0 is what the client reports when it gets no reply.
  EXPECT_EQ(HttpRequest(port_, "GET", "/slow").status, 0u);
}

TEST_F(Shutdown, TheGraceBoundsTheWait) {
  auto stuck = std::async(std::launch::async, [&] { return HttpRequest(port_, "GET", "/stuck"); });
  AwaitStarted(1);
  const auto asked = std::chrono::steady_clock::now();
  listener_->Shutdown(200ms);
  ASSERT_EQ(served_.wait_for(5s), std::future_status::ready);
  // Well before the handler's 20 s: the grace, not the request, decided.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  // Taking the result makes served_ invalid, so TearDown will not touch the listener_ that the
  // next line destroys.
  served_.get();
  listener_.reset();
  // The unanswered request's connection went with the listener.
  EXPECT_EQ(stuck.get().status, 0u);
}

TEST_F(Shutdown, AnIdleListenerStopsAtOnce) {
  HttpConnection idle(port_);
  EXPECT_EQ(idle.Send("GET", "/nothing").status, 404u);  // left open, idle
  listener_->Shutdown(10s);
  // Waiting five seconds against a grace of ten shows that an idle connection does not use up the
  // grace.
  ASSERT_EQ(served_.wait_for(5s), std::future_status::ready);
  served_.get();
}

}  // namespace
}  // namespace plexora::http
