#include "components/render_slots.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace plexora::components {

namespace asio = boost::asio;

struct RenderSlots::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : ready(ex, 1) {}
  // Written by Release() while it holds mu_, read by the waiter under mu_:
  // the flag, not whichever wake-up came first, says who owns the slot.
  bool granted = false;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ready;
};

asio::awaitable<RenderSlots::Slot> RenderSlots::Acquire(
    std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Queued callers go first, so a newcomer never overtakes one who waits.
    if (in_use_ < capacity_ && waiters_.empty()) {
      ++in_use_;
      co_return Slot(shared_from_this());
    }
    waiter = std::make_shared<Waiter>(ex);
    waiters_.push_back(waiter);
  }

  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(ex, deadline);
  co_await (waiter->ready.async_receive(asio::as_tuple(asio::use_awaitable)) ||
            timer.async_wait(asio::as_tuple(asio::use_awaitable)));

  std::lock_guard<std::mutex> lock(mu_);
  if (waiter->granted) co_return Slot(shared_from_this());
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), waiter));
  co_return Slot();
}

void RenderSlots::Release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (waiters_.empty()) {
      --in_use_;
      return;
    }
    // The slot passes straight to the first waiter; in_use_ does not change.
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;
  }
  next->ready.try_send(boost::system::error_code());
}

size_t RenderSlots::in_use() const {
  std::lock_guard<std::mutex> lock(mu_);
  return in_use_;
}

size_t RenderSlots::waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiters_.size();
}

}  // namespace plexora::components
