/*
 * Opens library files under restrictions, examines them and turns the findings into JSON. Every
 * opening goes through open_library_file, which decides on the key and the access and hands the
 * caller a connection of its own. inspect_library_file builds on it: it first makes sure that the
 * file is a library, then gathers version, row counts and signs of vault rows.
 * check_library_file_version adds the refusal of newer schemas, and both imports call it before
 * anything else. Row counts of the listed tables must succeed, while the version and the vault
 * signs fall back to 0.
 */
#include "library_transfer/library_file.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "app-file/db_key.hpp"
#include "fs-support/write_gate.hpp"
#include "media_lib/migrator.hpp"

namespace kz::library_transfer {
namespace {

using app_file::ApiError;
using app_file::ErrorCode;
using app_file::FileUtilError;

// The order here is the order of the counts in the answer and in the JSON. The names go into the
// SQL text as they are, which works because they are fixed here and never come from a file.
constexpr std::array<std::string_view, 10> kCountedTables = {
    "assets", "asset_resources", "locations", "contents",          "folders",
    "tags",   "tag_names",       "asset_tags", "storage_endpoints", "installations"};

ApiError not_a_library() { return app_file::file_error(ErrorCode::InvalidParam, "that file is not a KelmoZib library"); }

// On an error file_size answers the largest possible number, so the error code has to decide.
uint64_t size_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// A statement that cannot be prepared, a failed bind or step, no row and a NULL all give 0. NULL
// is a normal case: MAX over an empty table yields it. A blob is bound only when one is given.
int64_t count_or_zero(sqlite::Connection& conn, std::string_view sql, std::span<const uint8_t> blob = {}) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return 0;
  if (!blob.empty() && !stmt->bind_blob(1, blob)) return 0;
  auto row = stmt->step();
  if (!row || !*row || stmt->is_null(0)) return 0;
  return stmt->column_int(0);
}

}  // namespace

