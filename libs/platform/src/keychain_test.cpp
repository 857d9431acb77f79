#include "platform/keychain.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "desktop_module_abi.hpp"
#include "platform/keychain_fake.hpp"
#include "fs-support-testing/files.hpp"
#include "test-support/env.hpp"
#include "test-support/env.hpp"
#include "test-support/log_capture.hpp"
#include "test-support/racing_children.hpp"
#include "test-support/private_modules.hpp"
#include "util-common/id.hpp"

namespace kz::platform {
namespace {

namespace fs = std::filesystem;
using kz::testing::LogCapture;
using kz::testing::ScopedEnv;
using kz::fs_support::testing::read_file;
using kz::testing::TempDir;

// The behaviour every store shares.
void check_store_contract(Keychain& kc, const std::string& service) {
  const KeychainEntry a{service, "primary"};
  const KeychainEntry b{service, "secondary"};

  auto missing = keychain_load(kc, a);
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_FALSE(*missing);

  ASSERT_TRUE(keychain_store(kc, a, "first"));
  ASSERT_TRUE(keychain_store(kc, b, "other"));
  EXPECT_EQ(*keychain_load(kc, a), "first");
  // Storing again under the same entry replaces the data.
  ASSERT_TRUE(keychain_store(kc, a, "second"));
  EXPECT_EQ(*keychain_load(kc, a), "second");
  EXPECT_EQ(*keychain_load(kc, b), "other");

  // Surrounding white space is trimmed on load; the raw bytes are kept.
  ASSERT_TRUE(keychain_store(kc, a, "\n  abc \n"));
  EXPECT_EQ(*keychain_load(kc, a), "abc");
  auto raw = kc.load_bytes(a);
  ASSERT_TRUE(raw && *raw);
  EXPECT_EQ(std::string((*raw)->begin(), (*raw)->end()), "\n  abc \n");

  // Invalid UTF-8 comes back with U+FFFD; an empty item is the empty text.
  ASSERT_TRUE(keychain_store(kc, a, std::string("x\xff", 2)));
  EXPECT_EQ(*keychain_load(kc, a), "x\xef\xbf\xbd");
  ASSERT_TRUE(keychain_store(kc, a, ""));
  auto empty = keychain_load(kc, a);
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ(**empty, "");
}

TEST(FileKeychain, StoresLoadsAndReplaces) {
  TempDir tmp;
  auto kc = make_file_keychain(keychain_file_path(tmp.path() / "data"));
  EXPECT_EQ(kc->backend(), "file");
  check_store_contract(*kc, "com.quorvan.kelmozib.test");
}

TEST(FileKeychain, FileIsPrivateAndSurvivesANewInstance) {
  TempDir tmp;
  const fs::path file = keychain_file_path(tmp.path());
  ASSERT_TRUE(keychain_store(*make_file_keychain(file), {"svc", "acc"}, "secret-value"));
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(*keychain_load(*make_file_keychain(file), {"svc", "acc"}), "secret-value");
  EXPECT_FALSE(*keychain_load(*make_file_keychain(file), {"svc", "other"}));
}

// Storing the value an item already holds leaves the file as it is (the same inode, the same
// bytes); another value, or another item, replaces the file.
TEST(FileKeychain, UnchangedValueIsNotRewritten) {
  TempDir tmp;
  const fs::path file = keychain_file_path(tmp.path());
  auto kc = make_file_keychain(file);
  auto inode = [&] {
    struct stat st{};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return st.st_ino;
  };
  ASSERT_TRUE(keychain_store(*kc, {"svc", "acc"}, "value"));
  const auto first = inode();
  const std::string bytes = read_file(file);
  struct Case {
    const char* name;
    KeychainEntry entry;
    std::string value;
    bool rewritten;
  };
  const Case cases[] = {
      {"same value", {"svc", "acc"}, "value", false},
      {"same value, new instance", {"svc", "acc"}, "value", false},
      {"other value", {"svc", "acc"}, "value2", true},
      {"new item", {"svc", "other"}, "value2", true},
  };
  auto before = first;
  for (const auto& c : cases) {
    auto fresh = std::string_view(c.name).ends_with("new instance") ? make_file_keychain(file) : nullptr;
    Keychain* store = fresh ? fresh.get() : kc.get();
    ASSERT_TRUE(keychain_store(*store, c.entry, c.value)) << c.name;
    EXPECT_EQ(inode() != before, c.rewritten) << c.name;
    if (!c.rewritten) {
      EXPECT_EQ(read_file(file), bytes) << c.name;
    }
    before = inode();
    EXPECT_EQ(*keychain_load(*kc, c.entry), c.value) << c.name;
  }
  EXPECT_EQ(*keychain_load(*kc, {"svc", "acc"}), "value2");
}

TEST(FileKeychain, CorruptFileIsQuarantinedNotSilentlyReplaced) {
  const char* damaged[] = {"{not json", R"({"items":{}})", R"({"items":[{"service":"s"}]})",
                           R"({"items":[],"items":[]})"};
  for (const char* text : damaged) {
    TempDir tmp;
    const fs::path file = keychain_file_path(tmp.path());
    std::ofstream(file) << text;
    LogCapture logs;
    auto kc = make_file_keychain(file);
    auto loaded = keychain_load(*kc, {"svc", "acc"});
    ASSERT_TRUE(loaded) << text;
    EXPECT_FALSE(*loaded);
    EXPECT_EQ(logs.find(obs::Level::Warn, "[keychain] corrupt keychain file").size(), 1u) << text;
    // The damaged bytes are kept aside, and a new store starts a fresh file.
    int aside = 0;
    for (const auto& e : fs::directory_iterator(tmp.path())) {
      if (e.path().filename().string().starts_with("keychain.json.corrupt-")) {
        ++aside;
        EXPECT_EQ(read_file(e.path()), text);
      }
    }
    EXPECT_EQ(aside, 1) << text;
    ASSERT_TRUE(keychain_store(*kc, {"svc", "acc"}, "v"));
    EXPECT_EQ(*keychain_load(*kc, {"svc", "acc"}), "v");
  }
}

TEST(FileKeychain, UnusableFolderIsAnError) {
  TempDir tmp;
  std::ofstream(tmp.path() / "plain-file") << "x";  // a file where the folder should be
  auto r = keychain_store(*make_file_keychain(tmp.path() / "plain-file" / "keychain.json"), {"s", "a"}, "v");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("failed to store item in keychain file: "));
  EXPECT_FALSE(r.error().interaction_failure);
}

// One of the racing writers below: stores an item of its own in the file the parent names.
TEST(FileKeychainRace, OneWriter) {
  const auto index = kz::testing::racing_child_index();
  const char* file = std::getenv("KZ_KEYCHAIN_RACE_FILE");
  if (!index || !file) GTEST_SKIP() << "runs only as a child of FileKeychainRace.WritersAtOnceKeepEveryItem";
  auto kc = make_file_keychain(file);
  kz::testing::wait_at_racing_gate();
  const std::string account = "writer-" + std::to_string(*index);
  auto stored = keychain_store(*kc, {"svc", account}, "value-" + std::to_string(*index));
  kz::testing::answer_racing_parent(stored ? account : "failed: " + stored.error().message);
}

// Processes that store different items in one keychain file at the same moment (the window
// and `invoke`s): every item is kept.
TEST(FileKeychainRace, WritersAtOnceKeepEveryItem) {
  constexpr int kWriters = 12;
  TempDir tmp;
  const fs::path file = keychain_file_path(tmp.path());
  ASSERT_TRUE(keychain_store(*make_file_keychain(file), {"svc", "before"}, "kept"));
  const auto answers =
      kz::testing::run_racing_children("FileKeychainRace.OneWriter", kWriters, {"KZ_KEYCHAIN_RACE_FILE=" + file.string()});
  ASSERT_EQ(answers.size(), static_cast<size_t>(kWriters));
  auto kc = make_file_keychain(file);
  EXPECT_EQ(*keychain_load(*kc, {"svc", "before"}), "kept");
  for (int i = 0; i < kWriters; ++i) {
    const std::string account = "writer-" + std::to_string(i);
    EXPECT_NE(std::find(answers.begin(), answers.end(), account), answers.end()) << account;
    auto loaded = keychain_load(*kc, {"svc", account});
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(*loaded, "value-" + std::to_string(i)) << account << " was lost";
  }
}

TEST(PlatformKeychain, FileStoreWithoutASessionBus) {
  TempDir tmp;
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  ScopedEnv runtime("XDG_RUNTIME_DIR", tmp.path().string());  // no bus socket there
  // Without a bus the desktop module (the Secret Service's side) is never loaded.
  const std::string module_name = desktop_module::module_path().string();
  const bool loaded_before = kz::testing::mapped_files().find(module_name) != std::string::npos;
  EXPECT_FALSE(secret_service_available());
  auto kc = open_platform_keychain(tmp.path());
  EXPECT_EQ(kc->backend(), "file");
  ASSERT_TRUE(keychain_store(*kc, {"s", "a"}, "v"));
  EXPECT_EQ(*keychain_load(*kc, {"s", "a"}), "v");
  EXPECT_TRUE(fs::exists(tmp.path() / "keychain.json"));
  if (!loaded_before) {
    EXPECT_EQ(kz::testing::mapped_files().find(module_name), std::string::npos);
  }
}

TEST(PlatformKeychain, BusWithoutProviderFallsBackToTheFile) {
  TempDir tmp;
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp.path() / "no-such-socket").string());
  EXPECT_FALSE(secret_service_available());
  EXPECT_EQ(open_platform_keychain(tmp.path())->backend(), "file");
}

