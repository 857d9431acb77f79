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

// One thread that builds the stream route's answers in turn, managed beside the scheme's other
// state. An answer's body (up to 8 MiB) is then taken from this one thread's heap, where the
// memory of the answer before it is free again, instead of from whichever runtime worker takes
// the request: the allocator keeps a heap per thread, and each worker's heap would pay for fresh
// pages on its first answers (tens of milliseconds per 8 MiB where memory is first touched
// through a hypervisor). The lane pays that once when it starts, off any request's path.
class AssetStreamLane {
 public:
  AssetStreamLane();
  // Runs the jobs already posted, then ends the thread.
  ~AssetStreamLane();
  AssetStreamLane(const AssetStreamLane&) = delete;
  AssetStreamLane& operator=(const AssetStreamLane&) = delete;

  void post(std::function<void()> job);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Builds the whole answer of one request from the managed state.
AssetResponse handle_asset_request(const app::StateRegistry& states, const AssetRequest& request);

// Runs `handle_asset_request` as a task on the runtime (a stream request on the managed
// `AssetStreamLane`, when there is one) and hands its answer to `respond`.
void spawn_asset_request(std::shared_ptr<app::StateRegistry> states, app_support::Runtime& runtime,
                         AssetRequest request, std::function<void(AssetResponse)> respond);

}  // namespace kz::e2e
