// The HTTP/1.1 listener and the per-connection task.
//
// Listener::Open() binds ":" + port on all interfaces (IPv6 any, which also
// takes IPv4 through mapped addresses, or 0.0.0.0 where there is no IPv6); a
// service name such as "http" stands for its port. Serve() runs one
// io_context per core, each on a thread of its own, and deals accepted
// connections round them. Each connection is one coroutine on its context:
// it reads a request's head (keep-alive, a 30 s idle and header timeout),
// hands it to the Engine and writes the reply, large files with sendfile.
// The body (up to 10 MiB, else 413) is read only when the matched route's
// chain asks for it, after its guard, and only while the bytes all
// connections hold for bodies stay under the body memory limit (else 503);
// a body nobody read is skipped after the reply, or the connection closes.
// All reads and writes of a connection run under one deadline. HEAD replies
// carry their headers only; "Connection: close" and HTTP/1.0 are honoured.
//
// Thread safety: Open() and Serve() are called once, from one thread; Stop()
// may be called from any thread. The engine is only read.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/router.h"

namespace plexora::http {

// Largest request body, per message.
inline constexpr uint64_t kBodyLimit = 10ull << 20;

// The bytes all connections together may hold for request bodies, unless
// the deployment says otherwise. A body that would take the total over it
// is refused with 503 before any of it is read.
inline constexpr uint64_t kDefaultBodyMemory = 64ull << 20;

// A count of bytes as the settings write it: decimal digits with an
// optional K, M or G (powers of 1024). An error for anything else.
Result<uint64_t> ParseByteCount(std::string_view text);

// The process-wide limit (Listener::Open() sets it from its options) and
// the bytes held under it right now.
void SetBodyMemoryLimit(uint64_t bytes);
uint64_t BodyMemoryHeld();

// The TCP port for a port text: decimal digits (0 to 65535) or a service
// name known to the system. The error text reads like the listener's.
Result<uint16_t> ResolvePort(std::string_view port);

// "host:port" of an endpoint; IPv4-mapped addresses as plain IPv4, IPv6 in
// brackets.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);

// What the deployment decides about every connection, applied process-wide
// by Listener::Open().
struct ListenerOptions {
  uint64_t body_memory = kDefaultBodyMemory;  // see SetBodyMemoryLimit
  bool directory_listing = false;             // see SetDirectoryListing
  // The list as written, for SetTrustedProxies, which refuses a bad entry.
  std::string trusted_proxies;
};

class Listener {
 public:
  // Applies `options`, then binds `port`. A port that cannot be resolved is
  // refused before anything is applied.
  static Result<std::unique_ptr<Listener>> Open(std::string_view port,
                                                const ListenerOptions& options = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The port actually bound (useful after Open("0")).
  uint16_t port() const { return port_; }

  // Serves `engine` until the listener fails or Stop() is called, on
  // `threads` threads (0: one per core, the calling thread among them).
  // Returns why it ended.
  Error Serve(const Engine& engine, unsigned threads = 0);

  // Closes the listening socket; Serve() then returns. Connections still
  // open are dropped with the io_context.
  void Stop();

  // Closes the listening socket and lets the requests in progress finish,
  // for up to `grace` (their replies close their connections); then Serve()
  // returns and idle connections are dropped.
  void Shutdown(std::chrono::milliseconds grace);

  struct State;  // the sockets and io_contexts; defined in connection.cpp

 private:
  Listener() = default;
  std::unique_ptr<State> state_;
  uint16_t port_ = 0;
};

}  // namespace plexora::http
