/*
 * Decides whether a path the user chose may be written and whether two paths name one file. Both
 * questions are asked by resolved path and by device and inode, because a hard link resolves to
 * its own path and only the inode gives it away. Nothing is written or created here, and the paths
 * need not exist yet.
 */
#include "e2e/output_paths.hpp"

#include <sys/stat.h>

#include <system_error>

namespace kz::e2e {

namespace fs = std::filesystem;

namespace {

// The absolute path with links and ".." resolved as far as it exists.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  fs::path out = fs::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : out;
}

// Compares whole path components, so /d/app2 is not inside /d/app though the text begins alike;
// base itself counts as inside.
bool inside(const fs::path& base, const fs::path& candidate) {
  auto b = base.begin();
  auto c = candidate.begin();
  for (; b != base.end(); ++b, ++c) {
    if (b->empty() && std::next(b) == base.end()) break;  // trailing separator
    if (c == candidate.end() || *b != *c) return false;
  }
  return true;
}

bool same_inode(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Every regular file of the data folder's tree that `output` could be another name of.
bool links_into(const fs::path& data_dir, const fs::path& output) {
  struct stat so {};
  // A link count of 1 means there is no second name, which spares the walk through the tree; a
  // path that does not exist yet stops here too.
  if (::stat(output.c_str(), &so) != 0 || !S_ISREG(so.st_mode) || so.st_nlink < 2) return false;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(data_dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    struct stat sf {};
    if (::lstat(it->path().c_str(), &sf) == 0 && S_ISREG(sf.st_mode) && sf.st_dev == so.st_dev &&
        sf.st_ino == so.st_ino) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> refuse_app_data_output(const fs::path& data_dir, const fs::path& output) {
  if (data_dir.empty()) return std::nullopt;
  const fs::path base = resolved(data_dir);
  if (inside(base, resolved(output)) || links_into(base, output)) return std::string(kOutsideDataFolder);
  return std::nullopt;
}

bool same_file(const fs::path& a, const fs::path& b) { return resolved(a) == resolved(b) || same_inode(a, b); }

}  // namespace kz::e2e
