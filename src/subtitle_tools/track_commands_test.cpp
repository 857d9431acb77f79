/*
 * Drives the subtitle-track commands end to end: real films are made with ffmpeg, commands go
 * through a dispatcher, and the outcome is checked in the JSON answer, the files on disk, the
 * desktop trash and the catalogue database. The first fixture supplies the films, the blocking
 * calls and the lookups that the tests share. The second builds on it and runs one command
 * repeatedly while the item's file, or its folder, is pointed at another one. Expected stream
 * numbers follow from the order in which the test films are muxed: video 0, audio 1, English 2,
 * French 3.
 */
#include "subtitle_tools/track_commands.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <mutex>

#include "app_state/app_paths.hpp"
#include "app_state/state_registry.hpp"
#include "e2e-core/cleanup_queue.hpp"
#include "e2e-core/session.hpp"
#include "e2e-core-testing/app_config.hpp"
#include "e2e/vault_mode.hpp"
#include "ffmpeg/ffmpeg_tools.hpp"
#include "media_lib/media/resource_test_support.hpp"
#include "subtitle_tools/generation_commands.hpp"
#include "subtitle_tools/rewrite.hpp"
#include "subtitle_tools/swap_test_support.hpp"
#include "subtitle_tools/transcribe.hpp"

namespace kz::subtitle_tools {
namespace {

using commands::Json;
using namespace media_lib;

// The subtitle streams of a file as "codec:language:title" per stream, and its other streams'
// types, from ffprobe.
struct Probed {
  // Each entry ends with the default flag as well, so a default English track reads
  // "subrip:eng:English:1" and an untagged one labelled de reads "subrip::de:0".
  std::vector<std::string> subtitles;
  // Codec types in stream order, so a film that kept its picture and sound gives "video", "audio".
  std::vector<std::string> others;
};

// Walks ffprobe's JSON on its own instead of calling parse_subtitle_streams, so the expectations
// about written files don't lean on the parser under test.
Probed probe(const fs::path& file) {
  auto ffprobe = ffmpeg::find_program("ffprobe");
  EXPECT_TRUE(ffprobe);
  auto out = ffmpeg::run_tool(*ffprobe, {"-v", "error", "-show_entries",
                                         "stream=codec_type,codec_name:stream_tags=language,title,handler_name:"
                                         "stream_disposition=default",
                                         "-of", "json", file.string()});
  EXPECT_TRUE(out) << (out ? "" : out.error());
  Probed p;
  // EXPECT doesn't leave the function, so a failed run has to return here before the missing
  // output is dereferenced; the caller then sees empty lists.
  if (!out) return p;
  for (const auto& s : Json::parse(*out).value("streams", Json::array())) {
    const Json tags = s.value("tags", Json::object());
    // Finds a tag whatever the case of its key in the file. Only the file's key is lowered, so
    // `key` must be given in lower case. A missing tag gives an empty string.
    auto tag = [&](const char* key) {
      for (auto it = tags.begin(); it != tags.end(); ++it) {
        std::string k = it.key();
        std::transform(k.begin(), k.end(), k.begin(), ::tolower);
        if (k == key) return it.value().get<std::string>();
      }
      return std::string();
    };
    if (s.value("codec_type", "") == "subtitle") {
      // An MP4 text track carries its title in handler_name, the same key that
      // ContainerKind::title_key picks for writing.
      const std::string title = s.value("codec_name", "") == "mov_text" ? tag("handler_name") : tag("title");
      p.subtitles.push_back(s.value("codec_name", "") + ":" + tag("language") + ":" + title + ":" +
                            std::to_string(s["disposition"].value("default", 0)));
    } else {
      p.others.push_back(s.value("codec_type", ""));
    }
  }
  return p;
}

// Holds the state a command needs and the helpers that build films and await answers. Database,
// temporary directory and item helpers come from the base fixture.
class TrackCommandsTest : public test::ResourceFixture {
 protected:
  // Puts the stores into the registry before the commands are registered. The environment variable
  // is set here too, so files a command throws away land under dir_ and not in the user's own
  // trash.
  void SetUp() override {
    ResourceFixture::SetUp();
    e2e_core::testing::install_app_config();
    ::setenv("XDG_DATA_HOME", (dir_ / "xdg").c_str(), 1);
    paths_ = std::make_shared<app::AppPaths>(app::AppPaths::build(dir_ / "appdata", dir_ / "cache"));
    states_->manage(db_);
    states_->manage(paths_);
    states_->manage(std::make_shared<e2e_core::SessionStore>());
    states_->manage(std::make_shared<e2e_core::CleanupStore>());
    states_->manage(std::make_shared<e2e::VaultModeStore>());
    register_generation_commands(dispatcher_);
  }
  // The variable belongs to the whole process, so it is cleared again to keep later tests from
  // inheriting a path of this one.
  void TearDown() override {
    ::unsetenv("XDG_DATA_HOME");
    ResourceFixture::TearDown();
  }

