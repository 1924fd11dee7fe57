#include "base/log.h"

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace plexora::log {

namespace {

constexpr size_t kQueueLines = 32;

// Writes each queued text to standard output with whole write(2) calls, so
// an entry never shares a write with another. Its flush() is reached only
// through the queue, after every message posted before it, which is what
// makes Flush() below a real barrier.
class StdoutSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void WaitForFlush(uint64_t after) {
    std::unique_lock<std::mutex> lock(flush_mu_);
    flush_cv_.wait(lock, [&] { return flushes_ > after; });
  }
  uint64_t flushes() {
    std::lock_guard<std::mutex> lock(flush_mu_);
    return flushes_;
  }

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
  void flush_() override {
    std::lock_guard<std::mutex> lock(flush_mu_);
    ++flushes_;
    flush_cv_.notify_all();
  }

 private:
  std::mutex flush_mu_;
  std::condition_variable flush_cv_;
  uint64_t flushes_ = 0;
};

class Logger {
 public:
  Logger() {
    pool_ = std::make_shared<spdlog::details::thread_pool>(kQueueLines, 1);
    sink_ = std::make_shared<StdoutSink>();
    logger_ = std::make_shared<spdlog::async_logger>("plexora", sink_, pool_,
                                                     spdlog::async_overflow_policy::block);
    logger_->set_level(spdlog::level::trace);
  }

  void Put(std::string_view text) { logger_->log(spdlog::level::info, text); }

  void Drain() {
    uint64_t before = sink_->flushes();
    logger_->flush();
    sink_->WaitForFlush(before);
  }

 private:
  std::shared_ptr<spdlog::details::thread_pool> pool_;
  std::shared_ptr<StdoutSink> sink_;
  std::shared_ptr<spdlog::async_logger> logger_;
};

Logger& TheLogger() {
  // Never destroyed, so lines logged during static destruction still go out.
  static Logger* logger = new Logger();
  return *logger;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kFinest: return "FNST";
    case Level::kFine: return "FINE";
    case Level::kDebug: return "DEBG";
    case Level::kTrace: return "TRAC";
    case Level::kInfo: return "INFO";
    case Level::kWarning: return "WARN";
    case Level::kError: return "EROR";
    case Level::kCritical: return "CRIT";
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

void Raw(std::string text) { TheLogger().Put(text); }

void Flush() { TheLogger().Drain(); }

void CriticalText(std::string_view text) {
  TheLogger().Put(FormatLine(Level::kCritical, text, std::time(nullptr)));
  TheLogger().Drain();
  std::_Exit(2);
}

}  // namespace plexora::log
