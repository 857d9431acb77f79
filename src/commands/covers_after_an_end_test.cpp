// Covers a call queued and did not finish are made at the next start. The real program imports,
// merges or makes covers with a stand-in JPEG encoder preloaded, in which every cover it encodes
// gets stuck: the test ends the call by a signal (SIGTERM, SIGINT or kill -9) once a cover is
// sure to be at work, or once the call has answered. Then one start without the stand-in (the
// same call again, a thumbnail run, or the window's start-up in this process) makes every cover:
// the work is found again from the rows, whatever the ended call had queued.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/testing/app_start.hpp"
#include "commands/testing/exit_fixture.hpp"
#include "fs-support-testing/mount_namespace.hpp"
#include "test-support/env.hpp"
#include "test-support/eventually.hpp"
#include "test-support/invoke.hpp"

namespace kz::commands {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using namespace exit_testing;

// Where a call is ended: while one of its covers is being encoded (stuck), or as soon as its
// answer has been read (its work goes on, its covers stuck as they come).
enum class Point { CoverAtWork, AnswerOut };

struct Ending {
  std::string command;
  Json args;
  Point point;
  int signo;
};

// How the next start is made.
enum class NextStart { SameCallAgain, ThumbnailRun, WindowStart };

// Runs `ending.command` under `home` with the stuck encoder and ends it at its point by its signal;
// answers the call's exit status (-1 when the signal killed it).
int end_a_call(const fs::path& home, const fs::path& scratch, const Ending& ending) {
  const fs::path note = scratch / "encoder-reached";
  fs::remove(note);
  kz::testing::InvokeEnv env{home};
  env.set = watched_exit(scratch / "witness", note);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return -2;
  }
  std::FILE* err = std::tmpfile();
  const pid_t pid =
      kz::testing::spawn_invoke(KZ_KELMOZIB_EXE, env, ending.command, ending.args.dump(), out[1], ::fileno(err));
  ::close(out[1]);
  EXPECT_GT(pid, 0);
  std::string answer;
  char buffer[4096];
  const auto read_some = [&] {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n > 0) answer.append(buffer, static_cast<size_t>(n));
    return n > 0 || (n < 0 && errno == EINTR);
  };
  if (ending.point == Point::CoverAtWork) {
    EXPECT_TRUE(kz::testing::eventually_holds([&] { return fs::exists(note); }, 180s, 10ms))
        << "no cover of " << ending.command << " reached the encoder";
  } else {
    while (answer.find('\n') == std::string::npos && read_some()) {
    }
    EXPECT_NE(answer.find('\n'), std::string::npos) << ending.command << " did not answer";
  }
  ::kill(pid, ending.signo);
  while (read_some()) {
  }
  ::close(out[0]);
  const int status = kz::testing::wait_for_invoke(pid);
  const std::string errors = kz::testing::detail::read_all(err);
  std::fclose(err);
  expect_no_abort_text(errors);
  return status;
}

// The live items listed under `home`, and how many of them have a cover whose file exists.
std::pair<size_t, size_t> covers_listed(const fs::path& home) {
  const auto listed = kz::testing::invoke_executable(KZ_KELMOZIB_EXE, kz::testing::InvokeEnv{home}, "list_medias",
                                                     Json{{"offset", 0}, {"limit", 1000}}.dump());
  EXPECT_EQ(listed.status, 0) << listed.err;
  const Json items = Json::parse(listed.out, nullptr, false);
  const Json& list = items.is_object() && items.contains("items") ? items.at("items") : items;
  if (!list.is_array()) {
    ADD_FAILURE() << listed.out;
    return {0, 0};
  }
  const fs::path thumbs = home / ".cache" / "com.quorvan.kelmozib" / "video_thumbs";
  size_t covered = 0;
  for (const Json& item : list) {
    const auto rel = item.value("thumbs", std::string());
    std::error_code ec;
    if (!rel.empty() && fs::is_regular_file(thumbs / rel, ec)) ++covered;
  }
  return {list.size(), covered};
}

struct Case {
  const char* name;
  std::vector<Ending> endings;
  NextStart next;
};

