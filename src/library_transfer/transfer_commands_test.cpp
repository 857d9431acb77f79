// The transfer commands through the real executable, in a fresh home folder.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app-file/db_key.hpp"
#include "media_lib/migrator.hpp"
#include "fs-support-testing/files.hpp"
#include "sqlite/sqlite.hpp"
#include "test-support/env.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using kz::fs_support::testing::read_file;
using kz::fs_support::testing::run_command;
using kz::fs_support::testing::shell_quote;

// The library key of every start in these tests, so a test can write into an export itself.
constexpr std::string_view kKey = "5f0c3a9e71b24d68a0e1f7c2b93d4e5a6c7b8d9e0f1a2b3c4d5e6f708192a3b4";

// `value` holds the command's answer when status is 0 and its error object otherwise; status stays
// -1 until the command has been run.
struct Answer {
  int status = -1;
  Json value;
};

// Every invoke is a process of its own, so nothing held in memory passes from one call to the
// next. What a later call sees of an earlier one is what that left on disk under home_.
class TransferCommands : public ::testing::Test {
 protected:
  Answer invoke(const std::string& command, const Json& args) {
    const fs::path err = home_ / "err.json";
    // With the XDG data and cache variables removed, the executable falls back to folders under
    // HOME, which is the temporary folder. The caller's session bus is hidden too. The key is
    // passed in so that open_keyed can open the files these processes write.
    const std::string line = "env -u XDG_DATA_HOME -u XDG_CACHE_HOME -u DBUS_SESSION_BUS_ADDRESS "
                             "KELMO_ZIB_DATABASE_KEY=" + std::string(kKey) + " XDG_RUNTIME_DIR=" + shell_quote(home_.path()) +
                             " HOME=" + shell_quote(home_.path()) + " " + shell_quote(KZ_KELMOZIB_EXE) + " invoke " +
                             command + " " + shell_quote(args.dump()) + " 2>" + shell_quote(err);
    Answer answer;
    const std::string out = run_command(line, &answer.status);
    // A successful command answers on standard output, a failed one on standard error, which the
    // command line sends to err.json.
    const std::string text = answer.status == 0 ? out : read_file(err);
    // Only the first line is parsed; without a newline find gives npos and the whole text is
    // taken. The last argument turns off exceptions, so text that is not JSON becomes a discarded
    // value.
    answer.value = Json::parse(text.substr(0, text.find('\n')), nullptr, false);
    return answer;
  }
  static std::optional<kz::sqlite::Connection> open_keyed(const fs::path& file) {
    auto keyed = kz::app_file::with_sqlcipher_key({}, kKey);
    EXPECT_TRUE(keyed);
    auto conn = kz::sqlite::Connection::open(file, *keyed);
    EXPECT_TRUE(conn) << conn.error().message;
    // EXPECT_TRUE records the failure but does not leave the function, hence the separate return.
    if (!conn) return std::nullopt;
    return std::move(*conn);
  }
  // Sorted by uuid so that lists can be compared directly. A file that cannot be opened also gives
  // an empty list, but open_keyed has then already failed the test.
  static std::vector<std::string> assets_of(const fs::path& file) {
    std::vector<std::string> out;
    auto conn = open_keyed(file);
    if (!conn) return out;
    auto stmt = conn->prepare("SELECT uuid FROM assets ORDER BY uuid");
    EXPECT_TRUE(stmt);
    while (stmt && stmt->step().value_or(false)) out.push_back(stmt->column_string(0));
    return out;
  }
  // Holds only because invoke removes XDG_DATA_HOME; otherwise the data folder would not be under
  // home_.
  fs::path data_dir() const { return home_ / ".local" / "share" / "com.quorvan.kelmozib"; }
  kz::testing::TempDir home_;
};

