// The merge engine and the rules of installations, libraries, storage endpoints and folders,
// on two real encrypted libraries made by the ordinary start-up with distinct installation ids.
#include <gtest/gtest.h>

#include "app_state/app_paths.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "fs-support/volume.hpp"
#include "library_sync/merge_test_support.hpp"
#include "library_sync/sync_table.hpp"
#include "media_lib/listing_indexes.hpp"
#include "media_lib/sync/revision.hpp"
#include "media_lib/test_support.hpp"
#include "test-support/env.hpp"
#include "test-support/log_capture.hpp"

namespace kz::library_sync {
namespace {

namespace fs = std::filesystem;
using media_lib::test::exec_ok;
using media_lib::test::query_int;
using media_lib::test::query_text;
using media_lib::test::rows;
using test::MergeTest;
using test::stamp;
using Strings = std::vector<std::string>;

// The folder "dir" on the local root of the library `c`, written by `actor` at stamp `at`.
void add_dir_folder(sqlite::Connection& c, const std::string& at, const std::string& actor) {
  exec_ok(c, fmt::format("INSERT INTO folders (uuid, name, endpoint_id, rel_path, import_library_id, revision_hlc, "
                         "revision_actor_id, created_at_ms, updated_at_ms) VALUES ('dir', 'dir', 1, 'dir', 'default', "
                         "'{0}', '{1}', 1, 1)",
                         at, actor));
}

TEST_F(MergeTest, TwoFreshLibrariesLearnEachOthersInstallationAndLocalRoot) {
  const auto report = merge_ok();
  // Each installation's local root is its own endpoint ("installation:<id>"), so theirs is
  // added beside ours.
  EXPECT_EQ(counts(report), "installations:1/0 storage_endpoints:1/0 ");
  EXPECT_EQ(rows(a_, "SELECT id FROM installations ORDER BY id"),
            (Strings{std::min(ours_.id, theirs_.id), std::max(ours_.id, theirs_.id)}));
  EXPECT_EQ(rows(a_, "SELECT stable_key FROM storage_endpoints ORDER BY id"),
            (Strings{"installation:" + ours_.id, "installation:" + theirs_.id}));
  EXPECT_EQ(merge_report_json(report),
            R"({"tables":[{"table":"installations","inserted":1,"updated":0},{"table":"storage_endpoints",)"
            R"("inserted":1,"updated":0}],"mediaWithoutLocalFiles":0,"repairedPrimaries":0,"repairedPosters":0})");

  // Merging the same file again writes nothing.
  const auto again = merge_ok();
  EXPECT_EQ(counts(again), "installations:0/0 storage_endpoints:0/0 ");
}

TEST_F(MergeTest, InstallationsFollowTheirUpdateTime) {
  exec_ok(a_, "INSERT INTO installations (id, label, public_key, created_at_ms, updated_at_ms) VALUES "
              "('11111111-0000-4000-8000-000000000001', 'tie', x'aa', 5, 100), "
              "('11111111-0000-4000-8000-000000000002', 'old', x'bb', 5, 100)");
  exec_ok(b_, "INSERT INTO installations (id, label, public_key, created_at_ms, updated_at_ms) VALUES "
              "('11111111-0000-4000-8000-000000000001', 'tie-theirs', x'cc', 7, 100), "
              "('11111111-0000-4000-8000-000000000002', 'new', NULL, 7, 101), "
              "('11111111-0000-4000-8000-000000000003', 'fresh', x'0102', 9, 9)");
  const auto report = merge_ok();
  EXPECT_EQ(entry(report, "installations").inserted, 2u);  // theirs and "fresh"
  EXPECT_EQ(entry(report, "installations").updated, 1u);
  EXPECT_EQ(rows(a_, "SELECT id, label, quote(public_key), created_at_ms, updated_at_ms FROM installations WHERE id "
                     "LIKE '11111111-%' ORDER BY id"),
            (Strings{"11111111-0000-4000-8000-000000000001|tie|X'AA'|5|100",
                     // The newer row wins; its missing key clears ours; the creation time stays.
                     "11111111-0000-4000-8000-000000000002|new|NULL|5|101",
                     "11111111-0000-4000-8000-000000000003|fresh|X'0102'|9|9"}));
}

TEST_F(MergeTest, LibrariesFollowLastWriterWins) {
  const std::string a = ours_.id, b = theirs_.id;
  exec_ok(a_, fmt::format("INSERT INTO libraries (id, name, revision_hlc, revision_actor_id, created_at_ms, "
                          "updated_at_ms) VALUES ('lib-tie', 'ours', '{0}', '{1}', 1, 1), "
                          "('lib-old', 'ours', '{0}', '{1}', 1, 1), ('lib-newer', 'ours', '{2}', '{1}', 1, 1)",
                          stamp(2'000'000'000'000, a), a, stamp(2'000'000'000'500, a)));
  exec_ok(b_, fmt::format("INSERT INTO libraries (id, name, hidden_by, revision_hlc, revision_actor_id, deleted_hlc, "
                          "created_at_ms, updated_at_ms) VALUES ('lib-tie', 'theirs', NULL, '{0}', '{1}', NULL, 2, 2), "
                          "('lib-old', 'theirs', 'tag', '{2}', '{1}', '{2}', 2, 3), "
                          "('lib-newer', 'theirs', NULL, '{0}', '{1}', NULL, 2, 2), "
                          "('lib-new', 'added', NULL, '{0}', '{1}', NULL, 2, 2)",
                          stamp(2'000'000'000'000, a), b, stamp(2'000'000'000'100, b)));
  const auto report = merge_ok();
  EXPECT_EQ(entry(report, "libraries").inserted, 1u);
  EXPECT_EQ(entry(report, "libraries").updated, 1u);
  EXPECT_EQ(rows(a_, "SELECT id, name, quote(hidden_by), deleted_hlc IS NOT NULL, created_at_ms, updated_at_ms FROM "
                     "libraries WHERE id LIKE 'lib-%' ORDER BY id"),
            (Strings{"lib-new|added|NULL|0|2|2", "lib-newer|ours|NULL|0|1|1",
                     // A newer tombstone and hide tag win; the creation time stays ours.
                     "lib-old|theirs|'tag'|1|1|3",
                     "lib-tie|ours|NULL|0|1|1"}));
}

TEST_F(MergeTest, RowsOfAnUnknownWriterGetOnePlaceholderInstallation) {
  const std::string ghost = "22222222-0000-4000-8000-00000000000a";
  // Two rows written by an installation their library does not list.
  exec_ok(b_, fmt::format("INSERT INTO libraries (id, name, revision_hlc, revision_actor_id, created_at_ms, "
                          "updated_at_ms) VALUES ('lib-1', 'x', '{0}', '{1}', 1, 1), ('lib-2', 'y', '{0}', '{1}', 1, 1)",
                          stamp(2'000'000'000'000, ghost), ghost));
  merge_ok();
  EXPECT_EQ(rows(a_, fmt::format("SELECT label, created_at_ms, updated_at_ms FROM installations WHERE id = '{}'", ghost)),
            (Strings{"|0|0"}));
  EXPECT_EQ(query_int(a_, "SELECT COUNT(*) FROM libraries WHERE id LIKE 'lib-%'"), 2);
  // Their later file with the real row fills the placeholder.
  exec_ok(b_, fmt::format("INSERT INTO installations (id, label, created_at_ms, updated_at_ms) VALUES ('{}', "
                          "'laptop', 10, 20)",
                          ghost));
  merge_ok();
  EXPECT_EQ(rows(a_, fmt::format("SELECT label, created_at_ms, updated_at_ms FROM installations WHERE id = '{}'", ghost)),
            (Strings{"laptop|0|20"}));
}

TEST_F(MergeTest, RowsWithoutStampsOrReadableDataAreSkippedWithTheirWarning) {
  ::kz::testing::LogCapture log;
  // A libraries row whose actor is missing (the column is NOT NULL here, so the table of
  // their older file is rebuilt without the constraint).
  exec_ok(b_, "CREATE TABLE libraries_loose AS SELECT * FROM libraries; DROP TABLE libraries; "
              "ALTER TABLE libraries_loose RENAME TO libraries");
  exec_ok(b_, "INSERT INTO libraries (id, name, revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) "
              "VALUES ('lib-no-actor', 'x', '2000000000000-00000-abcdef01', NULL, 1, 1), "
              "('lib-bad-time', 'x', '2000000000000-00000-abcdef01', 'abcdef01', 'soon', 1)");
  const auto report = merge_ok();
  EXPECT_EQ(entry(report, "libraries").inserted, 0u);
  EXPECT_EQ(query_int(a_, "SELECT COUNT(*) FROM libraries WHERE id LIKE 'lib-%'"), 0);
  EXPECT_EQ(log.find(obs::Level::Warn, "[library-sync] skipped libraries lib-no-actor: a required reference did not "
                                       "resolve")
                .size(),
            1u);
  EXPECT_EQ(log.find(obs::Level::Warn, "[library-sync] could not read libraries lib-bad-time: ").size(), 1u);
  EXPECT_EQ(log.find(obs::Level::Warn, "[library-sync] skipped libraries lib-bad-time").size(), 1u);
}

TEST_F(MergeTest, EndpointsAreAdoptedByNaturalKeyAndUpdatedByStamp) {
  const std::string a = ours_.id, b = theirs_.id;
  const int64_t t = 2'000'000'000'000;
  auto endpoint = [](const std::string& uuid, const std::string& key, const std::string& label, const std::string& hlc,
                     const std::string& actor, const std::string& deleted) {
    return fmt::format("INSERT INTO storage_endpoints (uuid, provider, stable_key, kind, label, revision_hlc, "
                       "revision_actor_id, deleted_hlc, created_at_ms, updated_at_ms) VALUES ('{}', 'volume', '{}', "
                       "'removable', '{}', '{}', '{}', {}, 1, 1)",
                       uuid, key, label, hlc, actor, deleted);
  };
  // Shared by uuid: equal stamps, and a newer tombstone of theirs.
  exec_ok(a_, endpoint("e-tie", "k-tie", "ours", stamp(t, a), a, "NULL"));
  exec_ok(b_, endpoint("e-tie", "k-tie", "theirs", stamp(t, a), b, "NULL"));
  exec_ok(a_, endpoint("e-del", "k-del", "ours", stamp(t, a), a, "NULL"));
  exec_ok(b_, endpoint("e-del", "k-del", "gone", stamp(t + 1, b), b, "'" + stamp(t + 1, b) + "'"));
  // Same disk under another uuid: ours is a tombstone, and stays one.
  exec_ok(a_, endpoint("e-tomb-ours", "k-tomb", "ours", stamp(t, a), a, "'" + stamp(t, a) + "'"));
  exec_ok(b_, endpoint("e-tomb-theirs", "k-tomb", "theirs", stamp(t + 9, b), b, "NULL"));
  // A disk only they know.
  exec_ok(b_, endpoint("e-new", "k-new", "new", stamp(t, b), b, "NULL"));
  // A folder on each adopted endpoint lands on ours.
  exec_ok(b_, fmt::format("INSERT INTO folders (uuid, name, endpoint_id, rel_path, revision_hlc, revision_actor_id, "
                          "created_at_ms, updated_at_ms) SELECT 'f-' || e.uuid, 'n', e.id, 'p', '{}', '{}', 1, 1 FROM "
                          "storage_endpoints e",
                          stamp(t, b), b));

  const auto report = merge_ok();
  EXPECT_EQ(entry(report, "storage_endpoints").inserted, 2u);  // "e-new" and their local root
  EXPECT_EQ(entry(report, "storage_endpoints").updated, 1u);
  EXPECT_EQ(rows(a_, "SELECT uuid, label, deleted_hlc IS NOT NULL FROM storage_endpoints WHERE provider = 'volume' "
                     "ORDER BY uuid"),
            (Strings{"e-del|gone|1", "e-new|new|0", "e-tie|ours|0", "e-tomb-ours|ours|1"}));
  Strings expected{"f-" + root_uuid(b_) + "|" + root_uuid(b_), "f-e-del|e-del", "f-e-new|e-new", "f-e-tie|e-tie",
                   "f-e-tomb-theirs|e-tomb-ours"};
  std::ranges::sort(expected);
  EXPECT_EQ(rows(a_, "SELECT f.uuid, e.uuid FROM folders f JOIN storage_endpoints e ON e.id = f.endpoint_id ORDER BY "
                     "f.uuid"),
            expected);
}

class FolderMergeTest : public MergeTest {
 protected:
  void SetUp() override {
    MergeTest::SetUp();
    t_ = 2'000'000'000'000;
    // One disk both installations know, where the folders live.
    for (auto* c : {&a_, &b_}) {
      exec_ok(*c, fmt::format("INSERT INTO storage_endpoints (uuid, provider, stable_key, kind, revision_hlc, "
                              "revision_actor_id, created_at_ms, updated_at_ms) VALUES ('shared', 'volume', 'disk', "
                              "'removable', '{}', '{}', 1, 1)",
                              stamp(t_, ours_.id), c == &a_ ? ours_.id : theirs_.id));
    }
  }
  // A folder on the shared disk (or on no endpoint), its parent named by uuid.
  void folder(sqlite::Connection& c, const std::string& uuid, const char* parent, const char* rel_path,
              const std::string& hlc, const std::string& actor, const std::string& deleted = "NULL",
              bool on_disk = true) {
    exec_ok(c, fmt::format("INSERT INTO folders (uuid, parent_id, name, endpoint_id, rel_path, import_library_id, "
                           "revision_hlc, revision_actor_id, deleted_hlc, created_at_ms, updated_at_ms) VALUES ('{}', "
                           "(SELECT id FROM folders WHERE uuid = {}), 'n-{}', {}, {}, 'default', '{}', '{}', {}, 1, 1)",
                           uuid, parent ? fmt::format("'{}'", parent) : "NULL", uuid,
                           on_disk ? "(SELECT id FROM storage_endpoints WHERE uuid = 'shared')" : "NULL",
                           rel_path ? fmt::format("'{}'", rel_path) : "NULL", hlc, actor, deleted));
  }
  std::string parent_of(const std::string& uuid) {
    return query_text(a_, fmt::format("SELECT p.uuid FROM folders f LEFT JOIN folders p ON p.id = f.parent_id WHERE "
                                      "f.uuid = '{}'",
                                      uuid));
  }
  int64_t t_ = 0;
};

TEST_F(FolderMergeTest, ParentsMergedLaterOrUnknownAreRepairedOrLeftEmpty) {
  const std::string b = theirs_.id;
  // The child's row comes first in their table; its parent follows.
  folder(b_, "child", nullptr, "top/child", stamp(t_, b), b);
  folder(b_, "top", nullptr, "top", stamp(t_, b), b);
  exec_ok(b_, "UPDATE folders SET parent_id = (SELECT id FROM folders WHERE uuid = 'top') WHERE uuid = 'child'");
  // A folder whose parent row their file lacks.
  folder(b_, "orphan", nullptr, "lost/orphan", stamp(t_, b), b);
  const auto report = merge_ok();
  EXPECT_EQ(entry(report, "folders").inserted, 3u);
  EXPECT_EQ(parent_of("child"), "top");
  EXPECT_EQ(parent_of("top"), "<null>");
  EXPECT_EQ(parent_of("orphan"), "<null>");
  EXPECT_EQ(query_text(a_, "SELECT import_library_id FROM folders WHERE uuid = 'child'"), "default");
}

TEST_F(FolderMergeTest, LivePathsAdoptTombstonesStayApartAndEndpointsAreRequired) {
  ::kz::testing::LogCapture log;
  const std::string a = ours_.id, b = theirs_.id;
  folder(a_, "ours-live", nullptr, "photos", stamp(t_, a), a);
  folder(b_, "theirs-live", nullptr, "photos", stamp(t_ + 5, b), b);  // adopted: no write, no stamp test
  folder(b_, "theirs-dead", nullptr, "photos", stamp(t_ + 6, b), b, "'x'");
  exec_ok(b_, "UPDATE folders SET rel_path = 'photos' WHERE uuid = 'theirs-dead'");
  folder(a_, "ours-nowhere", nullptr, nullptr, stamp(t_, a), a, "NULL", false);
  folder(b_, "theirs-nowhere", nullptr, nullptr, stamp(t_, b), b, "NULL", false);
  // A folder on an endpoint whose row their file lacks has no endpoint; one on an endpoint
  // that was not merged (its row does not read) is not merged either.
  exec_ok(b_, fmt::format("INSERT INTO folders (uuid, name, endpoint_id, rel_path, revision_hlc, revision_actor_id, "
                          "created_at_ms, updated_at_ms) VALUES ('lost-endpoint', 'n', 999, 'q', '{}', '{}', 1, 1)",
                          stamp(t_, b), b));
  exec_ok(b_, fmt::format("INSERT INTO storage_endpoints (uuid, provider, stable_key, kind, revision_hlc, "
                          "revision_actor_id, created_at_ms, updated_at_ms) VALUES ('unread', 'volume', 'u', 'removable', "
                          "'{}', '{}', 'soon', 1)",
                          stamp(t_, b), b));
  exec_ok(b_, fmt::format("INSERT INTO folders (uuid, name, endpoint_id, rel_path, revision_hlc, revision_actor_id, "
                          "created_at_ms, updated_at_ms) SELECT 'skipped-endpoint', 'n', id, 'r', '{}', '{}', 1, 1 FROM "
                          "storage_endpoints WHERE uuid = 'unread'",
                          stamp(t_, b), b));
  // Paths that would leave their endpoint.
  folder(b_, "escape-1", nullptr, "../etc", stamp(t_, b), b);
  folder(b_, "escape-2", nullptr, "/etc", stamp(t_, b), b);
  folder(b_, "escape-3", nullptr, "a//b", stamp(t_, b), b);

  const auto report = merge_ok();
  EXPECT_EQ(entry(report, "folders").inserted, 2u);
  EXPECT_EQ(rows(a_, "SELECT uuid, rel_path, endpoint_id IS NOT NULL, deleted_hlc IS NOT NULL FROM folders ORDER BY "
                     "uuid"),
            (Strings{"lost-endpoint|q|0|0", "ours-live|photos|1|0", "ours-nowhere|<null>|0|0", "theirs-dead|photos|1|1"}));
  for (const char* key : {"skipped-endpoint", "escape-1", "escape-2", "escape-3"}) {
    EXPECT_EQ(log.find(obs::Level::Warn, fmt::format("[library-sync] skipped folders {}: a required reference did not "
                                                     "resolve",
                                                     key))
                  .size(),
              1u)
        << key;
  }
  EXPECT_EQ(log.find(obs::Level::Warn, "escape-1: its path leaves its endpoint").size(), 1u);

  // Their child of the adopted folder now points at ours.
  folder(b_, "theirs-child", "theirs-live", "photos/2024", stamp(t_ + 7, b), b);
  merge_ok();
  EXPECT_EQ(parent_of("theirs-child"), "ours-live");
}

TEST_F(FolderMergeTest, WinningUpdatesApplyExceptOntoAnotherLiveFoldersPath) {
  ::kz::testing::LogCapture log;
  const std::string a = ours_.id, b = theirs_.id;
  for (auto* c : {&a_, &b_}) {
    folder(*c, "moved", nullptr, "old", stamp(t_, a), a);
    folder(*c, "clash", nullptr, "x", stamp(t_, a), a);
    folder(*c, "tie", nullptr, "tie", stamp(t_, a), a);
  }
  folder(a_, "holder", nullptr, "taken", stamp(t_, a), a);
  exec_ok(b_, fmt::format("UPDATE folders SET rel_path = 'new', name = 'renamed', revision_hlc = '{0}', "
                          "revision_actor_id = '{1}', import_library_id = NULL WHERE uuid = 'moved'; "
                          "UPDATE folders SET rel_path = 'taken', revision_hlc = '{0}', revision_actor_id = '{1}' "
                          "WHERE uuid = 'clash'; UPDATE folders SET name = 'theirs' WHERE uuid = 'tie'",
                          stamp(t_ + 1, b), b));
  const auto report = merge_ok();
  EXPECT_EQ(entry(report, "folders").updated, 1u);
  EXPECT_EQ(rows(a_, "SELECT uuid, name, rel_path, quote(import_library_id) FROM folders ORDER BY uuid"),
            (Strings{"clash|n-clash|x|'default'", "holder|n-holder|taken|'default'",
                     "moved|renamed|new|NULL", "tie|n-tie|tie|'default'"}));
  EXPECT_EQ(log.find(obs::Level::Warn, "clash: another live folder holds its path").size(), 1u);
}

// Folders renamed there one into the place of the next (the last to a free path) arrive renamed
// here, whichever of their rows the merge meets first: a folder whose new path another of the
// snapshot's folders still holds here waits until that folder has moved on.
TEST_F(FolderMergeTest, AChainOfRenamesThereIsAppliedHereWhicheverRowComesFirst) {
  const std::string a = ours_.id, b = theirs_.id;
  // Each chain: folders at "<chain>/0" .. "<chain>/<n-1>", each renamed to the next path, the
  // last to the free "<chain>/<n>". The merge meets rows in the order of their uuids: with
  // `last_first` the folder renamed last there comes first.
  struct Chain {
    std::string name;
    int length;
    bool last_first;
    std::string uuid(int i) const { return fmt::format("{}-{}", name, last_first ? i : 9 - i); }
  };
  const Chain chains[] = {{"two", 2, true}, {"two-other-way", 2, false}, {"five", 5, true}, {"five-other-way", 5, false}};
  for (const Chain& chain : chains) {
    for (auto* c : {&a_, &b_}) {
      for (int i = 0; i < chain.length; ++i) {
        folder(*c, chain.uuid(i), nullptr, fmt::format("{}/{}", chain.name, i).c_str(), stamp(t_, a), a);
      }
    }
    for (int i = 0; i < chain.length; ++i) {
      exec_ok(b_, fmt::format("UPDATE folders SET rel_path = '{}/{}', revision_hlc = '{}', revision_actor_id = '{}' "
                              "WHERE uuid = '{}'",
                              chain.name, i + 1, stamp(t_ + 1, b), b, chain.uuid(i)));
    }
  }
  merge_ok();
  for (const Chain& chain : chains) {
    Strings expected;
    for (int i = 0; i < chain.length; ++i) expected.push_back(fmt::format("{}|{}/{}", chain.uuid(i), chain.name, i + 1));
    std::ranges::sort(expected);
    EXPECT_EQ(rows(a_, fmt::format("SELECT uuid, rel_path FROM folders WHERE uuid GLOB '{}-[0-9]' AND deleted_hlc IS "
                                   "NULL ORDER BY uuid",
                                   chain.name)),
              expected)
        << chain.name;
  }
  // Merged again: nothing changes.
  const auto again = merge_ok();
  EXPECT_EQ(entry(again, "folders").updated, 0u);

  // Two folders that swapped their paths there wait for each other: the merge still ends, and
  // here no two live folders share a path.
  for (auto* c : {&a_, &b_}) {
    folder(*c, "swap-0", nullptr, "swap/0", stamp(t_, a), a);
    folder(*c, "swap-1", nullptr, "swap/1", stamp(t_, a), a);
  }
  exec_ok(b_, fmt::format("UPDATE folders SET rel_path = CASE uuid WHEN 'swap-0' THEN 'swap/1' ELSE 'swap/0' END, "
                          "revision_hlc = '{}', revision_actor_id = '{}' WHERE uuid GLOB 'swap-*'",
                          stamp(t_ + 2, b), b));
  merge_ok();
  EXPECT_EQ(rows(a_, "SELECT rel_path FROM folders WHERE uuid GLOB 'swap-*' AND deleted_hlc IS NULL ORDER BY 1"),
            (Strings{"swap/0", "swap/1"}));
}

TEST_F(FolderMergeTest, SnapshotsWithoutLibrariesMergeTheirFoldersIntoTheDefaultLibrary) {
  const std::string a = ours_.id, b = theirs_.id;
  folder(a_, "f", nullptr, "p", stamp(t_, a), a);
  exec_ok(a_, "UPDATE folders SET import_library_id = NULL");
  folder(b_, "f", nullptr, "p", stamp(t_ + 1, b), b);
  folder(b_, "g", nullptr, "q", stamp(t_ + 1, b), b);
  exec_ok(b_, "DROP TRIGGER libraries_log_insert; DROP TRIGGER libraries_log_update; DROP TABLE libraries; "
              "ALTER TABLE folders DROP COLUMN import_library_id");
  const auto report = merge_ok();
  EXPECT_EQ(counts(report), "installations:1/0 storage_endpoints:1/0 folders:1/1 ");
  EXPECT_EQ(rows(a_, "SELECT uuid, import_library_id FROM folders ORDER BY uuid"), (Strings{"f|default", "g|default"}));
}

TEST_F(MergeTest, ContentsAreAddedAndFilledButNeverOverwritten) {
  const char* vault = "x'0102030405060708090a0b0c0d0e0f10'";
  auto content = [](const char* scope, const char* hash, const char* size, const char* mime, const char* facts,
                    const char* probe) {
    return fmt::format("INSERT INTO contents (scope_tag, hash, byte_size, mime_type, data, probe_state, probe_version, "
                       "thumb_rel, created_at_ms, updated_at_ms) VALUES ({}, '{}', {}, {}, {}, '{}', 3, 't.jpg', 1, 1)",
                       scope, hash, size, mime, facts, probe);
  };
  const char* pub = "zeroblob(16)";
  exec_ok(a_, content(pub, "h-fill", "NULL", "7", "NULL", "pending"));
  exec_ok(b_, content(pub, "h-fill", "100", "8", "'{\"w\":1}'", "done"));
  exec_ok(a_, content(pub, "h-set", "5", "7", "'{}'", "done"));
  exec_ok(b_, content(pub, "h-set", "6", "8", "'{\"w\":2}'", "done"));
  exec_ok(b_, content(pub, "h-new", "9", "NULL", "NULL", "failed"));
  exec_ok(b_, content(vault, "h-new", "10", "NULL", "NULL", "done"));  // the same bytes in a vault: another content

  const auto report = merge_ok();
  EXPECT_EQ(entry(report, "contents").inserted, 2u);
  EXPECT_EQ(entry(report, "contents").updated, 1u);
  EXPECT_EQ(rows(a_, "SELECT lower(hex(scope_tag)), hash, byte_size, mime_type, quote(data), probe_state, "
                     "quote(thumb_rel) FROM contents ORDER BY hash, scope_tag"),
            (Strings{"00000000000000000000000000000000|h-fill|100|7|'{\"w\":1}'|pending|'t.jpg'",
                     "00000000000000000000000000000000|h-new|9|<null>|NULL|failed|NULL",
                     "0102030405060708090a0b0c0d0e0f10|h-new|10|<null>|NULL|done|NULL",
                     "00000000000000000000000000000000|h-set|5|7|'{}'|done|'t.jpg'"}));
  EXPECT_EQ(counts(merge_ok()), "installations:0/0 storage_endpoints:0/0 contents:0/0 ");
}

TEST_F(MergeTest, AssetsFollowLastWriterWinsWithTheirOwnRulesForLibraryAndDescription) {
  const std::string a = ours_.id, b = theirs_.id;
  const int64_t t = 2'000'000'000'000;
  auto asset = [](sqlite::Connection& c, const std::string& uuid, const std::string& library, const char* description,
                  const std::string& hlc, const std::string& actor, const std::string& deleted = "NULL") {
    exec_ok(c, fmt::format("INSERT INTO assets (uuid, title, imported_at_ms, library_id, description, revision_hlc, "
                           "revision_actor_id, deleted_hlc, created_at_ms, updated_at_ms) VALUES ('{0}', 't-{0}', 5, "
                           "'{1}', {2}, '{3}', '{4}', {5}, 1, 1)",
                           uuid, library, description, hlc, actor, deleted));
  };
  asset(a_, "keep-desc", "lib-a", "'mine'", stamp(t, a), a);
  asset(b_, "keep-desc", "lib-b", "NULL", stamp(t + 1, b), b);
  asset(a_, "clear-desc", "lib-a", "'mine'", stamp(t, a), a);
  asset(b_, "clear-desc", "lib-a", "''", stamp(t + 1, b), b);
  asset(a_, "tie", "lib-a", "'mine'", stamp(t, a), a);
  asset(b_, "tie", "lib-b", "'theirs'", stamp(t, a), b);
  asset(a_, "deleted", "lib-a", "NULL", stamp(t, a), a);
  asset(b_, "deleted", "lib-a", "NULL", stamp(t + 1, b), b, "'" + stamp(t + 1, b) + "'");
  asset(b_, "new-dead", "lib-b", "''", stamp(t, b), b, "'" + stamp(t, b) + "'");

  const auto report = merge_ok();
  EXPECT_EQ(entry(report, "assets").inserted, 1u);
  EXPECT_EQ(entry(report, "assets").updated, 3u);
  EXPECT_EQ(rows(a_, "SELECT uuid, library_id, quote(description), deleted_hlc IS NOT NULL FROM assets ORDER BY uuid"),
            (Strings{"clear-desc|lib-a|NULL|0", "deleted|lib-a|NULL|1", "keep-desc|lib-b|'mine'|0",
                     "new-dead|lib-b|NULL|1", "tie|lib-a|'mine'|0"}));

  // A file from before libraries and descriptions: its items were in the one library there
  // was, and a winning update keeps our description. (Such a file has none of our listing
  // tables, nor the listing index of short item texts, which reads the description.)
  ASSERT_TRUE(media_lib::drop_listing_tables(b_));
  exec_ok(b_, "DROP INDEX " + std::string(media_lib::kShortItemTextsIndex));
  exec_ok(b_, fmt::format("UPDATE assets SET revision_hlc = '{}', title = 'older schema' WHERE uuid = 'keep-desc'; "
                          "ALTER TABLE assets DROP COLUMN description",
                          stamp(t + 2, b)));
  exec_ok(b_, "DROP INDEX assets_listing; DROP INDEX assets_rating_listing; DROP INDEX listing_assets_live_master; "
              "ALTER TABLE assets DROP COLUMN library_id");
  const auto older = merge_ok();
  EXPECT_EQ(entry(older, "assets").updated, 1u);
  EXPECT_EQ(rows(a_, "SELECT title, library_id, description FROM assets WHERE uuid = 'keep-desc'"),
            (Strings{"older schema|default|mine"}));
}

TEST_F(MergeTest, ResourcesAndLocationsResolveTheirItemsAndKeepTheirCopiesOfSharedFiles) {
  ::kz::testing::LogCapture log;
  const std::string a = ours_.id, b = theirs_.id;
  const int64_t t = 2'000'000'000'000;
  for (auto* c : {&a_, &b_}) {
    const std::string actor = c == &a_ ? a : b;
    exec_ok(*c, fmt::format("INSERT INTO storage_endpoints (uuid, provider, stable_key, kind, revision_hlc, "
                            "revision_actor_id, created_at_ms, updated_at_ms) VALUES ('disk', 'volume', 'disk', "
                            "'removable', '{0}', '{1}', 1, 1); "
                            "INSERT INTO folders (uuid, name, endpoint_id, rel_path, import_library_id, revision_hlc, "
                            "revision_actor_id, created_at_ms, updated_at_ms) SELECT 'dir', 'dir', id, 'dir', "
                            "'default', '{0}', '{1}', 1, 1 FROM storage_endpoints WHERE uuid = 'disk'",
                            stamp(t, a), actor));
  }
  auto item = [&](sqlite::Connection& c, const std::string& uuid, const std::string& actor) {
    exec_ok(c, fmt::format("INSERT INTO assets (uuid, imported_at_ms, revision_hlc, revision_actor_id, created_at_ms, "
                           "updated_at_ms) VALUES ('{}', 1, '{}', '{}', 1, 1)",
                           uuid, stamp(t, actor), actor));
  };
  auto resource = [&](sqlite::Connection& c, const std::string& uuid, const std::string& asset, const char* parent,
                      const std::string& actor) {
    exec_ok(c, fmt::format("INSERT INTO asset_resources (uuid, asset_id, role, parent_resource_id, revision_hlc, "
                           "revision_actor_id, created_at_ms, updated_at_ms) VALUES ('{}', (SELECT id FROM assets "
                           "WHERE uuid = '{}'), 1, (SELECT id FROM asset_resources WHERE uuid = {}), '{}', '{}', 1, 1)",
                           uuid, asset, parent ? fmt::format("'{}'", parent) : "NULL", stamp(t, actor), actor));
  };
  auto location = [&](sqlite::Connection& c, const std::string& uuid, const std::string& res, const char* file,
                      const char* blob, const std::string& actor, const std::string& deleted = "NULL") {
    exec_ok(c, fmt::format("INSERT INTO locations (uuid, resource_id, endpoint_id, folder_id, file_name, blob_key, "
                           "storage_kind, revision_hlc, revision_actor_id, deleted_hlc, created_at_ms, updated_at_ms) "
                           "SELECT '{}', (SELECT id FROM asset_resources WHERE uuid = '{}'), e.id, f.id, '{}', {}, "
                           "'reference', '{}', '{}', {}, 1, 1 FROM storage_endpoints e, folders f WHERE e.uuid = "
                           "'disk' AND f.uuid = 'dir'",
                           uuid, res, file, blob ? fmt::format("'{}'", blob) : "NULL", stamp(t, actor), actor,
                           deleted));
  };
  item(a_, "ours", a);
  resource(a_, "ours-r", "ours", nullptr, a);
  location(a_, "ours-file", "ours-r", "same.jpg", nullptr, a);
  location(a_, "ours-blob", "ours-r", "x", "ab/cd", a);

  item(b_, "theirs", b);
  resource(b_, "theirs-r", "theirs", nullptr, b);
  resource(b_, "theirs-child", "theirs", "theirs-r", b);
  exec_ok(b_, "UPDATE asset_resources SET parent_resource_id = NULL WHERE uuid = 'theirs-r'");
  // The child row comes first in their table.
  exec_ok(b_, "UPDATE asset_resources SET id = id + 100 WHERE uuid = 'theirs-r'");
  exec_ok(b_, "UPDATE asset_resources SET parent_resource_id = (SELECT id FROM asset_resources WHERE uuid = "
              "'theirs-r') WHERE uuid = 'theirs-child'");
  // Their item on the files ours holds (each library imported them itself): a copy of its own on
  // each, so both items name their files. (A copy of the same resource is adopted, a blob by its
  // key alone: ItemsSharingAFileInTheSnapshotEachKeepTheirCopy.)
  location(b_, "theirs-file", "theirs-r", "same.jpg", nullptr, b);
  location(b_, "theirs-blob", "theirs-r", "other", "ab/cd", b);
  location(b_, "theirs-dead", "theirs-r", "same.jpg", nullptr, b, "'x'");  // a tombstone stays apart
  location(b_, "theirs-new", "theirs-r", "new.jpg", nullptr, b);
  location(b_, "escape", "theirs-r", "../evil", nullptr, b);
  location(b_, "escape-blob", "theirs-r", "y", "/abs", b);

  const auto report = merge_ok();
  EXPECT_EQ(entry(report, "asset_resources").inserted, 2u);
  EXPECT_EQ(entry(report, "locations").inserted, 4u);
  EXPECT_EQ(query_text(a_, "SELECT p.uuid FROM asset_resources r JOIN asset_resources p ON p.id = "
                           "r.parent_resource_id WHERE r.uuid = 'theirs-child'"),
            "theirs-r");
  EXPECT_EQ(rows(a_, "SELECT l.uuid, r.uuid, l.deleted_hlc IS NOT NULL FROM locations l JOIN asset_resources r ON "
                     "r.id = l.resource_id ORDER BY l.uuid"),
            (Strings{"ours-blob|ours-r|0", "ours-file|ours-r|0", "theirs-blob|theirs-r|0", "theirs-dead|theirs-r|1",
                     "theirs-file|theirs-r|0", "theirs-new|theirs-r|0"}));
  EXPECT_EQ(log.find(obs::Level::Warn, "escape: its path leaves its folder").size(), 1u);
  EXPECT_EQ(log.find(obs::Level::Warn, "escape-blob: its path leaves its folder").size(), 1u);
  // The current schema records the shown resource on the item, so no primary flag is set
  // from the resources; the invariant repair gives their item its only resource.
  EXPECT_EQ(report.repaired_primaries, 2u);  // both items had none
  EXPECT_EQ(query_text(a_, "SELECT r.uuid FROM assets a JOIN asset_resources r ON r.id = a.master_resource_id "
                           "WHERE a.uuid = 'theirs'"),
            "theirs-child");
}

// A removal blanks its copies' file names, and a crafted file may name anything: a tombstone is
// applied by its uuid whatever names it carries (stored as a removal stores them when they would
// leave their folder), while a live copy must still name a place inside its folder.
TEST_F(MergeTest, ATombstoneOfACopyIsAppliedWhateverNamesItCarries) {
  ::kz::testing::LogCapture log;
  const std::string b = theirs_.id;
  const std::string at = stamp(2'000'000'000'000, b);
  const std::string later = stamp(2'000'000'100'000, b);
  add_dir_folder(b_, at, b);
  exec_ok(b_, fmt::format("INSERT INTO assets (uuid, imported_at_ms, revision_hlc, revision_actor_id, created_at_ms, "
                          "updated_at_ms) VALUES ('item', 1, '{0}', '{1}', 1, 1); "
                          "INSERT INTO asset_resources (uuid, asset_id, role, revision_hlc, revision_actor_id, "
                          "created_at_ms, updated_at_ms) SELECT 'item-r', id, 1, '{0}', '{1}', 1, 1 FROM assets",
                          at, b));
  auto copy = [&](const std::string& uuid, const std::string& name, const char* blob, const std::string& revision,
                  const char* deleted) {
    exec_ok(b_, fmt::format("INSERT INTO locations (uuid, resource_id, endpoint_id, folder_id, file_name, blob_key, "
                            "storage_kind, revision_hlc, revision_actor_id, deleted_hlc, created_at_ms, updated_at_ms) "
                            "SELECT '{0}', r.id, 1, f.id, '{1}', {2}, 'reference', '{3}', '{4}', {5}, 1, 1 FROM "
                            "asset_resources r, folders f WHERE r.uuid = 'item-r' AND f.uuid = 'dir'",
                            uuid, name, blob ? fmt::format("'{}'", blob) : "NULL", revision, b,
                            deleted ? fmt::format("'{}'", deleted) : "NULL"));
  };
  struct Case {
    std::string uuid;
    bool known;            // merged here live before the change
    std::string name;      // the names the change leaves in their row
    const char* blob;
    bool removed;          // the change is a removal
    std::string expected;  // our row afterwards: removed, file name, blob key; "" when we have none
  };
  const std::vector<Case> cases = {
      {"blanked", true, "", nullptr, true, "1||NULL"},                // what a removal writes
      {"blanked-blob", true, "", "ab/cd", true, "1||'ab/cd'"},        // a blob copy keeps its key
      {"named", true, "kept.jpg", nullptr, true, "1|kept.jpg|NULL"},  // a removal that kept the name
      {"escaping", true, "../evil", nullptr, true, "1||NULL"},
      {"escaping-blob", true, "x", "/abs", true, "1|x|NULL"},
      {"new-blanked", false, "", nullptr, true, "1||NULL"},            // removed before we saw it
      {"new-escaping", false, "a/b", "../k", true, "1||NULL"},
      {"live-blank", true, "", nullptr, false, "0|live-blank.jpg|NULL"},  // a live copy still needs a name
      {"new-live-escaping", false, "..", nullptr, false, ""},
  };
  for (const auto& c : cases) {
    if (c.known) copy(c.uuid, c.uuid + ".jpg", nullptr, at, nullptr);
  }
  merge_ok();
  for (const auto& c : cases) {
    if (c.known) {
      exec_ok(b_, fmt::format("UPDATE locations SET file_name = '{}', blob_key = {}, deleted_hlc = {}, revision_hlc = "
                              "'{}' WHERE uuid = '{}'",
                              c.name, c.blob ? fmt::format("'{}'", c.blob) : "NULL",
                              c.removed ? fmt::format("'{}'", later) : "NULL", later, c.uuid));
    } else {
      copy(c.uuid, c.name, c.blob, later, c.removed ? later.c_str() : nullptr);
    }
  }
  const auto report = merge_ok();
  size_t updated = 0, inserted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uuid);
    const Strings ours =
        rows(a_, "SELECT deleted_hlc IS NOT NULL, file_name, quote(blob_key) FROM locations WHERE uuid = '" + c.uuid + "'");
    EXPECT_EQ(ours.empty() ? "" : ours.front(), c.expected);
    // The live copies of the table name no place inside their folder: only they are refused,
    // each with a warning.
    EXPECT_EQ(log.find(obs::Level::Warn, "locations " + c.uuid + ": its path leaves its folder").size(),
              c.removed ? 0u : 1u);
    if (c.removed) (c.known ? updated : inserted) += 1;
  }
  EXPECT_EQ(entry(report, "locations").updated, updated);
  EXPECT_EQ(entry(report, "locations").inserted, inserted);
  // Merged again: nothing changes.
  const auto again = merge_ok();
  EXPECT_EQ(entry(again, "locations").updated, 0u);
  EXPECT_EQ(entry(again, "locations").inserted, 0u);
}

