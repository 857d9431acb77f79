/*
 * Replaces an installation's bin/ and lib/kelmozib/ with the content of an archive so that an
 * interruption at any step can be undone. The archive is checked and unpacked into a staging
 * folder, flushed to disk, and recorded in a journal by inode number; then each of the two folders
 * is exchanged with its staged counterpart. Renaming the staging folder, which by then holds the
 * old version, commits the install. The order of flushes, journal, exchanges and rename is what
 * recovery relies on, and a lock file keeps two installs apart.
 */
#include "update_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "desktop-shell/update_recovery.hpp"
#include "observability/log.hpp"

namespace kz::shell {
namespace {

namespace fs = std::filesystem;
namespace rec = update_recovery;
using Status = std::expected<void, std::string>;

std::string errno_text(int e) { return std::strerror(e); }

// Flushes one file or folder, as far as possible: a failed open is passed over without a report.
// Flushing a folder makes the names in it durable, which flushing the files alone does not.
// O_NOFOLLOW keeps a link from being opened through to its target.
void sync_path(const fs::path& p, bool dir) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | (dir ? O_DIRECTORY : 0) | O_NOFOLLOW);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Every file and folder under `root`, then `root` itself.
void sync_tree(const fs::path& root) {
  std::error_code ec;
  // Symbolic links are neither flushed nor followed; their names become durable with the folder
  // that holds them. An error ends the walk early, without a report.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    auto st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_regular_file(st)) sync_path(it->path(), false);
    else if (fs::is_directory(st)) sync_path(it->path(), true);
  }
  sync_path(root, true);
}

// symlink_status does not follow links, so a link to a folder gives false, as does a missing path.
bool real_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

// An archive entry's path with "./" prefixes removed, or none when it may not be installed.
std::optional<fs::path> installable_path(std::string_view name) {
  while (name.starts_with("./")) name.remove_prefix(2);
  while (name.ends_with("/")) name.remove_suffix(1);
  // A bare "./" entry, which tar writes when it packs ".", is empty by now and refuses the
  // archive; "./lib/" has become "lib" and passes.
  if (name.empty() || name.front() == '/') return std::nullopt;
  fs::path p(name);
  for (const auto& part : p)
    if (part == ".." || part == "." || part.empty()) return std::nullopt;
  auto first = p.begin();
  if (*first == "bin") return p;
  // "lib" alone passes because an archive may carry an entry for the folder itself; "lib/other"
  // does not.
  if (*first == "lib") {
    auto second = std::next(first);
    if (second == p.end() || *second == "kelmozib") return p;
  }
  return std::nullopt;
}

// A link target must stay inside bin/ or lib/kelmozib/ (relative, never climbing out).
bool link_stays_inside(const fs::path& entry, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  // The target counts from the link's own folder. For lib/kelmozib/evil pointing to
  // ../../../../etc/passwd, two of the four steps up use up lib/kelmozib and the result is
  // ../../etc/passwd, whose first part ".." matches neither folder.
  fs::path resolved = (entry.parent_path() / fs::path(target)).lexically_normal();
  auto top = resolved.begin();
  if (top == resolved.end()) return false;
  if (*top == "bin") return true;
  return *top == "lib" && std::next(top) != resolved.end() && *std::next(top) == "kelmozib" &&
         std::next(std::next(top)) != resolved.end();
}

