/*
 * Keeps log text in a folder of files limited by size, time and number. Bytes reach flush_lines,
 * which holds them in memory until the log folder is installed, then opens the current file,
 * rotates it when due and appends. A rotation renames the current file with a time stamp, applies
 * the retention limits and opens a fresh file under the old name. The writer's methods take no
 * lock, so calls on one writer must not overlap. Two text helpers at the end shorten a text and
 * replace the home folder in it.
 */
#include "observability/log_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <span>

#include "util-common/text.hpp"
#include "util-common/time.hpp"

namespace kz::obs {
namespace fs = std::filesystem;

namespace {

// 36500 days are 3,153,600,000,000 ms, more than the time from 1970 to early 2069, so until then
// this default gives a cutoff of 0 and age alone removes nothing.
constexpr uint64_t kDefaultRetentionDays = 36500;
constexpr uint64_t kMsPerDay = 86400000;
constexpr int kMaxNameSuffix = 999;

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Rounds down where C++ division rounds toward zero: -1 / 86400 is 0, but the result here is -1.
// Otherwise the periods on both sides of zero would share one number.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool has_size_rotation(LogRotation r) {
  return r == LogRotation::Size || r == LogRotation::DailyOrSize || r == LogRotation::HourlyOrSize;
}

int64_t period_secs(LogRotation r) {
  switch (r) {
    case LogRotation::Daily:
    case LogRotation::DailyOrSize: return 86400;
    case LogRotation::Hourly:
    case LogRotation::HourlyOrSize: return 3600;
    default: return 0;
  }
}

// The text .log may stand anywhere in the name, so app.log.1 matches the prefix app. An empty
// prefix list matches nothing.
bool name_matches(std::string_view name, const std::vector<std::string>& prefixes) {
  if (name.find(".log") == std::string_view::npos) return false;
  for (const auto& p : prefixes)
    if (name.starts_with(p)) return true;
  return false;
}

}  // namespace

// ---- the log folder ----

LogDirSlot::~LogDirSlot() { delete dir_.load(std::memory_order_acquire); }

// The first folder wins: the exchange succeeds only while the pointer is still null, so a later
// call frees its own copy and returns false.
bool LogDirSlot::install(fs::path dir) {
  auto* fresh = new fs::path(std::move(dir));
  const fs::path* expected = nullptr;
  if (dir_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return true;
  delete fresh;
  return false;
}

LogDirSlot& process_log_dir() {
  static LogDirSlot* slot = new LogDirSlot();  // lives for the whole process
  return *slot;
}

void install_log_dir(fs::path dir) { process_log_dir().install(std::move(dir)); }

// ---- the rotating writer ----

RotatingLogWriter::RotatingLogWriter(std::string name, LogFileSpec spec, const LogDirSlot& dir, Clock clock)
    : name_(std::move(name)), spec_(spec), dir_(dir), clock_(std::move(clock)) {
  if (!clock_.now_ms) clock_.now_ms = [] { return util::now_ms_or_warn(); };
  if (!clock_.local_utc_offset_secs) {
    // The zone is asked at most once a second: a line is written far more often than that, and
    // asking means a lock and a time-zone conversion.
    clock_.local_utc_offset_secs = [asked_at = std::time_t(-1), offset = int32_t{0}]() mutable {
      const std::time_t now = std::time(nullptr);
      if (now != asked_at) {
        asked_at = now;
        offset = util::local_utc_offset_secs();
      }
      return offset;
    };
  }
}

RotatingLogWriter::~RotatingLogWriter() {
  if (fd_ >= 0) ::close(fd_);
}

size_t RotatingLogWriter::write(std::string_view bytes) {
  pending_.append(bytes);
  return bytes.size();
}

int32_t RotatingLogWriter::offset_secs() const {
  switch (spec_.time_zone.mode) {
    case 0: return clock_.local_utc_offset_secs();
    case 2: return spec_.time_zone.offset_secs;
    default: return 0;
  }
}

// Numbers the day or hour a time falls in, in the configured zone. 1700000000 s is day 19675 in
// UTC, but with an offset of 7200 s it is already day 19676. Rotation by size alone has no period.
std::optional<int64_t> RotatingLogWriter::period_of(uint64_t ms) const {
  const int64_t period = period_secs(spec_.rotation);
  if (period == 0) return std::nullopt;
  return floor_div(static_cast<int64_t>(ms / 1000) + offset_secs(), period);
}

// A write may take only part of the bytes, so the loop goes on with the rest. size_ counts what
// was really written, even when a later round fails.
std::expected<void, std::error_code> RotatingLogWriter::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    size_ += static_cast<uint64_t>(n);
  }
  return {};
}

