// Commands through the real executable, on the library a fixture built: the executable's home is
// the fixture's "home" folder, its data folder the one `hand_over` fills and `take_back` reads
// again. The test process has the encryption-core configuration the application installs.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e-core-testing/app_config.hpp"
#include "media_lib/media/media_test_fixture.hpp"
#include "test-support/invoke.hpp"

namespace kz::media_lib::test {

template <class Fixture>
class ExecutableCommands : public Fixture {
 protected:
  using Json = nlohmann::ordered_json;

  void SetUp() override {
    Fixture::SetUp();
    e2e_core::testing::install_app_config();
  }

  struct Result {
    int status = -1;
    Json answer;
    std::string err;
  };
  Result invoke(const std::string& command, const Json& args) {
    const kz::testing::InvokeEnv env{.home = this->dir_ / "home",
                                     .set = {{"KELMO_ZIB_DATABASE_KEY", std::string(kFixtureDatabaseKey)}}};
    auto run = kz::testing::invoke_executable(KZ_KELMOZIB_EXE, env, command, args.dump());
    // A failed call answers its error value on the error stream.
    return {run.status, Json::parse(run.status == 0 ? run.out : run.err, nullptr, false), run.err};
  }
  std::filesystem::path data_dir() const { return this->dir_ / "home/.local/share/com.quorvan.kelmozib"; }
  // Hands the fixture's database to the executable's data folder.
  void hand_over() {
    namespace fs = std::filesystem;
    this->db_.reset();
    fs::create_directories(data_dir());
    for (const char* name : {"data.db", "data.db-wal", "installation.json"}) {
      if (fs::exists(this->dir_ / name)) {
        fs::copy_file(this->dir_ / name, data_dir() / name, fs::copy_options::overwrite_existing);
      }
    }
  }
  // Opens the library the executable left behind as the fixture's database.
  void take_back() {
    auto db = setup_database(DatabaseSetup{data_dir() / "data.db", data_dir() / "installation.json", true,
                                           std::string(kFixtureDatabaseKey)});
    ASSERT_TRUE(db) << db.error();
    this->db_ = *db;
  }
};

}  // namespace kz::media_lib::test
