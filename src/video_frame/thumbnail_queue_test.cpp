#include "video_frame/thumbnail_queue.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "app-support/event_bus.hpp"
#include "app-support/task_manager.hpp"
#include "app-support/world_gate.hpp"
#include "app_state/app_paths.hpp"
#include "ipc/invoke.hpp"
#include "media_lib/media/dao/resource_dao.hpp"
#include "media_lib/media/media_test_fixture.hpp"
#include "media_lib/media/thumbnail_queue.hpp"
#include "media_lib/sync/revision.hpp"
#include "video_frame/import_thumbnails.hpp"
#include "video_frame/thumbnail_commands.hpp"
#include "video_frame/video_frame_test_support.hpp"

namespace kz::video_frame::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app_support::WebviewEvent;

// Waits for a condition with a generous deadline (slow, loaded machines).
template <class F>
bool eventually(F f) {
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

class ThumbnailQueueTest : public media_lib::test::MediaLibraryFixture {
 protected:
  void SetUp() override {
    MediaLibraryFixture::SetUp();
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    paths_ = app::AppPaths::build(dir_ / "data", dir_ / "cache");
    states_ = std::make_shared<app::StateRegistry>();
    states_->manage(paths_);
    states_->manage(db_);
    states_->manage(std::make_shared<media_lib::ActiveLibrary>("default"));
    states_->manage(queue_);
    states_->manage(tasks_);
    states_->manage(gate_);
    states_->manage(bus_);
    auto env = thumbnail_env(*states_);
    ASSERT_TRUE(env) << env.error();
    env_ = *env;
  }
  void TearDown() override {
    tasks_->shutdown(60s);
    MediaLibraryFixture::TearDown();
  }

  // An item whose file is real media made by ffmpeg.
  int64_t image(const std::string& name, int64_t imported_at = 0) {
    const int64_t id = add_item({.name = name, .file_type = 1, .imported_at = imported_at});
    make_image(folder_path("A") / name, "800x600");
    return id;
  }
  int64_t video(const std::string& name, int64_t imported_at = 0) {
    const int64_t id = add_item({.name = name, .imported_at = imported_at});
    make_video(folder_path("A") / name, "320x240", 1);
    return id;
  }
  std::optional<std::string> thumb(int64_t id) {
    const std::string t = text("SELECT thumb_rel FROM asset_resources WHERE id = (SELECT master_resource_id FROM "
                               "assets WHERE id = " + std::to_string(id) + ")");
    if (t == "<null>") return std::nullopt;
    return t;
  }
  std::vector<int64_t> candidate_ids(const ThumbnailScope& scope) {
    auto rows = select_thumbnail_candidates(*db_, scope);
    EXPECT_TRUE(rows);
    std::vector<int64_t> out;
    if (rows) for (const auto& r : *rows) out.push_back(r.id);
    return out;
  }
  bool idle() {
    std::lock_guard guard(queue_->mutex);
    return !queue_->running && queue_->queued.empty();
  }
  // Every event posted so far, in order.
  std::vector<WebviewEvent> drain_events() {
    std::vector<WebviewEvent> out;
    for (;;) {
      auto r = events_.try_recv();
      if (r.kind != decltype(r)::Kind::Value) break;
      out.push_back(std::move(*r.value));
    }
    return out;
  }
  static BatchTally tally_all(ThumbnailBatch& batch) {
    BatchTally tally;
    std::vector<bool> counted(batch.count(), false);
    eventually([&] {
      bool all = true;
      for (size_t i = 0; i < batch.count(); ++i) {
        if (!counted[i]) counted[i] = tally_batch_outcome(tally, batch.receivers[i]) == TallyState::Counted;
        all = all && counted[i];
      }
      return all;
    });
    return tally;
  }

  app::AppPaths paths_;
  std::shared_ptr<app::StateRegistry> states_;
  std::shared_ptr<ThumbnailQueue> queue_ = std::make_shared<ThumbnailQueue>();
  std::shared_ptr<app_support::TaskManager> tasks_ = std::make_shared<app_support::TaskManager>(runtime_);
  std::shared_ptr<app_support::WorldGate> gate_ = std::make_shared<app_support::WorldGate>();
  std::shared_ptr<app_support::BusState> bus_ = app_support::make_bus_state();
  app_support::BroadcastReceiver<WebviewEvent> events_ = app_support::subscribe(*bus_);
  ThumbnailEnv env_;
};

TEST_F(ThumbnailQueueTest, SelectionKeepsEligibleMediaInTheirOrder) {
  const int64_t old_photo = image("old.png", 10);
  const int64_t new_photo = image("new.png", 30);
  const int64_t clip = video("clip.mp4", 20);
  const int64_t song = add_item({.name = "song.mp3", .file_type = 4, .imported_at = 5});
  const int64_t gif = add_item({.name = "anim.gif", .file_type = 1, .imported_at = 40});
  exec("UPDATE asset_resources SET mime_type = 3 WHERE asset_id = " + std::to_string(gif));
  const int64_t vault = add_item({.name = "v.png", .file_type = 1, .imported_at = 50, .vault = true});
  const int64_t trashed = add_item({.name = "t.png", .file_type = 1, .imported_at = 60});
  exec("UPDATE assets SET trashed_at_ms = 1 WHERE id = " + std::to_string(trashed));
  const int64_t offline = add_item({.name = "o.png", .file_type = 1, .imported_at = 70});
  exec("INSERT INTO location_observations (location_id, installation_id, availability, observed_at_ms) SELECT l.id, " +
       media_lib::local_installation_id_sql() + ", 'missing', 1 FROM locations l JOIN asset_resources r ON r.id = "
       "l.resource_id WHERE r.asset_id = " + std::to_string(offline));
  const int64_t covered = add_item({.name = "c.png", .file_type = 1, .imported_at = 80});
  ASSERT_TRUE(media_lib::set_media_thumbnail(*db_, covered, "aa/bb/x.jpg"));
  const int64_t doc = add_item({.name = "d.pdf", .file_type = 3, .imported_at = 90});
  (void)vault, (void)doc;

  EXPECT_EQ(candidate_ids(ThumbnailScope::library("default")),
            (std::vector<int64_t>{new_photo, clip, old_photo, song}));
  EXPECT_TRUE(candidate_ids(ThumbnailScope::library("other")).empty());
  // Given ids: their order, the last place of an id given twice; ineligible ones vanish.
  EXPECT_EQ(candidate_ids(ThumbnailScope::of_ids({song, gif, old_photo, clip, song, offline, trashed, covered})),
            (std::vector<int64_t>{old_photo, clip, song}));
  EXPECT_TRUE(candidate_ids(ThumbnailScope::of_ids({})).empty());
}

// The start looks only at the covers that can be made now: a GIF (shown as it is), a document,
// a copy found missing, an item in a vault or the app trash, one with its cover and one whose
// content failed before are never handed to the queue, however often the program starts.
TEST_F(ThumbnailQueueTest, TheStartHandsOnlyCoversThatCanBeMadeNowToTheQueue) {
  const int64_t photo = image("photo.png", 10);
  const int64_t gif = add_item({.name = "anim.gif", .file_type = 1, .imported_at = 40});
  exec("UPDATE asset_resources SET mime_type = 3 WHERE asset_id = " + std::to_string(gif));
  const int64_t doc = add_item({.name = "d.pdf", .file_type = 3, .imported_at = 90});
  const int64_t offline = add_item({.name = "o.png", .file_type = 1, .imported_at = 70});
  exec("INSERT INTO location_observations (location_id, installation_id, availability, observed_at_ms) SELECT l.id, " +
       media_lib::local_installation_id_sql() + ", 'missing', 1 FROM locations l JOIN asset_resources r ON r.id = "
       "l.resource_id WHERE r.asset_id = " + std::to_string(offline));
  const int64_t vault = add_item({.name = "v.png", .file_type = 1, .imported_at = 50, .vault = true});
  const int64_t trashed = add_item({.name = "t.png", .file_type = 1, .imported_at = 60});
  exec("UPDATE assets SET trashed_at_ms = 1 WHERE id = " + std::to_string(trashed));
  const int64_t covered = add_item({.name = "c.png", .file_type = 1, .imported_at = 80});
  ASSERT_TRUE(media_lib::set_media_thumbnail(*db_, covered, "aa/bb/x.jpg"));
  const std::string failed_hash(64, 'e');
  const int64_t failed = add_item({.name = "f.png", .file_type = 1, .imported_at = 85, .hash = failed_hash});
  ASSERT_TRUE(media_lib::note_cover_failure(paths_.thumbnails_dir, failed_hash));
  (void)gif, (void)doc, (void)vault, (void)failed;

  EXPECT_EQ(media_lib::contents_whose_cover_failed(paths_.thumbnails_dir),
            (std::unordered_set<std::string>{failed_hash}));
  // The queue's own selection agrees with what the start hands it.
  EXPECT_EQ(candidate_ids(ThumbnailScope::library("default")), (std::vector<int64_t>{failed, photo}));
  ImportThumbnailQueue queue(*states_);
  auto handed = media_lib::queue_missing_covers_everywhere(queue, *db_, paths_.thumbnails_dir);
  ASSERT_TRUE(handed) << handed.error();
  EXPECT_EQ(*handed, 1u);
  ASSERT_TRUE(eventually([&] { return idle(); }));
  EXPECT_TRUE(thumb(photo));
  // Once the photo has its cover, a start hands nothing.
  handed = media_lib::queue_missing_covers_everywhere(queue, *db_, paths_.thumbnails_dir);
  ASSERT_TRUE(handed) << handed.error();
  EXPECT_EQ(*handed, 0u);
}

TEST_F(ThumbnailQueueTest, WorkerRendersRecordsAndReports) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 9; ++i) ids.push_back(image("p" + std::to_string(i) + ".png", i));
  const int64_t clip = video("clip.mp4", 100);
  const int64_t silent = add_item({.name = "silent.mp3", .file_type = 4, .imported_at = 101});
  make_audio(folder_path("A") / "silent.mp3");
  ids.push_back(clip);
  ids.push_back(silent);

  // The world gate holds the worker before its first job, so that the second enqueue surely
  // finds every id still waiting, however fast the machine renders.
  auto hold = gate_->begin("encrypted-names", 0, 1);
  auto first = enqueue_missing_thumbnails(env_, ThumbnailScope::of_ids(ids), true);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->queued, 11u);
  // The same ids again while they wait: nothing new, but the second waiters hear as the first.
  auto second = enqueue_missing_thumbnails(env_, ThumbnailScope::of_ids(ids), true);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->queued, 0u);
  EXPECT_EQ(second->batch.count(), 11u);
  hold.release();
  BatchTally a = tally_all(first->batch);
  BatchTally b = tally_all(second->batch);
  EXPECT_EQ(a, (BatchTally{.done = 11, .failed = 1}));  // the song without artwork
  EXPECT_EQ(b, a);
  ASSERT_TRUE(eventually([&] { return idle(); }));

  for (int64_t id : ids) {
    SCOPED_TRACE(id);
    if (id == silent) {
      EXPECT_FALSE(thumb(id));
      continue;
    }
    auto rel = thumb(id);
    ASSERT_TRUE(rel);
    EXPECT_TRUE(rel->ends_with(id == clip ? ".cover" : ".jpg")) << *rel;
    EXPECT_EQ(dims(paths_.thumbnails_dir / *rel), id == clip ? "320x240" : "800x600");
    EXPECT_EQ(text("SELECT c.thumb_rel FROM contents c JOIN asset_resources r ON r.content_id = c.id JOIN assets a ON "
                   "a.master_resource_id = r.id WHERE a.id = " + std::to_string(id)),
              *rel);
  }
  const auto progress = queue_->progress();
  EXPECT_EQ(progress.done, progress.total);
  EXPECT_EQ(progress.generated + progress.without, progress.done);
  EXPECT_EQ(progress.without, 1u);

  // Events: progress counters never go back; covers come in batches of at least 8 while work
  // remains, and every generated cover is announced exactly once.
  std::vector<int64_t> announced;
  uint64_t last_done = 0;
  size_t progress_events = 0;
  for (const auto& e : drain_events()) {
    if (auto* p = std::get_if<WebviewEvent::ThumbnailProgressChanged>(&e.value)) {
      EXPECT_GE(p->payload.done, last_done);
      last_done = p->payload.done;
      ++progress_events;
    } else if (auto* c = std::get_if<WebviewEvent::CoversChanged>(&e.value)) {
      announced.insert(announced.end(), c->payload.begin(), c->payload.end());
    }
  }
  EXPECT_GE(progress_events, 12u);  // the enqueue, then one per booked job
  std::sort(announced.begin(), announced.end());
  std::vector<int64_t> generated = ids;
  std::erase(generated, silent);
  std::sort(generated.begin(), generated.end());
  EXPECT_EQ(announced, generated);
  EXPECT_EQ(webview_event_payload(WebviewEvent{WebviewEvent::ThumbnailProgressChanged{progress}}),
            "{\"total\":" + std::to_string(progress.total) + ",\"done\":" + std::to_string(progress.done) +
                ",\"generated\":" + std::to_string(progress.generated) + ",\"without\":1,\"cancelled\":0}");

  // Nothing is left to do: an enqueue selecting nothing while idle resets the counters quietly.
  auto again = enqueue_missing_thumbnails(env_, ThumbnailScope::library("default"), false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->queued, 1u);  // the song that ended without a cover is tried again
  ASSERT_TRUE(eventually([&] { return idle(); }));
  exec("UPDATE assets SET trashed_at_ms = 1 WHERE id = " + std::to_string(silent));
  drain_events();
  auto nothing = enqueue_missing_thumbnails(env_, ThumbnailScope::library("default"), false);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->queued, 0u);
  EXPECT_EQ(queue_->progress().total, 0u);
  EXPECT_TRUE(drain_events().empty());
}

