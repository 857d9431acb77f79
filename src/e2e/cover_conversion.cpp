/*
 * Gives a medium the right kind of cover after it moves into or out of a vault, and renders a
 * plain one for a public medium without any. Conversion reads the old cover as plain bytes, writes
 * them under a fresh name, sealed or plain, and then records that name on the medium. If a step
 * fails, the files written are removed and a fallback takes over. File writes are announced to a
 * CoverWorkNote beforehand, and the note is ended once it is settled which file the row names.
 * Problems are logged, and the caller gets a medium back either way.
 */
#include "e2e/cover_conversion.hpp"

#include "fs-support/file.hpp"
#include "fs-support/paths.hpp"
#include "fs-support/write_gate.hpp"
#include "media_lib/media/item_file_open.hpp"
#include "media_lib/media/dao/resource_dao.hpp"
#include "media_lib/media/media_thumbnail_service.hpp"
#include "observability/log.hpp"
#include "util-common/id.hpp"
#include "video_frame/frame_bridge.hpp"
#include "video_frame/frame_strip_store.hpp"

namespace kz::e2e {

namespace fs = std::filesystem;
using e2e_core::fail;

namespace {

constexpr std::string_view kConversionLog = "e2e::covers";

// The form of `rel` alone decides how it is read: a sealed path is opened with the session,
// another one is resolved inside the thumbnail folder and read as it is. Both give plain picture
// bytes, so convert_cover works the same in either direction.
Result<Bytes> read_cover_bytes(const e2e_core::VaultSession& session, const fs::path& thumbs, std::string_view rel) {
  if (is_sealed_thumb_rel(rel)) return read_sealed_thumbnail(session, thumbs, rel);
  auto path = resolve_thumbnail_path(thumbs, rel);
  if (!path) return fail(path.error());
  auto text = fs_support::read_file_to_string(*path);
  if (!text) return fail("failed to read cover " + path->string() + ": " + text.error().message());
  return Bytes(text->begin(), text->end());
}

// Writes cover bytes at `rel` in the thumbnail cache, noted in `note` first: sealed (through a
// temporary plain file in the swept cover-capture folder) when encrypting, else plain.
Result<void> write_cover_bytes(const CoverWork& work, const e2e_core::VaultSession& session, std::span<const uint8_t> bytes,
                               const std::string& rel, bool encrypting, CoverWorkNote& note) {
  const fs::path dest = work.places.thumbnails_dir / rel;
  if (auto noted = note.writes(dest); !noted) return fail("failed to note the cover: " + noted.error().message());
  if (!encrypting) {
    if (auto made = fs_support::create_parent_dir(dest); !made) {
      return fail("failed to create thumbnail cache dir: " + made.error().message());
    }
    if (auto w = fs_support::write_file_atomic(dest, bytes); !w) return fail(w.error().message());
    return {};
  }
  if (auto made = fs_support::gate_create_dir_all(work.places.cover_capture_dir); !made) {
    return fail("failed to create thumbnail cache dir: " + made.error().message());
  }
  // Sealing takes a file as its source, so the plain bytes pass through a temporary one with a
  // random name. Its removal below runs whether writing and sealing succeeded or not, so that the
  // plain copy does not stay behind.
  const fs::path temp = work.places.cover_capture_dir / (util::new_uuid() + ".tmp");
  auto written = fs_support::gate_write(temp, bytes);
  Result<void> sealed = written ? seal_file_for_session(session, temp, dest)
                                : Result<void>(fail("failed to write cover: " + written.error().message()));
  (void)fs_support::gate_remove_file_if_exists(temp);
  return sealed;
}

// Carries the existing cover over; answers the new relative path.
Result<std::string> convert_cover(const CoverWork& work, const e2e_core::VaultSession& session, const std::string& old_rel,
                                  bool encrypting, std::vector<std::string>& written, CoverWorkNote& note) {
  const fs::path& thumbs = work.places.thumbnails_dir;
  auto bytes = read_cover_bytes(session, thumbs, old_rel);
  if (!bytes) return fail(bytes.error());
  // The extension follows from the bytes rather than the old name, which for a sealed cover ends
  // in the sealing suffix.
  const std::string_view extension = cover_extension_for(*bytes);
  const std::string plain_rel = fs_support::random_shard_path(extension).generic_string();
  // The sealed name is derived from the plain one and keeps its extension: a name ending in `.jpg`
  // comes out ending in `.jpg.kze` under the naming the tests use.
  const std::string new_rel = encrypting ? sealed_thumb_rel(plain_rel, work.places.names) : plain_rel;
  // Listed before the write, so that a file left behind by a failed write is also among those the
  // caller removes.
  written.push_back(new_rel);
  if (auto w = write_cover_bytes(work, session, *bytes, new_rel, encrypting, note); !w) return fail(w.error());
  // A GIF may have a still beside it, named by adding `.jpg` to the whole cover name: `a.gif` has
  // `a.gif.jpg`, a sealed `a.gif.kze` has `a.gif.kze.jpg`. The new still must follow the same rule
  // on `new_rel`. A missing still is skipped, but one that exists and cannot be read fails the
  // whole conversion.
  if (extension == "gif") {
    const std::string old_poster = old_rel + ".jpg";
    auto poster_path = resolve_thumbnail_path(thumbs, old_poster);
    std::error_code ec;
    if (poster_path && fs::is_regular_file(*poster_path, ec)) {
      auto poster = read_cover_bytes(session, thumbs, old_poster);
      if (!poster) return fail(poster.error());
      written.push_back(new_rel + ".jpg");
      if (auto w = write_cover_bytes(work, session, *poster, new_rel + ".jpg", encrypting, note); !w) {
        return fail(w.error());
      }
    }
  }
  return new_rel;
}

// The list may hold names whose write never took place; removing a file that does not exist is no
// error here.
void remove_written(const CoverWork& work, const std::vector<std::string>& written) {
  for (const auto& rel : written) (void)fs_support::gate_remove_file_if_exists(work.places.thumbnails_dir / rel);
}

void prune_frames(const CoverWork& work, std::string_view failure_prefix) {
  if (!work.waker) return;
  auto pruned = video_frame::prune_frame_sets(work.db, *work.waker, work.places.thumbnails_dir);
  if (!pruned) KZ_WARN(kConversionLog, "{}{}", failure_prefix, pruned.error().message);
}

// If the reload fails, the caller's own copy is answered, whose `thumbs` may still name the old
// cover.
media_lib::MediaItem reload_or(const CoverWork& work, const media_lib::MediaItem& medium) {
  auto reloaded = media_lib::get_media_item(work.db, medium.id);
  return reloaded ? *reloaded : medium;
}

}  // namespace

// A recorded conversion returns early; failing to convert or to record falls through to the
// fallback. There, entering the vault makes a new sealed cover, while leaving it makes none and
// just clears the old one.
media_lib::MediaItem reseal_cover_after_toggle(const CoverWork& work, const e2e_core::VaultSession& session,
                                               const media_lib::MediaItem& medium, bool encrypting) {
  // An empty string counts as no cover, so from here on `old_rel` alone tells whether there is
  // something to carry over or to clear.
  const std::optional<std::string> old_rel =
      medium.thumbs && !medium.thumbs->empty() ? medium.thumbs : std::optional<std::string>{};
  // What this writes is noted before it is written, with the cover it replaces: a kill before
  // the new cover is recorded leaves it to the next start to remove, one after it the old one.
  CoverWorkNote note = begin_cover_work(work.places, old_rel);
  if (old_rel) {
    std::vector<std::string> written;
    auto converted = convert_cover(work, session, *old_rel, encrypting, written, note);
    if (!converted) {
      remove_written(work, written);
      KZ_WARN(kConversionLog, "[e2e-thumbs] failed to convert existing cover: {}", converted.error());
    } else if (auto recorded = media_lib::set_media_thumbnail(work.db, medium.id, *converted); !recorded) {
      remove_written(work, written);
      KZ_WARN(kConversionLog, "[e2e-thumbs] failed to record converted cover: {}", recorded.error().message);
    } else {
      cover_file_shared(work.db, work.places.thumbnails_dir, medium.id, *old_rel);
      note.end(work.places.thumbnails_dir / *converted);
      if (encrypting) prune_frames(work, "[e2e-thumbs] could not prune preview frames: ");
      return *recorded;
    }
  }

  // Fallback: no cover, or it could not be carried over.
  if (old_rel) cover_file_shared(work.db, work.places.thumbnails_dir, medium.id, *old_rel);
  // Set together, and just when the row took the new cover, so the note is never ended with a file
  // that was not recorded.
  std::optional<media_lib::MediaItem> recorded;
  std::optional<fs::path> recorded_file;
  if (encrypting) {
    prune_frames(work, "[e2e-thumbs] could not drop preview frames after encrypting media " +
                           std::to_string(medium.id) + ": ");
    auto made = make_vault_cover(work.db, work.places, session,
                                 CoverMedium{medium.id, medium.path, medium.file_type, medium.is_encrypted}, note);
    if (!made) {
      KZ_WARN(kConversionLog, "[e2e-thumbs] failed to seal cover for media {}: {}", medium.id, made.error());
    } else if (*made) {
      auto set = media_lib::set_media_thumbnail(work.db, medium.id, **made);
      if (set) {
        recorded = std::move(*set);
        recorded_file = work.places.thumbnails_dir / **made;
      } else {
        (void)fs_support::gate_remove_file_if_exists(work.places.thumbnails_dir / **made);
        KZ_WARN(kConversionLog, "[e2e-thumbs] failed to record cover for media {}: {}", medium.id, set.error().message);
      }
    }
  }
  note.end(recorded_file);
  if (recorded) return *recorded;
  // Nothing replaced the old cover, so the row has to stop naming it. `medium` still carries the
  // old name, hence the reload; without an old cover there is nothing to clear and the input is
  // answered as it came.
  if (old_rel) {
    const int64_t ids[] = {medium.id};
    if (auto cleared = media_lib::clear_master_thumbnails(work.db, ids); !cleared) {
      KZ_WARN(kConversionLog, "[e2e-thumbs] failed to clear stale cover for media {}: {}", medium.id, cleared.error().message);
    }
    return reload_or(work, medium);
  }
  return medium;
}

media_lib::MediaItem render_plain_cover_if_missing(const CoverWork& work, const media_lib::MediaItem& medium) {
  if (medium.thumbs && !medium.thumbs->empty()) return medium;
  const fs::path& thumbs = work.places.thumbnails_dir;
  std::optional<int64_t> type = medium.file_type;
  // A plaintext poster, else the medium's own file, is read as the very file the one road to an
  // item's file opens; one it does not open gets no cover.
  std::optional<media_lib::OpenedItemFile> source_file;
  // An encrypted poster, or a failed lookup, falls through to the medium's own file, but a plain
  // poster that does not open ends the attempt. With a poster the type becomes image, so a video
  // is then converted like a picture instead of having a frame rendered. An encrypted medium
  // without a plain poster gets no cover, as there is no session here to open it with.
  if (auto poster = media_lib::thumbnail_source(work.db, medium.id); poster && *poster && !(*poster)->encrypted) {
    auto opened = media_lib::open_item_file(work.db, (*poster)->location_id);
    if (!opened) return medium;
    source_file = std::move(*opened);
    type = kFileTypeImage;
  } else if (medium.is_encrypted) {
    return medium;
  } else {
    auto opened = open_medium_file(work.db, medium.id);
    if (!opened) return medium;
    source_file = std::move(*opened);
  }
  const fs::path source = media_lib::opened_file_name(*source_file);
  // Audio shares the image extension because its cover is embedded artwork. Another type, or none,
  // leaves the extension empty, and the medium is answered unchanged.
  const std::string_view extension = type == kFileTypeImage   ? video_frame::kImageThumbnailExtension
                                     : type == kFileTypeVideo ? video_frame::kVideoCoverExtension
                                     : type == kFileTypeAudio ? video_frame::kImageThumbnailExtension
                                                              : std::string_view{};
  if (extension.empty()) return medium;
  // The new cover is noted before it is written: a kill before its row names it leaves it to
  // the next start to remove.
  CoverWorkNote note = begin_cover_work(work.places, std::nullopt);
  // Three states: an error, which is logged; empty, which ends quietly, as for audio without
  // artwork or a picture that does not convert; or the new cover's relative path.
  std::expected<std::optional<std::string>, std::string> rel = std::optional<std::string>{};
  auto place = video_frame::new_thumbnail_path(thumbs, extension);
  if (!place) {
    rel = std::unexpected(place.error());
  } else if (auto noted = note.writes(place->second); !noted) {
    rel = std::unexpected("failed to note the cover: " + noted.error().message());
  } else if (type == kFileTypeImage) {
    if (media_lib::convert_to_jpeg_thumbnail(source, place->second)) rel = std::optional<std::string>{place->first};
  } else if (type == kFileTypeVideo) {
    auto rendered = video_frame::render_video_frame(platform::MediaInput(source), place->second, std::nullopt);
    if (rendered) {
      rel = std::optional<std::string>{place->first};
    } else {
      rel = std::unexpected(rendered.error());
    }
  } else {
    auto extracted = platform::extract_audio_artwork(platform::MediaInput(source), place->second);
    if (extracted && *extracted) rel = std::optional<std::string>{place->first};
  }
  // A renderer that failed may have left a partial file at the target. `place` is tested first,
  // since without it there is no path to remove.
  if (place && !(rel && *rel)) (void)fs_support::gate_remove_file_if_exists(place->second);
  if (!rel || !*rel) {
    note.end(std::nullopt);
    if (!rel) KZ_WARN(kConversionLog, "[e2e] could not render a cover for media {}: {}", medium.id, rel.error());
    return medium;
  }
  auto set = media_lib::set_media_thumbnail(work.db, medium.id, **rel);
  if (!set) {
    // Whether the row names it is for the next start to see; the note stays.
    KZ_WARN(kConversionLog, "[e2e] could not record the cover of media {}: {}", medium.id, set.error().message);
    return medium;
  }
  note.end(thumbs / **rel);
  return *set;
}

}  // namespace kz::e2e
