/*
 * Runs the tag workflows against a fixture library and checks three things: the answers, the rows
 * left behind and the records logged. Most tests seed items with add_item, call the service
 * functions directly and read the tag tables back with SQL; the last one drives the same functions
 * as commands with JSON arguments. Steps inside a test share one database, so later expectations
 * often rest on tags, links or entries left by earlier steps, and moving a step can change the
 * counts after it.
 */
#include "media_lib/tags/tag_service.hpp"

#include <algorithm>
#include <future>
#include <map>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "app_state/active_session.hpp"
#include "media_lib/collections/collections_commands.hpp"
#include "media_lib/media/media_commands.hpp"
#include "media_lib/tags/tags_commands.hpp"
#include "e2e-core/session.hpp"
#include "ipc/command_table.hpp"
#include "media_lib/collections/collection_service.hpp"
#include "media_lib/media/media_test_fixture.hpp"
#include "test-support/log_capture.hpp"

namespace kz::media_lib::test {
namespace {

using Json = nlohmann::ordered_json;

// tags_of, logged_since and last_seq query the tables themselves, so their findings do not rest on
// the service under test. A change-log position taken before a call and compared after it tells
// which tables the call wrote to.
class TagServiceTest : public MediaLibraryFixture {
 protected:
  // The canonical names of the item's live tags, sorted.
  std::set<std::string> tags_of(int64_t item) {
    auto r = db_->with_connection([&](sqlite::Connection& c) -> sqlite::Result<std::set<std::string>> {
      // Both the link and the canonical name must be live: a removed link keeps its row with
      // deleted_hlc set, and without these conditions it would still count as a tag.
      auto stmt = c.prepare(
          "SELECT tn.name FROM asset_tags at JOIN tag_names tn ON tn.tag_id = at.tag_id AND tn.is_canonical = 1 AND "
          "tn.deleted_hlc IS NULL WHERE at.asset_id = ? AND at.deleted_hlc IS NULL");
      if (!stmt) return std::unexpected(stmt.error());
      (void)stmt->bind(1, item);
      std::set<std::string> out;
      while (*stmt->step()) out.insert(stmt->column_string(0));
      return out;
    });
    EXPECT_TRUE(r);
    return r.value_or(std::set<std::string>{});
  }
  // Change-log entries written since `seq`, per table.
  std::map<std::string, int64_t> logged_since(int64_t seq) {
    std::map<std::string, int64_t> out;
    for (const char* t : {"tags", "tag_names", "asset_tags"}) {
      const int64_t n =
          scalar(fmt::format("SELECT COUNT(*) FROM change_log WHERE seq > {} AND tbl = '{}'", seq, t));
      // Tables without entries stay out of the map, so an empty expected map means the call logged
      // nothing for the three tables.
      if (n) out[t] = n;
    }
    return out;
  }
  int64_t last_seq() { return scalar("SELECT COALESCE(MAX(seq), 0) FROM change_log"); }
  // Gives strings such as "Travel:3" in the order received, so comparing the lists checks the
  // sorting as well as the counts.
  std::vector<std::string> named_counts(const std::vector<TagWithCount>& v) {
    std::vector<std::string> out;
    for (const auto& t : v) out.push_back(t.name + ":" + std::to_string(t.count));
    return out;
  }
  std::vector<std::string> facets(MediaQueryInputs in) {
    auto r = list_tag_facets(*db_, runtime_, nullptr, in);
    EXPECT_TRUE(r) << r.error().message;
    return named_counts(r.value_or(std::vector<TagWithCount>{}));
  }
};

TEST_F(TagServiceTest, UpdatingAnItemsTagsFollowsTheCleanedList) {
  // The tag and its alias exist before the first case, so the alias case logs a link and no new
  // tag.
  ensure_tag("Dog");
  ASSERT_TRUE(add_tag_alias(*db_, "Dog", "puppy"));
  struct Case {
    std::string what;
    std::vector<std::string> start;
    std::vector<std::string> request;
    std::set<std::string> tags;                 // after the call
    std::map<std::string, int64_t> logged;      // change-log entries the call leaves
  };
  // Order matters, since tags outlive the case that made them: Cat is created in the first case,
  // so later cases naming it log only links. In the last case Bird is new, which costs one tags
  // and one tag_names entry, and the two asset_tags entries are Cat's removal and Bird's link.
  const std::vector<Case> cases = {
      {"case duplicates give one tag, first form wins", {}, {"Cat", "cat ", " CAT"}, {"Cat"},
       {{"tags", 1}, {"tag_names", 1}, {"asset_tags", 1}}},
      {"reserved names are skipped", {}, {"Hidden", "travel", " ENCRYPTED "}, {"travel"},
       {{"tags", 1}, {"tag_names", 1}, {"asset_tags", 1}}},
      {"an alias picks its tag", {}, {"PUPPY"}, {"Dog"}, {{"asset_tags", 1}}},
      {"an empty list removes every link", {"Dog", "Cat"}, {}, {}, {{"asset_tags", 2}}},
      {"blanks and reserved names only remove too", {"Dog"}, {" ", "hidden"}, {}, {{"asset_tags", 1}}},
      {"the current list again changes nothing", {"Dog", "Cat"}, {"cat", "Dog"}, {"Cat", "Dog"}, {}},
      {"one removed, one added", {"Dog", "Cat"}, {"Dog", "Bird"}, {"Bird", "Dog"},
       {{"tags", 1}, {"tag_names", 1}, {"asset_tags", 2}}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const int64_t item = add_item({.name = fmt::format("item{}.mp4", i), .tags = c.start});
    // Read after add_item, so the links and tags seeded from start are not counted as the call's
    // own.
    const int64_t seq = last_seq();
    auto r = update_media_tags(*db_, item, c.request, VaultFilter::public_only());
    ASSERT_TRUE(r) << c.what << ": " << r.error().message;
    EXPECT_EQ(r->id, item) << c.what;
    EXPECT_EQ(tags_of(item), c.tags) << c.what;
    EXPECT_EQ(logged_since(seq), c.logged) << c.what;
    const auto listed = media_item_tag_list(r->tags);
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), c.tags) << c.what;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tag_names WHERE name_normalized IN ('hidden', 'encrypted')"), 0);
  EXPECT_EQ(text("SELECT name FROM tag_names WHERE name_normalized = 'cat'"), "Cat");
}

TEST_F(TagServiceTest, RemovingThenAddingRevivesTheSameLink) {
  const int64_t item = add_item({.name = "a.mp4", .tags = {"Dog"}, .vault = true});
  const auto vault = VaultFilter::public_and_vault(vault_tag_);
  // The placeholder takes the column or expression to select. The text is put together at run
  // time, so each use needs fmt::runtime to get past the compile-time format check.
  const std::string link = "SELECT {} FROM asset_tags WHERE asset_id = " + std::to_string(item);
  const std::string uuid = text(fmt::format(fmt::runtime(link), "uuid"));
  const std::string first_revision = text(fmt::format(fmt::runtime(link), "revision_hlc"));
  ASSERT_TRUE(update_media_tags(*db_, item, {}, vault));
  ASSERT_TRUE(update_media_tags(*db_, item, {"dog"}, vault));
  // Still one row: removal marks the link as deleted and adding the tag again clears the mark,
  // which keeps the uuid and gives a newer revision.
  EXPECT_EQ(scalar(fmt::format(fmt::runtime(link), "COUNT(*)")), 1);
  EXPECT_EQ(text(fmt::format(fmt::runtime(link), "uuid")), uuid);
  EXPECT_EQ(scalar(fmt::format(fmt::runtime(link), "deleted_hlc IS NULL")), 1);
  EXPECT_GT(text(fmt::format(fmt::runtime(link), "revision_hlc")), first_revision);
  // The revived link carries the vault item's scope tag.
  EXPECT_EQ(text(fmt::format(fmt::runtime(link), "hex(scope_tag)")), "5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A");
}

TEST_F(TagServiceTest, AnItemOutOfReachCreatesNothingAndLogsTheFailure) {
  testing::LogCapture logs;
  const int64_t locked = add_item({.name = "v.mp4", .vault = true});
  const int64_t gone = add_item({.name = "g.mp4"});
  exec("UPDATE assets SET deleted_hlc = revision_hlc WHERE id = " + std::to_string(gone));
  // Three ways to be out of reach: an id with no row, an item in a vault the filter leaves out,
  // and an item whose row exists but is marked deleted.
  for (int64_t id : {int64_t{999999}, locked, gone}) {
    auto r = update_media_tags(*db_, id, {"Brand New"}, VaultFilter::public_only());
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().code, app_file::ErrorCode::DatabaseError);
  }
  // None of the seeded items has tags, so a single row here would mean the name was created before
  // the item was checked and then kept.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tags"), 0);
  const auto failures = logs.find(obs::Level::Error, "\"media_tags_updated\"");
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_NE(failures[0].find("\"status\":\"failure\""), std::string::npos) << failures[0];
  EXPECT_NE(failures[0].find("\"tag_count\":1"), std::string::npos) << failures[0];

