/*
 * Two layers are checked here: pure naming rules, fed from tables, and the services that apply
 * them to real files in a folder and rows in a database. The database tests add items, put
 * companion files beside them, ask for one item's suggestions or a whole library's queue, and
 * compare the answer as short text lines, so the order counts as well as the content. Many files
 * are set up to differ from an accepted one in a single respect, so that a missing line points at
 * one rule.
 */
#include "media_lib/media/resource_suggestion_service.hpp"
#include "media_lib/media/row_reader.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app-support/runtime.hpp"
#include "media_lib/media/dao/location_dao.hpp"
#include "media_lib/media/dao/resource_dao.hpp"
#include "media_lib/browse_scope.hpp"
#include "media_lib/media/media_test_fixture.hpp"
#include "media_lib/media/resource_suggestion_commands.hpp"
#include "app_state/state_registry.hpp"
#include "ipc/command_table.hpp"
#include "media_lib/sync/revision.hpp"
#include "util-common/id.hpp"

namespace kz::media_lib {
namespace {

namespace fs = std::filesystem;
using commands::FileType;
using test::ItemSpec;
using commands::Json;

// Two stems are related when they are equal, or when the longer one continues the shorter with a
// separator such as a dash, dot, space, underscore or bracket. "img_00012" continues "img_0001"
// with a digit and "clipper" continues "clip" with a letter, so neither counts. An empty stem is
// related to nothing, not even to another empty one.
TEST(ResourceSuggestionRules, RelatedStems) {
  struct Case {
    std::string_view a, b;
    bool related;
  };
  const Case cases[] = {
      {"img_0001", "img_0001", true},        {"img_0001", "img_0001-edited", true},
      {"img_0001", "img_0001 (2)", true},    {"img_0001.hdr", "img_0001", true},
      {"img_0001", "img_00012", false},      {"clip", "clip[en]", true},
      {"clip", "clip(1)", true},             {"clip", "clip_b", true},
      {"clip", "clipper", false},            {"clip", "", false},
      {"", "", false},                       {"clip", "clop", false},
      {"holiday", "holiday (en)", true},     {"holiday", "holidays", false},
  };
  for (const auto& c : cases) {
    // Both orders are tried, because the relation has to hold whichever of the two files is the
    // host.
    EXPECT_EQ(stems_related(c.a, c.b), c.related) << c.a << " / " << c.b;
    EXPECT_EQ(stems_related(c.b, c.a), c.related) << c.b << " / " << c.a;
  }
  // Just the last extension is dropped, so "archive.tar.gz" keeps its ".tar". A name whose only
  // dot comes first has no extension and stays whole, and lowering reaches beyond ASCII letters.
  EXPECT_EQ(lowered_stem("IMG_0001.HEIC"), "img_0001");
  EXPECT_EQ(lowered_stem("archive.tar.gz"), "archive.tar");
  EXPECT_EQ(lowered_stem("noext"), "noext");
  EXPECT_EQ(lowered_stem(".profile"), ".profile");
  EXPECT_EQ(lowered_stem("ÉTÉ.mov"), "été");
}

// The slot depends on the host's kind, on whether it has a poster already, and on the candidate's
// name. The host stem is given in lower case while candidates keep their own case, so "Clip.SRT"
// matching "clip" shows that the candidate is lowered during classification.
TEST(ResourceSuggestionRules, ClassificationTable) {
  using S = SuggestionSlot;
  struct Case {
    FileType kind;
    bool poster;
    std::string_view candidate;
    // Empty means that the file is not offered to this host at all.
    std::optional<S> slot;
  };
  // The same file can change its meaning with the host: "clip.flac" is another format for audio
  // but nothing for a video, and "clip.srt" is subtitles for a video but nothing for a picture.
  // Names such as "poster.jpg" and "Folder.png" become covers without sharing the stem, while
  // "unrelated.jpg" does not.
  const Case cases[] = {
      {FileType::Video, false, "Clip.SRT", S::Subtitles},
      {FileType::Audio, false, "clip (en).vtt", S::Subtitles},
      {FileType::Image, false, "clip.srt", std::nullopt},
      {FileType::Video, false, "other.srt", std::nullopt},
      {FileType::Image, false, "clip-edited.JPG", S::Alternatives},
      {FileType::Image, false, "clip.dng", std::nullopt},  // not a listed picture type
      {FileType::Video, false, "clip.png", S::Cover},
      {FileType::Video, false, "poster.jpg", S::Cover},
      {FileType::Audio, false, "Folder.png", S::Cover},
      {FileType::Audio, false, "unrelated.jpg", std::nullopt},
      {FileType::Audio, true, "cover.jpg", std::nullopt},  // already has a poster
      {FileType::Image, false, "clip.MOV", S::Alternatives},
      {FileType::Image, false, "clip-1.mov", std::nullopt},  // a video beside a picture needs the same stem
      {FileType::Video, false, "clip-1.m2ts", S::Alternatives},
      {FileType::Audio, false, "clip.mp4", std::nullopt},
      {FileType::Audio, false, "clip.flac", S::Alternatives},
      {FileType::Video, false, "clip.flac", std::nullopt},
      {FileType::Image, false, "clip.mp3", std::nullopt},
      {FileType::Video, false, "clip.txt", std::nullopt},
      {FileType::Video, false, "clip", std::nullopt},
      {FileType::Document, false, "clip.mov", std::nullopt},
  };
  for (const auto& c : cases) {
    HostProfile host;
    host.stem = "clip";
    host.kind = c.kind;
    host.has_poster = c.poster;
    EXPECT_EQ(classify_candidate(host, c.candidate), c.slot) << c.candidate << " for kind " << int(c.kind);
  }
}

// Adds helpers for companion files and extra resources to the library fixture. They all work in
// folder A, so files written by one helper are neighbours of the items a test adds there.
class ResourceSuggestionTest : public test::MediaLibraryFixture {
 protected:
  fs::path dir() const { return folder_path("A"); }