  // Writes two cues, the second two seconds after the first. With start 1 they run 1.0 to 1.5 s
  // and 3.0 to 4.0 s. The times are built with a single digit for the seconds, so `start` may be 6
  // at most.
  void srt(const fs::path& path, const std::string& line, int start = 1) {
    std::ofstream(path) << fmt::format("1\n00:00:0{},000 --> 00:00:0{},500\n{}\n\n2\n00:00:0{},000 --> 00:00:0{},000\n"
                                       "{} again\n",
                                       start, start, line, start + 2, start + 3, line);
  }

  // film.<ext> in folder A (or at `out`): two seconds of test video and tone, with an English SRT
  // track of `line` titled `title` (default) and a forced French one; an MP4 takes mov_text
  // tracks.
  fs::path film(const std::string& ext, fs::path out = {}, const std::string& line = "Hello there",
                const std::string& title = "English") {
    // Both helper files are rewritten on each call, so dir_/en.srt holds the line of the latest
    // film. run_road depends on this.
    srt(dir_ / "en.srt", line);
    srt(dir_ / "fr.srt", "Bonjour");
    if (out.empty()) out = folder_path("A") / ("film." + ext);
    const std::string codec = ext == "mp4" ? "mov_text" : "srt";
    // The order of the -map options fixes the stream numbers the tests use: 0 video, 1 audio, 2
    // English, 3 French. The paths are quoted for the shell but `title` isn't, so it must be a
    // single word.
    const std::string cmd = fmt::format(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=duration=5:size=64x48:rate=5 -f lavfi -i "
        "sine=frequency=440:duration=5 -i '{0}/en.srt' -i '{0}/fr.srt' -map 0:v -map 1:a -map 2:0 -map 3:0 "
        "-c:v mpeg4 -c:a aac -c:s {1} -metadata:s:s:0 language=eng -metadata:s:s:0 {3}={4} "
        "-metadata:s:s:1 language=fre -disposition:s:0 default -disposition:s:1 forced '{2}'",
        dir_.path().string(), codec, out.string(), ext == "mp4" ? "handler_name" : "title", title);
    // Needs ffmpeg on the PATH. A failure is recorded but the path is returned all the same, so
    // later checks in the test may fail as a consequence.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return out;
  }

  // The row is added with create_file off because film() writes the real file under the same name
  // afterwards.
  int64_t film_item(const std::string& ext) {
    const int64_t item = add_item({.name = "film." + ext, .create_file = false});
    film(ext);
    return item;
  }

  // Calls the command and waits for its answer.
  commands::Answer call(const std::string& command, Json args) {
    // The answer may arrive on another thread, so the mutex guards `answer` and the condition
    // variable wakes this one.
    std::mutex m;
    std::condition_variable cv;
    std::optional<commands::Answer> answer;
    dispatcher_.dispatch({command, std::move(args), commands::Resolver([&](commands::Answer a) {
                            std::lock_guard lock(m);
                            answer = std::move(a);
                            cv.notify_all();
                          })});
    std::unique_lock lock(m);
    // The predicate also covers an answer that came before the wait began, which a bare wait would
    // miss. After three minutes the test is marked failed and a refusal with an empty object is
    // returned, which ok() and error() can still parse.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::minutes(3), [&] { return answer.has_value(); })) << command;
    return answer.value_or(commands::Answer{false, "{}"});
  }
  // For calls that must succeed; the answer's text goes into the failure message.
  Json ok(const std::string& command, Json args) {
    auto a = call(command, std::move(args));
    EXPECT_TRUE(a.ok) << command << ": " << a.json;
    return Json::parse(a.json);
  }
  // The error's message (and its code).
  std::pair<std::string, std::string> error(const std::string& command, Json args) {
    // The pair is (code, message) in that order, and a key absent from the answer becomes an empty
    // string.
    auto a = call(command, std::move(args));
    EXPECT_FALSE(a.ok) << command << ": " << a.json;
    const Json j = Json::parse(a.json);
    return {j.value("code", ""), j.value("message", "")};
  }

