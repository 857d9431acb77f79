/*
 * Takes a subtitle job from a stored media item to an attached subtitle file. load_subtitle_source
 * and pick_source_file turn ids into an opened file, subtitle_place pins the folder around it, and
 * create_work_dir gives the job a private folder. attach_generated_subtitle then moves the result
 * beside the original or hands it to the library's storage. The opened file and the held folder
 * carry the state between these steps, so later steps work on descriptors instead of looking paths
 * up again. Folder helpers report plain strings, which the ApiResult functions turn into API
 * errors.
 */
#include "subtitle_tools/source.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <random>

#include "app-file/file_util.hpp"
#include "fs-support/beneath.hpp"
#include "fs-support/write_gate.hpp"
#include "media_lib/media/attach_resources.hpp"
#include "media_lib/media/item_file_open.hpp"
#include "media_lib/media/resource_role.hpp"
#include "observability/log.hpp"
#include "subtitle_tools/media_subtitles.hpp"
#include "subtitle_tools/transcribe.hpp"

namespace kz::subtitle_tools {

namespace {

constexpr const char* kTarget = "kelmo_zib_lib::subtitles";

// Strips a fixed set of ASCII whitespace, independent of the locale. Text made only of whitespace
// comes back empty, which callers use to choose a fallback name.
std::string trimmed(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

app_file::ApiError invalid_param(std::string message) {
  return app_file::file_error(app_file::ErrorCode::InvalidParam, std::move(message));
}

app_file::ApiError internal_error(std::string message) {
  return app_file::file_error(app_file::ErrorCode::InternalError, std::move(message));
}

// The checks run in order, so a failed lookup or a trashed item ends the call before its files are
// listed.
ApiResult<SubtitleSource> load_subtitle_source(media_lib::Database& db, int64_t media_id) {
  auto item = media_lib::get_media_item(db, media_id);
  if (!item) return std::unexpected(app_file::database_error_to_api(item.error()));
  if (item->is_deleted) return std::unexpected(invalid_param(std::string(kTrashedItemText)));
  auto files = media_lib::list_item_files(db, media_id);
  if (!files) return std::unexpected(app_file::database_error_to_api(files.error()));
  return SubtitleSource{std::move(*item), std::move(*files)};
}

fs::path SourceFile::name() const { return media_lib::opened_file_name(*opened); }

// The vector holds plain numbers and does not own them, so keep this SourceFile or a copy alive
// while they are in use.
std::vector<int> SourceFile::fds() const { return {opened->file.fd()}; }

ApiResult<SourceFile> pick_source_file(media_lib::Database& db, const std::vector<media_lib::AssetFileRow>& files,
                                       int64_t resource_id) {
  // The first row with the id decides the outcome. If it is encrypted or can't be opened the call
  // fails at once, without trying later rows.
  for (const auto& row : files) {
    if (row.resource_id != resource_id) continue;
    if (row.is_encrypted) return std::unexpected(invalid_param(std::string(kEncryptedFileText)));
    // A row without a path is turned into a refusal by hand, so it ends in the same message as a
    // file that fails to open.
    auto opened = row.path.empty() ? media_lib::ItemFileOpen(std::unexpected(media_lib::ItemFileRefusal{true, {}}))
                                   : media_lib::open_item_file(db, row.location_id);
    if (!opened) return std::unexpected(invalid_param("\u201C" + row.file_name + "\u201D can't be reached right now"));
    return SourceFile{row, std::make_shared<const media_lib::OpenedItemFile>(std::move(*opened))};
  }
  return std::unexpected(invalid_param(std::string(kNotItemFileText)));
}

std::string output_stem(const media_lib::AssetFileRow& row) {
  // A reference row is named after the file at its path, other rows after the stored file name.
  // Only the last extension goes: "/films/Trip.2.mkv" gives "Trip.2".
  const fs::path name = row.storage_kind == "reference" ? fs::path(row.path).filename() : fs::path(row.file_name);
  std::string stem = trimmed(name.stem().string());
  return stem.empty() ? "video" : stem;
}

ApiResult<ffmpeg::FfmpegTools> require_ffmpeg_tools(const fs::path& config_file) {
  // The ffmpeg:: qualifier is required, since the plain name would call this function itself. The
  // detailed error is replaced by one fixed text for the user.
  auto tools = ffmpeg::require_ffmpeg_tools(config_file);
  if (!tools) return std::unexpected(invalid_param(std::string(kToolsGoneText)));
  return *tools;
}

// Works on a best-effort basis: a file that can't be opened or read is left out and the rest are
// still collected, so a short list is not a sign of failure.
std::vector<KnownSubtitle> existing_subtitles(media_lib::Database& db, const std::vector<media_lib::AssetFileRow>& files) {
  std::vector<KnownSubtitle> out;
  for (const auto& row : files) {
    if (row.role != media_lib::ResourceRole::sidecar() || row.is_encrypted || !is_subtitle_file_name(row.file_name)) {
      continue;
    }
    auto opened = media_lib::open_item_file(db, row.location_id);
    if (!opened) continue;
    // Reads by the opened file's own name rather than the stored path, so `opened` has to live
    // until the text has been read.
    auto text = read_subtitle_text(media_lib::opened_file_name(*opened));
    if (!text) continue;
    std::string label = trimmed(row.title.value_or(""));
    out.push_back({std::move(*text), label.empty() ? row.file_name : std::move(label)});
  }
  return out;
}

std::expected<SourcePlace, std::string> open_source_place(const media_lib::OpenedItemFile& opened) {
  // Normalizing works on the text of the path alone and resolves no links. A path ending in a
  // slash has an empty filename and is refused below.
  const fs::path path = fs::path(opened.path).lexically_normal();
  SourcePlace place;
  place.folder_path = path.parent_path();
  place.name = path.filename();
  place.device = opened.device;
  place.inode = opened.inode;
  if (!path.is_absolute() || place.name.empty() || place.folder_path.empty()) {
    return std::unexpected("the file has no folder of its own: " + path.string());
  }
  auto folder = fs_support::open_folder_without_links(place.folder_path);
  if (!folder) {
    return std::unexpected("the folder " + place.folder_path.string() + " cannot be opened: " +
                           std::string(fs_support::beneath_refusal_text(folder.error().refusal)));
  }
  struct stat st {};
  // Looks the name up inside the folder just opened and compares device and inode, since an inode
  // number is unique only within its device. AT_SYMLINK_NOFOLLOW makes a link count as itself, so
  // a link to the right file does not pass.
  if (::fstatat(folder->fd(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != opened.device ||
      st.st_ino != opened.inode) {
    return std::unexpected("the file at " + path.string() + " is no longer the one that was opened");
  }
  place.folder = std::move(*folder);
  return place;
}

std::expected<fs::path, std::string> create_work_dir(const fs::path& work_root) {
  // One generator per thread, seeded once, so concurrent jobs need no lock.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  // The name takes 4 characters for "job-" and 32 hex digits, 37 bytes with the terminating zero.
  char name[40];
  std::snprintf(name, sizeof name, "job-%016llx%016llx", static_cast<unsigned long long>(random()),
                static_cast<unsigned long long>(random()));
  const fs::path dir = work_root / name;
  if (auto made = fs_support::gate_create_dir_all(dir); !made) {
    return std::unexpected("could not prepare a work folder: " + made.error().message());
  }
  return dir;
}

// Also runs from the WorkDir destructor, which has no way to return an error, so a failure is only
// logged.
void remove_work_dir(const fs::path& dir) {
  if (dir.empty()) return;
  if (auto removed = fs_support::gate_remove_dir_all_if_exists(dir); !removed) {
    KZ_WARN(kTarget, "[subtitles] could not remove a work folder path={} error={}", dir.string(),
            removed.error().message());
  }
}

std::expected<fs::path, std::string> place_next_to_original(const SourcePlace& place, const fs::path& new_file) {
  const std::string name = new_file.filename().string();
  if (name.empty()) return std::unexpected(std::string("the new file has no name"));
  // "stem (n).ext" after the name itself; a name taken meanwhile is never replaced, the next is
  // tried.
  const size_t dot = name.rfind('.');
  // A dot in first place does not start an extension, so ".srt" is all stem. "movie.en.srt" splits
  // into "movie.en" and ".srt", and its second candidate is "movie.en (1).srt".
  const bool has_ext = dot != std::string::npos && dot > 0;
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? name.substr(dot) : std::string();
  constexpr size_t kNamesTried = 10000;
  // Candidate 0 is the name itself and 1 to 9999 are numbered. nullopt then ends the search, so a
  // crowded folder can't keep it going forever.
  const auto names = [&](size_t n) -> std::optional<fs::path> {
    if (n == 0) return fs::path(name);
    if (n >= kNamesTried) return std::nullopt;
    return fs::path(stem + " (" + std::to_string(n) + ")" + ext);
  };
  // The move is given the held descriptor along with the path, which ties the new file to the
  // folder that was checked earlier.
  auto moved = fs_support::gate_move_into(new_file, place.folder.fd(), place.folder_path, names);
  if (!moved) {
    if (moved.error() == std::errc::read_only_file_system) {
      return std::unexpected(place.folder_path.string() + " is on a read-only volume");
    }
    return std::unexpected("could not put the new file next to the original: " + moved.error().message());
  }
  return place.folder_path / *moved;
}

ApiResult<std::shared_ptr<const SourcePlace>> subtitle_place(const SourceFile& source) {
  // A null pointer here is a success: it says that the new file belongs in the library's storage.
  // Callers must tell it apart from the error case.
  if (source.row.storage_kind != "reference") return std::shared_ptr<const SourcePlace>();
  auto place = open_source_place(*source.opened);
  if (!place) {
    return std::unexpected(invalid_param("\u201C" + source.row.file_name + "\u201D can't be reached right now: " +
                                         place.error()));
  }
  return std::make_shared<const SourcePlace>(std::move(*place));
}

ApiResult<int64_t> attach_generated_subtitle(const media_lib::AttachEnv& env, const SourcePlace* beside,
                                             const fs::path& file, int64_t media_id,
                                             const std::optional<std::string>& session_id) {
  const auto role = media_lib::ResourceRole::sidecar();
  // A missing place or a read-only volume leads to the library's storage. Once placing has been
  // tried, its failure is returned as an error and there is no second attempt in storage.
  if (beside && !app_file::is_read_only_volume(beside->folder_path)) {
    auto placed = place_next_to_original(*beside, file);
    if (!placed) return std::unexpected(internal_error(placed.error()));
    // The file is attached at its new place, because the name it got may differ from the one in
    // `file`.
    auto attached = media_lib::attach_file_to_media_resource(env, media_id, *placed, role, session_id);
    if (!attached) {
      // An attach failure takes the moved file away again, so no subtitle unknown to the library
      // stays in the user's folder. It is removed by name inside the held folder; if that fails
      // too, it is logged and the caller still gets the attach error.
      if (auto removed = fs_support::gate_remove_file_if_exists_at({beside->folder.fd(), placed->filename(), *placed});
          !removed) {
        KZ_WARN(kTarget, "[subtitles] could not remove an unattached subtitle: {}", removed.error().message());
      }
      return std::unexpected(attached.error());
    }
    return attached->resource_id;
  }
  auto stored = media_lib::store_generated_resource(env, media_id, file, role, session_id);
  if (!stored) return std::unexpected(stored.error());
  return stored->resource_id;
}

}  // namespace kz::subtitle_tools
