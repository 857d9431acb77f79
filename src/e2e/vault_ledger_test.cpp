/*
 * Runs the ledger functions against real keychain backends and checks what they store, list and
 * log. Each case seeds the item with raw JSON through put(), calls the code, then compares the
 * exact stored text or the listed entries. The keychain wrapper gives every instance its own
 * service name and counts writes, which is how the cases show that nothing was written. The last
 * two also build a keyring file, to follow legacy keys out of the ledger or see them stay.
 */
#include "e2e/vault_ledger.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "e2e-core/base64.hpp"
#include "e2e-vault-multi/escrow.hpp"
#include "e2e/sessions_test_support.hpp"
#include "test-support/log_capture.hpp"
#include "util-common/id.hpp"

namespace kz::e2e {
namespace {

using kz::testing::LogCapture;

// Forwards to a real store under a service name of its own (so cases on the shared Secret
// Service never see each other's items) and counts the writes.
class ScopedKeychain final : public platform::Keychain {
 public:
  // The random suffix is fixed for the life of the instance, so what it stores it can load again,
  // while a second instance over the same store starts without an item.
  explicit ScopedKeychain(std::shared_ptr<platform::Keychain> inner)
      : inner_(std::move(inner)), suffix_("." + util::new_uuid_simple()) {}
  platform::KeychainResult<void> store(const platform::KeychainEntry& entry, std::span<const uint8_t> data) override {
    // Counted before forwarding, so a store that fails counts as an attempt too.
    ++stores;
    return inner_->store(scoped(entry), data);
  }
  platform::KeychainResult<std::optional<std::vector<uint8_t>>> load_bytes(const platform::KeychainEntry& entry) override {
    return inner_->load_bytes(scoped(entry));
  }
  std::string_view backend() const override { return inner_->backend(); }
  std::atomic<int> stores{0};

 private:
  platform::KeychainEntry scoped(const platform::KeychainEntry& entry) const {
    return {entry.service + suffix_, entry.account};
  }
  std::shared_ptr<platform::Keychain> inner_;
  std::string suffix_;
};

// Every case runs on the file store and, under the private session bus of its ctest case, on
// the Secret Service.
class VaultLedger : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    test::install_configs();
    std::shared_ptr<platform::Keychain> inner;
    if (GetParam() == "file") {
      inner = platform::make_file_keychain(dir_ / "keychain.json");
    } else {
      // A skip here keeps the test body from running, so no case touches the keychain_ that is
      // still null.
      if (!std::getenv("KZ_EXPECT_SECRET_SERVICE")) {
        GTEST_SKIP() << "runs only under the private session bus of the ctest case e2e_sessions_test_secret_service";
      }
      inner = platform::make_secret_service_keychain();
    }
    keychain_ = std::make_unique<ScopedKeychain>(std::move(inner));
  }

  void put(std::string_view text) {
    ASSERT_TRUE(platform::keychain_store(*keychain_, vault_ledger_keychain_entry(), text));
    // The seeding write is taken out of the count, so later checks of `stores` see only writes
    // made by the code under test.
    keychain_->stores = 0;
  }
  // Gives nullopt both for a missing item and for a failed load, but the failed load also fails
  // the test.
  std::optional<std::string> stored() {
    auto loaded = platform::keychain_load(*keychain_, vault_ledger_keychain_entry());
    EXPECT_TRUE(loaded);
    return loaded ? *loaded : std::nullopt;
  }

  kz::testing::TempDir dir_;
  std::unique_ptr<ScopedKeychain> keychain_;
};

// The name function is needed because gtest allows only letters, digits and underscores in these
// names, and "secret-service" has a hyphen.
INSTANTIATE_TEST_SUITE_P(Backends, VaultLedger, ::testing::Values("file", "secret-service"),
                         [](const auto& info) { return info.param == "file" ? "File" : "SecretService"; });

