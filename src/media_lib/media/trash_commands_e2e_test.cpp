// The ten commands of the app trash and of deletion through the real executable, on a library
// built by the fixture: answers, refusals and what each leaves on disk.
#include <cstdlib>
#include <fstream>

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "e2e-core/file_format.hpp"
#include "e2e-core/encrypt.hpp"
#include "media_lib/media/app_trash_service.hpp"
#include "media_lib/media/commands_e2e_support.hpp"
#include "media_lib/media/resource_test_support.hpp"
#include "test-support/env.hpp"
#include "test-support/invoke.hpp"

namespace kz::media_lib::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class TrashCommandsE2E : public ExecutableCommands<ResourceFixture> {
 protected:
  void make_encrypted(int64_t id) {
    const fs::path file = dir_ / "lib/A" / text(fmt::format(
        "SELECT l.file_name FROM locations l JOIN assets a ON a.master_resource_id = l.resource_id WHERE a.id = {}", id));
    const fs::path plain = dir_ / "plain.bin";
    std::ofstream(plain, std::ios::binary) << "secret frames";
    fs::remove(file);
    std::array<uint8_t, 32> key{};
    key.fill(9);
    auto enc = e2e_core::encrypt_file("vault-a", key, {"s", plain.string(), file.string(), {}, {}});
    ASSERT_TRUE(enc) << (enc ? "" : enc.error());
    exec(fmt::format("UPDATE locations SET crypto_scheme = 'kzib-v1', storage_kind = 'vault', crypto_location = "
                     "'in_place' WHERE resource_id = (SELECT master_resource_id FROM assets WHERE id = {})",
                     id));
  }
};

// The trash and restore commands.
TEST_F(TrashCommandsE2E, TrashAndRestoreCommandsAnswerThroughInvoke) {
  const int64_t a = add_item({.name = "a.mov", .imported_at = 10});
  const int64_t b = add_item({.name = "b.mov", .folder = "B", .imported_at = 20});
  const int64_t c = add_item({.name = "c.mov", .imported_at = 30});
  // Folder B went to the trash with its item in one batch.
  {
    auto mb = get_media_item(*db_, b);
    ASSERT_TRUE(mb);
    ASSERT_TRUE(trash_media(data_dir() / ".trash", *db_, std::vector<MediaItem>{*mb}, 1'700'000'000'000));
    exec(fmt::format("UPDATE folders SET trashed_at_ms = 1700000000000 WHERE id = {}", folder_id("B")));
  }
  hand_over();

  auto trashed = invoke("trash_medias", {{"ids", {a, c, a}}});
  ASSERT_EQ(trashed.status, 0) << trashed.err;
  ASSERT_EQ(trashed.answer.size(), 2u);
  EXPECT_EQ(trashed.answer[0]["id"], a);
  EXPECT_EQ(trashed.answer[0]["localPath"], (data_dir() / fmt::format(".trash/{}__a.mov", a)).string());
  EXPECT_EQ(trashed.answer[1]["id"], c);
  EXPECT_FALSE(fs::exists(dir_ / "lib/A/a.mov"));

  auto preview = invoke("preview_empty_trash", Json::object());
  ASSERT_EQ(preview.status, 0) << preview.err;
  EXPECT_EQ(preview.answer, (Json{{"count", 3}, {"encryptedCount", 0}, {"totalBytes", preview.answer["totalBytes"]}}));

  auto one = invoke("restore_media_from_trash", {{"id", a}});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.answer, Json(nullptr));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "lib/A/a.mov"));

  auto tree = invoke("restore_folder_tree", {{"id", folder_id("B")}});
  ASSERT_EQ(tree.status, 0) << tree.err;
  EXPECT_TRUE(fs::is_regular_file(dir_ / "lib/A/B/b.mov"));

  auto batch = invoke("restore_from_trash", {{"mediaIds", {c}}, {"folderIds", Json::array()}});
  ASSERT_EQ(batch.status, 0) << batch.err;
  EXPECT_TRUE(fs::is_regular_file(dir_ / "lib/A/c.mov"));
  auto folders = invoke("restore_folders", {{"ids", Json::array()}});
  EXPECT_EQ(folders.status, 0) << folders.err;
  EXPECT_FALSE(fs::exists(data_dir() / ".trash-intents") && !fs::is_empty(data_dir() / ".trash-intents"));
}

// The answer of trash_medias follows the request, not the ids' order.
TEST_F(TrashCommandsE2E, TrashMediasAnswersInRequestOrder) {
  const int64_t a = add_item({.name = "a.mov", .imported_at = 10});
  const int64_t b = add_item({.name = "b.mov", .imported_at = 20});
  const int64_t c = add_item({.name = "c.mov", .imported_at = 30});
  hand_over();
  auto trashed = invoke("trash_medias", {{"ids", {a, c, b, c}}});
  ASSERT_EQ(trashed.status, 0) << trashed.err;
  std::vector<int64_t> order;
  for (const Json& r : trashed.answer) order.push_back(r["id"]);
  EXPECT_EQ(order, (std::vector<int64_t>{a, c, b}));
  auto again = invoke("trash_medias", {{"ids", {b, a}}});  // already trashed: answered as they are
  ASSERT_EQ(again.status, 0) << again.err;
  order.clear();
  for (const Json& r : again.answer) order.push_back(r["id"]);
  EXPECT_EQ(order, (std::vector<int64_t>{b, a}));
}

