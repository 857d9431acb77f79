// Cost of a disabled record, of encoding a line, and lines per second written to a log file,
// with spdlog's file sinks writing the same records in the same run for comparison. The
// application's own table (install_app_logging over app_log_targets) is measured on 1 and 8
// threads: a disabled record there is a statement of an overridden target below its level, and
// the core log's lines go to a rotating file flushed at every line, as spdlog's rotating sink
// writing the same bytes with flush_on(trace).
//
//   make bench && build/bench/bin/observability_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "observability/encoder.hpp"
#include "observability/log.hpp"
#include "observability/sinks.hpp"
#include "observability/span.hpp"

#ifdef KZ_BENCH_WITH_SPDLOG
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#endif

namespace {
namespace fs = std::filesystem;
using kz::obs::Level;

// A folder for the benchmark's files, removed at exit.
const fs::path& bench_dir() {
  static const struct Dir {
    fs::path path;
    Dir() {
      std::string tmpl = (fs::temp_directory_path() / "kz-bench-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
      path = tmpl;
    }
    ~Dir() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } dir;
  return dir.path;
}

constexpr const char* kMessage = R"(event=import_done count=42 ok=true ratio=0.5 path="/media/a b.mkv")";

void BM_DisabledRecord(benchmark::State& state) {
  kz::obs::set_max_level(Level::Info);
  int count = 42;
  for (auto _ : state) {
    KZ_DEBUG("bench::disabled", "event=import_done count={} path={}", count, "/media/a b.mkv");
    benchmark::DoNotOptimize(count);
  }
}
BENCHMARK(BM_DisabledRecord);

void BM_DisabledEvent(benchmark::State& state) {
  kz::obs::set_max_level(Level::Info);
  int count = 42;
  for (auto _ : state) {
    KZ_EVENT(Level::Debug, "bench::disabled", {"event", "import_done"}, {"count", count});
    benchmark::DoNotOptimize(count);
  }
}
BENCHMARK(BM_DisabledEvent);

// The application's set-up, in a folder of the benchmark's own; a record of the database target
// below info is one the table turns away. `core_log_only` keeps the core log alone of its five
// targets (standard output would measure the terminal).
void install_app_table(bool core_log_only = false) {
  static kz::obs::LogDirSlot slot;
  slot.install(bench_dir() / "app");
  auto targets = kz::obs::app_log_targets(kz::obs::PlainFormat{}, false, slot);
  if (core_log_only) targets = {std::move(targets[1])};
  kz::obs::install_app_logging(std::move(targets));
}

void BM_DisabledRecordAppTable(benchmark::State& state) {
  if (state.thread_index() == 0) install_app_table();
  int count = 42;
  for (auto _ : state) {
    KZ_DEBUG(kz::obs::kDatabaseLogTarget, "event=statement count={} path={}", count, "/media/a b.mkv");
    benchmark::DoNotOptimize(count);
  }
  if (state.thread_index() == 0) {
    kz::obs::set_logger(nullptr);
    kz::obs::set_max_level(Level::Info);
  }
}
BENCHMARK(BM_DisabledRecordAppTable)->Threads(1)->Threads(8)->UseRealTime();

void BM_DisabledEventAppTable(benchmark::State& state) {
  if (state.thread_index() == 0) install_app_table();
  int count = 42;
  for (auto _ : state) {
    KZ_EVENT(Level::Debug, kz::obs::kDatabaseLogTarget, {"event", "statement"}, {"count", count});
    benchmark::DoNotOptimize(count);
  }
  if (state.thread_index() == 0) {
    kz::obs::set_logger(nullptr);
    kz::obs::set_max_level(Level::Info);
  }
}
BENCHMARK(BM_DisabledEventAppTable)->Threads(1)->Threads(8)->UseRealTime();

void BM_EncodePlainLine(benchmark::State& state) {
  const kz::obs::Record r{Level::Info, "bench::encode", kMessage, "bench::encode", "bench/observability_bench.cpp", 1};
  for (auto _ : state) benchmark::DoNotOptimize(kz::obs::encode_log_line(kz::obs::PlainFormat{}, r));
}
BENCHMARK(BM_EncodePlainLine);

// The same line written straight from the record into a kept buffer, as the dispatcher does.
void BM_EncodePlainLineDirect(benchmark::State& state) {
  const kz::obs::Record r{Level::Info, "bench::encode", kMessage, "bench::encode", "bench/observability_bench.cpp", 1};
  std::string line;
  for (auto _ : state) {
    line.clear();
    kz::obs::append_plain_log_line(line, r, 1700000000123);
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_EncodePlainLineDirect);

void BM_EncodeStructuredLine(benchmark::State& state) {
  const kz::obs::Record r{Level::Info, "bench::encode", kMessage, "bench::encode", "bench/observability_bench.cpp", 1};
  for (auto _ : state) benchmark::DoNotOptimize(kz::obs::encode_log_line(kz::obs::StructuredFormat{}, r));
}
BENCHMARK(BM_EncodeStructuredLine);

// Lines with 5 fields through the process logger into a rotating file (one write per line).
void file_bench(benchmark::State& state, kz::obs::LogFormat format, bool as_event) {
  static kz::obs::LogDirSlot slot;
  slot.install(bench_dir());
  // The core log's own settings: local time, rotation by day or at 2 MiB, 10 files kept.
  auto target = kz::obs::filtered_log_dir_target(as_event ? "event" : "line", kz::obs::core_log_spec(), slot);
  target.format = std::move(format);
  kz::obs::set_logger(std::make_shared<kz::obs::LogDispatcher>(std::vector{std::move(target)}));
  kz::obs::set_max_level(Level::Trace);
  int64_t i = 0;
  for (auto _ : state) {
    ++i;
    if (as_event) {
      KZ_EVENT(Level::Info, "bench::file", {"event", "import_done"}, {"count", i}, {"ok", true}, {"ratio", 0.5},
               {"path", "/media/a b.mkv"});
    } else {
      KZ_INFO("bench::file", "event=import_done count={} ok={} ratio={} path=\"{}\"", i, true, 0.5,
              "/media/a b.mkv");
    }
  }
  kz::obs::set_logger(nullptr);
  kz::obs::set_max_level(Level::Info);
  state.SetItemsProcessed(state.iterations());
}
void BM_FilePlainLine(benchmark::State& s) { file_bench(s, kz::obs::PlainFormat{}, false); }
void BM_FileStructuredLine(benchmark::State& s) { file_bench(s, kz::obs::StructuredFormat{}, false); }
void BM_FileStructuredEvent(benchmark::State& s) { file_bench(s, kz::obs::StructuredFormat{}, true); }
BENCHMARK(BM_FilePlainLine);
BENCHMARK(BM_FileStructuredLine);
BENCHMARK(BM_FileStructuredEvent);

// The core log of the application's table: plain lines, rotated at 2 MiB, flushed per line.
void BM_AppCoreLogPlain(benchmark::State& state) {
  if (state.thread_index() == 0) install_app_table(true);
  int64_t i = 0;
  for (auto _ : state) {
    ++i;
    KZ_INFO("bench::file", "event=import_done count={} ok={} ratio={} path=\"{}\"", i, true, 0.5, "/media/a b.mkv");
  }
  if (state.thread_index() == 0) {
    kz::obs::set_logger(nullptr);
    kz::obs::set_max_level(Level::Info);
  }
  state.SetItemsProcessed(state.iterations());
}

#ifdef KZ_BENCH_WITH_SPDLOG
void spdlog_bench(benchmark::State& state, bool flush_every_line) {
  static int n = 0;
  auto logger = spdlog::basic_logger_mt(fmt::format("bench{}", n++), (bench_dir() / fmt::format("spdlog{}.log", n)).string());
  if (flush_every_line) logger->flush_on(spdlog::level::trace);
  int64_t i = 0;
  for (auto _ : state) {
    ++i;
    logger->info("event=import_done count={} ok={} ratio={} path=\"{}\"", i, true, 0.5, "/media/a b.mkv");
  }
  logger->flush();
  spdlog::drop(logger->name());
  state.SetItemsProcessed(state.iterations());
}
void BM_SpdlogFileBuffered(benchmark::State& s) { spdlog_bench(s, false); }
void BM_SpdlogFileFlushEveryLine(benchmark::State& s) { spdlog_bench(s, true); }
void BM_SpdlogDisabled(benchmark::State& state) {
  static const auto logger = [] {
    auto l = spdlog::basic_logger_mt("disabled", (bench_dir() / "disabled.log").string());
    l->set_level(spdlog::level::info);
    return l;
  }();
  int count = 42;
  for (auto _ : state) {
    logger->debug("event=import_done count={} path={}", count, "/media/a b.mkv");
    benchmark::DoNotOptimize(count);
  }
}
BENCHMARK(BM_SpdlogFileBuffered);
BENCHMARK(BM_SpdlogFileFlushEveryLine);
BENCHMARK(BM_SpdlogDisabled)->Threads(1)->Threads(8)->UseRealTime();

// spdlog's rotating sink writing the bytes of the core log's plain lines: the same keys and values
// ("ts" in milliseconds, the level, the module, the file and line, the message, the source word),
// rotated at 2 MiB over 10 files, flushed at every line.
std::shared_ptr<spdlog::logger> spdlog_rotating() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    auto l = spdlog::rotating_logger_mt("bench::file", (bench_dir() / "spdlog-rotating.log").string(),
                                        2 * 1024 * 1024, 10);
    l->set_pattern("ts=%E%e level=INFO module=%n file=%g:%# %v source=core");
    l->flush_on(spdlog::level::trace);
    return l;
  }();
  return logger;
}

void BM_SpdlogRotatingFlushEveryLine(benchmark::State& state) {
  auto logger = spdlog_rotating();
  int64_t i = 0;
  for (auto _ : state) {
    ++i;
    SPDLOG_LOGGER_INFO(logger, "event=import_done count={} ok={} ratio={} path=\"{}\"", i, true, 0.5,
                       "/media/a b.mkv");
  }
  state.SetItemsProcessed(state.iterations());
}
#endif

BENCHMARK(BM_AppCoreLogPlain)->Threads(1)->Threads(8)->UseRealTime();
#ifdef KZ_BENCH_WITH_SPDLOG
BENCHMARK(BM_SpdlogRotatingFlushEveryLine)->Threads(1)->Threads(8)->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();
