/*
 * Exercises password-based opening of vaults held in the sixteen slots of a keyring file, from the
 * first unlock through promotion, password change and release. Some tests work on an in-memory
 * keyring and pass the key-derivation suite themselves; the others go through a file path, where
 * each operation loads the keyring, and then read the file back to see what was saved. A password
 * that opens a slot is a hit, otherwise a new vault is made, which is either saved at once or held
 * in an ephemeral store until promoted. The claimed bitmap, one bit per slot, is the state most
 * tests watch, together with the slot contents.
 */
#include "e2e-vault-multi/workspace.hpp"

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "e2e-core/base64.hpp"
#include "e2e-core/crypto.hpp"
#include "e2e-vault-multi/escrow.hpp"
#include "test_support.hpp"

namespace kz::e2e_vault {
namespace {

using test::kTestIterations;
using test::kTestSuiteId;
using test::TempDirTest;

// Compared in full with the error of both the in-memory promotion and the open that persists, so
// both paths have to report a full keyring in the same words.
constexpr const char* kFull = "keyring is full; cannot persist this vault. Close some vaults or rotate.";

// Keys are random on each call, so two payloads with the same id still hold different vault keys.
// A test that compares keys later has to keep the payload it sealed.
VaultPayload workspace_payload(const std::string& id, uint64_t created_at_ms, std::optional<std::string> label = std::nullopt) {
  VaultPayload p;
  p.vault_id = id;
  p.vault_key_base64 = e2e_core::base64_encode(*e2e_core::random_key_32());
  p.created_at_ms = created_at_ms;
  p.label = std::move(label);
  p.recovery_secret_base64 = e2e_core::base64_encode(*e2e_core::random_key_32());
  return p;
}

// Shows whether the keyring was rewritten: a save that puts a new file in place of the old one
// gives the path another inode, while an untouched file keeps its own.
ino_t inode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

class WorkspaceTest : public TempDirTest {};

TEST_F(WorkspaceTest, HitChoosesTheNewestVaultThenTheHigherSlot) {
  auto k = *new_keyring(1);
  // The iteration count has to equal the one given to the seals below. With another count the same
  // password derives a different key and the slots would not open.
  const KdfSuite fast{1, "PBKDF2-HMAC-SHA256", kTestIterations, 32};
  ASSERT_TRUE(seal_vault_into_slot(k, 4, "shared", kTestIterations, workspace_payload("four", 100)));
  ASSERT_TRUE(seal_vault_into_slot(k, 9, "shared", kTestIterations, workspace_payload("nine", 200, "Nine")));
  auto hit = unlock_workspace(k, "shared", fast);
  ASSERT_TRUE(hit) << hit.error();
  EXPECT_FALSE(hit->is_new);
  EXPECT_EQ(hit->slot, 9u);
  EXPECT_EQ(hit->vault_id, "nine");
  EXPECT_EQ(hit->label, "Nine");
  EXPECT_EQ(hit->created_at_ms, 200u);
  EXPECT_EQ(hit->vault_key.size(), 32u);
  // The count includes the chosen vault: slots 4 and 9 both open, giving 2, while older_vault_ids
  // lists just the one that was passed over. More than one match is what makes it a collision.
  EXPECT_EQ(hit->matched_count, 2u);
  EXPECT_TRUE(hit->is_collision);
  EXPECT_EQ(hit->older_vault_ids, (std::vector<std::string>{"four"}));
  // A hit needs no password afterwards because the vault is already sealed. A miss keeps it, since
  // a later promotion has to seal with it.
  EXPECT_TRUE(hit->password.empty());
  EXPECT_EQ(hit->protocol_version, 1u);

  // Equal creation times: the higher slot index wins.
  ASSERT_TRUE(seal_vault_into_slot(k, 9, "shared", kTestIterations, workspace_payload("nine", 100)));
  // Slot 9 was resealed with time 100, equal to slot 4, so the time no longer decides and 9 wins
  // over 4.
  hit = unlock_workspace(k, "shared", fast);
  EXPECT_EQ(hit->slot, 9u);
  EXPECT_EQ(hit->older_vault_ids, (std::vector<std::string>{"four"}));
}

TEST_F(WorkspaceTest, MissMakesANewVaultButNeverForABlankPassword) {
  auto k = *new_keyring(1);
  const KdfSuite fast{1, "PBKDF2-HMAC-SHA256", kTestIterations, 32};
  auto miss = unlock_workspace(k, "fresh password", fast);
  ASSERT_TRUE(miss);
  EXPECT_TRUE(miss->is_new);
  EXPECT_FALSE(miss->slot);
  EXPECT_EQ(miss->vault_id.size(), 36u);
  // In the 36-character form the version digit follows 8 hex digits, a hyphen, 4 more and a second
  // hyphen: 8 + 1 + 4 + 1 = 14.
  EXPECT_EQ(miss->vault_id[14], '4') << "a UUID version 4";
  EXPECT_EQ(miss->vault_key.size(), 32u);
  EXPECT_EQ(miss->recovery_secret.size(), 32u);
  EXPECT_EQ(std::string(miss->password.span().begin(), miss->password.span().end()), "fresh password");
  // A miss reports 1 although no slot opened, so this field alone can't tell a hit from a miss;
  // is_new does.
  EXPECT_EQ(miss->matched_count, 1u);
  EXPECT_FALSE(miss->is_collision);
  EXPECT_GT(miss->created_at_ms, 0u);
  // Whitespace alone counts as blank too. The check has to come before the miss path, or each of
  // these would produce a new vault.
  for (const char* blank : {"", "   ", "\t\n"}) {
    auto r = unlock_workspace(k, blank, fast);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "password is required");
  }
}

// The production suite (600000 iterations) on a keyring created by the open itself.
TEST_F(WorkspaceTest, OpenOnAMissingKeyringCreatesItAndClaimsNothing) {
  const auto path = keyring_path();
  auto miss = open_workspace(path, "nothing opens");
  ASSERT_TRUE(miss) << miss.error();
  EXPECT_TRUE(miss->is_new);
  auto k = read_keyring_file(path);
  ASSERT_TRUE(k);
  // Opening creates the file but leaves the new vault in memory, so no bit is set.
  EXPECT_EQ(k->claimed_bitmap, 0);
  // Pins the exact size of the encoded file, which is reached even with no slot claimed. A change
  // to the format's layout has to update this number.
  EXPECT_EQ(std::filesystem::file_size(path), 156416u);
}

TEST_F(WorkspaceTest, NewVaultIsPersistedAtOnceAndOpensAgain) {
  const auto path = keyring_path();
  create_test_keyring();
  auto created = open_and_persist_workspace(path, "my vault");
  ASSERT_TRUE(created) << created.error();
  EXPECT_TRUE(created->is_new);
  EXPECT_EQ(created->slot, 0u);
  // Unlike a plain open that misses, this call has already sealed the vault, so the password is
  // not handed back.
  EXPECT_TRUE(created->password.empty());
  auto k = read_keyring_file(path);
  EXPECT_EQ(k->claimed_bitmap, 0x0001);
  EXPECT_EQ(k->slot_identities[0], slot_identity_for_vault(created->vault_id));
  EXPECT_EQ(k->escrow_public_keys[0], *escrow_public_key(created->vault_key));
  // Opening with the test count shows that the new vault was sealed with the suite the keyring
  // names, not with the production count.
  auto opened = open_slot(k->slots[0], "my vault", kTestIterations);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->recovery_generation, 1u);
  EXPECT_EQ(opened->minimum_unrevoked_recovery_generation, 1u);
  EXPECT_FALSE(opened->label);

