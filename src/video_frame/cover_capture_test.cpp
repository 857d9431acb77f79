/*
 * Checks how a frame of a video becomes the medium's cover, from two pure helpers up to whole runs
 * of the executable. The fixture tests fill a library with real clips, call capture_cover on it
 * and compare the answer with the database rows and the files on disk. Without a replace decision
 * a capture either finishes or only reports the cover it found; with one it swaps the poster's
 * file. The command tests hand a copy of the same database to a separate process, so the fixture's
 * own connection is given up first.
 */
#include "video_frame/cover_capture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "app_state/active_session.hpp"
#include "e2e-core/cleanup_queue.hpp"
#include "e2e-core/session.hpp"
#include "media_lib/media/asset_files.hpp"
#include "media_lib/import_test_support.hpp"
#include "media_lib/media/media_test_fixture.hpp"
#include "test-support/env.hpp"
#include "video_frame/cover_capture_commands.hpp"
#include "video_frame/frame_bridge.hpp"
#include "video_frame/video_frame_test_support.hpp"

namespace kz::video_frame::test {
namespace {

namespace fs = std::filesystem;
using media_lib::MediaItem;
using media_lib::ResourceRemoval;
using media_lib::ResourceRole;
using Json = nlohmann::ordered_json;

// Reads in binary so that two pictures can be compared byte for byte. A file that cannot be opened
// gives an empty string, so two missing files would compare equal.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The title is used when something is left of it after trimming, then the file name without its
// last extension, then the word video: "holiday.final.mov" loses only ".mov". Slash, backslash,
// colon and NUL each become an underscore.
TEST(CoverCapture, OutputNamesFollowTheTitleThenTheNameThenVideo) {
  struct Case {
    std::optional<std::string> title;
    std::string name;
    std::string expected;
  };
  // The length 3 in the last case keeps the NUL inside the title; built from the bare literal, the
  // string would end after "x".
  const Case cases[] = {
      {"a/b:c", "clip.mp4", "a_b_c cover.jpg"},
      {"  Beach\\Day  ", "clip.mp4", "Beach_Day cover.jpg"},
      {"   ", "holiday.mp4", "holiday cover.jpg"},
      {std::nullopt, "holiday.final.mov", "holiday.final cover.jpg"},
      {std::nullopt, "", "video cover.jpg"},
      {"", "", "video cover.jpg"},
      {std::string("x\0y", 3), "clip.mp4", "x_y cover.jpg"},
  };
  for (const auto& c : cases) {
    MediaItem item;
    item.title = c.title;
    item.name = c.name;
    EXPECT_EQ(cover_output_name(item), c.expected) << c.title.value_or("<none>") << " / " << c.name;
  }
}

// A null means that no decision was made yet, which is not an error. A record may hold other keys
// beside the boolean, while an array must have exactly one element.
TEST(CoverCapture, ReplaceIsAnObjectWithItsBooleanOrAOneElementArray) {
  struct Case {
    Json value;
    std::optional<bool> expected;  // none: no decision
    std::string error;
  };
  const Case cases[] = {
      {Json(nullptr), std::nullopt, ""},
      {Json{{"deleteOldFile", true}}, true, ""},
      {Json{{"deleteOldFile", false}, {"other", 1}}, false, ""},
      {Json::array({true}), true, ""},
      {Json::object(), std::nullopt, "missing field `deleteOldFile`"},
      {Json{{"deleteOldFile", "yes"}}, std::nullopt, "invalid type for `deleteOldFile`, expected a boolean"},
      {Json::array({true, false}), std::nullopt, "invalid length or type: expected a tuple of one boolean"},
      {Json::array({1}), std::nullopt, "invalid length or type: expected a tuple of one boolean"},
      {Json("yes"), std::nullopt, "invalid type: expected a record holding one boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto r = replace_cover_from_json(commands::Json(c.value));
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    // Two layers are checked: the outer one says whether parsing succeeded, the inner one whether
    // a decision was given. For null the outer holds a value and the inner is empty.
    ASSERT_EQ(r->has_value(), c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ((*r)->delete_old_file, *c.expected);
    }
  }
}

class CoverCaptureTest : public media_lib::test::MediaLibraryFixture {
 protected:
  // The base set-up runs before the check because a skip here drops only the test body; TearDown
  // still runs and needs the fixture it takes down.
  void SetUp() override {
    MediaLibraryFixture::SetUp();
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  }
  // Each call gives new session, cleanup and active-session objects over the fixture's one
  // database and runtime, so captures share the library but no session state.
  CaptureEnv env() {
    CaptureEnv e;
    e.attach.paths = paths_;
    e.attach.db = db_;
    // The aliasing constructor with an empty owner gives a pointer that never deletes runtime_.
    // The environment must therefore not outlive the fixture.
    e.attach.runtime = std::shared_ptr<app_support::Runtime>(std::shared_ptr<void>(), &runtime_);
    e.attach.sessions = std::make_shared<e2e_core::SessionStore>();
    e.attach.cleanup = std::make_shared<e2e_core::CleanupStore>();
    e.active = std::make_shared<app::ActiveSessionSlot>();
    return e;
  }
  // A medium whose file is a real 2-second clip.
  int64_t clip(const std::string& name, std::optional<std::string> title = std::nullopt) {
    const int64_t id = add_item({.name = name, .title = std::move(title)});
    // Has to come after add_item, which leaves a file of filler bytes under this name; the real
    // clip takes its place.
    make_video(folder_path("A") / name);
    return id;
  }
  // With the defaults no time is given and no decision is made, so an existing cover is reported
  // and left alone.
  media_lib::ApiResult<CaptureCoverResponse> capture(int64_t id, std::optional<double> t = std::nullopt,
                                                     std::optional<ReplaceCover> replace = std::nullopt) {
    return capture_cover(env(), {id, t, replace});
  }
  // Reads the rows anew on each call, so a list taken before a capture stays a snapshot to compare
  // with the later one.
  std::vector<media_lib::AssetFileRow> posters(int64_t id) {
    auto files = media_lib::list_item_files(*db_, id);
    EXPECT_TRUE(files);
    std::vector<media_lib::AssetFileRow> out;
    for (const auto& f : *files) {
      if (f.role.kind() == ResourceRole::Kind::Poster) out.push_back(f);
    }
    return out;
  }
  // A poster that is a user's own picture beside the clip; answers its path.
  fs::path user_poster(int64_t id, const std::string& name) {
    const fs::path p = folder_path("A") / name;
    make_image(p, "80x60");
    // The poster refers to the picture where it lies: the failed-swap test reads this same path
    // back from the row.
    auto r = media_lib::attach_file_to_media(env().attach, id, p, ResourceRole::poster(), std::nullopt);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return p;
  }
  // Folds the library's state into one string to compare before and after. Counting all resource
  // rows beside the live ones shows a row that was added and then marked deleted: the first number
  // rises while the third stays the same. A missing thumbnail path counts as '-', since
  // group_concat would otherwise skip it.
  std::string row_counts() {
    return text(
        "SELECT (SELECT COUNT(*) FROM asset_resources) || '/' || (SELECT COUNT(*) FROM locations) || '/' || "
        "(SELECT COUNT(*) FROM asset_resources WHERE deleted_hlc IS NULL) || '/' || "
        "(SELECT group_concat(COALESCE(thumb_rel, '-')) FROM asset_resources)");
  }
  // The folder itself may be absent or may remain, but nothing may be left in it. If it cannot be
  // read, is_empty returns false and the check fails instead of passing.
  bool work_folders_empty() {
    std::error_code ec;
    return !fs::exists(paths_.cover_capture_dir, ec) || fs::is_empty(paths_.cover_capture_dir, ec);
  }

  // Built together with the fixture object, before SetUp, so the base constructor must already
  // have set dir_.
  app::AppPaths paths_ = app::AppPaths::build(app_data_dir(), dir_ / "cache");
};

TEST_F(CoverCaptureTest, AMediumWithoutACoverIsCapturedAtOnce) {
  const int64_t id = clip("beach.mp4", "a/b:c");
  auto r = capture(id, 0.5);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->status, CaptureCoverResponse::Status::Done);
  EXPECT_FALSE(r->old_file_kept);
  const auto p = posters(id);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].storage_kind, "managed");
  EXPECT_EQ(p[0].file_name, "a_b_c cover.jpg");
  EXPECT_EQ(dims(p[0].path), "320x240");
  // The returned item must already carry the new thumbnail, as a path relative to the thumbnails
  // folder.
  ASSERT_TRUE(r->item.thumbs);
  EXPECT_TRUE(fs::exists(paths_.thumbnails_dir / *r->item.thumbs));
  EXPECT_TRUE(work_folders_empty());
}