TEST(FakeKeychain, InjectedFailures) {
  FakeKeychain kc;
  check_store_contract(kc, "svc");
  kc.fail_loads(KeychainError{"locked", true});
  auto r = keychain_load(kc, {"svc", "primary"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().interaction_failure);
  kc.fail_stores(KeychainError{"broken", false});
  EXPECT_FALSE(keychain_store(kc, {"svc", "primary"}, "x"));
}

// The Secret Service path runs only where a provider answers on the session bus (ctest runs
// these cases once more under a private bus with gnome-keyring, see CMakeLists.txt).
class SecretService : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only under the private bus that ctest starts (never against a desktop's real keyring).
    if (!std::getenv("KZ_EXPECT_SECRET_SERVICE")) {
      GTEST_SKIP() << "runs only under the private session bus of the ctest case platform_test_secret_service "
                      "(dbus-run-session with gnome-keyring-daemon)";
    }
    if (!secret_service_available()) FAIL() << "the private Secret Service did not answer";
  }
};

// An open keyring asks nothing; the locked one below does.
TEST_F(SecretService, AnOpenKeyringNeedsNoUnlock) { EXPECT_FALSE(secret_service_needs_unlock()); }

TEST_F(SecretService, StoresLoadsAndReplaces) {
  auto kc = make_secret_service_keychain();
  EXPECT_EQ(kc->backend(), "secret-service");
  check_store_contract(*kc, "com.quorvan.kelmozib.test." + util::new_uuid());
}

