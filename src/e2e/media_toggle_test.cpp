#include "e2e/media_toggle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "e2e-core-testing/damage.hpp"
#include "e2e/toggle_fixture.hpp"
#include "media_lib/media/dao/location_dao.hpp"
#include "media_lib/media/dao/resource_dao.hpp"
#include "media_lib/sync/revision.hpp"
#include "fs-support-testing/files.hpp"
#include "fs-support-testing/recording_observer.hpp"
#include "test-support/log_capture.hpp"

namespace kz::e2e {
namespace {

namespace fs = std::filesystem;
using test::journal;

class MediaToggleTest : public test::ToggleFixture {};

// Storage kind × location × source handling, into the vault and back out again.
TEST_F(MediaToggleTest, FilesRowsAndCountsFollowBothDirections) {
  struct Case {
    std::string name;
    bool managed;
    std::string location;
    std::string handling;
    bool in_vault_folder;      // the encrypted file lies under the vault media folder
    bool plain_kept;           // the plain file stays after encrypting
    uint64_t removed, retained, by_store;
    std::string stored_location, stored_handling;
  };
  const Case cases[] = {
      {"in place.mp4", false, "in_place", "delete_source", false, false, 1, 0, 0, "in_place", "delete_source"},
      {"in place kept.mp4", false, "in_place", "keep_source", false, true, 0, 1, 0, "in_place", "keep_source"},
      {"app data.mp4", false, "app_data", "delete_source", true, false, 1, 0, 0, "app_data", "delete_source"},
      {"app data kept.mp4", false, "app_data", "keep_source", true, true, 0, 1, 0, "app_data", "keep_source"},
      {"blob.mp4", true, "in_place", "delete_source", true, true, 0, 0, 1, "app_data", "keep_source"},
  };
  const std::string vault_hex = vault_tag_hex(session_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = c.managed ? add_managed_item(c.name) : add_item({.name = c.name, .tags = {"trip"}});
    const int64_t loc = master_location(id);
    const fs::path plain = item_path(id);

    auto enc = toggle(id, true, c.location, c.handling);
    ASSERT_TRUE(enc) << enc.error();
    EXPECT_EQ(enc->sources_removed, c.removed);
    EXPECT_EQ(enc->sources_retained, c.retained);
    EXPECT_EQ(enc->sources_managed_by_store, c.by_store);
    EXPECT_EQ(enc->sources_pending_cleanup, 0u);
    EXPECT_EQ(enc->pending_cleanup_tasks, 0u);
    EXPECT_TRUE(enc->media.is_encrypted);

    const fs::path sealed = enc->media.path;
    EXPECT_EQ(enc->media.path, item_path(id));
    EXPECT_EQ(plaintext_of(sealed, session_), fixture_bytes(c.name));
    EXPECT_EQ(fs::exists(plain), c.plain_kept);
    EXPECT_EQ(loc_column(loc, "storage_kind"), "vault");
    EXPECT_EQ(loc_column(loc, "crypto_scheme"), "kzib-v1");
    EXPECT_EQ(loc_column(loc, "crypto_location"), c.stored_location);
    EXPECT_EQ(loc_column(loc, "source_handling"), c.stored_handling);
    EXPECT_EQ(loc_column(loc, "plaintext_source_path"), "<null>");
    if (c.in_vault_folder) {
      EXPECT_TRUE(sealed.string().starts_with((paths_.vault_media_dir / session_.vault_id / std::to_string(id)).string()))
          << sealed;
      EXPECT_EQ(sealed.extension(), ".kze");
      EXPECT_EQ(loc_column(loc, "endpoint_id"), "1");
      EXPECT_EQ("/" + loc_column(loc, "blob_key"), sealed.string());
    } else {
      EXPECT_EQ(sealed.parent_path(), plain.parent_path());
      EXPECT_EQ(loc_column(loc, "blob_key"), "<null>");
      EXPECT_EQ(loc_column(loc, "file_name"), sealed.filename().string());
      EXPECT_EQ(sealed.filename().string().size(), 36u + 4u) << "UUID + .kze";
    }
    expect_scope(id, vault_hex);
    EXPECT_EQ(text("SELECT availability FROM location_observations WHERE location_id = " + id_sql(loc)), "online");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM asset_resources WHERE asset_id = " + id_sql(id) +
                     " AND content_id IS NOT NULL"),
              0)
        << "vault facts must not stay in a public content row";
    const auto events = journal().about("media_encryption_toggled", id);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].status, monitoring::JournalStatus::success());
    EXPECT_EQ(events[0].message, "media successfully encrypted");
    EXPECT_EQ(events[0].vault_id, session_.vault_id);
    EXPECT_EQ(events[0].source_path, plain.string());
    EXPECT_EQ(events[0].target_path, sealed.string());
    EXPECT_EQ(events[0].trace_id.size(), 32u);

    // Out again; the request's source handling plays no part: the encrypted copy always goes.
    auto dec = toggle(id, false, "in_place", "keep_source");
    ASSERT_TRUE(dec) << dec.error();
    EXPECT_EQ(dec->sources_removed, 1u);
    EXPECT_EQ(dec->sources_retained + dec->sources_pending_cleanup + dec->sources_managed_by_store, 0u);
    EXPECT_FALSE(dec->media.is_encrypted);
    EXPECT_FALSE(fs::exists(sealed));
    const fs::path back = dec->media.path;
    EXPECT_EQ(fs_support::testing::read_file(back), fixture_bytes(c.name));
    if (!c.managed) {
      // Back in its live folder (app-data copies too), under a free name.
      EXPECT_EQ(back.parent_path(), plain.parent_path());
      const std::string expected_name =
          c.plain_kept ? plain.stem().string() + " (1)" + plain.extension().string() : plain.filename().string();
      EXPECT_EQ(back.filename().string(), expected_name);
      EXPECT_EQ(loc_column(loc, "storage_kind"), "reference");
      EXPECT_EQ(loc_column(loc, "blob_key"), "<null>");
      EXPECT_EQ(loc_column(loc, "endpoint_id"), "1");
    }
    for (const char* column : {"crypto_scheme", "crypto_location", "source_handling", "plaintext_source_path"}) {
      EXPECT_EQ(loc_column(loc, column), "<null>") << column;
    }
    expect_scope(id, public_hex());
    EXPECT_EQ(journal().about("media_encryption_toggled", id).back().message, "media successfully decrypted");
    EXPECT_TRUE(e2e_core::pending_cleanup_tasks(cleanup_).empty());
  }
}

