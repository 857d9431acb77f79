/*
 * Tests the import follow-up against the fixture's database, with a scripted queue in place of
 * real thumbnail work. The run helper registers a task, calls run_import_followup on the test's
 * own thread and then gathers the published records and the task's final status. Answers come from
 * separate threads, so the waiting loop is exercised too. The tests cover chunking and totals, a
 * stop between chunks, cancelled answers, the settings, an empty import and a run without a task
 * id.
 */
#include "media_lib/import_followup_service.hpp"

#include <deque>
#include <functional>
#include <thread>

#include "app-support/event_bus.hpp"
#include "media_lib/import_registry.hpp"
#include "media_lib/import_test_support.hpp"
#include "media_lib/media/media_test_fixture.hpp"
#include "media_lib/media/thumbnail_queue.hpp"
#include "util-common/id.hpp"

namespace kz::media_lib::test {
namespace {

namespace fs = std::filesystem;
using app_support::CancellationToken;

// A queue whose waiters answer from a script: one outcome per item (thumbnails) or per pending
// content hash (frames), answered by a thread of its own after the chunk was queued.
class ScriptedQueue final : public ThumbnailQueue {
 public:
  // Outcomes are taken from the front across chunk borders; once a script is used up, every
  // further waiter is answered Done.
  std::deque<BatchOutcome> thumbnails;
  std::deque<BatchOutcome> frames;
  // When set, frame waiters get no scripted answer and stay pending until cancel_frame_waiters is
  // called.
  bool waker_flag = false;
  std::function<void(size_t chunk)> on_thumbnail_chunk;  // runs when a chunk is queued
  size_t thumbnail_chunks = 0;

  // Joins every answering thread, because destroying a std::thread that is still joinable ends the
  // process.
  ~ScriptedQueue() override {
    for (auto& t : answerers_) t.join();
  }
  std::expected<std::vector<OutcomeWaiterPtr>, std::string> enqueue_missing_thumbnails(
      Database&, std::span<const int64_t> ids) override {
    // Raised before the callback runs, so the first chunk is reported as 1.
    ++thumbnail_chunks;
    if (on_thumbnail_chunk) on_thumbnail_chunk(thumbnail_chunks);
    return answer_later(ids.size(), thumbnails);
  }
  QueueResult request_preview_frames(Database&, std::span<const int64_t>) override { return {}; }
  std::expected<std::vector<std::string>, std::string> pending_frame_hashes(Database&,
                                                                            std::span<const int64_t> ids) override {
    std::vector<std::string> hashes;
    // One hash per id, so a frame chunk has as many waiters as items.
    for (const int64_t id : ids) hashes.push_back("hash-" + std::to_string(id));
    return hashes;
  }
  FrameStripWaker& frame_strip_waker() override { return waker_; }

 private:
  // Shares the frame script and the answering threads of its queue, and keeps the waiters it hands
  // out so that they can be cancelled later.
  class Waker final : public FrameStripWaker {
   public:
    explicit Waker(ScriptedQueue& q) : q_(q) {}
    OutcomeWaiterPtr register_waiter(const std::string&) override {
      auto w = std::make_shared<OutcomeWaiter>();
      registered_.push_back(w);
      if (!q_.waker_flag) q_.answer_later_one(w, q_.frames);
      return w;
    }
    void wake() override {}
    bool flag() const override { return q_.waker_flag; }
    void cancel_frame_waiters() override {
      for (auto& w : registered_) w->answer(BatchOutcome::Cancelled);
    }

   private:
    ScriptedQueue& q_;
    std::vector<OutcomeWaiterPtr> registered_;
  };

  std::vector<OutcomeWaiterPtr> answer_later(size_t n, std::deque<BatchOutcome>& script) {
    std::vector<OutcomeWaiterPtr> out;
    for (size_t i = 0; i < n; ++i) {
      out.push_back(std::make_shared<OutcomeWaiter>());
      answer_later_one(out.back(), script);
    }
    return out;
  }
  // The outcome is picked here, on the calling thread, so the script follows the order of the
  // waiters however the threads are scheduled. The lambda holds its own shared pointer, which
  // keeps the waiter alive until it has answered.
  void answer_later_one(const OutcomeWaiterPtr& w, std::deque<BatchOutcome>& script) {
    const BatchOutcome o = script.empty() ? BatchOutcome::Done : script.front();
    if (!script.empty()) script.pop_front();
    answerers_.emplace_back([w, o] { w->answer(o); });
  }

