#include "fs-support/beneath.hpp"

#include "fs-support/write_gate.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kz::fs_support {
namespace {

BeneathError refusal_of(int err) {
  const std::error_code code(err, std::system_category());
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return {BeneathRefusal::Missing, code};
    case ELOOP:
      return {BeneathRefusal::Link, code};
    case EXDEV:
      return {BeneathRefusal::Mount, code};
    default:
      return {BeneathRefusal::Unreadable, code};
  }
}

int open_flags(BeneathKind kind) {
  return kind == BeneathKind::Folder ? O_PATH | O_DIRECTORY | O_CLOEXEC
                                     : O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
}

// Checks what was opened: a regular file for ReadFile (then reads block as usual), a folder for
// Folder.
BeneathResult<File> checked(File file, BeneathKind kind) {
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return std::unexpected(refusal_of(errno));
  if (kind == BeneathKind::Folder) {
    if (!S_ISDIR(st.st_mode)) return std::unexpected(BeneathError{BeneathRefusal::NotRegular, {}});
    return file;
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(BeneathError{BeneathRefusal::NotRegular, {}});
  const int flags = ::fcntl(file.fd(), F_GETFL);
  if (flags >= 0) (void)::fcntl(file.fd(), F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

// Where a walk by hand must stay: the mount of the folder it starts from (0 when the kernel
// cannot say, then its device; a bind of a folder of the same disk is then not told apart).
struct Stay {
  uint64_t mount = 0;
  dev_t device = 0;
};

// The walk openat2 makes, by hand, for a kernel without it: one name at a time from `dir`, no
// link followed (O_NOFOLLOW), and with `stay` every step on the starting folder's mount.
BeneathResult<File> walk_by_hand(File dir, std::string_view rel, BeneathKind kind, std::optional<Stay> stay) {
  for (;;) {
    const size_t slash = rel.find('/');
    const std::string name(rel.substr(0, slash));
    const bool last = slash == std::string_view::npos;
    const int flags = last ? open_flags(kind) | O_NOFOLLOW : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    File next(::openat(dir.fd(), name.c_str(), flags));
    if (!next.is_open()) {
      const int err = errno;
      struct stat st {};
      // O_NOFOLLOW answers a link as ELOOP, or as ENOTDIR where a folder was asked.
      if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return std::unexpected(BeneathError{BeneathRefusal::Link, std::error_code(ELOOP, std::system_category())});
      return std::unexpected(refusal_of(err));
    }
    if (stay) {
      struct stat st {};
      if (::fstat(next.fd(), &st) != 0) return std::unexpected(refusal_of(errno));
      if ((stay->mount != 0 && mount_id_of(next.fd()) != stay->mount) || (stay->mount == 0 && st.st_dev != stay->device))
        return std::unexpected(BeneathError{BeneathRefusal::Mount, std::error_code(EXDEV, std::system_category())});
    }
    if (last) return checked(std::move(next), kind);
    dir = std::move(next);
    rel.remove_prefix(slash + 1);
  }
}

}  // namespace

uint64_t mount_id_of(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID)) return sx.stx_mnt_id;
  // Kernels before statx knew mount ids give them in the descriptor's information file.
  char name[64];
  std::snprintf(name, sizeof name, "/proc/self/fdinfo/%d", fd);
  File info(::open(name, O_RDONLY | O_CLOEXEC));
  if (!info.is_open()) return 0;
  char text[512];
  const ssize_t n = ::read(info.fd(), text, sizeof text - 1);
  if (n <= 0) return 0;
  text[n] = '\0';
  const char* at = std::strstr(text, "mnt_id:");
  if (!at) return 0;
  return std::strtoull(at + 7, nullptr, 10);
}

std::string_view beneath_refusal_text(BeneathRefusal refusal) {
  switch (refusal) {
    case BeneathRefusal::Missing: return "it is not there";
    case BeneathRefusal::Link: return "a link is on the way to it";
    case BeneathRefusal::Mount: return "another mount is on the way to it";
    case BeneathRefusal::NotPlain: return "its path below its folder is not plain names";
    case BeneathRefusal::NotRegular: return "it is not a plain file";
    case BeneathRefusal::Unreadable: return "it cannot be opened";
  }
  return "it cannot be opened";
}

bool is_plain_relative_path(std::string_view rel) {
  if (rel.empty()) return false;
  for (;;) {
    const size_t slash = rel.find('/');
    const std::string_view part = rel.substr(0, slash);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return false;
    if (slash == std::string_view::npos) return true;
    rel.remove_prefix(slash + 1);
  }
}

BeneathResult<File> open_folder_without_links(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos)
    return std::unexpected(BeneathError{BeneathRefusal::NotPlain, {}});
  std::string_view rel(text);
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  File root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.is_open()) return std::unexpected(refusal_of(errno));
  if (rel.empty()) return root;
  if (!is_plain_relative_path(rel)) return std::unexpected(BeneathError{BeneathRefusal::NotPlain, {}});
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const std::string rel_text(rel);
  const long fd = ::syscall(SYS_openat2, root.fd(), rel_text.c_str(), &how, sizeof how);
  if (fd >= 0) return File(static_cast<int>(fd));
  if (errno != ENOSYS && errno != EPERM) return std::unexpected(refusal_of(errno));
  // No openat2 here: name by name, mounts crossed as they come.
  return walk_by_hand(std::move(root), rel, BeneathKind::Folder, std::nullopt);
}