TEST_F(MediaToggleTest, ToggleInTheCurrentDirectionChangesNothing) {
  const int64_t id = add_item({.name = "still.mp4"});
  const std::string before = item_path(id);
  auto same = toggle(id, false);
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->media.path, before);
  EXPECT_EQ(same->sources_removed + same->sources_retained + same->sources_pending_cleanup +
                same->sources_managed_by_store + same->resources_skipped,
            0u);
  EXPECT_TRUE(journal().about("media_encryption_toggled", id).empty());

  ASSERT_TRUE(toggle(id, true));
  const std::string sealed = item_path(id);
  journal().clear();
  auto again = toggle(id, true, "app_data");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->media.path, sealed);
  EXPECT_EQ(again->sources_removed, 0u);
  EXPECT_TRUE(journal().about("media_encryption_toggled", id).empty());
}

TEST_F(MediaToggleTest, RequestsThatCannotRunAreRefusedWithTheirText) {
  const int64_t id = add_item({.name = "a.mp4"});
  const int64_t trashed = add_item({.name = "t.mp4"});
  exec("UPDATE assets SET trashed_at_ms = 5 WHERE id = " + id_sql(trashed));
  struct Case {
    std::string session;
    int64_t media;
    std::string error_start;
  };
  const Case cases[] = {
      {"  ", id, "session_id is required"},
      {"no-such-session", id, "session not found"},
      {session_.id, 987654, "failed to load media record: "},
      {session_.id, trashed, "cannot change encryption for deleted media"},
  };
  for (const auto& c : cases) {
    auto r = toggle(c.media, true, "in_place", "delete_source", c.session);
    ASSERT_FALSE(r) << c.error_start;
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
  }
  EXPECT_FALSE(fs::path(item_path(id)).extension() == ".kze");
}

