// The pool's awaitable path against a scripted peer, on one io_context as
// an I/O thread has it: the same outward rules as the blocking path (a
// connection per running query, at most ten idle, closed after the idle
// time, broken ones dropped and replaced, deadlines), with the idle
// connections kept on the io_context that used them.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/await_on.h"
#include "reql/mock_peer.h"
#include "reql/pool.h"

namespace plexora::reql {
namespace {

namespace asio = boost::asio;
using plexora::testing::AwaitOn;
using plexora::testing::Into;
using std::chrono::milliseconds;
using testing::MockPeer;

bool Has(const std::string& query, const char* word) {
  return query.find(std::string("\"") + word + "\"") != std::string::npos;
}

// "stream": batches [1,2] then [3]; "empty": no documents; "slow": answers
// after 100 ms; "hang": never; "drop": the connection closes; "bad" is
// refused; anything else the number 7.
std::optional<std::string> Script(int64_t, const std::string& q,
                                  const std::vector<std::string>& earlier) {
  if (q == "[3]") return R"({"t":2,"r":[],"n":[]})";
  if (q == "[2]") return R"({"t":2,"r":[3],"n":[]})";
  if (Has(q, "stream")) return R"({"t":3,"r":[1,2],"n":[]})";
  if (Has(q, "empty")) return R"({"t":2,"r":[],"n":[]})";
  if (Has(q, "slow")) {
    std::this_thread::sleep_for(milliseconds(100));
    return R"({"t":1,"r":[7]})";
  }
  if (Has(q, "hang")) {
    std::this_thread::sleep_for(milliseconds(600));
    return std::nullopt;
  }
  if (Has(q, "drop")) return std::nullopt;
  if (Has(q, "bad")) return R"({"t":17,"r":["Unrecognized optional argument `upsert`."],"b":[]})";
  return R"({"t":1,"r":[7]})";
}

class AsyncPoolTest : public ::testing::Test {
 protected:
  AsyncPoolTest() : peer_(Script) {}

  std::shared_ptr<Pool> OpenPool(milliseconds idle_timeout = milliseconds(10000),
                                 size_t max_running = 10) {
    PoolOptions o;
    o.max_running = max_running;
    o.addresses = {Address{"127.0.0.1", peer_.port()}};
    o.database = "plexora";
    o.idle_timeout = idle_timeout;
    o.timeouts.query = milliseconds(300);
    auto pool = Pool::Open(o);
    EXPECT_TRUE(pool.ok()) << pool.error().message();
    return pool.ok() ? *pool : nullptr;
  }

  // Runs `op` on the test's io_context until it is done (idle timers may
  // stay pending).
  template <class T>
  T Await(asio::awaitable<T> op) {
    return AwaitOn(ctx_, std::move(op));
  }

  // `n` queries of `table` at once on the io_context; their results.
  std::vector<Result<boost::json::value>> AtOnce(Pool& pool, const Term* table, int n) {
    std::vector<std::optional<Result<boost::json::value>>> out(n);
    std::vector<asio::awaitable<Result<boost::json::value>>> ops;
    for (int i = 0; i < n; ++i) ops.push_back(pool.RunAtomAsync(table));
    ctx_.restart();
    for (int i = 0; i < n; ++i) asio::co_spawn(ctx_, Into(&ops[i], &out[i]), asio::detached);
    auto done = [&] {
      for (auto& r : out) {
        if (!r) return false;
      }
      return true;
    };
    while (!done()) ctx_.run_one();
    std::vector<Result<boost::json::value>> all;
    for (auto& r : out) all.push_back(std::move(*r));
    return all;
  }

  void RunFor(milliseconds d) {
    ctx_.restart();
    ctx_.run_for(d);
  }

