// A library holding every kind of item, exported and merged into a fresh library on another
// installation: which items each count holds, kind by kind, and the copies the background
// library pass finds present after the merge.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "library_sync/merge_test_support.hpp"
#include "library_transfer/library_file.hpp"
#include "media_lib/media/media_metadata_sync.hpp"
#include "media_lib/media/media_query_service.hpp"
#include "media_lib/media/media_repository.hpp"
#include "media_lib/chosen_places.hpp"
#include "media_lib/import_service.hpp"
#include "media_lib/media/media_test_fixture.hpp"
#include "media_lib/sync/revision.hpp"

namespace kz::library_transfer {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

class MergedCounts : public media_lib::test::MediaLibraryFixture {
 protected:
  void TearDown() override {
    fresh_.pool.reset();
    MediaLibraryFixture::TearDown();
  }

  // The items a library's own count holds: live items outside the trash of `library`, the
  // hidden ones and those of the vault only while the vault is open.
  int64_t shown(media_lib::Database& db, const std::string& library, bool vault_open) const {
    media_lib::MediaListFilter f;
    f.library = media_lib::LibraryScope{library};
    f.show_protected_items = vault_open;
    f.vault = vault_open ? media_lib::VaultFilter::public_and_vault(vault_tag_) : media_lib::VaultFilter::public_only();
    auto n = media_lib::count_media_query(db, f, std::nullopt);
    EXPECT_TRUE(n) << n.error().message;
    return n.value_or(-1);
  }
  static int64_t number(media_lib::Database& db, const std::string& sql) {
    auto n = db.with_connection([&](sqlite::Connection& c) { return c.query_int(sql); });
    EXPECT_TRUE(n) << sql;
    return n ? n->value_or(-1) : -1;
  }
  std::string uuid_of(const std::string& name) {
    return text("SELECT uuid FROM assets WHERE id = " + std::to_string(ids.at(name)));
  }

  // Exports our library without vault rows and merges the file into a fresh library of
  // another installation.
  library_sync::MergeReport export_and_merge() {
    ExportRequest req;
    req.destination = export_path().string();
    req.key_hex = std::string(media_lib::test::kFixtureDatabaseKey);
    auto exported = export_library(*db_, req);
    EXPECT_TRUE(exported) << exported.error().message;
    if (exported) export_report_ = *exported;
    fresh_.create();
    return merge_again();
  }
  library_sync::MergeReport merge_again() {
    auto merged = import_merge(*fresh_.pool, export_path().string(), media_lib::test::kFixtureDatabaseKey, nullptr);
    EXPECT_TRUE(merged) << merged.error().message;
    return merged ? *merged : library_sync::MergeReport{};
  }
  fs::path export_path() const { return out_ / "library.db"; }