// A file that is not there, or that the one road to an item's file does not open (replaced by a
// link to one outside the folder imported, or named by a row that climbs out of its folder), is
// never sealed: the toggle fails as for a missing file and journals it; the outside file stays.
TEST_F(MediaToggleTest, AFileDeletedOrPointedElsewhereBehindTheCatalogueFailsAndIsJournaled) {
  const fs::path outside = dir_ / "outside" / "secret.mp4";
  fs::create_directories(outside.parent_path());
  std::ofstream(outside, std::ios::binary) << "SOMEONE ELSE'S VIDEO";
  struct Case {
    const char* name;
    std::function<void(int64_t, const std::string&)> point;
  };
  const Case cases[] = {
      {"a file deleted", [](int64_t, const std::string& path) { fs::remove(path); }},
      {"a file replaced by a link to one outside",
       [&](int64_t, const std::string& path) {
         fs::remove(path);
         fs::create_symlink(outside, path);
       }},
      {"a row whose name climbs out of its folder",
       [&](int64_t id, const std::string&) {
         exec("UPDATE locations SET file_name = '../../outside/secret.mp4' WHERE id = " +
              std::to_string(master_location(id)));
       }},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const int64_t id = add_item({.name = "gone" + std::to_string(i) + ".mp4"});
    cases[i].point(id, item_path(id));
    const std::string path = item_path(id);
    auto r = toggle(id, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "media file does not exist");
    const auto events = journal().about("media_encryption_toggled", id);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].status, monitoring::JournalStatus::failure());
    EXPECT_EQ(events[0].message, "media file does not exist");
    EXPECT_EQ(events[0].source_path, path);
    EXPECT_EQ(loc_column(master_location(id), "crypto_scheme"), "<null>");
    EXPECT_EQ(fs_support::testing::read_file(outside), "SOMEONE ELSE'S VIDEO");
  }
}

// What is sealed is read of the very file the one road to an item's file opened: the file swapped
// for a link to another one after it was opened (as the first write of the step is made) is
// sealed as it was, and nothing of the other file goes into the vault.
TEST_F(MediaToggleTest, SealingReadsTheOpenedFileWhateverItsPathLeadsToMeanwhile) {
  const fs::path outside = dir_ / "outside" / "secret.mp4";
  fs::create_directories(outside.parent_path());
  std::ofstream(outside, std::ios::binary) << "SOMEONE ELSE'S VIDEO";
  // Swaps the file at `path` for a link to the other file at the step's first write, once.
  class SwapAtFirstWrite : public fs_support::WriteObserver {
   public:
    SwapAtFirstWrite(std::string path, fs::path to) : path_(std::move(path)), to_(std::move(to)) {}
    void observe(const fs_support::WriteEvent&) override {
      if (done_.exchange(true)) return;
      fs::rename(path_, path_ + ".aside");
      fs::create_symlink(to_, path_);
    }

   private:
    std::string path_;
    fs::path to_;
    std::atomic<bool> done_{false};
  };
  for (const std::string location : {"app_data", "in_place"}) {
    SCOPED_TRACE(location);
    const int64_t id = add_item({.name = "own-" + location + ".mp4"});
    const std::string path = item_path(id);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "THE ITEM'S OWN VIDEO";
    SwapAtFirstWrite swapper(path, outside);
    {
      fs_support::testing::ScopedObserver scope(swapper);
      auto r = toggle(id, true, location, "keep_source");
      ASSERT_TRUE(r) << r.error();
    }
    EXPECT_TRUE(fs::is_symlink(path)) << "the swap was made";
    EXPECT_EQ(plaintext_of(item_path(id), session_), "THE ITEM'S OWN VIDEO");
  }
  EXPECT_EQ(fs_support::testing::read_file(outside), "SOMEONE ELSE'S VIDEO");
}