TEST_P(VaultLedger, StoredLedgersAsTheyRead) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // none: no item at all
    std::vector<LedgerListEntry> listed;
    const char* warning;  // the start of the expected warning, or null
  };
  // The "version 2" row stores b before a and expects a first, since entries are listed in id
  // order; times left out are expected as 0.
  const Case cases[] = {
      {"no item", std::nullopt, {}, nullptr},
      {"version 2", R"({"version":2,"keys":{"b":{"created_at_ms":7,"last_export_at_ms":9},"a":{}}})",
       {{"a", 0, 0, 0}, {"b", 7, 9, 0}}, nullptr},
      {"versions 0 and 1 read alike", R"({"version":0,"keys":{"a":{"scope_changed_at_ms":3}}})", {{"a", 0, 0, 3}},
       nullptr},
      {"unknown members ignored", R"({"version":1,"extra":true,"keys":{"a":{"created_at_ms":5,"color":"red"}}})",
       {{"a", 5, 0, 0}}, nullptr},
      {"newer schema", R"({"version":3,"keys":{"a":{"created_at_ms":5}}})", {},
       "[e2e] vault ledger schema 3 is newer than this build supports (2), ignoring"},
      {"keys missing", R"({"version":2})", {}, "[e2e] vault ledger is corrupt, ignoring: "},
      {"version missing", R"({"keys":{}})", {}, "[e2e] vault ledger is corrupt, ignoring: "},
      {"not JSON", "{\"version\":2,", {}, "[e2e] vault ledger is corrupt, ignoring: "},
      {"a time of the wrong type", R"({"version":2,"keys":{"a":{"created_at_ms":"soon"}}})", {},
       "[e2e] vault ledger is corrupt, ignoring: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new keychain for each row, or a row would find the item that the row before it stored.
    keychain_ = std::make_unique<ScopedKeychain>(GetParam() == "file"
                                                     ? std::shared_ptr<platform::Keychain>(platform::make_file_keychain(
                                                           dir_ / (util::new_uuid_simple() + ".json")))
                                                     : std::shared_ptr<platform::Keychain>(
                                                           platform::make_secret_service_keychain()));
    if (c.stored) put(*c.stored);
    // Capturing starts after the seeding, so only messages from listing are counted.
    LogCapture logs;
    EXPECT_EQ(list_vault_ledger(*keychain_), c.listed);
    const auto warnings = logs.find(obs::Level::Warn, "[e2e] vault ledger");
    if (c.warning) {
      // Must be an assertion that stops the test, because the next line reads the first element.
      ASSERT_EQ(warnings.size(), 1u);
      // Compares only the start, as the text after "ignoring: " is the parser's own message.
      EXPECT_EQ(warnings[0].rfind(c.warning, 0), 0u) << warnings[0];
    } else {
      EXPECT_TRUE(warnings.empty()) << warnings[0];
    }
  }
}

TEST_P(VaultLedger, RememberCreatesRefreshesAndLeavesAnUnchangedEntryUnwritten) {
  remember_vault(*keychain_, "  vault-a ", 100);
  // Compares the whole text, which pins the trimmed id, the member order and the zero times
  // written out.
  EXPECT_EQ(stored(), R"({"version":2,"keys":{"vault-a":{"created_at_ms":100,"last_export_at_ms":0,"scope_changed_at_ms":0}}})");
  EXPECT_EQ(keychain_->stores, 1);

  remember_vault(*keychain_, "vault-a", 0);    // time unknown: the stored one stays, nothing written
  remember_vault(*keychain_, "vault-a", 100);  // the same time: nothing written
  remember_vault(*keychain_, "   ", 5);        // no id: nothing at all
  EXPECT_EQ(keychain_->stores, 1);

  remember_vault(*keychain_, "vault-a", 200);
  remember_vault(*keychain_, "vault-0", 0);
  // Three writes in all: the creation with 100, the change to 200, and vault-0, which is new and
  // therefore written despite its time of 0.
  EXPECT_EQ(keychain_->stores, 3);
  EXPECT_EQ(list_vault_ledger(*keychain_),
            (std::vector<LedgerListEntry>{{"vault-0", 0, 0, 0}, {"vault-a", 200, 0, 0}}));
}

TEST_P(VaultLedger, UpdatesRebuildACorruptLedgerAndNeverOverwriteANewerOne) {
  // Without "keys" the text does not parse, so no stored version is reported and the update may
  // start from an empty ledger.
  put(R"({"version":2})");
  {
    LogCapture logs;
    remember_vault(*keychain_, "vault-a", 1);
    EXPECT_EQ(logs.find(obs::Level::Warn, "[e2e] vault ledger is corrupt, rebuilding: ").size(), 1u);
  }
  EXPECT_EQ(list_vault_ledger(*keychain_), (std::vector<LedgerListEntry>{{"vault-a", 1, 0, 0}}));

  const std::string newer = R"({"version":3,"keys":{"vault-b":{"created_at_ms":5,"tier":"gold"}}})";
  put(newer);
  LogCapture logs;
  remember_vault(*keychain_, "vault-a", 2);
  // This change would find vault-b and answer true, so only the version check, made before the
  // callback runs, can keep the item from being rewritten.
  update_vault_ledger(*keychain_, "forget", [](LedgerPayload& p) { return p.keys.erase("vault-b") > 0; });
  EXPECT_EQ(keychain_->stores, 0);
  // The text must match exactly: parsing drops the unknown "tier", so a rewrite would lose it.
  EXPECT_EQ(stored(), newer);
  EXPECT_EQ(logs.find(obs::Level::Warn, "is newer than this build supports (2), remember skipped").size(), 1u);
  EXPECT_EQ(logs.find(obs::Level::Warn, "is newer than this build supports (2), forget skipped").size(), 1u);
}

