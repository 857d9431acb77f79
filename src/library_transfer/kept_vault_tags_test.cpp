// Which vaults' rows an export keeps: the open vault and what it reaches through escrow.
#include <gtest/gtest.h>

#include "e2e/escrow_reach.hpp"
#include "e2e/sessions_test_support.hpp"
#include "library_transfer/transfer_commands.hpp"

namespace kz::library_transfer {
namespace {

namespace test = e2e::test;
using Tags = std::vector<std::vector<uint8_t>>;

// Adds short forms to the shared fixture. A vault's key is made from one fill byte, so the same
// byte given to add_vault, sync, open and tag means the same vault.
class KeptVaultTags : public test::VaultReachTest {
 protected:
  // Each vault is in the ledger before either syncs, so each sync reaches the other's row.
  void sync(const std::string& vault_id, uint8_t key_fill, uint64_t created_at_ms) {
    e2e::sync_vault_escrow(*keychain_, keyring_, vault_id, test::key_of(key_fill).span(), std::nullopt,
                           created_at_ms);
  }
  static std::vector<uint8_t> tag(uint8_t key_fill) { return e2e_core::scope_tag_for_key(test::key_of(key_fill).span()); }
  // The keyring path is a parameter so that a test can pass one that does not exist.
  Tags kept(const std::filesystem::path& keyring) {
    return kept_vault_tags(keychain_.get(), keyring, sessions_, active_);
  }
};

// The vault is in the keyring but is never opened, so being listed there is not enough to keep its
// rows.
TEST_F(KeptVaultTags, NothingWithoutAnOpenVault) {
  test::add_vault(keyring_, "vault-a", 0x11, "pw", 100);
  EXPECT_TRUE(kept(keyring_).empty());
}

// Vault-b is open and reaches vault-a. Vault-c is in the same keyring but is neither remembered
// nor synced, so its tag must be missing. The comparison also fixes the order of the tags: 0x11
// before 0x22, although 0x22 is the open vault.
TEST_F(KeptVaultTags, TheOpenVaultKeepsTheVaultsItsEscrowRowReachesAndNoOther) {
  test::add_vault(keyring_, "vault-a", 0x11, "pw-a", 500);
  test::add_vault(keyring_, "vault-b", 0x22, "pw-b", 500);
  test::add_vault(keyring_, "vault-c", 0x33, "pw-c", 900);  // never escrowed with the others
  e2e::remember_vault(*keychain_, "vault-a", 500);
  e2e::remember_vault(*keychain_, "vault-b", 500);
  sync("vault-a", 0x11, 500);
  sync("vault-b", 0x22, 500);
  open("vault-b", 0x22);
  EXPECT_EQ(kept(keyring_), (Tags{tag(0x11), tag(0x22)}));
}

// The set-up is that of the test above without vault-c, where vault-a is reached. Its absence here
// therefore comes only from the missing keyring file or the null keychain.
TEST_F(KeptVaultTags, AnUnreadableKeyringOrNoKeychainKeepsOnlyTheOpenVault) {
  test::add_vault(keyring_, "vault-a", 0x11, "pw-a", 500);
  test::add_vault(keyring_, "vault-b", 0x22, "pw-b", 500);
  e2e::remember_vault(*keychain_, "vault-a", 500);
  e2e::remember_vault(*keychain_, "vault-b", 500);
  sync("vault-a", 0x11, 500);
  sync("vault-b", 0x22, 500);
  open("vault-b", 0x22);
  EXPECT_EQ(kept(dir_ / "missing" / "keyring.bin"), Tags{tag(0x22)});
  EXPECT_EQ(kept_vault_tags(nullptr, keyring_, sessions_, active_), Tags{tag(0x22)});
}

}  // namespace
}  // namespace kz::library_transfer
