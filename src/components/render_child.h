// RenderChild: one started renderer process and the means to wait for it
// and to kill it, without holding a thread.
//
// The child runs directly from its path (posix_spawn, no shell, no PATH
// search) as the leader of a new process group, with standard input on
// /dev/null, its standard output and error on two pipes, every other
// descriptor closed and the signal mask and dispositions reset. Its exit is
// awaited through a pidfd, so no SIGCHLD handling or waiting thread is
// needed. When the child exits, or is killed, the rest of its process group
// (a browser's helper processes) is killed too before the child is reaped,
// so nothing of a render outlives it.
//
// Thread safety: a RenderChild belongs to one task at a time; its awaiting
// members must not run concurrently with each other.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace plexora::components {

class RenderChild {
 public:
  struct Started;

  // Starts `path` with `argv` (argv[0] included) and the process's own
  // environment. Errors (kUnavailable) name what failed: the pipes, the
  // start itself (a missing or non-executable file) or the pidfd.
  static Result<Started> Start(const boost::asio::any_io_executor& ex, const std::string& path,
                               const std::vector<std::string>& argv);

  RenderChild(RenderChild&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)),
        pidfd_(std::move(other.pidfd_)),
        reaped_(other.reaped_),
        status_(other.status_) {}
  RenderChild& operator=(RenderChild&&) = delete;
  // A child still unreaped here is killed with its group and reaped.
  ~RenderChild();

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }

  // The child's wait status once it has exited and been reaped, or nullopt
  // when `deadline` came first (the child still runs).
  boost::asio::awaitable<std::optional<int>> WaitUntil(
      std::chrono::steady_clock::time_point deadline);

  // SIGKILL to the child and to its process group. The error is that of the
  // signal to the child itself (for one, when it has exited meanwhile).
  Result<void> Kill();

 private:
  RenderChild(pid_t pid, boost::asio::posix::stream_descriptor pidfd)
      : pid_(pid), pidfd_(std::move(pidfd)) {}
  // Reaps the child if it has exited; true once it is reaped.
  bool TryReap();

  pid_t pid_ = -1;
  boost::asio::posix::stream_descriptor pidfd_;
  bool reaped_ = false;
  int status_ = 0;
};

struct RenderChild::Started {
  RenderChild child;
  // The read ends of the child's standard output and standard error.
  boost::asio::posix::stream_descriptor out;
  boost::asio::posix::stream_descriptor err;
};

// Copies everything read from `pipe` to standard output through the
// logger's queue, in whole lines (a last line without its end gets one), so
// a child's output never splits a log line. Ends when the pipe closes. It
// takes ownership of `pipe`, a plain pointer because GCC 12 can lose a
// coroutine's by-value class parameters (base/coroutines.h).
boost::asio::awaitable<void> CopyLinesToStdout(boost::asio::posix::stream_descriptor* pipe);

}  // namespace plexora::components
