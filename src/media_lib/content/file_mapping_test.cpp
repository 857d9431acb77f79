/*
 * Runs adoption and saving against real files and a real catalogue database, then checks the
 * result by reading the tables back. The usual path is that file() writes a source, adopt() turns
 * it into a mapping, save() commits it in its own transaction, and item() reads the joined rows of
 * the answered id. Tests often copy a mapping and change a field or two before saving, so that a
 * single fact decides whether the copy counts as already recorded. The list test instead runs both
 * forms of saving inside transactions it rolls back, so that each starts from the same rows.
 */
#include "media_lib/content/file_mapping.hpp"

#include <algorithm>
#include <fstream>
#include <functional>

#include "e2e-core-testing/app_config.hpp"
#include "fs-support/file_info.hpp"
#include "media_lib/content/content_store.hpp"
#include "media_lib/media/media_test_fixture.hpp"
#include "media_lib/sync/revision.hpp"
#include "test-support/log_capture.hpp"

namespace kz::media_lib::test {
namespace {

namespace fs = std::filesystem;

class FileMappingTest : public MediaLibraryFixture {
 protected:
  void SetUp() override {
    MediaLibraryFixture::SetUp();
    e2e_core::testing::install_app_config();
  }
  fs::path store() const { return dir_ / "contents.noindex"; }
  // The stream is a temporary, so the bytes are flushed and closed before the path is returned.
  // Writing the same name again truncates the earlier file.
  fs::path file(const std::string& name, std::string_view bytes) {
    const fs::path p = dir_ / "in" / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // A failed adoption is recorded as a test failure and answers an empty mapping, so the test goes
  // on instead of dereferencing an error.
  FileMapping adopt(const fs::path& p, bool managed, bool hash = true) {
    auto m = adopt_into_content_store(runtime_, p, managed, store(), {.hash = hash});
    EXPECT_TRUE(m) << (m ? "" : m.error().message);
    return m ? *m : FileMapping{};
  }
  SavedMapping save(const FileMapping& m, const std::string& library = "default") {
    auto r = db_->transaction([&](sqlite::Connection& c) { return save_file_mapping(c, m, library); });
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : SavedMapping{};
  }
  // Evaluates an SQL expression over the item, its master resource, the copy and the content row.
  // Contents is a left join because a resource may have no content row, while an item without a
  // copy yields no row at all. Callers wrap nullable columns in COALESCE, since joining NULL with
  // || makes the whole text NULL.
  std::string item(int64_t id, const std::string& what) {
    return text("SELECT " + what + " FROM assets a JOIN asset_resources r ON r.id = a.master_resource_id JOIN "
                "locations l ON l.resource_id = r.id LEFT JOIN contents c ON c.id = r.content_id WHERE a.id = " +
                std::to_string(id));
  }
};

TEST_F(FileMappingTest, ManagedCopiesAreStoredOnceAndSharedPerLibrary) {
  const fs::path src = file("clip.MOV", "the same bytes");
  // Hashed here from the source directly, so the expected blob path does not depend on what the
  // adoption reports.
  const std::string hash = *fs_support::sha256_file(src);
  const FileMapping m = adopt(src, true);
  EXPECT_EQ(m.storage_kind, StorageKind::Managed);
  // The blob sits two directory levels down, named by the first two pairs of hex digits: a hash
  // starting "ab12" lies under ab/12/. The extension is in lower case although the source is
  // clip.MOV; the original spelling survives only in file_name.
  EXPECT_EQ(m.path, store() / hash.substr(0, 2) / hash.substr(2, 2) / (hash + ".mov"));
  EXPECT_EQ(m.file_name, "clip.MOV");
  // The identity recorded is that of the file the mapping now names, which is the blob.
  EXPECT_EQ(m.inode, fs_support::file_device_inode(m.path).inode);
  EXPECT_TRUE(fs::exists(src));  // the source stays where it was

  // One save of the same bytes after an optional change to the current holder. created and
  // same_item are checked apart, because a new item must also have an id other than the holder's.
  struct Step {
    const char* what;
    std::string library;
    std::function<void(int64_t first)> before;
    bool created;
    bool same_item;
  };
  int64_t first = save(adopt(src, true)).item_id;
  // The blob key is the absolute blob path without its leading slash, hence substr(1). A managed
  // copy saved without a folder keeps folder_id NULL.
  EXPECT_EQ(item(first, "l.blob_key || '|' || l.storage_kind || '|' || l.file_name || '|' || COALESCE(l.folder_id, '-')"),
            m.path.string().substr(1) + "|managed|clip.MOV|-");
  // "the same bytes" is 14 bytes long, which gives the 14 expected from the content row. The dash
  // shows that the resource's own mime_type stays NULL.
  EXPECT_EQ(item(first, "c.hash || '|' || c.byte_size || '|' || r.file_name || '|' || COALESCE(r.mime_type, '-')"),
            hash + "|14|clip.MOV|-");  // the facts live on the content row
  // The steps build on each other, so their order matters. An item in the app trash still holds
  // its copy and is answered again, whereas one with deleted_hlc set no longer does, and a new
  // item is created. A holder in one library does not count for another.
  const Step steps[] = {
      {"same bytes again", "default", nullptr, false, true},
      {"second library", "other", nullptr, true, false},
      {"holder in the app trash", "default",
       [&](int64_t id) { exec("UPDATE assets SET trashed_at_ms = 5 WHERE id = " + std::to_string(id)); }, false, true},
      {"tombstoned holder", "default",
       [&](int64_t id) { exec("UPDATE assets SET deleted_hlc = '9' WHERE id = " + std::to_string(id)); }, true, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.before) s.before(first);
    const auto saved = save(adopt(src, true), s.library);
    EXPECT_EQ(saved.created, s.created);
    EXPECT_EQ(saved.item_id == first, s.same_item);
    if (s.created) {
      EXPECT_EQ(item(saved.item_id, "l.blob_key"), m.path.string().substr(1));
      // Follow the new holder in this library, so that a step added after this one would compare
      // with the live item and not the tombstoned one.
      if (s.library == "default") first = saved.item_id;
    }
  }
  // Six adoptions of the same bytes and three items across two libraries still share one content
  // row and one blob on disk.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM contents WHERE hash = '" + hash + "'"), 1);
  EXPECT_EQ(list_blob_files(store()).size(), 1u);
}

TEST_F(FileMappingTest, ReferenceCopiesAndTheirFacts) {
  const fs::path src = file("note.txt", "plain text");
  FileMapping with_hash = adopt(src, false);
  with_hash.folder_id = folder_id("A");
  const auto first = save(with_hash);
  EXPECT_TRUE(first.created);
  EXPECT_EQ(item(first.item_id, "l.storage_kind || '|' || COALESCE(l.blob_key, '-') || '|' || l.folder_id"),
            "reference|-|" + std::to_string(folder_id("A")));
  // The same file imported again is the item already recorded.
  EXPECT_EQ(save(with_hash), (SavedMapping{first.item_id, false}));
  // A file of the same name in another folder is another file.
  FileMapping elsewhere = with_hash;
  // Only the folder differs; name, path, inode and hash are still those of the first mapping. The
  // folder is therefore part of what identifies a reference copy, and an equal hash alone does not
  // merge two items.
  elsewhere.folder_id = folder_id("B");
  EXPECT_TRUE(save(elsewhere).created);

  // No hash (and so no content row): the resource carries its own facts.
  FileMapping no_hash = adopt(src, true, /*hash=*/false);
  EXPECT_EQ(no_hash.storage_kind, StorageKind::Reference);  // a managed copy needs the hash
  EXPECT_EQ(no_hash.path, src);
  no_hash.file_name = "note2.txt";
  no_hash.mime_code = 3;
  no_hash.file_type = 1;
  no_hash.media = ProbedMediaFacts{20, 10, 1.5};
  const auto own = save(no_hash);
  // Without a content row the type codes and media facts are written to the resource itself. The
  // duration goes from seconds to whole milliseconds, so 1.5 becomes 1500.
  EXPECT_EQ(item(own.item_id, "COALESCE(r.content_id, '-') || '|' || r.mime_type || '|' || r.file_type || '|' || r.data"),
            R"(-|3|1|{"width":20,"height":10,"duration_ms":1500})");

  // Observations follow device and inode; a record without them gets none.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM location_observations o JOIN locations l ON l.id = o.location_id JOIN "
                   "asset_resources r ON r.id = l.resource_id WHERE r.asset_id = " + std::to_string(first.item_id) +
                   " AND o.inode = " + std::to_string(*with_hash.inode)),
            1);
  // The new name makes this a copy of its own. With the old name the save would answer the first
  // item, which already has an observation.
  FileMapping anonymous = with_hash;
  anonymous.file_name = "anon.txt";
  anonymous.device_id.reset();
  anonymous.inode.reset();
  const auto anon = save(anonymous);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM location_observations o JOIN locations l ON l.id = o.location_id JOIN "
                   "asset_resources r ON r.id = l.resource_id WHERE r.asset_id = " + std::to_string(anon.item_id)),
            0);
}

