// Item and format edits, privacy and manual items, through the command bodies on a real
// encrypted library database.
#include "media_lib/media/media_edit_commands.hpp"

#include <set>

#include <nlohmann/json.hpp>

#include "app_state/active_session.hpp"
#include "media_lib/identity/identity_commands.hpp"
#include "media_lib/playback/playback_commands.hpp"
#include "ipc/command_table.hpp"
#include "e2e-core/app_values.hpp"
#include "e2e-core/session.hpp"
#include "media_lib/media/dao/asset_dao.hpp"
#include "media_lib/media/dao/resource_dao.hpp"
#include "media_lib/media/media_mutation_service.hpp"
#include "media_lib/media/media_test_fixture.hpp"
#include "media_lib/media/row_reader.hpp"
#include "media_lib/playback/playback_dao.hpp"
#include "test-support/log_capture.hpp"
#include "util-common/id.hpp"

namespace kz::media_lib::test {
namespace {

using Json = nlohmann::ordered_json;
using Body = commands::Outcome (*)(commands::Call&);

// Runs command bodies directly, without a dispatcher. SetUp fills states_ with the objects the
// bodies ask for by type, and call() builds a Call on it. The same db_ serves the bodies and the
// SQL helpers exec, text and scalar, so an edit can be checked by its answer and by the stored
// row. No vault is open at the start: a test that needs one calls open_vault first.
class MediaEditTest : public MediaLibraryFixture {
 protected:
  // The base class and the standard library go first, because db_ is handed to states_ below and
  // the tests look up their items in ids.
  void SetUp() override {
    MediaLibraryFixture::SetUp();
    build_standard_library();
    e2e_core::install_config(e2e_core::application_core_config());
    states_ = std::make_shared<app::StateRegistry>();
    states_->manage(db_);
    states_->manage(std::make_shared<ActiveLibrary>("default"));
    states_->manage(sessions_);
    states_->manage(slot_);
    // What the bootstrap registers: the open vault's rows besides the public ones.
    auto sessions = sessions_;
    // The lambdas capture shared pointers held in locals and not this, so the view stored in
    // states_ keeps the store and the slot alive by itself.
    auto slot = slot_;
    states_->manage(std::make_shared<VaultSessionView>(VaultSessionView{
        [slot] { return slot->active_session_id(); },
        [sessions](std::string_view id) -> std::optional<std::vector<uint8_t>> {
          auto s = sessions->get_session(std::string(id));
          // An id without a session gives no key, which is how a locked vault looks to the code
          // that asks the view.
          if (!s) return std::nullopt;
          auto key = s->vault_key.span();
          // The bytes are copied out because the span points into the session held by s, which
          // goes out of scope on return.
          return std::vector<uint8_t>(key.begin(), key.end());
        },
        [](std::span<const uint8_t> key) -> std::optional<ScopeTag> {
          // The tag for a key is copied element by element into the fixed-size ScopeTag, so it
          // must hold at least out.size() bytes.
          auto tag = e2e_core::scope_tag_for_key(key);
          ScopeTag out{};
          std::copy_n(tag.begin(), out.size(), out.begin());
          return out;
        }}));
  }

  // Opens a vault session and gives the fixture's vault item that vault's scope tag.
  void open_vault() {
    // The key is moved into the session later, so the raw bytes stay in their own vector and the
    // tag is computed from them. The same bytes give the same tag in the VaultSessionView lambda,
    // which is what makes the vault item match the open vault.
    const std::vector<uint8_t> raw(32, uint8_t{7});
    e2e_core::SecretBytes key{std::span<const uint8_t>(raw)};
    const auto tag = e2e_core::scope_tag_for_key(raw);
    auto session = sessions_->open_session("vault-1", 1, 3600, std::move(key));
    ASSERT_TRUE(session);
    // Opening a session is not enough: the privacy command looks at the session named by this
    // slot, so without this line the vault would still count as locked.
    slot_->set(session->id);
    exec("UPDATE assets SET scope_tag = X'" + util::hex_encode(tag) + "' WHERE id = " + id("vault.mov"));
  }

  // Gives the id as text, ready to be joined into a SQL string.
  std::string id(const std::string& name) const { return std::to_string(ids.at(name)); }

  commands::Outcome call(Body body, std::string_view command, const Json& payload) {
    // match_command is dereferenced unchecked, so the name must be one from the command table.
    // Body and name are passed separately and must belong together.
    const auto& row = commands::command_table()[*commands::match_command(command)];
    commands::Call c(row, states_, payload);
    return body(c);
  }

