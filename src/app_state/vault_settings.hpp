// The vault settings the application loads at start: the pattern of encrypted file names
// (e2e/file-name.json, formerly the settings key "e2e.encryptedFileNameConfig") and the
// auto-lock settings (e2e/auto-lock.json), each kept in a managed store behind a mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app_state/app_paths.hpp"

namespace kz::app {

// ---- encrypted file names ------------------------------------------------------------------

struct FileNameConfig {
  std::string prefix;
  std::string suffix;
  bool operator==(const FileNameConfig&) const = default;
};

// The pattern with its "incomplete" flag: a rename to this pattern has not finished.
struct FileNameConfigState {
  FileNameConfig config;
  bool incomplete = false;
  bool operator==(const FileNameConfigState&) const = default;
};

// An empty prefix and the suffix "kze".
FileNameConfig default_file_name_config();

// The pattern with a trimmed prefix and a trimmed suffix without leading dots, or an error
// beginning "prefix " or "extension " ("must be a filename segment", "must not contain path
// separators", or, for an extension that would make names end like the app's own unfinished
// files, "must not end in " + the ending + ": the app names its own unfinished files that way").
std::expected<FileNameConfig, std::string> validate_file_name_config(const FileNameConfig& config);

// {"prefix", "suffix", "incomplete"} indented by two blanks, written atomically (the folder is
// created when missing).
std::expected<void, std::string> write_file_name_config(const std::filesystem::path& file,
                                                        const FileNameConfigState& state);

class FileNameConfigStore {
 public:
  explicit FileNameConfigStore(FileNameConfigState state = {default_file_name_config(), false}) : state_(state) {}
  FileNameConfigState get() const {
    std::lock_guard lock(mutex_);
    return state_;
  }
  void set(FileNameConfigState state) {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
  }

 private:
  mutable std::mutex mutex_;
  FileNameConfigState state_;
};

FileNameConfigState read_file_name_config_store(const FileNameConfigStore& store);

// Writes the store's pattern with `incomplete` to the file; only when that succeeded does the
// store take the flag.
std::expected<void, std::string> persist_file_name_config(FileNameConfigStore& store, const std::filesystem::path& file,
                                                          bool incomplete);

// The pattern at start: the file when it decodes (a pattern that fails validation gives the
// default in memory, the file unchanged); otherwise the legacy settings key when valid, else
// the default, written to the file with "incomplete" false.
FileNameConfigState load_file_name_config(const AppPaths& paths);

// ---- auto-lock -----------------------------------------------------------------------------

struct AutoLockConfig {
  bool on_sleep_or_screen_lock = true;          // "onSleepOrScreenLock"
  std::optional<uint32_t> idle_minutes;         // "idleMinutes"
  std::optional<std::string> panic_shortcut;    // "panicShortcut"
  bool operator==(const AutoLockConfig&) const = default;
};

class AutoLockStore {
 public:
  explicit AutoLockStore(AutoLockConfig config = {}) : config_(std::move(config)) {}
  AutoLockConfig get() const {
    std::lock_guard lock(mutex_);
    return config_;
  }
  void set(AutoLockConfig config) {
    std::lock_guard lock(mutex_);
    config_ = std::move(config);
  }
  // The last UI activity the page reported (its keepalive); none until the first one. Kept
  // under a mutex of its own: no code path holds both.
  void touch_activity(std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(activity_mutex_);
    last_activity_ = now;
  }
  std::optional<std::chrono::steady_clock::time_point> last_activity() const {
    std::lock_guard lock(activity_mutex_);
    return last_activity_;
  }

 private:
  mutable std::mutex mutex_;
  AutoLockConfig config_;
  mutable std::mutex activity_mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_activity_;
};

// An AutoLockConfig from JSON text: an object with any subset of the keys (missing ones take
// the defaults, unknown ones are ignored) or an array of the three values in their order. The
// error names what is wrong.
std::expected<AutoLockConfig, std::string> parse_auto_lock_config(std::string_view text);
// The file decoded (either form above); the default for a missing, unreadable or undecodable file. Logs nothing
// and writes nothing.
AutoLockConfig load_auto_lock_config(const std::filesystem::path& file);
std::string auto_lock_config_text(const AutoLockConfig& config);
// Writes the configuration (two-blank indent, atomically, folder created), then puts it into
// the store.
std::expected<void, std::string> save_auto_lock_config(AutoLockStore& store, const std::filesystem::path& file,
                                                       const AutoLockConfig& config);

}  // namespace kz::app
