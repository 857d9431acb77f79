/*
 * Runs the listing, counting, histogram and tag functions against a small catalogue with real
 * files on disk, first directly and then through the command bodies that take JSON. The fixture
 * builds the standard library before each test, and the tests then change rows or files and look
 * at both the returned items and the stored rows. Many expected numbers hang together: seven items
 * are listed while the vault is closed and eight while it is open, so a change to the standard
 * library shifts several tests at once. The semantic ranking is replaced by a lambda, so no model
 * is needed. Tests that need playable video make it with ffmpeg and are skipped where it is
 * absent.
 */
#include "media_lib/media/media_query_service.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "ipc/command_table.hpp"
#include "media_lib/media/media_commands.hpp"
#include "media_lib/media/media_test_fixture.hpp"

namespace kz::media_lib::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Adds two shortcuts to the library fixture: one lists a page and unwraps the result, the other
// picks an item of that page by its fixture name.
class MediaQueryServiceTest : public MediaLibraryFixture {
 protected:
  // Overriding replaces the base set-up, so it has to be called by hand, and before the library is
  // built.
  void SetUp() override {
    MediaLibraryFixture::SetUp();
    build_standard_library();
  }
  // Lists the first 50 items. An error is recorded as a non-fatal failure and yields an empty
  // page, so the calling test goes on but still fails. Without a search argument it passes null,
  // which is fine for criteria that have no semantic query.
  std::vector<MediaItem> list(const MediaQueryInputs& in, SortField sort = SortField::Imported,
                              SortDirection dir = SortDirection::Desc, const SemanticSearch* search = nullptr) {
    auto r = list_medias(*db_, runtime_, search, in, sort, dir, 0, 50);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : std::vector<MediaItem>{};
  }
  // The pointer leads into the given vector. Called on a temporary page it may be compared with
  // null within the same expression, but must not be kept. A name the fixture does not know throws
  // from at() instead of looking like an item that is not listed.
  const MediaItem* find(const std::vector<MediaItem>& items, const std::string& name) {
    for (const auto& m : items) {
      if (m.id == ids.at(name)) return &m;
    }
    return nullptr;
  }
};

// Covers trimming and case folding, the default direction of a field, and the two fallbacks: an
// unknown direction word gives the field's default, and a missing field gives the imported order
// while still honouring a given direction.
TEST_F(MediaQueryServiceTest, SortWords) {
  EXPECT_EQ(parse_sort(std::string("  NAME "), std::nullopt), std::pair(SortField::Name, SortDirection::Asc));
  EXPECT_EQ(parse_sort(std::string("rating"), std::string("sideways")), std::pair(SortField::Rating, SortDirection::Desc));
  EXPECT_EQ(parse_sort(std::nullopt, std::string(" ASC")), std::pair(SortField::Imported, SortDirection::Asc));
  EXPECT_EQ(parse_sort(std::string("manual"), std::nullopt), std::pair(SortField::Manual, SortDirection::Asc));
  EXPECT_EQ(parse_sort(std::string("captured_at"), std::nullopt), std::pair(SortField::Captured, SortDirection::Desc));
}

TEST_F(MediaQueryServiceTest, VaultItemsAppearOnlyWhileTheVaultIsOpen) {
  auto in = inputs();
  EXPECT_FALSE(find(list(in), "vault.mov"));
  EXPECT_EQ(*count_medias(*db_, runtime_, nullptr, in, std::nullopt), 7);
  auto tags = list_media_tags(*db_, true, in.vault);
  ASSERT_TRUE(tags);
  for (const auto& t : *tags) EXPECT_NE(t.tag, "secret");

  // Widens the filter from public items to public plus this vault, so the count goes from 7 to 8
  // and the vault's tag joins the summary.
  in.vault = VaultFilter::public_and_vault(vault_tag_);
  EXPECT_TRUE(find(list(in), "vault.mov"));
  EXPECT_EQ(*count_medias(*db_, runtime_, nullptr, in, std::nullopt), 8);
  tags = list_media_tags(*db_, true, in.vault);
  ASSERT_TRUE(tags);
  EXPECT_TRUE(std::any_of(tags->begin(), tags->end(), [](const auto& t) { return t.tag == "secret"; }));
}

