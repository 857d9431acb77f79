/*
 * Loads an item for playing, or refuses it with a reason. An encrypted item is checked against the
 * open vault session, a plain one against the open library. Either way one row is queried and
 * copied out, then checked in a fixed order where the first failure decides the message. The plain
 * side shares its query and checks between a function that returns a description of the item and
 * one that returns the opened file.
 */
#include "e2e/playable_media.hpp"

#include <filesystem>
#include <optional>
#include <vector>

#include "app_state/shared_codes.hpp"
#include "e2e-core/session.hpp"
#include "media_lib/database.hpp"
#include "media_lib/media/asset_files.hpp"
#include "media_lib/media/item_file_open.hpp"
#include "media_lib/media/media_repository.hpp"
#include "util-common/text.hpp"

namespace kz::e2e {
namespace {

struct Row {
  int64_t id = 0;
  std::string name;
  std::string path;
  bool is_deleted = false;
  bool is_encrypted = false;
  bool file_exists = false;
  std::vector<uint8_t> scope_tag;
};

}  // namespace

std::expected<PlayableMedia, std::string> load_playable_media(media_lib::Database& db,
                                                              const e2e_core::VaultSession& session, int64_t media_id) {
  const std::string sql =
      "SELECT a.id AS id, COALESCE(r.file_name, l.file_name) AS name, " + std::string(media_lib::PATH_EXPR) +
      " AS path, (a.trashed_at_ms IS NOT NULL) AS is_deleted, (l.crypto_scheme IS NOT NULL) AS is_encrypted, " +
      std::string(media_lib::FILE_HERE_EXPR) + " AS file_exists, a.scope_tag AS vault_scope_tag " +
      media_lib::asset_source_from_sql() + " WHERE a.id = ? AND a.deleted_hlc IS NULL";
  // Only the query runs inside the callback; the row is copied out, so the checks below, which
  // touch the disk and the key, need no statement.
  auto loaded = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::optional<Row>> {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, media_id); !b) return std::unexpected(b.error());
    auto has = stmt->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return std::optional<Row>();
    // Columns are read by position, so these indexes must follow the SELECT list; a null name or
    // path becomes empty text.
    Row row;
    row.id = stmt->column_int(0);
    row.name = stmt->column_optional_text(1).value_or("");
    row.path = stmt->column_optional_text(2).value_or("");
    row.is_deleted = stmt->column_int(3) != 0;
    row.is_encrypted = stmt->column_int(4) != 0;
    row.file_exists = stmt->column_int(5) != 0;
    auto tag = stmt->column_blob(6);
    row.scope_tag.assign(tag.begin(), tag.end());
    return std::optional<Row>(std::move(row));
  });
  if (!loaded) return std::unexpected("failed to load media record: " + loaded.error().message);
  // No row is reported the way the database reports a query that returned none.
  if (!*loaded) return std::unexpected(std::string("failed to load media record: Query returned no rows"));
  const Row& row = **loaded;

  // The order decides which reason is told: a trashed item whose file is also gone is reported as
  // deleted, not missing.
  if (row.is_deleted) return std::unexpected(std::string("cannot play deleted media"));
  if (!row.is_encrypted) return std::unexpected(std::string("player_open currently expects an encrypted media item"));
  if (!row.file_exists) return std::unexpected(std::string("media file is marked missing"));
  const std::string path(util::trim(row.path));
  if (path.empty()) return std::unexpected(std::string("media local_path is empty"));
  std::error_code ec;
  // The flag above is what the query says; this asks the disk itself. With the error code given, a
  // failed look counts as no file instead of throwing.
  if (!std::filesystem::is_regular_file(path, ec)) {
    return std::unexpected(std::string("encrypted media file does not exist"));
  }
  // The tag is derived from the session's key and must equal the one stored with the item, so an
  // item tagged for another vault is turned away here, after the file checks.
  if (row.scope_tag != e2e_core::scope_tag_for_key(session.vault_key.span())) {
    return std::unexpected(std::string("media item does not belong to the active vault"));
  }
  return PlayableMedia{row.id, row.name, path};
}