// O_NOFOLLOW makes the open fail when the path is a symbolic link. The mode 0600 matters only when
// the file is created, hence the fchmod, which takes group and other rights from an existing one:
// 0644 becomes 0600.
std::expected<void, std::error_code> RotatingLogWriter::open_current(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec);
  const fs::path path = dir / (name_ + ".log");
  // Logs name the user's files and folders: readable by the user alone, also when an earlier
  // version left the file open to others.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(last_error());
  fd_ = fd;
  current_path_ = path;
  struct stat st {};
  const bool have_stat = ::fstat(fd, &st) == 0;
  if (have_stat && (st.st_mode & 0077) != 0) (void)::fchmod(fd, st.st_mode & 0700);
  size_ = have_stat ? static_cast<uint64_t>(st.st_size) : 0;
  const uint64_t mtime = have_stat ? file_modified_ms(st) : 0;
  // For a file with content, the period comes from its last write and not from now, so a file left
  // from an earlier period is rotated before the next line is added.
  const uint64_t basis = (size_ > 0 && mtime > 0) ? mtime : clock_.now_ms();
  period_ = period_of(basis).value_or(0);

  if (dropped_ > 0) {
    const std::string notice =
        "level=WARN message=\"dropped early log lines before the log dir was installed\" dropped=" +
        std::to_string(dropped_) + "\n";
    dropped_ = 0;
    if (auto r = write_all(notice); !r) return r;
  }
  if (!early_.empty()) {
    const std::string early = std::move(early_);
    early_.clear();
    if (auto r = write_all(early); !r) return r;
  }
  return {};
}

std::expected<void, std::error_code> RotatingLogWriter::rotate(const fs::path& dir, uint64_t now) {
  const std::string stamp = util::format_file_timestamp(static_cast<int64_t>(now), offset_secs());
  std::optional<fs::path> target;
  for (int i = 0; i <= kMaxNameSuffix && !target; ++i) {
    const std::string file = i == 0 ? name_ + "_" + stamp + ".log" : name_ + "_" + stamp + "_" + std::to_string(i) + ".log";
    std::error_code ec;
    const fs::path candidate = dir / file;
    if (!fs::exists(fs::symlink_status(candidate, ec))) target = candidate;
  }
  if (!target) {
    // Every name of this second is taken: keep appending to the current file rather than
    // overwriting a rotated one.
    return {};
  }
  ::close(fd_);
  // With fd_ at -1, a failed rename makes the next flush open the file anew instead of writing to
  // a closed descriptor.
  fd_ = -1;
  if (::rename(current_path_.c_str(), target->c_str()) != 0) return std::unexpected(last_error());
  (void)apply_log_retention(dir, {name_}, spec_.retention_days.value_or(kDefaultRetentionDays), spec_.max_files,
                            now);
  // The new file is opened after retention has run, so max_files does not count it. The retention
  // result is ignored: a folder that cannot be tidied must not stop logging.
  return open_current(dir);
}

std::expected<void, std::error_code> RotatingLogWriter::flush() {
  if (pending_.empty()) return {};
  // The buffer keeps its memory from line to line; it is emptied on every way out.
  struct Drain {
    std::string& pending;
    ~Drain() {
      if (pending.capacity() > kEarlyLogBufferBytes) {
        std::string().swap(pending);  // one long line does not keep its memory
      } else {
        pending.clear();
      }
    }
  } drain{pending_};
  return flush_bytes(pending_);
}

std::expected<void, std::error_code> RotatingLogWriter::write_and_flush(std::string_view bytes) {
  if (!pending_.empty()) {
    write(bytes);
    return flush();
  }
  if (bytes.empty()) return {};
  return flush_bytes(bytes);
}

std::expected<void, std::error_code> RotatingLogWriter::flush_bytes(std::string_view bytes) {
  const size_t end = bytes.size();
  return flush_lines(bytes, std::span<const size_t>(&end, 1));
}

void RotatingLogWriter::write_lines(std::string_view bytes, std::span<const size_t> ends) {
  if (!pending_.empty()) (void)flush();  // bytes written earlier go first
  if (bytes.empty() || ends.empty()) return;
  if (flush_lines(bytes, ends)) return;
  // Something failed part-way (the folder, a rotation, a write): the line it failed on is dropped
  // and every later line gets its own attempt, as when each line is flushed alone.
  const size_t failed_at = written_through_;
  bool dropped = false;
  size_t start = 0;
  for (const size_t end : ends) {
    // failed_at is a copy, since each retry resets written_through_. With ends 10, 20, 30 and a
    // failure after 10, the line from 10 to 20 is dropped and the one from 20 to 30 is tried
    // again.
    if (end > failed_at) {
      if (dropped) (void)flush_bytes(bytes.substr(start, end - start));
      dropped = true;
    }
    start = end;
  }
}

