/*
 * Edits media items and the resources attached to them: titles, ratings, roles, the choice of
 * primary, merging and splitting. An operation that takes a Database usually checks its input
 * first, draws one revision and one timestamp, and does its row changes inside a single
 * transaction. Operations that can change an item's displayed resource then read the item again
 * and move folder counts by comparing its parent before and after. Helpers that take a
 * sqlite::Connection open no transaction of their own, so they can run as steps of a caller's. An
 * item's primary is the resource named by assets.master_resource_id; when it leaves with no
 * substitute, a file-less placeholder takes its place, and merging drops that placeholder once a
 * real resource is available.
 */
#include "media_lib/media/media_resource_service.hpp"

#include <algorithm>
#include <filesystem>

#include "media_lib/collections/collection_dao.hpp"
#include "media_lib/folder/folder_dao.hpp"
#include "media_lib/media/dao/asset_dao.hpp"
#include "media_lib/media/dao/dao_support.hpp"
#include "media_lib/media/dao/resource_dao.hpp"
#include "media_lib/media/media_filter.hpp"
#include "media_lib/media/row_reader.hpp"
#include "media_lib/query_builder.hpp"
#include "media_lib/sync/revision.hpp"
#include "media_lib/tags/tag_repository.hpp"
#include "util-common/id.hpp"
#include "util-common/text.hpp"
#include "util-common/time.hpp"

namespace kz::media_lib {

using app_file::ApiError;
using app_file::ErrorCode;

namespace {

template <class T>
using Answer = std::expected<T, ApiError>;

// Runs `f` in one transaction after checking that the resource is live; database failures
// become DATABASE_ERROR.
template <class T, class F>
Answer<T> on_live_resource(Database& db, int64_t resource_id, F&& f) {
  // The transaction callback can only fail with an sqlite::Error, so the precise ApiError is
  // carried out through this variable.
  std::optional<ApiError> refused;
  auto r = db.transaction([&](sqlite::Connection& conn) -> sqlite::Result<T> {
    if (auto live = ensure_resource_exists(conn, resource_id); !live) {
      refused = live.error();
      // The error value only serves to make the transaction fail; callers do not see it, because
      // `refused` is tested before `r`.
      return std::unexpected(sqlite::Error{1, 1, live.error().message});  // rolls back, nothing written
    }
    return f(conn);
  });
  if (refused) return std::unexpected(*refused);
  if (!r) return std::unexpected(app_file::database_error_to_api(r.error()));
  return std::move(*r);
}

// `sql_head` must end right after its SET assignment, with exactly one placeholder and no WHERE,
// because the revision columns and the WHERE clause are appended to it. With "UPDATE
// asset_resources SET rating = ?" the statement has five placeholders, bound in this order: value,
// revision clock, actor, time, id. It does not test deleted_hlc, so the check for a live row is
// left to on_live_resource.
sqlite::Result<void> update_resource_column(sqlite::Connection& conn, std::string_view sql_head,
                                            const auto& value, int64_t resource_id) {
  const Revision rev = next_revision();
  const auto now = static_cast<int64_t>(util::now_ms());
  std::string sql(sql_head);
  sql += ", revision_hlc = ?, revision_actor_id = ?, updated_at_ms = ? WHERE id = ?";
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(value, rev.hlc, rev.actor_id, now, resource_id); !b) return b;
  return stmt->run();
}

}  // namespace

