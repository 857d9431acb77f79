/*
 * Runs the exports on real files in a test folder and compares the written paths, the contents and
 * the exact reason texts. The fixture adds an export folder and a session store to what
 * BackupFixture offers, and its helpers turn a report into values that one comparison can check.
 * The tests go through naming, vault files, damaged files, missing items and folders, and
 * stopping. The stop test hooks into the write events of fs_support to cancel at a known moment,
 * so it needs no timing.
 */
#include "media_lib/media/export_service.hpp"

#include <gtest/gtest.h>

#include <vector>

#include <nlohmann/json.hpp>

#include "e2e-core/encrypt.hpp"
#include "e2e-core-testing/damage.hpp"
#include "fs-support-testing/files.hpp"
#include "fs-support-testing/recording_observer.hpp"
#include "media_lib/media/backup_test_fixture.hpp"

namespace kz::media_lib::test {
namespace {

namespace fs = std::filesystem;
using fs_support::testing::read_file;
using fs_support::testing::write_plain_file;

// Items are added through the base fixture's helpers and exported into out_, which starts empty
// for each test. Several tests export the same item twice to see the name move on to " (1)".
class ExportTest : public BackupFixture {
 protected:
  void SetUp() override {
    BackupFixture::SetUp();
    out_ = dir_ / "Export";
    // The folder has to exist before a test runs, since an export into an absent one is refused.
    fs::create_directories(out_);
  }

  // Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. After an
  // error the empty report lets the test's own comparisons fail as well.
  MediaExportReport export_items(const std::vector<int64_t>& ids,
                                 const std::optional<e2e_core::VaultSession>& session = std::nullopt) {
    auto r = export_media_copies(*db_, ids, out_, session);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : MediaExportReport{};
  }

  // An item whose file is a real encrypted file of the session's vault (plaintext `bytes`).
  int64_t add_encrypted_item(const e2e_core::VaultSession& session, const std::string& bytes,
                             const std::optional<std::string>& source_path) {
    // The counter goes up before it is used, so the first file is "sealed1.mov.kze"; the tests
    // build their expected names from that.
    return add_sealed_item(session, "sealed" + std::to_string(++n_) + ".mov.kze", bytes, source_path);
  }

  e2e_core::VaultSession open_session() { return open_test_session(sessions_); }

  // Flattens the failures to "id:name:reason;" in report order, so one string comparison checks
  // the ids, the names, the reasons and their order. No failures give an empty string.
  static std::string reasons(const MediaExportReport& r) {
    std::string out;
    for (const auto& f : r.failures) out += std::to_string(f.media_id) + ":" + f.name + ":" + f.reason + ";";
    return out;
  }

