// Preloaded into the document server (LD_PRELOAD) by the sync tests: passes
// every fsync and fdatasync on to the C library and, after each one that
// succeeds, appends "<call> <path of the synced file>\n" to the file named
// by PLEXORA_SYNC_LOG. Each line is one write(2) to an O_APPEND descriptor,
// so lines from many threads, and the marks the test writes into the same
// file, never mix and stand in the order of the events.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kUnopened = -2;
std::atomic<int> log_fd{kUnopened};

int LogFd() {
  int fd = log_fd.load(std::memory_order_acquire);
  if (fd != kUnopened) return fd;
  const char* path = std::getenv("PLEXORA_SYNC_LOG");
  int opened = path && *path ? ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600) : -1;
  int expected = kUnopened;
  if (log_fd.compare_exchange_strong(expected, opened, std::memory_order_acq_rel)) return opened;
  if (opened >= 0) ::close(opened);  // another thread opened it first
  return expected;
}

void Note(const char* call, int fd) {
  int out = LogFd();
  if (out < 0) return;
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  char line[4200];
  int n = std::snprintf(line, sizeof line, "%s ", call);
  ssize_t len = ::readlink(proc, line + n, sizeof line - static_cast<size_t>(n) - 1);
  if (len > 0) n += static_cast<int>(len);
  line[n++] = '\n';
  // A lost line makes the test fail, which is the right outcome.
  [[maybe_unused]] ssize_t written = ::write(out, line, static_cast<size_t>(n));
}

using SyncFn = int (*)(int);

SyncFn Next(std::atomic<SyncFn>& cache, const char* name) {
  SyncFn fn = cache.load(std::memory_order_acquire);
  if (!fn) {
    fn = reinterpret_cast<SyncFn>(::dlsym(RTLD_NEXT, name));
    cache.store(fn, std::memory_order_release);
  }
  return fn;
}

std::atomic<SyncFn> next_fsync{nullptr};
std::atomic<SyncFn> next_fdatasync{nullptr};

}  // namespace

extern "C" int fsync(int fd) {
  int rc = Next(next_fsync, "fsync")(fd);
  if (rc == 0) Note("fsync", fd);
  return rc;
}

extern "C" int fdatasync(int fd) {
  int rc = Next(next_fdatasync, "fdatasync")(fd);
  if (rc == 0) Note("fdatasync", fd);
  return rc;
}
