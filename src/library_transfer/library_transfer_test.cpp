// Library files: inspection, export, merge import and other channels' libraries, on real
// encrypted libraries made by the ordinary start-up.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <fmt/core.h>

#include "app-support/world_gate.hpp"
#include "app-file/db_key.hpp"
#include "fs-support-testing/files.hpp"
#include "library_sync/merge_test_support.hpp"
#include "library_transfer/library_file.hpp"
#include "library_transfer/other_channels.hpp"
#include "media_lib/database.hpp"
#include "media_lib/listing_indexes.hpp"
#include "media_lib/migrator.hpp"

namespace kz::library_transfer {
namespace {

using library_sync::test::kKey;
using library_sync::test::keyed;
using library_sync::test::stamp;
using media_lib::test::exec_ok;
using media_lib::test::query_int;
using media_lib::test::query_text;
using media_lib::test::rows;
using Strings = std::vector<std::string>;

// The same sixteen bytes in two forms: an SQL blob literal for the rows item() inserts, and raw
// bytes for ExportRequest::kept_vault_tags. Change them together, or the export that asks for the
// vault will not find the "secret" rows.
constexpr const char* kVaultTagSql = "x'0102030405060708090a0b0c0d0e0f10'";
const std::vector<uint8_t> kVaultTag = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// A library file made by our migrator on a connection of its own: plaintext or with `key`.
void make_library_file(const fs::path& path, std::optional<std::string_view> key, std::optional<int64_t> up_to = {}) {
  // The options stay at their defaults when `key` is empty, which is what makes the file
  // plaintext. The ASSERTs here return from this helper only; the calling test runs on with the
  // failure recorded. The connection closes on return, so callers can reopen or copy the file
  // straight away.
  sqlite::OpenOptions o;
  if (key) {
    auto with_key = app_file::with_sqlcipher_key(o, *key);
    ASSERT_TRUE(with_key);
    o = *with_key;
  }
  auto conn = sqlite::Connection::open(path, o);
  ASSERT_TRUE(conn) << conn.error().message;
  auto migrated = media_lib::run_migrations(*conn, up_to);
  ASSERT_TRUE(migrated) << migrated.error();
}

// Adds export requests and test rows to the two libraries of MergeTest, where `a_` is a connection
// to `ours_` and `b_` one to `theirs_`. Exported and damaged files go to `out_`, a temporary
// folder of its own, because request() puts the whole data folder of `ours_` under protection.
class TransferTest : public library_sync::test::MergeTest {
 protected:
  // An index page of the library file `damaged` that its version check never reads, overwritten.
  void overwrite_an_index_page(const fs::path& damaged) {
    auto c = keyed(damaged, true);
    // The rootpage column holds the number of the page where an index's tree starts. The lowest
    // one among the indexes of the two collection tables is taken, so the choice is the same on
    // each run for the same file.
    const int64_t page = std::stoll(query_text(
        c, "SELECT rootpage FROM sqlite_master WHERE type = 'index' AND tbl_name IN ('collections', "
           "'collection_items') ORDER BY rootpage LIMIT 1"));
    const int64_t page_size = std::stoll(query_text(c, "PRAGMA page_size"));
    // Assigning an empty connection closes the open one before the file is changed beneath it by
    // plain file writes.
    c = sqlite::Connection();
    // Both `in` and `out` are needed: a file stream opened with `out` alone would empty the file
    // first.
    std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
    // SQLite counts pages from 1, so page N starts at (N - 1) * page_size. With 4096-byte pages,
    // page 5 starts at 16384 and the junk runs from 16484 to just before 18484, inside that one
    // page. A page size under 2100 would let it spill into the next page.
    f.seekp((page - 1) * page_size + 100);
    const std::string junk(2000, 'x');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }

