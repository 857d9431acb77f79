#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "app-support/event_bus.hpp"
#include "app-support/runtime.hpp"
#include "media_lib/media/media_test_fixture.hpp"
#include "video_frame/frame_strip_commands.hpp"
#include "video_frame/frame_strip_store.hpp"
#include "video_frame/frame_strip_worker.hpp"
#include "video_frame/video_frame_test_support.hpp"

namespace kz::video_frame {
namespace {

namespace fs = std::filesystem;
using test::make_media;

// The frame worker on a real library with videos made by ffmpeg, run on its own thread.
class FrameWorkerTest : public media_lib::test::MediaLibraryFixture {
 protected:
  void SetUp() override {
    MediaLibraryFixture::SetUp();
    if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    clip_ = dir_ / "src" / "clip.mp4";
    make_media(clip_, "-f lavfi -i testsrc=s=160x120:d=2:r=10 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 10");
  }
  void TearDown() override {
    stop();
    MediaLibraryFixture::TearDown();
  }
  int64_t add_video(const std::string& name, int64_t imported_at) {
    const int64_t id = add_item({.name = name, .imported_at = imported_at, .create_file = false});
    fs::copy_file(clip_, folder_path("A") / name, fs::copy_options::overwrite_existing);
    return id;
  }
  std::string hash_of(int64_t id) {
    return text("SELECT c.hash FROM assets a JOIN asset_resources r ON r.id = a.master_resource_id JOIN contents c ON "
                "c.id = r.content_id WHERE a.id = " + std::to_string(id));
  }
  FrameWorkerEnv env() {
    FrameWorkerEnv e;
    e.db = db_;
    e.waker = waker_;
    e.bus = bus_;
    e.runtime = &runtime_;
    e.thumbnails_dir = thumbs_;
    e.wake_index = [this] { ++index_wakes_; };
    e.idle_wait = std::chrono::hours(1);
    return e;
  }
  void start() {
    env_ = env();
    worker_ = std::thread([this] { video_frames_worker(env_, token_); });
  }
  void stop() {
    token_.cancel();
    if (worker_.joinable()) worker_.join();
  }
  // Collects progress events until one with `active` false arrives (generous deadline).
  std::vector<app_support::PreviewFramesProgress> events_until_idle() {
    std::vector<app_support::PreviewFramesProgress> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = events_.try_recv();
      if (r.kind != decltype(r)::Kind::Value) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (auto* p = std::get_if<app_support::WebviewEvent::PreviewFramesProgressChanged>(&r.value->value)) {
        out.push_back(p->payload);
        if (!p->payload.active) break;
      }
    }
    return out;
  }
  uint8_t answer(OutcomeReceiver& r) {
    uint8_t code = 255;
    app_support::CancellationToken t;
    if (r.wait(t, std::chrono::steady_clock::now() + std::chrono::seconds(120)) == OutcomeReceiver::State::Pending) return 254;
    r.poll(&code);
    return code;
  }

  fs::path clip_;
  fs::path thumbs_ = dir_ / "cache" / "video_thumbs";
  std::shared_ptr<FrameStripWaker> waker_ = std::make_shared<FrameStripWaker>();
  std::shared_ptr<app_support::BusState> bus_ = app_support::make_bus_state();
  app_support::BroadcastReceiver<app_support::WebviewEvent> events_ = app_support::subscribe(*bus_);
  app_support::CancellationToken token_;
  FrameWorkerEnv env_;
  std::thread worker_;
  std::atomic<int> index_wakes_{0};
};

TEST_F(FrameWorkerTest, TenVideosInRoundsOfFour) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(add_video("v" + std::to_string(i) + ".mp4", 100 + i));
  auto pending = prepare_video_previews(*db_, *waker_, bus_.get(), ids, "default");
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, 10u);
  start();
  std::vector<app_support::PreviewFramesProgress> events = events_until_idle();
  ASSERT_GE(events.size(), 3u);
  // The started event, then one per round that leaves videos pending, then the idle one.
  EXPECT_TRUE(events[0].started);
  EXPECT_EQ(events[0].remaining, 10);
  std::vector<std::pair<int64_t, bool>> rounds;
  for (size_t i = 1; i < events.size(); ++i) rounds.emplace_back(events[i].remaining, events[i].active);
  EXPECT_EQ(rounds, (std::vector<std::pair<int64_t, bool>>{{6, true}, {2, true}, {0, false}}));
  EXPECT_EQ(index_wakes_.load(), 3);  // one wake-up per publishing round
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM video_frame_sets WHERE times_ms IS NOT NULL"), 10);
  // Every strip's files are in place and answered by the strip command.
  auto strip = video_frame_strip(*db_, *waker_, thumbs_, ids[3], "default");
  ASSERT_TRUE(strip);
  ASSERT_EQ(strip->size(), 16u);
  EXPECT_EQ((*strip)[0].rel, *frame_rel_path(hash_of(ids[3]), 0));
  for (const auto& f : *strip) EXPECT_TRUE(fs::is_regular_file(thumbs_ / f.rel)) << f.rel;
  EXPECT_FALSE(fs::exists(frame_staging_root(thumbs_)) && !fs::is_empty(frame_staging_root(thumbs_)));
}

