// What one request's counting costs: the bumps the connection makes per
// request (in flight up and down, the route group's status class and
// latency), alone and with every core bumping the same counters at once.
#include <benchmark/benchmark.h>

#include <chrono>

#include "metrics/metrics.h"

namespace {

using namespace plexora;

void BM_RequestBumps(benchmark::State& state) {
  metrics::HttpFigures& http = metrics::Http();
  const auto took = std::chrono::microseconds(180);
  for (auto _ : state) {
    metrics::Held in_flight(http.in_flight);
    http.Served("/public/*filepath", 200, took);
    in_flight.End();
  }
}
BENCHMARK(BM_RequestBumps)->ThreadRange(1, 8)->UseRealTime();

void BM_RouteGroupOf(benchmark::State& state) {
  const char* patterns[] = {"/public/*filepath", "/api/render", "/metrics", ""};
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(metrics::RouteGroupOf(patterns[i++ & 3]));
}
BENCHMARK(BM_RouteGroupOf);

}  // namespace

BENCHMARK_MAIN();