  // Taken after the first open has written identity and escrow key, so the second open finds
  // nothing to repair.
  const ino_t before = inode_of(path);
  auto again = open_and_persist_workspace(path, "my vault");
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->is_new);
  EXPECT_EQ(again->vault_id, created->vault_id);
  EXPECT_EQ(again->vault_key.span().size(), 32u);
  EXPECT_TRUE(std::equal(again->vault_key.span().begin(), again->vault_key.span().end(),
                         created->vault_key.span().begin()));
  EXPECT_EQ(inode_of(path), before) << "a hit on a repaired slot does not rewrite the keyring";

  auto blank = open_and_persist_workspace(path, "");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "password is required");
  EXPECT_EQ(read_keyring_file(path)->claimed_bitmap, 0x0001);
}

TEST_F(WorkspaceTest, TwoOpensOfTheSameNewPasswordMakeOneVault) {
  create_test_keyring();
  const auto path = keyring_path();
  // Sized before the threads start and never resized, so each thread can write its own element
  // without a lock.
  std::vector<std::optional<WorkspaceUnlock>> results(4);
  {
    // The jthreads join when this inner scope ends, so the results are complete before the loop
    // below reads them.
    std::vector<std::jthread> openers;
    for (std::size_t i = 0; i < results.size(); ++i) {
      // The index is captured by value because the loop changes it while earlier threads may still
      // be running.
      openers.emplace_back([&, i] {
        auto r = open_and_persist_workspace(path, "same new password");
        if (r) results[i] = std::move(*r);
      });
    }
  }
  int created = 0;
  for (const auto& r : results) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->vault_id, results[0]->vault_id);
    created += r->is_new ? 1 : 0;
  }
  // One opener makes the vault and the other three must find it. If the lookup and the save were
  // separate changes, two openers could both miss and claim two slots.
  EXPECT_EQ(created, 1);
  EXPECT_EQ(read_keyring_file(path)->claimed_bitmap, 0x0001);
}

