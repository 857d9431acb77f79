/*
 * Checks the session reaper, the log lines of repeated rounds and the worker loop on the real
 * session store, players and folders of the vault fixture. Sessions opened with a lifetime of 0
 * count as expired at once, which replaces waiting. The first two tests call the reaper and the
 * round directly; the last two run the whole worker, once on its own thread behind a gate and once
 * on the test's thread.
 */
#include "e2e/cleanup_worker.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app-support/cancellation.hpp"
#include "app-support/world_gate.hpp"
#include "e2e/sessions_test_support.hpp"
#include "test-support/log_capture.hpp"

namespace kz::e2e {
namespace {

using kz::testing::LogCapture;

// Polls the condition until it holds or a generous deadline passes.
template <class F>
bool eventually(F condition) {
  // The deadline only bounds a failing run; a condition that holds returns on the first poll that
  // sees it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class CleanupWorkerTest : public test::VaultStateFixture {
 protected:
  void plaintext_left_over() {
    std::filesystem::create_directories(paths_.preview_temp_dir);
    std::ofstream(paths_.preview_temp_dir / "clip.mp4") << "plain";
  }
  // A task of `vault` whose replacement is missing: the pass keeps it.
  void add_stuck_task(const std::string& id, const std::string& vault) {
    // The source file exists but the replacement path does not, which is what makes the pass hold
    // on to the task.
    const auto source = dir_ / (id + ".mov");
    std::ofstream(source) << "plain";
    ASSERT_TRUE(e2e_core::enqueue_cleanup_task(*cleanup_, paths_.e2e_dir,
                                               {id, 1, vault, source.string(), (dir_ / "missing.kze").string(), 1, "r"}));
  }
};

TEST_F(CleanupWorkerTest, TheReaperEndsExpiredSessionsAndSweepsOnceNoVaultIsOpen) {
  // One session is expired from the start and the other stays live, so the first reaping removes
  // exactly one and must leave the plaintext alone.
  auto expired = sessions_->open_session("vault-1", 1, 0, test::key_of(1));
  auto live = sessions_->open_session("vault-2", 1, 1800, test::key_of(2));
  active_->set(expired->id);
  players_->register_instance(
      std::make_shared<e2e_player::PlayerInstance>(e2e_player::PlayerInstance::Fields{"p1", expired->id}));
  plaintext_left_over();

  LogCapture logs;
  EXPECT_EQ(reap_expired_sessions(*states_), 1u);
  EXPECT_TRUE(logs.contains("[e2e] session reaper removed 1 expired session(s)"));
  EXPECT_FALSE(active_->active_session_id());
  EXPECT_EQ(players_->size(), 0u);
  EXPECT_TRUE(std::filesystem::exists(paths_.preview_temp_dir / "clip.mp4"));  // vault-2 is still open

  // Closes the live session directly, so the next reaping is the one that finds no vault open and
  // sweeps.
  sessions_->close_session(live->id);
  auto second = sessions_->open_session("vault-2", 1, 0, test::key_of(2));
  active_->set("someone-else");
  EXPECT_EQ(reap_expired_sessions(*states_), 1u);
  EXPECT_EQ(active_->active_session_id(), "someone-else");  // another id stays
  EXPECT_FALSE(std::filesystem::exists(paths_.preview_temp_dir));
  // With nothing expired the reaper answers 0 and returns before it looks at players or folders.
  EXPECT_EQ(reap_expired_sessions(*states_), 0u);
  (void)second;
}

TEST_F(CleanupWorkerTest, TheRetainedWarningAppearsOncePerChangeOfTheCount) {
  auto session = sessions_->open_session("vault-1", 1, 1800, test::key_of(1));
  add_stuck_task("t1", "vault-1");
  // No session is open for this vault, so its task is both retained and deferred. The pass counts
  // 2 retained and 1 deferred, and the warning says 1.
  add_stuck_task("t2", "vault-locked");
  CleanupRound round(*states_, paths_.e2e_dir);
  LogCapture logs;
  // The "still holding" and "deferred" lines are logged at debug level and would not be captured
  // otherwise.
  obs::set_max_level(obs::Level::Debug);
  const std::string warning1 = "[e2e] cleanup worker retained 1 stale files for a future retry";
  ASSERT_TRUE(round.run());
  ASSERT_TRUE(round.run());
  EXPECT_EQ(logs.count(warning1), 1u);
  EXPECT_EQ(logs.count("[e2e] cleanup worker still holding 1 stale file(s)"), 1u);
  // The deferred line has no memory of earlier rounds, so it appears in both, unlike the warning.
  EXPECT_EQ(logs.count("[e2e] cleanup worker deferred 1 task(s) for locked vault(s)"), 2u);
  // Now 3 are retained and 1 deferred, which gives 2. That differs from the remembered 1, so the
  // warning comes back.
  add_stuck_task("t3", "vault-1");
  ASSERT_TRUE(round.run());
  EXPECT_EQ(logs.count("[e2e] cleanup worker retained 2 stale files for a future retry"), 1u);
  (void)session;
}

TEST_F(CleanupWorkerTest, TheWorkerWaitsForTheGateRunsEachPeriodAndStopsOnCancel) {
  auto gate = std::make_shared<app_support::WorldGate>();
  states_->manage(gate);
  // Held through a pointer so that the test can release the gate at a chosen moment by resetting
  // it.
  auto guard = std::make_shared<app_support::WorldGateGuard>(gate->begin("maintenance", 0, 1));
  auto expired = sessions_->open_session("vault-1", 1, 0, test::key_of(1));
  app_support::CancellationToken token;
  LogCapture logs;
  auto worker = e2e_cleanup_worker(states_, paths_.e2e_dir, std::chrono::milliseconds(20));
  std::thread thread([&] { worker(token); });

  // Nothing happens while the gate is held.
  EXPECT_FALSE(logs.wait_for("[e2e] session reaper removed 1 expired session(s)", std::chrono::milliseconds(200)));
  // The expired session is still in the store, which shows that the worker had not even begun its
  // round.
  EXPECT_EQ(sessions_->size(), 1u);
  guard.reset();
  EXPECT_TRUE(eventually([&] { return sessions_->size() == 0; }));
  // The reaper logs after it has removed the sessions.
  EXPECT_TRUE(logs.wait_for("[e2e] session reaper removed 1 expired session(s)", std::chrono::seconds(60)));
  // A later round, one short period on, reaps a session that expired since.
  auto later = sessions_->open_session("vault-2", 1, 0, test::key_of(2));
  EXPECT_TRUE(eventually([&] { return sessions_->size() == 0; }));
  // The loop has no other end here, since the cleanup store is present; the join relies on this.
  token.cancel();
  thread.join();
  (void)expired;
  (void)later;
}

TEST_F(CleanupWorkerTest, WithoutACleanupStoreTheWorkerEnds) {
  // A separate registry with only the paths, because the fixture's own one holds a cleanup store.
  auto states = std::make_shared<app::StateRegistry>();
  states->manage(paths_);
  LogCapture logs;
  app_support::CancellationToken token;
  // Called on the test's own thread with a period of an hour, so a worker that went on to sleep
  // would be noticed as a hang.
  e2e_cleanup_worker(states, paths_.e2e_dir, std::chrono::hours(1))(token);  // returns by itself
  EXPECT_TRUE(logs.contains("CleanupStore state missing; stop e2e cleanup worker"));
}

}  // namespace
}  // namespace kz::e2e
