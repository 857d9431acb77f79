/*
 * Changes files and folders on Linux and reports the changes to one process-wide observer. The
 * `_plain` helpers and copy_contents do the system calls and stay silent; the gate functions wrap
 * such work, keep its outcome in an IoResult and hand it to notify_write_observer, which returns
 * at once when no observer is installed. Functions built from several gates, such as
 * write_file_atomic and gate_move_into, therefore yield one event per step, not one for the whole.
 * Events are not stored, so the observer has to be installed before the first write it should see.
 * What the observer does cannot change the result the caller gets.
 */
#include "fs-support/write_gate.hpp"

#include "fs-support/deferred_flush.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util-common/file_name.hpp"
#include "util-common/id.hpp"
#include "util-common/threads.hpp"

namespace kz::fs_support {
namespace {

// Read without the mutex on each report. It goes from null to one pointer once and never changes
// again, so a loaded pointer can be used without a lock.
std::atomic<WriteObserver*> g_observer{nullptr};
// Taken only while installing, so that the check for an existing observer and the store act as one
// step.
std::mutex g_install_mutex;
// Set while this thread is inside the observer: its own file operations are not reported.
thread_local bool t_in_observer = false;

// Reads the error of the last failed call, so it must run before any other call that could
// overwrite errno.
std::unexpected<std::error_code> os_error() { return std::unexpected(last_os_error()); }

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// O_CLOEXEC is added here, so callers need not pass it, and keeps the descriptor from leaking into
// programs the process starts. `mode` counts only when `flags` creates a file, and the umask still
// applies to it; callers that need exact permissions follow up with fchmod.
IoResult<File> open_file(const fs::path& path, int flags, mode_t mode) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return os_error();
  return File(fd);
}

// The lstat up front also makes a missing path an error. fs::remove_all alone would count it as
// success with nothing removed, and gate_remove_dir_all_if_exists could then not tell "removed"
// from "was not there".
IoResult<void> remove_dir_all_plain(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return os_error();
  if (S_ISLNK(st.st_mode)) {
    // A link to a folder: remove the link, never what it points to.
    if (::unlink(path.c_str()) != 0) return os_error();
    return {};
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

// Overwrites in place: the old content is gone once the open succeeds, and a failure halfway
// leaves a partial file. Use write_file_atomic where readers must not see that. The result of
// close is returned because some file systems report a failed write only then.
IoResult<void> write_plain(const fs::path& path, std::span<const uint8_t> data) {
  auto file = open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!file) return std::unexpected(file.error());
  if (auto w = file->write_all(data); !w) return w;
  return file->close();
}

// Copies `in` to `out` from the current offsets; kernel copy first, then plain reads.
IoResult<uint64_t> copy_contents(int in, int out) {
  // Bytes moved so far by all three methods together. The calls use and advance the descriptors'
  // own offsets, so a later method carries on where the earlier one stopped: after 1 GiB by
  // copy_file_range and a refusal, sendfile starts at byte 1 GiB.
  uint64_t total = 0;
  bool try_copy_range = true;
  bool try_sendfile = true;
  for (;;) {
    if (try_copy_range) {
      const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1u << 30, 0);
      if (n > 0) {
        total += static_cast<uint64_t>(n);
        continue;
      }
      if (n == 0) return total;
      if (errno == EINTR) continue;
      // These codes mean that this pair of files or this kernel does not support the call. The
      // failed call moved nothing, so the loop goes on with the next method; other errors, such as
      // a full disk, end the copy.
      if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL || errno == EPERM ||
          errno == EBADF) {
        try_copy_range = false;
        continue;
      }
      return os_error();
    }
    if (try_sendfile) {
      const ssize_t n = ::sendfile(out, in, nullptr, 1u << 30);
      if (n > 0) {
        total += static_cast<uint64_t>(n);
        continue;
      }
      if (n == 0) return total;
      if (errno == EINTR) continue;
      if (errno == EINVAL || errno == ENOSYS) {
        try_sendfile = false;
        continue;
      }
      return os_error();
    }
    std::array<uint8_t, 128 * 1024> buf;
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    if (n == 0) return total;
    // Wrapped only to reuse write_all, which takes the whole block. The descriptor belongs to the
    // caller, so release() has to come before the error check and its return.
    File borrowed(out);
    auto w = borrowed.write_all(std::span(buf.data(), static_cast<size_t>(n)));
    borrowed.release();
    if (!w) return std::unexpected(w.error());
    total += static_cast<uint64_t>(n);
  }
}

