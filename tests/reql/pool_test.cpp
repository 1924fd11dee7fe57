// The pool and its cursors against a scripted peer: connection reuse and
// limits, broken connections, and streams read batch by batch.
#include "reql/pool.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "reql/mock_peer.h"

namespace plexora::reql {
namespace {

using testing::MockPeer;

// Each PoolTest case opens a Pool against a MockPeer and checks it from two sides: what the pool
// returns and counts in stats(), and what the peer accepted and was asked. Script picks its reply
// by the table named in the query; a CONTINUE is a bare "[2]" and names none, so its reply comes
// from the connection's earlier queries. Pool::Open makes a probe connection that the peer counts
// and stats() does not, so accepted() runs one ahead of opened. The peer sees closings on threads
// of its own, hence WaitForEnded. The tests after the fixture's set up their own options.
constexpr const char* kDone = R"({"t":2,"r":[],"n":[]})";

// Matches the word with its JSON quotes, so "stream" is not found in a query on "failing-stream",
// nor "drop" in one on "dropping-stream". Script's checks can therefore stand in any order.
bool Has(const std::string& query, const char* word) {
  return query.find(std::string("\"") + word + "\"") != std::string::npos;
}

// CONTINUE queries since the last START on the connection.
int Continues(const std::vector<std::string>& earlier) {
  // The peer adds a query to `earlier` only after the handler has answered it, so the current
  // CONTINUE is not counted: the first one of a stream gives 0, the second 1.
  int n = 0;
  for (auto it = earlier.rbegin(); it != earlier.rend() && *it == "[2]"; ++it) ++n;
  return n;
}

// Tables named in the query pick the script: "stream" gives batches [1,2],
// [] and [3]; "failing-stream" fails on its first CONTINUE; "dropping-stream"
// loses the connection there; "drop" loses it at once; "bad" is refused;
// "empty" is an empty sequence; "array" an array atom; anything else a write
// result.
std::optional<std::string> Script(int64_t, const std::string& q,
                                  const std::vector<std::string>& earlier) {
  if (q == "[3]") return kDone;
  if (q == "[2]") {
    std::string start;
    // Searches from the newest query back, because a reused connection may hold several STARTs.
    // With a failing-stream START, "[2]" and then a dropping-stream START in `earlier`, the next
    // "[2]" belongs to the last; taking the first would answer "boom" again.
    for (auto it = earlier.rbegin(); it != earlier.rend(); ++it) {
      if (it->rfind("[1,", 0) == 0) {
        start = *it;
        break;
      }
    }
    int n = Continues(earlier);
    if (Has(start, "stream")) {
      // "t":3 says that more follows, even with an empty batch, and "t":2 ends the stream. So
      // "stream" takes two CONTINUEs after its START.
      return n == 0 ? R"({"t":3,"r":[],"n":[]})" : R"({"t":2,"r":[3],"n":[]})";
    }
    if (Has(start, "failing-stream")) return R"({"t":18,"e":4100000,"r":["boom"],"b":[]})";
    // Reached by the first CONTINUE of "dropping-stream": no answer makes the peer close the
    // connection.
    return std::nullopt;
  }
  if (Has(q, "stream") || Has(q, "failing-stream")) return R"({"t":3,"r":[1,2],"n":[]})";
  if (Has(q, "dropping-stream")) return R"({"t":3,"r":[1],"n":[]})";
  if (Has(q, "drop")) return std::nullopt;
  if (Has(q, "bad")) return R"({"t":17,"r":["Unrecognized optional argument `upsert`."],"b":[]})";
  if (Has(q, "empty")) return kDone;
  if (Has(q, "array")) return R"({"t":1,"r":[[1,2,3]]})";
  return R"({"t":1,"r":[{"inserted":1,"generated_keys":["k"]}]})";
}

class PoolTest : public ::testing::Test {
 protected:
  // The peer belongs to the fixture, so it listens before a test opens its pool and outlives the
  // pool held in the test body.
  explicit PoolTest(MockPeer::Handler handler = Script) : peer_(std::move(handler)) {}

