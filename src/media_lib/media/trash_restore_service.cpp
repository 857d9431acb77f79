/*
 * Brings trashed items and folders back, either as a mixed selection of ids or as one item. Both
 * paths read what they need and plan the detached-item merges first, then restore folders, then
 * files through restore_media, and last merge detached items into their hosts. A folder stands for
 * its batch: the folders and media below it that carry the same trash time. That time links the
 * lookup to the rollback, which uses it to put folders back if the file restore fails.
 */
#include "media_lib/media/trash_restore_service.hpp"

#include <map>
#include <set>

#include "media_lib/folder/folder_dao.hpp"
#include "media_lib/folder/folder_restore.hpp"
#include "media_lib/media/app_trash_service.hpp"
#include "media_lib/media/resource_removal_service.hpp"
#include "observability/log.hpp"

namespace kz::media_lib {

namespace {

constexpr std::string_view kLog = "media_lib::trash";

// Keeps the order of first appearance, so 5, 2, 5 becomes 5, 2; the set only tests membership.
template <class T>
std::vector<T> first_occurrences(std::span<const T> values) {
  std::vector<T> out;
  std::set<T> seen;
  for (const T& v : values)
    if (seen.insert(v).second) out.push_back(v);
  return out;
}

// The folders of `folder_id`'s subtree trashed at `batch` (the folder itself included).
sqlite::Result<std::vector<int64_t>> batch_subtree(sqlite::Connection& conn, int64_t folder_id, int64_t batch) {
  auto subtree = list_folder_subtree_ids(conn, folder_id);
  if (!subtree) return std::unexpected(subtree.error());
  std::vector<int64_t> out;
  // The statement is prepared per chunk because its placeholder count follows the chunk size.
  // Parameter 1 is the batch time, so a chunk of three ids binds at 2, 3 and 4. A subfolder
  // trashed earlier at another time is filtered out and stays in the trash.
  auto ran = for_each_id_chunk(*subtree, [&](std::span<const int64_t> chunk) -> sqlite::Result<void> {
    auto stmt = conn.prepare("SELECT id FROM folders WHERE deleted_hlc IS NULL AND trashed_at_ms = ? AND id IN (" +
                             bound_id_list(chunk.size()));
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, batch); !b) return b;
    for (size_t i = 0; i < chunk.size(); ++i) {
      if (auto b = stmt->bind(static_cast<int>(i) + 2, chunk[i]); !b) return b;
    }
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      out.push_back(stmt->column_int(0));
    }
    return {};
  });
  if (!ran) return std::unexpected(ran.error());
  return out;
}

// Undoes a folder restore, one transaction per trash time, so each folder gets its old time back
// and still matches its batch. A failed group is only logged and the next one is tried, which
// leaves the caller free to return the error that led here.
void retrash_folders(Database& db, const std::map<int64_t, std::vector<int64_t>>& groups) {
  for (const auto& [batch, ids] : groups) {
    auto r = db.transaction([&](sqlite::Connection& conn) -> sqlite::Result<void> {
      auto t = trash_folders(conn, ids, batch);
      if (!t) return std::unexpected(t.error());
      return {};
    });
    if (!r) KZ_WARN(kLog, "[trash-workflow] could not put folders back into the trash: {}", r.error().message);
  }
}

}  // namespace

// An item in both lists is kept once, from the named list, so it yields a single restore request.
std::vector<MediaItem> merge_restore_items(std::vector<MediaItem> named, std::vector<MediaItem> batch) {
  std::vector<MediaItem> out;
  std::set<int64_t> seen;
  for (auto* list : {&named, &batch}) {
    for (MediaItem& item : *list)
      if (seen.insert(item.id).second) out.push_back(std::move(item));
  }
  return out;
}

