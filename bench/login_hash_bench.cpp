// The cost of one password hash and one verification (argon2id at the
// settings the account endpoints use), and the memory a hash takes: the
// growth of the process's peak resident set over its first hash.
//
//   build/bench/login_hash_bench
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "auth/password.h"

namespace {

namespace password = plexora::auth::password;

// VmHWM of this process in KiB: its peak resident set so far.
long PeakRssKib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmHWM:") {
      status >> value;
      return value;
    }
    status.ignore(1 << 16, '\n');
  }
  return 0;
}

void BM_Hash(benchmark::State& state) {
  for (auto _ : state) {
    auto h = password::Hash("correct horse battery staple");
    benchmark::DoNotOptimize(h);
  }
  state.counters["MiB_per_hash"] = static_cast<double>(password::kMemLimit >> 20);
  state.counters["max_at_once"] = static_cast<double>(password::MaxConcurrentHashes());
}

void BM_Verify(benchmark::State& state) {
  auto h = password::Hash("correct horse battery staple");
  for (auto _ : state) {
    bool ok = password::Verify(*h, "correct horse battery staple");
    benchmark::DoNotOptimize(ok);
  }
}

// Runs first (registered first), in a process that has hashed nothing yet.
void BM_FirstHashPeakRss(benchmark::State& state) {
  long before = PeakRssKib();
  for (auto _ : state) {
    auto h = password::Hash("first");
    benchmark::DoNotOptimize(h);
  }
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(PeakRssKib() - before) / 1024.0;
}

}  // namespace

BENCHMARK(BM_FirstHashPeakRss)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hash)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Verify)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_MAIN();
