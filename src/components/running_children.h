// The renderer children running in this process, so that a stopping
// server can end them all as at the time limit instead of leaving them
// behind (each runs in a process group of its own, which no signal to the
// server reaches).
//
// A child is tracked from its start until just before it is reaped, so a
// tracked pid always names our child (an unreaped child keeps its pid).
//
// Thread safety: every function may be called from any thread at once.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace plexora::components {

void TrackChild(pid_t pid);
void UntrackChild(pid_t pid);

// SIGKILL to every tracked child and its process group, now and to any
// started from now on. Returns how many were running.
size_t EndAllChildren();

}  // namespace plexora::components
