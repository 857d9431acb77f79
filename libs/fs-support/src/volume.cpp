#include "fs-support/volume.hpp"

#include "fs-support/beneath.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <blkid/blkid.h>

#include "observability/log.hpp"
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

// The device is probed itself, never looked up in the blkid cache: a device name that a new
// disk reuses within the cache's trust window would answer the old disk's identity. A mounted
// file system rewrites its superblock in place now and then (at mount, at a commit), and a probe
// that reads it meanwhile finds a checksum that does not match and no file system at all: such a
// probe is made again, a few times, so that a disk is never taken for another one (keyed by its
// device name) for a moment. A file system found without the tag answers at once.
std::string probe_device_tag(const std::string& source, const char* tag) {
  constexpr int kAttempts = 5;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt));
    blkid_probe probe = blkid_new_probe_from_filename(source.c_str());
    if (!probe) return {};
    blkid_probe_enable_superblocks(probe, 1);
    blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_UUID);
    blkid_probe_enable_partitions(probe, 1);
    blkid_probe_set_partitions_flags(probe, BLKID_PARTS_ENTRY_DETAILS);
    std::string out;
    const char* value = nullptr;
    const int found = blkid_do_safeprobe(probe);
    if (found == 0 && blkid_probe_lookup_value(probe, tag, &value, nullptr) == 0 && value) out = value;
    blkid_free_probe(probe);
    if (found == 0) return out;
  }
  return {};
}

// A tag of a block device (UUID, PART_ENTRY_UUID) from a probe of the device; without read
// access to the device, from the udev links of `link_dir` that point at it.
std::string device_tag(const std::string& source, const char* tag, const char* link_dir) {
  if (source.empty() || source[0] != '/') return {};
  if (auto value = probe_device_tag(source, tag); !value.empty()) return format_uuid(value);
  std::error_code ec;
  const auto target = std::filesystem::canonical(source, ec);
  if (ec) return {};
  for (const auto& entry : std::filesystem::directory_iterator(link_dir, ec)) {
    std::error_code ec2;
    if (std::filesystem::canonical(entry.path(), ec2) == target && !ec2)
      return format_uuid(entry.path().filename().native());
  }
  return {};
}

// The first (in name order) udev by-id link of the device, or empty.
std::string device_by_id_name(const std::string& source) {
  if (source.empty() || source[0] != '/') return {};
  std::error_code ec;
  const auto target = std::filesystem::canonical(source, ec);
  if (ec) return {};
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/disk/by-id", ec)) {
    std::error_code ec2;
    if (std::filesystem::canonical(entry.path(), ec2) == target && !ec2) names.insert(entry.path().filename());
  }
  return names.empty() ? std::string() : *names.begin();
}

// "dev:<source>" keys change when the disk is plugged in elsewhere: said once per volume.
void note_device_name_key(const std::string& label, const std::string& source) {
  static std::mutex mu;
  static std::set<std::string> said;
  {
    std::lock_guard lock(mu);
    if (!said.insert(label + '\n' + source).second) return;
  }
  KZ_INFO("fs_support::volume",
          "[volume] '{}' has neither a file-system nor a partition identity; it is known by its device name {}, "
          "which changes when the disk is plugged in elsewhere",
          label, source);
}

std::string volume_key(const MountEntry& mount, const std::string& label) {
  if (auto uuid = device_tag(mount.source, "UUID", "/dev/disk/by-uuid"); !uuid.empty()) return uuid;
  if (auto part = device_tag(mount.source, "PART_ENTRY_UUID", "/dev/disk/by-partuuid"); !part.empty()) return part;
  if (auto id = device_by_id_name(mount.source); !id.empty()) return "dev:" + id;
  note_device_name_key(label, mount.source);
  return "dev:" + mount.source;
}

std::string trim_slashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