  e2e_core::SessionStore sessions_;
  fs::path out_;
  int n_ = 0;
};

TEST_F(ExportTest, TitlesNameTheFilesAndNothingIsReplaced) {
  const int64_t holiday = add_file_item("IMG_0001.JPG", "holiday", {.title = "Holiday"});
  // Titles the resource as well as the item, so the first title asked for is already usable.
  exec("UPDATE asset_resources SET title = 'Holiday' WHERE id = " + master_of(holiday));
  const auto first = export_items({holiday});
  const auto second = export_items({holiday});
  EXPECT_EQ(first.exported, (std::vector<std::string>{(out_ / "Holiday.JPG").string()}));
  // The second run finds "Holiday.JPG" taken, and the number goes before the extension.
  EXPECT_EQ(second.exported, (std::vector<std::string>{(out_ / "Holiday (1).JPG").string()}));
  EXPECT_EQ(read_file(out_ / "Holiday (1).JPG"), "holiday");

  // A title with "/" is passed over: the item's title, then the file name.
  const int64_t slashed = add_file_item("IMG_0002.jpg", "slashed", {.title = "Summer"});
  exec("UPDATE asset_resources SET title = 'a/b' WHERE id = " + master_of(slashed));
  // "../x" is no single file name, so the file name stands and the copy stays inside the export
  // folder.
  const int64_t plain = add_file_item("IMG_0003.jpg", "plain", {.title = "../x"});
  // Subtitles keep their own names.
  const int64_t subs = add_file_item("Movie.EN.SRT", "1\n00:00 --> 00:01\nhi\n", {.title = "Film"});
  const auto r = export_items({slashed, plain, subs});
  // The exported paths follow the order of the ids given.
  EXPECT_EQ(r.exported, (std::vector<std::string>{(out_ / "Summer.jpg").string(), (out_ / "IMG_0003.jpg").string(),
                                                   (out_ / "Movie.EN.SRT").string()}));
  EXPECT_TRUE(r.failures.empty());
}

TEST_F(ExportTest, EncryptedItemsNeedAnOpenSessionAndComeOutDecrypted) {
  const auto session = open_session();
  // Covers both sources of a vault file's name: this one is called after its source path, the next
  // one after its own name without ".kze".
  const int64_t named = add_encrypted_item(session, "secret movie bytes", "/home/u/Videos/Trip.mov");
  const int64_t bare = add_encrypted_item(session, "second secret", std::nullopt);
  const int64_t plain = add_file_item("open.jpg", "open");

  // Without a session the encrypted item fails alone and the plain one after it is still exported.
  // The failure carries the stored file name, not the name the export would have used.
  const auto locked = export_items({named, plain});
  EXPECT_EQ(reasons(locked), std::to_string(named) + ":sealed1.mov.kze:" + std::string(export_reason::kLocked) + ";");
  EXPECT_EQ(locked.exported, (std::vector<std::string>{(out_ / "open.jpg").string()}));

  const auto open = export_items({named, bare}, session);
  EXPECT_TRUE(open.failures.empty()) << reasons(open);
  EXPECT_EQ(open.exported, (std::vector<std::string>{(out_ / "Trip.mov").string(), (out_ / "sealed2.mov").string()}));
  EXPECT_EQ(read_file(out_ / "Trip.mov"), "secret movie bytes");
  EXPECT_EQ(read_file(out_ / "sealed2.mov"), "second secret");

  // Again: the decrypted files never replace the first ones.
  const auto again = export_items({named}, session);
  EXPECT_EQ(again.exported, (std::vector<std::string>{(out_ / "Trip (1).mov").string()}));
  EXPECT_EQ(read_file(out_ / "Trip.mov"), "secret movie bytes");
}

// A damaged vault file is not exported, and the reason is the sentence every road that reads one
// says (as the player's), never the reader's own text.
TEST_F(ExportTest, DamagedVaultFilesAreSaidInTheReadersSentences) {
  const auto session = open_session();
  // The counter runs on through the cases, so each has its own sealed file and a result left by
  // one cannot hide the next.
  for (const auto& c : e2e_core::testing::kDamageCases) {
    SCOPED_TRACE(c.name);
    const int64_t item = add_encrypted_item(session, e2e_core::testing::several_chunks_of_plaintext(), std::nullopt);
    const std::string name = "sealed" + std::to_string(n_) + ".mov.kze";
    // The file is damaged after the item was added, so the export meets an ordinary row and finds
    // the damage only when it reads the file.
    e2e_core::testing::damage_sealed_file(folder_path("A") / name, c.damage);
    const auto r = export_items({item}, session);
    EXPECT_TRUE(r.exported.empty());
    EXPECT_EQ(reasons(r), std::to_string(item) + ":" + name + ":" + e2e_core::sealed_file_sentence(c.fault, "exported") + ";");
    // Damage may show only after some of the file was decrypted; even then nothing may stand under
    // the exported name.
    EXPECT_FALSE(fs::exists(out_ / ("sealed" + std::to_string(n_) + ".mov")));
  }
}

TEST_F(ExportTest, MissingItemsFilesAndDestinations) {
  const int64_t item = add_file_item("a.jpg", "a");
  const int64_t missing = add_file_item("m.jpg", "m");
  // Removes the file but leaves its row, which leads to a different reason than the unknown id
  // 424242.
  fs::remove(file_of(missing));
  const auto r = export_items({424242, missing, item});
  // The two colons after 424242 enclose an empty name: no row was found to take one from.
  EXPECT_EQ(reasons(r), "424242::This item is no longer in the library.;" + std::to_string(missing) +
                            ":m.jpg:The file backing this item is missing.;");
  EXPECT_EQ(r.exported.size(), 1u);
  // The first twelve characters are the opening brace, the quoted key and the colon, which pins
  // the order of the keys.
  EXPECT_EQ(media_export_report_json(r).dump().substr(0, 12), R"({"exported":)");

  auto wrong = export_media_resource(*db_, item, 999999, out_, std::nullopt);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "This file is no longer on the item.");
  // The first export already wrote "a.jpg", so this one gets " (1)".
  auto one = export_media_resource(*db_, item, std::stoll(master_of(item)), out_, std::nullopt);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->exported, (std::vector<std::string>{(out_ / "a (1).jpg").string()}));

