// The background pass as a worker: the gate, the missing database, one step's failure that
// does not stop the others, and the lines a cycle logs.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app-support/world_gate.hpp"
#include "media_lib/media/media_metadata_sync.hpp"
#include "media_lib/media_sync/media_sync_test_fixture.hpp"
#include "test-support/log_capture.hpp"

namespace kz::media_lib::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kDeadline = 60s;  // a loaded machine is slow, not stuck

template <class Pred>
bool eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

class MediaSyncWorkerTest : public MediaSyncFixture {};

TEST_F(MediaSyncWorkerTest, TheGateHoldsEveryCycleAndCancellationEndsTheWorkerWhereverItWaits) {
  auto gate = std::make_shared<app_support::WorldGate>();
  std::atomic<int> cycles = 0;
  MediaSyncDeps deps = deps_;
  deps.gate = gate;
  deps.run_cycle = [&](const MediaSyncDeps&, MediaSyncState&, Database&, const app_support::CancellationToken&) {
    ++cycles;
  };

  // Closed gate: cancelling ends the wait at once and no cycle ever ran.
  {
    auto guard = gate->begin("maintenance", 0, 1);
    app_support::CancellationToken token;
    auto done = std::async(std::launch::async, [&] { run_media_sync_worker(deps, token); });
    token.cancel();
    ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(cycles.load(), 0);
  }
  // Open gate, no pause: cycles follow each other; cancelling during the pause ends the worker.
  {
    deps.interval = 0s;
    app_support::CancellationToken token;
    auto done = std::async(std::launch::async, [&] { run_media_sync_worker(deps, token); });
    EXPECT_TRUE(eventually([&] { return cycles.load() >= 3; }));
    token.cancel();
    ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready);
  }
  // The 300-second pause is cancellable too.
  {
    cycles = 0;
    deps.interval = 300s;
    app_support::CancellationToken token;
    auto done = std::async(std::launch::async, [&] { run_media_sync_worker(deps, token); });
    EXPECT_TRUE(eventually([&] { return cycles.load() == 1; }));
    token.cancel();
    ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(cycles.load(), 1);
  }
}

TEST_F(MediaSyncWorkerTest, AMissingDatabaseEndsTheWorkerWithAWarning) {
  kz::testing::LogCapture logs;
  MediaSyncDeps deps = deps_;
  deps.database = [] { return std::shared_ptr<Database>(); };
  bool ran = false;
  deps.run_cycle = [&](const MediaSyncDeps&, MediaSyncState&, Database&, const app_support::CancellationToken&) {
    ran = true;
  };
  app_support::CancellationToken token;
  auto done = std::async(std::launch::async, [&] { run_media_sync_worker(deps, token); });
  ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(ran);
  EXPECT_EQ(logs.find(obs::Level::Warn, "Database state missing; stop media existence sync worker").size(), 1u);
}

TEST_F(MediaSyncWorkerTest, AFailingStepIsLoggedAndTheLaterStepsStillRun) {
  const int64_t item = add_item({.name = "a.mp4"});
  exec("UPDATE asset_resources SET content_id = NULL, thumb_rel = 'gone.jpg' WHERE id = " +
       std::to_string(resource_of(item)));
  const int64_t orphan = add_item({.name = "b.mp4"});
  exec("UPDATE assets SET master_resource_id = 999999 WHERE id = " + std::to_string(orphan));
  // The hash backfill's write fails; the thumbnail step and the audit after it still run.
  exec("CREATE TRIGGER refuse_content_link BEFORE UPDATE OF content_id ON asset_resources "
       "BEGIN SELECT RAISE(ABORT, 'content links refused'); END");

  kz::testing::LogCapture logs;
  cycle();
  EXPECT_EQ(logs.find(obs::Level::Error, "[media-sync] content_hash backfill error: ").size(), 1u);
  EXPECT_TRUE(logs.contains("[media-sync] cleared 1 stale thumbnail reference(s)"));
  EXPECT_EQ(logs.find(obs::Level::Warn, "[integrity] singleton constraints violated: 1 without primary [" +
                                             std::to_string(orphan) + "]")
                .size(),
            1u);
  EXPECT_EQ(content_of(item), 0);
}

TEST_F(MediaSyncWorkerTest, EachStepLogsItsCountAndAQuietCycleLogsNothingAtInfo) {
  // Presence: a file of the library disappears.
  add_item({.name = "photo.jpg", .file_type = 1, .folder = "B"});
  fs::remove(folder_path("B") / "photo.jpg");
  // Hash: an item without content whose bytes are readable.
  const int64_t plain = add_item({.name = "plain.mp4"});
  exec("UPDATE asset_resources SET content_id = NULL WHERE id = " + std::to_string(resource_of(plain)));
  // Format: a content whose type is unknown and whose file starts like a PNG.
  const int64_t png = add_item({.name = "image.bin", .file_type = 1});
  write_file(folder_path("A") / "image.bin", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, 'p'));
  exec("UPDATE contents SET mime_type = NULL WHERE id = " + std::to_string(content_of(png)));
  // Thumbnails: a reference to a file that is not there.
  exec("UPDATE asset_resources SET thumb_rel = 'ab/gone.jpg' WHERE id = " + std::to_string(resource_of(plain)));
  // Content store: a blob nothing references.
  write_file(deps_.content_store_dir / "aa/bb" / (std::string(64, 'a') + ".jpg"), "orphan");

  kz::testing::LogCapture logs;
  cycle();
  struct Line {
    obs::Level level;
    std::string text;
  };
  const std::vector<Line> expected = {
      {obs::Level::Info, "[media-sync] updated file_exists for 1 records"},
      {obs::Level::Info, "[media-sync] backfilled content_hash for 1 records"},
      {obs::Level::Info, "[media-sync] recognised the format of 1 content(s)"},
      {obs::Level::Info, "[media-sync] cleared 1 stale thumbnail reference(s)"},
  };
  for (const auto& line : expected) {
    EXPECT_EQ(logs.find(line.level, line.text).size(), 1u) << line.text;
  }
  EXPECT_EQ(scalar("SELECT mime_type FROM contents WHERE id = " + std::to_string(content_of(png))), 1);

  // Second cycle: the blob goes (second sighting); then a cycle with nothing to do is silent.
  kz::testing::LogCapture second;
  cycle();
  EXPECT_EQ(second.find(obs::Level::Info, "[media-sync] content store: 1 blob(s) reclaimed, 0 corrupted, 1 scanned").size(),
            1u);
  kz::testing::LogCapture quiet;
  cycle();
  for (const auto& r : quiet.records()) {
    EXPECT_GT(static_cast<int>(r.level), static_cast<int>(obs::Level::Info)) << r.message;
  }
}

}  // namespace
}  // namespace kz::media_lib::test
