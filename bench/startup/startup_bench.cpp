// Process start-up, side by side: a trivial C program, `kelmozib --version` and `--help`
// (answered by the launcher), a warm `kelmozib invoke get_app_capabilities` (HOME prepared by a
// first call; the launcher starts `kelmozib-headless` in its place; the call reads nothing of
// the library, so the database stays closed), a warm `invoke count_medias` (a call that opens
// the library: key, schema, derived-table checks), `--version` of
// `kelmozib-headless` itself (what `kelmozib` answered with before it became a launcher), and
// `--version` and `invoke` of `kelmozib-window`, the program linked with the window's
// libraries. Counters: the shared libraries the loader maps for the program that does the
// work ("libs"), whether they include the image and codec libraries ("media_libs", loaded only by
// the media module on first use), the peak resident size of the child ("maxrss_MiB") and its
// CPU time, user + system ("child_cpu_ms", the figure to judge on a loaded machine). Goals:
// `--version` under 30 ms, a warm `invoke` under 30 ms and 30 MiB, no GTK or WebKitGTK in
// `kelmozib`; `--version` is the anchor to read the others against on a loaded machine.
//
//   build/bench/bin/startup_bench
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/core.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

const fs::path& home() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / fmt::format("kz-startup-bench-{}", ::getpid());
    fs::create_directories(d / "runtime");
    fs::permissions(d / "runtime", fs::perms::owner_all);
    return d;
  }();
  return dir;
}

struct Child {
  int status = -1;
  double maxrss_mib = 0;
  double cpu_ms = 0;
  std::string out;
};

// Runs `argv` with HOME and XDG_RUNTIME_DIR in the bench's folder; standard output kept when
// asked, standard error dropped.
Child run(std::vector<std::string> args, std::vector<std::string> extra_env = {}, bool keep_output = false) {
  std::vector<std::string> env_text = {"HOME=" + home().string(), "XDG_RUNTIME_DIR=" + (home() / "runtime").string(),
                                       "PATH=/usr/bin:/bin"};
  for (auto& e : extra_env) env_text.push_back(std::move(e));
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipefd[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (keep_output && ::pipe2(pipefd, O_CLOEXEC) == 0) {
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  Child c;
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (pipefd[1] >= 0) ::close(pipefd[1]);
  if (rc != 0) return c;
  if (pipefd[0] >= 0) {
    std::array<char, 4096> buf;
    ssize_t n;
    while ((n = ::read(pipefd[0], buf.data(), buf.size())) > 0) c.out.append(buf.data(), static_cast<size_t>(n));
    ::close(pipefd[0]);
  }
  struct rusage usage {};
  if (::wait4(pid, &c.status, 0, &usage) == pid) {
    c.maxrss_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    c.cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
  }
  return c;
}

// The shared libraries the loader maps for `exe` (it lists them and stops).
int shared_libraries(const std::string& exe) {
  const Child c = run({exe}, {"LD_TRACE_LOADED_OBJECTS=1"}, true);
  int n = 0;
  size_t at = 0;
  while ((at = c.out.find(".so", at)) != std::string::npos) {
    ++n;
    at = c.out.find('\n', at);
    if (at == std::string::npos) break;
  }
  return n;
}

bool maps_gui(const std::string& exe) {
  const Child c = run({exe}, {"LD_TRACE_LOADED_OBJECTS=1"}, true);
  return c.out.find("libgtk-3") != std::string::npos || c.out.find("libwebkit2gtk") != std::string::npos;
}

bool maps_media(const std::string& exe) {
  const Child c = run({exe}, {"LD_TRACE_LOADED_OBJECTS=1"}, true);
  return c.out.find("libavcodec") != std::string::npos || c.out.find("libvips") != std::string::npos;
}

// `libs_of`: the program whose libraries are counted (the one the launcher starts), `exe` when
// empty.
void measure(benchmark::State& state, const std::string& exe, std::vector<std::string> args,
             std::string libs_of = {}) {
  if (libs_of.empty()) libs_of = exe;
  args.insert(args.begin(), exe);
  double rss = 0;
  double cpu_ms = 0;
  for (auto _ : state) {
    const Child c = run(args);
    if (!WIFEXITED(c.status) || WEXITSTATUS(c.status) != 0) {
      state.SkipWithError(("exit status " + std::to_string(c.status)).c_str());
      return;
    }
    rss = c.maxrss_mib;
    cpu_ms += c.cpu_ms;
  }
  state.counters["maxrss_MiB"] = rss;
  state.counters["child_cpu_ms"] = state.iterations() ? cpu_ms / static_cast<double>(state.iterations()) : 0;
  state.counters["libs"] = shared_libraries(libs_of);
  state.counters["gui_libs"] = maps_gui(libs_of) ? 1 : 0;
  state.counters["media_libs"] = maps_media(libs_of) ? 1 : 0;
}

const std::vector<std::string> kCountAll = {"invoke", "count_medias", R"({"criteria": {}})"};

// One call that leaves the library closed and one that opens it (and makes the database).
void warm_home() {
  static const bool warmed = [] {
    for (std::vector<std::string> args : {std::vector<std::string>{"invoke", "get_app_capabilities", "{}"}, kCountAll}) {
      args.insert(args.begin(), KZ_KELMOZIB_EXE);
      const Child c = run(args);
      if (!WIFEXITED(c.status) || WEXITSTATUS(c.status) != 0) std::cerr << "a warming call failed\n";
    }
    return true;
  }();
  (void)warmed;
}

void BM_TrivialProgram(benchmark::State& state) { measure(state, KZ_TRIVIAL_EXE, {}); }
void BM_Version(benchmark::State& state) { measure(state, KZ_KELMOZIB_EXE, {"--version"}); }
void BM_Help(benchmark::State& state) { measure(state, KZ_KELMOZIB_EXE, {"--help"}); }
void BM_VersionWithoutLauncher(benchmark::State& state) { measure(state, KZ_HEADLESS_EXE, {"--version"}); }
void BM_VersionWithWindowLibraries(benchmark::State& state) { measure(state, KZ_WINDOW_EXE, {"--version"}); }
void BM_InvokeWarm(benchmark::State& state) {
  warm_home();
  measure(state, KZ_KELMOZIB_EXE, {"invoke", "get_app_capabilities", "{}"}, KZ_HEADLESS_EXE);
}
void BM_InvokeWarmReadingTheLibrary(benchmark::State& state) {
  warm_home();
  measure(state, KZ_KELMOZIB_EXE, kCountAll, KZ_HEADLESS_EXE);
}
void BM_InvokeWarmWithWindowLibraries(benchmark::State& state) {
  warm_home();
  measure(state, KZ_WINDOW_EXE, {"invoke", "get_app_capabilities", "{}"});
}

BENCHMARK(BM_TrivialProgram)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_Version)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Help)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_VersionWithoutLauncher)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_VersionWithWindowLibraries)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_InvokeWarm)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_InvokeWarmReadingTheLibrary)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_InvokeWarmWithWindowLibraries)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(home(), ec);
  return 0;
}