  // Writes a file of exactly `size` bytes, replacing one of the same name. The default of 10 is
  // the byte size that add_resource records and that the video test expects back.
  void touch(const std::string& name, size_t size = 10) {
    std::ofstream(dir() / name, std::ios::binary) << std::string(size, 'z');
  }

  // Another resource of `item` with its own copy of a file in folder A.
  int64_t add_resource(int64_t item, const std::string& name, int64_t role, bool create_file = true) {
    if (create_file) touch(name);
    const Revision rev = next_revision();
    int64_t resource = 0;
    // Resource, file name, role and location go in together, so a failing step leaves none of them
    // behind. The location refers to the resource id, which is why the resource has to be inserted
    // first.
    auto r = db_->transaction([&](sqlite::Connection& conn) -> sqlite::Result<void> {
      auto res = insert_resource(conn, item, ScopeTag{}, 1, rev, 1);
      if (!res) return std::unexpected(res.error());
      resource = *res;
      if (auto n = rename_resource_file_name(conn, resource, name, rev, 1); !n) return std::unexpected(n.error());
      // The insert call above is given no role, so the role is set directly in the table.
      if (auto s = conn.exec(fmt::format("UPDATE asset_resources SET role = {} WHERE id = {}", role, resource)); !s) {
        return s;
      }
      NewLocation loc;
      loc.resource_id = resource;
      loc.folder_id = folder_id("A");
      loc.file_name = name;
      loc.byte_size = 10;
      loc.probed_at_ms = 1;
      if (auto l = insert_location(conn, loc, rev, 1); !l) return std::unexpected(l.error());
      return {};
    });
    // A failure marks the test as failed without stopping it, and the message names the database
    // error.
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return resource;
  }

  // A failed call is recorded as a test failure and answered as an empty list. A test that expects
  // an error therefore has to call the service itself, as ItemsThatGetNothing does for an unknown
  // id.
  std::vector<ResourceSuggestion> suggest(int64_t item) {
    auto found = suggest_media_resources(*db_, runtime_, item);
    EXPECT_TRUE(found) << (found ? "" : found.error().message);
    return found ? *found : std::vector<ResourceSuggestion>{};
  }