  // What an edit leaves behind besides its value. Tests take one before and one after and compare
  // them field by field.
  struct Stamp {
    std::string revision;
    int64_t updated_at = 0;
    int64_t log_seq = 0;  // the row's place in the change log
  };
  Stamp stamp(std::string_view table, int64_t row_id) {
    // The table name serves twice: as the FROM target and, below, as the tbl value in the change
    // log.
    const std::string where = std::string(table) + " WHERE id = " + std::to_string(row_id);
    // The change log names rows by uuid and not by id, hence the inner SELECT. A row that was
    // never logged has no MAX, and COALESCE turns that into 0.
    return {text("SELECT revision_hlc FROM " + where), scalar("SELECT updated_at_ms FROM " + where),
            scalar("SELECT COALESCE(MAX(seq), 0) FROM change_log WHERE tbl = '" + std::string(table) +
                   "' AND row_key = (SELECT uuid FROM " + where + ")")};
  }
  int64_t last_log_seq() { return scalar("SELECT COALESCE(MAX(seq), 0) FROM change_log"); }

  // An item that cannot be loaded is reported as a database error with a fixed text, unlike a
  // missing format, which is refused as INVALID_PARAM.
  static void expect_not_found(const commands::Outcome& out) {
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().value()["code"], "DATABASE_ERROR");
    EXPECT_EQ(out.error().value()["message"], kRowNotFoundText);
  }

  std::shared_ptr<app::StateRegistry> states_;
  std::shared_ptr<e2e_core::SessionStore> sessions_ = std::make_shared<e2e_core::SessionStore>();
  std::shared_ptr<app::ActiveSessionSlot> slot_ = std::make_shared<app::ActiveSessionSlot>();
};

TEST_F(MediaEditTest, ItemEditsStoreNormalisedValuesAndStampTheRow) {
  // The stored column and the answer are checked apart, since they can differ: a cleared title is
  // NULL in the row, while the "name" in the answer falls back to photo.jpg.
  struct Case {
    Body body;
    std::string_view command;
    std::string item;
    Json args;
    std::string_view column;
    std::string stored;  // "<null>" for NULL
    std::string_view answer_key;
    Json answer;
  };
  const Case cases[] = {
      {rename_media_body, "rename_media", "photo.jpg", {{"title", "  Holiday  "}}, "title", "Holiday", "title", "Holiday"},
      {rename_media_body, "rename_media", "photo.jpg", {{"title", " \t "}}, "title", "<null>", "name", "photo.jpg"},
      {rename_media_body, "rename_media", "photo.jpg", {{"title", nullptr}}, "title", "<null>", "title", nullptr},
      {rename_media_body, "rename_media", "trashed.jpg", {{"title", "Old"}}, "title", "Old", "isDeleted", true},
      {update_media_description_body, "update_media_description", "clip 2.mp4", {{"description", "\u00a0at home "}},
       "description", "at home", "description", "at home"},
      {update_media_description_body, "update_media_description", "photo.jpg", {{"description", "   "}},
       "description", "<null>", "description", nullptr},
      {update_media_rating_body, "update_media_rating", "clip 2.mp4", {{"rating", 150}}, "rating", "100", "rating", 100},
      {update_media_rating_body, "update_media_rating", "clip 2.mp4", {{"rating", -3}}, "rating", "0", "rating", 0},
      {update_media_rating_body, "update_media_rating", "photo.jpg", {{"rating", 250}}, "rating", "100", "rating", 100},
      {update_media_rating_body, "update_media_rating", "photo.jpg", {{"rating", -5}}, "rating", "0", "rating", 0},
      {update_media_rating_body, "update_media_rating", "photo.jpg", {{"rating", 42}}, "rating", "42", "rating", 42},
  };
  // The cases share one database and run in order: the blank title of the second case clears the
  // "Holiday" that the first one stored.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    const int64_t item = ids.at(c.item);
    // Pushing the time back to 1 makes the later check meaningful: without it, an edit within the
    // same millisecond could leave the value looking unchanged.
    exec("UPDATE assets SET updated_at_ms = 1 WHERE id = " + std::to_string(item));
    const Stamp before = stamp("assets", item);
    Json args = c.args;
    // The cases are const, so the id is added to a copy of the arguments.
    args["id"] = item;
    auto out = call(c.body, c.command, args);
    ASSERT_TRUE(out) << out.error().value().dump();
    EXPECT_EQ((*out)["id"], item);
    EXPECT_EQ((*out)[std::string(c.answer_key)], c.answer);
    EXPECT_EQ(text("SELECT " + std::string(c.column) + " FROM assets WHERE id = " + std::to_string(item)), c.stored);
    const Stamp after = stamp("assets", item);
    // Revisions are strings and are compared as such, so a later revision must also sort later as
    // text.
    EXPECT_GT(after.revision, before.revision);
    EXPECT_GT(after.updated_at, 1);
    EXPECT_EQ(after.log_seq, last_log_seq());  // the edit is the newest entry of the change log
  }
}

