// Images per second through `embed_content`, the index worker's step for one image: decode of
// the stored 1024-pixel JPEG thumbnail, resize to 224 × 224, tensor, the image tower, unit
// vector. The tower here is the tests' tiny one (a mean and an 8 × 3 matrix), so the figure is
// the work around the model (goal: under 15 ms per image per thread). Run with 1 and 4 threads
// side by side, each with its own encoder, as the worker would with its own session.
//
//   build/bench/bench/ai/semantic_embed_bench [--items=N]
#include <benchmark/benchmark.h>

#include "bench_support.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "ai/semantic_dao.hpp"
#include "ai/semantic_worker.hpp"
#include "clip-embed/encoder.hpp"
#include "media_lib/database.hpp"
#include "onnx-support/onnx.hpp"

namespace {

using namespace kz;
namespace fs = std::filesystem;

size_t g_items = 64;
fs::path g_dir;
// The library the step reads a copy from when a thumbnail cannot be read: none is needed here
// (every thumbnail exists), but the step takes the library it would open a copy through.
std::shared_ptr<media_lib::Database> g_db;

constexpr const char* kKey = "2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe";

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::cerr << "fixture command failed: " << command << "\n";
    std::exit(1);
  }
}

// Camera-like 1024 × 768 thumbnails with detail (noise over a gradient), as the thumbnail queue
// writes them.
void make_thumbnails() {
  g_dir = fs::temp_directory_path() / ("kz-embed-bench-" + std::to_string(::getpid()));
  fs::create_directories(g_dir / "thumbs" / "t");
  fs::create_directories(g_dir / "work");
  run(fmt::format(
      "ffmpeg -hide_banner -loglevel error -y -f lavfi -i 'gradients=s=1024x768:n=4:seed=3,noise=alls=30:allf=t' "
      "-frames:v {} -q:v 3 '{}/thumbs/t/%d.jpg'",
      g_items, g_dir.string()));
  auto db = media_lib::setup_database({g_dir / "data.db", g_dir / "installation.json", true, kKey});
  if (!db) {
    std::cerr << db.error() << "\n";
    std::exit(1);
  }
  g_db = *db;
}

std::vector<ai::ContentCandidate> candidates() {
  std::vector<ai::ContentCandidate> out;
  for (size_t i = 1; i <= g_items; ++i) {
    out.push_back({fmt::format("{:064x}", i), "/nonexistent", 1, fmt::format("t/{}.jpg", i)});
  }
  return out;
}

void BM_EmbedContent(benchmark::State& state) {
  const size_t threads = static_cast<size_t>(state.range(0));
  const auto items = candidates();
  std::vector<clip_embed::ImageEncoder> encoders;
  for (size_t t = 0; t < threads; ++t) {
    auto e = clip_embed::ImageEncoder::load(fs::path(KZ_TINY_TOWERS) / "vision.onnx", 1);
    if (!e) {
      state.SkipWithError(e.error().text().c_str());
      return;
    }
    encoders.push_back(std::move(*e));
  }
  std::atomic<size_t> failures{0};
  for (auto _ : state) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        for (size_t i; (i = next.fetch_add(1)) < items.size();) {
          auto v = ai::embed_content(items[i], *g_db, g_dir / "thumbs", g_dir / "work", encoders[t]);
          if (!v) failures.fetch_add(1);
        }
      });
    }
    for (auto& th : pool) th.join();
  }
  if (failures.load()) state.SkipWithError("an image could not be embedded");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * items.size()));
  state.counters["ms_per_image_per_thread"] = benchmark::Counter(
      static_cast<double>(state.iterations() * items.size()) / static_cast<double>(threads),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_EmbedContent)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

int main(int argc, char** argv) {
  auto args = kz::bench::take_items_flag(argc, argv, g_items);
  int rest = static_cast<int>(args.size());
  benchmark::Initialize(&rest, args.data());
  if (auto loaded = onnx_support::init(fs::path(KZ_PRIVATE_LIB_DIR) / "libonnxruntime.so"); !loaded) {
    std::cerr << loaded.error() << "\n";
    return 1;
  }
  {
    std::ifstream in("/proc/loadavg");
    std::string load;
    std::getline(in, load);
    benchmark::AddCustomContext("loadavg at start", load);
  }
  make_thumbnails();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_db.reset();
  fs::remove_all(g_dir);
  return 0;
}