  // "fileName slot [mergeWith]" in answer order.
  static std::vector<std::string> lines(const std::vector<ResourceSuggestion>& list) {
    // The merge id is appended only when there is one: "IMG_7.png alternatives 2" would merge item
    // 2, while "Holiday.mkv alternatives" is a file that needs no merge.
    std::vector<std::string> out;
    for (const auto& s : list) {
      out.push_back(fmt::format("{} {}{}", s.file_name, suggestion_slot_name(s.slot),
                                s.merge_with ? fmt::format(" {}", *s.merge_with) : ""));
    }
    return out;
  }

  std::vector<SuggestionGroup> queue(std::string_view library = "default") {
    auto groups = list_resource_suggestion_queue(*db_, runtime_, library);
    EXPECT_TRUE(groups) << (groups ? "" : groups.error().message);
    return groups ? *groups : std::vector<SuggestionGroup>{};
  }

  using Lines = std::vector<std::string>;
};

TEST_F(ResourceSuggestionTest, AVideoGetsItsSubtitlesFormatsAndCover) {
  const int64_t video = add_item({.name = "Holiday.MP4", .file_type = 2});
  // "holidays.srt" goes on with a letter and so is not related to "holiday"; the dot files and
  // "notes.txt" must be passed over as well.
  for (const char* name : {"holiday.srt", "Holiday (en).vtt", "holidays.srt", "Holiday.mkv", "poster.jpg",
                           ".DS_Store", "._Holiday.srt", "notes.txt"}) {
    touch(name);
  }
  touch("B.srt");
  fs::create_directories(dir() / "Holiday.d.srt");                     // a folder
  // The link's stem continues "holiday" with a dot and its target is a real subtitle file, so
  // being a link is the one thing that keeps it out.
  fs::create_symlink(dir() / "holiday.srt", dir() / "Holiday.link.srt");  // a link
  fs::create_symlink(dir() / "missing", dir() / "Holiday.dangling.srt");

  const auto found = suggest(video);
  // The expected order is by slot first (alternatives, cover, subtitles) and then by file name
  // with capitals ahead of small letters, which puts "Holiday (en).vtt" before "holiday.srt".
  EXPECT_EQ(lines(found), (Lines{"Holiday.mkv alternatives", "poster.jpg cover", "Holiday (en).vtt subtitles",
                                 "holiday.srt subtitles"}));
  // Stops the test here when the list is empty, since the checks below read its first element.
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].path, (dir() / "Holiday.mkv").string());
  EXPECT_EQ(found[0].byte_size, 10);
  // Comparing the dumped text fixes the order of the keys too, and that a suggestion without a
  // merge carries an explicit null instead of leaving the key out.
  EXPECT_EQ(resource_suggestion_to_json(found[0]).dump(),
            fmt::format(R"({{"path":"{}","fileName":"Holiday.mkv","byteSize":10,"slot":"alternatives",)"
                        R"("mergeWith":null}})",
                        (dir() / "Holiday.mkv").string()));
}

TEST_F(ResourceSuggestionTest, APhotoTakesOnlyAVideoOfTheSameStem) {
  const int64_t photo = add_item({.name = "IMG_0001.HEIC", .file_type = 1});
  // The suffix "-1" is fine for another picture but not for a video, so of the two "IMG_0001-1"
  // files just the JPG is expected. Subtitles are no use to a photo, and "IMG_00012.jpg" has a
  // different number.
  for (const char* name : {"IMG_0001.MOV", "IMG_0001-1.MOV", "IMG_0001-1.JPG", "IMG_00012.jpg", "IMG_0001.srt",
                           "b.jpg"}) {
    touch(name);
  }
  EXPECT_EQ(lines(suggest(photo)), (Lines{"IMG_0001-1.JPG alternatives", "IMG_0001.MOV alternatives"}));
}

TEST_F(ResourceSuggestionTest, AlbumCoversOnlyWhileTheTrackHasNoPoster) {
  const int64_t track = add_item({.name = "01 Song.mp3", .file_type = 4});
  touch("cover.jpg");
  touch("Folder.png");
  touch("02 Other.mp3");
  EXPECT_EQ(lines(suggest(track)), (Lines{"Folder.png cover", "cover.jpg cover"}));

  // "art.png" becomes a poster of the track itself. From then on neither album cover is offered,
  // although both files are still in the folder.
  add_resource(track, "art.png", ResourceRole::kPoster);
  EXPECT_TRUE(suggest(track).empty());
}