// The edits are keyed on the id alone: neither the open library, nor the vault, nor a tombstone
// is consulted; the answer is the item as loaded afterwards.
TEST_F(MediaEditTest, ItemEditsAreKeyedOnTheIdAlone) {
  // The row stays in the table and is only marked as deleted, which is why an update by id can
  // still reach it.
  ASSERT_TRUE(db_->with_connection([&](sqlite::Connection& c) {
    return tombstone_asset(c, ids.at("clip 10.mp4"), next_revision(), 5);
  }));
  exec("UPDATE assets SET library_id = 'elsewhere' WHERE id = " + id("photo.jpg"));
  struct Case {
    std::string label;
    int64_t item;
    bool answered;  // a live item comes back; otherwise the row-not-found failure
    bool written;   // the row took the edits
  };
  // The tombstoned row is the odd one: the update finds it by id and writes, but loading the item
  // afterwards finds nothing live, so the caller gets not-found although the row changed. The
  // unknown id gets the same answer with nothing written.
  const Case cases[] = {
      {"tombstoned", ids.at("clip 10.mp4"), false, true},
      {"unknown", 987654, false, false},
      {"in a vault that is not open", ids.at("vault.mov"), true, true},
      {"of another library", ids.at("photo.jpg"), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string where = " FROM assets WHERE id = " + std::to_string(c.item);
    // Joins the revision and the edited columns into one string, so a single comparison shows a
    // change in any of them. COALESCE is needed because joining with NULL makes the whole SQL
    // expression NULL.
    const std::string row = "SELECT revision_hlc || '|' || COALESCE(title, '') || '|' || COALESCE(description, '') || "
                            "'|' || rating" + where;
    const std::string row_before = text(row);
    const int64_t log_before = last_log_seq();
    // The three edits run in the order written, before anything is checked. The last answer
    // therefore carries the results of the earlier ones too.
    const commands::Outcome outs[] = {
        call(rename_media_body, "rename_media", {{"id", c.item}, {"title", " X "}}),
        call(update_media_description_body, "update_media_description", {{"id", c.item}, {"description", "Y"}}),
        call(update_media_rating_body, "update_media_rating", {{"id", c.item}, {"rating", 9}}),
    };
    for (const auto& out : outs) {
      if (c.answered) {
        ASSERT_TRUE(out) << out.error().value().dump();
        EXPECT_EQ((*out)["id"], c.item);
      } else {
        expect_not_found(out);
      }
    }
    if (c.answered) {
      // Read from the rating call's answer: the title from the first call is there, so the answer
      // is the reloaded item and not an echo of the arguments.
      EXPECT_EQ((*outs[2])["title"], "X");
      EXPECT_EQ((*outs[2])["rating"], 9);
    }
    if (c.written) {
      // Read straight from the table, because the tombstoned case has no answer to look at.
      EXPECT_EQ(text("SELECT COALESCE(title, '') || '|' || COALESCE(description, '') || '|' || rating" + where),
                "X|Y|9");
      EXPECT_NE(text(row), row_before);
      EXPECT_GT(last_log_seq(), log_before);  // the change travels like any other edit
    } else {
      EXPECT_EQ(last_log_seq(), log_before);
    }
  }
}

TEST_F(MediaEditTest, FormatTitleAndRating) {
  // The format is reached through the item's primary, so an edit that strayed to the item would
  // show in the item's own log entry.
  const int64_t resource = scalar("SELECT master_resource_id FROM assets WHERE id = " + id("clip 2.mp4"));
  // Kept from before the edits and compared after the loop.
  const int64_t item_log = stamp("assets", ids.at("clip 2.mp4")).log_seq;
  struct Case {
    Body body;
    std::string_view command;
    Json args;
    std::string_view column;
    std::string stored;
    Json answer;
  };
  // Trimming and clamping follow the item edits, but the answer is the bare stored value and not
  // an object: "  4K master " answers "4K master", a blank title answers null and 250 answers 100.
  const Case cases[] = {
      {update_media_resource_title_body, "update_media_resource_title", {{"title", "  4K master "}}, "title",
       "4K master", "4K master"},
      {update_media_resource_title_body, "update_media_resource_title", {{"title", "4K master"}}, "title", "4K master",
       "4K master"},  // the same name again still stamps a new revision
      {update_media_resource_title_body, "update_media_resource_title", {{"title", "   "}}, "title", "<null>", nullptr},
      {update_media_resource_title_body, "update_media_resource_title", {{"title", nullptr}}, "title", "<null>",
       nullptr},
      {update_media_resource_rating_body, "update_media_resource_rating", {{"rating", 250}}, "rating", "100", 100},
      {update_media_resource_rating_body, "update_media_resource_rating", {{"rating", -5}}, "rating", "0", 0},
      {update_media_resource_rating_body, "update_media_resource_rating", {{"rating", 73}}, "rating", "73", 73},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    exec("UPDATE asset_resources SET updated_at_ms = 1 WHERE id = " + std::to_string(resource));
    const Stamp before = stamp("asset_resources", resource);
    Json args = c.args;
    args["resourceId"] = resource;
    auto out = call(c.body, c.command, args);
    ASSERT_TRUE(out) << out.error().value().dump();
    EXPECT_EQ(*out, c.answer);
    EXPECT_EQ(text("SELECT " + std::string(c.column) + " FROM asset_resources WHERE id = " + std::to_string(resource)),
              c.stored);
    const Stamp after = stamp("asset_resources", resource);
    // Holds for the repeated "4K master" as well: there is no shortcut for an unchanged value.
    EXPECT_GT(after.revision, before.revision);
    EXPECT_GT(after.updated_at, 1);
    EXPECT_EQ(after.log_seq, last_log_seq());
  }
  // The item row is not touched.
  EXPECT_EQ(stamp("assets", ids.at("clip 2.mp4")).log_seq, item_log);

  // A tombstoned or unknown format is refused and nothing is written.
  ASSERT_TRUE(db_->with_connection([&](sqlite::Connection& c) { return tombstone_resource(c, resource, next_revision(), 5); }));
  // The first target still has a row, now tombstoned, and the second has none. Both must give the
  // same refusal.
  for (const int64_t target : {resource, int64_t{424242}}) {
    const int64_t log_before = last_log_seq();
    // Watches the tombstoned row in both rounds, so a write that landed there while the unknown id
    // was edited would be seen too.
    const std::string row_before =
        text("SELECT revision_hlc || '|' || COALESCE(title, '') FROM asset_resources WHERE id = " + std::to_string(resource));
    struct Refused {
      Body body;
      std::string_view command;
      Json args;
    };
    // Taken by value, because resourceId is added to the arguments inside the loop.
    for (Refused r : {Refused{update_media_resource_title_body, "update_media_resource_title", Json{{"title", "New"}}},
                      Refused{update_media_resource_rating_body, "update_media_resource_rating", Json{{"rating", 5}}}}) {
      auto body = r.body;
      auto command = r.command;
      auto& args = r.args;
      args["resourceId"] = target;
      auto out = call(body, command, args);
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().value().dump(), R"({"code":"INVALID_PARAM","message":"resource not found"})");
    }
    // The log is checked as well as the row, since an entry without a visible change would still
    // be a write.
    EXPECT_EQ(last_log_seq(), log_before);
    EXPECT_EQ(text("SELECT revision_hlc || '|' || COALESCE(title, '') FROM asset_resources WHERE id = " +
                   std::to_string(resource)),
              row_before);
  }
}