TEST_F(ThumbnailQueueTest, ClosedWorldGateHoldsJobsAndCancelDropsTheQueue) {
  auto hold = gate_->begin("encrypted-names", 0, 1);
  std::vector<int64_t> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(image("p" + std::to_string(i) + ".png", i));
  auto enqueued = enqueue_missing_thumbnails(env_, ThumbnailScope::of_ids(ids), true);
  ASSERT_TRUE(enqueued);
  EXPECT_EQ(enqueued->queued, 6u);
  std::this_thread::sleep_for(200ms);  // the worker had every chance to start a job
  for (int64_t id : ids) EXPECT_FALSE(thumb(id));
  EXPECT_FALSE(fs::exists(paths_.thumbnails_dir));

  drain_events();
  EXPECT_EQ(cancel_media_thumbnails(*queue_, bus_.get()), 6u);
  BatchTally tally = tally_all(enqueued->batch);
  EXPECT_EQ(tally, (BatchTally{.done = 6, .cancelled = 6}));
  auto events = drain_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(webview_event_payload(events[0]), "{\"total\":6,\"done\":0,\"generated\":0,\"without\":0,\"cancelled\":6}");
  // Empty now: 0, no event, counters as they were.
  EXPECT_EQ(cancel_media_thumbnails(*queue_, bus_.get()), 0u);
  EXPECT_TRUE(drain_events().empty());
  EXPECT_EQ(queue_->progress().cancelled, 6u);
  hold.release();
  ASSERT_TRUE(eventually([&] { return idle(); }));
  for (int64_t id : ids) EXPECT_FALSE(thumb(id));
}

