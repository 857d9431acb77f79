/*
 * Turns directory paths into folder row ids through an in-memory index, adding folder rows for
 * directories that have none. The index is built from a path listing read from the database, and
 * is then passed by the caller into each ensure call, which updates it alongside the tables. Paths
 * are compared as cleaned key text, so the listing, the lookups and the inserts have to use the
 * same key form. Folders may be made in any order: a child made before its parent is linked once
 * the parent's own row is ensured. The index is plain memory, so its changes stay even if the
 * caller rolls back its transaction.
 */
#include "media_lib/folder/folder_path_index.hpp"

#include <algorithm>

#include "media_lib/content/endpoint_resolver.hpp"
#include "media_lib/folder/folder_dao.hpp"
#include "media_lib/media/dao/dao_support.hpp"
#include "media_lib/sync/revision.hpp"
#include "util-common/id.hpp"
#include "util-common/text.hpp"
#include "util-common/time.hpp"

namespace kz::media_lib {

namespace {

// The directory holding `key`; none for "/", the empty text and a bare name.
std::optional<std::string_view> parent_of(std::string_view key) {
  if (key.empty() || key == "/") return std::nullopt;
  const size_t slash = key.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // For "/a" the plain cut below would give an empty text, which the callers take as no parent, so
  // the root is returned by name.
  if (slash == 0) return std::string_view("/");
  return key.substr(0, slash);
}

FolderIndexError error_of(FolderIndexError::Kind kind, std::string_view text) {
  return FolderIndexError{kind, std::string(text), std::nullopt};
}

}  // namespace

// Works on text only: "/a//b/" becomes "/a/b" and "//" becomes "/", while "." and "..", links and
// letter case are left as they are.
std::string folder_index_key(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;  // "a//b" is "a/b"
    out.push_back(c);
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// When two rows give the same path, the one read last stays in the map.
sqlite::Result<std::map<std::string, int64_t>> list_folder_paths(sqlite::Connection& conn) {
  auto stmt = conn.prepare("SELECT c.id, " + std::string(kFolderPathSql) + " " + folder_from_sql() + " WHERE " +
                           std::string(kFolderLiveSql) + " AND c.trashed_at_ms IS NULL AND " +
                           std::string(kFolderHereSql));
  if (!stmt) return std::unexpected(stmt.error());
  std::map<std::string, int64_t> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    out.insert_or_assign(stmt->column_string(1), stmt->column_int(0));
  }
}

// Children are filed under their parent's key even when that parent has no folder row, so that
// ensure_folder can adopt them later.
FolderPathIndex build_folder_path_index(const std::map<std::string, int64_t>& paths) {
  FolderPathIndex index;
  index.by_path.reserve(paths.size());
  for (const auto& [path, id] : paths) {
    std::string key = folder_index_key(path);
    // The parent is a view into the key, so it has to be used before the key is moved into the map
    // below.
    if (auto parent = parent_of(key); parent && !parent->empty()) index.children[std::string(*parent)].push_back(id);
    index.by_path.insert_or_assign(std::move(key), id);
  }
  return index;
}

std::optional<int64_t> lookup_folder_by_dir(const FolderPathIndex& index, std::string_view dir) {
  const auto it = index.by_path.find(folder_index_key(dir));
  if (it == index.by_path.end()) return std::nullopt;
  return it->second;
}

// Looks one level up only: for "/a/b/c" it answers for "/a/b" or not at all, even if "/a" is
// indexed.
std::optional<int64_t> lookup_parent_folder(const FolderPathIndex& index, std::string_view path) {
  const std::string key = folder_index_key(path);
  const auto parent = parent_of(key);
  if (!parent || parent->empty()) return std::nullopt;
  return lookup_folder_by_dir(index, *parent);
}

FolderResult<int64_t> ensure_folder_for_file(sqlite::Connection& conn, FolderPathIndex& index,
                                             const std::filesystem::path& file_path,
                                             const std::optional<std::string>& library) {
  const std::string key = folder_index_key(file_path.native());
  const auto dir = parent_of(key);
  if (!dir || dir->empty()) return std::unexpected(error_of(FolderIndexError::Kind::NoParentDir, kNoParentDirText));
  // A hit is answered without reading the folder row again, so the index must match the database.
  // A known folder is still claimed when a library is given.
  if (auto found = lookup_folder_by_dir(index, *dir)) {
    if (library) {
      const int64_t ids[] = {*found};
      if (auto c = claim_folders_for_library(conn, ids, *library); !c)
        return std::unexpected(FolderIndexError::from(c.error()));
    }
    return *found;
  }
  // Empty when the directory directly above is not indexed; the new folder then starts without a
  // parent.
  const auto parent_id = lookup_parent_folder(index, *dir);
  const size_t slash = dir->rfind('/');
  const std::string_view name = slash == std::string_view::npos ? *dir : dir->substr(slash + 1);
  // Refused before anything is written for this directory.
  if (!util::is_valid_utf8(name)) return std::unexpected(error_of(FolderIndexError::Kind::NotValidPath, kNotValidPathText));
  return ensure_folder(conn, index, *dir, name, parent_id, library);
}

// Finds or creates the row by endpoint and relative path, then sets its parent, then updates the
// index, and last links the children already filed under it. An error before the index step leaves
// the index as it was.
FolderResult<int64_t> ensure_folder(sqlite::Connection& conn, FolderPathIndex& index, std::string_view dir,
                                    std::string_view name, std::optional<int64_t> parent_id,
                                    const std::optional<std::string>& library) {
  const std::string key = folder_index_key(util::to_utf8_lossy(dir));
  auto place = resolve_endpoint_for_path(conn, key);
  if (!place) return std::unexpected(FolderIndexError::from(place.error()));

  // Trashed and deleted rows do not match, so a directory whose folder is in the trash gets a new
  // row. Among duplicates the lowest id wins.
  auto find = conn.prepare(
      "SELECT id FROM folders WHERE deleted_hlc IS NULL AND trashed_at_ms IS NULL AND endpoint_id = ? AND rel_path = "
      "? ORDER BY id LIMIT 1");
  if (!find) return std::unexpected(FolderIndexError::from(find.error()));
  if (auto b = find->bind_all(place->endpoint_id, place->rel_path); !b)
    return std::unexpected(FolderIndexError::from(b.error()));
  auto row = find->step();
  if (!row) return std::unexpected(FolderIndexError::from(row.error()));

  int64_t id = 0;
  if (*row) {
    id = find->column_int(0);
    if (library) {
      const int64_t ids[] = {id};
      if (auto c = claim_folders_for_library(conn, ids, *library); !c)
        return std::unexpected(FolderIndexError::from(c.error()));
    }
  } else {
    auto insert = conn.prepare(
        "INSERT INTO folders (uuid, scope_tag, parent_id, name, endpoint_id, rel_path, item_count_cache, "
        "import_library_id, revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) VALUES (?, "
        "X'00000000000000000000000000000000', ?, ?, ?, ?, 0, ?, ?, ?, ?, ?) RETURNING id");
    if (!insert) return std::unexpected(FolderIndexError::from(insert.error()));
    const Revision rev = next_revision();
    const auto now = static_cast<int64_t>(util::now_ms());
    if (auto b = insert->bind_all(util::new_uuid(), parent_id, name, place->endpoint_id, place->rel_path, library,
                                  rev.hlc, rev.actor_id, now, now);
        !b) {
      return std::unexpected(FolderIndexError::from(b.error()));
    }
    auto inserted = dao::single_int(*insert);
    if (!inserted) return std::unexpected(FolderIndexError::from(inserted.error()));
    id = *inserted;
  }
  if (auto moved = set_parent_if_changed(conn, id, parent_id); !moved)
    return std::unexpected(FolderIndexError::from(moved.error()));

  const auto previous = index.by_path.find(key);
  const std::optional<int64_t> before =
      previous == index.by_path.end() ? std::nullopt : std::optional<int64_t>(previous->second);
  index.by_path.insert_or_assign(key, id);
  // Also true when the key was not indexed. If the key held 7 and the row is now 9, 7 leaves the
  // parent's list and 9 joins it.
  if (before != id) {
    if (auto parent = parent_of(key); parent && !parent->empty()) {
      auto& siblings = index.children[std::string(*parent)];
      if (before) std::erase(siblings, *before);
      if (std::find(siblings.begin(), siblings.end(), id) == siblings.end()) siblings.push_back(id);
    }
  }

  // If "/p/q/r" was made first as 5 and "/p/q" is now 8, the list under "/p/q" holds 5, whose
  // parent becomes 8. Only direct children are touched.
  if (!index.children.empty()) {
    std::vector<int64_t> kids;
    if (auto it = index.children.find(key); it != index.children.end()) kids = it->second;
    for (const int64_t child : kids) {
      if (auto adopted = set_parent_if_changed(conn, child, id); !adopted)
        return std::unexpected(FolderIndexError::from(adopted.error()));
    }
  }
  return id;
}

// Moves the file's pending ancestor directories into new_dirs, deepest first, up to and including
// the root. With root "/p" and file "/p/a/b/f.jpg", that is "/p/a/b", "/p/a", "/p". Each leaves
// pending when taken, so a second file in the same directory adds nothing.
void collect_new_dirs_for_file(const std::filesystem::path& root, const std::filesystem::path& path,
                               std::map<std::string, uint32_t>& pending, std::vector<PlannedDir>& new_dirs) {
  const std::string root_key = folder_index_key(root.native());
  const std::string path_key = folder_index_key(path.native());
  const auto within_root = [&](std::string_view p) {
    if (p == root_key) return true;
    // The root "/" already ends in the slash that the test below looks for after the root's text.
    if (root_key == "/") return p.size() > 1 && p.front() == '/';
    // The slash check keeps "/pics2" from counting as inside "/pics".
    return p.size() > root_key.size() && p.starts_with(root_key) && p[root_key.size()] == '/';
  };
  for (auto ancestor = parent_of(path_key); ancestor && within_root(*ancestor); ancestor = parent_of(*ancestor)) {
    const auto it = pending.find(std::string(*ancestor));
    // The walk goes on, since a higher directory may still be pending.
    if (it == pending.end()) continue;
    new_dirs.push_back(PlannedDir{it->first, it->second});
    pending.erase(it);
  }
}

}  // namespace kz::media_lib
