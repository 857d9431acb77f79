// Ranking of a text query over every stored vector of a large library: `rank_candidates` (the
// work of one query once its vector is cached) over 100,000 and 1,000,000 random 768-component
// unit vectors stored as the index stores them, all of them candidates, beside
// - the same ranking with every candidate scored exactly (the reference it must equal), and
// - a brute-force baseline on the same data: one contiguous int8 matrix, integer dot products
//   with the query in int8, a partial sort of the best 300.
// Goals: 100,000 under 30 ms and 1,000,000 under 200 ms per query, each within 3× of the
// baseline. Each case runs once untimed first: a library's queries follow one another over an
// index that stays loaded, and the first touch of fresh pages is a cost of loading, not of a
// query. The fixture reports the bytes per stored vector of the index (heap bytes and the
// index's own mapped blocks in use after filling it, divided by the count). Real time and CPU
// time are both reported; the load average at start is in the context.
//
//   build/bench/bench/ai/semantic_rank_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ai/semantic_index.hpp"
#include "ai/semantic_ranker.hpp"
#include "clip-embed-testing/random_vectors.hpp"
#include "clip-embed/vector.hpp"

namespace {

using namespace kz;
namespace vec = clip_embed::vector;
constexpr size_t kDim = 768;
constexpr size_t kTop = 300;

std::vector<float> unit_vector(std::mt19937_64& rng) { return clip_embed::testing::random_unit_vector(rng, kDim); }

std::string hash_of(size_t i) {
  // Content hashes are 64 hexadecimal characters.
  char buf[65];
  std::snprintf(buf, sizeof buf, "%064llx", static_cast<unsigned long long>(i) * 0x9E3779B97F4A7C15ull);
  return buf;
}

// Bytes in use: the heap's small blocks, the large ones malloc maps on their own, and the
// index's own mapped blocks.
size_t heap_in_use() {
  const auto m = mallinfo2();
  return m.uordblks + m.hblkhd + ai::large_bytes_in_use();
}

struct Fixture {
  ai::SemanticIndex index;
  std::vector<std::string> candidates;
  std::vector<int8_t> matrix;  // the baseline's rows
  std::vector<float> query;
  double bytes_per_vector = 0.0;
};

Fixture& fixture(size_t n) {
  static std::map<size_t, std::unique_ptr<Fixture>> made;
  auto& slot = made[n];
  if (slot) return *slot;
  slot = std::make_unique<Fixture>();
  Fixture& f = *slot;
  std::mt19937_64 rng(n);
  f.query = unit_vector(rng);
  f.candidates.reserve(n);
  f.matrix.resize(n * kDim);
  std::vector<std::array<uint8_t, 4>> scales(n);
  for (size_t i = 0; i < n; ++i) {
    const auto blob = vec::quantize_vector(unit_vector(rng));
    std::copy(blob.begin(), blob.begin() + 4, scales[i].begin());
    std::copy(blob.begin() + 4, blob.end(), reinterpret_cast<uint8_t*>(f.matrix.data() + i * kDim));
    f.candidates.push_back(hash_of(i));
  }
  // Everything the index holds is allocated between these two counts: its keys, blobs and map.
  const size_t heap_before = heap_in_use();
  {
    std::unordered_map<std::string, ai::SemanticIndex::Blob> contents;
    contents.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      ai::SemanticIndex::Blob blob(scales[i].begin(), scales[i].end());
      const auto* row = reinterpret_cast<const uint8_t*>(f.matrix.data() + i * kDim);
      blob.insert(blob.end(), row, row + kDim);
      contents.emplace(f.candidates[i], std::move(blob));
    }
    f.index.store_if_unloaded(std::move(contents), {});
  }
  const size_t heap_after = heap_in_use();
  f.bytes_per_vector = static_cast<double>(heap_after - heap_before) / static_cast<double>(n);
  return f;
}

void add_context() {
  std::ifstream in("/proc/loadavg");
  std::string load;
  std::getline(in, load);
  benchmark::AddCustomContext("loadavg at start", load);
}

void BM_RankText(benchmark::State& state) {
  Fixture& f = fixture(static_cast<size_t>(state.range(0)));
  {
    auto locked = f.index.lock();
    benchmark::DoNotOptimize(ai::rank_candidates(locked, f.query, ai::kTextRanking, f.candidates));
  }
  size_t kept = 0;
  for (auto _ : state) {
    auto locked = f.index.lock();
    auto ranked = ai::rank_candidates(locked, f.query, ai::kTextRanking, f.candidates);
    kept = ranked.size();
    benchmark::DoNotOptimize(ranked);
  }
  state.counters["kept"] = static_cast<double>(kept);
  state.counters["resident_bytes_per_vector"] = f.bytes_per_vector;
}

void BM_RankTextExactly(benchmark::State& state) {
  Fixture& f = fixture(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto locked = f.index.lock();
    auto ranked = ai::rank_candidates_exactly(locked, f.query, ai::kTextRanking, f.candidates);
    benchmark::DoNotOptimize(ranked);
  }
  auto locked = f.index.lock();
  if (ai::rank_candidates_exactly(locked, f.query, ai::kTextRanking, f.candidates) !=
      ai::rank_candidates(locked, f.query, ai::kTextRanking, f.candidates)) {
    state.SkipWithError("the quick ranking differs from the exact one");
  }
}

void BM_BruteForceBaseline(benchmark::State& state) {
  Fixture& f = fixture(static_cast<size_t>(state.range(0)));
  const size_t n = f.candidates.size();
  // The query in int8 as well, as a brute-force search over an int8 matrix would hold it.
  const auto q_blob = vec::quantize_vector(f.query);
  std::vector<int8_t> q(kDim);
  std::copy(q_blob.begin() + 4, q_blob.end(), reinterpret_cast<uint8_t*>(q.data()));
  std::vector<std::pair<int32_t, uint32_t>> scores(n);
  auto run = [&] {
    for (size_t r = 0; r < n; ++r) {
      const int8_t* row = f.matrix.data() + r * kDim;
      int32_t s = 0;
      for (size_t i = 0; i < kDim; ++i) s += static_cast<int32_t>(q[i]) * static_cast<int32_t>(row[i]);
      scores[r] = {s, static_cast<uint32_t>(r)};
    }
    std::partial_sort(scores.begin(), scores.begin() + static_cast<ptrdiff_t>(std::min(kTop, n)), scores.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first; });
    benchmark::DoNotOptimize(scores.data());
  };
  run();
  for (auto _ : state) run();
}

}  // namespace

BENCHMARK(BM_RankText)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_RankTextExactly)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_BruteForceBaseline)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  add_context();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
