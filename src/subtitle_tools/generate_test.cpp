#include "subtitle_tools/generate.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "app-support/event_bus.hpp"
#include "app-support/task_manager.hpp"
#include "app-support/world_gate.hpp"
#include "e2e-core/cleanup_queue.hpp"
#include "e2e-core/session.hpp"
#include "e2e-core-testing/app_config.hpp"
#include "fs-support/volume.hpp"
#include "media_lib/media/app_trash_service.hpp"
#include "media_lib/media/resource_test_support.hpp"
#include "sherpa-asr-testing/test_engine.hpp"
#include "sherpa-asr/runtime.hpp"
#include "subtitle_tools/fingerprint.hpp"
#include "subtitle_tools/swap_test_support.hpp"

extern char** environ;

namespace kz::subtitle_tools {
namespace {

using namespace media_lib;
using app_support::GenerationPhase;

const fs::path kSpeech = fs::path(KZ_PRIVATE_LIB_DIR) / "libsherpa-onnx-c-api.so";
// The read-only volume child: the folder mounted read-only, and where it says it was mounted.
constexpr const char* kReadOnlyRootVar = "KZ_READ_ONLY_VOLUME";
constexpr int kReadOnlyProgressFd = 3;

// Polls the condition until it holds or a generous deadline passes.
template <class Pred>
bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class GenerateTest : public test::ResourceFixture {
 protected:
  void SetUp() override {
    ResourceFixture::SetUp();
    e2e_core::testing::install_app_config();
    auto runtime = sherpa_asr::load_speech_runtime(kSpeech);
    ASSERT_TRUE(runtime) << runtime.error().message();
    runtime_asr_ = *runtime;
    deps_.queue = std::make_shared<GenerationQueue>();
    deps_.gate = std::make_shared<app_support::WorldGate>();
    deps_.app_trash = std::make_shared<MediaAppTrash>(dir_ / "app-trash");
    deps_.attach.paths = app::AppPaths::build(app_data_dir(), dir_ / "cache");
    deps_.attach.db = db_;
    deps_.attach.runtime = std::shared_ptr<app_support::Runtime>(std::shared_ptr<void>(), &runtime_);
    deps_.attach.sessions = std::make_shared<e2e_core::SessionStore>();
    deps_.attach.cleanup = std::make_shared<e2e_core::CleanupStore>();
    deps_.work_root = dir_ / "subtitle-work";
  }

  // Test-pattern video with espeak-ng speech at `target`.
  void speech_clip(const fs::path& target) {
    std::ofstream(dir_ / "speech.ssml") << "<speak>The quick brown fox jumps over the lazy dog near the river bank."
                                           "<break time=\"2500ms\"/>A second sentence follows after a pause.</speak>";
    const std::string d = dir_.path().string();
    const std::string cmd = "espeak-ng -m -f '" + d + "/speech.ssml' -w '" + d + "/raw.wav' && sox '" + d +
                            "/raw.wav' '" + d + "/speech.wav' pad 1 1 && ffmpeg -nostdin -v error -y -f lavfi -i " +
                            "testsrc=size=64x48:rate=5 -i '" + d + "/speech.wav' -shortest -c:v mpeg4 -c:a aac '" +
                            target.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "the speech fixture was not made";
  }

  // The item "clip.mp4" in folder A: the speech clip.
  int64_t speech_item() {
    const int64_t item = add_item({.name = "clip.mp4", .create_file = false});
    speech_clip(folder_path("A") / "clip.mp4");
    return item;
  }

  // The job as the command prepares it; the ffmpeg of `ffmpeg_config` (none there: the one on PATH).
  ApiResult<GenerationJob> prepare(int64_t item, int64_t resource, bool replace, const fs::path& ffmpeg_config = {}) {
    auto job = prepare_generation(*db_, *deps_.queue, {item, resource, replace, std::nullopt},
                                  ffmpeg_config.empty() ? dir_ / "no-ffmpeg.json" : ffmpeg_config);
    if (job) {
      job->make_engine = []() -> std::expected<std::unique_ptr<sherpa_asr::Recognizer>, sherpa_asr::AsrError> {
        return std::make_unique<sherpa_asr::testing::TestRecognizer>();
      };
      job->make_vad = [rt = runtime_asr_](float threshold) {
        return sherpa_asr::create_vad(*rt, KZ_SILERO_VAD_MODEL, threshold);
      };
    }
    return job;
  }

  // Starts the job as the command does and runs the worker's body.
  GenerationProgress run(const GenerationJob& job) {
    EXPECT_TRUE(deps_.queue->try_start(generation_progress(job, GenerationPhase::Loading, 0.0f), job.token));
    return run_generation_job(job, deps_, shutdown_);
  }

  std::vector<std::pair<int64_t, std::string>> live_sidecars(int64_t item) {
    std::vector<std::pair<int64_t, std::string>> out;
    auto files = list_item_files(*db_, item);
    EXPECT_TRUE(files);
    for (const auto& f : files.value_or(std::vector<AssetFileRow>{})) {
      if (f.role == ResourceRole::sidecar()) out.emplace_back(f.resource_id, f.file_name);
    }
    return out;
  }

  bool work_root_empty() const {
    std::error_code ec;
    return !fs::exists(deps_.work_root, ec) || fs::is_empty(deps_.work_root, ec);
  }

  std::vector<app_support::GenerationProgress> drain_events() {
    std::vector<app_support::GenerationProgress> out;
    for (;;) {
      auto r = events_.try_recv();
      if (r.kind != decltype(r)::Kind::Value) return out;
      if (auto* p = std::get_if<app_support::WebviewEvent::SubtitleGenerateProgress>(&r.value->value)) {
        out.push_back(p->payload);
      }
    }
  }

  const sherpa_asr::SpeechRuntime* runtime_asr_ = nullptr;
  GenerationDeps deps_;
  app_support::CancellationToken shutdown_;
  app_support::BroadcastReceiver<app_support::WebviewEvent> events_ = [this] {
    return app_support::subscribe(*(deps_.bus ? deps_.bus : (deps_.bus = app_support::make_bus_state())));
  }();
};

// Transcription reads the file the one road to an item's file opened, and its subtitle goes into
// the folder that holds that file: the clip of speech in a subfolder, its file or its folder
// pointed at a silent clip of the same name outside. Swapped before, the generation is refused;
// swapped after the clip was opened (by the first tool started), the speech is transcribed and
// the subtitle lies beside the clip, nothing in the other folder.
TEST_F(GenerateTest, TranscriptionReadsTheOpenedFileNeverWhatItsPathLeadsTo) {
  swaps::SwappingTools tools(dir_ / "tools", dir_ / "ffmpeg.json");
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  const std::string silent = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48:rate=5:duration=6 -f lavfi -i "
                             "anullsrc=r=16000:cl=mono -shortest -c:v mpeg4 -c:a aac '" +
                             (elsewhere / "clip.mp4").string() + "'";
  ASSERT_EQ(std::system(silent.c_str()), 0);
  const fs::path speech = dir_ / "speech.mp4";
  speech_clip(speech);
  for (const swaps::Way way : swaps::kWays) {
    SCOPED_TRACE(swaps::way_name(way));
    const fs::path folder = folder_path("B");
    swaps::put_back(folder / "clip.mp4");
    fs::remove_all(folder);
    fs::create_directories(folder);
    const int64_t item = add_item({.name = "clip.mp4", .folder = "B", .create_file = false});
    fs::copy_file(speech, folder / "clip.mp4");
    swaps::point_elsewhere(way, folder / "clip.mp4", elsewhere / "clip.mp4", tools);
    auto job = prepare(item, primary_of(item), false, dir_ / "ffmpeg.json");
    if (swaps::swapped_before(way)) {
      ASSERT_FALSE(job);
      EXPECT_EQ(job.error().message, "\u201Cclip.mp4\u201D can't be reached right now");
      continue;
    }
    ASSERT_TRUE(job) << job.error().message;
    const GenerationProgress end = run(*job);
    EXPECT_FALSE(tools.armed()) << "no tool started";
    tools.disarm();
    EXPECT_EQ(end.phase, GenerationPhase::Done) << end.error.value_or("");
    EXPECT_TRUE(fs::exists(swaps::moved_original(way, folder / "clip.mp4").parent_path() / "clip.gen-1.srt"));
    std::vector<std::string> outside;
    for (const auto& e : fs::directory_iterator(elsewhere)) outside.push_back(e.path().filename().string());
    EXPECT_EQ(outside, std::vector<std::string>{"clip.mp4"});
  }
}

// Replacing: the two earlier generated subtitles leave for the app trash once the new one is
// attached next to the video (under a name free in its folder); a second run finds the same
// cues already attached and writes nothing.
TEST_F(GenerateTest, ReplaceAttachesBesideTheFileAndTrashesTheOldOnes) {
  const int64_t item = speech_item();
  const int64_t primary = primary_of(item);
  const int64_t gen1 = add_format(item, {.name = "clip.gen-1.srt", .role = ResourceRole::kSidecar});
  const int64_t generated = add_format(item, {.name = "clip.generated.srt", .role = ResourceRole::kSidecar});
  const int64_t kept = add_format(item, {.name = "clip.gen-x.srt", .role = ResourceRole::kSidecar});

  auto job = prepare(item, primary, true);
  ASSERT_TRUE(job) << job.error().message;
  // clip.gen-1.srt still lies in the folder, so the new name skips it.
  EXPECT_EQ(job->output_name, "clip.gen-2.srt");
  EXPECT_EQ(job->replaced_ids, (std::vector<int64_t>{gen1, generated}));

  const GenerationProgress end = run(*job);
  EXPECT_EQ(end.phase, GenerationPhase::Done) << end.error.value_or("");
  EXPECT_EQ(end.fraction, 1.0f);
  const fs::path placed = folder_path("A") / "clip.gen-2.srt";
  ASSERT_TRUE(fs::exists(placed));
  const auto sidecars = live_sidecars(item);
  ASSERT_EQ(sidecars.size(), 2u);
  EXPECT_EQ(sidecars[0], (std::pair<int64_t, std::string>{kept, "clip.gen-x.srt"}));
  EXPECT_EQ(sidecars[1].second, "clip.gen-2.srt");
  EXPECT_EQ(deps_.queue->status(), std::nullopt);
  EXPECT_TRUE(work_root_empty());

  // The events: "transcribing" from 0, steps of at least 0.01 never above 0.99 until 1.0, then "done".
  const auto events = drain_events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().phase, GenerationPhase::Transcribing);
  EXPECT_EQ(events.front().fraction, 0.0f);
  EXPECT_EQ(events.back().phase, GenerationPhase::Done);
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].phase, GenerationPhase::Transcribing);
    EXPECT_GE(events[i].fraction - events[i - 1].fraction, 0.01f);
    EXPECT_TRUE(events[i].fraction <= 0.99f || (events[i].fraction == 1.0f && i + 2 == events.size()));
  }

  // Again without replacing: the same cues are already attached.
  auto again = prepare(item, primary, false);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->output_name, "clip.gen-3.srt");
  EXPECT_TRUE(again->replaced_ids.empty());
  const GenerationProgress second = run(*again);
  EXPECT_EQ(second.phase, GenerationPhase::AlreadyAttached);
  EXPECT_EQ(second.same_as, std::optional<std::string>("clip.gen-2.srt"));
  EXPECT_EQ(second.fraction, 1.0f);
  EXPECT_FALSE(fs::exists(folder_path("A") / "clip.gen-3.srt"));
  EXPECT_EQ(live_sidecars(item).size(), 2u);
  EXPECT_TRUE(work_root_empty());
}

