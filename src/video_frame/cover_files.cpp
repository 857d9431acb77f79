/*
 * Turns a stored thumbnail path into a path inside the thumbnail folder and deletes cover files
 * there. cover_file_shared asks the database first and goes on to remove_cover_files only when no
 * other medium uses the path; the path is then resolved before anything is deleted. No function
 * here reports a failed removal to its caller.
 */
#include "video_frame/cover_files.hpp"

#include "fs-support/write_gate.hpp"
#include "media_lib/database.hpp"
#include "observability/log.hpp"

namespace kz::video_frame {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLog = "video_frame::covers";

// Compares whole components, not text, so /cache/thumbs-old does not count as lying in
// /cache/thumbs.
bool starts_with_folder(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    // A folder written as /cache/thumbs/ ends in an empty component that paths below it lack;
    // without this break they would not match.
    if (f->empty() && std::next(f) == folder.end()) break;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

}  // namespace

std::expected<fs::path, std::string> resolve_thumbnail_path(const fs::path& thumbnails_dir, std::string_view rel) {
  if (rel.empty()) return std::unexpected(std::string("thumbnail path is empty"));
  const fs::path relative(rel);
  const auto escapes = [] { return std::unexpected(std::string("thumbnail path escapes the cache directory")); };
  if (relative.is_absolute() || relative.has_root_path()) return escapes();
  for (const auto& part : relative) {
    // Refused even where the result would stay inside, as in a/../b. The path is not normalised,
    // so the prefix check below would let thumbs/../x pass.
    if (part == "..") return escapes();
  }
  fs::path joined = thumbnails_dir / relative;
  if (!starts_with_folder(joined, thumbnails_dir)) return escapes();
  return joined;
}

void remove_cover_files(const fs::path& thumbnails_dir, std::string_view rel) {
  if (rel.empty()) return;
  auto path = resolve_thumbnail_path(thumbnails_dir, rel);
  if (!path) {
    KZ_WARN(kLog, "[thumbnail-gen] cover path not removed: {}", path.error());
    return;
  }
  (void)fs_support::gate_remove_file_if_exists(*path);
  fs::path poster = *path;
  // Appends to the name instead of replacing its extension: x.cover gives x.cover.jpg.
  poster += ".jpg";
  (void)fs_support::gate_remove_file_if_exists(poster);
}

void cover_file_shared(media_lib::Database& db, const fs::path& thumbnails_dir, int64_t media_id, std::string_view rel) {
  if (rel.empty()) return;
  // A resource's own thumb_rel takes precedence over that of its content, and only media and
  // master resources not marked deleted count.
  auto shared = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<bool> {
    auto stmt = conn.prepare(
        "SELECT EXISTS (SELECT 1 FROM assets a JOIN asset_resources r ON r.id = a.master_resource_id AND r.asset_id = "
        "a.id AND r.deleted_hlc IS NULL LEFT JOIN contents c ON c.id = r.content_id WHERE a.id <> ? AND a.deleted_hlc "
        "IS NULL AND COALESCE(r.thumb_rel, c.thumb_rel) = ?)");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_all(media_id, std::string(rel)); !b) return std::unexpected(b.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    return *row && stmt->column_int(0) != 0;
  });
  if (!shared) {
    KZ_WARN(kLog, "[e2e-thumbs] kept cover file of media {}, sharing check failed: {}", media_id,
            shared.error().message);
    return;
  }
  if (!*shared) remove_cover_files(thumbnails_dir, rel);
}

}  // namespace kz::video_frame
