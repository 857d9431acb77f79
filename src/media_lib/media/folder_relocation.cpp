/*
 * Brings the library's rows in line with a folder whose directory is now at another path. It plans
 * a new path for each folder of the subtree, pairs those folders with ones already recorded at the
 * same paths, folds each pair into the moving folder, and then rewrites paths, parents and item
 * counts. The order carries meaning: duplicates are looked up while the two folders still hold
 * their own copies, and merged folders are tombstoned only after their contents and children have
 * been moved. No transaction is begun in apply_folder_relocation, which returns at the first
 * error, so undoing earlier writes is up to the caller.
 */
#include "media_lib/media/folder_relocation.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "media_lib/collections/collection_dao.hpp"
#include "media_lib/content/endpoint_resolver.hpp"
#include "media_lib/folder/folder_dao.hpp"
#include "media_lib/media/dao/asset_dao.hpp"
#include "media_lib/media/dao/trash_dao.hpp"
#include "media_lib/sync/revision.hpp"
#include "media_lib/tags/tag_repository.hpp"
#include "observability/log.hpp"
#include "util-common/text.hpp"
#include "util-common/time.hpp"

namespace kz::media_lib {

namespace fs = std::filesystem;
using app_file::FileUtilError;

namespace {

constexpr std::string_view kRelocationLog = "media_lib::folder_relocation";

// For each live copy in the folder at the target (second parameter) finds live copies of the same
// file name in the moving folder (first parameter) that belong to another item of the same
// scope_tag. "new" is the target's side, "old" the moving folder's. Rows of one new copy stand
// together, with an old item whose master is the matching file first, then the earliest imported.
// Old title and rating come from the item if the file is its master, otherwise from the resource.
// Columns are read by position, so the select list and the reader must change together.
constexpr std::string_view kDuplicateSql =
    "SELECT lb.id AS new_location, ab.id AS new_asset, ab.rating AS new_rating, ab.title AS new_title, ab.description "
    "AS new_description, (ab.master_resource_id = rb.id) AS new_is_master, (ab.trashed_at_ms IS NOT NULL) AS "
    "new_trashed, (SELECT COUNT(*) FROM asset_resources x WHERE x.asset_id = ab.id AND x.deleted_hlc IS NULL) AS "
    "new_resource_count, (SELECT COUNT(*) FROM locations y WHERE y.resource_id = rb.id AND y.deleted_hlc IS NULL) AS "
    "new_location_count, aa.id AS old_asset, ra.id AS old_resource, CASE WHEN aa.master_resource_id = ra.id THEN "
    "aa.rating ELSE ra.rating END AS old_rating, CASE WHEN aa.master_resource_id = ra.id THEN aa.title ELSE ra.title "
    "END AS old_title, aa.description AS old_description, (aa.master_resource_id = ra.id) AS old_is_master FROM "
    "locations lb JOIN asset_resources rb ON rb.id = lb.resource_id AND rb.deleted_hlc IS NULL JOIN assets ab ON ab.id "
    "= rb.asset_id AND ab.deleted_hlc IS NULL JOIN locations la ON la.folder_id = ? AND la.file_name = lb.file_name "
    "AND la.blob_key IS NULL AND la.deleted_hlc IS NULL JOIN asset_resources ra ON ra.id = la.resource_id AND "
    "ra.deleted_hlc IS NULL JOIN assets aa ON aa.id = ra.asset_id AND aa.deleted_hlc IS NULL AND aa.trashed_at_ms IS "
    "NULL AND aa.scope_tag = ab.scope_tag AND aa.id <> ab.id WHERE lb.folder_id = ? AND lb.blob_key IS NULL AND "
    "lb.deleted_hlc IS NULL ORDER BY lb.id, (aa.master_resource_id = ra.id) DESC, aa.imported_at_ms, aa.id";

// One duplicate to fold: the new item goes, the old one stays and takes over what it lacks.
// new_title and new_description are set only when they hold more than blanks, so their presence
// alone means there is something to take over.
struct MergeCandidate {
  std::optional<std::string> new_title;
  std::optional<std::string> new_description;
  bool old_title_blank = false;
  bool old_description_blank = false;
  int64_t new_asset = 0;
  int64_t new_rating = 0;
  int64_t old_asset = 0;
  int64_t old_resource = 0;
  int64_t old_rating = 0;
  bool old_is_master = false;
};

// An absent text and one of spaces count alike, so either may be filled from the duplicate.
bool blank(const std::optional<std::string>& s) { return !s || util::is_blank(*s); }

// For statements whose rows nobody reads. The arguments are bound in the order of the
// placeholders, and a failure at any of the three stages comes back as a database error.
SvcResult<void> run(sqlite::Connection& conn, std::string_view sql, auto&&... args) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(FileUtilError::db(stmt.error()));
  if (auto b = stmt->bind_all(args...); !b) return std::unexpected(FileUtilError::db(b.error()));
  if (auto r = stmt->run(); !r) return std::unexpected(FileUtilError::db(r.error()));
  return {};
}

// A path with no last part, such as "/" or one ending in a slash, gives the fallback.
std::string name_of(std::string_view path, std::string_view fallback) {
  const std::string name = fs::path(path).filename().string();
  if (name.empty()) return std::string(fallback);
  return util::to_utf8_lossy(name);
}

// "/media/a" gives "/media". The root gives an empty text: parent_path would answer "/" again and
// make the root its own parent.
std::string parent_text(std::string_view path) {
  const fs::path p(path);
  return p.has_relative_path() ? p.parent_path().string() : std::string();
}

}  // namespace

