// The protocol without a socket: what ClientWire sends, and what it makes of
// the bytes received, however they are split into receives.
#include "reql/client_wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "reql/term.h"
#include "reql/wire.h"

namespace plexora::reql {
namespace {

using namespace std::chrono_literals;

// The request went out; hands `bytes` to the wire in receives of at most
// `chunk` bytes (and never more than it has room for); stops early once the
// wire's answer is whole. How many bytes it took.
size_t Feed(ClientWire& wire, std::string_view bytes, size_t chunk) {
  wire.Sent();
  size_t fed = 0;
  while (fed < bytes.size() && !wire.complete()) {
    auto [into, room] = wire.Space();
    EXPECT_GT(room, 0u);
    size_t n = std::min({room, chunk, bytes.size() - fed});
    std::memcpy(into, bytes.data() + fed, n);
    wire.Received(n);
    fed += n;
  }
  return fed;
}

std::string Frame(int64_t token, std::string_view json) { return EncodeFrame(token, json); }

const size_t kChunks[] = {1, 5, 11, 12, 13, 64, 1 << 20};

TEST(ClientWireHandshake, SendsTheRequestAndTakesSuccessHoweverItArrives) {
  for (size_t chunk : kChunks) {
    ClientWire wire(5s);
    wire.Hello("key");
    EXPECT_EQ(wire.outgoing(), HandshakeRequest("key"));
    EXPECT_FALSE(wire.complete());
    EXPECT_EQ(Feed(wire, std::string("SUCCESS\0", 8), chunk), 8u);
    ASSERT_TRUE(wire.complete()) << chunk;
    EXPECT_TRUE(wire.TakeHandshake("db:1").ok()) << chunk;
    EXPECT_TRUE(wire.quiet());
    EXPECT_TRUE(wire.Usable().ok());
  }
  // Bytes after the answer were never asked for: the connection is out of
  // step, though the handshake itself succeeded.
  ClientWire wire(5s);
  wire.Hello("");
  Feed(wire, std::string("SUCCESS\0extra", 13), 100);
  ASSERT_TRUE(wire.complete());
  EXPECT_TRUE(wire.TakeHandshake("db:1").ok());
  EXPECT_FALSE(wire.quiet());
}

TEST(ClientWireHandshake, RefusalsLongAnswersAndCutAnswersFail) {
  struct Case {
    std::string received;
    bool ended;            // the stream ended after `received` (no NUL came)
    bool in_time;          // ... before the deadline
    const char* want;      // in the message
    const char* not_want;  // never in it
  } cases[] = {
      {std::string("ERROR: Incorrect authorization key.\n\0", 37), false, true,
       "handshake refused: ERROR: Incorrect authorization key.", "\n"},
      {std::string(kMaxHandshakeReply + 1, 'x'), false, true,
       "handshake with db:1: answer too long", "xxx"},
      // What a refusing server said before it closed is the message ...
      {"ERROR: go away", true, true, "handshake refused: ERROR: go away", "closed"},
      // ... but not once the deadline passed, and a cut "SUCCESS" is no
      // success: the failure itself is the message.
      {"ERROR: go away", true, false, "handshake with db:1: closed", "go away"},
      {"SUCCESS", true, true, "handshake with db:1: closed", "refused"},
      {"", true, true, "handshake with db:1: closed", "refused"},
  };
  for (const auto& c : cases) {
    ClientWire wire(5s);
    wire.Hello("");
    Feed(wire, c.received, 7);
    Error e;
    if (c.ended) {
      ASSERT_FALSE(wire.complete()) << c.want;
      e = wire.HandshakeFailed("db:1", Error("closed"), c.in_time);
    } else {
      ASSERT_TRUE(wire.complete()) << c.want;
      auto r = wire.TakeHandshake("db:1");
      ASSERT_FALSE(r.ok()) << c.want;
      e = r.error();
    }
    EXPECT_EQ(e.code(), ErrorCode::kUnavailable) << e.message();
    EXPECT_NE(e.message().find(c.want), std::string::npos) << e.message();
    EXPECT_EQ(e.message().find(c.not_want), std::string::npos) << e.message();
  }
}

TEST(ClientWireExchange, FramesQueriesUnderFreshTokensAndDatesTheirDeadline) {
  ClientWire wire(250ms);
  int64_t token = 0;
  const auto before = Deadline::Clock::now();
  Deadline d = wire.Start("[1,1,{}]", &token);
  EXPECT_EQ(token, 1);
  EXPECT_EQ(wire.outgoing(), Frame(1, "[1,1,{}]"));
  EXPECT_EQ(d.timeout, 250ms);
  EXPECT_GE(d.at, before + 250ms);
  EXPECT_LE(d.at, Deadline::Clock::now() + 250ms);
  EXPECT_EQ(d.Missed(), "no answer within 0.25 s");
  Feed(wire, Frame(1, R"({"t":3,"r":[1]})"), 100);
  ASSERT_TRUE(wire.TakeResponse().ok());

  wire.Continue(1);
  EXPECT_EQ(wire.outgoing(), Frame(1, ContinueQuery()));
  Feed(wire, Frame(1, R"({"t":3,"r":[2]})"), 100);
  ASSERT_TRUE(wire.TakeResponse().ok());
  wire.Stop(1);
  EXPECT_EQ(wire.outgoing(), Frame(1, StopQuery()));
  Feed(wire, Frame(1, R"({"t":2,"r":[]})"), 100);
  ASSERT_TRUE(wire.TakeResponse().ok());

  wire.Start("[1,2,{}]", &token);
  EXPECT_EQ(token, 2);
}

TEST(ClientWireExchange, AResponseSplitAnyWayArrivesWhole) {
  // Small bodies come through the buffer; one past its size mostly goes
  // straight to its place.
  const std::string small = R"({"t":1,"r":[{"a":"b"}]})";
  const std::string big = R"({"t":1,"r":[")" + std::string(100000, 'x') + R"("]})";
  for (const std::string* body : {&small, &big}) {
    for (size_t chunk : kChunks) {
      ClientWire wire(5s);
      int64_t token = 0;
      wire.Start("[1,1,{}]", &token);
      const std::string frame = Frame(token, *body);
      ASSERT_EQ(Feed(wire, frame, chunk), frame.size()) << chunk;
      ASSERT_TRUE(wire.complete()) << chunk;
      auto r = wire.TakeResponse();
      ASSERT_TRUE(r.ok()) << r.error().message();
      ASSERT_EQ(r->results.size(), 1u);
      if (body == &big) {
        EXPECT_EQ(r->results[0].as_string().size(), 100000u) << chunk;
      } else {
        EXPECT_EQ(r->results[0].as_object().at("a").as_string(), "b");
      }
      EXPECT_TRUE(wire.quiet());
      EXPECT_FALSE(wire.broken());
    }
  }
}

TEST(ClientWireExchange, BytesBeyondTheResponseStayAndShowTheConnectionOutOfStep) {
  ClientWire wire(5s);
  int64_t token = 0;
  wire.Start("[1,1,{}]", &token);
  const std::string two = Frame(1, R"({"t":1,"r":[1]})") + Frame(1, R"({"t":1,"r":[2]})");
  Feed(wire, two, two.size());
  ASSERT_TRUE(wire.complete());
  auto first = wire.TakeResponse();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->results[0].as_int64(), 1);
  EXPECT_FALSE(wire.quiet());
  // The next exchange takes what was left, once its request is out, before
  // it asks the socket.
  wire.Continue(1);
  EXPECT_FALSE(wire.complete());
  wire.Sent();
  ASSERT_TRUE(wire.complete());
  auto second = wire.TakeResponse();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->results[0].as_int64(), 2);
  EXPECT_TRUE(wire.quiet());
}

TEST(ClientWireExchange, AFrameThatCannotBeTheAnswerBreaksTheConnection) {
  std::string oversize(kFrameHeaderBytes, '\0');
  oversize[0] = 1;
  const uint32_t len = kMaxResponseBytes + 1;
  std::memcpy(&oversize[8], &len, 4);  // little-endian, as the hosts this runs on
  struct Case {
    std::string received;
    const char* want;
  } cases[] = {
      {Frame(2, R"({"t":1,"r":[1]})"), "answered token 2 to query 1"},
      {oversize, "too large"},
      {Frame(1, R"({"t":1,"r":[1)"), ""},
      {Frame(1, "[]"), ""},
  };
  for (const auto& c : cases) {
    ClientWire wire(5s);
    int64_t token = 0;
    wire.Start("[1,1,{}]", &token);
    Feed(wire, c.received, 3);
    ASSERT_TRUE(wire.complete()) << c.want;
    auto r = wire.TakeResponse();
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().code(), ErrorCode::kUnavailable);
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
    EXPECT_TRUE(wire.broken()) << c.want;
    auto again = wire.Usable();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), "connection to the database server is broken");
  }
}

}  // namespace
}  // namespace plexora::reql