// Saving a list together writes what saving each in turn writes: the same answers (a copy met
// earlier in the list answers its item), the same rows under the same ids, the same change-log
// entries and listing rows. Stamps and uuids differ between any two writes and are left out.
TEST_F(FileMappingTest, SavingAListTogetherWritesWhatSavingEachInTurnWrites) {
  const fs::path shared = file("shared.jpg", "bytes two files share");
  FileMapping ref = adopt(shared, false);
  ref.folder_id = folder_id("A");
  // Same hash as ref under another name and folder: a separate item that shares ref's content row.
  FileMapping same_bytes = ref;
  same_bytes.file_name = "twin.jpg";
  same_bytes.folder_id = folder_id("B");
  FileMapping no_hash = adopt(file("loose.png", "no hash taken"), false, /*hash=*/false);
  no_hash.media = ProbedMediaFacts{20, 10, std::nullopt};
  no_hash.device_id.reset();
  no_hash.inode.reset();
  const FileMapping managed = adopt(file("kept.mov", "a managed copy"), true);
  ASSERT_EQ(managed.storage_kind, StorageKind::Managed);
  FileMapping managed_again = managed;  // another source of the same bytes: the same blob
  managed_again.file_name = "kept-again.mov";
  // Keeps ref's hash and folder, so that the list also holds a vault copy whose hash equals that
  // of a plain file.
  FileMapping vault = ref;
  vault.file_name = "sealed.kzib";
  vault.is_vault = true;
  FileMapping recorded = adopt(file("old.jpg", "recorded before"), false);
  recorded.folder_id = folder_id("A");
  // Committed before either of the compared writes begins, so both find this copy already
  // recorded.
  const SavedMapping holder = save(recorded);
  ASSERT_TRUE(holder.created);

  // Positions matter to the checks at the end: index 4 repeats index 0, index 6 is the copy
  // committed above, and index 7 names the same blob as index 3.
  std::vector<const FileMapping*> list = {&ref,  &no_hash, &same_bytes, &managed, &ref,
                                          &vault, &recorded, &managed_again};
  // Enough new files for statements of several rows as well as of one.
  std::vector<FileMapping> more;
  for (int i = 0; i < 20; ++i) {
    // The contents repeat every seven files, so more0, more7 and more14 share bytes and the twenty
    // files have seven distinct hashes. Odd numbers go to folder A and even ones to B.
    more.push_back(adopt(file("more" + std::to_string(i) + ".jpg", "more bytes " + std::to_string(i % 7)), false));
    more.back().folder_id = folder_id(i % 2 ? "A" : "B");
  }
  // The addresses are taken only once the vector is complete, because a push_back that reallocates
  // would leave earlier pointers dangling.
  for (const auto& m : more) list.push_back(&m);
  // What the connection sees (inside its own transaction).
  const auto dump = [&](sqlite::Connection& c) {
    std::string out;
    // Row ids are selected on purpose, so the two writes must also hand out ids in the same order.
    // The change log is compared by its number of entries per table.
    for (const char* sql : {
             "SELECT id, master_resource_id, library_id, hex(scope_tag), rating, visibility, title FROM assets",
             "SELECT id, asset_id, content_id, role, file_name, original_format_code, mime_type, file_type, data FROM "
             "asset_resources",
             "SELECT id, resource_id, endpoint_id, folder_id, file_name, blob_key, storage_kind, crypto_scheme, "
             "ciphertext_hash, byte_size, last_modified_ms FROM locations",
             "SELECT location_id, installation_id, availability, device_id, inode FROM location_observations",
             "SELECT id, hash, byte_size, mime_type, file_type, captured_at_ms, data, probe_version FROM contents",
             "SELECT tbl, COUNT(*) FROM change_log GROUP BY tbl",
             "SELECT * FROM listing_counted_items", "SELECT * FROM listing_item_hours",
             "SELECT * FROM listing_library_folders", "SELECT * FROM listing_resources_without_copy",
             "SELECT rowid FROM listing_name_trigrams WHERE listing_name_trigrams MATCH '\"jpg\" OR \"png\" OR "
             "\"mov\" OR \"kzib\"'"}) {
      auto rows = [&]() -> sqlite::Result<std::string> {
        auto stmt = c.prepare(sql);
        if (!stmt) return std::unexpected(stmt.error());
        std::vector<std::string> lines;
        for (;;) {
          auto row = stmt->step();
          if (!row) return std::unexpected(row.error());
          if (!*row) break;
          std::string line;
          for (int i = 0; i < stmt->column_count(); ++i) {
            line += stmt->is_null(i) ? "NULL" : stmt->column_string(i);
            line += '|';
          }
          lines.push_back(std::move(line));
        }
        // The queries have no ORDER BY, so the lines are sorted to keep the comparison independent
        // of the order in which SQLite returns rows.
        std::sort(lines.begin(), lines.end());
        std::string all;
        for (const auto& l : lines) all += l + "\n";
        return all;
      }();
      EXPECT_TRUE(rows) << sql;
      out += std::string(sql) + "\n" + rows.value_or("") + "--\n";
    }
    return out;
  };
  // Both writes start from the same rows and are rolled back, so the ids they give agree.
  const auto written = [&](const std::function<sqlite::Result<std::vector<SavedMapping>>(sqlite::Connection&)>& write) {
    std::pair<std::vector<SavedMapping>, std::string> out;
    auto done = db_->with_connection([&](sqlite::Connection& c) -> sqlite::Result<void> {
      if (auto b = c.exec("BEGIN IMMEDIATE"); !b) return b;
      auto saved = write(c);
      if (saved) {
        out.first = std::move(*saved);
        // Read before the ROLLBACK below, while the written rows are still there.
        out.second = dump(c);
      }
      (void)c.exec("ROLLBACK");
      // Reported only after the rollback, so a failed write does not leave the connection inside
      // an open transaction.
      if (!saved) return std::unexpected(saved.error());
      return {};
    });
    EXPECT_TRUE(done) << done.error().message;
    return out;
  };
  const auto one_by_one = written([&](sqlite::Connection& c) -> sqlite::Result<std::vector<SavedMapping>> {
    std::vector<SavedMapping> all;
    for (const auto* m : list) {
      auto saved = save_file_mapping(c, *m, "default");
      if (!saved) return std::unexpected(saved.error());
      all.push_back(*saved);
    }
    return all;
  });
  const auto together = written([&](sqlite::Connection& c) { return save_file_mappings(c, list, "default"); });
  // An assertion and not an expectation, because the checks below index into this list.
  ASSERT_EQ(one_by_one.first.size(), list.size());
  EXPECT_EQ(together.first, one_by_one.first);
  EXPECT_EQ(together.second, one_by_one.second);
  // The answers themselves: the repeats and the copy recorded before are not created again.
  std::vector<bool> created = {true, true, true, true, false, true, false, false};
  // The eight answers above cover the hand-made mappings; the twenty generated files are all new,
  // which makes 28.
  created.resize(list.size(), true);
  for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(one_by_one.first[i].created, created[i]) << i;
  EXPECT_EQ(one_by_one.first[4].item_id, one_by_one.first[0].item_id);
  EXPECT_EQ(one_by_one.first[6].item_id, holder.item_id);
  EXPECT_EQ(one_by_one.first[7].item_id, one_by_one.first[3].item_id);
}

