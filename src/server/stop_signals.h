// SIGTERM and SIGINT as a request to stop. BlockStopSignals() runs first in
// main, before any thread exists, so every thread inherits the block and
// the signals wait for WatchStopSignals()'s thread; the first one calls
// `on_stop` there, another one a second or more later ends the process at
// once. The process then
// ends by the signal itself (EndBySignal), so its parent sees the same end
// as before the signal was handled.
//
// Thread safety: BlockStopSignals and WatchStopSignals are called once,
// from main; StopSignal from any thread.
#pragma once

#include <functional>

namespace plexora::server {

// Blocks SIGTERM and SIGINT in the calling thread (and so in every thread
// it starts later). A signal the parent set to be ignored stays ignored (a
// shell starts background jobs with SIGINT ignored, so that the terminal's
// ^C reaches only the script, which passes the stop on).
void BlockStopSignals();

// Ignores SIGPIPE for the whole process: a peer that hangs up while
// sendfile(2) writes to its socket (which, unlike send, takes no
// MSG_NOSIGNAL) must fail that reply, not end the server. Children get
// every signal back at its default when they are spawned.
void IgnoreBrokenPipes();

// Starts the thread that waits for them.
void WatchStopSignals(std::function<void(int)> on_stop);

// The signal that asked for the stop; 0 while none has.
int StopSignal();

// Ends the process by `sig`, with the signal's default action.
[[noreturn]] void EndBySignal(int sig);

}  // namespace plexora::server