// A damaged vault file taken out of the vault is said in the readers' sentences (as the player and
// the export say it), never the reader's own text; the item stays encrypted on its file, and
// nothing of its readable start stays in the media folder.
TEST_F(MediaToggleTest, ADamagedVaultFileTakenOutIsSaidInTheReadersSentences) {
  for (const auto& c : e2e_core::testing::kDamageCases) {
    SCOPED_TRACE(c.name);
    const int64_t id = add_item({.name = std::string("damaged") + std::to_string(static_cast<int>(c.damage)) + ".mp4"});
    fs_support::testing::write_plain_file(item_path(id), e2e_core::testing::several_chunks_of_plaintext());
    ASSERT_TRUE(toggle(id, true));
    const std::string sealed = item_path(id);
    e2e_core::testing::damage_sealed_file(sealed, c.damage);
    auto r = toggle(id, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), e2e_core::sealed_file_sentence(c.fault, "decrypted"));
    EXPECT_EQ(item_path(id), sealed);
    EXPECT_NE(loc_column(master_location(id), "crypto_scheme"), "<null>");
    EXPECT_TRUE(fs::is_regular_file(sealed));
    for (const auto& e : fs::directory_iterator(fs::path(sealed).parent_path())) {
      const std::string name = e.path().filename().string();
      EXPECT_FALSE(name.ends_with(".partial") || name.ends_with(".checkpoint.json")) << name;
    }
  }
}

// Two media on one file: both locations follow the encrypted file, only the toggled medium
// changes scope.
TEST_F(MediaToggleTest, TwoMediaOnOneFileBothFollowOneChangesScope) {
  const int64_t a = add_item({.name = "shared.mp4"});
  const int64_t b = add_item({.name = "shared.mp4"});
  auto r = toggle(a, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(item_path(a), item_path(b));
  EXPECT_EQ(loc_column(master_location(b), "crypto_scheme"), "kzib-v1");
  EXPECT_EQ(loc_column(master_location(b), "file_name"), loc_column(master_location(a), "file_name"));
  expect_scope(a, vault_tag_hex(session_));
  EXPECT_EQ(scope_hex("assets", "id = " + id_sql(b)), public_hex());
  EXPECT_EQ(plaintext_of(item_path(b), session_), fixture_bytes("shared.mp4"));
}

// Decrypting a medium whose second file is shared with another medium and was sealed by another
// vault: that file is skipped, the primary one is decrypted.
TEST_F(MediaToggleTest, DecryptingSkipsASharedFileOfAnotherVault) {
  const int64_t owner = add_item({.name = "main.mp4"});
  const int64_t other = add_item({.name = "extra.mp4"});
  // The owner gets a second resource on the other medium's file.
  ASSERT_TRUE(db_->transaction([&](sqlite::Connection& conn) -> sqlite::Result<void> {
    const auto rev = media_lib::next_revision();
    auto resource = media_lib::insert_resource(conn, owner, media_lib::ScopeTag{}, 2, rev, 1);
    if (!resource) return std::unexpected(resource.error());
    media_lib::NewLocation loc;
    loc.resource_id = *resource;
    loc.folder_id = folder_id("A");
    loc.file_name = "extra.mp4";
    loc.byte_size = 100;
    loc.probed_at_ms = 1;
    auto inserted = media_lib::insert_location(conn, loc, rev, 1);
    if (!inserted) return std::unexpected(inserted.error());
    return {};
  }));
  ASSERT_TRUE(toggle(other, true, "in_place", "delete_source", other_.id));  // sealed by the other vault
  auto enc = toggle(owner, true);
  ASSERT_TRUE(enc) << enc.error();
  EXPECT_EQ(enc->sources_removed, 1u) << "the shared file was already encrypted";
  auto dec = toggle(owner, false);
  ASSERT_TRUE(dec) << dec.error();
  EXPECT_EQ(dec->resources_skipped, 1u);
  EXPECT_EQ(dec->sources_removed, 1u);
  EXPECT_FALSE(dec->media.is_encrypted);
  EXPECT_EQ(fs_support::testing::read_file(dec->media.path), fixture_bytes("main.mp4"));
  EXPECT_EQ(plaintext_of(item_path(other), other_), fixture_bytes("extra.mp4"));
}

// The rows of a file step commit, then reloading the medium fails (here: a delete that lands
// right between the two, made certain by a trigger). The new file is what the committed rows
// name, so it stays in both directions; the failure is answered and journaled.
TEST_F(MediaToggleTest, AReloadFailureAfterTheCommitKeepsTheFileTheRowsName) {
  struct Case {
    std::string name;
    bool encrypt;
  };
  for (const Case& c : {Case{"reload enc.mp4", true}, Case{"reload dec.mp4", false}}) {
    SCOPED_TRACE(c.name);
    const int64_t id = add_item({.name = c.name});
    const int64_t loc = master_location(id);
    if (!c.encrypt) {
      ASSERT_TRUE(toggle(id, true));
    }
    const std::string old_path = item_path(id);
    exec("CREATE TRIGGER gone_between AFTER UPDATE OF scope_tag ON assets WHEN NEW.id = " + id_sql(id) +
         " BEGIN UPDATE assets SET deleted_hlc = 'x' WHERE id = NEW.id; END");
    auto r = toggle(id, c.encrypt);
    exec("DROP TRIGGER gone_between");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("failed to update media record: ")) << r.error();
    // The committed row names the new file, and the new file is there.
    EXPECT_EQ(loc_column(loc, "crypto_scheme"), c.encrypt ? "kzib-v1" : "<null>");
    exec("UPDATE assets SET deleted_hlc = NULL WHERE id = " + id_sql(id));
    const std::string new_path = item_path(id);
    EXPECT_NE(new_path, old_path);
    EXPECT_TRUE(fs::is_regular_file(new_path)) << new_path;
    if (c.encrypt) {
      EXPECT_EQ(plaintext_of(new_path, session_), fixture_bytes(c.name));
    } else {
      EXPECT_EQ(fs_support::testing::read_file(new_path), fixture_bytes(c.name));
    }
    const auto events = journal().about("media_encryption_toggled", id);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().status, monitoring::JournalStatus::failure());
    EXPECT_EQ(events.back().target_path, new_path);
    EXPECT_EQ(events.back().message->find("output removed"), std::string::npos) << *events.back().message;
    // Nothing names the old file any more: it is disposed of as after a finished step.
    EXPECT_FALSE(fs::exists(old_path)) << old_path;
  }
}