BeneathResult<File> open_beneath(int folder_fd, std::string_view rel, BeneathKind kind) {
  if (rel.empty()) {
    if (kind != BeneathKind::Folder) return std::unexpected(BeneathError{BeneathRefusal::NotPlain, {}});
    File again(::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0));
    if (!again.is_open()) return std::unexpected(refusal_of(errno));
    return again;
  }
  if (!is_plain_relative_path(rel)) return std::unexpected(BeneathError{BeneathRefusal::NotPlain, {}});
  open_how how{};
  how.flags = static_cast<uint64_t>(open_flags(kind));
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
  const std::string rel_text(rel);
  const long fd = ::syscall(SYS_openat2, folder_fd, rel_text.c_str(), &how, sizeof how);
  if (fd >= 0) return checked(File(static_cast<int>(fd)), kind);
  // Without openat2 (an old kernel, or a sandbox that filters it out): the same by hand.
  if (errno == ENOSYS || errno == EPERM) {
    struct stat top {};
    if (::fstat(folder_fd, &top) != 0) return std::unexpected(refusal_of(errno));
    File dir(::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0));
    if (!dir.is_open()) return std::unexpected(refusal_of(errno));
    return walk_by_hand(std::move(dir), rel, kind, Stay{mount_id_of(folder_fd), top.st_dev});
  }
  return std::unexpected(refusal_of(errno));
}

BeneathResult<File> open_beneath(const std::filesystem::path& folder, std::string_view rel, BeneathKind kind) {
  auto dir = open_folder_without_links(folder);
  if (!dir) return std::unexpected(dir.error());
  return open_beneath(dir->fd(), rel, kind);
}

BeneathResult<File> make_folders_beneath(int folder_fd, std::string_view rel, const std::filesystem::path& shown_as) {
  if (rel.empty()) return open_beneath(folder_fd, rel, BeneathKind::Folder);
  if (!is_plain_relative_path(rel)) return std::unexpected(BeneathError{BeneathRefusal::NotPlain, {}});
  File dir(::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0));
  if (!dir.is_open()) return std::unexpected(refusal_of(errno));
  std::filesystem::path shown = shown_as;
  for (;;) {
    const size_t slash = rel.find('/');
    const std::string name(rel.substr(0, slash));
    shown /= name;
    auto next = open_beneath(dir.fd(), name, BeneathKind::Folder);
    if (!next && next.error().refusal == BeneathRefusal::Missing) {
      const int made = ::mkdirat(dir.fd(), name.c_str(), 0777);
      const int err = made == 0 ? 0 : errno;
      if (made == 0 || err != EEXIST) {
        notify_write_observer(WriteOp::CreateDir, shown, nullptr, std::nullopt,
                              made == 0 ? WriteOutcome::Done : WriteOutcome::Failed,
                              std::error_code(err, std::system_category()), std::source_location::current());
      }
      if (made != 0 && err != EEXIST) return std::unexpected(refusal_of(err));
      next = open_beneath(dir.fd(), name, BeneathKind::Folder);
    }
    if (!next) return next;
    if (slash == std::string_view::npos) return next;
    dir = std::move(*next);
    rel.remove_prefix(slash + 1);
  }
}

BeneathResult<File> open_own_file(const std::filesystem::path& folder, const std::filesystem::path& path) {
  const std::filesystem::path rel = path.lexically_relative(folder);
  if (rel.empty() || *rel.begin() == "..") return std::unexpected(BeneathError{BeneathRefusal::NotPlain, {}});
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::weakly_canonical(folder, ec);
  return open_beneath(ec ? folder : real, rel.native());
}

namespace {

// The generation as the table's file reports it (see `mount_table_generation`).
uint64_t mount_table_generation_now() {
  static std::mutex mu;
  static int fd = -1;
  static uint64_t generation = 1;
  static pid_t owner = 0;
  static ino_t space = 0;
  std::lock_guard lock(mu);
  struct stat ns {};
  const bool known_space = ::stat("/proc/self/ns/mnt", &ns) == 0;
  if (!known_space) return ++generation;  // nothing tells a change: every answer is new
  // A forked child or a move to another mount namespace watches its own table from now on.
  if (fd < 0 || owner != ::getpid() || space != ns.st_ino) {
    if (fd >= 0) ::close(fd);
    fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    owner = ::getpid();
    space = ns.st_ino;
    return ++generation;
  }
  // The table's file reports a change as a priority event, once per change.
  pollfd watch{fd, POLLPRI, 0};
  if (::poll(&watch, 1, 0) > 0 && (watch.revents & (POLLPRI | POLLERR))) ++generation;
  return generation;
}

std::atomic<uint64_t> g_generation_seen{0};
}  // namespace

uint64_t mount_table_generation_seen() { return g_generation_seen.load(std::memory_order_acquire); }

uint64_t mount_table_generation() {
  const uint64_t generation = mount_table_generation_now();
  // Generations only grow: a thread that read an older one does not set the seen one back.
  uint64_t seen = g_generation_seen.load(std::memory_order_relaxed);
  while (seen < generation && !g_generation_seen.compare_exchange_weak(seen, generation, std::memory_order_release)) {
  }
  return generation;
}

}  // namespace kz::fs_support
