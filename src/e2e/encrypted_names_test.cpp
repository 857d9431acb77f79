/*
 * Runs the rename of encrypted files and sealed covers against a real temporary library and checks
 * disk, database rows and stored pattern together. Most tests encrypt items, pass a new pattern to
 * the full command, then read paths back through the rows and decrypt what they name. The last
 * test skips the command and drives building, storing, executing and finishing by hand, in that
 * order, to imitate a start after an interruption. Pattern store, gate and token belong to the
 * fixture, so successive renames within one test build on each other's result.
 */
#include "e2e/encrypted_names.hpp"

#include <gtest/gtest.h>

#include "app-support/long_task.hpp"
#include "e2e/toggle_fixture.hpp"
#include "e2e/toggle_work.hpp"
#include "fs-support-testing/files.hpp"

namespace kz::e2e {
namespace {

namespace fs = std::filesystem;

class EncryptedNamesTest : public test::ToggleFixture {
 protected:
  RenameEnv rename_env() {
    // Database, store, cleanup queue and gate go in by reference: an environment built afresh for
    // each call still sees the pattern and gate state left by the previous call.
    return RenameEnv{paths_, *db_, store_, cleanup_, gate_, app_support::CursorPolicy::every_step()};
  }
  // Encrypts the medium in place; answers its encrypted file.
  fs::path encrypted(int64_t id) {
    auto r = toggle(id, true);
    // A fatal assertion cannot be used in a function that returns a value, so a failed toggle is
    // recorded and an empty path is returned; the calling test goes on with it.
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? fs::path(r->media.path) : fs::path();
  }
  std::expected<bool, std::string> rename_to(app::FileNameConfig config) {
    return rename_encrypted_files(rename_env(), config, token_);
  }
  // Reads the pattern from its file instead of asking the store, so a test can tell what a restart
  // would load from what is merely held in memory.
  app::FileNameConfigState stored_pattern() {
    auto text = fs_support::testing::read_file(paths_.file_name_config_file);
    auto json = nlohmann::json::parse(text);
    return {{json["prefix"], json["suffix"]}, json["incomplete"]};
  }