TEST_F(MediaQueryServiceTest, CountsHistogramAndSingleCopies) {
  auto in = inputs();
  // The last argument narrows by type on top of the criteria: four of the seven items have type 2.
  EXPECT_EQ(*count_medias(*db_, runtime_, nullptr, in, 2), 4);
  in.criteria.file_type = 1;
  EXPECT_EQ(*count_medias(*db_, runtime_, nullptr, in, 2), 0);  // both must hold
  in = inputs();
  auto h = media_capture_histogram(*db_, runtime_, nullptr, in);
  ASSERT_TRUE(h);
  ASSERT_EQ(h->hours.size(), 1u);
  // Each entry pairs an hour number since the epoch with an item count. Two items share this hour,
  // and with the five undated ones they make up the seven listed.
  EXPECT_EQ(h->hours[0], (std::pair<int64_t, int64_t>(kDay / kHour + 10, 2)));
  EXPECT_EQ(h->undated, 5);
  EXPECT_EQ(capture_histogram_json(*h).dump(), R"({"hours":[[)" + std::to_string(kDay / kHour + 10) +
                                                    R"(,2]],"undated":5})");
  // Before the epoch the division truncates toward zero.
  exec("UPDATE contents SET captured_at_ms = -1800000 WHERE id = (SELECT content_id FROM asset_resources WHERE id = "
       "(SELECT master_resource_id FROM assets WHERE id = " + std::to_string(ids["photo.jpg"]) + "))");
  // Here the date is put on the asset, while the statement before puts one on the content; the
  // histogram reads both places. -5400000 ms is -1.5 hours and lands in hour -1, and -1800000 ms
  // is -0.5 hours and lands in hour 0. Rounding down would give -2 and -1.
  exec("UPDATE assets SET captured_at_ms = -5400000 WHERE id = " + std::to_string(ids["hidden.png"]));
  h = media_capture_histogram(*db_, runtime_, nullptr, in);
  ASSERT_TRUE(h);
  ASSERT_EQ(h->hours.size(), 3u);
  // Hours come out in ascending order, the negative one first.
  EXPECT_EQ(h->hours[0], (std::pair<int64_t, int64_t>(-1, 1)));
  EXPECT_EQ(h->hours[1], (std::pair<int64_t, int64_t>(0, 1)));

  auto s = single_copy_summary(*db_, VaultFilter::public_only(), "default");
  ASSERT_TRUE(s);
  // Seven public items less clip 2.mp4, which has a second copy on the disk endpoint.
  EXPECT_EQ(s->items, 6);
}

TEST_F(MediaQueryServiceTest, TagsOfListedMedia) {
  // Hiding this clip as well gives the protected items a larger share of the tags, so the two
  // calls below differ clearly.
  exec("UPDATE assets SET visibility = 'hidden' WHERE id = " + std::to_string(ids["clip 10.mp4"]));
  auto tags = list_media_tags(*db_, true, VaultFilter::public_only());
  ASSERT_TRUE(tags);
  std::vector<std::string> got;
  for (const auto& t : *tags) got.push_back(t.tag + ":" + std::to_string(t.count) + (t.is_system ? "!" : ""));
  // "old" is only on a trashed item; equal counts sort by lower-cased name.
  EXPECT_EQ(got, (std::vector<std::string>{"hidden:2!", "Travel:2", "beach:1", "encrypted:1!"}));
  tags = list_media_tags(*db_, false, VaultFilter::public_only());
  ASSERT_TRUE(tags);
  got.clear();
  for (const auto& t : *tags) got.push_back(t.tag + ":" + std::to_string(t.count));
  // Without protected items both system tags are gone and Travel drops from 2 to 1. The tie with
  // beach is then settled by lower-cased name; comparing raw bytes would put the capital T first.
  EXPECT_EQ(got, (std::vector<std::string>{"beach:1", "Travel:1"}));
}

