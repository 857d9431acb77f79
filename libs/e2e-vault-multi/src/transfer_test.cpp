/*
 * Checks how the slots of one keyring are merged into another, both in memory and through import
 * and export files. The tests seal payloads into chosen slots, run one operation, then compare the
 * reported source and target slots with the bitmap and records that result. Merge tests stay in
 * memory, while import and export tests use paths under the fixture's temporary directory. Sealing
 * and merging share one iteration count, without which no password would open a slot.
 */
#include "e2e-vault-multi/transfer.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e-core/base64.hpp"
#include "e2e-core/crypto.hpp"
#include "e2e-vault-multi/json.hpp"
#include "e2e-vault-multi/slots.hpp"
#include "test_support.hpp"

namespace kz::e2e_vault {
namespace {

using test::kTestIterations;
using test::kTestSuiteId;
using test::TempDirTest;

// The key and the recovery secret are drawn anew on each call, so two payloads with the same id
// still belong to different vaults. The creation time is fixed at 1, so it never tells two
// payloads apart.
VaultPayload transfer_payload(const std::string& id, std::optional<std::string> label = std::nullopt) {
  VaultPayload p;
  p.vault_id = id;
  p.vault_key_base64 = e2e_core::base64_encode(*e2e_core::random_key_32());
  p.created_at_ms = 1;
  p.label = std::move(label);
  p.recovery_secret_base64 = e2e_core::base64_encode(*e2e_core::random_key_32());
  return p;
}

class TransferTest : public TempDirTest {
 protected:
  MultiVaultKeyring keyring() { return *new_keyring(kTestSuiteId); }
  // ASSERT_TRUE needs a function returning void. A failed seal ends this helper only, and the
  // calling test carries on.
  void seal(MultiVaultKeyring& k, std::size_t slot, const std::string& password, const VaultPayload& p) {
    ASSERT_TRUE(seal_vault_into_slot(k, slot, password, kTestIterations, p));
  }
  // Both iteration counts are the one seal() uses, so a password can open slots on either side of
  // the merge.
  ImportReport merge(MultiVaultKeyring& target, const MultiVaultKeyring& source, std::string_view password) {
    return merge_keyring_slots(target, source, password, kTestIterations, kTestIterations);
  }
};

// Re-importing a copy of this keyring duplicates nothing: the vault the password opens is
// refreshed in place, the other records are already here and are listed nowhere; a record that
// changed since the copy (resealed under another password) is a new slot record and is added.
TEST_F(TransferTest, ImportingACopyRefreshesTheSharedVaultAndSkipsRecordsAlreadyHere) {
  auto local = keyring();
  const VaultPayload a = transfer_payload("a"), b = transfer_payload("b"), c = transfer_payload("c");
  seal(local, 0, "pw-a", a);
  seal(local, 1, "pw-b", b);
  seal(local, 2, "pw-c", c);
  // Taken before the merge, so both sides hold identical sealed records at identical positions.
  // That is why slot 1 is expected as both source and target.
  const auto copy = local;
  auto report = merge(local, copy, "pw-b");
  EXPECT_TRUE(report.password_matched_source);
  ASSERT_EQ(report.refreshed.size(), 1u);
  EXPECT_EQ(report.refreshed[0].source_slot, 1u);
  EXPECT_EQ(report.refreshed[0].target_slot, 1u);
  EXPECT_EQ(report.refreshed[0].vault_id, "b");
  EXPECT_TRUE(report.added.empty());
  EXPECT_TRUE(report.no_space.empty());
  EXPECT_TRUE(report.collisions.empty());
  EXPECT_EQ(report.claimed_count_after, 3u);
  EXPECT_EQ(local, copy) << "nothing moved";

  // Slot 2 resealed locally after the copy: the copy's old record of c is not here any more.
  seal(local, 2, "pw-c2", c);
  // The password "none" opens nothing, so records can only be compared sealed. Those of a and b
  // are still present locally and drop out. The old record of c differs from the resealed one and
  // goes to the lowest free slot, 3, as 0 to 2 are taken.
  report = merge(local, copy, "none");
  ASSERT_EQ(report.added.size(), 1u);
  EXPECT_EQ(report.added[0].source_slot, 2u);
  EXPECT_EQ(report.added[0].target_slot, 3u);
  EXPECT_EQ(local.slots[3], copy.slots[2]) << "slots move sealed, byte for byte";
  // Slot 3 was unused when the copy was made, so equality here means that the merge left the local
  // identity of that slot as it was.
  EXPECT_EQ(local.slot_identities[3], copy.slot_identities[3]) << "identities stay until the vault is opened";
  EXPECT_EQ(report.claimed_count_after, 4u);
}

TEST_F(TransferTest, WrongPasswordCopiesEveryClaimedSlot) {
  auto source = keyring();
  seal(source, 2, "x", transfer_payload("two"));
  seal(source, 7, "y", transfer_payload("seven"));
  auto target = keyring();
  seal(target, 0, "z", transfer_payload("zero"));
  // Without a match the claimed source slots are taken in ascending order and packed into the
  // lowest free target slots. Target slot 0 is occupied, so 2 goes to 1 and 7 goes to 2, which
  // leaves bits 0 to 2 set: 0x0007.
  auto report = merge(target, source, "nothing");
  EXPECT_FALSE(report.password_matched_source);
  EXPECT_TRUE(report.refreshed.empty());
  EXPECT_TRUE(report.collisions.empty());
  ASSERT_EQ(report.added.size(), 2u);
  EXPECT_EQ(report.added[0].source_slot, 2u);
  EXPECT_EQ(report.added[0].target_slot, 1u);
  EXPECT_EQ(report.added[1].source_slot, 7u);
  EXPECT_EQ(report.added[1].target_slot, 2u);
  EXPECT_EQ(target.claimed_bitmap, 0x0007);
}

// A target slot the password opens holds a vault even when its bit is clear: it is claimed
// again and nothing imported lands on it; a source slot the password opens is imported even
// when its bit is clear.
TEST_F(TransferTest, SlotsThePasswordOpensCountWhateverTheirBit) {
  auto target = keyring();
  const VaultPayload mine = transfer_payload("mine");
  seal(target, 0, "pw", mine);
  // Only the bit is cleared. The sealed record stays in slot 0, so nothing but trying the password
  // can show that a vault is there.
  target.claimed_bitmap = 0;
  const KeyringSlot sealed = target.slots[0];
  auto source = keyring();
  seal(source, 1, "other", transfer_payload("other"));
  seal(source, 2, "pw", transfer_payload("theirs"));
  // Leaves slot 2 sealed but unclaimed, so it takes part in the merge only because "pw" opens it.
  source.claimed_bitmap = 1U << 1;
  auto report = merge(target, source, "pw");
  EXPECT_TRUE(report.password_matched_source);
  ASSERT_EQ(report.added.size(), 1u);
  EXPECT_EQ(report.added[0].source_slot, 1u);
  // Slot 0 is claimed again before a place is chosen, so the other vault lands on 1 and the bitmap
  // ends as 0x0003. Were the clear bit believed, slot 0 would be overwritten.
  EXPECT_EQ(report.added[0].target_slot, 1u);
  ASSERT_EQ(report.collisions.size(), 1u);
  EXPECT_EQ(report.collisions[0].source_slot, 2u);
  EXPECT_EQ(report.collisions[0].target_slot, 0u);
  EXPECT_EQ(target.slots[0], sealed);
  EXPECT_EQ(find_slot_for_vault(target, "mine"), 0u);
  EXPECT_EQ(target.claimed_bitmap, 0x0003);
  EXPECT_EQ(report.claimed_count_after, 2u);
}

TEST_F(TransferTest, AnotherVaultUnderThePasswordIsACollision) {
  auto source = keyring();
  seal(source, 0, "shared", transfer_payload("theirs", "Theirs"));
  auto target = keyring();
  seal(target, 4, "shared", transfer_payload("mine"));
  const auto before = target;
  // One password opens a different vault on each side. Importing would leave two vaults under it,
  // so the pair is reported and the target is left as it was.
  auto report = merge(target, source, "shared");
  ASSERT_EQ(report.collisions.size(), 1u);
  const auto& c = report.collisions[0];
  EXPECT_EQ(c.source_slot, 0u);
  EXPECT_EQ(c.target_slot, 4u);
  EXPECT_EQ(c.source_vault_id, "theirs");
  EXPECT_EQ(c.target_vault_id, "mine");
  EXPECT_EQ(c.source_label, "Theirs");
  EXPECT_FALSE(c.target_label);
  EXPECT_TRUE(report.added.empty());
  EXPECT_EQ(target, before) << "a collision imports nothing";

  // The in-memory merge is given no path, so the test fills one in. The comparison with
  // ordered_json output fixes the order of the fields as well as their names, and shows that a
  // missing label is written as null.
  report.keyring_path = "/k/keyring.bin";
  EXPECT_EQ(nlohmann::ordered_json(report).dump(),
            R"({"keyring_path":"/k/keyring.bin","slot_count":16,"claimed_count_after":1,"added":[],"refreshed":[],)"
            R"("collisions":[{"source_slot":0,"target_slot":4,"source_vault_id":"theirs","target_vault_id":"mine",)"
            R"("source_label":"Theirs","target_label":null}],"no_space":[],"password_matched_source":true})");
}

TEST_F(TransferTest, SameVaultIdWithAnotherKeyIsACollisionNotARefresh) {
  auto source = keyring();
  seal(source, 0, "pw", transfer_payload("twin"));
  auto target = keyring();
  seal(target, 0, "pw", transfer_payload("twin"));  // same id, different key
  const auto before = target;
  // Equal ids are not enough for a refresh. The keys differ here, and replacing the local record
  // would lose the local key.
  auto report = merge(target, source, "pw");
  EXPECT_TRUE(report.refreshed.empty());
  ASSERT_EQ(report.collisions.size(), 1u);
  EXPECT_EQ(report.collisions[0].source_vault_id, "twin");
  EXPECT_EQ(report.collisions[0].target_vault_id, "twin");
  EXPECT_EQ(target, before) << "the local vault's slot is kept";
}

TEST_F(TransferTest, SlotsWithoutRoomAreReportedAsNoSpace) {
  auto source = keyring();
  for (std::size_t i = 0; i < 5; ++i) seal(source, i + 3, "s", transfer_payload("src" + std::to_string(i)));
  auto target = keyring();
  for (std::size_t i = 0; i < 13; ++i) seal(target, i, "t", transfer_payload("dst" + std::to_string(i)));
  // The source claims slots 3 to 7 and the target 0 to 12, which leaves 16 - 13 = 3 free places.
  // Source slots 3, 4 and 5 fill them, and no_space lists the source numbers 6 and 7.
  auto report = merge(target, source, "nothing");
  EXPECT_EQ(report.added.size(), 3u);
  EXPECT_EQ(report.no_space, (std::vector<std::size_t>{6, 7}));
  EXPECT_EQ(report.claimed_count_after, 16u);
}

TEST_F(TransferTest, ImportIntoAnInstallationWithoutAKeyringCreatesIt) {
  auto source = keyring();
  seal(source, 5, "pw", transfer_payload("five"));
  seal(source, 9, "pw2", transfer_payload("nine"));
  ASSERT_TRUE(save_keyring(source, path("export.bin")));
  const auto local = keyring_path();
  // Nothing has been written at the local path yet. Source slots 5 and 9 are packed into 0 and 1,
  // although "pw" opens only the first of them.
  auto report = import_keyring(local, path("export.bin"), "pw");
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->keyring_path, local);
  EXPECT_EQ(report->slot_count, 16u);
  EXPECT_TRUE(report->password_matched_source);
  ASSERT_EQ(report->added.size(), 2u);
  EXPECT_EQ(report->added[0].target_slot, 0u);
  EXPECT_EQ(report->added[1].target_slot, 1u);
  auto k = read_keyring_file(local);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->suite_id, kTestSuiteId) << "a new local keyring takes the source's suite";
  EXPECT_EQ(k->claimed_bitmap, 0x0003);
  EXPECT_EQ(open_slot(k->slots[0], "pw", kTestIterations)->vault_id, "five");
}

