/*
 * Keeps one optional path in a small JSON file. Reading folds its failures into "none", so callers
 * go on as if nothing were chosen; writing hands its failures back as text. Both directions must
 * agree on the key "ffmpegPath".
 */
#include "ffmpeg/ffmpeg_config.hpp"

#include <nlohmann/json.hpp>

#include "fs-support/file.hpp"
#include "fs-support/write_gate.hpp"
#include "observability/log.hpp"
#include "util-common/json.hpp"

namespace kz::ffmpeg {

std::optional<std::string> read_ffmpeg_config(const std::filesystem::path& config_file) {
  auto text = fs_support::read_file_to_string(config_file);
  // Not logged: a missing file is the normal state when nothing is chosen.
  if (!text) return std::nullopt;
  auto parsed = util::parse_json_strict(*text);
  std::string error;
  if (!parsed) {
    error = parsed.error();
  } else if (!parsed->is_object()) {
    error = "expected an object";
  } else {
    auto it = parsed->find("ffmpegPath");
    if (it == parsed->end() || it->is_null()) return std::nullopt;
    // Returned as it stands, even if empty or relative; locate_ffmpeg checks that a regular file
    // is there.
    if (it->is_string()) return it->get<std::string>();
    error = "ffmpegPath: expected a text or null";
  }
  // Three cases arrive here: text that does not parse, a value that is no object, and a key
  // holding neither text nor null.
  KZ_LOG_AT(::kz::obs::Level::Warn, "ffmpeg", "ffmpeg::config", "[ffmpeg] ignoring an unreadable location file: {}",
            error);
  return std::nullopt;
}

std::string ffmpeg_config_text(const std::string& ffmpeg_path) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["ffmpegPath"] = ffmpeg_path;
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<void, std::string> write_ffmpeg_config(const std::filesystem::path& config_file,
                                                     const std::optional<std::string>& ffmpeg_path) {
  if (ffmpeg_path) {
    auto written = fs_support::write_file_atomic(config_file, ffmpeg_config_text(*ffmpeg_path));
    if (!written) return std::unexpected(written.error().message());
    return {};
  }
  auto removed = fs_support::gate_remove_file_if_exists(config_file);
  if (!removed) return std::unexpected(removed.error().message());
  return {};
}

}  // namespace kz::ffmpeg