TEST_F(SecretService, ChosenByThePlatformKeychain) {
  TempDir tmp;
  auto kc = open_platform_keychain(tmp.path());
  EXPECT_EQ(kc->backend(), "secret-service");
  const KeychainEntry e{"com.quorvan.kelmozib.test." + util::new_uuid(), "primary"};
  ASSERT_TRUE(keychain_store(*kc, e, "id-1"));
  EXPECT_EQ(*keychain_load(*make_secret_service_keychain(), e), "id-1");
  EXPECT_FALSE(fs::exists(keychain_file_path(tmp.path())));
}

TEST_F(SecretService, ItemsOfTheFileStoreMoveIntoTheSecretServiceOnceItAnswers) {
  TempDir tmp;
  const fs::path file = keychain_file_path(tmp.path());
  const std::string service = "com.quorvan.kelmozib.test." + util::new_uuid();
  const KeychainEntry ledger{service, "vault-ledger"};
  const KeychainEntry token{service, "token"};
  const KeychainEntry later{service, "later"};
  auto kc = [&] {
    // No session bus while the application starts: the items go to the file.
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    ScopedEnv runtime("XDG_RUNTIME_DIR", tmp.path().string());
    auto opened = open_platform_keychain(tmp.path());
    EXPECT_EQ(opened->backend(), "file");
    EXPECT_TRUE(keychain_store(*opened, ledger, "ledger-key"));
    EXPECT_TRUE(keychain_store(*opened, token, "token-1"));
    return opened;
  }();
  ASSERT_TRUE(fs::exists(file));
  auto secret = make_secret_service_keychain();
  ASSERT_FALSE(*keychain_load(*secret, ledger));

  // The provider answers now (the same keychain object and a fresh one both find the items).
  EXPECT_EQ(kc->backend(), "secret-service");
  LogCapture logs;
  EXPECT_EQ(*keychain_load(*kc, ledger), "ledger-key");
  EXPECT_EQ(*keychain_load(*secret, ledger), "ledger-key");  // moved into the Secret Service
  EXPECT_EQ(logs.find(obs::Level::Info, "moved from the keychain file into the Secret Service").size(), 1u);
  EXPECT_EQ(read_file(file).find("ledger-key"), std::string::npos);
  EXPECT_NE(read_file(file).find(util::hex_encode(std::string_view("token-1"))), std::string::npos);
  EXPECT_EQ(*keychain_load(*open_platform_keychain(tmp.path()), token), "token-1");
  EXPECT_EQ(*keychain_load(*secret, token), "token-1");
  // The last item gone, the file goes too; a later store never writes it again.
  EXPECT_FALSE(fs::exists(file));
  ASSERT_TRUE(keychain_store(*kc, later, "x"));
  EXPECT_FALSE(fs::exists(file));
  // A second lookup answers from the Secret Service alone.
  EXPECT_EQ(*keychain_load(*kc, ledger), "ledger-key");
}

