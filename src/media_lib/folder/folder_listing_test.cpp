#include "media_lib/folder/folder_listing.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "ipc/command_table.hpp"
#include "media_lib/folder/folder_test_fixture.hpp"

namespace kz::media_lib::test {
namespace {

namespace fs = std::filesystem;
using commands::Json;

class FolderListingTest : public FolderFixture {
 protected:
  void SetUp() override {
    FolderFixture::SetUp();
    build_standard_library();
    states_->manage(db_);
    states_->manage(std::make_shared<ActiveLibrary>("default"));
  }

  // find_all through its body: "name:itemCount" of each folder in answer order.
  std::vector<std::string> find_all(const std::string& args) {
    const Json payload = Json::parse(args);
    commands::Call call(commands::command_table()[*commands::match_command("find_all")], states_, payload);
    auto out = find_all_body(call);
    EXPECT_TRUE(out) << (out ? "" : out.error().value().dump());
    std::vector<std::string> names;
    if (!out) return names;
    for (const auto& f : *out) names.push_back(f["name"].get<std::string>() + ":" + std::to_string(f["itemCount"].get<int64_t>()));
    last_ = *out;
    return names;
  }

  void open_vault() {
    const ScopeTag tag = vault_tag_;
    states_->manage(std::make_shared<VaultSessionView>(VaultSessionView{
        [] { return std::optional<std::string>("session"); },
        [](std::string_view) { return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>(32, 7)); },
        [tag](std::span<const uint8_t>) { return std::optional<ScopeTag>(tag); }}));
  }

  std::shared_ptr<app::StateRegistry> states_ = std::make_shared<app::StateRegistry>();
  Json last_;
};

TEST_F(FolderListingTest, ArgumentsSelectTheTreeOrTheTrash) {
  // Folders reached only through a hidden item, or only through a vault item.
  const int64_t hidden_dir = add_folder({.rel = "h", .created_at = 2, .name = "H"});
  const int64_t vault_dir = add_folder({.rel = "v", .created_at = 2, .name = "V"});
  exec("UPDATE locations SET folder_id = " + std::to_string(hidden_dir) +
       " WHERE resource_id = (SELECT master_resource_id FROM assets WHERE id = " + std::to_string(ids["hidden.png"]) + ")");
  exec("UPDATE locations SET folder_id = " + std::to_string(vault_dir) +
       " WHERE resource_id = (SELECT master_resource_id FROM assets WHERE id = " + std::to_string(ids["vault.mov"]) + ")");
  // Trash: T1 (with a child) shares the batch of this library's trashed item; T2 shares a
  // batch of another library only; T3 and T4 share no item's batch, so their claims decide.
  const int64_t t1 = add_folder({.rel = "t1", .library = std::string("default"), .trashed_at = 9000, .created_at = 3, .name = "T1"});
  add_folder({.rel = "t1/c", .parent = t1, .trashed_at = 9000, .created_at = 3, .name = "T1c"});
  add_folder({.rel = "t2", .library = std::string("default"), .trashed_at = 7777, .created_at = 3, .name = "T2"});
  add_folder({.rel = "t3", .library = std::string("default"), .trashed_at = 5555, .created_at = 3, .name = "T3"});
  add_folder({.rel = "t4", .library = std::string("lib-b"), .trashed_at = 5555, .created_at = 3, .name = "T4"});
  const int64_t other = add_item({.name = "other.jpg", .file_type = 1, .imported_at = 10});
  exec("UPDATE assets SET library_id = 'lib-b', trashed_at_ms = 7777 WHERE id = " + std::to_string(other));

  // Newest first, ties by higher id. Folder A counts clip 2, clip 10, missing and sealed (the
  // hidden and vault items now lie elsewhere, the trashed one does not count).
  const std::vector<std::string> tree = {"H:1", "O:1", "D:0", "B:1", "A:4"};
  struct Case {
    std::string args;
    std::vector<std::string> want;
  } cases[] = {
      {"{}", tree},
      {R"({"rootsOnly":true})", tree},
      {R"({"showProtectedItems":true,"deletedOnly":false})", tree},
      {R"({"showProtectedItems":false})", {"O:1", "D:0", "B:1", "A:4"}},
      {R"({"deletedOnly":true})", {"T3:0", "T1c:0", "T1:0"}},
      {R"({"deletedOnly":true,"rootsOnly":true})", {"T3:0", "T1:0"}},
  };
  for (const auto& c : cases) EXPECT_EQ(find_all(c.args), c.want) << c.args;

  // With the vault open its folder is part of the tree and its item counts.
  open_vault();
  EXPECT_EQ(find_all("{}"), (std::vector<std::string>{"V:1", "H:1", "O:1", "D:0", "B:1", "A:4"}));
  EXPECT_EQ(find_all(R"({"showProtectedItems":false})"), (std::vector<std::string>{"O:1", "D:0", "B:1", "A:4"}));
}

TEST_F(FolderListingTest, RecordsAndMissingDirectories) {
  const int64_t gone = add_folder({.rel = (dir_ / "lib/Gone").string().substr(1), .library = std::string("default"),
                                   .created_at = 5, .name = "Gone"});
  ASSERT_EQ(find_all("{}").front(), "Gone:0");
  EXPECT_EQ(last_[0].dump(), R"({"id":)" + std::to_string(gone) + R"(,"name":"Gone","parentId":null,"path":")" +
                                 (dir_ / "lib/Gone").string() + R"(","itemCount":0,"addedAt":5,"missing":true})");
  std::map<std::string, bool> missing;
  for (const auto& f : last_) missing[f["name"]] = f["missing"];
  // Folder D's disk is bound to a plain folder, not a mount point: even with its directory
  // gone it is not reported (an unmounted disk leaves its empty mount folder behind).
  fs::remove_all(dir_ / "Volumes/Disk/media");
  find_all("{}");
  for (const auto& f : last_) missing[f["name"]] = f["missing"];
  EXPECT_EQ(missing, (std::map<std::string, bool>{{"Gone", true}, {"O", false}, {"D", false}, {"B", false}, {"A", false}}));
  EXPECT_EQ(last_.back()["parentId"], nullptr);
  EXPECT_EQ(last_[last_.size() - 2]["parentId"], folder_id("A"));

  // The same folders with the disk's mount folder counted as a mount point.
  auto rows = on_db([](sqlite::Connection& c) {
    return list_folders(c, "default", false, false, true, VaultFilter::public_only());
  });
  ASSERT_TRUE(rows);
  const auto flags = missing_folders(*rows, {"/", (dir_ / "Volumes/Disk").string()});
  for (size_t i = 0; i < rows->size(); ++i) {
    EXPECT_EQ(flags[i], (*rows)[i].row.name == "Gone" || (*rows)[i].row.name == "D") << (*rows)[i].row.name;
  }
  // A mount folder that is gone altogether never makes its folders missing.
  fs::remove_all(dir_ / "Volumes/Disk");
  const auto unplugged = missing_folders(*rows, {"/", (dir_ / "Volumes/Disk").string()});
  for (size_t i = 0; i < rows->size(); ++i) EXPECT_EQ(unplugged[i], (*rows)[i].row.name == "Gone");
}

}  // namespace
}  // namespace kz::media_lib::test
