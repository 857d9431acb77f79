/*
 * Exercises the escrow grid from key derivation to synced keyring files. The fixture seals vaults
 * with random keys into chosen slots and turns them into sync entries; the tests then sync, derive
 * a vault's static key from its raw key and look at what its row yields. Other cases cover refused
 * input, replaced vaults, randomised rows and repeated syncs.
 */
#include "e2e-vault-multi/escrow.hpp"

#include <gtest/gtest.h>

#include "e2e-core/base64.hpp"
#include "e2e-core/crypto.hpp"
#include "e2e-vault-multi/slots.hpp"
#include "test_support.hpp"

namespace kz::e2e_vault {
namespace {

using test::kTestIterations;
using test::TempDirTest;

struct TestVault {
  std::string id;
  e2e_core::SecretBytes key;
  std::size_t slot;
};

class EscrowTest : public TempDirTest {
 protected:
  // Seals a vault with its own password into the slot and answers it.
  TestVault add_vault(MultiVaultKeyring& k, const std::string& id, std::size_t slot) {
    TestVault v{id, *e2e_core::random_key_32(), slot};
    VaultPayload p;
    p.vault_id = id;
    p.vault_key_base64 = e2e_core::base64_encode(v.key);
    // The time depends on the slot so that a test can tell records apart: slot 5 gives 1005, which
    // is checked after opening.
    p.created_at_ms = 1000 + slot;
    p.recovery_secret_base64 = e2e_core::base64_encode(*e2e_core::random_key_32());
    EXPECT_TRUE(seal_vault_into_slot(k, slot, "pw-" + id, kTestIterations, p));
    return v;
  }
  static EscrowSyncEntry entry(const TestVault& v, std::vector<std::string> readers) {
    // Leaves every_claimed_slot at its default, so a test that wants it sets the flag on the
    // returned entry.
    return EscrowSyncEntry{new_escrow_record(v.id, v.key, "label " + v.id, 1000 + v.slot), std::move(readers)};
  }
  static std::vector<std::string> ids(const std::vector<EscrowRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.vault_id);
    return out;
  }
};

TEST_F(EscrowTest, StaticKeyIsDerivedFromTheVaultKey) {
  const Bytes key(32, 7);
  auto a = derive_escrow_static_key(key);
  auto b = derive_escrow_static_key(key);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->public_key, b->public_key);
  EXPECT_EQ(a->public_key.size(), 32u);
  // A vault key with other bytes has to lead to another public key.
  EXPECT_NE(a->public_key, escrow_public_key(Bytes(32, 8)).value());
  EXPECT_EQ(derive_escrow_static_key(Bytes(31, 7)).error(), "vault_key length 31 != 32");
}

TEST_F(EscrowTest, OneVaultsKeyOpensTheVaultsEscrowedToIt) {
  auto k = *new_keyring(1);
  const auto a = add_vault(k, "vault-a", 0);
  const auto b = add_vault(k, "vault-b", 5);
  const auto c = add_vault(k, "vault-c", 9);
  // a and b escrow to each other; c escrows only to itself.
  auto changed = sync_escrow_in_keyring(k, {entry(a, {"vault-b"}), entry(b, {"vault-a"}), entry(c, {})});
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_TRUE(*changed);

  auto a_keys = derive_escrow_static_key(a.key);
  auto rows_a = open_escrow_row(k, a.slot, *a_keys);
  // The order follows the columns, slot 0 before slot 5, not the order of the sync entries.
  EXPECT_EQ(ids(rows_a), (std::vector<std::string>{"vault-a", "vault-b"}));
  EXPECT_EQ(rows_a[1].vault_key_base64, e2e_core::base64_encode(b.key));
  EXPECT_EQ(rows_a[1].label, "label vault-b");
  EXPECT_EQ(rows_a[1].created_at_ms, 1005u);
  EXPECT_EQ(ids(open_escrow_row(k, c.slot, *derive_escrow_static_key(c.key))), (std::vector<std::string>{"vault-c"}))
      << "the diagonal cell lets a vault read its own record";
  // Another vault's key opens nothing in row a.
  EXPECT_TRUE(open_escrow_row(k, a.slot, *derive_escrow_static_key(c.key)).empty());
}

