/*
 * Moves files into the freedesktop.org trash of the device they lie on and can put them back or
 * find them there again. The public trash calls end in send_at(), which asks ready_root() for a
 * checked trash folder, writes the .trashinfo record and then renames the file without replacing
 * anything. A file is never copied: one that cannot be renamed into a trash on its own device is
 * refused. Between begin_batch() and end_batch() the lookups of folders, mounts and trash roots
 * are kept in checked_, guarded by checked_mu_, and a root that vanished meanwhile is looked up
 * anew.
 */
#include "platform/system_trash.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "fs-support/private_files.hpp"
#include "fs-support/write_gate.hpp"

namespace kz::platform {

namespace fs = std::filesystem;
namespace fsup = kz::fs_support;

namespace {

// Bounds the search for a free name, so a crowded trash ends in an error and not in an endless
// loop.
constexpr int kMaxNameAttempts = 10'000;

TrashError failure(std::errc code, std::string text) { return {std::make_error_code(code), std::move(text)}; }
TrashError failure(std::error_code code, std::string text) { return {code, std::move(text)}; }

// Looks at a symbolic link itself, not at its target. On false, errno still holds the reason.
bool lstat_of(const fs::path& p, struct stat& st) { return ::lstat(p.c_str(), &st) == 0; }

// The device of `p`, or of its nearest existing ancestor (where a missing trash will be made).
std::optional<dev_t> device_of_place(fs::path p) {
  struct stat st {};
  while (true) {
    // Climbs on any failure, not only on a missing entry. If Trash is missing from ~/.local/share,
    // the device of ~/.local/share is the answer.
    if (::stat(p.c_str(), &st) == 0) return st.st_dev;
    // The parent of "/" is "/" itself, and a relative path runs out of parents; without this test
    // the loop would not end.
    if (!p.has_parent_path() || p.parent_path() == p) return std::nullopt;
    p = p.parent_path();
  }
}

std::string local_deletion_date() {
  const std::time_t now = std::time(nullptr);
  std::tm tm {};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// A folder of the trash: made 0700 when missing; an existing one must be a real folder of ours.
std::expected<void, std::string> ensure_own_folder(const fs::path& dir, uint32_t uid) {
  struct stat st {};
  if (!lstat_of(dir, st)) {
    // Only a missing folder is created; any other failure is reported, as it says nothing about
    // what is there.
    if (errno != ENOENT) return std::unexpected(dir.string() + " cannot be examined (" + std::strerror(errno) + ")");
    if (auto made = fsup::create_private_dir_all(dir); !made) {
      return std::unexpected(dir.string() + " cannot be created (" + made.error().message() + ")");
    }
    // Looked at again so that a folder just made passes the same checks below as one found.
    if (!lstat_of(dir, st)) return std::unexpected(dir.string() + " vanished after it was created");
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(dir.string() + " is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return std::unexpected(dir.string() + " is not a folder");
  if (st.st_uid != uid) return std::unexpected(dir.string() + " belongs to another user");
  return {};
}

// The mount whose mount point holds `path` (the longest; the later of stacked mounts).
const fsup::MountEntry* holding_mount(const std::vector<fsup::MountEntry>& table, const std::string& path) {
  const fsup::MountEntry* best = nullptr;
  for (const auto& m : table) {
    if (m.mount_point != path && m.mount_point != "/" && !fsup::path_is_below(m.mount_point, path)) continue;
    // With mounts "/", "/home" and "/home/u/usb", the path "/home/u/usb/a" goes to the last. The
    // >= lets the later of two equal mount points win, since it hides the earlier one. The result
    // points into `table`, which must outlive it, and is null when nothing matches.
    if (!best || m.mount_point.size() >= best->mount_point.size()) best = &m;
  }
  return best;
}

struct TrashRoot {
  fs::path dir;       // the folder holding files/ and info/
  fs::path topdir;    // empty for the home trash
};

// The trash folder of a volume: $topdir/.Trash/$uid when $topdir/.Trash is a real sticky
// folder, otherwise $topdir/.Trash-$uid.
std::expected<TrashRoot, TrashError> volume_trash(const fs::path& topdir, uint32_t uid) {
  const fs::path shared = topdir / ".Trash";
  // Why the shared folder was not used; added to the error if the fallback fails too.
  std::string passed_over;
  struct stat st {};
  if (lstat_of(shared, st)) {
    if (S_ISLNK(st.st_mode)) {
      passed_over = shared.string() + " is a symbolic link";
    } else if (!S_ISDIR(st.st_mode)) {
      // A missing .Trash is not created and leaves no reason behind; the code goes on to the
      // per-user folder.
      passed_over = shared.string() + " is not a folder";
    } else if ((st.st_mode & S_ISVTX) == 0) {
      // Without the sticky bit, any user who can write to the shared folder could rename or remove
      // the folders of others in it.
      passed_over = shared.string() + " lacks the sticky bit";
    } else {
      const fs::path own = shared / std::to_string(uid);
      if (auto ok = ensure_own_folder(own, uid); ok) return TrashRoot{own, topdir};
      else passed_over = ok.error();
    }
  }
  // For uid 1000 on /mnt/usb this is /mnt/usb/.Trash-1000. It is made if missing, and its failure
  // is final.
  const fs::path own = topdir / (".Trash-" + std::to_string(uid));
  if (auto ok = ensure_own_folder(own, uid); !ok) {
    std::string text = "no usable trash folder on " + topdir.string() + ": " + ok.error();
    if (!passed_over.empty()) text += "; " + passed_over;
    return std::unexpected(failure(std::errc::permission_denied, std::move(text)));
  }
  return TrashRoot{own, topdir};
}

// "name", then "stem.2.ext", "stem.3.ext", ...
std::string candidate_name(const fs::path& name, int n) {
  if (n == 1) return name.string();
  // Only the last extension is split off: "a.tar.gz" with n = 2 gives "a.tar.2.gz". A leading dot
  // starts no extension, so ".bashrc" gives ".bashrc.2".
  const std::string stem = name.stem().string();
  const std::string ext = name.extension().string();
  return fmt::format("{}.{}{}", stem, n, ext);
}

}  // namespace

// Works on bytes, not characters: "a b" becomes "a%20b" and a UTF-8 "é" becomes "%C3%A9". '%' is
// escaped as well, so the text can be decoded without doubt, and a newline becomes "%0A", which
// keeps the Path value on one line.
std::string trashinfo_escape_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    // As a signed char, a byte from 0x80 up would be negative and index outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '!' || c == '~' || c == '*' || c == '\'' || c == '(' || c == ')' ||
                      c == '/';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string trashinfo_text(std::string_view path_value, std::string_view deletion_date) {
  return fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n", trashinfo_escape_path(path_value), deletion_date);
}

TrashPlaces TrashPlaces::from_environment() {
  TrashPlaces places;
  fs::path data_home;
  // A relative XDG_DATA_HOME is ignored, as it would make the trash depend on the working
  // directory.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    data_home = xdg;
  } else {
    fs::path home;
    if (const char* h = std::getenv("HOME"); h && *h) {
      home = h;
    } else if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) {
      home = pw->pw_dir;
    }
    data_home = home / ".local/share";
  }
  places.home_trash = data_home / "Trash";
  places.uid = ::geteuid();
  // A function and not a table, so volumes mounted later are seen; a batch reads it at most once
  // unless it has to refresh.
  places.mounts = [] { return fsup::read_mount_table(); };
  return places;
}

std::unique_ptr<SystemTrash> desktop_trash() {
  return std::make_unique<FreedesktopTrash>(TrashPlaces::from_environment());
}

std::expected<TrashedFile, TrashError> FreedesktopTrash::trash(const fs::path& path) {
  return send(path, true, nullptr);
}

std::expected<TrashedFile, TrashError> FreedesktopTrash::trash_unflushed(const fs::path& path) {
  return send(path, false, nullptr);
}

// Records `recorded_as` as the place to put the file back to, and names the file in the trash
// after it.
std::expected<TrashedFile, TrashError> FreedesktopTrash::trash_unflushed_as(const fs::path& path,
                                                                            const fs::path& recorded_as) {
  return send(path, false, &recorded_as);
}

// A trash folder checked and ready for files of one device.
struct FreedesktopTrash::ReadyRoot {
  TrashRoot root;
  fs::path files_dir;
  fs::path info_dir;
};

struct FreedesktopTrash::Checked {
  // The outer optional tells whether the device was looked up yet, the inner one whether the
  // lookup found any.
  std::optional<std::optional<dev_t>> home_device;
  std::optional<std::vector<fsup::MountEntry>> mounts;
  std::map<std::string, std::pair<fs::path, uint64_t>> folders;  // as given -> canonical, device
  std::map<std::string, ReadyRoot> roots;                        // "" (home) or the mount point
};

FreedesktopTrash::FreedesktopTrash(TrashPlaces places) : places_(std::move(places)) {}

// Defined here because Checked is complete only in this file, and destroying checked_ needs the
// full type.
FreedesktopTrash::~FreedesktopTrash() = default;

// Starts with nothing remembered. The mutex guards what checked_ points to, not the pointer, so
// beginning or ending a batch must not overlap with a call that uses it.
void FreedesktopTrash::begin_batch() { checked_ = std::make_unique<Checked>(); }

void FreedesktopTrash::end_batch() { checked_.reset(); }

std::string FreedesktopTrash::name_group(const fs::path& name) const {
  // The parts between dots, without those after the first that are all digits: a free name
  // is looked for by putting ".N" between stem and extension, which leaves the group as it is.
  const std::string& text = name.native();
  std::string group;
  size_t at = 0;
  for (bool first = true;; first = false) {
    const size_t dot = text.find('.', at);
    const std::string_view part = std::string_view(text).substr(at, dot == std::string::npos ? std::string::npos : dot - at);
    const bool number = !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
    // "a.txt", "a.2.txt" and "a.2.3.txt" all give "a.txt", so names that may compete for the same
    // free name share a group. The first part stays even when it is a number: "7.jpg" remains
    // "7.jpg". Empty parts stay too, so "a..b" is unchanged.
    if (first || !number) {
      if (!first) group.push_back('.');
      group += part;
    }
    if (dot == std::string::npos) return group;
    at = dot + 1;
  }
}

std::expected<std::pair<fs::path, uint64_t>, std::error_code> FreedesktopTrash::canonical_folder(const fs::path& folder) {
  std::unique_lock lock(checked_mu_, std::defer_lock);
  if (checked_) {
    // Held until return, so threads asking for the same folder resolve it once. ready_root() takes
    // the same mutex, so neither may call the other.
    lock.lock();
    if (auto it = checked_->folders.find(folder.native()); it != checked_->folders.end()) return it->second;
  }
  std::error_code ec;
  fs::path real = fs::canonical(folder, ec);
  if (ec) return std::unexpected(ec);
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) return std::unexpected(fsup::last_os_error());
  std::pair<fs::path, uint64_t> found{std::move(real), static_cast<uint64_t>(st.st_dev)};
  // Only successes are remembered; a folder that failed is tried again for the next file.
  if (checked_) checked_->folders.emplace(folder.native(), found);
  return found;
}

// The trash folder for a file on `device` lying in the (canonical) folder `parent`, with its
// files/ and info/ checked; within a batch each one is checked once.
std::expected<FreedesktopTrash::ReadyRoot, TrashError> FreedesktopTrash::ready_root(const fs::path& file,
                                                                                    const fs::path& parent,
                                                                                    uint64_t device) {
  std::unique_lock lock(checked_mu_, std::defer_lock);
  if (checked_) lock.lock();
  std::optional<dev_t> home_device;
  if (checked_ && checked_->home_device) {
    home_device = *checked_->home_device;
  } else {
    home_device = device_of_place(places_.home_trash);
    if (checked_) checked_->home_device = home_device;
  }
  // The home trash serves only files on its own device, where a rename suffices; other files go to
  // the trash of their volume.
  const bool home = home_device && static_cast<uint64_t>(*home_device) == device;
  const fsup::MountEntry* mount = nullptr;
  std::vector<fsup::MountEntry> table;
  if (!home) {
    if (checked_) {
      if (!checked_->mounts) checked_->mounts = places_.mounts ? places_.mounts() : std::vector<fsup::MountEntry>{};
    } else if (places_.mounts) {
      table = places_.mounts();
    }
    // Mount points are compared as text, which is why `parent` must be canonical: a link in it
    // could name the wrong volume.
    mount = holding_mount(checked_ ? *checked_->mounts : table, parent.string());
    if (!mount) return std::unexpected(failure(std::errc::no_such_device, "no mounted volume holds " + file.string()));
    if (fsup::is_read_only_mount(*mount)) {
      return std::unexpected(failure(std::errc::read_only_file_system,
                                     file.string() + " is on a read-only volume (" + mount->mount_point + ")"));
    }
  }
  // The empty key cannot clash with a volume, since a mount point is never empty. `mount` is
  // non-null whenever `home` is false.
  const std::string key = home ? std::string() : mount->mount_point;
  if (checked_) {
    if (auto it = checked_->roots.find(key); it != checked_->roots.end()) return it->second;
  }

  ReadyRoot ready;
  if (home) {
    // The home trash; made private when missing.
    if (auto ok = ensure_own_folder(places_.home_trash, places_.uid); !ok) {
      return std::unexpected(failure(std::errc::permission_denied, "no usable home trash: " + ok.error()));
    }
    ready.root.dir = places_.home_trash;
  } else {
    auto vt = volume_trash(mount->mount_point, places_.uid);
    if (!vt) return std::unexpected(vt.error());
    ready.root = *vt;
  }
  ready.files_dir = ready.root.dir / "files";
  ready.info_dir = ready.root.dir / "info";
  // Checked apart from the root, as either folder could be a link or belong to someone else even
  // when the root is in order.
  for (const auto& d : {ready.files_dir, ready.info_dir}) {
    if (auto ok = ensure_own_folder(d, places_.uid); !ok) {
      return std::unexpected(failure(std::errc::permission_denied, "no usable trash folder: " + ok.error()));
    }
  }
  struct stat dst {};
  if (::stat(ready.files_dir.c_str(), &dst) == 0 && static_cast<uint64_t>(dst.st_dev) != device) {
    // Never a copy across devices.
    return std::unexpected(failure(std::errc::cross_device_link,
                                   ready.files_dir.string() + " is on another device than " + file.string()));
  }
  // Stored only after every check has passed; a refusal is worked out afresh for the next file.
  if (checked_) checked_->roots.emplace(key, ready);
  return ready;
}

// Moves a file by its name within an already open folder. `folder` must be the real path of the
// folder behind `folder_fd`: it picks the volume and is written into the record, and links in it
// are not resolved here.
std::expected<TrashedFile, TrashError> FreedesktopTrash::trash_in_folder(int folder_fd, const fs::path& folder,
                                                                         const fs::path& name) {
  const fs::path parent = folder.lexically_normal();
  if (folder_fd < 0 || !parent.is_absolute()) {
    return std::unexpected(failure(std::errc::invalid_argument, "no open folder to move a file of to the trash"));
  }
  // has_parent_path() refuses "a/b" and "/a", which would leave the open folder.
  if (name.empty() || name.has_parent_path() || name == "." || name == "..") {
    return std::unexpected(failure(std::errc::invalid_argument, name.string() + " names no file of the folder"));
  }
  return send_at(folder_fd, name, parent, true, nullptr);
}

std::expected<TrashedFile, TrashError> FreedesktopTrash::send(const fs::path& path, bool flush,
                                                              const fs::path* recorded_as) {
  if (path.empty()) return std::unexpected(failure(std::errc::invalid_argument, "no path to move to the trash"));
  const fs::path absolute = fs::absolute(path).lexically_normal();
  const fs::path name = absolute.filename();
  // A trailing slash leaves no file name, so "/a/b/" is refused, and so is "/a/b/..", which
  // normalizes to "/a/".
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(failure(std::errc::invalid_argument, absolute.string() + " names no file"));
  }
  // Only the parent is resolved. If the path itself is a symbolic link, the link goes to the trash
  // and its target stays.
  auto real_parent = canonical_folder(absolute.parent_path());
  if (!real_parent) {
    return std::unexpected(failure(real_parent.error(), absolute.parent_path().string() + ": " + real_parent.error().message()));
  }
  return send_at(AT_FDCWD, real_parent->first / name, real_parent->first, flush, recorded_as);
}