  // The waker only stores the reference while the queue is still being built; it uses the queue
  // later, when waiters are registered.
  Waker waker_{*this};
  std::vector<std::thread> answerers_;
};

class ImportFollowupTest : public MediaLibraryFixture {
 protected:
  void SetUp() override {
    MediaLibraryFixture::SetUp();
    for (int i = 0; i < 10; ++i) {
      // Titles t0 to t9 follow the order of the ids, so the expected chunk titles can be read off
      // directly.
      ids_.push_back(add_item(ItemSpec{.name = "t" + std::to_string(i) + ".jpg", .title = "t" + std::to_string(i)}));
    }
  }

  // The records are what went over the bus, while last is the status the registry holds for the
  // task after the run.
  struct Run {
    FollowupSummary summary;
    std::vector<ImportProgress> records;
    ImportProgress last;
  };
  Run run(ScriptedQueue* queue, std::optional<fs::path> settings, size_t items = 10) {
    app_support::BusState bus;
    // Subscribed before the run, so that no record is missed.
    auto receiver = app_support::subscribe(bus);
    const std::string id = util::new_uuid();
    CancellationToken stop;
    register_import_task(id, stop, items);
    // Set before the run starts, because a chunk callback may need the id to stop the task
    // halfway.
    stop_task_ = id;
    FollowupContext ctx{db_.get(), queue, &bus, std::move(settings), CancellationToken()};
    Run out;
    out.summary = run_import_followup(ctx, id, stop, std::span(ids_).first(items));
    // The follow-up has returned by now, so its records are already waiting and the loop ends at
    // the first empty receive.
    for (;;) {
      auto got = receiver.try_recv();
      if (!got.value) break;
      out.records.push_back(std::get<app_support::WebviewEvent::FolderProgress>(got.value->value).payload);
    }
    out.last = *import_task_status(id);
    return out;
  }

  // Writes the text as it is, so a test can also pass broken JSON.
  fs::path settings(const std::string& json) {
    const fs::path p = dir_ / "settings.json";
    write_bytes(p, json);
    return p;
  }

