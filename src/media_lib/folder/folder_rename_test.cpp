// Renaming a folder, relocating a folder moved outside the application and suggesting where it
// went, on a real encrypted library with real directories and real content hashes.
#include <cstdio>
#include <fstream>
#include <set>

#include <fmt/core.h>

#include "fs-support-testing/mount_namespace.hpp"
#include "fs-support/file_info.hpp"
#include "fs-support/volume.hpp"
#include "media_lib/folder/folder_action_test_support.hpp"
#include "media_lib/folder/folder_actions.hpp"
#include "media_lib/media/media_move_service.hpp"

namespace kz::media_lib::test {
namespace {

namespace fs = std::filesystem;
using K = app_file::FileUtilError::Kind;

std::string read_text_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class FolderRenameTest : public FolderActionFixture {
 protected:
  void SetUp() override {
    FolderActionFixture::SetUp();
    records_ = dir_ / "data/.move-records";
  }
  SvcResult<FolderRelocateResult> rename(const std::string& key, std::string_view name) {
    return rename_folder(*db_, folder_id(key), name, records_);
  }
  // The refusal's words; it is answered with `code`.
  std::string refusal(const SvcResult<FolderRelocateResult>& r,
                      app_file::ErrorCode code = app_file::ErrorCode::InternalError) {
    EXPECT_FALSE(r);
    if (r) return "";
    EXPECT_EQ(r.error().kind, code == app_file::ErrorCode::InvalidParam ? K::InvalidInput : K::Other)
        << r.error().message;
    EXPECT_EQ(media_fs_error_to_api(r.error()).code, code);
    return r.error().message;
  }
  fs::path records_;
};

TEST_F(FolderRenameTest, NamesAreCheckedBeforeAnythingHappens) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "A folder name cannot be empty."},
      {" \t\u00a0\u3000", "A folder name cannot be empty."},
      {".", "That name is reserved."},
      {" .. ", "That name is reserved."},
      {"a/b", "A folder name cannot contain “/”."},
      {std::string("a\0b", 3), "A folder name cannot contain “/”."},
      {std::string(256, 'n'), "That name is too long."},
      {[] {
         std::string s;
         for (int i = 0; i < 128; ++i) s += "é";
         return s;
       }(),
       "That name is too long."},
  };
  // A name that cannot be a folder's is a validation error, in its words.
  for (const auto& [name, message] : cases) {
    EXPECT_EQ(refusal(rename("A", name), app_file::ErrorCode::InvalidParam), message) << name.size();
  }
  EXPECT_TRUE(fs::is_directory(folder_path("A")));
  EXPECT_TRUE(journal().of("folder_renamed").empty());
}