std::expected<TrashedFile, TrashError> FreedesktopTrash::send_at(int dir_fd, const fs::path& at_name,
                                                                 const fs::path& parent, bool flush,
                                                                 const fs::path* recorded_as, bool may_refresh) {
  // `at_name` is either an absolute path used with AT_FDCWD or a bare name relative to `dir_fd`;
  // both come down to the same file name.
  const fs::path name = at_name.filename();
  const fs::path file = parent / name;
  struct stat st {};
  // Does not follow a link, so the device is that of the entry being moved, not of its target.
  if (::fstatat(dir_fd, at_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const auto code = fsup::last_os_error();
    return std::unexpected(failure(code, file.string() + ": " + code.message()));
  }
  // The place the trash records: where the file lies, or the place the caller names, which
  // must be on the file's device (a put-back never crosses devices either).
  fs::path original = file;
  if (recorded_as) {
    const fs::path as = fs::absolute(*recorded_as).lexically_normal();
    const fs::path as_name = as.filename();
    if (as_name.empty() || as_name == "." || as_name == "..") {
      return std::unexpected(failure(std::errc::invalid_argument, as.string() + " names no file"));
    }
    auto as_parent = canonical_folder(as.parent_path());
    if (!as_parent) {
      return std::unexpected(failure(as_parent.error(), as.parent_path().string() + ": " + as_parent.error().message()));
    }
    if (as_parent->second != static_cast<uint64_t>(st.st_dev)) {
      return std::unexpected(failure(std::errc::cross_device_link,
                                     as_parent->first.string() + " is not on the device of " + file.string()));
    }
    original = as_parent->first / as_name;
  }

  auto ready = ready_root(file, parent, static_cast<uint64_t>(st.st_dev));
  if (!ready) return std::unexpected(ready.error());
  const TrashRoot& root = ready->root;
  const fs::path& files_dir = ready->files_dir;
  const fs::path& info_dir = ready->info_dir;

  std::string path_value = original.string();
  if (!root.topdir.empty()) {
    const std::string top = root.topdir.string();
    // The same device can be mounted in two places, so a recorded place may pass the device check
    // and still lie outside this volume's top folder, where no relative path can name it.
    if (top != "/" && !fsup::path_is_below(top, path_value)) {
      return std::unexpected(failure(std::errc::cross_device_link, path_value + " is not on the volume of " + top));
    }
    // Volume trashes record paths relative to the top: with top "/mnt/usb" (8 characters),
    // "/mnt/usb/a/b.txt" is cut at 9 to "a/b.txt". "/" already ends in the slash, so only 1 is
    // cut. The home trash keeps the absolute path.
    path_value = top == "/" ? path_value.substr(1) : path_value.substr(top.size() + 1);
  }
  const std::string info_text = trashinfo_text(path_value, local_deletion_date());

  for (int n = 1; n <= kMaxNameAttempts; ++n) {
    const std::string cand = candidate_name(original.filename(), n);
    const fs::path info = info_dir / (cand + ".trashinfo");
    const fs::path target = files_dir / cand;
    // The record first: a file in files/ always has its info file, whatever stops us midway.
    auto created = fsup::gate_create_new_file(info);
    if (!created) {
      // Creating the record claims the name: if it exists, another entry holds that name and the
      // next number is tried.
      if (created.error() == std::errc::file_exists) continue;
      if (created.error() == std::errc::no_such_file_or_directory && checked_ && may_refresh) {
        // A trash folder checked earlier in the batch has gone since: everything is examined
        // afresh (and made again), once for this file.
        {
          // The lock must be released before send_at() is called again, because that takes the
          // same mutex through canonical_folder() and ready_root().
          std::lock_guard lock(checked_mu_);
          *checked_ = Checked{};
        }
        // Starts over from the first name. The final false prevents a second refresh, so a folder
        // that keeps vanishing ends in an error.
        return send_at(dir_fd, at_name, parent, flush, recorded_as, false);
      }
      return std::unexpected(failure(created.error(), info.string() + ": " + created.error().message()));
    }
    // A name taken in files/ (a file without its record) shows as the move's refusal below.
    auto drop_info = [&] { (void)fsup::gate_remove_file_if_exists(info); };
    auto written = created->write_all(info_text);
    // Each step runs only if the one before succeeded, and a failed close counts as a failed
    // write: the file is not moved without a complete record.
    if (written && flush) written = created->sync();
    if (written) written = created->close();
    if (!written) {
      drop_info();
      return std::unexpected(failure(written.error(), info.string() + ": " + written.error().message()));
    }
    // Done before the move, so that after a power loss a file in files/ is not left without its
    // record. A failure here does not stop the move.
    if (flush) (void)fsup::sync_dir(info_dir);
    // Never replaces an existing target. With an open folder, the source is named relative to its
    // descriptor, so the move still finds the right file if the folder's path changes meanwhile.
    auto moved = dir_fd == AT_FDCWD ? fsup::gate_rename_noreplace(file, target)
                                    : fsup::gate_rename_noreplace_at({dir_fd, at_name, file}, {AT_FDCWD, target, target});
    if (!moved) {
      // Removed before trying the next name, or each refused name would leave a record without a
      // file. If files/a.txt exists alone, a.txt.trashinfo is made and dropped again, and the file
      // becomes a.2.txt.
      drop_info();
      if (moved.error() == std::errc::file_exists) continue;
      if (moved.error() == std::errc::read_only_file_system) {
        return std::unexpected(failure(moved.error(), file.string() + " is on a read-only volume"));
      }
      return std::unexpected(failure(moved.error(), file.string() + ": " + moved.error().message()));
    }
    if (flush) (void)fsup::sync_dir(files_dir);
    return TrashedFile{original, target, info};
  }
  return std::unexpected(failure(std::errc::file_exists, "no free name in " + files_dir.string() + " for " +
                                                             name.string()));
}

// Makes missing parent folders, then renames without replacing: if something now lies at the
// original place, this fails and the trash entry stays whole. The record goes last, so a failed
// move still has it.
std::expected<void, TrashError> FreedesktopTrash::put_back(const TrashedFile& entry) {
  if (auto made = fsup::create_parent_dir(entry.original); !made) {
    return std::unexpected(failure(made.error(), entry.original.parent_path().string() + ": " + made.error().message()));
  }
  if (auto moved = fsup::gate_rename_noreplace(entry.file, entry.original); !moved) {
    return std::unexpected(failure(moved.error(), entry.original.string() + ": " + moved.error().message()));
  }
  // The file is back; a record that cannot be removed only leaves a stale entry behind.
  if (!entry.info.empty()) (void)fsup::gate_remove_file_if_exists(entry.info);
  return {};
}

// Finds an entry by device and inode, because its name may have gained a number on the way in.
// `original` only picks the volume to search and is handed back in the result.
std::optional<TrashedFile> FreedesktopTrash::locate(const fs::path& original, uint64_t device, uint64_t inode) {
  std::vector<fs::path> roots{places_.home_trash};
  const auto table = places_.mounts ? places_.mounts() : std::vector<fsup::MountEntry>{};
  if (const fsup::MountEntry* mount = holding_mount(table, original.parent_path().string())) {
    const fs::path top = mount->mount_point;
    // Both forms are searched, as either may have been used. Nothing is checked or created here; a
    // root without files/ sets `ec` and the search moves on.
    roots.push_back(top / ".Trash" / std::to_string(places_.uid));
    roots.push_back(top / (".Trash-" + std::to_string(places_.uid)));
  }
  for (const fs::path& root : roots) {
    std::error_code ec;
    for (fs::directory_iterator it(root / "files", ec), end; !ec && it != end; it.increment(ec)) {
      struct stat st {};
      // An entry that disappears during the scan is skipped.
      if (!lstat_of(it->path(), st)) continue;
      if (static_cast<uint64_t>(st.st_dev) != device || static_cast<uint64_t>(st.st_ino) != inode) continue;
      // The record's path is built from the entry's name, without checking that the record exists.
      return TrashedFile{original, it->path(), root / "info" / (it->path().filename().string() + ".trashinfo")};
    }
  }
  return std::nullopt;
}

}  // namespace kz::platform