// A row removed or moved away there while a new row took its natural key (a file removed and
// imported again, a folder made again at its path, a tag removed and made again) is a new row
// here, whichever of the two rows the merge meets first: the new one never takes the local row
// that the old one's own row still has to change.
TEST_F(MergeTest, ARowRemovedOrMovedThereAndMadeAgainIsANewRowHereWhicheverComesFirst) {
  const std::string b = theirs_.id;
  const std::string at = stamp(2'000'000'000'000, b);
  const std::string later = stamp(2'000'000'100'000, b);
  add_dir_folder(b_, at, b);
  for (const char* item : {"item", "again"}) {
    exec_ok(b_, fmt::format("INSERT INTO assets (uuid, imported_at_ms, revision_hlc, revision_actor_id, created_at_ms, "
                            "updated_at_ms) VALUES ('{0}', 1, '{1}', '{2}', 1, 1); "
                            "INSERT INTO asset_resources (uuid, asset_id, role, revision_hlc, revision_actor_id, "
                            "created_at_ms, updated_at_ms) SELECT '{0}-r', id, 1, '{1}', '{2}', 1, 1 FROM assets WHERE "
                            "uuid = '{0}'",
                            item, at, b));
  }
  // {old} and {new} are the two rows' uuids, {case} tells the cases' keys apart; {at} and
  // {later} are the stamps before and after, {actor} their writer.
  struct Case {
    std::string what;
    std::string before;    // their old row, merged here first
    std::string change;    // what they do to it, and the new row
    std::string ours;      // a query of ours, the old row's line before the new one's
    Strings expected;
  };
  // The rows of each kind: `uuid` and `stamp` are placeholders filled in below.
  auto location = [](const std::string& uuid, const std::string& stamp, const std::string& resource) {
    return "INSERT INTO locations (uuid, resource_id, endpoint_id, folder_id, file_name, storage_kind, revision_hlc, "
           "revision_actor_id, created_at_ms, updated_at_ms) SELECT '" + uuid + "', r.id, 1, f.id, 'file-{case}.jpg', "
           "'reference', '" + stamp + "', '{actor}', 1, 1 FROM asset_resources r, folders f WHERE r.uuid = '" +
           resource + "' AND f.uuid = 'dir'; ";
  };
  auto folder = [](const std::string& uuid, const std::string& stamp) {
    return "INSERT INTO folders (uuid, name, endpoint_id, rel_path, import_library_id, revision_hlc, "
           "revision_actor_id, created_at_ms, updated_at_ms) VALUES ('" + uuid + "', 'd', 1, 'dir-{case}', "
           "'default', '" + stamp + "', '{actor}', 1, 1); ";
  };
  auto tag = [](const std::string& uuid, const std::string& stamp) {
    return "INSERT INTO tags (uuid, scope_tag, kind, revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) "
           "VALUES ('" + uuid + "', zeroblob(16), 'user', '" + stamp + "', '{actor}', 1, 1); INSERT INTO tag_names "
           "(uuid, scope_tag, tag_id, name, name_normalized, is_canonical, revision_hlc, revision_actor_id, "
           "created_at_ms, updated_at_ms) SELECT '" + uuid + "-n', zeroblob(16), id, 'Tag {case}', 'tag {case}', 1, '" +
           stamp + "', '{actor}', 1, 1 FROM tags WHERE uuid = '" + uuid + "'; INSERT INTO asset_tags (uuid, "
           "scope_tag, asset_id, tag_id, revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) SELECT '" +
           uuid + "-x', zeroblob(16), a.id, t.id, '" + stamp + "', '{actor}', 1, 1 FROM assets a, tags t WHERE a.uuid "
           "= 'item' AND t.uuid = '" + uuid + "'; ";
  };
  auto removed = [](const std::string& table, const std::string& uuid) {
    return "UPDATE " + table + " SET deleted_hlc = '{later}', revision_hlc = '{later}' WHERE uuid = '" + uuid + "'; ";
  };
  const std::string copies =
      "SELECT l.uuid = '{new}', l.deleted_hlc IS NULL, l.file_name, r.uuid FROM locations l JOIN asset_resources r ON "
      "r.id = l.resource_id WHERE l.uuid IN ('{old}', '{new}') ORDER BY 1";
  const std::string folders =
      "SELECT uuid = '{new}', deleted_hlc IS NULL, rel_path FROM folders WHERE uuid IN ('{old}', '{new}') ORDER BY 1";
  const std::vector<Case> cases = {
      {"a copy removed and its file imported again", location("{old}", "{at}", "item-r"),
       "UPDATE locations SET file_name = '', deleted_hlc = '{later}', revision_hlc = '{later}' WHERE uuid = '{old}'; " +
           location("{new}", "{later}", "again-r"),
       copies,
       {"0|0||item-r", "1|1|file-{case}.jpg|again-r"}},
      {"a copy moved away and another imported at its file", location("{old}", "{at}", "item-r"),
       "UPDATE locations SET file_name = 'moved-{case}.jpg', revision_hlc = '{later}' WHERE uuid = '{old}'; " +
           location("{new}", "{later}", "again-r"),
       copies,
       {"0|1|moved-{case}.jpg|item-r", "1|1|file-{case}.jpg|again-r"}},
      {"a folder removed and made again", folder("{old}", "{at}"),
       removed("folders", "{old}") + folder("{new}", "{later}"),
       folders,
       {"0|0|dir-{case}", "1|1|dir-{case}"}},
      {"a folder moved and another made at its path", folder("{old}", "{at}"),
       "UPDATE folders SET rel_path = 'moved-{case}', revision_hlc = '{later}' WHERE uuid = '{old}'; " +
           folder("{new}", "{later}"),
       folders,
       {"0|1|moved-{case}", "1|1|dir-{case}"}},
      {"a tag removed and made again", tag("{old}", "{at}"),
       removed("asset_tags", "{old}-x") + removed("tag_names", "{old}-n") +
           removed("tags", "{old}") + tag("{new}", "{later}"),
       "SELECT t.uuid = '{new}', t.deleted_hlc IS NULL, (SELECT group_concat(n.uuid || ':' || (n.deleted_hlc IS NULL)) "
       "FROM tag_names n WHERE n.tag_id = t.id), (SELECT group_concat(x.uuid || ':' || (x.deleted_hlc IS NULL)) FROM "
       "asset_tags x WHERE x.tag_id = t.id) FROM tags t WHERE t.uuid IN ('{old}', '{new}') ORDER BY 1",
       {"0|0|{old}-n:0|{old}-x:0", "1|1|{new}-n:1|{new}-x:1"}},
  };
  // Each case twice: the old row's uuid sorting before the new one's, and after it.
  auto uuids = [](size_t i, bool old_first) {
    const std::string old_uuid = fmt::format("{}-old-{}", old_first ? "a" : "z", i);
    const std::string new_uuid = fmt::format("{}-new-{}", old_first ? "z" : "a", i);
    return std::pair{old_uuid, new_uuid};
  };
  auto fill = [&](const std::string& text, size_t i, bool old_first) {
    const auto [old_uuid, new_uuid] = uuids(i, old_first);
    return fmt::format(fmt::runtime(text), fmt::arg("old", old_uuid), fmt::arg("new", new_uuid),
                       fmt::arg("case", i * 2 + old_first), fmt::arg("at", at), fmt::arg("later", later),
                       fmt::arg("actor", b));
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    for (const bool old_first : {true, false}) exec_ok(b_, fill(cases[i].before, i, old_first));
  }
  merge_ok();
  for (size_t i = 0; i < cases.size(); ++i) {
    for (const bool old_first : {true, false}) exec_ok(b_, fill(cases[i].change, i, old_first));
  }
  merge_ok();
  for (size_t i = 0; i < cases.size(); ++i) {
    for (const bool old_first : {true, false}) {
      SCOPED_TRACE(cases[i].what + (old_first ? ", the old row first" : ", the new row first"));
      Strings expected;
      for (const auto& line : cases[i].expected) expected.push_back(fill(line, i, old_first));
      EXPECT_EQ(rows(a_, fill(cases[i].ours, i, old_first)), expected);
    }
  }
  // Merged again: the new rows are known by their own uuids and nothing changes.
  const auto again = merge_ok();
  for (const auto& t : again.tables) EXPECT_EQ(t.inserted + t.updated, 0u) << t.table;
}