std::expected<void, std::error_code> RotatingLogWriter::flush_lines(std::string_view bytes,
                                                                   std::span<const size_t> ends) {
  written_through_ = 0;
  const fs::path* dir = dir_.get();
  if (dir == nullptr) {
    early_ += bytes;
    // Over the limit, the oldest line goes first, with its line break, and counts as one dropped.
    // Text without a line break is dropped whole, so the loop ends.
    while (early_.size() > kEarlyLogBufferBytes) {
      const size_t nl = early_.find('\n');
      early_.erase(0, nl == std::string::npos ? early_.size() : nl + 1);
      ++dropped_;
    }
    written_through_ = bytes.size();
    return {};
  }

  if (fd_ < 0) {
    if (auto r = open_current(*dir); !r) return r;
  }

  const uint64_t now = clock_.now_ms();
  const std::optional<int64_t> new_period = period_of(now);
  // Checked before each line, as when lines are flushed one by one (the time is the same for all):
  // a new file when the period has changed or the file has reached its size.
  const auto due = [&](uint64_t size) {
    return (new_period && *new_period != period_) ||
           (has_size_rotation(spec_.rotation) && size >= spec_.max_bytes);
  };
  size_t start = 0;
  for (size_t k = 0; k < ends.size();) {
    if (due(size_)) {
      if (size_ > 0) {
        if (auto r = rotate(*dir, now); !r) return r;
        if (new_period) period_ = *new_period;
      }
    } else if (new_period) {
      period_ = *new_period;
    }
    // The following lines join this write while no new file is due before any of them.
    size_t end = ends[k++];
    while (k < ends.size() && !due(size_ + (end - start))) end = ends[k++];
    if (auto r = write_all(bytes.substr(start, end - start)); !r) return r;
    written_through_ = end;
    start = end;
  }
  return {};
}

// ---- listing and retention ----

uint64_t file_modified_ms(const struct stat& st) {
  // A result of 0 means an unknown time: open_current then uses the clock, and removal by age
  // skips the file.
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

std::expected<std::vector<LogFileEntry>, std::string> list_log_files(const fs::path& dir,
                                                                     const std::vector<std::string>& prefixes) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected("failed to read log dir: " + ec.message());
  std::vector<LogFileEntry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected("failed to iterate log dir: " + ec.message());
    const fs::path& path = it->path();
    std::string name = path.filename().string();
    if (!util::is_valid_utf8(name) || !name_matches(name, prefixes)) continue;
    std::error_code sec;
    if (!fs::is_regular_file(it->status(sec)) || sec) continue;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return std::unexpected("failed to read log metadata: " + last_error().message());
    }
    out.push_back(LogFileEntry{path, std::move(name), static_cast<uint64_t>(st.st_size), file_modified_ms(st)});
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops before its own
  // check sees ec; the error is reported here.
  if (ec) return std::unexpected("failed to iterate log dir: " + ec.message());
  return out;
}

std::expected<void, std::string> apply_log_retention(const fs::path& dir, const std::vector<std::string>& prefixes,
                                                     uint64_t max_age_days, uint64_t max_files,
                                                     std::optional<uint64_t> now_ms) {
  const uint64_t now = now_ms ? *now_ms : util::now_ms_or_warn();
  // The check before multiplying keeps a huge day count from wrapping to a small age that would
  // delete recent files.
  const uint64_t age_ms = max_age_days > UINT64_MAX / kMsPerDay ? UINT64_MAX : max_age_days * kMsPerDay;
  const uint64_t cutoff = age_ms >= now ? 0 : now - age_ms;

  auto listed = list_log_files(dir, prefixes);
  if (!listed) return std::unexpected(listed.error());
  std::vector<LogFileEntry> kept;
  for (auto& f : *listed) {
    if (f.modified_ms != 0 && f.modified_ms < cutoff) {
      if (::unlink(f.path.c_str()) != 0) {
        return std::unexpected("failed to remove expired log file: " + last_error().message());
      }
      continue;
    }
    kept.push_back(std::move(f));
  }
  // Newest first, with ties settled by path so the choice is repeatable. The loop below deletes
  // from index max_files on: with 5 files and a limit of 3, those at 3 and 4; with a limit of 0,
  // all of them.
  std::sort(kept.begin(), kept.end(), [](const LogFileEntry& a, const LogFileEntry& b) {
    if (a.modified_ms != b.modified_ms) return a.modified_ms > b.modified_ms;
    return a.path < b.path;
  });
  for (size_t i = max_files > kept.size() ? kept.size() : static_cast<size_t>(max_files); i < kept.size(); ++i) {
    if (::unlink(kept[i].path.c_str()) != 0) {
      return std::unexpected("failed to trim retained log files: " + last_error().message());
    }
  }
  return {};
}

// The limit counts decoded UTF-8 characters, not bytes, so the cut does not split one; a byte that
// does not decode counts as one. With limit 2, abc gives ab... while ab is returned unchanged.
std::string log_text_excerpt(std::string_view text, size_t limit) {
  std::string clean;
  clean.reserve(text.size());
  for (const char c : text)
    if (c != '\0') clean.push_back(c);
  size_t chars = 0;
  for (size_t i = 0; i < clean.size(); ++chars) {
    if (chars == limit) {
      clean.resize(i);
      clean += "...";
      return clean;
    }
    char32_t c;
    const size_t n = util::decode_utf8(clean, i, c);
    i += n == 0 ? 1 : n;
  }
  return clean;
}

std::string redact_home(std::string_view text, std::optional<std::string_view> home) {
  // An empty home must leave here: find would match it at the same position forever, and the loop
  // below would not end.
  if (!home || home->empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (true) {
    const size_t hit = text.find(*home, at);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(at, hit - at));
    out += "$HOME";
    at = hit + home->size();
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace kz::obs
