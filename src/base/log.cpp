#include "base/log.h"

#include <pthread.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plexora::log {

namespace {

constexpr size_t kQueueLines = 32;
// How long the writer stays awake for the next line before it sleeps.
constexpr auto kLinger = std::chrono::microseconds(200);

// Writes text to standard output with whole write(2) calls: an entry is
// never split between writes, and nothing else writes log lines there.
class StdoutSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const char* p = msg.payload.data();
    size_t left = msg.payload.size();
    while (left > 0) {
      ssize_t n = ::write(STDOUT_FILENO, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // standard output is gone; nothing better to do with the line
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  void flush_() override {}
};

// The queue of 32 lines and its one writer thread. The writer takes every
// line waiting at once and prints them, in order, with one write: under
// load (an access-log entry per request from every I/O thread) a hand-over
// per line would make the queue the server's bottleneck. A caller waits
// only while 32 lines are queued.
class Logger {
 public:
  Logger() : sink_(std::make_shared<StdoutSink>()) { queue_.reserve(kQueueLines); }

  // Takes the text by value so that nothing is allocated under the lock.
  void Put(std::string text) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!writer_started_) {
      // Started on first use, and again in a forked child, which has none.
      writer_started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    not_full_.wait(lock, [&] { return queue_.size() < kQueueLines; });
    queue_.push_back(std::move(text));
    queued_.store(queue_.size(), std::memory_order_relaxed);
    ++posted_;
    if (writer_idle_) not_empty_.notify_one();
  }

  bool TryPut(std::string& text) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!writer_started_ || queue_.size() >= kQueueLines) return false;
    queue_.push_back(std::move(text));
    queued_.store(queue_.size(), std::memory_order_relaxed);
    ++posted_;
    if (writer_idle_) not_empty_.notify_one();
    return true;
  }

  // Keeps the queue consistent across fork(): the child gets the lock
  // free, no writer and none of the parent's unwritten lines (the parent
  // writes those).
  void BeforeFork() { mu_.lock(); }
  void AfterForkInParent() { mu_.unlock(); }
  void AfterForkInChild() {
    queue_.clear();
    written_ = posted_;
    writer_started_ = false;
    writer_idle_ = false;
    queued_.store(0, std::memory_order_relaxed);
    mu_.unlock();
  }

  // Returns once every line put before the call has been written.
  void Drain() {
    std::unique_lock<std::mutex> lock(mu_);
    const uint64_t target = posted_;
    written_cv_.wait(lock, [&] { return written_ >= target; });
  }

 private:
  void Run() {
    std::vector<std::string> batch;
    batch.reserve(kQueueLines);
    std::string text;
    for (;;) {
      // Under load the next line follows within moments: the writer stays
      // awake a little while to take it, rather than sleep and be woken
      // (and wait for a CPU) for every line.
      auto until = std::chrono::steady_clock::now() + kLinger;
      while (queued_.load(std::memory_order_relaxed) == 0 &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      {
        std::unique_lock<std::mutex> lock(mu_);
        if (queue_.empty()) {
          writer_idle_ = true;
          not_empty_.wait(lock, [&] { return !queue_.empty(); });
          writer_idle_ = false;
        }
        batch.swap(queue_);
        queued_.store(0, std::memory_order_relaxed);
        not_full_.notify_all();
      }
      text.clear();
      for (const std::string& line : batch) text += line;
      sink_->log(spdlog::details::log_msg(spdlog::string_view_t(), spdlog::level::info,
                                          spdlog::string_view_t(text.data(), text.size())));
      {
        std::lock_guard<std::mutex> lock(mu_);
        written_ += batch.size();
      }
      written_cv_.notify_all();
      batch.clear();
    }
  }

  std::shared_ptr<StdoutSink> sink_;
  std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::condition_variable written_cv_;
  std::vector<std::string> queue_;  // at most kQueueLines, oldest first
  bool writer_started_ = false;
  bool writer_idle_ = false;
  std::atomic<size_t> queued_{0};  // queue_.size(), readable without the lock
  uint64_t posted_ = 0;
  uint64_t written_ = 0;
};

Logger& TheLogger() {
  // Never destroyed, so lines logged during static destruction still go out.
  static Logger* logger = [] {
    auto* l = new Logger();
    static Logger* forking = l;
    ::pthread_atfork([] { forking->BeforeFork(); }, [] { forking->AfterForkInParent(); },
                     [] { forking->AfterForkInChild(); });
    return l;
  }();
  return *logger;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kFinest:
      return "FNST";
    case Level::kFine:
      return "FINE";
    case Level::kDebug:
      return "DEBG";
    case Level::kTrace:
      return "TRAC";
    case Level::kInfo:
      return "INFO";
    case Level::kWarning:
      return "WARN";
    case Level::kError:
      return "EROR";
    case Level::kCritical:
      return "CRIT";
  }
  return "INFO";
}

std::string FormatLine(Level level, std::string_view message, std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char stamp[64];
  size_t n = std::strftime(stamp, sizeof stamp, "%H:%M:%S %Z %Y/%m/%d", &tm);
  std::string line;
  line.reserve(n + message.size() + 16);
  line += '[';
  line.append(stamp, n);
  line += "] [";
  line += LevelName(level);
  line += "] ";
  line += message;
  line += '\n';
  return line;
}

namespace detail {

void Write(Level level, std::string message) {
  if (level < Level::kDebug) return;
  TheLogger().Put(FormatLine(level, message, std::time(nullptr)));
}

}  // namespace detail

void Raw(std::string text) { TheLogger().Put(std::move(text)); }

bool TryRaw(std::string& text) { return TheLogger().TryPut(text); }

void Flush() { TheLogger().Drain(); }

void CriticalText(std::string_view text) {
  TheLogger().Put(FormatLine(Level::kCritical, text, std::time(nullptr)));
  TheLogger().Drain();
  std::_Exit(2);
}

}  // namespace plexora::log
