// The seven folder-action and move commands through the real executable, on a library built by
// the fixture: answers, refusals and what each leaves on disk and in the catalogue.
#include <cstdlib>
#include <fstream>

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "fs-support/file_info.hpp"
#include "media_lib/folder/folder_action_test_support.hpp"
#include "media_lib/media/commands_e2e_support.hpp"

namespace kz::media_lib::test {
namespace {

namespace fs = std::filesystem;

// The direct database work stands before hand_over() and after take_back(), with the command
// invocations between the two. New set-up or checks on rows belong on the matching side of those
// calls.
class FolderCommandsE2E : public ExecutableCommands<FolderActionFixture> {
 protected:
  // Puts the digest and length of the file now on disk into the catalogue, so that row and file
  // agree. The digest belongs to the content row and the length to the location rows; both are
  // found through the item's master resource. The file must exist at this point.
  void real_hash(int64_t id) {
    const fs::path file = item_path(id);
    exec(fmt::format("UPDATE contents SET hash = '{}' WHERE id = (SELECT r.content_id FROM asset_resources r JOIN "
                     "assets a ON a.master_resource_id = r.id WHERE a.id = {})",
                     *fs_support::sha256_file(file), id));
    exec(fmt::format("UPDATE locations SET byte_size = {} WHERE resource_id = (SELECT master_resource_id FROM assets "
                     "WHERE id = {})",
                     fs::file_size(file), id));
  }
};

TEST_F(FolderCommandsE2E, TheSevenCommandsAnswerThroughInvoke) {
  // C lies below A and has one item of its own, so deleting it leaves A and B in place for the
  // rename, move and relocation steps.
  add_folder_row("C", folder_id("A"), folder_path("A") / "C");
  const int64_t a = add_item({.name = "a.mov", .imported_at = 1});
  const int64_t b = add_item({.name = "b.mov", .folder = "B", .imported_at = 2});
  const int64_t c = add_item_in("C", "c.mov");
  // This item has a row but no file, on an endpoint that is offline. It is there for the refused
  // move further down.
  const int64_t away = add_item({.name = "away.mov", .folder = "O", .create_file = false, .endpoint = offline_endpoint_});
  // Rewriting b.mov changes its digest and length, so it has to come before real_hash(b) reads the
  // file.
  std::ofstream(folder_path("B") / "b.mov", std::ios::binary | std::ios::trunc) << "bytes of b";
  real_hash(a);
  real_hash(b);
  // Read while the file is still in its folder; the later delete takes the item to the trash.
  const int64_t c_size = static_cast<int64_t>(fs::file_size(folder_path("A") / "C/c.mov"));
  hand_over();

  // The folder asked about counts itself: C has no sub-folders and still gives a folder_count of
  // 1.
  auto preview = invoke("preview_folder_action", {{"id", folder_id("C")}});
  ASSERT_EQ(preview.status, 0) << preview.err;
  EXPECT_EQ(preview.answer, (Json{{"folder_name", "C"},
                                  {"folder_count", 1},
                                  {"media_count", 1},
                                  {"encrypted_media_count", 0},
                                  {"total_bytes", c_size}}));
  // The totals must match the preview, since both describe the same folder. The 36 characters are
  // the length of a UUID in text form. What happened to the rows is checked after take_back().
  auto deleted = invoke("delete_folder_v2", {{"id", folder_id("C")}});
  ASSERT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(deleted.answer["task_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(deleted.answer["total_files"], preview.answer["media_count"]);
  EXPECT_EQ(deleted.answer["total_dirs"], preview.answer["folder_count"]);
  EXPECT_EQ(deleted.answer["nothing_to_delete"], false);
  EXPECT_EQ(deleted.answer["deleted_folder_ids"], Json::array({folder_id("C")}));
  EXPECT_EQ(deleted.answer["deleted_media_ids"], Json::array({c}));
  // An id that no folder has gives exit status 1 together with a JSON answer.
  auto unknown = invoke("delete_folder_v2", {{"id", 987654}});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.answer, (Json{{"code", "INVALID_PARAM"}, {"message", "folder_not_found_error"}}));

  // The blanks around the name are trimmed, so " Beach " becomes "Beach". B keeps its id, but its
  // directory is now A/Beach, and the later path checks have to use that.
  auto renamed = invoke("rename_folder", {{"id", folder_id("B")}, {"name", " Beach "}});
  ASSERT_EQ(renamed.status, 0) << renamed.err;
  EXPECT_EQ(renamed.answer, (Json{{"folderId", folder_id("B")},
                                  {"oldPath", folder_path("B").string()},
                                  {"path", (folder_path("A") / "Beach").string()},
                                  {"mergedFolderIds", Json::array()},
                                  {"mergedMediaCount", 0},
                                  {"keptDuplicateCount", 0}}));
  auto refused = invoke("rename_folder", {{"id", folder_id("B")}, {"name", ".."}});
  EXPECT_EQ(refused.answer, (Json{{"code", "INVALID_PARAM"}, {"message", "That name is reserved."}}));
  auto slash = invoke("rename_folder", {{"id", folder_id("B")}, {"name", "Beach/2024"}});
  EXPECT_EQ(slash.answer, (Json{{"code", "INVALID_PARAM"}, {"message", "A folder name cannot contain “/”."}}));
  // A move refused for an item whose disk is not connected says so.
  auto unplugged = invoke("move_medias_to_folder", {{"ids", {away}}, {"folderId", folder_id("B")}});
  EXPECT_EQ(unplugged.answer,
            (Json{{"code", "INVALID_PARAM"},
                  {"message", "This item's file is on “Away”, which is not connected; the item stays where it is."}}));

  // The same id given twice is one move and one entry in the answer.
  auto moved = invoke("move_medias_to_folder", {{"ids", {a, a}}, {"folderId", folder_id("B")}});
  ASSERT_EQ(moved.status, 0) << moved.err;
  ASSERT_EQ(moved.answer.size(), 1u);
  EXPECT_EQ(moved.answer[0]["id"], a);
  EXPECT_EQ(moved.answer[0]["localPath"], (folder_path("A") / "Beach/a.mov").string());
  EXPECT_TRUE(fs::is_regular_file(folder_path("A") / "Beach/a.mov"));
  // One unknown id refuses the whole request, although the other id is known. The code is IO_ERROR
  // here, not the INVALID_PARAM of the refusals above.
  auto not_found = invoke("move_medias_to_folder", {{"ids", {a, 987654}}, {"folderId", folder_id("B")}});
  EXPECT_EQ(not_found.answer, (Json{{"code", "IO_ERROR"}, {"message", "Some media items could not be found"}}));

  // While the directory is where the catalogue says, there is nothing to suggest: the command
  // succeeds with null.
  auto still_there = invoke("suggest_folder_location", {{"id", folder_id("A")}});
  ASSERT_EQ(still_there.status, 0) << still_there.err;
  EXPECT_EQ(still_there.answer, Json(nullptr));
  // The folder is moved outside the application.
  fs::rename(folder_path("A"), dir_ / "lib/A moved");
  auto suggested = invoke("suggest_folder_location", {{"id", folder_id("A")}});
  ASSERT_EQ(suggested.status, 0) << suggested.err;
  EXPECT_EQ(suggested.answer, Json((dir_ / "lib/A moved").string()));
  auto relocated = invoke("relocate_folder", {{"id", folder_id("A")}, {"dir", (dir_ / "lib/A moved").string()}});
  ASSERT_EQ(relocated.status, 0) << relocated.err;
  // The answer has symbolic links resolved, so the expected path is resolved too.
  EXPECT_EQ(relocated.answer["path"], fs::canonical(dir_ / "lib/A moved").string());
  // The first call made this directory the folder's location, so repeating it is refused.
  auto again = invoke("relocate_folder", {{"id", folder_id("A")}, {"dir", (dir_ / "lib/A moved").string()}});
  EXPECT_EQ(again.answer, (Json{{"code", "INTERNAL_ERROR"}, {"message", "This folder is still at its original location."}}));

  // Item a is listed because the move above brought it into B; the folder name is the one given by
  // the rename.
  auto removed = invoke("remove_folder_from_library", {{"id", folder_id("B")}});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.answer, (Json{{"folder_name", "Beach"},
                                  {"removed_folder_ids", Json::array({folder_id("B")})},
                                  {"removed_media_ids", Json::array({a, b})}}));

  // The delete leaves C and its item trashed, while the removal leaves tombstones for B and its
  // items but keeps their files, now below the relocated directory.
  take_back();
  EXPECT_TRUE(folder_trashed(folder_id("C")));
  EXPECT_TRUE(item_trashed_at(c).has_value());
  EXPECT_TRUE(item_tombstoned(a));
  EXPECT_TRUE(item_tombstoned(b));
  EXPECT_TRUE(folder_tombstoned(folder_id("B")));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "lib/A moved/Beach/a.mov"));  // the user's files stay
  EXPECT_TRUE(fs::is_regular_file(dir_ / "lib/A moved/Beach/b.mov"));
}

}  // namespace
}  // namespace kz::media_lib::test
