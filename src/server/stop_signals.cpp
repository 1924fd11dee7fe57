#include "server/stop_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "components/running_children.h"

namespace plexora::server {

namespace {

std::atomic<int> received{0};

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void BlockStopSignals() {
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  sigset_t set = StopSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WatchStopSignals(std::function<void(int)> on_stop) {
  std::thread([on_stop = std::move(on_stop)] {
    sigset_t set = StopSet();
    for (;;) {
      int sig = 0;
      if (::sigwait(&set, &sig) != 0) continue;
      if (received.exchange(sig) != 0) {
        // Asked twice: no more waiting.
        components::EndAllChildren();
        EndBySignal(sig);
      }
      on_stop(sig);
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
