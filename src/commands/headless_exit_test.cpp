// The end of the real program's `invoke` after a call that left work behind: a library file
// merged into a library queues covers for the items it brought, made by FFmpeg on the runtime's
// threads. The process may run its exit (main returns, exit handlers, static destructors) only
// once none of that work runs; work still running after the drain limit is left to the end of
// the process, which then ends without its exit. A preloaded witness records, when the process
// runs its exit, which threads it still has.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/testing/exit_fixture.hpp"
#include "test-support/env.hpp"
#include "test-support/eventually.hpp"
#include "test-support/invoke.hpp"

namespace kz::commands {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using namespace exit_testing;

// Cover files in the thumbnail cache.
int count_covers(const fs::path& dir) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto ext = it->path().extension();
    if (it->is_regular_file(ec) && (ext == ".cover" || ext == ".jpg")) ++n;
  }
  return n;
}

// Whether the process has a thread of this name.
bool has_thread(pid_t pid, const std::string& name) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    if (slurp(task.path() / "comm") == name + "\n") return true;
  }
  return false;
}


// Every cover the merge queued can be made, or one cover job is stuck in the JPEG encoder (a
// stand-in preloaded into the program): the first ends the ordinary way once its covers are
// made, with no worker left at its exit; the second waits for its covers until SIGTERM comes
// after its answer, then leaves the stuck job to the end of the process, which ends with the
// signal's status and the answer given, and runs no exit under it.
TEST(HeadlessExit, AMergeRunsItsExitOnlyOnceNoCoverIsBeingMade) {
  struct Case {
    const char* name;
    bool stuck;
  };
  for (const Case c : {Case{"every cover can be made", false}, Case{"a cover job stuck in its encoder", true}}) {
    SCOPED_TRACE(c.name);
    kz::testing::TempDir dir;
    // The second installation adopted the first's media folder: the copies the merge brings lie
    // in a place chosen there (and the adopting import made the cover of the one copy it found).
    const fs::path home = dir.path() / "second";
    const fs::path earlier = dir.path() / "earlier.kelmozib";
    make_earlier_library_file(dir.path() / "first", dir.path() / "media", earlier);
    if (HasFatalFailure()) return;
    adopt_brought_folder(kz::testing::InvokeEnv{home}, earlier, dir.path() / "media");
    if (HasFatalFailure()) return;
    const fs::path file = dir.path() / "first.kelmozib";
    make_library_file(dir.path() / "first", make_media(dir.path() / "media", 2, 1), file);
    if (HasFatalFailure()) return;

    const fs::path witness = dir.path() / "witness.txt";
    const fs::path note = dir.path() / "encoder-reached.txt";
    const auto env = watched(home, witness, c.stuck ? std::optional<fs::path>(note) : std::nullopt);
    const auto ended_by_signal = [&](pid_t pid) {
      if (c.stuck) ::kill(pid, SIGTERM);
    };
    const HeldAnswer merged = invoke_with_answer_held(env, "library_import_merge", Json{{"path", file.string()}}.dump(),
                                                      [&](pid_t pid) {
      if (c.stuck) {
        EXPECT_TRUE(kz::testing::eventually_holds([&] { return fs::exists(note); }, 120s, 10ms))
            << "no cover job reached the encoder";
        return;
      }
      // Every cover made and the queue's worker gone (its thread carries its name while it
      // runs), however slow the machine: nothing is left for the exit to wait for.
      const fs::path covers = home / ".cache" / "com.quorvan.kelmozib" / "video_thumbs";
      EXPECT_TRUE(kz::testing::eventually_holds(
          [&] { return count_covers(covers) == 4 && !has_thread(pid, "thumbnail-gen"); }, 180s, 20ms))
          << count_covers(covers) << " of 4 covers made (3 of the merge's)";
    }, ended_by_signal);

    EXPECT_EQ(merged.status, c.stuck ? 128 + SIGTERM : 0) << merged.err;
    const Json report = Json::parse(merged.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << merged.out;
    EXPECT_TRUE(report.contains("tables")) << merged.out;
    expect_no_abort_text(merged.err);
    const std::string log = slurp(core_log(home));
    const std::string ended_early =
        " task(s) still running after 5s (workers: [thumbnail-gen]); the process ends without its exit handlers";
    if (c.stuck) {
      EXPECT_NE(log.find("[task] background workers did not drain within 5s; abandoning"), std::string::npos) << log;
      EXPECT_NE(log.find(ended_early), std::string::npos) << log;
      EXPECT_FALSE(fs::exists(witness)) << "the process ran its exit under the stuck cover job:\n" << slurp(witness);
    } else {
      EXPECT_NE(log.find("[task] all background workers drained"), std::string::npos) << log;
      EXPECT_EQ(log.find("still running after"), std::string::npos) << log;
      ASSERT_TRUE(fs::exists(witness)) << "main returned and the process ran its exit";
      expect_no_exit_under_a_worker(witness, home);
    }
  }
}

// Merges through `invoke` at once, each into a fresh copy of one library, with covers made by
// FFmpeg while other merges load the machine: every call answers, ends with status 0 and
// prints no abort text, and no process runs its exit while a cover is being made.
TEST(HeadlessExit, MergesAtOnceIntoFreshCopiesAllEndCleanly) {
  kz::testing::TempDir dir;
  const fs::path file = dir.path() / "brought.kelmozib";
  make_library_file(dir.path() / "brought", make_media(dir.path() / "media", 8, 4), file);
  if (HasFatalFailure()) return;
  const fs::path original = dir.path() / "library";
  {
    kz::testing::InvokeEnv env{original};
    fs::create_directories(original);
    const auto own = make_media(dir.path() / "own", 1, 1);
    const auto added = kz::testing::invoke_executable(
        KZ_KELMOZIB_EXE, env, "add_medias", Json{{"paths", Json::array({own[0].string(), own[1].string()})}}.dump());
    ASSERT_EQ(added.status, 0) << added.err;
  }

  constexpr int kRounds = 3;
  constexpr int kAtOnce = 4;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::future<kz::testing::InvokeResult>> runs;
    std::vector<fs::path> witnesses;
    std::vector<fs::path> homes;
    for (int i = 0; i < kAtOnce; ++i) {
      const std::string name = "copy-" + std::to_string(round) + "-" + std::to_string(i);
      const fs::path home = dir.path() / name;
      homes.push_back(home);
      fs::copy(original, home, fs::copy_options::recursive);
      witnesses.push_back(dir.path() / (name + ".witness"));
      runs.push_back(std::async(std::launch::async, [env = watched(home, witnesses.back()), file] {
        return kz::testing::invoke_executable(KZ_KELMOZIB_EXE, env, "library_import_merge",
                                              Json{{"path", file.string()}}.dump());
      }));
    }
    for (int i = 0; i < kAtOnce; ++i) {
      SCOPED_TRACE("round " + std::to_string(round) + ", call " + std::to_string(i));
      const auto r = runs[static_cast<size_t>(i)].get();
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(Json::parse(r.out, nullptr, false).contains("tables")) << r.out;
      expect_no_abort_text(r.err);
      expect_no_exit_under_a_worker(witnesses[static_cast<size_t>(i)], homes[static_cast<size_t>(i)]);
    }
  }
}

}  // namespace
}  // namespace kz::commands