  ::kz::testing::TempDir out_;
  library_sync::test::Library fresh_;
  ExportReport export_report_;
};

TEST_F(MergedCounts, EveryKindOfItemIsCountedAlikeAfterExportAndMerge) {
  build_standard_library();
  const auto rev = media_lib::next_revision();
  exec(fmt::format("INSERT INTO libraries (id, name, revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) "
                   "VALUES ('trips', 'Trips', '{}', '{}', 5, 5)",
                   rev.hlc, rev.actor_id));
  ids["trip.jpg"] = add_item({.name = "trip.jpg", .file_type = 1, .imported_at = 10000});
  exec("UPDATE assets SET library_id = 'trips' WHERE id = " + std::to_string(ids["trip.jpg"]));
  // The same file in a second item of the other library, and a third item on the same file.
  ids["trip twin"] = add_item({.name = "trip.jpg", .file_type = 1, .imported_at = 10001, .create_file = false});
  exec("UPDATE assets SET library_id = 'trips' WHERE id = " + std::to_string(ids["trip twin"]));
  ids["clip twin"] = add_item({.name = "clip 10.mp4", .imported_at = 12000, .create_file = false});
  ids["gone.jpg"] = add_item({.name = "gone.jpg", .file_type = 1, .imported_at = 11000});
  const auto gone = media_lib::next_revision();
  exec(fmt::format("UPDATE assets SET deleted_hlc = '{0}', revision_hlc = '{0}' WHERE id = {1}", gone.hlc,
                   ids["gone.jpg"]));
  const auto picked = media_lib::next_revision();
  exec(fmt::format("INSERT INTO collections (uuid, name, revision_hlc, revision_actor_id, created_at_ms, "
                   "updated_at_ms) VALUES ('picks', 'Picks', '{}', '{}', 1, 1)",
                   picked.hlc, picked.actor_id));
  for (const char* name : {"photo.jpg", "vault.mov", "clip 2.mp4", "hidden.png"}) {
    exec(fmt::format("INSERT INTO collection_items (uuid, collection_id, asset_id, position, revision_hlc, "
                     "revision_actor_id, created_at_ms, updated_at_ms) SELECT 'in-{0}', c.id, {0}, 1, '{1}', '{2}', "
                     "1, 1 FROM collections c WHERE c.uuid = 'picks'",
                     ids.at(name), picked.hlc, picked.actor_id));
  }

  // What each kind is to the counts. `rows`: a record in the exported file (vault items stay
  // behind unless their vault is included); `shown`: in its library's count with the vault
  // closed, on both installations; `copies`: live file copies, the same on both sides.
  struct Kind {
    std::string item;
    bool rows;
    bool shown;
    int64_t copies;
    std::string library = "default";
  };
  const std::vector<Kind> kinds = {
      {"photo.jpg", true, true, 1},     // plain, in a collection
      {"clip 2.mp4", true, true, 2},    // a copy here and a backup on a disk
      {"clip 10.mp4", true, true, 1},   // shares its file with "clip twin"
      {"clip twin", true, true, 1},
      {"hidden.png", true, false, 1},   // hidden: counted only while the vault is open
      {"vault.mov", false, false, 0},   // in the vault: not exported without it
      {"missing.mp3", true, true, 1},   // its file is gone
      {"away.mkv", true, true, 1},      // on a disk that is not here
      {"sealed.mp4", true, true, 1},    // encrypted in place
      {"trashed.jpg", true, false, 1},  // in the trash
      {"gone.jpg", true, false, 1},     // deleted: its record carries the deletion
      {"trip.jpg", true, true, 1, "trips"},
      {"trip twin", true, true, 1, "trips"},
  };
  const std::string copies_sql =
      "SELECT COUNT(*) FROM locations l JOIN asset_resources r ON r.id = l.resource_id JOIN assets a ON a.id = "
      "r.asset_id WHERE l.deleted_hlc IS NULL AND a.uuid = '{}'";
  std::map<std::string, std::string> uuids;
  for (const auto& k : kinds) {
    uuids[k.item] = uuid_of(k.item);
    ASSERT_EQ(scalar(fmt::format(fmt::runtime(copies_sql), uuids[k.item])), k.item == "vault.mov" ? 1 : k.copies)
        << k.item;
  }
  const int64_t shown_default = shown(*db_, "default", false), shown_trips = shown(*db_, "trips", false);
  const int64_t shown_open = shown(*db_, "default", true);
  const int64_t rows = scalar("SELECT COUNT(*) FROM assets");

  const auto report = export_and_merge();
  auto file = library_sync::test::keyed(export_path(), true);
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.item);
    const std::string uuid = uuids[k.item];
    EXPECT_EQ(media_lib::test::query_int(file, "SELECT COUNT(*) FROM assets WHERE uuid = '" + uuid + "'"), k.rows);
    EXPECT_EQ(number(*fresh_.pool, "SELECT COUNT(*) FROM assets WHERE uuid = '" + uuid + "'"), k.rows);
    if (!k.rows) continue;
    // The merged item is in the same state, in the same library, with every copy it had.
    const std::string state = "SELECT library_id || ' ' || (deleted_hlc IS NULL) || ' ' || (trashed_at_ms IS NULL) || "
                              "' ' || visibility FROM assets WHERE uuid = '" + uuid + "'";
    EXPECT_EQ(number(*fresh_.pool, fmt::format(fmt::runtime(copies_sql), uuid)), k.copies);
    auto merged_state = fresh_.pool->with_connection([&](sqlite::Connection& c) { return c.query_text(state); });
    ASSERT_TRUE(merged_state);
    EXPECT_EQ(merged_state->value_or(""), text(state));
    EXPECT_TRUE(k.library == "default" || merged_state->value_or("").starts_with(k.library + " "));
  }
  // Every copy of the shared files is there, each with its own item.
  EXPECT_EQ(number(*fresh_.pool, "SELECT COUNT(DISTINCT r.asset_id) FROM locations l JOIN asset_resources r ON r.id "
                                 "= l.resource_id WHERE l.deleted_hlc IS NULL AND l.file_name IN ('trip.jpg', 'clip "
                                 "10.mp4')"),
            4);
  EXPECT_EQ(number(*fresh_.pool, "SELECT COUNT(*) FROM collection_items"), 3);  // the vault item's entry stays behind

  // The counts: the file's item records are every record but the vault's, deleted and trashed
  // items and every library included; each library counts the same items on both sides.
  auto count = [&](bool of_rows, const std::string& library) {
    int64_t n = 0;
    for (const auto& k : kinds) n += (of_rows ? k.rows : k.shown && k.library == library) ? 1 : 0;
    return n;
  };
  ASSERT_FALSE(export_report_.tables.empty());
  EXPECT_EQ(export_report_.tables.front().table, "assets");
  EXPECT_EQ(export_report_.tables.front().rows, count(true, ""));
  EXPECT_EQ(rows, count(true, "") + 1);
  EXPECT_EQ(shown_default, count(false, "default"));
  EXPECT_EQ(shown_trips, count(false, "trips"));
  EXPECT_EQ(shown_open, shown_default + 2);  // the hidden item and the vault item
  EXPECT_EQ(shown(*fresh_.pool, "default", false), shown_default);
  EXPECT_EQ(shown(*fresh_.pool, "trips", false), shown_trips);
  // Live items outside the trash with a file, none seen by the fresh installation yet.
  EXPECT_EQ(report.media_without_local_files, count(false, "default") + count(false, "trips") + 1);
}