  // An item with one file on our root disk, in `scope`, and a tag on it.
  void item(sqlite::Connection& c, const std::string& uuid, const char* scope) {
    // The revision actor is `ours_.id` whichever connection is passed, so rows put into their
    // library through `b_` carry our id too.
    const std::string actor = ours_.id;
    const std::string at = stamp(2'000'000'000'000, actor);
    // The statements run in this order because later ones look up the ids of earlier rows by uuid:
    // the resource needs the asset, the location needs the resource, and the asset tag needs both
    // asset and tag. Suffixes keep the uuids apart, so "public" gives public-r, public-l,
    // public-t, public-n, public-x and public-f. `scope` is pasted in as an SQL expression,
    // without quotes, so callers pass a blob literal or zeroblob(16).
    exec_ok(c, fmt::format(
                   "INSERT INTO assets (uuid, scope_tag, imported_at_ms, revision_hlc, revision_actor_id, "
                   "created_at_ms, updated_at_ms) VALUES ('{0}', {1}, 1, '{2}', '{3}', 1, 1); "
                   "INSERT INTO asset_resources (uuid, scope_tag, asset_id, role, revision_hlc, revision_actor_id, "
                   "created_at_ms, updated_at_ms) SELECT '{0}-r', {1}, id, 1, '{2}', '{3}', 1, 1 FROM assets WHERE "
                   "uuid = '{0}'; "
                   "INSERT INTO locations (uuid, scope_tag, resource_id, endpoint_id, file_name, storage_kind, "
                   "revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) SELECT '{0}-l', {1}, r.id, 1, "
                   "'{0}.jpg', 'reference', '{2}', '{3}', 1, 1 FROM asset_resources r WHERE r.uuid = '{0}-r'; "
                   "INSERT INTO tags (uuid, scope_tag, kind, revision_hlc, revision_actor_id, created_at_ms, "
                   "updated_at_ms) VALUES ('{0}-t', {1}, 'user', '{2}', '{3}', 1, 1); "
                   "INSERT INTO tag_names (uuid, scope_tag, tag_id, name, name_normalized, is_canonical, "
                   "revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) SELECT '{0}-n', {1}, id, '{0}', "
                   "'{0}', 1, '{2}', '{3}', 1, 1 FROM tags WHERE uuid = '{0}-t'; "
                   "INSERT INTO asset_tags (uuid, scope_tag, asset_id, tag_id, revision_hlc, revision_actor_id, "
                   "created_at_ms, updated_at_ms) SELECT '{0}-x', {1}, a.id, t.id, '{2}', '{3}', 1, 1 FROM assets "
                   "a, tags t WHERE a.uuid = '{0}' AND t.uuid = '{0}-t'; "
                   "INSERT INTO contents (scope_tag, hash, probe_state, probe_version, created_at_ms, "
                   "updated_at_ms) VALUES ({1}, '{0}-hash', 'done', 1, 1, 1); "
                   "INSERT INTO folders (uuid, scope_tag, name, endpoint_id, rel_path, revision_hlc, "
                   "revision_actor_id, created_at_ms, updated_at_ms) VALUES ('{0}-f', {1}, '{0}', 1, '{0}', '{2}', "
                   "'{3}', 1, 1)",
                   uuid, scope, at, actor));
  }
  // Makes the one collection "picks" and puts the given items in it. The items must already be in
  // the same library: the INSERT ... SELECT below adds no row, and raises no error, for a uuid it
  // does not find.
  void collection_with(sqlite::Connection& c, const std::vector<std::string>& items) {
    const std::string at = stamp(2'000'000'000'000, ours_.id);
    exec_ok(c, fmt::format("INSERT INTO collections (uuid, name, revision_hlc, revision_actor_id, created_at_ms, "
                           "updated_at_ms) VALUES ('picks', 'Picks', '{}', '{}', 1, 1)",
                           at, ours_.id));
    for (const auto& uuid : items) {
      exec_ok(c, fmt::format("INSERT INTO collection_items (uuid, collection_id, asset_id, position, revision_hlc, "
                             "revision_actor_id, created_at_ms, updated_at_ms) SELECT 'in-{0}', c.id, a.id, 1, '{1}', "
                             "'{2}', 1, 1 FROM collections c, assets a WHERE c.uuid = 'picks' AND a.uuid = '{0}'",
                             uuid, at, ours_.id));
    }
  }
  // Builds an export request that protects our data folder, the database in it and the keyring.
  // With `kept` left empty no vault rows are asked for. The export is encrypted under kKey, so
  // tests can open the result with keyed().
  ExportRequest request(const fs::path& destination, std::vector<std::vector<uint8_t>> kept = {}) {
    ExportRequest r;
    r.destination = destination.string();
    r.kept_vault_tags = std::move(kept);
    r.protect = {ours_.dir.path(), ours_.db_path(), ours_.dir / "e2e" / "keyring.bin"};
    r.key_hex = std::string(kKey);
    return r;
  }
  ::kz::testing::TempDir out_;
};

// Builds one file for each kind of answer, then runs them all through the same loop. Inspection
// and the version check are tested side by side because they differ on one case: a newer library
// can be inspected but does not pass the check.
TEST_F(TransferTest, InspectionTellsALibraryFromEverythingElse) {
  const fs::path plain = out_ / "plain.db", partial = out_ / "partial.db", newer = out_ / "newer.db",
                 other_key = out_ / "other-key.db", text = out_ / "notes.txt";
  make_library_file(plain, std::nullopt);
  {
    // Opened without a key, this file is a readable SQLite database with two of the library's
    // table names but no migration records, so being a database with familiar tables is not enough
    // to be taken for a library.
    auto conn = sqlite::Connection::open(partial);
    ASSERT_TRUE(conn);
    exec_ok(*conn, "CREATE TABLE assets (id INTEGER); CREATE TABLE asset_resources (id INTEGER)");
  }
  make_library_file(newer, kKey);
  {
    auto conn = keyed(newer, false);
    // One migration row above kSchemaVersion is all that makes this file newer; its tables are
    // still those of the current schema. That isolates the version number as the thing being
    // tested.
    exec_ok(conn, "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) VALUES (" +
                      std::to_string(media_lib::kSchemaVersion + 1) + ", 'later', 1, x'00', 0)");
  }
  // A complete library, but under another key. Read with kKey it cannot be told from random bytes,
  // so the expected answer is the same as for the text file.
  make_library_file(other_key, "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  std::ofstream(text) << "not a database at all, just some words of text that fill a page";

  // `version` matters only where `error` is empty; the refused cases leave it at 0 and the loop
  // never reads it.
  struct Case {
    fs::path path;
    std::string error;  // empty: inspected
    int64_t version = 0;
  };
  const std::vector<Case> cases = {
      {ours_.db_path(), "", media_lib::kSchemaVersion},
      {plain, "", media_lib::kSchemaVersion},
      {newer, "", media_lib::kSchemaVersion + 1},
      {partial, "that file is not a KelmoZib library"},
      {other_key, "that file is not a KelmoZib library"},
      {text, "that file is not a KelmoZib library"},
      {out_ / "missing.db", "that file does not exist"},
      {out_.path(), "that file is not a KelmoZib library"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto info = inspect_library_file(c.path.string(), kKey);
    // Refused files must all give InvalidParam with the exact sentence, so a caller can show the
    // message as it is. The `continue` keeps the loop from reading a result that holds no value.
    if (!c.error.empty()) {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error().code, app_file::ErrorCode::InvalidParam);
      EXPECT_EQ(info.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(info->schema_version, c.version);
    EXPECT_EQ(info->supported_schema_version, media_lib::kSchemaVersion);
    EXPECT_GT(info->byte_size, 0u);
    // The table list has a fixed length and order, with "assets" first and "installations" last.
    // Other tests here rely on that order when they read the asset count from tables.front().
    ASSERT_EQ(info->tables.size(), 10u);
    EXPECT_EQ(info->tables.front().table, "assets");
    EXPECT_EQ(info->tables.back().table, "installations");
    auto checked = check_library_file_version(c.path.string(), kKey);
    // Ties the check to the version in the case table: it must pass at kSchemaVersion and below,
    // and fail for `newer`, which stands at kSchemaVersion + 1.
    EXPECT_EQ(checked.has_value(), c.version <= media_lib::kSchemaVersion);
    if (!checked) {
      EXPECT_EQ(checked.error().message, "that library was made by a newer version of KelmoZib — update the app first");
    }
  }
  // Inspecting opens the file read-only: nothing of ours is written beside the plaintext file.
  EXPECT_FALSE(fs::exists(plain.string() + "-journal"));
}

TEST_F(TransferTest, ExportsKeepPublicRowsAndOnlyTheVaultsAskedFor) {
  // Three items, one for each scope an export has to tell apart: the all-zero tag of public rows,
  // the vault whose tag can be asked for, and a second vault that is not asked for in either
  // export.
  item(a_, "public", "zeroblob(16)");
  item(a_, "secret", kVaultTagSql);
  item(a_, "other", "x'ffffffffffffffffffffffffffffffff'");
  collection_with(a_, {"public", "secret"});
  // The tables with a scope_tag column that item() fills. After an export without vaults, none of
  // them may hold a row whose tag is not zero, including the side tables such as names and
  // contents.
  const char* kCleaned[] = {"locations", "asset_resources", "asset_tags", "assets",   "tag_names",
                            "tags",      "folders",         "contents"};

  // Without vault rows, into a folder that does not exist yet and a name with a quote.
  const fs::path plain_dest = out_ / "new folder" / "it's mine.db";
  auto report = export_library(*ours_.pool, request(plain_dest));
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->path, plain_dest.string());
  EXPECT_FALSE(report->included_vault_rows);
  EXPECT_EQ(report->byte_size, fs::file_size(plain_dest));
  EXPECT_FALSE(app_file::is_plaintext_sqlite(plain_dest));
  // Masking with `all` and comparing for equality means that exactly read and write for the owner
  // are set; a bit for group or others would fail the test.
  EXPECT_EQ(fs::status(plain_dest).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  {
    auto copy = keyed(plain_dest, true);
    for (const char* table : kCleaned) {
      EXPECT_EQ(query_int(copy, fmt::format("SELECT COUNT(*) FROM {} WHERE scope_tag <> zeroblob(16)", table)), 0)
          << table;
    }
    EXPECT_EQ(rows(copy, "SELECT uuid FROM assets"), Strings{"public"});
    // Collections are not scoped themselves, so "picks" stays while its membership row for
    // "secret" has to go along with the item. The integrity check further down confirms that
    // removing rows left the file sound.
    EXPECT_EQ(rows(copy, "SELECT uuid FROM collection_items"), Strings{"in-public"});
    EXPECT_EQ(rows(copy, "SELECT uuid FROM collections"), Strings{"picks"});
    EXPECT_EQ(query_int(copy, "SELECT COUNT(*) FROM installations"), query_int(a_, "SELECT COUNT(*) FROM installations"));
    EXPECT_EQ(query_text(copy, "PRAGMA integrity_check"), "ok");
  }
  EXPECT_EQ(report->tables.front().table, "assets");
  // The report counts rows in the exported file, not in the source: the library holds three assets
  // here and the report must say 1.
  EXPECT_EQ(report->tables.front().rows, 1);
  // A program on the bare SQLite C API with the key pragmas reads it too.
  using fs_support::testing::command_output;
  using fs_support::testing::shell_quote;
  // A separate process gets the path and key as arguments, so nothing of this process's connection
  // set-up can help it. The quoting is needed because the destination has spaces and an apostrophe
  // in it.
  EXPECT_EQ(command_output(shell_quote(KZ_BARE_LIBRARY_READER) + " " + shell_quote(plain_dest) + " " +
                           std::string(kKey)),
            "1");

  // With the open vault's rows, over an existing file.
  const fs::path vault_dest = out_ / "with-vault.db";
  // The temporary stream closes at the end of this statement, so the old text is on disk before
  // the export has to replace it.
  std::ofstream(vault_dest) << "an older file";
  auto with_vault = export_library(*ours_.pool, request(vault_dest, {kVaultTag}));
  ASSERT_TRUE(with_vault) << with_vault.error().message;
  EXPECT_TRUE(with_vault->included_vault_rows);
  auto copy = keyed(vault_dest, true);
  // "other" must still be missing: asking for one vault's tag does not let the rows of another
  // vault through.
  EXPECT_EQ(rows(copy, "SELECT uuid FROM assets ORDER BY uuid"), (Strings{"public", "secret"}));
  EXPECT_EQ(rows(copy, "SELECT uuid FROM tags ORDER BY uuid"), (Strings{"public-t", "secret-t"}));
  EXPECT_EQ(rows(copy, "SELECT uuid FROM collection_items ORDER BY uuid"), (Strings{"in-public", "in-secret"}));
  // No temporary file is left beside the exports.
  for (const auto& entry : fs::directory_iterator(out_.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
  }
}

TEST_F(TransferTest, ExportsIntoTheAppsOwnPlacesAreRefusedAndChangeNothing) {
  const auto before = fs::file_size(ours_.db_path());
  // The link's own path lies in `out_`, outside every protected place. It can be refused only if
  // the destination is resolved to what it points at before it is compared.
  fs::create_symlink(ours_.db_path(), out_ / "looks-elsewhere.db");
  // Besides the link, the list covers the database itself, a new file in a subfolder that does not
  // exist yet, and the database's -wal side file, whose loss or replacement could damage the
  // library.
  for (const fs::path& destination : {ours_.db_path(), ours_.dir / "backups" / "copy.db",
                                      fs::path(ours_.db_path().string() + "-wal"), out_ / "looks-elsewhere.db"}) {
    SCOPED_TRACE(destination.string());
    auto report = export_library(*ours_.pool, request(destination));
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().code, app_file::ErrorCode::InvalidParam);
    EXPECT_EQ(report.error().message, "choose a place outside the app's own folders");
  }
  // An export makes missing parent folders, so this shows that the refusal comes before that step
  // and not after it.
  EXPECT_FALSE(fs::exists(ours_.dir / "backups"));
  EXPECT_EQ(fs::file_size(ours_.db_path()), before);
  EXPECT_EQ(query_text(a_, "PRAGMA integrity_check"), "ok");
}

TEST_F(TransferTest, MergeImportBringsAnExportInOnceAndRefusesNewerOrDamagedFiles) {
  item(b_, "theirs", "zeroblob(16)");
  const fs::path exported = out_ / "theirs.db";
  ExportRequest r = request(exported);
  // The protected paths in request() belong to our library, while this export reads theirs and
  // writes to `out_`, so the list has no part in it.
  r.protect = {};
  ASSERT_TRUE(export_library(*theirs_.pool, r));

  app_support::WorldGate gate;
  auto first = import_merge(*ours_.pool, exported.string(), kKey, &gate);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_FALSE(gate.current().has_value());  // the gate is open again
  EXPECT_EQ(rows(a_, "SELECT uuid FROM assets"), Strings{"theirs"});
  // Importing the same file again must succeed and add nothing: rows that are already present are
  // recognised instead of being inserted a second time. The loop checks this for each table in the
  // report.
  auto second = import_merge(*ours_.pool, exported.string(), kKey, &gate);
  ASSERT_TRUE(second);
  for (const auto& t : second->tables) EXPECT_EQ(t.inserted, 0u) << t.table;

  // A file a newer schema wrote changes nothing.
  {
    auto conn = keyed(exported, false);
    // The title is changed along with the version, so the file now differs visibly from what was
    // merged before. If the refused import had taken that row in, the title read below would no
    // longer be NULL.
    exec_ok(conn, "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) VALUES (" +
                      std::to_string(media_lib::kSchemaVersion + 1) +
                      ", 'later', 1, x'00', 0); UPDATE assets SET title = 'changed'");
  }
  auto newer = import_merge(*ours_.pool, exported.string(), kKey, &gate);
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().message, "that library was made by a newer version of KelmoZib — update the app first");
  // quote() turns an SQL NULL into the text "NULL", which can be compared as a string; the plain
  // column would give no text to compare.
  EXPECT_EQ(query_text(a_, "SELECT quote(title) FROM assets"), "NULL");

  // A file with a page its version check never reads overwritten is said damaged in words, never
  // with the check's own findings, and changes nothing.
  const fs::path damaged = out_ / "damaged.db";
  ASSERT_TRUE(export_library(*theirs_.pool, request(damaged)));
  // The export is complete when it is made and is damaged only afterwards, so the failure below
  // comes from this one page.
  overwrite_an_index_page(damaged);
  auto torn = import_merge(*ours_.pool, damaged.string(), kKey, &gate);
  ASSERT_FALSE(torn);
  EXPECT_TRUE(torn.error().message == "the snapshot is damaged: a part of it cannot be read" ||
              torn.error().message == "A part of the library's database file is damaged and cannot be read.")
      << torn.error().message;
  EXPECT_EQ(query_text(a_, "SELECT quote(title) FROM assets"), "NULL");
}

// A library whose file has a damaged page in its middle (its rows spread over many pages) is not
// exported, and the answer says so in words, never in the database's own text; no file is left
// at the destination.
TEST_F(TransferTest, ALibraryWithADamagedMiddlePageIsNotExportedAndSaysSoInWords) {
  // The 120 padding characters go into every uuid, name and hash that item() derives, in tables
  // and indexes alike. That makes the file grow to many pages, so a page from the middle is one
  // that the export has to read.
  for (int i = 0; i < 400; ++i) item(b_, fmt::format("item-{:03}-{}", i, std::string(120, 'x')), "zeroblob(16)");
  // Moves everything from the write-ahead log into the main file and empties the log. Without it,
  // copying the database file alone could miss the newest rows.
  exec_ok(b_, "PRAGMA wal_checkpoint(TRUNCATE)");
  const fs::path copy = out_ / "damaged" / "data.db";
  fs::create_directories(copy.parent_path());
  fs::copy_file(theirs_.db_path(), copy);
  const auto size = fs::file_size(copy);
  const uint64_t page = 4096;
  ASSERT_GT(size / page, 20u) << "the library has too few pages";
  {
    std::fstream f(copy, std::ios::binary | std::ios::in | std::ios::out);
    // The division comes first, so the offset falls on a page start before 200 is added. With 100
    // pages it is 50 * 4096 + 200 = 205000, and the 64 junk bytes stay within that page.
    f.seekp(static_cast<std::streamoff>((size / page / 2) * page + 200));
    const std::string junk(64, '\x5A');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  auto options = media_lib::library_pool_options({copy, copy.parent_path() / "installation.json", false, std::string(kKey)});
  ASSERT_TRUE(options) << options.error();
  auto damaged = media_lib::Database::open(*options);
  // Opening must succeed in spite of the damage; otherwise the test would stop here and the export
  // would never meet the bad page.
  ASSERT_TRUE(damaged) << damaged.error().message;
  const fs::path destination = out_ / "export.db";
  ExportRequest r = request(destination);
  r.protect = {};
  auto report = export_library(**damaged, r);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message,
            "The library cannot be exported: a part of its database file is damaged and cannot be read.");
  EXPECT_FALSE(fs::exists(destination));
}

// Other channels' data folders laid out like ours under one root.
class OtherChannelTest : public ::testing::Test {
 protected:
  // Each channel's folder is named by its identifier directly under `root_`. Snapshots go to
  // `work_`, a different folder, so the listing never sees them.
  fs::path channel_dir(std::string_view identifier) { return root_ / identifier; }
  // Puts a library encrypted with kKey where the channel's own would be. The folder may already
  // exist, since create_directories accepts that; one test relies on it by making the folder
  // before the library.
  void library_in(std::string_view identifier) {
    fs::create_directories(channel_dir(identifier));
    make_library_file(channel_dir(identifier) / "data.db", kKey);
  }
  ::kz::testing::TempDir root_;
  ::kz::testing::TempDir work_;
};

TEST_F(OtherChannelTest, ChannelsAreListedInOrderWithWhatTheirFoldersHold) {
  EXPECT_TRUE(list_other_channel_libraries(root_.path()).empty());
  // An empty path is a valid argument with the same answer as a folder without channels: an empty
  // list and no error.
  EXPECT_TRUE(list_other_channel_libraries({}).empty());
  fs::create_directories(channel_dir("com.quorvan.kelmozib.mas"));  // no data.db: no entry
  EXPECT_TRUE(list_other_channel_libraries(root_.path()).empty());

  // The dev library is made first but expected second, so the order checked below cannot come from
  // the order of creation.
  library_in("com.quorvan.kelmozib.mas.dev");
  library_in("com.quorvan.kelmozib.mas");
  fs::create_directories(channel_dir("com.quorvan.kelmozib.mas") / "e2e");
  // The vault flag depends on this file being there and not on its contents, as a single byte is
  // enough. The content shards are likewise counted as folders: the three empty ones made below
  // give 3.
  std::ofstream(channel_dir("com.quorvan.kelmozib.mas") / "e2e" / "keyring.bin") << "k";
  for (const char* shard : {"ab", "cd", "ef"}) {
    fs::create_directories(channel_dir("com.quorvan.kelmozib.mas") / "contents.noindex" / shard);
  }
  const auto found = list_other_channel_libraries(root_.path());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].channel, "app-store");
  EXPECT_TRUE(found[0].has_vault);
  EXPECT_EQ(found[0].content_shards, 3u);
  EXPECT_EQ(found[0].byte_size, fs::file_size(channel_dir("com.quorvan.kelmozib.mas") / "data.db"));
  EXPECT_EQ(found[1].channel, "app-store-dev");
  EXPECT_FALSE(found[1].has_vault);
  EXPECT_EQ(found[1].content_shards, 0u);
  // Compares the whole string, which pins the field names and their order for whoever reads this
  // JSON. Doubled braces are fmt's way of writing a single literal brace.
  EXPECT_EQ(foreign_libraries_json({found[1]}),
            fmt::format(R"([{{"channel":"app-store-dev","identifier":"com.quorvan.kelmozib.mas.dev","dbPath":"{}",)"
                        R"("byteSize":{},"hasVault":false,"contentShards":0}}])",
                        found[1].db_path, found[1].byte_size));
}

TEST_F(OtherChannelTest, SnapshotsAreSelfContainedCopiesAndTornCopiesAreRefused) {
  library_in("com.quorvan.kelmozib.mas");
  {
    auto conn = keyed(channel_dir("com.quorvan.kelmozib.mas") / "data.db", false);
    exec_ok(conn, "PRAGMA journal_mode = WAL");
    // The row stays in the -wal file as long as `conn` is open, because closing the last
    // connection would move it into data.db. The snapshot therefore has to be taken inside this
    // block; a copy of data.db alone would miss the row.
    exec_ok(conn, "INSERT INTO installations (id, label, created_at_ms, updated_at_ms) VALUES ('x', 'other', 1, 1)");
    // While the other build runs, its newest rows are in the side file only.
    auto snapshot = snapshot_other_channel(root_.path(), "com.quorvan.kelmozib.mas", work_.path(), kKey);
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    EXPECT_EQ(*snapshot, work_ / "other-channel-library.db");
    auto copy = keyed(*snapshot, true);
    EXPECT_EQ(rows(copy, "SELECT label FROM installations WHERE id = 'x'"), Strings{"other"});
  }
  // A second snapshot replaces the first; no staging file stays.
  ASSERT_TRUE(snapshot_other_channel(root_.path(), "com.quorvan.kelmozib.mas", work_.path(), kKey));
  {
    auto copy = keyed(work_ / "other-channel-library.db", true);
    EXPECT_EQ(rows(copy, "SELECT label FROM installations WHERE id = 'x'"), Strings{"other"});
  }
  EXPECT_FALSE(fs::exists(work_ / "staging.db"));

  // The first identifier is a known channel that has no library yet, the second is not a channel
  // at all. Both give an error result, which the caller has to handle.
  for (const char* identifier : {"com.quorvan.kelmozib.mas.dev", "com.example.unknown"}) {
    auto none = snapshot_other_channel(root_.path(), identifier, work_.path(), kKey);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, app_file::ErrorCode::InternalError);
  }