  const int64_t ok_item = add_item({.name = "ok.mp4"});
  // tag_count is the number of names in the request, not of tags kept: a, A and b log 3 although a
  // and A are one tag.
  ASSERT_TRUE(update_media_tags(*db_, ok_item, {"a", "A", "b"}, VaultFilter::public_only()));
  const auto success = logs.find(obs::Level::Info, "\"media_tags_updated\"");
  ASSERT_EQ(success.size(), 1u);
  EXPECT_NE(success[0].find("\"tag_count\":3"), std::string::npos) << success[0];
  EXPECT_NE(success[0].find("\"status\":\"success\""), std::string::npos) << success[0];
  const auto at = success[0].find("\"trace_id\":\"");
  ASSERT_NE(at, std::string::npos);
  // The key with its colon and opening quote is 12 characters, so the id starts at at + 12.
  // Finding the closing quote 32 characters further on shows the id is exactly 32 long.
  const std::string trace = success[0].substr(at + 12, 32);
  EXPECT_TRUE(std::all_of(trace.begin(), trace.end(), [](char ch) { return std::isxdigit(ch) && !std::isupper(ch); }))
      << trace;
  EXPECT_EQ(success[0].at(at + 12 + 32), '"');
}

TEST_F(TagServiceTest, AliasesRefusalsAndRoundTripThroughTheFilter) {
  const int64_t a = add_item({.name = "a.mp4", .tags = {"Dog"}});
  add_item({.name = "b.mp4", .tags = {"Cat"}});
  struct Refusal {
    std::string tag, alias, message;
  };
  // Names are compared trimmed and without regard to case, so " dog " counts as Dog itself and CAT
  // as the existing Cat, which is why b.mp4 is seeded. Each refusal must come without leaving an
  // alias row.
  for (const Refusal& c : std::vector<Refusal>{
           {" ", "pup", "tag and alias are required"},
           {"Dog", "", "tag and alias are required"},
           {"Dog", "Hidden", "system tags are reserved"},
           {"encrypted", "x", "system tags are reserved"},
           {"Dog", " dog ", "alias must differ from the tag name"},
           {"Wolf", "pup", "tag not found"},
           {"Dog", "CAT", "alias collides with an existing tag name; merge first"},
       }) {
    auto r = add_tag_alias(*db_, c.tag, c.alias);
    ASSERT_FALSE(r) << c.tag << "/" << c.alias;
    EXPECT_EQ(r.error().code, app_file::ErrorCode::InvalidParam);
    EXPECT_EQ(r.error().message, c.message);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tag_names WHERE is_canonical = 0"), 0);

  ASSERT_TRUE(add_tag_alias(*db_, "Dog", " pup "));
  EXPECT_EQ(*list_tag_aliases(*db_, "DOG"), std::vector<std::string>{"pup"});
  EXPECT_TRUE(list_tag_aliases(*db_, "nobody")->empty());
  auto in = inputs();
  // Filtering by the alias, in another case, has to find the item that carries Dog; b.mp4 with Cat
  // stays out.
  in.criteria.tags = {"PUP"};
  auto listed = list_medias(*db_, runtime_, nullptr, in, SortField::Imported, SortDirection::Desc, 0, 10);
  ASSERT_TRUE(listed);
  EXPECT_EQ(ids_of(*listed), std::vector<int64_t>{a});
  EXPECT_EQ(*remove_tag_alias(*db_, "PUP"), 1);
  EXPECT_EQ(*remove_tag_alias(*db_, "pup"), 0);
  EXPECT_EQ(*remove_tag_alias(*db_, "dog"), 0);  // a canonical name is never removed as an alias
  EXPECT_EQ(remove_tag_alias(*db_, "  ").error().message, "alias is required");
}

TEST_F(TagServiceTest, MergeRenameAndDeleteAnswerTheItemsAffected) {
  // Seven lands on s0 to s6, Beach on s0, s1 and sea.jpg, Sea on sea.jpg alone; the other five
  // items get x as a second tag. The counts answered below follow from this.
  for (int i = 0; i < 7; ++i) add_item({.name = fmt::format("s{}.jpg", i), .tags = {"Seven", i < 2 ? "Beach" : "x"}});
  add_item({.name = "sea.jpg", .tags = {"Sea", "Beach"}});
  struct Refusal {
    std::string from, to, message;
  };
  for (const Refusal& c : std::vector<Refusal>{{" ", "a", "tag is required"}, {"a", "", "tag is required"},
                                               {"Hidden", "a", "system tags are reserved"},
                                               {"a", " encrypted", "system tags are reserved"}}) {
    auto r = merge_tags(*db_, c.from, c.to);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message) << c.from << "->" << c.to;
  }
  for (const Refusal& c : std::vector<Refusal>{{" ", "a", "tag is required"},
                                               {" hidden ", "a", "system tags cannot be renamed"},
                                               {"Beach", "ENCRYPTED", "system tags are reserved"}}) {
    auto r = rename_media_tag(*db_, c.from, c.to);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message) << c.from << "->" << c.to;
  }
  EXPECT_EQ(delete_media_tag(*db_, "  ").error().message, "tag is required");
  EXPECT_EQ(delete_media_tag(*db_, "Encrypted ").error().message, "system tags cannot be deleted");

