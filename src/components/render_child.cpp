#include "components/render_child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <memory>
#include <system_error>

#include "base/log.h"
#include "components/running_children.h"

extern char** environ;

namespace plexora::components {

namespace asio = boost::asio;

namespace {

// Thread-safe, unlike strerror().
std::string ErrnoText(int err) { return std::system_category().message(err); }

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int PidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Both ends close on exec, so a child started at the same moment by another
// request never inherits this render's pipes (and so never keeps them open
// past this child's end).
Result<void> OpenPipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return Error("pipe: " + ErrnoText(errno), ErrorCode::kUnavailable);
  }
  return Ok();
}

void CloseAll(std::initializer_list<int> fds) {
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

// Plain RAII around the posix_spawn attribute objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

Result<RenderChild::Started> RenderChild::Start(const asio::any_io_executor& ex,
                                                const std::string& path,
                                                const std::vector<std::string>& argv) {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (auto made = OpenPipe(out); !made) return made.error();
  if (auto made = OpenPipe(err); !made) {
    CloseAll({out[0], out[1]});
    return made.error();
  }

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err[1], STDERR_FILENO);
  // Whatever else the server has open (sockets, database connections) is
  // none of the child's business.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);

  // A group of its own, so the kill reaches the browser's helpers too; the
  // server's blocked or ignored signals are not passed on.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, args.data(), environ);
  CloseAll({out[1], err[1]});
  if (rc != 0) {
    CloseAll({out[0], err[0]});
    return Error("start " + path + ": " + ErrnoText(rc), ErrorCode::kUnavailable);
  }

  // The child is not reaped until we say so, so its pid cannot have been
  // reused yet, even if it has already exited.
  int pidfd = PidfdOpen(pid);
  if (pidfd < 0) {
    int e = errno;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    CloseAll({out[0], err[0]});
    return Error("pidfd_open: " + ErrnoText(e), ErrorCode::kUnavailable);
  }

  TrackChild(pid);
  return Started{RenderChild(pid, asio::posix::stream_descriptor(ex, pidfd)),
                 asio::posix::stream_descriptor(ex, out[0]),
                 asio::posix::stream_descriptor(ex, err[0])};
}

RenderChild::~RenderChild() {
  if (pid_ <= 0 || reaped_) return;
  // Only reached when the task that owned the child went away before it
  // ended (the executor shut down). The SIGKILL cannot be refused, so the
  // wait below is short.
  if (pidfd_.is_open()) PidfdSendSignal(pidfd_.native_handle(), SIGKILL);
  ::kill(-pid_, SIGKILL);
  UntrackChild(pid_);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

bool RenderChild::TryReap() {
  if (reaped_) return true;
  siginfo_t info{};
  // WNOWAIT first: the group is swept while the exited leader still holds
  // its pid, so the group id cannot belong to anybody else yet.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
      info.si_pid == 0) {
    return false;
  }
  ::kill(-pid_, SIGKILL);
  UntrackChild(pid_);
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  status_ = got == pid_ ? status : 0;
  pidfd_.close();
  return true;
}

asio::awaitable<std::optional<int>> RenderChild::WaitUntil(
    std::chrono::steady_clock::time_point deadline) {
  if (TryReap()) co_return status_;
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(pidfd_.get_executor(), deadline);
  co_await (pidfd_.async_wait(asio::posix::stream_descriptor::wait_read,
                              asio::as_tuple(asio::use_awaitable)) ||
            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Whichever woke us, an exit that has happened counts: the child is done.
  if (TryReap()) co_return status_;
  co_return std::nullopt;
}

Result<void> RenderChild::Kill() {
  if (reaped_) return Error(ErrnoText(ESRCH));
  int rc = PidfdSendSignal(pidfd_.native_handle(), SIGKILL);
  int e = errno;
  ::kill(-pid_, SIGKILL);
  if (rc != 0) return Error(ErrnoText(e));
  return Ok();
}

asio::awaitable<void> CopyLinesToStdout(asio::posix::stream_descriptor* raw) {
  std::unique_ptr<asio::posix::stream_descriptor> pipe(raw);
  // A line longer than this goes out in pieces rather than growing without
  // bound.
  constexpr size_t kMaxPending = 64 * 1024;
  std::string pending;
  char buf[4096];
  for (;;) {
    auto [ec, n] =
        co_await pipe->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      pending.append(buf, n);
      size_t cut = pending.rfind('\n');
      if (cut != std::string::npos) {
        log::Raw(pending.substr(0, cut + 1));
        pending.erase(0, cut + 1);
      } else if (pending.size() >= kMaxPending) {
        pending += '\n';
        log::Raw(std::move(pending));
        pending.clear();
      }
    }
    if (ec) break;
  }
  if (!pending.empty()) {
    pending += '\n';
    log::Raw(std::move(pending));
  }
}

}  // namespace plexora::components