TEST_F(ResourceSuggestionTest, MainFilesOfOtherItemsAreMergesWhenTheItemCouldBeMerged) {
  // The items below have stems related to "img_7" and files in the same folder. They differ in
  // their state: live, in the trash, in the vault or in another library.
  const int64_t photo = add_item({.name = "IMG_7.jpg", .file_type = 1});
  const int64_t same = add_item({.name = "IMG_7.png", .file_type = 1});
  const int64_t trashed = add_item({.name = "IMG_7-trash.jpg", .file_type = 1});
  exec(fmt::format("UPDATE assets SET trashed_at_ms = 3 WHERE id = {}", trashed));
  add_item({.name = "IMG_7-vault.jpg", .file_type = 1, .vault = true});
  const int64_t other = add_item({.name = "IMG_7-other.jpg", .file_type = 1});
  exec(fmt::format("UPDATE assets SET library_id = 'elsewhere' WHERE id = {}", other));
  // A secondary file of some other item: not taken as a format.
  add_resource(same, "IMG_7-raw.tif", ResourceRole::kAlternate);

  // The id at the end is the item that would be merged. Files that are the main file of an item in
  // the trash, the vault or another library are left out completely, not offered as plain files
  // without an id.
  EXPECT_EQ(lines(suggest(photo)), (Lines{fmt::format("IMG_7.png alternatives {}", same)}));
  // The item's own secondary file is known and never suggested.
  EXPECT_EQ(lines(suggest(same)), (Lines{fmt::format("IMG_7.jpg alternatives {}", photo)}));
}

// Being attached to another item rules a file out as a format only. The subtitles and the picture
// are still offered, and without a merge id, because they are not that item's main file.
TEST_F(ResourceSuggestionTest, ASecondaryFileOfAnotherItemStaysACoverOrSubtitles) {
  const int64_t video = add_item({.name = "talk.mp4", .file_type = 2});
  const int64_t other = add_item({.name = "misc.mp4", .file_type = 2});
  add_resource(other, "talk.srt", ResourceRole::kSidecar);
  add_resource(other, "talk.jpg", ResourceRole::kPoster);
  add_resource(other, "talk.mkv", ResourceRole::kAlternate);
  EXPECT_EQ(lines(suggest(video)), (Lines{"talk.jpg cover", "talk.srt subtitles"}));
}

TEST_F(ResourceSuggestionTest, ItemsThatGetNothing) {
  // Both files would suit a video named "x", so an empty answer below is due to the state of the
  // item and not to a lack of candidates.
  touch("x.srt");
  touch("x.mkv");
  const int64_t managed = add_item({.name = "x.mp4"});
  // A managed main file is not one the user keeps in a folder, so its neighbours are not searched,
  // even though this row still names folder A.
  exec(fmt::format("UPDATE locations SET storage_kind = 'managed' WHERE resource_id = (SELECT master_resource_id "
                   "FROM assets WHERE id = {})",
                   managed));
  const int64_t loose = add_item({.name = "x.mov"});
  // Without a folder there is no place to search. It also means that "x.mov" on disk no longer
  // counts as the main file of an item in folder A, which the last loop relies on.
  exec(fmt::format("UPDATE locations SET folder_id = NULL WHERE resource_id = (SELECT master_resource_id FROM assets "
                   "WHERE id = {})",
                   loose));
  const int64_t trashed = add_item({.name = "x.avi"});
  exec(fmt::format("UPDATE assets SET trashed_at_ms = 3 WHERE id = {}", trashed));
  const int64_t document = add_item({.name = "x.pdf", .file_type = 3});
  const int64_t other = add_item({.name = "x.webm"});
  exec(fmt::format("UPDATE assets SET library_id = 'elsewhere' WHERE id = {}", other));
  const int64_t vault = add_item({.name = "x.wmv", .vault = true});
  for (int64_t id : {managed, loose, trashed, document}) {
    EXPECT_TRUE(suggest(id).empty()) << id;
  }
  // An id without a live item: loading it fails, and that is the answer.
  auto unknown = suggest_media_resources(*db_, runtime_, 999'999);
  // An unknown id is an error and not an empty list, unlike the four items above, which exist but
  // have nothing to offer.
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, app_file::ErrorCode::DatabaseError);
  EXPECT_EQ(unknown.error().message, kRowNotFoundText);
  // The vault's item (its vault open or not) and another library's item get their companions:
  // the main files of items of another scope or library, or in the trash, are not merged into
  // them; x.mov's item has no folder, so its file is free.
  for (int64_t id : {vault, other}) {
    EXPECT_EQ(lines(suggest(id)), (Lines{"x.mkv alternatives", "x.mov alternatives", "x.srt subtitles"})) << id;
  }

  // A folder gone from disk gives nothing and no failure.
  const int64_t control = add_item({.name = "y.mp4"});
  touch("y.srt");
  // Shows that this item does get a suggestion while the folder exists, so the empty answer after
  // the removal can only come from the missing folder.
  EXPECT_EQ(lines(suggest(control)), (Lines{"y.srt subtitles"}));
  fs::remove_all(dir());
  EXPECT_TRUE(suggest(control).empty());
}

