/*
 * Checks how a long task is stored, run and resumed, using real files in a temporary folder.
 * start_long_task writes plan.json and cursor.json, load_long_task reads them back, and
 * run_long_task calls the step for the remaining indexes and moves the cursor. The cursor's next
 * is the index of the first step still to do, so it equals the number of completed steps. A
 * finished run removes the folder; a cancelled, failed or killed one leaves it, and the tests read
 * it to see where work would continue.
 */
#include "app-support/long_task.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "fs-support-testing/files.hpp"
#include "fs-support-testing/recording_observer.hpp"
#include "test-support/env.hpp"

namespace kz::app_support {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using fs_support::testing::read_file;
using fs_support::testing::write_plain_file;

// The first test compares plan.json with these steps character for character, so key order and
// values must match its literal; ordered_json keeps keys in the order they are parsed.
LongTaskPlan three_step_plan() {
  LongTaskPlan plan{"encrypted-names", ojson::array()};
  plan.steps.push_back(ojson::parse(R"({"kind":"file","from":"/a/1.kze","to":"/a/x.kze","location_ids":[3]})"));
  plan.steps.push_back(ojson::parse(R"({"kind":"cover","from":"ab/1.jpg","to":"ab/x.jpg"})"));
  plan.steps.push_back(ojson::parse(R"({"kind":"file","from":"/a/2.kze","to":"/a/y.kze","location_ids":[]})"));
  return plan;
}

// Takes a Rename whose to is the target as one completed write of that file. The optional to is
// tested before it is read, as an event may lack one.
size_t renames_onto(const std::vector<fs_support::testing::RecordedEvent>& events, const fs::path& target) {
  return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](const auto& e) {
    return e.op == fs_support::WriteOp::Rename && e.to && *e.to == target;
  }));
}

struct LongTaskFixture : ::testing::Test {
  kz::testing::TempDir tmp;
  // Built from tmp, so it must stay declared after it: members are initialised in declaration
  // order.
  fs::path folder = long_task_folder(tmp.path() / "maintenance", "encrypted-names");
  WorldGate gate;
  std::vector<uint64_t> performed;
  // The gate's value seen by each step as it runs.
  std::vector<std::optional<Progress>> gate_at_step;

  // Builds a step that succeeds and logs its index. It captures this, so it must not outlive the
  // fixture. The gate is read and the index logged before extra runs, so an extra that cancels or
  // damages files cannot alter that record.
  LongTaskStep recording_step(std::function<void(uint64_t)> extra = nullptr) {
    return [this, extra](uint64_t index, const ojson&) -> std::expected<void, std::string> {
      gate_at_step.push_back(gate.current());
      performed.push_back(index);
      if (extra) extra(index);
      return {};
    };
  }
};

TEST_F(LongTaskFixture, StartWritesCompactPlanAndCursorThroughTheGate) {
  fs_support::testing::RecordingObserver observer;
  fs_support::testing::ScopedObserver scope(observer);
  ASSERT_TRUE(start_long_task(folder, three_step_plan()));
  EXPECT_EQ(folder, tmp.path() / "maintenance" / "encrypted-names");
  EXPECT_EQ(read_file(folder / "plan.json"),
            R"({"kind":"encrypted-names","steps":[{"kind":"file","from":"/a/1.kze","to":"/a/x.kze","location_ids":[3]},)"
            R"({"kind":"cover","from":"ab/1.jpg","to":"ab/x.jpg"},)"
            R"({"kind":"file","from":"/a/2.kze","to":"/a/y.kze","location_ids":[]}]})");
  EXPECT_EQ(read_file(folder / "cursor.json"), R"({"next":0})");
  const auto events = observer.events();
  EXPECT_EQ(renames_onto(events, folder / "plan.json"), 1u);
  EXPECT_EQ(renames_onto(events, folder / "cursor.json"), 1u);
  EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                          [](const auto& e) { return e.op == fs_support::WriteOp::CreateDir; }));

  // The result has two levels: the outer expected says whether the files were readable, the inner
  // optional whether a task exists. Both are tested before the double dereference.
  auto loaded = load_long_task(folder);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->plan.kind, "encrypted-names");
  EXPECT_EQ((*loaded)->plan.steps, three_step_plan().steps);
  EXPECT_EQ((*loaded)->next, 0u);
}