// Ends each call of `c` in turn under a fresh home, makes the next start and checks that every
// one of the `items` it should hold has its cover.
void run_case(const Case& c, const fs::path& dir, size_t items) {
  SCOPED_TRACE(c.name);
  const fs::path home = dir / "homes" / c.name;
  const fs::path scratch = dir / "scratch" / c.name;
  fs::create_directories(home);
  fs::create_directories(scratch);
  for (const Ending& ending : c.endings) {
    const int status = end_a_call(home, scratch, ending);
    EXPECT_EQ(status, ending.signo == SIGKILL ? -1 : 128 + ending.signo) << ending.command;
  }
  if (::testing::Test::HasFatalFailure()) return;
  const auto [before, covered_before] = covers_listed(home);
  EXPECT_LT(covered_before, items) << "the ended calls left no cover to make";

  const Ending& first = c.endings.front();
  switch (c.next) {
    case NextStart::SameCallAgain: {
      const auto again =
          kz::testing::invoke_executable(KZ_KELMOZIB_EXE, kz::testing::InvokeEnv{home}, first.command, first.args.dump());
      EXPECT_EQ(again.status, 0) << again.err;
      break;
    }
    case NextStart::ThumbnailRun: {
      const auto run = kz::testing::invoke_executable(KZ_KELMOZIB_EXE, kz::testing::InvokeEnv{home},
                                                      "generate_media_thumbnails", "{}");
      EXPECT_EQ(run.status, 0) << run.err;
      break;
    }
    case NextStart::WindowStart: {
      kz::testing::ScopedEnv at_home{"HOME", home.string()};
      kz::testing::ScopedEnv data{"XDG_DATA_HOME", std::nullopt};
      kz::testing::ScopedEnv cache{"XDG_CACHE_HOME", std::nullopt};
      kz::testing::ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
      app_testing::Start start(app::make_process_runtime());
      ASSERT_TRUE(app::setup_app(start.host));
      EXPECT_TRUE(start.wait_for_every_cover(static_cast<int64_t>(items)))
          << start.covers().first << " of " << items << " covers made by the window's start";
      break;
    }
  }
  const auto [after, covered] = covers_listed(home);
  EXPECT_EQ(after, items);
  EXPECT_EQ(covered, after) << "items without their cover after the next start";
}

Json paths_of(const std::vector<fs::path>& files) {
  Json paths = Json::array();
  for (const auto& f : files) paths.push_back(f.string());
  return paths;
}

class CoversAfterAnEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    media_ = dir_.path() / "media";
    files_ = make_media(media_, 2, 3);
  }
  Json import_args() const { return Json{{"rootPath", media_.string()}}; }

  kz::testing::TempDir dir_;
  fs::path media_;
  std::vector<fs::path> files_;
};

TEST_F(CoversAfterAnEnd, AnImportEndedBySignalHasItsCoversMadeByTheNextStart) {
  const Case cases[] = {
      {"sigterm-at-work-same-import-again", {{"add_folder_v2", import_args(), Point::CoverAtWork, SIGTERM}},
       NextStart::SameCallAgain},
      {"sigint-after-answer-same-import-again", {{"add_folder_v2", import_args(), Point::AnswerOut, SIGINT}},
       NextStart::SameCallAgain},
      {"kill-at-work-window-start", {{"add_folder_v2", import_args(), Point::CoverAtWork, SIGKILL}},
       NextStart::WindowStart},
      {"files-sigint-at-work-window-start",
       {{"add_medias", Json{{"paths", paths_of(files_)}}, Point::CoverAtWork, SIGINT}},
       NextStart::WindowStart},
  };
  for (const Case& c : cases) run_case(c, dir_.path(), files_.size());
}

TEST_F(CoversAfterAnEnd, AMergeEndedBySignalHasItsCoversMadeByTheNextStart) {
  // Each receiving installation adopted the folder the brought copies lie in (merging an earlier
  // library of theirs, then importing the folder): they are here, and their covers are the
  // merge's to make.
  const fs::path brought_media = dir_.path() / "brought-media";
  const fs::path earlier = dir_.path() / "earlier.kelmozib";
  make_earlier_library_file(dir_.path() / "brought", brought_media, earlier);
  if (HasFatalFailure()) return;
  const char* const receivers[] = {"sigterm-at-work-window-start", "kill-after-answer-thumbnail-run",
                                   "sigint-at-work-merge-again"};
  for (const char* name : receivers) {
    adopt_brought_folder(kz::testing::InvokeEnv{dir_.path() / "homes" / name}, earlier, brought_media);
    if (HasFatalFailure()) return;
  }
  const auto brought_files = make_media(brought_media, 2, 3);
  const fs::path file = dir_.path() / "brought.kelmozib";
  make_library_file(dir_.path() / "brought", brought_files, file);
  if (HasFatalFailure()) return;
  const Json merge{{"path", file.string()}};
  const Case cases[] = {
      {"sigterm-at-work-window-start", {{"library_import_merge", merge, Point::CoverAtWork, SIGTERM}},
       NextStart::WindowStart},
      {"kill-after-answer-thumbnail-run", {{"library_import_merge", merge, Point::AnswerOut, SIGKILL}},
       NextStart::ThumbnailRun},
      {"sigint-at-work-merge-again", {{"library_import_merge", merge, Point::CoverAtWork, SIGINT}},
       NextStart::SameCallAgain},
  };
  // The brought items and the earlier one the adopting import holds.
  for (const Case& c : cases) run_case(c, dir_.path(), brought_files.size() + 1);
}