// A record for every claimed slot reaches each other vault of the keyring, named or not, and
// leaves the rows of free slots as they were.
TEST_F(EscrowTest, ARecordForEveryClaimedSlotReachesEveryOtherVault) {
  auto k = *new_keyring(1);
  const auto a = add_vault(k, "vault-a", 0);
  const auto b = add_vault(k, "vault-b", 4);
  const auto c = add_vault(k, "vault-c", 11);
  // Copies row r of the grid, whether its slot is free or not; 16 is the number of slots.
  const auto free_row = [&](std::size_t r) {
    std::vector<Bytes> row;
    for (std::size_t col = 0; col < 16; ++col) row.push_back(k.escrow_cells[r * 16 + col]);
    return row;
  };
  const auto row_7 = free_row(7);
  auto everyone = entry(c, {});
  everyone.every_claimed_slot = true;
  // Only vault-c is in the list, so this sync publishes no public key for a and b. Their rows can
  // be sealed only if add_vault already left their keys in the keyring.
  auto changed = sync_escrow_in_keyring(k, {everyone});
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_TRUE(*changed);
  for (const auto* v : {&a, &b, &c}) {
    EXPECT_EQ(ids(open_escrow_row(k, v->slot, *derive_escrow_static_key(v->key))), std::vector<std::string>{"vault-c"})
        << v->id;
  }
  EXPECT_EQ(free_row(7), row_7) << "a free slot's row is not written";
  // Without the flag only the named readers and the vault itself.
  auto named = entry(a, {"vault-b"});
  ASSERT_TRUE(sync_escrow_in_keyring(k, {named}));
  EXPECT_EQ(ids(open_escrow_row(k, c.slot, *derive_escrow_static_key(c.key))), std::vector<std::string>{"vault-c"});
  // The vault-c cell from the first sync is still there, since a later sync writes only the cells
  // of its own entries. Columns 0 and 11 give the order.
  EXPECT_EQ(ids(open_escrow_row(k, b.slot, *derive_escrow_static_key(b.key))),
            (std::vector<std::string>{"vault-a", "vault-c"}));
}

TEST_F(EscrowTest, SyncIsDeterministicAndLeavesAnUnchangedFileAlone) {
  const auto path = keyring_path();
  // Declared outside the callback because the entries below need the random keys made inside it.
  TestVault a, b;
  ASSERT_TRUE(modify_keyring(path, MissingKeyring::Create, [&](MultiVaultKeyring& k) -> Result<bool> {
    a = add_vault(k, "vault-a", 1);
    b = add_vault(k, "vault-b", 2);
    return true;
  }));
  const std::vector<EscrowSyncEntry> entries{entry(a, {"vault-b"}), entry(b, {"vault-a"})};
  auto first = sync_keyring_escrow(path, entries);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(*first);
  const auto before = read_keyring_file(path);
  auto second = sync_keyring_escrow(path, entries);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second) << "sealing the same record again gives the same cell";
  // Compares the whole file, so a rewrite with different bytes would show even where the result
  // says unchanged.
  EXPECT_EQ(*read_keyring_file(path), *before);

  EXPECT_FALSE(*sync_keyring_escrow(path, {})) << "an empty list reads nothing";
  // The 7 is only a field of the struct: the vault was never sealed into the keyring, so looking
  // it up by id finds no slot.
  TestVault stranger{"no-slot", *e2e_core::random_key_32(), 7};
  EXPECT_FALSE(*sync_keyring_escrow(path, {entry(stranger, {"vault-a"})})) << "a vault without a slot is skipped";
  EXPECT_TRUE(sync_keyring_escrow(path.parent_path() / "missing.bin", entries).error().starts_with("read keyring: "));
}

TEST_F(EscrowTest, SyncRefusesAnUndecodableKey) {
  auto k = *new_keyring(1);
  const auto a = add_vault(k, "vault-a", 0);
  auto bad = entry(a, {});
  // The vault has a slot, so its entry is not skipped and the key really gets decoded. The error
  // comes from the first pass, before a cell is sealed.
  bad.record.vault_key_base64 = "short";
  auto r = sync_escrow_in_keyring(k, {bad});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("vault_key base64: ")) << r.error();
}

