// One subtitle generation from the command to the end phase: the checks that start a job, the
// "subtitle-generate" worker that transcribes in a private work folder, attaches the result and
// sends replaced generated subtitles to the app trash.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app-support/cancellation.hpp"
#include "ffmpeg/ffmpeg_tools.hpp"
#include "media_lib/media/asset_files.hpp"
#include "media_lib/media/attach_resources.hpp"
#include "subtitle_tools/generation_queue.hpp"
#include "subtitle_tools/source.hpp"
#include "subtitle_tools/transcribe.hpp"

namespace kz::app_support {
struct BusState;
class TaskManager;
class WorldGate;
}  // namespace kz::app_support
namespace kz::media_lib {
class AppTrash;
}

namespace kz::subtitle_tools {

inline constexpr std::string_view kGenerateWorker = "subtitle-generate";

struct GenerationJob {
  int64_t media_id = 0;
  int64_t resource_id = 0;
  std::optional<std::string> session_id;
  SourceFile source;  // the picked file, opened: the tools read it, never its path
  std::shared_ptr<const SourcePlace> beside;  // where the result goes beside it (none: storage)
  std::string file_name;
  ffmpeg::FfmpegTools tools;
  std::string output_name;                                 // "<stem>.gen-<N>.srt"
  std::vector<KnownSubtitle> existing;  // the item's subtitles
  std::vector<int64_t> replaced_ids;                       // trashed after attaching
  app_support::CancellationToken token;
  EngineFactory make_engine;
  VadFactory make_vad;
};

// What the worker works with besides its job.
struct GenerationDeps {
  std::shared_ptr<GenerationQueue> queue;
  std::shared_ptr<app_support::BusState> bus;      // may be null
  std::shared_ptr<app_support::WorldGate> gate;    // may be null
  std::shared_ptr<media_lib::AppTrash> app_trash;  // may be null: replaced subtitles then stay
  media_lib::AttachEnv attach;
  fs::path work_root;  // the application's subtitle work folder
};

struct GenerateRequest {
  int64_t media_id = 0;
  int64_t resource_id = 0;
  bool replace = false;
  std::optional<std::string> session_id;
};

// The checks that need neither the speech runtime nor its models, in the command's order: no
// job running, the item and its file, the item's subtitles, the new file's name and the
// resources it replaces, the tools. The job's engine factories are left to the caller.
ApiResult<GenerationJob> prepare_generation(media_lib::Database& db, const GenerationQueue& queue,
                                            const GenerateRequest& request, const fs::path& ffmpeg_config);

// The progress of a job: the item, the file and the phase.
GenerationProgress generation_progress(const GenerationJob& job, GenerationPhase phase, float fraction);

// The worker's body: transcribes, attaches and publishes the end phase, which it also answers.
// The work folder is gone when it returns.
GenerationProgress run_generation_job(const GenerationJob& job, const GenerationDeps& deps,
                                      const app_support::CancellationToken& shutdown);

// Registers the "subtitle-generate" worker for a job whose first progress is in the queue's slot.
void start_generation_worker(app_support::TaskManager& tasks, GenerationJob job, GenerationDeps deps);

}  // namespace kz::subtitle_tools
