// The client's half of RethinkDB's protocol on one connection, without the
// socket: the V0_3 handshake and the framed exchanges that follow it, as
// bytes to send and bytes received. Connection (which blocks) and
// AsyncConnection (which awaits) only move bytes and wait; what they send,
// when each wait must end, what an answer must look like and what counts as
// broken is decided here, once for both.
//
// A transport drives it as:
//
//   Deadline d = wire.Start(query, &token);   // or Hello, Continue, Stop
//   send wire.outgoing() by d
//   wire.Sent();
//   while (!wire.complete()) {
//     auto [into, room] = wire.Space();
//     ... receive up to `room` bytes at `into` by d: `got` ...
//     wire.Received(got);
//   }
//   Result<Response> r = wire.TakeResponse();   // or TakeHandshake
//
// Thread safety: none; it belongs to its connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "reql/response.h"
#include "reql/wire.h"

namespace plexora::reql {

struct Timeouts {
  std::chrono::milliseconds connect{2000};  // the TCP connect and the handshake together
  std::chrono::milliseconds query{5000};    // each exchange, from its request to its answer
};

// "5 s", "0.25 s": a timeout as the error messages give it.
std::string TimeoutText(std::chrono::milliseconds timeout);

// When a wait must end, and the timeout it came from (for the message).
struct Deadline {
  using Clock = std::chrono::steady_clock;
  Clock::time_point at;
  std::chrono::milliseconds timeout{0};

  static Deadline After(std::chrono::milliseconds timeout) {
    return Deadline{Clock::now() + timeout, timeout};
  }
  // "no answer within 5 s"
  std::string Missed() const;
};

// The bytes a client sends to open a connection: the V0_3 magic, the key's
// length and the key, and the JSON protocol word, all little-endian.
std::string HandshakeRequest(std::string_view auth_key);

// Success for the server's answer "SUCCESS" (its ending NUL removed); any
// other answer is a failed connection, reported with the server's text.
Result<void> CheckHandshakeReply(std::string_view reply);

// Responses larger than this are refused and the connection dropped.
constexpr uint32_t kMaxResponseBytes = 256u << 20;

// The server's handshake answers are short; anything longer is not one.
constexpr size_t kMaxHandshakeReply = 4096;

// Why a response's header cannot be the answer to query `token` (another
// token, or a body over kMaxResponseBytes); empty when it can.
std::string FrameHeaderProblem(const FrameHeader& header, int64_t token);

class ClientWire {
 public:
  explicit ClientWire(std::chrono::milliseconds query_timeout) : query_timeout_(query_timeout) {}

  // Begins the handshake: outgoing() is its request, and the server's
  // NUL-ended answer is received next.
  void Hello(std::string_view auth_key);
  // Once complete() after Hello: success for "SUCCESS"; else the refusal,
  // or an answer too long to be one. Errors have code kUnavailable.
  Result<void> TakeHandshake(std::string_view where);
  // An opening that failed with `error` before its answer was complete:
  // what the server said before it went, when it said something and the
  // deadline had not passed (a server that refuses may close right after
  // its answer), else `error` as a failed handshake with `where`.
  Error HandshakeFailed(std::string_view where, const Error& error, bool in_time) const;

  // Begin an exchange, each with the query timeout from now: a START of
  // `query` under a fresh token (stored in `*token`), a CONTINUE or a STOP
  // of the stream under `token`. outgoing() is then its frame, and the
  // response to that token is received next.
  Deadline Start(std::string_view query, int64_t* token);
  Deadline Continue(int64_t token);
  Deadline Stop(int64_t token);
  // Once complete() after an exchange began: its response. A frame for
  // another token, one too large, or a body that is not a response breaks
  // the connection.
  Result<Response> TakeResponse();

  // What must be sent for the step begun last. Stays valid until the next.
  std::string_view outgoing() const { return out_; }
  // Once outgoing() is sent: bytes that came ahead of it (which a server in
  // step never sends) are taken as the start of its answer.
  void Sent() { Advance(); }

  // Where the next receive goes, and how much it may take: a large rest of
  // a body straight to its place, anything else into a buffer with
  // whatever follows it.
  std::pair<char*, size_t> Space();
  // After a receive of `got` bytes into Space().
  void Received(size_t got);
  // True once the answer awaited is whole, or can no longer be one.
  bool complete() const { return state_ == State::kDone || state_ == State::kFailed; }

  // Marks the connection broken (an I/O failure, a missed deadline) and
  // returns `message` as the error, code kUnavailable.
  Error Fail(std::string message);
  bool broken() const { return broken_; }
  // Error while broken: a broken connection is never used again.
  Result<void> Usable() const;
  // True while no bytes wait that nobody asked for: the server sends
  // nothing unasked, so an idle connection holding some is out of step.
  bool quiet() const { return begin_ == end_; }

 private:
  enum class State { kIdle, kHandshake, kHeader, kBody, kDone, kFailed };
  Deadline Begin(int64_t token, std::string_view payload);
  // Moves buffered bytes into the answer under way.
  void Advance();
  void Failed(std::string message);
  size_t buffered() const { return end_ - begin_; }

  static constexpr size_t kChunk = 16 * 1024;

  std::chrono::milliseconds query_timeout_;
  State state_ = State::kIdle;
  std::string out_;
  int64_t next_token_ = 1;
  int64_t token_ = 0;  // of the exchange under way
  std::string reply_;  // the handshake answer so far
  unsigned char header_[kFrameHeaderBytes] = {};
  size_t header_got_ = 0;
  std::string body_;
  size_t body_got_ = 0;
  bool direct_ = false;  // the last Space() was in body_
  std::unique_ptr<char[]> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
  Error error_;  // of a failed answer
  bool broken_ = false;
};

}  // namespace plexora::reql
