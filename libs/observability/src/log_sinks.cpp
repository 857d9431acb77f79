#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "observability/sinks.hpp"
#include "util-common/time.hpp"

namespace kz::obs {
namespace {

std::expected<void, std::error_code> write_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

LogTarget with_filter(LogTarget target, bool (*pred)(std::string_view)) {
  target.filters.emplace_back(pred);
  return target;
}

// Set when the calling thread's line buffer has been destroyed (a record logged later, from another
// thread-local object's destructor, gets a buffer of its own).
thread_local bool t_line_buffer_gone = false;

// The calling thread's line buffer, which keeps its memory from record to record. A record logged
// while the thread's buffer is in use (a sink or a format that logs) gets a buffer of its own.
class LineBuffer {
 public:
  LineBuffer() {
    if (!t_line_buffer_gone && !state().busy) {
      state().busy = true;
      shared_ = &state().text;
    }
  }
  ~LineBuffer() {
    if (shared_ == nullptr) return;
    if (shared_->capacity() > kEarlyLogBufferBytes) std::string().swap(*shared_);  // one long line
    state().busy = false;
  }
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  std::string& text() { return shared_ != nullptr ? *shared_ : own_; }

 private:
  struct State {
    std::string text;
    bool busy = false;
    ~State() { t_line_buffer_gone = true; }
  };
  static State& state() {
    thread_local State s;
    return s;
  }
  std::string* shared_ = nullptr;
  std::string own_;
};

}  // namespace

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

bool LogTarget::accepts(std::string_view target) const {
  for (const auto& f : filters)
    if (!f(target)) return false;
  return true;
}

LogTarget console_log_target() {
  LogTarget t;
  t.destination = StdoutDestination{};
  t.format = pattern_format(builtin_console_pattern(false));
  return t;
}

LogTarget log_dir_target(std::string file_name) {
  LogTarget t;
  t.destination = LogDirDestination{std::move(file_name)};
  return t;
}

LogTarget filtered_log_dir_target(std::string name, LogFileSpec spec) {
  return filtered_log_dir_target(std::move(name), spec, process_log_dir());
}

LogTarget filtered_log_dir_target(std::string name, LogFileSpec spec, const LogDirSlot& dir,
                                  RotatingLogWriter::Clock clock) {
  LogTarget t;
  t.destination = std::make_shared<RotatingLogWriter>(std::move(name), spec, dir, std::move(clock));
  return t;
}

bool is_webview_record(std::string_view target) { return target.starts_with("webview"); }
bool is_private_record(std::string_view target) { return target.starts_with("private::"); }
bool is_telemetry_record(std::string_view target) { return target.starts_with("telemetry::"); }
bool is_app_record(std::string_view target) { return !is_webview_record(target) && !is_private_record(target); }
bool is_core_record(std::string_view target) { return is_app_record(target) && !is_telemetry_record(target); }

LogTarget core_log_filter(LogTarget target) { return with_filter(std::move(target), &is_core_record); }
LogTarget app_log_filter(LogTarget target) { return with_filter(std::move(target), &is_app_record); }
LogTarget webview_log_filter(LogTarget target) { return with_filter(std::move(target), &is_webview_record); }
LogTarget private_log_filter(LogTarget target) { return with_filter(std::move(target), &is_private_record); }
LogTarget telemetry_log_filter(LogTarget target) { return with_filter(std::move(target), &is_telemetry_record); }

// ---- dispatcher ----

struct LogDispatcher::Slot {
  std::mutex mutex;  // the destination's
  int fd = -1;       // LogDirDestination: the open file
  // A rotating file's lines waiting for the thread that holds `mutex` (see write_queued).
  std::mutex queue_mutex;
  std::string queued;               // under queue_mutex
  std::vector<size_t> queued_ends;  // under queue_mutex: the offset past each queued line
  uint64_t enqueued = 0;            // under queue_mutex: lines ever queued
  std::string batch;                // under mutex
  std::vector<size_t> batch_ends;   // under mutex
  uint64_t written = 0;             // under mutex: lines ever handed to the writer
  ~Slot() {
    if (fd >= 0) ::close(fd);
  }