// A thumbnail run ended by a signal, and a start that asks for covers ended early itself: none
// of it loses a cover.
TEST_F(CoversAfterAnEnd, AThumbnailRunEndedBySignalHasItsCoversMadeByTheNextStart) {
  const Ending killed_import{"add_folder_v2", import_args(), Point::CoverAtWork, SIGKILL};
  const Case cases[] = {
      {"run-sigterm-at-work-same-import-again",
       {killed_import, {"generate_media_thumbnails", Json::object(), Point::CoverAtWork, SIGTERM}},
       NextStart::SameCallAgain},
      {"run-sigint-then-start-killed-window-start",
       {killed_import, {"generate_media_thumbnails", Json::object(), Point::CoverAtWork, SIGINT},
        {"add_folder_v2", import_args(), Point::CoverAtWork, SIGKILL}},
       NextStart::WindowStart},
      {"run-kill-after-answer-thumbnail-run",
       {killed_import, {"generate_media_thumbnails", Json::object(), Point::AnswerOut, SIGKILL}},
       NextStart::ThumbnailRun},
  };
  for (const Case& c : cases) run_case(c, dir_.path(), files_.size());
}

// A call that makes covers ends although the files of some lie on a share that stopped
// answering: those covers are left for the next start, the call says so, and the covers of the
// files that answer are made. The next call, once the share answers again, makes the rest (none
// was remembered as a cover that cannot be made).
TEST_F(CoversAfterAnEnd, ACoverWhoseFileDoesNotAnswerIsLeftForTheNextStartAndTheCallEnds) {
  namespace nst = kz::fs_support::testing;
  const fs::path home = dir_.path() / "homes" / "silent-share";
  const fs::path share = dir_.path() / "share";
  const fs::path local = dir_.path() / "local";
  // Covers are not made unasked here, and the folders are chosen while still empty, so the
  // imports of their files leave every item without a cover.
  const fs::path settings = home / ".local" / "share" / "com.quorvan.kelmozib" / "settings.json";
  fs::create_directories(settings.parent_path());
  std::ofstream(settings) << R"({"app.importThumbnails": false})";
  for (const fs::path& folder : {share, local}) {
    choose_empty_folder(home, folder);
    if (HasFatalFailure()) return;
  }
  make_media(share, 0, 2);
  make_media(local, 1, 0);  // a clip: no content the share's pictures share
  for (const fs::path& folder : {share, local}) {
    const auto imported = kz::testing::invoke_executable(KZ_KELMOZIB_EXE, kz::testing::InvokeEnv{home}, "add_folder_v2",
                                                         Json{{"rootPath", folder.string()}}.dump());
    ASSERT_EQ(imported.status, 0) << imported.err;
  }
  ASSERT_EQ(covers_listed(home), (std::pair<size_t, size_t>{3, 0}));
  fs::remove(settings);

  const fs::path err_file = dir_.path() / "silent-call.err";
  const int code = nst::run_in_mount_namespace([&]() -> int {
    const int fuse = nst::mount_silent_fuse(share.c_str());
    if (fuse < 0) return nst::kNoMountNamespace;
    const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t pid = kz::testing::spawn_invoke(KZ_KELMOZIB_EXE, kz::testing::InvokeEnv{home},
                                                "generate_media_thumbnails", "{}", out, err);
    ::close(out);
    ::close(err);
    if (pid <= 0) return 3;
    // A generous deadline for a loaded machine: the call itself waits only its timed looks.
    int status = 0;
    const bool ended = kz::testing::eventually_holds([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 300s, 20ms);
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    ::close(fuse);
    if (!ended) return 4;
    return WIFEXITED(status) ? 100 + WEXITSTATUS(status) : 5;
  });
  if (code == nst::kNoMountNamespace) {
    if (nst::mounts_required()) FAIL() << "needs root, /dev/fuse and a private mount namespace";
    GTEST_SKIP() << "needs root, /dev/fuse and a private mount namespace";
  }
  const std::string said = slurp(err_file);
  ASSERT_NE(code, 4) << "the call did not end while a share did not answer";
  EXPECT_EQ(code, 100) << said;
  EXPECT_NE(said.find(Json("2 covers were not made because the file did not answer within 2 seconds; the next "
                           "start looks again")
                          .dump()),
            std::string::npos)
      << said;
  EXPECT_EQ(covers_listed(home), (std::pair<size_t, size_t>{3, 1})) << "the cover of the file that answered";

  const auto again =
      kz::testing::invoke_executable(KZ_KELMOZIB_EXE, kz::testing::InvokeEnv{home}, "generate_media_thumbnails", "{}");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err.find("did not answer"), std::string::npos) << again.err;
  EXPECT_EQ(covers_listed(home), (std::pair<size_t, size_t>{3, 3}));
}

}  // namespace
}  // namespace kz::commands
