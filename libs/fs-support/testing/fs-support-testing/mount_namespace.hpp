// Runs test code in a child process with a private mount namespace, where it may mount
// tmpfs folders without touching the machine's mount table.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>

namespace kz::fs_support::testing {

// Exit code of a child that could not get a private mount namespace.
inline constexpr int kNoMountNamespace = 77;

// Forks; the child unshares its mount namespace, makes "/" private and runs `body`, whose
// answer becomes its exit code (0 = passed; report details on stderr). Answers the child's
// exit code, kNoMountNamespace when not root or unsharing failed, -1 when it died otherwise.
int run_in_mount_namespace(const std::function<int()>& body);

// The same as an ordinary user: the child takes the user and group ids `uid`/`gid` (dropping
// every other privilege), then makes a user namespace of its own (in which it is user 0 but
// holds no right over the machine's files beyond those of `uid`) with a private mount namespace,
// where the kernel allows an ordinary user that. Files the body needs must be `uid`'s.
// kNoMountNamespace when the kernel does not allow it.
int run_as_ordinary_user_in_mount_namespace(uid_t uid, gid_t gid, const std::function<int()>& body);

// True when the environment asks that tests needing root, mounts or loop devices run rather than
// skip (KZ_TESTS_NEED_MOUNTS=1, as CI sets it): a helper that cannot give them then fails the
// running test in words instead of letting it skip.
bool mounts_required();

// mount -t tmpfs <source> <dir> [read-only]; true on success.
bool mount_tmpfs(const char* source, const char* dir, bool read_only = false);
// Remounts a mounted folder read-only.
bool remount_read_only(const char* dir);
// A file system at `dir` that never answers, as a network share whose server has gone silent: a
// FUSE mount whose descriptor nobody reads, so every look into it waits. Closing the answered
// descriptor ends it (the waits then fail). -1 without /dev/fuse or when the mount fails.
int mount_silent_fuse(const char* dir);

// A FAT-family volume (case-insensitive names) made in a new image file of `mib` MiB and
// mounted at `dir` (which must exist), for code already in a private mount namespace: FAT
// through the kernel's driver when it has one, else exFAT through the FUSE driver
// ("mount.exfat-fuse", on a loop device that goes with it; the driver ends with the process that
// started it). The volume is unmounted, and the FUSE driver waited for, when the object goes away.
class FatVolume {
 public:
  // Nothing when neither driver is there (or the image cannot be made).
  static std::unique_ptr<FatVolume> mount(const std::filesystem::path& image, const std::filesystem::path& dir,
                                          int mib = 8);
  ~FatVolume();
  FatVolume(const FatVolume&) = delete;
  FatVolume& operator=(const FatVolume&) = delete;
  bool through_fuse() const { return fuse_pid_ > 0; }

 private:
  explicit FatVolume(std::filesystem::path dir, pid_t fuse_pid) : dir_(std::move(dir)), fuse_pid_(fuse_pid) {}
  std::filesystem::path dir_;
  pid_t fuse_pid_ = -1;
};

// A new file-system image of `mib` MiB made by `mkfs` (a command that takes the image's path last:
// "mkfs.ext4 -q -F", "mkfs.btrfs -q") on a loop device of its own, which the kernel frees once
// the object is gone and the last mount of the device has gone (mounts made in a private mount
// namespace go with it).
class LoopDisk {
 public:
  // Nothing when the image cannot be made (no such tool, not root) or no loop device is free
  // (then a failure of the running test where `mounts_required`).
  static std::unique_ptr<LoopDisk> make(const std::filesystem::path& image, const std::string& mkfs, int mib = 8);
  ~LoopDisk();
  LoopDisk(const LoopDisk&) = delete;
  LoopDisk& operator=(const LoopDisk&) = delete;
  // "/dev/loopN".
  const std::string& device() const { return device_; }
  // The file system's UUID as blkid reads it from the device.
  std::string uuid() const;

 private:
  LoopDisk(int fd, std::string device) : fd_(fd), device_(std::move(device)) {}
  static std::unique_ptr<LoopDisk> make_loop_disk(const std::filesystem::path& image, const std::string& mkfs, int mib);
  int fd_ = -1;
  std::string device_;
};

}  // namespace kz::fs_support::testing