// The source is opened and checked first, so a missing or non-regular source leaves `to`
// untouched. From the ftruncate on, a failure leaves `to` empty or partly written, since nothing
// here removes it.
IoResult<uint64_t> copy_plain(const fs::path& from, const fs::path& to) {
  auto in = open_file(from, O_RDONLY, 0);
  if (!in) return std::unexpected(in.error());
  struct stat st {};
  if (::fstat(in->fd(), &st) != 0) return os_error();
  // Checked on the open descriptor, not the path, so the file tested is the one that is read.
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // Opened without truncation first: when `to` is `from` itself (the same name, a link or a
  // hard link), truncating it would destroy the data about to be copied.
  auto out = open_file(to, O_WRONLY | O_CREAT, st.st_mode & 0777);
  if (!out) return std::unexpected(out.error());
  struct stat out_st {};
  if (::fstat(out->fd(), &out_st) != 0) return os_error();
  // Device and inode together identify a file, whatever name or link led to it.
  if (out_st.st_dev == st.st_dev && out_st.st_ino == st.st_ino) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  // Without this a longer old file would keep its tail: 10 bytes copied over 30 would leave the
  // last 20 in place.
  if (::ftruncate(out->fd(), 0) != 0) return os_error();
  // The mode given to open is cut by the umask and ignored for a file that already exists, so the
  // source's permissions are set again here.
  if (::fchmod(out->fd(), st.st_mode & 07777) != 0) return os_error();
  // A clone shares the blocks where the file system can (btrfs, xfs); otherwise copy.
  if (::ioctl(out->fd(), FICLONE, in->fd()) == 0) {
    if (auto c = out->close(); !c) return std::unexpected(c.error());
    return static_cast<uint64_t>(st.st_size);
  }
  auto n = copy_contents(in->fd(), out->fd());
  if (!n) return n;
  if (auto c = out->close(); !c) return std::unexpected(c.error());
  return n;
}

// Three attempts, from strongest to weakest: renameat2 with RENAME_NOREPLACE, then link plus
// unlink, then a look at `to` followed by a plain rename. Each step down is taken only when the
// error says the method is not supported; an existing `to` comes back as EEXIST from any of them.
IoResult<void> rename_noreplace_plain(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return os_error();
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return os_error();
  if (!S_ISDIR(st.st_mode)) {
    // The file system cannot rename without replacing: a hard link fails when `to` exists.
    if (::link(from.c_str(), to.c_str()) == 0) {
      // At this point both names lead to the same file. If the old one cannot be removed, the new
      // one is taken away again, so a failed call leaves the file under `from` alone. The error is
      // saved first because the second unlink may overwrite errno.
      if (::unlink(from.c_str()) != 0) {
        const auto err = last_os_error();
        ::unlink(to.c_str());
        return std::unexpected(err);
      }
      return {};
    }
    if (errno != EPERM && errno != ENOSYS && errno != EOPNOTSUPP) return os_error();
  }
  // Nor can it link (a directory; a file on FAT or exFAT through FUSE): refuse when something is
  // at `to`, else rename (only what is made at `to` in between could be replaced; over a file a
  // directory's rename fails).
  if (::lstat(to.c_str(), &st) == 0) return std::unexpected(std::error_code(EEXIST, std::system_category()));
  // Only ENOENT shows that the name is free. Another error, such as a refused lookup, says nothing
  // about what is there, so the rename is not tried.
  if (errno != ENOENT) return os_error();
  if (::rename(from.c_str(), to.c_str()) != 0) return os_error();
  return {};
}

}  // namespace