// A plan that cannot be written as JSON (a file name that is not UTF-8) is an error value, and
// no plan is left behind for a resume.
TEST_F(LongTaskFixture, APlanThatIsNotValidJsonTextIsRefused) {
  LongTaskPlan plan{"encrypted-names", ojson::array()};
  ojson step = ojson::object();
  step["kind"] = "file";
  // The byte 0xFF never occurs in UTF-8. The dot ends the hex escape; a hex digit in its place
  // would be read as part of it.
  step["from"] = "/a/\xff.kze";
  step["to"] = "/a/x.kze";
  plan.steps.push_back(step);
  std::expected<void, std::string> started;
  EXPECT_NO_THROW(started = start_long_task(folder, plan));
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().find("UTF-8"), std::string::npos) << started.error();
  EXPECT_FALSE(fs::exists(folder / "plan.json"));
  auto loaded = load_long_task(folder);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
}

TEST_F(LongTaskFixture, StoredTasksAreReadTolerantlyOrRefusedAsUnreadable) {
  EXPECT_EQ(load_long_task(folder).value(), std::nullopt) << "no folder: no task";
  fs::create_directories(folder);
  EXPECT_EQ(load_long_task(folder).value(), std::nullopt) << "no plan.json: no task";

  struct Case {
    const char* plan;
    const char* cursor;  // nullptr: no cursor file
    bool readable;
    uint64_t next;
  };
  // With three steps a next of 9 becomes 3, which leaves nothing to run, and an absent cursor
  // means 0. A negative, repeated or torn next makes the whole task unreadable instead of
  // restarting it at 0.
  const Case cases[] = {
      {R"({"kind":"k","steps":[1,2,3]})", R"({"next":2})", true, 2},
      {"{\n  \"kind\": \"k\",\n  \"steps\": [1, 2, 3]\n}", "{\n  \"next\": 1\n}", true, 1},  // indented
      {R"({"kind":"k","steps":[1,2,3]})", nullptr, true, 0},               // cursor never written
      {R"({"kind":"k","steps":[1,2,3]})", R"({"next":9})", true, 3},       // lowered to the step count
      {R"({"kind":"k","steps":[]})", R"({"next":0})", true, 0},
      {R"({"kind":"k","steps":[1]})", R"({"next":-1})", false, 0},
      {R"({"kind":"k","steps":[1]})", R"({"next":1,"next":0})", false, 0},  // a key twice
      {R"({"kind":"k","steps":[1]})", "{\"nex", false, 0},                 // torn cursor
      {R"({"kind":"k"})", R"({"next":0})", false, 0},
      {R"({"kind":1,"steps":[]})", R"({"next":0})", false, 0},
      {R"(["kind","steps"])", R"({"next":0})", false, 0},
      {"", R"({"next":0})", false, 0},
  };
  for (const auto& c : cases) {
    write_plain_file(folder / "plan.json", c.plan);
    // The rows share one folder. Without the removal, the row with no cursor would pick up next 1
    // from the row before it instead of the expected 0.
    fs::remove(folder / "cursor.json");
    if (c.cursor) write_plain_file(folder / "cursor.json", c.cursor);
    auto loaded = load_long_task(folder);
    ASSERT_EQ(loaded.has_value(), c.readable) << c.plan << " / " << (c.cursor ? c.cursor : "-");
    if (c.readable) {
      ASSERT_TRUE(*loaded);
      EXPECT_EQ((*loaded)->next, c.next) << c.plan;
    } else {
      EXPECT_FALSE(loaded.error().empty());
    }
  }
}