  std::shared_ptr<Pool> OpenPool(size_t max_idle = 10) {
    PoolOptions o;
    o.addresses = {Address{"127.0.0.1", peer_.port()}};
    o.database = "plexora";
    o.max_idle = max_idle;
    auto pool = Pool::Open(o);
    EXPECT_TRUE(pool.ok()) << pool.error().message();
    // ASSERT_* needs a function returning void, so a failed open is recorded with EXPECT_TRUE and
    // handed back as nullptr; each caller stops on that before using the pool.
    return pool.ok() ? *pool : nullptr;
  }

  std::vector<int64_t> ReadAll(Cursor& c) {
    std::vector<int64_t> out;
    // Ends alike at the end of the stream and at an error, returning what was read until then;
    // only the cursor's status() tells the two apart.
    for (; c.Valid(); c.Next()) out.push_back(c.value().as_int64());
    return out;
  }

  MockPeer peer_;
};

TEST_F(PoolTest, OpeningProbesOneConnectionAndClosesIt) {
  auto pool = OpenPool();
  ASSERT_NE(pool, nullptr);
  // Once the peer has ended the probe's connection, its handshake and any query on it are
  // recorded, so the checks below don't race with the serving thread.
  EXPECT_TRUE(peer_.WaitForEnded(1));
  EXPECT_EQ(peer_.accepted(), 1);
  EXPECT_EQ(peer_.handshakes(), std::vector<std::string>{HandshakeRequest("")});
  EXPECT_TRUE(peer_.queries().empty());
  Pool::Stats s = pool->stats();
  EXPECT_EQ(s.open, 0u);
  EXPECT_EQ(s.idle, 0u);
}

TEST_F(PoolTest, QueriesCarryTheDatabaseAndReuseTheIdleConnection) {
  auto pool = OpenPool();
  ASSERT_NE(pool, nullptr);
  for (int i = 0; i < 3; ++i) {
    auto w = pool->RunWrite(Table("t").Insert(MakeObject({{"n", i}})));
    ASSERT_TRUE(w.ok()) << w.error().message();
    EXPECT_EQ(w->inserted, 1);
    EXPECT_EQ(w->generated_keys, std::vector<std::string>{"k"});
  }
  EXPECT_EQ(peer_.accepted(), 2);  // the probe, then one for all three queries
  Pool::Stats s = pool->stats();
  EXPECT_EQ(s.opened, 1u);
  EXPECT_EQ(s.open, 1u);
  EXPECT_EQ(s.idle, 1u);
  std::vector<std::string> want;
  for (int i = 0; i < 3; ++i) {
    // For i = 2 this gives [1,[56,[[15,["t"]],{"n":2}]],{"db":[14,["plexora"]]}]: the database
    // travels as an option of the query, not inside the table term.
    want.push_back(R"([1,[56,[[15,["t"]],{"n":)" + std::to_string(i) +
                   R"(}]],{"db":[14,["plexora"]]}])");
  }
  EXPECT_EQ(peer_.queries(), want);
}

TEST_F(PoolTest, QueriesAtOnceGetConnectionsOfTheirOwnAndAtMostTenStayIdle) {
  auto pool = OpenPool();
  ASSERT_NE(pool, nullptr);
  {
    // Each cursor has read only the first batch of an unfinished stream, so it still holds its
    // connection and none can be shared. Leaving the block destroys all twelve and gives the
    // connections back: ten stay idle, two close.
    std::vector<Cursor> open;
    for (int i = 0; i < 12; ++i) {
      auto c = pool->Run(Table("stream"));
      ASSERT_TRUE(c.ok()) << c.error().message();
      open.push_back(std::move(c).value());
    }
    EXPECT_EQ(pool->stats().open, 12u);
    EXPECT_EQ(pool->stats().idle, 0u);
  }
  Pool::Stats s = pool->stats();
  EXPECT_EQ(s.opened, 12u);
  EXPECT_EQ(s.idle, 10u);
  EXPECT_EQ(s.open, 10u);
  EXPECT_TRUE(peer_.WaitForEnded(3));  // the probe and the two beyond the idle limit
}

TEST_F(PoolTest, IdleConnectionsCloseAfterTheIdleTime) {
  auto pool = OpenPool();
  ASSERT_NE(pool, nullptr);
  ASSERT_TRUE(pool->RunAtom(Table("t")).ok());
  // Taken after the query returned, so the connection has been idle at least since then. CloseIdle
  // is given the time to judge by, which spares the test a real wait; it relies on the default
  // idle time being over 5 s and at most 10 s.
  auto released = Pool::Clock::now();
  pool->CloseIdle(released + std::chrono::seconds(5));
  EXPECT_EQ(pool->stats().idle, 1u);
  pool->CloseIdle(released + std::chrono::seconds(10));
  EXPECT_EQ(pool->stats().idle, 0u);
  EXPECT_EQ(pool->stats().open, 0u);
  EXPECT_TRUE(peer_.WaitForEnded(2));
  // The next query opens a fresh connection.
  ASSERT_TRUE(pool->RunAtom(Table("t")).ok());
  EXPECT_EQ(pool->stats().opened, 2u);
}

TEST_F(PoolTest, AnIdleConnectionTheServerClosedIsReplaced) {
  auto pool = OpenPool();
  ASSERT_NE(pool, nullptr);
  ASSERT_TRUE(pool->RunAtom(Table("t")).ok());
  peer_.CloseAll();
  // Two endings: the probe and the idle connection. Waiting here makes sure the closing is
  // complete before the next query takes that connection.
  ASSERT_TRUE(peer_.WaitForEnded(2));
  auto w = pool->RunWrite(Table("t").Insert(MakeObject({})));
  ASSERT_TRUE(w.ok()) << w.error().message();
  EXPECT_EQ(pool->stats().opened, 2u);
  EXPECT_EQ(pool->stats().open, 1u);
  // The probe, the connection that was closed, and its replacement.
  EXPECT_EQ(peer_.accepted(), 3);
}

TEST_F(PoolTest, AConnectionLostDuringAQueryFailsItAndIsDropped) {
  auto pool = OpenPool();
  ASSERT_NE(pool, nullptr);
  auto lost = pool->RunAtom(Table("drop"));
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().code(), ErrorCode::kUnavailable);
  EXPECT_EQ(pool->stats().open, 0u);
  EXPECT_EQ(pool->stats().idle, 0u);
  // Not resent: the peer saw the query once.
  EXPECT_EQ(peer_.queries().size(), 1u);
  ASSERT_TRUE(pool->RunAtom(Table("t")).ok());
  // The lost connection still counts in `opened`, which only grows; `open` has dropped back to 0
  // above.
  EXPECT_EQ(pool->stats().opened, 2u);
}

TEST_F(PoolTest, ARefusedQueryIsAnErrorAndTheConnectionStaysUsable) {
  auto pool = OpenPool();
  ASSERT_NE(pool, nullptr);
  // The plus turns each lambda into a plain function pointer; without it the two would have
  // different types and could not share one braced list.
  for (auto run : {+[](Pool& p) { return p.RunAtom(Table("bad")).ok(); },
                   +[](Pool& p) { return p.Run(Table("bad")).ok(); }}) {
    EXPECT_FALSE(run(*pool));
  }
  auto refused = pool->RunWrite(Table("bad"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Unrecognized optional argument `upsert`.");
  ASSERT_TRUE(pool->RunAtom(Table("t")).ok());
  // Three refusals and a good query used the same connection: a refusal is a complete answer, so
  // nothing is left unread on it.
  EXPECT_EQ(pool->stats().opened, 1u);
}

TEST_F(PoolTest, ACursorContinuesThroughEveryBatch) {
  auto pool = OpenPool();
  ASSERT_NE(pool, nullptr);
  auto c = pool->Run(Table("stream"));
  ASSERT_TRUE(c.ok());
  // The second batch is empty but not the last, so the cursor must ask again instead of ending
  // there: one START and two CONTINUEs for three documents.
  EXPECT_EQ(ReadAll(*c), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_TRUE(c->status().ok());
  // The stream is done, so the connection is back before the cursor goes.
  EXPECT_EQ(pool->stats().idle, 1u);
  auto q = peer_.queries();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[1], "[2]");
  EXPECT_EQ(q[2], "[2]");
}

TEST_F(PoolTest, ACursorClosedEarlyStopsTheStreamAndTheConnectionIsReused) {
  auto pool = OpenPool();
  ASSERT_NE(pool, nullptr);
  {
    // Only the first of the two documents received is looked at. The cursor's end must stop the
    // stream before its connection can serve another query.
    auto c = pool->Run(Table("stream"));
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c->Valid());
    EXPECT_EQ(c->value().as_int64(), 1);
    EXPECT_EQ(pool->stats().idle, 0u);
  }
  EXPECT_EQ(peer_.queries().back(), "[3]");
  EXPECT_EQ(pool->stats().idle, 1u);
  ASSERT_TRUE(pool->RunAtom(Table("t")).ok());
  EXPECT_EQ(pool->stats().opened, 1u);
}

TEST_F(PoolTest, OneTakesTheFirstDocumentAndClosesTheResult) {
  auto pool = OpenPool();
  ASSERT_NE(pool, nullptr);
  auto c = pool->Run(Table("stream"));
  ASSERT_TRUE(c.ok());
  auto first = c->One();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->as_int64(), 1);
  EXPECT_FALSE(c->Valid());
  EXPECT_EQ(peer_.queries().back(), "[3]");

  auto none = pool->Run(Table("empty"));
  // An empty result is no failure of Run; only One, which needs a document, reports it as not
  // found.
  ASSERT_TRUE(none.ok());
  auto missing = none->One();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), ErrorCode::kNotFound);
  EXPECT_EQ(missing.error().message(), kEmptyResult);
}

