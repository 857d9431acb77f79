/*
 * Renders one frame of a video and makes it the medium's poster. capture_cover checks the vault
 * and any existing poster, renders into a work folder, stores the result as a second poster
 * resource, and lets swap_cover move that into the existing resource within one transaction. Old
 * files are disposed of after the swap has succeeded, and the thumbnail is updated last. That
 * order keeps the old cover's rows and files in step if the work stops midway.
 */
#include "video_frame/cover_capture.hpp"

#include <algorithm>

#include "app-support/runtime.hpp"
#include "app_state/active_session.hpp"
#include "e2e-core/session.hpp"
#include "fs-support/private_files.hpp"
#include "fs-support/write_gate.hpp"
#include "media_lib/media/asset_files.hpp"
#include "media_lib/media/dao/asset_dao.hpp"
#include "media_lib/media/dao/resource_dao.hpp"
#include "media_lib/media/item_file_open.hpp"
#include "media_lib/media/media_thumbnail_service.hpp"
#include "media_lib/sync/revision.hpp"
#include "observability/log.hpp"
#include "util-common/id.hpp"
#include "util-common/time.hpp"
#include "video_frame/cover_files.hpp"
#include "video_frame/frame_bridge.hpp"

namespace kz::video_frame {
namespace {

namespace fs = std::filesystem;
using app_file::ApiError;
using app_file::ErrorCode;
using media_lib::ApiResult;
using media_lib::AssetFileRow;
using media_lib::MediaItem;
using media_lib::ResourceRole;

constexpr std::string_view kCaptureLog = "video_frame::cover_capture";

// Stage "prepare" with detail "disk full" reads "[cover-capture] prepare: disk full".
ApiError stage_error(std::string_view stage, std::string_view detail) {
  return app_file::file_error(ErrorCode::InternalError, "[cover-capture] " + std::string(stage) + ": " + std::string(detail));
}
ApiError db_api(const sqlite::Error& e) { return app_file::database_error_to_api(e); }

// Text of blanks alone gives an empty string. For "  a b " the first kept index is 2 and the last
// 4, so 3 characters, "a b", are taken.
std::string trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return std::string(text.substr(first, last - first + 1));
}

// Removes the work folder and everything in it when the capture ends, whatever the outcome.
class WorkFolder {
 public:
  explicit WorkFolder(fs::path dir) : dir_(std::move(dir)) {}
  // A copy's destructor would delete the folder while the capture still uses it.
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  ~WorkFolder() { (void)fs_support::gate_remove_dir_all_if_exists(dir_); }
  const fs::path& path() const { return dir_; }

 private:
  fs::path dir_;
};

// The existing poster resource takes over the new frame's copies and facts; the new resource row
// goes. One transaction, one revision.
sqlite::Result<void> swap_cover(media_lib::Database& db, int64_t media_id, int64_t old_resource, int64_t new_resource) {
  // Taken once, outside the transaction body, so that every row changed by the swap carries the
  // same revision and time. With old resource 5 and new resource 9, the live locations of 9 end up
  // under 5, row 5 takes 9's facts, and 9 is tombstoned.
  const media_lib::Revision rev = media_lib::next_revision();
  const auto now = static_cast<int64_t>(util::now_ms());
  return db.transaction([&](sqlite::Connection& conn) -> sqlite::Result<void> {
    // Must come before the move: afterwards old and new locations share one resource_id and could
    // not be told apart by it.
    if (auto r = media_lib::tombstone_resource_locations(conn, old_resource, rev, now); !r) return r;
    auto move = conn.prepare(
        "UPDATE locations SET resource_id = ?, revision_hlc = ?, revision_actor_id = ?, updated_at_ms = ? WHERE "
        "resource_id = ? AND deleted_hlc IS NULL");
    if (!move) return std::unexpected(move.error());
    if (auto b = move->bind_all(old_resource, rev.hlc, rev.actor_id, now, new_resource); !b) return b;
    if (auto r = move->run(); !r) return r;
    // The old row keeps its id and takes over the six descriptive columns. The subselect reads the
    // new row, so this runs before that row is tombstoned.
    auto facts = conn.prepare(
        "UPDATE asset_resources SET (content_id, file_name, original_format_code, mime_type, file_type, data) = "
        "(SELECT content_id, file_name, original_format_code, mime_type, file_type, data FROM asset_resources WHERE id "
        "= ?), revision_hlc = ?, revision_actor_id = ?, updated_at_ms = ? WHERE id = ?");
    if (!facts) return std::unexpected(facts.error());
    if (auto b = facts->bind_all(new_resource, rev.hlc, rev.actor_id, now, old_resource); !b) return b;
    if (auto r = facts->run(); !r) return r;
    if (auto r = media_lib::tombstone_resource(conn, new_resource, rev, now); !r) return r;
    if (auto r = media_lib::touch_asset_revision(conn, media_id, rev, now); !r) return std::unexpected(r.error());
    return {};
  });
}

}  // namespace

