/*
 * Exercises the collection workflows against the fixture's database, partly by direct service
 * calls and partly through the dispatcher, where the exact JSON answer is compared. The fixture
 * registers the shared states and the command bodies, and `call` turns the resolver callback into
 * a returned answer. Direct SQL prepares states such as trashed or foreign items and checks what
 * was really stored. The last test runs creations from several threads to check that name check
 * and insertion act as one step.
 */
#include "media_lib/collections/collection_service.hpp"

#include <future>
#include <latch>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "app_state/active_session.hpp"
#include "media_lib/collections/collections_commands.hpp"
#include "e2e-core/session.hpp"
#include "media_lib/media/media_test_fixture.hpp"

namespace kz::media_lib::test {
namespace {

using Json = nlohmann::ordered_json;

// Adds a dispatcher with the collection commands to the media library fixture, with "default" as
// the open library.
class CollectionServiceTest : public MediaLibraryFixture {
 protected:
  void SetUp() override {
    // The base set-up runs first because `db_` belongs to it and is registered right after. The
    // command bodies fetch the database and the open library from this registry, and listing hands
    // the whole registry to vault_filter.
    MediaLibraryFixture::SetUp();
    states_->manage(db_);
    states_->manage(active_);
    states_->manage(std::make_shared<e2e_core::SessionStore>());
    states_->manage(std::make_shared<app::ActiveSessionSlot>());
    register_collection_commands(dispatcher_);
  }
  commands::Answer call(std::string name, Json args) {
    // Makes the dispatch synchronous. The resolver captures `answered` by reference, which is
    // sound because get() keeps this frame alive until the answer is set; a command that never
    // resolves would block the test here.
    std::promise<commands::Answer> answered;
    auto future = answered.get_future();
    dispatcher_.dispatch({std::move(name), std::move(args),
                          commands::Resolver([&](commands::Answer a) { answered.set_value(std::move(a)); })});
    return future.get();
  }
  static std::string refusal(std::string_view message) {
    // Doubled braces are fmt's escape for literal ones. The message is inserted without JSON
    // escaping, so it must hold no quotes or backslashes.
    return fmt::format(R"({{"code":"INVALID_PARAM","message":"{}"}})", message);
  }

  // Kept as a member besides being registered, so a test can switch the open library under the
  // running dispatcher.
  std::shared_ptr<ActiveLibrary> active_ = std::make_shared<ActiveLibrary>("default");
  std::shared_ptr<app::StateRegistry> states_ = std::make_shared<app::StateRegistry>();
  // Must stay below `states_`: members are initialised in declaration order and the dispatcher is
  // built from that pointer.
  commands::Dispatcher dispatcher_{states_};
};

TEST_F(CollectionServiceTest, NamesClashWithinALibraryOnly) {
  const auto trips = create_collection(*db_, "default", "Trips");
  ASSERT_TRUE(trips);
  EXPECT_EQ(trips->name, "Trips");
  EXPECT_EQ(trips->count, 0);
  // Differs from "Trips" in case and outer spaces, and still clashes.
  EXPECT_EQ(create_collection(*db_, "default", "  trips ").error().message,
            "A collection with this name already exists.");
  ASSERT_TRUE(create_collection(*db_, "elsewhere", "Trips"));
  const auto other = create_collection(*db_, "default", "Walks");
  ASSERT_TRUE(other);
  // The clash is with `trips`, a different collection, so ignoring case works against the caller
  // here; the next rename succeeds because it hits its own row.
  EXPECT_EQ(rename_collection(*db_, "default", other->id, "TRIPS").error().message,
            "A collection with this name already exists.");
  ASSERT_TRUE(rename_collection(*db_, "default", trips->id, " TRIPS "));  // its own name, other case
  // Reads the stored text to show that the new case was written and the spaces were dropped.
  EXPECT_EQ(text(fmt::format("SELECT name FROM collections WHERE id = {}", trips->id)), "TRIPS");
  EXPECT_EQ(rename_collection(*db_, "default", other->id, " ").error().message, "A collection needs a name.");
  EXPECT_EQ(create_collection(*db_, "default", std::string(201, 'x')).error().message, "That name is too long.");
}

// Covers three ways to be missing: deleted, owned by another library, and an id this test never
// created. All must give the same refusal, so a caller cannot tell them apart.
TEST_F(CollectionServiceTest, EveryCommandRefusesAMissingCollection) {
  const int64_t item = add_item({.name = "a.mp4"});
  const int64_t deleted = create_collection(*db_, "default", "Gone")->id;
  ASSERT_TRUE(delete_collection(*db_, "default", deleted));
  const int64_t foreign = create_collection(*db_, "elsewhere", "Theirs")->id;
  for (int64_t id : {deleted, foreign, int64_t{987654}}) {
    // Every id list here is non-empty, so each command gets as far as the collection look-up;
    // entry 1 need not exist, as the refusal comes first.
    for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
             {"rename_collection", Json{{"collectionId", id}, {"name", "New"}}},
             {"delete_collection", Json{{"collectionId", id}}},
             {"add_to_collection", Json{{"collectionId", id}, {"assetIds", {item}}}},
             {"remove_collection_entries", Json{{"collectionId", id}, {"entryIds", {1}}}},
             {"move_collection_entries", Json{{"collectionId", id}, {"entryIds", {1}}}},
         }) {
      const auto a = call(command, args);
      EXPECT_FALSE(a.ok) << command;
      EXPECT_EQ(a.json, refusal("This collection no longer exists.")) << command << " " << id;
    }
    // An empty move answers at once; an empty add is refused before the look-up.
    EXPECT_EQ(call("move_collection_entries", Json{{"collectionId", id}, {"entryIds", Json::array()}}).json, "null");
    EXPECT_EQ(call("add_to_collection", Json{{"collectionId", id}, {"assetIds", Json::array()}}).json,
              refusal("Nothing to add."));
  }
  // The refused additions used a valid item, so a row here would mean that something was written
  // before the refusal.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM collection_items"), 0);
  EXPECT_EQ(call("create_collection", Json{{"name", "  "}}).json, refusal("A collection needs a name."));
}