TEST_F(CoverCaptureTest, AnExistingCoverIsReportedWithWhatWouldHappenToItsFile) {
  // "library": a cover in the content store; "choose": the user's own picture; "shared": a
  // picture two media hold.
  const int64_t stored = clip("stored.mp4");
  // This first capture stores a managed cover, which makes the medium the "library" case below.
  ASSERT_TRUE(capture(stored));
  const int64_t own = clip("own.mp4");
  user_poster(own, "own poster.jpg");
  const int64_t first = clip("first.mp4");
  const fs::path shared = user_poster(first, "shared poster.jpg");
  const int64_t second = clip("second.mp4");
  ASSERT_TRUE(media_lib::attach_file_to_media(env().attach, second, shared, ResourceRole::poster(), std::nullopt));

  const std::pair<int64_t, ResourceRemoval> cases[] = {
      {stored, ResourceRemoval::Library}, {own, ResourceRemoval::Choose}, {second, ResourceRemoval::Shared}};
  for (const auto& [id, removal] : cases) {
    SCOPED_TRACE(id);
    // Taken anew for each case, so that every capture without a decision is shown to write
    // nothing.
    const std::string before = row_counts();
    auto r = capture(id, 1.0);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, CaptureCoverResponse::Status::CoverExists);
    EXPECT_EQ(r->removal, removal);
    // The text is compared as dumped, so the order of the keys counts and no further field may
    // appear.
    EXPECT_EQ(capture_cover_response_to_json(*r).dump(),
              fmt::format(R"({{"status":"cover_exists","removal":"{}"}})", media_lib::serialize_resource_removal(removal)));
    EXPECT_EQ(row_counts(), before);
    EXPECT_TRUE(work_folders_empty());
  }
}