// Follows a semantic query through its outcomes: no search state, a text ranking, a ranking
// narrowed by tags, an unknown reference item, and a ranking that comes back empty.
TEST_F(MediaQueryServiceTest, SemanticSeam) {
  auto in = inputs();
  in.criteria.semantic = SemanticQuery{std::string("sea")};
  // A null search stands for no loaded model. The query must end in an error here, not fall back
  // to an unranked list.
  auto r = list_medias(*db_, runtime_, nullptr, in, SortField::Imported, SortDirection::Desc, 0, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, "semantic_not_ready");
  EXPECT_EQ(r.error().message, "smart search is not set up on this computer");

  const std::string photo_hash = text("SELECT c.hash FROM contents c JOIN asset_resources r ON r.content_id = c.id "
                                      "JOIN assets a ON a.master_resource_id = r.id WHERE a.id = " +
                                      std::to_string(ids["photo.jpg"]));
  const std::string clip_hash = text("SELECT c.hash FROM contents c JOIN asset_resources r ON r.content_id = c.id "
                                     "JOIN assets a ON a.master_resource_id = r.id WHERE a.id = " +
                                     std::to_string(ids["clip 10.mp4"]));
  std::vector<std::string> seen;
  SemanticSearch search;
  // Stands in for the model: it records the candidates it was offered, answers text with a fixed
  // order of two hashes, and answers a reference item with an empty ranking.
  search.rank = [&](const SemanticRankQuery& q, const std::vector<std::string>& candidates)
      -> std::expected<std::vector<std::string>, SemanticSearchError> {
    seen = candidates;
    if (!q.is_text) return std::vector<std::string>{};
    return std::vector<std::string>{photo_hash, clip_hash};
  };
  auto ranked = list(in, SortField::Name, SortDirection::Asc, &search);
  // The ranking overrides the requested sort: by ascending name, clip 10.mp4 would come before
  // photo.jpg.
  EXPECT_EQ(ids_of(ranked), (std::vector<int64_t>{ids["photo.jpg"], ids["clip 10.mp4"]}));
  EXPECT_EQ(seen.size(), 7u);  // the hashes the list would show without the semantic criterion
  // Items missing from the ranking are dropped, not placed last, so the count falls from 7 to 2.
  EXPECT_EQ(*count_medias(*db_, runtime_, &search, in, std::nullopt), 2);

  in.criteria.tags = {"travel"};
  (void)list(in, SortField::Imported, SortDirection::Desc, &search);
  EXPECT_EQ(seen.size(), 2u);  // only tagged items are candidates

  in = inputs();
  // The error must arise before the ranking is asked, because the lambda answers every reference
  // query with an empty list and no error.
  in.criteria.semantic = SemanticQuery{int64_t{999999}};
  r = list_medias(*db_, runtime_, &search, in, SortField::Imported, SortDirection::Desc, 0, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, "semantic_not_indexed");
  // An empty ranking means that nothing matched and gives an empty page; the absence of a ranking
  // is what leaves the list unrestricted.
  in.criteria.semantic = SemanticQuery{ids["photo.jpg"]};
  EXPECT_TRUE(list(in, SortField::Imported, SortDirection::Desc, &search).empty());  // empty ranking
}

TEST_F(MediaQueryServiceTest, ListingCorrectsChangedFilesOnlyOnTheCheckedCopy) {
  const fs::path clip = dir_ / "lib/A/clip 2.mp4";
  // Appending makes the size on disk differ from the one in the catalogue, which is what the
  // listing has to notice.
  std::ofstream(clip, std::ios::app) << std::string(1000, 'y');
  const int64_t grown = static_cast<int64_t>(fs::file_size(clip));
  auto items = list(inputs());
  const MediaItem* m = find(items, "clip 2.mp4");
  ASSERT_TRUE(m);
  // The correction shows in the page being returned, not just from the next listing on; the stored
  // row is checked below.
  EXPECT_EQ(m->size, grown);
  const std::string res = "(SELECT master_resource_id FROM assets WHERE id = " + std::to_string(ids["clip 2.mp4"]) + ")";
  EXPECT_EQ(scalar("SELECT byte_size FROM locations WHERE endpoint_id = 1 AND resource_id = " + res), grown);
  // The backup copy on the disk keeps its own facts.
  EXPECT_EQ(scalar("SELECT last_modified_ms FROM locations WHERE endpoint_id = " + std::to_string(disk_endpoint_) +
                   " AND resource_id = " + res),
            42);
  // The next listing writes nothing.
  const int64_t stamp = scalar("SELECT updated_at_ms FROM locations WHERE endpoint_id = 1 AND resource_id = " + res);
  items = list(inputs());
  EXPECT_EQ(scalar("SELECT updated_at_ms FROM locations WHERE endpoint_id = 1 AND resource_id = " + res), stamp);
  // A removed file is listed as the catalogue has it.
  fs::remove(dir_ / "lib/A/clip 10.mp4");
  items = list(inputs());
  ASSERT_TRUE(find(items, "clip 10.mp4"));
  // The file is gone, so a size above zero can only come from the catalogue: a failed look at the
  // disk must neither zero the item nor fail the page.
  EXPECT_GT(find(items, "clip 10.mp4")->size, 0);
}

