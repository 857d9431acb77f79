/*
 * Checks the stored side of preview frame strips against a test library, then the in-process waker
 * on its own. The library cases share one flow: items are added, requests are written for their
 * ids, sets are recorded by content hash, and the tables or folders are read back. Order matters
 * there, because content has to qualify at the moment of each call, so some cases change its state
 * between steps. The waker cases need no database and use threads and deadlines to show who is
 * woken, answered or turned away.
 */
#include "video_frame/frame_strip_store.hpp"

#include <fstream>
#include <thread>

#include "media_lib/media/media_test_fixture.hpp"

namespace kz::video_frame::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sixty-four equal letters pass the rule for folder names, so `hash_of('a')` maps to
// `frames/aa/aa/` plus the hash, and a different letter gives an item a different content.
std::string hash_of(char c) { return std::string(64, c); }

class FrameStripStoreTest : public media_lib::test::MediaLibraryFixture {
 protected:
  // The base set-up runs first because `thumbs_` is built from its `dir_`. The folder is not
  // created here; a test that needs files makes them.
  void SetUp() override {
    MediaLibraryFixture::SetUp();
    thumbs_ = dir_ / "video_thumbs";
  }
  int64_t requests() { return scalar("SELECT COUNT(*) FROM video_frame_requests"); }
  fs::path thumbs_;
};

TEST_F(FrameStripStoreTest, OnlyPublicPlaintextVideosAreRequestedOnce) {
  struct Case {
    const char* name;
    media_lib::test::ItemSpec spec;
    const char* change;  // SQL run on the item (with {id})
    bool requested;
  };
  std::vector<Case> cases = {
      {"video", {.name = "v.mp4", .hash = hash_of('a')}, "", true},
      {"photo", {.name = "p.jpg", .file_type = 1, .hash = hash_of('b')}, "", false},
      {"trashed", {.name = "t.mp4", .hash = hash_of('c')}, "UPDATE assets SET trashed_at_ms = 5 WHERE id = {id}", false},
      {"vault", {.name = "vault.mp4", .vault = true, .hash = hash_of('d')}, "", false},
      {"encrypted", {.name = "e.mp4", .hash = hash_of('e')},
       "UPDATE locations SET crypto_scheme = 'kzib-v1' WHERE resource_id = (SELECT master_resource_id FROM assets "
       "WHERE id = {id})",
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = add_item(c.spec);
    std::string change = c.change;
    // The id exists only after `add_item`, so the placeholder is filled in here. One replacement
    // is enough because no case holds `{id}` twice.
    if (auto at = change.find("{id}"); at != std::string::npos) change.replace(at, 4, std::to_string(id));
    if (!change.empty()) exec(change);
    auto inserted = request_preview_frames(*db_, std::vector<int64_t>{id});
    ASSERT_TRUE(inserted) << inserted.error().message;
    EXPECT_EQ(*inserted, c.requested ? 1u : 0u);
    // The cases share one database, so the count is taken by hash to keep rows of earlier cases
    // out of it. The bool compares as 1 or 0.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM video_frame_requests WHERE hash = '" + c.spec.hash + "'"), c.requested);
  }
  // Asked again later: the first time stays.
  exec("UPDATE video_frame_requests SET requested_at_ms = 7");
  const int64_t video = scalar("SELECT a.id FROM assets a JOIN asset_resources r ON r.id = a.master_resource_id WHERE "
                               "r.file_name = 'v.mp4'");
  // The same id is passed twice while its request already exists. Nothing is inserted and the time
  // stays 7, so a repeat neither adds a row nor overwrites the old one.
  auto again = request_preview_frames(*db_, std::vector<int64_t>{video, video});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(scalar("SELECT requested_at_ms FROM video_frame_requests"), 7);
  // The whole library: the same single video.
  exec("DELETE FROM video_frame_requests");
  // The four rejected items are still in the database, so an answer of 1 shows that the
  // library-wide request applies the same conditions.
  auto library = request_preview_frames_in_library(*db_, "default");
  ASSERT_TRUE(library);
  EXPECT_EQ(*library, 1u);
  auto other = request_preview_frames_in_library(*db_, "elsewhere");
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, 0u);
}