TEST_F(FrameWorkerTest, WaitersHearUndecodableVanishedAndVanishedContent) {
  const int64_t good = add_video("good.mp4", 1);
  const int64_t garbage = add_item({.name = "garbage.mp4", .imported_at = 2});  // bytes no demuxer reads
  const int64_t gone = add_video("gone.mp4", 3);
  const int64_t moved = add_video("moved.mp4", 4);
  const std::vector<int64_t> ids = {good, garbage, gone, moved};
  ASSERT_TRUE(request_preview_frames(*db_, ids));
  fs::remove(folder_path("A") / "gone.mp4");
  std::vector<std::string> hashes;
  for (auto id : ids) hashes.push_back(hash_of(id));
  auto receivers = waker_->register_waiters(hashes);
  // The moved video's only public content row goes into a vault before its strip is published.
  {
    auto guard = waker_->lock_publish();
    start();
    waker_->wake();
    exec("UPDATE contents SET scope_tag = randomblob(16) WHERE hash = '" + hashes[3] + "'");
  }
  EXPECT_EQ(answer(receivers[0]), kOutcomeDone);
  EXPECT_EQ(answer(receivers[1]), kOutcomeFailed);     // undecodable: a NULL set, never retried
  EXPECT_EQ(answer(receivers[2]), kOutcomeSkipped);    // vanished: tried again after a restart
  EXPECT_EQ(answer(receivers[3]), kOutcomeSkipped);    // no public row any more
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM video_frame_sets WHERE hash = '" + hashes[1] + "' AND times_ms IS NULL"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM video_frame_sets WHERE hash = '" + hashes[2] + "'"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM video_frame_sets WHERE hash = '" + hashes[3] + "'"), 0);
  EXPECT_FALSE(fs::exists(thumbs_ / *frame_set_dir(hashes[3])));
  // A stopped worker answers later waiters at once with 3.
  stop();
  EXPECT_TRUE(waker_->closed());
  auto late = waker_->register_waiters(std::vector<std::string>{hashes[0]});
  EXPECT_EQ(answer(late[0]), kOutcomeCancelled);
}

