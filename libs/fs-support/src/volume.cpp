#include "fs-support/volume.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include <sys/statvfs.h>

#include <blkid/blkid.h>

#include "util-common/text.hpp"

namespace kz::fs_support {
namespace {

// mountinfo writes space, tab, newline and backslash as "\ooo".
std::string decode_octal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto oct = [](char c) { return c >= '0' && c <= '7'; };
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

bool has_nul(const std::filesystem::path& p) { return p.native().find('\0') != std::string::npos; }

// True when `mount_point` is `path` or one of its ancestors (component-wise).
bool contains(std::string_view mount_point, std::string_view path) {
  if (mount_point == "/") return true;
  if (!path.starts_with(mount_point)) return false;
  return path.size() == mount_point.size() || path[mount_point.size()] == '/';
}

std::string format_uuid(std::string_view raw) {
  std::string hex;
  std::string lower;
  for (char c : raw) {
    const char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    lower.push_back(l);
    if (l != '-') hex.push_back(l);
  }
  const bool all_hex = hex.find_first_not_of("0123456789abcdef") == std::string::npos;
  if (hex.empty() || (all_hex && hex.find_first_not_of('0') == std::string::npos)) return {};
  if (all_hex && hex.size() == 32) {
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
  }
  return lower;  // shorter serials (FAT, NTFS) keep their own form
}

// The file-system UUID of a block device, from the blkid cache or a probe.
std::string volume_uuid(const std::string& source) {
  if (source.empty() || source[0] != '/') return {};
  std::unique_ptr<char, decltype(&std::free)> value(blkid_get_tag_value(nullptr, "UUID", source.c_str()),
                                                    &std::free);
  if (value) return format_uuid(value.get());
  // Without read access to the device: the udev links name it.
  std::error_code ec;
  const auto target = std::filesystem::canonical(source, ec);
  if (ec) return {};
  for (const auto& entry : std::filesystem::directory_iterator("/dev/disk/by-uuid", ec)) {
    std::error_code ec2;
    if (std::filesystem::canonical(entry.path(), ec2) == target && !ec2)
      return format_uuid(entry.path().filename().native());
  }
  return {};
}

}  // namespace

std::vector<MountEntry> read_mount_table() {
  std::vector<MountEntry> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, mount_point, options, field;
    if (!(fields >> id >> parent >> devno >> root >> mount_point >> options)) continue;
    while (fields >> field && field != "-") {
    }
    if (field != "-") continue;
    std::string fs_type, source;
    if (!(fields >> fs_type >> source)) continue;
    out.push_back(MountEntry{decode_octal(mount_point), decode_octal(fs_type), decode_octal(source), options});
  }
  return out;
}

std::optional<MountEntry> mount_for_path(const std::filesystem::path& path) {
  if (has_nul(path)) return std::nullopt;
  std::error_code ec;
  const std::filesystem::path canon = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  const std::string& text = canon.native();
  std::optional<MountEntry> best;
  for (auto& entry : read_mount_table()) {
    if (!contains(entry.mount_point, text)) continue;
    // Later entries are mounted over earlier ones at the same point.
    if (!best || entry.mount_point.size() >= best->mount_point.size()) best = std::move(entry);
  }
  return best;
}

bool is_network_fs_type(std::string_view t) {
  static constexpr std::string_view kNetwork[] = {"cifs",  "smb3",   "smbfs", "nfs", "nfs4", "davfs",
                                                  "fuse.sshfs", "afpfs", "webdav", "ftp"};
  for (auto n : kNetwork)
    if (t == n) return true;
  return false;
}

std::string network_volume_key(std::string_view source) {
  std::string_view dev = util::trim_start_char(source, '/');
  if (const size_t at = dev.rfind('@'); at != std::string_view::npos) dev.remove_prefix(at + 1);
  return "//" + std::string(dev);
}

std::optional<VolumeProbe> probe_volume(const std::filesystem::path& path) {
  if (has_nul(path)) return std::nullopt;
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  auto mount = mount_for_path(path);
  if (!mount || mount->mount_point == "/") return std::nullopt;  // the system volume is never probed

  VolumeProbe probe;
  probe.mount_point = mount->mount_point;
  probe.label = "Volume";
  std::string_view mp = probe.mount_point;
  while (!mp.empty() && mp.back() == '/') mp.remove_suffix(1);
  if (const size_t slash = mp.rfind('/'); !mp.empty()) {
    const std::string_view last = slash == std::string_view::npos ? mp : mp.substr(slash + 1);
    if (!last.empty()) probe.label = std::string(last);
  }

  if (is_network_fs_type(mount->fs_type)) {
    probe.key = network_volume_key(mount->source);
    probe.is_network = true;
    return probe;
  }
  const std::string uuid = volume_uuid(mount->source);
  probe.key = uuid.empty() ? "dev:" + mount->source : uuid;
  probe.is_network = false;
  return probe;
}

IoResult<uint64_t> available_disk_bytes(const std::filesystem::path& path) {
  if (has_nul(path)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::unexpected(last_os_error());
  const auto blocks = static_cast<unsigned __int128>(st.f_bavail);
  const auto size = static_cast<unsigned __int128>(st.f_frsize ? st.f_frsize : st.f_bsize);
  const unsigned __int128 total = blocks * size;
  return total > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(total);
}

}  // namespace kz::fs_support