TEST_F(ResourceSuggestionTest, TheQueueSettlesMutualMergesAndSkipsWhatIsNotPublic) {
  // Trip.jpg and Trip.mp4 each suit the other: the video as a format of the photo, the photo as a
  // cover of the video. The two Pic files suit each other in the same way, so each pair would
  // appear twice if the queue did not choose one side.
  const int64_t photo = add_item({.name = "Trip.jpg", .file_type = 1});
  const int64_t video = add_item({.name = "Trip.mp4", .file_type = 2});
  const int64_t low = add_item({.name = "Pic.jpg", .file_type = 1});
  const int64_t high = add_item({.name = "Pic.png", .file_type = 1});
  // Both this item and the vault's have a fitting file beside them, so their absence from the
  // queue comes from their visibility.
  add_item({.name = "Hidden.jpg", .file_type = 1, .hidden = true});
  touch("Hidden.heic");
  add_item({.name = "Secret.jpg", .file_type = 1, .vault = true});
  touch("Secret.heic");
  const int64_t song = add_item({.name = "Song.mp3", .file_type = 4});
  touch("Song.lrc");
  touch("Song.flac");

  const auto groups = queue();
  std::vector<std::string> got;
  for (const auto& g : groups) {
    for (const auto& line : lines(g.suggestions)) got.push_back(fmt::format("{}: {}", g.host_name, line));
  }
  // The video keeps its proposal over the photo's; of two photos the lower id keeps its own.
  EXPECT_EQ(got, (Lines{fmt::format("Trip.mp4: Trip.jpg cover {}", photo),
                        fmt::format("Pic.jpg: Pic.png alternatives {}", high), "Song.mp3: Song.flac alternatives"}))
      << "photo " << photo << " video " << video << " low " << low << " song " << song;
  // Stops before the third group is read if the count is wrong.
  ASSERT_EQ(groups.size(), 3u);
  const auto json = suggestion_group_to_json(groups[2]);
  EXPECT_EQ(json["hostId"], song);
  EXPECT_EQ(json["anchorResourceId"], scalar(fmt::format("SELECT master_resource_id FROM assets WHERE id = {}", song)));
  EXPECT_EQ(json["hostFileType"], 4);
  // Counting the keys makes the test fail when a field is added or lost, including the ones not
  // compared here.
  EXPECT_EQ(json.size(), 5u);

  // A library without items answers an empty list and no failure.
  EXPECT_TRUE(queue("elsewhere").empty());
}

