/*
 * Gives tests the surroundings that need privileges: child processes with a private mount
 * namespace, tmpfs and FUSE mounts, and file-system images on loop devices. Both namespace runners
 * fork, let the child set itself up and run the body, and carry its exit code back through
 * waitpid; a failed set-up travels as kNoMountNamespace, which becomes a test failure where mounts
 * are required. LoopDisk and the FUSE side of FatVolume take their device from attach_loop, whose
 * autoclear flag ties the device's life to whoever still holds it open.
 */
#include "fs-support-testing/mount_namespace.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace kz::fs_support::testing {

bool mounts_required() {
  const char* value = std::getenv("KZ_TESTS_NEED_MOUNTS");
  // Unset, empty and exactly "0" mean no; any other text, even "false", means yes.
  return value && *value && std::string_view(value) != "0";
}

namespace {

// A helper's refusal: a skip where tests may skip, a failure in words where they must run.
int refused(const char* what) {
  // ADD_FAILURE does not leave the function, so the caller still gets the exit code and can end
  // normally.
  if (mounts_required()) ADD_FAILURE() << what << ", and this run needs the tests that use one (KZ_TESTS_NEED_MOUNTS)";
  return kNoMountNamespace;
}

bool write_text(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The text goes out in a single write, as the kernel accepts a process's id map only once; a
  // short write counts as failure.
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

int wait_child(pid_t child) {
  int status = 0;
  // A child ended by a signal has no exit code and answers -1.
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Keeps exceptions inside the child: one that escaped would unwind into the forked copy of the
// test runner. A throwing body answers 2.
int run_body(const std::function<int()>& body) {
  int rc = 1;
  try {
    rc = body();
  } catch (...) {
    rc = 2;
  }
  // The child leaves through _exit, which does not flush stdio, so buffered messages of the body
  // would be lost without this.
  std::fflush(nullptr);
  return rc;
}

}  // namespace

int run_as_ordinary_user_in_mount_namespace(uid_t uid, gid_t gid, const std::function<int()>& body) {
  // Empties the buffers before the fork; otherwise the child would inherit pending output and
  // print it a second time.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    // The order matters: once the user id is given up, the process may no longer change its
    // groups. A caller that is not root skips this step, so `uid` and `gid` must then be its own
    // ids.
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)) {
      std::perror("ordinary user");
      ::_exit(kNoMountNamespace);
    }
    // A process that gave up its ids is not dumpable: its /proc files would stay root's.
    (void)::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    // An unprivileged process may write gid_map only after setgroups is denied. The maps cover a
    // single id: with uid 1000 the line is "0 1000 1", so user 0 inside is user 1000 outside.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !write_text("/proc/self/setgroups", "deny") ||
        !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      std::perror("user and mount namespace");
      ::_exit(kNoMountNamespace);
    }
    ::_exit(run_body(body));
  }
  const int rc = wait_child(child);
  // A body that itself answers 77 cannot be told apart from a failed set-up.
  return rc == kNoMountNamespace ? refused("a user and mount namespace of an ordinary user could not be made") : rc;
}

int run_in_mount_namespace(const std::function<int()>& body) {
  if (::geteuid() != 0) return refused("a private mount namespace needs root");
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    // The new namespace starts as a copy whose mounts may still be shared with the machine's;
    // making them private stops later mounts from spreading back. Unsharing must come first, or
    // the machine's own table would be changed.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      std::perror("private mount namespace");
      ::_exit(kNoMountNamespace);
    }
    ::_exit(run_body(body));
  }
  const int rc = wait_child(child);
  return rc == kNoMountNamespace ? refused("a private mount namespace could not be made") : rc;
}

bool mount_tmpfs(const char* source, const char* dir, bool read_only) {
  return ::mount(source, dir, "tmpfs", read_only ? MS_RDONLY : 0, "size=16m") == 0;
}

