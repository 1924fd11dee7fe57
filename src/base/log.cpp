#include "base/log.h"

#include <pthread.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "metrics/metrics.h"

namespace plexora::log {

namespace {

constexpr size_t kQueueLines = 32;
// Once a line is waiting, the writer gives the lines that follow it this
// long to arrive, or until the queue is half full, and then writes them all
// with one call.
constexpr auto kLinger = std::chrono::microseconds(100);
constexpr size_t kWakeAt = kQueueLines / 2;
// From this many lines a second, the queue's other half could fill before
// a sleeping writer got a CPU; the writer then stays awake between batches,
// for up to kStayAwake, instead. The rate is taken over windows of kWindow.
constexpr double kBusyLinesPerSecond = 100'000;
constexpr auto kStayAwake = std::chrono::microseconds(200);
constexpr auto kWindow = std::chrono::milliseconds(1);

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
// only while 32 lines are queued. At a moderate rate the writer sleeps
// between batches and is woken only by the first line of a batch or by a
// queue half full, so a busy server pays for neither a wake-up per line nor
// a spinning writer; at a rate where the queue would fill before a woken
// writer got a CPU, it stays awake between batches.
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
    if (queue_.size() >= kQueueLines) metrics::Log().full_waits.Inc();
    not_full_.wait(lock, [&] { return queue_.size() < kQueueLines; });
    Push(std::move(text));
  }

  bool TryPut(std::string& text) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!writer_started_ || queue_.size() >= kQueueLines) return false;
    Push(std::move(text));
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
    writer_ = WriterState::kWriting;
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
  enum class WriterState { kIdle, kLingering, kWriting };

  // REQUIRES: mu_ held and the queue not full.
  void Push(std::string text) {
    queue_.push_back(std::move(text));
    queued_.store(queue_.size(), std::memory_order_relaxed);
    ++posted_;
    if (writer_ == WriterState::kIdle ||
        (writer_ == WriterState::kLingering && queue_.size() == kWakeAt)) {
      not_empty_.notify_one();
    }
  }

  void Run() {
    std::vector<std::string> batch;
    batch.reserve(kQueueLines);
    std::string text;
    bool busy = false;  // lines come at kBusyLinesPerSecond or more
    auto window_start = std::chrono::steady_clock::now();
    uint64_t window_lines = 0;
    for (;;) {
      batch.clear();
      if (busy) {
        auto until = std::chrono::steady_clock::now() + kStayAwake;
        while (queued_.load(std::memory_order_relaxed) == 0 &&
               std::chrono::steady_clock::now() < until) {
          std::this_thread::yield();
        }
        busy = queued_.load(std::memory_order_relaxed) != 0;
      }
      {
        std::unique_lock<std::mutex> lock(mu_);
        if (queue_.empty()) {
          writer_ = WriterState::kIdle;
          not_empty_.wait(lock, [&] { return !queue_.empty(); });
        }
        if (!busy && queue_.size() < kWakeAt) {
          writer_ = WriterState::kLingering;
          not_empty_.wait_for(lock, kLinger, [&] { return queue_.size() >= kWakeAt; });
        }
        writer_ = WriterState::kWriting;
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
      window_lines += batch.size();
      auto now = std::chrono::steady_clock::now();
      std::chrono::duration<double> elapsed = now - window_start;
      if (elapsed >= kWindow) {
        busy = static_cast<double>(window_lines) >= kBusyLinesPerSecond * elapsed.count();
        window_start = now;
        window_lines = 0;
      }
    }
  }

  std::shared_ptr<StdoutSink> sink_;
  std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::condition_variable written_cv_;
  std::vector<std::string> queue_;  // at most kQueueLines, oldest first
  bool writer_started_ = false;
  WriterState writer_ = WriterState::kWriting;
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

void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : text) {
    auto u = static_cast<unsigned char>(ch);
    if (u >= 0x20 && u != 0x7F) {
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
}

namespace {

std::atomic<bool> priority_prefixes{false};

// The syslog priority journald reads from a line's "<N>" prefix.
char PriorityDigit(Level level) {
  switch (level) {
    case Level::kCritical:
      return '2';
    case Level::kError:
      return '3';
    case Level::kWarning:
      return '4';
    case Level::kInfo:
      return '6';
    default:
      return '7';
  }
}

}  // namespace

void SetPriorityPrefixes(bool on) { priority_prefixes.store(on, std::memory_order_relaxed); }

bool StdoutIsJournal() {
  // systemd names the stream it connected as "device:inode"; the output
  // may have been redirected since, so it must still be that stream.
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long dev = 0, ino = 0;
  if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

std::string FormatLine(Level level, std::string_view message, std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char stamp[64];
  size_t n = std::strftime(stamp, sizeof stamp, "%H:%M:%S %Z %Y/%m/%d", &tm);
  std::string line;
  line.reserve(n + message.size() + 20);
  if (priority_prefixes.load(std::memory_order_relaxed)) {
    line += '<';
    line += PriorityDigit(level);
    line += '>';
  }
  line += '[';
  line.append(stamp, n);
  line += "] [";
  line += LevelName(level);
  line += "] ";
  // Whatever a message carries (an e-mail address, a URL, a peer's error
  // text), it stays on its one line: a line end or a terminal escape in it
  // could forge lines or rewrite the operator's screen.
  AppendEscaped(line, message);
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

namespace {

std::mutex& HooksMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}
std::vector<void (*)()>& Hooks() {
  static auto* hooks = new std::vector<void (*)()>();
  return *hooks;
}

void RunFlushHooks() {
  std::vector<void (*)()> hooks;
  {
    std::lock_guard<std::mutex> lock(HooksMutex());
    hooks = Hooks();
  }
  for (auto hook : hooks) hook();
}

}  // namespace

void AddFlushHook(void (*hook)()) {
  std::lock_guard<std::mutex> lock(HooksMutex());
  Hooks().push_back(hook);
}

void Flush() {
  RunFlushHooks();
  TheLogger().Drain();
}

void CriticalText(std::string_view text) {
  RunFlushHooks();
  TheLogger().Put(FormatLine(Level::kCritical, text, std::time(nullptr)));
  TheLogger().Drain();
  std::_Exit(2);
}

}  // namespace plexora::log
