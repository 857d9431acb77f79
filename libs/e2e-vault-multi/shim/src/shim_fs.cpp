/*
 * Replaces a file by writing a temporary one beside it and renaming that over the target, so
 * readers see either the old or the new content. The temporary file is in the same directory
 * because rename cannot cross file systems.
 */
#include "fs-support/shim_atomic.hpp"
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <random>
namespace kz::fs_support {
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  auto dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::random_device rd;
  auto tmp = dir / ("." + path.filename().string() + "." + std::to_string(rd()) + ".tmp");
  // O_EXCL refuses a name that already exists instead of overwriting it.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) { if (errno == EINTR) continue; int e = errno; ::close(fd); ::unlink(tmp.c_str()); return std::unexpected(std::string(std::strerror(e))); }
    // A write may accept fewer bytes than asked; the loop resumes after them.
    off += static_cast<size_t>(n);
  }
  ::fsync(fd); ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) { int e = errno; ::unlink(tmp.c_str()); return std::unexpected(std::string(std::strerror(e))); }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) { ::fsync(dfd); ::close(dfd); }
  return {};
}
}