std::expected<sqlite::Connection, FileUtilError> open_library_file(const fs::path& path, std::string_view key_hex,
                                                                   FileAccess access) {
  sqlite::OpenOptions options;
  options.read_only = access == FileAccess::Outside;
  // A wrong path must fail instead of leaving a new empty database behind.
  options.create = false;
  if (!app_file::is_plaintext_sqlite(path)) {
    auto keyed = app_file::with_sqlcipher_key(options, key_hex);
    if (!keyed) return std::unexpected(FileUtilError::other(keyed.error().message));
    options = std::move(*keyed);
  }
  // Views and triggers of a file from elsewhere may not call functions with side effects.
  options.pragmas.emplace_back("trusted_schema", "OFF");
  if (access == FileAccess::Outside) options.pragmas.emplace_back("query_only", "ON");
  auto conn = sqlite::Connection::open(path, options);
  if (!conn) return std::unexpected(FileUtilError::db(conn.error()));
  // Defensive mode: no statement can corrupt the file on purpose (writable_schema, raw page
  // writes and the like are refused).
  if (sqlite3_db_config(conn->handle(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr) != SQLITE_OK) {
    return std::unexpected(FileUtilError::db(conn->last_error(SQLITE_ERROR)));
  }
  return std::move(*conn);
}

sqlite::Result<bool> library_file_whole(sqlite::Connection& conn) {
  // A sound file gives the single row "ok", otherwise the first row is a finding. No row at all
  // counts as damaged.
  auto check = conn.query_text("PRAGMA quick_check");
  if (!check) return std::unexpected(check.error());
  return check->value_or("") == "ok";
}

// One table that cannot be counted fails the whole call, so a caller never gets a shorter list.
sqlite::Result<std::vector<TableCount>> count_library_tables(sqlite::Connection& conn) {
  std::vector<TableCount> out;
  for (std::string_view table : kCountedTables) {
    auto rows = conn.query_int(fmt::format("SELECT COUNT(*) FROM {}", table));
    if (!rows) return std::unexpected(rows.error());
    out.push_back({std::string(table), rows->value_or(0)});
  }
  return out;
}

std::expected<SnapshotInfo, ApiError> inspect_library_file(std::string_view path_text, std::string_view key_hex) {
  const fs::path path(path_text);
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::unexpected(app_file::file_error(ErrorCode::InvalidParam, "that file does not exist"));
  // A folder or a device is refused before SQLite tries to open it.
  if (!fs::is_regular_file(path, ec)) return std::unexpected(not_a_library());
  auto conn = open_library_file(path, key_hex);
  if (!conn) return std::unexpected(app_file::file_error_to_api(conn.error()));

  // A wrong key or a file that is no database fails here.
  auto tables = conn->query_int(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN ('assets', 'asset_resources', "
      "'locations')");
  // All three tables must be there: a file with only assets and locations counts 2 and is refused.
  // A query that fails gets the same answer.
  if (!tables || tables->value_or(0) <= 2) return std::unexpected(not_a_library());

  SnapshotInfo info;
  info.path = std::string(path_text);
  // A file without the migrations table, or with an empty one, gets version 0, which passes the
  // version check.
  info.schema_version =
      count_or_zero(*conn, fmt::format("SELECT MAX(version) FROM {}", media_lib::kMigrationsTable));
  auto counts = count_library_tables(*conn);
  if (!counts) return std::unexpected(app_file::database_error_to_api(counts.error()));
  info.tables = std::move(*counts);
  static constexpr std::array<uint8_t, 16> kPublicScope{};
  const int64_t vault_items = count_or_zero(*conn, "SELECT COUNT(*) FROM assets WHERE scope_tag <> ?", kPublicScope);
  const int64_t vault_files = count_or_zero(*conn, "SELECT COUNT(*) FROM locations WHERE storage_kind = 'vault'");
  // Either sign is enough: 0 items and 3 files give a maximum of 3, so the file is reported as
  // holding vault rows.
  info.includes_vault_rows = std::max(vault_items, vault_files) > 0;
  *conn = sqlite::Connection();
  // The size of the main file alone; side files are not added.
  info.byte_size = size_or_zero(path);
  return info;
}

std::expected<SnapshotInfo, ApiError> check_library_file_version(std::string_view path, std::string_view key_hex) {
  auto info = inspect_library_file(path, key_hex);
  // The same or an older version passes: with 19 supported, 19 is accepted and 20 refused. An
  // error from the inspection is handed on unchanged.
  if (info && info->schema_version > info->supported_schema_version) {
    return std::unexpected(app_file::file_error(
        ErrorCode::InvalidParam, "that library was made by a newer version of KelmoZib — update the app first"));
  }
  return info;
}

namespace {

nlohmann::ordered_json tables_json(const std::vector<TableCount>& tables) {
  auto out = nlohmann::ordered_json::array();
  // Each entry becomes an object such as {"table":"tags","rows":3}, and without tables the result
  // is an empty array rather than null.
  for (const auto& t : tables) out.push_back({{"table", t.table}, {"rows", t.rows}});
  return out;
}

}  // namespace

std::string snapshot_info_json(const SnapshotInfo& info) {
  nlohmann::ordered_json j;
  j["path"] = info.path;
  j["byteSize"] = info.byte_size;
  j["schemaVersion"] = info.schema_version;
  j["supportedSchemaVersion"] = info.supported_schema_version;
  j["tables"] = tables_json(info.tables);
  j["includesVaultRows"] = info.includes_vault_rows;
  return j.dump();
}

// The key here is "includedVaultRows", while snapshot_info_json writes "includesVaultRows"; a
// reader of both must not mix them up.
std::string export_report_json(const ExportReport& report) {
  nlohmann::ordered_json j;
  j["path"] = report.path;
  j["byteSize"] = report.byte_size;
  j["tables"] = tables_json(report.tables);
  j["includedVaultRows"] = report.included_vault_rows;
  return j.dump();
}

}  // namespace kz::library_transfer