  // Lines for a rotating file are queued, and the thread that holds the file writes every line
  // queued so far in one go: a thread that finds the file busy mostly finds its line written when
  // its turn comes, so threads logging at once share writes instead of making one each. The writer
  // still starts a new file before whichever line it is due, and each call returns once its own
  // line has been handed to the writer.
  void write_queued(RotatingLogWriter& writer, std::string_view line) {
    uint64_t ticket;
    {
      std::lock_guard queue_lock(queue_mutex);
      queued += line;
      queued_ends.push_back(queued.size());
      ticket = ++enqueued;
    }
    std::lock_guard lock(mutex);
    if (written >= ticket) return;  // written by the thread that held the file before
    uint64_t through;
    {
      std::lock_guard queue_lock(queue_mutex);
      std::swap(queued, batch);
      std::swap(queued_ends, batch_ends);
      through = enqueued;
    }
    writer.write_lines(batch, batch_ends);
    written = through;
    if (batch.capacity() > kEarlyLogBufferBytes) {
      std::string().swap(batch);  // a burst of long lines does not keep its memory
      std::vector<size_t>().swap(batch_ends);
    } else {
      batch.clear();
      batch_ends.clear();
    }
  }
};

LogDispatcher::LogDispatcher(std::vector<LogTarget> targets, Level max_level, std::vector<LevelOverride> overrides)
    : targets_(std::move(targets)), max_level_(max_level), overrides_(std::move(overrides)) {
  for (size_t i = 0; i < targets_.size(); ++i) slots_.push_back(std::make_unique<Slot>());
}

LogDispatcher::~LogDispatcher() = default;

Level LogDispatcher::level_for(std::string_view target) const {
  Level level = max_level_;
  size_t best = 0;
  bool found = false;
  for (const auto& o : overrides_) {
    const bool match = target == o.prefix || (target.starts_with(o.prefix) && target.size() > o.prefix.size() + 1 &&
                                              target.substr(o.prefix.size(), 2) == "::");
    if (match && (!found || o.prefix.size() > best)) {
      found = true;
      best = o.prefix.size();
      level = o.level;
    }
  }
  return level;
}

bool LogDispatcher::enabled(Level level, std::string_view target) const {
  return level != Level::Off && static_cast<uint8_t>(level) <= static_cast<uint8_t>(level_for(target));
}

void LogDispatcher::log(const Record& record) {
  if (!enabled(record.level, record.target)) return;
  // One time for every target's line; the fields are built only for a target whose format needs
  // them (plain lines are written straight from the record).
  const uint64_t ts_ms = util::now_ms_or_warn();
  std::optional<PreparedRecord> prepared;
  LineBuffer buffer;
  std::string& line = buffer.text();
  for (size_t i = 0; i < targets_.size(); ++i) {
    const LogTarget& target = targets_[i];
    if (!target.accepts(record.target)) continue;
    line.clear();
    if (!target.format || std::holds_alternative<PlainFormat>(*target.format)) {
      append_plain_log_line(line, record, ts_ms);
    } else {
      if (!prepared) prepared = prepare_log_record(record, ts_ms);
      line += encode_prepared(*target.format, *prepared);
    }
    line.push_back('\n');
    // Only the write is under the target's lock; the line was encoded above.
    Slot& slot = *slots_[i];
    if (const auto* writer = std::get_if<std::shared_ptr<RotatingLogWriter>>(&target.destination)) {
      slot.write_queued(**writer, line);
      continue;
    }
    std::lock_guard lock(slot.mutex);
    std::visit(
        [&](const auto& dest) {
          using D = std::decay_t<decltype(dest)>;
          if constexpr (std::is_same_v<D, StdoutDestination>) {
            (void)write_fd(STDOUT_FILENO, line);
          } else if constexpr (std::is_same_v<D, LogDirDestination>) {
            if (slot.fd < 0) {
              const auto* dir = process_log_dir().get();
              if (dir == nullptr) return;
              const auto path = *dir / (dest.file_name + ".log");
              slot.fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
              if (slot.fd < 0) return;
            }
            (void)write_fd(slot.fd, line);
          } else if constexpr (std::is_same_v<D, std::shared_ptr<RotatingLogWriter>>) {
            (void)dest->write_and_flush(line);  // (rotating files are written through the queue above)
          } else {
            (void)dest->write_line(line);
          }
        },
        target.destination);
  }
}

// ---- the application's targets ----

LogFileSpec core_log_spec() { return LogFileSpec{14, LogRotation::DailyOrSize, 2 * 1024 * 1024, {0, 0}, 10}; }
LogFileSpec telemetry_log_spec() { return LogFileSpec{7, LogRotation::DailyOrSize, 512 * 1024, {0, 0}, 3}; }
LogFileSpec private_log_spec() { return LogFileSpec{7, LogRotation::Size, 256 * 1024, {0, 0}, 2}; }
LogFileSpec webview_log_spec() { return LogFileSpec{14, LogRotation::DailyOrSize, 512 * 1024, {0, 0}, 3}; }

std::vector<LogTarget> app_log_targets(const LogFormat& file_format, bool stdout_is_terminal, const LogDirSlot& dir,
                                       RotatingLogWriter::Clock clock) {
  std::vector<LogTarget> targets;
  LogTarget console = core_log_filter(console_log_target());
  console.format = pattern_format(builtin_console_pattern(stdout_is_terminal));
  targets.push_back(std::move(console));

  LogTarget core = core_log_filter(filtered_log_dir_target("core", core_log_spec(), dir, clock));
  core.format = file_format;
  targets.push_back(std::move(core));

  LogTarget telemetry = telemetry_log_filter(filtered_log_dir_target("telemetry", telemetry_log_spec(), dir, clock));
  telemetry.format = file_format;
  targets.push_back(std::move(telemetry));

  LogTarget priv = private_log_filter(filtered_log_dir_target("private", private_log_spec(), dir, clock));
  priv.format = PlainFormat{};
  targets.push_back(std::move(priv));

  LogTarget webview = webview_log_filter(filtered_log_dir_target("webview", webview_log_spec(), dir, clock));
  webview.format = StructuredFormat{};
  targets.push_back(std::move(webview));
  return targets;
}

std::vector<LevelOverride> app_log_level_overrides() {
  return {LevelOverride{std::string(kDatabaseLogTarget), Level::Info},
          LevelOverride{std::string(kMediaMetadataLogTarget), Level::Warn}};
}

std::shared_ptr<LogDispatcher> install_app_logging(std::vector<LogTarget> targets) {
  auto dispatcher = std::make_shared<LogDispatcher>(std::move(targets), Level::Trace, app_log_level_overrides());
  set_logger(dispatcher);
  set_max_level(Level::Trace);
  return dispatcher;
}

}  // namespace kz::obs
