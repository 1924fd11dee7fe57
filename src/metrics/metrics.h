// The process's operational figures: plain atomic counters, gauges and
// histograms that any library may bump on its hot path (relaxed atomics, no
// lock, no allocation), read only when /metrics is scraped. How they are
// named and printed is the serving side's business; this folder only counts.
//
//   metrics::Http().in_flight.Add(1);
//   metrics::Render().killed.Inc();
//   { auto q = metrics::Db().Query(); ... }  // running while it lives, then timed
//
// Thread safety: every member may be used from any thread at once. The
// figures are process-wide and live as long as the process.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

namespace plexora::metrics {

// Off only in a build that measures what counting costs (PLEXORA_METRICS=OFF):
// every bump is then compiled away and the page shows zeros.
#ifdef PLEXORA_METRICS_OFF
inline constexpr bool kCounting = false;
#else
inline constexpr bool kCounting = true;
#endif

class Counter {
 public:
  void Inc(uint64_t n = 1) {
    if constexpr (kCounting) v_.fetch_add(n, std::memory_order_relaxed);
  }
  uint64_t value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

class Gauge {
 public:
  void Add(int64_t n) {
    if constexpr (kCounting) v_.fetch_add(n, std::memory_order_relaxed);
  }
  void Set(int64_t n) { v_.store(n, std::memory_order_relaxed); }
  int64_t value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

// Durations in fixed buckets, from half a millisecond to ten seconds: wide
// enough for a static file and for a render at its time limit alike.
class Histogram {
 public:
  static constexpr std::array<int64_t, 14> kBoundsNs = {
      500'000,       1'000'000,     2'500'000,     5'000'000,     10'000'000,
      25'000'000,    50'000'000,    100'000'000,   250'000'000,   500'000'000,
      1'000'000'000, 2'500'000'000, 5'000'000'000, 10'000'000'000};

  void Observe(std::chrono::nanoseconds d) {
    if constexpr (!kCounting) return;
    const int64_t ns = d.count() < 0 ? 0 : d.count();
    size_t i = 0;
    while (i < kBoundsNs.size() && ns > kBoundsNs[i]) ++i;
    buckets_[i].fetch_add(1, std::memory_order_relaxed);
    sum_ns_.fetch_add(static_cast<uint64_t>(ns), std::memory_order_relaxed);
  }

  // Observations in bucket i alone (not cumulative); the last is above
  // every bound.
  uint64_t bucket(size_t i) const { return buckets_[i].load(std::memory_order_relaxed); }
  uint64_t sum_ns() const { return sum_ns_.load(std::memory_order_relaxed); }

 private:
  std::array<std::atomic<uint64_t>, kBoundsNs.size() + 1> buckets_{};
  std::atomic<uint64_t> sum_ns_{0};
};

// Adds 1 to a gauge while it lives.
class Held {
 public:
  explicit Held(Gauge& g) : g_(&g) { g_->Add(1); }
  Held(Held&& o) noexcept : g_(std::exchange(o.g_, nullptr)) {}
  Held& operator=(Held&&) = delete;
  ~Held() { End(); }
  void End() {
    if (g_ != nullptr) std::exchange(g_, nullptr)->Add(-1);
  }

 private:
  Gauge* g_;
};

// Adds 1 to a gauge while it lives and times its life into a histogram.
class Timed {
 public:
  Timed(Gauge& running, Histogram& h)
      : held_(running), h_(&h), start_(std::chrono::steady_clock::now()) {}
  Timed(Timed&& o) noexcept
      : held_(std::move(o.held_)), h_(std::exchange(o.h_, nullptr)), start_(o.start_) {}
  Timed& operator=(Timed&&) = delete;
  ~Timed() {
    held_.End();
    if (h_ != nullptr) h_->Observe(std::chrono::steady_clock::now() - start_);
  }