  MockPeer peer_;
  asio::io_context ctx_{1};
};

TEST_F(AsyncPoolTest, QueriesReuseTheContextsIdleConnection) {
  auto pool = OpenPool();
  ASSERT_NE(pool, nullptr);
  const Term t = Table("t");
  for (int i = 0; i < 3; ++i) {
    auto r = Await(pool->RunAtomAsync(&t));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, boost::json::value(7));
  }
  Pool::Stats s = pool->stats();
  EXPECT_EQ(s.opened, 1u);
  EXPECT_EQ(s.open, 1u);
  EXPECT_EQ(s.idle, 1u);
  EXPECT_EQ(peer_.accepted(), 2);  // the probe, then one for all three
  EXPECT_EQ(peer_.queries()[0], R"([1,[15,["t"]],{"db":[14,["plexora"]]}])");

  // A connection idle on one context is not another context's: a second
  // I/O thread opens its own.
  asio::io_context other{1};
  auto r = AwaitOn(other, pool->RunAtomAsync(&t));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(pool->stats().opened, 2u);
  EXPECT_EQ(pool->stats().idle, 2u);
}

TEST_F(AsyncPoolTest, AtMostMaxRunningRunAtOnceOnAThreadAndTheRestWaitTheirTurn) {
  auto pool = OpenPool(milliseconds(10000), 10);
  ASSERT_NE(pool, nullptr);
  const Term slow = Table("slow");
  auto all = AtOnce(*pool, &slow, 25);
  for (const auto& r : all) ASSERT_TRUE(r.ok()) << r.error().message();
  // Ten ran at once, each on a connection of its own; the others took
  // theirs over in turn.
  Pool::Stats s = pool->stats();
  EXPECT_EQ(s.opened, 10u);
  EXPECT_EQ(s.idle, 10u);
  EXPECT_EQ(peer_.queries().size(), 25u);
}

TEST_F(AsyncPoolTest, QueriesAtOnceGetConnectionsOfTheirOwnAndTheSurplusOverTenCloses) {
  auto pool = OpenPool(milliseconds(2000), 12);
  ASSERT_NE(pool, nullptr);
  const Term slow = Table("slow");
  auto all = AtOnce(*pool, &slow, 12);
  for (const auto& r : all) ASSERT_TRUE(r.ok()) << r.error().message();
  Pool::Stats s = pool->stats();
  EXPECT_EQ(s.opened, 12u);
  EXPECT_EQ(s.idle, 12u);  // kept for the next burst, for a moment

  // Another burst at once finds them all.
  all = AtOnce(*pool, &slow, 12);
  for (const auto& r : all) ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(pool->stats().opened, 12u);

  // The two beyond the limit close after the surplus time (1 s), the rest
  // after the idle time (2 s here).
  RunFor(milliseconds(1300));
  s = pool->stats();
  EXPECT_EQ(s.idle, 10u);
  EXPECT_EQ(s.open, 10u);
  EXPECT_TRUE(peer_.WaitForEnded(3));  // the probe and the two surplus ones

  // The blocking path counts against the same limit.
  ASSERT_TRUE(pool->RunAtom(Table("t")).ok());
  EXPECT_EQ(pool->stats().idle, 10u);
  EXPECT_EQ(pool->stats().open, 10u);

  RunFor(milliseconds(1500));
  EXPECT_EQ(pool->stats().idle, 0u);
  EXPECT_EQ(pool->stats().open, 0u);
}

TEST_F(AsyncPoolTest, IdleConnectionsCloseAfterTheIdleTimeOnTheContextsOwnTimer) {
  auto pool = OpenPool(milliseconds(100));
  ASSERT_NE(pool, nullptr);
  const Term t = Table("t");
  ASSERT_TRUE(Await(pool->RunAtomAsync(&t)).ok());
  EXPECT_EQ(pool->stats().idle, 1u);
  RunFor(milliseconds(400));
  EXPECT_EQ(pool->stats().idle, 0u);
  EXPECT_EQ(pool->stats().open, 0u);
  EXPECT_TRUE(peer_.WaitForEnded(2));
  ASSERT_TRUE(Await(pool->RunAtomAsync(&t)).ok());
  EXPECT_EQ(pool->stats().opened, 2u);
}

TEST_F(AsyncPoolTest, BrokenConnectionsAreDroppedAndReplaced) {
  auto pool = OpenPool();
  ASSERT_NE(pool, nullptr);
  const Term t = Table("t"), drop = Table("drop"), hang = Table("hang");

  // Closed by the server while idle: noticed when taken, and replaced.
  ASSERT_TRUE(Await(pool->RunAtomAsync(&t)).ok());
  peer_.CloseAll();
  ASSERT_TRUE(peer_.WaitForEnded(2));
  ASSERT_TRUE(Await(pool->RunAtomAsync(&t)).ok());
  EXPECT_EQ(pool->stats().opened, 2u);
  EXPECT_EQ(pool->stats().open, 1u);

  // Lost during a query, or past the deadline: the query fails, once, and
  // its connection is gone.
  struct Case {
    const Term* term;
    std::string message;
  };
  for (const Case& c : {Case{&drop, "the database server closed the connection"},
                        Case{&hang, "read from the database server: no answer within 0.3 s"}}) {
    SCOPED_TRACE(c.message);
    size_t queries = peer_.queries().size();
    auto r = Await(pool->RunAtomAsync(c.term));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), ErrorCode::kUnavailable);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(pool->stats().open, 0u);
    EXPECT_EQ(pool->stats().idle, 0u);
    EXPECT_EQ(peer_.queries().size(), queries + 1);
    ASSERT_TRUE(Await(pool->RunAtomAsync(&t)).ok());
  }
}