  // A copy torn in the middle of the file is refused and leaves nothing behind.
  library_in("com.quorvan.kelmozib.mas.dev");
  const fs::path dev_db = channel_dir("com.quorvan.kelmozib.mas.dev") / "data.db";
  fs::resize_file(dev_db, fs::file_size(dev_db) / 2);
  auto torn = snapshot_other_channel(root_.path(), "com.quorvan.kelmozib.mas.dev", work_.path(), kKey);
  ASSERT_FALSE(torn);
  EXPECT_FALSE(fs::exists(work_ / "staging.db"));
  // The good snapshot of the first channel had this same name. It must be gone too, so that after
  // a failure no caller can open another channel's older copy by mistake.
  EXPECT_FALSE(fs::exists(work_ / "other-channel-library.db"));
}

// ---- Replace import -------------------------------------------------------------------------

class ReplaceTest : public TransferTest {
 protected:
  // Their library with one item, exported to a file of its own; our library holds "ours".
  fs::path their_export(const std::string& extra_sql = {}) {
    // `extra_sql` runs after the item is in place and before the export, so it can build on the
    // rows of "theirs" and its effects end up in the file. Our own library is not touched here;
    // tests that need "ours" add it themselves.
    item(b_, "theirs", "zeroblob(16)");
    if (!extra_sql.empty()) exec_ok(b_, extra_sql);
    const fs::path exported = out_ / "theirs.db";
    ExportRequest r = request(exported);
    r.protect = {};
    auto done = export_library(*theirs_.pool, r);
    EXPECT_TRUE(done) << done.error().message;
    return exported;
  }
  ReplaceRequest replace_request(const fs::path& file) {
    // `now_ms` is fixed because it becomes part of the backup's name: 1700000000000 gives
    // data-replaced-1700000000000.db. The other channel's folder is only a path to compare with
    // and is never created on disk.
    ReplaceRequest r;
    r.path = file.string();
    r.database_file = ours_.db_path();
    r.backup_dir = ours_.dir / "db-backups";
    r.data_dir = ours_.dir.path();
    r.other_data_dirs = {out_ / "channels" / "com.quorvan.kelmozib.mas"};
    r.key_hex = std::string(kKey);
    r.now_ms = 1'700'000'000'000;
    return r;
  }
  // The items of our library as its pool reads them.
  Strings pool_items() {
    // Reads through the pool and not through `a_`, because after a refused import the question is
    // whether the pool itself still works on the old library.
    auto found = ours_.pool->with_connection(
        [](sqlite::Connection& c) { return sqlite::Result<Strings>(rows(c, "SELECT uuid FROM assets")); });
    EXPECT_TRUE(found);
    return found ? *found : Strings{};
  }
  // Failures after the backup step are wrapped in this sentence, while earlier refusals give their
  // plain message. The cases below use the difference to tell the two stages apart.
  static std::string replace_failure(std::string_view text) {
    return "Could not replace the library (" + std::string(text) + "). Restart KelmoZib before using it again.";
  }
};

TEST_F(ReplaceTest, TheLibraryIsSwappedForTheFileAfterABackupAndStaysClosedUntilTheNextStart) {
  // One medium with two files in another channel's data folder, one in our own data folder.
  const std::string other = (out_ / "channels" / "com.quorvan.kelmozib.mas").string().substr(1);
  const std::string own = ours_.dir.path().string().substr(1);
  // The first insert gives the resource of "theirs" two more files under the other channel's
  // folder. The rest adds a second asset, "own", by copying the revision of the single existing
  // one, with its file under our data folder. Each SELECT counts on finding just one source row,
  // so the order of these inserts matters.
  const fs::path file = their_export(fmt::format(
      "INSERT INTO locations (uuid, scope_tag, resource_id, endpoint_id, file_name, blob_key, storage_kind, "
      "revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) SELECT u.uuid, zeroblob(16), r.id, 1, "
      "'x.jpg', u.key, 'reference', r.revision_hlc, r.revision_actor_id, 1, 1 FROM asset_resources r, "
      "(SELECT 'in-other-1' AS uuid, '{0}/a.jpg' AS key UNION ALL SELECT 'in-other-2', '{0}/b/c.jpg') u; "
      "INSERT INTO assets (uuid, scope_tag, imported_at_ms, revision_hlc, revision_actor_id, created_at_ms, "
      "updated_at_ms) SELECT 'own', zeroblob(16), 1, revision_hlc, revision_actor_id, 1, 1 FROM assets; "
      "INSERT INTO asset_resources (uuid, scope_tag, asset_id, role, revision_hlc, revision_actor_id, created_at_ms, "
      "updated_at_ms) SELECT 'own-r', zeroblob(16), id, 1, revision_hlc, revision_actor_id, 1, 1 FROM assets WHERE "
      "uuid = 'own'; "
      "INSERT INTO locations (uuid, scope_tag, resource_id, endpoint_id, file_name, blob_key, storage_kind, "
      "revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) SELECT 'own-l', zeroblob(16), id, 1, "
      "'y.jpg', '{1}/y.jpg', 'reference', revision_hlc, revision_actor_id, 1, 1 FROM asset_resources WHERE uuid = "
      "'own-r'",
      other, own));
  item(a_, "ours", "zeroblob(16)");
  // Read while their library still has its original log id; the replaced library must not go on
  // using it.
  const std::string their_log = query_text(b_, "SELECT log_id FROM change_log_meta");
  a_ = sqlite::Connection();  // only the pool holds our library, as in the application

  app_support::WorldGate gate;
  auto report = import_replace(*ours_.pool, replace_request(file), &gate);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->backup_path, (ours_.dir / "db-backups" / "data-replaced-1700000000000.db").string());
  EXPECT_EQ(report->media_total, 2);
  // Counts media, not files: "theirs" has two files in the other folder and still counts once.
  // "own" lies in our data folder and does not count, which leaves 1 of 2.
  EXPECT_EQ(report->media_in_other_container, 1);
  EXPECT_EQ(replace_report_json(*report),
            fmt::format(R"({{"backupPath":"{}","mediaTotal":2,"mediaInOtherContainer":1}})", report->backup_path));
  EXPECT_FALSE(gate.current().has_value());

