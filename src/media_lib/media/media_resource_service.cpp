#include "media_lib/media/media_resource_service.hpp"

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

}  // namespace kz::media_lib