// `path` lies strictly below `root` (component-wise).
bool strictly_below(std::string_view root, std::string_view path) {
  if (root.empty() || root == "/") return root == "/" && path.size() > 1 && path[0] == '/';
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

std::string resolve_or_self(const std::string& p) {
  std::error_code ec;
  auto c = std::filesystem::weakly_canonical(p, ec);
  return trim_slashes(ec ? p : c.string());
}

// The resolved spellings of the places the checks compare with (the person's home, the removable
// media roots, the desktop's share folder), worked out once per state of the mount table and of
// the roots: a check runs for every mount and every path, and resolving a root walks every
// component of it. A mount or unmount anywhere (which may put another folder where a root was),
// and new roots (another user database), start afresh.
std::string canonical_or_self(const std::string& p) {
  if (p.empty()) return {};
  static std::mutex mu;
  static uint64_t generation = 0;
  static pid_t owner = 0;
  static uint64_t roots = 0;
  static std::map<std::string, std::string, std::less<>> resolved;
  // Every judgement reads the table or asks for its generation first, so the generation seen
  // last is the table's now; a forked child starts afresh.
  const uint64_t now = mount_table_generation_seen();
  const pid_t self = ::getpid();
  const uint64_t roots_now = volume_roots_generation();
  {
    std::lock_guard lock(mu);
    if (generation != now || owner != self || roots != roots_now || now == 0) {
      resolved.clear();
      generation = now;
      owner = self;
      roots = roots_now;
    }
    if (const auto it = resolved.find(p); it != resolved.end()) return it->second;
  }
  std::string out = resolve_or_self(p);
  std::lock_guard lock(mu);
  // Kept only when the table did not change meanwhile (a later call then resolves it again).
  if (generation == now && owner == self && roots == roots_now && now != 0 && resolved.size() < 256) {
    resolved.emplace(p, out);
  }
  return out;
}

std::string label_of(std::string_view mount_point) {
  std::string_view mp = mount_point;
  while (!mp.empty() && mp.back() == '/') mp.remove_suffix(1);
  const size_t slash = mp.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? mp : mp.substr(slash + 1);
  return last.empty() ? std::string("Volume") : std::string(last);
}

// The entry with the longest mount point containing `text` (later entries win ties: they are
// mounted over the earlier ones).
const MountEntry* best_mount(const std::vector<MountEntry>& table, std::string_view text) {
  const MountEntry* best = nullptr;
  for (const auto& entry : table) {
    if (!contains(entry.mount_point, text)) continue;
    if (!best || entry.mount_point.size() >= best->mount_point.size()) best = &entry;
  }
  return best;
}

std::mutex g_roots_mu;
std::optional<VolumeRoots> g_roots;
std::atomic<uint64_t> g_roots_generation{1};

// Where the system keeps itself. A mount at or below one of them is one of the system's own
// mounts (see `system_tier`), and so no volume. /srv, /mnt, /media and /data are left out: a
// second disk mounted there is where many people keep their media.
constexpr std::string_view kSystemFolders[] = {"/boot", "/etc", "/usr", "/var", "/opt", "/tmp",
                                               "/snap", "/proc", "/sys", "/dev", "/run"};
// Folders whose own mount (exactly there) is one of the system's own mounts, while a mount below
// them (a share in a home) is not.
constexpr std::string_view kSystemMountPoints[] = {"/home", "/root"};
// The system's own folders: nothing in them is opened for the page or imported, through
// whichever mount it is reached.
constexpr std::string_view kClosedFolders[] = {"/bin",  "/boot",  "/dev",   "/etc",        "/lib",
                                               "/lib32", "/lib64", "/libx32", "/lost+found", "/proc",
                                               "/root", "/run",   "/sbin",  "/snap",       "/sys",
                                               "/usr",  "/var"};

// `path` (which `mount_point` contains) relative to the mount point; empty for the mount point.
std::string_view below_mount(std::string_view mount_point, std::string_view path) {
  if (mount_point == "/") return path.substr(1);
  return path.size() > mount_point.size() ? path.substr(mount_point.size() + 1) : std::string_view();
}

std::string join_below(std::string_view base, std::string_view rel) {
  if (rel.empty()) return std::string(base);
  if (base == "/") return "/" + std::string(rel);
  return std::string(base) + "/" + std::string(rel);
}

// The folder of its file system that a mount shows ("/" for all of it).
std::string root_of(const MountEntry& entry) {
  return entry.root.empty() ? std::string("/") : trim_slashes(entry.root);
}

// `folder` is `path` or holds it (component-wise).
bool holds(std::string_view folder, std::string_view path) { return folder == path || strictly_below(folder, path); }

bool below_removable_root(std::string_view path, const VolumeRoots& roots) {
  for (const auto& root : roots.removable) {
    if (strictly_below(canonical_or_self(root), path)) return true;
  }
  return false;
}

// The path part of a network mount's source: "/Media/Clips" of "//nas/Media/Clips", "/export"
// of "nas:/export"; empty when it names none.
std::string_view source_path(std::string_view source) {
  if (source.starts_with("//")) {
    const size_t slash = source.find('/', 2);
    return slash == std::string_view::npos ? std::string_view() : source.substr(slash);
  }
  const size_t colon = source.find(':');
  if (colon == std::string_view::npos) return {};
  std::string_view rest = source.substr(colon + 1);
  return rest.starts_with('/') ? rest : std::string_view();
}

// How a mount belongs to the system: 1 for the mounts by which it holds its disks ("/", the home
// folder's mount, a mount exactly at a system folder, /home or /root); 2 for any other mount in
// its places (deeper below a system folder: /var/log, /boot/efi, a container's files bound at
// /etc/hosts; or in a hidden top-level folder: /.snapshots); 0 for none.
int system_tier(const MountEntry& entry, const VolumeRoots& roots, std::string_view home_mount) {
  const std::string mp = trim_slashes(entry.mount_point);
  if (below_removable_root(mp, roots)) return 0;
  if (!roots.gvfs.empty() && strictly_below(canonical_or_self(roots.gvfs), mp)) return 0;
  if (mp == "/") return 1;
  if (!home_mount.empty() && mp == trim_slashes(home_mount)) return 1;
  for (auto folder : kSystemMountPoints) {
    if (mp == folder) return 1;
  }
  for (auto folder : kSystemFolders) {
    if (mp == folder) return 1;
  }
  for (auto folder : kSystemFolders) {
    if (strictly_below(folder, mp)) return 2;
  }
  if (mp.size() > 1 && mp[1] == '.') return 2;
  return 0;
}

// The system's own mounts of the disk `device`, with their kind (see `system_tier`): the mounts
// by which the system holds its disks, and, only on a disk the system holds, the other mounts in
// its places. The system holds a disk that one of the first kind shows, and one whose whole file
// system it mounts in its other places (the EFI partition at /boot/efi, a disk of its own at
// /var/log), so a bind of it elsewhere shows nothing of it as the person's; a subvolume of the
// system's disk at /var/log counts, while a folder of a data disk bound below /var/lib for a
// service does not make that part of the data disk the system's.
std::vector<std::pair<int, const MountEntry*>> system_mounts_of(const std::vector<MountEntry>& table,
                                                                const VolumeRoots& roots, std::string_view home_mount,
                                                                std::string_view device) {
  std::vector<std::pair<int, const MountEntry*>> out;
  bool held = false;
  for (const auto& entry : table) {
    if (entry.device != device) continue;
    const int tier = system_tier(entry, roots, home_mount);
    if (tier == 0) continue;
    held = held || tier == 1 || root_of(entry) == "/";
    out.emplace_back(tier, &entry);
  }
  if (!held) out.clear();
  return out;
}

}  // namespace