TEST_F(ThumbnailQueueTest, ShutdownCancelsAndLaterEnqueuesAnswerCancelled) {
  auto hold = gate_->begin("encrypted-names", 0, 1);
  const int64_t a = image("a.png");
  const int64_t b = image("b.png");
  auto enqueued = enqueue_missing_thumbnails(env_, ThumbnailScope::of_ids({a, b}), true);
  ASSERT_TRUE(enqueued);
  tasks_->shutdown(60s);
  BatchTally tally = tally_all(enqueued->batch);
  EXPECT_EQ(tally, (BatchTally{.done = 2, .cancelled = 2}));
  {
    std::lock_guard guard(queue_->mutex);
    EXPECT_TRUE(queue_->stopped);
    EXPECT_FALSE(queue_->running);
    EXPECT_TRUE(queue_->queue.empty());
  }
  auto later = enqueue_missing_thumbnails(env_, ThumbnailScope::of_ids({a, b}), true);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->queued, 0u);
  EXPECT_EQ(tally_all(later->batch), (BatchTally{.done = 2, .cancelled = 2}));
}

// The import follow-up's view of the queue: its waiters hear each item's own answer, and the
// frame half (no worker yet) has nothing pending.
TEST_F(ThumbnailQueueTest, ImportWaitersHearTheQueue) {
  const int64_t a = image("a.png");
  const int64_t clip = video("clip.mp4");
  const int64_t silent = add_item({.name = "silent.mp3", .file_type = 4});
  make_audio(folder_path("A") / "silent.mp3");
  ImportThumbnailQueue queue(*states_);
  const std::vector<int64_t> ids{a, clip, silent};

  auto waiters = queue.enqueue_missing_thumbnails(*db_, ids);
  ASSERT_TRUE(waiters) << waiters.error();
  ASSERT_EQ(waiters->size(), 3u);
  app_support::CancellationToken token;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  EXPECT_EQ((*waiters)[0]->wait_until(deadline, token), media_lib::BatchOutcome::Done);
  EXPECT_EQ((*waiters)[1]->wait_until(deadline, token), media_lib::BatchOutcome::Done);
  const auto song = (*waiters)[2]->wait_until(deadline, token);
  ASSERT_TRUE(song);
  EXPECT_NE(*song, media_lib::BatchOutcome::Done);  // a song without artwork gets no cover
  // A settled waiter keeps its answer.
  EXPECT_EQ(media_lib::tally_batch_outcome(*(*waiters)[0]), media_lib::BatchOutcome::Done);
  EXPECT_TRUE(thumb(a));
  EXPECT_TRUE(thumb(clip));
  EXPECT_FALSE(thumb(silent));

  // Covers already made are not queued again.
  auto again = queue.enqueue_missing_thumbnails(*db_, std::vector<int64_t>{a, clip});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  auto frames = queue.pending_frame_hashes(*db_, ids);
  ASSERT_TRUE(frames);
  EXPECT_TRUE(frames->empty());

  // After shutdown a waiter hears "cancelled" rather than waiting for ever.
  const int64_t late = image("late.png");
  tasks_->shutdown(60s);
  auto after = queue.enqueue_missing_thumbnails(*db_, std::vector<int64_t>{late});
  ASSERT_TRUE(after);
  for (const auto& w : *after) EXPECT_EQ(w->wait_until(deadline, token), media_lib::BatchOutcome::Cancelled);
}

