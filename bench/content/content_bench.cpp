// Content identity at volume: 10,000 small JPEGs (20-100 KiB) probed and saved as reference
// copies in batches of 500 per transaction (goal at least 3,000 files/s with a warm cache) and
// adopted into the content store; the probe's SHA-256 beside `sha256sum` on the same bytes (the
// small files and one 1 GiB file on tmpfs; goal: at least sha256sum's MB/s); and the poster
// thumbnail of a 24-megapixel JPEG and of a 4K PNG.
//
//   build/bench/bin/content_bench [--items=N]
#include <benchmark/benchmark.h>

#include "bench_support.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "e2e-core-testing/app_config.hpp"
#include "media_lib/content/file_mapping.hpp"
#include "media_lib/content/file_probe.hpp"
#include "media_lib/database.hpp"
#include "platform/image_scaler.hpp"

namespace {

using namespace kz;
using namespace kz::media_lib;
namespace fs = std::filesystem;
using kz::bench::must;

size_t g_items = 10'000;
fs::path g_dir;
fs::path g_shm;

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::cerr << "fixture command failed: " << command << "\n";
    std::exit(1);
  }
}

// A few dozen distinct JPEGs from ffmpeg, each copied with a unique trailer after its end
// marker, so every file has its own hash and the decoders still read it.
const std::vector<fs::path>& small_files() {
  static const std::vector<fs::path> files = [] {
    const fs::path seeds = g_dir / "seeds";
    const fs::path out = g_dir / "jpegs";
    fs::create_directories(seeds);
    fs::create_directories(out);
    constexpr int kSeeds = 24;
    for (int i = 0; i < kSeeds; ++i) {
      // Noise keeps the files between about 20 and 100 KiB.
      run(fmt::format("ffmpeg -loglevel error -y -f lavfi -i testsrc2=s=640x480 -vf noise=alls={}:allf=t "
                      "-frames:v 1 -q:v {} '{}'",
                      6 + i % 8, 2 + i % 6, (seeds / fmt::format("s{}.jpg", i)).string()));
    }
    std::vector<std::string> seed_bytes;
    for (int i = 0; i < kSeeds; ++i) {
      std::ifstream in(seeds / fmt::format("s{}.jpg", i), std::ios::binary);
      seed_bytes.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::vector<fs::path> paths;
    paths.reserve(g_items);
    for (size_t n = 0; n < g_items; ++n) {
      const fs::path p = out / fmt::format("d{:03}", n / 1000) / fmt::format("IMG_{:05}.jpg", n);
      fs::create_directories(p.parent_path());
      std::ofstream f(p, std::ios::binary);
      f << seed_bytes[n % kSeeds] << fmt::format("trailer-{:016}", n);
      paths.push_back(p);
    }
    return paths;
  }();
  return files;
}

uint64_t total_bytes(const std::vector<fs::path>& files) {
  uint64_t sum = 0;
  for (const auto& f : files) sum += fs::file_size(f);
  return sum;
}

// One database for the run (a process runs as one installation); every round catalogues into a
// library of its own, so nothing it saves is already known.
Database& database() {
  static const std::shared_ptr<Database> db = [] {
    const DatabaseSetup setup{g_dir / "data.db", g_dir / "installation.json", true,
                              "2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe"};
    auto opened = setup_database(setup);
    if (!opened) {
      std::cerr << opened.error() << "\n";
      std::exit(1);
    }
    return *opened;
  }();
  return *db;
}

// Probe (or adopt) and save every small file, 500 per transaction.
void catalogue(benchmark::State& state, bool managed) {
  const auto& files = small_files();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Database& db = database();
    const std::string library = fmt::format("bench-{}-{}", managed, round);
    const fs::path store = g_dir / fmt::format("store-{}-{}", managed, round++);
    state.ResumeTiming();
    for (size_t start = 0; start < files.size(); start += 500) {
      std::vector<FileMapping> batch;
      for (size_t i = start; i < std::min(files.size(), start + 500); ++i) {
        auto m = adopt_file(files[i], managed, store, {});
        if (!m) {
          state.SkipWithError(m.error().message.c_str());
          return;
        }
        batch.push_back(std::move(*m));
      }
      must(db.transaction([&](sqlite::Connection& c) -> sqlite::Result<void> {
             for (const auto& m : batch) {
               auto saved = save_file_mapping(c, m, library);
               if (!saved) return std::unexpected(saved.error());
             }
             return {};
           }),
           "save_file_mapping");
    }
  }
  state.counters["files_per_s"] =
      benchmark::Counter(double(files.size()) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_ProbeAndSaveReferenceCopies(benchmark::State& state) { catalogue(state, false); }
void BM_AdoptIntoContentStore(benchmark::State& state) { catalogue(state, true); }

// MB/s of the probe's hashing (the probe of a file with nothing to decode is its hash) and of
// sha256sum over the same bytes, one after the other in the same run.
void hash_side_by_side(benchmark::State& state, const std::vector<fs::path>& files, const std::string& listing) {
  const double mb = double(total_bytes(files)) / 1e6;
  double ours_s = 0, theirs_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& f : files) {
      auto m = probe_new_file(f, {});
      if (!m || !m->content_hash) {
        state.SkipWithError("probe failed");
        return;
      }
    }
    auto t1 = std::chrono::steady_clock::now();
    run("xargs -0 -a '" + listing + "' sha256sum > /dev/null");
    auto t2 = std::chrono::steady_clock::now();
    ours_s += std::chrono::duration<double>(t1 - t0).count();
    theirs_s += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["ours_MB_per_s"] = mb * double(state.iterations()) / ours_s;
  state.counters["sha256sum_MB_per_s"] = mb * double(state.iterations()) / theirs_s;
}

std::string write_listing(const std::vector<fs::path>& files, const std::string& name) {
  const fs::path p = g_dir / name;
  std::ofstream out(p, std::ios::binary);
  for (const auto& f : files) out << f.string() << '\0';
  return p.string();
}

void BM_HashSmallFiles(benchmark::State& state) {
  const auto& files = small_files();
  static const std::string listing = write_listing(files, "small.list");
  hash_side_by_side(state, files, listing);
}

void BM_HashOneGiBOnTmpfs(benchmark::State& state) {
  static const std::vector<fs::path> big = [] {
    const fs::path p = g_shm / "one-gib.bin";
    std::ofstream out(p, std::ios::binary);
    std::mt19937_64 rng(7);
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    for (int i = 0; i < 1024; ++i) {
      for (auto& w : block) w = rng();
      out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * sizeof(uint64_t)));
    }
    return std::vector<fs::path>{p};
  }();
  static const std::string listing = write_listing(big, "big.list");
  hash_side_by_side(state, big, listing);
}