// Permanent delete, emptying, unlinking and the audit.
TEST_F(TrashCommandsE2E, DeleteUnlinkAndAuditCommandsAnswerThroughInvoke) {
  const int64_t a = add_item({.name = "a.mov", .imported_at = 10});
  const int64_t b = add_item({.name = "b.mov", .folder = "B", .imported_at = 20});
  const int64_t sealed = add_item({.name = "sealed.mov", .imported_at = 40});
  make_encrypted(sealed);
  const int64_t usb = add_item({.name = "usb.mov", .folder = "D", .imported_at = 50, .endpoint = disk_endpoint_});
  fs::remove(dir_ / "Volumes/Disk/media/usb.mov");  // the disk's file is gone: nothing can reach it
  hand_over();

  auto purge = invoke("delete_media_permanently", {{"id", a}, {"purge", true}});
  EXPECT_EQ(purge.status, 1);
  EXPECT_EQ(purge.answer,
            (Json{{"code", "INVALID_PARAM"},
                  {"message", fmt::format("media id {}: this build does not support skipping the OS trash; resubmit "
                                          "without purge.",
                                          a)}}));
  auto unconfirmed = invoke("delete_media_permanently", {{"id", sealed}});
  EXPECT_EQ(unconfirmed.status, 1);
  EXPECT_EQ(unconfirmed.answer["reason"], "REQUIRES_ENCRYPTED_CONFIRM");
  EXPECT_EQ(unconfirmed.answer["message"],
            fmt::format("media id {} is encrypted; permanent delete is irreversible. Resubmit with "
                        "confirmEncrypted=true.",
                        sealed));
  auto deleted = invoke("delete_media_permanently", {{"id", sealed}, {"confirmEncrypted", true}});
  ASSERT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_FALSE(fs::exists(dir_ / "lib/A/sealed.mov"));

  // Emptying: one item goes to the desktop trash, the one on the unplugged disk is kept.
  ASSERT_EQ(invoke("trash_medias", {{"ids", {a, usb}}}).status, 0);
  auto emptied = invoke("empty_media_trash", Json::object());
  ASSERT_EQ(emptied.status, 0) << emptied.err;
  EXPECT_EQ(emptied.answer, (Json{{"deleted", {a}},
                                  {"kept", {{{"id", usb}, {"name", "usb.mov"}, {"reason", "copies_offline"},
                                             {"detail", "Disk"}}}}}));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "home/.local/share/Trash/files/a.mov"));

  auto trashed_unlink = invoke("unlink_media_from_library", {{"id", usb}});
  EXPECT_EQ(trashed_unlink.answer,
            (Json{{"code", "INVALID_PARAM"}, {"message", "Deleted media cannot be removed from library directly"}}));
  auto unlinked = invoke("unlink_media_from_library", {{"id", b}});
  ASSERT_EQ(unlinked.status, 0) << unlinked.err;
  EXPECT_TRUE(fs::is_regular_file(dir_ / "lib/A/B/b.mov"));  // the user's file stays

  auto audit = invoke("delete_safety_audit", Json::object());
  ASSERT_EQ(audit.status, 0) << audit.err;
  EXPECT_EQ(audit.answer["trashedRows"], 1);
  EXPECT_EQ(audit.answer["trashFilesOnDisk"], 0);
  EXPECT_EQ(audit.answer["orphanSidecars"], 0);
  const Json& counts = audit.answer["auditEventCounts"];
  EXPECT_EQ(counts.size(), 14u) << counts.dump();
  EXPECT_EQ(counts["media_permanently_deleted"], 3) << counts.dump();  // sealed, a, and the kept usb
  EXPECT_EQ(counts["media_unlinked_from_library"], 1) << counts.dump();
  EXPECT_EQ(counts["media_restored"], 0) << counts.dump();
}