TEST_F(CollectionServiceTest, AddingKeepsOrderCountsDuplicatesAndDropsWhatMayNotJoin) {
  const int64_t seven = add_item({.name = "7.mp4"});
  const int64_t nine = add_item({.name = "9.mp4"});
  const int64_t hidden = add_item({.name = "h.mp4", .hidden = true});
  const int64_t vault = add_item({.name = "v.mp4", .vault = true});
  const int64_t trashed = add_item({.name = "t.mp4"});
  const int64_t foreign = add_item({.name = "f.mp4"});
  // Set by SQL after normal creation, so these two differ from a joinable item in a single column
  // each.
  exec("UPDATE assets SET trashed_at_ms = 1 WHERE id = " + std::to_string(trashed));
  exec("UPDATE assets SET library_id = 'elsewhere' WHERE id = " + std::to_string(foreign));
  const int64_t col = create_collection(*db_, "default", "Mix")->id;
  // Puts `seven` in beforehand, so adding it again below counts as a duplicate.
  ASSERT_TRUE(add_to_collection(*db_, "default", col, std::vector<int64_t>{seven}));

  // A trashed item, an item of another library and an unknown id: none may join, and the answer is
  // an empty success.
  const auto none = call("add_to_collection", Json{{"collectionId", col}, {"assetIds", {trashed, foreign, 424242}}});
  EXPECT_EQ(none.json, R"({"entryIds":[],"duplicates":0})");
  // The repeated `seven` shrinks to one, leaving seven and nine. Seven is already in the
  // collection, so duplicates is 1, yet it gets a second entry: two entry ids come back.
  const auto added = call("add_to_collection", Json{{"collectionId", col}, {"assetIds", {seven, seven, nine}}});
  ASSERT_TRUE(added.ok) << added.json;
  const Json j = Json::parse(added.json);
  EXPECT_EQ(j["duplicates"], 1);
  ASSERT_EQ(j["entryIds"].size(), 2u);
  // The entry ids follow the order of the request, first seven and then nine.
  EXPECT_EQ(scalar(fmt::format("SELECT asset_id FROM collection_items WHERE id = {}", j["entryIds"][0].get<int64_t>())),
            seven);
  EXPECT_EQ(scalar(fmt::format("SELECT asset_id FROM collection_items WHERE id = {}", j["entryIds"][1].get<int64_t>())),
            nine);
  ASSERT_TRUE(call("add_to_collection", Json{{"collectionId", col}, {"assetIds", {hidden, vault}}}).ok);

  // Listing without the flag counts hidden items and the open vault's items.
  auto view = std::make_shared<VaultSessionView>();
  // Stands in for an open vault session. The tag callback ignores the key it is given and returns
  // the fixture's vault tag, the scope of the vault item.
  view->active_session_id = [] { return std::optional<std::string>("s"); };
  view->session_key = [](std::string_view) { return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>(32, 1)); };
  view->scope_tag_for_key = [this](std::span<const uint8_t>) { return std::optional<ScopeTag>(vault_tag_); };
  // No session view is registered yet, so of the five entries (seven twice, nine, hidden, vault)
  // the vault one is left out: 4.
  EXPECT_EQ(call("list_collections", Json::object()).json, fmt::format(R"([{{"id":{},"name":"Mix","count":4}}])", col));
  states_->manage(view);
  // With the view registered the vault entry counts as well, giving 5. Turning protected items off
  // drops both the hidden and the vault entry, giving 3.
  EXPECT_EQ(call("list_collections", Json::object()).json, fmt::format(R"([{{"id":{},"name":"Mix","count":5}}])", col));
  EXPECT_EQ(call("list_collections", Json{{"showProtectedItems", false}}).json,
            fmt::format(R"([{{"id":{},"name":"Mix","count":3}}])", col));
}

