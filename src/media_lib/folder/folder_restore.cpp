/*
 * Works out a new name and path for the folders asked for and their ancestors before any row is
 * written. closure_ids first walks up the parent links. Inside one transaction the rows are then
 * read, the topmost ones are placed against the set of occupied paths, and their descendants are
 * placed below them. What has changed is written in two steps: name, endpoint and path first, then
 * the cleared trash mark. Errors travel up as Result, and one returned inside the transaction
 * callback ends the restore.
 */
#include "media_lib/folder/folder_restore.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "media_lib/content/endpoint_resolver.hpp"
#include "media_lib/folder/folder_dao.hpp"
#include "media_lib/sync/revision.hpp"
#include "util-common/time.hpp"

namespace kz::media_lib {

namespace {

using sqlite::Result;

// An empty std::function tests as false, so the default clock argument of restore_trashed_folders
// leads to the wall clock.
int64_t clock_now(const FolderRestoreClock& clock) {
  return clock ? clock() : static_cast<int64_t>(util::now_ms_checked());
}

// Fills consecutive parameters from `first` on: with first = 4 and three ids, parameters 4, 5 and
// 6. `first` has to be one more than the number of parameters that stand before the id list in the
// SQL.
Result<void> bind_id_chunk(sqlite::Statement& stmt, int first, std::span<const int64_t> ids) {
  for (size_t i = 0; i < ids.size(); ++i) {
    if (auto b = stmt.bind(first + static_cast<int>(i), ids[i]); !b) return b;
  }
  return {};
}

struct ClosureRow {
  int64_t id = 0;
  // None for a folder without a parent, which makes it a root of the restore.
  std::optional<int64_t> parent_id;
  std::string name;
  std::string path;
  bool trashed = false;
};

// Where a folder is to end up. It is compared with the folder's ClosureRow, which holds the state
// before the restore, to tell whether the row needs writing.
struct Placement {
  int64_t id = 0;
  std::string name;
  std::string path;
};

// The given live folders and all their live ancestors, trashed or not.
Result<std::vector<int64_t>> closure_ids(sqlite::Connection& conn, std::span<const int64_t> ids) {
  std::vector<int64_t> out;
  std::set<int64_t> seen;
  auto ran = for_each_id_chunk(ids, [&](std::span<const int64_t> chunk) -> Result<void> {
    // The recursion starts at the chunk's ids and adds the parent of what it has found: folder 7
    // under 3 under 1 yields 7, 3 and 1. A deleted ancestor is not joined, which ends the walk
    // there.
    auto stmt = conn.prepare(
        "WITH RECURSIVE folder_tree(id, parent_id) AS (SELECT id, parent_id FROM folders WHERE deleted_hlc IS NULL "
        "AND id IN (" +
        bound_id_list(chunk.size()) +
        " UNION ALL SELECT f.id, f.parent_id FROM folders f JOIN folder_tree ON folder_tree.parent_id = f.id WHERE "
        "f.deleted_hlc IS NULL) SELECT DISTINCT id FROM folder_tree");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = bind_id_chunk(*stmt, 1, chunk); !b) return b;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      // DISTINCT works within one query, but two chunks can share an ancestor; `seen` keeps it
      // from being listed twice.
      if (const int64_t id = stmt->column_int(0); seen.insert(id).second) out.push_back(id);
    }
    return {};
  });
  if (!ran) return std::unexpected(ran.error());
  return out;
}

// `path` with its last component replaced by `name`.
std::string sibling_path(const std::string& path, const std::string& name) {
  // The slash itself is kept, so "/a/b" with "c" gives "/a/c" and "/b" gives "/c".
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return name;
  return path.substr(0, slash + 1) + name;
}