// The receiving side had imported the same files itself, into items of its own: after the merge
// every item, its own and each merged one, names its file (the two share it) and lists with its
// path, and merging again brings nothing more.
TEST_F(MergedCounts, ItemsOfFilesTheReceivingSideImportedItselfEachNameTheirFile) {
  build_standard_library();
  ExportRequest req;
  req.destination = export_path().string();
  req.key_hex = std::string(media_lib::test::kFixtureDatabaseKey);
  ASSERT_TRUE(export_library(*db_, req));
  // The receiving side's own import of those files: the same places under identities of its own.
  const fs::path own = out_ / "own.db";
  fs::copy_file(export_path(), own);
  {
    auto c = library_sync::test::keyed(own, false);
    media_lib::test::exec_ok(c, "UPDATE assets SET uuid = 'own-' || uuid; UPDATE asset_resources SET uuid = 'own-' "
                                "|| uuid; UPDATE locations SET uuid = 'own-' || uuid");
  }
  fresh_.create();
  ASSERT_TRUE(import_merge(*fresh_.pool, own.string(), media_lib::test::kFixtureDatabaseKey, nullptr));
  const std::string without_copy =
      "SELECT COUNT(*) FROM assets a WHERE a.deleted_hlc IS NULL AND NOT EXISTS (SELECT 1 FROM asset_resources r JOIN "
      "locations l ON l.resource_id = r.id AND l.deleted_hlc IS NULL WHERE r.asset_id = a.id AND r.deleted_hlc IS "
      "NULL)";
  const int64_t items = number(*fresh_.pool, "SELECT COUNT(*) FROM assets WHERE deleted_hlc IS NULL");
  const int64_t copies = number(*fresh_.pool, "SELECT COUNT(*) FROM locations WHERE deleted_hlc IS NULL");
  ASSERT_GT(items, 3);
  ASSERT_EQ(number(*fresh_.pool, without_copy), 0);

  const auto report = merge_again();
  EXPECT_EQ(number(*fresh_.pool, "SELECT COUNT(*) FROM assets WHERE deleted_hlc IS NULL"), 2 * items);
  EXPECT_EQ(number(*fresh_.pool, "SELECT COUNT(*) FROM locations WHERE deleted_hlc IS NULL"), 2 * copies);
  for (const auto& t : report.tables) {
    if (t.table == "locations") EXPECT_EQ(t.inserted, static_cast<uint64_t>(copies));
  }
  EXPECT_EQ(number(*fresh_.pool, without_copy), 0);
  media_lib::MediaQueryInputs in;
  in.vault = media_lib::VaultFilter::unrestricted();
  for (const bool in_trash : {false, true}) {
    in.deleted_only = in_trash;
    auto listed = media_lib::build_media_list_query(*fresh_.pool, in, std::nullopt, media_lib::SortField::Imported,
                                                    media_lib::SortDirection::Asc, std::nullopt, std::nullopt);
    ASSERT_TRUE(listed) << listed.error().message;
    for (const auto& m : *listed) {
      EXPECT_TRUE(m.has_file) << m.name;
      EXPECT_FALSE(m.path.empty()) << m.name;
    }
  }
  const auto again = merge_again();
  for (const auto& t : again.tables) EXPECT_EQ(t.inserted, 0u) << t.table;
}

