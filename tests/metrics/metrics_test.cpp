// The counting primitives and the tables the metrics page is built from.
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace plexora::metrics {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The loop runs one past the last bound because the final bucket, +Inf, has no bound of its own.
// With the last finite bound at index 13, that bucket is 14. Buckets hold their own counts and are
// not cumulative, so the sum equals the number of observations.
uint64_t Total(const Histogram& h) {
  uint64_t n = 0;
  for (size_t i = 0; i <= Histogram::kBoundsNs.size(); ++i) n += h.bucket(i);
  return n;
}

// Bounds are inclusive at the top: 500,000 ns still falls in bucket 0, and one nanosecond more
// goes to bucket 1.
TEST(Histogram, EachObservationLandsInTheFirstBucketWhoseBoundHoldsIt) {
  struct {
    nanoseconds d;
    size_t bucket;
  } cases[] = {
      {nanoseconds(0), 0},
      {nanoseconds(-5), 0},    // a clock step backwards counts as nothing
      {microseconds(500), 0},  // a bound belongs to its own bucket (le)
      {nanoseconds(500'001), 1},
      {milliseconds(1), 1},
      {milliseconds(7), 4},                // (5ms, 10ms]
      {seconds(10), 13},                   // the last finite bound
      {seconds(10) + nanoseconds(1), 14},  // +Inf
      {seconds(3600), 14},
  };
  // A fresh histogram for each case lets a total of 1 prove that no other bucket was touched.
  for (const auto& c : cases) {
    Histogram h;
    h.Observe(c.d);
    EXPECT_EQ(h.bucket(c.bucket), 1u) << c.d.count() << "ns";
    EXPECT_EQ(Total(h), 1u) << c.d.count() << "ns";
  }
  // The sum is kept in nanoseconds, apart from the buckets: 2 ms and 3 ms give 5,000,000.
  Histogram sum;
  sum.Observe(milliseconds(2));
  sum.Observe(milliseconds(3));
  EXPECT_EQ(sum.sum_ns(), 5'000'000u);
}

// Eight threads times 10,000 rounds must give exactly 80,000; an update lost between threads would
// leave less. The modulo spreads durations from 0 to 2,999 microseconds, so the threads meet in
// several buckets.
TEST(Histogram, ConcurrentObservationsAreAllCounted) {
  Histogram h;
  Counter c;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        h.Observe(microseconds(i % 3000));
        c.Inc();
      }
    });
  }
  // All writers must have finished before the totals are read, or the counts could still be
  // growing.
  for (auto& t : threads) t.join();
  EXPECT_EQ(Total(h), 80000u);
  EXPECT_EQ(c.value(), 80000u);
}