// A merge takes no row whose place this library cannot hold: on a computer's own disk (this one's
// or another installation's) a folder in the system's own folders or another user's home (as the
// path names it and, here, as the system reaches it), its copies with it, and a copy kept by its
// path there; a copy kept by key on this disk outside the application's store folder of its kind;
// and on any endpoint a path holding a control character. They are refused row by row and said in
// the report; the rest is merged as before, and a tombstone is applied whatever its place.
TEST_F(MergeTest, RowsNamingPlacesThisLibraryCannotHoldAreRefusedOneByOne) {
  const fs_support::VolumeRoots kept = fs_support::volume_roots();
  fs_support::VolumeRoots roots = kept;
  roots.home = "/home/ann";
  roots.other_homes = {"/home/bob"};
  fs_support::set_volume_roots(roots);
  ::kz::testing::LogCapture log;
  const std::string b = theirs_.id;
  const std::string at = stamp(2'000'000'000'000, b);
  // An export of this very library, edited: its local root is this machine's disk. Beside it
  // another computer's own disk, and a card.
  exec_ok(b_, "UPDATE storage_endpoints SET stable_key = 'installation:" + ours_.id + "' WHERE id = 1");
  exec_ok(b_, fmt::format("INSERT INTO storage_endpoints (uuid, provider, stable_key, kind, revision_hlc, "
                          "revision_actor_id, created_at_ms, updated_at_ms) VALUES ('far-disk', 'filesystem', "
                          "'installation:far', 'local', '{0}', '{1}', 1, 1), ('card', 'volume', 'card-uuid', "
                          "'removable', '{0}', '{1}', 1, 1)",
                          at, b));
  exec_ok(b_, fmt::format("INSERT INTO assets (uuid, imported_at_ms, revision_hlc, revision_actor_id, created_at_ms, "
                          "updated_at_ms) VALUES ('item', 1, '{0}', '{1}', 1, 1); "
                          "INSERT INTO asset_resources (uuid, asset_id, role, revision_hlc, revision_actor_id, "
                          "created_at_ms, updated_at_ms) SELECT 'item-r', id, 1, '{0}', '{1}', 1, 1 FROM assets",
                          at, b));
  auto data_dir = app::resolve_app_data_dir();
  ASSERT_TRUE(data_dir);
  const std::string store_key = (data_dir->lexically_normal() / ".trash/ab/cd").native().substr(1);
  const std::string local = "(SELECT id FROM storage_endpoints WHERE id = 1)";
  const std::string far = "(SELECT id FROM storage_endpoints WHERE uuid = 'far-disk')";
  const std::string card = "(SELECT id FROM storage_endpoints WHERE uuid = 'card')";
  struct Case {
    std::string folder;  // its path below its endpoint's root (SQL text), or empty for a copy kept by its key
    std::string file;    // the copy's name, or its key
    bool taken;
    std::string why;     // the log's words for a refused row
    std::string endpoint;
  } cases[] = {
      {"'etc'", "shadow", false, "/etc is in the system's own folder /etc", local},
      {"'home/bob'", "diary.txt", false, "/home/bob is in another user's home folder /home/bob", local},
      {"'home/bob/letters'", "letter.txt", false, "/home/bob/letters is in another user's home folder /home/bob", local},
      {"'root'", "secret.txt", false, "/root is in the system's own folder /root", local},
      {"'proc/1/root/etc'", "shadow", false, "/proc/1/root/etc is in the system's own folder /proc", local},
      {"", "etc/passwd", false, "/etc/passwd lies in no store folder of the application for its kind", local},
      {"", "home/bob/notes.txt", false, "/home/bob/notes.txt lies in no store folder", local},
      {"", "home/ann/store/ab/cd", false, "/home/ann/store/ab/cd lies in no store folder", local},
      {"'srv/new' || char(10) || 'line'", "film.mp4", false, "a path holding the control character \\x0a", local},
      {"'srv/nul' || char(0) || 'byte'", "film.mp4", false, "a path holding the control character \\x00", local},
      {"'etc'", "shadow", false, "/etc is in the system's own folder /etc", far},
      {"'root/.ssh'", "id_ed25519", false, "/root/.ssh is in the system's own folder /root", far},
      {"'DCIM' || char(13)", "a.jpg", false, "a path holding the control character \\x0d", card},
      {"'srv/media'", "film.mp4", true, "", local},
      {"'home/ann/Videos'", "holiday.mp4", true, "", local},
      {"", store_key, true, "", local},
      {"'home/ann/Videos'", "holiday.mp4", true, "", far},
      {"'DCIM'", "a.jpg", true, "", card},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string key = "case-" + std::to_string(++n);
    if (!c.folder.empty()) {
      exec_ok(b_, fmt::format("INSERT INTO folders (uuid, name, endpoint_id, rel_path, import_library_id, revision_hlc, "
                              "revision_actor_id, created_at_ms, updated_at_ms) VALUES ('{0}', '{0}', {4}, {1}, "
                              "'default', '{2}', '{3}', 1, 1)",
                              key, c.folder, at, b, c.endpoint));
    }
    exec_ok(b_, fmt::format("INSERT INTO locations (uuid, resource_id, endpoint_id, folder_id, file_name, blob_key, "
                            "storage_kind, revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) SELECT "
                            "'{0}-copy', r.id, {5}, (SELECT id FROM folders WHERE uuid = '{0}'), '{1}', {2}, "
                            "'reference', '{3}', '{4}', 1, 1 FROM asset_resources r",
                            key, c.folder.empty() ? "x" : c.file,
                            c.folder.empty() ? "'" + c.file + "'" : std::string("NULL"), at, b, c.endpoint));
  }
  // A removal names no place that is ever opened: applied wherever it points.
  exec_ok(b_, fmt::format("INSERT INTO locations (uuid, resource_id, endpoint_id, file_name, blob_key, storage_kind, "
                          "revision_hlc, revision_actor_id, deleted_hlc, created_at_ms, updated_at_ms) SELECT "
                          "'removed-copy', id, 1, 'x', 'etc/group', 'reference', '{0}', '{1}', '{0}', 1, 1 FROM "
                          "asset_resources",
                          at, b));

  const auto report = merge_ok();
  const Strings taken = rows(a_, "SELECT uuid FROM locations ORDER BY uuid");
  n = 0;
  uint64_t refused = 0;
  uint64_t inserted = 1;  // the removal
  for (const auto& c : cases) {
    const std::string key = "case-" + std::to_string(++n);
    SCOPED_TRACE(c.folder + " " + c.file);
    EXPECT_EQ(std::count(taken.begin(), taken.end(), key + "-copy"), c.taken ? 1 : 0);
    if (!c.folder.empty()) {
      EXPECT_EQ(query_int(a_, "SELECT COUNT(*) FROM folders WHERE uuid = '" + key + "'"), c.taken ? 1 : 0);
    }
    if (!c.taken) {
      refused += c.folder.empty() ? 1 : 2;  // a folder refused takes its copy with it
      EXPECT_FALSE(log.find(obs::Level::Warn, c.why).empty()) << c.why;
    } else {
      ++inserted;
    }
  }
  EXPECT_EQ(std::count(taken.begin(), taken.end(), "removed-copy"), 1);
  EXPECT_EQ(report.refused_places, refused);
  EXPECT_EQ(entry(report, "locations").inserted, inserted);
  const std::string json = merge_report_json(report);
  EXPECT_NE(json.find(fmt::format(R"("refusedPlaces":{0},"refusedPlacesNote":"{0} rows name places this library cannot hold")",
                                  refused)),
            std::string::npos)
      << json;
  EXPECT_EQ(refused_places_text(1), "1 row names a place this library cannot hold");
  EXPECT_EQ(refused_places_text(2), "2 rows name places this library cannot hold");
  EXPECT_EQ(refused_places_text(0), "");
  // The item itself is merged: it merely has no file here.
  EXPECT_EQ(query_int(a_, "SELECT COUNT(*) FROM assets WHERE uuid = 'item'"), 1);
  fs_support::set_volume_roots(kept);
}

