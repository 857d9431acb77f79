/*
 * Moves files without replacing what is already at the destination, and turns file failures into
 * texts and API errors. A move tries one rename; if that fails because the volumes differ, the
 * file is copied to a temporary name beside the destination, flushed, and renamed into place.
 * move_file then removes the source itself. The verified moves compare the source's hash with the
 * copy read back and leave the source, so after MoveKind::Copied the caller still has to call the
 * matching remove function.
 */
#include "app-file/file_util.hpp"

#include "app-file/api_error.hpp"
#include "app-file/verified_move.hpp"

#include <cerrno>
#include <source_location>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "fs-support/file_info.hpp"
#include "fs-support/hash_stream.hpp"
#include "fs-support/write_gate.hpp"
#include "sqlite/sqlite.hpp"
#include "util-common/file_name.hpp"
#include "util-common/text.hpp"

namespace kz::app_file {

namespace fsup = kz::fs_support;

// Takes its words from database_error_text, so a damaged database reads the same here as in
// database_error_to_api.
FileUtilError FileUtilError::db(const sqlite::Error& error) { return {Kind::Db, {}, database_error_text(error)}; }

// InvalidInput shares the "io error" prefix with Io, while Other leaves the switch and reads as
// "unknown error".
std::string fmt_file_error(const FileUtilError& e) {
  switch (e.kind) {
    case FileUtilError::Kind::Io:
    case FileUtilError::Kind::InvalidInput: return "io error: " + e.message;
    case FileUtilError::Kind::Db: return "database error: " + e.message;
    case FileUtilError::Kind::Other: break;
  }
  return "unknown error: " + e.message;
}

// Hides the detail of most failures: an Io or InvalidInput message becomes a plain "IO error" and
// an Other message "Internal error". Read-only and database failures keep their own message.
ApiError file_error_to_api(const FileUtilError& e) {
  switch (e.kind) {
    case FileUtilError::Kind::Io:
      // Comparing with std::errc goes by meaning, not by category, so a raw EROFS from the system
      // category matches as well as a generic code.
      if (e.io_code == std::errc::read_only_file_system) return file_error(ErrorCode::ReadOnlyFilesystem, e.message);
      return file_error(ErrorCode::IoError, "IO error");
    case FileUtilError::Kind::InvalidInput: return file_error(ErrorCode::IoError, "IO error");
    case FileUtilError::Kind::Db: return file_error(ErrorCode::DatabaseError, e.message);
    case FileUtilError::Kind::Other: break;
  }
  return file_error(ErrorCode::InternalError, "Internal error");
}

// Lets the messages of InvalidInput and Other through, which file_error_to_api would replace; Io
// and Db are handed on to it unchanged.
ApiError service_error_to_api(const FileUtilError& e) {
  if (e.kind == FileUtilError::Kind::InvalidInput) return file_error(ErrorCode::InvalidParam, e.message);
  if (e.kind == FileUtilError::Kind::Other) return file_error(ErrorCode::InternalError, e.message);
  return file_error_to_api(e);
}

// Judges just the last name in the path but returns the whole text as given, without normalizing
// it. For example "/tmp/x/." passes because its final name is x, while "/tmp/.." and "/" have
// none.
std::expected<std::filesystem::path, FileUtilError> parse_user_path(std::string_view text) {
  const auto name = util::final_file_name(std::filesystem::path(std::string(text)));
  if (!name || !util::is_valid_utf8(*name) || util::is_blank(*name))
    return std::unexpected(FileUtilError::other("Not valid path"));
  return std::filesystem::path(std::string(text));
}

// A path that cannot be examined, such as a missing one, answers false, so callers go on to report
// their own error.
bool is_read_only_volume(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return false;
  return (st.f_flag & ST_RDONLY) != 0;
}

namespace {

// Flushes a finished copy to the device before it is renamed into place.
fsup::IoResult<void> sync_file(const std::filesystem::path& path) {
  // A descriptor opened for reading is enough to flush the file, including data written through
  // another descriptor.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fsup::last_os_error());
  fsup::File file(fd);
  return file.sync();
}

// Copies `from` into the new file `tmp`, hashing the source as it is read, keeping its mode and
// times, and flushes the copy; answers the source's SHA-256. The finished copy is reported to
// the write gate as a copy.
fsup::IoResult<std::string> copy_hashing(const std::filesystem::path& from, const std::filesystem::path& tmp,
                                         std::source_location caller = std::source_location::current()) {
  struct stat st {};
  // A symbolic link is never copied as what it points at.
  const int in_fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in_fd < 0) return std::unexpected(fsup::last_os_error());
  fsup::File in(in_fd);
  // Taken from the open descriptor, so the mode and times belong to the very file whose bytes are
  // hashed, even if the name changes meanwhile.
  if (::fstat(in.fd(), &st) != 0) return std::unexpected(fsup::last_os_error());
  (void)::posix_fadvise(in.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
  auto out = fsup::gate_create_new_file(tmp);
  if (!out) return std::unexpected(out.error());
  fsup::Sha256Stream hash;
  std::vector<uint8_t> buf(1 << 20);
  uint64_t bytes = 0;
  for (;;) {
    auto n = in.read_some(buf);
    if (!n) return std::unexpected(n.error());
    // Zero bytes means the end of the file; an empty source leaves at once and yields the hash of
    // no data.
    if (*n == 0) break;
    const std::span<const uint8_t> piece(buf.data(), *n);
    hash.update(piece);
    if (auto w = out->write_all(piece); !w) return std::unexpected(w.error());
    bytes += *n;
  }
  // The mask drops the file type and keeps permission and special bits: 0100644 becomes 0644.
  // Setting the mode on the descriptor also makes it independent of the umask.
  if (::fchmod(out->fd(), st.st_mode & 07777) != 0) return std::unexpected(fsup::last_os_error());
  // Set after the last write, because writing would move the modification time forward again.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out->fd(), times) != 0) return std::unexpected(fsup::last_os_error());
  // Comes after the mode and times so that the flush covers them too.
  if (auto s = out->sync(); !s) return std::unexpected(s.error());
  // Closed by hand because some file systems report a write failure only at close.
  if (auto c = out->close(); !c) return std::unexpected(c.error());
  fsup::notify_write_observer(fsup::WriteOp::Copy, from, &tmp, bytes, fsup::WriteOutcome::Done, {}, caller);
  auto digest = hash.finish();
  if (!digest) return std::unexpected(std::make_error_code(std::errc::io_error));
  return *digest;
}

}  // namespace

// Creates the destination's folder, renames, and falls back to copy, flush, rename and remove when
// the volumes differ. Success means that the source name is gone.
std::expected<void, FileUtilError> move_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (auto r = fsup::create_parent_dir(to); !r) return std::unexpected(FileUtilError::io(r.error()));