  // File name and title of the item's sidecar files, in the order list_item_files gives them. A
  // missing title reads as "", and so does a failed query read as an empty list.
  std::vector<std::pair<std::string, std::string>> sidecars(int64_t item) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& f : list_item_files(*db_, item).value_or(std::vector<AssetFileRow>{})) {
      if (f.role == ResourceRole::sidecar()) out.emplace_back(f.file_name, f.title.value_or(""));
    }
    return out;
  }

  // The desktop trash keeps thrown-away files in Trash/files below XDG_DATA_HOME, which SetUp
  // points at dir_/xdg.
  fs::path trashed(const std::string& name) const { return dir_ / "xdg" / "Trash" / "files" / name; }

  // Must stay declared before dispatcher_, whose initializer uses it; members are initialized in
  // declaration order.
  std::shared_ptr<app::StateRegistry> states_ = std::make_shared<app::StateRegistry>();
  commands::Dispatcher dispatcher_{states_};
  std::shared_ptr<app::AppPaths> paths_;
};

// Covers the listing, the extraction with its duplicate check, and two refusals on one film.
TEST_F(TrackCommandsTest, ListThenExtractIntoSubtitlesOfTheItem) {
  const int64_t item = film_item("mkv");
  const int64_t file = primary_of(item);
  const Json listed = ok("list_embedded_subtitles", {{"mediaId", item}, {"resourceId", file}});
  // Compares the text and not the parsed values, so the key order set in embedded_subtitles_json
  // is part of what is checked. The French track was muxed without a title, hence the null.
  EXPECT_EQ(listed.dump(),
            R"([{"streamIndex":2,"codec":"subrip","language":"eng","title":"English","default":true,"forced":false,)"
            R"("hearingImpaired":false,"textBased":true},{"streamIndex":3,"codec":"subrip","language":"fre",)"
            R"("title":null,"default":false,"forced":true,"hearingImpaired":false,"textBased":true}])");

  // The item already has the French subtitle (shifted by 100 ms).
  const int64_t attached_fr = add_format(item, {.name = "mine.srt", .role = ResourceRole::kSidecar});
  (void)attached_fr;
  // The film's French cues start at 1.000 and 3.000 s, these at 1.100 and 3.100 s with the same
  // text. The track must still count as the same subtitle.
  std::ofstream(folder_path("A") / "mine.srt") << "1\n00:00:01,100 --> 00:00:01,600\nBonjour\n\n2\n"
                                                  "00:00:03,100 --> 00:00:04,100\nBonjour again\n";
  // Three requests, one new file. Stream 2 is attached; stream 3 matches mine.srt; the second
  // request for stream 2 matches what the first has just attached. That gives attached 1 and
  // alreadyAttached 2.
  const Json outcome = ok("extract_embedded_subtitles",
                          {{"mediaId", item},
                           {"resourceId", file},
                           {"tracks", Json::array({Json{{"streamIndex", 2}, {"label", "  English (film) "}},
                                                   Json{{"streamIndex", 3}, {"label", nullptr}},
                                                   Json{{"streamIndex", 2}, {"label", "   "}}})}});
  EXPECT_EQ(outcome.dump(), R"({"attached":1,"alreadyAttached":2,"empty":0})");
  // The name is the film's stem plus the language tag, as extracted_track_name builds it. The
  // title is the requested label without its outer spaces.
  EXPECT_EQ(sidecars(item), (std::vector<std::pair<std::string, std::string>>{{"mine.srt", ""},
                                                                             {"film.eng.srt", "English (film)"}}));
  EXPECT_TRUE(fs::exists(folder_path("A") / "film.eng.srt"));
  // The work directory must be left empty, so no temporary output of the extraction stays behind.
  EXPECT_TRUE(fs::is_empty(paths_->subtitle_work_dir));

  struct Refusal {
    Json tracks;
    std::string code, message;
  };
  // The two codes differ: an empty request is a bad parameter, while a stream number that isn't
  // found in the file is reported as an internal error.
  const Refusal refusals[] = {
      {Json::array(), "INVALID_PARAM", "pick at least one track to extract"},
      {Json::array({Json{{"streamIndex", 9}}}), "INTERNAL_ERROR", "that subtitle track is no longer in the file"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(error("extract_embedded_subtitles", {{"mediaId", item}, {"resourceId", file}, {"tracks", r.tracks}}),
              std::make_pair(r.code, r.message));
  }
}

// In place: the kept English track and a new one; the duplicate of English is skipped; the
// original goes to the desktop trash and the catalogue follows the new file.
TEST_F(TrackCommandsTest, EmbedInPlaceAndAsACopy) {
  const int64_t item = film_item("mkv");
  const int64_t file = primary_of(item);
  // Taken before the command runs, to recognise the original in the trash later by its size.
  const auto size_before = fs::file_size(folder_path("A") / "film.mkv");
  srt(dir_ / "de.srt", "Hallo");
  srt(dir_ / "en-copy.srt", "Hello there");
  // Stream 3 isn't kept, so French disappears. The text of en-copy.srt equals that of kept stream
  // 2 and is skipped, while de.srt is new. The leading spaces before the second path must not make
  // it count as missing.
  const Json args = {{"mediaId", item},
                     {"resourceId", file},
                     {"keepStreamIndexes", Json::array({2})},
                     {"subtitleResourceIds", Json::array()},
                     {"subtitlePaths", Json::array({(dir_ / "de.srt").string(), "  " + (dir_ / "en-copy.srt").string()})},
                     {"inPlace", true}};
  EXPECT_EQ(ok("embed_subtitles", args).dump(), R"({"skippedDuplicates":1,"replaced":true})");
  const Probed p = probe(folder_path("A") / "film.mkv");
  // The kept track keeps its language, title and default flag. The added one is labelled with its
  // file's stem, has no language, and isn't default because mux_args clears that flag.
  EXPECT_EQ(p.subtitles, (std::vector<std::string>{"subrip:eng:English:1", "subrip::de:0"}));
  EXPECT_EQ(p.others, (std::vector<std::string>{"video", "audio"}));
  ASSERT_TRUE(fs::exists(trashed("film.mkv")));
  EXPECT_EQ(fs::file_size(trashed("film.mkv")), size_before);
  const auto size_after = fs::file_size(folder_path("A") / "film.mkv");
  // The location row must carry the size of the new file, not that of the film in the trash.
  EXPECT_EQ(scalar(fmt::format("SELECT byte_size FROM locations WHERE resource_id = {}", file)),
            static_cast<int64_t>(size_after));
  const std::string hash = text(fmt::format(
      "SELECT c.hash FROM asset_resources r JOIN contents c ON c.id = r.content_id WHERE r.id = {}", file));
  // Works out the hash afresh from the file on disk, so the stored hash is compared with the real
  // content.
  auto facts = probe_new_file(folder_path("A") / "film.mkv");
  ASSERT_TRUE(facts);
  EXPECT_EQ(hash, facts->content_hash.value_or(""));

  // Only what is already inside, and a kept track that is gone.
  Json dup = args;
  // The rewritten film now has English at 2 and German at 3. With both kept, de.srt is a duplicate
  // and nothing is left to add, so the command refuses instead of writing the same film again.
  dup["subtitlePaths"] = Json::array({(dir_ / "de.srt").string()});
  dup["keepStreamIndexes"] = Json::array({2, 3});
  EXPECT_EQ(error("embed_subtitles", dup),
            std::make_pair(std::string("INTERNAL_ERROR"),
                           std::string("the subtitles you picked are already inside the video")));
  Json gone = args;
  // After the rewrite the film has streams 0 to 3, so 7 can't be found.
  gone["keepStreamIndexes"] = Json::array({7});
  EXPECT_EQ(error("embed_subtitles", gone).second, "subtitle track 7 is no longer in the file");

  // As a copy, twice: the second copy takes the next free name, and both become formats of
  // the item beside its own file.
  Json copy = args;
  copy["inPlace"] = false;
  // Nothing is kept, so the copy holds German alone. The film already has that track at stream 3,
  // yet skippedDuplicates is 0: a track that isn't kept doesn't make a new one a duplicate.
  copy["keepStreamIndexes"] = Json::array();
  copy["subtitlePaths"] = Json::array({(dir_ / "de.srt").string()});
  EXPECT_EQ(ok("embed_subtitles", copy).dump(), R"({"skippedDuplicates":0,"replaced":false})");
  EXPECT_EQ(ok("embed_subtitles", copy).dump(), R"({"skippedDuplicates":0,"replaced":false})");
  EXPECT_EQ(probe(folder_path("A") / "film (subtitled).mkv").subtitles, (std::vector<std::string>{"subrip::de:0"}));
  EXPECT_TRUE(fs::exists(folder_path("A") / "film (subtitled) (1).mkv"));
  // The three rows are the item's own film and its two copies.
  EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM asset_resources WHERE asset_id = {} AND role = {} AND "
                               "deleted_hlc IS NULL",
                               item, ResourceRole::kAlternate)),
            3);
  EXPECT_TRUE(fs::is_empty(paths_->subtitle_work_dir));
}