std::string_view to_string(WriteOp op) {
  switch (op) {
    case WriteOp::CreateDir: return "create_dir";
    case WriteOp::RemoveDir: return "remove_dir";
    case WriteOp::RemoveDirAll: return "remove_dir_all";
    case WriteOp::Write: return "write";
    case WriteOp::Truncate: return "truncate";
    case WriteOp::RemoveFile: return "remove_file";
    case WriteOp::Rename: return "rename";
    case WriteOp::Copy: return "copy";
    case WriteOp::SetPermissions: return "set_permissions";
    case WriteOp::CreateFile: return "create_file";
    case WriteOp::AppendFile: return "append_file";
  }
  // Reached only by a value outside the enumerators. Leaving out a default case lets the compiler
  // warn when a new operation has no name here.
  return "unknown";
}

std::string_view to_string(WriteOutcome outcome) {
  switch (outcome) {
    case WriteOutcome::Done: return "done";
    case WriteOutcome::Noop: return "noop";
    case WriteOutcome::Failed: return "failed";
  }
  return "unknown";
}

// The first non-null observer wins. A null one, or a second call, returns false and changes
// nothing.
bool install_write_observer(std::shared_ptr<WriteObserver> observer) {
  if (!observer) return false;
  std::lock_guard lock(g_install_mutex);
  if (g_observer.load(std::memory_order_acquire) != nullptr) return false;
  // Kept for the life of the process: never destroyed, so writers running at exit stay safe.
  alignas(std::shared_ptr<WriteObserver>) static unsigned char holder[sizeof(std::shared_ptr<WriteObserver>)];
  // Built by hand in static storage, so no destructor is registered for it. The release store that
  // follows pairs with the acquire loads, so a thread that sees the pointer also sees the finished
  // observer.
  auto* kept = new (holder) std::shared_ptr<WriteObserver>(std::move(observer));
  g_observer.store(kept->get(), std::memory_order_release);
  return true;
}

WriteObserver* installed_write_observer() { return g_observer.load(std::memory_order_acquire); }

// Runs on the thread that did the operation and before the gate returns, so a slow observer slows
// the write. `to` is null except for renames and copies.
void notify_write_observer(WriteOp op, const fs::path& path, const fs::path* to, std::optional<uint64_t> bytes,
                           WriteOutcome outcome, std::error_code error, std::source_location caller) {
  WriteObserver* observer = g_observer.load(std::memory_order_acquire);
  if (observer == nullptr || t_in_observer) return;
  t_in_observer = true;
  // Clears the flag on the way out whether observe returns or throws; left set, it would silence
  // this thread's later events.
  struct Clear {
    ~Clear() { t_in_observer = false; }
  } clear;
  const WriteEvent event{op, path, to, bytes, outcome, error, caller};
  try {
    // No lock is held here, so writers on several threads can be inside observe at the same time.
    observer->observe(event);
  } catch (...) {
    // A report never fails the operation it reports.
  }
}

void report_gate_result(WriteOp op, const fs::path& path, const IoResult<void>& result,
                        std::source_location caller) {
  notify_write_observer(op, path, nullptr, std::nullopt, result ? WriteOutcome::Done : WriteOutcome::Failed,
                        result ? std::error_code{} : result.error(), caller);
}

// Maps three states: an error becomes Failed, true becomes Done, and false (nothing was there to
// remove) becomes Noop with an empty error code.
void report_gate_result_noop(WriteOp op, const fs::path& path, const IoResult<bool>& result,
                             std::source_location caller) {
  const WriteOutcome outcome = !result ? WriteOutcome::Failed : (*result ? WriteOutcome::Done : WriteOutcome::Noop);
  notify_write_observer(op, path, nullptr, std::nullopt, outcome, result ? std::error_code{} : result.error(),
                        caller);
}