TEST_F(TransferCommands, ExportInspectAndMergeAnswerThroughTheExecutable) {
  // The folder "out" does not exist yet, so the export has to create it. The spaces and the
  // apostrophe check that the path survives quoting on its way to the file.
  const fs::path dest = home_ / "out" / "it's a library.db";
  const auto exported = invoke("library_export", {{"destination", dest.string()}, {"includeVaultRows", false}});
  ASSERT_EQ(exported.status, 0) << exported.value.dump();
  EXPECT_EQ(exported.value["path"], dest.string());
  EXPECT_EQ(exported.value["includedVaultRows"], false);
  // The library is still empty here, so the report lists its tables whether or not they hold rows.
  EXPECT_EQ(exported.value["tables"].size(), 10u);
  EXPECT_TRUE(fs::exists(dest));

  const auto inspected = invoke("library_inspect_snapshot", {{"path", dest.string()}});
  ASSERT_EQ(inspected.status, 0) << inspected.value.dump();
  // The same executable wrote the file and reads it, so the file's version and the supported one
  // must agree.
  EXPECT_EQ(inspected.value["schemaVersion"], kz::media_lib::kSchemaVersion);
  EXPECT_EQ(inspected.value["supportedSchemaVersion"], kz::media_lib::kSchemaVersion);
  EXPECT_EQ(inspected.value["includesVaultRows"], false);

  // The library's own export merged into it changes nothing.
  const auto merged = invoke("library_import_merge", {{"path", dest.string()}});
  ASSERT_EQ(merged.status, 0) << merged.value.dump();
  // Checked table by table, so a failure prints the entry that changed instead of a total.
  for (const auto& t : merged.value["tables"]) {
    EXPECT_EQ(t["inserted"], 0) << t.dump();
    EXPECT_EQ(t["updated"], 0) << t.dump();
  }

  struct Refusal {
    std::string command;
    Json args;
    std::string code;
    std::string message;
  };
  // Each entry breaks one rule. The first fails because a freshly started process has no unlocked
  // vault; the second aims inside the data folder; the third is relative, so it would depend on
  // the caller's working folder.
  const std::vector<Refusal> refusals = {
      {"library_export", {{"destination", (home_ / "v.db").string()}, {"includeVaultRows", true}}, "PERMISSION_DENIED",
       "unlock the vault before exporting encrypted items"},
      {"library_export", {{"destination", (data_dir() / "copy.db").string()}, {"includeVaultRows", false}},
       "INVALID_PARAM", "choose a place outside the app's own folders"},
      {"library_export", {{"destination", "exports/relative-export.db"}, {"includeVaultRows", false}},
       "INVALID_PARAM", "choose a full path to export to"},
      {"library_inspect_snapshot", {{"path", (home_ / "nothing.db").string()}}, "INVALID_PARAM",
       "that file does not exist"},
      {"library_export_everything", Json::object(), "INVALID_PARAM",
       "exporting everything is not available yet — export the library data instead"},
      {"library_snapshot_other_channel", {{"identifier", "com.quorvan.kelmozib.mas"}}, "INTERNAL_ERROR",
       "Internal error"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.command + " " + r.args.dump());
    const auto answer = invoke(r.command, r.args);
    // Refusals share exit status 1, so the code and message are what tells them apart.
    EXPECT_EQ(answer.status, 1);
    EXPECT_EQ(answer.value["code"], r.code) << answer.value.dump();
    EXPECT_EQ(answer.value["message"], r.message);
  }
  // A refusal must also leave no file behind, not merely report an error.
  EXPECT_FALSE(fs::exists(data_dir() / "copy.db"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "exports"));  // nothing written beside the caller

  const auto channels = invoke("library_detect_other_channels", Json::object());
  ASSERT_EQ(channels.status, 0);
  // The home folder holds no other channel's data folder, so nothing is found, whatever is
  // installed on the machine running the test.
  EXPECT_EQ(channels.value, Json::array());
}

TEST_F(TransferCommands, ReplaceSwapsInAnotherLibraryThatTheNextStartOpens) {
  // Another library: an export with one medium written into it.
  const fs::path file = home_ / "elsewhere.db";
  // Exporting the empty library is a short way to get a file with the right schema and key.
  ASSERT_EQ(invoke("library_export", {{"destination", file.string()}, {"includeVaultRows", false}}).status, 0);
  {
    // The block closes this connection before the replace below reads the file.
    auto conn = open_keyed(file);
    // The rows form a chain: asset, its resource, the resource's location. Each SELECT runs over
    // the whole preceding table and gives one row because the exported library was empty; with two
    // assets the uuid 'elsewhere-r' would be inserted twice.
    ASSERT_TRUE(conn->exec(
        "INSERT INTO assets (uuid, imported_at_ms, title, revision_hlc, revision_actor_id, created_at_ms, "
        "updated_at_ms) VALUES ('elsewhere', 1, 'from elsewhere', '0000000000001-00000-a', 'a', 1, 1); "
        "INSERT INTO asset_resources (uuid, asset_id, role, revision_hlc, revision_actor_id, created_at_ms, "
        "updated_at_ms) SELECT 'elsewhere-r', id, 1, revision_hlc, revision_actor_id, 1, 1 FROM assets; "
        "INSERT INTO locations (uuid, resource_id, endpoint_id, file_name, storage_kind, revision_hlc, "
        "revision_actor_id, created_at_ms, updated_at_ms) SELECT 'elsewhere-l', id, 1, 'elsewhere.jpg', "
        "'reference', revision_hlc, revision_actor_id, 1, 1 FROM asset_resources"));
  }

  const auto replaced = invoke("library_import_replace", {{"path", file.string()}});
  ASSERT_EQ(replaced.status, 0) << replaced.value.dump();
  // The one inserted asset is counted, and its location, a plain file name, is not taken for one
  // in another channel's folder.
  EXPECT_EQ(replaced.value["mediaTotal"], 1);
  EXPECT_EQ(replaced.value["mediaInOtherContainer"], 0);
  const fs::path backup = replaced.value["backupPath"].get<std::string>();
  // The backup goes into the data folder of the library being replaced, not beside the file
  // brought in.
  EXPECT_EQ(backup.parent_path(), data_dir() / "db-backups");
  EXPECT_TRUE(fs::exists(backup));

  // A fresh start opens the new library: its own export holds the medium.
  const fs::path again = home_ / "again.db";
  const auto exported = invoke("library_export", {{"destination", again.string()}, {"includeVaultRows", false}});
  ASSERT_EQ(exported.status, 0) << exported.value.dump();
  // The old library had no assets, so this uuid can only have come from the file brought in.
  EXPECT_EQ(assets_of(again), std::vector<std::string>{"elsewhere"});

  // A missing file is refused before anything happens.
  const auto refused = invoke("library_import_replace", {{"path", (home_ / "none.db").string()}});
  // The path is refused by the version check, which comes before the cover note and the replace
  // itself.
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.value["message"], "that file does not exist");
}

}  // namespace
