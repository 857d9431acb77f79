// A small library built through the data-access layer in a real encrypted database file:
// items, resources, copies on two endpoints, tags, a vault item, a hidden item, a missing file.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app-support/runtime.hpp"
#include "app_state/app_config.hpp"
#include "media_lib/browse_scope.hpp"
#include "media_lib/database.hpp"
#include "media_lib/media/media_query_service.hpp"
#include "test-support/env.hpp"

namespace kz::media_lib::test {

inline constexpr int64_t kHour = 3'600'000;
// The raw key of the fixture's database (64 hexadecimal digits).
inline constexpr std::string_view kFixtureDatabaseKey =
    "2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe";
// 2026-01-01 10:15 and 10:45 UTC.
inline constexpr int64_t kDay = 1'767'225'600'000;

struct ItemSpec {
  std::string name;
  int64_t file_type = 2;
  std::string folder = "A";                   // key of the fixture's folders
  int64_t imported_at = 0;
  int64_t rating = 0;
  std::optional<int64_t> captured_at;         // on the content
  std::vector<std::string> tags;
  bool hidden = false;
  bool vault = false;                         // scope tag of the fixture vault
  bool create_file = true;
  int64_t endpoint = 1;                       // 1 or the fixture's disk endpoints
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> data_json;       // resource data
  std::string hash;                           // content hash (generated when empty)
};

class MediaLibraryFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Creates the file (when asked), the item, its master resource, content and copy.
  int64_t add_item(const ItemSpec& spec);
  // A managed backup copy of the item's master resource on the disk endpoint (file created).
  int64_t add_disk_copy(int64_t item_id);
  // The standard fixture used by most tests; fills `ids`.
  void build_standard_library();

  std::filesystem::path folder_path(const std::string& key) const;
  int64_t folder_id(const std::string& key) const { return folders_.at(key); }
  int64_t ensure_tag(const std::string& name);
  // Records `rel` of `endpoint` as a place the person chose here, lying at `path` now (the
  // fixture's top folders are: they stand for folders imported on this computer).
  void choose(int64_t endpoint, const std::string& rel, const std::filesystem::path& path);
  void exec(const std::string& sql);
  int64_t scalar(const std::string& sql);
  std::string text(const std::string& sql);
  // The stored definition of the schema object `name` ("" when there is none).
  std::string stored_sql(const std::string& name);

  std::vector<int64_t> ids_of(const std::vector<MediaItem>& items) const;
  MediaQueryInputs inputs() const;  // library "default", public only

  // The application's data folder where the running application finds it: the fixture sets its
  // XDG data home to a folder of the test's own, so that copies the application keeps there (its
  // content store, vault copies) open through the one road to an item's file.
  std::filesystem::path app_data_dir() const { return dir_ / "xdg-data" / std::string(app::kAppIdentifier); }

  ::kz::testing::TempDir dir_;
  ::kz::testing::ScopedEnv data_home_{"XDG_DATA_HOME", (dir_ / "xdg-data").string()};
  std::shared_ptr<Database> db_;
  app_support::Runtime runtime_;
  ScopeTag vault_tag_{};
  int64_t disk_endpoint_ = 0;     // removable, bound online under dir_/Volumes/Disk
  int64_t offline_endpoint_ = 0;  // removable, no binding here
  std::map<std::string, int64_t> folders_;
  std::map<std::string, int64_t> ids;  // standard fixture: name -> item id
};

}  // namespace kz::media_lib::test