// `bytes` is the amount asked for and is passed on failure too, so for a Failed event it does not
// say how much reached the file.
void report_gate_write(WriteOp op, const fs::path& path, uint64_t bytes, const IoResult<void>& result,
                       std::source_location caller) {
  notify_write_observer(op, path, nullptr, bytes, result ? WriteOutcome::Done : WriteOutcome::Failed,
                        result ? std::error_code{} : result.error(), caller);
}

// Folders that already exist are no error for create_directories, so the event reads Done even
// when nothing had to be made.
IoResult<void> gate_create_dir_all(const fs::path& path, Here caller) {
  std::error_code ec;
  fs::create_directories(path, ec);
  IoResult<void> result;
  if (ec) result = std::unexpected(ec);
  report_gate_result(WriteOp::CreateDir, path, result, caller);
  return result;
}

IoResult<void> create_parent_dir(const fs::path& path, Here caller) {
  return gate_create_dir_all(util::non_empty_parent(path), caller);
}

IoResult<void> gate_remove_dir_all(const fs::path& path, Here caller) {
  auto result = remove_dir_all_plain(path);
  report_gate_result(WriteOp::RemoveDirAll, path, result, caller);
  return result;
}

// True means it was removed, false that nothing was there. Other errors, such as a path that is
// not a folder, stay errors.
IoResult<bool> gate_remove_dir_all_if_exists(const fs::path& path, Here caller) {
  IoResult<bool> result = true;
  if (auto r = remove_dir_all_plain(path); !r) {
    if (r.error() == std::errc::no_such_file_or_directory)
      result = false;
    else
      result = std::unexpected(r.error());
  }
  report_gate_result_noop(WriteOp::RemoveDirAll, path, result, caller);
  return result;
}

IoResult<void> gate_write(const fs::path& path, std::span<const uint8_t> data, Here caller) {
  auto result = write_plain(path, data);
  report_gate_write(WriteOp::Write, path, data.size(), result, caller);
  return result;
}

IoResult<void> gate_write(const fs::path& path, std::string_view data, Here caller) {
  return gate_write(path, bytes_of(data), caller);
}

// Yields two events, CreateDir and then Write. If the folder cannot be made, the write is not
// tried and only the first is reported.
IoResult<void> gate_write_creating_parent(const fs::path& path, std::span<const uint8_t> data, Here caller) {
  if (auto r = create_parent_dir(path, caller); !r) return r;
  return gate_write(path, data, caller);
}

IoResult<void> gate_write_creating_parent(const fs::path& path, std::string_view data, Here caller) {
  return gate_write_creating_parent(path, bytes_of(data), caller);
}

// Opened without O_CREAT, so a missing file is an error and is not created. A length beyond the
// current size extends the file with zero bytes. The event carries the requested length as its
// byte count.
IoResult<void> gate_truncate(const fs::path& path, uint64_t length, Here caller) {
  IoResult<void> result;
  if (auto file = open_file(path, O_WRONLY, 0); !file) {
    result = std::unexpected(file.error());
  } else if (::ftruncate(file->fd(), static_cast<off_t>(length)) != 0) {
    result = os_error();
  } else {
    result = file->close();
  }
  report_gate_write(WriteOp::Truncate, path, length, result, caller);
  return result;
}

IoResult<void> gate_remove_file(const fs::path& path, Here caller) {
  IoResult<void> result;
  if (::unlink(path.c_str()) != 0) result = os_error();
  report_gate_result(WriteOp::RemoveFile, path, result, caller);
  return result;
}

IoResult<bool> gate_remove_file_if_exists(const fs::path& path, Here caller) {
  IoResult<bool> result = true;
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT)
      result = false;
    else
      result = os_error();
  }
  report_gate_result_noop(WriteOp::RemoveFile, path, result, caller);
  return result;
}

