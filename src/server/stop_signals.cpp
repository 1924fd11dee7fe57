#include "server/stop_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "components/running_children.h"

namespace plexora::server {

namespace {

std::atomic<int> received{0};

// Signals this close to the first count as the same request.
constexpr auto kSameStop = std::chrono::seconds(1);

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void IgnoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

void WatchStopSignals(std::function<void(int)> on_stop) {
  std::thread([on_stop = std::move(on_stop)] {
    sigset_t set = StopSet();
    std::chrono::steady_clock::time_point first{};
    for (;;) {
      int sig = 0;
      if (::sigwait(&set, &sig) != 0) continue;
      if (received.load() == 0) {
        received = sig;
        first = std::chrono::steady_clock::now();
        on_stop(sig);
        continue;
      }
      // Asked again: no more waiting. Not when the same stop arrives twice
      // at once, as a terminal's ^C does when a script that also got it
      // passes it on.
      if (std::chrono::steady_clock::now() - first >= kSameStop) {
        components::EndAllChildren();
        EndBySignal(sig);
      }
    }
  }).detach();
}

int StopSignal() { return received.load(); }

void EndBySignal(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  // Delivered to this thread as soon as it is unblocked here; the default
  // action ends the whole process.
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  std::_Exit(128 + sig);  // not reached
}

}  // namespace plexora::server
