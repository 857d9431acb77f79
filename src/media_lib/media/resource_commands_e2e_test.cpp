// The eight format commands through the real executable, on a library built by the fixture.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "media_lib/media/commands_e2e_support.hpp"
#include "media_lib/media/resource_test_support.hpp"

namespace kz::media_lib::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

using ResourceCommandsE2E = ExecutableCommands<ResourceFixture>;

// A role that is not one of the four names, in any letter case, is the body's refusal: an
// ApiError "unknown role", with nothing read or written.
TEST_F(ResourceCommandsE2E, ARoleNameInAnotherCaseIsAnUnknownRole) {
  const int64_t item = add_item({.name = "clip.mp4", .imported_at = 10});
  const int64_t side = add_format(item, {.name = "clip.srt", .role = ResourceRole::kSidecar});
  hand_over();
  // Covers real names in the wrong letter case, a word that names no role, and the empty text.
  for (const char* role : {"Poster", "SIDECAR", "Alternate", "unknown", ""}) {
    auto refused = invoke("update_media_resource_role", {{"resourceId", side}, {"role", role}});
    EXPECT_EQ(refused.status, 1) << role;
    // This Json type keeps key order, so the comparison also fixes `code` before `message`.
    EXPECT_EQ(refused.answer, (Json{{"code", "INVALID_PARAM"}, {"message", "unknown role"}})) << role << ": " << refused.err;
  }
  // Read back after all five refusals, to show that none of them changed the stored role.
  auto kept = invoke("list_media_resources", {{"mediaId", item}});
  ASSERT_EQ(kept.status, 0) << kept.err;
  ASSERT_EQ(kept.answer.size(), 2u);
  EXPECT_EQ(kept.answer[1]["role"], "sidecar") << kept.answer.dump();
}

TEST_F(ResourceCommandsE2E, EveryFormatCommandAnswersThroughInvoke) {
  // The steps below build on each other. At the start `item` has three formats, `other` has one
  // and `third` has two.
  const int64_t item = add_item({.name = "clip.mp4", .imported_at = 10});
  const int64_t alt = add_format(item, {.name = "clip.mov"});
  const int64_t side = add_format(item, {.name = "clip.srt", .role = ResourceRole::kSidecar});
  const int64_t other = add_item({.name = "other.mp4", .imported_at = 20});
  const int64_t third = add_item({.name = "third.mp4", .imported_at = 30});
  const int64_t third_alt = add_format(third, {.name = "third.mov"});
  // Taken before any command runs. It keeps naming the first format, clip.mp4, after another one
  // becomes primary.
  const int64_t primary = primary_of(item);
  hand_over();

  auto detail = invoke("get_media_detail", {{"id", item}});
  ASSERT_EQ(detail.status, 0) << detail.err << detail.answer.dump();
  EXPECT_EQ(detail.answer["item"]["id"], item);
  EXPECT_EQ(detail.answer["resources"].size(), 3u);

  auto list = invoke("list_media_resources", {{"mediaId", item}});
  ASSERT_EQ(list.status, 0) << list.err;
  ASSERT_EQ(list.answer.size(), 3u);
  // The displayed format comes first in the list.
  EXPECT_EQ(list.answer[0]["resourceId"], primary);

  // An attachment may change its role; the later detach works on this same format.
  auto role = invoke("update_media_resource_role", {{"resourceId", side}, {"role", "derived"}});
  ASSERT_EQ(role.status, 0) << role.err << role.answer.dump();
  EXPECT_EQ(role.answer["id"], item);
  // Has to come before set_primary_media_resource below, while `primary` is still the displayed
  // format and the refusal applies.
  auto refused = invoke("update_media_resource_role", {{"resourceId", primary}, {"role", "sidecar"}});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.answer,
            (Json{{"code", "INVALID_PARAM"}, {"message", "the displayed format cannot become an attachment"}}));

  // From here clip.mov is displayed, so the split further down takes out a format that is no
  // longer primary.
  auto made_primary = invoke("set_primary_media_resource", {{"resourceId", alt}});
  ASSERT_EQ(made_primary.status, 0) << made_primary.err << made_primary.answer.dump();
  EXPECT_EQ(made_primary.answer["id"], item);

  // `other` is listed first, yet the answer is `item`: the survivor is not simply the first id
  // given.
  auto merged = invoke("merge_media_items", {{"mediaIds", {other, item}}});
  ASSERT_EQ(merged.status, 0) << merged.err << merged.answer.dump();
  EXPECT_EQ(merged.answer["id"], item);
  // Three formats of `item` and one of `other` make 4.
  EXPECT_EQ(merged.answer["resourceCount"], 4);

  auto split = invoke("split_media_resource", {{"resourceId", primary}});
  ASSERT_EQ(split.status, 0) << split.err << split.answer.dump();
  // The split format becomes an item of its own, and the answer is that new item.
  EXPECT_NE(split.answer["id"], item);

  // Detaching answers the item that stays behind, unlike the split above.
  auto detached = invoke("detach_media_resource", {{"resourceId", side}});
  ASSERT_EQ(detached.status, 0) << detached.err << detached.answer.dump();
  EXPECT_EQ(detached.answer["id"], item);
  EXPECT_TRUE(fs::exists(folder_path("A") / "clip.srt"));  // a user's file stays

  // The format goes into the application's app trash as an item of its own; its file lies there
  // beside the sidecar that names where it came from.
  auto trashed = invoke("trash_media_resource", {{"resourceId", third_alt}});
  ASSERT_EQ(trashed.status, 0) << trashed.err << trashed.answer.dump();
  // The new id is needed for the file name in the trash: an id of 7 would give `7__third.mov`.
  const int64_t split_off = trashed.answer["id"].get<int64_t>();
  EXPECT_NE(split_off, third);
  EXPECT_EQ(trashed.answer["isDeleted"], true);
  const fs::path in_trash = dir_ / "home/.local/share/com.quorvan.kelmozib/.trash" / fmt::format("{}__third.mov", split_off);
  EXPECT_EQ(trashed.answer["localPath"], in_trash.string());
  EXPECT_TRUE(fs::is_regular_file(in_trash));
  // The file was moved, not copied.
  EXPECT_FALSE(fs::exists(folder_path("A") / "third.mov"));
  std::stringstream sidecar;
  sidecar << std::ifstream(in_trash.string() + ".original-path").rdbuf();
  // Compared as dumped text, so the key order and spacing of the sidecar are fixed too, with
  // `original_path` first.
  EXPECT_EQ(sidecar.str(), Json({{"original_path", (folder_path("A") / "third.mov").string()}, {"file_name", "third.mov"}}).dump());
  auto after = invoke("list_media_resources", {{"mediaId", third}});
  ASSERT_EQ(after.status, 0) << after.err;
  // `third` began with two formats.
  EXPECT_EQ(after.answer.size(), 1u);  // the trashed format left its item
}

}  // namespace
}  // namespace kz::media_lib::test