// Replaces an existing file at `to` in one step, which write_atomic relies on. It does not cross
// volumes: that fails with EXDEV.
IoResult<void> gate_rename(const fs::path& from, const fs::path& to, Here caller) {
  IoResult<void> result;
  if (::rename(from.c_str(), to.c_str()) != 0) result = os_error();
  notify_write_observer(WriteOp::Rename, from, &to, std::nullopt,
                        result ? WriteOutcome::Done : WriteOutcome::Failed,
                        result ? std::error_code{} : result.error(), caller);
  return result;
}

IoResult<void> gate_rename_noreplace(const fs::path& from, const fs::path& to, Here caller) {
  auto result = rename_noreplace_plain(from, to);
  notify_write_observer(WriteOp::Rename, from, &to, std::nullopt,
                        result ? WriteOutcome::Done : WriteOutcome::Failed,
                        result ? std::error_code{} : result.error(), caller);
  return result;
}

IoResult<uint64_t> gate_copy(const fs::path& from, const fs::path& to, Here caller) {
  auto result = copy_plain(from, to);
  // The count is known only after a full copy, so a failed one reports no bytes rather than a
  // partial number.
  notify_write_observer(WriteOp::Copy, from, &to, result ? std::optional<uint64_t>(*result) : std::nullopt,
                        result ? WriteOutcome::Done : WriteOutcome::Failed,
                        result ? std::error_code{} : result.error(), caller);
  return result;
}

// Empties a file that already exists; gate_create_new_file refuses it instead. Both report the
// same operation, CreateFile.
IoResult<File> gate_create_file(const fs::path& path, Here caller) {
  auto result = open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  report_gate_open(WriteOp::CreateFile, path, result, caller);
  return result;
}

// O_EXCL makes the check and the creation one step, so of two callers racing for a name just one
// gets the file. It is opened for reading as well, unlike the other open gates.
IoResult<File> gate_create_new_file(const fs::path& path, Here caller) {
  auto result = open_file(path, O_RDWR | O_CREAT | O_EXCL, 0666);
  report_gate_open(WriteOp::CreateFile, path, result, caller);
  return result;
}

IoResult<File> gate_open_append_create(const fs::path& path, Here caller) {
  auto result = open_file(path, O_WRONLY | O_APPEND | O_CREAT, 0666);
  report_gate_open(WriteOp::AppendFile, path, result, caller);
  return result;
}

// Without O_CREAT a missing file is an error; gate_open_append_create makes it. With O_APPEND each
// write goes to the current end, even when another process has made the file longer.
IoResult<File> gate_open_append(const fs::path& path, Here caller) {
  auto result = open_file(path, O_WRONLY | O_APPEND, 0);
  report_gate_open(WriteOp::AppendFile, path, result, caller);
  return result;
}

