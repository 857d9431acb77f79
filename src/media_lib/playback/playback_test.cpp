// Playback positions through the command bodies on a real encrypted library database.
#include "media_lib/playback/playback_commands.hpp"

#include <nlohmann/json.hpp>

#include "ipc/command_table.hpp"
#include "media_lib/media/media_test_fixture.hpp"
#include "media_lib/media/row_reader.hpp"
#include "media_lib/playback/playback_service.hpp"

namespace kz::media_lib::test {
namespace {

using Json = nlohmann::ordered_json;

// Calls the command bodies directly, each with a Call made of its command table row, the state
// registry and a JSON payload, then checks the stored row with plain SQL. A test so sees both the
// command's answer and what it left in the table.
class PlaybackTest : public MediaLibraryFixture {
 protected:
  void SetUp() override {
    MediaLibraryFixture::SetUp();
    build_standard_library();
    states_ = std::make_shared<app::StateRegistry>();
    // Puts the fixture's database into the registry that each Call built by run() receives.
    states_->manage(db_);
  }

  commands::Outcome run(commands::Outcome (*body)(commands::Call&), std::string_view command, const Json& payload) {
    // `command` must be a name the table knows, since the match is dereferenced directly.
    const auto& row = commands::command_table()[*commands::match_command(command)];
    commands::Call c(row, states_, payload);
    return body(c);
  }
  commands::Outcome save(int64_t item, int64_t position, std::optional<int64_t> duration) {
    Json args = {{"assetId", item}, {"positionMs", position}};
    // An absent duration leaves the key out of the payload instead of sending null.
    if (duration) args["durationMs"] = *duration;
    return run(save_playback_position_body, "save_playback_position", args);
  }
  commands::Outcome get(int64_t item) { return run(get_playback_position_body, "get_playback_position", {{"assetId", item}}); }
  commands::Outcome clear(int64_t item) {
    return run(clear_playback_position_body, "clear_playback_position", {{"assetId", item}});
  }
  // "<position>|<duration>" of the stored row, "-" without one.
  std::string row(int64_t item) {
    const std::string where = " FROM playback_positions WHERE asset_id = " + std::to_string(item);
    // Counting first means the text query below runs only when there is a row to read.
    if (scalar("SELECT COUNT(*)" + where) == 0) return "-";
    // In SQLite a NULL operand makes the whole || result NULL, so COALESCE supplies the word: a
    // position without a duration reads "700000|null".
    return text("SELECT position_ms || '|' || COALESCE(duration_ms, 'null')" + where);
  }

  std::shared_ptr<app::StateRegistry> states_;
};

TEST_F(PlaybackTest, SavesOnlyPositionsWorthResuming) {
  struct Step {
    int64_t position;
    std::optional<int64_t> duration;
    std::string stored;  // the row after the save
    Json answer;         // get's answer after the save
  };
  // The steps share one item and run in order, so each starts from the row the last one left.
  // 9,999 is one below the minimum and stores nothing, 10,000 is the first position saved, and
  // 5,000 must not overwrite 600,000.
  const Step steps[] = {
      {9'999, 20'000, "-", nullptr},
      {10'000, 20'000, "10000|20000", {{"positionMs", 10'000}, {"durationMs", 20'000}}},
      {600'000, 900'000, "600000|900000", {{"positionMs", 600'000}, {"durationMs", 900'000}}},
      {5'000, 900'000, "600000|900000", {{"positionMs", 600'000}, {"durationMs", 900'000}}},  // too early: kept
      {700'000, std::nullopt, "700000|null", {{"positionMs", 700'000}, {"durationMs", nullptr}}},
  };
  const int64_t item = ids.at("clip 2.mp4");
  for (const auto& s : steps) {
    SCOPED_TRACE(s.position);
    auto saved = save(item, s.position, s.duration);
    ASSERT_TRUE(saved) << saved.error().value().dump();
    EXPECT_TRUE(saved->is_null());
    EXPECT_EQ(row(item), s.stored);
    auto got = get(item);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, s.answer);
  }
  // Three of the five steps wrote, yet one row remains, because a later save updates the item's
  // row.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM playback_positions"), 1);
  // Clearing drops it; clearing again is no error.
  EXPECT_EQ(*clear(item), nullptr);
  EXPECT_EQ(row(item), "-");
  EXPECT_EQ(*clear(item), nullptr);
}

TEST_F(PlaybackTest, ItemsThatMayNotBeRecordedKeepNoPosition) {
  const int64_t clip = ids.at("clip 2.mp4");
  ASSERT_TRUE(save(clip, 60'000, 90'000));
  // The direct UPDATE changes the item behind the playback code's back, so the row saved above is
  // still there when the next save runs.
  exec("UPDATE assets SET visibility = 'hidden' WHERE id = " + std::to_string(clip));
  // A save for the hidden item drops the older row instead of keeping it.
  ASSERT_TRUE(save(clip, 70'000, 90'000));
  EXPECT_EQ(row(clip), "-");

  // get of an item that became hidden answers null and drops the row.
  const int64_t other = ids.at("clip 10.mp4");
  ASSERT_TRUE(save(other, 60'000, 90'000));
  exec("UPDATE assets SET visibility = 'hidden' WHERE id = " + std::to_string(other));
  auto got = get(other);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->is_null());
  EXPECT_EQ(row(other), "-");

  // An encrypted item never gets one.
  const int64_t sealed = ids.at("sealed.mp4");
  // The save reports success although nothing is stored: an item that may not be recorded is no
  // error.
  ASSERT_TRUE(save(sealed, 60'000, std::nullopt));
  EXPECT_EQ(row(sealed), "-");
}

TEST_F(PlaybackTest, IdsWithoutALiveItem) {
  const int64_t gone = ids.at("photo.jpg");
  // The tombstone leaves the row in assets, so this covers an id that exists but is not live, next
  // to 987654, which has no row.
  exec("UPDATE assets SET deleted_hlc = revision_hlc WHERE id = " + std::to_string(gone));
  for (const int64_t item : {int64_t{987654}, gone}) {
    // A braced list is evaluated left to right, so the save runs before the get, and both must
    // fail.
    for (auto out : {save(item, 60'000, std::nullopt), get(item)}) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().value()["code"], "DATABASE_ERROR");
      EXPECT_EQ(out.error().value()["message"], kRowNotFoundText);
    }
    // Clearing never loads the item, so the same two ids succeed here.
    auto cleared = clear(item);
    ASSERT_TRUE(cleared);
    EXPECT_TRUE(cleared->is_null());
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM playback_positions"), 0);
}

}  // namespace
}  // namespace kz::media_lib::test
