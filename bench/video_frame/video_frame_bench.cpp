// Covers through the thumbnail queue at volume, each beside the standard tool doing the same
// work at the same parallelism (4 at a time):
// - thumbnails/s of a folder of camera-size JPEGs (about 12 MP, made here), against
//   `vipsthumbnail --size 1024` (goal: at least 80% of its rate);
// - covers/s of ten-second 1080p H.264 clips, against `ffmpeg -ss 0 -i <clip> -frames:v 1`
//   (goal: at least 80% of its rate), with the mean cover size;
// - one 16-frame strip of a 10-minute 1080p clip with key frames every 2 s (goal: under 1 s),
//   against 16 key-frame grabs of `ffmpeg -skip_frame nokey`.
//
//   build/bench/bench/video_frame/video_frame_bench [--items=N] [--clips=N]
#include <benchmark/benchmark.h>

#include "bench_support.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "app-support/runtime.hpp"
#include "app-support/task_manager.hpp"
#include "e2e-core-testing/app_config.hpp"
#include "media_lib/content/file_mapping.hpp"
#include "media_lib/content/file_probe.hpp"
#include "media_lib/database.hpp"
#include "media_lib/sync/revision.hpp"
#include "test-support/env.hpp"
#include "util-common/id.hpp"
#include "video_frame/frame_bridge.hpp"
#include "video_frame/thumbnail_queue.hpp"

namespace {

using namespace kz;
namespace fs = std::filesystem;
using kz::bench::must;

// Read when a fixture is first built, so a flag has to change it before the benchmarks run; later
// changes have no effect on files already made.
size_t g_items = 500;
size_t g_clips = 100;
// Set once in main before the benchmarks run; the database, the fixtures, the covers and the
// tools' output all go below it.
fs::path g_dir;

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::cerr << "fixture command failed: " << command << "\n";
    std::exit(1);
  }
}

// A file that cannot be opened reads as an empty string, with no error.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// `count` copies of one file, each with its own trailer (its own content hash).
std::vector<fs::path> copies(const fs::path& seed, const fs::path& folder, const std::string& ext, size_t count) {
  const std::string bytes = read_all(seed);
  fs::create_directories(folder);
  std::vector<fs::path> out;
  for (size_t i = 0; i < count; ++i) {
    const fs::path p = folder / fmt::format("f{:04}.{}", i, ext);
    // The 24 extra bytes (for i = 7, "trailer-0000000000000007") have the same length for every
    // copy, so the copies differ in content but not in size. The temporary stream closes at the
    // end of this statement, so the file is complete before its path is handed on.
    std::ofstream(p, std::ios::binary) << bytes << fmt::format("trailer-{:016}", i);
    out.push_back(p);
  }
  return out;
}

// Opened on the first call and kept for the whole process, so both catalogued libraries share one
// database. It needs g_dir to be set by then.
std::shared_ptr<media_lib::Database> database() {
  static const std::shared_ptr<media_lib::Database> db = [] {
    auto opened = media_lib::setup_database({g_dir / "data.db", g_dir / "installation.json", true,
                                             "2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe"});
    if (!opened) {
      std::cerr << opened.error() << "\n";
      std::exit(1);
    }
    return *opened;
  }();
  return db;
}

// Catalogues the files as references in a folder row of the local root, in library `library`.
void catalogue(const std::vector<fs::path>& files, const std::string& library) {
  auto db = database();
  // The list must not be empty and its files must share one folder: the parent of the first
  // becomes the folder row for all. The row stores that path without its leading slash, so
  // /tmp/x/jpegs becomes tmp/x/jpegs.
  const fs::path dir = files.front().parent_path();
  const media_lib::Revision rev = media_lib::next_revision();
  must(db->with_connection([&](sqlite::Connection& c) {
         return c.exec(fmt::format(
             "INSERT INTO folders (uuid, parent_id, name, endpoint_id, rel_path, revision_hlc, revision_actor_id, "
             "created_at_ms, updated_at_ms, import_library_id) VALUES ('{}', NULL, '{}', 1, '{}', '{}', '{}', 1, 1, '{}')",
             util::new_uuid(), dir.filename().string(), dir.relative_path().string(), rev.hlc, rev.actor_id, library));
       }),
       "folder");
  // The highest id is that of the row just inserted as long as nothing else adds a folder between
  // the two calls.
  const int64_t folder = must(db->with_connection([&](sqlite::Connection& c) { return c.query_int("SELECT max(id) FROM folders"); }),
                              "folder id")
                             .value_or(0);
  // One transaction for the whole list spares a commit per file. A failed save is returned out of
  // it, so the outer check sees it.
  must(db->transaction([&](sqlite::Connection& c) -> sqlite::Result<void> {
         for (const auto& f : files) {
           auto m = media_lib::probe_new_file(f);
           if (!m) {
             std::cerr << "probe failed: " << f << "\n";
             std::exit(1);
           }
           m->folder_id = folder;
           if (auto saved = media_lib::save_file_mapping(c, *m, library); !saved) return std::unexpected(saved.error());
         }
         return {};
       }),
       "catalogue");
}

