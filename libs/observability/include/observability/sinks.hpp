// Log targets (a destination, its format and its record filters) and the logger that hands
// every record to them.
//
//   install_app_logging(app_log_targets(log_format_from_setting(cfg), stdout_is_terminal()));
//   install_log_dir(log_folder);                                     // in the setup step
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "observability/encoder.hpp"
#include "observability/log.hpp"
#include "observability/log_files.hpp"

namespace kz::obs {

// A destination of our own (tests, embedders): receives each line with its "\n".
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual std::expected<void, std::error_code> write_line(std::string_view line) = 0;
};

struct StdoutDestination {};
// The plain file `file_name` + ".log" in the log folder (lines are dropped until it is known).
struct LogDirDestination {
  std::string file_name;
};
using LogDestination =
    std::variant<StdoutDestination, LogDirDestination, std::shared_ptr<RotatingLogWriter>, std::shared_ptr<LineSink>>;

// A predicate over the record's target text.
using RecordFilter = std::function<bool(std::string_view target)>;

struct LogTarget {
  LogDestination destination;
  std::optional<LogFormat> format;  // none: plain lines
  std::vector<RecordFilter> filters;

  // Whether a record of this target text reaches the destination (every filter holds).
  bool accepts(std::string_view target) const;
};

// Whether standard output is a terminal (the console pattern is coloured only then).
bool stdout_is_terminal();

// Standard output with the built-in console pattern without colour.
LogTarget console_log_target();
LogTarget log_dir_target(std::string file_name);
// A rotating file `name` + ".log" in the process-wide log folder.
LogTarget filtered_log_dir_target(std::string name, LogFileSpec spec);
LogTarget filtered_log_dir_target(std::string name, LogFileSpec spec, const LogDirSlot& dir,
                                  RotatingLogWriter::Clock clock = {});

bool is_core_record(std::string_view target);      // not "webview", "private::" or "telemetry::"
bool is_app_record(std::string_view target);       // not "webview" or "private::"
bool is_webview_record(std::string_view target);   // starts with "webview"
bool is_private_record(std::string_view target);   // starts with "private::"
bool is_telemetry_record(std::string_view target); // starts with "telemetry::"

LogTarget core_log_filter(LogTarget target);
LogTarget app_log_filter(LogTarget target);
LogTarget webview_log_filter(LogTarget target);
LogTarget private_log_filter(LogTarget target);
LogTarget telemetry_log_filter(LogTarget target);

// Records whose target is `prefix` or starts with `prefix` + "::" pass only up to `level`
// (the longest matching prefix decides).
struct LevelOverride {
  std::string prefix;
  Level level;
};

// Hands every record to each target that accepts it: encodes it in the target's format, writes
// the line with "\n" and flushes; a target's writes are serialised. A failed write drops the line.
class LogDispatcher : public Logger {
 public:
  explicit LogDispatcher(std::vector<LogTarget> targets, Level max_level = Level::Trace,
                         std::vector<LevelOverride> overrides = {});
  ~LogDispatcher() override;

  bool enabled(Level level, std::string_view target) const override;
  void log(const Record& record) override;

  const std::vector<LogTarget>& targets() const { return targets_; }

 private:
  struct Slot;
  Level level_for(std::string_view target) const;

  std::vector<LogTarget> targets_;
  std::vector<std::unique_ptr<Slot>> slots_;
  Level max_level_;
  std::vector<LevelOverride> overrides_;
};

// ---- the application's five targets ----

// Rotation settings of the application's rotating logs.
LogFileSpec core_log_spec();       // 14 days, daily or 2 MiB, local time, 10 files
LogFileSpec telemetry_log_spec();  // 7 days, daily or 512 KiB, local time, 3 files
LogFileSpec private_log_spec();    // 7 days, 256 KiB, local time, 2 files
LogFileSpec webview_log_spec();    // 14 days, daily or 512 KiB, local time, 3 files

// Target texts of the libraries whose chatter is cut: database access from info up, the
// media-metadata reader from warn up.
inline constexpr std::string_view kDatabaseLogTarget = "sqlite";
inline constexpr std::string_view kMediaMetadataLogTarget = "media_metadata";

// In order: standard output (built-in pattern, coloured when `stdout_is_terminal`) and the core
// log, both for core records; the telemetry, private and webview logs. `file_format` is the
// format of the core and telemetry logs (see log_format_from_setting); the private log is
// always plain and the webview log always structured.
std::vector<LogTarget> app_log_targets(const LogFormat& file_format, bool stdout_is_terminal,
                                       const LogDirSlot& dir = process_log_dir(),
                                       RotatingLogWriter::Clock clock = {});
std::vector<LevelOverride> app_log_level_overrides();

// Installs a dispatcher over `targets` with the application's level overrides as the process
// logger and lets every level through the facade.
std::shared_ptr<LogDispatcher> install_app_logging(std::vector<LogTarget> targets);

}  // namespace kz::obs