  app::FileNameConfigStore store_;
  app_support::WorldGate gate_;
  app_support::CancellationToken token_;
};

TEST_F(EncryptedNamesTest, RenamesFilesAndRowsAndClearsTheFlag) {
  const int64_t a = add_item({.name = "a.mp4"});
  const int64_t b = add_item({.name = "b.mp4"});
  const fs::path fa = encrypted(a), fb = encrypted(b);
  // The default pattern has no prefix, so the stem of a freshly encrypted file is the bare UUID
  // that the new name must keep.
  const std::string uuid_a = fa.stem().string();
  // Surrounding spaces and leading dots are dropped before use: " clip " and "..enc" are applied
  // and stored as "clip" and "enc", giving clip_<uuid>.enc.
  auto r = rename_to({" clip ", "..enc"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r) << "nothing skipped";
  const fs::path na = fa.parent_path() / ("clip_" + uuid_a + ".enc");
  EXPECT_FALSE(fs::exists(fa));
  EXPECT_TRUE(fs::exists(na));
  EXPECT_EQ(item_path(a), na.string());
  EXPECT_EQ(plaintext_of(na, session_), fixture_bytes("a.mp4"));
  EXPECT_TRUE(item_path(b).ends_with(".enc"));
  EXPECT_EQ(store_.get(), (app::FileNameConfigState{{"clip", "enc"}, false}));
  EXPECT_EQ(stored_pattern(), (app::FileNameConfigState{{"clip", "enc"}, false}));
  // A finished run leaves no plan folder behind; otherwise the next start would have a plan to
  // resume.
  EXPECT_FALSE(fs::exists(app_support::long_task_folder(paths_.maintenance_dir, app::kEncryptedNamesKind)));

  // The pattern already in effect finds nothing to do.
  auto again = rename_to({"clip", "enc"});
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // An unchanged path shows that the prefix is not added a second time, as in
  // clip_clip_<uuid>.enc.
  EXPECT_EQ(item_path(a), na.string());
}

TEST_F(EncryptedNamesTest, EdgeCasesOfTheScan) {
  // 1: the target name is taken next to it; 2: already moved on disk, only the row is behind;
  // 3: two rows naming one file; 4: a name without a UUID.
  const int64_t taken = add_item({.name = "taken.mp4"});
  const int64_t moved = add_item({.name = "moved.mp4"});
  const int64_t twin_a = add_item({.name = "twin.mp4"});
  const int64_t twin_b = add_item({.name = "twin.mp4"});
  const int64_t odd = add_item({.name = "odd.mp4"});
  const fs::path f_taken = encrypted(taken), f_moved = encrypted(moved), f_twin = encrypted(twin_a), f_odd = encrypted(odd);
  // Under the pattern v/kze only the prefix is new: <uuid>.kze becomes v_<uuid>.kze in the same
  // folder.
  const auto target = [](const fs::path& f) { return f.parent_path() / ("v_" + f.stem().string() + ".kze"); };
  fs_support::testing::write_plain_file(target(f_taken), "someone else's file");
  // Recreates a stop between the rename on disk and the row update: the row still names a path
  // that no longer exists.
  fs::rename(f_moved, target(f_moved));
  fs::rename(f_odd, f_odd.parent_path() / "short.kze");
  // Row and disk are changed together, so the missing UUID is the only thing unusual about this
  // item.
  exec("UPDATE locations SET file_name = 'short.kze' WHERE id = " + id_sql(master_location(odd)));

  auto r = rename_to({"v", "kze"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r) << "the taken target leaves work behind";
  EXPECT_TRUE(store_.get().incomplete);
  EXPECT_TRUE(stored_pattern().incomplete);
  // The blocked item keeps its old file and its old row, and the file occupying the target keeps
  // its bytes.
  EXPECT_TRUE(fs::exists(f_taken));
  EXPECT_EQ(fs_support::testing::read_file(target(f_taken)), "someone else's file");
  EXPECT_EQ(item_path(taken), f_taken.string());
  EXPECT_EQ(item_path(moved), target(f_moved).string());
  EXPECT_EQ(item_path(twin_a), target(f_twin).string());
  EXPECT_EQ(item_path(twin_b), target(f_twin).string());
  EXPECT_EQ(plaintext_of(target(f_twin), session_), fixture_bytes("twin.mp4"));
  EXPECT_EQ(loc_column(master_location(odd), "file_name"), "short.kze");
}

TEST_F(EncryptedNamesTest, SealedCoversFollowThePattern) {
  const int64_t id = add_item({.name = "c.mp4"});
  encrypted(id);
  // A cover keeps its inner extension: only the outer one is replaced, so abcd1234.gif.kze becomes
  // p_abcd1234.gif.x.
  const std::string rel = "sealed/ab/cd/abcd1234.gif.kze";
  fs::create_directories((paths_.thumbnails_dir / rel).parent_path());
  fs_support::testing::write_plain_file(paths_.thumbnails_dir / rel, "sealed bytes");
  // The poster is found through the cover's name plus ".jpg"; no row is set for it here, so it has
  // to move along with the cover.
  fs_support::testing::write_plain_file(paths_.thumbnails_dir / (rel + ".jpg"), "sealed poster");
  exec("UPDATE asset_resources SET thumb_rel = '" + rel + "' WHERE id = (SELECT master_resource_id FROM assets WHERE id = " +
       id_sql(id) + ")");
  auto r = rename_to({"p", "x"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r);
  const std::string renamed = "sealed/ab/cd/p_abcd1234.gif.x";
  EXPECT_EQ(media_lib::get_media_item(*db_, id)->thumbs, renamed);
  EXPECT_EQ(fs_support::testing::read_file(paths_.thumbnails_dir / renamed), "sealed bytes");
  EXPECT_EQ(fs_support::testing::read_file(paths_.thumbnails_dir / (renamed + ".jpg")), "sealed poster");
  EXPECT_FALSE(fs::exists(paths_.thumbnails_dir / rel));
}

TEST_F(EncryptedNamesTest, RefusedWhileAnotherLongTaskRunsAndBadPatternsStoreNothing) {
  {
    // The pattern tried under this guard is valid, which leaves the held gate as the only reason
    // for refusal. The block ends the guard before the pattern cases run.
    auto guard = gate_.begin("library-merge", 0, 10);
    auto r = rename_to({"n", "kze"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kRenameBusy);
  }
  struct Case {
    app::FileNameConfig config;
    std::string error;
  };
  const Case cases[] = {
      {{"a/b", "kze"}, "prefix must not contain path separators"},
      {{"..", "kze"}, "prefix must be a filename segment"},
      {{"", "k\\z"}, "extension must not contain path separators"},
  };
  for (const auto& c : cases) {
    auto r = rename_to(c.config);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // Checked after all refusals, the busy one included: the store still has its default and the
  // pattern file was not even created.
  EXPECT_EQ(store_.get(), (app::FileNameConfigState{app::default_file_name_config(), false}));
  EXPECT_FALSE(fs::exists(paths_.file_name_config_file));
}

// An extension that would make encrypted files end like the app's own unfinished files (those a
// start-up sweep looks for) is refused, whatever its case and its leading or trailing dots; a near
// miss is used. Either way the next start finds every file and cover the rows name.
TEST_F(EncryptedNamesTest, ExtensionsOfTheAppsUnfinishedFilesAreRefusedAndNoStartLosesAFile) {
  const int64_t in_place = add_item({.name = "in-place.mp4"});
  const int64_t app_data = add_item({.name = "app-data.mp4"});
  encrypted(in_place);
  // The second item is encrypted to the other storage place, so the sweep below is tested on both.
  ASSERT_TRUE(toggle(app_data, true, "app_data"));
  const std::string cover = "sealed/ab/cd/abcd1234.jpg.kze";
  fs::create_directories((paths_.thumbnails_dir / cover).parent_path());
  fs_support::testing::write_plain_file(paths_.thumbnails_dir / cover, "sealed bytes");
  exec("UPDATE asset_resources SET thumb_rel = '" + cover + "' WHERE id = (SELECT master_resource_id FROM assets WHERE id = " +
       id_sql(in_place) + ")");

  struct Case {
    std::string suffix;
    std::string refused_ending;  // empty: the pattern is used
  };
  const std::string partial = "\".partial\"", checkpoint = "\".partial.checkpoint.json\"",
                    temporary = "\".tmp.\" and 16 hexadecimal digits";
  // The ending of the whole file name decides: "kze.partial" is refused because <uuid>.kze.partial
  // ends in ".partial", while "partial.kze" passes. "tmp.0123" passes because it has 4 digits, not
  // 16.
  const std::vector<Case> cases = {
      {"partial", partial},
      {"..partial", partial},
      {" Partial ", partial},
      {"PARTIAL", partial},
      {"partial.", partial},
      {"kze.partial", partial},
      {"partial.checkpoint.json", checkpoint},
      {"mp4.Partial.Checkpoint.JSON", checkpoint},
      {"tmp.0123456789abcdef", temporary},
      {"x.TMP.0123456789ABCDEF", temporary},
      {"partials", ""},
      {"partial.kze", ""},
      {"checkpoint.json", ""},
      {"tmp.0123", ""},
      {"kze", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("extension \"" + c.suffix + "\"");
    // Taken anew for each case, since an accepted extension stays in effect for the cases after
    // it.
    const auto pattern_before = store_.get();
    const std::string file_before = item_path(in_place);
    auto r = rename_to({"", c.suffix});
    if (!c.refused_ending.empty()) {
      ASSERT_FALSE(r) << "the extension was used";
      EXPECT_EQ(r.error(), "extension must not end in " + c.refused_ending +
                               ": the app names its own unfinished files that way");
      EXPECT_EQ(store_.get(), pattern_before) << "nothing stored";
      EXPECT_EQ(item_path(in_place), file_before) << "nothing renamed";
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_FALSE(*r) << "nothing skipped";
    }
    // The next start.
    (void)remove_interrupted_toggle_outputs({paths_.e2e_dir, paths_.vault_media_dir, paths_.thumbnails_dir}, *db_);
    // Decrypting through the row's path proves both that the sweep left the file and that the row
    // still names it; this is checked after refusals as well.
    EXPECT_EQ(plaintext_of(item_path(in_place), session_), fixture_bytes("in-place.mp4"));
    EXPECT_EQ(plaintext_of(item_path(app_data), session_), fixture_bytes("app-data.mp4"));
    const auto rel = media_lib::get_media_item(*db_, in_place)->thumbs;
    ASSERT_TRUE(rel);
    EXPECT_EQ(fs_support::testing::read_file(paths_.thumbnails_dir / *rel), "sealed bytes") << *rel;
    // A fatal failure raised inside a helper returns only from that helper, so the loop has to be
    // stopped here.
    if (HasFatalFailure()) return;
  }
}

// A stored plan resumes at its cursor: the steps before it are not run again, the rest are, and
// the finish clears the flag.
TEST_F(EncryptedNamesTest, AStoredPlanResumesAtItsCursor) {
  std::vector<int64_t> ids;
  std::vector<fs::path> files;
  for (const char* n : {"r1.mp4", "r2.mp4", "r3.mp4"}) {
    ids.push_back(add_item({.name = n}));
    files.push_back(encrypted(ids.back()));
  }
  // Set before building, because the steps are computed from the pattern in the store; the flag is
  // already up, as it would be during an interrupted run.
  store_.set({{"z", "kze"}, true});
  auto steps = build_rename_steps(rename_env());
  ASSERT_TRUE(steps) << steps.error();
  ASSERT_EQ(steps->size(), 3u);
  // The first step was done before the interruption; its cursor was not yet recorded.
  const auto& first = std::get<app::FileStep>((*steps)[0]);
  fs::rename(first.from, first.to);
  const app::EncryptedNamesPlan plan{*steps};
  const auto folder = app_support::long_task_folder(paths_.maintenance_dir, app::kEncryptedNamesKind);
  ASSERT_TRUE(app_support::start_long_task(folder, {"encrypted-names", app::encrypted_names_plan_to_json(plan)["steps"]}));
  // Cursor 0 means step 0 runs again although its file has already moved; that repeat must only
  // bring the row up to date.
  ASSERT_TRUE(app_support::save_long_task_cursor(folder / app_support::kLongTaskCursorFile, 0));

  auto ran = execute_rename_steps(rename_env(), plan, 0, gate_.begin("encrypted-names", 0, 3), token_);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(*ran, app_support::LongTaskEnd::Finished);
  // Execution only works through the steps; the fresh scan here is what clears the flag.
  auto finished = finish_encrypted_names(rename_env());
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_FALSE(*finished);
  for (size_t i = 0; i < ids.size(); ++i) {
    const fs::path now = item_path(ids[i]);
    EXPECT_TRUE(now.filename().string().starts_with("z_")) << now;
    // Items were added in order, so index 0 must decrypt to r1.mp4; a row updated with another
    // item's file would show up here.
    EXPECT_EQ(plaintext_of(now, session_), fixture_bytes(std::string("r") + std::to_string(i + 1) + ".mp4"));
  }
  EXPECT_FALSE(fs::exists(folder));
  // The guard was handed over to the execution, so the gate must be free once that has returned.
  EXPECT_FALSE(gate_.current());
}

}  // namespace
}  // namespace kz::e2e