TEST_F(SecretService, StoringReplacesAnOlderCopyInTheFile) {
  TempDir tmp;
  const KeychainEntry e{"com.quorvan.kelmozib.test." + util::new_uuid(), "primary"};
  const KeychainEntry other{e.service, "other"};
  ASSERT_TRUE(keychain_store(*make_file_keychain(keychain_file_path(tmp.path())), e, "stale"));
  ASSERT_TRUE(keychain_store(*make_file_keychain(keychain_file_path(tmp.path())), other, "kept"));
  auto kc = open_platform_keychain(tmp.path());
  ASSERT_TRUE(keychain_store(*kc, e, "fresh"));
  EXPECT_EQ(*keychain_load(*kc, e), "fresh");
  EXPECT_FALSE(*keychain_load(*make_file_keychain(keychain_file_path(tmp.path())), e));
  EXPECT_EQ(*keychain_load(*make_file_keychain(keychain_file_path(tmp.path())), other), "kept");
}

// Locks the default collection of the private keyring: it cannot be unlocked again without a
// prompt, so this case runs alone (its own ctest case).
class SecretServiceLocked : public SecretService {};

TEST_F(SecretServiceLocked, LockedCollectionIsAnInteractionFailure) {
  auto kc = make_secret_service_keychain();
  const KeychainEntry e{"com.quorvan.kelmozib.test." + util::new_uuid(), "primary"};
  ASSERT_TRUE(keychain_store(*kc, e, "before-lock"));

  GError* error = nullptr;
  ::SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_NE(service, nullptr) << (error ? error->message : "");
  SecretCollection* collection = secret_collection_for_alias_sync(service, "default", SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr) << (error ? error->message : "");
  GList* list = g_list_append(nullptr, collection);
  ASSERT_EQ(secret_service_lock_sync(service, list, nullptr, nullptr, &error), 1) << (error ? error->message : "");
  g_list_free(list);
  g_object_unref(collection);
  g_object_unref(service);

  EXPECT_TRUE(secret_service_needs_unlock());
  auto loaded = keychain_load(*kc, e);
  ASSERT_FALSE(loaded) << "a locked item must not read as missing";
  EXPECT_TRUE(loaded.error().interaction_failure);
  EXPECT_TRUE(loaded.error().message.starts_with("failed to load item from Secret Service: ")) << loaded.error().message;
  auto stored = keychain_store(*kc, e, "after-lock");
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().interaction_failure) << stored.error().message;
  EXPECT_TRUE(stored.error().message.starts_with("failed to store item in Secret Service: "));
  // An entry that was never stored is still simply missing.
  auto missing = keychain_load(*kc, {"com.quorvan.kelmozib.test." + util::new_uuid(), "primary"});
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_FALSE(*missing);
}

// A keyring never made yet (its own ctest case): the first store would ask for a password.
class SecretServiceNew : public SecretService {};

TEST_F(SecretServiceNew, ANewKeyringNeedsUnlock) { EXPECT_TRUE(secret_service_needs_unlock()); }

}  // namespace
}  // namespace kz::platform
