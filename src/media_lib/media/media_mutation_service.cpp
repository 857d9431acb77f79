/*
 * Applies a user's changes to single items, creates items that have no file and lists the trash.
 * Title, description and rating edits share one helper that updates by id and reloads the item,
 * while a visibility change first checks that the caller may see the item and then writes under
 * the same vault condition. Each change takes one revision and one clock reading before its write
 * begins, and every row it stamps carries that same pair. The trash list only fills in a page
 * request and hands it to the shared listing query.
 */
#include "media_lib/media/media_mutation_service.hpp"

#include <limits>

#include "media_lib/media/dao/asset_dao.hpp"
#include "media_lib/media/dao/resource_dao.hpp"
#include "media_lib/media/media_resource_service.hpp"
#include "media_lib/media/row_reader.hpp"
#include "media_lib/playback/playback_dao.hpp"
#include "media_lib/query_builder.hpp"
#include "media_lib/sync/revision.hpp"
#include "observability/span.hpp"
#include "util-common/id.hpp"
#include "util-common/text.hpp"
#include "util-common/time.hpp"

namespace kz::media_lib {

using app_file::ApiError;
using app_file::ErrorCode;

namespace {

constexpr std::string_view kTarget = "kelmo_zib_lib::media::media_mutation_service";

int64_t mutation_wall_now() { return static_cast<int64_t>(util::now_ms()); }

// Absent text becomes the variant's empty alternative rather than a zero-length string, so the two
// stay distinct when bound.
QueryBuilder::Value optional_text_value(const std::optional<std::string>& text) {
  if (!text) return std::monostate{};
  return *text;
}

// "UPDATE assets SET <column> = ?, <stamp> WHERE id = ?" on a live item the caller may see;
// answers the row-not-found failure when no such row was changed.
sqlite::Result<void> update_item_column(sqlite::Connection& conn, int64_t asset_id, std::string_view column,
                                        QueryBuilder::Value value, const VaultFilter& vault, const Revision& rev,
                                        int64_t now_ms) {
  QueryBuilder q("UPDATE assets SET ");
  // The column name is spliced into the statement as it stands, so it must be a literal from the
  // code and not text from a user.
  q.push(column).push(" = ?, revision_hlc = ?, revision_actor_id = ?, updated_at_ms = ? WHERE id = ?");
  q.bind(std::move(value)).bind_text(rev.hlc).bind_text(rev.actor_id).bind_int(now_ms).bind_int(asset_id);
  q.push(" AND deleted_hlc IS NULL");
  // Comes after the five values are bound, because binds follow the order of the placeholders and
  // this call may extend the statement.
  push_vault_scope_filter(vault, q, "");
  auto stmt = q.prepare(conn);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->run(); !r) return r;
  // SQLite counts a matched row even when the new value equals the old one, so zero means that the
  // id, the tombstone check or the vault condition ruled the row out.
  if (conn.changes() == 0) return std::unexpected(row_not_found());
  return {};
}

// One text or number of the item, keyed on the id alone: the item's library, vault and trash
// state are not consulted, a tombstoned row with that id is changed too and an unknown id
// changes nothing. The answer is the item as loaded afterwards, so an id without a live item
// answers the row-not-found failure.
sqlite::Result<MediaItem> edit_item(Database& db, int64_t asset_id, std::string_view column,
                                    QueryBuilder::Value value) {
  const Revision rev = next_revision();
  const int64_t now = mutation_wall_now();
  return db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<MediaItem> {
    QueryBuilder q("UPDATE assets SET ");
    q.push(column).push(" = ?, revision_hlc = ?, revision_actor_id = ?, updated_at_ms = ? WHERE id = ?");
    q.bind(std::move(value)).bind_text(rev.hlc).bind_text(rev.actor_id).bind_int(now).bind_int(asset_id);
    auto stmt = q.prepare(conn);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto r = stmt->run(); !r) return std::unexpected(r.error());
    return get_media_item(conn, asset_id);
  });
}

// The live item when the caller may see it; row-not-found otherwise.
sqlite::Result<MediaItem> load_visible_item(Database& db, int64_t asset_id, const VaultFilter& vault) {
  return db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<MediaItem> {
    // Loading an item takes only its id, so the tombstone and vault conditions are tested by this
    // probe first and the item is loaded only once a row came back.
    QueryBuilder q("SELECT 1 FROM assets WHERE id = ? AND deleted_hlc IS NULL");
    q.bind_int(asset_id);
    push_vault_scope_filter(vault, q, "");
    auto stmt = q.prepare(conn);
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(row_not_found());
    return get_media_item(conn, asset_id);
  });
}

}  // namespace

sqlite::Result<MediaItem> rename_media(Database& db, int64_t asset_id, std::optional<std::string_view> title) {
  return edit_item(db, asset_id, "title", optional_text_value(util::normalize_optional_text(title)));
}

sqlite::Result<MediaItem> update_media_description(Database& db, int64_t asset_id,
                                                   std::optional<std::string_view> description) {
  return edit_item(db, asset_id, "description", optional_text_value(util::normalize_optional_text(description)));
}

sqlite::Result<MediaItem> update_media_rating(Database& db, int64_t asset_id, int64_t rating) {
  // A rating of 130 is stored as 100 and one of -5 as 0; an out-of-range number is not refused.
  return edit_item(db, asset_id, "rating", clamp_rating(rating));
}

