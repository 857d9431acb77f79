/*
 * Takes one format away from an item, either by tombstoning it or by splitting it into an item of
 * its own for the app trash, and plans and performs the way back. Row changes of a step share one
 * transaction, and files are touched only after it commits, so a failed transaction leaves the
 * disk alone. What happens to a file follows from its storage kind, its folder and how many items
 * hold it. Folder counts are corrected after the commit, from the item's parent before and after.
 * merge_item_into_host also serves as the undo when the trash refuses.
 */
#include "media_lib/media/resource_removal_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "e2e-core/file_format.hpp"
#include "fs-support/file.hpp"
#include "media_lib/folder/folder_dao.hpp"
#include "media_lib/media/dao/asset_dao.hpp"
#include "media_lib/media/dao/dao_support.hpp"
#include "media_lib/media/dao/location_dao.hpp"
#include "media_lib/media/dao/resource_dao.hpp"
#include "media_lib/media/media_resource_service.hpp"
#include "media_lib/media/other_paths.hpp"
#include "observability/log.hpp"
#include "platform/system_trash.hpp"
#include "util-common/id.hpp"
#include "util-common/time.hpp"

namespace kz::media_lib {

using app_file::FileUtilError;

namespace {

constexpr std::string_view kLog = "media_lib::resources";

int64_t removal_now() { return static_cast<int64_t>(util::now_ms()); }

// Anything by `name` in the open folder, a dangling link included.
bool something_at(int folder_fd, const std::string& name) {
  struct stat st {};
  // Any failure of the call counts as nothing there, and the caller then leaves the copy alone.
  return ::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Deletes `name` from the open folder, but only when the file there reads as one of our encrypted
// files (rows can come from another installation's library: a row alone never deletes anything).
SvcResult<void> delete_ciphertext_in(const OpenedCopyPlace& place, const std::string& path) {
  const int folder_fd = place.folder.folder.fd();
  // Opened relative to the folder's descriptor, so the path is not walked again. O_NOFOLLOW
  // refuses a link, and O_NONBLOCK keeps the open from waiting on a pipe that has no writer.
  const fs_support::File file(::openat(folder_fd, place.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!file.is_open() || ::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
    KZ_WARN(kLog, "[resources] kept {}: it is not a regular file", path);
    return {};
  }
  // Goes through the descriptor already open, so the header read belongs to the same file whose
  // identity is compared below.
  auto header = e2e_core::sniff_file_header("/proc/self/fd/" + std::to_string(file.fd()));
  // Either the header could not be read or there was none. Both keep the file and count as
  // success.
  if (!header || !*header) {
    KZ_WARN(kLog, "[resources] kept {}: it is not an encrypted file of this library ({})", path,
            header ? "no encrypted header" : header.error());
    return {};
  }
  // The name must still be the file read: one put in its place meanwhile stays.
  struct stat now {};
  // Device and inode are compared together, because inode numbers repeat between file systems.
  if (::fstatat(folder_fd, place.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
      now.st_ino != st.st_ino) {
    KZ_WARN(kLog, "[resources] kept {}: another file took its name while it was read", path);
    return {};
  }
  // ENOENT means the file is already gone, which is the wanted result.
  if (::unlinkat(folder_fd, place.name.c_str(), 0) != 0 && errno != ENOENT) {
    const std::error_code code(errno, std::generic_category());
    return std::unexpected(FileUtilError::io(code, path + ": " + code.message()));
  }
  return {};
}

SvcResult<MediaItem> load_item(Database& db, int64_t id) { return from_db(get_media_item(db, id)); }

}  // namespace

std::string_view serialize_resource_removal(ResourceRemoval removal) {
  switch (removal) {
    case ResourceRemoval::Shared: return "shared";
    case ResourceRemoval::Choose: return "choose";
    case ResourceRemoval::Library: break;
  }
  return "library";
}

// Sharing outranks the storage kind: a reference copy held by one item gives Choose, the same copy
// held by two gives Shared. A vault copy depends on its place, Choose inside a library folder and
// Library outside one.
ResourceRemoval disposal_for(std::string_view storage_kind, bool in_folder, bool shared) {
  if (shared) return ResourceRemoval::Shared;
  switch (parse_storage_kind(storage_kind)) {
    case StorageKind::Reference: return ResourceRemoval::Choose;
    case StorageKind::Managed: return ResourceRemoval::Library;
    case StorageKind::Vault: break;
  }
  return in_folder ? ResourceRemoval::Choose : ResourceRemoval::Library;
}

ResourceRemoval location_disposal(const AssetFileRow& row) {
  // The item itself is one holder, so sharing starts at 2.
  return disposal_for(row.storage_kind, row.folder_id.has_value(), row.holders > 1);
}

// remove_resource_from_item calls this before its transaction, so the rows are read and the
// folders opened while the format still belongs to its item.
SvcResult<std::vector<CopyToDispose>> resource_files_to_dispose(Database& db, int64_t resource_id) {
  auto host = db.with_connection([&](sqlite::Connection& c) { return get_resource_host(c, resource_id); });
  if (!host) return std::unexpected(FileUtilError::db(host.error()));
  // A resource without a host gives an empty list, not an error.
  if (!*host) return std::vector<CopyToDispose>{};
  auto rows = list_own_copies(db, (*host)->asset_id);
  if (!rows) return std::unexpected(FileUtilError::db(rows.error()));
  std::vector<AssetFileRow> mine;
  for (auto& r : *rows) {
    // The query answers the copies of the whole item; only those of this one format may be
    // disposed of.
    if (r.resource_id == resource_id) mine.push_back(std::move(r));
  }
  // A file another item reaches by another path is shared, as one two items name.
  if (auto shared = add_other_path_holders(db, mine); !shared) return std::unexpected(FileUtilError::db(shared.error()));
  std::vector<CopyToDispose> out;
  out.reserve(mine.size());
  for (auto& row : mine) {
    // A place that cannot be opened does not fail the list. Its error travels with the copy, and
    // dispose_location_file decides what it means. The place is opened first because the next line
    // moves `row` away.
    auto place = open_copy_place(db, row.location_id);
    out.push_back(CopyToDispose{std::move(row), std::move(place)});
  }
  return out;
}

// Checks run from the cheapest reason to keep the file to the action itself: place not open,
// nothing there, shared, user's choice not given. Each of these answers success with the file
// untouched.
SvcResult<void> dispose_location_file(const CopyToDispose& copy, bool user_files_allowed, platform::SystemTrash& trash) {
  const AssetFileRow& row = copy.row;
  if (!copy.place) {
    // Nothing of this computer's to act on: the file (if any) stays where it is.
    if (!copy.place.error().missing) {
      KZ_WARN(kLog, "[resources] left copy {} at {}: {}", row.location_id, row.path, copy.place.error().reason);
    }
    return {};
  }
  const OpenedCopyPlace& place = *copy.place;
  if (!something_at(place.folder.folder.fd(), place.name)) return {};
  switch (location_disposal(row)) {
    case ResourceRemoval::Shared: return {};
    case ResourceRemoval::Choose:
      // The flag matters for Choose alone; a Library copy is disposed of with either value.
      if (!user_files_allowed) return {};
      break;
    case ResourceRemoval::Library: break;
  }
  // A Reference copy gets here only with permission, since disposal_for never answers Library for
  // it. A Vault copy can come by either way.
  switch (parse_storage_kind(row.storage_kind)) {
    case StorageKind::Reference: {
      auto moved = trash.trash_in_folder(place.folder.folder.fd(), place.folder.path, place.name);
      if (!moved) {
        // A failure may carry no code. It is given io_error then, because a zero code would read
        // as success.
        const auto code = moved.error().code ? moved.error().code : std::make_error_code(std::errc::io_error);
        return std::unexpected(
            FileUtilError::io(code, "Could not move the file to the Trash: " + moved.error().message));
      }
      return {};
    }
    case StorageKind::Managed:
      return {};  // the content store's collection reclaims the blob once nothing refers to it
    case StorageKind::Vault: break;
  }
  return delete_ciphertext_in(place, row.path);
}

SvcResult<void> dispose_location_file(const CopyToDispose& copy, bool user_files_allowed) {
  auto trash = platform::desktop_trash();
  return dispose_location_file(copy, user_files_allowed, *trash);
}

SvcResult<MediaItem> remove_resource_from_item(Database& db, int64_t resource_id) {
  auto ctx = service_connection(db, [&](sqlite::Connection& c) { return load_resource_for_removal(c, resource_id); });
  if (!ctx) return std::unexpected(ctx.error());
  auto files = resource_files_to_dispose(db, resource_id);
  if (!files) return std::unexpected(files.error());
  // One revision and one time are used for every row of this removal, so the changes belong
  // together.
  const Revision rev = next_revision();
  const int64_t at = removal_now();
  KZ_TRY_SVC(service_transaction(db, [&](sqlite::Connection& conn) -> SvcResult<void> {
    // Only a displayed format needs a successor. It is assigned in the same transaction as the
    // tombstone, so the two changes commit or fail together.
    if (ctx->is_primary) KZ_TRY_SVC(reassign_primary_after_removal(conn, ctx->item_id, resource_id, rev, at));
    KZ_TRY_DB(tombstone_resource(conn, resource_id, rev, at));
    KZ_TRY_DB(touch_asset_revision(conn, ctx->item_id, rev, at));
    return {};
  }));
  // False keeps the files whose fate is the user's to choose, so a referenced clip.srt stays on
  // disk.
  for (const auto& copy : *files) KZ_TRY_SVC(dispose_location_file(copy, false));
  auto item = load_item(db, ctx->item_id);
  if (!item) return item;
  // `ctx` was loaded before the transaction and `item` after it; together they show whether the
  // item moved to another folder.
  KZ_TRY_SVC(shift_folder_item_count(db, ctx->item.parent_id, item->parent_id));
  return item;
}

// Works in two stages: the format first becomes a committed item of its own, then that item is
// trashed like any other. The second stage can fail after the first is committed, so it needs its
// own undo.
SvcResult<MediaItem> trash_resource(Database& db, AppTrash& app_trash, int64_t resource_id) {
  auto ctx = service_connection(db, [&](sqlite::Connection& c) { return load_resource_for_removal(c, resource_id); });
  if (!ctx) return std::unexpected(ctx.error());
  const int64_t host_id = ctx->item_id;
  const Revision rev = next_revision();
  const int64_t at = removal_now();
  // Filled inside the transaction, and meaningful only once that has succeeded.
  int64_t new_id = 0;
  KZ_TRY_SVC(service_transaction(db, [&](sqlite::Connection& conn) -> SvcResult<void> {
    auto id = detach_resource_into_new_item(conn, *ctx, resource_id, true, rev, at);
    if (!id) return std::unexpected(id.error());
    new_id = *id;
    KZ_TRY_DB(touch_asset_revision(conn, host_id, rev, at));
    return {};
  }));
  auto created = load_item(db, new_id);
  if (!created) return created;
  if (created->parent_id) {
    // Pairs of folder id and change: a new item in folder 5 gives {5, 1}.
    const std::pair<int64_t, int64_t> raise[] = {{*created->parent_id, 1}};
    KZ_TRY_DB(db.with_connection([&](sqlite::Connection& conn) { return adjust_folder_item_count(conn, raise); }));
  }
  auto host_after = load_item(db, host_id);
  if (!host_after) return host_after;
  // Losing a format can also change the folder of the host, which is counted apart from the new
  // item.
  KZ_TRY_SVC(shift_folder_item_count(db, ctx->item.parent_id, host_after->parent_id));

  auto detached = load_item(db, new_id);
  if (!detached) return detached;
  const MediaItem batch[] = {*detached};
  if (auto trashed = app_trash.trash_media(db, batch, removal_now()); !trashed) {
    // The split is already committed, so it is undone by a merge and not by a rollback. The merge
    // also lowers the new item's folder count, which cancels the 1 added above. If it fails, that
    // is only logged, and the caller still gets the trash's own error.
    if (auto back = merge_item_into_host(db, new_id, host_id); !back) {
      KZ_ERROR(kLog, "[resources] could not fold item {} back into {} after the trash refused it: {}", new_id, host_id,
               app_file::fmt_file_error(back.error()));
    }
    return std::unexpected(trashed.error());
  }
  // Loaded again so that the answer shows the item as the trash left it.
  return load_item(db, new_id);
}

// Decides, without writing anything, which trashed items go back into the item they were split
// from. The answer holds pairs of item id and host id. An item that needs no merge has no pair,
// and a single refusal ends the whole plan, so the caller gets all pairs or none.
SvcResult<ReattachPlan> plan_detached_restore(Database& db, std::span<const MediaItem> batch) {
  ReattachPlan plan;
  for (const MediaItem& item : batch) {
    if (!item.is_deleted) continue;
    struct Found {
      bool detached = false;
      std::optional<int64_t> host_id;
      std::string host_title;
      bool host_trashed = false;
      bool same_scope = false;
    };
    auto found = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::optional<Found>> {
      // The left join keeps the row when the host is tombstoned or gone; `host_id` is then empty,
      // which leads to the stand-alone check further down.
      auto stmt = conn.prepare(
          "SELECT d.detached_from_uuid IS NOT NULL AS detached, h.id AS host_id, h.title AS host_title, "
          "(h.trashed_at_ms IS NOT NULL) AS host_trashed, (h.scope_tag = d.scope_tag) AS same_scope FROM assets d "
          "LEFT JOIN assets h ON h.uuid = d.detached_from_uuid AND h.deleted_hlc IS NULL WHERE d.id = ?");
      if (!stmt) return std::unexpected(stmt.error());
      if (auto b = stmt->bind(1, item.id); !b) return std::unexpected(b.error());
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return std::optional<Found>();
      Found f;
      f.detached = stmt->column_int(0) != 0;
      f.host_id = stmt->column_optional_int(1);
      f.host_title = stmt->column_optional_text(2).value_or("");
      f.host_trashed = stmt->column_int(3) != 0;
      f.same_scope = stmt->column_int(4) != 0;
      return std::optional<Found>(std::move(f));
    });
    if (!found) return std::unexpected(FileUtilError::db(found.error()));
    // An item that is not in the table or was never detached is left out of the plan without a
    // refusal.
    if (!*found || !(*found)->detached) continue;
    const Found& f = **found;
    if (f.host_id) {
      bool host_in_batch = false;
      // A trashed host is no obstacle when it is in the same batch. With item 12 split from host
      // 7, a batch of both plans (12, 7), while 12 alone is refused as long as 7 is in the trash.
      for (const MediaItem& other : batch) host_in_batch = host_in_batch || other.id == *f.host_id;
      if (f.host_trashed && !host_in_batch) {
        return std::unexpected(refusal("\"" + item.name + "\" belongs to \"" + f.host_title +
                                       "\", which is in the Trash. Restore \"" + f.host_title + "\" first."));
      }
      if (!f.same_scope) {
        return std::unexpected(refusal("\"" + f.host_title + "\" is in a different vault now, so \"" + item.name +
                                       "\" can't go back to it."));
      }
      plan.emplace_back(item.id, *f.host_id);
      continue;
    }
    // With no host left, the item has to stand by itself, so the role of its live primary format
    // decides.
    auto role = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::optional<ResourceRole>> {
      auto stmt = conn.prepare(
          "SELECT a.master_resource_id FROM assets a JOIN asset_resources r ON r.id = a.master_resource_id AND "
          "r.asset_id = a.id AND r.deleted_hlc IS NULL WHERE a.id = ?");
      if (!stmt) return std::unexpected(stmt.error());
      if (auto b = stmt->bind(1, item.id); !b) return std::unexpected(b.error());
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return std::optional<ResourceRole>();
      const int64_t primary = stmt->column_int(0);
      // The id is read before the reset, which ends the row and frees the statement before the
      // next query on this connection.
      stmt->reset();
      return get_resource_role(conn, primary);
    });
    if (!role) return std::unexpected(FileUtilError::db(role.error()));
    // No live primary format is refused in the same way as a role that cannot represent an item.
    if (!*role || !role_can_represent_item(**role)) {
      return std::unexpected(refusal("The item \"" + item.name + "\" belonged to is no longer in the library, and \"" +
                                     item.name + "\" can't stand on its own. Delete it from the Trash instead."));
    }
  }
  return plan;
}

SvcResult<MediaItem> merge_item_into_host(Database& db, int64_t item_id, int64_t host_id) {
  auto item = load_item(db, item_id);
  if (!item) return item;
  auto host = load_item(db, host_id);
  if (!host) return host;
  const Revision rev = next_revision();
  const int64_t at = removal_now();
  KZ_TRY_SVC(service_transaction(db, [&](sqlite::Connection& conn) -> SvcResult<void> {
    auto has = conn.prepare("SELECT EXISTS (SELECT 1 FROM asset_resources WHERE asset_id = ? AND role = " +
                            std::to_string(ResourceRole::kPoster) + " AND deleted_hlc IS NULL)");
    if (!has) return std::unexpected(FileUtilError::db(has.error()));
    KZ_TRY_DB(has->bind(1, host_id));
    auto row = has->step();
    if (!row) return std::unexpected(FileUtilError::db(row.error()));
    // Asked before any format moves; afterwards the item's own poster would count as the host's.
    const bool host_poster = *row && has->column_int(0) != 0;
    has->reset();
    // The item's poster gives way when the host already has one, so the merge does not bring in a
    // second.
    if (host_poster) KZ_TRY_DB(demote_asset_role(conn, item_id, rev, at));
    // The formats move before the item is tombstoned, so by then they belong to the host.
    KZ_TRY_DB(move_all_resources_to_asset(conn, item_id, host_id, rev, at));
    KZ_TRY_DB(touch_asset_revision(conn, host_id, rev, at));
    KZ_TRY_DB(drop_placeholder_primary(conn, host_id, rev, at));
    KZ_TRY_DB(tombstone_asset(conn, item_id, rev, at));
    return {};
  }));
  if (item->parent_id) {
    // The merged item leaves its folder's count by 1. The host's own folder is handled separately
    // below, because the merge may change it.
    const std::pair<int64_t, int64_t> lower[] = {{*item->parent_id, -1}};
    KZ_TRY_DB(db.with_connection([&](sqlite::Connection& conn) { return adjust_folder_item_count(conn, lower); }));
  }
  auto after = load_item(db, host_id);
  if (!after) return after;
  KZ_TRY_SVC(shift_folder_item_count(db, host->parent_id, after->parent_id));
  return after;
}

}  // namespace kz::media_lib