// Answers the part of the path below the root, an empty text for the root itself and nothing for a
// path outside it. Slashes at the end of the root do not count: "/a/b/c" below "/a/b/" is "c". The
// slash after the prefix is required, so "/a/bc" is not below "/a/b".
std::optional<std::string> path_below(std::string_view path, std::string_view root) {
  std::string r(root);
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  if (path == r) return std::string();
  // The root directory already ends in its slash. The general test below would look for another
  // one at index 1 and turn "/x" away.
  if (r == "/") {
    if (path.starts_with("/")) return std::string(path.substr(1));
    return std::nullopt;
  }
  if (path.size() > r.size() && path.starts_with(r) && path[r.size()] == '/') return std::string(path.substr(r.size() + 1));
  return std::nullopt;
}

// In the steps below M is a moving folder and E one already recorded at the path M is going to. M
// keeps its id and takes over E's contents; E ends as a tombstone.
SvcResult<FolderRelocateResult> apply_folder_relocation(sqlite::Connection& conn, int64_t folder_id,
                                                        std::string_view old_root, std::string_view new_root) {
  FolderRelocateResult result{folder_id, std::string(old_root), std::string(new_root), {}, 0, 0};

  // 1-2. The subtree and the plan.
  auto subtree = list_folder_subtree_with_paths(conn, folder_id);
  if (!subtree) return std::unexpected(FileUtilError::db(subtree.error()));
  // Holds the whole subtree, including folders that are left in place, while the plan has only
  // those that move. It keeps the subtree's own folders out of the target's list and out of the
  // search for a parent, and names the folders to recount.
  std::set<int64_t> ids;
  struct PlanEntry {
    FolderTreeRow row;
    std::string new_path;
  };
  std::vector<PlanEntry> plan;
  for (const FolderTreeRow& row : *subtree) {
    ids.insert(row.id);
    auto rest = path_below(row.path, old_root);
    if (!rest) {
      KZ_WARN(kRelocationLog, "[folder-relocate] folder {} at {} is not under {}, left in place", row.id, row.path, old_root);
      continue;
    }
    // With the old root "/a/Pics" and the new root "/b/Pics", "/a/Pics/2020" becomes
    // "/b/Pics/2020". The root folder itself takes the new root as given, because joining an empty
    // part would add a slash at the end and no stored path would match.
    plan.push_back({row, rest->empty() ? std::string(new_root) : (fs::path(new_root) / *rest).string()});
  }

  // 3-4. Folders already known at the target, and the pairs.
  auto at_target = find_folder_by_path(conn, new_root);
  if (!at_target) return std::unexpected(FileUtilError::db(at_target.error()));
  // Leaves out the folders of the moving subtree, which can also turn up at the target when one
  // root lies inside the other. A folder is thus never paired with itself.
  std::vector<FolderTreeRow> exist;
  for (auto& row : *at_target)
    if (!ids.contains(row.id)) exist.push_back(std::move(row));
  // The pairs point into plan and exist, so neither vector may grow or be reordered from here on.
  std::vector<std::pair<const FolderTreeRow*, const FolderTreeRow*>> pairs;
  std::set<int64_t> merged;
  for (const PlanEntry& entry : plan)
    for (const FolderTreeRow& e : exist)
      if (e.path == entry.new_path) {
        pairs.emplace_back(&entry.row, &e);
        merged.insert(e.id);
      }

  // 5. The stamps of the location moves and the item merges.
  const Revision r0 = next_revision();
  const int64_t t0 = static_cast<int64_t>(util::now_ms());

  // 6. Merging the pairs.
  std::set<int64_t> kept_all;
  for (const auto& [m, e] : pairs) {
    std::vector<MergeCandidate> candidates;
    std::vector<int64_t> kept;
    {
      // Has to run before E's copies are given to M: afterwards no row carries E's id and no
      // duplicate would be found. The inner block ends the statement before the writes start.
      auto stmt = conn.prepare(kDuplicateSql);
      if (!stmt) return std::unexpected(FileUtilError::db(stmt.error()));
      if (auto b = stmt->bind_all(m->id, e->id); !b) return std::unexpected(FileUtilError::db(b.error()));
      std::optional<int64_t> last_location;
      for (;;) {
        auto more = stmt->step();
        if (!more) return std::unexpected(FileUtilError::db(more.error()));
        if (!*more) break;
        const int64_t new_location = stmt->column_int(0);
        // Enough to compare with the previous row, because the query sorts by location first. If
        // copy 7 matches the old items 3 and 5, the rows (7, 3) and (7, 5) follow each other and
        // only item 3 is used.
        if (last_location == new_location) continue;  // only the first row of each copy counts
        last_location = new_location;
        const bool new_is_master = stmt->column_int(5) != 0;
        const bool new_trashed = stmt->column_int(6) != 0;
        const int64_t resources = stmt->column_int(7);
        const int64_t locations = stmt->column_int(8);
        // An item is folded away only if this one file is all it has. With a second resource or
        // another location, its tombstone would take more out of the library than the duplicate.
        // Such an item stays and is counted as kept; a trashed one is neither merged nor counted.
        if (new_is_master && !new_trashed && resources == 1 && locations == 1) {
          MergeCandidate c;
          c.new_asset = stmt->column_int(1);
          c.new_rating = stmt->column_int(2);
          auto title = stmt->column_optional_text(3);
          auto description = stmt->column_optional_text(4);
          if (!blank(title)) c.new_title = title;
          if (!blank(description)) c.new_description = description;
          c.old_asset = stmt->column_int(9);
          c.old_resource = stmt->column_int(10);
          c.old_rating = stmt->column_int(11);
          c.old_title_blank = blank(stmt->column_optional_text(12));
          c.old_description_blank = blank(stmt->column_optional_text(13));
          c.old_is_master = stmt->column_int(14) != 0;
          candidates.push_back(std::move(c));
        } else if (!new_trashed) {
          // Notes the item and not the copy, so an item with several copies in the folder counts
          // once.
          kept.push_back(stmt->column_int(1));
        }
      }
    }
    // b. Every live copy of E now belongs to M.
    if (auto r = run(conn,
                     "UPDATE locations SET folder_id = ?, revision_hlc = ?, revision_actor_id = ?, updated_at_ms = ? "
                     "WHERE folder_id = ? AND deleted_hlc IS NULL",
                     m->id, r0.hlc, r0.actor_id, t0, e->id);
        !r)
      return std::unexpected(r.error());
    // c. The duplicates fold into the older items.
    std::vector<int64_t> merged_assets;
    // The old item's own values win and the new item only fills gaps. Tags and collection entries
    // are carried over here, before the new items are tombstoned further down.
    for (const MergeCandidate& c : candidates) {
      if (auto r = copy_asset_tags_to_host(conn, c.old_asset, c.new_asset, r0, t0); !r)
        return std::unexpected(FileUtilError::db(r.error()));
      if (auto r = repoint_collection_items(conn, c.old_asset, c.new_asset, r0, t0); !r)
        return std::unexpected(FileUtilError::db(r.error()));
      if (c.old_title_blank && c.new_title) {
        // Writes to the place the query read the old title from: the item if the file is its
        // master, otherwise the resource.
        if (c.old_is_master) {
          if (auto r = update_asset_title(conn, c.old_asset, c.new_title, r0, t0); !r)
            return std::unexpected(FileUtilError::db(r.error()));
        } else if (auto r = run(conn,
                                "UPDATE asset_resources SET title = ?, revision_hlc = ?, revision_actor_id = ?, "
                                "updated_at_ms = ? WHERE id = ?",
                                *c.new_title, r0.hlc, r0.actor_id, t0, c.old_resource);
                   !r) {
          return std::unexpected(r.error());
        }
      }
      // The description is read from the item in either case. If the file is not the old item's
      // master, the description of the duplicate does not describe that item as a whole, so it is
      // not taken over.
      if (c.old_is_master && c.old_description_blank && c.new_description) {
        if (auto r = update_asset_description(conn, c.old_asset, c.new_description, r0, t0); !r)
          return std::unexpected(FileUtilError::db(r.error()));
      }
      // A rating of 0 counts as not set: old 0 and new 4 give 4, while old 2 and new 5 stay at 2.
      if (c.old_rating == 0 && c.new_rating >= 1) {
        if (c.old_is_master) {
          if (auto r = update_asset_rating(conn, c.old_asset, c.new_rating, r0, t0); !r)
            return std::unexpected(FileUtilError::db(r.error()));
        } else if (auto r = run(conn,
                                "UPDATE asset_resources SET rating = ?, revision_hlc = ?, revision_actor_id = ?, "
                                "updated_at_ms = ? WHERE id = ?",
                                c.new_rating, r0.hlc, r0.actor_id, t0, c.old_resource);
                   !r) {
          return std::unexpected(r.error());
        }
      }
      // Runs even if no field was filled, so each surviving item carries the stamp of the merge.
      if (auto r = touch_asset_revision(conn, c.old_asset, r0, t0); !r) return std::unexpected(FileUtilError::db(r.error()));
      merged_assets.push_back(c.new_asset);
    }
    // d-e.
    std::sort(merged_assets.begin(), merged_assets.end());
    // The count added below is one of items, so an id must not stand in the list twice.
    merged_assets.erase(std::unique(merged_assets.begin(), merged_assets.end()), merged_assets.end());
    if (auto r = tombstone_assets(conn, merged_assets); !r) return std::unexpected(FileUtilError::db(r.error()));
    result.merged_media_count += static_cast<int64_t>(merged_assets.size());
    // One set across all pairs, so an item kept in two folders counts once in the result.
    kept_all.insert(kept.begin(), kept.end());
    // f. A trashed moving folder meeting a live one comes back.
    if (m->trashed && !e->trashed) {
      // m->trashed still holds the value read at the start. If M meets a second live folder at the
      // same path, the condition in the statement matches no row and M is not stamped again.
      const Revision rev = next_revision();
      if (auto r = run(conn,
                       "UPDATE folders SET trashed_at_ms = NULL, revision_hlc = ?, revision_actor_id = ?, updated_at_ms = "
                       "? WHERE id = ? AND trashed_at_ms IS NOT NULL",
                       rev.hlc, rev.actor_id, static_cast<int64_t>(util::now_ms()), m->id);
          !r)
        return std::unexpected(r.error());
    }
  }
  result.kept_duplicate_count = static_cast<int64_t>(kept_all.size());

  // 7. Every planned folder takes its new name, endpoint and relative path; its reference
  // copies follow it to another endpoint.
  for (const PlanEntry& entry : plan) {
    const std::string name = name_of(entry.new_path, entry.row.name);
    // Resolved for each folder and not once for the root, so folders of one subtree may end up on
    // different endpoints.
    auto where = resolve_endpoint_for_path(conn, entry.new_path);
    if (!where) return std::unexpected(FileUtilError::db(where.error()));
    const Revision rev = next_revision();
    if (auto r = run(conn,
                     "UPDATE folders SET name = ?, endpoint_id = ?, rel_path = ?, revision_hlc = ?, revision_actor_id = "
                     "?, updated_at_ms = ? WHERE id = ?",
                     name, where->endpoint_id, where->rel_path, rev.hlc, rev.actor_id,
                     static_cast<int64_t>(util::now_ms()), entry.row.id);
        !r)
      return std::unexpected(r.error());
    // Also reaches the copies taken over from E, since they carry M's id by now. Copies already on
    // the right endpoint are left out and keep their stamp.
    if (auto r = run(conn,
                     "UPDATE locations SET endpoint_id = ?, revision_hlc = ?, revision_actor_id = ?, updated_at_ms = ? "
                     "WHERE folder_id = ? AND blob_key IS NULL AND deleted_hlc IS NULL AND endpoint_id <> ?",
                     where->endpoint_id, r0.hlc, r0.actor_id, t0, entry.row.id, where->endpoint_id);
        !r)
      return std::unexpected(r.error());
  }

  // 8. Folders that stay at the target hang below the relocated ones where their directory does.
  std::map<std::string, int64_t> by_path;
  // The moving folders go in first and emplace does not overwrite, so where both kinds claim a
  // path the moving folder becomes the parent.
  for (const PlanEntry& entry : plan) by_path[entry.new_path] = entry.row.id;
  for (const FolderTreeRow& e : exist)
    if (!merged.contains(e.id)) by_path.emplace(e.path, e.id);
  for (const FolderTreeRow& e : exist) {
    if (merged.contains(e.id)) continue;
    // A folder that stays at "/b/Pics/raw" is hung below the moving folder now at "/b/Pics". This
    // also catches children of a merged folder, which would otherwise stay below a tombstone. A
    // folder whose directory has no entry in the map keeps its parent.
    auto parent = by_path.find(parent_text(e.path));
    if (parent != by_path.end() && e.parent_id != parent->second) {
      if (auto r = set_folder_parent(conn, e.id, parent->second); !r) return std::unexpected(FileUtilError::db(r.error()));
    }
  }

  // 9. The relocated folder's own parent.
  std::optional<int64_t> parent;
  const std::string parent_dir = parent_text(new_root);
  if (!parent_dir.empty() && parent_dir != std::string(new_root)) {
    auto where = resolve_endpoint_for_path(conn, parent_dir);
    if (!where) return std::unexpected(FileUtilError::db(where.error()));
    auto stmt = conn.prepare(
        "SELECT id FROM folders WHERE deleted_hlc IS NULL AND trashed_at_ms IS NULL AND endpoint_id = ? AND rel_path = "
        "? ORDER BY id LIMIT 1");
    if (!stmt) return std::unexpected(FileUtilError::db(stmt.error()));
    if (auto b = stmt->bind_all(where->endpoint_id, where->rel_path); !b) return std::unexpected(FileUtilError::db(b.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(FileUtilError::db(row.error()));
    if (*row) {
      const int64_t found = stmt->column_int(0);
      // The merged folders are still live at this point and can be found here, but they are
      // tombstoned in the next step. A folder of the subtree as parent would close a loop.
      if (!merged.contains(found) && !ids.contains(found)) parent = found;
    }
  }
  if (auto r = set_folder_parent(conn, folder_id, parent); !r) return std::unexpected(FileUtilError::db(r.error()));

  // 10. The merged folders are tombstoned.
  result.merged_folder_ids.assign(merged.begin(), merged.end());
  // With nothing merged, no revision is drawn.
  if (!result.merged_folder_ids.empty()) {
    // Taken once outside the chunks, so all merged folders carry the same stamp however many
    // statements it takes.
    const Revision rev = next_revision();
    const int64_t now = static_cast<int64_t>(util::now_ms());
    auto done = for_each_id_chunk(result.merged_folder_ids, [&](std::span<const int64_t> chunk) -> sqlite::Result<void> {
      auto stmt = conn.prepare("UPDATE folders SET deleted_hlc = ?, revision_hlc = ?, revision_actor_id = ?, "
                               "updated_at_ms = ? WHERE deleted_hlc IS NULL AND id IN (" +
                               bound_id_list(chunk.size()));
      if (!stmt) return std::unexpected(stmt.error());
      if (auto b = stmt->bind_all(rev.hlc, rev.hlc, rev.actor_id, now); !b) return b;
      // The four stamps fill placeholders 1 to 4, so the ids start at 5.
      for (size_t i = 0; i < chunk.size(); ++i)
        if (auto b = stmt->bind(static_cast<int>(i + 5), chunk[i]); !b) return b;
      return stmt->run();
    });
    if (!done) return std::unexpected(FileUtilError::db(done.error()));
  }

  // 11. The subtree's item counts, recounted.
  const std::vector<int64_t> subtree_ids(ids.begin(), ids.end());
  // Comes last because the count depends on where the copies are now and on which items were
  // tombstoned. An item counts once per folder, through live copies of its master resource only,
  // so two copies of it in one folder add 1. Folders left in place are recounted too.
  auto counted = for_each_id_chunk(subtree_ids, [&](std::span<const int64_t> chunk) -> sqlite::Result<void> {
    auto stmt = conn.prepare(
        "UPDATE folders SET item_count_cache = ( SELECT COUNT(DISTINCT a.id) FROM assets a JOIN locations l ON "
        "l.resource_id = a.master_resource_id AND l.deleted_hlc IS NULL WHERE l.folder_id = folders.id AND "
        "a.deleted_hlc IS NULL AND a.trashed_at_ms IS NULL ) WHERE id IN (" +
        bound_id_list(chunk.size()));
    if (!stmt) return std::unexpected(stmt.error());
    // The ids are the only parameters here and start at placeholder 1.
    for (size_t i = 0; i < chunk.size(); ++i)
      if (auto b = stmt->bind(static_cast<int>(i + 1), chunk[i]); !b) return b;
    return stmt->run();
  });
  if (!counted) return std::unexpected(FileUtilError::db(counted.error()));
  return result;
}

}  // namespace kz::media_lib