TEST_F(LongTaskFixture, AFreshTaskRunsEveryStepShowsProgressAndClearsItsFolder) {
  auto plan = three_step_plan();
  ASSERT_TRUE(start_long_task(folder, plan));
  auto observer = gate.subscribe();
  auto end = run_long_task(folder, plan, 0, gate.begin(plan.kind, 0, 3), recording_step(), CancellationToken(),
                           CursorPolicy::every_step());
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, LongTaskEnd::Finished);
  EXPECT_EQ(performed, (std::vector<uint64_t>{0, 1, 2}));
  ASSERT_EQ(gate_at_step.size(), 3u);
  // Each step sees the number of steps done before it: 0 of 3, 1 of 3, 2 of 3. No step sees 3 of
  // 3.
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(gate_at_step[i], (Progress{"encrypted-names", i, 3}));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(gate.current(), std::nullopt) << "the gate opens when the run ends";
  EXPECT_TRUE(observer.has_changed());
}

TEST_F(LongTaskFixture, AnInterruptedTaskResumesAtItsCursorAndRunsOnlyTheRest) {
  auto plan = three_step_plan();
  ASSERT_TRUE(start_long_task(folder, plan));
  CancellationToken quit;
  // The default policy: the cursor is recorded when the run stops, not only on its timer.
  auto first = run_long_task(folder, plan, 0, gate.begin(plan.kind, 0, 3),
                             recording_step([&](uint64_t i) {
                               // The token is cancelled from inside step 1, which still completes
                               // and counts. The run then stops before step 2, so the cursor holds
                               // 2, not 1.
                               if (i == 1) quit.cancel();
                             }),
                             quit);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, LongTaskEnd::Cancelled);
  EXPECT_EQ(read_file(folder / "cursor.json"), R"({"next":2})");
  EXPECT_EQ(gate.current(), std::nullopt);

  performed.clear();
  gate_at_step.clear();
  auto stored = load_long_task(folder);
  ASSERT_TRUE(stored && *stored);
  const auto& [loaded_plan, next] = **stored;
  EXPECT_EQ(next, 2u);
  auto second = run_long_task(folder, loaded_plan, next, gate.begin(loaded_plan.kind, next, 3), recording_step(),
                              CancellationToken());
  ASSERT_TRUE(second);
  EXPECT_EQ(performed, std::vector<uint64_t>{2});
  EXPECT_EQ(gate_at_step.front(), (Progress{"encrypted-names", 2, 3})) << "the gate shows the resumed position";
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(LongTaskFixture, AProcessKilledMidStepResumesFromTheLastRecordedStep) {
  auto plan = three_step_plan();
  // The child shares the folder on disk but has its own copy of memory, so the parent's performed
  // stays empty. It leaves by _exit, which skips destructors and exit handlers, as a crash would.
  // Status 2 means the start failed, 3 that the run returned without dying in step 2, and 0 is the
  // expected death.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The crashing process: records each step and dies inside the third one.
    if (!start_long_task(folder, plan)) ::_exit(2);
    WorldGate own_gate;
    (void)run_long_task(folder, plan, 0, own_gate.begin(plan.kind, 0, 3),
                        [](uint64_t index, const ojson&) -> std::expected<void, std::string> {
                          // The every_step policy matters here: steps 0 and 1 are on disk as next
                          // 2 before this step begins. A batched cursor could still say 0.
                          if (index == 2) ::_exit(0);
                          return {};
                        },
                        CancellationToken(), CursorPolicy::every_step());
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  // What the crash left behind: the plan and a cursor at the last completed step.
  EXPECT_EQ(read_file(folder / "cursor.json"), R"({"next":2})");
  auto stored = load_long_task(folder);
  ASSERT_TRUE(stored && *stored);
  auto end = run_long_task(folder, (*stored)->plan, (*stored)->next, gate.begin(plan.kind, (*stored)->next, 3),
                           recording_step(), CancellationToken());
  ASSERT_TRUE(end);
  EXPECT_EQ(performed, std::vector<uint64_t>{2});
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(LongTaskFixture, AFailingStepEndsTheTaskKeepsTheFolderAndOpensTheGate) {
  auto plan = three_step_plan();
  ASSERT_TRUE(start_long_task(folder, plan));
  auto end = run_long_task(
      folder, plan, 0, gate.begin(plan.kind, 0, 3),
      [&](uint64_t index, const ojson&) -> std::expected<void, std::string> {
        // Step 0 succeeded and step 1 did not, so next stays at 1 and a resume would try the
        // failed step again.
        if (index == 1) return std::unexpected(std::string("rename refused"));
        return {};
      },
      CancellationToken());
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), "rename refused");
  EXPECT_EQ(gate.current(), std::nullopt);
  EXPECT_EQ(read_file(folder / "cursor.json"), R"({"next":1})") << "the completed first step is kept";
  EXPECT_TRUE(fs::exists(folder / "plan.json"));
}