// A row counts as live while deleted_hlc is NULL. An unknown id and a tombstoned one therefore
// give the same InvalidParam error, while statement failures are mapped to database errors.
// Running it on the connection that will do the write keeps check and write in one transaction.
Answer<void> ensure_resource_exists(sqlite::Connection& conn, int64_t resource_id) {
  auto stmt = conn.prepare("SELECT id FROM asset_resources WHERE id = ? AND deleted_hlc IS NULL");
  if (!stmt) return std::unexpected(app_file::database_error_to_api(stmt.error()));
  if (auto b = stmt->bind_all(resource_id); !b) return std::unexpected(app_file::database_error_to_api(b.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(app_file::database_error_to_api(row.error()));
  if (!*row) return std::unexpected(app_file::file_error(ErrorCode::InvalidParam, "resource not found"));
  return {};
}

// Returns the title as normalised and written, which may differ from the argument, so a caller can
// show the stored value without another read.
Answer<std::optional<std::string>> set_resource_title(Database& db, int64_t resource_id,
                                                      std::optional<std::string_view> title) {
  std::optional<std::string> stored = util::normalize_optional_text(title);
  return on_live_resource<std::optional<std::string>>(
      db, resource_id, [&](sqlite::Connection& conn) -> sqlite::Result<std::optional<std::string>> {
        if (auto r = update_resource_column(conn, "UPDATE asset_resources SET title = ?", stored, resource_id); !r) {
          return std::unexpected(r.error());
        }
        return stored;
      });
}

Answer<int64_t> set_resource_rating(Database& db, int64_t resource_id, int64_t rating) {
  // Clamped before the transaction, so an out-of-range rating is adjusted rather than refused, and
  // the caller gets back the adjusted number.
  const int64_t stored = clamp_rating(rating);
  return on_live_resource<int64_t>(db, resource_id, [&](sqlite::Connection& conn) -> sqlite::Result<int64_t> {
    if (auto r = update_resource_column(conn, "UPDATE asset_resources SET rating = ?", stored, resource_id); !r) {
      return std::unexpected(r.error());
    }
    return stored;
  });
}

// Returns one tag per row found, not one per id: unknown ids add nothing, an id repeated within a
// chunk counts once, and no order is promised, so results cannot be paired with `ids` by position.
// Tombstoned and trashed assets are included, since the query does not filter them. Empty input
// runs no query and gives an empty list.
sqlite::Result<std::vector<std::vector<uint8_t>>> list_item_scope_tags(sqlite::Connection& conn,
                                                                       std::span<const int64_t> ids) {
  constexpr size_t kChunk = 500;
  std::vector<std::vector<uint8_t>> out;
  // Keeps each IN list to at most 500 ids; 1200 ids become queries of 500, 500 and 200. The min
  // stops the last subspan from running past the end.
  for (size_t at = 0; at < ids.size(); at += kChunk) {
    const auto chunk = ids.subspan(at, std::min(kChunk, ids.size() - at));
    QueryBuilder q("SELECT scope_tag FROM assets WHERE id IN (");
    q.push_ids(chunk);
    q.push(")");
    auto stmt = q.prepare(conn);
    if (!stmt) return std::unexpected(stmt.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      const auto tag = stmt->column_blob(0);
      // The bytes are copied because SQLite may reuse the column's memory at the next step.
      out.emplace_back(tag.begin(), tag.end());
    }
  }
  return out;
}

ApiError item_not_found_error() { return app_file::file_error(ErrorCode::InvalidParam, "item not found"); }

// Lists other items that could be merged with `item_id`, applying the same limits as
// merge_media_items: same scope tag, same library, nothing trashed. A trashed item gets an empty
// list rather than an error. The optional query narrows the list by title or file name, and a
// blank one is treated as absent.
std::expected<std::vector<MediaItem>, ApiError> list_media_merge_candidates(Database& db, int64_t item_id,
                                                                            std::optional<std::string_view> query,
                                                                            int64_t limit) {
  std::optional<ApiError> refused;
  auto r = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::vector<MediaItem>> {
    // The item as stored, whatever library or vault it belongs to; failing to load it (an
    // unknown or tombstoned id) is the answer.
    auto item = get_media_item(conn, item_id);
    if (!item) return std::unexpected(item.error());
    if (item->is_deleted) return std::vector<MediaItem>{};
    const int64_t ids[] = {item_id};
    auto tags = list_item_scope_tags(conn, ids);
    if (!tags) return std::unexpected(tags.error());
    if (tags->empty()) {
      refused = item_not_found_error();
      return std::vector<MediaItem>{};
    }

    std::optional<std::string> pattern;
    if (query) {
      // For example, "  Beach " is trimmed and lowered to the pattern "%beach%", which matches
      // anywhere in the text.
      const std::string_view text = util::trim(*query);
      if (!text.empty()) pattern = "%" + unicode_lower(text) + "%";
    }
    QueryBuilder q(push_media_projection());
    // The projection can yield a row with no location, and the test on l.id leaves out such items,
    // which have no file to show.
    q.push(" WHERE a.deleted_hlc IS NULL AND a.trashed_at_ms IS NULL AND l.id IS NOT NULL");
    q.push(" AND a.id <> ?").bind_int(item_id);
    q.push(" AND a.scope_tag = ?").bind_blob(tags->front());
    q.push(" AND a.library_id = (SELECT h.library_id FROM assets h WHERE h.id = ?").bind_int(item_id).push(")");
    // Title and file name are joined into one string, so either can match. COALESCE is needed
    // because NULL || text is NULL in SQL, which would drop untitled items from the results.
    if (pattern) q.push(" AND lower(COALESCE(a.title, '') || ' ' || l.file_name) LIKE ?").bind_text(*pattern);
    // A limit of zero or less becomes 1, and a large one is cut to kMaxMergeCandidates.
    q.push(" ORDER BY l.file_name LIMIT ?").bind_int(std::clamp<int64_t>(limit, 1, kMaxMergeCandidates));

    auto stmt = q.prepare(conn);
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<MediaItem> out;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return out;
      auto candidate = decode_media_item_row(*stmt);
      if (!candidate) return std::unexpected(candidate.error());
      out.push_back(std::move(*candidate));
    }
  });
  if (refused) return std::unexpected(*refused);
  if (!r) return std::unexpected(app_file::database_error_to_api(r.error()));
  return std::move(*r);
}