namespace {

struct PlainRow {
  std::string path;
  int64_t location_id = 0;
  std::string library_id;
  bool is_deleted = false;
  bool is_encrypted = false;
  bool file_exists = false;
  bool elsewhere = false;  // in no place chosen on this computer
  std::optional<int64_t> mime;
};

// One query serves both plain entry points, so they judge the same columns. An empty optional
// means no live row: an unknown id or a tombstone. A trashed item still comes back, flagged.
sqlite::Result<std::optional<PlainRow>> load_plain_row(media_lib::Database& db, int64_t media_id) {
  const std::string sql =
      "SELECT " + std::string(media_lib::PATH_EXPR) +
      " AS path, (a.trashed_at_ms IS NOT NULL) AS is_deleted, (l.crypto_scheme IS NOT NULL) AS is_encrypted, " +
      std::string(media_lib::FILE_HERE_EXPR) + " AS file_exists, COALESCE(r.mime_type, c.mime_type) AS mime, "
      "a.library_id AS library_id, l.id AS location_id, NOT " + std::string(media_lib::CHOSEN_HERE_EXPR) +
      " AS elsewhere " +
      media_lib::asset_source_from_sql() + " WHERE a.id = ? AND a.deleted_hlc IS NULL";
  return db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::optional<PlainRow>> {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, media_id); !b) return std::unexpected(b.error());
    auto has = stmt->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return std::optional<PlainRow>();
    // Read by SELECT position, not by field order: mime is column 4 though the struct holds it
    // last.
    PlainRow row;
    row.path = stmt->column_optional_text(0).value_or("");
    row.is_deleted = stmt->column_int(1) != 0;
    row.is_encrypted = stmt->column_int(2) != 0;
    row.file_exists = stmt->column_int(3) != 0;
    row.mime = stmt->column_optional_int(4);
    row.library_id = stmt->column_optional_text(5).value_or("");
    row.location_id = stmt->column_optional_int(6).value_or(0);
    row.elsewhere = stmt->column_int(7) != 0;
    return std::optional<PlainRow>(std::move(row));
  });
}

// The first check the row fails, or its copy opened through the one road to an item's file.
std::expected<media_lib::OpenedItemFile, std::string> check_plain_row(media_lib::Database& db, const PlainRow& row,
                                                                      std::string_view library_id) {
  // Checked first, so an item of another library gets this answer whatever its other state, even
  // when it is trashed or encrypted.
  if (row.library_id != library_id) return std::unexpected(std::string("media item is not in the open library"));
  if (row.is_deleted) return std::unexpected(std::string("cannot play deleted media"));
  if (row.is_encrypted) return std::unexpected(std::string("media item is encrypted: play it through its vault"));
  if (!row.file_exists) {
    return std::unexpected(std::string(row.elsewhere ? "media file lies in no folder imported here"
                                                     : "media file is marked missing"));
  }
  // The path is only tested for being blank; the file is opened by its location id, not by this
  // text.
  const std::string path(util::trim(row.path));
  if (path.empty()) return std::unexpected(std::string("media local_path is empty"));
  auto opened = media_lib::open_item_file(db, row.location_id);
  if (!opened) {
    return std::unexpected(opened.error().missing ? std::string("media file does not exist")
                                                  : "media file is refused: " + opened.error().reason);
  }
  return std::move(*opened);
}

}  // namespace

std::expected<PlainPlayableMedia, std::string> load_plain_playable_media(media_lib::Database& db, int64_t media_id,
                                                                         std::string_view library_id) {
  auto loaded = load_plain_row(db, media_id);
  if (!loaded) return std::unexpected("failed to load media record: " + loaded.error().message);
  if (!*loaded) return std::unexpected(std::string("failed to load media record: Query returned no rows"));
  auto opened = check_plain_row(db, **loaded, library_id);
  if (!opened) return std::unexpected(opened.error());
  // The size is taken from the open result, not from the row; the opened file itself is not handed
  // on.
  return PlainPlayableMedia{media_id, std::string(util::trim((*loaded)->path)),
                            std::string(commands::mime_type_for_code((*loaded)->mime)), opened->size};
}

// Runs the same checks as load_plain_playable_media but keeps the file open for the caller. Only a
// failed query is an error: a missing row or a failed check gives an empty optional and drops the
// reason, so callers must test for empty.
std::expected<std::optional<fs_support::File>, std::string> open_plain_playable_file(media_lib::Database& db,
                                                                                     int64_t media_id,
                                                                                     std::string_view library_id) {
  auto loaded = load_plain_row(db, media_id);
  if (!loaded) return std::unexpected("failed to load media record: " + loaded.error().message);
  if (!*loaded) return std::optional<fs_support::File>();
  auto opened = check_plain_row(db, **loaded, library_id);
  if (!opened) return std::optional<fs_support::File>();
  // The open file moves to the caller, which then reads the very file that was checked and not
  // whatever the path names later.
  return std::optional<fs_support::File>(std::move(opened->file));
}

}  // namespace kz::e2e
