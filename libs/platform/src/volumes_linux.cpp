/*
 * Turns a mount table into a list of volumes sorted by path, names the bus behind a block device,
 * and lets a thread sleep until the mount table changes. The core listing takes its table as an
 * argument; an overload reads the current table first, and lookup by path goes through that
 * overload. The watch only reports that something changed, so a woken caller has to list again.
 */
#include "platform/volumes.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kz::platform {

namespace fs = std::filesystem;

namespace {

// One or more digits must follow the prefix and nothing else: "usb2" passes for "usb", while "usb"
// and "usb2-port1" do not. The cast is needed because isdigit is undefined for negative char
// values.
bool digits_after(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix) || text.size() == prefix.size()) return false;
  return std::all_of(text.begin() + static_cast<long>(prefix.size()), text.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

std::vector<VolumeMount> list_volume_mounts(const std::vector<fs_support::MountEntry>& table,
                                            const fs_support::VolumeRoots& roots) {
  const std::string home_mount = fs_support::home_mount_point(table, roots.home);
  std::map<std::string, VolumeMount> by_path;  // later (topmost) mounts replace earlier ones
  const fs_support::MountEntry* gvfs_mount = nullptr;
  for (const auto& entry : table) {
    if (!roots.gvfs.empty() && entry.mount_point == roots.gvfs) gvfs_mount = &entry;
    if (!fs_support::is_volume_mount(entry, roots, home_mount, table)) {
      // A mount that is no volume covers a volume mounted earlier at the same path, so the earlier
      // entry has to go as well.
      by_path.erase(entry.mount_point);
      continue;
    }
    by_path[entry.mount_point] = VolumeMount{entry.mount_point, fs_support::is_read_only_mount(entry), entry.source};
  }
  // Each share folder of the desktop's network-share mount is a volume of its own. Only
  // listed while that mount is present, so a stale folder is never read.
  if (gvfs_mount) {
    std::error_code ec;
    // When the folder cannot be opened, the iterator starts at its end and no share is listed.
    for (const auto& dirent : fs::directory_iterator(roots.gvfs, ec)) {
      const std::string name = dirent.path().filename();
      if (!fs_support::parse_share_folder_name(name)) continue;
      const std::string path = dirent.path().string();
      by_path[path] = VolumeMount{path, fs_support::is_read_only_mount(*gvfs_mount), name};
    }
  }
  std::vector<VolumeMount> out;
  out.reserve(by_path.size());
  for (auto& [path, mount] : by_path) out.push_back(std::move(mount));
  return out;
}

std::vector<VolumeMount> list_volume_mounts(const fs_support::VolumeRoots& roots) {
  return list_volume_mounts(fs_support::read_mount_table(), roots);
}

std::optional<VolumeMount> find_volume_mount(std::string_view path, const fs_support::VolumeRoots& roots) {
  for (auto& mount : list_volume_mounts(roots)) {
    if (mount.path == path) return std::move(mount);
  }
  return std::nullopt;
}

std::optional<std::string> block_device_bus(const fs::path& sysfs_root, std::string_view source) {
  if (source.empty() || source.front() != '/') return std::nullopt;
  std::error_code ec;
  // Links such as those in /dev/mapper are followed first, because sysfs lists the kernel's own
  // name, for example dm-0.
  const fs::path device = fs::canonical(std::string(source), ec);
  if (ec) return std::nullopt;
  const std::string name = device.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // Entries in class/block are links into the devices tree. The resolved path names the
  // controllers on the way to the disk, and the checks below look for those.
  const fs::path resolved = fs::canonical(sysfs_root / "class" / "block" / name, ec);
  if (ec) return std::nullopt;

  std::vector<std::string> parts;
  for (const auto& part : resolved) parts.push_back(part.string());
  // Whole path components are tested and the first matching check decides: a path holding both
  // domain0 and nvme0 gives Thunderbolt, not PCI-Express.
  const auto any = [&](auto&& pred) { return std::any_of(parts.begin(), parts.end(), pred); };
  // Loop, device-mapper, md, zram and nbd devices live below devices/virtual.
  if (any([](std::string_view c) { return c == "virtual"; })) return std::string("Virtual");
  if (any([](std::string_view c) { return digits_after(c, "usb"); })) return std::string("USB");
  if (any([](std::string_view c) { return c.starts_with("thunderbolt") || digits_after(c, "domain"); }))
    return std::string("Thunderbolt");
  if (any([](std::string_view c) { return c.starts_with("firewire") || digits_after(c, "fw"); }))
    return std::string("FireWire");
  if (any([](std::string_view c) { return c == "mmc_host" || digits_after(c, "mmc"); }))
    return std::string("Secure Digital");
  if (any([](std::string_view c) { return c == "nvme" || digits_after(c, "nvme"); }))
    return std::string("PCI-Express");
  if (any([](std::string_view c) { return digits_after(c, "ata"); })) return std::string("SATA");
  return std::string("Other");
}

bool is_external_bus(std::string_view protocol) {
  for (std::string_view bus : {"USB", "Thunderbolt", "FireWire", "PCI-Express", "Secure Digital", "SATA"}) {
    if (protocol == bus) return true;
  }
  return false;
}

// A failed open leaves a negative descriptor instead of throwing. Without the table the watch can
// still time out or be interrupted.
MountTableWatch::MountTableWatch(const fs::path& mountinfo) {
  table_fd_ = ::open(mountinfo.c_str(), O_RDONLY | O_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

MountTableWatch::~MountTableWatch() {
  if (table_fd_ >= 0) ::close(table_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

MountTableWatch::Wake MountTableWatch::wait(std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {table_fd_, POLLPRI, 0}};
  const nfds_t count = table_fd_ >= 0 ? 2 : 1;
  // The deadline is fixed once, so a poll restarted after a signal does not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // poll takes a negative timeout as endless, so a passed deadline becomes 0; the upper bound
    // keeps the value within int.
    const int ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1'000'000'000));
    const int n = ::poll(fds, count, ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wake::Failed;
    }
    if (n == 0) return Wake::TimedOut;
    // Checked before the table, so an interrupt wins when both are ready. Reading resets the
    // counter, so several interrupts made before one wait end only that wait.
    if (fds[0].revents & POLLIN) {
      uint64_t value = 0;
      (void)::read(wake_fd_, &value, sizeof value);
      return Wake::Interrupted;
    }
    // The kernel reports a changed table once per change to each open file.
    if (count == 2 && (fds[1].revents & (POLLPRI | POLLERR))) return Wake::Changed;
  }
}

// The eventfd counter keeps the signal, so a call made before wait begins ends the next wait at
// once.
void MountTableWatch::interrupt() {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  (void)::write(wake_fd_, &one, sizeof one);
}

}  // namespace kz::platform
