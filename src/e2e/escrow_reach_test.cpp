/*
 * Checks which vaults can be reached from the one open vault session through a keyring file, and
 * when a set of backups counts as current. The fixture tests share a keyring, a keychain, a
 * session store and the active session: a test adds slots, opens a vault, then collects the reach.
 * Escrow rows have to be synced before the open vault can reach a sibling.
 */
#include "e2e/escrow_reach.hpp"

#include <gtest/gtest.h>

#include "e2e/sessions_test_support.hpp"
#include "test-support/log_capture.hpp"

namespace kz::e2e {
namespace {

class EscrowReachTest : public test::VaultReachTest {
 protected:
  // Reads the keyring file anew on each call, so slots and rows a test has just written are seen.
  // The file must be readable by then, because the result is dereferenced right after the check.
  std::optional<EscrowReach> reach() {
    auto k = e2e_vault::read_keyring_file(keyring_);
    EXPECT_TRUE(k);
    return collect_escrow_reachable_vaults(*keychain_, *k, sessions_, active_);
  }
  // Keeps the order of the reach, so comparing the ids checks the sorting too.
  static std::vector<std::string> ids(const EscrowReach& reach) {
    std::vector<std::string> out;
    for (const auto& v : reach.vaults) out.push_back(v.vault_id);
    return out;
  }
};

TEST_F(EscrowReachTest, AbsentWithoutAnOpenVaultOrWithoutItsSlot) {
  test::add_vault(keyring_, "vault-a", 0x11, "pw", 100);
  EXPECT_FALSE(reach());  // nothing active
  active_.set("gone");
  EXPECT_FALSE(reach());  // an id the store does not hold
  open("vault-elsewhere", 0x22);
  EXPECT_FALSE(reach());  // the open vault has no slot here
  // Vault and key match the slot added above, which leaves the expiry as the reason for the empty
  // answer.
  auto expired = sessions_.open_session("vault-a", 1, 0, test::key_of(0x11));
  ASSERT_TRUE(expired);
  active_.set(expired->id);
  EXPECT_FALSE(reach());  // expired
}

TEST_F(EscrowReachTest, TheOpenVaultAloneCoversAOneSlotKeyring) {
  test::add_vault(keyring_, "vault-a", 0x11, "pw", 100);
  open("vault-a", 0x11);
  auto r = reach();
  ASSERT_TRUE(r);
  EXPECT_EQ(ids(*r), std::vector<std::string>{"vault-a"});
  EXPECT_TRUE(r->covers_keyring);
  EXPECT_EQ(r->vaults[0].vault_key.size(), 32u);
}

TEST_F(EscrowReachTest, VaultsNeverSyncedWithTheOpenOneStayOutOfReach) {
  test::add_vault(keyring_, "vault-a", 0x11, "pw-a", 100);
  test::add_vault(keyring_, "vault-b", 0x22, "pw-b", 200);
  open("vault-b", 0x22);
  auto r = reach();
  ASSERT_TRUE(r);
  EXPECT_EQ(ids(*r), std::vector<std::string>{"vault-b"});
  EXPECT_FALSE(r->covers_keyring);
}

TEST_F(EscrowReachTest, SiblingsReachEachOtherInCreationThenIdOrderWithLedgerTimes) {
  // Both vaults are created at 500 and vault-b is added first, so vault-a can come first only
  // through the tie-break on the id.
  test::add_vault(keyring_, "vault-b", 0x22, "pw-b", 500);
  test::add_vault(keyring_, "vault-a", 0x11, "pw-a", 500);
  remember_vault(*keychain_, "vault-a", 500);
  remember_vault(*keychain_, "vault-b", 500);
  update_vault_ledger(*keychain_, "test", [](LedgerPayload& p) {
    p.keys["vault-a"].last_export_at_ms = 900;
    p.keys["vault-b"].scope_changed_at_ms = 700;
    return true;
  });
  // Each sync writes its vault into the rows of the vaults created at the same instant.
  sync_vault_escrow(*keychain_, keyring_, "vault-a", test::key_of(0x11).span(), std::string("A"), 500);
  sync_vault_escrow(*keychain_, keyring_, "vault-b", test::key_of(0x22).span(), std::nullopt, 500);

  // The session gets vault-b's key alone, so vault-a's key checked below has to come out of its
  // escrow.
  open("vault-b", 0x22);
  auto r = reach();
  ASSERT_TRUE(r);
  EXPECT_EQ(ids(*r), (std::vector<std::string>{"vault-a", "vault-b"}));
  EXPECT_TRUE(r->covers_keyring);
  EXPECT_EQ(r->vaults[0].label, "A");
  EXPECT_EQ(r->vaults[0].last_export_at_ms, 900u);
  EXPECT_EQ(r->vaults[1].scope_changed_at_ms, 700u);
  EXPECT_TRUE(std::equal(r->vaults[0].vault_key.span().begin(), r->vaults[0].vault_key.span().end(),
                         test::key_of(0x11).span().begin()));
  EXPECT_FALSE(all_backups_current(r->vaults));  // vault-b was never exported
}

TEST(AllBackupsCurrent, Table) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> times;  // (last export, scope changed)
    bool current;
  };
  // Equal times count as current (5 and 5), yet 0 and 0 do not, because an export time of zero
  // means never exported.
  const Case cases[] = {
      {"empty list", {}, true},
      {"exported after the change", {{10, 5}, {7, 0}}, true},
      {"exported at the change", {{5, 5}}, true},
      {"never exported", {{10, 0}, {0, 0}}, false},
      {"changed after the export", {{10, 11}}, false},
  };
  for (const auto& c : cases) {
    std::vector<ReachableVault> vaults;
    for (const auto& [exported, changed] : c.times) {
      ReachableVault v;
      v.last_export_at_ms = exported;
      v.scope_changed_at_ms = changed;
      vaults.push_back(std::move(v));
    }
    EXPECT_EQ(all_backups_current(vaults), c.current) << c.name;
  }
}

TEST_F(EscrowReachTest, ASyncThatCannotWriteTheKeyringOnlyWarnsAndStillRemembersTheVault) {
  std::filesystem::resize_file(keyring_, 10);
  kz::testing::LogCapture logs;
  sync_vault_escrow(*keychain_, keyring_, "vault-a", test::key_of(0x11).span(), std::nullopt, 42);
  EXPECT_EQ(logs.find(obs::Level::Warn, "[e2e] escrow sync after unlock failed (non-fatal): ").size(), 1u);
  // Nothing here called remember_vault, so the entry with creation time 42 comes from the sync
  // itself.
  EXPECT_EQ(list_vault_ledger(*keychain_), (std::vector<LedgerListEntry>{{"vault-a", 42, 0, 0}}));
}

}  // namespace
}  // namespace kz::e2e