using app_file::FileUtilError;

namespace {

// The item's primary when it has no live copy (a file-less placeholder), or none.
sqlite::Result<std::optional<int64_t>> placeholder_primary(sqlite::Connection& conn, int64_t item_id) {
  auto stmt = conn.prepare(
      "SELECT r.id FROM asset_resources r JOIN assets a ON a.master_resource_id = r.id WHERE a.id = ? AND "
      "r.deleted_hlc IS NULL AND NOT EXISTS (SELECT 1 FROM locations l WHERE l.resource_id = r.id AND l.deleted_hlc IS "
      "NULL)");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, item_id); !b) return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<int64_t>();
  return std::optional<int64_t>(stmt->column_int(0));
}

// EXISTS yields a single row holding 0 or 1, so the answer is in the column's value, not in
// whether a row came back.
sqlite::Result<bool> host_has_poster(sqlite::Connection& conn, int64_t host_id) {
  auto stmt = conn.prepare("SELECT EXISTS (SELECT 1 FROM asset_resources WHERE asset_id = ? AND role = " +
                           std::to_string(ResourceRole::kPoster) + " AND deleted_hlc IS NULL)");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, host_id); !b) return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  return *row && stmt->column_int(0) != 0;
}

// The title an item takes from a departed file: the name's stem, or the whole name without one.
std::string title_from_file_name(const std::string& file_name) {
  const std::string stem = std::filesystem::path(file_name).filename().stem().string();
  return stem.empty() ? file_name : stem;
}

bool is_blank(const std::optional<std::string>& text) { return !text || util::is_blank(*text); }

int64_t now() { return static_cast<int64_t>(util::now_ms()); }

}  // namespace

// Gathers what a removal needs and refuses it for an unknown resource, a trashed item, or a
// primary that is only a placeholder. The returned item is a snapshot from before the change;
// split_media_resource later uses its parent_id to work out how folder counts move.
SvcResult<ResourceRemovalContext> load_resource_for_removal(sqlite::Connection& conn, int64_t resource_id) {
  auto host = get_resource_host(conn, resource_id);
  if (!host) return std::unexpected(FileUtilError::db(host.error()));
  if (!*host) return std::unexpected(refusal("resource not found"));
  auto item = get_media_item(conn, (*host)->asset_id);
  if (!item) return std::unexpected(FileUtilError::db(item.error()));
  if (item->is_deleted) return std::unexpected(refusal("items in the trash cannot change their resources"));
  // Only a primary can be the placeholder this lookup finds, so the query is skipped for other
  // resources.
  if ((*host)->is_primary) {
    auto empty = placeholder_primary(conn, (*host)->asset_id);
    if (!empty) return std::unexpected(FileUtilError::db(empty.error()));
    if (*empty && **empty == resource_id) return std::unexpected(refusal("this item has no file to remove"));
  }
  return ResourceRemovalContext{(*host)->asset_id, (*host)->is_primary, std::move(*item)};
}