TEST_F(PoolTest, ACursorKeepsTheErrorOfALaterBatch) {
  auto pool = OpenPool();
  ASSERT_NE(pool, nullptr);
  auto c = pool->Run(Table("failing-stream"));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(ReadAll(*c), (std::vector<int64_t>{1, 2}));
  ASSERT_FALSE(c->status().ok());
  EXPECT_EQ(c->status().error().message(), "boom");
  // The server answered, so the connection is sound and goes back.
  EXPECT_EQ(pool->stats().idle, 1u);

  // Runs on the connection the failed stream gave back. This time the peer closes instead of
  // answering, so the document already received is still delivered but the connection is not kept.
  auto d = pool->Run(Table("dropping-stream"));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(ReadAll(*d), (std::vector<int64_t>{1}));
  ASSERT_FALSE(d->status().ok());
  EXPECT_EQ(d->status().error().code(), ErrorCode::kUnavailable);
  EXPECT_EQ(pool->stats().open, 0u);
}

TEST_F(PoolTest, AnArrayAtomReadsAsItsElements) {
  auto pool = OpenPool();
  ASSERT_NE(pool, nullptr);
  auto c = pool->Run(Table("array"));
  ASSERT_TRUE(c.ok());
  // The reply holds one document, itself an array. The cursor steps through its elements, while
  // RunAtom below returns the array whole.
  EXPECT_EQ(ReadAll(*c), (std::vector<int64_t>{1, 2, 3}));
  auto atom = pool->RunAtom(Table("array"));
  ASSERT_TRUE(atom.ok());
  EXPECT_EQ(atom->as_array().size(), 3u);
  // RunAtom gathers a stream into one array across its batches: 2 + 0 + 1 documents.
  auto streamed = pool->RunAtom(Table("stream"));
  ASSERT_TRUE(streamed.ok());
  EXPECT_EQ(streamed->as_array().size(), 3u);
}