  // The backup holds the old library; data.db is the file, whole, with a change log of its own.
  auto backup = keyed(report->backup_path, true);
  EXPECT_EQ(rows(backup, "SELECT uuid FROM assets"), Strings{"ours"});
  // A write-ahead log left from the old library could be applied to the new file and corrupt it.
  // The check stands before data.db is opened again below, since opening a database in WAL mode
  // can itself create -wal and -shm.
  for (const char* left : {".replacing", ".replacing-wal", "-wal", "-shm"}) {
    EXPECT_FALSE(fs::exists(ours_.db_path().string() + left)) << left;
  }
  auto now = keyed(ours_.db_path(), true);
  EXPECT_EQ(rows(now, "SELECT uuid FROM assets ORDER BY uuid"), (Strings{"own", "theirs"}));
  EXPECT_EQ(query_text(now, "PRAGMA integrity_check"), "ok");
  const std::string new_log = query_text(now, "SELECT log_id FROM change_log_meta");
  EXPECT_FALSE(new_log.empty());
  EXPECT_NE(new_log, their_log);

  // The open library answers that it was replaced until the next start.
  auto after = ours_.pool->with_connection([](sqlite::Connection& c) { return c.exec("SELECT 1"); });
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, kLibraryReplacedText);
}

TEST_F(ReplaceTest, RefusedFilesLeaveTheOpenLibraryAsItWas) {
  const fs::path exported = their_export();
  item(a_, "ours", "zeroblob(16)");
  const fs::path plain = out_ / "plain.db", newer = out_ / "newer.db", escaping = out_ / "escaping.db",
                 damaged = out_ / "damaged.db";
  make_library_file(plain, std::nullopt);
  // Copies of one good export, each then spoiled in a single way, so that every refusal below has
  // one cause.
  for (const fs::path& copy : {newer, escaping, damaged}) fs::copy_file(exported, copy);
  {
    auto c = keyed(newer, false);
    exec_ok(c, "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) VALUES (" +
                   std::to_string(media_lib::kSchemaVersion + 1) + ", 'later', 1, x'00', 0)");
    // Assigning the new connection closes the one to `newer`, so its change is finished before the
    // file is used.
    c = keyed(escaping, false);
    exec_ok(c, "UPDATE locations SET file_name = '../../etc/passwd'");
  }
  overwrite_an_index_page(damaged);
  struct Case {
    fs::path file;
    std::string message;
    // Says how far the import gets before it stops: false for files refused before anything is
    // written, true where the fault shows only after our library has been backed up.
    bool backed_up;
  };
  const std::vector<Case> cases = {
      {newer, "that library was made by a newer version of KelmoZib — update the app first", false},
      {out_ / "missing.db", "that file does not exist", false},
      {plain,
       replace_failure(
           "This library file was exported by an older version. Use Merge to bring it in, or export it again."),
       true},
      {escaping, replace_failure("the snapshot is damaged: a file path leaves its folder"), true},
      {damaged, replace_failure("the snapshot is damaged: a part of it cannot be read"), true},
  };
  uint64_t now = 1'700'000'000'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    auto request = replace_request(c.file);
    // Every case gets a time of its own, starting at 1700000000001, and with it its own backup
    // name. Otherwise a backup made by one case could satisfy the check of the next.
    request.now_ms = ++now;
    auto report = import_replace(*ours_.pool, request, nullptr);
    ASSERT_FALSE(report);
    // Only the start of the message is compared, so any further text after the expected sentence
    // does not fail the case.
    EXPECT_EQ(report.error().message.substr(0, c.message.size()), c.message);
    EXPECT_EQ(fs::exists(ours_.dir / "db-backups" / fmt::format("data-replaced-{}.db", now)), c.backed_up);
    EXPECT_FALSE(fs::exists(ours_.db_path().string() + ".replacing"));
    EXPECT_EQ(pool_items(), Strings{"ours"});  // still open, unchanged
  }
}