TEST_F(TransferTest, FullTargetIsStillRewrittenUnchanged) {
  create_test_keyring();
  const auto local = keyring_path();
  ASSERT_TRUE(modify_keyring(local, MissingKeyring::Fail, [&](MultiVaultKeyring& k) -> Result<bool> {
    // Sets all sixteen bits without sealing anything: the keyring counts as full by its bitmap
    // alone.
    k.claimed_bitmap = 0xFFFF;
    return true;
  }));
  const auto before = *read_keyring_file(local);
  auto source = keyring();
  seal(source, 1, "a", transfer_payload("x"));
  seal(source, 3, "b", transfer_payload("y"));
  ASSERT_TRUE(save_keyring(source, path("in.bin")));
  auto report = import_keyring(local, path("in.bin"), "nothing");
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->no_space, (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(*read_keyring_file(local), before);
}

TEST_F(TransferTest, ImportErrorsLeaveTheLocalKeyringAlone) {
  create_test_keyring();
  const auto local = keyring_path();
  const auto before = *read_keyring_file(local);
  // A path made only of spaces counts as missing.
  EXPECT_EQ(import_keyring(local, "  ", "pw").error(), "input_path is required");
  EXPECT_TRUE(import_keyring(local, path("none.bin"), "pw").error().starts_with("read import file: "));
  std::ofstream(path("junk.bin")) << "not a keyring, long enough to pass the size check";
  EXPECT_EQ(import_keyring(local, path("junk.bin"), "pw").error(), "keyring magic mismatch");
  auto odd = keyring();
  // An unregistered suite can be encoded and saved, so the refusal has to come from the import.
  odd.suite_id = 42;
  ASSERT_TRUE(save_keyring(odd, path("odd.bin")));
  EXPECT_EQ(import_keyring(local, path("odd.bin"), "pw").error(), "keyring suite_id 42 is not registered by this build");
  EXPECT_EQ(*read_keyring_file(local), before);
}

TEST_F(TransferTest, ExportWritesAVersion5Copy) {
  const auto local = keyring_path();
  // A version-4 keyring: the 64-byte header, the slots and the identities.
  auto k = keyring();
  // Bits 0 and 2 are set, hence the claimed count of 2 expected below. No vault is sealed, as the
  // export needs no password.
  k.claimed_bitmap = 0x0005;
  const Bytes v5 = *encode_keyring(k);
  // Keeps the first 9472 bytes of the version 5 encoding and marks them as version 4. The exported
  // file is 156416 bytes long, so version 5 adds 146944 bytes after the part kept here.
  Bytes v4(v5.begin(), v5.begin() + 9472);
  v4[4] = 4;
  std::filesystem::create_directories(local.parent_path());
  std::ofstream(local, std::ios::binary).write(reinterpret_cast<const char*>(v4.data()), static_cast<std::streamsize>(v4.size()));

  auto out = export_keyring(local, path("copy.bin"));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->claimed_count, 2u);
  EXPECT_EQ(out->slot_count, 16u);
  EXPECT_EQ(std::filesystem::file_size(path("copy.bin")), 156416u);
  EXPECT_EQ(*read_keyring_version(path("copy.bin")), 5u);
  EXPECT_EQ(read_keyring_file(path("copy.bin"))->slots, k.slots);
  EXPECT_EQ(std::filesystem::file_size(local), 9472u) << "the installation's own file is not rewritten";
  EXPECT_EQ(export_keyring(local, "").error(), "output_path is required");

  // Exporting from a path without a keyring first creates an empty one there, then copies it.
  auto created = export_keyring(path("fresh") / "keyring.bin", path("fresh-copy.bin"));
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->claimed_count, 0u);
  EXPECT_TRUE(std::filesystem::exists(path("fresh") / "keyring.bin"));
}

}  // namespace
}  // namespace kz::e2e_vault