sqlite::Result<MediaItem> update_media_privacy(Database& db, int64_t asset_id, bool hidden, bool encrypted,
                                               const VaultFilter& vault) {
  // This leaves before the trace id exists, so an id the caller may not see produces no log
  // record. The update below repeats the conditions, since the item can change between this check
  // and the transaction.
  if (auto item = load_visible_item(db, asset_id, vault); !item) return item;
  const std::string trace_id = util::new_uuid_simple();
  const Revision rev = next_revision();
  const int64_t now = mutation_wall_now();
  auto written = db.transaction([&](sqlite::Connection& conn) -> sqlite::Result<void> {
    // The tag summary in media_query_service.cpp counts rows by the literal 'hidden', so both
    // places must keep the same spelling.
    const std::string visibility = hidden ? "hidden" : "visible";
    if (auto w = update_item_column(conn, asset_id, "visibility", visibility, vault, rev, now); !w) return w;
    // A hidden item's viewing time may no longer be kept.
    if (hidden) return forget_playback_position(conn, asset_id);
    return {};
  });
  // The item is read back after the transaction has returned. A failed write and a failed reload
  // end in the same result, so both take the failure branch of the log below.
  sqlite::Result<MediaItem> out =
      written ? get_media_item(db, asset_id) : sqlite::Result<MediaItem>(std::unexpected(written.error()));
  if (out) {
    KZ_EVENT(obs::Level::Info, kTarget, {"trace_id", trace_id}, {"event", "media_privacy_updated"}, {"id", asset_id},
             {"hidden", hidden}, {"encrypted", encrypted}, {"status", "success"});
  } else {
    KZ_EVENT(obs::Level::Error, kTarget, {"trace_id", trace_id}, {"event", "media_privacy_updated"}, {"id", asset_id},
             {"hidden", hidden}, {"encrypted", encrypted}, {"status", "failure"}, {"error", out.error().message});
  }
  return out;
}

std::expected<MediaItem, ApiError> create_manual_media(Database& db, std::string_view library_id,
                                                       std::string_view title, int64_t file_type,
                                                       std::optional<std::string_view> description) {
  // This is a view into the caller's title; it becomes a string of its own only when the title is
  // written.
  const std::string_view name = util::trim(title);
  if (name.empty()) return std::unexpected(app_file::file_error(ErrorCode::InvalidParam, "a manual item needs a name"));
  // Codes 0 to 4 pass, while -1 and 5 are refused. Both refusals come before the transaction, so
  // they write nothing.
  if (file_type < 0 || file_type > kMaxFileTypeCode) {
    return std::unexpected(app_file::file_error(ErrorCode::InvalidParam, "unknown media type"));
  }
  const std::optional<std::string> text = util::normalize_optional_text(description);
  const Revision rev = next_revision();
  const int64_t now = mutation_wall_now();
  const ScopeTag public_scope{};  // a manual item is public, also while a vault is open
  auto id = db.transaction([&](sqlite::Connection& conn) -> sqlite::Result<int64_t> {
    // The order matters: the resource row needs the new asset's id, and the asset can name its
    // primary only once that resource exists. Any failing step ends the sequence with its error.
    auto asset = insert_asset(conn, library_id, public_scope, now, rev, now);
    if (!asset) return asset;
    auto placeholder = insert_resource(conn, *asset, public_scope, file_type, rev, now);
    if (!placeholder) return placeholder;
    // Queries built on master_resource_from_clause join through this link, so an asset without it
    // would be absent from their results.
    if (auto m = set_asset_master_resource(conn, *asset, *placeholder, rev, now); !m) return m;
    if (auto t = update_asset_title(conn, *asset, std::string(name), rev, now); !t) return t;
    // A description that normalises to nothing skips the update and leaves the column as the
    // insert made it.
    if (text) {
      if (auto d = update_asset_description(conn, *asset, text, rev, now); !d) return d;
    }
    return asset;
  });
  if (!id) return std::unexpected(app_file::database_error_to_api(id.error()));
  auto item = get_media_item(db, *id);
  if (!item) return std::unexpected(app_file::database_error_to_api(item.error()));
  return std::move(*item);
}

sqlite::Result<std::vector<MediaItem>> list_trashed_media(Database& db, const VaultFilter& vault,
                                                          std::string_view library_id, bool show_protected_items) {
  // The criteria keep their defaults, so only trash state, protection, vault and library narrow
  // the list. The request goes straight to the listing query and skips the comparison with files
  // on disk that list_medias makes.
  MediaPageRequest request;
  request.filter.deleted_only = true;
  request.filter.show_protected_items = show_protected_items;
  request.filter.vault = vault;
  request.filter.library = LibraryScope{std::string(library_id)};
  request.filter.scope = BrowseScope::everything();
  request.offset = 0;
  // The largest 32-bit value, 2147483647, stands in for no limit, so the trash arrives as one
  // page.
  request.limit = std::numeric_limits<int32_t>::max();
  request.sort = SortField::Imported;
  request.direction = SortDirection::Desc;
  return push_media_order_and_page(db, request);
}

}  // namespace kz::media_lib
