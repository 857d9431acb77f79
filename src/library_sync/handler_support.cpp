#include "library_sync/handler_support.hpp"

#include <algorithm>

#include "library_sync/handlers.hpp"
#include "observability/log.hpp"

namespace kz::library_sync::detail {

ojson column_json(const sqlite::Statement& stmt, int col) {
  switch (stmt.column_type(col)) {
    case sqlite::ColumnType::Integer: return stmt.column_int(col);
    case sqlite::ColumnType::Float: return stmt.column_double(col);
    case sqlite::ColumnType::Text: return stmt.column_string(col);
    case sqlite::ColumnType::Blob: {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string out;
      for (uint8_t b : stmt.column_blob(col)) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
      }
      return out;
    }
    case sqlite::ColumnType::Null: break;
  }
  return nullptr;
}

sqlite::Result<std::vector<SyncRow>> load_by_keys(sqlite::Connection& snapshot, std::string_view select_prefix,
                                                   std::span<const std::string> keys,
                                                   const std::function<SyncRow(const sqlite::Statement&)>& make) {
  std::vector<SyncRow> out;
  constexpr size_t kChunk = 500;
  for (size_t start = 0; start < keys.size(); start += kChunk) {
    const size_t count = std::min(kChunk, keys.size() - start);
    auto stmt = snapshot.prepare(std::string(select_prefix) + placeholder_list(count));
    if (!stmt) return std::unexpected(stmt.error());
    for (size_t i = 0; i < count; ++i) {
      if (auto r = stmt->bind(static_cast<int>(i + 1), keys[start + i]); !r) return std::unexpected(r.error());
    }
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      out.push_back(make(*stmt));
    }
  }
  return out;
}

sqlite::Result<std::vector<std::string>> column_texts(sqlite::Connection& conn, std::string_view sql) {
  std::vector<std::string> out;
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    out.push_back(stmt->column_string(0));
  }
}

void warn_unreadable(Table table, std::string_view key, std::string_view error) {
  KZ_WARN("library_sync", "[library-sync] could not read {} {}: {}", table_name(table), key, error);
}

}  // namespace kz::library_sync::detail