// The title wins over the file name. Title " A/B: clip " gives "A_B_ clip cover.jpg"; with no
// title, "trip.mp4" gives "trip cover.jpg".
std::string cover_output_name(const MediaItem& item) {
  std::string base = item.title ? trim_blanks(*item.title) : std::string();
  if (base.empty() && !item.name.empty()) base = fs::path(item.name).stem().string();
  if (base.empty()) base = "video";
  for (auto& c : base) {
    if (c == '/' || c == '\\' || c == ':' || c == '\0') c = '_';
  }
  // A title was trimmed above but a file stem was not, so a file named with blanks before its
  // extension is caught here.
  if (trim_blanks(base).empty()) base = "video";
  return base + " cover.jpg";
}

// attach.db must be set, and attach.runtime too for the thumbnail refresh; a null vault, session
// store or active slot is checked for. Failures before the swap leave the existing poster's rows
// as they were.
ApiResult<CaptureCoverResponse> capture_cover(const CaptureEnv& env, const CaptureCoverRequest& request) {
  const media_lib::AttachEnv& attach = env.attach;
  media_lib::Database& db = *attach.db;

  // 1. The medium.
  auto item = media_lib::get_media_item(db, request.media_id);
  if (!item) return std::unexpected(db_api(item.error()));

  // 2. A vault medium needs its vault open.
  std::optional<e2e_core::VaultSession> session;
  if (item->is_encrypted) {
    const auto id = env.active ? env.active->active_session_id() : std::nullopt;
    if (id && attach.sessions) session = attach.sessions->get_session(*id);
    // A missing slot, no active session and an unknown session id all end in this one error.
    if (!session) return std::unexpected(app_file::file_error(ErrorCode::InvalidParam, std::string(kCaptureLockedVaultText)));
  }

  // 3.-4. The cover it has; the caller decides about it first.
  auto files = media_lib::list_item_files(db, request.media_id);
  if (!files) return std::unexpected(db_api(files.error()));
  std::optional<AssetFileRow> existing;
  for (const auto& f : *files) {
    if (f.role.kind() == ResourceRole::Kind::Poster) {
      existing = f;
      break;
    }
  }
  // Answered before a folder is made or a frame rendered, so asking costs only database reads. A
  // replace answer for a medium without a poster is accepted and simply has nothing to swap.
  if (!request.replace && existing) {
    CaptureCoverResponse out;
    out.status = CaptureCoverResponse::Status::CoverExists;
    out.removal = media_lib::location_disposal(*existing);
    return out;
  }
  // 5.
  const bool delete_old = request.replace && request.replace->delete_old_file;

  // 6. A private work folder for the frame.
  const fs::path work_dir = attach.paths.cover_capture_dir / util::new_uuid();
  if (auto made = fs_support::create_private_dir_all(work_dir); !made) {
    return std::unexpected(stage_error(kStagePrepare, made.error().message()));
  }
  // From here on each return removes the folder. Its fresh UUID keeps two captures of one medium
  // apart, since both would use the same output name.
  WorkFolder work(work_dir);
  const fs::path output = work_dir / cover_output_name(*item);

  // 7.-8. The frame, from the file itself or, for a vault medium, read through its decryption.
  {
    const fs::path source_path = item->path;
    std::unique_ptr<media_lib::VaultMediaSource> vault_source;
    if (session) {
      if (!attach.vault) return std::unexpected(stage_error(kStageDecrypt, "the vault layer is not available"));
      auto opened = attach.vault->open_media(attach, *session, source_path);
      if (!opened) return std::unexpected(stage_error(kStageDecrypt, opened.error()));
      vault_source = std::move(*opened);
    }
    std::expected<void, std::string> rendered;
    // Bytes are preferred; a source without them must offer a preview, because the next branch
    // dereferences it unchecked.
    if (vault_source && vault_source->bytes()) {
      rendered = render_video_frame(platform::MediaInput(*vault_source->bytes()), output, request.time_sec);
    } else if (vault_source) {
      const fs::path preview = *vault_source->preview();
      rendered = render_video_frame(platform::MediaInput(preview), output, request.time_sec);
    } else {
      // The frame is taken of the very file the one road to an item's file opens; a copy it
      // does not open is not there to take a frame of.
      const auto primary = std::find_if(files->begin(), files->end(), [](const AssetFileRow& f) { return f.is_primary; });
      auto opened = primary == files->end()
                        ? media_lib::ItemFileOpen(std::unexpected(media_lib::ItemFileRefusal{true, "it has no copy"}))
                        : media_lib::open_item_file(db, primary->location_id);
      if (!opened)
        return std::unexpected(app_file::file_error(ErrorCode::FileNotFound, "The video's file is not there to take a frame of."));
      // The name comes from the opened object, so `opened` has to stay in scope until the render
      // returns.
      const fs::path name = media_lib::opened_file_name(*opened);
      rendered = render_video_frame(platform::MediaInput(name), output, request.time_sec);
    }
    vault_source.reset();  // a temporary preview goes at once
    if (!rendered) return std::unexpected(stage_error(kStageGenerate, rendered.error()));
  }
  (void)fs_support::make_private(output, fs_support::PrivateKind::File);

  // 9. Stored as a new poster of the medium.
  const std::optional<std::string> session_id = session ? std::optional<std::string>(session->id) : std::nullopt;
  // The session id is set just for an encrypted medium. When a poster already existed, the medium
  // holds two poster resources from here until the swap.
  auto stored = media_lib::store_generated_resource(attach, request.media_id, output, ResourceRole::poster(), session_id);
  if (!stored) return std::unexpected(stored.error());

  // 10. Swapped into the existing poster resource, whose old files then go as the user chose.
  bool old_file_kept = false;
  if (existing) {
    // Listed before the swap, because afterwards the same resource id owns the new copies, and a
    // later listing would no longer describe the old files.
    auto old_files = media_lib::resource_files_to_dispose(db, existing->resource_id);
    std::optional<ApiError> failure;
    if (!old_files) {
      failure = app_file::service_error_to_api(old_files.error());
    } else if (auto swapped = swap_cover(db, request.media_id, existing->resource_id, stored->resource_id); !swapped) {
      failure = db_api(swapped.error());
    }
    if (failure) {
      // Takes the new poster back out, so that a failed swap leaves the one cover. If that fails
      // too, it is only logged, and the caller still gets the first failure.
      if (auto undone = media_lib::remove_resource_from_item(db, stored->resource_id); !undone) {
        KZ_ERROR(kCaptureLog, "[cover-capture] a second cover is left on media {}: {}", request.media_id, undone.error().message);
      }
      if (stored->cover) stored->cover->given_up();
      return std::unexpected(*failure);
    }
    // The swap is done by now, so a file that can't be disposed of is logged and the capture still
    // succeeds.
    for (const auto& copy : *old_files) {
      auto disposed = media_lib::dispose_location_file(copy, delete_old);
      if (disposed) continue;
      KZ_WARN(kCaptureLog, "[resources] previous cover file left at {}: {}", copy.row.path, disposed.error().message);
      // A failed disposal is reported if the user asked for deletion or the copy counts as
      // Library; otherwise the warning is all.
      if (delete_old || media_lib::location_disposal(copy.row) == media_lib::ResourceRemoval::Library) old_file_kept = true;
    }
  }

  // 11. The thumbnail.
  MediaItem after;
  if (stored->thumb_rel) {
    auto updated = media_lib::set_media_thumbnail(db, request.media_id, *stored->thumb_rel);
    if (!updated) return std::unexpected(db_api(updated.error()));
    // Told only once the database row names the thumbnail.
    if (stored->cover) stored->cover->recorded();
    after = std::move(*updated);
  } else {
    // Read again because `item` dates from before the poster changed.
    auto reloaded = media_lib::get_media_item(db, request.media_id);
    if (!reloaded) return std::unexpected(db_api(reloaded.error()));
    after = media_lib::refresh_media_thumbnail(attach.paths, db, *attach.runtime, *reloaded, ResourceRole::poster());
  }

  // 12. The old thumbnail file, unless another medium shows it.
  if (item->thumbs && !item->thumbs->empty() && after.thumbs != item->thumbs) {
    // Uses the name read at the start, and only when the row now shows another one; with an
    // unchanged name the file is still in use.
    cover_file_shared(db, attach.paths.thumbnails_dir, request.media_id, *item->thumbs);
  }

  // 13.-14. The work folder goes with `work`.
  CaptureCoverResponse out;
  out.status = CaptureCoverResponse::Status::Done;
  out.item = std::move(after);
  out.old_file_kept = old_file_kept;
  return out;
}

}  // namespace kz::video_frame
