/*
 * Renders an item's poster to a JPEG in the thumbnail cache and records the cached path on the
 * item. refresh_media_thumbnail drives the work: it finds the poster's copy with thumbnail_source,
 * opens it, has it converted on a blocking worker and calls set_media_thumbnail last, so the
 * record changes only after the conversion has reported success.
 */
#include "media_lib/media/media_thumbnail_service.hpp"

#include "app-support/runtime.hpp"
#include "app_state/app_paths.hpp"
#include "fs-support/paths.hpp"
#include "fs-support/write_gate.hpp"
#include "media_lib/media/item_file_open.hpp"
#include "media_lib/media/asset_files.hpp"
#include "media_lib/media/dao/resource_dao.hpp"
#include "media_lib/media/thumbnail_queue.hpp"
#include "observability/log.hpp"
#include "platform/image_scaler.hpp"

namespace kz::media_lib {
namespace {

constexpr std::string_view kThumbnailLog = "media_lib::thumbs";

}  // namespace

sqlite::Result<std::optional<ThumbnailSource>> thumbnail_source(Database& db, int64_t item_id) {
  // A copy counts as encrypted as soon as it has a crypto scheme, whichever one it is. Resources
  // marked as deleted are passed over.
  const std::string sql = "SELECT " + std::string(PATH_EXPR) +
                          " AS path, c.hash AS hash, (l.crypto_scheme IS NOT NULL) AS encrypted, l.id AS location_id " +
                          asset_files_from_clause() + " WHERE a.id = ? AND r.role = " +
                          std::to_string(ResourceRole::kPoster) + " AND r.deleted_hlc IS NULL LIMIT 1";
  return db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::optional<ThumbnailSource>> {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, item_id); !b) return std::unexpected(b.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    // Having no poster is a success with an empty optional, which the caller can tell from a
    // database error.
    if (!*row) return std::optional<ThumbnailSource>{};
    ThumbnailSource s;
    // The text is copied into strings because the column data belongs to the statement, which ends
    // with this lambda.
    s.path = std::string(stmt->column_text(0));
    if (!stmt->is_null(1)) s.hash = std::string(stmt->column_text(1));
    s.encrypted = stmt->column_int(2) != 0;
    s.location_id = stmt->column_int(3);
    return std::optional<ThumbnailSource>{std::move(s)};
  });
}

bool run_scaler_to_jpeg(const std::filesystem::path& source, const std::filesystem::path& destination, int max_size) {
  return platform::scale_image_to_jpeg(source, destination, max_size);
}

bool convert_to_jpeg_thumbnail(const std::filesystem::path& source, const std::filesystem::path& destination) {
  // The scaler is not started when the folder cannot be made, for example because a parent is a
  // plain file.
  if (!fs_support::gate_create_dir_all(destination.parent_path())) return false;
  return run_scaler_to_jpeg(source, destination, kThumbnailMaxSize);
}

MediaItem refresh_media_thumbnail(const app::AppPaths& paths, Database& db, app_support::Runtime& runtime,
                                  const MediaItem& item, ResourceRole role) {
  if (role.kind() != ResourceRole::Kind::Poster) return item;
  auto fail = [&](const std::string& error) {
    KZ_WARN(kThumbnailLog, "[thumbs] poster thumbnail refresh failed for asset {}: {}", item.id, error);
    return item;
  };
  auto source = thumbnail_source(db, item.id);
  if (!source) return fail(source.error().message);
  // This check comes before a file is opened or written, so an encrypted poster leaves no plain
  // JPEG in the cache.
  if (!*source || (*source)->encrypted) return item;  // encrypted posters are sealed elsewhere
  // Only a real content hash names a cached file; anything else (a damaged or foreign row) gets a
  // random name.
  const std::filesystem::path rel = (*source)->hash && is_content_hash(*(*source)->hash)
                                        ? fs_support::shard_path(*(*source)->hash, "jpg")
                                        : fs_support::random_shard_path("jpg");
  // Only the relative part is stored in the database; the cache folder is added here for writing.
  const std::filesystem::path dest = paths.thumbnails_dir / rel;
  // The poster is read as the very file the one road to an item's file opens.
  auto opened = open_item_file(db, (*source)->location_id);
  if (!opened) return fail("its file is not opened: " + opened.error().reason);
  // `opened` has to outlive the rendering, since the name comes from it. The join below makes sure
  // of that.
  const std::filesystem::path poster = opened_file_name(*opened);
  auto rendered = runtime.spawn_blocking([poster, dest] { return convert_to_jpeg_thumbnail(poster, dest); }).join();
  if (!rendered) return fail(rendered.error());
  // The conversion failed, so the item keeps the thumbnail it had.
  if (!*rendered) return item;
  auto updated = set_media_thumbnail(db, item.id, rel.string());
  if (!updated) return fail(updated.error().message);
  return *updated;
}

}  // namespace kz::media_lib