 private:
  Held held_;
  Histogram* h_;
  std::chrono::steady_clock::time_point start_;
};

// ---- HTTP.

// The route groups requests are counted by, named by the route pattern
// that served them. "unmatched" covers repairs (redirects) and not-found.
enum class RouteGroup : uint8_t {
  kStatic,
  kIndex,
  kDashboards,
  kLogin,
  kRegister,
  kRender,
  kHealth,
  kMetrics,
  kOther,
  kUnmatched,
  kCount
};
inline constexpr size_t kRouteGroups = static_cast<size_t>(RouteGroup::kCount);
std::string_view RouteGroupName(RouteGroup g);
// The group of a route pattern ("/api/dashboards/:id"); kUnmatched for the
// empty pattern (no route matched), kOther for a pattern not in the table.
RouteGroup RouteGroupOf(std::string_view pattern);

// "1xx" to "5xx"; statuses outside 100-599 count as "5xx".
inline constexpr size_t kStatusClasses = 5;
inline size_t StatusClassOf(unsigned status) {
  return status >= 100 && status < 600 ? status / 100 - 1 : 4;
}

struct HttpFigures {
  Gauge in_flight;
  std::array<std::array<Counter, kStatusClasses>, kRouteGroups> requests;
  std::array<Histogram, kRouteGroups> latency;

  // One request served by the route `pattern` (empty: none matched).
  void Served(std::string_view pattern, unsigned status, std::chrono::nanoseconds took) {
    if constexpr (!kCounting) return;
    const size_t g = static_cast<size_t>(RouteGroupOf(pattern));
    requests[g][StatusClassOf(status)].Inc();
    latency[g].Observe(took);
  }
};
HttpFigures& Http();

// ---- The store's connection pool.

// Kinds of failed queries: no connection could be had ("connect"), the
// connection failed or a deadline passed during the exchange ("exchange"),
// or the server answered with an error ("server").
enum class DbError : uint8_t { kConnect, kExchange, kServer, kCount };
inline constexpr size_t kDbErrorKinds = static_cast<size_t>(DbError::kCount);
std::string_view DbErrorName(DbError k);

struct DbFigures {
  Gauge queries_running;
  Histogram query_latency;
  std::array<Counter, kDbErrorKinds> errors;

  // Running while it lives, then timed.
  Timed Query() { return Timed(queries_running, query_latency); }

  // Counts a failure of `kind` and hands `error` back, for a return.
  template <class E>
  E Failed(DbError kind, E error) {
    errors[static_cast<size_t>(kind)].Inc();
    return error;
  }

  // Connections open and idle, asked of the pool when scraped; the pool
  // sets this once it is open.
  struct Connections {
    int64_t open = 0;
    int64_t idle = 0;
  };
  void SetConnections(std::function<Connections()> sample);
  // The same for a pool with stats() (fields open and idle), for as long as
  // it lives.
  template <class Pool>
  void SampleConnectionsOf(std::weak_ptr<Pool> pool) {
    SetConnections([pool = std::move(pool)] {
      Connections c;
      if (auto p = pool.lock()) {
        auto s = p->stats();
        c.open = static_cast<int64_t>(s.open);
        c.idle = static_cast<int64_t>(s.idle);
      }
      return c;
    });
  }
  bool SampleConnections(Connections* out) const;

 private:
  std::function<Connections()> connections_;
};
DbFigures& Db();

// ---- Renders.

struct RenderFigures {
  Gauge running;
  Gauge waiting;  // for a slot
  Counter refused_busy;
  Counter killed;  // at the time limit
  Histogram duration;

  Timed Run() { return Timed(running, duration); }
};
RenderFigures& Render();

// ---- Password hashes.

struct HashFigures {
  Gauge running;
  Gauge waiting;    // for a hashing thread
  Counter refused;  // logins turned away: the queue was full
  Counter dropped;  // queued hashes whose requester had left
};
HashFigures& Hashing();

// `fn` wrapped so that it counts as waiting from now until it runs and as
// running while it runs (for a closure handed to a thread pool).
template <class Fn>
auto CountedRun(Gauge& waiting, Gauge& running, Fn&& fn) {
  struct Run {
    Held waits;
    Gauge* running;
    std::decay_t<Fn> fn;
    auto operator()() {
      waits.End();
      Held runs(*running);
      return fn();
    }
  };
  return Run{Held(waiting), &running, std::forward<Fn>(fn)};
}

// ---- The log queue.

struct LogFigures {
  Counter full_waits;  // calls that found the queue full and waited
};
LogFigures& Log();

}  // namespace plexora::metrics