TEST_F(CollectionServiceTest, CommandsRoundTrip) {
  const int64_t a = add_item({.name = "a.mp4"});
  const int64_t b = add_item({.name = "b.mp4"});
  const auto created = call("create_collection", Json{{"name", " Road "}});
  ASSERT_TRUE(created.ok) << created.json;
  const int64_t col = Json::parse(created.json)["id"];
  EXPECT_EQ(created.json, fmt::format(R"({{"id":{},"name":"Road","count":0}})", col));
  // These are ids of entries, not of assets; moving and removing work on entries, since one asset
  // can have several.
  const Json entries = Json::parse(call("add_to_collection", Json{{"collectionId", col}, {"assetIds", {a, b}}}).json)["entryIds"];
  // Puts b's entry in front of a's, turning a, b into b, a.
  EXPECT_EQ(call("move_collection_entries",
                 Json{{"collectionId", col}, {"entryIds", {entries[1]}}, {"beforeEntryId", entries[0]}})
                .json,
            "null");
  // The inner query sorts by position with uuid as tie-breaker, and group_concat joins the sorted
  // rows.
  EXPECT_EQ(text(fmt::format("SELECT group_concat(asset_id) FROM (SELECT asset_id FROM collection_items WHERE "
                             "collection_id = {} ORDER BY position, uuid)",
                             col)),
            fmt::format("{},{}", b, a));
  EXPECT_EQ(call("rename_collection", Json{{"collectionId", col}, {"name", "Street"}}).json, "null");
  // Removes a's entry; the answer is the number removed, and the listing below counts the one
  // left.
  EXPECT_EQ(call("remove_collection_entries", Json{{"collectionId", col}, {"entryIds", {entries[0]}}}).json, "1");
  EXPECT_EQ(call("list_collections", Json::object()).json, fmt::format(R"([{{"id":{},"name":"Street","count":1}}])", col));
  EXPECT_EQ(call("delete_collection", Json{{"collectionId", col}}).json, "null");
  EXPECT_EQ(call("list_collections", Json::object()).json, "[]");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM assets WHERE deleted_hlc IS NULL"), 2);  // the items stay
  // Switching the library hides the other library's collections.
  ASSERT_TRUE(call("create_collection", Json{{"name", "Mine"}}).ok);
  // The registry holds the same object, so the next command already sees the other library.
  active_->set("elsewhere");
  EXPECT_EQ(call("list_collections", Json::object()).json, "[]");
}

TEST_F(CollectionServiceTest, ConcurrentCreationsOfOneNameLeaveOneCollection) {
  constexpr int kTasks = 8;
  // Holds every thread until all eight have arrived, so the creations really compete.
  std::latch start(kTasks);
  std::vector<std::string> outcomes(kTasks);
  std::vector<std::thread> threads;
  for (int i = 0; i < kTasks; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Odd threads use "Summer" and even ones " SUMMER ", which are the same name once trimmed
      // and compared without case.
      auto r = create_collection(*db_, "default", i % 2 ? "Summer" : " SUMMER ");
      // Each thread writes its own element of a vector that is already full-sized, so no lock is
      // needed; the results are read after the joins.
      outcomes[i] = r ? "created" : r.error().message;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "created"), 1);
  // The seven losers must get the name refusal, so waiting for the write lock may not surface as a
  // database error.
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "A collection with this name already exists."), kTasks - 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM collections WHERE deleted_hlc IS NULL"), 1);
}

}  // namespace
}  // namespace kz::media_lib::test
