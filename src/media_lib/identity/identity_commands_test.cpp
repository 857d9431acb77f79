// The media identity strategy: start-up load, the two commands, and the file they keep.
#include "media_lib/identity/identity_commands.hpp"

#include <csignal>
#include <fstream>
#include <random>
#include <thread>

#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_state/app_paths.hpp"
#include "ipc/command_table.hpp"
#include "test-support/env.hpp"
#include "test-support/log_capture.hpp"

namespace kz::media_lib {
namespace {

namespace fs = std::filesystem;
using app::IdentityStrategy;
using Json = nlohmann::ordered_json;

// Binary mode keeps the bytes as they are for exact comparison; a file that cannot be opened reads
// as an empty string.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Calls the command bodies directly on a registry of its own, with the config file below a
// temporary folder. start() can be repeated within a test to act as a restart.
class IdentityCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The paths have to be set before start(), which loads the store from file().
    paths_ = app::AppPaths::build(dir_ / "data", dir_ / "cache");
    start();
  }
  // A new start: the store loaded from the file, as bootstrap does it.
  void start() {
    // A fresh registry and store mean that nothing but the file carries a strategy over from one
    // start to the next.
    states_ = std::make_shared<app::StateRegistry>();
    states_->manage(std::make_shared<app::AppPaths>(paths_));
    store_ = std::make_shared<app::IdentityStore>(app::load_identity_strategy(file()));
    states_->manage(store_);
  }
  const fs::path& file() const { return app::identity_config_path(paths_); }
  void write_file(std::string_view content) {
    fs::create_directories(file().parent_path());
    // The temporary stream closes at the end of the statement, so the content is on file before a
    // following start() reads it.
    std::ofstream(file(), std::ios::binary) << content;
  }

  commands::Outcome run(commands::Outcome (*body)(commands::Call&), std::string_view command, const Json& payload) {
    // The match is dereferenced unchecked, so `command` has to be a name the command table knows.
    const auto& row = commands::command_table()[*commands::match_command(command)];
    commands::Call c(row, states_, payload);
    return body(c);
  }
  Json get() {
    auto out = run(media_identity_get_strategy_body, "media_identity_get_strategy", Json::object());
    EXPECT_TRUE(out);
    // After a failed call a null value is returned, which makes the caller's comparison fail
    // instead of reading an absent result.
    return out ? *out : Json();
  }
  commands::Outcome set(const Json& strategy) {
    return run(media_identity_set_strategy_body, "media_identity_set_strategy", {{"strategy", strategy}});
  }

  kz::testing::TempDir dir_;
  app::AppPaths paths_;
  std::shared_ptr<app::StateRegistry> states_;
  std::shared_ptr<app::IdentityStore> store_;
};

TEST_F(IdentityCommandsTest, StartUpReadsTheFileOrFallsBackToPathOnly) {
  struct Case {
    std::string label;
    std::optional<std::string> content;  // none: no file
    std::string expected;
    bool warns = false;
  };
  const Case cases[] = {
      {"no file", std::nullopt, "path_only"},
      {"path_plus_inode", R"({"strategy":"path_plus_inode"})", "path_plus_inode"},
      {"the object form", R"({"strategy":{"path_plus_inode":null}})", "path_plus_inode"},
      {"a third name", R"({"strategy":"by_content"})", "path_only"},
      {"a third name as an object", R"({"strategy":{"by_content":null}})", "path_only"},
      {"not JSON", "strategy=path_plus_inode", "path_only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Removes what the previous case left, so that "no file" really starts without one.
    fs::remove_all(file().parent_path());
    if (c.content) write_file(*c.content);
    start();
    EXPECT_EQ(get(), c.expected);
  }
  // A file that exists but cannot be read (a folder in its place) keeps the default, with a warning.
  fs::remove_all(file().parent_path());
  // A folder at the file's path exists but cannot be read as a file, whatever rights the test runs
  // with.
  fs::create_directories(file());
  // Has to be in place before start(), because the warning is logged while the file is loaded.
  kz::testing::LogCapture log;
  start();
  EXPECT_EQ(get(), "path_only");
  EXPECT_EQ(log.count("failed to read identity config, using default strategy"), 1u);
}

TEST_F(IdentityCommandsTest, SetWritesThePrettyFileAndAnswersTheStrategyInForce) {
  // The repeated name checks that setting the strategy already in force succeeds and leaves the
  // same file; the last one checks the way back.
  for (const char* name : {"path_plus_inode", "path_plus_inode", "path_only"}) {
    SCOPED_TRACE(name);
    auto out = set(name);
    ASSERT_TRUE(out) << out.error().value().dump();
    EXPECT_EQ(*out, name);
    EXPECT_EQ(get(), name);
    EXPECT_EQ(read_text(file()), std::string("{\n  \"strategy\": \"") + name + "\"\n}");
    start();  // the next start reads it back
    EXPECT_EQ(get(), name);
  }
  // Anything but one of the two names is refused before anything changes.
  ASSERT_TRUE(set("path_plus_inode"));
  // The object form is refused here although the loader accepts it from the file, and names are
  // matched with their case.
  for (const Json& bad : {Json("Path_Only"), Json(""), Json{{"path_only", nullptr}}, Json(1)}) {
    auto out = set(bad);
    ASSERT_FALSE(out) << bad.dump();
    // A refused argument answers with a plain string, unlike a failed write, whose error is an
    // object with code and message.
    EXPECT_NE(out.error().value().get<std::string>().find("invalid args `strategy`"), std::string::npos);
    EXPECT_EQ(get(), "path_plus_inode");
  }
}

// The write fails (a file may not grow past 0 bytes here, which fails as the superuser too):
// memory keeps the new value for this run, the file keeps the old one for the next start.
TEST_F(IdentityCommandsTest, AFailedWriteKeepsTheNewValueUntilTheNextStart) {
  // Puts a whole file in place first, so that there is an old value for the failed write to leave
  // alone.
  ASSERT_TRUE(set("path_only"));
  struct sigaction ignore {};
  // Writing past the size limit raises SIGXFSZ, which ends the process by default; with the signal
  // ignored, the write returns an error instead.
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_action {};
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit zero = old_limit;
  // Lowers just the soft limit; the hard limit stays, so the old value can be put back without
  // special rights.
  zero.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &zero), 0);
  // Nothing is asserted until the limit and the signal action are restored: a failing ASSERT
  // returns from the test at once and would leave both changed for the tests after it.
  auto out = set("path_plus_inode");
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &old_action, nullptr);

  ASSERT_FALSE(out);
  const Json& e = out.error().value();
  EXPECT_EQ(e["code"], "IO_ERROR");
  EXPECT_TRUE(e["message"].get<std::string>().starts_with("failed to write identity config: ")) << e.dump();
  // The message must be longer than its prefix, that is, carry the system's reason as well.
  EXPECT_GT(e["message"].get<std::string>().size(), std::string("failed to write identity config: ").size());
  EXPECT_FALSE(e.contains("reason"));
  EXPECT_EQ(get(), "path_plus_inode");
  EXPECT_EQ(read_text(file()), "{\n  \"strategy\": \"path_only\"\n}");
  start();
  EXPECT_EQ(get(), "path_only");
}