TEST_F(AsyncPoolTest, ReadsWritesAndRefusals) {
  auto pool = OpenPool();
  ASSERT_NE(pool, nullptr);
  const Term stream = Table("stream"), empty = Table("empty"), bad = Table("bad");

  // The whole stream, batch by batch.
  auto all = Await(pool->RunAtomAsync(&stream));
  ASSERT_TRUE(all.ok()) << all.error().message();
  EXPECT_EQ(*all, (boost::json::array{1, 2, 3}));
  EXPECT_EQ(peer_.queries().back(), "[2]");

  // The first document only; the rest of the stream is stopped.
  auto one = Await(pool->RunOneAsync(&stream));
  ASSERT_TRUE(one.ok()) << one.error().message();
  EXPECT_EQ(*one, boost::json::value(1));
  EXPECT_EQ(peer_.queries().back(), "[3]");
  auto none = Await(pool->RunOneAsync(&empty));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().code(), ErrorCode::kNotFound);
  EXPECT_EQ(none.error().message(), kEmptyResult);

  auto refused = Await(pool->RunWriteAsync(&bad));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Unrecognized optional argument `upsert`.");
  // None of these broke the connection.
  EXPECT_EQ(pool->stats().opened, 1u);
  EXPECT_EQ(pool->stats().idle, 1u);
}

TEST(AsyncPoolOpen, ANewConnectionFollowsTheAddressRuleAndItsDeadline) {
  testing::SilentPeer silent;
  MockPeer serving(Script);
  PoolOptions o;
  o.addresses = {Address{"127.0.0.1", serving.port()}, Address{"127.0.0.1", silent.port()}};
  o.timeouts.connect = milliseconds(200);
  auto pool = Pool::Open(o);
  ASSERT_TRUE(pool.ok());
  o.addresses = {Address{"127.0.0.1", silent.port()}, Address{"127.0.0.1", serving.port()}};
  auto hung_first = Pool::Open(o);
  ASSERT_TRUE(hung_first.ok()) << hung_first.error().message();

  asio::io_context ctx{1};
  const Term t = Table("t");
  auto r = AwaitOn(ctx, (*hung_first)->RunAtomAsync(&t));
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The probe found the silent one dead, so this connection went straight
  // to the one after it.
  EXPECT_EQ(serving.accepted(), 3);

  o.addresses = {Address{"127.0.0.1", silent.port()}};
  auto only_silent = Pool::Open(o);
  ASSERT_FALSE(only_silent.ok());
  EXPECT_EQ(only_silent.error().message(),
            "handshake with 127.0.0.1:" + std::to_string(silent.port()) +
                ": read from the database server: no answer within 0.2 s");
}