TEST_F(CoverCaptureTest, ReplacingKeepsThePosterResourceAndDisposesOfTheOldFileAsAsked) {
  struct Case {
    bool delete_old;
    bool file_stays;
  };
  for (const Case c : {Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(c.delete_old);
    // Both rounds share one library and one trash folder; different names keep their files apart.
    const std::string name = c.delete_old ? "gone.mp4" : "kept.mp4";
    const int64_t id = clip(name);
    const fs::path old = user_poster(id, name + " poster.jpg");
    const auto before = posters(id);
    ASSERT_EQ(before.size(), 1u);
    const auto old_thumb = media_lib::get_media_item(*db_, id)->thumbs;
    ASSERT_TRUE(old_thumb);

    auto r = capture(id, 1.0, ReplaceCover{c.delete_old});
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->status, CaptureCoverResponse::Status::Done);
    // False in both rounds, even where the caller asked to keep the file, so the flag does not
    // simply repeat the request.
    EXPECT_FALSE(r->old_file_kept);
    const auto after = posters(id);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].resource_id, before[0].resource_id);  // the poster resource stays, with its new frame
    EXPECT_EQ(after[0].storage_kind, "managed");
    EXPECT_EQ(after[0].file_name, fs::path(name).stem().string() + " cover.jpg");
    EXPECT_EQ(fs::exists(old), c.file_stays);
    // Deleting means moving to the trash: the old picture must turn up there under its own name,
    // and must not when it was to be kept.
    EXPECT_EQ(fs::exists(dir_ / "xdg-data/Trash/files" / old.filename()), !c.file_stays);
    // The thumbnail follows the new frame; the old thumbnail file is gone.
    ASSERT_TRUE(r->item.thumbs);
    EXPECT_NE(*r->item.thumbs, *old_thumb);
    EXPECT_FALSE(fs::exists(paths_.thumbnails_dir / *old_thumb));
    EXPECT_TRUE(work_folders_empty());
  }
}

// A time of -5 must give the frame at 0.0 and 3600 the frame at 2.0, the end of the clip. The
// expected pictures come from render_video_frame directly, so the stored poster can be compared
// with them byte for byte.
TEST_F(CoverCaptureTest, TimesBeforeTheStartAndAfterTheEndAreClamped) {
  const int64_t id = clip("clamp.mp4");
  const fs::path source = folder_path("A") / "clamp.mp4";
  const fs::path first = dir_ / "first.jpg";
  const fs::path last = dir_ / "last.jpg";
  ASSERT_TRUE(render_video_frame(source, first, 0.0));
  ASSERT_TRUE(render_video_frame(source, last, 2.0));
  // If both frames were alike, the comparisons below could not tell the start from the end.
  ASSERT_NE(slurp(first), slurp(last));

  const std::pair<double, fs::path> cases[] = {{-5.0, first}, {3600.0, last}};
  for (const auto& [t, expected] : cases) {
    SCOPED_TRACE(t);
    // The second round finds the cover of the first, so it needs a decision to go through. In the
    // first round there is nothing to replace yet, and the decision does no harm.
    auto r = capture(id, t, ReplaceCover{false});
    ASSERT_TRUE(r) << r.error().message;
    const auto p = posters(id);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(slurp(p[0].path), slurp(expected));
  }
}

