// The library of a crash test: kept aside and put back around every run of the child process,
// opened as a restarted application opens it, or handed to a child run through its plan.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_state/app_paths.hpp"
#include "e2e-core-testing/app_config.hpp"
#include "fs-support-testing/crash_child.hpp"
#include "fs-support-testing/files.hpp"
#include "fs-support-testing/recording_observer.hpp"
#include "media_lib/database.hpp"
#include "media_lib/media/media_test_fixture.hpp"
#include "test-support/crash_child.hpp"

namespace kz::media_lib::test {

// Copies the library in `dir` (its folders, database and installation record) into `snapshot`;
// the fixture's database is closed first.
inline void snapshot_library(const std::filesystem::path& dir, const std::filesystem::path& snapshot) {
  namespace fs = std::filesystem;
  fs::create_directories(snapshot);
  for (const char* name : {"lib", "data.db", "data.db-wal", "installation.json"}) {
    if (fs::exists(dir / name)) fs::copy(dir / name, snapshot / name, fs::copy_options::recursive);
  }
}

// The library in `dir`, opened with the fixture's key; none (a test failure) when it does not open.
inline std::shared_ptr<Database> open_library(const std::filesystem::path& dir) {
  auto db = setup_database(DatabaseSetup{dir / "data.db", dir / "installation.json", true,
                                         std::string(kFixtureDatabaseKey)});
  EXPECT_TRUE(db) << (db ? "" : db.error());
  return db ? *db : nullptr;
}

// The library passes its database's integrity check.
inline void expect_database_intact(Database& db) {
  auto check = db.with_connection([](sqlite::Connection& conn) -> sqlite::Result<std::string> {
    auto v = conn.query_text("PRAGMA integrity_check");
    if (!v) return std::unexpected(v.error());
    return v->value_or("");
  });
  ASSERT_TRUE(check);
  EXPECT_EQ(*check, "ok");
}

// A crash test of workflows over a small library, on top of the library fixture `Base`. The test
// sets the library up and keeps it aside (keep_library); every round puts it back
// (reset_world), runs the workflows in a forked child that is killed after a chosen write-gate
// step or at a chosen moment, then recovers as a restarted application does and checks what is
// left (recover_and_check).
template <class Base>
class LibraryCrashTest : public Base {
 protected:
  // The child's work, killed by a write observer after `kill_after` steps (0: never); answers 0
  // when it ran to its end.
  virtual int run_workflows(int kill_after) = 0;
  // Recovers as a restarted application does, then checks what is left.
  virtual void recover_and_check() = 0;
  // Puts the kept library back before a run; a test that leaves more behind clears that too.
  virtual void reset_world() { restore_library(); }

  // Closes the fixture's database and keeps the library aside.
  void keep_library() {
    this->db_.reset();
    snapshot_ = this->dir_ / "snapshot";
    snapshot_library(this->dir_, snapshot_);
  }

  // Replaces the library with the one kept aside.
  void restore_library() {
    namespace fs = std::filesystem;
    for (const char* name : {"lib", "data.db", "data.db-wal", "data.db-shm", "installation.json"}) {
      fs::remove_all(this->dir_ / name);
    }
    for (const auto& e : fs::directory_iterator(snapshot_)) {
      fs::copy(e.path(), this->dir_ / e.path().filename(), fs::copy_options::recursive);
    }
  }

  std::shared_ptr<Database> open_db() { return open_library(this->dir_); }