TEST_P(VaultLedger, WrittenEntriesOmitAbsentKeyAndLabelAndKeepTheirOrder) {
  LedgerPayload payload;
  payload.version = 1;  // always written as 2
  // Added as z and then a, to show that the output follows the ids and not the order of insertion.
  payload.keys["z"].label = "Trips";
  payload.keys["a"].created_at_ms = 4;
  write_vault_ledger(*keychain_, vault_ledger_keychain_entry(), payload, "test");
  EXPECT_EQ(stored(), R"({"version":2,"keys":{"a":{"created_at_ms":4,"last_export_at_ms":0,"scope_changed_at_ms":0},)"
                      R"("z":{"label":"Trips","created_at_ms":0,"last_export_at_ms":0,"scope_changed_at_ms":0}}})");
}

TEST_P(VaultLedger, LegacyKeysMoveIntoTheKeyringEscrowAndLeaveTheLedger) {
  const auto keyring = dir_ / "e2e" / "keyring.bin";
  test::create_keyring(keyring);
  // The slot is kept for opening the vault's row at the end. The ledger key below is made from the
  // same 0x11, so it belongs to this vault.
  const std::size_t slot = test::add_vault(keyring, "vault-a", 0x11, "pw-a", 100);
  const std::string key = e2e_core::base64_encode(test::key_of(0x11).span());
  // One key that can move and one that cannot: "***" is not Base64, so vault-bad is dropped from
  // the migration before the keyring is touched.
  put(R"({"version":1,"keys":{"vault-a":{"key":")" + key +
      R"(","label":"Home","created_at_ms":100},"vault-bad":{"key":"***","created_at_ms":3}}})");

  LogCapture logs;
  strip_legacy_ledger_keys(*keychain_, keyring);
  EXPECT_TRUE(logs.contains("[e2e] migrated 1 legacy vault key(s) into the keyring escrow"));
  EXPECT_EQ(logs.find(obs::Level::Warn, "[e2e] legacy vault key for vault-bad is not valid base64: ").size(), 1u);

  // The key left the ledger; the bad one stays for a later attempt.
  auto ledger = read_vault_ledger(*keychain_, vault_ledger_keychain_entry());
  ASSERT_TRUE(ledger);
  EXPECT_FALSE(ledger->keys.at("vault-a").key);
  EXPECT_EQ(ledger->keys.at("vault-a").label, "Home");
  // Stripping rewrites the whole item, so this also shows that the entry left behind went through
  // the rewrite with its key intact.
  EXPECT_EQ(ledger->keys.at("vault-bad").key, "***");

  // The vault's own escrow row now holds its record.
  auto k = e2e_vault::read_keyring_file(keyring);
  ASSERT_TRUE(k);
  // The row is opened with a key derived from the vault's own key, so a readable record shows that
  // the escrow was written for this vault.
  auto reader = e2e_vault::derive_escrow_static_key(test::key_of(0x11).span());
  ASSERT_TRUE(reader);
  auto records = e2e_vault::open_escrow_row(*k, slot, *reader);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].vault_id, "vault-a");
  EXPECT_EQ(records[0].label, "Home");
}

TEST_P(VaultLedger, LegacyKeysStayWhileTheKeyringCannotBeWritten) {
  const std::string key = e2e_core::base64_encode(test::key_of(0x11).span());
  // Version 1 without times: any rewrite would turn it into version 2 and add the three times, so
  // equal text means the item was left alone.
  const std::string text = R"({"version":1,"keys":{"vault-a":{"key":")" + key + R"("}}})";
  put(text);
  strip_legacy_ledger_keys(*keychain_, dir_ / "no-keyring" / "keyring.bin");  // no keyring: nothing moves
  EXPECT_EQ(stored(), text);

  // A keyring without the vault's slot: there is no cell for the key, so it stays.
  const auto keyring = dir_ / "e2e" / "keyring.bin";
  test::create_keyring(keyring);
  // The keyring exists now but has no slot for vault-a, so no id counts as escrowed, the change
  // callback answers false and the ledger is not stored.
  strip_legacy_ledger_keys(*keychain_, keyring);
  EXPECT_EQ(stored(), text);
  // Covers both calls above, as the count was last reset by put().
  EXPECT_EQ(keychain_->stores, 0);

  // A keyring that cannot be read: the migration waits for a later start.
  std::filesystem::resize_file(keyring, 100);
  LogCapture logs;
  strip_legacy_ledger_keys(*keychain_, keyring);
  // The file still exists after being cut to 100 bytes, so the early return for a missing keyring
  // does not apply. A failed sync and a failed read-back log the same opening words and return at
  // once, hence exactly one warning whichever of them fails.
  EXPECT_EQ(logs.find(obs::Level::Warn, "[e2e] legacy vault key migration deferred (keyring write failed): ").size(), 1u);
  EXPECT_EQ(stored(), text);
}

}  // namespace
}  // namespace kz::e2e