// An empty pattern means no route matched, and a pattern the lookup does not know falls into
// "other". A new route therefore needs a mapping of its own, or its requests are counted there.
TEST(RouteGroups, EveryRouteOfTheTableHasItsGroup) {
  struct {
    const char* pattern;
    const char* group;
  } cases[] = {
      {"/public/*filepath", "static"},
      {"/app/*filepath", "static"},
      {"/img/*filepath", "static"},
      {"/", "index"},
      {"/dashboard/*_", "index"},
      {"/api/dashboards/:id", "dashboards"},
      {"/api/search/", "dashboards"},
      {"/api/dashboard", "dashboards"},
      {"/login/*_", "login"},
      {"/login", "login"},
      {"/logout", "login"},
      {"/register/*_", "register"},
      {"/api/register/user", "register"},
      {"/api/render", "render"},
      {"/api/health", "health"},
      {"/metrics", "metrics"},
      {"", "unmatched"},
      {"/api/something/new", "other"},
      // A pattern, not a path: a path that happens to match a route's
      // text is not looked up.
      {"/api/dashboards/7", "other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RouteGroupName(RouteGroupOf(c.pattern)), c.group) << c.pattern;
  }
}

// The second index is the first digit of the status less one: 204 counts in slot 1, 404 in slot 3
// and 503 in slot 4. Latency is kept per group without the status, so the three dashboard requests
// of 3 ms share one histogram with a sum of 9 ms.
TEST(HttpFigures, ServedCountsByGroupAndStatusClass) {
  HttpFigures f;
  f.Served("/api/search/", 200, milliseconds(3));
  f.Served("/api/search/", 204, milliseconds(3));
  f.Served("/api/search/", 503, milliseconds(3));
  f.Served("", 301, milliseconds(1));
  f.Served("", 404, milliseconds(1));
  f.Served("/api/render", 999, milliseconds(1));  // out of range: a server fault
  const size_t dash = static_cast<size_t>(RouteGroup::kDashboards);
  const size_t none = static_cast<size_t>(RouteGroup::kUnmatched);
  const size_t render = static_cast<size_t>(RouteGroup::kRender);
  EXPECT_EQ(f.requests[dash][1].value(), 2u);
  EXPECT_EQ(f.requests[dash][4].value(), 1u);
  EXPECT_EQ(f.requests[none][2].value(), 1u);
  EXPECT_EQ(f.requests[none][3].value(), 1u);
  EXPECT_EQ(f.requests[render][4].value(), 1u);
  EXPECT_EQ(Total(f.latency[dash]), 3u);
  EXPECT_EQ(f.latency[dash].sum_ns(), 9'000'000u);
}

// Held raises the gauge when made and lowers it once, at End or at destruction, whichever comes
// first.
TEST(Gauges, HeldAndTimedGiveBackWhatTheyTook) {
  Gauge g;
  Histogram h;
  {
    Held a(g);
    Held b(g);
    EXPECT_EQ(g.value(), 2);
    b.End();
    b.End();  // once only
    EXPECT_EQ(g.value(), 1);
    // Moving hands over the duty to give back. If the emptied holder also lowered the gauge, it
    // would end at -1 after this block instead of 0.
    Held moved(std::move(a));
    EXPECT_EQ(g.value(), 1);
  }
  EXPECT_EQ(g.value(), 0);
  {
    // Timed holds the gauge in the same way, but records its duration when it goes out of scope,
    // so the histogram is still empty inside the block.
    Timed t(g, h);
    EXPECT_EQ(g.value(), 1);
    EXPECT_EQ(Total(h), 0u);
  }
  EXPECT_EQ(g.value(), 0);
  EXPECT_EQ(Total(h), 1u);
}

// Wrapping the job counts it as waiting at once. Calling it moves the count to running before the
// body starts and clears it when the body returns.
TEST(CountedRun, WaitsUntilItRunsAndRunsWhileItRuns) {
  Gauge waiting, running;
  // The gauges hold 0 or 1 in this test, so -1 would show that the body did not run.
  int64_t seen_waiting = -1, seen_running = -1;
  auto job = CountedRun(waiting, running, [&] {
    seen_waiting = waiting.value();
    seen_running = running.value();
    return 42;
  });
  EXPECT_EQ(waiting.value(), 1);
  EXPECT_EQ(running.value(), 0);
  // The move must carry the waiting count along, neither adding a second nor dropping the first.
  auto moved = std::move(job);  // as a thread pool takes it
  EXPECT_EQ(waiting.value(), 1);
  EXPECT_EQ(moved(), 42);
  EXPECT_EQ(seen_waiting, 0);
  EXPECT_EQ(seen_running, 1);
  EXPECT_EQ(running.value(), 0);
  {
    // A job dropped unrun stops waiting too.
    auto dropped = CountedRun(waiting, running, [] {});
    EXPECT_EQ(waiting.value(), 1);
  }
  EXPECT_EQ(waiting.value(), 0);
}

// Failed returns its second argument unchanged, so a caller can count an error and pass it on in
// one expression.
TEST(DbFigures, FailedCountsByKindAndHandsTheErrorBack) {
  DbFigures db;
  const int e = db.Failed(DbError::kExchange, 7);
  EXPECT_EQ(e, 7);
  db.Failed(DbError::kExchange, 1);
  db.Failed(DbError::kServer, 1);
  EXPECT_EQ(db.errors[static_cast<size_t>(DbError::kConnect)].value(), 0u);
  EXPECT_EQ(db.errors[static_cast<size_t>(DbError::kExchange)].value(), 2u);
  EXPECT_EQ(db.errors[static_cast<size_t>(DbError::kServer)].value(), 1u);
  EXPECT_EQ(DbErrorName(DbError::kConnect), "connect");
  EXPECT_EQ(DbErrorName(DbError::kExchange), "exchange");
  EXPECT_EQ(DbErrorName(DbError::kServer), "server");
}

TEST(DbFigures, ConnectionsComeFromThePoolWhileItLives) {
  // Stands in for a connection pool; a stats() call giving open and idle is the shape the sampler
  // needs.
  struct FakePool {
    struct Stats {
      size_t open, idle;
    };
    Stats stats() const { return {3, 2}; }
  };
  DbFigures& db = Db();
  auto pool = std::make_shared<FakePool>();
  // The figures get a weak pointer, so sampling does not keep the pool alive.
  db.SampleConnectionsOf(std::weak_ptr<FakePool>(pool));
  DbFigures::Connections c;
  ASSERT_TRUE(db.SampleConnections(&c));
  EXPECT_EQ(c.open, 3);
  EXPECT_EQ(c.idle, 2);
  // With the last owner gone, sampling still succeeds but reports zeros rather than the pool's
  // last numbers.
  pool.reset();
  ASSERT_TRUE(db.SampleConnections(&c));
  EXPECT_EQ(c.open, 0);
  EXPECT_EQ(c.idle, 0);
}

}  // namespace
}  // namespace plexora::metrics
