/*
 * Checks how content rows are created and completed, how they are found again, and the two pure
 * helpers for JSON text and UUIDs. The database tests write through the fixture's `upsert` and
 * compare a whole row as one string, so an unexpected change in any of the compared columns shows
 * up. Upserts in a test build on each other, which makes their order part of the expectation. The
 * helper tests need no database.
 */
#include "media_lib/content/content_dao.hpp"

#include "media_lib/media/media_test_fixture.hpp"

namespace kz::media_lib::test {
namespace {

const std::string kHash(64, 'a');

class ContentDaoTest : public MediaLibraryFixture {
 protected:
  // Uses the single-row upsert, which passes through the batch statement as well.
  sqlite::Result<void> upsert(const ContentFacts& f) {
    return db_->with_connection([&](sqlite::Connection& c) { return upsert_public_content(c, f); });
  }
  std::string row(const std::string& hash = kHash) {
    // In SQLite joining with NULL makes the whole string NULL, so each column that may be NULL
    // gets a visible mark: "-" for the plain ones and "NULL" for `data`.
    return text("SELECT byte_size || '|' || COALESCE(mime_type, '-') || '|' || COALESCE(file_type, '-') || '|' || "
                "COALESCE(captured_at_ms, '-') || '|' || COALESCE(data, 'NULL') || '|' || probe_version FROM contents "
                "WHERE hash = '" + hash + "' AND scope_tag = X'00000000000000000000000000000000'");
  }
};

TEST_F(ContentDaoTest, UpsertKeepsWhatIsKnownAndMergesData) {
  struct Step {
    ContentFacts facts;
    std::string expected;
  };
  // Each probe knows one fact, so width and duration can both end up in the row only through
  // merging.
  ProbedMediaFacts duration_only{std::nullopt, std::nullopt, 12.3456};
  ProbedMediaFacts width_only{640, std::nullopt, std::nullopt};
  const Step steps[] = {
      {{kHash, 100, std::nullopt, std::nullopt, std::nullopt, duration_only, {}},
       R"(100|-|-|-|{"duration_ms":12345}|1)"},
      // A larger size and new columns: the first size stays, empty columns fill, data merges.
      {{kHash, 200, 12, 2, 1'000, width_only, {60, "Kelmo", std::nullopt}},
       R"(100|12|2|1000|{"duration_ms":12345,"width":640,"captured_offset_min":60,"camera_make":"Kelmo"}|1)"},
      // No probe: the probe version stays 1, a set capture time stays, a key present in both takes the new value.
      {{kHash, 300, 1, 1, 2'000, std::nullopt, {-120, std::nullopt, "KZ"}},
       R"(100|12|2|1000|{"duration_ms":12345,"width":640,"captured_offset_min":-120,"camera_make":"Kelmo","camera_model":"KZ"}|1)"},
  };
  // The steps run on the same row, so each expected text contains what the earlier steps left.
  // Reordering them would change the results.
  for (const auto& s : steps) {
    ASSERT_TRUE(upsert(s.facts));
    EXPECT_EQ(row(), s.expected);
  }
  // Three upserts of one hash must leave one row.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM contents WHERE hash = '" + kHash + "'"), 1);

  const std::string bare(64, 'b');
  // Without a probe or capture facts the JSON is absent and the probe version is 0; the next
  // upsert adds an empty probe, which raises it to 1.
  ASSERT_TRUE(upsert({bare, 5, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}}));
  EXPECT_EQ(row(bare), "5|-|-|-|NULL|0");  // nothing known: data NULL, never probed
  ASSERT_TRUE(upsert({bare, 5, std::nullopt, std::nullopt, std::nullopt, ProbedMediaFacts{}, {}}));
  EXPECT_EQ(row(bare), "5|-|-|-|{}|1");  // probed, nothing found: probed all the same (the merge yields {})
}

TEST_F(ContentDaoTest, CreationTimesAreNotTouchedAndIdsAreFound) {
  ASSERT_TRUE(upsert({kHash, 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}}));
  // Small marker values make any rewrite visible, since a real current time could not be 7 or 8.
  exec("UPDATE contents SET created_at_ms = 7, updated_at_ms = 8 WHERE hash = '" + kHash + "'");
  // Brings a new mime type and file type, so the update does have columns to fill and the times
  // stay untouched even so.
  ASSERT_TRUE(upsert({kHash, 1, 2, 1, std::nullopt, std::nullopt, {}}));
  EXPECT_EQ(text("SELECT created_at_ms || '/' || updated_at_ms FROM contents WHERE hash = '" + kHash + "'"), "7/8");

  const int64_t expected = scalar("SELECT id FROM contents WHERE hash = '" + kHash + "'");
  ScopeTag public_tag{};
  auto found = db_->with_connection([&](sqlite::Connection& c) { return find_content_id(c, public_tag, kHash); });
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, expected);
  // The same hash under the vault's tag finds nothing: a content is identified by scope and hash
  // together. The result is an empty success, not an error.
  auto other_scope =
      db_->with_connection([&](sqlite::Connection& c) { return find_content_id(c, vault_tag_, kHash); });
  ASSERT_TRUE(other_scope);
  EXPECT_FALSE(*other_scope);
  auto hostile = db_->with_connection(
      [&](sqlite::Connection& c) { return find_content_id(c, public_tag, "' OR 1=1 --"); });
  ASSERT_TRUE(hostile);
  EXPECT_FALSE(*hostile);  // the hash is bound, never part of the statement
}

TEST(ProbeDataJson, OnlyPresentValues) {
  EXPECT_EQ(probe_data_json(std::nullopt, std::nullopt, std::nullopt), "{}");
  // The missing middle value leaves no key and no null.
  EXPECT_EQ(probe_data_json(1, std::nullopt, 3), R"({"width":1,"duration_ms":3})");
  EXPECT_EQ(probe_data_json(4, 5, std::nullopt), R"({"width":4,"height":5})");
  // 0.0009 s is 0.9 ms, cut to 0. The key is present because zero is a known duration.
  ContentFacts f{kHash, 0, std::nullopt, std::nullopt, std::nullopt, ProbedMediaFacts{std::nullopt, std::nullopt, 0.0009}, {}};
  EXPECT_EQ(content_data_json(f), R"({"duration_ms":0})");
  // The probe is still set, but its one value is dropped and no capture facts exist, so the result
  // is none and not "{}".
  f.probe->duration_seconds = std::numeric_limits<double>::infinity();
  EXPECT_EQ(content_data_json(f), std::nullopt);  // an absurd duration is not a fact
}

TEST(UuidInFileName, FindsOnlyWellFormedUuids) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    std::string name;
    size_t offset;
    std::optional<std::string> expected;
  };
  // The hits show that the case is kept and that text may follow the UUID or be absent. Offset 3
  // lands on the hyphen after IMG, where a hex digit is due; 30 characters from offset 4 leave 26,
  // fewer than 36; offset 10 lies beyond the end of "abc".
  const Case cases[] = {
      {"IMG-" + uuid + ".mov", 4, uuid},
      {"IMG-0F8FAD5B-D9CB-469F-A165-70867728950E.mov", 4, "0F8FAD5B-D9CB-469F-A165-70867728950E"},
      {uuid, 0, uuid},
      {"IMG-0f8fad5b-d9cb-469f-a165-70867728950g.mov", 4, std::nullopt},  // not hex
      {"IMG-0f8fad5b-d9cb-469f-a165x70867728950e.mov", 4, std::nullopt},  // hyphen missing
      {"IMG-" + uuid + ".mov", 3, std::nullopt},
      {std::string(30, 'a'), 4, std::nullopt},
      {"abc", 10, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(uuid_in_file_name(c.name, c.offset), c.expected) << c.name << "@" << c.offset;
}

}  // namespace
}  // namespace kz::media_lib::test