TEST_F(CoverCaptureTest, ALockedVaultIsRefusedBeforeAnyFolderIsMade) {
  const int64_t id = clip("secret.mp4");
  // Only the row is changed and the file stays a plain clip, so the refusal has to come from the
  // recorded scheme, not from the file's bytes.
  exec(fmt::format("UPDATE locations SET crypto_scheme = 'kz1' WHERE resource_id = (SELECT master_resource_id FROM "
                   "assets WHERE id = {})",
                   id));
  CaptureEnv e = env();
  e.active->set("a-session-the-store-does-not-hold");
  // Two ways of being locked: an active session id that the store does not hold, and no session
  // slot at all. The list copies e.active before the loop body overwrites it.
  for (const auto& active : {e.active, std::shared_ptr<app::ActiveSessionSlot>()}) {
    e.active = active;
    auto r = capture_cover(e, {id, 1.0, std::nullopt});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, app_file::ErrorCode::InvalidParam);
    EXPECT_EQ(r.error().message, kCaptureLockedVaultText);
    EXPECT_EQ(r.error().reason, std::nullopt);
    // Stricter than work_folders_empty, which would also accept an empty folder: here the folder
    // must not have been made.
    EXPECT_FALSE(fs::exists(paths_.cover_capture_dir));
  }
}

TEST_F(CoverCaptureTest, StageFailuresNameTheirStageAndLeaveTheLibraryAsItWas) {
  const int64_t id = add_item({.name = "not a video.mp4"});  // a file of 'x' bytes
  const std::string before = row_counts();
  auto r = capture(id, 1.0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, app_file::ErrorCode::InternalError);
  // Only the stage prefix is fixed; the detail after it may vary.
  EXPECT_TRUE(r.error().message.starts_with("[cover-capture] generate cover: ")) << r.error().message;
  EXPECT_EQ(row_counts(), before);
  EXPECT_TRUE(work_folders_empty());

  // An unknown id fails on the lookup of the medium, so it answers with the database code and not
  // with that of a capture stage.
  auto missing = capture(999999, 1.0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, app_file::ErrorCode::DatabaseError);
}

TEST_F(CoverCaptureTest, AFailedSwapRemovesTheNewCoverAndKeepsTheOldOne) {
  const int64_t id = clip("swap.mp4");
  const fs::path old = user_poster(id, "swap poster.jpg");
  const auto before = posters(id);
  ASSERT_EQ(before.size(), 1u);
  // Makes the swap fail at a known point: inserts and other updates of locations still pass, and
  // only an UPDATE that sets resource_id is refused. The trigger's text must come back in the
  // error.
  exec("CREATE TRIGGER refuse_cover_swap BEFORE UPDATE OF resource_id ON locations BEGIN SELECT RAISE(ABORT, 'cover "
       "swap refused'); END");
  const int64_t live_before =
      scalar(fmt::format("SELECT COUNT(*) FROM asset_resources WHERE asset_id = {} AND deleted_hlc IS NULL", id));

  // Asks for the old file to be deleted, so its presence afterwards shows that a failed swap stops
  // the disposal too.
  auto r = capture(id, 1.0, ReplaceCover{true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, app_file::ErrorCode::DatabaseError);
  EXPECT_NE(r.error().message.find("cover swap refused"), std::string::npos) << r.error().message;
  const auto after = posters(id);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].resource_id, before[0].resource_id);
  EXPECT_EQ(after[0].path, old.string());
  EXPECT_TRUE(fs::exists(old));
  // Counts live resources of every role, so a new cover left behind under a role that posters()
  // filters out would show up here.
  EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM asset_resources WHERE asset_id = {} AND deleted_hlc IS NULL", id)),
            live_before);
  EXPECT_TRUE(work_folders_empty());
}

