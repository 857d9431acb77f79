// Installing a large model unit, beside the standard tools doing the same work on the same
// machine in the same run:
//   - a `File` unit downloaded from a loopback server, verified and finalised, beside
//     `curl -o` followed by `sha256sum` of the same file (goal: at most 1.3x their sum);
//   - a tar.gz unit extracted, beside `tar -xzf` (goal: at most 1.3x).
// `--mib=N` sizes the unit (default 1024, i.e. 1 GiB). Wall-clock time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "app-support/cancellation.hpp"
#include "model-store-testing/pack_server.hpp"
#include "model-store-testing/test_units.hpp"
#include "model-store/install.hpp"

namespace {

namespace fs = std::filesystem;
namespace ms = kz::model_store;

// Times two pairs of benchmarks over one payload: install against curl and sha256sum, and
// extraction against tar. These globals carry the size, folder, digest and server into the
// benchmark functions, which take no arguments of their own. So main has to parse the size, make
// the fixtures and start the server, in that order, before it runs them. Deleting the previous
// pass's output is kept outside the timed part.
size_t g_mib = 1024;
fs::path g_dir;
// Digest of weights.bin, set by make_fixtures and given to the install as the expected value.
std::string g_sha256;
// Borrowed from main, where the server is a local; null before and after the benchmarks run.
ms::testing::PackServer* g_server = nullptr;

// Ends the process on a non-zero status, so a tool that fails early is not timed as a fast one. A
// return therefore means 0.
int run(const std::string& command) {
  const int rc = std::system(command.c_str());
  if (rc != 0) {
    std::cerr << "failed: " << command << "\n";
    std::exit(1);
  }
  return rc;
}

// Goes through a file because std::system hands back only a status. The cut keeps the 64 hex
// digits and drops the file name that sha256sum prints after them.
std::string digest_of(const fs::path& file) {
  const fs::path out = g_dir / "digest.txt";
  run("sha256sum '" + file.string() + "' | cut -c1-64 > '" + out.string() + "'");
  std::ifstream in(out);
  std::string d;
  in >> d;
  return d;
}

// A unit of pseudo-random bytes (models hardly compress) and its tar.gz, made once.
void make_fixtures() {
  g_dir = fs::temp_directory_path() / ("kz-model-bench-" + std::to_string(::getpid()));
  fs::create_directories(g_dir / "src" / "model");
  const fs::path unit = g_dir / "src" / "model" / "weights.bin";
  {
    // The inner scope closes the stream, so all bytes are written out before the file is hashed
    // and archived.
    std::ofstream out(unit, std::ios::binary);
    // The 1 MiB pattern is generated once and copied for each block.
    const std::string block = ms::testing::pattern(1 << 20, 11);
    for (size_t i = 0; i < g_mib; ++i) {
      std::string b = block;
      // The block's index goes into its first two bytes, low byte first, so blocks differ: 258
      // gives 2 and 1. The values repeat after 65,536 blocks.
      b[0] = static_cast<char>(i);
      b[1] = static_cast<char>(i >> 8);
      out.write(b.data(), static_cast<std::streamsize>(b.size()));
    }
  }
  g_sha256 = digest_of(unit);
  run("tar -C '" + (g_dir / "src").string() + "' -czf '" + (g_dir / "unit.tar.gz").string() + "' model");
}

ms::ModelSpec file_spec() {
  ms::ModelSpec s;
  s.kind = ms::ModelSpecKind::File;
  s.name = "weights.bin";
  // Has to match the path main registers with serve_file.
  s.url = g_server->url("/weights.bin");
  s.sha256 = g_sha256;
  s.size = fs::file_size(g_dir / "src" / "model" / "weights.bin");
  s.id = "bench";
  s.version = "v1";
  // A plain file is not unpacked, so both sizes are the same.
  s.unpacked_size = s.size;
  return s;
}

void BM_InstallFileUnit(benchmark::State& state) {
  auto pack = ms::testing::make_pack(g_dir / "models", {file_spec()}, nullptr, std::chrono::seconds(60));
  for (auto _ : state) {
    state.PauseTiming();
    // Each pass must install from scratch; the removal is not timed.
    if (auto r = ms::remove_model(*pack); !r) std::exit(1);
    state.ResumeTiming();
    auto token = ms::begin_model_install(*pack, pack->specs()[0].size);
    bool ok = false;
    // The flag is read as soon as the call returns, so this relies on the callback having run by
    // then. A callback that never ran counts as a failure.
    ms::run_model_install(ms::InstallRun{pack, nullptr, false, [&](bool success) { ok = success; }, *token,
                                         kz::app_support::CancellationToken()});
    if (!ok) {
      std::cerr << "install failed: " << pack->install_state().progress.error.value_or("") << "\n";
      std::exit(1);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pack->specs()[0].size));
}

void BM_CurlThenSha256sum(benchmark::State& state) {
  const fs::path out = g_dir / "curl.bin";
  for (auto _ : state) {
    run("curl -s -o '" + out.string() + "' '" + g_server->url("/weights.bin") + "' && sha256sum '" + out.string() +
        "' > /dev/null");
    // The delete is left out of the time, and the next pass writes a new file.
    state.PauseTiming();
    fs::remove(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_mib * (1 << 20)));
}

void BM_ExtractTarGz(benchmark::State& state) {
  const fs::path dest = g_dir / "ours";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dest);
    fs::create_directories(dest);
    state.ResumeTiming();
    if (auto r = ms::extract_archive(g_dir / "unit.tar.gz", true, dest, UINT64_MAX); !r) {
      std::cerr << r.error().message() << "\n";
      std::exit(1);
    }
  }
  // Counts the unpacked bytes and not the archive's, as the tar case does, so the two rates
  // compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_mib * (1 << 20)));
}

void BM_TarXzf(benchmark::State& state) {
  const fs::path dest = g_dir / "tar";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dest);
    fs::create_directories(dest);
    state.ResumeTiming();
    // The time includes starting a shell and tar.
    run("tar -C '" + dest.string() + "' -xzf '" + (g_dir / "unit.tar.gz").string() + "'");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_mib * (1 << 20)));
}

// Wall time is needed because curl, sha256sum and tar work in child processes, whose CPU time is
// not this process's own. Three fixed passes bound the run with a payload this large.
BENCHMARK(BM_InstallFileUnit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CurlThenSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ExtractTarGz)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TarXzf)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.starts_with("--mib=")) {
      // Skips the six characters of "--mib=", so "--mib=64" gives 64. Text that is not a number
      // makes stoul throw.
      g_mib = std::stoul(a.substr(6));
    } else {
      // The remaining arguments, program name included, go to the benchmark library.
      rest.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  make_fixtures();
  ms::testing::PackServer server;
  server.serve_file("/weights.bin", (g_dir / "src" / "model" / "weights.bin").string());
  g_server = &server;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_server = nullptr;
  fs::remove_all(g_dir);
  return 0;
}
