#include "media_lib/media/media_resource_service.hpp"

#include <algorithm>

#include "media_lib/media/media_filter.hpp"
#include "media_lib/media/row_reader.hpp"
#include "media_lib/query_builder.hpp"
#include "media_lib/sync/revision.hpp"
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
  std::optional<ApiError> refused;
  auto r = db.transaction([&](sqlite::Connection& conn) -> sqlite::Result<T> {
    if (auto live = ensure_resource_exists(conn, resource_id); !live) {
      refused = live.error();
      return std::unexpected(sqlite::Error{1, 1, live.error().message});  // rolls back, nothing written
    }
    return f(conn);
  });
  if (refused) return std::unexpected(*refused);
  if (!r) return std::unexpected(app_file::database_error_to_api(r.error()));
  return std::move(*r);
}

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

Answer<void> ensure_resource_exists(sqlite::Connection& conn, int64_t resource_id) {
  auto stmt = conn.prepare("SELECT id FROM asset_resources WHERE id = ? AND deleted_hlc IS NULL");
  if (!stmt) return std::unexpected(app_file::database_error_to_api(stmt.error()));
  if (auto b = stmt->bind_all(resource_id); !b) return std::unexpected(app_file::database_error_to_api(b.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(app_file::database_error_to_api(row.error()));
  if (!*row) return std::unexpected(app_file::file_error(ErrorCode::InvalidParam, "resource not found"));
  return {};
}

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
  const int64_t stored = clamp_rating(rating);
  return on_live_resource<int64_t>(db, resource_id, [&](sqlite::Connection& conn) -> sqlite::Result<int64_t> {
    if (auto r = update_resource_column(conn, "UPDATE asset_resources SET rating = ?", stored, resource_id); !r) {
      return std::unexpected(r.error());
    }
    return stored;
  });
}

sqlite::Result<std::vector<std::vector<uint8_t>>> list_item_scope_tags(sqlite::Connection& conn,
                                                                       std::span<const int64_t> ids) {
  constexpr size_t kChunk = 500;
  std::vector<std::vector<uint8_t>> out;
  for (size_t at = 0; at < ids.size(); at += kChunk) {
    const auto chunk = ids.subspan(at, std::min(kChunk, ids.size() - at));
    QueryBuilder q("SELECT scope_tag FROM assets WHERE id IN (");
    for (size_t i = 0; i < chunk.size(); ++i) q.push(i ? ", ?" : "?").bind_int(chunk[i]);
    q.push(")");
    auto stmt = q.prepare(conn);
    if (!stmt) return std::unexpected(stmt.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      const auto tag = stmt->column_blob(0);
      out.emplace_back(tag.begin(), tag.end());
    }
  }
  return out;
}

sqlite::Result<bool> item_within_reach(sqlite::Connection& conn, int64_t item_id, const ItemReach& reach) {
  QueryBuilder q("SELECT 1 FROM assets a WHERE a.id = ?");
  q.bind_int(item_id);
  q.push(" AND a.deleted_hlc IS NULL");
  push_library_filter(reach.library_id, q, "a.");
  push_vault_scope_filter(reach.vault, q, "a.");
  auto stmt = q.prepare(conn);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  return *row;
}

ApiError item_not_found_error() { return app_file::file_error(ErrorCode::InvalidParam, "item not found"); }

std::expected<std::vector<MediaItem>, ApiError> list_media_merge_candidates(Database& db, int64_t item_id,
                                                                            std::optional<std::string_view> query,
                                                                            int64_t limit, const ItemReach& reach) {
  std::optional<ApiError> refused;
  auto r = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::vector<MediaItem>> {
    auto reachable = item_within_reach(conn, item_id, reach);
    if (!reachable) return std::unexpected(reachable.error());
    if (!*reachable) {
      refused = item_not_found_error();
      return std::vector<MediaItem>{};
    }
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
      const std::string_view text = util::trim(*query);
      if (!text.empty()) pattern = "%" + unicode_lower(text) + "%";
    }
    QueryBuilder q(push_media_projection());
    q.push(" WHERE a.deleted_hlc IS NULL AND a.trashed_at_ms IS NULL AND l.id IS NOT NULL");
    q.push(" AND a.id <> ?").bind_int(item_id);
    q.push(" AND a.scope_tag = ?").bind_blob(tags->front());
    q.push(" AND a.library_id = (SELECT h.library_id FROM assets h WHERE h.id = ?").bind_int(item_id).push(")");
    if (pattern) q.push(" AND lower(COALESCE(a.title, '') || ' ' || l.file_name) LIKE ?").bind_text(*pattern);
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

}  // namespace kz::media_lib
