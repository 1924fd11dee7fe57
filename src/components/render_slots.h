// RenderSlots: a counting semaphore for coroutines, bounding how many
// renders run at once. A caller beyond the bound waits without holding a
// thread until a slot is handed to it or its deadline passes. Waiters are
// served first come, first served.
//
//   auto slot = co_await slots->Acquire(deadline);
//   if (!slot) ... busy ...
//   // the slot is given back when `slot` goes away
//
// Thread safety: every member may be called from any thread and any
// executor at once; the hand-over between threads goes through a mutex and
// a concurrent channel per waiter.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace plexora::components {

class RenderSlots : public std::enable_shared_from_this<RenderSlots> {
 public:
  // A held slot; moving it moves the claim, destroying it gives it back.
  class Slot {
   public:
    Slot() = default;
    explicit Slot(std::shared_ptr<RenderSlots> owner) : owner_(std::move(owner)) {}
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&& other) noexcept {
      if (this != &other) {
        Reset();
        owner_ = std::move(other.owner_);
      }
      return *this;
    }
    ~Slot() { Reset(); }
    explicit operator bool() const { return owner_ != nullptr; }
    void Reset() {
      if (owner_) std::exchange(owner_, nullptr)->Release();
    }

   private:
    std::shared_ptr<RenderSlots> owner_;
  };

  static std::shared_ptr<RenderSlots> Make(size_t capacity) {
    return std::shared_ptr<RenderSlots>(new RenderSlots(capacity));
  }

  // A slot, or an empty Slot when none was free or freed up before
  // `deadline`. Resumes on the caller's executor.
  boost::asio::awaitable<Slot> Acquire(std::chrono::steady_clock::time_point deadline);

  size_t capacity() const { return capacity_; }
  size_t in_use() const;
  size_t waiting() const;

 private:
  struct Waiter;
  explicit RenderSlots(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  void Release();

  const size_t capacity_;
  mutable std::mutex mu_;
  size_t in_use_ = 0;  // slots held, including those handed to a waiter not yet resumed
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace plexora::components
