// One TCP connection to a RethinkDB server, speaking the V0_3 handshake (an
// authorisation key, then the JSON protocol) and the framed queries that
// follow it. Each call waits for the server, but never longer than its
// deadline: the connect and the handshake share the connect timeout, and each
// exchange (a query, a CONTINUE, a STOP) has the query timeout from its start.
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
#include "reql/response.h"

namespace plexora::reql {

struct Address {
  std::string host = "localhost";
  uint16_t port = 28015;

  std::string ToString() const;
};

// "host:port", or "[v6-address]:port".
Result<Address> ParseAddress(std::string_view text);

// The bytes a client sends to open a connection: the V0_3 magic, the key's
// length and the key, and the JSON protocol word, all little-endian.
std::string HandshakeRequest(std::string_view auth_key);

// Success for the server's answer "SUCCESS" (its ending NUL removed); any
// other answer is a failed connection, reported with the server's text.
Result<void> CheckHandshakeReply(std::string_view reply);

// "5 s", "0.25 s": a timeout as the error messages give it.
std::string TimeoutText(std::chrono::milliseconds timeout);

// Responses larger than this are refused and the connection dropped.
constexpr uint32_t kMaxResponseBytes = 256u << 20;

struct FrameHeader;

// Why a response's header cannot be the answer to query `token` (another
// token, or a body over kMaxResponseBytes); empty when it can.
std::string FrameHeaderProblem(const FrameHeader& header, int64_t token);

// True while nothing waits on the socket `fd`: no bytes, no end of stream, no
// error. The server sends nothing unasked, so an idle connection that is
// readable is one that can no longer be used.
bool SocketQuiet(int fd);

// Bytes received beyond what has been asked for: a reply's header and body
// usually arrive in one receive. Only ever holds part of the reply being
// read. A transport reads `n` bytes to `out` through it as:
//
//   ahead.Take(out, n);
//   while (n > 0) {
//     auto [into, room] = ahead.Space(out, n);
//     ... receive up to `room` bytes at `into`: `got` ...
//     ahead.Received(out, n, got);
//   }
class ReadAhead {
 public:
  bool empty() const { return begin_ == end_; }
  // Moves what is buffered to the front of the `n` bytes wanted at `out`;
  // `out` and `n` move past it.
  void Take(char*& out, size_t& n);
  // Where the next receive goes while `n` bytes are wanted at `out`, and how
  // much it may take: a large remainder straight to its place, a small one
  // into the buffer with whatever follows it.
  std::pair<char*, size_t> Space(char* out, size_t n);
  // After a receive of `got` bytes into Space(out, n): `out` and `n` move
  // past the bytes it supplied; the rest stays buffered.
  void Received(char*& out, size_t& n, size_t got);

 private:
  static constexpr size_t kChunk = 16 * 1024;
  std::unique_ptr<char[]> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

struct Timeouts {
  std::chrono::milliseconds connect{2000};  // the TCP connect and the handshake together
  std::chrono::milliseconds query{5000};    // each exchange, from its request to its answer
};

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

  bool broken() const { return broken_; }
  // False when the server has closed the connection or it has failed, as far
  // as the socket can tell without blocking. An idle connection should never
  // have data waiting, so waiting data counts as a failure too.
  bool Alive() const;

 private:
  Connection(int fd, std::chrono::milliseconds query_timeout)
      : query_timeout_(query_timeout), fd_(fd) {}
  // When a wait must end, and the timeout it came from (for the message).
  struct Deadline {
    Clock::time_point at;
    std::chrono::milliseconds timeout;
  };
  static Deadline From(std::chrono::milliseconds timeout) {
    return Deadline{Clock::now() + timeout, timeout};
  }
  Result<Response> Exchange(int64_t token, std::string_view payload);
  Result<void> WriteAll(std::string_view bytes, const Deadline& deadline);
  Result<void> ReadExactly(char* out, size_t n, const Deadline& deadline);
  // Waits until the socket is ready for `events` (POLLIN or POLLOUT); an
  // error once the deadline has passed.
  Result<void> WaitReady(short events, const Deadline& deadline, const char* doing);
  Error Fail(std::string message);

  ReadAhead in_;
  std::chrono::milliseconds query_timeout_;
  int fd_ = -1;
  int64_t next_token_ = 1;
  bool broken_ = false;
};

}  // namespace plexora::reql