// Replies of every size around the read buffer's, one after another on one
// connection: each arrives whole, and nothing of one leaks into the next.
TEST(PoolReplies, EverySizeArrivesWholeOnOneConnection) {
  // The query names a table "bytes-N"; the answer is a text of N letters.
  auto sized = [](int64_t, const std::string& q,
                  const std::vector<std::string>&) -> std::optional<std::string> {
    size_t at = q.find("bytes-");
    if (at == std::string::npos) return std::nullopt;
    // Skips the six characters of "bytes-"; stoul then stops at the quote that closes the table
    // name.
    size_t n = std::stoul(q.substr(at + 6));
    std::string text(n, 'a');
    // The letters repeat every 26, and 16 KiB is no multiple of that (16384 % 26 is 4), so text
    // displaced by one such block shows wrong letters.
    for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + i % 26);
    return R"({"t":1,"r":[")" + text + R"("]})";
  };
  MockPeer peer(sized);
  PoolOptions o;
  o.addresses = {Address{"127.0.0.1", peer.port()}};
  o.database = "plexora";
  auto pool = Pool::Open(o);
  ASSERT_TRUE(pool.ok()) << pool.error().message();
  // The JSON around the text adds 16 bytes, so 16 * 1024 - 40 makes a reply of 16360, just under
  // 16 KiB, and the next two go just over. The 3 after the megabyte shows whether anything of a
  // long reply is left behind.
  const size_t sizes[] = {0, 1, 100, 16 * 1024 - 40, 16 * 1024, 16 * 1024 + 7, 1 << 20, 3, 70000};
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    auto atom = (*pool)->RunAtom(Table("bytes-" + std::to_string(n)));
    ASSERT_TRUE(atom.ok()) << atom.error().message();
    ASSERT_TRUE(atom->is_string());
    const auto& text = atom->get_string();
    ASSERT_EQ(text.size(), n);
    for (size_t i = 0; i < n; i += 997) ASSERT_EQ(text[i], static_cast<char>('a' + i % 26));
    // The steps of 997 usually miss the last letter, so it is checked by itself; with n = 0, n - 1
    // would wrap around.
    if (n > 0) {
      EXPECT_EQ(text[n - 1], static_cast<char>('a' + (n - 1) % 26));
    }
  }
  Pool::Stats s = (*pool)->stats();
  EXPECT_EQ(s.opened, 1u);
  EXPECT_EQ(s.idle, 1u);
}