// A strip is made only of the file the one road to an item's file opens: a video replaced by a
// link to one outside the folder imported, or a row whose name climbs out of its folder, gets
// none and is answered as a video that is not there; an ordinary one gets its strip.
TEST_F(FrameWorkerTest, AStripIsMadeOnlyOfTheFileTheOneRoadOpens) {
  const fs::path outside = dir_ / "outside" / "secret.mp4";
  fs::create_directories(outside.parent_path());
  fs::copy_file(clip_, outside);
  struct Case {
    const char* name;
    std::function<void(int64_t, const fs::path&)> point;
    uint8_t answer;
  };
  const Case cases[] = {
      {"an ordinary video", [](int64_t, const fs::path&) {}, kOutcomeDone},
      {"a video replaced by a link to one outside",
       [&](int64_t, const fs::path& file) {
         fs::remove(file);
         fs::create_symlink(outside, file);
       },
       kOutcomeSkipped},
      {"a row whose name climbs out of its folder",
       [&](int64_t id, const fs::path&) {
         exec("UPDATE locations SET file_name = '../../outside/secret.mp4' WHERE resource_id = (SELECT "
              "master_resource_id FROM assets WHERE id = " + std::to_string(id) + ")");
       },
       kOutcomeSkipped},
  };
  std::vector<int64_t> ids;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string name = "road" + std::to_string(i) + ".mp4";
    ids.push_back(add_video(name, static_cast<int64_t>(i + 1)));
    cases[i].point(ids.back(), folder_path("A") / name);
  }
  ASSERT_TRUE(request_preview_frames(*db_, ids));
  std::vector<std::string> hashes;
  for (auto id : ids) hashes.push_back(hash_of(id));
  auto receivers = waker_->register_waiters(hashes);
  start();
  waker_->wake();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(answer(receivers[i]), cases[i].answer);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM video_frame_sets WHERE hash = '" + hashes[i] + "' AND times_ms IS NOT NULL"),
              cases[i].answer == kOutcomeDone ? 1 : 0);
  }
}

TEST_F(FrameWorkerTest, CommandsCancelAndRepair) {
  const int64_t a = add_video("a.mp4", 1);
  const int64_t b = add_video("b.mp4", 2);
  const int64_t photo = add_item({.name = "p.jpg", .file_type = 1, .imported_at = 3});
  // Photos only: nothing pending, nothing posted.
  auto none = prepare_video_previews(*db_, *waker_, bus_.get(), std::vector<int64_t>{photo}, "default");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(events_.try_recv().kind, app_support::RecvResult<app_support::WebviewEvent>::Kind::Empty);
  // An empty list requests nothing but still answers the pending count.
  ASSERT_TRUE(request_preview_frames(*db_, std::vector<int64_t>{a}));
  auto empty = prepare_video_previews(*db_, *waker_, bus_.get(), std::vector<int64_t>{}, "default");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 1u);
  // Cancel twice: the second removes nothing; waiters hear 3.
  auto waiting = waker_->register_waiters(std::vector<std::string>{hash_of(a)});
  auto removed = cancel_video_previews(*db_, *waker_);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 1u);
  EXPECT_EQ(answer(waiting[0]), kOutcomeCancelled);
  EXPECT_EQ(cancel_video_previews(*db_, *waker_).value(), 0u);

  // The whole library, then a strip whose folder was deleted is repaired and made again.
  auto all = prepare_video_previews(*db_, *waker_, bus_.get(), std::nullopt, "default");
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, 2u);
  start();
  waker_->wake();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (scalar("SELECT COUNT(*) FROM video_frame_sets") < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(video_frame_strip(*db_, *waker_, thumbs_, b, "default")->size(), 16u);
  EXPECT_TRUE(video_frame_strip(*db_, *waker_, thumbs_, b, "other")->empty());
  EXPECT_TRUE(video_frame_strip(*db_, *waker_, thumbs_, photo, "default")->empty());
  fs::remove_all(thumbs_ / *frame_set_dir(hash_of(b)));
  EXPECT_TRUE(video_frame_strip(*db_, *waker_, thumbs_, b, "default")->empty());
  while ((scalar("SELECT COUNT(*) FROM video_frame_sets WHERE hash = '" + hash_of(b) + "'") == 0 ||
          !fs::exists(thumbs_ / *frame_rel_path(hash_of(b), 0))) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(video_frame_strip(*db_, *waker_, thumbs_, b, "default")->size(), 16u);
  // A strip with null entries leaves them out.
  exec("UPDATE video_frame_sets SET times_ms = '[0,1,2,null,4,5,6,7,8,null,10,11,12,13,14,15]' WHERE hash = '" +
       hash_of(b) + "'");
  auto holes = video_frame_strip(*db_, *waker_, thumbs_, b, "default");
  ASSERT_TRUE(holes);
  ASSERT_EQ(holes->size(), 14u);
  for (const auto& f : *holes) {
    EXPECT_FALSE(f.rel.ends_with("/3.jpg"));
    EXPECT_FALSE(f.rel.ends_with("/9.jpg"));
  }
}

}  // namespace
}  // namespace kz::video_frame
