/*
 * Checks a picked folder before use and handles the temporary files in which copies grow. A
 * refusal leaves check_destination_folder as an InvalidInput error carrying an errc, and
 * copy_command_error_to_api later picks the answer's code from that errc, so the two must be
 * changed together. begin_copy and remove_abandoned_copies are tied in the same way by the name
 * pattern and an flock: the first takes the lock, the second reads a lock it can get as the sign
 * that the run is gone.
 */
#include "media_lib/media/destination_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "fs-support/write_gate.hpp"

namespace kz::media_lib {

namespace {

app_file::FileUtilError refusal(std::errc kind, std::string_view text) {
  return {app_file::FileUtilError::Kind::InvalidInput, std::make_error_code(kind), std::string(text)};
}

}  // namespace

std::expected<void, app_file::FileUtilError> check_destination_folder(const std::filesystem::path& folder,
                                                                      DestinationUse use,
                                                                      const DestinationTexts& texts) {
  struct stat st {};
  if (folder.empty()) return std::unexpected(refusal(std::errc::no_such_file_or_directory, texts.not_a_folder));
  if (::stat(folder.c_str(), &st) != 0) {
    const int e = errno;
    // A folder on the way that may not be searched hides whether it is there.
    if (e == EACCES) {
      return std::unexpected(refusal(std::errc::permission_denied,
                                     use == DestinationUse::Write ? texts.not_writable : texts.not_readable));
    }
    if (e == ENOENT) return std::unexpected(refusal(std::errc::no_such_file_or_directory, texts.not_a_folder));
    // ENOTDIR ends here, for instance with notes.txt/Backups where notes.txt is a file. The
    // conversion to an API error has no case for not_a_directory, so the answer becomes
    // InvalidParam.
    return std::unexpected(refusal(std::errc::not_a_directory, texts.not_a_folder));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(refusal(std::errc::not_a_directory, texts.not_a_folder));
  if (use == DestinationUse::Exists) return {};
  // AT_EACCESS: the effective identity and capabilities, the ones an open or create uses.
  const int mode = use == DestinationUse::Write ? (W_OK | X_OK) : (R_OK | X_OK);
  // X_OK is part of both modes because names inside a folder cannot be reached without it: a
  // folder of mode 0600 fails here although its owner may read and write it.
  if (::faccessat(AT_FDCWD, folder.c_str(), mode, AT_EACCESS) == 0) return {};
  const int e = errno;
  // Only a write check meets this; reading from a read-only volume is allowed, so Read passes
  // there.
  if (e == EROFS) return std::unexpected(refusal(std::errc::read_only_file_system, texts.read_only));
  if (e == EACCES || e == EPERM) {
    return std::unexpected(refusal(std::errc::permission_denied,
                                   use == DestinationUse::Write ? texts.not_writable : texts.not_readable));
  }
  // Anything else (a network volume that cannot answer the question) is left to the copies
  // themselves, which report what they meet file by file.
  return {};
}

app_file::ApiError copy_command_error_to_api(const app_file::FileUtilError& error) {
  using app_file::ErrorCode;
  switch (error.kind) {
    case app_file::FileUtilError::Kind::InvalidInput: {
      // Stays in force for an errc without a line below, such as not_a_directory.
      ErrorCode code = ErrorCode::InvalidParam;
      if (error.io_code == std::errc::no_such_file_or_directory) code = ErrorCode::FileNotFound;
      if (error.io_code == std::errc::permission_denied) code = ErrorCode::PermissionDenied;
      if (error.io_code == std::errc::read_only_file_system) code = ErrorCode::ReadOnlyFilesystem;
      return app_file::file_error(code, error.message);
    }
    case app_file::FileUtilError::Kind::Other: return app_file::file_error(ErrorCode::InternalError, error.message);
    default: break;
  }
  return app_file::file_error_to_api(error);
}

namespace {
constexpr std::string_view kCopyInProgressSuffix = ".partial";
}  // namespace

// With prefix ".kz-export-" and id "7" the name is ".kz-export-7.partial".
// is_copy_in_progress_name must keep recognising what is built here, or leftovers stay in the
// folder.
std::string copy_in_progress_name(std::string_view prefix, std::string_view id) {
  return std::string(prefix) + std::string(id) + std::string(kCopyInProgressSuffix);
}

bool is_copy_in_progress_name(std::string_view name, std::string_view prefix) {
  return name.starts_with(prefix) && name.ends_with(kCopyInProgressSuffix);
}

fs_support::IoResult<CopyInProgress> begin_copy(const std::filesystem::path& folder, std::string_view prefix,
                                                std::string_view id) {
  CopyInProgress copy;
  copy.path = folder / copy_in_progress_name(prefix, id);
  auto created = fs_support::gate_create_new_file(copy.path);
  if (!created) return std::unexpected(created.error());
  copy.file = std::move(*created);
  // Held until the run lets the copy go, so that the next run into this folder, in this process
  // or another, tells a copy in progress from one a killed run left.
  copy.hold = fs_support::File(::dup(copy.file.fd()));
  // An flock belongs to the open file description, which dup shares between both descriptors.
  // Closing `file` alone keeps the lock; it falls when the last descriptor closes, also when the
  // process is killed. An explicit unlock through either one would release it for both.
  if (copy.hold.is_open()) (void)::flock(copy.hold.fd(), LOCK_EX | LOCK_NB);
  return copy;
}

std::vector<std::filesystem::path> remove_abandoned_copies(const std::filesystem::path& folder,
                                                           std::string_view prefix) {
  std::vector<std::filesystem::path> removed;
  std::error_code ec;
  // The error_code overloads keep a folder that cannot be listed from throwing: the loop ends and
  // the paths removed so far are returned.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path path = it->path();
    std::error_code type_ec;
    // symlink_status does not follow links, so a link that bears a matching name is left alone.
    if (!is_copy_in_progress_name(path.filename().native(), prefix) ||
        it->symlink_status(type_ec).type() != std::filesystem::file_type::regular)
      continue;
    // The entry may be replaced after the type check: O_NOFOLLOW fails on a link put in its place,
    // and O_NONBLOCK keeps the open from waiting on a FIFO.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    const fs_support::File probe(fd);
    // This open made a description of its own, so the lock conflicts even with one held by a run
    // in this same process.
    if (::flock(probe.fd(), LOCK_EX | LOCK_NB) != 0) continue;  // a run is still writing it
    if (auto r = fs_support::gate_remove_file_if_exists(path); r && *r) removed.push_back(path);
  }
  return removed;
}

// A rewrite of equal length shows only in the modification time, hence the nanoseconds; another
// file renamed over the path with equal size and time shows in the inode.
bool same_source_state(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

}  // namespace kz::media_lib
