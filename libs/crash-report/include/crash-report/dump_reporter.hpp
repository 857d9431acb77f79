// The crash-dump reporter: a child process (the same executable started with
// "--crash-reporter-server <fd>") that writes a minidump of the parent when the parent dies
// of a fatal signal, and sends it attached to a crash event.
//
// Parent:  start_crash_reporter(exe, &consent)   // spawns the child, installs the handlers
// Child:   return run_crash_reporter_server(fd, client_options, crashes_dir);
//
// The parent's handlers (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, on an alternate
// stack) do only async-signal-safe work: they copy the crash record, the crashing context and
// a stack window into memory shared with the child, wake the child, wait a bounded time for
// it, restore the default action and re-raise, so the process still dies by its signal.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "crash-report/client.hpp"

namespace kz::crash_report {

inline constexpr const char* kCrashReporterSwitch = "--crash-reporter-server";
inline constexpr const char* kMinidumpName = "minidump.dmp";
inline constexpr std::chrono::milliseconds kReporterConnectLimit{3000};
inline constexpr std::chrono::milliseconds kReporterStaleLimit{5000};

struct ReporterHandle {
  pid_t child = -1;
};

// Spawns `exe --crash-reporter-server <fd>`, waits for it to report ready (at most the connect
// limit), lets it trace this process and installs the signal handlers. `crash_consent` is read
// in the handler and travels with the crash record.
std::expected<ReporterHandle, std::string> start_crash_reporter(const std::string& exe,
                                                                const std::atomic<bool>* crash_consent);

// How the child reads the crashed process. Tracing is what it does by default; where the
// system refuses it (Yama's ptrace scope 2 or 3), or when it is switched off, the dump holds
// what the handler copied: the crashing context and its stack window.
enum class DumpSource { TraceThreads, HandlerCopyOnly };

// The child's main loop. Answers the process exit status. Dumps are written into
// `crashes_dir` (mode 0700, files 0600), sent with the crash event when the crash record says
// the user consented, and deleted in every case.
int run_crash_reporter_server(int fd, ClientOptions options, const std::filesystem::path& crashes_dir,
                              DumpSource source = DumpSource::TraceThreads);

// Deletes dumps left in `crashes_dir` that are older than 7 days.
void prune_stale_dumps(const std::filesystem::path& crashes_dir);

// ---- the minidump file (exposed for tests) ----

struct DumpThread {
  uint32_t tid = 0;
  std::vector<uint8_t> context;  // a 1232-byte AMD64 CONTEXT
  uint64_t stack_start = 0;
  std::vector<uint8_t> stack;
};

struct DumpModule {
  uint64_t base = 0;
  uint64_t size = 0;
  std::string path;
  std::vector<uint8_t> build_id;
};

struct DumpContents {
  uint32_t crashing_tid = 0;
  uint32_t signal = 0;
  uint32_t code = 0;
  uint64_t address = 0;
  std::vector<DumpThread> threads;
  std::vector<DumpModule> modules;
  std::string maps;  // /proc/<pid>/maps
};

std::vector<uint8_t> write_minidump(const DumpContents& contents);

}  // namespace kz::crash_report
