// Deadlines and the choice of server: a server that hangs at the connect, at
// the handshake or in the middle of a query costs its caller at most the
// timeout, and the connection it hung on is never used again; with several
// addresses, new connections go to the first one that answers, starting
// after the last one that failed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "reql/mock_peer.h"
#include "reql/pool.h"

namespace plexora::reql {
namespace {

using std::chrono::milliseconds;
using testing::MockPeer;
using testing::SilentPeer;
using Clock = std::chrono::steady_clock;

constexpr milliseconds kShort{200};

bool Has(const std::string& query, const char* word) {
  return query.find(std::string("\"") + word + "\"") != std::string::npos;
}

// Answers every query at once, except those naming "hang" (or, for a
// stream of "hang-later", its first CONTINUE), which it never answers: it
// holds them until the test ends.
class HangingPeer {
 public:
  HangingPeer()
      : peer_([this](int64_t, const std::string& q,
                     const std::vector<std::string>& earlier) -> std::optional<std::string> {
          bool hang = Has(q, "hang") ||
                      (q == "[2]" && !earlier.empty() && Has(earlier.back(), "hang-later"));
          if (hang) {
            while (!done_) std::this_thread::sleep_for(milliseconds(5));
            return std::nullopt;
          }
          if (Has(q, "hang-later")) return R"({"t":3,"r":[1],"n":[]})";
          if (q == "[3]") return R"({"t":2,"r":[],"n":[]})";
          return R"({"t":1,"r":[7]})";
        }) {}
  ~HangingPeer() { done_ = true; }

  MockPeer& peer() { return peer_; }

 private:
  std::atomic<bool> done_{false};
  MockPeer peer_;  // after done_: its threads end before done_ goes away
};

PoolOptions Options(std::vector<uint16_t> ports, size_t max_idle = 10) {
  PoolOptions o;
  o.addresses.clear();
  for (uint16_t p : ports) o.addresses.push_back(Address{"127.0.0.1", p});
  o.database = "plexora";
  o.max_idle = max_idle;
  o.timeouts.connect = kShort;
  o.timeouts.query = kShort;
  return o;
}

// A generous bound, only so that a hang shows as a failure rather than as a
// suite that never ends.
void ExpectBounded(Clock::time_point start) {
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST(Deadlines, AServerThatAcceptsAndNeverAnswersFailsTheOpen) {
  SilentPeer silent;
  auto start = Clock::now();
  auto pool = Pool::Open(Options({silent.port()}));
  ExpectBounded(start);
  ASSERT_FALSE(pool.ok());
  EXPECT_EQ(pool.error().code(), ErrorCode::kUnavailable);
  EXPECT_EQ(pool.error().message(), "handshake with 127.0.0.1:" + std::to_string(silent.port()) +
                                        ": read from the database server: no answer within 0.2 s");
}

TEST(Deadlines, AQueryWithoutAnAnswerFailsAndItsConnectionIsDropped) {
  struct Case {
    const char* name;
    const char* table;  // what the hanging query reads
  };
  for (const Case& c : {Case{"at the start", "hang"}, Case{"at a continue", "hang-later"}}) {
    SCOPED_TRACE(c.name);
    HangingPeer hanging;
    auto pool = Pool::Open(Options({hanging.peer().port()}));
    ASSERT_TRUE(pool.ok()) << pool.error().message();
    auto start = Clock::now();
    auto all = (*pool)->RunAtom(Table(c.table));
    ExpectBounded(start);
    ASSERT_FALSE(all.ok());
    EXPECT_EQ(all.error().code(), ErrorCode::kUnavailable);
    EXPECT_EQ(all.error().message(), "read from the database server: no answer within 0.2 s");
    Pool::Stats s = (*pool)->stats();
    EXPECT_EQ(s.open, 0u);
    EXPECT_EQ(s.idle, 0u);

    // The next query gets a connection of its own, and its answer.
    auto next = (*pool)->RunAtom(Table("t"));
    ASSERT_TRUE(next.ok()) << next.error().message();
    EXPECT_EQ(*next, boost::json::value(7));
    EXPECT_EQ((*pool)->stats().opened, 2u);
  }
}

TEST(Deadlines, ACursorWhoseNextBatchNeverComesEnds) {
  HangingPeer hanging;
  auto pool = Pool::Open(Options({hanging.peer().port()}));
  ASSERT_TRUE(pool.ok()) << pool.error().message();
  auto cursor = (*pool)->Run(Table("hang-later"));
  ASSERT_TRUE(cursor.ok()) << cursor.error().message();
  ASSERT_TRUE(cursor->Valid());
  auto start = Clock::now();
  cursor->Next();  // asks for the next batch, which never comes
  ExpectBounded(start);
  EXPECT_FALSE(cursor->Valid());
  ASSERT_FALSE(cursor->status().ok());
  EXPECT_EQ(cursor->status().error().code(), ErrorCode::kUnavailable);
  EXPECT_EQ((*pool)->stats().open, 0u);
}

TEST(Addresses, NewConnectionsGoToTheFirstThatAnswersAfterTheLastThatFailed) {
  // The first address refuses every handshake; the second serves until it
  // goes away; the third serves from then on.
  MockPeer refusing([](int64_t, const std::string&,
                       const std::vector<std::string>&) { return std::optional<std::string>(); },
                    std::string("ERROR: not today\n\0", 18));
  auto second = std::make_unique<HangingPeer>();
  HangingPeer third;
  // No idle connections: every query opens one, so each shows the rule.
  auto pool = Pool::Open(Options({refusing.port(), second->peer().port(), third.peer().port()}, 0));
  ASSERT_TRUE(pool.ok()) << pool.error().message();
  EXPECT_EQ(refusing.accepted(), 1);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*pool)->RunAtom(Table("t")).ok());
  EXPECT_EQ(second->peer().accepted(), 4);  // the probe and the three queries
  EXPECT_EQ(refusing.accepted(), 1);        // not asked again
  EXPECT_EQ(third.peer().accepted(), 0);

  second.reset();  // its port now refuses connections
  for (int i = 0; i < 3; ++i) {
    auto r = (*pool)->RunAtom(Table("t"));
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  EXPECT_EQ(third.peer().accepted(), 3);
  EXPECT_EQ(refusing.accepted(), 1);
}

TEST(Addresses, TheOpenFailsOnlyWhenNoAddressAnswers) {
  SilentPeer silent;
  MockPeer refusing([](int64_t, const std::string&,
                       const std::vector<std::string>&) { return std::optional<std::string>(); },
                    std::string("ERROR: not today\n\0", 18));
  auto pool = Pool::Open(Options({silent.port(), refusing.port()}));
  ASSERT_FALSE(pool.ok());
  EXPECT_EQ(pool.error().code(), ErrorCode::kUnavailable);
  const std::string& m = pool.error().message();
  EXPECT_EQ(m.rfind("no database server answered: handshake with 127.0.0.1:" +
                        std::to_string(silent.port()),
                    0),
            0u)
      << m;
  EXPECT_NE(m.find("; handshake refused: ERROR: not today"), std::string::npos) << m;

  HangingPeer serving;
  pool = Pool::Open(Options({silent.port(), refusing.port(), serving.peer().port()}));
  ASSERT_TRUE(pool.ok()) << pool.error().message();
  EXPECT_TRUE((*pool)->RunAtom(Table("t")).ok());
}

}  // namespace
}  // namespace plexora::reql