// The refusals before any job starts.
TEST_F(GenerateTest, RefusalsBeforeAnyJob) {
  const int64_t item = speech_item();
  const int64_t primary = primary_of(item);
  const int64_t other = add_item({.name = "other.mp4"});
  const int64_t gone = add_item({.name = "gone.mp4"});
  fs::remove(folder_path("A") / "gone.mp4");
  const int64_t trashed = add_item({.name = "old.mp4"});
  exec(fmt::format("UPDATE assets SET trashed_at_ms = 1 WHERE id = {}", trashed));
  // A file replaced by a link to one outside the folder imported, and a row whose name climbs
  // out of its folder: the one road to an item's file does not open them.
  const fs::path outside = dir_ / "outside" / "speech.mp4";
  fs::create_directories(outside.parent_path());
  fs::copy_file(folder_path("A") / "clip.mp4", outside);
  const int64_t linked = add_item({.name = "linked.mp4"});
  fs::remove(folder_path("A") / "linked.mp4");
  fs::create_symlink(outside, folder_path("A") / "linked.mp4");
  const int64_t climbing = add_item({.name = "climbing.mp4"});
  exec(fmt::format("UPDATE locations SET file_name = '../../outside/speech.mp4' WHERE resource_id = {}",
                   primary_of(climbing)));
  struct Case {
    int64_t item;
    int64_t resource;
    std::string message;
  };
  const Case cases[] = {
      {item, primary_of(other), "that file is not part of this item"},
      {gone, primary_of(gone), "\u201Cgone.mp4\u201D can't be reached right now"},
      {trashed, primary_of(trashed), "items in the Trash can't be changed"},
      {linked, primary_of(linked), "\u201Clinked.mp4\u201D can't be reached right now"},
      {climbing, primary_of(climbing), "\u201Cclimbing.mp4\u201D can't be reached right now"},
  };
  for (const auto& c : cases) {
    auto job = prepare(c.item, c.resource, false);
    ASSERT_FALSE(job) << c.message;
    EXPECT_EQ(job.error().code, app_file::ErrorCode::InvalidParam);
    EXPECT_EQ(job.error().message, c.message);
  }
  // A job runs: the next one is refused with the running file's name.
  auto first = prepare(item, primary, false);
  ASSERT_TRUE(first);
  ASSERT_TRUE(deps_.queue->try_start(generation_progress(*first, GenerationPhase::Loading, 0.0f), first->token));
  auto second = prepare(item, primary, false);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message,
            "subtitles are already being generated for \u201C" "clip.mp4" "\u201D \u2014 wait for it or stop it first");
}