  const auto renamed = fsup::gate_rename_noreplace(from, to);
  if (renamed) return {};
  const std::error_code rename_error = renamed.error();

  // Asked before the cross-volume test: a copy from a read-only volume could succeed, but its
  // source could not be removed afterwards.
  if (is_read_only_volume(from)) {
    return std::unexpected(FileUtilError::io(
        std::make_error_code(std::errc::read_only_file_system),
        from.string() + " is on a read-only volume (" + rename_error.message() + ")"));
  }
  // Only a move to another volume falls back to copying; every other failure (a destination
  // that exists, a missing source, a refused access) is the rename's.
  if (rename_error != std::errc::cross_device_link) return std::unexpected(FileUtilError::io(rename_error));

  // The temporary name sits in the destination's own folder, so the last rename stays on one
  // volume and readers never find a half-written file under the final name.
  const std::filesystem::path tmp = fsup::temp_sibling_path(to);
  auto copy_failed = [&](std::error_code c) {
    (void)fsup::gate_remove_file_if_exists(tmp);
    return std::unexpected(FileUtilError::io(
        c, "rename failed (" + rename_error.message() + "); copy fallback also failed (" + c.message() + ")"));
  };
  if (auto c = fsup::gate_copy(from, tmp); !c) return copy_failed(c.error());
  // Must come before the rename, or a power loss could leave the final name on data that never
  // reached the device.
  if (auto s = sync_file(tmp); !s) return copy_failed(s.error());
  // Still refuses to replace: the first rename may have failed on the volumes alone, so an
  // occupied destination can show up here for the first time.
  if (auto r = fsup::gate_rename_noreplace(tmp, to); !r) {
    (void)fsup::gate_remove_file_if_exists(tmp);
    return std::unexpected(FileUtilError::io(r.error()));
  }
  (void)fsup::sync_dir(util::non_empty_parent(to));

