/*
 * Keeps a mutex-guarded set of child pids and a flag that, once set, has later arrivals killed as
 * they register.
 */
#include "components/running_children.h"

#include <signal.h>

#include <mutex>
#include <set>

namespace plexora::components {

namespace {

struct Children {
  std::mutex mu;
  std::set<pid_t> pids;  // GUARDED_BY(mu)
  bool ending = false;   // GUARDED_BY(mu)
};

Children& All() {
  static auto* c = new Children();  // never destroyed: children may end during exit
  return *c;
}

void KillGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

}  // namespace

void TrackChild(pid_t pid) {
  Children& c = All();
  std::lock_guard<std::mutex> lock(c.mu);
  c.pids.insert(pid);
  // Checked under the same lock as the insert, so a child racing EndAllChildren is killed either
  // here or by its loop.
  if (c.ending) KillGroup(pid);
}

void UntrackChild(pid_t pid) {
  Children& c = All();
  std::lock_guard<std::mutex> lock(c.mu);
  c.pids.erase(pid);
}

size_t EndAllChildren() {
  Children& c = All();
  std::lock_guard<std::mutex> lock(c.mu);
  c.ending = true;
  // The held lock makes UntrackChild, which callers run before reaping, wait, so no pid is reused
  // before its kill.
  for (pid_t pid : c.pids) KillGroup(pid);
  return c.pids.size();
}

}  // namespace plexora::components