TEST_F(WorkspaceTest, AKeyringChangeCannotNestInAnother) {
  create_test_keyring();
  // The callback runs while the outer change is in progress, so the release inside it is refused
  // with an error instead of waiting for its own thread. Passing that error on makes the outer
  // change fail as well.
  auto outer = modify_keyring(keyring_path(), MissingKeyring::Fail, [&](MultiVaultKeyring&) -> Result<bool> {
    auto inner = release_vault_slot(keyring_path(), "any");
    EXPECT_FALSE(inner);
    return std::unexpected(inner.error());
  });
  ASSERT_FALSE(outer);
  EXPECT_EQ(outer.error(), "keyring change already in progress on this thread");
}

TEST_F(WorkspaceTest, FullKeyringKeepsNothingOfTheNewVault) {
  const auto path = keyring_path();
  create_test_keyring();
  // The sixteen vaults use a different password from the open below, so that open misses every
  // slot and needs a free one that does not exist.
  ASSERT_TRUE(modify_keyring(path, MissingKeyring::Create, [](MultiVaultKeyring& k) -> Result<bool> {
    for (std::size_t i = 0; i < 16; ++i) {
      if (auto r = seal_vault_into_slot(k, i, "other", kTestIterations, workspace_payload("v" + std::to_string(i), 1)); !r) {
        return std::unexpected(r.error());
      }
    }
    return true;
  }));
  const auto before = *read_keyring_file(path);
  auto r = open_and_persist_workspace(path, "brand new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kFull);
  // Compares the whole keyring, not just the bitmap, so a partly written slot, identity or escrow
  // key would show.
  EXPECT_EQ(*read_keyring_file(path), before);
}

TEST_F(WorkspaceTest, PromoteUsesTheFirstFreeSlot) {
  auto k = *new_keyring(1);
  const KdfSuite fast{1, "PBKDF2-HMAC-SHA256", kTestIterations, 32};
  const Bytes key(32, 1), secret(32, 2);
  // Only the bits are set and no slot is sealed: a claimed bit is enough to make a slot
  // unavailable.
  k.claimed_bitmap = 0xFFFF;
  auto full = promote_workspace(k, "v", key, secret, 5, std::nullopt, "pw", fast);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), kFull);
  // With just bit 0 set, slot 1 is the lowest free one.
  k.claimed_bitmap = 0x0001;
  auto slot = promote_workspace(k, "v", key, secret, 5, "Label", "pw", fast);
  ASSERT_TRUE(slot) << slot.error();
  EXPECT_EQ(*slot, 1u);
  auto p = open_slot(k.slots[1], "pw", kTestIterations);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->label, "Label");
  EXPECT_EQ(p->created_at_ms, 5u);
  EXPECT_EQ(p->vault_key_base64, e2e_core::base64_encode(key));
  EXPECT_EQ(p->recovery_secret_base64, e2e_core::base64_encode(secret));
}