// The requests here are refused as INVALID_PARAM, and the film must still be in its place at the
// end.
TEST_F(TrackCommandsTest, EmbedRefusalsComeBeforeAnyTool) {
  const int64_t item = film_item("mkv");
  const int64_t file = primary_of(item);
  const int64_t avi = add_item({.name = "clip.avi"});
  // Attached in the sidecar role, so the refusal below must come from the file being no subtitle,
  // not from its role.
  const int64_t not_subtitle = add_format(item, {.name = "notes.txt", .role = ResourceRole::kSidecar});
  srt(dir_ / "de.srt", "Hallo");
  // This file does exist, which separates the refusal for its type from the one for a missing
  // file.
  std::ofstream(dir_ / "de.ass") << "[Script Info]\n";
  struct Case {
    int64_t item, resource;
    Json ids, paths;
    bool in_place;
    std::string message;
  };
  const std::string de = (dir_ / "de.srt").string();
  // One reason per row. The AVI would become an MKV, see container_of, so it can't be replaced in
  // place. The bare "de.srt" is refused although a file of that name lies in dir_: a relative path
  // gets the same answer as a missing file.
  const Case cases[] = {
      {item, file, Json::array(), Json::array(), false, "pick at least one subtitle to embed"},
      {avi, primary_of(avi), Json::array(), Json::array({de}), true,
       "this format can't hold subtitles, so the result is an MKV \u2014 save it as a copy instead"},
      {item, file, Json::array({not_subtitle}), Json::array(), false, "\u201Cnotes.txt\u201D is not a subtitle file"},
      {item, file, Json::array(), Json::array({"de.srt"}), false, "\u201Cde.srt\u201D isn't there any more"},
      {item, file, Json::array(), Json::array({(dir_ / "gone.srt").string()}), false,
       "\u201Cgone.srt\u201D isn't there any more"},
      {item, file, Json::array(), Json::array({(dir_ / "de.ass").string()}), false,
       "\u201Cde.ass\u201D is not a .srt or .vtt file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error("embed_subtitles", {{"mediaId", c.item},
                                        {"resourceId", c.resource},
                                        {"keepStreamIndexes", Json::array()},
                                        {"subtitleResourceIds", c.ids},
                                        {"subtitlePaths", c.paths},
                                        {"inPlace", c.in_place}}),
              std::make_pair(std::string("INVALID_PARAM"), c.message));
  }
  // A file being rewritten is not rewritten a second time.
  auto busy = RewriteLock::try_acquire(folder_path("A") / "film.mkv");
  // The lock is held by the test itself, standing for another rewrite in progress. Without it the
  // removal below would go ahead.
  ASSERT_TRUE(busy);
  EXPECT_EQ(error("remove_embedded_subtitles",
                  {{"mediaId", item}, {"resourceId", file}, {"streamIndexes", Json::array({2})}}),
            std::make_pair(std::string("INVALID_PARAM"), std::string(kFileBeingChangedText)));
  // Another spelling of the same path must meet the same lock.
  EXPECT_FALSE(RewriteLock::try_acquire(folder_path("A") / "./film.mkv"));
  // Releasing the holder frees the path, which the next line shows by taking it again.
  busy.reset();
  EXPECT_TRUE(RewriteLock::try_acquire(folder_path("A") / "film.mkv"));
  // None of the refused calls may have moved the film to the trash.
  EXPECT_FALSE(fs::exists(trashed("film.mkv")));
}