bool remount_read_only(const char* dir) {
  // Without MS_BIND the flag applies to the file system itself, so its other bind mounts become
  // read-only too.
  return ::mount(nullptr, dir, nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

int mount_silent_fuse(const char* dir) {
  const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  const std::string options = "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=0,group_id=0";
  if (::mount("kz-silent", dir, "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace {

std::string quoted(const std::filesystem::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Compares device numbers with the parent folder, which recognises a newly mounted file system but
// not a bind within the same one. A failed stat counts as not mounted.
bool is_mount_point(const std::filesystem::path& dir) {
  struct stat self {}, parent {};
  return ::stat(dir.c_str(), &self) == 0 && ::stat((dir / "..").c_str(), &parent) == 0 && self.st_dev != parent.st_dev;
}

// Waits for the child to end, for at most `limit`; true when it did.
bool reap(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // An error other than an interruption, such as no such child, also counts as ended, since
    // there is nothing left to wait for.
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A loop device over `image` that the kernel detaches once nothing holds it open; answers the
// open device (kept open by the caller until another opener holds it) and its path.
std::optional<std::pair<int, std::string>> attach_loop(const std::filesystem::path& image) {
  const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) return std::nullopt;
  const int backing = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
  std::optional<std::pair<int, std::string>> out;
  // Asking for a free number does not reserve it, so another process can take the device before it
  // is configured; up to 20 tries cover that. With no backing file the loop is not entered and the
  // answer is empty.
  for (int attempt = 0; backing >= 0 && attempt < 20 && !out; ++attempt) {
    const int n = ::ioctl(control, LOOP_CTL_GET_FREE);
    if (n < 0) break;
    const std::string path = "/dev/loop" + std::to_string(n);
    const int dev = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (dev < 0) continue;
    loop_config config{};
    config.fd = static_cast<uint32_t>(backing);
    // With autoclear the kernel detaches the device at its last close, so `dev` must stay open
    // until a mount or a driver holds the device.
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (::ioctl(dev, LOOP_CONFIGURE, &config) == 0) {
      out.emplace(dev, path);
    } else {
      ::close(dev);  // taken by someone else meanwhile: the next free one
    }
  }
  // The configured device keeps its own reference to the image, so this descriptor is no longer
  // needed.
  if (backing >= 0) ::close(backing);
  ::close(control);
  return out;
}

}  // namespace

std::unique_ptr<LoopDisk> LoopDisk::make(const std::filesystem::path& image, const std::string& mkfs, int mib) {
  auto disk = make_loop_disk(image, mkfs, mib);
  if (!disk && mounts_required()) ADD_FAILURE() << "a loop disk (" << mkfs << ") could not be made, and this run needs it";
  return disk;
}

std::unique_ptr<LoopDisk> LoopDisk::make_loop_disk(const std::filesystem::path& image, const std::string& mkfs, int mib) {
  if (::geteuid() != 0) return nullptr;
  const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  // Shifting by 20 turns MiB into bytes: 8 becomes 8388608. The file is only extended, not filled
  // with data.
  const bool sized = ::ftruncate(fd, static_cast<off_t>(mib) << 20) == 0;
  ::close(fd);
  if (!sized || std::system((mkfs + " " + quoted(image) + " >/dev/null 2>&1").c_str()) != 0) return nullptr;
  auto loop = attach_loop(image);
  if (!loop) return nullptr;
  // The object takes over the loop descriptor and closes it when destroyed.
  return std::unique_ptr<LoopDisk>(new LoopDisk(loop->first, loop->second));
}

LoopDisk::~LoopDisk() {
  if (fd_ >= 0) ::close(fd_);
}

std::string LoopDisk::uuid() const {
  std::string out;
  // The -p option probes the device directly instead of blkid's cache, which matters because loop
  // numbers are reused for other images.
  if (FILE* pipe = ::popen(("blkid -p -s UUID -o value " + device_ + " 2>/dev/null").c_str(), "r")) {
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::unique_ptr<FatVolume> FatVolume::mount(const std::filesystem::path& image, const std::filesystem::path& dir,
                                            int mib) {
  // Truncates the image on each call, so the exFAT attempt starts without remains of the FAT one.
  auto make_image = [&](const char* mkfs) {
    const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool sized = ::ftruncate(fd, static_cast<off_t>(mib) << 20) == 0;
    ::close(fd);
    return sized && std::system((std::string(mkfs) + " " + quoted(image) + " >/dev/null 2>&1").c_str()) == 0;
  };
  if (make_image("mkfs.vfat") &&
      std::system(("mount -o loop " + quoted(image) + " " + quoted(dir) + " >/dev/null 2>&1").c_str()) == 0) {
    // The pid tells the destructor what to do: -1 is a mount by the kernel's driver, 0 means no
    // driver is left to wait for, and a positive value is the running FUSE driver.
    return std::unique_ptr<FatVolume>(new FatVolume(dir, -1));
  }
  // No FAT driver in the kernel: exFAT through FUSE, on a loop device of its own.
  if (::access("/dev/fuse", R_OK | W_OK) != 0 || !make_image("mkfs.exfat")) return nullptr;
  auto loop = attach_loop(image);
  if (!loop) return nullptr;
  // The driver in the foreground (its debug output dropped), as a child that the kernel ends
  // when this process ends.
  std::fflush(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(loop->first);
    return nullptr;
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, its death signal would not arrive; a changed
    // parent id reveals that.
    if (::getppid() != parent) ::_exit(126);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    // execlp returns only on failure, so the loop moves on to the next place. The child's copy of
    // the loop descriptor closes on exec, while the parent's keeps the device attached until the
    // driver has opened it.
    for (const char* driver : {"mount.exfat-fuse", "/sbin/mount.exfat-fuse", "/usr/sbin/mount.exfat-fuse"}) {
      ::execlp(driver, driver, "-d", loop->second.c_str(), dir.c_str(), static_cast<char*>(nullptr));
    }
    ::_exit(127);
  }
  // From here the object answers for the driver. The failure branches below set the pid to 0, so
  // the destructor does not wait for a process that has already been dealt with.
  auto volume = std::unique_ptr<FatVolume>(new FatVolume(dir, pid));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool mounted = false;
  // Polls every 10 ms, for up to 60 seconds, until the mount appears or the driver ends.
  while (!(mounted = is_mount_point(dir))) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      volume->fuse_pid_ = 0;  // the driver gave up: nothing is mounted
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      volume->fuse_pid_ = 0;
      ::kill(pid, SIGKILL);
      (void)reap(pid, std::chrono::seconds(30));
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(loop->first);  // the driver holds the device now; it goes when the driver ends
  if (!mounted) return nullptr;
  return volume;
}

FatVolume::~FatVolume() {
  if (fuse_pid_ < 0) {
    ::umount2(dir_.c_str(), MNT_DETACH);
    return;
  }
  if (fuse_pid_ == 0) return;
  // Unmounting ends the driver; a driver that does not end is stopped.
  if (std::system(("fusermount -u " + quoted(dir_) + " >/dev/null 2>&1").c_str()) != 0) ::umount2(dir_.c_str(), MNT_DETACH);
  // Collecting the child also keeps it from staying behind as a zombie; it gets 30 seconds to
  // finish before it is killed.
  if (!reap(fuse_pid_, std::chrono::seconds(30))) {
    ::kill(fuse_pid_, SIGKILL);
    (void)reap(fuse_pid_, std::chrono::seconds(30));
  }
}

}  // namespace kz::fs_support::testing