namespace {

// The same three steps as rename_noreplace_plain, with names resolved against folder descriptors.
// A relative name thus keeps meaning the same folder even if that folder is moved or renamed
// meanwhile. Keep the two in step when changing either.
IoResult<void> rename_noreplace_at_plain(const AtName& from, const AtName& to) {
  if (::renameat2(from.dir, from.name.c_str(), to.dir, to.name.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return os_error();
  // The file system cannot rename without replacing: a hard link fails when `to` exists.
  struct stat st {};
  if (::fstatat(from.dir, from.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error();
  if (!S_ISDIR(st.st_mode)) {
    // With flags 0 a symbolic link is linked as itself and not followed, which matches what a
    // rename would move.
    if (::linkat(from.dir, from.name.c_str(), to.dir, to.name.c_str(), 0) == 0) {
      if (::unlinkat(from.dir, from.name.c_str(), 0) != 0) {
        const auto err = last_os_error();
        ::unlinkat(to.dir, to.name.c_str(), 0);
        return std::unexpected(err);
      }
      return {};
    }
    if (errno != EPERM && errno != ENOSYS && errno != EOPNOTSUPP) return os_error();
  }
  // Nor can it link (a directory; a file on FAT or exFAT through FUSE): refuse when something is
  // at `to`, else rename (only what is made at `to` in between could be replaced).
  if (::fstatat(to.dir, to.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return std::unexpected(std::error_code(EEXIST, std::system_category()));
  if (errno != ENOENT) return os_error();
  if (::renameat(from.dir, from.name.c_str(), to.dir, to.name.c_str()) != 0) return os_error();
  return {};
}

void report_rename(const fs::path& from, const fs::path& to, const IoResult<void>& result, Here caller) {
  notify_write_observer(WriteOp::Rename, from, &to, std::nullopt, result ? WriteOutcome::Done : WriteOutcome::Failed,
                        result ? std::error_code{} : result.error(), caller);
}

// Flushes the entries of the folder `dir` (an open folder, or AT_FDCWD) that holds `name`.
void sync_folder_of(const AtName& at) {
  const fs::path parent = at.name.has_parent_path() ? at.name.parent_path() : fs::path(".");
  const int fd = ::openat(at.dir, parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  File folder(fd);
  (void)folder.sync();
}

}  // namespace

// System calls use `dir` and `name`; the observer is given `shown`, the readable path.
IoResult<void> gate_rename_noreplace_at(const AtName& from, const AtName& to, Here caller) {
  auto result = rename_noreplace_at_plain(from, to);
  report_rename(from.shown, to.shown, result, caller);
  return result;
}

IoResult<bool> gate_remove_file_if_exists_at(const AtName& at, Here caller) {
  IoResult<bool> result = true;
  if (::unlinkat(at.dir, at.name.c_str(), 0) != 0) {
    if (errno == ENOENT)
      result = false;
    else
      result = os_error();
  }
  report_gate_result_noop(WriteOp::RemoveFile, at.shown, result, caller);
  return result;
}

// Moves a file into an open folder under the first free name and returns that name, relative to
// the folder. `names` is asked for 0, 1, 2 and so on until it returns nothing, which ends the move
// with file_exists. With "a" taken and "b" free, names(0) fails with EEXIST, names(1) succeeds and
// "b" is returned. `folder` serves only for the reported paths, so it should name the folder
// behind `folder_fd`.
IoResult<fs::path> gate_move_into(const fs::path& from, int folder_fd, const fs::path& folder,
                                  const std::function<std::optional<fs::path>(size_t)>& names, Here caller) {
  const auto at = [&](const fs::path& name) { return AtName{folder_fd, name, folder / name}; };
  const AtName source{AT_FDCWD, from, from};
  // A rename, name after name, while the folder is on the same volume.
  size_t n = 0;
  std::optional<fs::path> name = names(n);
  for (; name; name = names(++n)) {
    auto renamed = rename_noreplace_at_plain(source, at(*name));
    // A cross-device refusal is not reported: nothing was moved, and the copy below reports its
    // own steps.
    if (renamed || renamed.error() != std::errc::cross_device_link) report_rename(from, folder / *name, renamed, caller);
    if (renamed) {
      sync_folder_of(at(*name));
      return *name;
    }
    // Leaves `n` and `name` as they are, so the loop after the copy resumes with the name that was
    // just tried, not with the next one.
    if (renamed.error() == std::errc::cross_device_link) break;
    if (renamed.error() != std::errc::file_exists) return std::unexpected(renamed.error());
  }
  if (!name) return std::unexpected(std::make_error_code(std::errc::file_exists));

  // Across volumes: one copy into a fresh name of ours in the folder, then renamed to the first
  // free name. O_EXCL guarantees the temporary file is ours, O_NOFOLLOW refuses a planted link.
  auto in = open_file(from, O_RDONLY, 0);
  if (!in) return std::unexpected(in.error());
  struct stat st {};
  if (::fstat(in->fd(), &st) != 0) return os_error();
  // Only regular files can be copied across volumes. On the same volume the rename above also
  // moves folders and links.
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  AtName tmp = at(*name);
  // Starts as file_exists so that the loop runs at least once. It goes on only while the random
  // name is taken; any other error ends it.
  IoResult<File> out = std::unexpected(std::make_error_code(std::errc::file_exists));
  for (int attempt = 0; attempt < 16 && !out && out.error() == std::errc::file_exists; ++attempt) {
    tmp = at(temp_sibling_path(*name));
    const int fd = ::openat(folder_fd, tmp.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    out = fd < 0 ? IoResult<File>(os_error()) : IoResult<File>(File(fd));
    report_gate_open(WriteOp::CreateFile, tmp.shown, out, caller);
  }
  if (!out) return std::unexpected(out.error());
  IoResult<void> written;
  // Set on the descriptor to get past the umask. The mask 0777 drops the setuid, setgid and sticky
  // bits, which copy_plain keeps.
  if (::fchmod(out->fd(), st.st_mode & 0777) != 0) {
    written = os_error();
  } else if (auto copied = copy_contents(in->fd(), out->fd()); !copied) {
    // The chain runs copy, sync, close and stops at the first failure. The data has to be on disk
    // before the rename, or a crash could leave a final name with incomplete content.
    written = std::unexpected(copied.error());
  } else if (auto synced = out->sync(); !synced) {
    written = synced;
  } else {
    written = out->close();
  }
  for (; written && name; name = names(++n)) {
    written = gate_rename_noreplace_at(tmp, at(*name), caller);
    if (written) break;
    // A taken name is no failure yet: the result is reset so that the loop goes on to the next
    // candidate. Success breaks out before `name` advances, so `name` is then the one in use.
    if (written.error() == std::errc::file_exists) written = {};
  }
  if (written && !name) written = std::unexpected(std::make_error_code(std::errc::file_exists));
  // Shared exit for a failed copy, a failed rename and no names left. It removes the temporary
  // file and returns the first error, even if the removal fails too; the source has not been
  // touched.
  if (!written) {
    IoResult<void> dropped;
    if (::unlinkat(folder_fd, tmp.name.c_str(), 0) != 0) dropped = os_error();
    report_gate_result(WriteOp::RemoveFile, tmp.shown, dropped, caller);
    return std::unexpected(written.error());
  }
  // Done before the source is removed, so the new entry is flushed, where the folder allows it,
  // before the old copy goes.
  sync_folder_of(at(*name));
  // The file is in place; a source left behind is the caller's own folder to clear.
  (void)gate_remove_file(from, caller);
  return *name;
}

// Appends to the whole name, so the result stays in the same folder and a rename between the two
// does not cross volumes. 8 random bytes give 16 hex digits: "conf" becomes "conf.tmp." plus 16
// digits. The name is only unlikely to be taken, so callers create it with O_EXCL and retry.
fs::path temp_sibling_path(const fs::path& path) {
  std::array<uint8_t, 8> r{};
  util::random_bytes(r);
  fs::path tmp = path;
  tmp += ".tmp." + util::hex_encode(r);
  return tmp;
}

// A rename changes the folder, not the file, so it survives a power cut for certain only once the
// folder is flushed too. An empty path means the current folder.
IoResult<void> sync_dir(const fs::path& dir) {
  auto d = open_file(dir.empty() ? fs::path(".") : dir, O_RDONLY | O_DIRECTORY, 0);
  if (!d) return std::unexpected(d.error());
  if (auto s = d->sync(); !s) {
    // Some file systems cannot flush a folder; the rename itself has happened.
    if (s.error() == std::errc::invalid_argument || s.error() == std::errc::not_supported) return {};
    return s;
  }
  return {};
}

// Results stand in the order of `paths`, each with its own outcome; one failure does not stop the
// others.
std::vector<IoResult<bool>> gate_remove_files_if_exist(std::span<const fs::path> paths, size_t workers, Here caller) {
  std::vector<IoResult<bool>> results(paths.size(), false);
  // A thread costs more than removing a handful of files: small lists stay on this one.
  constexpr size_t kFilesPerWorker = 32;
  // One worker for each full 32 paths, between 1 and 16 and not above the caller's number unless
  // that is 0. With 8 allowed, 100 paths give 100 / 32 = 3 workers and 20 paths give 0, raised to
  // 1.
  workers = std::clamp<size_t>(std::min(workers, paths.size() / kFilesPerWorker), 1, 16);
  // Each index writes only its own element of a vector sized beforehand, so the threads need no
  // lock.
  util::run_on_threads(paths.size(), workers, [&](size_t i) { results[i] = gate_remove_file_if_exists(paths[i], caller); });
  return results;
}

// Flushes the whole file system that holds `path`, not just that file, so one call can cover many
// unflushed writes. The path must exist and be readable, as it is opened first.
IoResult<void> sync_filesystem(const fs::path& path) {
  auto d = open_file(path.empty() ? fs::path(".") : path, O_RDONLY | O_CLOEXEC, 0);
  if (!d) return std::unexpected(d.error());
  if (::syncfs(d->fd()) != 0) return std::unexpected(last_os_error());
  return {};
}

namespace {

// Fills a temporary file next to `path` and renames it over, so a reader finds the old content or
// the new, not a mix. With `flush` false the data and folder syncs are skipped: readers still see
// a whole file, but a power cut may lose the new content.
IoResult<void> write_atomic(const fs::path& path, std::span<const uint8_t> data, bool flush, Here caller) {
  if (auto r = create_parent_dir(path, caller); !r) return r;

  // A fresh name per writer; O_EXCL guarantees it is ours, O_NOFOLLOW refuses a planted link.
  fs::path tmp;
  IoResult<File> file = std::unexpected(std::make_error_code(std::errc::file_exists));
  for (int attempt = 0; attempt < 16 && !file && file.error() == std::errc::file_exists; ++attempt) {
    tmp = temp_sibling_path(path);
    file = open_file(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  }
  // Locked until it is renamed into place, so a sweep of left-over temporary files at start-up
  // (a writer killed halfway) never takes one that a running writer is still filling.
  if (file) (void)::flock(file->fd(), LOCK_EX | LOCK_NB);
  if (file && ::fchmod(file->fd(), 0600) != 0) {
    const auto err = last_os_error();
    file = std::unexpected(err);
    ::unlink(tmp.c_str());
  }
  report_gate_open(WriteOp::CreateFile, tmp, file, caller);
  if (!file) return std::unexpected(file.error());

  // For failures before the rename has succeeded: closes and removes the temporary file and
  // returns the error that came first, leaving the old file at `path` as it was.
  auto fail = [&](std::error_code err) -> IoResult<void> {
    file->close();
    (void)gate_remove_file_if_exists(tmp, caller);
    return std::unexpected(err);
  };
  if (auto w = file->write_all(data); !w) return fail(w.error());
  if (flush) {
    if (auto s = file->sync(); !s) return fail(s.error());
  }

  if (auto r = gate_rename(tmp, path, caller); !r) return fail(r.error());
  // Closed only after the rename, since closing gives up the lock. From here on the new content is
  // already at `path`, so an error from close or from the folder flush does not mean that the old
  // file is still there.
  if (auto c = file->close(); !c) return std::unexpected(c.error());
  return flush ? sync_dir(util::non_empty_parent(path)) : IoResult<void>{};
}

}  // namespace

IoResult<void> write_file_atomic(const fs::path& path, std::span<const uint8_t> data, Here caller) {
  return write_atomic(path, data, true, caller);
}

IoResult<void> write_file_atomic(const fs::path& path, std::string_view data, Here caller) {
  return write_atomic(path, bytes_of(data), true, caller);
}

IoResult<void> write_file_atomic_unflushed(const fs::path& path, std::string_view data, Here caller) {
  return write_atomic(path, bytes_of(data), false, caller);
}

}  // namespace kz::fs_support