// Two items of the snapshot on one file (the same file in two libraries, say) each keep their
// copy: a location this merge brought in is not adopted by the next one on the same file. A
// copy the library held before the merge still is.
TEST_F(MergeTest, ItemsSharingAFileInTheSnapshotEachKeepTheirCopy) {
  const std::string b = theirs_.id;
  const std::string at = stamp(2'000'000'000'000, b);
  add_dir_folder(b_, at, b);
  for (const char* item : {"first", "second", "third"}) {
    exec_ok(b_, fmt::format(
                    "INSERT INTO assets (uuid, imported_at_ms, revision_hlc, revision_actor_id, created_at_ms, "
                    "updated_at_ms) VALUES ('{0}', 1, '{1}', '{2}', 1, 1); "
                    "INSERT INTO asset_resources (uuid, asset_id, role, revision_hlc, revision_actor_id, "
                    "created_at_ms, updated_at_ms) SELECT '{0}-r', id, 1, '{1}', '{2}', 1, 1 FROM assets WHERE uuid "
                    "= '{0}'; "
                    "INSERT INTO locations (uuid, resource_id, endpoint_id, folder_id, file_name, storage_kind, "
                    "revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) SELECT '{0}-file', r.id, 1, f.id, "
                    "'shared.jpg', 'reference', '{1}', '{2}', 1, 1 FROM asset_resources r, folders f WHERE r.uuid = "
                    "'{0}-r' AND f.uuid = 'dir'; "
                    "INSERT INTO locations (uuid, resource_id, endpoint_id, file_name, blob_key, storage_kind, "
                    "revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) SELECT '{0}-blob', id, 1, "
                    "'shared', 'ab/shared', 'managed', '{1}', '{2}', 1, 1 FROM asset_resources WHERE uuid = '{0}-r'",
                    item, at, b));
  }
  const std::string copies =
      "SELECT a.uuid || ':' || COUNT(l.id) FROM assets a JOIN asset_resources r ON r.asset_id = a.id LEFT JOIN "
      "locations l ON l.resource_id = r.id AND l.deleted_hlc IS NULL GROUP BY a.uuid ORDER BY a.uuid";
  ASSERT_EQ(rows(b_, copies), (Strings{"first:2", "second:2", "third:2"}));

  auto report = merge_ok();
  EXPECT_EQ(entry(report, "locations").inserted, 6u);
  EXPECT_EQ(rows(a_, copies), (Strings{"first:2", "second:2", "third:2"}));
  // Merged again: every location is known by its own uuid.
  report = merge_ok();
  EXPECT_EQ(entry(report, "locations").inserted, 0u);
  EXPECT_EQ(query_int(a_, "SELECT COUNT(*) FROM locations"), 6);

  // Copies the library held before the merge are still taken as the same file, one snapshot
  // copy for each.
  exec_ok(b_, "UPDATE locations SET uuid = uuid || '-again'");
  report = merge_ok();
  EXPECT_EQ(entry(report, "locations").inserted, 0u);
  EXPECT_EQ(query_int(a_, "SELECT COUNT(*) FROM locations"), 6);
  EXPECT_EQ(rows(a_, copies), (Strings{"first:2", "second:2", "third:2"}));
}