  testing::LogCapture logs;
  EXPECT_EQ(*merge_tags(*db_, "Beach", " BEACH"), 0);
  EXPECT_EQ(*merge_tags(*db_, "Nobody", "Beach"), 0);
  EXPECT_EQ(*rename_media_tag(*db_, " Beach ", "beach"), 0);  // a change of case only is not applied
  EXPECT_EQ(text("SELECT name FROM tag_names WHERE name_normalized = 'beach'"), "Beach");
  EXPECT_EQ(*merge_tags(*db_, "Sea", "Ocean"), 1);  // a free name: a rename answering the tag's items
  // Ocean exists since the merge above, so this rename joins two tags. Swapped, the two calls
  // would answer 3 and then 0, as Ocean would be free for the rename and sea.jpg would already
  // carry it.
  EXPECT_EQ(*rename_media_tag(*db_, "Beach", "Ocean"), 2);  // s0, s1 gain Ocean; sea.jpg had it
  EXPECT_EQ(*delete_media_tag(*db_, "Nobody"), 0);
  EXPECT_EQ(*delete_media_tag(*db_, " seven "), 7);
  // No condition on the name's own deleted_hlc here: links of the deleted tag must be gone even
  // when its name row is still present.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM asset_tags at JOIN tag_names tn ON tn.tag_id = at.tag_id WHERE "
                   "tn.name_normalized = 'seven' AND at.deleted_hlc IS NULL"),
            0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM asset_tags at JOIN tag_names tn ON tn.tag_id = at.tag_id AND tn.deleted_hlc "
                   "IS NULL WHERE tn.name_normalized = 'ocean' AND at.deleted_hlc IS NULL"),
            3);
  // Two renames: the case-only one that changed nothing, and Beach to Ocean. The merges, including
  // the one onto a free name, log nothing under this event.
  EXPECT_EQ(logs.find(obs::Level::Info, "\"media_tag_renamed\"").size(), 2u);
  const auto deleted = logs.find(obs::Level::Info, "\"media_tag_deleted\"");
  ASSERT_EQ(deleted.size(), 2u);
  EXPECT_NE(deleted[0].find("\"affected\":0"), std::string::npos) << deleted[0];
  EXPECT_NE(deleted[1].find("\"affected\":7"), std::string::npos) << deleted[1];
}

