/*
 * Turns the collected text and values into a statement ready to step: it prepares the text, then
 * binds each value by its variant type, and returns the first failure.
 */
#include "media_lib/query_builder.hpp"

namespace kz::media_lib {

sqlite::Result<sqlite::Statement> QueryBuilder::prepare(sqlite::Connection& conn) const {
  auto stmt = conn.prepare(sql_);
  if (!stmt) return stmt;
  int index = 0;
  for (const auto& value : values_) {
    // SQLite numbers parameters from 1, so the index is raised before the bind.
    ++index;
    sqlite::Result<void> r = std::visit(
        [&](const auto& v) -> sqlite::Result<void> {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            return stmt->bind_null(index);
          } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
            return stmt->bind_blob(index, v);
          } else {
            return stmt->bind(index, v);
          }
        },
        value);
    if (!r) return std::unexpected(r.error());
  }
  return stmt;
}

}  // namespace kz::media_lib