  // Last on purpose, once the copy has its name and its folder was flushed. If the removal fails,
  // both files remain and the caller gets the removal's error.
  if (auto r = fsup::gate_remove_file(from); !r) return std::unexpected(FileUtilError::io(r.error()));
  return {};
}

// Answers true only when both files were read and their hashes agree. A missing, unreadable or
// non-regular file gives false, so false does not prove that the contents differ.
bool same_file_content(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(a, ec) || !std::filesystem::is_regular_file(b, ec)) return false;
  // Different sizes spare the hashing. Two failed size calls would return the same value, so the
  // error code is checked as well.
  if (std::filesystem::file_size(a, ec) != std::filesystem::file_size(b, ec) || ec) return false;
  const auto ha = fsup::sha256_file(a);
  const auto hb = fsup::sha256_file(b);
  return ha && hb && *ha == *hb;
}

std::expected<MoveKind, FileUtilError> move_file_verified(const std::filesystem::path& from,
                                                          const std::filesystem::path& to) {
  return move_file_verified(from, to, FolderFlush::Now);
}

// Answers how the file was moved: after Renamed the source name is gone, after Copied the source
// is still there and is the caller's to remove. The flush choice affects the rename path alone; a
// copy flushes the folder in either case.
std::expected<MoveKind, FileUtilError> move_file_verified(const std::filesystem::path& from,
                                                          const std::filesystem::path& to, FolderFlush flush) {
  if (auto r = fsup::create_parent_dir(to); !r) return std::unexpected(FileUtilError::io(r.error()));
  const auto renamed = fsup::gate_rename_noreplace(from, to);
  if (renamed) {
    if (flush == FolderFlush::Now) (void)fsup::sync_dir(util::non_empty_parent(to));
    return MoveKind::Renamed;
  }
  const std::error_code rename_error = renamed.error();
  // A source that cannot be removed afterwards is never copied away.
  if (is_read_only_volume(from)) {
    return std::unexpected(FileUtilError::io(std::make_error_code(std::errc::read_only_file_system),
                                             from.string() + " is on a read-only volume (" + rename_error.message() +
                                                 ")"));
  }
  if (rename_error != std::errc::cross_device_link) return std::unexpected(FileUtilError::io(rename_error));
  const std::filesystem::path tmp = fsup::temp_sibling_path(to);
  auto copy_failed = [&](std::error_code c, const std::string& what) {
    (void)fsup::gate_remove_file_if_exists(tmp);
    return std::unexpected(FileUtilError::io(c, "copy to another volume failed (" + what + ")"));
  };
  // The source is hashed as it is copied; the flushed copy is read back from the device.
  auto source_hash = copy_hashing(from, tmp);
  if (!source_hash) return copy_failed(source_hash.error(), source_hash.error().message());
  const auto copy_hash = fsup::sha256_file_from_device(tmp);
  // A copy that cannot be read counts the same as one that differs: the temporary file is removed
  // and the source stays untouched.
  if (!copy_hash || *copy_hash != *source_hash) {
    return copy_failed(std::make_error_code(std::errc::io_error), "the copy does not read back as the source");
  }
  // An occupied destination found at this point costs just the temporary copy; the source and the
  // existing file stay as they were.
  if (auto r = fsup::gate_rename_noreplace(tmp, to); !r) {
    (void)fsup::gate_remove_file_if_exists(tmp);
    return std::unexpected(FileUtilError::io(r.error()));
  }
  (void)fsup::sync_dir(util::non_empty_parent(to));
  return MoveKind::Copied;
}

