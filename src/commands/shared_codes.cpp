/*
 * Turns the integer codes for file and MIME types into values and names, and builds the SQL text
 * that queries use to pick and join an asset's locations. The two build functions take the
 * installation id as SQL text. The accessors named after them feed in the local installation's id
 * and keep the result for the life of the process. The fragments refer to table aliases, so a
 * query that embeds one must use the same aliases. The remaining functions decode a path column,
 * check for a live session and make the error for a library that is not open.
 */
#include "commands/shared_codes.hpp"

#include <array>
#include <mutex>

#include <fmt/core.h>

#include "media_lib/sync/revision.hpp"

namespace kz::commands {

// Never fails: 0, negatives and codes above 4 all come back as Unknown.
FileType file_type_from_code(std::int64_t code) {
  switch (code) {
    case 1: return FileType::Image;
    case 2: return FileType::Video;
    case 3: return FileType::Document;
    case 4: return FileType::Audio;
    default: return FileType::Unknown;
  }
}

namespace {
// The position in this table is the numeric value of the FileType, and both lookups below cast
// between the two. A new type needs its name at the matching position, or names and types drift
// apart.
constexpr std::array<std::string_view, 5> kFileTypeNames = {"unknown", "image", "video", "document", "audio"};
}

// at() throws std::out_of_range for a FileType cast from a number past the table, where plain
// indexing would read beyond it.
std::string_view file_type_name(FileType type) { return kFileTypeNames.at(static_cast<std::size_t>(type)); }

// The match is exact and case-sensitive, so "Video" gives nullopt. The name "unknown" is in the
// table and gives FileType::Unknown, which keeps it distinct from a name that is not listed.
std::optional<FileType> file_type_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kFileTypeNames.size(); ++i) {
    if (kFileTypeNames[i] == name) return static_cast<FileType>(i);
  }
  return std::nullopt;
}

std::string_view mime_type_for_code(std::optional<std::int64_t> code) {
  static constexpr std::array<std::string_view, 17> kMime = {
      "application/octet-stream",  // 0 is not a code
      "image/png",
      "image/jpeg",
      "image/gif",
      "application/pdf",
      "application/zip",
      "application/vnd.rar",
      "audio/mpeg",
      "application/octet-stream",  // Windows executable
      "application/octet-stream",  // ELF executable
      "image/webp",
      "image/bmp",
      "video/mp4",
      "audio/mp4",
      "audio/flac",
      "video/quicktime",
      "image/heic",
  };
  // The range check has to come before the cast: -3 as a size_t would be a huge index. 16 is the
  // last index of the 17 entries, so 17 already falls back to the generic type.
  if (!code || *code < 1 || *code > 16) return kMime[0];
  return kMime[static_cast<std::size_t>(*code)];
}

// Only tests the path and leaves it as it is. The slash belongs to the match, so "sealedx/a.jpg"
// and a bare "sealed" are both refused.
bool strip_sealed_prefix(std::string_view relative_path) { return relative_path.starts_with("sealed/"); }

// The alias goes into the SQL unescaped, so it must be a table alias from the code. The outer
// parentheses keep the ORs together when a caller puts AND before the text or DESC after it. IS,
// unlike =, gives 0 and not NULL when crypto_location is NULL.
std::string primary_location_sql(std::string_view alias) {
  return fmt::format("({0}.storage_kind = 'reference' OR {0}.endpoint_id = {1} OR ({0}.storage_kind = 'vault' AND "
                     "{0}.crypto_location IS 'in_place'))",
                     alias, 1);
}