// The queue command lists the library its "library" argument names; without one, the open
// library. A library hidden behind a vault (not the open one) answers nothing.
TEST_F(ResourceSuggestionTest, TheQueueCommandListsTheLibraryItNames) {
  const int64_t clip = add_item({.name = "Clip.mp4", .file_type = 2});
  touch("Clip.srt");
  const int64_t song = add_item({.name = "Song.mp3", .file_type = 4});
  touch("Song.flac");
  const Revision rev = next_revision();
  // `hidden` goes into the statement as it stands, so the text value brings its own quotes while
  // NULL stays a real SQL NULL, meaning a library that no vault hides.
  for (const auto& [id, hidden] : {std::pair{"trips", "NULL"}, std::pair{"secret", "'0123abcd'"}}) {
    exec(fmt::format("INSERT INTO libraries (id, name, hidden_by, revision_hlc, revision_actor_id, created_at_ms, "
                     "updated_at_ms) VALUES ('{}', '{}', {}, '{}', '{}', 1, 1)",
                     id, id, hidden, rev.hlc, rev.actor_id));
  }
  exec(fmt::format("UPDATE assets SET library_id = 'trips' WHERE id = {}", clip));
  // The command takes its database and the open library from this registry, so both must be
  // registered before the first call.
  auto states = std::make_shared<app::StateRegistry>();
  states->manage(db_);
  auto active = std::make_shared<ActiveLibrary>("default");
  states->manage(active);
  auto hosts = [&](const std::string& args) {
    Json payload = Json::parse(args);
    // The table entry is looked up by command name, so this needs the command to be registered
    // under exactly that name. The body is then called directly with the parsed arguments.
    commands::Call call(commands::command_table()[*commands::match_command("list_resource_suggestion_queue")], states,
                        payload);
    auto out = resource_suggestion_queue_body(call);
    EXPECT_TRUE(out) << args;
    std::vector<int64_t> ids;
    if (out)
      for (const Json& g : *out) ids.push_back(g["hostId"]);
    return ids;
  };
  struct Case {
    std::string args;
    std::vector<int64_t> hosts;
  };
  // An unknown library name is answered with an empty list, while leaving the argument out gives
  // the song of the open library.
  const Case cases[] = {
      {R"({"library":"trips"})", {clip}},
      {R"({"library":"default"})", {song}},
      {R"({})", {song}},
      {R"({"library":"nowhere"})", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(hosts(c.args), c.hosts) << c.args;
  // The clip moves into the hidden library, and the same question is asked before and after that
  // library is opened. Only the open library changes in between.
  exec(fmt::format("UPDATE assets SET library_id = 'secret' WHERE id = {}", clip));
  EXPECT_EQ(hosts(R"({"library":"secret"})"), std::vector<int64_t>{});
  active->set("secret");  // the open library is always in reach
  EXPECT_EQ(hosts(R"({"library":"secret"})"), std::vector<int64_t>{clip});
}

TEST_F(ResourceSuggestionTest, TheQueueStopsAtThreeHundredGroups) {
  // Each round makes one folder with one item and one subtitle file, hence one group. 320 possible
  // groups are 20 more than the limit, so the result shows the cut.
  for (int f = 0; f < 320; ++f) {
    const std::string key = fmt::format("F{:03}", f);
    const Revision rev = next_revision();
    const fs::path path = dir_ / "many" / key;
    fs::create_directories(path);
    // The row stores the path without its leading slash, "tmp/many/F000" for "/tmp/many/F000",
    // because it is relative to the endpoint.
    exec(fmt::format("INSERT INTO folders (uuid, name, endpoint_id, rel_path, revision_hlc, revision_actor_id, "
                     "created_at_ms, updated_at_ms, import_library_id) VALUES ('{}', '{}', 1, '{}', '{}', '{}', 1, 1, "
                     "'default')",
                     util::new_uuid(), key, path.string().substr(1), rev.hlc, rev.actor_id));
    // The row just inserted has the highest id. Putting it in the fixture's map lets add_item find
    // the folder by its key.
    folders_[key] = scalar("SELECT max(id) FROM folders");
    // The video exists as rows alone; the subtitle file is the one thing written to disk for it.
    add_item({.name = "clip.mp4", .folder = key, .create_file = false});
    std::ofstream(path / "clip.srt") << "1";
  }
  const auto groups = queue();
  EXPECT_EQ(groups.size(), kMaxSuggestionGroups);
}

}  // namespace
}  // namespace kz::media_lib
