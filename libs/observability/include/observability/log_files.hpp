// Log files: the process-wide log folder, the rotating file writer, retention and listing.
//
// The writer and the helpers work on the file system directly, not through the write gate:
// the gate's reports are log lines themselves.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kz::obs {

// A set-once folder path: filled once, read without a lock afterwards.
class LogDirSlot {
 public:
  LogDirSlot() = default;
  LogDirSlot(const LogDirSlot&) = delete;
  LogDirSlot& operator=(const LogDirSlot&) = delete;
  ~LogDirSlot();
  // Fills the slot; answers false (and changes nothing) when it was already filled.
  bool install(std::filesystem::path dir);
  // The folder, or null while it is not known.
  const std::filesystem::path* get() const { return dir_.load(std::memory_order_acquire); }

 private:
  std::atomic<const std::filesystem::path*> dir_{nullptr};
};

// The application's log folder, filled by the setup step once the shell has resolved it.
LogDirSlot& process_log_dir();
// Fills the process-wide log folder once; later calls change nothing.
void install_log_dir(std::filesystem::path dir);

struct LogTimeZone {
  int32_t mode = 0;         // 0 local time, 1 UTC, 2 fixed offset
  int32_t offset_secs = 0;  // mode 2
  friend bool operator==(const LogTimeZone&, const LogTimeZone&) = default;
};

// When a new file is started.
enum class LogRotation : uint64_t {
  Size = 0,        // the current file has reached max_bytes
  Daily = 1,       // the calendar day changes
  Hourly = 2,      // the hour changes
  DailyOrSize = 3,
  HourlyOrSize = 4,
};

struct LogFileSpec {
  std::optional<uint64_t> retention_days;  // none: 36500
  LogRotation rotation = LogRotation::Size;
  uint64_t max_bytes = 0;
  LogTimeZone time_zone;
  uint64_t max_files = 0;
  friend bool operator==(const LogFileSpec&, const LogFileSpec&) = default;
};

// Lines kept before the log folder is known, at most this many bytes (plus one line).
inline constexpr size_t kEarlyLogBufferBytes = 65536;

// Appends lines to `name` + ".log" in the log folder, rotating it by size and/or by day or hour
// and pruning old files of the same log at each rotation. Not thread-safe: its target
// serialises write and flush.
class RotatingLogWriter {
 public:
  struct Clock {
    std::function<uint64_t()> now_ms;                // default: the wall clock
    std::function<int32_t()> local_utc_offset_secs;  // default: the local time zone
  };

  RotatingLogWriter(std::string name, LogFileSpec spec, const LogDirSlot& dir = process_log_dir(), Clock clock = {});
  ~RotatingLogWriter();
  RotatingLogWriter(const RotatingLogWriter&) = delete;
  RotatingLogWriter& operator=(const RotatingLogWriter&) = delete;

  // Appends to the pending bytes; always takes all of them.
  size_t write(std::string_view bytes);
  // Writes the pending bytes out (or keeps them early while the folder is unknown).
  std::expected<void, std::error_code> flush();
  // write(bytes) then flush(), without copying the bytes when nothing else is pending.
  std::expected<void, std::error_code> write_and_flush(std::string_view bytes);
  // Writes and flushes lines one after the other, as write_and_flush would each (`ends` holds the
  // offset just past each line in `bytes`, ascending), joining lines into one write wherever no new
  // file is due between them. A line that fails is dropped.
  void write_lines(std::string_view bytes, std::span<const size_t> ends);

  const std::string& name() const { return name_; }
  const LogFileSpec& spec() const { return spec_; }
  // Bytes and lines kept early (for tests and diagnostics).
  size_t early_bytes() const { return early_.size(); }
  uint64_t dropped_lines() const { return dropped_; }

 private:
  std::expected<void, std::error_code> open_current(const std::filesystem::path& dir);
  std::expected<void, std::error_code> write_all(std::string_view bytes);
  std::expected<void, std::error_code> flush_bytes(std::string_view bytes);
  std::expected<void, std::error_code> flush_lines(std::string_view bytes, std::span<const size_t> ends);
  std::expected<void, std::error_code> rotate(const std::filesystem::path& dir, uint64_t now);
  int32_t offset_secs() const;
  std::optional<int64_t> period_of(uint64_t ms) const;

  std::string name_;
  LogFileSpec spec_;
  const LogDirSlot& dir_;
  Clock clock_;
  std::string pending_;
  std::string early_;
  uint64_t dropped_ = 0;
  int fd_ = -1;
  std::filesystem::path current_path_;
  uint64_t size_ = 0;
  int64_t period_ = 0;
  size_t written_through_ = 0;  // flush_lines: the bytes written (or kept early) so far
};

struct LogFileEntry {
  std::filesystem::path path;
  std::string name;
  uint64_t size_bytes = 0;
  uint64_t modified_ms = 0;  // 0 when unknown
};

// Milliseconds since the epoch of the modification time; 0 before the epoch.
uint64_t file_modified_ms(const struct stat& st);

// The regular files (links followed) of `dir` whose UTF-8 names start with one of `prefixes` and
// contain ".log", in the folder's reading order.
std::expected<std::vector<LogFileEntry>, std::string> list_log_files(const std::filesystem::path& dir,
                                                                     const std::vector<std::string>& prefixes);
// Deletes the listed files older than `max_age_days` (before `now_ms`, default the wall clock),
// then all but the newest `max_files`.
std::expected<void, std::string> apply_log_retention(const std::filesystem::path& dir,
                                                     const std::vector<std::string>& prefixes, uint64_t max_age_days,
                                                     uint64_t max_files,
                                                     std::optional<uint64_t> now_ms = std::nullopt);

// The text without NUL characters, cut to its first `limit` characters + "..." when longer.
std::string log_text_excerpt(std::string_view text, size_t limit);
// Every occurrence of `home` (when known and not empty) replaced by "$HOME".
std::string redact_home(std::string_view text, std::optional<std::string_view> home);

}  // namespace kz::obs