#ifdef KZ_KELMOZIB_EXE
// Runs commands in the real executable on a copy of the fixture's library. A test prepares its
// media through the fixture first, then calls hand_over once, then invoke as often as it likes.
class CoverCommandsE2E : public CoverCaptureTest {
 protected:
  struct Result {
    int status = -1;
    Json answer;
  };
  // The values are put between single quotes as they are, so neither the command, the paths nor
  // the JSON may contain a single quote. With the XDG folders unset, HOME decides where the
  // process looks for its data. A run that hangs is ended after 300 seconds.
  Result invoke(const std::string& command, const Json& args) {
    const fs::path home = dir_ / "home";
    const fs::path out = dir_ / "out.txt";
    const fs::path err = dir_ / "err.txt";
    const std::string line = "env -u XDG_DATA_HOME -u XDG_CACHE_HOME -u DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR='" +
                             home.string() + "' HOME='" + home.string() + "' KELMO_ZIB_DATABASE_KEY=" +
                             std::string(media_lib::test::kFixtureDatabaseKey) + " timeout 300 '" KZ_KELMOZIB_EXE
                             "' invoke " + command + " '" + args.dump() + "' >'" + out.string() + "' 2>'" +
                             err.string() + "'";
    const int raw = std::system(line.c_str());
    Result r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    // A successful command answers on stdout and a failed one on stderr. With exceptions switched
    // off, text that is not JSON gives a discarded value instead of throwing.
    r.answer = Json::parse(r.status == 0 ? slurp(out) : slurp(err), nullptr, false);
    return r;
  }
  void hand_over() {
    // The fixture's handle goes before the files are copied, so db_ and the helpers that use it
    // are not available afterwards.
    db_.reset();
    const fs::path data = dir_ / "home/.local/share/com.quorvan.kelmozib";
    fs::create_directories(data);
    // The -wal file is copied when present because it can hold committed changes that are not yet
    // in data.db.
    for (const char* name : {"data.db", "data.db-wal", "installation.json"}) {
      if (fs::exists(dir_ / name)) fs::copy_file(dir_ / name, data / name, fs::copy_options::overwrite_existing);
    }
  }
};

TEST_F(CoverCommandsE2E, AttachAndBothCaptureNamesAnswerThroughInvoke) {
  const int64_t id = clip("invoke.mp4");
  const fs::path subtitle = folder_path("A") / "invoke.srt";
  std::ofstream(subtitle) << "1\n00:00:00,000 --> 00:00:01,000\nhi\n";
  hand_over();

  // The spaces around the path must be trimmed for this to succeed, while a path of spaces alone
  // is refused below. The expected count of 2 is the clip and its subtitle.
  auto attached = invoke("attach_media_resource", {{"assetId", id}, {"path", " " + subtitle.string() + " "}, {"role", "sidecar"}});
  ASSERT_EQ(attached.status, 0) << attached.answer.dump();
  EXPECT_EQ(attached.answer["resourceCount"], 2);
  auto blank = invoke("attach_media_resource", {{"assetId", id}, {"path", "   "}});
  ASSERT_NE(blank.status, 0);
  EXPECT_EQ(blank.answer["code"], "INVALID_PARAM");
  EXPECT_EQ(blank.answer["message"], "path cannot be empty");

  auto first = invoke("capture_video_frame", {{"id", id}, {"timeSec", 0.5}});
  ASSERT_EQ(first.status, 0) << first.answer.dump();
  EXPECT_EQ(first.answer["status"], "done");
  EXPECT_EQ(first.answer["old_file_kept"], false);
  // The other command name must find the cover that the first one made. Leaving out "replace"
  // gives the report, whereas the empty record in the last call is an error.
  auto exists = invoke("capture_media_video_thumbnail", {{"id", id}});
  ASSERT_EQ(exists.status, 0) << exists.answer.dump();
  EXPECT_EQ(exists.answer, Json::parse(R"({"status":"cover_exists","removal":"library"})"));
  auto replaced = invoke("capture_media_video_thumbnail", {{"id", id}, {"replace", {{"deleteOldFile", false}}}});
  ASSERT_EQ(replaced.status, 0) << replaced.answer.dump();
  EXPECT_EQ(replaced.answer["status"], "done");
  auto refused = invoke("capture_video_frame", {{"id", id}, {"replace", Json::object()}});
  EXPECT_NE(refused.status, 0);
}
#endif

}  // namespace
}  // namespace kz::video_frame::test
