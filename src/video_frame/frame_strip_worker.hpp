// The background worker "video-frames": picks up to 4 pending videos at a time (newest import
// first), renders a 16-frame strip of each on the blocking pool, publishes each strip into the
// video's frame folder under the publish lock, answers the callers waiting for those videos,
// reports progress and wakes the semantic index after a round that published a strip.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app-support/cancellation.hpp"
#include "app-support/task_manager.hpp"
#include "video_frame/frame_bridge.hpp"
#include "video_frame/frame_strip_store.hpp"

namespace kz::app {
class StateRegistry;
struct AppPaths;
}  // namespace kz::app
namespace kz::app_support {
struct BusState;
class WorldGate;
class Runtime;
}  // namespace kz::app_support

namespace kz::video_frame {

inline constexpr int64_t kFrameBatch = 4;

struct FrameWorkerEnv {
  std::shared_ptr<media_lib::Database> db;
  std::shared_ptr<FrameStripWaker> waker;
  std::shared_ptr<app_support::BusState> bus;    // none: no progress events
  std::shared_ptr<app_support::WorldGate> gate;  // none: always open
  app_support::Runtime* runtime = nullptr;       // its blocking pool renders the strips
  std::filesystem::path thumbnails_dir;
  std::function<void()> wake_index;              // the semantic index worker's wake-up
  std::chrono::steady_clock::duration idle_wait = std::chrono::seconds(300);
};

// What one extraction gave: frames in a staging folder, a file that cannot be decoded, or a
// source that cannot be read.
struct FrameExtract {
  enum class Kind : uint8_t { Frames, Undecodable, Missing };
  Kind kind = Kind::Missing;
  std::optional<StagingDir> staging;
  StripTimes times{};
};
FrameExtract extract_frame_set(const std::string& hash, const std::filesystem::path& source,
                               const std::filesystem::path& thumbnails_dir);

// Posts "media:preview-frames-progress" {remaining, active, started false}, unless active and
// nothing remains.
void publish_frame_progress(const FrameWorkerEnv& env, bool active);

// The worker loop until cancelled; then the waker is closed and every waiter answered 3.
void video_frames_worker(const FrameWorkerEnv& env, const app_support::CancellationToken& token);

// The worker body over the managed states (their task manager's runtime renders).
app_support::TaskManager::Worker video_frames_hook(app::StateRegistry& states, const app::AppPaths& paths,
                                                   std::function<void()> wake_index);

}  // namespace kz::video_frame
