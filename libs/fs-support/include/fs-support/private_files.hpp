// Files the application keeps to itself: a lock that lets one process at a time through a
// critical stretch (start-up on one data folder), folders and files made private to the user,
// and the sweep of temporary files that interrupted whole-file replacements left behind.
//
//   auto lock = StartupLock::acquire(data_dir / "startup.lock", [] { log("waiting ..."); });
//   make_private(data_dir, PrivateKind::Folder);
//   sweep_interrupted_writes(data_dir, process_start_time(), {data_dir / "contents.noindex"});
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <source_location>
#include <string_view>
#include <vector>

#include "fs-support/file.hpp"

namespace kz::fs_support {

// An exclusive advisory lock (flock) on a lock file, held until the object goes or the process
// ends (a killed holder never leaves it taken). Other processes wait in acquire().
class StartupLock {
 public:
  StartupLock() = default;
  StartupLock(StartupLock&&) noexcept = default;
  StartupLock& operator=(StartupLock&&) noexcept = default;

  // Creates the lock file (mode 0600, through the write gate) when missing and waits until the
  // lock is ours. `on_wait` is called once, before waiting, when another process holds it.
  static IoResult<StartupLock> acquire(const std::filesystem::path& path, const std::function<void()>& on_wait = {},
                                       std::source_location caller = std::source_location::current());
  // As acquire(), but waits at most `limit`: answers std::errc::timed_out when another process
  // still holds the lock by then.
  static IoResult<StartupLock> acquire_within(const std::filesystem::path& path, std::chrono::milliseconds limit,
                                              const std::function<void()>& on_wait = {},
                                              std::source_location caller = std::source_location::current());
  bool held() const { return file_.is_open(); }
  void release() { (void)file_.close(); }

 private:
  explicit StartupLock(File file) : file_(std::move(file)) {}
  File file_;
};

enum class PrivateKind { Folder, File };

// Gives the folder mode 0700 or the file mode 0600 (through the write gate, reported only when
// the mode changes). A missing path is no error (false); a symbolic link is left alone.
IoResult<bool> make_private(const std::filesystem::path& path, PrivateKind kind,
                            std::source_location caller = std::source_location::current());

// Creates the folder and its missing ancestors; the folders it creates get mode 0700.
IoResult<void> create_private_dir_all(const std::filesystem::path& path,
                                      std::source_location caller = std::source_location::current());

// The wall-clock time at which this process started.
std::chrono::system_clock::time_point process_start_time();

// True for the names whole-file replacements give their temporary files:
// "<name>.tmp.<16 lower-case hexadecimal digits>" with a non-empty name.
bool is_interrupted_write_name(std::string_view file_name);

// Removes, under `dir` and its subfolders (symbolic links not followed, `skip` folders not
// entered), the regular files with such names that were last modified before `older_than` and
// that no writer holds (a writer keeps its temporary file locked). Answers the paths removed.
std::vector<std::filesystem::path> sweep_interrupted_writes(const std::filesystem::path& dir,
                                                            std::chrono::system_clock::time_point older_than,
                                                            const std::vector<std::filesystem::path>& skip = {},
                                                            std::source_location caller =
                                                                std::source_location::current());

}  // namespace kz::fs_support