// Removing every subtitle track of an MP4 that two items share: video and audio stay, both
// items' copies follow the new file.
TEST_F(TrackCommandsTest, RemoveEveryTrackOfASharedFile) {
  const int64_t item = film_item("mp4");
  const int64_t other = add_item({.name = "other.mp4"});
  // A second catalogue row for the same film.mp4, under another item; no file is created because
  // film_item has already written it.
  const int64_t shared = add_format(other, {.name = "film.mp4", .create_file = false});
  const int64_t file = primary_of(item);
  // The French track was given no title, so the probe shows the handler name ffmpeg's MP4 muxer
  // writes by itself.
  EXPECT_EQ(probe(folder_path("A") / "film.mp4").subtitles,
            (std::vector<std::string>{"mov_text:eng:English:1", "mov_text:fre:SubtitleHandler:0"}));
  EXPECT_EQ(ok("remove_embedded_subtitles",
               {{"mediaId", item}, {"resourceId", file}, {"streamIndexes", Json::array({2, 3})}}),
            Json(nullptr));
  const Probed p = probe(folder_path("A") / "film.mp4");
  EXPECT_TRUE(p.subtitles.empty());
  EXPECT_EQ(p.others, (std::vector<std::string>{"video", "audio"}));
  const auto size = static_cast<int64_t>(fs::file_size(folder_path("A") / "film.mp4"));
  // The command was called for `file` alone, yet the row of the other item must show the new size
  // too.
  for (int64_t resource : {file, shared}) {
    EXPECT_EQ(scalar(fmt::format("SELECT byte_size FROM locations WHERE resource_id = {}", resource)), size);
  }
  // Both rows must point at one content record, as they name one file.
  EXPECT_EQ(text(fmt::format("SELECT content_id FROM asset_resources WHERE id = {}", file)),
            text(fmt::format("SELECT content_id FROM asset_resources WHERE id = {}", shared)));
  // One online observation for each of the two rows, so neither location is taken for lost after
  // the swap of the file.
  EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM location_observations WHERE availability = 'online' AND "
                               "location_id IN (SELECT id FROM locations WHERE resource_id IN ({}, {}))",
                               file, shared)),
            2);
  EXPECT_TRUE(fs::exists(trashed("film.mp4")));
  EXPECT_EQ(error("remove_embedded_subtitles",
                  {{"mediaId", item}, {"resourceId", file}, {"streamIndexes", Json::array()}}),
            std::make_pair(std::string("INVALID_PARAM"), std::string("pick at least one track to remove")));
}