// A job cancelled while it transcribes, or while it waits for the library to be free, ends
// "cancelled" with nothing attached and its work folder gone.
TEST_F(GenerateTest, CancelEndsTheJobWithNothingAttached) {
  const int64_t item = speech_item();
  const int64_t primary = primary_of(item);
  {
    auto job = prepare(item, primary, false);
    ASSERT_TRUE(job);
    job->token.cancel();
    const GenerationProgress end = run(*job);
    EXPECT_EQ(end.phase, GenerationPhase::Cancelled);
    EXPECT_EQ(end.fraction, 0.0f);
    EXPECT_EQ(end.error, std::nullopt);
  }
  {
    // The library is busy (the gate is held) when the transcription ends.
    auto guard = deps_.gate->begin("import", 0, 1);
    auto job = prepare(item, primary, false);
    ASSERT_TRUE(job);
    (void)drain_events();
    GenerationProgress end;
    std::thread worker([&] { end = run(*job); });
    // The subtitle is written in the work folder just before the wait.
    const bool written = eventually([&] {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(deps_.work_root, ec); !ec && it != fs::end(it);
           it.increment(ec)) {
        if (it->path().filename() == job->output_name) return true;
      }
      return false;
    });
    job->token.cancel();
    worker.join();
    ASSERT_TRUE(written);
    EXPECT_EQ(end.phase, GenerationPhase::Cancelled);
  }
  EXPECT_TRUE(live_sidecars(item).empty());
  EXPECT_FALSE(fs::exists(folder_path("A") / "clip.gen-1.srt"));
  EXPECT_TRUE(work_root_empty());
  EXPECT_EQ(deps_.queue->status(), std::nullopt);
}