void thumbnail(benchmark::State& state, const fs::path& source) {
  const fs::path out = g_dir / "thumb.jpg";
  for (auto _ : state) {
    if (!platform::scale_image_to_jpeg(source, out, 1024)) {
      state.SkipWithError("scaling failed");
      return;
    }
  }
}

void BM_Thumbnail24MegapixelJpeg(benchmark::State& state) {
  static const fs::path p = [] {
    const fs::path f = g_dir / "24mp.jpg";
    run("ffmpeg -loglevel error -y -f lavfi -i testsrc2=s=6000x4000 -frames:v 1 -q:v 3 '" + f.string() + "'");
    return f;
  }();
  thumbnail(state, p);
}

void BM_Thumbnail4KPng(benchmark::State& state) {
  static const fs::path p = [] {
    const fs::path f = g_dir / "4k.png";
    run("ffmpeg -loglevel error -y -f lavfi -i testsrc2=s=3840x2160 -frames:v 1 '" + f.string() + "'");
    return f;
  }();
  thumbnail(state, p);
}

BENCHMARK(BM_ProbeAndSaveReferenceCopies)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_AdoptIntoContentStore)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_HashSmallFiles)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_HashOneGiBOnTmpfs)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Thumbnail24MegapixelJpeg)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Thumbnail4KPng)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  auto args = kz::bench::take_items_flag(argc, argv, g_items);
  int rest = int(args.size());
  benchmark::Initialize(&rest, args.data());
  kz::e2e_core::testing::install_app_config();
  char tmpl[] = "/tmp/kz-content-bench-XXXXXX";
  char shm_tmpl[] = "/dev/shm/kz-content-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  g_dir = tmpl;
  g_shm = fs::exists("/dev/shm") && mkdtemp(shm_tmpl) ? fs::path(shm_tmpl) : g_dir;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(g_dir);
  if (g_shm != g_dir) fs::remove_all(g_shm);
  return 0;
}