// Every road that starts ffprobe or ffmpeg on an item's file reads the file the one road to an
// item's file opened, and what it writes beside the file goes into the folder that holds it. The
// item's film (an English track "Hello there") and its subtitle file lie in a subfolder; another
// film and subtitle of the same names lie in a folder outside ("Top secret line", titled
// "Secret"). Swapped before the call, the roads refuse; swapped after the file was opened (by the
// first tool started), they read the item's own file, and nothing of the other one is written
// anywhere.
class OpenedFileRoadsTest : public TrackCommandsTest {
 protected:
  // One command under test: how to call it and how to judge its answer. run_road supplies the item
  // and moves its files about.
  struct Road {
    bool on_subtitle = false;  // the swapped file is the item's subtitle file, not its film
    std::function<commands::Answer(int64_t item, int64_t film, int64_t subtitle)> run;
    // Checks that the outcome is of the item's own file; `folder` holds that file now.
    std::function<void(const commands::Answer&, const fs::path& folder, swaps::Way)> check;
  };

  // Reads in binary mode for an exact comparison. A file that can't be opened gives an empty
  // string.
  static std::string bytes_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // The road, once for each way the file is pointed elsewhere.
  void run_road(const Road& road) {
    // Stands in for the configured ffmpeg tools and carries out a pending swap when the first of
    // them is started.
    swaps::SwappingTools tools(dir_ / "tools", paths_->ffmpeg_config_file);
    const fs::path elsewhere = dir_ / "elsewhere";
    fs::create_directories(elsewhere);
    // Built before `own` on purpose: film() leaves its line in dir_/en.srt, and the search for
    // "Top secret line" further down covers dir_ except `elsewhere`. The second film() call
    // overwrites that helper file with "Hello there".
    const fs::path secret = film("mkv", elsewhere / "film.mkv", "Top secret line", "Secret");
    srt(elsewhere / "mine.srt", "Top secret line");
    const std::string secret_before = bytes_of(secret);
    const fs::path own = film("mkv", dir_ / "own.mkv");
    srt(dir_ / "extra.srt", "Extra line");
    for (const swaps::Way way : swaps::kWays) {
      SCOPED_TRACE(swaps::way_name(way));
      const fs::path folder = folder_path("B");
      // Undoes the previous round's swap before the folder is emptied, so that each way starts
      // from plain files.
      swaps::put_back(folder / "film.mkv");
      swaps::put_back(folder / "mine.srt");
      fs::remove_all(folder);
      fs::create_directories(folder);
      // Clears what the last round threw away, so the searches below see this round's files.
      fs::remove_all(dir_ / "xdg" / "Trash");
      const int64_t item = add_item({.name = "film.mkv", .folder = "B", .create_file = false});
      // Copied instead of muxed again, so each round works on identical bytes.
      fs::copy_file(own, folder / "film.mkv");
      const int64_t subtitle = add_format(item, {.name = "mine.srt", .role = ResourceRole::kSidecar, .folder = "B"});
      // The sidecar has a line of its own, found neither in the film nor in the other folder,
      // which lets a check tell where a text came from.
      srt(folder / "mine.srt", "Hello sidecar");
      const fs::path target = folder / (road.on_subtitle ? "mine.srt" : "film.mkv");
      // The other file has the same name as the target, so the name alone can't give the swap
      // away.
      swaps::point_elsewhere(way, target, elsewhere / target.filename(), tools);

      const commands::Answer answer = road.run(item, primary_of(item), subtitle);
      // If the swap were still pending, no tool would have run and the ways that swap after
      // opening would have tested nothing.
      EXPECT_FALSE(tools.armed()) << "no tool started";
      tools.disarm();
      if (swaps::swapped_before(way)) {
        EXPECT_FALSE(answer.ok);
        // The film is picked first: a folder swapped for a link takes it along.
        const std::string refused = way == swaps::Way::FolderLinkBefore ? "film.mkv" : target.filename().string();
        EXPECT_EQ(Json::parse(answer.json).value("message", ""), "\u201C" + refused + "\u201D can't be reached right now");
      } else {
        // After a swap the item's own file may lie under another folder, so the check is told
        // where that file is now.
        road.check(answer, swaps::moved_original(way, target).parent_path(), way);
      }
      // Three traces of the other film are ruled out: its title in the answer, its line in a file
      // outside its folder, and a change to its own bytes.
      EXPECT_EQ(answer.json.find("Secret"), std::string::npos) << answer.json;
      EXPECT_EQ(swaps::files_holding(dir_, "Top secret line", elsewhere), std::vector<fs::path>{});
      EXPECT_EQ(bytes_of(secret), secret_before);
    }
  }
};