TEST(PoolOpen, FailsWhenNothingListens) {
  // Kept open until Pool::Open has returned, so that no other process can be given the port and
  // start listening on it meanwhile.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  uint16_t port = ntohs(addr.sin_port);  // bound but not listening: connections are refused
  PoolOptions o;
  o.addresses = {Address{"127.0.0.1", port}};
  auto pool = Pool::Open(o);
  ::close(fd);
  ASSERT_FALSE(pool.ok());
  EXPECT_EQ(pool.error().code(), ErrorCode::kUnavailable);
  EXPECT_NE(pool.error().message().find("127.0.0.1:" + std::to_string(port)), std::string::npos)
      << pool.error().message();
}

TEST(PoolOpen, FailsWhenTheServerRefusesTheKey) {
  // The explicit length keeps the zero byte that ends the reply; built from the bare literal, the
  // string would stop before it.
  MockPeer peer(Script, std::string("ERROR: Incorrect authorization key.\n\0", 38));
  PoolOptions o;
  o.addresses = {Address{"127.0.0.1", peer.port()}};
  o.auth_key = "not-the-password";
  auto pool = Pool::Open(o);
  ASSERT_FALSE(pool.ok());
  EXPECT_EQ(pool.error().code(), ErrorCode::kUnavailable);
  EXPECT_NE(pool.error().message().find("Incorrect authorization key."), std::string::npos)
      << pool.error().message();
  // The key must not leak into the error text, while the handshake below shows that it was sent,
  // and only once.
  EXPECT_EQ(pool.error().message().find("not-the-password"), std::string::npos);
  EXPECT_EQ(peer.handshakes(), std::vector<std::string>{HandshakeRequest("not-the-password")});
}

}  // namespace
}  // namespace plexora::reql
