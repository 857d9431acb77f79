/*
 * Checks media criteria from their JSON form through to the rows and SQL they produce. The first
 * tests need no database: they parse criteria and compare state and tag words. The fixture tests
 * seed a standard library, and their shared helper runs the same criteria through the list, the
 * count and the capture histogram, so the three cannot drift apart unnoticed. The last test looks
 * at the generated SQL and its bound values directly.
 */
#include "media_lib/media/media_filter.hpp"

#include <nlohmann/json.hpp>

#include "media_lib/media/media_test_fixture.hpp"
#include "media_lib/sync/revision.hpp"

namespace kz::media_lib::test {
namespace {

using Json = nlohmann::ordered_json;

TEST(MediaCriteriaJson, ReadsObjectsArraysAndRefusesBadTypes) {
  // A null scalar reads as absent and an unknown key is ignored. `similarTo` fills the query
  // variant with its integer alternative, hence the `std::get<int64_t>` below.
  auto c = media_criteria_from_json(Json::parse(R"({"keywords":["a"],"fileType":2,"capturedFromMs":null,
                                                   "semantic":{"similarTo":7},"unknown":1})"));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->keywords, std::vector<std::string>{"a"});
  EXPECT_EQ(c->file_type, 2);
  EXPECT_FALSE(c->captured_from_ms);
  ASSERT_TRUE(c->semantic);
  EXPECT_EQ(std::get<int64_t>(c->semantic->query), 7);

  // In the positional form the place decides the field: index 1 is tags and index 3 is states. The
  // array ends after states and is still accepted.
  auto positional = media_criteria_from_json(Json::parse(R"([["k"], ["t"], [], ["hidden"]])"));
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->tags, std::vector<std::string>{"t"});
  EXPECT_EQ(positional->states, std::vector<std::string>{"hidden"});

  // 4294967296 is 2^32, which narrowing to 32 bits would turn into 0, so it has to be refused
  // instead of wrapped. An empty semantic object is refused too, as it holds nothing to search by.
  for (const char* bad : {R"({"keywords":"a"})", R"({"tags":[1]})", R"({"fileType":"2"})", R"({"semantic":{}})",
                          R"("text")", R"({"fileType":4294967296})"}) {
    EXPECT_FALSE(media_criteria_from_json(Json::parse(bad))) << bad;
  }
  // Two levels are checked: the outer result says that reading succeeded, the inner one that no
  // criteria were given.
  auto absent = deserialize_media_criteria(Json::parse(R"({"criteria":null})"));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

// A list left out is empty, but a list sent as null is not a list: each of the five is refused
// by name, in the object form and in the positional form.
TEST(MediaCriteriaJson, NullListsAreRefusedWhileAbsentListsAreEmpty) {
  for (const char* key : {"keywords", "tags", "excludeTags", "states", "excludeStates"}) {
    Json object = Json::object();
    object[key] = nullptr;
    auto c = media_criteria_from_json(object);
    ASSERT_FALSE(c) << key;
    EXPECT_EQ(c.error(), std::string(key) + " must be an array of strings");
  }
  // The null sits at index 1, yet the error names the field and not the position.
  auto positional = media_criteria_from_json(Json::parse(R"([["k"], null])"));
  ASSERT_FALSE(positional);
  EXPECT_EQ(positional.error(), "tags must be an array of strings");

  // Null is accepted for the scalars and for `semantic`, unlike for the lists.
  auto empty = media_criteria_from_json(Json::parse(R"({"fileType":null,"capturedToMs":null,"semantic":null})"));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->keywords.empty() && empty->tags.empty() && empty->exclude_states.empty());
  EXPECT_FALSE(empty->file_type || empty->captured_to_ms || empty->semantic);
}

TEST(MediaCriteriaWords, StatesAndProtectedNames) {
  EXPECT_EQ(parse_media_state(" OFFLINE "), MediaState::Offline);
  EXPECT_EQ(parse_media_state("single-copy"), MediaState::SingleCopy);
  EXPECT_FALSE(parse_media_state("lost"));
  EXPECT_TRUE(is_protected_state("Hidden"));
  // This check ignores case but does not trim, whereas parsing a state and the system tag check do
  // both.
  EXPECT_FALSE(is_protected_state(" hidden"));
  EXPECT_TRUE(is_system_tag_name(" ENCRYPTED "));
  // Lowercasing must reach beyond ASCII, or "É" would stay as it is.
  EXPECT_EQ(normalize_tag_name("  Été "), "été");
  auto wanted = exclude_offline_state({}, false);
  EXPECT_EQ(wanted.exclude_states, std::vector<std::string>{"offline"});
  EXPECT_TRUE(exclude_offline_state({}, true).exclude_states.empty());
}

class MediaCriteriaTest : public MediaLibraryFixture {
 protected:
  void SetUp() override {
    MediaLibraryFixture::SetUp();
    build_standard_library();
    // An alias of "Travel".
    const int64_t travel = ensure_tag("Travel");
    // The revision columns are copied from the tag's own row. `name_normalized` is 'trip', the
    // word the alias case in the table searches for.
    exec("INSERT INTO tag_names (uuid, tag_id, name, name_normalized, is_canonical, revision_hlc, revision_actor_id, "
         "created_at_ms, updated_at_ms) SELECT 'alias-1', " +
         std::to_string(travel) + ", 'Trip', 'trip', 0, revision_hlc, revision_actor_id, 1, 1 FROM tags WHERE id = " +
         std::to_string(travel));
  }