TEST_F(WorkspaceTest, EphemeralVaultIsLabelledThenPromoted) {
  const auto path = keyring_path();
  create_test_keyring();
  auto miss = open_workspace(path, "later");
  ASSERT_TRUE(miss && miss->is_new);
  // Copied before the unlock result is moved into the store, for the comparison at the end.
  const std::string vault_id = miss->vault_id;
  EphemeralStore store;
  store.insert("session-1", ephemeral_vault_from(std::move(*miss)));
  EXPECT_TRUE(has_ephemeral_vault(store, "session-1"));
  EXPECT_TRUE(store.set_label("session-1", "Holidays"));
  EXPECT_FALSE(store.set_label("session-2", "x"));
  EXPECT_EQ(read_keyring_file(path)->claimed_bitmap, 0) << "nothing is saved before the promotion";

  auto vault = get_ephemeral_vault(store, "session-1");
  ASSERT_TRUE(vault);
  auto slot = promote_ephemeral_vault(path, *vault);
  ASSERT_TRUE(slot) << slot.error();
  EXPECT_EQ(*slot, 0u);
  // Promotion is given the path and the vault but not the store, so the entry stays until it is
  // removed here.
  ASSERT_TRUE(remove_ephemeral_vault(store, "session-1"));
  EXPECT_FALSE(has_ephemeral_vault(store, "session-1"));
  auto p = open_slot(read_keyring_file(path)->slots[0], "later", kTestIterations);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->vault_id, vault_id);
  EXPECT_EQ(p->label, "Holidays");
}

TEST_F(WorkspaceTest, CloseRemovesTheEphemeralEntryAndTheSession) {
  e2e_core::SessionStore sessions;
  EphemeralStore store;
  store.insert("stray", EphemeralVault{});
  // The result tells whether a session was closed. With none it is false, yet the ephemeral entry
  // still goes.
  EXPECT_FALSE(close_workspace(sessions, store, "stray"));
  EXPECT_FALSE(has_ephemeral_vault(store, "stray"));
  auto session = sessions.open_session("v", 1, 1800, e2e_core::SecretBytes(32));
  ASSERT_TRUE(session);
  // The entry is stored under the session's own id, which is how one close call reaches both.
  store.insert(session->id, EphemeralVault{});
  EXPECT_TRUE(close_workspace(sessions, store, session->id));
  EXPECT_FALSE(has_ephemeral_vault(store, session->id));
  EXPECT_FALSE(sessions.get_session(session->id));
}

TEST_F(WorkspaceTest, OpeningAVaultFromAVersion2KeyringRepairsItsSlotOnce) {
  const auto path = keyring_path();
  auto k = *new_keyring(kTestSuiteId);
  const VaultPayload p = workspace_payload("old-vault", 50);
  ASSERT_TRUE(seal_vault_into_slot(k, 3, "legacy", kTestIterations, p));
  // Write it as version 2: the 16-byte header and the slots only.
  const Bytes v5 = *encode_keyring(k);
  // 16 + 16 * 572 = 9168 bytes.
  Bytes v2(16 + 16 * 572);
  std::copy_n(v5.begin(), 16, v2.begin());
  // The version is the byte at offset 4 of the header.
  v2[4] = 2;
  // Slots start at offset 64 in the current format and at 16 in version 2, so the block moves down
  // by 48 bytes and its contents stay the same.
  std::copy_n(v5.begin() + 64, 16 * 572, v2.begin() + 16);
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // the open below reads it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(v2.data()), static_cast<std::streamsize>(v2.size()));

  auto hit = open_workspace(path, "legacy");
  ASSERT_TRUE(hit) << hit.error();
  EXPECT_EQ(hit->vault_id, "old-vault");
  EXPECT_EQ(*read_keyring_version(path), 5u);
  auto repaired = *read_keyring_file(path);
  EXPECT_EQ(repaired.slot_identities[3], slot_identity_for_vault("old-vault"));
  // The escrow public key derives from the vault key, which is known only once the password has
  // opened the slot. That is why the repair happens on a hit and not when the file is loaded.
  EXPECT_EQ(repaired.escrow_public_keys[3], *escrow_public_key(*decode_vault_key(p.vault_key_base64)));
  EXPECT_EQ(find_slot_for_vault(repaired, "old-vault"), 3u);

  const ino_t before = inode_of(path);
  ASSERT_TRUE(open_workspace(path, "legacy"));
  EXPECT_EQ(inode_of(path), before) << "nothing left to repair";
}

