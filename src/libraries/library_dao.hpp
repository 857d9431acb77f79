// The set of libraries as the library database knows it: the live rows of `libraries`, the
// implicit default library and the orphan libraries (ids carried by live items without a row).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app-file/api_error.hpp"
#include "sqlite/sqlite.hpp"

namespace kz::media_lib {
class Database;
}

namespace kz::libraries {

inline constexpr std::string_view kDefaultLibraryId = "default";
inline constexpr std::string_view kDefaultLibraryName = "My Library";
inline constexpr std::string_view kOrphanLibraryName = "Recovered Library";

struct LibraryRow {
  std::string id;
  std::string name;
  std::optional<std::string> hidden_by;
  int64_t created_at_ms = 0;
  bool operator==(const LibraryRow&) const = default;
};

// "Could not update the library list: " + the database error's text.
app_file::ApiError library_database_error(std::string_view text);

// Live rows in the engine's order, then the implicit default library (when no live row has
// the id "default"), then one orphan library per id found on live items. No visibility rule.
sqlite::Result<std::vector<LibraryRow>> list_library_rows(sqlite::Connection& conn);
std::expected<std::vector<LibraryRow>, app_file::ApiError> list_libraries(media_lib::Database& db);

}  // namespace kz::libraries