// One measurement's own queue and workers, so its progress counts start from nothing. The runtime
// is declared first because the task manager is built on it, and so it is also destroyed last.
struct Queue {
  app_support::Runtime runtime;
  std::shared_ptr<app_support::TaskManager> tasks = std::make_shared<app_support::TaskManager>(runtime);
  video_frame::ThumbnailEnv env;
  Queue(const fs::path& thumbs) {
    env.queue = std::make_shared<video_frame::ThumbnailQueue>();
    env.db = database();
    env.thumbnails_dir = thumbs;
    env.tasks = tasks;
  }
  // Shuts the tasks down while the runtime and the environment they use still exist; the members
  // are destroyed only after this body.
  ~Queue() { tasks->shutdown(std::chrono::seconds(60)); }
};

// Every medium of the library through the queue; answers the seconds taken.
double queue_library(const std::string& library, const fs::path& thumbs) {
  // Clearing both the cover files and the database's references to them makes each call start
  // without covers. This and the making of the queue come before the clock starts, so they are not
  // counted.
  fs::remove_all(thumbs);
  must(database()->with_connection([](sqlite::Connection& c) {
         return c.exec("UPDATE asset_resources SET thumb_rel = NULL; UPDATE contents SET thumb_rel = NULL");
       }),
       "reset covers");
  Queue queue(thumbs);
  const auto began = std::chrono::steady_clock::now();
  // The clock covers finding and queueing the missing covers as well as rendering them.
  auto enqueued = must(video_frame::enqueue_missing_thumbnails(queue.env, video_frame::ThumbnailScope::library(library), true),
                       "enqueue");
  // The outcome of each wait is dropped; the queue's own count is checked afterwards instead.
  for (auto& r : enqueued.batch.receivers) (void)r.wait(app_support::CancellationToken());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // With an empty batch a default progress stands in, so zero generated is compared with zero
  // queued.
  const auto progress = enqueued.batch.count() ? queue.env.queue->progress() : app_support::ThumbnailProgress{};
  if (progress.generated != enqueued.queued) std::cerr << "only " << progress.generated << " covers generated\n";
  return seconds;
}