// ---- Privacy ------------------------------------------------------------------------------

std::vector<Json> privacy_records(const kz::testing::LogCapture& log) {
  // Collects the log messages about privacy changes as parsed JSON, in the order they were logged.
  std::vector<Json> out;
  for (const auto& r : log.records()) {
    if (r.message.find("media_privacy_updated") == std::string::npos) continue;
    // With exceptions switched off, a message that is not JSON comes back as discarded and is
    // skipped, so unrelated log text cannot break a test.
    auto j = Json::parse(r.message, nullptr, false);
    if (!j.is_discarded()) out.push_back(j);
  }
  return out;
}

TEST_F(MediaEditTest, PrivacyIsRefusedWhileEveryVaultIsLocked) {
  kz::testing::LogCapture log;
  // A visible item, one that is already hidden and an id without a row all get the same refusal,
  // which shows that the lock is checked before the item is looked up.
  for (const int64_t item : {ids.at("photo.jpg"), ids.at("hidden.png"), int64_t{987654}}) {
    for (const bool hide : {true, false}) {
      const std::string before = text("SELECT revision_hlc FROM assets WHERE id = " + std::to_string(item));
      auto out = call(update_media_privacy_body, "update_media_privacy",
                      {{"id", item}, {"isHidden", hide}, {"isEncrypted", false}});
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().value().dump(),
                R"({"code":"PERMISSION_DENIED","message":"vault must be unlocked to change media privacy","reason":"VAULT_LOCKED"})");
      EXPECT_EQ(text("SELECT revision_hlc FROM assets WHERE id = " + std::to_string(item)), before);
    }
  }
  // The refusal happens in the command body, before the service that writes these records is
  // called.
  EXPECT_TRUE(privacy_records(log).empty());
}

