// The "kelmozib-asset" scheme: how the web view loads what exists on disk only encrypted. Sealed
// covers (thumb/{asset id}[/poster]), the bytes of an encrypted medium with byte ranges
// (stream/{media id}) and a resource's subtitle as WebVTT (subtitle/{resource id}). Everything
// is decrypted in memory for the one request and answered with "Cache-Control: no-store".
// Error answers carry no header and no body; nothing is logged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kz::app {
class StateRegistry;
}
namespace kz::app_support {
class Runtime;
}

namespace kz::e2e {

inline constexpr uint64_t kAssetStreamCap = 8 * 1024 * 1024;      // plaintext bytes per stream answer
inline constexpr uint64_t kAssetSubtitleCap = 16 * 1024 * 1024;  // larger subtitle files are refused

struct AssetRequest {
  std::string path;                  // the URI's path
  std::optional<std::string> range;  // the "range" header, when it is visible ASCII text
};

struct AssetResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

AssetResponse asset_status_response(int status);

// The route of a path: its kind and id, or none (answered 400).
struct AssetRoute {
  enum class Kind { Thumb, ThumbPoster, Stream, Subtitle };
  Kind kind;
  int64_t id;
  friend bool operator==(const AssetRoute&, const AssetRoute&) = default;
};
std::optional<AssetRoute> parse_asset_route(std::string_view path);

// The poster of an animated cover: the whole path + ".jpg" when its file name ends in ".gif" or
// holds ".gif." (any case); none otherwise.
std::optional<std::string> poster_thumb_path(std::string_view rel);

// SRT (or WebVTT) text as WebVTT: a "WEBVTT" header unless present, timings with "." for ",".
std::string subtitle_to_webvtt(std::string_view bytes);

// The path of a scheme URI ("kelmozib-asset://localhost/thumb/7?x" gives "/thumb/7").
std::string asset_uri_path(std::string_view uri);

// The first "range" header (any case), when its value is visible ASCII; none otherwise.
std::optional<std::string> asset_range_header(const std::vector<std::pair<std::string, std::string>>& headers);

// Builds the whole answer of one request from the managed state.
AssetResponse handle_asset_request(const app::StateRegistry& states, const AssetRequest& request);

// Runs `handle_asset_request` as a task on the runtime and hands its answer to `respond`.
void spawn_asset_request(std::shared_ptr<app::StateRegistry> states, app_support::Runtime& runtime,
                         AssetRequest request, std::function<void(AssetResponse)> respond);

}  // namespace kz::e2e
