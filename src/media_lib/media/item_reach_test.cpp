// Which items the single-item commands reach, through the command dispatcher on a real library
// database: the format list, merge candidates, resource suggestions and the text and rating
// edits take any item by its id. They consult neither the open library nor the vault; an id
// without a live item is the item load's own failure (or an empty format list).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app_state/state_registry.hpp"
#include "ipc/invoke.hpp"
#include "media_lib/browse_scope.hpp"
#include "media_lib/media/media_edit_commands.hpp"
#include "media_lib/media/media_test_fixture.hpp"
#include "media_lib/media/resource_commands.hpp"
#include "media_lib/media/resource_suggestion_commands.hpp"
#include "media_lib/media/row_reader.hpp"

namespace kz::media_lib {
namespace {

using Json = nlohmann::ordered_json;

class ItemReachTest : public test::MediaLibraryFixture {
 protected:
  void SetUp() override {
    MediaLibraryFixture::SetUp();
    // The open library is "default"; no vault is open (no session view: public rows only).
    states_->manage(db_);
    states_->manage(std::make_shared<ActiveLibrary>("default"));
    register_resource_commands(dispatcher_);
    register_resource_suggestion_commands(dispatcher_);
    register_media_edit_commands(dispatcher_);

    // Each item has a subtitle file beside its video in its own folder.
    own_ = add_item({.name = "own.mp4", .folder = "A"});
    other_ = add_item({.name = "other.mp4", .folder = "A"});
    exec(fmt::format("UPDATE assets SET library_id = 'elsewhere' WHERE id = {}", other_));
    vault_ = add_item({.name = "vault.mp4", .folder = "A", .vault = true});
    tomb_ = add_item({.name = "tomb.mp4", .folder = "A"});
    exec(fmt::format("UPDATE assets SET deleted_hlc = 'x' WHERE id = {}", tomb_));
    for (const char* name : {"own.srt", "other.srt", "vault.srt", "tomb.srt"}) {
      std::ofstream(folder_path("A") / name) << "1\n";
    }
  }

  struct Answer {
    bool ok = false;
    Json value;
  };
  Answer invoke(const std::string& command, const Json& args) {
    auto promise = std::make_shared<std::promise<commands::Answer>>();
    auto answered = promise->get_future();
    dispatcher_.dispatch_text(command, args.dump(), [promise](commands::Answer a) { promise->set_value(std::move(a)); });
    EXPECT_EQ(answered.wait_for(std::chrono::minutes(2)), std::future_status::ready) << command;
    const commands::Answer a = answered.get();
    return {a.ok, Json::parse(a.json)};
  }

  std::string row_of(int64_t id) {
    return text(fmt::format("SELECT COALESCE(title, '') || '|' || rating || '|' || revision_hlc FROM assets WHERE id = {}",
                            id));
  }

  std::shared_ptr<app::StateRegistry> states_ = std::make_shared<app::StateRegistry>();
  commands::Dispatcher dispatcher_{states_};
  int64_t own_ = 0, other_ = 0, vault_ = 0, tomb_ = 0;
};

TEST_F(ItemReachTest, SingleItemCommandsTakeAnyItemByItsId) {
  const Json not_found = {{"code", "DATABASE_ERROR"}, {"message", std::string(kRowNotFoundText)}};
  struct Case {
    std::string label;
    int64_t item;
    bool live;  // a live assets row has the id
  };
  const Case cases[] = {
      {"of the open library", own_, true},
      {"of another library", other_, true},
      {"in a vault that is not open", vault_, true},
      {"tombstoned", tomb_, false},
      {"unknown", 987654, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Json id = c.item;

    // The format list: the item's one format, or nothing.
    const Answer formats = invoke("list_media_resources", {{"mediaId", id}});
    ASSERT_TRUE(formats.ok) << formats.value.dump();
    EXPECT_EQ(formats.value.size(), c.live ? 1u : 0u) << formats.value.dump();

    // Merge candidates: none share the library and scope of any of these items (the open
    // library's own item has the others only beside it).
    const Answer candidates = invoke("list_media_merge_candidates", {{"assetId", id}, {"limit", 10}});
    if (c.live) {
      ASSERT_TRUE(candidates.ok) << candidates.value.dump();
      EXPECT_EQ(candidates.value, Json::array());
    } else {
      EXPECT_FALSE(candidates.ok);
      EXPECT_EQ(candidates.value, not_found);
    }

    // Suggestions: the subtitle file of the same stem.
    const Answer suggested = invoke("suggest_media_resources", {{"assetId", id}});
    if (c.live) {
      ASSERT_TRUE(suggested.ok) << suggested.value.dump();
      ASSERT_EQ(suggested.value.size(), 1u) << suggested.value.dump();
      EXPECT_EQ(suggested.value[0].at("slot"), "subtitles");
    } else {
      EXPECT_FALSE(suggested.ok);
      EXPECT_EQ(suggested.value, not_found);
    }

    // The edits write the row with that id, a tombstoned one too, and answer the item as loaded.
    const std::string before = c.item == 987654 ? "" : row_of(c.item);
    const Answer renamed = invoke("rename_media", {{"id", id}, {"title", "Renamed"}});
    const Answer rated = invoke("update_media_rating", {{"id", id}, {"rating", 70}});
    for (const Answer* a : {&renamed, &rated}) {
      if (c.live) {
        ASSERT_TRUE(a->ok) << a->value.dump();
        EXPECT_EQ(a->value.at("id"), c.item);
      } else {
        EXPECT_FALSE(a->ok);
        EXPECT_EQ(a->value, not_found);
      }
    }
    if (c.live) {
      EXPECT_EQ(rated.value.at("title"), "Renamed");
      EXPECT_EQ(rated.value.at("rating"), 70);
    }
    if (c.item != 987654) {
      const std::string after = row_of(c.item);
      EXPECT_NE(after, before);
      EXPECT_EQ(after.substr(0, after.find('|', after.find('|') + 1)), "Renamed|70");
    } else {
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM assets WHERE id = 987654"), 0);
    }
  }
}

}  // namespace
}  // namespace kz::media_lib