// The titles tell the films apart: "English" is the item's own, "Secret" the other one's.
TEST_F(OpenedFileRoadsTest, ListingTheTracks) {
  run_road({false,
            [&](int64_t item, int64_t film, int64_t) {
              return call("list_embedded_subtitles", {{"mediaId", item}, {"resourceId", film}});
            },
            [&](const commands::Answer& a, const fs::path&, swaps::Way) {
              ASSERT_TRUE(a.ok) << a.json;
              EXPECT_NE(a.json.find("\"title\":\"English\""), std::string::npos) << a.json;
            }});
}

// Both films have an English track at stream 2, so the extracted text shows which one was read.
TEST_F(OpenedFileRoadsTest, ExtractingATrackBesideTheFilm) {
  run_road({false,
            [&](int64_t item, int64_t film, int64_t) {
              return call("extract_embedded_subtitles", {{"mediaId", item},
                                                         {"resourceId", film},
                                                         {"tracks", Json::array({Json{{"streamIndex", 2}}})}});
            },
            [&](const commands::Answer& a, const fs::path& folder, swaps::Way) {
              ASSERT_TRUE(a.ok) << a.json;
              EXPECT_EQ(Json::parse(a.json).value("attached", 0), 1) << a.json;
              EXPECT_NE(bytes_of(folder / "film.eng.srt").find("Hello there"), std::string::npos);
            }});
}

