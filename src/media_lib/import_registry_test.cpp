/*
 * Checks the registry's merge, stop, abandonment and pruning rules, then the arrival order of the
 * import lock. The registry is shared by the whole process and cannot be reset, so tests use fresh
 * ids and compare counts relative to what is already there. Most merge rules sit in one table
 * whose cases share a single loop: register, run the steps, read the stored record, check it. The
 * lock test uses a lock of its own and real threads.
 */
#include "media_lib/import_registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "app-support/event_bus.hpp"
#include "util-common/id.hpp"

namespace kz::media_lib {
namespace {

using app_support::CancellationToken;

std::string fresh_id() { return "t-" + util::new_uuid(); }

// Leaves the counts at their defaults, so counts seen after a merge must have come from the
// registry.
ImportProgress record(const std::string& id, std::string stage = "import", bool done = false) {
  ImportProgress p;
  p.task_id = id;
  p.stage = std::move(stage);
  p.done = done;
  return p;
}

TEST(ImportRegistryTest, RecordsFollowTheMergeRules) {
  // The steps run between registration and the status read. The check gets the stored record and
  // the test's own token, which shares its cancelled state with the registry's copy.
  struct Case {
    const char* what;
    uint64_t requested;
    std::function<void(const std::string& id, CancellationToken& stop)> steps;
    std::function<void(const ImportProgress& p, const CancellationToken& stop)> check;
  };
  const Case cases[] = {
      {"fresh registration", 7, [](auto&, auto&) {},
       [](const ImportProgress& p, auto&) {
         EXPECT_EQ(p.stage, "import");
         // Registration alone is revision 0; the first merge makes it 1.
         EXPECT_EQ(p.revision, 0u);
         EXPECT_EQ(p.unprocessed_count, 7u);
         EXPECT_FALSE(p.done || p.stopping || p.cancelled);
         EXPECT_FALSE(p.current_file || p.error);
       }},
      {"two records in a row", 3,
       [](const std::string& id, auto&) {
         EXPECT_EQ(merge_import_progress(record(id)).revision, 1u);
         EXPECT_EQ(merge_import_progress(record(id)).revision, 2u);
       },
       [](const ImportProgress& p, auto&) { EXPECT_EQ(p.revision, 2u); }},
      {"a stop between two records", 3,
       [](const std::string& id, auto&) {
         EXPECT_EQ(merge_import_progress(record(id)).revision, 1u);
         EXPECT_TRUE(stop_import_task(id));
         const auto p = merge_import_progress(record(id));
         // The first merge gives 1, the stop 2 and this merge 3, so a reader sees the stop as a
         // change of its own.
         EXPECT_EQ(p.revision, 3u);
         EXPECT_TRUE(p.stopping);
       },
       [](const ImportProgress& p, const CancellationToken& stop) {
         EXPECT_TRUE(stop.is_cancelled());
         EXPECT_TRUE(p.stopping);
         // A stopped task counts as cancelled only once its final record arrives.
         EXPECT_FALSE(p.cancelled);
       }},
      {"counts belong to the registry", 10,
       [](const std::string& id, auto&) {
         add_import_task_counts(id, 2, 1, 1);
         auto mine = record(id);
         // These two values must lose to the registry's 2 and 10.
         mine.imported_count = 99;
         mine.requested_files = 1;
         const auto merged = merge_import_progress(mine);
         EXPECT_EQ(merged.imported_count, 2u);
         EXPECT_EQ(merged.requested_files, 10u);
       },
       [](const ImportProgress& p, auto&) {
         EXPECT_EQ(p.imported_count, 2u);
         EXPECT_EQ(p.skipped_count, 1u);
         EXPECT_EQ(p.failed_count, 1u);
         // 10 requested less 2 + 1 + 1 counted leaves 6.
         EXPECT_EQ(p.unprocessed_count, 6u);
       }},
      {"unprocessed never below zero", 2, [](const std::string& id, auto&) { add_import_task_counts(id, 3, 2, 0); },
       [](const ImportProgress& p, auto&) { EXPECT_EQ(p.unprocessed_count, 0u); }},
      {"current file reaches the next record", 1,
       [](const std::string& id, auto&) {
         // Setting the file publishes nothing; the worker's record lacks it and the merge fills it
         // in.
         set_import_task_current_file(id, "x.jpg");
         EXPECT_EQ(merge_import_progress(record(id)).current_file, std::optional<std::string>("x.jpg"));
       },
       [](const ImportProgress& p, auto&) { EXPECT_EQ(p.current_file, std::optional<std::string>("x.jpg")); }},
      {"stop during the follow-up keeps the stage where it stopped", 8,
       [](const std::string& id, auto&) {
         auto thumbs = record(id, "thumbnails");
         thumbs.processed = 2;
         thumbs.total = 8;
         thumbs.processed_bytes = 5;
         thumbs.total_bytes = 9;
         merge_import_progress(thumbs);
         stop_import_task(id);
         auto complete = record(id, "complete", true);
         // The worker's 8 of 8 must be dropped in favour of the 2 of 8 stored before the stop.
         complete.processed = complete.total = 8;
         merge_import_progress(complete);
       },
       [](const ImportProgress& p, auto&) {
         EXPECT_EQ(p.stage, "thumbnails");
         EXPECT_EQ(p.processed, 2u);
         EXPECT_EQ(p.total, 8u);
         EXPECT_EQ(p.processed_bytes, 5u);
         EXPECT_TRUE(p.done);
         EXPECT_TRUE(p.cancelled);
         EXPECT_FALSE(p.stopping);
       }},
      {"a complete record without a stop stays complete", 1,
       [](const std::string& id, auto&) { merge_import_progress(record(id, "complete", true)); },
       [](const ImportProgress& p, auto&) {
         EXPECT_EQ(p.stage, "complete");
         EXPECT_FALSE(p.cancelled);
       }},
      {"stop on a done task changes nothing", 1,
       [](const std::string& id, auto&) {
         merge_import_progress(record(id, "complete", true));
         EXPECT_TRUE(stop_import_task(id));
       },
       [](const ImportProgress& p, const CancellationToken& stop) {
         // The one revision is from the merge: a stop on a done task returns before it touches the
         // record or the token.
         EXPECT_EQ(p.revision, 1u);
         EXPECT_FALSE(p.stopping);
         EXPECT_FALSE(stop.is_cancelled());
       }},
      {"two stops on a running task", 1,
       [](const std::string& id, auto&) {
         EXPECT_TRUE(stop_import_task(id));
         EXPECT_TRUE(stop_import_task(id));
       },
       [](const ImportProgress& p, auto&) {
         // Each stop of a running task adds a revision, even when it is already stopping.
         EXPECT_EQ(p.revision, 2u);
         EXPECT_TRUE(p.stopping);
       }},
      {"a dropped worker that never published", 4,
       [](const std::string& id, auto&) { ImportTaskGuard guard(id); },
       [](const ImportProgress& p, auto&) {
         // The guard is dropped as the steps end, which writes the final record in the worker's
         // place.
         EXPECT_TRUE(p.done);
         EXPECT_EQ(p.error, std::optional<std::string>(std::string(kImportWorkerAbandonedText)));
         EXPECT_EQ(p.revision, 1u);
       }},
      {"the guard of a finished worker does nothing", 4,
       [](const std::string& id, auto&) {
         // Declared before the merge, so it is dropped after the final record is stored and finds
         // the task done.
         ImportTaskGuard guard(id);
         merge_import_progress(record(id, "complete", true));
       },
       [](const ImportProgress& p, auto&) {
         EXPECT_FALSE(p.error);
         EXPECT_EQ(p.revision, 1u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = fresh_id();
    CancellationToken stop;
    register_import_task(id, stop, c.requested);
    c.steps(id, stop);
    const auto p = import_task_status(id);
    ASSERT_TRUE(p);
    c.check(*p, stop);
    // Cases that left their task running would otherwise keep an entry no registration can prune.
    // For done tasks this does nothing.
    finish_abandoned_import_task(id);
  }
}

TEST(ImportRegistryTest, UnknownIdsAnswerNothing) {
  EXPECT_FALSE(import_task_status("never-registered"));
  EXPECT_FALSE(stop_import_task("never-registered"));
  // The record comes back with its own revision and, as the status below shows, the merge does not
  // create an entry.
  const auto p = merge_import_progress(record("never-registered"));
  EXPECT_EQ(p.revision, 0u);
  EXPECT_FALSE(import_task_status("never-registered"));
}

TEST(ImportRegistryTest, PublishedRecordsReachTheBus) {
  app_support::BusState bus;
  // Subscribed before the publish, so that the record is there for the single non-blocking read
  // below.
  auto receiver = app_support::subscribe(bus);
  const std::string id = fresh_id();
  register_import_task(id, CancellationToken(), 1);
  add_import_task_counts(id, 1, 0, 0);
  publish_import_progress(&bus, record(id, "complete", true));
  auto got = receiver.try_recv();
  ASSERT_TRUE(got.value);
  EXPECT_EQ(app_support::webview_event_channel(*got.value), "folder:progress");
  const auto& payload = std::get<app_support::WebviewEvent::FolderProgress>(got.value->value).payload;
  EXPECT_EQ(payload.task_id, id);
  EXPECT_EQ(payload.imported_count, 1u);
  // Only the merge counts as a revision; adding counts beforehand does not.
  EXPECT_EQ(payload.revision, 1u);
  EXPECT_TRUE(payload.done);
}

TEST(ImportRegistryTest, RegistrationPrunesOnlyFinishedTasksAtOneHundred) {
  // Other tests of this binary may hold entries: every number here is relative.
  std::vector<std::string> finished, running;
  // Registered running first: a registration never prunes a running entry.
  for (size_t i = 0; i < kImportRegistryPruneAt; ++i) {
    finished.push_back(fresh_id());
    register_import_task(finished.back(), CancellationToken(), 1);
  }
  // Finished only after the loop: entries finished during it could be pruned before the limit is
  // tested.
  for (const auto& id : finished) finish_abandoned_import_task(id);
  register_import_task(fresh_id(), CancellationToken(), 1);  // prunes every finished entry
  for (const auto& id : finished) EXPECT_FALSE(import_task_status(id));
  finished.clear();

  // The pruning above left only running entries, so these 70 and the next 30 lift the map past the
  // limit with nothing to remove yet.
  for (int i = 0; i < 70; ++i) {
    running.push_back(fresh_id());
    register_import_task(running.back(), CancellationToken(), 1);
  }
  for (int i = 0; i < 30; ++i) {
    finished.push_back(fresh_id());
    register_import_task(finished.back(), CancellationToken(), 1);
  }
  for (const auto& id : finished) finish_abandoned_import_task(id);
  const size_t before = import_task_count();
  ASSERT_GE(before, kImportRegistryPruneAt);
  register_import_task(fresh_id(), CancellationToken(), 1);
  // The 30 finished go and the new one comes: 101 entries before would become 72.
  EXPECT_EQ(import_task_count(), before - 30 + 1);
  for (const auto& id : finished) EXPECT_FALSE(import_task_status(id));
  for (const auto& id : running) EXPECT_TRUE(import_task_status(id));

  // Only running entries: nothing is removed, the map grows.
  while (running.size() < 150) {
    running.push_back(fresh_id());
    register_import_task(running.back(), CancellationToken(), 1);
  }
  const size_t full = import_task_count();
  register_import_task(fresh_id(), CancellationToken(), 1);
  EXPECT_EQ(import_task_count(), full + 1);
  // Marks these done so that a later registration in the same process can prune them.
  for (const auto& id : running) finish_abandoned_import_task(id);
}

TEST(ImportLockTest, WaitersAreServedInArrivalOrderAndCancelledOnesLeave) {
  ImportLock lock;
  auto held = lock.acquire(CancellationToken());
  ASSERT_TRUE(held);
  std::mutex order_mutex;
  std::vector<int> order;
  CancellationToken give_up;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    // Each waiter is in the queue before the next one starts.
    const size_t queued = lock.waiting();
    // The index is captured by value because the loop moves on while the thread still runs.
    waiters.emplace_back([&, i] {
      auto g = lock.acquire(i == 2 ? give_up : CancellationToken());
      if (!g) return;
      std::lock_guard guard(order_mutex);
      // Written while the import lock is still held, so the list shows the order in which the lock
      // was granted.
      order.push_back(i);
    });
    while (lock.waiting() == queued) std::this_thread::yield();
  }
  give_up.cancel();  // waiter 2 leaves the queue without the lock
  while (lock.waiting() != 3) std::this_thread::yield();
  // Released only once waiter 2 is seen to have left, so the cancellation cannot race with the
  // hand-over. It must also precede the joins, or the waiters would never finish.
  held->release();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 3}));
  EXPECT_FALSE(lock.is_held());
  // A token cancelled before the wait loses to a free lock only when the lock is free.
  CancellationToken cancelled;
  cancelled.cancel();
  // Keeps the lock taken, so the next call cannot be ready at once and its cancelled first token
  // has to decide.
  auto again = lock.acquire(CancellationToken());
  EXPECT_FALSE(lock.acquire(cancelled, CancellationToken()));
}

}  // namespace
}  // namespace kz::media_lib