TEST_F(ThumbnailQueueTest, OnDemandThumbnailsHoldOneOfTwoPermits) {
  auto hold = gate_->begin("encrypted-names", 0, 1);
  std::vector<int64_t> ids = {image("a.png"), image("b.png"), image("c.png")};
  std::vector<std::thread> callers;
  std::array<std::atomic<int>, 3> answers{-1, -1, -1};
  for (size_t i = 0; i < ids.size(); ++i) {
    callers.emplace_back([&, i] { answers[i] = generate_thumbnail_now(env_, ids[i]) ? 1 : 0; });
  }
  // Two render and then wait for the gate; the third waits for a permit.
  ASSERT_TRUE(eventually([] {
    const auto s = thumbnail_permit_state();
    return s.available == 0 && s.waiting == 1;
  }));
  // A cover that appears meanwhile wins: the job's own file goes and it ends skipped (true).
  ASSERT_TRUE(eventually([&] {
    size_t files = 0;
    if (fs::exists(paths_.thumbnails_dir))
      for (const auto& e : fs::recursive_directory_iterator(paths_.thumbnails_dir)) files += e.is_regular_file();
    return files == 2;
  }));
  ASSERT_TRUE(media_lib::set_media_thumbnail(*db_, ids[0], "zz/yy/elsewhere.jpg"));
  ASSERT_TRUE(media_lib::set_media_thumbnail(*db_, ids[1], "zz/yy/elsewhere.jpg"));
  ASSERT_TRUE(media_lib::set_media_thumbnail(*db_, ids[2], "zz/yy/elsewhere.jpg"));
  hold.release();
  for (auto& t : callers) t.join();
  for (const auto& a : answers) EXPECT_EQ(a.load(), 1);
  // Every rendered file was discarded: the covers recorded meanwhile stand.
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(paths_.thumbnails_dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 0u);
  for (int64_t id : ids) EXPECT_EQ(thumb(id), "zz/yy/elsewhere.jpg");
  EXPECT_EQ(queue_->progress().total, 0u);  // the queue never saw them

  // GIF, vault and offline media answer true without rendering; a real one renders.
  const int64_t gif = add_item({.name = "g.gif", .file_type = 1});
  exec("UPDATE asset_resources SET mime_type = 3 WHERE asset_id = " + std::to_string(gif));
  const int64_t vault = add_item({.name = "v.png", .file_type = 1, .vault = true});
  const int64_t away = add_item({.name = "o.png", .file_type = 1, .folder = "O", .create_file = false,
                                 .endpoint = offline_endpoint_});
  exec("INSERT INTO location_observations (location_id, installation_id, availability, observed_at_ms) SELECT l.id, " +
       media_lib::local_installation_id_sql() + ", 'offline', 1 FROM locations l JOIN asset_resources r ON r.id = "
       "l.resource_id WHERE r.asset_id = " + std::to_string(away));
  for (int64_t id : {gif, vault, away}) {
    EXPECT_TRUE(generate_thumbnail_now(env_, id));
    EXPECT_FALSE(thumb(id));
  }
  const int64_t fresh = image("fresh.png");
  EXPECT_TRUE(generate_thumbnail_now(env_, fresh));
  EXPECT_TRUE(thumb(fresh));
  const int64_t broken = add_item({.name = "broken.png", .file_type = 1});  // not an image
  EXPECT_FALSE(generate_thumbnail_now(env_, broken));
}