// Seals a vault of the password into the slot of keyring.bin and clears the slot's bit, as a
// lost bitmap would leave it.
void seal_unclaimed(const std::filesystem::path& path, std::size_t slot, const std::string& password,
                    const VaultPayload& p) {
  ASSERT_TRUE(modify_keyring(path, MissingKeyring::Create, [&](MultiVaultKeyring& k) -> Result<bool> {
    EXPECT_TRUE(seal_vault_into_slot(k, slot, password, kTestIterations, p));
    // For slot 3 the mask is ~0x0008, which drops that bit and keeps the others. The cast is
    // needed because the arithmetic is done in unsigned int.
    k.claimed_bitmap = static_cast<uint16_t>(k.claimed_bitmap & ~(1U << slot));
    return true;
  }));
}

// The vault of a slot whose bit is clear opens (and is claimed again in the same change)
// instead of being overwritten by a new vault of the same password.
TEST_F(WorkspaceTest, AnUnclaimedSlotThePasswordOpensIsAHitAndIsClaimedAgain) {
  const auto path = keyring_path();
  for (const bool persist : {false, true}) {
    SCOPED_TRACE(persist ? "open and persist" : "open");
    // Each round starts from a fresh keyring; otherwise the second would begin with what the first
    // had already claimed.
    std::filesystem::remove_all(path.parent_path());
    create_test_keyring();
    const VaultPayload lost = workspace_payload("lost-bit", 30, "Lost");
    seal_unclaimed(path, 0, "mine", lost);
    const KeyringSlot sealed = read_keyring_file(path)->slots[0];

    auto hit = persist ? open_and_persist_workspace(path, "mine") : open_workspace(path, "mine");
    ASSERT_TRUE(hit) << hit.error();
    EXPECT_FALSE(hit->is_new);
    EXPECT_EQ(hit->vault_id, "lost-bit");
    EXPECT_EQ(hit->slot, 0u);
    EXPECT_EQ(hit->unclaimed_slots, (std::vector<std::size_t>{0}));
    EXPECT_EQ(e2e_core::base64_encode(hit->vault_key), lost.vault_key_base64);

    const auto k = *read_keyring_file(path);
    EXPECT_EQ(k.claimed_bitmap, 0x0001);
    // Claiming sets the bit without resealing, since a reseal would bring a fresh salt and change
    // the slot.
    EXPECT_EQ(k.slots[0], sealed) << "the vault is kept as it was";
    EXPECT_EQ(find_slot_for_vault(k, "lost-bit"), 0u);
    auto again = open_and_persist_workspace(path, "mine");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->vault_id, "lost-bit");
    EXPECT_TRUE(again->unclaimed_slots.empty());
  }
}

// A new vault is never sealed into a free slot that its password opens: that slot is claimed
// again and the next free one is used.
TEST_F(WorkspaceTest, PromotionSkipsAFreeSlotThePasswordOpens) {
  const auto path = keyring_path();
  create_test_keyring();
  auto miss = open_workspace(path, "twice");
  ASSERT_TRUE(miss && miss->is_new);
  const EphemeralVault vault = ephemeral_vault_from(std::move(*miss));
  // Meanwhile a vault of the same password lands in slot 0 with its bit clear.
  const VaultPayload earlier = workspace_payload("earlier", 5);
  // Has to come after the open above: had this vault been there already, that open would have been
  // a hit with nothing to promote.
  seal_unclaimed(path, 0, "twice", earlier);
  const KeyringSlot sealed = read_keyring_file(path)->slots[0];

  auto slot = promote_ephemeral_vault(path, vault);
  ASSERT_TRUE(slot) << slot.error();
  EXPECT_EQ(*slot, 1u);
  const auto k = *read_keyring_file(path);
  // Bits 0 and 1: the earlier vault claimed again and the promoted one beside it, both saved by
  // one promotion.
  EXPECT_EQ(k.claimed_bitmap, 0x0003);
  EXPECT_EQ(k.slots[0], sealed);
  EXPECT_EQ(find_slot_for_vault(k, "earlier"), 0u);
  EXPECT_EQ(find_slot_for_vault(k, vault.vault_id), 1u);
  EXPECT_EQ(open_slot(k.slots[1], "twice", kTestIterations)->vault_id, vault.vault_id);
}