// Points the item at the resource, then stamps the resource row with the same revision, so both
// rows record the change. These are two separate writes, so call it inside a transaction to keep
// them together.
sqlite::Result<void> promote_primary_resource(sqlite::Connection& conn, int64_t item_id, int64_t resource_id,
                                              const Revision& rev, int64_t now_ms) {
  if (auto m = set_asset_master_resource(conn, item_id, resource_id, rev, now_ms); !m) return std::unexpected(m.error());
  auto stmt = conn.prepare(
      "UPDATE asset_resources SET revision_hlc = ?, revision_actor_id = ?, updated_at_ms = ? WHERE id = ? AND "
      "deleted_hlc IS NULL");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(rev.hlc, rev.actor_id, now_ms, resource_id); !b) return b;
  return stmt->run();
}

// Finds a new primary for an item whose primary is about to leave. Another presentable resource is
// promoted if there is one; otherwise a placeholder resource is inserted and promoted, so the item
// still has a primary. It reads the file type and name from the leaving resource's row, so call it
// before that row is moved.
SvcResult<void> reassign_primary_after_removal(sqlite::Connection& conn, int64_t item_id, int64_t leaving_resource_id,
                                               const Revision& rev, int64_t now_ms) {
  auto fallback = find_fallback_presentable_resource(conn, item_id, leaving_resource_id);
  if (!fallback) return std::unexpected(FileUtilError::db(fallback.error()));
  if (*fallback) return from_db(promote_primary_resource(conn, item_id, **fallback, rev, now_ms));

  auto scope_stmt = conn.prepare("SELECT scope_tag FROM assets WHERE id = ? AND deleted_hlc IS NULL");
  if (!scope_stmt) return std::unexpected(FileUtilError::db(scope_stmt.error()));
  KZ_TRY_DB(scope_stmt->bind(1, item_id));
  auto row = scope_stmt->step();
  if (!row) return std::unexpected(FileUtilError::db(row.error()));
  if (!*row) return std::unexpected(refusal("item not found"));
  ScopeTag scope{};
  const auto blob = scope_stmt->column_blob(0);
  // The copy length is the smaller of the two sizes, so neither the blob nor the fixed-size tag is
  // overrun.
  std::copy_n(blob.begin(), std::min(blob.size(), scope.size()), scope.begin());

  // The placeholder takes over the departing file's type: the resource's own if set, else that of
  // its content, else 0. The LEFT JOIN keeps the row when the resource has no content.
  auto type_stmt = conn.prepare(
      "SELECT COALESCE(r.file_type, c.file_type) FROM asset_resources r LEFT JOIN contents c ON c.id = r.content_id "
      "WHERE r.id = ?");
  if (!type_stmt) return std::unexpected(FileUtilError::db(type_stmt.error()));
  KZ_TRY_DB(type_stmt->bind(1, leaving_resource_id));
  auto type_row = type_stmt->step();
  if (!type_row) return std::unexpected(FileUtilError::db(type_row.error()));
  const int64_t file_type = *type_row ? type_stmt->column_optional_int(0).value_or(0) : 0;

  auto placeholder = insert_resource(conn, item_id, scope, file_type, rev, now_ms);
  if (!placeholder) return std::unexpected(FileUtilError::db(placeholder.error()));

  auto name_stmt = conn.prepare("SELECT file_name FROM asset_resources WHERE id = ?");
  if (!name_stmt) return std::unexpected(FileUtilError::db(name_stmt.error()));
  KZ_TRY_DB(name_stmt->bind(1, leaving_resource_id));
  auto name_row = name_stmt->step();
  if (!name_row) return std::unexpected(FileUtilError::db(name_row.error()));
  const auto file_name = *name_row ? name_stmt->column_optional_text(0) : std::nullopt;
  // Ends the read on asset_resources before the writes that follow.
  name_stmt->reset();
  if (file_name && !file_name->empty()) {
    // The item keeps the departed file's name, unless the user gave it a title.
    auto title = conn.prepare(
        "UPDATE assets SET title = ?, revision_hlc = ?, revision_actor_id = ?, updated_at_ms = ? WHERE id = ? AND "
        "(title IS NULL OR trim(title) = '')");
    if (!title) return std::unexpected(FileUtilError::db(title.error()));
    KZ_TRY_DB(title->bind_all(title_from_file_name(*file_name), rev.hlc, rev.actor_id, now_ms, item_id));
    KZ_TRY_DB(title->run());
  }
  return from_db(promote_primary_resource(conn, item_id, *placeholder, rev, now_ms));
}

