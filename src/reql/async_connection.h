// One connection to a RethinkDB server driven by the I/O thread that uses
// it: the same handshake, frames and deadlines as Connection (both take
// them from ClientWire), as awaitable operations on the thread's own
// io_context, so that a query costs its round trip to the server and no
// hand-over to another thread.
//
// The deadline is one timer per connection, armed once and moved on rather
// than set again for every read and write: an exchange only sets the time by
// which it must be done, and the timer, when it fires, either finds the
// exchange late (it cancels the socket, which breaks the connection) or
// sleeps on to the newer deadline.
//
// Thread safety: none; a connection belongs to one coroutine at a time, on
// the io_context it was opened on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "reql/client_wire.h"
#include "reql/connection.h"
#include "reql/response.h"

namespace plexora::reql {

class AsyncConnection {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects to `*address` on the awaiting coroutine's executor and
  // completes the handshake with `*auth_key`, within timeouts.connect.
  // Errors have code kUnavailable. (Pointers: a coroutine's parameters
  // must not own anything, see base/coroutines.h.)
  static boost::asio::awaitable<Result<std::unique_ptr<AsyncConnection>>> Open(
      const Address* address, const std::string* auth_key, Timeouts timeouts);
  ~AsyncConnection();
  AsyncConnection(const AsyncConnection&) = delete;
  AsyncConnection& operator=(const AsyncConnection&) = delete;

  // As Connection's: START under a fresh token (stored in `*token`),
  // CONTINUE and STOP, each waiting for its response.
  boost::asio::awaitable<Result<Response>> Start(std::string_view query, int64_t* token);
  boost::asio::awaitable<Result<Response>> Continue(int64_t token);
  boost::asio::awaitable<Result<Response>> Stop(int64_t token);

  bool broken() const { return wire_.broken(); }
  boost::asio::any_io_executor executor() const;
  // As Connection::Alive: false once the server closed it, it failed, or
  // bytes nobody asked for wait on it.
  bool Alive() const;

 private:
  struct Io;
  AsyncConnection(std::shared_ptr<Io> io, ClientWire wire);

  // A START, CONTINUE or STOP that the wire has begun: its response.
  boost::asio::awaitable<Result<Response>> Ask(Deadline deadline);
  // Sends what the wire has to send, then receives until its answer is
  // whole (the deadline is the timer's).
  boost::asio::awaitable<Result<void>> Exchange();
  Error Fail(std::string message);

  std::shared_ptr<Io> io_;  // shared with the deadline timer's handler, which holds it weakly
  ClientWire wire_;
};

}  // namespace plexora::reql