TEST_F(FolderRenameTest, ARenameMovesTheDirectoryAndTheCatalogueTogether) {
  const int64_t a = add_item({.name = "a.mov", .imported_at = 1});
  const int64_t b = add_item({.name = "b.mov", .folder = "B", .imported_at = 2});
  // Spaces of any kind around the name go; 255 bytes of multi-byte characters are accepted.
  std::string long_name;
  for (int i = 0; i < 127; ++i) long_name += "é";
  long_name += "x";
  ASSERT_EQ(long_name.size(), 255u);
  auto r = rename("A", "\u00a0 " + long_name + " \u3000");
  ASSERT_TRUE(r) << r.error().message;
  const fs::path renamed = dir_ / "lib" / long_name;
  EXPECT_EQ(r->old_path, folder_path("A").string());
  EXPECT_EQ(r->path, renamed.string());
  EXPECT_TRUE(r->merged_folder_ids.empty());
  EXPECT_EQ(r->merged_media_count, 0);
  EXPECT_FALSE(fs::exists(folder_path("A")));
  EXPECT_EQ(item_path(a), (renamed / "a.mov").string());
  EXPECT_EQ(item_path(b), (renamed / "B/b.mov").string());
  EXPECT_TRUE(fs::is_regular_file(renamed / "B/b.mov"));
  const auto events = journal().of("folder_renamed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].status, monitoring::JournalStatus::success());
  EXPECT_EQ(events[0].source_path, folder_path("A").string());
  EXPECT_EQ(events[0].target_path, renamed.string());
  EXPECT_EQ(events[0].media_id, std::nullopt);
  EXPECT_TRUE(!fs::exists(records_) || fs::is_empty(records_));

  // The same name again: nothing happens and nothing is journaled.
  auto same = rename_folder(*db_, folder_id("A"), long_name, records_);
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(same->old_path, same->path);
  EXPECT_EQ(journal().of("folder_renamed").size(), 1u);
}

TEST_F(FolderRenameTest, TakenNamesAndMissingFoldersAreRefused) {
  std::ofstream(dir_ / "lib/file") << "a file, not a folder";
  fs::create_directories(dir_ / "lib/Other");
  add_folder_row("K", std::nullopt, dir_ / "lib/Known", "default", false);          // known, not on disk
  add_folder_row("KS", std::nullopt, dir_ / "lib/Parent/Sub", "default", false);   // a known sub-folder
  EXPECT_EQ(refusal(rename("A", "file")), "A folder named “file” already exists here.");
  EXPECT_EQ(refusal(rename("A", "Other")), "A folder named “Other” already exists here.");
  EXPECT_EQ(refusal(rename("A", "Known")),
            "Another folder in the library already uses that name. Remove it from the library first.");
  EXPECT_EQ(refusal(rename("A", "Parent")),
            "Another folder in the library already uses that name. Remove it from the library first.");
  EXPECT_EQ(refusal(rename_folder(*db_, 987654, "x", records_)), "That folder is no longer in the library.");
  exec(fmt::format("UPDATE folders SET trashed_at_ms = 1 WHERE id = {}", folder_id("B")));
  EXPECT_EQ(refusal(rename("B", "x")), "Restore this folder from the trash first.");
  fs::rename(folder_path("A"), dir_ / "lib/elsewhere");
  EXPECT_EQ(refusal(rename("A", "x")), "This folder is no longer where the library expects it. Locate it first.");
  EXPECT_TRUE(journal().of("folder_renamed").empty());
}

TEST_F(FolderRenameTest, ACatalogueFailureRenamesTheDirectoryBack) {
  const int64_t a = add_item({.name = "a.mov", .imported_at = 1});
  exec("CREATE TRIGGER no_rename BEFORE UPDATE OF name ON folders BEGIN SELECT RAISE(ABORT, 'catalogue is locked'); END");
  auto r = rename("A", "Trip");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, K::Db);
  EXPECT_EQ(media_fs_error_to_api(r.error()).code, app_file::ErrorCode::DatabaseError);
  EXPECT_TRUE(fs::is_directory(folder_path("A")));
  EXPECT_FALSE(fs::exists(dir_ / "lib/Trip"));
  EXPECT_EQ(item_path(a), (folder_path("A") / "a.mov").string());
  const auto events = journal().of("folder_renamed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].status, monitoring::JournalStatus::failure());
  EXPECT_NE(events[0].message->find("catalogue is locked"), std::string::npos);
  EXPECT_TRUE(!fs::exists(records_) || fs::is_empty(records_));
}

// A case-only rename on a case-insensitive volume (an image in a private mount namespace: FAT
// through the kernel, or exFAT through FUSE, whose inode numbers differ between spellings): the
// new name is the same directory, and the rename goes through — also when the folder is renamed
// again to another spelling, and when a rename was cut short between its two steps.
TEST_F(FolderRenameTest, ACaseOnlyRenameOnACaseInsensitiveVolume) {
  const fs::path mnt = dir_ / "vfat";
  const fs::path image = dir_ / "vfat.img";
  fs::create_directories(mnt);
  const int64_t f = add_folder_row("V", std::nullopt, mnt / "trip", "default", false);
  const fs::path db_file = dir_ / "data.db";
  const fs::path installation = dir_ / "installation.json";
  db_.reset();
  constexpr int kNoVolume = 99;
  const int code = fs_support::testing::run_in_mount_namespace([&]() -> int {
    auto volume = fs_support::testing::FatVolume::mount(image, mnt);
    if (!volume) return kNoVolume;
    std::fprintf(stderr, "%s\n", volume->through_fuse() ? "exFAT through FUSE" : "FAT through the kernel");
    fs::create_directories(mnt / "trip");
    std::ofstream(mnt / "trip/clip.mp4") << "clip";
    auto db = setup_database(DatabaseSetup{db_file, installation, true, std::string(kFixtureDatabaseKey)});
    if (!db) return 3;
    db_ = *db;
    auto names = [&] {
      std::set<std::string> out;
      for (const auto& e : fs::directory_iterator(mnt)) out.insert(e.path().filename().string());
      return out;
    };
    auto fail = [&](int code, std::string_view what) {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(what.size()), what.data());
      return code;
    };
    for (const std::string name : {"Trip", "TRIP"}) {
      auto r = rename_folder(*db_, f, name, records_);
      if (!r) return fail(4, r.error().message);
      if (r->path != (mnt / name).string()) return fail(5, r->path);
      if (names() != std::set<std::string>{name}) return fail(6, "the listing does not show " + name);
      if (!fs::exists(mnt / name / "clip.mp4")) return fail(7, "the file did not follow");
    }
    // Cut short after the first step of a rename back to "trip": the folder under its sibling
    // name, the record left behind by a process that is gone. Recovery puts it back.
    const fs::path from = mnt / "TRIP";
    {
      auto record =
          MoveRecordFile::begin(records_, MoveRecord{"rename", {{f, from.string(), (mnt / "trip").string()}}});
      if (!record) return fail(8, record.error().message);
      if (::rename(from.c_str(), case_rename_sibling(from).c_str()) != 0) return fail(9, "could not stage the cut");
    }
    if (names() != std::set<std::string>{case_rename_sibling(from).filename().string()}) return fail(10, "not staged");
    if (recover_move_records(*db_, records_) != 1) return fail(11, "the record was not settled");
    if (names() != std::set<std::string>{"TRIP"}) return fail(12, "the folder is not back under its name");
    if (!fs::exists(from / "clip.mp4")) return fail(13, "the file is not back");
    return 0;
  });
  if (code == fs_support::testing::kNoMountNamespace || code == kNoVolume) {
    GTEST_SKIP() << "no FAT volume here (neither a FAT driver in the kernel nor exFAT through FUSE)";
  }
  EXPECT_EQ(code, 0);
}