// Moves one item between folder counts. From folder 3 to 7 the deltas are (3, -1) and (7, +1);
// from no folder to 7 only the +1 is sent. Equal values, including two empty ones, change nothing.
sqlite::Result<void> shift_folder_item_count(sqlite::Connection& conn, std::optional<int64_t> old_folder,
                                             std::optional<int64_t> new_folder) {
  if (old_folder == new_folder) return {};
  std::vector<std::pair<int64_t, int64_t>> deltas;
  if (old_folder) deltas.emplace_back(*old_folder, -1);
  if (new_folder) deltas.emplace_back(*new_folder, 1);
  return adjust_folder_item_count(conn, deltas);
}

SvcResult<void> shift_folder_item_count(Database& db, std::optional<int64_t> old_folder,
                                        std::optional<int64_t> new_folder) {
  return from_db(db.with_connection(
      [&](sqlite::Connection& conn) { return shift_folder_item_count(conn, old_folder, new_folder); }));
}

// Replaces a placeholder primary once the item has a resource that can be shown. The substitute is
// looked up before anything is written: with none found, the placeholder stays and the item keeps
// its primary. Between the tombstone and the promotion the item points at a dead resource, so both
// must share a transaction.
sqlite::Result<void> drop_placeholder_primary(sqlite::Connection& conn, int64_t item_id, const Revision& rev,
                                              int64_t now_ms) {
  auto empty = placeholder_primary(conn, item_id);
  if (!empty) return std::unexpected(empty.error());
  if (!*empty) return {};
  auto found = find_fallback_presentable_resource(conn, item_id, **empty);
  if (!found) return std::unexpected(found.error());
  if (!*found) return {};
  if (auto t = tombstone_resource(conn, **empty, rev, now_ms); !t) return t;
  return promote_primary_resource(conn, item_id, **found, rev, now_ms);
}

// Changes a resource's role and returns the item as read back after the commit, passed through
// `refresh` when one is supplied. The primary may only take a role that can represent the item,
// since it is what the item displays. The primary itself does not change here, so folder counts
// are left alone.
SvcResult<MediaItem> update_media_resource_role(Database& db, int64_t resource_id, std::string_view role_name,
                                                const ThumbnailRefresh& refresh) {
  const auto role = ResourceRole::from_name(role_name);
  if (!role) return std::unexpected(refusal("unknown role"));
  auto host = db.with_connection([&](sqlite::Connection& c) { return get_resource_host(c, resource_id); });
  if (!host) return std::unexpected(FileUtilError::db(host.error()));
  if (!*host) return std::unexpected(refusal("resource not found"));
  if ((*host)->is_primary && !role_can_represent_item(*role)) {
    return std::unexpected(refusal("the displayed format cannot become an attachment"));
  }
  const int64_t item_id = (*host)->asset_id;
  const Revision rev = next_revision();
  const int64_t at = now();
  KZ_TRY_SVC(service_transaction(db, [&](sqlite::Connection& conn) -> SvcResult<void> {
    // Runs before the new role is written, so the demotion cannot undo the role this resource is
    // about to get.
    if (role->kind() == ResourceRole::Kind::Poster) KZ_TRY_DB(demote_asset_role(conn, item_id, rev, at));
    auto stmt = conn.prepare(
        "UPDATE asset_resources SET role = ?, revision_hlc = ?, revision_actor_id = ?, updated_at_ms = ? WHERE id = ?");
    if (!stmt) return std::unexpected(FileUtilError::db(stmt.error()));
    KZ_TRY_DB(stmt->bind_all(role->stored(), rev.hlc, rev.actor_id, at, resource_id));
    return from_db(stmt->run());
  }));
  auto item = get_media_item(db, item_id);
  if (!item) return std::unexpected(FileUtilError::db(item.error()));
  return refresh ? refresh(*item, *role) : *item;
}