// A later merge's winning update of a copy is applied also when another live copy holds the
// same file, whether the two shared it already or the update moves the copy onto it; the other
// copy keeps its row as it was.
TEST_F(MergeTest, WinningUpdatesOfACopyThatSharesItsFileAreApplied) {
  const std::string b = theirs_.id;
  const std::string at = stamp(2'000'000'000'000, b);
  const std::string later = stamp(2'000'000'100'000, b);
  add_dir_folder(b_, at, b);
  auto copy = [&](const char* item, const char* file) {
    exec_ok(b_, fmt::format(
                    "INSERT INTO assets (uuid, imported_at_ms, revision_hlc, revision_actor_id, created_at_ms, "
                    "updated_at_ms) VALUES ('{0}', 1, '{2}', '{3}', 1, 1); "
                    "INSERT INTO asset_resources (uuid, asset_id, role, revision_hlc, revision_actor_id, "
                    "created_at_ms, updated_at_ms) SELECT '{0}-r', id, 1, '{2}', '{3}', 1, 1 FROM assets WHERE uuid "
                    "= '{0}'; "
                    "INSERT INTO locations (uuid, resource_id, endpoint_id, folder_id, file_name, storage_kind, "
                    "byte_size, revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) SELECT '{0}-file', "
                    "r.id, 1, f.id, '{1}', 'reference', 100, '{2}', '{3}', 1, 1 FROM asset_resources r, folders f "
                    "WHERE r.uuid = '{0}-r' AND f.uuid = 'dir'",
                    item, file, at, b));
  };
  copy("first", "shared.jpg");
  copy("second", "shared.jpg");
  copy("third", "other.jpg");
  auto report = merge_ok();
  ASSERT_EQ(entry(report, "locations").inserted, 3u);
  const std::string locations_query =
      "SELECT l.uuid || ':' || r.uuid || ':' || l.file_name || ':' || l.byte_size || ':' || l.revision_hlc || ':' || "
      "(l.deleted_hlc IS NULL) FROM locations l JOIN asset_resources r ON r.id = l.resource_id WHERE l.uuid LIKE "
      "'%-file' ORDER BY l.uuid";
  auto line = [&](const char* item, const char* file, int size, const std::string& hlc) {
    return fmt::format("{0}-file:{0}-r:{1}:{2}:{3}:1", item, file, size, hlc);
  };
  ASSERT_EQ(rows(a_, locations_query),
            (Strings{line("first", "shared.jpg", 100, at), line("second", "shared.jpg", 100, at),
                     line("third", "other.jpg", 100, at)}));

  struct Case {
    const char* name;
    const char* change;  // what the later snapshot changes of one copy
    Strings after;       // every copy in the library after the merge
  };
  const Case cases[] = {
      {"the copy already shares its file",
       "UPDATE locations SET byte_size = 4242, revision_hlc = '{0}' WHERE uuid = 'first-file'",
       {line("first", "shared.jpg", 4242, later), line("second", "shared.jpg", 100, at),
        line("third", "other.jpg", 100, at)}},
      {"the update moves the copy onto another copy's file",
       "UPDATE locations SET file_name = 'shared.jpg', byte_size = 77, revision_hlc = '{0}' WHERE uuid = "
       "'third-file'",
       {line("first", "shared.jpg", 4242, later), line("second", "shared.jpg", 100, at),
        line("third", "shared.jpg", 77, later)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::kz::testing::LogCapture log;
    exec_ok(b_, fmt::format(fmt::runtime(c.change), later));
    report = merge_ok();
    EXPECT_EQ(entry(report, "locations").updated, 1u) << counts(report);
    EXPECT_EQ(rows(a_, locations_query), c.after);
    EXPECT_TRUE(log.find(obs::Level::Warn, "[library-sync] locations").empty());
  }
  // Every item keeps its copy; merged again, nothing changes.
  report = merge_ok();
  EXPECT_EQ(entry(report, "locations").updated, 0u);
  EXPECT_EQ(rows(a_, "SELECT a.uuid || ':' || COUNT(l.id) FROM assets a JOIN asset_resources r ON r.asset_id = a.id "
                     "LEFT JOIN locations l ON l.resource_id = r.id AND l.deleted_hlc IS NULL GROUP BY a.uuid ORDER "
                     "BY a.uuid"),
            (Strings{"first:1", "second:1", "third:1"}));
}

// The listing indexes are made at start-up beside the schema, not carried by the file: a file
// without them (an older build, another installation) merges either way, and start-up gives
// it them back.
TEST_F(MergeTest, FilesWithoutTheListingIndexesMergeBothWays) {
  const int64_t t = 2'000'000'000'000;
  auto item = [&](sqlite::Connection& c, const std::string& uuid, const std::string& actor) {
    exec_ok(c, fmt::format("INSERT INTO assets (uuid, imported_at_ms, revision_hlc, revision_actor_id, created_at_ms, "
                           "updated_at_ms) VALUES ('{0}', 1, '{1}', '{2}', 1, 1); INSERT INTO asset_resources (uuid, "
                           "asset_id, role, file_name, revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) "
                           "SELECT '{0}-r', id, 1, '{0}.jpg', '{1}', '{2}', 1, 1 FROM assets WHERE uuid = '{0}'; "
                           "UPDATE assets SET master_resource_id = (SELECT id FROM asset_resources WHERE uuid = "
                           "'{0}-r') WHERE uuid = '{0}'; INSERT INTO folders (uuid, name, endpoint_id, rel_path, "
                           "revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) VALUES ('{0}-f', '{0}', 1, "
                           "'photos/{0}', '{1}', '{2}', 1, 1); INSERT INTO locations (uuid, resource_id, endpoint_id, "
                           "folder_id, file_name, storage_kind, byte_size, revision_hlc, revision_actor_id, "
                           "created_at_ms, updated_at_ms) SELECT '{0}-l', id, 1, (SELECT id FROM folders WHERE uuid = "
                           "'{0}-f'), '{0}.jpg', 'reference', 7, '{1}', '{2}', 1, 1 FROM asset_resources WHERE uuid = "
                           "'{0}-r'",
                           uuid, stamp(t, actor), actor));
  };
  auto index_count = [](sqlite::Connection& c) {
    return query_int(c, "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'index' AND name LIKE 'listing\\_%' ESCAPE '\\'");
  };
  ASSERT_EQ(index_count(a_), static_cast<int64_t>(media_lib::kListingIndexes.size()));
  ASSERT_EQ(index_count(b_), static_cast<int64_t>(media_lib::kListingIndexes.size()));
  item(a_, "ours", ours_.id);
  item(b_, "theirs", theirs_.id);

  // The listing tables kept by triggers hold what they are built from.
  auto listing_tables_agree = [&](sqlite::Connection& c) {
    EXPECT_EQ(query_text(c, "SELECT group_concat(resource_id) FROM (SELECT resource_id FROM "
                            "listing_resources_without_copy ORDER BY 1)"),
              query_text(c, "SELECT group_concat(id) FROM (SELECT r.id FROM asset_resources r WHERE r.deleted_hlc IS "
                            "NULL AND NOT EXISTS (SELECT 1 FROM locations l WHERE l.resource_id = r.id AND "
                            "l.deleted_hlc IS NULL) ORDER BY 1)"));
    exec_ok(c, "INSERT INTO listing_name_trigrams (listing_name_trigrams, rank) VALUES ('integrity-check', 1)");
    exec_ok(c, "INSERT INTO listing_text_trigrams (listing_text_trigrams, rank) VALUES ('integrity-check', 1)");
    EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM listing_name_trigrams WHERE listing_name_trigrams MATCH 'eir'"),
              query_int(c, "SELECT COUNT(*) FROM asset_resources WHERE file_name LIKE '%eir%'"));
    const std::string folders = query_text(
        c, "SELECT group_concat(g, ';') FROM (SELECT f.uuid || ',' || m.library_id || ',' || COUNT(*) AS g FROM "
           "locations l JOIN folders f ON f.id = l.folder_id JOIN asset_resources r ON r.id = l.resource_id AND "
           "r.deleted_hlc IS NULL JOIN assets m ON m.id = r.asset_id AND m.master_resource_id = r.id WHERE "
           "l.deleted_hlc IS NULL AND m.deleted_hlc IS NULL AND m.trashed_at_ms IS NULL GROUP BY f.uuid, m.library_id "
           "ORDER BY 1)");
    EXPECT_NE(folders, "");
    EXPECT_EQ(query_text(c, "SELECT group_concat(g, ';') FROM (SELECT f.uuid || ',' || s.library_id || ',' || "
                            "SUM(s.n) AS g FROM listing_library_folders s JOIN folders f ON f.id = s.folder_id WHERE "
                            "s.n > 0 GROUP BY f.uuid, s.library_id ORDER BY 1)"),
              folders);
    EXPECT_EQ(query_text(c, "SELECT group_concat(g, ';') FROM (SELECT resource_id || ',' || asset_id || ',' || "
                            "IFNULL(library_id, '-') || ',' || IFNULL(file_type, '-') AS g FROM listing_counted_items "
                            "ORDER BY resource_id)"),
              query_text(c, "SELECT group_concat(g, ';') FROM (SELECT r.id || ',' || a.id || ',' || "
                            "IFNULL(nullif(a.library_id, 'default'), '-') || ',' || IFNULL(r.file_type, '-') AS g FROM "
                            "assets a JOIN asset_resources r ON r.id = a.master_resource_id AND r.asset_id = a.id AND "
                            "r.deleted_hlc IS NULL WHERE a.deleted_hlc IS NULL AND a.trashed_at_ms IS NULL ORDER BY "
                            "r.id)"));
  };
  auto drop_listing_tables = [&](sqlite::Connection& c) {
    auto dropped = media_lib::drop_listing_tables(c);
    ASSERT_TRUE(dropped) << dropped.error().message;
  };

  // Theirs without the indexes and tables, into ours with them.
  for (const auto& [name, sql] : media_lib::kListingIndexes) exec_ok(b_, "DROP INDEX " + std::string(name));
  drop_listing_tables(b_);
  auto report = merge_ok();
  EXPECT_EQ(entry(report, "assets").inserted, 1u);
  EXPECT_EQ(entry(report, "locations").inserted, 1u);
  listing_tables_agree(a_);

  // Ours without them, from theirs: the same rows arrive again, nothing changes.
  for (const auto& [name, sql] : media_lib::kListingIndexes) exec_ok(a_, "DROP INDEX " + std::string(name));
  drop_listing_tables(a_);
  item(b_, "theirs-2", theirs_.id);
  report = merge_ok();
  EXPECT_EQ(entry(report, "assets").inserted, 1u);
  EXPECT_EQ(rows(a_, "SELECT uuid FROM assets ORDER BY uuid"), (Strings{"ours", "theirs", "theirs-2"}));
  EXPECT_EQ(index_count(a_), 0);

  // Start-up puts them back.
  media_lib::test_hooks::reset_process_identity_and_clock();
  auto reopened = media_lib::setup_database({ours_.db_path(), ours_.dir / "installation.json", false, std::string(test::kKey)});
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(index_count(a_), static_cast<int64_t>(media_lib::kListingIndexes.size()));
  listing_tables_agree(a_);
  EXPECT_EQ(query_text(a_, "PRAGMA integrity_check"), "ok");
}

TEST_F(MergeTest, AFailureMidMergeLeavesNothingBehind) {
  const std::string b = theirs_.id, ghost = "33333333-0000-4000-8000-00000000000b";
  const int64_t t = 2'000'000'000'000;
  exec_ok(b_, fmt::format("INSERT INTO libraries (id, name, revision_hlc, revision_actor_id, created_at_ms, "
                          "updated_at_ms) VALUES ('lib-1', 'x', '{}', '{}', 1, 1)",
                          stamp(t, ghost), ghost));
  exec_ok(b_, fmt::format("INSERT INTO folders (uuid, name, rel_path, revision_hlc, revision_actor_id, created_at_ms, "
                          "updated_at_ms) VALUES ('ok', 'fine', 'a', '{0}', '{1}', 1, 1), ('boom', 'boom', 'b', '{0}', "
                          "'{1}', 1, 1)",
                          stamp(t, b), b));
  exec_ok(a_, "CREATE TRIGGER fail_boom BEFORE INSERT ON folders WHEN NEW.name = 'boom' BEGIN SELECT RAISE(ABORT, "
              "'disk says no'); END");
  const auto before = rows(a_, "SELECT id, label FROM installations UNION ALL SELECT id, name FROM libraries UNION ALL "
                               "SELECT uuid, name FROM folders ORDER BY 1");
  auto report = merge();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().kind, MergeError::Kind::Apply);
  EXPECT_EQ(report.error().message, "Import failed while merging folders: disk says no");
  EXPECT_FALSE(a_.in_transaction());
  EXPECT_EQ(rows(a_, "SELECT id, label FROM installations UNION ALL SELECT id, name FROM libraries UNION ALL SELECT "
                     "uuid, name FROM folders ORDER BY 1"),
            before);
}

TEST(MergeRulesTest, RevisionTiesKeepTheLocalRow) {
  EXPECT_FALSE(incoming_revision_wins("a", "a"));
  EXPECT_TRUE(incoming_revision_wins("b", "a"));
  EXPECT_FALSE(incoming_revision_wins("a", "ab"));  // a proper prefix is smaller
  EXPECT_TRUE(incoming_revision_wins("ab", "a"));
  EXPECT_TRUE(incoming_revision_wins("\xc3\xa9", "z"));  // bytes, not signed chars
  EXPECT_EQ(placeholder_list(1), "(?)");
  EXPECT_EQ(placeholder_list(3), "(?, ?, ?)");
}

}  // namespace
}  // namespace kz::library_sync
