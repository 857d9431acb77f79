/*
 * Brings an installation back to one whole version after an install was cut short. A journal means
 * an install had begun; a staging folder beside it means it had not committed, so folders already
 * exchanged are exchanged back. Each step can be repeated, and the journal is deleted last, so a
 * recovery that is itself interrupted simply runs again. Functions that can fail on the file
 * system return -1 and leave the reason in errno.
 */
#include "desktop-shell/update_recovery.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace kz::shell::update_recovery {
namespace {

constexpr const char* kJournalHeader = "kelmozib-update-journal 1";

// `out` must hold PATH_MAX bytes. False means the joined path did not fit, and callers then report
// ENAMETOOLONG.
bool join(char* out, const char* a, const char* b, const char* c = nullptr, const char* d = nullptr) {
  int n = c ? (d ? snprintf(out, PATH_MAX, "%s/%s/%s/%s", a, b, c, d) : snprintf(out, PATH_MAX, "%s/%s/%s", a, b, c))
            : snprintf(out, PATH_MAX, "%s/%s", a, b);
  return n > 0 && n < PATH_MAX;
}

void sync_dir(const char* path) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// A missing path counts as removed. FTW_DEPTH visits a folder's content before the folder, which
// remove() needs, and FTW_PHYS removes links without following them.
int remove_tree(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0) return errno == ENOENT ? 0 : -1;
  return nftw(path, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// Exchanges `installed` back with `staged` when `installed` is the staged folder (by inode).
int undo_exchange(const char* installed, const char* staged, unsigned long long staged_inode) {
  struct stat st;
  if (lstat(installed, &st) != 0) return -1;
  // Makes repetition harmless: with staged inode 70 and old inode 50, an installed 70 is swapped
  // back, and a second run sees 50 and does nothing.
  if (static_cast<unsigned long long>(st.st_ino) != staged_inode) return 0;
  return renameat2(AT_FDCWD, installed, AT_FDCWD, staged, RENAME_EXCHANGE);
}

}  // namespace

// snprintf returns the length it needed, so a result of `size` or more means the text was cut and
// gives -1.
int format_journal(char* out, unsigned long size, unsigned long long bin_inode, unsigned long long lib_inode) {
  int n = snprintf(out, size, "%s\nbin %llu\nlib %llu\n", kJournalHeader, bin_inode, lib_inode);
  return n > 0 && static_cast<unsigned long>(n) < size ? n : -1;
}

// The caller must hold the update lock. Having nothing to undo also returns 0.
int recover_interrupted_update_locked(const char* root) {
  char work[PATH_MAX], journal[PATH_MAX], staging[PATH_MAX], abandoned[PATH_MAX];
  if (!join(work, root, kWorkFolder) || !join(journal, work, kJournalName) || !join(staging, work, kStagingName) ||
      !join(abandoned, work, kAbandonedName)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  FILE* f = fopen(journal, "re");
  if (!f) return errno == ENOENT ? 0 : -1;
  char header[64] = {0};
  unsigned long long bin_inode = 0, lib_inode = 0;
  bool ok = fgets(header, sizeof header, f) && strncmp(header, kJournalHeader, strlen(kJournalHeader)) == 0 &&
            fscanf(f, " bin %llu lib %llu", &bin_inode, &lib_inode) == 2;
  fclose(f);
  struct stat st;
  if (lstat(staging, &st) == 0) {
    // Not committed: put the old folders back.
    if (ok) {
      char bin[PATH_MAX], lib[PATH_MAX], staged_bin[PATH_MAX], staged_lib[PATH_MAX], root_lib[PATH_MAX];
      if (!join(bin, root, "bin") || !join(lib, root, "lib", "kelmozib") || !join(staged_bin, staging, "bin") ||
          !join(staged_lib, staging, "lib", "kelmozib") || !join(root_lib, root, "lib")) {
        errno = ENAMETOOLONG;
        return -1;
      }
      if (undo_exchange(bin, staged_bin, bin_inode) != 0) return -1;
      sync_dir(root);
      if (undo_exchange(lib, staged_lib, lib_inode) != 0) return -1;
      sync_dir(root_lib);
    }
    // An unreadable journal is written before any exchange only as a whole file (it is renamed
    // into place), so nothing was exchanged: the staged files are simply dropped.
    if (remove_tree(abandoned) != 0) return -1;
    // Setting the folder aside is one step, where deleting it could stop halfway. The old
    // abandoned folder goes first because a rename cannot replace a folder that has content.
    if (rename(staging, abandoned) != 0) return -1;
  }
  if (unlink(journal) != 0 && errno != ENOENT) return -1;
  sync_dir(work);
  return 0;
}

// Waits for a running install to finish. A missing work folder or lock file means no install got
// far enough to need undoing.
int recover_interrupted_update(const char* root) {
  char work[PATH_MAX], lock[PATH_MAX];
  if (!join(work, root, kWorkFolder) || !join(lock, work, kLockName)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  struct stat st;
  if (lstat(work, &st) != 0) return errno == ENOENT ? 0 : -1;
  int fd = open(lock, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  int rc = -1;
  if (flock(fd, LOCK_EX) == 0) rc = recover_interrupted_update_locked(root);
  // close may change errno, which the caller reads when rc is -1.
  int saved = errno;
  close(fd);
  errno = saved;
  return rc;
}

}  // namespace kz::shell::update_recovery