// A folder of a disk that is not mounted here now: no disk at its place, or another disk there
// (a card of the same name) holding a folder at the same path. Nothing is renamed anywhere, and
// relocating it says the disk is not connected instead of "still at its original location" or
// pointing it at another folder.
TEST_F(FolderRenameTest, AFolderOfADiskThatIsNotConnectedIsActedOnNowhere) {
  const Revision rev = next_revision();
  const auto on_disk = [&](const std::string& key, const std::string& parent, int64_t endpoint) {
    exec(fmt::format("INSERT INTO folders (uuid, parent_id, name, endpoint_id, rel_path, revision_hlc, revision_actor_id, "
                     "created_at_ms, updated_at_ms, import_library_id) VALUES ('{}', {}, 'Trip', {}, 'media/Trip', "
                     "'{}', '{}', 1, 1, 'default')",
                     util::new_uuid(), folder_id(parent), endpoint, rev.hlc, rev.actor_id));
    folders_[key] = scalar("SELECT max(id) FROM folders");
  };
  // The fixture's disk is bound at a folder where another disk (the machine's own) sits now.
  on_disk("DT", "D", disk_endpoint_);
  on_disk("OT", "O", offline_endpoint_);
  fs::create_directories(folder_path("D") / "Trip");
  std::ofstream(folder_path("D") / "Trip/a.jpg") << "the other card's picture";
  const fs::path elsewhere = dir_ / "elsewhere/Trip";
  fs::create_directories(elsewhere);
  for (const std::string key : {"DT", "OT", "D", "O"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(refusal(rename(key, "Renamed")), "The disk this folder is on is not connected.");
    EXPECT_EQ(refusal(relocate_folder(*db_, folder_id(key), elsewhere.string(), nullptr)),
              "The disk this folder is on is not connected.");
  }
  EXPECT_EQ(read_text_of(folder_path("D") / "Trip/a.jpg"), "the other card's picture");
  EXPECT_FALSE(fs::exists(folder_path("D") / "Renamed"));
  EXPECT_FALSE(fs::exists(dir_ / "Volumes/Disk/Renamed"));
  EXPECT_TRUE(journal().of("folder_renamed").empty());
  EXPECT_TRUE(journal().of("folder_relocated").empty());
}

// A folder of another installation's own disk that a merge brought, at the place of a folder the
// person imported here before it came (so it adopted none of it): renaming it renames nothing
// here, and renaming and relocating it say in one sentence why (on another computer), never
// that it is missing here nor that it is still at its place.
TEST_F(FolderRenameTest, AFolderOfAnotherComputersDiskIsRenamedNowhereAndSaysWhy) {
  add_folder_row("Mine", std::nullopt, dir_ / "mine");
  std::ofstream(dir_ / "mine/a.jpg") << "the person's picture";
  {
    const Revision rev = next_revision();
    exec(fmt::format("INSERT INTO storage_endpoints (uuid, provider, stable_key, kind, label, revision_hlc, "
                     "revision_actor_id, created_at_ms, updated_at_ms) VALUES ('{}', 'filesystem', "
                     "'installation:other', 'local', 'Local', '{}', '{}', 1, 1)",
                     util::new_uuid(), rev.hlc, rev.actor_id));
  }
  const int64_t other_disk = scalar("SELECT max(id) FROM storage_endpoints");
  {
    const Revision rev = next_revision();
    exec(fmt::format("INSERT INTO folders (uuid, name, endpoint_id, rel_path, revision_hlc, revision_actor_id, "
                     "created_at_ms, updated_at_ms, import_library_id) VALUES ('{}', 'mine', {}, '{}', '{}', '{}', 1, "
                     "1, 'default')",
                     util::new_uuid(), other_disk, (dir_ / "mine").string().substr(1), rev.hlc, rev.actor_id));
    folders_["Theirs"] = scalar("SELECT max(id) FROM folders");
  }
  const fs::path elsewhere = dir_ / "elsewhere/mine";
  fs::create_directories(elsewhere);
  const std::string renamed = refusal(rename("Theirs", "Renamed"));
  const std::string relocated = refusal(relocate_folder(*db_, folder_id("Theirs"), elsewhere.string(), nullptr));
  for (const std::string& said : {renamed, relocated}) {
    SCOPED_TRACE(said);
    EXPECT_NE(said.find("another computer"), std::string::npos);
    EXPECT_EQ(said.find("Locate it first"), std::string::npos);
    EXPECT_EQ(said.find("still at its original location"), std::string::npos);
  }
  EXPECT_TRUE(fs::is_regular_file(dir_ / "mine/a.jpg"));
  EXPECT_FALSE(fs::exists(dir_ / "Renamed"));
  EXPECT_TRUE(journal().of("folder_renamed").empty());
  EXPECT_TRUE(journal().of("folder_relocated").empty());
}

// ---- Relocate and suggest --------------------------------------------------------------------

class FolderRelocateTest : public FolderActionFixture {
 protected:
  // "Trip" on a volume with eight known files of growing size and their real hashes, two of them
  // in a sub-folder.
  void make_trip() {
    trip_ = dir_ / "vol/Trip";
    source_ = trip_;
    add_folder_row("T", std::nullopt, trip_);
    add_folder_row("TS", folder_id("T"), trip_ / "sub");
    for (int i = 0; i < 8; ++i) {
      const std::string key = i < 6 ? "T" : "TS";
      const std::string name = fmt::format("f{}.jpg", i);
      const int64_t id = add_item_in(key, name);
      const fs::path file = path_of(key) / name;
      std::ofstream(file, std::ios::binary) << std::string(10 + i, static_cast<char>('a' + i));
      exec(fmt::format("UPDATE locations SET byte_size = {} WHERE resource_id = (SELECT master_resource_id FROM assets "
                       "WHERE id = {})",
                       fs::file_size(file), id));
      exec(fmt::format("UPDATE contents SET hash = '{}' WHERE id = (SELECT r.content_id FROM asset_resources r JOIN "
                       "assets a ON a.master_resource_id = r.id WHERE a.id = {})",
                       *fs_support::sha256_file(file), id));
      rel_.push_back(i < 6 ? name : "sub/" + name);
    }
  }
  // A copy of the trip holding the first `n` files (by size: the smallest first).
  fs::path copy_of_trip(const std::string& name, int n) {
    const fs::path to = dir_ / "vol" / name;
    for (int i = 0; i < n; ++i) {
      fs::create_directories((to / rel_[i]).parent_path());
      fs::copy_file(source_ / rel_[i], to / rel_[i], fs::copy_options::overwrite_existing);
    }
    fs::create_directories(to);
    return to;
  }
  void lose_trip() {
    fs::rename(trip_, dir_ / "gone");
    source_ = dir_ / "gone";
  }
  std::string refusal(const SvcResult<FolderRelocateResult>& r) {
    EXPECT_FALSE(r);
    return r ? "" : r.error().message;
  }
  fs::path trip_;
  fs::path source_;  // where the trip's files are now
  std::vector<std::string> rel_;
};

TEST_F(FolderRelocateTest, SamplesDecideWhetherADirectoryIsTheSameFolder) {
  make_trip();
  auto loaded = load_relocation_folder(*db_, folder_id("T"));
  ASSERT_TRUE(loaded);
  auto samples = list_relocation_samples(*db_, loaded->subtree, trip_.string());
  ASSERT_TRUE(samples);
  ASSERT_EQ(samples->size(), 8u);
  EXPECT_EQ((*samples)[6].rel_path, "sub/f6.jpg");
  EXPECT_EQ(verify_relocation_target(*samples, copy_of_trip("four", 4)),
            "This does not look like the same folder — only 4 of 8 sampled files are there.");
  EXPECT_EQ(verify_relocation_target(*samples, copy_of_trip("five", 5)), std::nullopt);
  // The smallest present file is hashed: different bytes of the same size are noticed.
  const fs::path changed = copy_of_trip("changed", 8);
  std::ofstream(changed / "f0.jpg", std::ios::binary) << std::string(10, 'z');
  EXPECT_EQ(verify_relocation_target(*samples, changed),
            "This does not look like the same folder — f0.jpg holds different content.");
  // A recorded size of 0 accepts any size; samples without a hash count but are never hashed.
  auto unsized = *samples;
  for (auto& s : unsized) {
    s.byte_size = 0;
    s.hash.reset();
  }
  const fs::path bigger = copy_of_trip("bigger", 8);
  for (const auto& r : rel_) std::ofstream(bigger / r, std::ios::binary) << "different and longer content";
  EXPECT_EQ(verify_relocation_target(unsized, bigger), std::nullopt);
  EXPECT_EQ(verify_relocation_target({}, dir_ / "nowhere"), std::nullopt);
}

TEST_F(FolderRelocateTest, RelocateRefusesWhatIsNotTheMovedFolderAndRepointsWhatIs) {
  make_trip();
  const int64_t first = scalar(fmt::format("SELECT MIN(a.id) FROM assets a JOIN locations l ON l.resource_id = "
                                           "a.master_resource_id WHERE l.folder_id = {}",
                                           folder_id("T")));
  const fs::path moved = dir_ / "vol/Trip 2024";
  EXPECT_EQ(refusal(relocate_folder(*db_, folder_id("T"), moved.string(), nullptr)),
            "This folder is still at its original location.");
  fs::rename(trip_, moved);
  source_ = moved;
  EXPECT_EQ(refusal(relocate_folder(*db_, folder_id("T"), (dir_ / "nothing").string(), nullptr)),
            "That is not a folder.");
  // A link to the moved folder counts as the folder itself.
  fs::create_directory_symlink(moved, dir_ / "vol/link");
  EXPECT_EQ(refusal(relocate_folder(*db_, folder_id("T"), copy_of_trip("half", 4).string(), nullptr)),
            "This does not look like the same folder — only 4 of 8 sampled files are there.");
  EXPECT_TRUE(journal().of("folder_relocated").empty());

  auto r = relocate_folder(*db_, folder_id("T"), (dir_ / "vol/link").string(), nullptr);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->old_path, trip_.string());
  EXPECT_EQ(r->path, moved.string());
  EXPECT_EQ(item_path(first), (moved / "f0.jpg").string());
  const auto events = journal().of("folder_relocated");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].source_path, trip_.string());
  EXPECT_EQ(events[0].target_path, moved.string());
}

