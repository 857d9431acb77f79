/*
 * Checks that an installation settles on one machine id and keeps it in both the keychain and the
 * identity file. The fixture tests prepare one or both stores, call resolve_client_identity, and
 * compare the answer, what each store then holds and the warnings logged. A fake keychain serves
 * most of them, and the file-backed one shows that either store can restore the other. The race
 * tests at the end run the same call in many processes at once, which exercises the lock on the
 * data folder.
 */
#include "app_state/client_identity.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>

#include "fs-support-testing/files.hpp"
#include "fs-support-testing/recording_observer.hpp"
#include "platform/keychain_fake.hpp"
#include "test-support/env.hpp"
#include "test-support/log_capture.hpp"
#include "test-support/racing_children.hpp"

namespace kz::app {
namespace {

namespace fs = std::filesystem;
using fs_support::testing::read_file;
using fs_support::testing::write_plain_file;
using kz::testing::LogCapture;
using kz::testing::TempDir;
using ::testing::HasSubstr;

// The 4 that opens the third group is the UUID version, and 8, 9, a or b opening the fourth marks
// the standard variant. regex_match must cover the whole string, so stray blanks around the id
// fail.
bool is_v4_uuid(const std::string& s) {
  return std::regex_match(s, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
}

class ClientIdentityTest : public ::testing::Test {
 protected:
  // Must be declared before paths_, which is built from it; members are initialised in declaration
  // order. Building the paths creates no folder, so a test that does not call put_file starts
  // without a data folder.
  TempDir tmp_;
  AppPaths paths_ = AppPaths::build(tmp_ / "data", tmp_ / "cache");
  const platform::KeychainEntry entry_ = client_identity_keychain_entry();
  platform::FakeKeychain keychain_;
  LogCapture logs_;

  std::string file_text() const { return read_file(paths_.client_identity_file); }
  void put_file(std::string_view text) {
    fs::create_directories(paths_.data_dir);
    write_plain_file(paths_.client_identity_file, text);
  }
  // Leaves out the other levels, because resolve_client_identity reports some expected events,
  // such as waiting for the lock, as information.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& r : logs_.records()) {
      if (r.level == obs::Level::Warn) out.push_back(r.message);
    }
    return out;
  }
};

TEST_F(ClientIdentityTest, KeychainEntryAndCanonicalText) {
  EXPECT_EQ(entry_.service, "com.quorvan.kelmozib.identity.installation-id");
  EXPECT_EQ(entry_.account, "primary");
  EXPECT_EQ(client_identity_file_text("abc"), "{\n  \"machine_id\": \"abc\"\n}");
  EXPECT_EQ(normalize_machine_id(std::nullopt), std::nullopt);
  // Blank text gives no id, so the resolver moves on to its next source instead of adopting an
  // empty one.
  EXPECT_EQ(normalize_machine_id(" \t\n"), std::nullopt);
  EXPECT_EQ(normalize_machine_id(" abc \n"), "abc");
}

TEST_F(ClientIdentityTest, FirstStartMakesANewIdAndStoresItInBothPlaces) {
  const std::string id = resolve_client_identity(keychain_, paths_);
  EXPECT_TRUE(is_v4_uuid(id)) << id;
  EXPECT_EQ(keychain_.raw(entry_), id);
  EXPECT_EQ(file_text(), client_identity_file_text(id));
  EXPECT_TRUE(warnings().empty());
  // The next start converges on the same id and writes no file.
  fs_support::testing::RecordingObserver recorder;
  // Installed after the first start, so it records the second alone. The file already holds the
  // canonical text and the lock file already exists, which leaves nothing to write.
  fs_support::testing::ScopedObserver scoped(recorder);
  EXPECT_EQ(resolve_client_identity(keychain_, paths_), id);
  EXPECT_TRUE(recorder.events().empty());
}

TEST_F(ClientIdentityTest, KeychainTextIsTrimmedAndTheFileFollows) {
  // The two stores disagree, and the keychain text needs trimming. Trimmed to "abc" it still wins,
  // and both stores end up with the trimmed form.
  keychain_.put(entry_, " abc \n");
  put_file(client_identity_file_text("zzz"));
  EXPECT_EQ(resolve_client_identity(keychain_, paths_), "abc");
  EXPECT_EQ(file_text(), client_identity_file_text("abc"));
  EXPECT_EQ(keychain_.raw(entry_), "abc");  // stored again, every time
  EXPECT_EQ(keychain_.stores(), 1);
}

TEST_F(ClientIdentityTest, LostKeychainItemIsRestoredFromTheFile) {
  put_file(client_identity_file_text("id-from-file"));
  fs_support::testing::RecordingObserver recorder;
  fs_support::testing::ScopedObserver scoped(recorder);
  EXPECT_EQ(resolve_client_identity(keychain_, paths_), "id-from-file");
  EXPECT_EQ(keychain_.raw(entry_), "id-from-file");
  // Canonical already: not rewritten (the only file made is the lock of the first resolve).
  for (const auto& e : recorder.events()) EXPECT_EQ(e.path, client_identity_lock_file(paths_)) << e.path;
}

TEST_F(ClientIdentityTest, OtherSpacingIsRewrittenCanonically) {
  // The id is usable once trimmed, but the bytes are not the canonical text. The file is therefore
  // rewritten, which drops "extra", and it is not moved aside, so no warning appears.
  put_file("{\"machine_id\":\"  same-id \",\"extra\":1}\n");
  EXPECT_EQ(resolve_client_identity(keychain_, paths_), "same-id");
  EXPECT_EQ(file_text(), client_identity_file_text("same-id"));
  EXPECT_TRUE(warnings().empty());
}

TEST_F(ClientIdentityTest, UnusableFilesGiveNoCandidateAndAreKeptAside) {
  // The texts fail at different steps of reading: an id that is not a string, a member given
  // twice, no such member, an id that is blank after trimming, a document that is not an object,
  // and text that is not JSON.
  const char* unusable[] = {
      R"({"machine_id": 42})",
      R"({"machine_id": "a", "machine_id": "b"})",
      R"({"other": "x"})",
      R"({"machine_id": "   "})",
      "[\"machine_id\"]",
      "not json",
  };
  for (const char* text : unusable) {
    // Each text needs its own folder and keychain. With shared ones, the id stored in the first
    // pass would be found in the keychain by the next, and the files set aside would add up.
    TempDir dir;
    AppPaths paths = AppPaths::build(dir / "data", dir / "cache");
    fs::create_directories(paths.data_dir);
    write_plain_file(paths.client_identity_file, text);
    platform::FakeKeychain keychain;
    LogCapture logs;
    const std::string id = resolve_client_identity(keychain, paths);
    EXPECT_TRUE(is_v4_uuid(id)) << text;
    EXPECT_EQ(read_file(paths.client_identity_file), client_identity_file_text(id)) << text;
    int aside = 0;
    for (const auto& e : fs::directory_iterator(paths.data_dir)) {
      if (e.path().filename().string().starts_with("client-identity.json.corrupt-")) {
        ++aside;
        // The damaged file is moved, not rewritten, so its original bytes can still be examined.
        EXPECT_EQ(read_file(e.path()), text);
      }
    }
    EXPECT_EQ(aside, 1) << text;
    EXPECT_EQ(logs.find(obs::Level::Warn, "[identity] unusable client identity file moved to ").size(), 1u) << text;
  }
}

TEST_F(ClientIdentityTest, KeychainWinsOverADifferentFile) {
  keychain_.put(entry_, "from-keychain");
  put_file(client_identity_file_text("from-file"));
  EXPECT_EQ(resolve_client_identity(keychain_, paths_), "from-keychain");
  EXPECT_EQ(file_text(), client_identity_file_text("from-keychain"));
}

TEST_F(ClientIdentityTest, KeychainFailuresAreLoggedAndTheFileStillServes) {
  put_file(client_identity_file_text("file-id"));
  // A failed first look is not repeated under the lock. That is why one load warning is expected
  // below, followed by the one for the store.
  keychain_.fail_loads(platform::KeychainError{"the collection is locked", true});
  keychain_.fail_stores(platform::KeychainError{"no store", false});
  EXPECT_EQ(resolve_client_identity(keychain_, paths_), "file-id");
  auto w = warnings();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0], "failed to load machine id from secure store: the collection is locked");
  EXPECT_EQ(w[1], "failed to store machine id in secure store: no store");
  EXPECT_EQ(file_text(), client_identity_file_text("file-id"));
}