// Makes an existing resource the item's primary. If it already is, the item is returned with no
// write and no new revision. Otherwise the item is read before and after the transaction, because
// a different primary can place it in a different folder, and the count has to follow.
SvcResult<MediaItem> set_primary_media_resource(Database& db, int64_t resource_id) {
  auto host = db.with_connection([&](sqlite::Connection& c) { return get_resource_host(c, resource_id); });
  if (!host) return std::unexpected(FileUtilError::db(host.error()));
  if (!*host) return std::unexpected(refusal("resource not found"));
  const int64_t item_id = (*host)->asset_id;
  if ((*host)->is_primary) return from_db(get_media_item(db, item_id));
  auto role = db.with_connection([&](sqlite::Connection& c) { return get_resource_role(c, resource_id); });
  if (!role) return std::unexpected(FileUtilError::db(role.error()));
  if (!*role || !role_can_represent_item(**role)) return std::unexpected(refusal("this format cannot represent the item"));
  auto before = get_media_item(db, item_id);
  if (!before) return std::unexpected(FileUtilError::db(before.error()));
  const Revision rev = next_revision();
  const int64_t at = now();
  KZ_TRY_DB(db.transaction(
      [&](sqlite::Connection& conn) { return promote_primary_resource(conn, item_id, resource_id, rev, at); }));
  auto after = get_media_item(db, item_id);
  if (!after) return std::unexpected(FileUtilError::db(after.error()));
  KZ_TRY_SVC(shift_folder_item_count(db, before->parent_id, after->parent_id));
  return *after;
}

// ---- Merging and splitting -----------------------------------------------------------------