TEST_F(FrameStripStoreTest, IdListsRunInChunksOfFiveHundred) {
  const int64_t video = add_item({.name = "v.mp4", .hash = hash_of('a')});
  std::vector<int64_t> ids;
  // 1199 ids that match no item plus the real video make 1200, split into 500, 500 and 200. The
  // real id comes last, so a run that stopped after the first chunk would insert nothing.
  for (int64_t i = 0; i < 1199; ++i) ids.push_back(1'000'000 + i);
  ids.push_back(video);
  const auto statements = request_preview_frames_statements(ids, 1);
  ASSERT_EQ(statements.size(), 3u);
  EXPECT_EQ(statements[0].values().size(), 501u);  // "now" and 500 ids
  EXPECT_EQ(statements[1].values().size(), 501u);
  EXPECT_EQ(statements[2].values().size(), 201u);
  // No ids give no statement at all, rather than one with an empty list.
  EXPECT_TRUE(request_preview_frames_statements({}, 1).empty());
  auto inserted = request_preview_frames(*db_, ids);
  ASSERT_TRUE(inserted);
  EXPECT_EQ(*inserted, 1u);
  auto pending = pending_frame_hashes(*db_, ids);
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, std::set<std::string>{hash_of('a')});
}

TEST_F(FrameStripStoreTest, SetsAreRecordedOnlyForPublicContent) {
  const int64_t video = add_item({.name = "v.mp4", .imported_at = 10, .hash = hash_of('a')});
  const int64_t newer = add_item({.name = "w.mp4", .imported_at = 20, .hash = hash_of('b')});
  ASSERT_TRUE(request_preview_frames(*db_, std::vector<int64_t>{video, newer}));
  auto count = count_pending_frames(*db_);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2u);
  // Both videos are pending because each has a request and no set. An empty exclusion list must
  // leave both in the batch.
  auto batch = select_frame_batch(*db_, {}, 10);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ((*batch)[0].hash, hash_of('b'));  // most recently imported first
  EXPECT_EQ((*batch)[0].path, (folder_path("A") / "w.mp4").string());
  const std::string skip[] = {hash_of('b')};
  auto rest = select_frame_batch(*db_, skip, 10);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 1u);

  // Only slots 0 and 1 get a time. The stored text keeps a null for each unset slot, so a position
  // in the list still tells which frame it belongs to.
  StripTimes times{};
  times[0] = 0;
  times[1] = 1500;
  auto recorded = record_frame_set(*db_, hash_of('a'), times);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(*recorded, 1u);
  EXPECT_EQ(text("SELECT times_ms FROM video_frame_sets"),
            "[0,1500,null,null,null,null,null,null,null,null,null,null,null,null,null,null]");
  auto strip = load_frame_strip(*db_, video, "default");
  ASSERT_TRUE(strip && *strip);
  EXPECT_EQ((*strip)->first, hash_of('a'));
  // The answer is 1 because a row is written even without times, and that row is what takes the
  // video out of the pending ones.
  auto undecodable = record_frame_set(*db_, hash_of('b'), std::nullopt);
  ASSERT_TRUE(undecodable);
  EXPECT_EQ(*undecodable, 1u);
  auto none = load_frame_strip(*db_, newer, "default");  // a NULL set is never shown
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(*count_pending_frames(*db_), 0u);          // nor pending again

  auto orphan = record_frame_set(*db_, hash_of('z'), times);  // no public content has it
  ASSERT_TRUE(orphan);
  EXPECT_EQ(*orphan, 0u);

  // Cancelling keeps the requests of videos that already have a set.
  const int64_t third = add_item({.name = "x.mp4", .hash = hash_of('c')});
  ASSERT_TRUE(request_preview_frames(*db_, std::vector<int64_t>{third}));
  // Three requests exist now and only the one for 'c' lacks a set, so one row goes and two remain.
  auto cleared = clear_pending_frame_requests(*db_);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, 1u);
  EXPECT_EQ(requests(), 2);
}

