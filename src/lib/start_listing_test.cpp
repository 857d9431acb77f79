// The window's first listing read at start: which calls take its answers, and when they run as
// usual instead.
#include "lib/start_listing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "test-support/env.hpp"

namespace kz::app {
namespace {

using commands::Answer;
using commands::Json;
namespace fs = std::filesystem;

// A dispatcher that answers each call with its command, its arguments and a running number, on
// a thread of its own (as the IPC handler answers asynchronous commands); answers can be held.
struct FakeCore {
  std::mutex mu;
  std::condition_variable cv;
  // Commands in the order they were dispatched. The size right after a push is that call's run
  // number, so runs count from 1.
  std::vector<std::string> ran;
  bool hold = false;
  std::vector<std::thread> threads;

  // Held threads are let go first, since joining a thread that still waits on `cv` would block
  // forever. All are joined before the members go, because they use `mu` and `cv`.
  ~FakeCore() {
    release();
    for (auto& t : threads) t.join();
  }
  void release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  StartListing::Dispatch dispatch() {
    return [this](const std::string& command, const Json& args, StartListing::Reply reply) {
      // Held while the command is recorded, numbered and given its thread, so run numbers follow
      // dispatch order even when a rerun is dispatched from an answering thread.
      std::lock_guard guard(mu);
      ran.push_back(command);
      const size_t n = ran.size();
      // The command and arguments are captured by value: the references may point into a caller's
      // local `Call`, which can be gone before the thread answers.
      threads.emplace_back([this, command, args, reply, n] {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !hold; });
        // The reply can come back into this dispatcher on the same thread: `answered` passes a
        // waiting call to `hand_over`, which dispatches again when the answer failed or is stale.
        // Still holding `mu` there would deadlock.
        lock.unlock();
        reply(Answer{command != "failing", Json{{"command", command}, {"args", args}, {"run", n}}.dump()});
      });
    };
  }
  size_t runs() {
    std::lock_guard lock(mu);
    return ran.size();
  }
};

// What a page call got, waited for with a generous deadline.
struct Got {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Answer> answer;
  StartListing::Reply reply() {
    return [this](Answer a) {
      std::lock_guard lock(mu);
      answer = std::move(a);
      cv.notify_all();
    };
  }
  Json wait() {
    std::unique_lock lock(mu);
    // On a timeout the expectation fails and a null Json is returned, so the test goes on to a
    // failed comparison instead of reading an empty optional.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return answer.has_value(); }));
    return answer ? Json::parse(answer->json) : Json();
  }
};

const Json kPage = {{"criteria", Json::object()}, {"offset", 0}, {"limit", 120}};
const Json kScope = {{"criteria", Json::object()}};

TEST(StartListing, IdenticalCallsTakeTheAnswersReadAtStartOnceAndOthersRunAsUsual) {
  FakeCore core;
  int settled_stamps = 0;
  auto sl = StartListing::make(core.dispatch(), [&](std::chrono::milliseconds settled) {
    // `start` asks with `kSettled` (50 ms) and `hand_over` with 0, so only the stamp taken before
    // the reads is counted.
    if (settled.count() > 0) ++settled_stamps;
    return std::optional<std::string>("unchanged");
  });
  sl->start({{"list_medias", kPage}, {"count_medias", kScope}});
  // The fake records a command on the calling thread, so both runs are counted once `start`
  // returns, even if their answers are still to come.
  EXPECT_EQ(core.runs(), 2u);

  // The same arguments in another key order are the same call.
  Json page_reordered = {{"limit", 120}, {"offset", 0}, {"criteria", Json::object()}};
  Got page, count;
  ASSERT_TRUE(sl->take("list_medias", page_reordered, page.reply()));
  // This takes the last kept answer, which closes the listing: every later `take` returns false
  // without looking for a match.
  ASSERT_TRUE(sl->take("count_medias", kScope, count.reply()));
  EXPECT_EQ(page.wait()["run"], 1);
  EXPECT_EQ(count.wait()["run"], 2);
  EXPECT_EQ(core.runs(), 2u) << "nothing ran again";
  EXPECT_EQ(settled_stamps, 1) << "only the stamp before the reads waits for the files to settle";

  // Taken once: the same call again is news, and so is everything after.
  Got again;
  EXPECT_FALSE(sl->take("list_medias", kPage, again.reply()));
  EXPECT_FALSE(sl->take("get_app_capabilities", Json::object(), again.reply()));
  sl->start({{"list_medias", kPage}});
  EXPECT_EQ(core.runs(), 2u) << "started once";
}

TEST(StartListing, ACallThatMatchesNoneDropsWhatIsLeft) {
  struct Case {
    const char* name;
    std::string command;
    Json args;
  };
  const Json other_page = {{"criteria", Json::object()}, {"offset", 120}, {"limit", 120}};
  for (const Case& c : {Case{"other arguments", "list_medias", other_page},
                        Case{"another command first", "e2e_active_session", Json::object()}}) {
    SCOPED_TRACE(c.name);
    FakeCore core;
    auto sl = StartListing::make(core.dispatch(), [](auto) { return std::optional<std::string>("unchanged"); });
    sl->start({{"list_medias", kPage}, {"count_medias", kScope}});
    Got first;
    // The mismatch marks both kept calls as taken, so a read that finishes later has its answer
    // discarded too.
    EXPECT_FALSE(sl->take(c.command, c.args, first.reply()));
    Got page;
    EXPECT_FALSE(sl->take("list_medias", kPage, page.reply())) << "dropped: the page has moved on";
  }
}