TEST_F(ThumbnailQueueTest, CommandsAnswerThroughTheDispatcher) {
  commands::Dispatcher dispatcher(states_);
  register_thumbnail_commands(dispatcher);
  auto call = [&](const std::string& name, const std::string& args) {
    std::promise<commands::Answer> promise;
    auto answer = promise.get_future();
    dispatcher.dispatch_text(name, args, [&](commands::Answer a) { promise.set_value(std::move(a)); });
    EXPECT_EQ(answer.wait_for(120s), std::future_status::ready);
    return answer.get();
  };
  const int64_t a = image("a.png");
  auto empty = call("generate_media_thumbnails", R"({"ids":[]})");
  EXPECT_TRUE(empty.ok);
  EXPECT_EQ(empty.json, "0");
  EXPECT_TRUE(idle());
  auto whole = call("generate_media_thumbnails", "{}");
  EXPECT_TRUE(whole.ok) << whole.json;
  EXPECT_EQ(whole.json, "1");
  ASSERT_TRUE(eventually([&] { return idle(); }));
  EXPECT_TRUE(thumb(a));
  auto bad = call("generate_media_thumbnails", R"({"ids":"all"})");
  EXPECT_FALSE(bad.ok);
  auto cancel = call("cancel_media_thumbnails", "{}");
  EXPECT_TRUE(cancel.ok);
  EXPECT_EQ(cancel.json, "0");
}