  // Returns the ids in ascending import order. The comparison with the count holds only while all
  // matches fit in the single page requested, so the seeded library has to stay small.
  std::vector<int64_t> list(const std::string& criteria_json, bool deleted_only = false) {
    MediaQueryInputs in = inputs();
    auto c = media_criteria_from_json(Json::parse(criteria_json));
    EXPECT_TRUE(c) << criteria_json;
    in.criteria = *c;
    in.deleted_only = deleted_only;
    auto page = build_media_list_query(*db_, in, std::nullopt, SortField::Imported, SortDirection::Asc, 0, 100);
    EXPECT_TRUE(page) << (page ? "" : page.error().message);
    // The count and the chart take the same road and agree with the list.
    auto count = count_media_matching(*db_, in, std::nullopt, std::nullopt);
    EXPECT_TRUE(count);
    auto chart = media_capture_histogram(*db_, runtime_, nullptr, in);
    EXPECT_EQ(bool(chart), !in.criteria.semantic) << criteria_json;  // no semantic search set up here
    // With semantic criteria the histogram fails as expected, so the size comparisons are skipped
    // and only the list is checked.
    if (page && count && chart) {
      EXPECT_EQ(static_cast<size_t>(*count), page->size()) << criteria_json;
      // Items without a capture time are in no hour, so the sum starts from them; otherwise it
      // would fall short of the page size.
      int64_t charted = chart->undated;
      for (const auto& [hour, n] : chart->hours) charted += n;
      EXPECT_EQ(static_cast<size_t>(charted), page->size()) << criteria_json;
    }
    return page ? ids_of(*page) : std::vector<int64_t>{};
  }
  std::vector<int64_t> of(std::initializer_list<const char*> names) {
    std::vector<int64_t> out;
    for (auto n : names) out.push_back(ids.at(n));
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(MediaCriteriaTest, FilterTable) {
  struct Case {
    const char* criteria;
    std::vector<const char*> expected;  // names, ascending import order
  };
  // Several keywords or tags must all match: "clip" with "10" leaves only clip 10.mp4. A blank
  // keyword filters nothing, and `%` acts as a wildcard, so "c%p 2" finds clip 2.mp4. An unknown
  // tag matches nothing when wanted but changes nothing when excluded, and an unknown state beside
  // a known one is ignored. The capture cases end one millisecond apart, and clip 10.mp4 shows
  // only with the later end.
  const std::vector<Case> cases = {
      {R"({})", {"clip 2.mp4", "clip 10.mp4", "photo.jpg", "hidden.png", "missing.mp3", "away.mkv", "sealed.mp4"}},
      {R"({"fileType":1})", {"photo.jpg", "hidden.png"}},
      {R"({"keywords":["CLIP"]})", {"clip 2.mp4", "clip 10.mp4"}},
      {R"({"keywords":["clip", "10"]})", {"clip 10.mp4"}},
      {R"({"keywords":["   "]})",
       {"clip 2.mp4", "clip 10.mp4", "photo.jpg", "hidden.png", "missing.mp3", "away.mkv", "sealed.mp4"}},
      {R"({"keywords":["c%p 2"]})", {"clip 2.mp4"}},
      {R"({"keywords":["sunset"]})", {"photo.jpg"}},
      {R"({"keywords":["the sea"]})", {"photo.jpg"}},
      {R"({"keywords":["trip"]})", {"clip 2.mp4", "clip 10.mp4"}},  // a tag alias
      {R"({"keywords":["secret"]})", {}},                             // the vault item stays out
      {R"({"tags":["travel"]})", {"clip 2.mp4", "clip 10.mp4"}},
      {R"({"tags":["travel", "beach"]})", {"clip 2.mp4"}},
      {R"({"tags":["nonesuch"]})", {}},
      {R"({"excludeTags":["nonesuch"], "fileType":1})", {"photo.jpg", "hidden.png"}},
      {R"({"excludeTags":["beach"], "fileType":2})", {"clip 10.mp4", "away.mkv", "sealed.mp4"}},
      {R"({"tags":[" HIDDEN "]})", {"hidden.png"}},
      {R"({"states":["hidden"]})", {"hidden.png"}},
      {R"({"excludeTags":["encrypted"], "fileType":2})", {"clip 2.mp4", "clip 10.mp4", "away.mkv"}},
      {R"({"states":["encrypted"]})", {"sealed.mp4"}},
      {R"({"states":["OFFLINE", "bogus"]})", {"away.mkv"}},
      {R"({"excludeStates":["single-copy"]})", {"clip 2.mp4"}},
      {R"({"capturedFromMs":1767262500000, "capturedToMs":1767264300000})", {"clip 2.mp4"}},
      {R"({"capturedToMs":1767264300001})", {"clip 2.mp4", "clip 10.mp4"}},
      {R"({"semantic":{"text":"sea"}})", {}},  // no ranking computed
      {R"({"fileType":2, "tags":["travel"], "keywords":["clip"]})", {"clip 2.mp4", "clip 10.mp4"}},
      {R"({"keywords":["'; DROP TABLE assets; --"]})", {}},
  };
  for (const auto& c : cases) {
    std::vector<int64_t> expected;
    for (auto n : c.expected) expected.push_back(ids.at(n));
    EXPECT_EQ(list(c.criteria), expected) << c.criteria;
  }
  // All nine rows survive the keyword holding SQL. This counts the whole table, so it exceeds the
  // seven items that empty criteria list; trashed.jpg is one of the others.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM assets"), 9);
  EXPECT_EQ(list(R"({"tags":["old"]})", true), std::vector<int64_t>{ids["trashed.jpg"]});
}

TEST_F(MediaCriteriaTest, OfflineStopsOnceTheVolumeIsOnline) {
  EXPECT_EQ(list(R"({"states":["offline"]})"), std::vector<int64_t>{ids["away.mkv"]});
  // Only a binding for this installation is added and no item row is touched, so the offline state
  // must be worked out from the bindings at query time.
  exec("INSERT INTO endpoint_bindings (endpoint_id, installation_id, mount_path, availability) VALUES (" +
       std::to_string(offline_endpoint_) + ", " + local_installation_id_sql() + ", '/mnt/away', 'online')");
  EXPECT_TRUE(list(R"({"states":["offline"]})").empty());
}

TEST_F(MediaCriteriaTest, ThePredicatesBindEveryUserText) {
  MediaCriteria c;
  // The quote would end an SQL string literal if the text were pasted in. The keyword is also
  // exactly three characters long, just enough for one trigram.
  c.keywords = {"x'y"};
  c.tags = {"travel"};
  c.file_type = 2;
  auto r = apply_media_criteria(*db_, c, std::nullopt);
  ASSERT_TRUE(r);
  QueryBuilder b;
  push_criteria_predicates(*r, b);
  EXPECT_EQ(b.sql().find("x'y"), std::string::npos);
  EXPECT_EQ(r->keyword_trigrams, std::vector<bool>{true});  // narrowed through the trigram tables
  EXPECT_EQ(b.values().size(), 1u + 1u + 4u + 3u);  // file type, tag id, four keyword values, three to narrow
  // `match_nothing` overrides everything else: the keyword adds neither SQL nor a value, which
  // keeps placeholders and bound values in step.
  ResolvedCriteria nothing;
  nothing.match_nothing = true;
  nothing.keywords = {"a"};
  QueryBuilder n;
  push_criteria_predicates(nothing, n);
  EXPECT_EQ(n.sql(), " AND 0");
  EXPECT_TRUE(n.values().empty());
}

}  // namespace
}  // namespace kz::media_lib::test