TEST(StartListing, ACallAskedBeforeTheAnswerCameWaitsForIt) {
  FakeCore core;
  // Set without the lock, as no thread exists until `start` dispatches.
  core.hold = true;
  auto sl = StartListing::make(core.dispatch(), [](auto) { return std::optional<std::string>("unchanged"); });
  sl->start({{"list_medias", kPage}});
  Got page;
  // With no answer yet, `take` stores the reply in the kept entry and still returns true;
  // `answered` delivers it after the release.
  ASSERT_TRUE(sl->take("list_medias", kPage, page.reply()));
  {
    std::lock_guard lock(page.mu);
    EXPECT_FALSE(page.answer.has_value());
  }
  core.release();
  EXPECT_EQ(page.wait()["run"], 1);
  EXPECT_EQ(core.runs(), 1u);
}

TEST(StartListing, AChangedLibraryOrAFailedReadRunsTheCallAgain) {
  // Changed between the read and the call.
  {
    FakeCore core;
    // Atomic because the stamp can be taken on the test's thread or on an answering one, depending
    // on whether the read or `take` comes first.
    std::atomic<int> version{1};
    auto sl = StartListing::make(core.dispatch(), [&](auto) { return std::optional<std::string>(std::to_string(version.load())); });
    sl->start({{"list_medias", kPage}});
    // `start` has already stored stamp "1", so the check at hand-over sees "2" and dispatches the
    // call again as run 2.
    version = 2;
    Got page;
    ASSERT_TRUE(sl->take("list_medias", kPage, page.reply()));
    EXPECT_EQ(page.wait()["run"], 2) << "asked again";
  }
  // The read failed: the call runs, and its own failure is what the page sees.
  {
    FakeCore core;
    auto sl = StartListing::make(core.dispatch(), [](auto) { return std::optional<std::string>("unchanged"); });
    sl->start({{"failing", kPage}});
    Got page;
    ASSERT_TRUE(sl->take("failing", kPage, page.reply()));
    // A failed answer is dispatched again even though the stamps match. The second result goes
    // straight to the page's reply, so a second failure does not cause a third run.
    EXPECT_EQ(page.wait()["run"], 2);
    EXPECT_FALSE(page.answer->ok);
  }
  // A library that cannot be stamped is not read at start at all.
  {
    FakeCore core;
    auto sl = StartListing::make(core.dispatch(), [](auto) { return std::optional<std::string>(); });
    sl->start({{"list_medias", kPage}});
    // `start` returns before it keeps or dispatches anything, so the later `take` finds the
    // listing closed.
    EXPECT_EQ(core.runs(), 0u);
    Got page;
    EXPECT_FALSE(sl->take("list_medias", kPage, page.reply()));
  }
}

TEST(StartListing, NothingIsReadOnceThePageHasAskedFirst) {
  FakeCore core;
  auto sl = StartListing::make(core.dispatch(), [](auto) { return std::optional<std::string>("unchanged"); });
  Got page;
  // This first `take` marks the listing as started, which turns the `start` below into a no-op.
  EXPECT_FALSE(sl->take("list_medias", kPage, page.reply()));
  sl->start({{"list_medias", kPage}});
  EXPECT_EQ(core.runs(), 0u);
}

TEST(StartListing, TheWindowsFirstCallsAreThePagesFirstPageAndCount) {
  const auto calls = window_first_listing_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].first, "list_medias");
  // Compared as text, so the order of the keys is checked along with their values.
  EXPECT_EQ(calls[0].second.dump(),
            R"({"criteria":{},"showProtectedItems":false,"offset":0,"limit":120,"sortBy":"imported","sortDir":"desc"})");
  EXPECT_EQ(calls[1].first, "count_medias");
  EXPECT_EQ(calls[1].second.dump(), R"({"criteria":{},"showProtectedItems":false})");
}

TEST(DatabaseFilesStamp, AnyWriteToTheFileOrItsLogChangesTheStamp) {
  kz::testing::TempDir dir;
  const fs::path db = dir.path() / "data.db";
  const fs::path wal = dir.path() / "data.db-wal";
  auto write = [](const fs::path& p, const std::string& text, bool append) {
    std::ofstream f(p, append ? std::ios::app | std::ios::binary : std::ios::trunc | std::ios::binary);
    f << text;
  };
  // A stamp is given only once the newest change is at least 20 ms old, so the next write gets a
  // different modification time.
  const auto settled = std::chrono::milliseconds(20);
  EXPECT_FALSE(database_files_stamp(db, settled)) << "no database file";
  write(db, "pages", false);
  const auto alone = database_files_stamp(db, settled);
  ASSERT_TRUE(alone);

  write(wal, "frame1", false);
  const auto with_log = database_files_stamp(db, settled);
  ASSERT_TRUE(with_log);
  // Without a log the stamp ends in "|-"; with one, the log's own facts take the place of the
  // dash.
  EXPECT_NE(*with_log, *alone);
  EXPECT_EQ(database_files_stamp(db, settled), with_log) << "nothing written: the same stamp";

  // Appended to the log, the log started over with as many bytes, the file itself written.
  write(wal, "frame2", true);
  const auto appended = database_files_stamp(db, settled);
  EXPECT_NE(appended, with_log);
  // Twelve bytes, as many as "frame1" and "frame2" together, and truncating keeps the inode: only
  // the modification time tells the two logs apart.
  write(wal, "framX1framX2", false);
  const auto restarted = database_files_stamp(db, settled);
  EXPECT_NE(restarted, appended) << "same size, written after the last stamp";
  write(db, "PAGES", false);
  EXPECT_NE(database_files_stamp(db, settled), restarted);
}

}  // namespace
}  // namespace kz::app