bool is_system_own_mount(const MountEntry& entry, const VolumeRoots& roots, std::string_view home_mount) {
  return system_tier(entry, roots, home_mount) != 0;
}

std::vector<MountEntry> parse_mount_table(std::string_view text) {
  std::vector<MountEntry> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, mount_point, options, field;
    if (!(fields >> id >> parent >> devno >> root >> mount_point >> options)) continue;
    while (fields >> field && field != "-") {
    }
    if (field != "-") continue;
    std::string fs_type, source, super_options;
    if (!(fields >> fs_type >> source)) continue;
    fields >> super_options;
    out.push_back(MountEntry{decode_octal(mount_point), decode_octal(fs_type), decode_octal(source), options,
                             super_options, devno, decode_octal(root), std::strtoull(id.c_str(), nullptr, 10)});
  }
  return out;
}

std::vector<MountEntry> read_mount_table() {
  // What is worked out from the table (the resolved roots) is kept while this generation holds.
  (void)mount_table_generation();
  std::ifstream in("/proc/self/mountinfo");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse_mount_table(text);
}

CurrentMountTable current_mount_table() {
  static std::mutex mu;
  static CurrentMountTable held;
  std::lock_guard lock(mu);
  const uint64_t generation = mount_table_generation();
  if (!held.table || held.generation != generation) {
    held.table = std::make_shared<const std::vector<MountEntry>>(read_mount_table());
    // A change while it was read is seen at the next call.
    held.generation = generation;
  }
  return held;
}

