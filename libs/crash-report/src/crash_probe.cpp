// A small program that starts the crash-dump reporter and then crashes the way it is told:
//   crash_probe <null|abort|exception|thread|thread-abort|exit> <consent 0|1>
// It prints "ready <reporter pid>" once the reporter runs. The reporter sends to the DSN in
// KZ_PROBE_DSN and writes dumps under KZ_PROBE_CRASHES; with KZ_PROBE_NO_TRACE set it does not
// trace the crashed process (as where the system refuses it).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "crash-report/dump_reporter.hpp"

namespace {
std::atomic<bool> g_consent{false};

// The compiler cannot see that this pointer is null.
int* volatile g_null = nullptr;

[[gnu::noinline]] void null_write() { *g_null = 1; }
}  // namespace

int main(int argc, char** argv) {
  using namespace kz::crash_report;
  if (argc == 3 && std::string_view(argv[1]) == kCrashReporterSwitch) {
    ClientOptions options;
    auto dsn = parse_dsn(std::getenv("KZ_PROBE_DSN") ? std::getenv("KZ_PROBE_DSN") : "");
    if (!dsn) return 2;
    options.dsn = *dsn;
    options.release = "probe@1.0.0";
    options.http = kz::net::build_http_client({.timeout = std::chrono::seconds(30), .no_proxy = true});
    const char* dir = std::getenv("KZ_PROBE_CRASHES");
    const auto source = std::getenv("KZ_PROBE_NO_TRACE") ? DumpSource::HandlerCopyOnly : DumpSource::TraceThreads;
    return run_crash_reporter_server(std::atoi(argv[2]), std::move(options), dir ? dir : "/nonexistent", source);
  }
  if (argc != 3) return 2;
  g_consent = std::string_view(argv[2]) == "1";
  char exe[4096] = {0};
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return 3;
  auto reporter = start_crash_reporter(exe, &g_consent);
  if (!reporter) {
    std::fprintf(stderr, "%s\n", reporter.error().c_str());
    return 3;
  }
  std::printf("ready %d\n", reporter->child);
  std::fflush(stdout);
  const std::string_view mode = argv[1];
  if (mode == "null") null_write();
  if (mode == "abort") std::abort();
  if (mode == "exception") throw std::runtime_error("not caught anywhere");
  if (mode == "thread") {
    std::thread([] { null_write(); }).join();
  }
  if (mode == "thread-abort") {
    // What a heap check that fails on a worker thread does.
    std::thread([] { std::abort(); }).join();
  }
  return 0;
}