TEST_F(TagServiceTest, DetailsHideProtectedTagsUnlessAsked) {
  add_item({.name = "a.mp4", .tags = {"Dog", "Beach"}});
  add_item({.name = "b.mp4", .tags = {"Dog"}});
  // Private and Secret hang only on protected items, one hidden and one in a vault, so the first
  // list must leave out both tags whole.
  add_item({.name = "h.mp4", .tags = {"Private"}, .hidden = true});
  add_item({.name = "v.mp4", .tags = {"Secret"}, .vault = true});
  ASSERT_TRUE(add_tag_alias(*db_, "Dog", "pup"));
  ASSERT_TRUE(add_tag_alias(*db_, "Dog", "hound"));
  ASSERT_TRUE(add_tag_alias(*db_, "Private", "mine"));
  auto hidden = list_tag_details(*db_, false, VaultFilter::public_only());
  ASSERT_TRUE(hidden);
  // Comparing the whole text fixes the key order and shows hound before pup, although pup was
  // added first. The ids are taken from the answer because the database assigns them.
  EXPECT_EQ(tag_detail_json(*hidden).dump(),
            fmt::format(R"([{{"id":{},"name":"Dog","count":2,"aliases":["hound","pup"]}},)"
                        R"({{"id":{},"name":"Beach","count":1,"aliases":[]}}])",
                        (*hidden)[0].id, (*hidden)[1].id));
  auto shown = list_tag_details(*db_, true, VaultFilter::public_and_vault(vault_tag_));
  ASSERT_TRUE(shown);
  std::vector<std::string> names;
  for (const auto& d : *shown) names.push_back(d.name + ":" + std::to_string(d.count) + ":" + std::to_string(d.aliases.size()));
  EXPECT_EQ(names, (std::vector<std::string>{"Dog:2:2", "Beach:1:0", "Private:1:1", "Secret:1:0"}));
}