// A cover that cannot be made of a file that is there to read is remembered by its content:
// covers made unasked (a start, a merge) pass it by, a cover asked for tries it again, a new
// content is tried, and a cover made at last forgets the failure. A file that is not there is
// no failure of its content and is tried again.
TEST_F(ThumbnailQueueTest, ACoverThatCannotBeMadeOfItsFileIsRememberedByItsContent) {
  struct Case {
    const char* name;
    int64_t file_type;
    std::function<void(const fs::path&)> make;  // none: the file is not there
    ThumbnailOutcome outcome;
    bool remembered;
  };
  const auto damaged_picture = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << std::string("\xFF\xD8\xFF\xE0", 4) << std::string(4096, '\x5A');
  };
  const Case cases[] = {
      {"a damaged picture", 1, damaged_picture, ThumbnailOutcome::Without, true},
      {"a sound without artwork", 4, [](const fs::path& p) { make_audio(p); }, ThumbnailOutcome::Without, true},
      {"a picture whose file is not there", 1, nullptr, ThumbnailOutcome::Without, false},
      {"a good picture that failed before", 1, [](const fs::path& p) { make_image(p, "64x48"); },
       ThumbnailOutcome::Generated, false},
  };
  const auto hash_of = [](size_t i) { return std::string(63, 'a') + static_cast<char>('0' + i); };
  std::vector<int64_t> ids;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string name = std::string("item") + std::to_string(i) + (c.file_type == 4 ? ".mp3" : ".jpg");
    const int64_t id = add_item({.name = name, .file_type = c.file_type, .imported_at = static_cast<int64_t>(i),
                                 .create_file = false, .hash = hash_of(i)});
    const fs::path file = folder_path("A") / name;
    fs::remove(file);
    if (c.make) c.make(file);
    if (c.outcome == ThumbnailOutcome::Generated) {
      ASSERT_TRUE(media_lib::note_cover_failure(paths_.thumbnails_dir, hash_of(i)));
    }
    ThumbnailJobContext context{*db_, paths_.thumbnails_dir, gate_.get(), app_support::CancellationToken()};
    EXPECT_EQ(generate_one_thumbnail(context, id), c.outcome);
    EXPECT_EQ(media_lib::cover_failed_before(paths_.thumbnails_dir, hash_of(i)), c.remembered);
    ids.push_back(id);
  }

  // Unasked, only the item whose file was not there is tried again.
  ImportThumbnailQueue queue(*states_);
  auto handed = media_lib::queue_missing_covers_everywhere(queue, *db_, paths_.thumbnails_dir);
  ASSERT_TRUE(handed) << handed.error();
  EXPECT_EQ(*handed, 1u);
  ASSERT_TRUE(eventually([&] { return idle(); }));

  // Asked for, the damaged picture is tried again.
  auto asked = queue_missing_thumbnails(env_, ThumbnailScope::of_ids({ids[0]}));
  ASSERT_TRUE(asked);
  EXPECT_EQ(*asked, 1u);
  ASSERT_TRUE(eventually([&] { return idle(); }));

  // The sound's file now holds another content: that content is tried.
  exec("UPDATE contents SET hash = '" + std::string(64, 'b') + "' WHERE id = (SELECT content_id FROM asset_resources "
       "WHERE id = (SELECT master_resource_id FROM assets WHERE id = " + std::to_string(ids[1]) + "))");
  handed = media_lib::queue_missing_covers_everywhere(queue, *db_, paths_.thumbnails_dir);
  ASSERT_TRUE(handed) << handed.error();
  EXPECT_EQ(*handed, 2u);
  ASSERT_TRUE(eventually([&] { return idle(); }));
}