TEST_F(MediaEditTest, PrivacyWithAVaultOpen) {
  open_vault();
  const int64_t photo = ids.at("photo.jpg");
  const int64_t trashed = ids.at("trashed.jpg");
  struct Case {
    int64_t item;
    bool hide;
    bool encrypted;
    std::string stored;
  };
  // Items are repeated on purpose, so each change starts from the state the previous case left.
  // The vault item is reachable because open_vault gave it the open vault's tag.
  const Case cases[] = {
      {photo, true, false, "hidden"},
      {photo, true, false, "hidden"},  // the same value again is rewritten
      {photo, false, true, "visible"},  // isEncrypted changes nothing
      {photo, false, false, "visible"},
      {trashed, true, false, "hidden"},
      {trashed, false, false, "visible"},
      {ids.at("vault.mov"), true, false, "hidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.item) + (c.hide ? " hide" : " show"));
    // Created anew for each case, so the single record expected below belongs to this call alone.
    kz::testing::LogCapture log;
    const Stamp before = stamp("assets", c.item);
    // Describes how each copy of the item is stored. '-' stands in for a missing crypto scheme,
    // since a NULL would drop the copy from group_concat.
    const std::string copies_before = text(
        "SELECT group_concat(COALESCE(crypto_scheme, '-') || storage_kind) FROM locations WHERE resource_id IN (SELECT "
        "id FROM asset_resources WHERE asset_id = " + std::to_string(c.item) + ")");
    auto out = call(update_media_privacy_body, "update_media_privacy",
                    {{"id", c.item}, {"isHidden", c.hide}, {"isEncrypted", c.encrypted}});
    ASSERT_TRUE(out) << out.error().value().dump();
    EXPECT_EQ((*out)["isHidden"], c.hide);
    // Stays false even in the case that asks for encryption: the flag is accepted but does not
    // alter the item.
    EXPECT_EQ((*out)["isEncrypted"], false);
    EXPECT_EQ((*out)["isDeleted"], c.item == trashed);
    EXPECT_EQ(text("SELECT visibility FROM assets WHERE id = " + std::to_string(c.item)), c.stored);
    EXPECT_GT(stamp("assets", c.item).revision, before.revision);
    EXPECT_EQ(stamp("assets", c.item).log_seq, last_log_seq());
    // The second half of the same rule: no copy changes its scheme or storage kind.
    EXPECT_EQ(text("SELECT group_concat(COALESCE(crypto_scheme, '-') || storage_kind) FROM locations WHERE resource_id "
                   "IN (SELECT id FROM asset_resources WHERE asset_id = " + std::to_string(c.item) + ")"),
              copies_before);

    const auto records = privacy_records(log);
    ASSERT_EQ(records.size(), 1u);
    const Json& r = records[0];
    std::set<std::string> keys;
    // Gathered into a set, so the keys are compared without regard to their order. A failure
    // record has an "error" key as well, which must be absent here.
    for (auto it = r.begin(); it != r.end(); ++it) keys.insert(it.key());
    EXPECT_EQ(keys, (std::set<std::string>{"trace_id", "event", "id", "hidden", "encrypted", "status"}));
    EXPECT_EQ(r["trace_id"].get<std::string>().size(), 32u);
    EXPECT_EQ(r["trace_id"].get<std::string>().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(r["event"], "media_privacy_updated");
    EXPECT_EQ(r["id"], c.item);
    EXPECT_EQ(r["hidden"], c.hide);
    // The log keeps the flag as it was requested, so it can be true while the answer says false.
    EXPECT_EQ(r["encrypted"], c.encrypted);
    EXPECT_EQ(r["status"], "success");
  }
}

TEST_F(MediaEditTest, PrivacyOfItemsOutOfReachIsNotFoundAndNotLogged) {
  open_vault();
  // Done through the DAO and not the commands, so that the item is a real tombstone with its own
  // revision before the log position is read.
  ASSERT_TRUE(db_->with_connection([&](sqlite::Connection& c) {
    return tombstone_asset(c, ids.at("clip 10.mp4"), next_revision(), 5);
  }));
  // An item of another vault, which is not the open one.
  exec("UPDATE assets SET scope_tag = X'11111111111111111111111111111111' WHERE id = " + id("clip 2.mp4"));
  kz::testing::LogCapture log;
  // With a vault open the gate lets these calls through, so it is the lookup under the vault
  // filter that turns them away.
  for (const int64_t item : {ids.at("clip 10.mp4"), ids.at("clip 2.mp4"), int64_t{987654}}) {
    const int64_t log_before = last_log_seq();
    expect_not_found(call(update_media_privacy_body, "update_media_privacy",
                          {{"id", item}, {"isHidden", true}, {"isEncrypted", false}}));
    EXPECT_EQ(last_log_seq(), log_before);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM assets WHERE visibility = 'hidden'"), 1);  // the fixture's own
  // A not-found item is no failed write, so it leaves no record at all, unlike the trigger case in
  // the next test.
  EXPECT_TRUE(privacy_records(log).empty());
}

TEST_F(MediaEditTest, AFailedPrivacyWriteIsLoggedAsAFailureAndChangesNothing) {
  open_vault();
  const int64_t photo = ids.at("photo.jpg");
  // The trigger fires before an update that sets visibility and aborts it, which gives a database
  // failure after the item has been found.
  exec("CREATE TRIGGER refuse_visibility BEFORE UPDATE OF visibility ON assets BEGIN SELECT RAISE(ABORT, 'visibility "
       "is frozen'); END");
  // Hiding an item normally removes its playback position, so a position that is still there
  // afterwards shows that a failed call has no partial effect.
  ASSERT_TRUE(db_->with_connection(
      [&](sqlite::Connection& c) { return upsert_playback_position(c, photo, 60'000, std::nullopt, 1); }));
  // Visibility and revision are read as one string; neither may move when the write is refused.
  const std::string before = text("SELECT visibility || revision_hlc FROM assets WHERE id = " + std::to_string(photo));
  kz::testing::LogCapture log;
  auto out = call(update_media_privacy_body, "update_media_privacy",
                  {{"id", photo}, {"isHidden", true}, {"isEncrypted", true}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().value()["code"], "DATABASE_ERROR");
  EXPECT_EQ(text("SELECT visibility || revision_hlc FROM assets WHERE id = " + std::to_string(photo)), before);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM playback_positions WHERE asset_id = " + std::to_string(photo)), 1);
  const auto records = privacy_records(log);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["status"], "failure");
  EXPECT_EQ(records[0]["encrypted"], true);
  // The trigger's own text must reach the log, so the cause of a failure can be read there.
  EXPECT_NE(records[0]["error"].get<std::string>().find("visibility is frozen"), std::string::npos);
  // A failure is logged at error level, and just once.
  const auto errors = log.find(obs::Level::Error, "media_privacy_updated");
  EXPECT_EQ(errors.size(), 1u);
}

TEST_F(MediaEditTest, HidingAnItemDropsItsPlaybackPosition) {
  open_vault();
  const int64_t clip = ids.at("clip 2.mp4");
  const int64_t other = ids.at("clip 10.mp4");
  // Two items get a position so that a delete without a proper item condition would show up on the
  // second one.
  for (const int64_t item : {clip, other}) {
    ASSERT_TRUE(db_->with_connection(
        [&](sqlite::Connection& c) { return upsert_playback_position(c, item, 60'000, 90'000, 1); }));
  }
  // A privacy call that leaves the item visible keeps the position: the removal depends on hiding
  // and not on the call itself.
  ASSERT_TRUE(call(update_media_privacy_body, "update_media_privacy",
                   {{"id", clip}, {"isHidden", false}, {"isEncrypted", false}}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM playback_positions WHERE asset_id = " + std::to_string(clip)), 1);
  ASSERT_TRUE(call(update_media_privacy_body, "update_media_privacy",
                   {{"id", clip}, {"isHidden", true}, {"isEncrypted", false}}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM playback_positions WHERE asset_id = " + std::to_string(clip)), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM playback_positions WHERE asset_id = " + std::to_string(other)), 1);
}

// ---- Manual items -------------------------------------------------------------------------

TEST_F(MediaEditTest, ManualItems) {
  open_vault();  // a manual item stays public while a vault is open
  struct Case {
    Json args;
    std::string error;  // empty: accepted
    // The defaults let a refused case list just its arguments and the expected error.
    std::string title = {};
    std::string description = {};
    int64_t file_type = 0;
  };
  // The accepted cases cover both ends of the type range, 0 and 4, and the refused ones the values
  // next to them, -1 and 5. Name and description are trimmed like any edit, so a description of
  // blanks is stored as NULL.
  const Case cases[] = {
      {{{"title", "  Film night "}, {"fileType", 2}, {"description", " seen at the cinema\n"}}, "", "Film night",
       "seen at the cinema", 2},
      {{{"title", "Radio play"}, {"fileType", 4}, {"description", "   "}}, "", "Radio play", "<null>", 4},
      {{{"title", "Unknown kind"}, {"fileType", 0}, {"description", nullptr}}, "", "Unknown kind", "<null>", 0},
      {{{"title", "Bad kind"}, {"fileType", 5}}, "unknown media type"},
      {{{"title", "Bad kind"}, {"fileType", -1}}, "unknown media type"},
      {{{"title", " \u3000 "}, {"fileType", 5}}, "a manual item needs a name"},  // the name is checked first
      {{{"title", ""}, {"fileType", 1}}, "a manual item needs a name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const int64_t assets_before = scalar("SELECT COUNT(*) FROM assets");
    auto out = call(create_manual_media_body, "create_manual_media", c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().value()["code"], "INVALID_PARAM");
      EXPECT_EQ(out.error().value()["message"], c.error);
      // A refused item must not leave a row behind, so the count is compared with the one taken
      // before the call.
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM assets"), assets_before);
      continue;
    }
    ASSERT_TRUE(out) << out.error().value().dump();
    const std::string item = std::to_string((*out)["id"].get<int64_t>());
    EXPECT_EQ((*out)["title"], c.title);
    EXPECT_EQ((*out)["rating"], 0);
    EXPECT_EQ((*out)["isHidden"], false);
    // A manual item has a format row but no copy, and it is the copy that would make it count as
    // having a file.
    EXPECT_EQ((*out)["hasFile"], false);
    EXPECT_EQ((*out)["type"], c.file_type);
    // The text helper gives "<null>" for NULL, the form used in the case table.
    EXPECT_EQ(text("SELECT description FROM assets WHERE id = " + item), c.description);
    // The three columns are read as one string: a scope tag of 16 zero bytes gives 32 zeros in
    // hex, followed by "visible" and "default".
    EXPECT_EQ(text("SELECT hex(scope_tag) || visibility || library_id FROM assets WHERE id = " + item),
              std::string(32, '0') + "visibledefault");
    // One placeholder: an alternate of the type, no content, no file name, no copy; the primary.
    EXPECT_EQ(text("SELECT group_concat(r.role || '|' || r.file_type || '|' || COALESCE(r.content_id, '-') || '|' || "
                   "COALESCE(r.file_name, '-') || '|' || (r.id = a.master_resource_id) || '|' || hex(r.scope_tag)) "
                   "FROM asset_resources r JOIN assets a ON a.id = r.asset_id WHERE a.id = " + item),
              "1|" + std::to_string(c.file_type) + "|-|-|1|" + std::string(32, '0'));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM locations l JOIN asset_resources r ON r.id = l.resource_id WHERE "
                     "r.asset_id = " + item),
              0);
    // Listed in the open library.
    auto listed = list_medias(*db_, runtime_, nullptr, inputs(), SortField::Imported, SortDirection::Desc, 0, 100);
    ASSERT_TRUE(listed);
    EXPECT_NE(std::find(ids_of(*listed).begin(), ids_of(*listed).end(), std::stoll(item)), ids_of(*listed).end());
  }
  // A type given as a name is refused before anything else.
  auto named = call(create_manual_media_body, "create_manual_media", {{"title", "X"}, {"fileType", "video"}});
  // The argument check answers with a plain string, while errors from the service are objects with
  // a code and a message.
  ASSERT_FALSE(named);
  EXPECT_TRUE(named.error().value().is_string());
}

TEST_F(MediaEditTest, ManualItemFailingMidwayLeavesNoRow) {
  // Blocks the update of the description and not the insert of the item, so the failure arrives
  // when rows for the item have already been written.
  exec("CREATE TRIGGER fail_description BEFORE UPDATE OF description ON assets BEGIN SELECT RAISE(ABORT, 'no "
       "descriptions today'); END");
  // Three counts in one string: items, formats and change log entries. A rollback that missed one
  // of the tables would change it.
  const std::string counts = "SELECT (SELECT COUNT(*) FROM assets) || '|' || (SELECT COUNT(*) FROM asset_resources) || "
                             "'|' || (SELECT COUNT(*) FROM change_log)";
  const std::string before = text(counts);
  auto out = call(create_manual_media_body, "create_manual_media",
                  {{"title", "Doomed"}, {"fileType", 2}, {"description", "never stored"}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().value()["code"], "DATABASE_ERROR");
  EXPECT_NE(out.error().value()["message"].get<std::string>().find("no descriptions today"), std::string::npos);
  // Equal counts mean that the item, its placeholder format and their log entries were all undone
  // together.
  EXPECT_EQ(text(counts), before);
  // Without a description the same item is created.
  EXPECT_TRUE(call(create_manual_media_body, "create_manual_media", {{"title", "Doomed"}, {"fileType", 2}}));
}

TEST_F(MediaEditTest, TrashedMediaList) {
  const int64_t photo = ids.at("photo.jpg");
  // Three more items join the one the standard library already has in the trash: a public one, a
  // hidden one and a vault one.
  exec("UPDATE assets SET trashed_at_ms = 9500 WHERE id IN (" + std::to_string(photo) + ", " + id("hidden.png") + ", " +
       id("vault.mov") + ")");
  struct Case {
    VaultFilter vault;
    bool show_protected;
    std::vector<int64_t> expected;
  };
  // Order counts, as whole vectors are compared. Leaving out protected items drops hidden.png from
  // the first list, and the vault filter adds vault.mov, which a public-only filter leaves out
  // even when protected items are shown.
  const Case cases[] = {
      {VaultFilter::public_only(), true, {ids.at("trashed.jpg"), ids.at("hidden.png"), photo}},
      {VaultFilter::public_only(), false, {ids.at("trashed.jpg"), photo}},
      {VaultFilter::public_and_vault(vault_tag_), true,
       {ids.at("trashed.jpg"), ids.at("vault.mov"), ids.at("hidden.png"), photo}},
  };
  for (const auto& c : cases) {
    auto items = list_trashed_media(*db_, c.vault, "default", c.show_protected);
    ASSERT_TRUE(items) << items.error().message;
    EXPECT_EQ(ids_of(*items), c.expected);
  }
  // The same trash seen from another library is an empty list and not an error.
  auto other_library = list_trashed_media(*db_, VaultFilter::public_only(), "other", true);
  ASSERT_TRUE(other_library);
  EXPECT_TRUE(other_library->empty());
}

TEST(MediaEditCommands, AreRegisteredWithTheDispatcher) {
  // An empty registry is enough, because the bodies are looked up here and not run.
  commands::Dispatcher dispatcher(std::make_shared<app::StateRegistry>());
  register_identity_commands(dispatcher);
  register_media_edit_commands(dispatcher);
  register_playback_commands(dispatcher);
  // Registration ignores the result of each register_body call, so a command that was not taken up
  // would go unnoticed there and is caught here by name.
  for (const char* name : {"media_identity_get_strategy", "media_identity_set_strategy", "update_media_resource_title",
                           "update_media_resource_rating", "update_media_privacy", "create_manual_media",
                           "rename_media", "update_media_description", "update_media_rating", "save_playback_position",
                           "get_playback_position", "clear_playback_position"}) {
    EXPECT_TRUE(dispatcher.has_body(name)) << name;
  }
}

}  // namespace
}  // namespace kz::media_lib::test