// For a move that answered Copied, once the caller no longer needs the source. The folder flush is
// best effort, as the file is already gone by then.
std::expected<void, FileUtilError> remove_moved_source(const std::filesystem::path& from) {
  if (auto r = fsup::gate_remove_file(from); !r) return std::unexpected(FileUtilError::io(r.error()));
  (void)fsup::sync_dir(util::non_empty_parent(from));
  return {};
}

// The verified move for names inside folders held open by descriptor, so a renamed or swapped
// parent folder cannot redirect it. Unlike the path version it neither creates nor flushes the
// destination folder. Messages use the shown path, while the file operations use the folder
// descriptor and name.
std::expected<MoveKind, FileUtilError> move_file_verified_at(const fsup::AtName& from, const fsup::AtName& to) {
  const auto renamed = fsup::gate_rename_noreplace_at(from, to);
  if (renamed) return MoveKind::Renamed;
  const std::error_code rename_error = renamed.error();
  if (rename_error != std::errc::cross_device_link) {
    struct statvfs vs {};
    // An occupied destination keeps its own error even on a read-only volume; other rename
    // failures there are answered as read-only.
    if (rename_error != std::errc::file_exists && ::fstatvfs(from.dir, &vs) == 0 && (vs.f_flag & ST_RDONLY) != 0) {
      return std::unexpected(FileUtilError::io(std::make_error_code(std::errc::read_only_file_system),
                                               from.shown.string() + " is on a read-only volume (" +
                                                   rename_error.message() + ")"));
    }
    return std::unexpected(FileUtilError::io(rename_error, from.shown.string() + ": " + rename_error.message()));
  }
  // A source that cannot be removed afterwards is never copied away.
  {
    struct statvfs vs {};
    if (::fstatvfs(from.dir, &vs) == 0 && (vs.f_flag & ST_RDONLY) != 0) {
      return std::unexpected(FileUtilError::io(std::make_error_code(std::errc::read_only_file_system),
                                               from.shown.string() + " is on a read-only volume (" +
                                                   rename_error.message() + ")"));
    }
  }
  // O_NOFOLLOW makes a symbolic link fail to open, so its target is not copied in its place.
  const int in_fd = ::openat(from.dir, from.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in_fd < 0) {
    const auto e = fsup::last_os_error();
    return std::unexpected(FileUtilError::io(e, from.shown.string() + ": " + e.message()));
  }
  fsup::File in(in_fd);
  struct stat st {};
  // Folders, devices and the like are refused before a temporary file exists, so there is nothing
  // to clean up.
  if (::fstat(in.fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(FileUtilError::io(std::make_error_code(std::errc::invalid_argument),
                                             from.shown.string() + " is not a regular file"));
  }
  (void)::posix_fadvise(in.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // Copies the folder descriptor of the destination, which keeps the temporary file and the final
  // name in one folder.
  fsup::AtName tmp = to;
  // Starts as file_exists so that the loop is entered. After that only a name collision leads to
  // another try, 16 in all; any other error ends the loop at once.
  fsup::IoResult<fsup::File> out = std::unexpected(std::make_error_code(std::errc::file_exists));
  for (int attempt = 0; attempt < 16 && !out && out.error() == std::errc::file_exists; ++attempt) {
    tmp.name = fsup::temp_sibling_path(to.name);
    tmp.shown = to.shown.parent_path() / tmp.name;
    // O_EXCL refuses a name that exists rather than writing into it. Mode 0600 keeps the contents
    // from other users until the source's mode is applied after the copy.
    const int fd = ::openat(to.dir, tmp.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    out = fd < 0 ? fsup::IoResult<fsup::File>(std::unexpected(fsup::last_os_error()))
                 : fsup::IoResult<fsup::File>(fsup::File(fd));
    // Reports each try to the gate, failed ones too, because openat is called here directly.
    fsup::report_gate_open(fsup::WriteOp::CreateFile, tmp.shown, out, std::source_location::current());
  }
  if (!out) {
    return std::unexpected(
        FileUtilError::io(out.error(), "copy to another volume failed (" + out.error().message() + ")"));
  }
  // Defined once the temporary file exists, since it removes that file; the failures above return
  // without it.
  auto copy_failed = [&](std::error_code c, const std::string& what) {
    (void)fsup::gate_remove_file_if_exists_at(tmp);
    return std::unexpected(FileUtilError::io(c, "copy to another volume failed (" + what + ")"));
  };
  fsup::Sha256Stream hash;
  std::vector<uint8_t> buf(1 << 20);
  uint64_t bytes = 0;
  for (;;) {
    auto n = in.read_some(buf);
    if (!n) return copy_failed(n.error(), n.error().message());
    if (*n == 0) break;
    const std::span<const uint8_t> piece(buf.data(), *n);
    hash.update(piece);
    if (auto w = out->write_all(piece); !w) return copy_failed(w.error(), w.error().message());
    bytes += *n;
  }
  if (::fchmod(out->fd(), st.st_mode & 07777) != 0) {
    // Saved before copy_failed runs, as removing the temporary file can overwrite errno.
    const auto e = fsup::last_os_error();
    return copy_failed(e, e.message());
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out->fd(), times) != 0) {
    const auto e = fsup::last_os_error();
    return copy_failed(e, e.message());
  }
  // Same order as in copy_hashing: mode and times after the last write, then a flush that covers
  // them, then a checked close.
  if (auto s = out->sync(); !s) return copy_failed(s.error(), s.error().message());
  if (auto c = out->close(); !c) return copy_failed(c.error(), c.error().message());
  fsup::notify_write_observer(fsup::WriteOp::Copy, from.shown, &tmp.shown, bytes, fsup::WriteOutcome::Done, {},
                              std::source_location::current());
  const auto source_hash = hash.finish();
  // The flushed copy is read back from the device, by the name in the folder held open.
  std::optional<std::string> copy_hash;
  {
    const int back = ::openat(to.dir, tmp.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (back >= 0) {
      fsup::File again(back);
      // The hash function takes a path, and this one leads to the file just opened. The descriptor
      // has to stay open until the hash is done.
      copy_hash = fsup::sha256_file_from_device("/proc/self/fd/" + std::to_string(again.fd()));
    }
  }
  // A hash missing on either side is treated as a mismatch, so nothing unverified gets the final
  // name.
  if (!source_hash || !copy_hash || *copy_hash != *source_hash) {
    return copy_failed(std::make_error_code(std::errc::io_error), "the copy does not read back as the source");
  }
  if (auto r = fsup::gate_rename_noreplace_at(tmp, to); !r) {
    (void)fsup::gate_remove_file_if_exists_at(tmp);
    return std::unexpected(FileUtilError::io(r.error(), to.shown.string() + ": " + r.error().message()));
  }
  return MoveKind::Copied;
}

std::expected<void, FileUtilError> remove_moved_source_at(const fsup::AtName& from) {
  if (auto r = fsup::gate_remove_file_if_exists_at(from); !r) {
    return std::unexpected(FileUtilError::io(r.error(), from.shown.string() + ": " + r.error().message()));
  }
  // Opens the folder anew so that this function has a descriptor of its own to flush and close,
  // leaving from.dir to its owner. A failure here is not reported, because the removal has already
  // happened.
  const int dir = ::openat(from.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsup::File folder(dir);
    (void)folder.sync();
  }
  return {};
}

}  // namespace kz::app_file