TEST_F(TagServiceTest, FacetsCountTheSelection) {
  const int64_t a = add_item({.name = "a.mp4", .file_type = 2, .tags = {"Travel", "Beach"}});
  const int64_t b = add_item({.name = "b.jpg", .file_type = 1, .tags = {"Travel"}});
  const int64_t h = add_item({.name = "h.jpg", .file_type = 1, .tags = {"Travel", "Private"}, .hidden = true});
  const int64_t v = add_item({.name = "v.mp4", .tags = {"Secret"}, .vault = true});
  const int64_t t = add_item({.name = "t.mp4", .tags = {"Travel"}});
  // t.mp4 carries Travel too, but a trashed item is not in the selection and must not raise the
  // count.
  exec("UPDATE assets SET trashed_at_ms = 1 WHERE id = " + std::to_string(t));
  (void)h;

  auto in = inputs();
  // Travel is on a, b and h, which makes 3. The vault's Secret is missing because these inputs do
  // not open that vault.
  EXPECT_EQ(facets(in), (std::vector<std::string>{"Travel:3", "Beach:1", "Private:1"}));
  in.show_protected_items = false;
  EXPECT_EQ(facets(in), (std::vector<std::string>{"Travel:2", "Beach:1"}));
  in.show_protected_items = true;
  in.vault = VaultFilter::public_and_vault(vault_tag_);
  EXPECT_EQ(facets(in), (std::vector<std::string>{"Travel:3", "Beach:1", "Private:1", "Secret:1"}));
  in = inputs();
  in.criteria.file_type = 2;
  EXPECT_EQ(facets(in), (std::vector<std::string>{"Beach:1", "Travel:1"}));
  in = inputs();
  in.criteria.tags = {"beach"};  // the filter's own tag shows with the selection's count
  EXPECT_EQ(facets(in), (std::vector<std::string>{"Beach:1", "Travel:1"}));
  in = inputs();
  in.criteria.semantic = SemanticQuery{std::string("sea")};
  auto not_ready = list_tag_facets(*db_, runtime_, nullptr, in);
  ASSERT_FALSE(not_ready);
  EXPECT_EQ(not_ready.error().reason, "semantic_not_ready");

  // Inside a collection entries count: an item held twice counts twice; a locked vault's
  // entry does not count.
  auto col = create_collection(*db_, "default", "Trip");
  ASSERT_TRUE(col);
  // v goes into the collection although its vault is locked for the query below. The entries are
  // a, b, v and a again: Travel counts a twice and b once, giving 3, and Beach counts a twice,
  // giving 2.
  const std::vector<int64_t> first{a, b, v};
  const std::vector<int64_t> again{a};
  ASSERT_TRUE(add_to_collection(*db_, "default", col->id, first));
  ASSERT_TRUE(add_to_collection(*db_, "default", col->id, again));
  in = inputs();
  in.collection_id = col->id;
  EXPECT_EQ(facets(in), (std::vector<std::string>{"Travel:3", "Beach:2"}));
  in.collection_id = col->id + 1000;  // not a collection of the library: nothing is selected
  EXPECT_TRUE(facets(in).empty());
}

