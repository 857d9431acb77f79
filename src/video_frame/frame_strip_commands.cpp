/*
 * Serves the strip commands on top of the store: the bodies read arguments and state, call one
 * function each and turn its result into JSON or an API error. Requests and finished sets are
 * database rows, and the waker tells the worker to look at them, so the rows are changed first and
 * the wake follows. Reading a strip can change data too: when its first file is gone, the set is
 * removed under the publish lock and an empty strip is answered.
 */
#include "video_frame/frame_strip_commands.hpp"

#include <nlohmann/json.hpp>

#include "app-support/event_bus.hpp"
#include "app_state/app_paths.hpp"
#include "fs-support/write_gate.hpp"
#include "media_lib/browse_scope.hpp"
#include "media_lib/database.hpp"
#include "observability/log.hpp"
#include "video_frame/frame_strip_store.hpp"

namespace kz::video_frame {
namespace {

constexpr const char* kLog = "kelmo_zib_lib::video_frame::frames";

using commands::Call;
using commands::CommandError;
using commands::Json;
using commands::Outcome;

app_file::ApiError db_error(const sqlite::Error& e) { return app_file::database_error_to_api(e); }

// The error_code overload does not throw; a file that is missing or cannot be examined counts as
// absent.
bool regular_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

}  // namespace

std::expected<uint64_t, app_file::ApiError> prepare_video_previews(media_lib::Database& db, FrameStripWaker& waker,
                                                                   const app_support::BusState* bus,
                                                                   const std::optional<std::vector<int64_t>>& ids,
                                                                   std::string_view library_id) {
  // No ids means the whole library, while an empty list requests nothing; the count below runs
  // either way.
  auto requested = ids ? request_preview_frames(db, *ids) : request_preview_frames_in_library(db, library_id);
  if (!requested) return std::unexpected(db_error(requested.error()));
  // Counts over the whole database, not just what was requested here: ids that all have strips
  // still answer 3 if three older requests are open, and the event is posted for those.
  auto pending = count_pending_frames(db);
  if (!pending) return std::unexpected(db_error(pending.error()));
  if (*pending >= 1) {
    // Without a bus only the event is left out; the worker is woken all the same.
    if (bus) {
      app_support::PreviewFramesProgress p;
      p.remaining = static_cast<int64_t>(*pending);
      p.active = true;
      p.started = true;
      app_support::publish_event(*bus,
                                 app_support::WebviewEvent{app_support::WebviewEvent::PreviewFramesProgressChanged{p}});
    }
    waker.wake();
  }
  return *pending;
}

std::expected<uint64_t, app_file::ApiError> cancel_video_previews(media_lib::Database& db, FrameStripWaker& waker) {
  // Waiters are released and the worker is woken only once the requests are gone; a failed delete
  // leaves both untouched.
  auto removed = clear_pending_frame_requests(db);
  if (!removed) return std::unexpected(db_error(removed.error()));
  waker.cancel_frame_waiters();
  waker.wake();
  return *removed;
}

std::expected<std::vector<StripFrame>, app_file::ApiError> video_frame_strip(media_lib::Database& db,
                                                                             FrameStripWaker& waker,
                                                                             const std::filesystem::path& thumbnails_dir,
                                                                             int64_t id, std::string_view library_id) {
  auto strip = load_frame_strip(db, id, library_id);
  if (!strip) return std::unexpected(db_error(strip.error()));
  if (!*strip) return std::vector<StripFrame>{};
  const std::string hash = (*strip)->first;
  auto times = nlohmann::json::parse((*strip)->second, nullptr, false);
  if (times.is_discarded() || !times.is_array()) return std::vector<StripFrame>{};
  std::vector<StripFrame> frames;
  for (size_t i = 0; i < times.size(); ++i) {
    // A null is skipped but still uses up its index, because the index names the file:
    // [312,null,1562] gives 0.jpg at 312 ms and 2.jpg at 1562 ms.
    if (times[i].is_null()) continue;
    if (!times[i].is_number_unsigned()) return std::vector<StripFrame>{};
    auto rel = frame_rel_path(hash, i);
    if (!rel) return std::vector<StripFrame>{};
    frames.push_back({*rel, times[i].get<uint64_t>()});
  }
  if (frames.empty()) return frames;
  const auto first = thumbnails_dir / frames.front().rel;
  if (regular_file(first)) return frames;
  // The frames were lost (the cache was emptied): remove the set so that the worker makes it again.
  auto guard = waker.lock_publish();
  // Looked at again now that the lock is held: another holder may have put the files back during
  // the wait, and removing them then would destroy a good set.
  if (regular_file(first)) return frames;
  auto dir = frame_set_dir(hash);
  // The folder goes before the row. If it cannot be removed, the row stays and the next read tries
  // again. dir has a value here because frame_rel_path accepted the same hash above.
  if (auto removed = fs_support::gate_remove_dir_all_if_exists(thumbnails_dir / *dir); !removed) {
    KZ_WARN(kLog, "[video-frames] could not remove incomplete frame set {}: {}", hash, removed.error().message());
    return std::vector<StripFrame>{};
  }
  // With its set row gone, the video is pending again as long as its request is stored, so the
  // woken worker can find it.
  if (auto deleted = delete_frame_set(db, hash); !deleted) return std::unexpected(db_error(deleted.error()));
  waker.wake();
  return std::vector<StripFrame>{};
}

namespace {

Outcome prepare_body(Call& call) {
  std::optional<std::vector<int64_t>> ids;
  if (!call.arg("ids").is_null()) ids = call.integers("ids");
  auto bus = call.registry().get<app_support::BusState>();
  auto n = prepare_video_previews(call.state<media_lib::Database>(), call.state<FrameStripWaker>(), bus.get(), ids,
                                  call.state<media_lib::ActiveLibrary>().get());
  if (!n) return std::unexpected(CommandError::api(n.error()));
  return Json(*n);
}

Outcome cancel_body(Call& call) {
  auto n = cancel_video_previews(call.state<media_lib::Database>(), call.state<FrameStripWaker>());
  if (!n) return std::unexpected(CommandError::api(n.error()));
  return Json(*n);
}

Outcome strip_body(Call& call) {
  const auto& paths = call.state<app::AppPaths>();
  auto frames = video_frame_strip(call.state<media_lib::Database>(), call.state<FrameStripWaker>(), paths.thumbnails_dir,
                                  call.integer("id"), call.state<media_lib::ActiveLibrary>().get());
  if (!frames) return std::unexpected(CommandError::api(frames.error()));
  Json out = Json::array();
  for (const auto& f : *frames) {
    Json frame = Json::object();
    frame["rel"] = f.rel;
    frame["timeMs"] = f.time_ms;
    out.push_back(std::move(frame));
  }
  return out;
}

}  // namespace

void register_frame_strip_commands(commands::Dispatcher& dispatcher) {
  (void)dispatcher.register_body("prepare_video_previews", prepare_body);
  (void)dispatcher.register_body("cancel_video_previews", cancel_body);
  (void)dispatcher.register_body("video_frame_strip", strip_body);
}

}  // namespace kz::video_frame