// Answers "later" with the first batch [1] of a stream, and holds what comes
// next on that stream (its CONTINUE or its STOP) unanswered until the peer
// goes away, so that only the client's own deadline can end the wait.
class HoldingPeer {
 public:
  HoldingPeer()
      : peer_([this](int64_t, const std::string& q,
                     const std::vector<std::string>& earlier) -> std::optional<std::string> {
          if ((q == "[2]" || q == "[3]") && !earlier.empty() && Has(earlier.back(), "later")) {
            while (!released_) std::this_thread::sleep_for(milliseconds(5));
            return std::nullopt;
          }
          if (Has(q, "later")) return R"({"t":3,"r":[1],"n":[]})";
          return R"({"t":1,"r":[7]})";
        }) {}
  ~HoldingPeer() { released_ = true; }
  uint16_t port() const { return peer_.port(); }

 private:
  std::atomic<bool> released_{false};
  MockPeer peer_;  // after released_: its threads end before released_ goes away
};

// As AwaitOn, but gives up after `bound`, so that an awaitable that never
// ends fails the test instead of hanging the suite; nullopt then.
template <class T>
std::optional<T> AwaitWithin(asio::io_context& ctx, asio::awaitable<T> op,
                             std::chrono::seconds bound) {
  std::optional<T> result;
  ctx.restart();
  asio::co_spawn(ctx, Into(&op, &result), asio::detached);
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!result && ctx.run_one_until(until) > 0) {
  }
  if (!result) ctx.stop();  // the frame stays parked until ctx goes
  return result;
}

// The web handlers' path: the deadline covers each CONTINUE and STOP of a
// stream, not only its START.
TEST(AsyncPoolDeadlines, ALaterBatchOrAStopThatNeverComesEndsAtTheQueryDeadline) {
  HoldingPeer holding;
  asio::io_context ctx{1};
  PoolOptions o;
  o.addresses = {Address{"127.0.0.1", holding.port()}};
  o.timeouts.query = milliseconds(300);
  auto pool = Pool::Open(o);
  ASSERT_TRUE(pool.ok()) << pool.error().message();
  const Term later = Table("later"), t = Table("t");

  // RunAtomAsync sends CONTINUE for the second batch; it never comes.
  auto all = AwaitWithin(ctx, (*pool)->RunAtomAsync(&later), std::chrono::seconds(5));
  ASSERT_TRUE(all.has_value()) << "the CONTINUE was waited on past any deadline";
  ASSERT_FALSE(all->ok());
  EXPECT_EQ(all->error().code(), ErrorCode::kUnavailable);
  EXPECT_EQ(all->error().message(), "read from the database server: no answer within 0.3 s");
  EXPECT_EQ((*pool)->stats().open, 0u);

  // RunOneAsync has its document and sends STOP for the rest; the answer
  // never comes, so the connection cannot be trusted again.
  auto one = AwaitWithin(ctx, (*pool)->RunOneAsync(&later), std::chrono::seconds(5));
  ASSERT_TRUE(one.has_value()) << "the STOP was waited on past any deadline";
  ASSERT_TRUE(one->ok()) << one->error().message();
  EXPECT_EQ(**one, boost::json::value(1));
  EXPECT_EQ((*pool)->stats().open, 0u);
  EXPECT_EQ((*pool)->stats().idle, 0u);

  auto next = AwaitWithin(ctx, (*pool)->RunAtomAsync(&t), std::chrono::seconds(5));
  ASSERT_TRUE(next.has_value() && next->ok());
  EXPECT_EQ(**next, boost::json::value(7));
}

}  // namespace
}  // namespace plexora::reql