// A place the library can never hold is refused in words before anything else is looked at,
// also while the folder is still where it was, and through a link.
TEST_F(FolderRelocateTest, RelocatingIntoTheSystemsFoldersOrAnotherUsersHomeIsRefusedInWords) {
  make_trip();
  const fs_support::VolumeRoots kept = fs_support::volume_roots();
  fs_support::VolumeRoots roots = kept;
  roots.home = (dir_ / "ann").string();  // the person's home, whoever runs the test
  roots.other_homes = {(dir_ / "bob").string()};
  fs_support::set_volume_roots(roots);
  fs::create_directories(dir_ / "bob/Trip");
  fs::create_directory_symlink("/etc", dir_ / "vol/etc-link");
  struct Case {
    std::string dir;
    std::string said;
  } cases[] = {
      {"/root", "/root is in the system's own folder /root; a library's folder cannot be moved into the system's own "
                "folders."},
      {"/etc", "/etc is in the system's own folder /etc; a library's folder cannot be moved into the system's own "
               "folders."},
      {(dir_ / "vol/etc-link").string(), (dir_ / "vol/etc-link").string() +
                                             " is in the system's own folder /etc; a library's folder cannot be moved "
                                             "into the system's own folders."},
      {(dir_ / "bob/Trip").string(), (dir_ / "bob/Trip").string() + " is in another user's home folder " +
                                         (dir_ / "bob").string() +
                                         "; a library's folder cannot be moved into other people's homes."},
  };
  for (const auto& c : cases) {
    auto r = relocate_folder(*db_, folder_id("T"), c.dir, nullptr);
    ASSERT_FALSE(r) << c.dir;
    const auto answer = media_fs_error_to_api(r.error());
    EXPECT_EQ(answer.code, app_file::ErrorCode::InvalidParam) << c.dir;
    EXPECT_EQ(answer.message, c.said);
  }
  EXPECT_TRUE(journal().of("folder_relocated").empty());
  fs_support::set_volume_roots(kept);
}