TEST_F(MediaQueryServiceTest, ListingBackfillsMissingFactsOnce) {
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  const fs::path real = dir_ / "lib/A/real.mp4";
  // Generates a two-second test picture of 80x60, so the facts the probe should report are known
  // in advance.
  ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=s=80x60:d=2:r=10 -pix_fmt "
                         "yuv420p '" + real.string() + "'").c_str()),
            0);
  const fs::path garbage = dir_ / "lib/A/garbage.mp4";
  // Bytes that are no video: the probe can get no picture size or duration from them, which leaves
  // the item's facts missing after the attempt.
  std::ofstream(garbage) << std::string(5000, 'z');
  // The catalogue rows are made for the files as they are now (sizes and times match).
  ItemSpec spec{.name = "real.mp4", .imported_at = 20000, .create_file = false,
                .data_json = std::string(R"({"codec":"h264"})")};
  // With create_file off, the row is added without touching the video just made. The codec already
  // in its data is there to show that a backfill merges.
  const int64_t real_id = add_item(spec);
  const int64_t garbage_id = add_item({.name = "garbage.mp4", .imported_at = 20001, .create_file = false});
  for (auto [id, path] : {std::pair{real_id, real}, std::pair{garbage_id, garbage}}) {
    // Brings size and time in line with the disk, so neither file looks changed and the missing
    // facts are the one reason left to probe.
    exec("UPDATE locations SET byte_size = " + std::to_string(fs::file_size(path)) + ", last_modified_ms = " +
         std::to_string(media_file_modified_ms(path)->modified) +
         " WHERE resource_id = (SELECT master_resource_id FROM assets WHERE id = " + std::to_string(id) + ")");
  }
  auto items = list(inputs());
  const MediaItem* m = nullptr;
  for (const auto& i : items) {
    if (i.id == real_id) m = &i;
  }
  ASSERT_TRUE(m);
  EXPECT_EQ(m->width, 80);
  EXPECT_EQ(m->height, 60);
  ASSERT_TRUE(m->duration);
  // The tolerance allows for the container's duration not being exactly two seconds.
  EXPECT_NEAR(*m->duration, 2.0, 0.2);
  const std::string res = "(SELECT master_resource_id FROM assets WHERE id = " + std::to_string(real_id) + ")";
  // Joins the old codec "h264" and the new width "80" into "h26480", proving in one check that the
  // width was added and the codec survived.
  EXPECT_EQ(text("SELECT json_extract(data, '$.codec') || json_extract(data, '$.width') FROM asset_resources WHERE id "
                 "= " + res),
            "h26480");
  // The facts are stored on the content row too, not just on the resource.
  EXPECT_EQ(scalar("SELECT json_extract(data, '$.height') FROM contents WHERE id = (SELECT content_id FROM "
                   "asset_resources WHERE id = " + res + ")"),
            60);
  // The garbage file was probed once in this run and is not probed again.
  EXPECT_FALSE(mark_facts_backfill_attempted(garbage_id));
}

// The facts a listing backfills are read of the file the one road to an item's file opens: a file
// swapped for a link to a video outside gives none of that video's facts to the item.
TEST_F(MediaQueryServiceTest, ListingBackfillReadsTheOpenedFileNeverWhatItsPathLeadsTo) {
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  const auto video = [](const fs::path& out, const std::string& size) {
    return std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=s=" + size +
                        ":d=2:r=10 -pix_fmt yuv420p '" + out.string() + "'")
                           .c_str());
  };
  // The outside video is 96x72 and the one first placed in the library is 80x60, so a width of 96
  // anywhere in the catalogue betrays a followed link.
  ASSERT_EQ(video(elsewhere / "swapped.mp4", "96x72"), 0);
  const int64_t swapped = add_item({.name = "swapped.mp4", .imported_at = 20000, .create_file = false});
  ASSERT_EQ(video(dir_ / "lib/A/swapped.mp4", "80x60"), 0);
  // The path must be free first, since creating a symlink fails where a file already exists.
  fs::remove(dir_ / "lib/A/swapped.mp4");
  fs::create_symlink(elsewhere / "swapped.mp4", dir_ / "lib/A/swapped.mp4");
  const auto items = list(inputs());
  const auto m = std::find_if(items.begin(), items.end(), [&](const MediaItem& i) { return i.id == swapped; });
  // The swapped item stays in the list; it merely gains no facts.
  ASSERT_NE(m, items.end());
  EXPECT_EQ(m->width, std::nullopt);
  // Looks through all content rows, so facts written to a wrong row would be caught as well.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM contents WHERE json_extract(data, '$.width') = 96"), 0);
}

