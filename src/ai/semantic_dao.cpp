#include "ai/semantic_dao.hpp"

#include "media_lib/database.hpp"
#include "media_lib/media/media_repository.hpp"

namespace kz::ai {
namespace {

// The scope tag of public rows: 16 zero bytes.
constexpr std::string_view kPublicTag = "X'00000000000000000000000000000000'";

}  // namespace

std::string public_plaintext_condition() {
  const std::string tag(kPublicTag);
  return "a.deleted_hlc IS NULL AND a.trashed_at_ms IS NULL AND a.scope_tag = " + tag + " AND c.scope_tag = " + tag +
         " AND l.id IS NOT NULL AND l.crypto_scheme IS NULL AND COALESCE(o.availability, 'online') = 'online' AND "
         "COALESCE(r.file_type, c.file_type) IN (1, 2)";
}

std::string index_counts_sql() {
  return "SELECT COUNT(DISTINCT c.hash), COUNT(DISTINCT CASE WHEN e.hash IS NULL THEN c.hash END) " +
         media_lib::asset_source_from_sql() +
         " LEFT JOIN content_embeddings e ON e.model = ? AND e.hash = c.hash WHERE " + public_plaintext_condition();
}

sqlite::Result<IndexCounts> index_counts(media_lib::Database& db, std::string_view model) {
  const std::string sql = index_counts_sql();
  return db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<IndexCounts> {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, model); !b) return std::unexpected(b.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    IndexCounts counts;
    if (*row) {
      counts.total = static_cast<uint64_t>(stmt->column_int(0));
      counts.missing = static_cast<uint64_t>(stmt->column_int(1));
    }
    return counts;
  });
}

sqlite::Result<void> delete_all_embeddings(media_lib::Database& db) {
  return db.with_connection([](sqlite::Connection& conn) -> sqlite::Result<void> {
    if (auto r = conn.exec("DELETE FROM content_embeddings"); !r) return r;
    return conn.exec("DELETE FROM content_frame_embeddings");
  });
}

}  // namespace kz::ai