// A password change of a vault whose slot lost its bit reseals it and claims it.
TEST_F(WorkspaceTest, ChangePasswordOfAnUnclaimedSlotClaimsIt) {
  const auto path = keyring_path();
  create_test_keyring();
  const VaultPayload mine = workspace_payload("mine", 10);
  seal_unclaimed(path, 3, "old", mine);
  auto changed = change_workspace_password(path, "mine", "old", "new");
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(changed->target_slot, 3u);
  const auto k = *read_keyring_file(path);
  EXPECT_EQ(k.claimed_bitmap, 1U << 3);
  EXPECT_EQ(open_slot(k.slots[3], "new", kTestIterations)->vault_key_base64, mine.vault_key_base64);
}

TEST_F(WorkspaceTest, ChangePasswordChecksItsInputFirst) {
  const auto path = keyring_path();  // never read by these cases
  struct Case {
    std::string vault_id, current, next, error;
  };
  // Each case breaks one rule, so the error shows which check answered.
  for (const auto& c : std::vector<Case>{{"  ", "a", "b", "vault_id is required"},
                                         {"v", "a", "", "new_password is required"},
                                         {"v", "same", "same", "new password must differ from the current password"}}) {
    auto r = change_workspace_password(path, c.vault_id, c.current, c.next);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // Refused input leaves no keyring behind, not even an empty one.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(WorkspaceTest, ChangePasswordResealsTheSameSlotAndReportsACollision) {
  const auto path = keyring_path();
  create_test_keyring();
  const VaultPayload mine = workspace_payload("mine", 10, "Mine");
  ASSERT_TRUE(modify_keyring(path, MissingKeyring::Create, [&](MultiVaultKeyring& k) -> Result<bool> {
    EXPECT_TRUE(seal_vault_into_slot(k, 2, "old", kTestIterations, mine));
    EXPECT_TRUE(seal_vault_into_slot(k, 5, "taken", kTestIterations, workspace_payload("theirs", 20)));
    return true;
  }));
  auto wrong = change_workspace_password(path, "mine", "not old", "new");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "current password is incorrect");

  // Taken after the failed attempt, so the differences below come from the successful change
  // alone.
  const auto before = *read_keyring_file(path);
  // The new password already opens slot 5. That is allowed and merely reported; a later open with
  // it would match both vaults.
  auto changed = change_workspace_password(path, "mine", "old", "taken");
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(changed->target_slot, 2u);
  EXPECT_TRUE(changed->password_collides_existing);
  const auto after = *read_keyring_file(path);
  EXPECT_NE(after.slots[2].salt, before.slots[2].salt) << "fresh salt";
  // The identity is computed from the vault id, which a password change leaves alone.
  EXPECT_EQ(after.slot_identities[2], before.slot_identities[2]);
  EXPECT_EQ(after.escrow_cells, before.escrow_cells);
  EXPECT_FALSE(open_slot(after.slots[2], "old", kTestIterations));
  auto reopened = open_slot(after.slots[2], "taken", kTestIterations);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->vault_key_base64, mine.vault_key_base64);
  EXPECT_EQ(reopened->label, "Mine");
}

TEST_F(WorkspaceTest, ReleasingAVaultFreesItsSlot) {
  const auto path = keyring_path();
  create_test_keyring();
  ASSERT_TRUE(modify_keyring(path, MissingKeyring::Create, [&](MultiVaultKeyring& k) -> Result<bool> {
    EXPECT_TRUE(seal_vault_into_slot(k, 1, "pw", kTestIterations, workspace_payload("doomed", 1)));
    return true;
  }));
  auto released = release_vault_slot(path, "doomed");
  ASSERT_TRUE(released) << released.error();
  EXPECT_EQ(*released, 1u);
  EXPECT_EQ(read_keyring_file(path)->claimed_bitmap, 0);
  auto none = release_vault_slot(path, "doomed");
  // Releasing a vault that is not there succeeds with no slot, so an empty value means nothing to
  // free and not a failure.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace kz::e2e_vault
