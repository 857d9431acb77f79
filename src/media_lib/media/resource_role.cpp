/*
 * Converts a resource role between the stored integer found in a result row, the name used in JSON
 * and the ResourceRole value itself. Decoding is strict about the column and its storage class but
 * lenient about the number, while a name is accepted only for the four known roles.
 */
#include "media_lib/media/resource_role.hpp"

#include <fmt/core.h>

namespace kz::media_lib {
namespace {

std::string_view storage_class_name(sqlite::ColumnType type) {
  switch (type) {
    case sqlite::ColumnType::Integer: return "INTEGER";
    case sqlite::ColumnType::Float: return "REAL";
    case sqlite::ColumnType::Text: return "TEXT";
    case sqlite::ColumnType::Blob: return "BLOB";
    case sqlite::ColumnType::Null: return "NULL";
  }
  return "UNKNOWN";
}

constexpr int kSqliteError = 1;  // SQLITE_ERROR

}  // namespace

sqlite::Result<ResourceRole> ResourceRole::decode(const sqlite::Statement& row) {
  for (int col = 0; col < row.column_count(); ++col) {
    if (row.column_name(col) != "role") continue;
    const auto type = row.column_type(col);
    // A NULL role is an error here as well; it does not turn into Unknown.
    if (type != sqlite::ColumnType::Integer) {
      return std::unexpected(sqlite::Error{
          kSqliteError, kSqliteError,
          fmt::format("error occurred while decoding column \"role\": expected INTEGER, found {}",
                      storage_class_name(type))});
    }
    // 2 gives derived; 9 gives Unknown still carrying 9, so stored() returns 9 again.
    return from_stored(row.column_int(col));
  }
  return std::unexpected(sqlite::Error{kSqliteError, kSqliteError, "no column found for name: role"});
}

std::optional<ResourceRole> ResourceRole::from_name(std::string_view name) {
  if (name == "alternate") return alternate();
  if (name == "derived") return derived();
  if (name == "sidecar") return sidecar();
  if (name == "poster") return poster();
  // "unknown" ends here too, although serialize_resource_role emits it: the name alone carries no
  // number to store.
  return std::nullopt;
}

std::string_view serialize_resource_role(ResourceRole role) {
  switch (role.kind()) {
    case ResourceRole::Kind::Alternate: return "alternate";
    case ResourceRole::Kind::Derived: return "derived";
    case ResourceRole::Kind::Sidecar: return "sidecar";
    case ResourceRole::Kind::Poster: return "poster";
    case ResourceRole::Kind::Unknown: return "unknown";
  }
  return "unknown";
}

}  // namespace kz::media_lib