  // Kills the child after each write-gate step in turn until a run gets through (at most
  // `limit` runs), then at `moments` random moments up to `latest` after its start; recovery and
  // the checks follow every run. Answers how many runs were killed after a step.
  int kill_everywhere(int limit, int moments, std::chrono::microseconds latest) {
    const kz::testing::KillSeries series = kz::testing::kill_after_every_step(
        limit, [&](int step) { return round(step, std::nullopt, "killed after step " + std::to_string(step)); });
    if (::testing::Test::HasFatalFailure()) return series.kills;
    EXPECT_TRUE(series.finished) << "the workflows never ran to their end";
    std::mt19937 rng(20261214);
    for (int i = 0; i < moments && !::testing::Test::HasFatalFailure(); ++i) {
      const auto at =
          std::chrono::microseconds(std::uniform_int_distribution<int>(0, static_cast<int>(latest.count()))(rng));
      round(0, at, "killed at " + std::to_string(at.count()) + " us");
    }
    return series.kills;
  }

  std::filesystem::path snapshot_;

 private:
  // One run of the child, then recovery and the checks; answers whether the child ran to its end.
  bool round(int kill_after, std::optional<std::chrono::microseconds> kill_at, const std::string& label) {
    reset_world();
    const auto status = kz::testing::run_forked([&] { return run_workflows(kill_after); }, kill_at);
    if (status) {
      EXPECT_EQ(*status, 0) << label;
    }
    SCOPED_TRACE(label);
    recover_and_check();
    return status.has_value();
  }
};

// The plan's entries that name the library in `dir` with the application folders `paths`.
inline nlohmann::json library_plan(const std::filesystem::path& dir, const app::AppPaths& paths) {
  return {{"db", (dir / "data.db").string()},
          {"installation", (dir / "installation.json").string()},
          {"data", paths.data_dir.string()},
          {"cache", paths.cache_dir.string()}};
}

// The child's side: the library the plan names, opened with the fixture's key.
inline std::expected<std::shared_ptr<Database>, std::string> open_plan_library(const nlohmann::json& plan) {
  return setup_database(DatabaseSetup{plan["db"].get<std::string>(), plan["installation"].get<std::string>(), false,
                                      std::string(kFixtureDatabaseKey)});
}

inline app::AppPaths plan_paths(const nlohmann::json& plan) {
  return app::AppPaths::build(plan["data"].get<std::string>(), plan["cache"].get<std::string>());
}

// Writes `plan` into `dir` and runs the child test `driver` of this binary with it, the plan
// file named by the environment variable `variable`; answers whether the child was killed
// (false: it ran to its end).
inline bool killed_in_child(const std::filesystem::path& dir, std::string_view driver, std::string_view variable,
                            const nlohmann::json& plan) {
  const std::filesystem::path plan_file = dir / "crash-plan.json";
  fs_support::testing::write_plain_file(plan_file, plan.dump());
  return fs_support::testing::run_test_in_child(driver, variable, plan_file.string()) ==
         fs_support::testing::ChildEnd::Killed;
}

// The child's side of a plan-driven crash test: the plan read from the file the environment
// variable `variable` names, the application configuration installed and the library the plan
// names opened. Skipped in an ordinary test run, where there is no plan.
class CrashChildTest : public ::testing::Test {
 public:
  explicit CrashChildTest(const char* variable) : variable_(variable) {}

 protected:
  void SetUp() override {
    auto plan = kz::testing::child_plan(variable_);
    if (!plan) GTEST_SKIP() << "the child process of the crash tests";
    plan_ = std::move(*plan);
    e2e_core::testing::install_app_config();
    auto db = open_plan_library(plan_);
    ASSERT_TRUE(db) << db.error();
    db_ = std::move(*db);
  }

  // From here on the process is killed (SIGKILL) right after the plan's "kill_at_write"-th
  // write-gate step, failed steps counted too (0: never).
  void kill_at_planned_write() {
    killer_.emplace(plan_["kill_at_write"].get<int64_t>(), fs_support::testing::KillAfterWrites::Counting::Every);
    observer_.emplace(*killer_);
  }

  nlohmann::json plan_;
  std::shared_ptr<Database> db_;

 private:
  const char* variable_;
  std::optional<fs_support::testing::KillAfterWrites> killer_;
  std::optional<fs_support::testing::ScopedObserver> observer_;
};

}  // namespace kz::media_lib::test
