#include "subtitle_tools/source.hpp"

#include <random>

#include "app-file/file_util.hpp"
#include "fs-support/paths.hpp"
#include "fs-support/write_gate.hpp"
#include "media_lib/media/attach_resources.hpp"
#include "media_lib/media/item_file_open.hpp"
#include "media_lib/media/resource_role.hpp"
#include "observability/log.hpp"
#include "subtitle_tools/media_subtitles.hpp"

namespace kz::subtitle_tools {

namespace {

constexpr const char* kTarget = "kelmo_zib_lib::subtitles";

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

ApiResult<SubtitleSource> load_subtitle_source(media_lib::Database& db, int64_t media_id) {
  auto item = media_lib::get_media_item(db, media_id);
  if (!item) return std::unexpected(app_file::database_error_to_api(item.error()));
  if (item->is_deleted) return std::unexpected(invalid_param(std::string(kTrashedItemText)));
  auto files = media_lib::list_item_files(db, media_id);
  if (!files) return std::unexpected(app_file::database_error_to_api(files.error()));
  return SubtitleSource{std::move(*item), std::move(*files)};
}

ApiResult<media_lib::AssetFileRow> pick_source_file(media_lib::Database& db,
                                                    const std::vector<media_lib::AssetFileRow>& files,
                                                    int64_t resource_id) {
  for (const auto& row : files) {
    if (row.resource_id != resource_id) continue;
    if (row.is_encrypted) return std::unexpected(invalid_param(std::string(kEncryptedFileText)));
    if (row.path.empty() || !media_lib::open_item_file(db, row.location_id)) {
      return std::unexpected(invalid_param("\u201C" + row.file_name + "\u201D can't be reached right now"));
    }
    return row;
  }
  return std::unexpected(invalid_param(std::string(kNotItemFileText)));
}

std::string output_stem(const media_lib::AssetFileRow& row) {
  const fs::path name = row.storage_kind == "reference" ? fs::path(row.path).filename() : fs::path(row.file_name);
  std::string stem = trimmed(name.stem().string());
  return stem.empty() ? "video" : stem;
}

ApiResult<ffmpeg::FfmpegTools> require_ffmpeg_tools(const fs::path& config_file) {
  auto tools = ffmpeg::require_ffmpeg_tools(config_file);
  if (!tools) return std::unexpected(invalid_param(std::string(kToolsGoneText)));
  return *tools;
}

std::vector<std::pair<fs::path, std::string>> existing_subtitles(const std::vector<media_lib::AssetFileRow>& files) {
  std::vector<std::pair<fs::path, std::string>> out;
  for (const auto& row : files) {
    if (row.role != media_lib::ResourceRole::sidecar() || row.is_encrypted || !is_subtitle_file_name(row.file_name)) {
      continue;
    }
    std::string label = trimmed(row.title.value_or(""));
    out.emplace_back(fs::path(row.path), label.empty() ? row.file_name : label);
  }
  return out;
}

std::expected<fs::path, std::string> create_work_dir(const fs::path& work_root) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  char name[40];
  std::snprintf(name, sizeof name, "job-%016llx%016llx", static_cast<unsigned long long>(random()),
                static_cast<unsigned long long>(random()));
  const fs::path dir = work_root / name;
  if (auto made = fs_support::gate_create_dir_all(dir); !made) {
    return std::unexpected("could not prepare a work folder: " + made.error().message());
  }
  return dir;
}

void remove_work_dir(const fs::path& dir) {
  if (dir.empty()) return;
  if (auto removed = fs_support::gate_remove_dir_all_if_exists(dir); !removed) {
    KZ_WARN(kTarget, "[subtitles] could not remove a work folder path={} error={}", dir.string(),
            removed.error().message());
  }
}

std::expected<fs::path, std::string> place_next_to_original(const fs::path& original, const fs::path& new_file) {
  const fs::path folder = original.parent_path();
  if (folder.empty()) return std::unexpected(std::string("the original file has no folder to put the copy in"));
  const fs::path name = new_file.filename();
  if (name.empty()) return std::unexpected(std::string("the new file has no name"));
  // A name taken between the choice and the move is never replaced: the move refuses and the
  // next free name is tried.
  for (int attempt = 0;; ++attempt) {
    const fs::path target = fs_support::unique_path(folder / name, "video");
    auto moved = app_file::move_file(new_file, target);
    if (moved) return target;
    std::error_code ec;
    if (attempt < 8 && fs::exists(target, ec) && fs::exists(new_file, ec)) continue;
    return std::unexpected("could not put the new file next to the original: " + moved.error().message);
  }
}

ApiResult<int64_t> attach_generated_subtitle(const media_lib::AttachEnv& env, const media_lib::AssetFileRow& source,
                                             const fs::path& file, int64_t media_id,
                                             const std::optional<std::string>& session_id) {
  const auto role = media_lib::ResourceRole::sidecar();
  if (source.storage_kind == "reference" && !app_file::is_read_only_volume(fs::path(source.path))) {
    auto placed = place_next_to_original(fs::path(source.path), file);
    if (!placed) return std::unexpected(internal_error(placed.error()));
    auto attached = media_lib::attach_file_to_media_resource(env, media_id, *placed, role, session_id);
    if (!attached) {
      if (auto removed = fs_support::gate_remove_file_if_exists(*placed); !removed) {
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
