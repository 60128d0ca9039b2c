// What hashing and checking a team account's password costs under the stored parameters
// (password::kStoredCost, meant to lie between 50 and 250 ms on the machine that serves), beside
// lighter and heavier ones for comparison. Each iteration is one hash or one check.

#include <benchmark/benchmark.h>

#include <string>

#include "internal/password/password.h"

namespace {

void BM_HashStored(benchmark::State& state) {
  std::string hash;
  for (auto _ : state) {
    if (!password::Hash("a team member's password", &hash).ok()) state.SkipWithError("hash failed");
    benchmark::DoNotOptimize(hash);
  }
}
BENCHMARK(BM_HashStored)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CheckStored(benchmark::State& state) {
  std::string hash;
  if (!password::Hash("a team member's password", &hash).ok()) state.SkipWithError("hash failed");
  for (auto _ : state) {
    benchmark::DoNotOptimize(password::Matches(hash, "a wrong guess"));
  }
}
BENCHMARK(BM_CheckStored)->Unit(benchmark::kMillisecond)->UseRealTime();

// Passes and MiB of memory around the stored cost.
void BM_HashAtCost(benchmark::State& state) {
  const password::Cost cost = {.passes = static_cast<unsigned long long>(state.range(0)),
                               .memory_bytes = static_cast<std::size_t>(state.range(1)) << 20};
  std::string hash;
  for (auto _ : state) {
    if (!password::Hash("a team member's password", &hash, cost).ok()) {
      state.SkipWithError("hash failed");
    }
  }
}
BENCHMARK(BM_HashAtCost)
    ->ArgNames({"passes", "MiB"})
    ->Args({2, 32})
    ->Args({3, 32})
    ->Args({2, 64})
    ->Args({3, 64})
    ->Args({2, 128})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
