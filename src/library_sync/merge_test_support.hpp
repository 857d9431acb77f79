// Two real encrypted libraries made by the ordinary start-up with distinct installation ids,
// and the merge of one into the other: the fixture of the snapshot merge tests.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "app-file/db_key.hpp"
#include "library_sync/sync_table.hpp"
#include "media_lib/database.hpp"
#include "media_lib/sync/revision.hpp"
#include "media_lib/test_support.hpp"
#include "test-support/env.hpp"

namespace kz::library_sync::test {

namespace fs = std::filesystem;
using media_lib::test::exec_ok;
using media_lib::test::query_int;
using media_lib::test::query_text;
using media_lib::test::rows;
using Strings = std::vector<std::string>;

// Test key only; the application's key comes from its configuration.
constexpr std::string_view kKey = "2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe";

inline sqlite::Connection keyed(const fs::path& path, bool read_only) {
  sqlite::OpenOptions o;
  o.read_only = read_only;
  o.create = false;
  auto with_key = app_file::with_sqlcipher_key(o, kKey);
  EXPECT_TRUE(with_key);
  with_key->pragmas.emplace_back("foreign_keys", "ON");
  auto conn = sqlite::Connection::open(path, *with_key);
  EXPECT_TRUE(conn) << conn.error().message;
  return std::move(*conn);
}

// One library set up as start-up does it; `id` is its installation id.
struct Library {
  ::kz::testing::TempDir dir;
  std::string id;
  std::shared_ptr<media_lib::Database> pool;  // the library's own pool, as the application keeps it
  fs::path db_path() const { return dir / "data.db"; }

  void create() {
    media_lib::test_hooks::reset_process_identity_and_clock();
    auto db = media_lib::setup_database({db_path(), dir / "installation.json", true, std::string(kKey)});
    ASSERT_TRUE(db) << db.error();
    pool = *db;
    id = media_lib::local_installation_id();
  }
};

// Starts this test program again running only the test `filter` names, with `extra_env` added
// to the environment and the write end of a pipe as descriptor `progress_fd` (its output goes
// to /dev/null). Answers the child's pid and the pipe's read end.
inline std::pair<pid_t, int> spawn_test_child(const std::string& filter, std::vector<std::string> extra_env,
                                              int progress_fd) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], progress_fd);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string filter_arg = "--gtest_filter=" + filter;
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  for (auto& e : extra_env) env.push_back(e.data());
  env.push_back(nullptr);
  char* argv[] = {exe.data(), filter_arg.data(), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  return {pid, fds[0]};
}

inline std::string stamp(int64_t ms, const std::string& actor) { return media_lib::format_revision_hlc(ms, 0, actor); }

class MergeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    theirs_.create();
    ours_.create();  // created last: its identity is the installed local one
    ASSERT_NE(ours_.id, theirs_.id);
    a_ = keyed(ours_.db_path(), false);
    b_ = keyed(theirs_.db_path(), false);
  }
  void TearDown() override { media_lib::test_hooks::reset_process_identity_and_clock(); }

  // Merges the other library's file into ours in one transaction, committed on success.
  std::expected<MergeReport, MergeError> merge() { return merge_from(theirs_.db_path()); }

  std::expected<MergeReport, MergeError> merge_from(const fs::path& file) {
    auto snapshot = keyed(file, true);
    auto tx = sqlite::Transaction::begin(a_);
    EXPECT_TRUE(tx);
    auto report = merge_library_snapshot(snapshot, a_);
    if (report) {
      auto c = tx->commit();
      EXPECT_TRUE(c) << c.error().message;
    }
    return report;
  }

  MergeReport merge_ok() { return merge_ok_from(theirs_.db_path()); }

  MergeReport merge_ok_from(const fs::path& file) {
    auto report = merge_from(file);
    EXPECT_TRUE(report) << report.error().message;
    EXPECT_EQ(query_text(a_, "PRAGMA integrity_check"), "ok");
    return report ? *report : MergeReport{};
  }

  static MergeTableReport entry(const MergeReport& r, std::string_view table) {
    for (const auto& t : r.tables) {
      if (t.table == table) return t;
    }
    ADD_FAILURE() << "no entry for " << table;
    return {};
  }

  static std::string counts(const MergeReport& r) {
    std::string out;
    for (const auto& t : r.tables) out += fmt::format("{}:{}/{} ", t.table, t.inserted, t.updated);
    return out;
  }

  std::string root_uuid(sqlite::Connection& c) { return query_text(c, "SELECT uuid FROM storage_endpoints WHERE id = 1"); }

  Library ours_;
  Library theirs_;
  sqlite::Connection a_;
  sqlite::Connection b_;
};

}  // namespace kz::library_sync::test
