/*
 * Keeps files and folders private to their owner, guards start-up with a file lock, and clears
 * away temporary files that interrupted writes left behind. The lock functions share one path:
 * open the file, try once, then call on_wait and wait in their own way. The sweep relies on
 * writers holding a lock on their temporary files, and on a cut-off time from the caller, for
 * which process_start_time can serve. Changes to the disk are made through the write gate or
 * reported to it.
 */
#include "fs-support/private_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "fs-support/write_gate.hpp"

namespace kz::fs_support {

namespace fs = std::filesystem;

namespace {

// For use straight after a failed system call, before another call can change errno.
std::unexpected<std::error_code> private_os_error() { return std::unexpected(last_os_error()); }

// A signal can interrupt flock, which is no failure, so it is called again. On a real failure
// errno is left for the caller, who must tell a held lock from an error.
int flock_retrying(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Seconds since the epoch at boot, and the process's start in clock ticks after boot.
std::optional<std::chrono::system_clock::time_point> start_from_proc() {
  std::ifstream stat_file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: the fields follow the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skips the parenthesis and the blank after it, so the first field read is the state.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long start_ticks = 0;
  // Field 3 (state) is the first after the name; the start time is field 22.
  for (int index = 3; index <= 22 && (fields >> field); ++index) {
    if (index == 22) start_ticks = std::stoull(field);
  }
  // Zero stands for a start time that was never reached in the line.
  if (start_ticks == 0) return std::nullopt;
  std::ifstream proc_stat("/proc/stat");
  std::string line;
  unsigned long long boot = 0;
  while (std::getline(proc_stat, line)) {
    if (line.rfind("btime ", 0) == 0) boot = std::stoull(line.substr(6));
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (boot == 0 || ticks <= 0) return std::nullopt;
  // Multiplying before dividing keeps the fraction of a second: 12345 ticks at 100 a second give
  // 123450 ms, not 123000.
  const auto since_boot = std::chrono::milliseconds(start_ticks * 1000 / static_cast<unsigned long long>(ticks));
  return std::chrono::system_clock::time_point(std::chrono::seconds(boot)) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(since_boot);
}

// Adds to removed as it goes and passes over entries it cannot examine, so one bad entry does not
// end the sweep.
void sweep_folder(const fs::path& dir, std::chrono::system_clock::time_point older_than,
                  const std::vector<fs::path>& skip, int depth, std::vector<fs::path>& removed,
                  std::source_location caller) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path path = it->path();
    struct stat st {};
    // lstat does not follow links, so a link to a folder is neither entered nor taken for a
    // regular file.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      bool skipped = false;
      // Paths are compared as written, so a skipped folder must be spelled the way it is reached
      // from dir.
      for (const auto& s : skip) skipped = skipped || s == path;
      if (!skipped && depth > 0) sweep_folder(path, older_than, skip, depth - 1, removed, caller);
      continue;
    }
    if (!S_ISREG(st.st_mode) || !is_interrupted_write_name(path.filename().native())) continue;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A file changed exactly at the limit counts as recent and stays.
    if (modified >= older_than) continue;
    // A writer that is still at work holds its temporary file locked.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    const bool idle = flock_retrying(fd, LOCK_EX | LOCK_NB) == 0;
    // The lock is still held during the removal and ends with the close below. A path is listed
    // only when the gate says that it removed something, not when the file had vanished or the
    // removal failed.
    if (idle && gate_remove_file_if_exists(path, caller).value_or(false)) removed.push_back(path);
    ::close(fd);
  }
}

}  // namespace

namespace {

// The lock file, opened for reading and writing; created (mode 0600, through the write gate)
// when missing.
IoResult<File> open_lock_file(const fs::path& path, std::source_location caller) {
  int fd;
  do {
    // Opens without O_CREAT first, so that only a file that was missing is reported to the gate as
    // created. O_NOFOLLOW makes a link at this path an error.
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ENOENT) {
    // Without O_EXCL, a file that another process creates in the meantime is simply opened.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    IoResult<void> created;
    if (fd < 0) created = private_os_error();
    report_gate_result(WriteOp::CreateFile, path, created, caller);
  }
  if (fd < 0) return private_os_error();
  return File(fd);
}

// The lock file with its lock held: taken at once when it is free; otherwise `on_wait` is called
// and `wait_for_lock` (given the file's descriptor) waits until the lock is ours or gives up.
template <class Wait>
IoResult<File> locked_file(const fs::path& path, const std::function<void()>& on_wait, std::source_location caller,
                           Wait&& wait_for_lock) {
  auto file = open_lock_file(path, caller);
  if (!file) return std::unexpected(file.error());
  if (flock_retrying(file->fd(), LOCK_EX | LOCK_NB) == 0) return std::move(*file);
  // EWOULDBLOCK means that another holder has the lock; other errors would not pass with waiting,
  // so they return before on_wait is called.
  if (errno != EWOULDBLOCK) return private_os_error();
  if (on_wait) on_wait();
  if (auto waited = wait_for_lock(file->fd()); !waited) return std::unexpected(waited.error());
  return std::move(*file);
}

}  // namespace