// A cover is made only of the file the one road to an item's file opens: a copy that became a
// link to someone else's picture, video or sound gets none (and no failure of its content is
// remembered), and a FIFO where a video should be is refused at once instead of holding the
// job. Asked for on demand or by the queue, the answer is the same.
TEST_F(ThumbnailQueueTest, ACoverIsMadeOnlyOfTheFileTheOneRoadOpens) {
  const fs::path outside = dir_ / "outside";
  make_image(outside / "secret.jpg", "64x48");
  make_video(outside / "secret.mp4", "64x48", 1);
  make_audio_with_art(outside / "secret.mp3", outside / "secret.jpg");
  struct Case {
    const char* name;
    int64_t file_type;
    std::function<void(const fs::path&)> make;
    bool covered;
  };
  const auto link_to = [&](const char* name) {
    return [&outside, name](const fs::path& p) { fs::create_symlink(outside / name, p); };
  };
  const Case cases[] = {
      {"an ordinary picture", 1, [](const fs::path& p) { make_image(p, "64x48"); }, true},
      {"a picture replaced by a link to another one", 1, link_to("secret.jpg"), false},
      {"a video replaced by a link to another one", 2, link_to("secret.mp4"), false},
      {"a sound replaced by a link to another one", 4, link_to("secret.mp3"), false},
      {"a FIFO where a video should be", 2, [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
  };
  const char* extension[] = {"", ".jpg", ".mp4", "", ".mp3"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    for (const bool on_demand : {false, true}) {
      const std::string name = "road" + std::to_string(i) + (on_demand ? "b" : "a") + extension[c.file_type];
      const std::string hash = std::string(62, 'c') + static_cast<char>('0' + i) + (on_demand ? '1' : '0');
      const int64_t id = add_item({.name = name, .file_type = c.file_type, .create_file = false, .hash = hash});
      const fs::path file = folder_path("A") / name;
      fs::remove(file);
      c.make(file);
      // The job runs on a thread of its own: a job held by what it reads fails the case, and
      // the FIFO is then opened for writing so that it lets go.
      auto done = std::make_shared<std::promise<bool>>();
      auto answered = done->get_future();
      std::thread([&, done, id, on_demand] {
        if (on_demand) {
          done->set_value(generate_thumbnail_now(env_, id));
        } else {
          ThumbnailJobContext context{*db_, paths_.thumbnails_dir, gate_.get(), app_support::CancellationToken()};
          done->set_value(generate_one_thumbnail(context, id) == ThumbnailOutcome::Generated);
        }
      }).detach();
      const bool finished = answered.wait_for(120s) == std::future_status::ready;
      EXPECT_TRUE(finished) << "the cover's job is held by its file";
      if (!finished) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        answered.wait();
      }
      EXPECT_EQ(answered.get(), c.covered) << (on_demand ? "on demand" : "by the queue");
      EXPECT_EQ(thumb(id).has_value(), c.covered);
      EXPECT_FALSE(media_lib::cover_failed_before(paths_.thumbnails_dir, hash));
    }
  }
}

#ifdef KZ_KELMOZIB_EXE
std::string run_invoke(const fs::path& dir, const std::string& command, const std::string& args) {
  const std::string cmd = "HOME='" + dir.string() + "' XDG_DATA_HOME='" + (dir / "data").string() +
                          "' XDG_CACHE_HOME='" + (dir / "cache").string() + "' timeout 120 " KZ_KELMOZIB_EXE
                          " invoke " + command + " '" + args + "' 2>/dev/null";
  return capture(cmd);
}

TEST(ThumbnailCommandsEndToEnd, TheExecutableAnswersBothCommands) {
  ::kz::testing::TempDir dir;
  EXPECT_EQ(run_invoke(dir, "generate_media_thumbnails", "{}"), "0");
  EXPECT_EQ(run_invoke(dir, "generate_media_thumbnails", R"({"ids":[1,2,3]})"), "0");
  EXPECT_EQ(run_invoke(dir, "cancel_media_thumbnails", "{}"), "0");
}
#endif

}  // namespace
}  // namespace kz::video_frame::test