// Calls the command bodies directly with hand-made calls, bypassing the dispatcher, to check how
// payload fields and managed states turn into query inputs and how results and errors turn into
// JSON.
TEST_F(MediaQueryServiceTest, CommandBodies) {
  // The bodies take the database and the active library from this registry. No semantic search is
  // added, which the "not ready" case below relies on.
  auto states = std::make_shared<app::StateRegistry>();
  states->manage(db_);
  states->manage(std::make_shared<ActiveLibrary>("default"));
  // Finds the table row a call is built from. The match is dereferenced unchecked, so the name
  // must be a registered command.
  auto row_of = [](std::string_view name) -> const commands::CommandRow& {
    return commands::command_table()[*commands::match_command(name)];
  };
  {
    // No direction is given, so name sorts ascending. Digits in names compare as numbers: clip
    // 2.mp4 takes the second place, where a plain text comparison would have put clip 10.mp4.
    Json payload = Json::parse(R"({"criteria":{"fileType":2},"sortBy":"name","limit":2})");
    commands::Call call(row_of("list_medias"), states, payload);
    auto out = list_medias_body(call);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 2u);
    EXPECT_EQ((*out)[0]["name"], "away.mkv");
    EXPECT_EQ((*out)[1]["name"], "clip 2.mp4");
  }
  {
    // A number for the keywords has to fail the command; ignoring it would silently return an
    // unfiltered list.
    Json payload = Json::parse(R"({"criteria":{"keywords":7}})");
    commands::Call call(row_of("list_medias"), states, payload);
    auto out = list_medias_body(call);
    ASSERT_FALSE(out);
  }
  {
    Json payload = Json::parse(R"({"criteria":{},"mediaType":1})");
    commands::Call call(row_of("count_medias"), states, payload);
    auto out = count_medias_body(call);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, 2);
    // Reuses the payload of the previous call: the same criteria that count two items find none
    // that are hidden for being offline.
    commands::Call hidden(row_of("count_hidden_offline_media"), states, payload);
    EXPECT_EQ(*count_hidden_offline_media_body(hidden), 0);
  }
  {
    Json payload = Json::parse(R"({"criteria":{"semantic":{"text":"x"}}})");
    commands::Call call(row_of("count_medias"), states, payload);
    auto out = count_medias_body(call);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().value()["reason"], "semantic_not_ready");
  }
  {
    // These commands work with an empty payload, as vault and library come from the managed
    // states. The expected byte sum is computed from the rows, leaving out trashed items, copies
    // on the disk endpoint and clip 2.mp4, which is stored twice.
    Json payload = Json::object();
    commands::Call call(row_of("single_copy_summary"), states, payload);
    EXPECT_EQ(single_copy_summary_body(call)->dump(), R"({"items":6,"bytes":)" +
                                                         std::to_string(scalar(
                                                             "SELECT SUM(byte_size) FROM locations l JOIN "
                                                             "asset_resources r ON r.id = l.resource_id JOIN assets a "
                                                             "ON a.id = r.asset_id WHERE a.scope_tag = zeroblob(16) AND "
                                                             "a.trashed_at_ms IS NULL AND l.endpoint_id <> " +
                                                             std::to_string(disk_endpoint_) + " AND a.id <> " +
                                                             std::to_string(ids["clip 2.mp4"]))) +
                                                         "}");
    commands::Call tags(row_of("list_media_tags"), states, payload);
    auto t = list_media_tags_body(tags);
    ASSERT_TRUE(t);
    // The tag with the highest count comes first.
    EXPECT_EQ((*t)[0]["tag"], "Travel");
    Json hist_payload = Json::parse(R"({"criteria":{}})");
    commands::Call hist(row_of("media_capture_histogram"), states, hist_payload);
    EXPECT_EQ((*media_capture_histogram_body(hist))["undated"], 5);
  }
}

}  // namespace
}  // namespace kz::media_lib::test

namespace kz::media_lib::test {
namespace {

// Needs no fixture: registering the bodies works with an empty state registry, since states are
// looked up when a command runs. A command left out of the registration is named in the failure
// message.
TEST(MediaListCommands, AreRegisteredWithTheDispatcher) {
  commands::Dispatcher dispatcher(std::make_shared<app::StateRegistry>());
  register_media_list_commands(dispatcher);
  for (const char* name : {"list_medias", "count_medias", "count_hidden_offline_media", "media_capture_histogram",
                           "single_copy_summary", "list_media_tags"}) {
    EXPECT_TRUE(dispatcher.has_body(name)) << name;
  }
}

}  // namespace
}  // namespace kz::media_lib::test