// Adds no second slash when `dir` ends in one: "/" and "a" give "/a", "/x" and "a" give "/x/a".
std::string joined(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

Result<void> restore_trashed_folders(Database& db, std::span<const int64_t> folder_ids,
                                     const FolderRestoreClock& clock) {
  if (folder_ids.empty()) return {};
  auto closure = db.with_connection([&](sqlite::Connection& conn) { return closure_ids(conn, folder_ids); });
  if (!closure) return std::unexpected(closure.error());
  if (closure->empty()) return {};
  const std::set<int64_t> in_closure(closure->begin(), closure->end());

  return db.transaction([&](sqlite::Connection& conn) -> Result<void> {
    const std::string path_sql(kFolderPathSql);
    // Paths taken by live, untrashed folders outside the closure.
    std::set<std::string> occupied;
    {
      auto stmt = conn.prepare("SELECT c.id, " + path_sql + " " + folder_from_sql() + " WHERE " +
                               std::string(kFolderLiveSql) + " AND c.trashed_at_ms IS NULL");
      if (!stmt) return std::unexpected(stmt.error());
      for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        // A folder of the closure must not block its own path, so it is left out here; the live
        // roots among them are added back further down.
        if (!in_closure.contains(stmt->column_int(0))) occupied.insert(stmt->column_string(1));
      }
    }
    // One reading of the clock serves both the name suffix and updated_at_ms of the rows written.
    const int64_t now = clock_now(clock);
    const std::string suffix = "restored-" + util::format_file_timestamp(now, util::local_utc_offset_secs());

    std::map<int64_t, ClosureRow> rows;
    std::map<std::optional<int64_t>, std::vector<int64_t>> children;
    auto read = for_each_id_chunk(*closure, [&](std::span<const int64_t> chunk) -> Result<void> {
      auto stmt = conn.prepare("SELECT c.id, c.parent_id, c.name, " + path_sql +
                               " AS path, c.trashed_at_ms IS NOT NULL " + folder_from_sql() + " WHERE " +
                               std::string(kFolderLiveSql) + " AND c.id IN (" + bound_id_list(chunk.size()));
      if (!stmt) return std::unexpected(stmt.error());
      if (auto b = bind_id_chunk(*stmt, 1, chunk); !b) return b;
      for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        // The fields are filled by position, so the select list and the members of ClosureRow have
        // to keep the same order.
        ClosureRow r{stmt->column_int(0), stmt->column_optional_int(1), stmt->column_string(2), stmt->column_string(3),
                     stmt->column_int(4) != 0};
        children[r.parent_id].push_back(r.id);
        rows.emplace(r.id, std::move(r));
      }
      return {};
    });
    if (!read) return read;
    // The queries ask for no order; sorting by id makes the order of placing repeatable.
    for (auto& [parent, ids] : children) std::sort(ids.begin(), ids.end());

    std::vector<int64_t> roots;
    for (const auto& [id, row] : rows) {
      if (!row.parent_id || !rows.contains(*row.parent_id)) roots.push_back(id);
    }  // the map walks ids in ascending order

    // A live folder of the closure (an ancestor of what comes back) stays where it is, under its
    // own name, and no folder brought back may take its place.
    for (const int64_t id : roots) {
      if (!rows.at(id).trashed) occupied.insert(rows.at(id).path);
    }
    std::vector<Placement> placements;
    std::map<int64_t, std::string> placed_path;
    std::vector<int64_t> stack;
    // Needs the pass above to be complete: otherwise a trashed root with id 2 could be given the
    // path of a live root with id 5, because the ids are walked upwards.
    for (const int64_t id : roots) {
      const ClosureRow& root = rows.at(id);
      if (!root.trashed) {
        // Placed as it stands so that its children have a parent path to build on; the filter
        // before the update drops it again.
        placements.push_back({id, root.name, root.path});
        placed_path[id] = root.path;
        stack.push_back(id);
        continue;
      }
      std::optional<std::string> base;
      if (root.parent_id) {
        if (auto it = placed_path.find(*root.parent_id); it != placed_path.end()) {
          base = it->second;
        } else {
          // The parent is outside the closure, and this query sets no live condition, so even a
          // deleted parent can supply the directory. Without a row `base` stays empty and the root
          // keeps the directory of its old path.
          auto stmt = conn.prepare("SELECT " + path_sql + " " + folder_from_sql() + " WHERE c.id = ?");
          if (!stmt) return std::unexpected(stmt.error());
          if (auto b = stmt->bind(1, *root.parent_id); !b) return b;
          auto row = stmt->step();
          if (!row) return std::unexpected(row.error());
          if (*row) base = stmt->column_string(0);
        }
      }
      auto candidate_path = [&](const std::string& name) {
        return base ? joined(*base, name) : sibling_path(root.path, name);
      };
      std::string name = root.name;
      std::string path = candidate_path(name);
      // With "/a/Trip" taken, the tries are "/a/Trip (restored-<time>)", then the same with "-1",
      // "-2" and so on inside the brackets, until one is free.
      if (occupied.contains(path)) {
        name = fmt::format("{} ({})", root.name, suffix);
        path = candidate_path(name);
        for (int n = 1; occupied.contains(path); ++n) {
          name = fmt::format("{} ({}-{})", root.name, suffix, n);
          path = candidate_path(name);
        }
      }
      // Claims the path for the roots still to come: of two trashed roots that both want
      // "/a/Trip", the one with the lower id gets it and the other a suffix.
      occupied.insert(path);
      placements.push_back({id, name, path});
      placed_path[id] = path;
      stack.push_back(id);
    }
    // A folder goes on the stack after its path is recorded, so placed_path.at(parent) finds its
    // entry.
    while (!stack.empty()) {
      const int64_t parent = stack.back();
      stack.pop_back();
      auto kids = children.find(parent);
      if (kids == children.end()) continue;
      for (const int64_t child : kids->second) {
        const ClosureRow& row = rows.at(child);
        // Built from the parent's new path, not from the stored one: below "/a/Trip" renamed to
        // "/a/Trip (restored-<time>)", the child "Day1" moves along.
        std::string path = joined(placed_path.at(parent), row.name);
        placements.push_back({child, row.name, path});
        placed_path[child] = std::move(path);
        stack.push_back(child);
      }
    }

    // Only folders that come back, or whose place moves with a parent that comes back under a
    // new name, are written: a live folder keeps its endpoint, its path and its revision.
    std::vector<int64_t> rewritten;
    // The predicate also collects the ids to write; std::erase_if calls it exactly once for each
    // element, so no id is entered twice.
    std::erase_if(placements, [&](const Placement& p) {
      const ClosureRow& row = rows.at(p.id);
      if (!row.trashed && p.name == row.name && p.path == row.path) return true;
      rewritten.push_back(p.id);
      return false;
    });
    if (rewritten.empty()) return {};
    const Revision placed_rev = next_revision();
    auto update = conn.prepare(
        "UPDATE folders SET name = ?, endpoint_id = ?, rel_path = ?,              revision_hlc = ?, "
        "revision_actor_id = ?, updated_at_ms = ? WHERE id = ?");
    if (!update) return std::unexpected(update.error());
    for (const Placement& p : placements) {
      auto endpoint = resolve_endpoint_for_path(conn, p.path);
      if (!endpoint) return std::unexpected(endpoint.error());
      // The statement is prepared once and used for each row, so it has to be reset before new
      // values can be bound.
      update->reset();
      if (auto b = update->bind_all(p.name, endpoint->endpoint_id, endpoint->rel_path, placed_rev.hlc,
                                    placed_rev.actor_id, now, p.id);
          !b)
        return b;
      if (auto r = update->run(); !r) return r;
    }

    // Taken after the placement revision, and written to the same rows, so this is the revision
    // they end up with.
    const Revision untrash_rev = next_revision();
    return for_each_id_chunk(rewritten, [&](std::span<const int64_t> chunk) -> Result<void> {
      auto stmt = conn.prepare(
          "UPDATE folders SET trashed_at_ms = NULL, revision_hlc = ?, revision_actor_id = ?, updated_at_ms = ? "
          "WHERE id IN (" +
          bound_id_list(chunk.size()));
      if (!stmt) return std::unexpected(stmt.error());
      if (auto b = stmt->bind_all(untrash_rev.hlc, untrash_rev.actor_id, now); !b) return b;
      // Revision, actor and time take parameters 1 to 3, so the ids begin at 4.
      if (auto b = bind_id_chunk(*stmt, 4, chunk); !b) return b;
      return stmt->run();
    });
  });
}

}  // namespace kz::media_lib