// The slot always ends with an end phase, whatever becomes of the worker: one dropped at
// shutdown before it ran ends "cancelled", one whose body throws ends "failed" with the text;
// either way the next generation is accepted.
TEST_F(GenerateTest, TheSlotIsFreedWhenTheWorkerIsDroppedOrThrows) {
  const int64_t item = add_item({.name = "clip.mp4"});
  const int64_t primary = primary_of(item);
  struct Case {
    const char* name;
    bool shut_down;
    GenerationPhase end;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"dropped at shutdown", true, GenerationPhase::Cancelled, std::nullopt},
      {"the body throws", false, GenerationPhase::Failed, "the speech engine broke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_support::TaskManager tasks(runtime_);
    if (c.shut_down) tasks.shutdown();
    auto job = prepare(item, primary, false);
    ASSERT_TRUE(job) << job.error().message;
    job->make_engine = []() -> std::expected<std::unique_ptr<sherpa_asr::Recognizer>, sherpa_asr::AsrError> {
      throw std::runtime_error("the speech engine broke");
    };
    (void)drain_events();
    ASSERT_TRUE(deps_.queue->try_start(generation_progress(*job, GenerationPhase::Loading, 0.0f), job->token));
    start_generation_worker(tasks, std::move(*job), deps_);
    ASSERT_TRUE(eventually([&] { return tasks.running() == 0; }));
    EXPECT_EQ(deps_.queue->status(), std::nullopt);
    const auto events = drain_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().phase, c.end);
    EXPECT_EQ(events.back().fraction, 0.0f);
    EXPECT_EQ(events.back().error, c.error);
    EXPECT_TRUE(work_root_empty());
    auto next = prepare(item, primary, false);
    EXPECT_TRUE(next) << (next ? "" : next.error().message);
  }
}