SvcResult<MediaItem> merge_media_items(Database& db, std::span<const int64_t> media_ids) {
  // Removes duplicates but keeps the order of the request: 5, 5, 7 becomes 5, 7, while 5, 5 leaves
  // one id and is refused. Without this, the size comparison below could not tell a repeated id
  // from a missing item.
  std::vector<int64_t> ids;
  for (const int64_t id : media_ids) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  if (ids.size() < 2) return std::unexpected(refusal("merging needs at least two items"));
  auto items = get_media_items(db, ids);
  if (!items) return std::unexpected(FileUtilError::db(items.error()));
  if (items->size() < ids.size()) return std::unexpected(refusal("some items could not be found"));
  for (const auto& m : *items) {
    if (m.is_deleted) return std::unexpected(refusal("items in the trash cannot be merged"));
  }
  auto tags = db.with_connection([&](sqlite::Connection& conn) { return list_item_scope_tags(conn, ids); });
  if (!tags) return std::unexpected(FileUtilError::db(tags.error()));
  for (const auto& t : *tags) {
    if (t != tags->front()) return std::unexpected(refusal("items from different vaults cannot be merged"));
  }
  // COUNT(DISTINCT ...) skips NULLs, so items of a single library give 1, and 2 or more means they
  // are mixed.
  auto libraries = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<int64_t> {
    QueryBuilder q("SELECT COUNT(DISTINCT library_id) FROM assets WHERE id IN (");
    auto stmt = q.push_ids(ids).push(")").prepare(conn);
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    return *row ? stmt->column_int(0) : 0;
  });
  if (!libraries) return std::unexpected(FileUtilError::db(libraries.error()));
  if (*libraries >= 2) return std::unexpected(refusal("items from different libraries cannot be merged"));

  // The oldest item becomes the host, with ties going to the smaller id: ids 9 and 4 created at
  // the same moment give 4. `host` and `others` point into `items`, so that vector must not be
  // changed while they are in use. The host's fields keep their values from before the merge,
  // which the later steps rely on.
  const MediaItem* host = &items->front();
  for (const auto& m : *items) {
    if (m.created_at < host->created_at || (m.created_at == host->created_at && m.id < host->id)) host = &m;
  }
  const int64_t host_id = host->id;
  std::vector<const MediaItem*> others;  // in the order of the request
  for (const int64_t id : ids) {
    if (id == host_id) continue;
    for (const auto& m : *items) {
      if (m.id == id) others.push_back(&m);
    }
  }
  const Revision rev = next_revision();
  const int64_t at = now();
  KZ_TRY_SVC(service_transaction(db, [&](sqlite::Connection& conn) -> SvcResult<void> {
    for (const MediaItem* other : others) {
      // Asked again on each pass because an earlier item may have brought a poster along. If the
      // host has none and two others each have one, the first keeps its role and the second is
      // demoted before its resources move in.
      auto has_poster = host_has_poster(conn, host_id);
      if (!has_poster) return std::unexpected(FileUtilError::db(has_poster.error()));
      if (*has_poster) KZ_TRY_DB(demote_asset_role(conn, other->id, rev, at));
      KZ_TRY_DB(move_all_resources_to_asset(conn, other->id, host_id, rev, at));
      KZ_TRY_DB(copy_asset_tags_to_host(conn, host_id, other->id, rev, at));
      KZ_TRY_DB(repoint_collection_items(conn, host_id, other->id, rev, at));
      KZ_TRY_DB(touch_asset_revision(conn, host_id, rev, at));
      // Comes last in the pass, after the resources, tags and collection entries have been carried
      // over to the host.
      KZ_TRY_DB(tombstone_asset(conn, other->id, rev, at));
    }
    // The host's own title wins; a blank one is filled from the first other item, in request
    // order, that has one. The description follows the same rule on its own, so the two may come
    // from different items.
    if (is_blank(host->title)) {
      for (const MediaItem* other : others) {
        if (!is_blank(other->title)) {
          KZ_TRY_DB(update_asset_title(conn, host_id, other->title, rev, at));
          break;
        }
      }
    }
    if (is_blank(host->description)) {
      for (const MediaItem* other : others) {
        if (!is_blank(other->description)) {
          KZ_TRY_DB(update_asset_description(conn, host_id, other->description, rev, at));
          break;
        }
      }
    }
    // The merged item takes the highest rating: a host at 2 merged with items at 5 and 3 ends at
    // 5. Nothing is written when the host already has the highest.
    int64_t best = host->rating;
    for (const auto& m : *items) best = std::max(best, m.rating);
    if (best > host->rating) KZ_TRY_DB(update_asset_rating(conn, host_id, best, rev, at));
    // Must follow the moves, since a host that held only a placeholder may just have received a
    // real file to show.
    return from_db(drop_placeholder_primary(conn, host_id, rev, at));
  }));
  // The absorbed items leave their folders. Two of them from the same folder give two entries of
  // -1, and items without a folder are skipped.
  std::vector<std::pair<int64_t, int64_t>> lowered;
  for (const auto& m : *items) {
    if (m.id != host_id && m.parent_id) lowered.emplace_back(*m.parent_id, -1);
  }
  KZ_TRY_DB(db.with_connection([&](sqlite::Connection& conn) { return adjust_folder_item_count(conn, lowered); }));
  auto after = get_media_item(db, host_id);
  if (!after) return std::unexpected(FileUtilError::db(after.error()));
  // Dropping the host's placeholder can change its folder; when the folder is the same as before,
  // this does nothing.
  KZ_TRY_SVC(shift_folder_item_count(db, host->parent_id, after->parent_id));
  return *after;
}