TEST_F(ClientIdentityTest, FileWriteFailureKeepsTheIdForThisRun) {
  TempDir dir;
  // A plain file occupies the data folder's path, so neither the lock nor the identity file can be
  // created.
  write_plain_file(dir / "data", "a file where the data folder should be");
  AppPaths paths = AppPaths::build(dir / "data", dir / "cache");
  const std::string id = resolve_client_identity(keychain_, paths);
  EXPECT_TRUE(is_v4_uuid(id));
  EXPECT_EQ(keychain_.raw(entry_), id);
  auto w = warnings();
  // The missing lock is logged as information and the file could not be read, so nothing is set
  // aside. That leaves the failed write as the one warning.
  ASSERT_EQ(w.size(), 1u);
  EXPECT_THAT(w[0], ::testing::StartsWith("failed to write client identity file: "));
}

TEST_F(ClientIdentityTest, ConvergesWithTheRealFileKeychain) {
  auto store = platform::make_file_keychain(platform::keychain_file_path(paths_.data_dir));
  const std::string id = resolve_client_identity(*store, paths_);
  // The file goes missing: the keychain restores it.
  fs::remove(paths_.client_identity_file);
  // A new store object is opened for each step, so the id has to come from disk and not from
  // anything an earlier object still holds.
  EXPECT_EQ(resolve_client_identity(*platform::make_file_keychain(platform::keychain_file_path(paths_.data_dir)), paths_), id);
  EXPECT_EQ(file_text(), client_identity_file_text(id));
  // The keychain goes missing: the file restores it.
  fs::remove(platform::keychain_file_path(paths_.data_dir));
  EXPECT_EQ(resolve_client_identity(*platform::make_file_keychain(platform::keychain_file_path(paths_.data_dir)), paths_), id);
  // Reads the item through yet another store, which shows that the id was written back to the
  // keychain and not merely answered from the file.
  EXPECT_EQ(*platform::keychain_load(*platform::make_file_keychain(platform::keychain_file_path(paths_.data_dir)),
                                     entry_),
            id);
}