SvcResult<void> restore_trash_batch(const std::filesystem::path& trash_dir, Database& db, std::span<const int64_t> media_ids,
                                    std::span<const int64_t> folder_ids) {
  const auto item_ids = first_occurrences(media_ids);
  const auto folders = first_occurrences(folder_ids);
  if (item_ids.empty() && folders.empty()) return {};

  auto named = from_db(get_media_items(db, item_ids));
  if (!named) return std::unexpected(named.error());

  std::vector<int64_t> batch_folders;
  std::vector<MediaItem> batch_media;
  std::set<int64_t> batch_folder_set;
  for (const int64_t folder : folders) {
    auto batch = service_connection(db, [&](sqlite::Connection& conn) -> SvcResult<std::optional<int64_t>> {
      return from_db(get_folder_trashed_at(conn, folder));
    });
    if (!batch) return std::unexpected(batch.error());
    if (!*batch) continue;  // not live, or not in the trash
    auto ids = service_connection(db, [&](sqlite::Connection& conn) -> SvcResult<std::vector<int64_t>> {
      return from_db(batch_subtree(conn, folder, **batch));
    });
    if (!ids) return std::unexpected(ids.error());
    auto media = from_db(list_media_in_folders(db, *ids, std::nullopt));
    if (!media) return std::unexpected(media.error());
    for (MediaItem& m : *media) {
      // With a folder trashed at 2000, media in it trashed at 1000 is left out.
      if (m.is_deleted && m.deleted_at == **batch) batch_media.push_back(std::move(m));
    }
    // Selected folders may nest, so their subtrees can overlap; the set keeps each id once.
    for (const int64_t id : *ids)
      if (batch_folder_set.insert(id).second) batch_folders.push_back(id);
  }

  const std::vector<MediaItem> items = merge_restore_items(std::move(*named), std::move(batch_media));
  auto plan = plan_detached_restore(db, items);
  if (!plan) return std::unexpected(plan.error());

  // Times are read before the folders are restored, as the rollback needs them. Folders 4 and 5
  // trashed at 1000 and 9 at 2000 give two groups, 1000 with 4 and 5, and 2000 with 9.
  std::map<int64_t, std::vector<int64_t>> groups;
  for (const int64_t id : batch_folders) {
    auto at = service_connection(db, [&](sqlite::Connection& conn) -> SvcResult<std::optional<int64_t>> {
      return from_db(get_folder_trashed_at(conn, id));
    });
    if (!at) return std::unexpected(at.error());
    if (*at) groups[**at].push_back(id);
  }

  if (auto r = restore_trashed_folders(db, batch_folders); !r) return std::unexpected(app_file::FileUtilError::db(r.error()));
  std::vector<RestoreRequest> requests;
  for (const MediaItem& item : items) requests.push_back(RestoreRequest::from_item(item));
  if (auto restored = restore_media(trash_dir, db, requests); !restored) {
    retrash_folders(db, groups);
    return std::unexpected(restored.error());
  }
  // Merging waits until the files are back. An error here returns at once without calling
  // retrash_folders.
  for (const auto& [item, host] : *plan) {
    if (auto merged = merge_item_into_host(db, item, host); !merged) return std::unexpected(merged.error());
  }
  return {};
}

// An item that is not in the trash counts as success and nothing changes.
SvcResult<void> restore_one_from_trash(const std::filesystem::path& trash_dir, Database& db, int64_t item_id) {
  auto item = from_db(get_media_item(db, item_id));
  if (!item) return std::unexpected(item.error());
  if (!item->is_deleted) return {};
  const std::vector<MediaItem> batch{*item};
  auto plan = plan_detached_restore(db, batch);
  if (!plan) return std::unexpected(plan.error());
  if (item->parent_id) {
    const int64_t folder = *item->parent_id;
    // The span views the local variable, so that must outlive the call.
    if (auto r = restore_trashed_folders(db, std::span<const int64_t>(&folder, 1)); !r) {
      return std::unexpected(app_file::FileUtilError::db(r.error()));
    }
  }
  const std::vector<RestoreRequest> requests{RestoreRequest::from_item(*item)};
  if (auto restored = restore_media(trash_dir, db, requests); !restored) return std::unexpected(restored.error());
  for (const auto& [detached, host] : *plan) {
    if (auto merged = merge_item_into_host(db, detached, host); !merged) return std::unexpected(merged.error());
  }
  return {};
}

}  // namespace kz::media_lib