// A vault file's hash is that of its encrypted bytes. It must go to the copy's ciphertext_hash and
// never to contents, even when the mapping has a hash, a size and a format.
TEST_F(FileMappingTest, VaultCopiesNeverGetAPublicContentRow) {
  FileMapping m;
  m.path = dir_ / "in" / "x.kzib";
  m.file_name = "x.kzib";
  m.is_vault = true;
  m.content_hash = std::string(64, 'e');
  m.byte_size = 99;
  m.mime_code = 2;
  m.file_type = 1;
  m.original_format_code = 2;
  EXPECT_FALSE(content_facts_from_probe(m));
  const auto saved = save(m);
  EXPECT_TRUE(saved.created);
  // Setting is_vault is enough for the copy to be stored as "vault" with its crypto scheme. With
  // no content row to hold them, the format facts stay on the resource.
  EXPECT_EQ(item(saved.item_id, "COALESCE(r.content_id, '-') || '|' || l.storage_kind || '|' || l.crypto_scheme || '|' || "
                                "l.ciphertext_hash || '|' || r.original_format_code || '|' || r.mime_type"),
            "-|vault|kzib-v1|" + std::string(64, 'e') + "|2|2");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM contents WHERE hash = '" + std::string(64, 'e') + "'"), 0);
}