// One of the racing first starts below: resolves the identity of the data folder the parent
// names, with the keychain file store the application uses without a Secret Service, and
// answers the id it got.
TEST(ClientIdentityRace, OneStart) {
  // In an ordinary run of the suite the index or the folder is missing, and the test skips itself.
  const auto index = kz::testing::racing_child_index();
  const char* root = std::getenv("KZ_IDENTITY_RACE_ROOT");
  if (!index || !root) GTEST_SKIP() << "runs only as a child of ClientIdentityRace.FirstStartsAtOnceAllKeepOneId";
  const AppPaths paths = AppPaths::build(fs::path(root) / "data", fs::path(root) / "cache");
  auto keychain = platform::make_file_keychain(platform::keychain_file_path(paths.data_dir));
  // Preparation stays ahead of the gate so that the processes compete in resolving the id and not
  // in starting up.
  kz::testing::wait_at_racing_gate();
  kz::testing::answer_racing_parent(resolve_client_identity(*keychain, paths));
}

// Sixteen processes make the first start on one empty data folder at the same moment: one id
// is made, every process answers it, and it is the id both places keep and every later start
// gives.
TEST(ClientIdentityRace, FirstStartsAtOnceAllKeepOneId) {
  constexpr int kStarts = 16;
  // Only a first start can race over making an id, since later ones find it stored. Each round
  // therefore begins with a new, empty folder.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir root;
    const AppPaths paths = AppPaths::build(root / "data", root / "cache");
    const auto answers = kz::testing::run_racing_children("ClientIdentityRace.OneStart", kStarts,
                                                          {"KZ_IDENTITY_RACE_ROOT=" + root.path().string()});
    // Checked first because a lost answer would not show in the set of ids, and because front()
    // below needs at least one answer.
    ASSERT_EQ(answers.size(), static_cast<size_t>(kStarts));
    const std::set<std::string> ids(answers.begin(), answers.end());
    EXPECT_EQ(ids.size(), 1u) << "the starts answered " << ids.size() << " different ids";
    const std::string kept_file = read_file(paths.client_identity_file);
    auto keychain = platform::make_file_keychain(platform::keychain_file_path(paths.data_dir));
    const auto kept_item = platform::keychain_load(*keychain, client_identity_keychain_entry());
    // Two separate conditions: the load itself succeeded, and it found an item.
    ASSERT_TRUE(kept_item && *kept_item);
    for (const auto& id : answers) {
      EXPECT_TRUE(is_v4_uuid(id)) << id;
      EXPECT_EQ(kept_file, client_identity_file_text(id));
      EXPECT_EQ(**kept_item, id);
    }
    // One more start, now in the parent process, has to find the stored id and not make another.
    EXPECT_EQ(resolve_client_identity(*keychain, paths), answers.front());
  }
}

}  // namespace
}  // namespace kz::app