// A library made by the commands themselves in a fresh home: each call is one process.
class FreshHomeCommands : public ::testing::Test {
 protected:
  struct Result {
    int status = -1;
    Json answer;
    std::string err;
  };
  Result invoke(const std::string& command, const Json& args) {
    kz::testing::InvokeEnv env{.home = home_.path()};
    env.unset.push_back("KELMO_ZIB_DATABASE_KEY");
    auto run = kz::testing::invoke_executable(KZ_KELMOZIB_EXE, env, command, args.dump());
    return {run.status, Json::parse(run.status == 0 ? run.out : run.err, nullptr, false), run.err};
  }
  // A real picture, `color` making each one different.
  void write_png(const fs::path& path, std::string_view color) {
    fs::create_directories(path.parent_path());
    const std::string line = fmt::format("ffmpeg -nostdin -loglevel error -y -f lavfi -i color=c={}:s=16x16 -frames:v 1 '{}'",
                                         color, path.string());
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
  }
  // The listed item of `id`, or null.
  Json listed(int64_t id) {
    auto list = invoke("list_medias", Json{{"limit", 100}});
    EXPECT_EQ(list.status, 0) << list.err;
    const Json& items = list.answer.is_array() ? list.answer : list.answer["items"];
    for (const Json& item : items)
      if (item["id"] == id) return item;
    return nullptr;
  }
  int64_t id_of(const std::string& name) {
    auto list = invoke("list_medias", Json{{"limit", 100}});
    const Json& items = list.answer.is_array() ? list.answer : list.answer["items"];
    for (const Json& item : items)
      if (item["name"] == name) return item["id"];
    ADD_FAILURE() << name << " is not listed: " << list.answer.dump().substr(0, 400);
    return 0;
  }
  kz::testing::TempDir home_;
};

// A backup copy made into the item's own folder registers that folder as a storage endpoint of
// its own. Restoring one item of the folder must not re-point the live folder to it: the other
// items keep their paths and their files.
TEST_F(FreshHomeCommands, RestoringOneItemLeavesTheLiveFolderAndItsOtherItemsAlone) {
  const fs::path pics = home_ / "Pics";
  write_png(pics / "A.png", "red");
  write_png(pics / "B.png", "blue");
  ASSERT_NO_FATAL_FAILURE();
  auto added = invoke("add_medias", Json{{"paths", {(pics / "A.png").string(), (pics / "B.png").string()}}});
  ASSERT_EQ(added.status, 0) << added.err;
  ASSERT_EQ(added.answer["imported_count"], 2) << added.answer.dump();
  const int64_t a = id_of("A.png");
  const int64_t b = id_of("B.png");
  const Json a_before = listed(a);
  ASSERT_EQ(a_before["localPath"], (pics / "A.png").string()) << a_before.dump();

  auto backup = invoke("backup_media_copies", Json{{"mediaIds", {b}}, {"targetDir", pics.string()}});
  ASSERT_EQ(backup.status, 0) << backup.err;
  ASSERT_EQ(invoke("trash_medias", Json{{"ids", {b}}}).status, 0);
  auto restored = invoke("restore_media_from_trash", Json{{"id", b}});
  ASSERT_EQ(restored.status, 0) << restored.err;

  const Json a_after = listed(a);
  EXPECT_EQ(a_after["localPath"], (pics / "A.png").string()) << a_after.dump();
  EXPECT_EQ(a_after["fileExists"], true) << a_after.dump();
  const Json b_after = listed(b);
  EXPECT_EQ(b_after["isDeleted"], false) << b_after.dump();
  EXPECT_TRUE(fs::is_regular_file(fs::path(b_after["localPath"].get<std::string>()))) << b_after.dump();
  EXPECT_EQ(fs::path(b_after["localPath"].get<std::string>()).parent_path(), pics) << b_after.dump();
  EXPECT_TRUE(fs::is_regular_file(pics / "A.png"));
}

// What calls killed part way left in a data folder (a replace's copy in preparation and its
// journal, unfinished and empty backups, the empty folder of an item decrypted out of the app's
// vault folder) is gone after the next start; the backups that are whole stay.
TEST_F(FreshHomeCommands, TheNextStartClearsWhatKilledCallsLeft) {
  ASSERT_EQ(invoke("list_medias", Json{{"limit", 1}}).status, 0);  // a library to start with
  const fs::path data = home_ / ".local/share/com.quorvan.kelmozib";
  const auto plant = [](const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  };
  const std::vector<fs::path> leftovers = {data / "data.db.replacing", data / "data.db.replacing-journal",
                                           data / "db-backups/data-replaced-7.db.partial",
                                           data / "db-backups/data-replaced-5.db", data / "e2e/media/vault-a/42"};
  plant(leftovers[0], "half a library");
  plant(leftovers[1], "journal");
  plant(leftovers[2], "half a backup");
  plant(leftovers[3], "");
  fs::create_directories(leftovers[4]);
  fs::last_write_time(leftovers[4], fs::file_time_type::clock::now() - std::chrono::hours(1));  // left earlier
  const fs::path whole = data / "db-backups/data-replaced-6.db";
  plant(whole, "a backup");
  plant(data / "e2e/media/vault-a/43/kept.kze", "sealed");

  ASSERT_EQ(invoke("list_medias", Json{{"limit", 1}}).status, 0);
  for (const fs::path& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(whole));
  EXPECT_TRUE(fs::exists(data / "e2e/media/vault-a/43/kept.kze"));
}

}  // namespace
}  // namespace kz::media_lib::test
