// The background worker "semantic-index": embeds the public plaintext images and videos of the
// library with the image tower, then the preview frames of videos with frame strips, keeps the
// in-memory index current, drops vectors that lost their public plaintext content, reports
// progress and unloads an idle text tower.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/semantic_dao.hpp"
#include "app-support/cancellation.hpp"
#include "app-support/task_manager.hpp"
#include "clip-embed/encoder.hpp"

namespace kz::app {
class StateRegistry;
struct AppPaths;
}  // namespace kz::app
namespace kz::app_support {
struct BusState;
class WorldGate;
}  // namespace kz::app_support
namespace kz::video_frame {
class FrameStripWaker;
}

namespace kz::ai {

class SemanticSearch;

inline constexpr int64_t kContentBatch = 16;
inline constexpr int64_t kFrameSetBatch = 2;

struct IndexWorkerEnv {
  std::shared_ptr<SemanticSearch> search;
  std::shared_ptr<app_support::BusState> bus;             // none: no progress events
  std::shared_ptr<app_support::WorldGate> gate;           // none: always open
  std::shared_ptr<video_frame::FrameStripWaker> waker;    // none: missing sets are left alone
  std::filesystem::path thumbnails_dir;
  std::filesystem::path work_dir;                         // "semantic-work"
  std::chrono::steady_clock::duration idle_wait = std::chrono::seconds(300);
  std::chrono::steady_clock::duration text_idle_limit = std::chrono::seconds(600);
};

struct IndexStatus {
  bool installed = false;
  uint64_t indexed = 0;
  uint64_t total = 0;
  bool indexing = false;
};
sqlite::Result<IndexStatus> index_status(SemanticSearch& search, media_lib::Database& db);
// Posts "ai:semantic-index-progress" (nothing when the count fails or there is no bus).
void emit_index_progress(const IndexWorkerEnv& env);

// The vector of one content: its plain thumbnail when readable, else a preview rendered into the
// work folder (removed again at once) of the copy the one road to an item's file opens.
std::expected<std::vector<float>, std::string> embed_content(const ContentCandidate& candidate,
                                                             media_lib::Database& db,
                                                             const std::filesystem::path& thumbnails_dir,
                                                             const std::filesystem::path& work_dir,
                                                             clip_embed::ImageEncoder& encoder);
// One row per frame file that exists (NULL where it could not be decoded or embedded); none
// when no frame file of the set exists.
std::optional<std::vector<FrameVector>> embed_frame_set(const std::string& hash,
                                                        const std::vector<std::optional<int64_t>>& times,
                                                        const std::filesystem::path& thumbnails_dir,
                                                        clip_embed::ImageEncoder& encoder);

class IndexWorker {
 public:
  explicit IndexWorker(IndexWorkerEnv env) : env_(std::move(env)) {}
  // One pass: true when it found work.
  std::expected<bool, std::string> run_index_pass(const app_support::CancellationToken& token);
  // The worker loop until cancelled.
  void run(const app_support::CancellationToken& token);

 private:
  IndexWorkerEnv env_;
  std::optional<clip_embed::ImageEncoder> encoder_;
};

// The worker body over the managed states (nothing without an attached database).
app_support::TaskManager::Worker semantic_index_worker(app::StateRegistry& states, const app::AppPaths& paths);

}  // namespace kz::ai