// Turns a resource into an item of its own and returns the new id. Library, scope tag, visibility
// and dates are copied from the host, while title and rating come from the resource. With
// `remember_origin` the host's uuid is also kept in detached_from_uuid. It makes several dependent
// writes, so run it inside a transaction, with `ctx` loaded for this same resource.
SvcResult<int64_t> detach_resource_into_new_item(sqlite::Connection& conn, const ResourceRemovalContext& ctx,
                                                 int64_t resource_id, bool remember_origin, const Revision& rev,
                                                 int64_t now_ms) {
  // The host gets its new primary first, while the leaving resource still belongs to it.
  if (ctx.is_primary) KZ_TRY_SVC(reassign_primary_after_removal(conn, ctx.item_id, resource_id, rev, now_ms));
  auto insert = conn.prepare(
      remember_origin
          ? "INSERT INTO assets (uuid, library_id, scope_tag, title, rating, visibility, captured_at_ms, "
            "imported_at_ms, detached_from_uuid, revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) "
            "SELECT ?, a.library_id, a.scope_tag, r.title, r.rating, a.visibility, a.captured_at_ms, "
            "a.imported_at_ms, a.uuid, ?, ?, ?, ? FROM assets a JOIN asset_resources r ON r.id = ? WHERE a.id = ? "
            "RETURNING id"
          : "INSERT INTO assets (uuid, library_id, scope_tag, title, rating, visibility, captured_at_ms, "
            "imported_at_ms, revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) SELECT ?, a.library_id, "
            "a.scope_tag, r.title, r.rating, a.visibility, a.captured_at_ms, a.imported_at_ms, ?, ?, ?, ? FROM "
            "assets a JOIN asset_resources r ON r.id = ? WHERE a.id = ? RETURNING id");
  if (!insert) return std::unexpected(FileUtilError::db(insert.error()));
  // Both variants of the statement have the same seven placeholders in the same order, so one bind
  // serves either. `now_ms` appears twice, for the created and updated times.
  KZ_TRY_DB(insert->bind_all(util::new_uuid(), rev.hlc, rev.actor_id, now_ms, now_ms, resource_id, ctx.item_id));
  auto id = dao::single_int(*insert);
  if (!id) return std::unexpected(FileUtilError::db(id.error()));
  KZ_TRY_DB(move_resource_to_asset(conn, resource_id, *id, rev, now_ms));
  KZ_TRY_DB(promote_primary_resource(conn, *id, resource_id, rev, now_ms));
  return *id;
}

// Splits a resource off as a separate item that also receives the host's tags, and returns the new
// item. Being removable is not enough: the resource's role must also be able to represent an item,
// because it becomes the new item's primary.
SvcResult<MediaItem> split_media_resource(Database& db, int64_t resource_id) {
  auto ctx = service_connection(db, [&](sqlite::Connection& c) { return load_resource_for_removal(c, resource_id); });
  if (!ctx) return std::unexpected(ctx.error());
  auto role = db.with_connection([&](sqlite::Connection& c) { return get_resource_role(c, resource_id); });
  if (!role) return std::unexpected(FileUtilError::db(role.error()));
  if (!*role || !role_can_represent_item(**role)) return std::unexpected(refusal("this format cannot stand on its own"));
  const int64_t host_id = ctx->item_id;
  const Revision rev = next_revision();
  const int64_t at = now();
  int64_t new_id = 0;
  KZ_TRY_SVC(service_transaction(db, [&](sqlite::Connection& conn) -> SvcResult<void> {
    auto id = detach_resource_into_new_item(conn, *ctx, resource_id, false, rev, at);
    if (!id) return std::unexpected(id.error());
    new_id = *id;
    // The copies are new rows, so each gets its own uuid of 16 random bytes written as 32
    // lowercase hex digits. They refer to the same tag_id as the originals, and tombstoned tags
    // are not carried over.
    auto tags = conn.prepare(
        "INSERT INTO asset_tags (uuid, scope_tag, asset_id, tag_id, revision_hlc, revision_actor_id, created_at_ms, "
        "updated_at_ms) SELECT lower(hex(randomblob(16))), scope_tag, ?, tag_id, ?, ?, ?, ? FROM asset_tags WHERE "
        "asset_id = ? AND deleted_hlc IS NULL");
    if (!tags) return std::unexpected(FileUtilError::db(tags.error()));
    KZ_TRY_DB(tags->bind_all(new_id, rev.hlc, rev.actor_id, at, at, host_id));
    return from_db(tags->run());
  }));
  auto created = get_media_item(db, new_id);
  if (!created) return std::unexpected(FileUtilError::db(created.error()));
  // The new item adds one to its folder, and the host is then shifted separately, since losing its
  // primary may have moved it. If the split file was in folder 3 and the host falls back to one in
  // folder 8, folder 3 gets +1 and -1, and folder 8 gets +1.
  if (created->parent_id) {
    const std::pair<int64_t, int64_t> raise[] = {{*created->parent_id, 1}};
    KZ_TRY_DB(db.with_connection([&](sqlite::Connection& conn) { return adjust_folder_item_count(conn, raise); }));
  }
  auto host_after = get_media_item(db, host_id);
  if (!host_after) return std::unexpected(FileUtilError::db(host_after.error()));
  KZ_TRY_SVC(shift_folder_item_count(db, ctx->item.parent_id, host_after->parent_id));
  return *created;
}

}  // namespace kz::media_lib
