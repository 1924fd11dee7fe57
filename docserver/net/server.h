// The network side of the document server: the TCP listener for client
// drivers and one coroutine per connection for the handshake and the frames.
// A few I/O threads each run an event loop of their own, and every
// connection lives on one of them. A query from a client that waits for each
// answer runs in place on its connection's thread (no hand-over between
// threads; a long scan delays that thread's other connections meanwhile);
// queries that arrive while others of the same
// connection are running go to a pool of worker threads. Writes go to the
// writer thread, whose acknowledgement comes back to the connection's loop.
// Replies are written in order of completion, matched by token.
//
// Thread safety: Start and Run on one thread; Stop from any thread (or a
// signal, which Run handles itself).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/result.h"

namespace plexora::docserver {

struct ServerOptions {
  std::string bind = "127.0.0.1";
  int port = 28015;  // 0: any free port
  std::string directory = "data/db";
  std::string initial_password;
  int workers = 0;  // 0: one per core, at least 4
  // A client must finish the handshake this soon after connecting.
  std::chrono::milliseconds handshake_timeout{5000};
  // Connections still in their handshake, at most; more are closed as
  // they arrive. 0: a quarter of the descriptor limit (16 to 1024).
  int max_unauthenticated = 0;
};

class DocServer {
 public:
  // Opens the data directory and binds the port.
  static Result<std::unique_ptr<DocServer>> Start(const ServerOptions& options);
  ~DocServer();

  int port() const;
  // Serves until Stop() or SIGTERM/SIGINT, then finishes the queued writes.
  void Run();
  void Stop();

  struct Impl;  // the event loop and its connections (server.cpp)

 private:
  explicit DocServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace plexora::docserver