TEST_F(IdentityCommandsTest, ConcurrentSetsEndWithFileAndMemoryAgreeing) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Even threads begin with PathOnly and odd ones with PathPlusInode, and each alternates
        // from there, so the 240 calls compete with differing values.
        const auto s = (t + i) % 2 ? IdentityStrategy::PathPlusInode : IdentityStrategy::PathOnly;
        EXPECT_TRUE(set_identity_strategy(*store_, file(), s));
      }
    });
  }
  for (auto& t : threads) t.join();
  const std::string in_memory(app::to_string(store_->get()));
  // Which value wins is left to chance; what counts is that the last write to the file and the
  // last change in memory came from the same call.
  EXPECT_EQ(read_text(file()), "{\n  \"strategy\": \"" + in_memory + "\"\n}");
  // Only the file remains in the folder: no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(IdentityCommandsTest, AWriterKilledAtAnyMomentLeavesAWholeFile) {
  ASSERT_TRUE(set("path_only"));
  const std::string old_text = read_text(file());
  const std::string new_text = identity_config_text(IdentityStrategy::PathPlusInode);
  std::mt19937 gen(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 3000);
  for (int round = 0; round < 20; ++round) {
    // The child reports through this pipe that its first write is done, so that its start-up time
    // does not count towards the random delay.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      // After the fork the child works on memory of its own; the two processes share the file but
      // not the store or its mutex.
      app::IdentityStore store;
      // Runs until the kill, so the child does not get back into the test framework. Even rounds
      // write PathPlusInode, so its first write differs from the initial file.
      for (int i = 0;; ++i) {
        (void)set_identity_strategy(store, file(), i % 2 ? IdentityStrategy::PathOnly : IdentityStrategy::PathPlusInode);
        if (i == 0) (void)!::write(ready[1], "r", 1);  // writing for real from here on
      }
    }
    ::close(ready[1]);
    pollfd pfd{ready[0], POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 60'000), 1) << "the writer never started";
    ::usleep(static_cast<useconds_t>(delay_us(gen)));  // a random point within its writes
    ::kill(child, SIGKILL);
    int status = 0;
    // Waits until the child is gone, so that the file can no longer change while it is read and
    // checked.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(ready[0]);
    const std::string now = read_text(file());
    // Either text will do, since the kill may come before or after a replacement; a partial or
    // empty file matches neither.
    ASSERT_TRUE(now == old_text || now == new_text) << "round " << round << ": " << now;
    start();
    EXPECT_TRUE(get() == "path_only" || get() == "path_plus_inode");
    for (const auto& e : fs::directory_iterator(file().parent_path())) {
      if (e.path() != file()) fs::remove(e.path());  // a killed writer's temporary file
    }
  }
}

}  // namespace
}  // namespace kz::media_lib