// Checks each entry's header before writing that entry, so a refusal can leave earlier entries in
// staging; the caller removes the folder on failure.
Status unpack(const fs::path& archive_path, const fs::path& staging) {
  std::unique_ptr<archive, decltype(&archive_read_free)> in(archive_read_new(), &archive_read_free);
  std::unique_ptr<archive, decltype(&archive_write_free)> out(archive_write_disk_new(), &archive_write_free);
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_filename(in.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
    return std::unexpected(std::string("cannot open the update archive: ") + archive_error_string(in.get()));
  // Set only by a regular file at bin/kelmozib; a link or a folder of that name does not count as
  // the program.
  bool has_program = false;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return std::unexpected(std::string("the update archive is damaged: ") + archive_error_string(in.get()));
    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw ? raw : "";
    auto rel = installable_path(name);
    if (!rel) return std::unexpected("the update archive holds an entry outside bin/ and lib/kelmozib/: " + name);
    const auto type = archive_entry_filetype(entry);
    // libarchive reports a hard link separately from the file type, so the type test below cannot
    // be relied on to catch one.
    if (archive_entry_hardlink(entry)) return std::unexpected("the update archive holds a hard link: " + name);
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_stays_inside(*rel, target))
        return std::unexpected("the update archive holds a link that leaves the program's folders: " + name);
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return std::unexpected("the update archive holds an entry that is neither file, folder nor link: " + name);
    }
    if (*rel == fs::path("bin/kelmozib") && type == AE_IFREG) has_program = true;
    archive_entry_set_pathname(entry, (staging / *rel).c_str());
    // Drops the set-user-ID, set-group-ID and sticky bits and write access for group and others:
    // 04777 becomes 0755, 0664 becomes 0644.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      return std::unexpected("cannot unpack " + name + ": " + archive_error_string(out.get()));
    if (type == AE_IFREG && archive_entry_size(entry) > 0) {
      const void* buf;
      size_t size;
      la_int64_t offset;
      for (;;) {
        r = archive_read_data_block(in.get(), &buf, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK)
          return std::unexpected(std::string("the update archive is damaged: ") + archive_error_string(in.get()));
        if (archive_write_data_block(out.get(), buf, size, offset) != ARCHIVE_OK)
          return std::unexpected("cannot unpack " + name + ": " + archive_error_string(out.get()));
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return std::unexpected("cannot unpack " + name + ": " + archive_error_string(out.get()));
  }
  // Closing applies folder permissions and times that libarchive holds back until the end, so it
  // has to succeed before the tree is flushed and journalled.
  if (archive_write_close(out.get()) != ARCHIVE_OK)
    return std::unexpected(std::string("cannot unpack the update: ") + archive_error_string(out.get()));
  if (!has_program) return std::unexpected(std::string("the update archive holds no bin/kelmozib"));
  if (!real_dir(staging / "lib" / "kelmozib")) return std::unexpected(std::string("the update archive holds no lib/kelmozib/"));
  return {};
}

// Records the inodes of the staged folders before any exchange. An exchange moves names, not
// inodes, so recovery can later tell whether the installed folder is the staged one.
Status write_journal(const fs::path& work, const fs::path& staging) {
  struct stat bin{}, lib{};
  if (::lstat((staging / "bin").c_str(), &bin) != 0 || ::lstat((staging / "lib" / "kelmozib").c_str(), &lib) != 0)
    return std::unexpected("cannot read the staged folders: " + errno_text(errno));
  // The longest journal is 76 characters: a 25-character header, two 4-character labels, two
  // numbers of up to 20 digits and three newlines.
  char text[160];
  int n = rec::format_journal(text, sizeof text, bin.st_ino, lib.st_ino);
  if (n < 0) return std::unexpected(std::string("cannot write the update journal"));
  const fs::path tmp = work / "journal.tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected("cannot write the update journal: " + errno_text(errno));
  // The content is flushed before the rename, so a crash cannot leave the final name on a journal
  // that is empty or cut short.
  bool ok = ::write(fd, text, static_cast<size_t>(n)) == n && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), (work / rec::kJournalName).c_str()) != 0)
    return std::unexpected("cannot write the update journal: " + errno_text(errno));
  sync_path(work, true);
  return {};
}

// Both paths must exist on one file system. The exchange is a single step, so at no moment is
// either name missing.
Status exchange(const fs::path& a, const fs::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
    int e = errno;
    if (e == EINVAL || e == ENOSYS || e == EOPNOTSUPP)
      return std::unexpected("the installation's file system cannot swap folders in one step (" + errno_text(e) + ")");
    return std::unexpected("cannot swap " + a.string() + ": " + errno_text(e));
  }
  // Each parent holds one of the two changed names, so both are flushed.
  sync_path(a.parent_path(), true);
  sync_path(b.parent_path(), true);
  return {};
}

// Holds an exclusive flock for its lifetime without ever waiting for it. The kernel drops the lock
// when the process dies, so the lock file can stay in the folder without blocking a later install.
class WorkLock {
 public:
  explicit WorkLock(const fs::path& file) {
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd_);
      // Marks the lock as not held and keeps the destructor from closing the descriptor a second
      // time.
      fd_ = -1;
    }
  }
  ~WorkLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace

Status install_update_archive(const fs::path& root, const fs::path& archive_path, const InstallStepHook& hook) {
  auto step = [&](std::string_view name) {
    if (hook) hook(name);
  };
  const fs::path bin = root / "bin";
  const fs::path lib = root / "lib" / "kelmozib";
  if (!real_dir(bin) || !real_dir(lib))
    return std::unexpected("the installation at " + root.string() + " has no bin/ and lib/kelmozib/ folders to replace");
  const fs::path work = root / rec::kWorkFolder;
  std::error_code ec;
  // An existing work folder is not an error here; the real_dir test that follows turns away a link
  // or a plain file in its place.
  fs::create_directory(work, ec);
  if (ec || !real_dir(work)) return std::unexpected("cannot create " + work.string() + ": " + ec.message());
  fs::permissions(work, fs::perms::owner_all, ec);
  WorkLock lock(work / rec::kLockName);
  if (!lock.held()) return std::unexpected(std::string("another update is being installed"));
  // A journal left by an interrupted install is undone first.
  if (rec::recover_interrupted_update_locked(root.c_str()) != 0)
    return std::unexpected("cannot undo an interrupted update: " + errno_text(errno));
  const fs::path staging = work / rec::kStagingName;
  // Must come after recovery: until then the staging folder may hold the only copy of the old
  // version. Recovery itself leaves its dropped staging under the abandoned name, which goes here
  // too.
  for (const char* leftover : {rec::kStagingName, rec::kPreviousName, rec::kAbandonedName}) {
    fs::remove_all(work / leftover, ec);
    if (ec) return std::unexpected("cannot clear " + (work / leftover).string() + ": " + ec.message());
  }

  step("unpack");
  fs::create_directories(staging, ec);
  if (ec) return std::unexpected("cannot create " + staging.string() + ": " + ec.message());
  if (auto r = unpack(archive_path, staging); !r) {
    fs::remove_all(staging, ec);
    return r;
  }
  // The staged files reach the disk before the journal that describes them, and so before any
  // exchange can put them in use.
  sync_tree(staging);
  sync_path(work, true);

  step("journal");
  if (auto r = write_journal(work, staging); !r) {
    fs::remove_all(staging, ec);
    return r;
  }
  // Uses the variant that expects the lock to be held. recover_interrupted_update opens the lock
  // file anew and would wait forever for the lock this function holds.
  auto undo = [&](std::string error) -> Status {
    if (rec::recover_interrupted_update_locked(root.c_str()) != 0)
      KZ_ERROR("desktop_shell::updater", "[updater] could not undo the interrupted install: {}", errno_text(errno));
    return std::unexpected(std::move(error));
  };
  step("swap-lib");
  // If this fails, the installed inodes do not match the journal, so undo exchanges nothing and
  // only sets the staging folder aside.
  if (auto r = exchange(lib, staging / "lib" / "kelmozib"); !r) return undo(r.error());
  step("swap-bin");
  // Between the two exchanges the new lib stands beside the old bin; the journal covers this
  // because recovery judges each folder by its own inode.
  if (auto r = exchange(bin, staging / "bin"); !r) return undo(r.error());
  // The staging folder now holds the old version: kept until the new program has started.
  step("commit");
  // The commit point: recovery puts the old folders back only while a staging folder exists. After
  // this rename a remaining journal is merely deleted. The error text is built before undo runs,
  // while errno still belongs to the rename.
  if (::rename(staging.c_str(), (work / rec::kPreviousName).c_str()) != 0) return undo("cannot finish the install: " + errno_text(errno));
  sync_path(work, true);
  ::unlink((work / rec::kJournalName).c_str());
  sync_path(work, true);
  step("done");
  return {};
}

// Returns quietly when an install holds the lock. If recovery fails nothing is deleted, since the
// staging folder may still hold the old version.
void remove_update_leftovers(const fs::path& root) {
  const fs::path work = root / rec::kWorkFolder;
  if (!real_dir(work)) return;
  WorkLock lock(work / rec::kLockName);
  if (!lock.held()) return;
  if (rec::recover_interrupted_update_locked(root.c_str()) != 0) return;
  std::error_code ec;
  // Errors are ignored here; the next install clears the same three names and reports what it
  // cannot remove.
  for (const char* leftover : {rec::kStagingName, rec::kPreviousName, rec::kAbandonedName}) fs::remove_all(work / leftover, ec);
}

}  // namespace kz::shell