// Takes one track from the film and one from a file outside the item; the result must lie beside
// the item's own film.
TEST_F(OpenedFileRoadsTest, EmbeddingIntoACopyBesideTheFilm) {
  run_road({false,
            [&](int64_t item, int64_t film, int64_t) {
              return call("embed_subtitles", {{"mediaId", item},
                                              {"resourceId", film},
                                              {"keepStreamIndexes", Json::array({2})},
                                              {"subtitleResourceIds", Json::array()},
                                              {"subtitlePaths", Json::array({(dir_ / "extra.srt").string()})},
                                              {"inPlace", false}});
            },
            [&](const commands::Answer& a, const fs::path& folder, swaps::Way) {
              ASSERT_TRUE(a.ok) << a.json;
              EXPECT_EQ(probe(folder / "film (subtitled).mkv").subtitles,
                        (std::vector<std::string>{"subrip:eng:English:1", "subrip::extra:0"}));
            }});
}

// The one road here whose swapped file is the subtitle. No track is kept, so the sidecar is the
// copy's sole subtitle.
TEST_F(OpenedFileRoadsTest, EmbeddingTheItemsSubtitleFile) {
  run_road({true,
            [&](int64_t item, int64_t film, int64_t subtitle) {
              return call("embed_subtitles", {{"mediaId", item},
                                              {"resourceId", film},
                                              {"keepStreamIndexes", Json::array()},
                                              {"subtitleResourceIds", Json::array({subtitle})},
                                              {"subtitlePaths", Json::array()},
                                              {"inPlace", false}});
            },
            [&](const commands::Answer& a, const fs::path& folder, swaps::Way) {
              ASSERT_TRUE(a.ok) << a.json;
              // The subtitle file itself and the copy beside the film hold its line.
              EXPECT_EQ(swaps::files_holding(folder, "Hello sidecar", {}).size(), 2u);
            }});
}

// Drops French at stream 3 and expects English to remain. Replacing in place depends on the name
// as well as on the opened file, so one way of swapping has an outcome of its own.
TEST_F(OpenedFileRoadsTest, RemovingATrackInPlace) {
  run_road({false,
            [&](int64_t item, int64_t film, int64_t) {
              return call("remove_embedded_subtitles",
                          {{"mediaId", item}, {"resourceId", film}, {"streamIndexes", Json::array({3})}});
            },
            [&](const commands::Answer& a, const fs::path& folder, swaps::Way way) {
              if (way == swaps::Way::FileSwapAfterCheck) {
                // The name no longer holds the film that was opened: nothing is changed.
                ASSERT_FALSE(a.ok);
                EXPECT_NE(a.json.find("nothing was changed"), std::string::npos) << a.json;
                return;
              }
              ASSERT_TRUE(a.ok) << a.json;
              EXPECT_EQ(probe(folder / "film.mkv").subtitles, (std::vector<std::string>{"subrip:eng:English:1"}));
            }});
}

}  // namespace
}  // namespace kz::subtitle_tools