// Waits without a limit once on_wait has been called; acquire_within is the form that gives up.
IoResult<StartupLock> StartupLock::acquire(const fs::path& path, const std::function<void()>& on_wait,
                                           std::source_location caller) {
  auto file = locked_file(path, on_wait, caller, [](int fd) -> IoResult<void> {
    if (flock_retrying(fd, LOCK_EX) != 0) return private_os_error();
    return {};
  });
  if (!file) return std::unexpected(file.error());
  return StartupLock(std::move(*file));
}

IoResult<StartupLock> StartupLock::acquire_within(const fs::path& path, std::chrono::milliseconds limit,
                                                  const std::function<void()>& on_wait, std::source_location caller) {
  // flock has no time-out of its own: look again every few milliseconds until the limit.
  auto file = locked_file(path, on_wait, caller, [limit](int fd) -> IoResult<void> {
    // A steady clock keeps the limit right when the system time is changed. The limit starts after
    // the first try and on_wait, so time spent there does not count.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::milliseconds(2);
    for (;;) {
      if (flock_retrying(fd, LOCK_EX | LOCK_NB) == 0) return {};
      if (errno != EWOULDBLOCK) return private_os_error();
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return std::unexpected(std::make_error_code(std::errc::timed_out));
      // The sleep is cut to the time left, so a last try follows at the deadline. With a limit of
      // zero there is still one try in here before timed_out.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
      // The pauses run 2, 4, 8, 16, 32 and then 50 ms: a short hold is noticed quickly and a long
      // one costs little.
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
  });
  if (!file) return std::unexpected(file.error());
  return StartupLock(std::move(*file));
}

// True means that the mode was really changed; a missing path, a link or a mode that already fits
// gives false without an event.
IoResult<bool> make_private(const fs::path& path, PrivateKind kind, std::source_location caller) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return private_os_error();
  }
  // chmod follows links, so going on would change the mode of the target.
  if (S_ISLNK(st.st_mode)) return false;
  const mode_t wanted = kind == PrivateKind::Folder ? 0700 : 0600;
  // The mask drops the file type but keeps the set-id and sticky bits, so a file with mode 0644,
  // or 0600 plus such a bit, is set to plain 0600.
  if ((st.st_mode & 07777) == wanted) return false;
  IoResult<void> changed;
  if (::chmod(path.c_str(), wanted) != 0) changed = private_os_error();
  report_gate_result(WriteOp::SetPermissions, path, changed, caller);
  if (!changed) return std::unexpected(changed.error());
  return true;
}

IoResult<void> create_private_dir_all(const fs::path& path, std::source_location caller) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // A folder that already exists is accepted with the mode it has; only folders made here get
    // 0700.
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  }
  // Parents come first: for a/b/c with only a present, b is made and then c. The root is its own
  // parent, which ends the recursion.
  if (path.has_parent_path() && path.parent_path() != path) {
    if (auto parent = create_private_dir_all(path.parent_path(), caller); !parent) return parent;
  }
  IoResult<void> created;
  // EEXIST counts as done, as when another process was quicker. It also covers a trailing slash:
  // for "a/b/" the parent step has already made a/b.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) created = private_os_error();
  report_gate_result(WriteOp::CreateDir, path, created, caller);
  return created;
}

std::chrono::system_clock::time_point process_start_time() {
  // Worked out once, on the first call, so later calls get the same time even when the fallback
  // was used.
  static const std::chrono::system_clock::time_point start = [] {
    try {
      if (auto from_proc = start_from_proc()) return *from_proc;
    } catch (...) {
      // An unreadable process table: the first question stands in for the start.
    }
    return std::chrono::system_clock::now();
  }();
  return start;
}

bool is_interrupted_write_name(std::string_view name) {
  constexpr std::string_view kMarker = ".tmp.";
  constexpr size_t kDigits = 16;
  // At least one character must stand before the marker, so the shortest match has 1 + 5 + 16 =
  // 22, as in "a.tmp.0123456789abcdef", where the marker starts at 1. Capital hex digits do not
  // match.
  if (name.size() < kMarker.size() + kDigits + 1) return false;
  const size_t marker = name.size() - kDigits - kMarker.size();
  if (name.substr(marker, kMarker.size()) != kMarker) return false;
  for (char c : name.substr(marker + kMarker.size())) {
    if (!is_lower_hex(c)) return false;
  }
  return true;
}

std::vector<fs::path> sweep_interrupted_writes(const fs::path& dir, std::chrono::system_clock::time_point older_than,
                                               const std::vector<fs::path>& skip, std::source_location caller) {
  std::vector<fs::path> removed;
  // Folders up to eight levels below dir are searched; the deepest still has its files swept but
  // its subfolders are not entered.
  constexpr int kDepth = 8;
  sweep_folder(dir, older_than, skip, kDepth, removed, caller);
  return removed;
}

}  // namespace kz::fs_support