// The same work done by a tool, 4 files at a time; answers the seconds taken.
double tool_four_at_a_time(const std::vector<fs::path>& files, const std::string& command_of_file) {
  // Paths are separated by NUL to match `xargs -0`, so spaces in a path do no harm.
  const fs::path list = g_dir / "tool-list";
  {
    // The inner scope closes the stream, so the whole list is on disk before xargs reads it.
    std::ofstream out(list, std::ios::binary);
    for (const auto& f : files) out << f.string() << '\0';
  }
  const auto began = std::chrono::steady_clock::now();
  // The command is wrapped in single quotes, so it must hold none itself; double quotes and $(...)
  // reach the inner sh untouched. xargs puts each path in place of every {} and starts one sh per
  // file, whose start-up is part of the time. If one command fails, xargs answers non-zero and the
  // benchmark ends.
  run("xargs -0 -P4 -I{} sh -c '" + command_of_file + "' < '" + list.string() + "'");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

// Built on first use, so a run filtered to other benchmarks does not make these files. The library
// name given to catalogue must be the one later passed to queue_library.
const std::vector<fs::path>& jpegs() {
  static const std::vector<fs::path> files = [] {
    const fs::path seed = g_dir / "seed.jpg";
    run(fmt::format("ffmpeg -loglevel error -y -f lavfi -i testsrc2=s=4000x3000 -frames:v 1 -q:v 3 '{}'", seed.string()));
    auto out = copies(seed, g_dir / "jpegs", "jpg", g_items);
    catalogue(out, "jpegs");
    return out;
  }();
  return files;
}

// Each clip has 300 frames (10 s at 30 a second), and faststart puts the index ahead of the media
// data, so the added trailer comes after both.
const std::vector<fs::path>& clips() {
  static const std::vector<fs::path> files = [] {
    const fs::path seed = g_dir / "seed.mp4";
    run(fmt::format("ffmpeg -loglevel error -y -f lavfi -i testsrc2=s=1920x1080:d=10:r=30 -c:v libx264 -preset "
                    "ultrafast -pix_fmt yuv420p -movflags +faststart '{}'",
                    seed.string()));
    auto out = copies(seed, g_dir / "clips", "mp4", g_clips);
    catalogue(out, "clips");
    return out;
  }();
  return files;
}

void BM_QueueJpegThumbnails(benchmark::State& state) {
  const auto& files = jpegs();
  double ours = 0;
  for (auto _ : state) {
    ours = queue_library("jpegs", g_dir / "thumbs-jpegs");
    // Reports only the seconds queue_library measured, leaving its reset out; this needs
    // UseManualTime at the registration.
    state.SetIterationTime(ours);
  }
  const fs::path out = g_dir / "vips-out";
  fs::remove_all(out);
  fs::create_directories(out);
  const double theirs =
      tool_four_at_a_time(files, "vipsthumbnail --size 1024 -o \"" + out.string() + "/%s.jpg\" \"{}\"");
  state.counters["ours_per_s"] = files.size() / ours;
  state.counters["vipsthumbnail_per_s"] = files.size() / theirs;
  // Time over time equals our rate over the tool's: 10 s here against 8 s there gives 0.8, just
  // the goal.
  state.counters["ratio"] = theirs / ours;
}

void BM_QueueVideoCovers(benchmark::State& state) {
  const auto& files = clips();
  double ours = 0;
  const fs::path thumbs = g_dir / "thumbs-clips";
  for (auto _ : state) {
    ours = queue_library("clips", thumbs);
    state.SetIterationTime(ours);
  }
  // queue_library emptied this folder first, so the files found are the covers of the last run
  // only.
  uint64_t bytes = 0;
  size_t covers = 0;
  for (const auto& e : fs::recursive_directory_iterator(thumbs)) {
    if (e.is_regular_file()) {
      bytes += e.file_size();
      ++covers;
    }
  }
  const fs::path out = g_dir / "ffmpeg-out";
  fs::remove_all(out);
  fs::create_directories(out);
  // The inner sh expands $(basename ...), so f0000.mp4 gives f0000.mp4.jpg and no two clips share
  // an output.
  const double theirs = tool_four_at_a_time(
      files, "ffmpeg -loglevel error -y -ss 0 -i \"{}\" -frames:v 1 \"" + out.string() + "/$(basename \"{}\").jpg\"");
  state.counters["ours_per_s"] = files.size() / ours;
  state.counters["ffmpeg_per_s"] = files.size() / theirs;
  state.counters["ratio"] = theirs / ours;
  state.counters["mean_cover_kib"] = covers ? static_cast<double>(bytes) / covers / 1024.0 : 0;
}

void BM_StripOfTenMinuteClip(benchmark::State& state) {
  // 600 s at 25 frames a second with a key frame each 50 frames. It is made once, before the timed
  // loop.
  static const fs::path clip = [] {
    const fs::path p = g_dir / "long.mp4";
    // Key frames every 2 seconds, as cameras and phones write them.
    run(fmt::format("ffmpeg -loglevel error -y -f lavfi -i testsrc2=s=1920x1080:d=600:r=25 -c:v libx264 -preset "
                    "ultrafast -g 50 -pix_fmt yuv420p '{}'",
                    p.string()));
    return p;
  }();
  int round = 0;
  for (auto _ : state) {
    // A new staging folder each round (strip-0, strip-1, ...) keeps a round from meeting the
    // frames of the one before.
    const fs::path staging = g_dir / fmt::format("strip-{}", round++);
    auto strip = video_frame::render_frame_strip(staging, clip);
    if (!strip) state.SkipWithError(strip.error().c_str());
  }
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 16; ++i) {
    // Takes the middle of each of 16 equal parts of 600 s: 18.75 s, 56.25 s and so on to 581.25 s.
    // The options before -i act on the input, so ffmpeg seeks there and decodes key frames only;
    // scale=320:-2 keeps the shape with an even height, here 320x180. The grabs run one after
    // another.
    run(fmt::format("ffmpeg -loglevel error -y -skip_frame nokey -ss {} -i '{}' -frames:v 1 -vf scale=320:-2 '{}'",
                    600.0 * (i + 0.5) / 16, clip.string(), (g_dir / fmt::format("nokey-{}.jpg", i)).string()));
  }
  state.counters["ffmpeg_nokey_s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

// One iteration already handles the whole folder, so the count is fixed instead of letting the
// library repeat it.
BENCHMARK(BM_QueueJpegThumbnails)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_QueueVideoCovers)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_StripOfTenMinuteClip)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  // The benchmark's own flags are taken out first, as the library's parser gets only what is left
  // in `rest`.
  for (auto* a : kz::bench::take_items_flag(argc, argv, g_items)) {
    const std::string_view arg = a;
    if (arg.starts_with("--clips=")) {
      g_clips = std::stoul(std::string(arg.substr(8)));
    } else {
      rest.push_back(a);
    }
  }
  kz::testing::TempDir dir;
  // Has to come before the benchmarks run, since the fixtures build their paths from it; `dir`
  // lives until main returns.
  g_dir = dir.path();
  e2e_core::testing::install_app_config();
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
