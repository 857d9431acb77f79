// The write gate: every file-system mutation of the process goes through these wrappers,
// which perform the plain operation and then report it (op, outcome, caller position) to one
// process-wide write observer. Without an observer they behave exactly like the plain
// operations.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string_view>
#include <system_error>

#include "fs-support/file.hpp"

namespace kz::fs_support {

namespace fs = std::filesystem;

enum class WriteOp : uint8_t {
  CreateDir = 0,
  RemoveDir = 1,  // no wrapper issues it; the number stays taken
  RemoveDirAll = 2,
  Write = 3,
  Truncate = 4,
  RemoveFile = 5,
  Rename = 6,
  Copy = 7,
  SetPermissions = 8,
  CreateFile = 9,
  AppendFile = 10,
};
// "create_dir", "remove_dir", "remove_dir_all", "write", "truncate", "remove_file", "rename",
// "copy", "set_permissions", "create_file", "append_file".
std::string_view to_string(WriteOp op);

enum class WriteOutcome : uint8_t { Done = 0, Noop = 1, Failed = 2 };
// "done", "noop", "failed".
std::string_view to_string(WriteOutcome outcome);

// One observed operation; valid only during the observer's call.
struct WriteEvent {
  WriteOp op;
  const fs::path& path;  // for rename and copy: the source
  const fs::path* to;    // rename and copy: the destination; null otherwise
  std::optional<uint64_t> bytes;
  WriteOutcome outcome;
  std::error_code error;  // meaningful only when outcome is Failed
  std::source_location caller;
};

class WriteObserver {
 public:
  virtual ~WriteObserver() = default;
  // May be called from several threads at once.
  virtual void observe(const WriteEvent& event) = 0;
};

// Fills the process-wide set-once slot. Answers false (and drops `observer`) when an
// observer is already installed.
bool install_write_observer(std::shared_ptr<WriteObserver> observer);
// The installed observer, or null.
WriteObserver* installed_write_observer();

// Reporting, public so that code performing an operation itself can report it. A file
// operation made by the observer on the same thread (directly or indirectly) is not reported.
void notify_write_observer(WriteOp op, const fs::path& path, const fs::path* to, std::optional<uint64_t> bytes,
                           WriteOutcome outcome, std::error_code error, std::source_location caller);
void report_gate_result(WriteOp op, const fs::path& path, const IoResult<void>& result,
                        std::source_location caller);
// `result` says whether anything was removed (false: Noop).
void report_gate_result_noop(WriteOp op, const fs::path& path, const IoResult<bool>& result,
                             std::source_location caller);
void report_gate_write(WriteOp op, const fs::path& path, uint64_t bytes, const IoResult<void>& result,
                       std::source_location caller);
template <class T>
void report_gate_open(WriteOp op, const fs::path& path, const IoResult<T>& open_result,
                      std::source_location caller) {
  notify_write_observer(op, path, nullptr, std::nullopt, open_result ? WriteOutcome::Done : WriteOutcome::Failed,
                        open_result ? std::error_code{} : open_result.error(), caller);
}

using Here = std::source_location;

// Creates the folder and every missing ancestor (mode 0777 before umask); existing is fine.
IoResult<void> gate_create_dir_all(const fs::path& path, Here caller = Here::current());
// gate_create_dir_all of the parent folder ("." for a bare name).
IoResult<void> create_parent_dir(const fs::path& path, Here caller = Here::current());
// Removes a folder and its contents; an absent folder is an error.
IoResult<void> gate_remove_dir_all(const fs::path& path, Here caller = Here::current());
// As above; true when something was removed, false when it was absent.
IoResult<bool> gate_remove_dir_all_if_exists(const fs::path& path, Here caller = Here::current());
// Creates or truncates the file and writes all of `data`.
IoResult<void> gate_write(const fs::path& path, std::span<const uint8_t> data, Here caller = Here::current());
IoResult<void> gate_write(const fs::path& path, std::string_view data, Here caller = Here::current());
IoResult<void> gate_write_creating_parent(const fs::path& path, std::span<const uint8_t> data,
                                          Here caller = Here::current());
IoResult<void> gate_write_creating_parent(const fs::path& path, std::string_view data,
                                          Here caller = Here::current());
// Sets the length of an existing file.
IoResult<void> gate_truncate(const fs::path& path, uint64_t length, Here caller = Here::current());
IoResult<void> gate_remove_file(const fs::path& path, Here caller = Here::current());
// True when a file was removed, false when there was none.
IoResult<bool> gate_remove_file_if_exists(const fs::path& path, Here caller = Here::current());
// Renames, replacing an existing destination.
IoResult<void> gate_rename(const fs::path& from, const fs::path& to, Here caller = Here::current());
// Renames only when nothing exists at `to` (EEXIST otherwise); reported as a rename.
IoResult<void> gate_rename_noreplace(const fs::path& from, const fs::path& to, Here caller = Here::current());
// Copies contents and permissions; answers the bytes copied.
IoResult<uint64_t> gate_copy(const fs::path& from, const fs::path& to, Here caller = Here::current());
// Write-only, created or truncated, mode 0666.
IoResult<File> gate_create_file(const fs::path& path, Here caller = Here::current());
// Read-write, must not exist yet, mode 0666.
IoResult<File> gate_create_new_file(const fs::path& path, Here caller = Here::current());
// Append, created when missing, mode 0666.
IoResult<File> gate_open_append_create(const fs::path& path, Here caller = Here::current());
// Append to an existing file.
IoResult<File> gate_open_append(const fs::path& path, Here caller = Here::current());

// ---- Names inside a folder held open ---------------------------------------------------------
// A road that acts beside a file the one road to an item's file opened holds that file's folder
// open and uses names inside it only: a link or another folder put at the folder's path
// meanwhile changes nothing. Each name is reported as `shown` (the path it stands for).

// A name relative to an open folder (`dir`; AT_FDCWD for a path of the application's own).
struct AtName {
  int dir;
  fs::path name;
  fs::path shown;
};
// Renames only when nothing exists at `to` (EEXIST otherwise), following no link at either
// name; reported as a rename.
IoResult<void> gate_rename_noreplace_at(const AtName& from, const AtName& to, Here caller = Here::current());
// True when a file was removed, false when there was none; never follows a link at the name.
IoResult<bool> gate_remove_file_if_exists_at(const AtName& at, Here caller = Here::current());
// Moves the application's own file `from` into the open folder `folder_fd` (which lies at
// `folder`) under the first of `names` (tried in order until one answers none) that nothing
// holds, never replacing anything: a rename on one volume; across volumes one copy into a unique
// temporary file in the folder (O_EXCL|O_NOFOLLOW, with the permissions of `from`), flushed and
// renamed to that name, the folder flushed, then `from` removed. Answers the name taken;
// file_exists when every name is taken.
IoResult<fs::path> gate_move_into(const fs::path& from, int folder_fd, const fs::path& folder,
                                  const std::function<std::optional<fs::path>(size_t)>& names,
                                  Here caller = Here::current());

// Crash-safe whole-file replacement: a unique temporary file beside the target (mode 0600,
// O_EXCL|O_NOFOLLOW), written and flushed to the device, renamed over the target, then the
// folder flushed. A crash leaves the old or the new content; concurrent writers never share a
// temporary file. Reports create_dir, create_file (temporary path) and rename with the
// caller's position; on failure the temporary file is removed again.
IoResult<void> write_file_atomic(const fs::path& path, std::span<const uint8_t> data, Here caller = Here::current());
IoResult<void> write_file_atomic(const fs::path& path, std::string_view data, Here caller = Here::current());

// A fresh sibling name for a temporary file: "<name>.tmp.<16 random hex digits>".
fs::path temp_sibling_path(const fs::path& path);
// Flushes a folder's entries (after a rename into it).
IoResult<void> sync_dir(const fs::path& dir);

}  // namespace kz::fs_support
