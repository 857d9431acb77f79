/*
 * Tests the automatic import against real files and a real library database. The first two tests
 * run the scan over folders made to hold one entry of each awkward kind, or over system folders,
 * and the first feeds its candidates to the classification. The last builds a batch by hand and
 * commits it twice, with one insert made to fail the first time.
 */
#include "media_lib/auto_import_service.hpp"

#include <algorithm>

#include "e2e-core/encrypt.hpp"
#include "media_lib/content/file_mapping.hpp"
#include "media_lib/import_test_support.hpp"
#include "media_lib/media/media_test_fixture.hpp"
#include "test-support/log_capture.hpp"

namespace kz::media_lib::test {
namespace {

namespace fs = std::filesystem;

class AutoImportTest : public MediaLibraryFixture {
 protected:
  fs::path watched() const { return dir_ / "watched"; }
  // The id is one the scan only has to copy into its candidates; the folder needs no row in the
  // database.
  ImportFolderRow row(int64_t id = 7) const {
    return ImportFolderRow{id, watched().string(), 1, "local", "/", std::string("/"), std::string("default")};
  }
  std::vector<std::string> names(const std::vector<AutoImportCandidate>& cs) const {
    std::vector<std::string> out;
    for (const auto& c : cs) out.push_back(fs::path(c.path).filename());
    // A directory is listed in no fixed order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(AutoImportTest, ScanAndClassifyTable) {
  write_jpeg(watched() / "photo.jpg");
  write_jpeg(watched() / ".hidden.jpg");
  // Covers two cases: the file lies too deep, and `sub` itself is a directory, not a regular file.
  write_jpeg(watched() / "sub/deeper.jpg");
  write_jpeg(watched() / "excluded.jpg");
  write_bytes(watched() / "notes.txt", "plain words");
  write_bytes(watched() / "paper.pdf", "%PDF-1.4\n%%EOF\n");
  fs::create_symlink(watched() / "photo.jpg", watched() / "link.jpg");
  const std::vector<uint8_t> key(32, 7);
  // Seals a copy of the photo beside it. The scan must still list the result as a regular file,
  // and only the classification turns it away.
  e2e_core::EncryptFileRequest req{"s", (watched() / "photo.jpg").string(), (watched() / "sealed.kzib").string(), {}, {}};
  ASSERT_TRUE(e2e_core::encrypt_file("vault-a", key, req));

  // Folder 8 does not exist: it cannot be opened and is skipped without spoiling the results of
  // folder 7.
  const auto candidates =
      scan_auto_import_folders({row(), ImportFolderRow{8, (dir_ / "no-such").string(), 1, "local", "/", {}, {}}},
                               {(watched() / "excluded.jpg").string()});
  // Only regular, visible, direct children that are not excluded.
  EXPECT_EQ(names(candidates), (std::vector<std::string>{"notes.txt", "paper.pdf", "photo.jpg", "sealed.kzib"}));
  for (const auto& c : candidates) {
    EXPECT_EQ(c.folder_id, 7);
    EXPECT_EQ(c.library_id, "default");
    EXPECT_EQ(c.size, fs::file_size(c.path));
    EXPECT_GT(c.modified_ms, 0);
  }
  // The candidates are passed by value and copied, so the same list can be classified again below
  // with other types allowed.
  const auto classified = classify_auto_import_candidates(candidates, {1, 2, 4});
  EXPECT_EQ(names(classified.accepted), (std::vector<std::string>{"photo.jpg"}));
  std::vector<std::string> rejected;
  for (const auto& p : classified.rejected) rejected.push_back(fs::path(p).filename());
  std::sort(rejected.begin(), rejected.end());
  EXPECT_EQ(rejected, (std::vector<std::string>{"notes.txt", "paper.pdf", "sealed.kzib"}));
  // Documents allowed: the PDF is accepted.
  EXPECT_EQ(classify_auto_import_candidates(candidates, {1, 3}).accepted.size(), 2u);
}

// A folder inside the system's own folders (one imported before such imports were refused) gives
// no candidates, reached as it is or through a link; the person's folder beside it does.
TEST_F(AutoImportTest, FoldersInsideTheSystemsOwnFoldersGiveNothing) {
  write_jpeg(watched() / "photo.jpg");
  std::error_code ec;
  // With an error code given, a link that cannot be made does not throw; its case is then skipped
  // below as not a directory.
  fs::create_directory_symlink("/etc", dir_ / "etc-link", ec);
  struct Case {
    std::string folder;
    bool scanned;
  } cases[] = {
      {watched().string(), true},
      {"/etc", false},
      {(dir_ / "etc-link").string(), false},
      {"/usr/share/common-licenses", false},
      {"/proc/self", false},
  };
  for (const auto& c : cases) {
    // Not every machine has all of these folders, and a missing one would give no candidates for
    // the wrong reason.
    if (!fs::is_directory(c.folder)) continue;
    const auto candidates =
        scan_auto_import_folders({ImportFolderRow{9, c.folder, 1, "local", "/", {}, {}}}, std::unordered_set<std::string>{});
    EXPECT_EQ(!candidates.empty(), c.scanned) << c.folder;
  }
}

TEST_F(AutoImportTest, ABatchWithOneFailingFileKeepsTheOthers) {
  std::vector<PreparedAutoImport> batch;
  for (const char* name : {"a.jpg", "bad.jpg", "c.jpg"}) {
    write_jpeg(folder_path("A") / name);
    auto m = adopt_file(folder_path("A") / name, false, dir_ / "store", {});
    ASSERT_TRUE(m);
    // Size and time stay 0 because the commit reads only the folder, endpoint and library of a
    // candidate.
    AutoImportCandidate c{(folder_path("A") / name).string(), folder_id("A"), 1, "default", 0, 0};
    batch.push_back(PreparedAutoImport{std::move(*m), c});
  }
  // Makes the database itself refuse the second of three files, so the test shows that an entry
  // after the failure is still stored.
  exec("CREATE TRIGGER inject_copy_failure BEFORE INSERT ON locations WHEN NEW.file_name = 'bad.jpg' "
       "BEGIN SELECT RAISE(ABORT, 'injected'); END");
  // Counted beforehand so that the check holds whatever the fixture has already put there.
  const int64_t before = scalar("SELECT COUNT(*) FROM assets");
  kz::testing::LogCapture logs;
  auto created = flush_auto_import_batch(*db_, batch);
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(created->size(), 2u);
  // Two more assets, not three: the failed entry left no asset behind.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM assets") - before, 2);
  EXPECT_EQ(logs.find(obs::Level::Warn, "[auto-import] file skipped: ").size(), 1u);
  // The same batch again: the files are known, nothing is created.
  exec("DROP TRIGGER inject_copy_failure");
  // The commit does not empty the batch, so the same three entries can be sent again. Two are
  // known by now and yield no id.
  auto again = flush_auto_import_batch(*db_, batch);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 1u);  // only the file that failed before
}

}  // namespace
}  // namespace kz::media_lib::test