// The schema objects of a file (tables, indexes, triggers, views), without SQLite's own.
Strings schema_objects(sqlite::Connection& c) {
  // An underscore in LIKE matches any character, so it is escaped to mean itself. The doubled
  // backslashes are C++ spelling; SQLite sees a single one.
  return rows(c, "SELECT type || ' ' || name FROM sqlite_schema WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY "
                 "type, name");
}

// The rows of every listing table that is a plain table, as "table: row", in order.
Strings listing_rows(sqlite::Connection& c) {
  Strings out;
  // Virtual tables and the trigram tables behind them are left out: they hold an index's internal
  // storage, which can differ between a gradually updated index and a freshly built one even when
  // both find the same rows.
  for (const std::string& table :
       rows(c, "SELECT name FROM sqlite_schema WHERE type = 'table' AND name LIKE 'listing\\_%' ESCAPE '\\' AND "
               "sql NOT LIKE 'CREATE VIRTUAL%' AND name NOT LIKE '%trigrams\\_%' ESCAPE '\\' ORDER BY name")) {
    Strings table_rows = rows(c, "SELECT * FROM " + table);
    // Sorted because SELECT without ORDER BY promises no order, and a rebuilt table may store the
    // same rows in another sequence.
    std::sort(table_rows.begin(), table_rows.end());
    for (auto& r : table_rows) out.push_back(table + ": " + r);
  }
  return out;
}

