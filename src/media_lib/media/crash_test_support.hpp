// The library of a crash test: kept aside and put back around every run of the child process,
// opened as a restarted application opens it, or handed to a child run through its plan.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_state/app_paths.hpp"
#include "media_lib/database.hpp"
#include "media_lib/media/media_test_fixture.hpp"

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

}  // namespace kz::media_lib::test