TEST_F(EscrowTest, RandomisedRowAndColumnChangeEverywhere) {
  auto k = *new_keyring(1);
  const auto before = k.escrow_cells;
  ASSERT_TRUE(randomize_escrow_row(k, 3));
  for (std::size_t j = 0; j < 16; ++j) {
    EXPECT_NE(k.escrow_cells[3 * 16 + j], before[3 * 16 + j]);
    EXPECT_NE(k.escrow_cells[j * 16 + 3], before[j * 16 + 3]);
    if (j != 3) {
      // Column 4 stands for the untouched cells. Its cell in row 3 is left out because randomising
      // the row replaces it.
      EXPECT_EQ(k.escrow_cells[j * 16 + 4], before[j * 16 + 4]) << "cells outside row and column 3 stay";
    }
  }
}

TEST_F(EscrowTest, RecordOfAReplacedVaultIsNeverYielded) {
  auto k = *new_keyring(1);
  const auto a = add_vault(k, "vault-a", 0);
  const auto b = add_vault(k, "vault-b", 1);
  ASSERT_TRUE(sync_escrow_in_keyring(k, {entry(b, {"vault-a"})}));
  auto a_keys = *derive_escrow_static_key(a.key);
  // Shows that the cell opens before the owner changes, so the empty result later is due to the
  // change and not to a cell that never worked.
  EXPECT_EQ(ids(open_escrow_row(k, 0, a_keys)), (std::vector<std::string>{"vault-b"}));
  // Slot 1 changes owner without its escrow being randomised: the old cell stays but is not
  // yielded, because slot 1's identity is no longer vault-b's.
  auto cells = k.escrow_cells;
  add_vault(k, "vault-c", 1);
  // Puts the old cells back whatever sealing vault-c did to them, so only the slot's identity can
  // keep the record out.
  k.escrow_cells = cells;
  EXPECT_TRUE(open_escrow_row(k, 0, a_keys).empty());
}

TEST_F(EscrowTest, BackfillOnlyTouchesClaimedSlots) {
  auto k = *new_keyring(1);
  const Bytes key(32, 3);
  EXPECT_FALSE(*backfill_escrow_public_key(k, 4, key)) << "unclaimed";
  // Claims the slot without sealing a vault, so the public key checked below can come only from
  // the backfill.
  claim_slot(k, 4);
  EXPECT_TRUE(*backfill_escrow_public_key(k, 4, key));
  EXPECT_EQ(k.escrow_public_keys[4], *escrow_public_key(key));
  // The stored key already matches, so the second call reports no change.
  EXPECT_FALSE(*backfill_escrow_public_key(k, 4, key));
}

TEST_F(EscrowTest, CellsAreFixedSizeAndRefuseOversizedRecords) {
  auto reader = *derive_escrow_static_key(Bytes(32, 9));
  auto record = new_escrow_record("v", Bytes(32, 1), std::nullopt, 5);
  auto cell = seal_escrow_cell(record, reader.public_key);
  ASSERT_TRUE(cell) << cell.error();
  // 32 bytes of ephemeral key, 12 of nonce, 512 of plaintext and 16 of tag.
  EXPECT_EQ(cell->size(), 572u);
  EXPECT_EQ(*seal_escrow_cell(record, reader.public_key), *cell);
  // The label alone is longer than the 512-byte plaintext buffer, so the size check has to refuse
  // the record.
  record.label = std::string(600, 'x');
  auto big = seal_escrow_cell(record, reader.public_key);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().starts_with("escrow record exceeds cell capacity: ")) << big.error();
  // The all-zero public key is a low-order point: the shared secret would be zero.
  auto zero = seal_escrow_cell(new_escrow_record("v", Bytes(32, 1), std::nullopt, 5), Bytes(32, 0));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), "escrow reader key is degenerate");
}

}  // namespace
}  // namespace kz::e2e_vault