// An export holds the library database's own schema and nothing of ours beside it (no listing
// indexes, tables, full-text tables or triggers); it is inspected, merged and put in place as
// before, and the listing objects are made again where it opens as a library.
TEST_F(ReplaceTest, AnExportHoldsOnlyTheLibrarySchemaAndIsMadeWholeWhereItOpens) {
  const Strings derived_in_theirs = rows(b_, "SELECT name FROM sqlite_schema WHERE name LIKE 'listing\\_%' ESCAPE '\\'");
  // Without this, the comparison with a bare library could pass simply because there was nothing
  // to leave out of the export.
  ASSERT_GT(derived_in_theirs.size(), 10u);  // their open library has them, as every open library does
  const fs::path exported = their_export();
  const fs::path bare = out_ / "bare.db";
  // The yardstick: a file that has only been through the migrations, so its schema is by
  // construction the library's own.
  make_library_file(bare, kKey);
  {
    auto copy = keyed(exported, true);
    auto migrated = keyed(bare, true);
    EXPECT_EQ(schema_objects(copy), schema_objects(migrated));
    // Looks more widely than the name comparison above, also at the SQL text, to catch an object
    // with another name that still refers to a trigram table.
    EXPECT_EQ(query_int(copy, "SELECT COUNT(*) FROM sqlite_schema WHERE name LIKE 'listing%' OR sql LIKE '%trigram%'"),
              0);
    EXPECT_EQ(query_int(copy, "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'trigger'"),
              query_int(migrated, "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'trigger'"));
    EXPECT_EQ(rows(copy, "SELECT uuid FROM assets"), Strings{"theirs"});
    EXPECT_EQ(query_text(copy, "PRAGMA integrity_check"), "ok");
  }

  // Inspected.
  auto info = inspect_library_file(exported.string(), kKey);
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->schema_version, kSupportedSchemaVersion);
  EXPECT_EQ(info->tables.front().table, "assets");
  EXPECT_EQ(info->tables.front().rows, 1);

  // Merged: our own listing tables take the merged rows in, as a fresh build of them does.
  app_support::WorldGate gate;
  auto merged = import_merge(*ours_.pool, exported.string(), kKey, &gate);
  ASSERT_TRUE(merged) << merged.error().message;
  EXPECT_EQ(rows(a_, "SELECT uuid FROM assets"), Strings{"theirs"});
  // Taken before the rebuild, this is what the listing tables became by following the merge row by
  // row. The objects are then dropped and built again from the library's tables, and both states
  // must agree.
  const Strings kept_up = listing_rows(a_);
  ASSERT_TRUE(media_lib::drop_listing_objects(a_));
  ASSERT_TRUE(media_lib::ensure_listing_indexes(a_));
  ASSERT_TRUE(media_lib::ensure_listing_tables(a_));
  EXPECT_EQ(listing_rows(a_), kept_up);

  // Put in place of our library: the next start makes the listing objects again in it.
  a_ = sqlite::Connection();
  auto replaced = import_replace(*ours_.pool, replace_request(exported), &gate);
  ASSERT_TRUE(replaced) << replaced.error().message;
  // The old pool only answers that the library was replaced, so it is let go before the file is
  // opened anew.
  ours_.pool.reset();
  // Clears what the running process remembers, so that setup_database in the same test process can
  // stand in for the next start of the application.
  media_lib::test_hooks::reset_process_identity_and_clock();
  auto started = media_lib::setup_database({ours_.db_path(), ours_.dir / "installation.json", false, std::string(kKey)});
  ASSERT_TRUE(started) << started.error();
  auto now = keyed(ours_.db_path(), true);
  EXPECT_EQ(rows(now, "SELECT name FROM sqlite_schema WHERE name LIKE 'listing\\_%' ESCAPE '\\' ORDER BY name"),
            rows(b_, "SELECT name FROM sqlite_schema WHERE name LIKE 'listing\\_%' ESCAPE '\\' ORDER BY name"));
  // The names alone were compared above; here the newly started library itself is asked, through
  // its own pool, whether it has these tables.
  for (const auto table : {media_lib::kLibraryFoldersTable, media_lib::kNameTrigramTable, media_lib::kCountedItemsTable}) {
    auto there = (*started)->with_connection(
        [&](sqlite::Connection& c) { return media_lib::has_listing_table(c, table); });
    ASSERT_TRUE(there);
    EXPECT_TRUE(*there) << table;
  }
  EXPECT_EQ(rows(now, "SELECT uuid FROM assets"), Strings{"theirs"});
}

TEST_F(ReplaceTest, MediaInOtherFoldersAreZeroWithoutThoseFolders) {
  const fs::path file = their_export();
  auto request = replace_request(file);
  // With no folders to compare with, no medium can count as being in another one, yet the total
  // still counts the single item.
  request.other_data_dirs.clear();
  // The gate is optional: a null pointer is accepted, both here and for the refused files above.
  auto report = import_replace(*ours_.pool, request, nullptr);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->media_total, 1);
  EXPECT_EQ(report->media_in_other_container, 0);
}

}  // namespace
}  // namespace kz::library_transfer