// A write observer that turns the plain source into a folder once the encrypted file is in
// place, so that removing the source fails (the tests run as root: permissions stop nothing).
class BlockSourceRemoval : public fs_support::WriteObserver {
 public:
  explicit BlockSourceRemoval(fs::path source) : source_(std::move(source)) {}
  void observe(const fs_support::WriteEvent& e) override {
    if (done_ || e.op != fs_support::WriteOp::Rename || !e.to || e.to->extension() != ".kze") return;
    done_ = true;
    std::error_code ec;
    fs::remove(source_, ec);
    fs::create_directories(source_ / "in the way", ec);
  }

 private:
  fs::path source_;
  std::atomic<bool> done_{false};
};

TEST_F(MediaToggleTest, ASourceThatCannotBeRemovedStaysQueued) {
  const int64_t id = add_item({.name = "stuck.mp4"});
  const std::string plain = item_path(id);
  BlockSourceRemoval blocker(plain);
  fs_support::testing::ScopedObserver scoped(blocker);
  auto r = toggle(id, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->sources_pending_cleanup, 1u);
  EXPECT_EQ(r->sources_removed, 0u);
  EXPECT_EQ(r->pending_cleanup_tasks, 1u);
  const auto tasks = e2e_core::pending_cleanup_tasks(cleanup_);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].source_path, plain);
  EXPECT_EQ(tasks[0].replacement_path, item_path(id));
  EXPECT_EQ(tasks[0].reason, "cleanup after media was encrypted");
  EXPECT_EQ(tasks[0].media_id, id);
  auto saved = e2e_core::load_cleanup_queue(paths_.e2e_dir);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, tasks);
  const auto queued = journal().about("media_cleanup_queued", id);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].status, monitoring::JournalStatus::custom("queued"));
  EXPECT_TRUE(queued[0].message->starts_with("source deletion failed and stays queued: ")) << *queued[0].message;
}