bool is_read_only_mount(const MountEntry& entry) {
  for (const std::string* opts : {&entry.options, &entry.super_options}) {
    std::string_view rest = *opts;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      if (rest.substr(0, comma) == "ro") return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

VolumeRoots VolumeRoots::from_environment() {
  VolumeRoots roots;
  std::string user;
  std::string home;
  if (const char* u = std::getenv("USER"); u && *u) user = u;
  if (const char* h = std::getenv("HOME"); h && *h) home = h;
  if (user.empty() || home.empty()) {
    if (const passwd* pw = ::getpwuid(::geteuid())) {
      if (user.empty() && pw->pw_name) user = pw->pw_name;
      if (home.empty() && pw->pw_dir) home = pw->pw_dir;
    }
  }
  if (!user.empty() && user.find('/') == std::string::npos && user != "." && user != "..") {
    roots.removable = {"/media/" + user, "/run/media/" + user};
  }
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt == '/') {
    roots.gvfs = std::string(rt) + "/gvfs";
  } else {
    roots.gvfs = "/run/user/" + std::to_string(::geteuid()) + "/gvfs";
  }
  roots.home = home;
  // The other accounts' homes: real folders of others, never "/" (a service's account), never
  // the person's own one nor a folder holding it.
  const std::string own = home.empty() ? std::string() : resolve_or_self(home);
  std::set<std::string> others;
  ::setpwent();
  while (const passwd* pw = ::getpwent()) {
    if (pw->pw_uid == ::geteuid() || !pw->pw_dir || pw->pw_dir[0] != '/') continue;
    std::string dir = resolve_or_self(pw->pw_dir);
    if (dir.empty() || dir == "/" || (!own.empty() && holds(dir, own))) continue;
    others.insert(std::move(dir));
  }
  ::endpwent();
  roots.other_homes.assign(others.begin(), others.end());
  return roots;
}

namespace {

// The user database as last read: an account added, removed or moved changes whose homes are
// other users'. Looked at again at most once a second.
struct UsersStamp {
  bool known = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  bool operator==(const UsersStamp& o) const {
    return known == o.known && device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
  }
};
UsersStamp g_users_stamp;                           // guarded by g_roots_mu
std::chrono::steady_clock::time_point g_users_looked;  // guarded by g_roots_mu
bool g_roots_given = false;                          // set_volume_roots: kept as given

UsersStamp users_stamp() {
  UsersStamp stamp;
  struct stat st {};
  if (::stat("/etc/passwd", &st) != 0) return stamp;
  stamp.known = true;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = st.st_size;
  stamp.modified = st.st_mtim;
  return stamp;
}

}  // namespace

VolumeRoots volume_roots() {
  std::lock_guard lock(g_roots_mu);
  const auto now = std::chrono::steady_clock::now();
  if (!g_roots) {
    g_users_stamp = users_stamp();
    g_users_looked = now;
    g_roots = VolumeRoots::from_environment();
  } else if (!g_roots_given && now - g_users_looked >= std::chrono::seconds(1)) {
    g_users_looked = now;
    if (UsersStamp stamp = users_stamp(); !(stamp == g_users_stamp)) {
      g_users_stamp = stamp;
      g_roots = VolumeRoots::from_environment();
      g_roots_generation.fetch_add(1);
    }
  }
  return *g_roots;
}

void set_volume_roots(VolumeRoots roots) {
  std::lock_guard lock(g_roots_mu);
  g_roots = std::move(roots);
  g_roots_given = true;
  g_roots_generation.fetch_add(1);
}

uint64_t volume_roots_generation() { return g_roots_generation.load(); }

bool is_virtual_fs_type(std::string_view t) {
  static constexpr std::string_view kVirtual[] = {
      "proc",       "sysfs",     "cgroup",     "cgroup2",       "devtmpfs",    "devpts",     "overlay",
      "squashfs",   "autofs",    "securityfs", "debugfs",       "tracefs",     "pstore",     "bpf",
      "configfs",   "fusectl",   "mqueue",     "hugetlbfs",     "binfmt_misc", "efivarfs",   "nsfs",
      "rpc_pipefs", "selinuxfs", "ramfs",      "fuse.gvfsd-fuse", "fuse.portal", "nfsd",     "binder"};
  for (auto v : kVirtual)
    if (t == v) return true;
  return false;
}

bool is_system_mount(const MountEntry& entry, const VolumeRoots& roots, std::string_view home_mount) {
  if (below_removable_root(trim_slashes(entry.mount_point), roots)) return false;
  return is_system_own_mount(entry, roots, home_mount) || is_virtual_fs_type(entry.fs_type);
}

bool is_volume_mount(const MountEntry& entry, const VolumeRoots& roots, std::string_view home_mount,
                     const std::vector<MountEntry>& table) {
  if (is_system_mount(entry, roots, home_mount)) return false;
  if (entry.device.empty()) return true;
  // No volume when everything it shows one of the system's own mounts shows too (a bind of "/",
  // of /home, of a folder of the system's disk); a volume when some part of what it shows is
  // the person's (a btrfs top level beside the system's subvolumes, a data disk whose one folder
  // is bound as the home).
  const std::string shown = root_of(entry);
  for (const auto& [tier, other] : system_mounts_of(table, roots, home_mount, entry.device)) {
    if (holds(root_of(*other), shown)) return false;
  }
  return true;
}

namespace {

// The folders an overlay mount merges, topmost first: its upper folder, then its lower ones, as
// the mount table gives them; empty when it names none, or one that is not an absolute path.
std::vector<std::string> overlay_layers(const MountEntry& entry) {
  std::vector<std::string> upper, lower;
  std::string_view rest = entry.super_options;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view option = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const size_t eq = option.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = option.substr(0, eq);
    std::string_view value = option.substr(eq + 1);
    if (name == "upperdir") {
      upper.push_back(decode_octal(value));
    } else if (name == "lowerdir" || name == "lowerdir+" || name == "datadir+") {
      // Lower folders are joined by ':' ("::" before the data-only ones); a ':' in a name is escaped.
      while (!value.empty()) {
        const size_t colon = value.find(':');
        if (colon != 0) lower.push_back(decode_octal(value.substr(0, colon)));
        if (colon == std::string_view::npos) break;
        value.remove_prefix(colon + 1);
      }
    }
  }
  upper.insert(upper.end(), lower.begin(), lower.end());
  for (const auto& layer : upper) {
    if (layer.empty() || layer.front() != '/') return {};
  }
  return upper;
}

std::optional<std::string> system_path_at(const std::vector<MountEntry>& table, const VolumeRoots& roots,
                                          std::string_view path, int depth) {
  const MountEntry* mount = best_mount(table, path);
  if (!mount || mount->device.empty()) return std::string(path);
  const std::string home_mount = home_mount_point(table, roots.home);
  // An overlay of the person's shows the files of the folders it merges: a file or folder that a
  // folder of the system's holds there is judged where the system reaches that folder's copy (an
  // overlay in the home whose lower folder is /etc shows /etc). One whose folders the mount table
  // does not say is reached through none of the system's mounts.
  if (mount->fs_type == "overlay" && system_tier(*mount, roots, home_mount) == 0) {
    const auto layers = overlay_layers(*mount);
    if (layers.empty() || depth >= 8) return std::nullopt;
    const std::string_view rel = below_mount(mount->mount_point, path);
    for (const auto& layer : layers) {
      const std::string copy = join_below(layer, rel);
      struct stat st {};
      if (::lstat(copy.c_str(), &st) != 0) continue;
      auto seen = system_path_at(table, roots, copy, depth + 1);
      if (!seen || system_folder_of(*seen, roots)) return seen;
    }
    return std::string(path);
  }
  // Where the file lies on its disk; then the system's own mounts of that disk that show that
  // place: those by which it holds its disks first (so a bind of /etc wherever it is shows
  // /etc), then the others in its places (a subvolume at /var/log); of each kind the one that
  // shows the deepest folder first.
  const std::string on_disk = join_below(root_of(*mount), below_mount(mount->mount_point, path));
  std::vector<std::pair<int, const MountEntry*>> showing;
  for (const auto& shown : system_mounts_of(table, roots, home_mount, mount->device)) {
    if (holds(root_of(*shown.second), on_disk)) showing.push_back(shown);
  }
  // A part of the disk none of them shows is the person's: judged where it is.
  if (showing.empty()) return std::string(path);
  std::stable_sort(showing.begin(), showing.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return root_of(*a.second).size() > root_of(*b.second).size();
  });
  // Only mounts of the first kind that shows it at all: a place that a mount by which the system
  // holds its disks shows is never judged through another one (a bind of "/" that lies below
  // /var or /tmp, as a home below /var may).
  const int kind = showing.front().first;
  for (const auto& [tier, entry] : showing) {
    if (tier != kind) break;
    const std::string through = join_below(entry->mount_point, below_mount(root_of(*entry), on_disk));
    // Only where that mount is what the path shows (not a folder another mount covers).
    if (best_mount(table, through) == entry) return through;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> system_path_of(const std::vector<MountEntry>& table, const VolumeRoots& roots,
                                          std::string_view path) {
  return system_path_at(table, roots, path, 0);
}

std::optional<std::string> system_folder_of(std::string_view system_path, const VolumeRoots& roots) {
  const std::string path = trim_slashes(system_path);
  if (path.empty() || path.front() != '/') return std::nullopt;
  // The person's own places are never the system's, wherever they lie (root's home is /root);
  // a home of "/" (a service's account) makes nothing the person's.
  if (const std::string home = canonical_or_self(roots.home); !home.empty() && home != "/" && holds(home, path))
    return std::nullopt;
  for (const auto& root : roots.removable) {
    if (!root.empty() && holds(canonical_or_self(root), path)) return std::nullopt;
  }
  if (!roots.gvfs.empty() && holds(canonical_or_self(roots.gvfs), path)) return std::nullopt;
  if (path == "/") return std::string("/");
  for (const auto& other : roots.other_homes) {
    if (!other.empty() && other != "/" && holds(other, path)) return other;
  }
  for (auto folder : kClosedFolders) {
    if (holds(folder, path)) return std::string(folder);
  }
  // A hidden top-level folder (/.snapshots) is the system's too.
  if (path.size() > 1 && path[1] == '.') return path.substr(0, path.find('/', 1));
  return std::nullopt;
}

bool is_other_users_home(std::string_view folder, const VolumeRoots& roots) {
  return std::find(roots.other_homes.begin(), roots.other_homes.end(), folder) != roots.other_homes.end();
}

std::vector<std::string> same_place_paths(const std::vector<MountEntry>& table, std::string_view path) {
  std::vector<std::string> out;
  const MountEntry* mount = best_mount(table, path);
  if (!mount || mount->device.empty()) return out;
  const std::string on_disk = join_below(root_of(*mount), below_mount(mount->mount_point, path));
  for (const auto& other : table) {
    if (&other == mount || other.device != mount->device || !holds(root_of(other), on_disk)) continue;
    std::string through = join_below(other.mount_point, below_mount(root_of(other), on_disk));
    if (through == path || best_mount(table, through) != &other) continue;
    if (std::find(out.begin(), out.end(), through) == out.end()) out.push_back(std::move(through));
  }
  return out;
}

std::vector<std::string> system_places_below(const std::vector<MountEntry>& table, const VolumeRoots& roots,
                                             std::string_view folder) {
  std::vector<std::string> out;
  const std::string path = trim_slashes(folder);
  const auto add = [&](std::string place) {
    if (std::find(out.begin(), out.end(), place) == out.end()) out.push_back(std::move(place));
  };
  // Other users' homes inside the folder, where it is reached as the system reaches it.
  for (const auto& other : roots.other_homes) {
    if (!other.empty() && holds(path, other)) add(other);
  }
  const MountEntry* mount = best_mount(table, path);
  if (!mount || mount->device.empty()) return out;
  const std::string home_mount = home_mount_point(table, roots.home);
  // Everything an overlay of the person's shows is judged where the folders it merges lie.
  if (mount->fs_type == "overlay" && system_tier(*mount, roots, home_mount) == 0) return {path};
  // The parts of the folder's disk below it that one of the system's own mounts shows elsewhere
  // (a data disk's folder bound as /home, the subvolumes of a btrfs top level).
  const std::string on_disk = join_below(root_of(*mount), below_mount(mount->mount_point, path));
  for (const auto& [tier, shown] : system_mounts_of(table, roots, home_mount, mount->device)) {
    if (shown == mount) continue;
    const std::string place = root_of(*shown);
    if (holds(on_disk, place)) add(join_below(mount->mount_point, below_mount(root_of(*mount), place)));
  }
  return out;
}

std::optional<std::string> system_path_of(std::string_view path, const VolumeRoots& roots) {
  return system_path_of(read_mount_table(), roots, path);
}

std::optional<std::string> system_folder_holding(const std::filesystem::path& path) {
  return system_folder_holding(path, read_mount_table(), volume_roots());
}

std::optional<std::string> system_folder_holding(const std::filesystem::path& path,
                                                 const std::vector<MountEntry>& table, const VolumeRoots& roots) {
  if (has_nul(path) || !path.is_absolute()) return std::nullopt;
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
  if (ec) return std::nullopt;
  const auto seen = system_path_of(table, roots, resolved.native());
  return system_folder_of(seen ? *seen : resolved.native(), roots);
}

std::string folder_volume_key(std::string_view disk_key, std::string_view folder) {
  if (folder.empty() || folder == "/") return std::string(disk_key);
  while (disk_key.size() > 1 && disk_key.back() == '/') disk_key.remove_suffix(1);
  std::string out(disk_key);
  if (folder.front() != '/') out.push_back('/');
  out.append(folder);
  return out;
}

std::string home_mount_point(const std::vector<MountEntry>& table, std::string_view home) {
  if (home.empty()) return {};
  const MountEntry* m = best_mount(table, canonical_or_self(std::string(home)));
  return m ? m->mount_point : std::string();
}

bool path_is_below(std::string_view root, std::string_view path) {
  return strictly_below(trim_slashes(root), path);
}

std::optional<ShareName> parse_share_folder_name(std::string_view name) {
  const size_t colon = name.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string server;
  std::string share;
  std::string_view rest = name.substr(colon + 1);
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view pair = rest.substr(0, comma);
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos) {
      const std::string_view key = pair.substr(0, eq);
      const std::string_view value = pair.substr(eq + 1);
      if (key == "server" || key == "host") server = value;
      if (key == "share") share = value;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (server.empty()) return std::nullopt;
  ShareName out;
  out.key = "//" + server + (share.empty() ? std::string() : "/" + share);
  out.label = share.empty() ? server : share;
  return out;
}

std::optional<MountEntry> mount_for_path(const std::filesystem::path& path) {
  if (has_nul(path)) return std::nullopt;
  std::error_code ec;
  const std::filesystem::path canon = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  const auto table = read_mount_table();
  if (const MountEntry* best = best_mount(table, canon.native())) return *best;
  return std::nullopt;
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
  return probe_volume(path, volume_roots());
}

std::optional<VolumeProbe> probe_volume(const std::filesystem::path& path, const VolumeRoots& roots) {
  if (has_nul(path)) return std::nullopt;
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  std::error_code ec;
  const std::filesystem::path canon = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return probe_volume_in(read_mount_table(), canon.native(), roots);
}

std::optional<VolumeProbe> probe_volume_in(const std::vector<MountEntry>& table, std::string_view text,
                                           const VolumeRoots& roots) {
  // Each entry of the network-share folder is a share of its own.
  if (const std::string gvfs = canonical_or_self(roots.gvfs); strictly_below(gvfs, text)) {
    const std::string_view rest = std::string_view(text).substr(gvfs.size() + 1);
    const std::string_view entry = rest.substr(0, rest.find('/'));
    auto share = parse_share_folder_name(entry);
    if (!share) return std::nullopt;
    return VolumeProbe{share->key, share->label, gvfs + "/" + std::string(entry), true, share->key, "/"};
  }

  const MountEntry* mount = best_mount(table, text);
  if (!mount) return std::nullopt;
  const std::string home_mount = home_mount_point(table, roots.home);
  // What the system's own mounts show all of is never probed, through whichever mount it is
  // reached.
  if (!is_volume_mount(*mount, roots, home_mount, table)) return std::nullopt;

  VolumeProbe probe;
  probe.mount_point = mount->mount_point;
  probe.label = label_of(probe.mount_point);
  probe.is_network = is_network_fs_type(mount->fs_type);
  if (probe.is_network) {
    probe.disk_key = network_volume_key(mount->source);
    probe.folder = network_mount_folder(table, *mount);
    probe.key = folder_volume_key(probe.disk_key, probe.folder);
    if (const std::string former = folder_volume_key(probe.disk_key, root_of(*mount)); former != probe.key)
      probe.former_key = former;
    return probe;
  }
  probe.folder = root_of(*mount);
  probe.disk_key = volume_key(*mount, probe.label);
  probe.key = folder_volume_key(probe.disk_key, probe.folder);
  return probe;
}

std::string network_mount_folder(const std::vector<MountEntry>& table, const MountEntry& entry) {
  const std::string root = root_of(entry);
  if (root == "/") return root;
  // Another mount of the same share shows a folder holding this one (a bind of a folder of a
  // mounted share): the folder below that.
  const MountEntry* share = nullptr;
  for (const auto& other : table) {
    if (&other == &entry || other.device != entry.device || other.source != entry.source) continue;
    const std::string other_root = root_of(other);
    if (!strictly_below(other_root, root)) continue;
    if (!share || other_root.size() < root_of(*share).size()) share = &other;
  }
  if (share) {
    const std::string share_root = root_of(*share);
    return "/" + std::string(below_mount(share_root, root));
  }
  // The source names the folder itself (a share mounted at a folder of its export, as the
  // server's file system shows it): the share's key says it all.
  const std::string named = trim_slashes(source_path(entry.source));
  if (named.ends_with(root)) return "/";
  // A folder below the one the source names, as the server's file system shows it (a bind of a
  // folder of an export whose own mount is gone): the folder below it, as with that mount there.
  if (named.size() > 1 && strictly_below(named, root)) return root.substr(named.size());
  return root;
}

std::optional<DiskPlace> disk_place_of(const std::vector<MountEntry>& table, std::string_view real_path) {
  if (real_path.empty() || real_path.front() != '/') return std::nullopt;
  const std::string path = trim_slashes(real_path);
  const MountEntry* mount = best_mount(table, path);
  if (!mount) return std::nullopt;
  const std::string_view rel = below_mount(mount->mount_point, path);
  if (is_network_fs_type(mount->fs_type)) {
    return DiskPlace{"net:" + network_volume_key(mount->source), join_below(network_mount_folder(table, *mount), rel)};
  }
  return DiskPlace{"dev:" + mount->device, join_below(root_of(*mount), rel)};
}

bool place_within(const DiskPlace& outer, const DiskPlace& inner) {
  return outer.disk == inner.disk && holds(outer.path, inner.path);
}

std::string disk_identity_of(const MountEntry& entry) {
  if (is_network_fs_type(entry.fs_type)) return "net:" + network_volume_key(entry.source);
  if (entry.source.starts_with("/dev/")) {
    // Probing a disk costs; its UUID is asked once per device and source.
    static std::mutex mu;
    static std::map<std::string, std::string> known;
    const std::string key = entry.device + '\n' + entry.source;
    {
      std::lock_guard lock(mu);
      if (auto it = known.find(key); it != known.end()) return it->second;
    }
    const std::string uuid = device_tag(entry.source, "UUID", "/dev/disk/by-uuid");
    std::string identity = uuid.empty() ? "dev:" + entry.device : "uuid:" + uuid;
    std::lock_guard lock(mu);
    if (known.size() > 1024) known.clear();
    known.emplace(key, identity);
    return identity;
  }
  // A file system of memory is new with every mount: its number tells one instance from another.
  if (entry.fs_type == "tmpfs" || entry.fs_type == "ramfs" || entry.fs_type == "devtmpfs") return "dev:" + entry.device;
  // Any other (an encrypted home's stacked file system, a user-space one, an overlay) by its type,
  // its source and, for a user-space one, the user who mounted it: none of them keeps its number
  // from one start of the machine to the next, and no other user can mount one in their name.
  std::string identity = "fs:" + entry.fs_type + ":" + entry.source;
  if (entry.fs_type == "fuse" || entry.fs_type.starts_with("fuse.")) {
    for (std::string_view rest = entry.super_options; !rest.empty();) {
      const size_t comma = rest.find(',');
      const std::string_view option = rest.substr(0, comma);
      if (option.starts_with("user_id=")) identity += ":" + std::string(option);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return identity;
}

std::optional<OpenedMount> mount_of_opened(int fd, std::string_view path, uint64_t generation_before) {
  const uint64_t id = mount_id_of(fd);
  if (id == 0 || path.empty() || path.front() != '/') return std::nullopt;
  const CurrentMountTable current = current_mount_table();
  // The table must show the mounts as they were when the folder was opened: no change since
  // before the open, up to after the table was taken.
  if (current.generation != generation_before || mount_table_generation() != generation_before) return std::nullopt;
  const auto& table = *current.table;
  const auto it = std::find_if(table.begin(), table.end(), [&](const MountEntry& e) { return e.id == id; });
  if (it == table.end()) return std::nullopt;
  const std::string text = trim_slashes(path);
  if (!holds(it->mount_point, text)) return std::nullopt;
  const std::string_view rel = below_mount(it->mount_point, text);
  OpenedMount out{*it, disk_identity_of(*it), std::string()};
  out.path = is_network_fs_type(it->fs_type) ? join_below(network_mount_folder(table, *it), rel)
                                             : join_below(root_of(*it), rel);
  return out;
}

std::optional<std::string> folder_volume_path(const VolumeProbe& probe, std::string_view key) {
  if (probe.is_network || probe.disk_key.empty()) return std::nullopt;
  std::string_view disk = probe.disk_key;
  while (disk.size() > 1 && disk.back() == '/') disk.remove_suffix(1);
  if (key.size() <= disk.size() + 1 || !key.starts_with(disk) || key[disk.size()] != '/') return std::nullopt;
  const std::string_view folder = key.substr(disk.size());
  std::string_view rel;
  if (probe.folder.empty() || probe.folder == "/") {
    rel = folder.substr(1);
  } else if (strictly_below(probe.folder, folder)) {
    rel = folder.substr(probe.folder.size() + 1);
  } else {
    return std::nullopt;
  }
  for (std::string_view rest = rel; ;) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return join_below(probe.mount_point, rel);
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