// A correlated subselect giving at most one location id for the resource the outer query calls r.
// A candidate must match the first primary location, by id, in being encrypted or not. With no
// live primary location the COALESCE compares the candidate with itself, so every live location
// stays in the running.
std::string build_visible_location_subselect(std::string_view id) {
  std::string out;
  out += "(SELECT lx.id FROM locations lx JOIN storage_endpoints ex ON ex.id = lx.endpoint_id LEFT JOIN "
         "location_observations ox ON ox.location_id = lx.id AND ox.installation_id = ";
  out += id;
  out += " WHERE lx.resource_id = r.id AND lx.deleted_hlc IS NULL AND (lx.crypto_scheme IS NOT NULL) = COALESCE(( "
         "SELECT original.crypto_scheme IS NOT NULL FROM locations original WHERE original.resource_id = r.id AND "
         "original.deleted_hlc IS NULL AND ";
  out += primary_location_sql("original");
  out += " ORDER BY original.id LIMIT 1), (lx.crypto_scheme IS NOT NULL)) ORDER BY CASE WHEN "
         "COALESCE(ox.availability, 'online') = 'online' THEN 0 ELSE 1 END, ";
  // A true condition is 1 in SQLite, so DESC puts primary locations first, but only among those of
  // equal availability: an online cloud copy beats an offline primary one. The final lx.id makes
  // the choice stable among equals.
  out += primary_location_sql("lx");
  out += " DESC, CASE ex.kind WHEN 'local' THEN 0 WHEN 'managed' THEN 0 WHEN 'vault' THEN 0 WHEN 'removable' THEN 1 "
         "WHEN 'network' THEN 2 WHEN 'cloud' THEN 3 ELSE 4 END, lx.id LIMIT 1)";
  return out;
}

// Yields one row per live location, so an asset with two locations appears twice, and one with no
// live resource or location not at all. Deleted assets are not filtered here; a query that must
// skip them has to test a.deleted_hlc itself.
std::string build_asset_locations_from_clause(std::string_view id) {
  std::string out;
  out += "FROM assets a JOIN asset_resources r ON r.asset_id = a.id AND r.deleted_hlc IS NULL JOIN locations l ON "
         "l.resource_id = r.id AND l.deleted_hlc IS NULL LEFT JOIN contents c ON c.id = r.content_id LEFT JOIN "
         "folders f ON f.id = l.folder_id LEFT JOIN endpoint_bindings b ON b.endpoint_id = l.endpoint_id AND "
         "b.installation_id = ";
  // The installation is tested in the ON clause, since in a WHERE it would drop the locations that
  // have no binding or observation for this installation. They stay, with NULLs in those columns.
  out += id;
  out += " LEFT JOIN storage_endpoints ep ON ep.id = l.endpoint_id LEFT JOIN location_observations o ON "
         "o.location_id = l.id AND o.installation_id = ";
  out += id;
  return out;
}

// call_once lets concurrent first callers wait for a single build. The text is fixed from then on,
// so the reference stays valid and the string can be read without a lock.
const std::string& visible_location_subselect() {
  static std::once_flag once;
  static std::string fragment;
  std::call_once(once, [] { fragment = build_visible_location_subselect(media_lib::local_installation_id_sql()); });
  return fragment;
}

const std::string& asset_locations_from_clause() {
  static std::once_flag once;
  static std::string fragment;
  std::call_once(once, [] { fragment = build_asset_locations_from_clause(media_lib::local_installation_id_sql()); });
  return fragment;
}

// The statement must stand on a row. The type is checked first because SQLite's text access
// converts numbers and gives nothing for NULL, which would hide a bad column behind a plausible
// path.
sqlite::Result<LibPath> decode_lib_path(const sqlite::Statement& statement, int column) {
  if (statement.column_type(column) != sqlite::ColumnType::Text) {
    constexpr int kSqliteMismatch = 20;
    return std::unexpected(sqlite::Error{kSqliteMismatch, kSqliteMismatch,
                                         fmt::format("column {} ({}) is not TEXT", column, statement.column_name(column))});
  }
  return LibPath{statement.column_string(column)};
}

// The store is taken by non-const reference because looking up an expired session removes it.
// Without an active id the store is not touched.
bool has_unlocked_vault(e2e_core::SessionStore& sessions, const std::optional<std::string>& active_session_id) {
  if (!active_session_id) return false;
  return sessions.get_session(*active_session_id).has_value();
}

app_file::ApiError library_not_open_error() {
  return app_file::file_error(app_file::ErrorCode::InvalidParam, "the library is not open");
}

}  // namespace kz::commands