TEST_F(FileMappingTest, AdoptionFallsBackToAReferenceCopyAndSaysWhy) {
  ::kz::testing::LogCapture logs;
  const fs::path src = file("a.bin", "bytes");
  // A store root that cannot be created: the file stays where it is.
  std::ofstream(dir_ / "blocked") << "x";
  // "blocked" is a regular file, so no directory can be made beneath it. The adoption still
  // succeeds and names the source.
  auto m = adopt_into_content_store(runtime_, src, true, dir_ / "blocked" / "store", {});
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->storage_kind, StorageKind::Reference);
  EXPECT_EQ(m->path, src);
  EXPECT_FALSE(logs.find(obs::Level::Info, "managed import fell back to reference: could not create").empty());
  // The blob is named by its hash, so without one there is nothing to store it under, even though
  // this store root is usable.
  auto unhashed = adopt_into_content_store(runtime_, src, true, store(), {.hash = false});
  ASSERT_TRUE(unhashed);
  EXPECT_TRUE(logs.contains("managed import fell back to reference: content hash unavailable"));
  // A source that cannot be read is the probe's own failure, so there is no reference copy to fall
  // back to. The error must also not pass for a cancellation.
  auto missing = adopt_into_content_store(runtime_, dir_ / "in" / "gone.bin", true, store(), {});
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().cancelled());
}

}  // namespace
}  // namespace kz::media_lib::test
