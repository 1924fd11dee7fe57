// One TCP connection to a RethinkDB server, speaking the V0_3 handshake (an
// authorisation key, then the JSON protocol) and the framed queries that
// follow it, as ClientWire says. Each call waits for the server, but never
// longer than its deadline: the connect and the handshake share the connect
// timeout, and each exchange (a query, a CONTINUE, a STOP) has the query
// timeout from its start.
// A server that lets a deadline pass breaks the connection, as a lost one
// does: the answer may still be on its way, so the connection cannot be used
// for another query.
//
// A V0_3 connection runs one query at a time, so a connection belongs to one
// caller (see Pool) until its query is done. Any I/O failure or a frame that
// makes no sense marks the connection broken; a broken connection is never
// used again.
//
// Thread safety: none; one thread at a time per connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "reql/client_wire.h"
#include "reql/response.h"

namespace plexora::reql {

struct Address {
  std::string host = "localhost";
  uint16_t port = 28015;

  std::string ToString() const;
};

// "host:port", or "[v6-address]:port".
Result<Address> ParseAddress(std::string_view text);

// True while nothing waits on the socket `fd`: no bytes, no end of stream, no
// error. The server sends nothing unasked, so an idle connection that is
// readable is one that can no longer be used.
bool SocketQuiet(int fd);

class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects and completes the handshake. Errors have code kUnavailable.
  static Result<std::unique_ptr<Connection>> Open(const Address& address, std::string_view auth_key,
                                                  const Timeouts& timeouts = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends `query` (the text of a START query) under a fresh token, which it
  // stores in `*token`, and waits for the first response.
  Result<Response> Start(std::string_view query, int64_t* token);
  // Asks for the next batch of the stream under `token`.
  Result<Response> Continue(int64_t token);
  // Ends the stream under `token` and waits for the server's acknowledgement.
  Result<Response> Stop(int64_t token);

  // Wakes a call blocked on this connection from another thread: the call
  // fails as on a lost connection, and the connection is broken. The one
  // member that may be called while another thread uses the connection (a
  // changefeed's reader waits on it for as long as nothing changes).
  void Interrupt();

  bool broken() const { return wire_.broken(); }
  // False when the server has closed the connection or it has failed, as far
  // as the socket can tell without blocking. An idle connection should never
  // have data waiting, so waiting data counts as a failure too.
  bool Alive() const;

 private:
  Connection(int fd, ClientWire wire) : wire_(std::move(wire)), fd_(fd) {}
  // Sends what the wire has to send, then receives until its answer is
  // whole, all by `deadline`.
  Result<void> Exchange(const Deadline& deadline);
  // A START, CONTINUE or STOP that the wire has begun: its response.
  Result<Response> Ask(const Deadline& deadline);
  // Waits until the socket is ready for `events` (POLLIN or POLLOUT); an
  // error once the deadline has passed.
  Result<void> WaitReady(short events, const Deadline& deadline, const char* doing);

  ClientWire wire_;
  int fd_ = -1;
};

}  // namespace plexora::reql
