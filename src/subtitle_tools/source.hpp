// What every subtitle tool shares: the item and its files with the refusals of what cannot be
// processed, the picked file, the stem of new file names, the external tools, the private work
// folder, the item's subtitle files, and the ways a new file joins the item or the user's folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app-file/api_error.hpp"
#include "app_state/app_paths.hpp"
#include "ffmpeg/ffmpeg_tools.hpp"
#include "fs-support/file.hpp"
#include "media_lib/database.hpp"
#include "media_lib/media/asset_files.hpp"
#include "media_lib/media/item_file_open.hpp"
#include "media_lib/media/media_repository.hpp"
#include "subtitle_tools/transcribe.hpp"

namespace kz::media_lib {
struct AttachEnv;
}
namespace kz::platform {
class SystemTrash;
}

namespace kz::subtitle_tools {

namespace fs = std::filesystem;
template <class T>
using ApiResult = std::expected<T, app_file::ApiError>;

inline constexpr std::string_view kTrashedItemText = "items in the Trash can't be changed";
inline constexpr std::string_view kNotItemFileText = "that file is not part of this item";
inline constexpr std::string_view kEncryptedFileText = "encrypted files can't be processed yet";
inline constexpr std::string_view kToolsGoneText = "FFmpeg can't be found any more \u2014 open this again to set it up";

app_file::ApiError invalid_param(std::string message);
app_file::ApiError internal_error(std::string message);

struct SubtitleSource {
  media_lib::MediaItem item;
  std::vector<media_lib::AssetFileRow> files;
};

// The item and its files; an item in the app trash is refused.
ApiResult<SubtitleSource> load_subtitle_source(media_lib::Database& db, int64_t media_id);

// A file of the item as the one road to an item's file opened it. A tool started on it reads the
// opened file by `name()` ("/proc/self/fd/N", the descriptor kept open in the tool for as long as
// it runs), never the stored path: a link or another file put at that path meanwhile is never
// read. Shared, so a job that is copied keeps the one descriptor.
struct SourceFile {
  media_lib::AssetFileRow row;
  std::shared_ptr<const media_lib::OpenedItemFile> opened;

  fs::path name() const;
  // The descriptors a tool reading `name()` keeps.
  std::vector<int> fds() const;
};

// The file of `resource_id` among the item's files: refused when it is not one of them, is
// encrypted, or cannot be reached (the one road to an item's file does not open it: a file that
// is not there, a link, a mount placed over its folder, a row that leads elsewhere).
ApiResult<SourceFile> pick_source_file(media_lib::Database& db, const std::vector<media_lib::AssetFileRow>& files,
                                       int64_t resource_id);
// The stem for new file names ("video" when the name gives none).
std::string output_stem(const media_lib::AssetFileRow& row);
// The user's ffmpeg and ffprobe as configured in `config_file`.
ApiResult<ffmpeg::FfmpegTools> require_ffmpeg_tools(const fs::path& config_file);

// Every unencrypted sidecar file of the item named .srt or .vtt that opens through the one road
// to an item's file and can be read for fingerprinting (see read_subtitle_text).
std::vector<KnownSubtitle> existing_subtitles(media_lib::Database& db, const std::vector<media_lib::AssetFileRow>& files);

// Where a picked file lies, held open: its folder, opened without following any link and checked
// to hold under the file's name the very file the one road to an item's file opened, and that
// name. New files beside it are put in by names inside the held folder only, so a folder swapped
// for a link meanwhile leads them nowhere else.
struct SourcePlace {
  fs_support::File folder;  // O_PATH | O_DIRECTORY
  fs::path folder_path;     // where the folder lies
  fs::path name;            // the file's name in it
  dev_t device = 0;         // the opened file's identity
  ino_t inode = 0;

  fs::path path() const { return folder_path / name; }
};
std::expected<SourcePlace, std::string> open_source_place(const media_lib::OpenedItemFile& opened);
// The held folder new subtitle files of `source` go into: for the user's own file (a reference
// copy) its place, opened before any tool runs; none for a copy the library keeps, whose new
// files go into the library's storage. Refused when the file's folder is no longer the one that
// holds it.
ApiResult<std::shared_ptr<const SourcePlace>> subtitle_place(const SourceFile& source);

// A new folder with a random name inside `work_root`; the error is "could not prepare a work
// folder: <reason>".
std::expected<fs::path, std::string> create_work_dir(const fs::path& work_root);
// Removes the folder and all it holds (a missing folder counts as removed); failures are logged.
void remove_work_dir(const fs::path& dir);
// Removes the work folder when it goes out of scope.
class WorkDir {
 public:
  explicit WorkDir(fs::path dir) : dir_(std::move(dir)) {}
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  ~WorkDir() { remove_work_dir(dir_); }
  const fs::path& path() const { return dir_; }

 private:
  fs::path dir_;
};

// Moves `new_file` into the held folder under its own name, or the first free "stem (n).ext";
// answers where it now lies.
std::expected<fs::path, std::string> place_next_to_original(const SourcePlace& place, const fs::path& new_file);

// Attaches a generated subtitle file to the item as a sidecar: into `beside` (the held folder of
// the user's own file, see subtitle_place) when its volume is writable, else into the library's
// storage. Answers the new resource.
ApiResult<int64_t> attach_generated_subtitle(const media_lib::AttachEnv& env, const SourcePlace* beside,
                                             const fs::path& file, int64_t media_id,
                                             const std::optional<std::string>& session_id);

}  // namespace kz::subtitle_tools