  write_plain_file(dir_ / "a-file", "x");
  // A regular file and a path that does not exist are refused with the same sentence by both
  // exports.
  for (const fs::path& target : {dir_ / "a-file", dir_ / "absent"}) {
    auto a = export_media_copies(*db_, std::vector<int64_t>{item}, target, std::nullopt);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message, "The export destination is not a folder.");
    auto b = export_media_resource(*db_, item, std::stoll(master_of(item)), target, std::nullopt);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message, "The export destination is not a folder.");
  }
  // A refused export must not create the folder either.
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
}

// Cancels a stop once the export has created its `n`-th file (before a byte of it is copied).
class StopAtFile : public fs_support::WriteObserver {
 public:
  // The test relies on copies of a token sharing one state: cancelling the copy held here has to
  // reach the one handed to the export.
  StopAtFile(app_support::CancellationToken stop, int n) : stop_(std::move(stop)), n_(n) {}
  void observe(const fs_support::WriteEvent& event) override {
    // The counter moves only on file creations, because the operation is tested first. It is 1 at
    // the first creation, so an n_ of 0 or -1 never matches.
    if (event.op == fs_support::WriteOp::CreateFile && ++created_ == n_) stop_.cancel();
  }

 private:
  app_support::CancellationToken stop_;
  int n_;
  std::atomic<int> created_{0};
};

// An export stops with its stop (the process's, at a signal): stopped before it begins, while a
// file is being copied, or never; the files not exported are said as stopped, and the folder
// holds only whole files.
TEST_F(ExportTest, AStoppedExportEndsAtItsStopAndLeavesNoHalfFile) {
  std::vector<int64_t> items;
  // Each file is filled with the first letter of its name and is smaller than the export's 1 MiB
  // buffer, so one read takes all of it.
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) items.push_back(add_file_item(name, std::string(200000, name[0])));
  struct Case {
    const char* name;
    int stop_at_file;  // 0: stopped before it begins; -1: never
    std::vector<std::string> exported;
  };
  const Case cases[] = {
      {"stopped before it begins", 0, {}},
      {"stopped while the second file is copied", 2, {"a.jpg"}},
      {"never stopped", -1, {"a.jpg", "b.jpg", "c.jpg"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case keeps the files of an earlier one from changing the names or the
    // listing.
    const fs::path target = dir_ / ("Stopped" + std::to_string(++n));
    fs::create_directories(target);
    app_support::CancellationToken stop;
    if (c.stop_at_file == 0) stop.cancel();
    // In the second case the hidden copy of "b.jpg" is the second file created. The stop fires
    // there, before the first read, and "c.jpg" is then turned away before its rows are listed:
    // one exported, two failures.
    StopAtFile observer(stop, c.stop_at_file);
    fs_support::testing::ScopedObserver scoped(observer);
    auto r = export_media_copies(*db_, items, target, std::nullopt, stop);
    ASSERT_TRUE(r) << r.error().message;
    std::vector<std::string> exported;
    for (const auto& p : r->exported) exported.push_back(fs::path(p).filename().string());
    EXPECT_EQ(exported, c.exported);
    EXPECT_EQ(r->failures.size(), items.size() - c.exported.size());
    for (const auto& f : r->failures) EXPECT_EQ(f.reason, "The export was stopped before this file was copied.");
    std::vector<std::string> in_folder;
    // The listing includes hidden names, so an unfinished copy left behind would show up here.
    for (const auto& e : fs::directory_iterator(target)) {
      in_folder.push_back(e.path().filename().string());
      EXPECT_EQ(fs::file_size(e.path()), 200000u) << e.path();
    }
    // A directory is listed in no fixed order.
    std::sort(in_folder.begin(), in_folder.end());
    EXPECT_EQ(in_folder, c.exported);
  }
}

TEST(ExportFileName, TitleBaseAndSuffix) {
  AssetFileRow row;
  row.file_name = "clip.mp4.kze.kze";
  row.is_encrypted = true;
  EXPECT_EQ(export_file_name(row), "clip.mp4.kze");  // a doubled suffix loses one ".kze"
  // The base name is still "clip.mp4.kze", so the trimmed title takes ".kze" as its extension.
  row.title = "  Beach  ";
  EXPECT_EQ(export_file_name(row), "Beach.kze");
  // The reset clears the encryption flag and the resource's title, which leaves the item's title
  // to name the file. "README" has no extension to add.
  row = {};
  row.file_name = "README";
  row.asset_title = "Notes";
  EXPECT_EQ(export_file_name(row), "Notes");
  // The item's title is still "Notes", yet a subtitle file keeps its own name.
  row.file_name = "talk.vtt";
  EXPECT_EQ(export_file_name(row), "talk.vtt");
}

}  // namespace
}  // namespace kz::media_lib::test