  std::vector<int64_t> ids_;
  std::string stop_task_;
};

TEST_F(ImportFollowupTest, ChunksOfFourCarryTheirTitles) {
  ScriptedQueue queue;
  // Three scripted answers for ten thumbnails: the other seven are Done. The frames likewise get
  // one failure, then Done.
  queue.thumbnails = {BatchOutcome::Failed, BatchOutcome::Without, BatchOutcome::Failed};
  queue.frames = {BatchOutcome::Done, BatchOutcome::Failed};
  const auto r = run(&queue, std::nullopt);
  EXPECT_EQ(queue.thumbnail_chunks, 3u);
  std::set<std::string> titles;
  for (const auto& p : r.records) {
    if (p.current_file) titles.insert(*p.current_file);
  }
  EXPECT_TRUE(titles.contains("t0 \xC2\xB7 t1 \xC2\xB7 t2 \xC2\xB7 t3")) << ::testing::PrintToString(titles);
  EXPECT_TRUE(titles.contains("t8 \xC2\xB7 t9"));
  // Failures of both stages add up; skips are the "without" answers.
  EXPECT_EQ(r.last.stage, "complete");
  EXPECT_TRUE(r.last.done);
  // Two failed thumbnails plus one failed frame strip.
  EXPECT_EQ(r.last.stage_failed, 3u);
  EXPECT_EQ(r.last.stage_skipped, 1u);
  EXPECT_EQ(r.summary.failed, 3u);
  EXPECT_FALSE(r.summary.cancelled);
  bool saw_frames = false;
  for (const auto& p : r.records) saw_frames |= p.stage == "preview_frames";
  EXPECT_TRUE(saw_frames);
}

TEST_F(ImportFollowupTest, AStopDuringThumbnailsEndsAfterTheChunkUnderWay) {
  ScriptedQueue queue;
  queue.on_thumbnail_chunk = [this](size_t chunk) {
    // Called while the second chunk is being queued. That chunk is still waited for, but the third
    // is never queued.
    if (chunk == 2) stop_import_task(stop_task_);
  };
  const auto r = run(&queue, std::nullopt);
  EXPECT_EQ(queue.thumbnail_chunks, 2u);
  EXPECT_TRUE(r.last.done);
  EXPECT_TRUE(r.last.cancelled);
  EXPECT_FALSE(r.last.stopping);
  EXPECT_EQ(r.last.stage, "thumbnails");
  // Two full chunks of four; the stop leaves t8 and t9 undone.
  EXPECT_EQ(r.last.processed, 8u);
  EXPECT_TRUE(r.summary.cancelled);
}

TEST_F(ImportFollowupTest, CancelledAnswersStopTheImport) {
  struct Case {
    const char* what;
    std::deque<BatchOutcome> thumbnails;
    bool waker_flag;
    std::string stage;
  };
  // In the first case the cancelled answer sits in the first thumbnail chunk. In the second the
  // thumbnail script is empty, so that stage runs through as Done and the cancel comes from the
  // frame stage.
  const Case cases[] = {
      {"a thumbnail answered cancelled", {BatchOutcome::Done, BatchOutcome::Cancelled}, false, "thumbnails"},
      {"the frame worker's flag cancels the frame waiters", {}, true, "preview_frames"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh queue for each case; it is destroyed, and its threads joined, before the next one
    // starts.
    ScriptedQueue queue;
    queue.thumbnails = c.thumbnails;
    queue.waker_flag = c.waker_flag;
    const auto r = run(&queue, std::nullopt);
    EXPECT_TRUE(r.summary.cancelled);
    EXPECT_EQ(r.summary.error, std::optional<std::string>(std::string(kImportProcessingStoppedText)));
    EXPECT_EQ(r.last.error, std::optional<std::string>(std::string(kImportProcessingStoppedText)));
    EXPECT_EQ(r.last.stage, c.stage);
    EXPECT_TRUE(r.last.done);
    EXPECT_TRUE(r.last.cancelled);
  }
}

TEST_F(ImportFollowupTest, SettingsChooseTheStages) {
  struct Case {
    const char* what;
    std::optional<std::string> settings;  // none: no settings file
    bool thumbnails, frames;
  };
  // Only the literal false switches a stage off; a wrong type, broken JSON or a missing file
  // leaves both on.
  const Case cases[] = {
      {"settings file missing", std::nullopt, true, true},
      {"both off", R"({"app.importThumbnails": false, "app.importPreviewFrames": false})", false, false},
      {"frames off", R"({"app.importPreviewFrames": false})", true, false},
      {"not booleans", R"({"app.importThumbnails": "no", "app.importPreviewFrames": 0})", true, true},
      {"unreadable file", "{not json", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedQueue queue;
    // The case without settings passes a path to a file that was not written, so it takes the
    // branch where opening fails rather than the one for no path.
    const auto r = run(&queue, c.settings ? std::optional<fs::path>(settings(*c.settings)) : dir_ / "none.json");
    bool thumbs = false, frames = false;
    for (const auto& p : r.records) {
      thumbs |= p.stage == "thumbnails";
      frames |= p.stage == "preview_frames";
    }
    EXPECT_EQ(thumbs, c.thumbnails);
    EXPECT_EQ(frames, c.frames);
    EXPECT_EQ(r.last.stage, "complete");
    // With both stages off nothing but the closing record is published.
    if (!c.thumbnails && !c.frames) {
      EXPECT_EQ(r.records.size(), 1u);
    }
  }
}

// Zero ids skip both stages before anything is queued, yet the task still gets its done record,
// with a total of 0.
TEST_F(ImportFollowupTest, NoItemsPublishOneCompleteRecord) {
  ScriptedQueue queue;
  const auto r = run(&queue, std::nullopt, 0);
  ASSERT_EQ(r.records.size(), 1u);
  EXPECT_EQ(r.records[0].stage, "complete");
  EXPECT_EQ(r.records[0].processed, 0u);
  EXPECT_EQ(r.records[0].total, 0u);
  EXPECT_TRUE(r.records[0].done);
  EXPECT_EQ(queue.thumbnail_chunks, 0u);
}

TEST_F(ImportFollowupTest, TheStartUpQueueCompletesEveryChunkAtOnce) {
  NoThumbnailQueue queue;
  app_support::BusState bus;
  FollowupContext ctx{db_.get(), &queue, &bus, std::nullopt, CancellationToken()};
  // Without a task id no record is published and no current file is set, so the summary is all
  // there is to check.
  const auto summary = run_import_followup(ctx, std::nullopt, CancellationToken(), ids_);
  EXPECT_EQ(summary.failed, 0u);
  EXPECT_EQ(summary.skipped, 0u);
  EXPECT_FALSE(summary.cancelled);
}

}  // namespace
}  // namespace kz::media_lib::test
