/*
 * Drives RenderSlots with coroutines on an io_context: they await Acquire with a deadline, hold
 * the Slot they get, and give it back by Reset or by letting it go out of scope. The coroutines
 * report through locals captured by reference, so those locals must outlive io.run(), which
 * returns once no work is left. Most checks come after that return; those on a state in between
 * sit inside the coroutines. Three tests order their steps by running on one thread, while the
 * capacity test shares one context among four.
 */
#include "components/render_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>
#include <vector>

namespace plexora::components {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Slot = RenderSlots::Slot;

// Far beyond what a test needs, so that a grant expected under this deadline is not lost to a
// timeout.
constexpr auto kLong = std::chrono::seconds(30);

TEST(RenderSlotsTest, GrantsUpToCapacityThenRefusesAtTheDeadline) {
  auto slots = RenderSlots::Make(2);
  asio::io_context io;
  // Lives outside the coroutine, so both slots are still claimed when the checks after io.run()
  // count them.
  std::vector<Slot> held;
  // Starts as true, so the test also fails if the third Acquire never finishes.
  bool third_granted = true;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        held.push_back(co_await slots->Acquire(Clock::now() + kLong));
        held.push_back(co_await slots->Acquire(Clock::now() + kLong));
        // Both slots stay held, so only the deadline can end this wait, and it yields a Slot that
        // tests false.
        Slot third = co_await slots->Acquire(Clock::now() + std::chrono::milliseconds(30));
        third_granted = static_cast<bool>(third);
      },
      asio::detached);
  io.run();
  ASSERT_EQ(held.size(), 2u);
  EXPECT_TRUE(held[0]);
  EXPECT_TRUE(held[1]);
  EXPECT_FALSE(third_granted);
  EXPECT_EQ(slots->in_use(), 2u);
  EXPECT_EQ(slots->waiting(), 0u) << "a waiter that gave up must leave the queue";
  held.clear();
  EXPECT_EQ(slots->in_use(), 0u);
}

TEST(RenderSlotsTest, HandsFreedSlotsToWaitersInArrivalOrder) {
  auto slots = RenderSlots::Make(1);
  asio::io_context io;
  std::vector<int> order;
  Slot holder;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        holder = co_await slots->Acquire(Clock::now() + kLong);
        for (int i = 1; i <= 3; ++i) {
          // `i` is captured by value, because the loop moves on while these coroutines are still
          // waiting.
          asio::co_spawn(
              io,
              [&, i]() -> asio::awaitable<void> {
                Slot s = co_await slots->Acquire(Clock::now() + kLong);
                if (s) order.push_back(i);
                // Hold it across a suspension so the next waiter must really wait.
                asio::steady_timer t(io, std::chrono::milliseconds(1));
                co_await t.async_wait(asio::use_awaitable);
              },
              asio::detached);
        }
        // Let all three queue up before the slot comes free.
        asio::steady_timer t(io, std::chrono::milliseconds(20));
        co_await t.async_wait(asio::use_awaitable);
        EXPECT_EQ(slots->waiting(), 3u);
        // One release sets off the whole chain: each waiter's Slot ends with its coroutine and
        // frees the place for the next.
        holder.Reset();
      },
      asio::detached);
  io.run();
  // With a single slot only one waiter at a time can record itself, so this order is the order of
  // the grants.
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(slots->in_use(), 0u);
}

TEST(RenderSlotsTest, ANewcomerDoesNotOvertakeAQueuedWaiter) {
  auto slots = RenderSlots::Make(1);
  asio::io_context io;
  std::vector<std::string> order;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Slot first = co_await slots->Acquire(Clock::now() + kLong);
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
              Slot s = co_await slots->Acquire(Clock::now() + kLong);
              // Recorded while `s` is still held, so the newcomer cannot get in before this entry
              // is made.
              order.push_back("queued");
            },
            asio::detached);
        asio::steady_timer t(io, std::chrono::milliseconds(10));
        co_await t.async_wait(asio::use_awaitable);
        first.Reset();
        // The slot now belongs to the queued waiter, though it has not run yet.
        Slot late = co_await slots->Acquire(Clock::now() + kLong);
        order.push_back("newcomer");
      },
      asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"queued", "newcomer"}));
}

// Counts the holders of a slot at each moment and keeps the highest count, which must not pass the
// capacity however four threads interleave 300 tasks.
TEST(RenderSlotsTest, NeverExceedsCapacityUnderManyThreads) {
  constexpr size_t kCapacity = 3;
  constexpr int kTasks = 300;
  auto slots = RenderSlots::Make(kCapacity);
  asio::io_context io;
  std::atomic<int> inside{0};
  std::atomic<int> peak{0};
  std::atomic<int> granted{0};
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          Slot s = co_await slots->Acquire(Clock::now() + kLong);
          if (!s) co_return;
          ++granted;
          int now = ++inside;
          int seen = peak.load();
          // Raises peak to `now` unless it is already as high. A failed exchange reloads `seen`:
          // with now=3 and seen=2, if another thread stores 3 first, the loop ends without
          // writing.
          while (now > seen && !peak.compare_exchange_weak(seen, now)) {
          }
          // Suspends while holding the slot, so that other tasks can run and overlap with this
          // one.
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          // Must come before `s` is destroyed. After that the next holder could enter while this
          // one still counted, and peak could show 4 for a capacity of 3.
          --inside;
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  // A refused task leaves before it is counted, so this also shows that no task timed out.
  EXPECT_EQ(granted.load(), kTasks);
  EXPECT_LE(peak.load(), static_cast<int>(kCapacity));
  EXPECT_EQ(slots->in_use(), 0u);
  EXPECT_EQ(slots->waiting(), 0u);
}

TEST(RenderSlotsTest, MovingASlotMovesTheClaim) {
  auto slots = RenderSlots::Make(1);
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Slot a = co_await slots->Acquire(Clock::now() + kLong);
        Slot b = std::move(a);
        // The moved-from Slot is empty, and the count of 1 below shows that the move neither
        // released the claim nor doubled it.
        EXPECT_FALSE(a);
        EXPECT_TRUE(b);
        EXPECT_EQ(slots->in_use(), 1u);
        // Moves the claim back into an emptied Slot, so assignment is covered as well as
        // construction.
        a = std::move(b);
        EXPECT_EQ(slots->in_use(), 1u);
        a.Reset();
        EXPECT_EQ(slots->in_use(), 0u);
      },
      asio::detached);
  io.run();
}

}  // namespace
}  // namespace plexora::components
