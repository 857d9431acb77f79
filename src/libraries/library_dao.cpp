/*
 * Builds the library list from two queries on one connection and adds the default library between
 * them when the table has no live row for it. list_library_rows takes a connection so that a write
 * transaction can check against the state it is about to change; list_libraries wraps it for plain
 * reads and turns a SQLite error into an API error.
 */
#include "libraries/library_dao.hpp"

#include "media_lib/database.hpp"

namespace kz::libraries {

app_file::ApiError library_database_error(std::string_view text) {
  return app_file::file_error(app_file::ErrorCode::DatabaseError,
                              "Could not update the library list: " + std::string(text));
}

sqlite::Result<std::vector<LibraryRow>> list_library_rows(sqlite::Connection& conn) {
  std::vector<LibraryRow> out;
  bool has_default = false;
  {
    auto stmt = conn.prepare("SELECT id, name, hidden_by, created_at_ms FROM libraries WHERE deleted_hlc IS NULL");
    if (!stmt) return std::unexpected(stmt.error());
    while (true) {
      auto more = stmt->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      // A NULL hidden_by becomes an empty optional, which means the library is not hidden.
      LibraryRow row{stmt->column_string(0), stmt->column_string(1), stmt->column_optional_text(2),
                     stmt->column_int(3)};
      has_default = has_default || row.id == kDefaultLibraryId;
      out.push_back(std::move(row));
    }
  }
  if (!has_default) out.push_back({std::string(kDefaultLibraryId), std::string(kDefaultLibraryName), std::nullopt, 0});
  // A library whose row is tombstoned counts as missing too, so its live items still surface. The
  // oldest item supplies the creation time: items made at 500 and 300 under one id give a single
  // entry with 300.
  auto orphans = conn.prepare(
      "SELECT a.library_id, MIN(a.created_at_ms) FROM assets a WHERE a.deleted_hlc IS NULL AND a.library_id <> ? "
      "AND NOT EXISTS (SELECT 1 FROM libraries l WHERE l.id = a.library_id AND l.deleted_hlc IS NULL) "
      "GROUP BY a.library_id");
  if (!orphans) return std::unexpected(orphans.error());
  if (auto b = orphans->bind(1, kDefaultLibraryId); !b) return std::unexpected(b.error());
  while (true) {
    auto more = orphans->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    out.push_back({orphans->column_string(0), std::string(kOrphanLibraryName), std::nullopt, orphans->column_int(1)});
  }
  return out;
}

std::expected<std::vector<LibraryRow>, app_file::ApiError> list_libraries(media_lib::Database& db) {
  auto rows = db.with_connection([](sqlite::Connection& conn) { return list_library_rows(conn); });
  if (!rows) return std::unexpected(library_database_error(rows.error().text()));
  return std::move(*rows);
}

}  // namespace kz::libraries