// A file on a read-only volume: its generated subtitle goes into the library's own storage and
// nothing is written beside it. Runs in a child process inside a mount namespace of its own
// (made by unshare), where the volume's folder is mounted read-only.
TEST_F(GenerateTest, ReadOnlyVolumeChild) {
  const char* root = std::getenv(kReadOnlyRootVar);
  if (!root) GTEST_SKIP() << "runs only as the child of ReadOnlyVolumeGoesToTheLibrary";
  const fs::path volume(root);
  exec(fmt::format("UPDATE endpoint_bindings SET mount_path = '{}' WHERE endpoint_id = {}", volume.string(),
                   disk_endpoint_));
  // The volume is the disk mounted there: the endpoint has its key.
  const auto probed = fs_support::probe_volume(volume);
  ASSERT_TRUE(probed);
  exec(fmt::format("UPDATE storage_endpoints SET stable_key = '{}' WHERE id = {}", probed->key, disk_endpoint_));
  fs::create_directories(volume / "media");
  const int64_t item = add_item({.name = "clip.mp4", .folder = "D", .create_file = false, .endpoint = disk_endpoint_});
  speech_clip(volume / "media" / "clip.mp4");
  ASSERT_EQ(::mount(nullptr, volume.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  const char mounted = 'r';
  ASSERT_EQ(::write(kReadOnlyProgressFd, &mounted, 1), 1);

  auto job = prepare(item, primary_of(item), false);
  ASSERT_TRUE(job) << job.error().message;
  EXPECT_EQ(job->output_name, "clip.gen-1.srt");
  const GenerationProgress end = run(*job);
  EXPECT_EQ(end.phase, GenerationPhase::Done) << end.error.value_or("");
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(volume / "media")) beside.push_back(e.path().filename().string());
  EXPECT_EQ(beside, std::vector<std::string>{"clip.mp4"});
  auto files = list_item_files(*db_, item);
  ASSERT_TRUE(files);
  int managed = 0;
  for (const auto& f : *files) {
    if (f.role == ResourceRole::sidecar()) {
      EXPECT_EQ(f.storage_kind, "managed");
      EXPECT_TRUE(fs::exists(f.path)) << f.path;
      ++managed;
    }
  }
  EXPECT_EQ(managed, 1);
}

TEST(GenerateReadOnly, ReadOnlyVolumeGoesToTheLibrary) {
  if (std::getenv(kReadOnlyRootVar)) GTEST_SKIP() << "the child itself";
  kz::testing::TempDir root;
  const fs::path volume = root / "volume";
  fs::create_directories(volume);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], kReadOnlyProgressFd);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string unshare = "/usr/bin/unshare", sh = "/bin/sh";
  std::string flags = "--mount", prop = "--propagation=private", c = "-c";
  // The volume is a disk of its own inside the namespace; the child makes it read-only once its
  // file is in place.
  std::string script = "mount -t tmpfs kz-readonly \"$0\" && exec \"$1\" --gtest_filter=GenerateTest.ReadOnlyVolumeChild";
  std::string arg0 = volume.string();
  std::string env_root = std::string(kReadOnlyRootVar) + "=" + volume.string();
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(env_root.data());
  env.push_back(nullptr);
  char* argv[] = {unshare.data(), flags.data(), prop.data(), sh.data(), c.data(), script.data(), arg0.data(),
                  exe.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, unshare.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    GTEST_SKIP() << "unshare could not be started: " << std::strerror(spawned);
  }
  char mark = 0;
  const bool mounted = ::read(fds[0], &mark, 1) == 1 && mark == 'r';
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!mounted) {
    GTEST_SKIP() << "no read-only mount could be made here (mount namespaces or bind mounts refused)";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's checks failed";
}

}  // namespace
}  // namespace kz::subtitle_tools