TEST_F(TagServiceTest, CommandsAnswerThroughTheirBodies) {
  auto states = std::make_shared<app::StateRegistry>();
  states->manage(db_);
  states->manage(std::make_shared<ActiveLibrary>("default"));
  states->manage(std::make_shared<SemanticSearch>());  // no model loaded
  states->manage(std::make_shared<e2e_core::SessionStore>());
  states->manage(std::make_shared<app::ActiveSessionSlot>());
  commands::Dispatcher dispatcher(states);
  register_tag_commands(dispatcher);
  register_collection_commands(dispatcher);
  register_media_list_commands(dispatcher);
  // register_tag_commands discards the result of each registration, so a tag command that got no
  // body is noticed here.
  for (const char* name : {"update_media_tags", "add_tag_alias", "remove_tag_alias", "list_tag_aliases", "merge_tags",
                           "list_tag_details", "list_tag_facets", "rename_media_tag", "delete_media_tag",
                           "list_media_tags", "list_collections", "create_collection", "rename_collection",
                           "delete_collection", "add_to_collection", "remove_collection_entries",
                           "move_collection_entries"}) {
    EXPECT_TRUE(dispatcher.has_body(name)) << name;
  }
  const int64_t item = add_item({.name = "a.mp4"});
  // Blocks until the resolver delivers the answer, whichever thread that happens on, so the
  // promise on this stack frame is still there when the lambda uses it. A command that never
  // answers would hang the test.
  auto call = [&](std::string name, Json args) {
    std::promise<commands::Answer> answered;
    auto future = answered.get_future();
    dispatcher.dispatch({std::move(name), std::move(args),
                         commands::Resolver([&](commands::Answer a) { answered.set_value(std::move(a)); })});
    return future.get();
  };
  auto updated = call("update_media_tags", Json{{"id", item}, {"tags", {"Sun", "Sea"}}});
  ASSERT_TRUE(updated.ok) << updated.json;
  EXPECT_EQ(Json::parse(updated.json)["id"], item);
  EXPECT_EQ(call("add_tag_alias", Json{{"tag", "Sun"}, {"alias", "sol"}}).json, "null");
  EXPECT_EQ(call("list_tag_aliases", Json{{"tag", "sun"}}).json, R"(["sol"])");
  // Missing, null and empty criteria all mean no filter, so each gives the facets of the item's
  // two tags, Sun and Sea.
  for (const Json& args : {Json::object(), Json{{"criteria", nullptr}}, Json{{"criteria", Json::object()}}}) {
    const auto facets = call("list_tag_facets", args);
    ASSERT_TRUE(facets.ok) << args.dump() << " " << facets.json;
    EXPECT_EQ(Json::parse(facets.json).size(), 2u) << args.dump();
  }
  const auto bad = call("add_tag_alias", Json{{"tag", "Sun"}, {"alias", "hidden"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.json, R"({"code":"INVALID_PARAM","message":"system tags are reserved"})");
  EXPECT_EQ(call("merge_tags", Json{{"fromTag", "Sea"}, {"toTag", "Sun"}}).json, "0");  // the item carries Sun already
  EXPECT_EQ(call("rename_media_tag", Json{{"fromTag", "Sun"}, {"toTag", "Star"}}).json, "1");
  EXPECT_EQ(call("remove_tag_alias", Json{{"alias", "sol"}}).json, "1");  // the renamed tag kept its alias
  const auto details = Json::parse(call("list_tag_details", Json::object()).json);
  // Sea went into Sun and Sun became Star, so a single tag is left.
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0]["name"], "Star");
  EXPECT_EQ(call("delete_media_tag", Json{{"tag", "star"}}).json, "1");
}

}  // namespace
}  // namespace kz::media_lib::test