TEST_F(LongTaskFixture, ACursorThatCannotBeWrittenEndsTheTaskForALaterResume) {
  auto plan = three_step_plan();
  ASSERT_TRUE(start_long_task(folder, plan));
  auto end = run_long_task(folder, plan, 0, gate.begin(plan.kind, 0, 3), recording_step([&](uint64_t) {
                             // A folder in the cursor's place: the atomic rename onto it fails.
                             fs::remove(folder / "cursor.json");
                             fs::create_directory(folder / "cursor.json");
                             // Rename cannot put a file over a directory, and the entry inside
                             // keeps a plain remove from clearing it away.
                             fs::create_directory(folder / "cursor.json" / "x");
                           }),
                           CancellationToken(), CursorPolicy::every_step());
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().starts_with("could not record progress: ")) << end.error();
  EXPECT_EQ(performed, std::vector<uint64_t>{0});
  EXPECT_TRUE(fs::exists(folder / "plan.json"));
  EXPECT_EQ(gate.current(), std::nullopt);
}

TEST_F(LongTaskFixture, CursorWritesAreBatchedForTasksOfManyQuickSteps) {
  LongTaskPlan plan{"encrypted-names", ojson::array()};
  for (int i = 0; i < 20'000; ++i) plan.steps.push_back(i);
  ASSERT_TRUE(start_long_task(folder, plan));
  // Created after start_long_task, so the first cursor write is not counted and the renames below
  // come from the run alone.
  fs_support::testing::RecordingObserver observer;
  fs_support::testing::ScopedObserver scope(observer);
  uint64_t steps = 0;
  auto end = run_long_task(folder, plan, 0, gate.begin(plan.kind, 0, plan.steps.size()),
                           [&](uint64_t, const ojson&) -> std::expected<void, std::string> {
                             ++steps;
                             return {};
                           },
                           CancellationToken());
  ASSERT_TRUE(end);
  EXPECT_EQ(steps, 20'000u);
  const size_t writes = renames_onto(observer.events(), folder / "cursor.json");
  EXPECT_GE(writes, 1u) << "the end is always recorded";
  // One write per step would give 20,000. The bound is loose because the default policy goes by
  // time, so the count varies with the speed of the machine.
  EXPECT_LT(writes, 100u);

  // A step budget: recorded after steps 3, 6, 9 and at the end (10).
  LongTaskPlan ten{"encrypted-names", ojson::array()};
  for (int i = 0; i < 10; ++i) ten.steps.push_back(i);
  ASSERT_TRUE(start_long_task(folder, ten));
  // This start ran under the observer and wrote a cursor; without the clear the count below would
  // be 5 instead of 4.
  observer.clear();
  std::vector<std::string> cursors;
  ASSERT_TRUE(run_long_task(folder, ten, 0, gate.begin(ten.kind, 0, 10),
                            [&](uint64_t, const ojson&) -> std::expected<void, std::string> {
                              // Reads what is on disk while a step runs, before that step is
                              // counted: index 3 finds 3, written after steps 0 to 2, and indexes
                              // 4 and 5 still find it.
                              cursors.push_back(read_file(folder / "cursor.json"));
                              return {};
                            },
                            CancellationToken(), CursorPolicy{std::chrono::hours(1), 3}));
  EXPECT_EQ(renames_onto(observer.events(), folder / "cursor.json"), 4u);
  EXPECT_EQ(cursors[3], R"({"next":3})");
  EXPECT_EQ(cursors[9], R"({"next":9})");
}

}  // namespace
}  // namespace kz::app_support