TEST_F(FrameStripStoreTest, PruneRemovesWhatNoPublicContentClaims) {
  const int64_t kept = add_item({.name = "k.mp4", .hash = hash_of('a')});
  const int64_t gone = add_item({.name = "g.mp4", .hash = hash_of('b')});
  ASSERT_TRUE(request_preview_frames(*db_, std::vector<int64_t>{kept, gone}));
  StripTimes times{};
  times[0] = 0;
  for (char c : {'a', 'b'}) {
    ASSERT_TRUE(record_frame_set(*db_, hash_of(c), times));
    // Recording a set takes no path, so the folder and its file are made by hand to give the prune
    // something to remove.
    const fs::path folder = thumbs_ / *frame_set_dir(hash_of(c));
    fs::create_directories(folder);
    std::ofstream(folder / "0.jpg") << "jpeg";
  }
  // The second video's only copy went into a vault: its content is no longer public.
  exec("UPDATE contents SET scope_tag = X'5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A' WHERE hash = '" + hash_of('b') + "'");
  // A merged library brought a set whose hash would climb out of the frames folder.
  exec("INSERT INTO video_frame_sets (hash, times_ms, created_at_ms) VALUES ('../../../victim', NULL, 1)");
  // This folder is a witness: it bears the last name in the odd hash and must outlive the prune.
  fs::create_directories(dir_ / "victim");

  FrameStripWaker waker;
  auto pruned = prune_frame_sets(*db_, waker, thumbs_);
  ASSERT_TRUE(pruned) << pruned.error().message;
  // Two orphan sets are counted: 'b', which also loses its folder, and the odd hash, which loses
  // only its row.
  EXPECT_EQ(*pruned, 2u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM video_frame_sets"), 1);
  EXPECT_EQ(text("SELECT hash FROM video_frame_requests"), hash_of('a'));
  EXPECT_TRUE(fs::exists(thumbs_ / *frame_set_dir(hash_of('a')) / "0.jpg"));
  EXPECT_FALSE(fs::exists(thumbs_ / *frame_set_dir(hash_of('b'))));
  EXPECT_TRUE(fs::exists(dir_ / "victim"));
}

TEST(FrameSetPaths, HashesNameFoldersOnlyWhenPlain) {
  // From four characters up, the first two pairs become folder levels; "abc" is too short for that
  // and sits directly under `frames`.
  EXPECT_EQ(frame_set_dir("abcdef"), "frames/ab/cd/abcdef");
  EXPECT_EQ(frame_set_dir("abc"), "frames/abc");
  EXPECT_EQ(frame_rel_path("abcdef", 7), "frames/ab/cd/abcdef/7.jpg");
  for (const char* odd : {"", "..", "ab/cd", "ab cd", "ab\ncd", "caf\xc3\xa9"}) {
    SCOPED_TRACE(odd);
    EXPECT_FALSE(frame_set_dir(odd).has_value());
  }
}

TEST(FrameStripWakerTest, WaitersGetTheirCodes) {
  FrameStripWaker waker;
  // `h1` is listed twice, so three receivers come back but only two hashes wait. One answer for
  // `h1` then reaches receivers 0 and 2.
  const std::vector<std::string> hashes = {"h1", "h2", "h1"};
  auto receivers = waker.register_waiters(hashes);
  ASSERT_EQ(receivers.size(), 3u);
  EXPECT_EQ(waker.waiting_hashes(), 2u);
  waker.resolve_frame_waiter("h1", kOutcomeDone);
  BatchTally tally;
  EXPECT_EQ(tally_batch_outcome(tally, receivers[0]), TallyState::Counted);
  EXPECT_EQ(tally_batch_outcome(tally, receivers[1]), TallyState::Pending);
  EXPECT_EQ(tally_batch_outcome(tally, receivers[2]), TallyState::Counted);
  waker.resolve_frame_waiters(kOutcomeSkipped);
  EXPECT_EQ(tally_batch_outcome(tally, receivers[1]), TallyState::Counted);
  // `done` takes in the skipped waiter as well: two for `h1` plus one for `h2` make 3. The earlier
  // poll that found receiver 1 pending added nothing.
  EXPECT_EQ(tally, (BatchTally{.done = 3, .failed = 0, .skipped = 1, .cancelled = 0}));

  // A sender dropped without an answer counts as failed; a lost receiver is pruned on the
  // next registration for its hash.
  {
    // The sender is moved into an inner scope and destroyed there, before the receiver is polled.
    auto [sender, receiver] = outcome_channel();
    { auto gone = std::move(sender); }
    EXPECT_EQ(tally_batch_outcome(tally, receiver), TallyState::Counted);
    EXPECT_EQ(tally.failed, 1u);
  }
  { auto dropped = waker.register_waiters(std::vector<std::string>{"h3"}); }
  auto fresh = waker.register_waiters(std::vector<std::string>{"h3"});
  waker.cancel_frame_waiters();
  EXPECT_EQ(tally_batch_outcome(tally, fresh[0]), TallyState::Counted);
  EXPECT_EQ(tally.cancelled, 1u);

  // After the worker stopped, a new waiter hears 3 at once.
  waker.close();
  // The hash must not be kept as waiting either, since no worker is left to resolve it.
  auto late = waker.register_waiters(std::vector<std::string>{"h4"});
  uint8_t code = 0;
  EXPECT_EQ(late[0].poll(&code), OutcomeReceiver::State::Answered);
  EXPECT_EQ(code, kOutcomeCancelled);
  EXPECT_EQ(waker.waiting_hashes(), 0u);
}

TEST(FrameStripWakerTest, OneStoredWakeUpAndAFairCancellablePublishLock) {
  FrameStripWaker waker;
  waker.wake();
  waker.wake();  // coalesced with the first
  EXPECT_TRUE(waker.wait_wake({}, std::chrono::steady_clock::now() + 30s));
  // The first wait took the only stored wake-up, so this one finds nothing and ends at its 50 ms
  // deadline.
  EXPECT_FALSE(waker.wait_wake({}, std::chrono::steady_clock::now() + 50ms));

  std::thread waker_thread([&] {
    std::this_thread::sleep_for(20ms);
    waker.wake();
  });
  // The result does not hang on timing: if the other thread wakes before this wait begins, the
  // stored wake-up still makes it return true.
  EXPECT_TRUE(waker.wait_wake({}, std::chrono::steady_clock::now() + 30s));
  waker_thread.join();

  auto held = waker.lock_publish();
  ASSERT_TRUE(held);
  // A waiter whose token fires gives up without blocking the ones after it.
  app_support::CancellationToken token;
  // Starts as true so that a false seen later must come from the thread's own attempt; `got`
  // starts as false for the opposite check.
  std::atomic<bool> quitter_got{true};
  std::thread quitter([&] { quitter_got = waker.lock_publish(token).has_value(); });
  std::atomic<bool> got{false};
  std::thread patient([&] {
    // Queued after the quitter (give it a head start; order is not what is asserted here).
    std::this_thread::sleep_for(20ms);
    auto g = waker.lock_publish();
    got = g.has_value();
  });
  // The lock is still held here, so the quitter cannot get it, whether the token fires before or
  // during its wait.
  token.cancel();
  quitter.join();
  EXPECT_FALSE(quitter_got);
  // The release has to come before the join: `patient` waits without a token, so joining it while
  // the lock is held would block for good.
  held.reset();
  patient.join();
  EXPECT_TRUE(got);
}

}  // namespace
}  // namespace kz::video_frame::test