TEST_F(FolderRelocateTest, AFolderWithNoKnownFilesIsRelocatedWithoutAnyCheck) {
  add_folder_row("E", std::nullopt, dir_ / "vol/Empty");
  fs::remove(dir_ / "vol/Empty");
  fs::create_directories(dir_ / "vol/Anything");
  auto r = relocate_folder(*db_, folder_id("E"), (dir_ / "vol/Anything").string(), nullptr);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->path, (dir_ / "vol/Anything").string());
}

TEST_F(FolderRelocateTest, SuggestionsPickTheOneSiblingThatClearlyHoldsTheFiles) {
  make_trip();
  EXPECT_EQ(*suggest_folder_location(*db_, folder_id("T"), nullptr), std::nullopt);  // still there
  lose_trip();
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, int>> siblings;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"renamed in place", {{"Trip 2024", 5}}, "Trip 2024"},
      {"a tie", {{"Copy 1", 8}, {"Copy 2", 8}}, std::nullopt},
      {"the better one", {{"Some", 5}, {"All", 8}}, "All"},
      {"exactly half", {{"Half", 4}}, std::nullopt},
      {"hidden", {{".Trip", 8}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, n] : c.siblings) copy_of_trip(name, n);
    // The files live on in "gone" for the copies; the recorded place stays missing.
    auto found = suggest_folder_location(*db_, folder_id("T"), nullptr);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, c.expected ? std::optional<std::string>((dir_ / "vol" / *c.expected).string()) : std::nullopt);
    for (const auto& [name, n] : c.siblings) fs::remove_all(dir_ / "vol" / name);
  }
}

TEST_F(FolderRelocateTest, ASuggestionLooksInTheNearestExistingAncestor) {
  make_trip();
  // The folder was recorded two levels deeper than what is left on disk.
  exec(fmt::format("UPDATE folders SET rel_path = '{}' WHERE id = {}", (dir_ / "vol/x/y/Trip").string().substr(1),
                   folder_id("T")));
  exec(fmt::format("UPDATE folders SET rel_path = '{}' WHERE id = {}", (dir_ / "vol/x/y/Trip/sub").string().substr(1),
                   folder_id("TS")));
  fs::rename(trip_, dir_ / "vol/Moved");
  auto found = suggest_folder_location(*db_, folder_id("T"), nullptr);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (dir_ / "vol/Moved").string());
}

}  // namespace
}  // namespace kz::media_lib::test