// A file step whose source is to go must have that on disk before its rows commit. When it
// cannot be noted (here the notes' folder is a file), the step gives up before the commit: the
// rows and the plain file stay, the new file goes, and the failure is answered and journaled.
// Keeping the source needs no such note: that toggle goes on.
TEST_F(MediaToggleTest, AStepThatCannotNoteItsSourcesRemovalDoesNotCommit) {
  const int64_t id = add_item({.name = "unnoted.mp4"});
  const int64_t kept = add_item({.name = "kept.mp4"});
  const std::string plain = item_path(id);
  const fs::path folder = fs::path(plain).parent_path();
  const auto before = [&] {
    std::set<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path());
    return out;
  }();
  fs::create_directories(paths_.e2e_dir);
  fs_support::testing::write_plain_file(paths_.e2e_dir / "toggle-work", "in the way");

  for (const std::string location : {"in_place", "app_data"}) {
    SCOPED_TRACE(location);
    auto r = toggle(id, true, location);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("failed to note the removal of the source: ")) << r.error();
    EXPECT_EQ(item_path(id), plain);
    EXPECT_EQ(fs_support::testing::read_file(plain), fixture_bytes("unnoted.mp4"));
    EXPECT_EQ(loc_column(master_location(id), "crypto_scheme"), "<null>");
    std::set<fs::path> now;
    for (const auto& e : fs::directory_iterator(folder)) now.insert(e.path());
    EXPECT_EQ(now, before) << "the new file went";
    std::error_code ec;
    for (fs::recursive_directory_iterator it(paths_.vault_media_dir, ec), end; !ec && it != end; it.increment(ec)) {
      EXPECT_FALSE(it->is_regular_file()) << "left in the vault media folder: " << it->path();
    }
    const auto events = journal().about("media_encryption_toggled", id);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().status, monitoring::JournalStatus::failure());
    EXPECT_EQ(events.back().source_path, plain);
  }

  auto r = toggle(kept, true, "in_place", "keep_source");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->sources_retained, 1u);
  EXPECT_TRUE(r->media.is_encrypted);
}

// Holds the first toggle inside its file work until the second one has been refused.
class HoldAtFirstWrite : public fs_support::WriteObserver {
 public:
  void observe(const fs_support::WriteEvent& e) override {
    if (e.op != fs_support::WriteOp::CreateFile || held_.exchange(true)) return;
    reached_.set_value();
    release_.get_future().wait();
  }
  std::promise<void> reached_;
  std::promise<void> release_;

 private:
  std::atomic<bool> held_{false};
};

TEST_F(MediaToggleTest, ASecondToggleOfTheSameMediumIsRefused) {
  const int64_t id = add_item({.name = "busy.mp4"});
  const int64_t other_id = add_item({.name = "free.mp4"});
  HoldAtFirstWrite hold;
  auto reached = hold.reached_.get_future();
  fs_support::testing::ScopedObserver scoped(hold);
  auto first = std::async(std::launch::async, [&] { return toggle(id, true); });
  ASSERT_EQ(reached.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  auto second = toggle(id, false);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "encryption toggle already in progress for media " + std::to_string(id));
  hold.release_.set_value();
  auto done = first.get();
  ASSERT_TRUE(done) << done.error();
  // Released on every path: the medium toggles again, the refusal left nothing behind.
  auto back = toggle(id, false);
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(toggle(other_id, true));
}

TEST(PlaintextSourcePathTest, OnlyCleanAbsolutePathsNameATarget) {
  struct Case {
    std::string path;
    bool usable;
  };
  const Case cases[] = {
      {"/home/u/Movies/a.mp4", true}, {"Movies/a.mp4", false},     {"/home/u/../../etc/x", false},
      {"/home/./u/a.mp4", false},     {"", false},                 {"/a.mp4", true},
      {"..", false},                  {"/home/u/Movies/..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_usable_plaintext_source_path(c.path), c.usable) << c.path;
}

}  // namespace
}  // namespace kz::e2e
