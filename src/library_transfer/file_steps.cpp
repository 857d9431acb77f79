/*
 * Handles the files of a library transfer on disk, where create_held_file marks a file as being
 * written by an exclusive flock and held_by_a_writer detects that mark by trying for the same lock
 * through a descriptor of its own.
 */
#include "library_transfer/file_steps.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "fs-support/write_gate.hpp"

namespace kz::library_transfer {

void remove_with_side_files(const std::filesystem::path& db) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    (void)fs_support::gate_remove_file_if_exists(std::filesystem::path(db.string() + suffix));
  }
}

fs_support::IoResult<fs_support::File> create_held_file(const std::filesystem::path& path) {
  auto file = fs_support::gate_create_new_file(path);
  if (!file) return std::unexpected(file.error());
  int rc = 0;
  do {
    rc = ::flock(file->fd(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // The error is saved first, as the cleanup calls below can overwrite errno.
    const auto error = fs_support::last_os_error();
    *file = fs_support::File{};
    (void)fs_support::gate_remove_file_if_exists(path);
    return std::unexpected(error);
  }
  return file;
}

bool held_by_a_writer(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOFOLLOW makes a symbolic link count
  // as not held.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  fs_support::File file(fd);
  int rc = 0;
  do {
    rc = ::flock(file.fd(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  // Only a lock conflict means held; other failures give false.
  return rc != 0 && errno == EWOULDBLOCK;
}

fs_support::IoResult<void> flush_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(fs_support::last_os_error());
  fs_support::File file(fd);
  return file.sync();
}

}  // namespace kz::library_transfer
