#include "library_transfer/file_steps.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "fs-support/write_gate.hpp"

namespace kz::library_transfer {

void remove_with_side_files(const std::filesystem::path& db) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    (void)fs_support::gate_remove_file_if_exists(std::filesystem::path(db.string() + suffix));
  }
}

fs_support::IoResult<void> flush_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(fs_support::last_os_error());
  fs_support::File file(fd);
  return file.sync();
}

}  // namespace kz::library_transfer