TEST_F(MergedCounts, APassRecordsTheMergedCopiesItFindsHere) {
  add_item({.name = "one.jpg", .file_type = 1, .imported_at = 1});
  add_item({.name = "two.mp4", .folder = "B", .imported_at = 2});
  const int64_t backed_up = add_item({.name = "three.mp4", .imported_at = 3});
  add_disk_copy(backed_up);
  add_item({.name = "hidden.png", .file_type = 1, .imported_at = 4, .hidden = true});
  const int64_t shared = add_item({.name = "shared.jpg", .file_type = 1, .imported_at = 5});
  add_item({.name = "shared.jpg", .file_type = 1, .imported_at = 6, .create_file = false});
  (void)shared;

  // Every copy is on this computer, where the export was made; the fresh installation has no
  // record of any of them.
  const auto report = export_and_merge();
  EXPECT_EQ(report.media_without_local_files, 6);

  // The files are where the rows say, but the fresh installation chose none of those folders:
  // the copies stay on the other installation's disks until its person imports the folders.
  auto changed = media_lib::sync_file_presence(*fresh_.pool, runtime_);
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_EQ(*changed, 0);
  EXPECT_EQ(merge_again().media_without_local_files, 6);

  // Importing them there adopts the copies in them: the files are the merged items' own, not
  // new items of the same files. (The fixture's disk is no mounted volume: its folder is chosen
  // as an import of it would.)
  const int64_t items_before = number(*fresh_.pool, "SELECT COUNT(*) FROM assets WHERE deleted_hlc IS NULL");
  media_lib::ImportServices services;
  services.db = fresh_.pool;
  services.runtime = &runtime_;
  media_lib::FileImportInput in{std::nullopt, app_support::CancellationToken(),
                                {(folder_path("A") / "one.jpg").string(), (folder_path("B") / "two.mp4").string(),
                                 (folder_path("A") / "shared.jpg").string()},
                                "default", {}};
  const auto imported = media_lib::run_import_files(services, in, app_support::CancellationToken());
  ASSERT_TRUE(imported && imported->import);
  for (const auto& r : imported->import->results) EXPECT_EQ(r.reason, "duplicate_existing") << r.path;
  EXPECT_EQ(number(*fresh_.pool, "SELECT COUNT(*) FROM assets WHERE deleted_hlc IS NULL"), items_before);
  ASSERT_TRUE(fresh_.pool->with_connection([&](sqlite::Connection& conn) -> sqlite::Result<void> {
    auto disk = conn.query_int("SELECT id FROM storage_endpoints WHERE stable_key = 'disk-uuid'");
    if (!disk) return std::unexpected(disk.error());
    auto chosen = media_lib::choose_place(conn, disk->value_or(0), "media", dir_ / "Volumes/Disk/media");
    if (!chosen) return std::unexpected(chosen.error());
    return {};
  }));
  changed = media_lib::sync_file_presence(*fresh_.pool, runtime_);
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_EQ(*changed, 0);  // nothing the library tells changed: the files are where it says
  EXPECT_EQ(merge_again().media_without_local_files, 0);

  // A file that goes afterwards is counted again.
  fs::remove(folder_path("B") / "two.mp4");
  changed = media_lib::sync_file_presence(*fresh_.pool, runtime_);
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 1);
  EXPECT_EQ(merge_again().media_without_local_files, 1);
}

}  // namespace
}  // namespace kz::library_transfer
