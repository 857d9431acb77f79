/*
 * Checks the slot functions on keyrings held in memory. Most tests take a fresh keyring, seal
 * payloads with random keys under a small iteration count, and then look at which slots open and
 * what the bitmap, identities and escrow fields hold. The base fixture installs the configurations
 * before each test, since the slot functions take their sizes and suites from there. Sizes, JSON
 * texts and error messages are written out as literals, so a change to the slot format or to a
 * message shows up here.
 */
#include "e2e-vault-multi/slots.hpp"

#include <gtest/gtest.h>

#include "e2e-core/base64.hpp"
#include "e2e-core/crypto.hpp"
#include "e2e-vault-multi/escrow.hpp"
#include "test_support.hpp"

namespace kz::e2e_vault {
namespace {

using test::kTestIterations;
using test::TempDirTest;

class SlotsTest : public TempDirTest {
 protected:
  // Both keys are random on each call, so two payloads made for the same vault id still differ in
  // their keys.
  static VaultPayload payload(const std::string& vault_id, uint64_t created_at_ms = 100,
                              std::optional<std::string> label = std::nullopt) {
    VaultPayload p;
    p.vault_id = vault_id;
    p.vault_key_base64 = e2e_core::base64_encode(*e2e_core::random_key_32());
    p.created_at_ms = created_at_ms;
    p.label = std::move(label);
    p.recovery_secret_base64 = e2e_core::base64_encode(*e2e_core::random_key_32());
    return p;
  }
  // The keyring is of suite 1, but its production count is not used for sealing here: the slot
  // functions take the iteration count as an argument.
  MultiVaultKeyring keyring() { return *new_keyring(1); }
};

// Compares whole texts, so a reordered field or added white space fails the test. When present,
// the label sits between created_at_ms and recovery_generation.
TEST_F(SlotsTest, PayloadJsonIsCompactInWrittenOrder) {
  VaultPayload p;
  p.vault_id = "v1";
  p.vault_key_base64 = "K";
  p.created_at_ms = 7;
  p.recovery_generation = 2;
  p.minimum_unrevoked_recovery_generation = 1;
  p.recovery_secret_base64 = "S";
  EXPECT_EQ(*serialize_vault_payload(p),
            R"({"vault_id":"v1","vault_key_base64":"K","created_at_ms":7,"recovery_generation":2,)"
            R"("minimum_unrevoked_recovery_generation":1,"recovery_secret_base64":"S"})");
  p.label = "Travel";
  EXPECT_EQ(*serialize_vault_payload(p),
            R"({"vault_id":"v1","vault_key_base64":"K","created_at_ms":7,"label":"Travel","recovery_generation":2,)"
            R"("minimum_unrevoked_recovery_generation":1,"recovery_secret_base64":"S"})");
  auto back = parse_vault_payload(*serialize_vault_payload(p));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->label, "Travel");

  // An unknown field is accepted and an absent label stays empty, while the recovery fields
  // missing from the last text make it fail.
  auto no_label = parse_vault_payload(
      R"({"vault_id":"v","vault_key_base64":"K","created_at_ms":1,"recovery_generation":1,)"
      R"("minimum_unrevoked_recovery_generation":1,"recovery_secret_base64":"S","extra":true})");
  ASSERT_TRUE(no_label) << no_label.error();
  EXPECT_FALSE(no_label->label);
  auto missing = parse_vault_payload(R"({"vault_id":"v","vault_key_base64":"K","created_at_ms":1})");
  EXPECT_FALSE(missing);
}

// The L bytes of a slot are its payload, exactly: only white space may follow the object, and a
// payload naming a key twice (which key would it mean?) is refused.
TEST_F(SlotsTest, PayloadIsReadStrictlyOverItsExactLength) {
  const std::string json = *serialize_vault_payload(payload("strict"));
  struct Case {
    std::string name, text;
    bool opens;
  };
  // The explicit length of 8 keeps the leading NUL, which would otherwise end the string at once.
  // In the last case substr(1) drops the opening brace of the valid text, so the object names
  // vault_id first as "other" and then as "strict".
  const std::vector<Case> cases = {
      {"exact", json, true},
      {"white space after", json + " \n", true},
      {"NUL then bytes", json + std::string("\0{\"x\":1}", 8), false},
      {"zero padding inside L", json + std::string(4, '\0'), false},
      {"second object", json + "{}", false},
      {"key named twice", R"({"vault_id":"other",)" + json.substr(1), false},
  };
  const KdfSuite fast{1, "PBKDF2-HMAC-SHA256", kTestIterations, 32};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each text is judged twice, parsed directly and then through a slot, and both ways must
    // agree.
    EXPECT_EQ(parse_vault_payload(c.text).has_value(), c.opens);
    // The same text sealed by hand into a slot, L covering all of it.
    e2e_core::SecretBytes plain(512);
    const auto len = static_cast<uint32_t>(c.text.size());
    // The little-endian prefix is written by hand, so the test does not lean on the helper used by
    // the sealing code. A length of 260 gives 04 01 00 00.
    for (int i = 0; i < 4; ++i) plain.data()[i] = static_cast<uint8_t>(len >> (8 * i));
    std::copy(c.text.begin(), c.text.end(), plain.data() + 4);
    const Bytes salt(32, 7), nonce(12, 9);
    auto key = e2e_core::derive_key_pbkdf2("pw", salt, fast.iterations);
    auto sealed = e2e_core::encrypt_chunk(plain.span(), *key, nonce, {});
    ASSERT_TRUE(sealed);
    const KeyringSlot slot{salt, nonce, *sealed};
    auto opened = open_slot(slot, "pw", fast.iterations);
    EXPECT_EQ(opened.has_value(), c.opens);
    if (opened) EXPECT_EQ(opened->vault_id, "strict");
  }
  // The duplicate is reported by field name, which shows that it was refused for that reason and
  // not for a later one.
  auto dup = parse_vault_payload(R"({"vault_id":"other",)" + json.substr(1));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "invalid JSON: duplicate field `vault_id`");
}

TEST_F(SlotsTest, SealedSlotOpensOnlyWithItsPassword) {
  auto k = keyring();
  const VaultPayload p = payload("vault-a", 42, "Home");
  ASSERT_TRUE(seal_vault_into_slot(k, 3, "correct horse", kTestIterations, p));
  EXPECT_TRUE(is_slot_claimed(k.claimed_bitmap, 3));
  EXPECT_EQ(k.slot_identities[3], slot_identity_for_vault("vault-a"));
  // The expected escrow key is derived again from the payload's own vault key, which ties the
  // stored public key to the sealed vault.
  auto key = decode_vault_key(p.vault_key_base64);
  EXPECT_EQ(k.escrow_public_keys[3], *escrow_public_key(*key));

  auto opened = open_slot(k.slots[3], "correct horse", kTestIterations);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->vault_id, "vault-a");
  EXPECT_EQ(opened->label, "Home");
  EXPECT_EQ(opened->created_at_ms, 42u);
  EXPECT_EQ(opened->vault_key_base64, p.vault_key_base64);
  // Near misses in case, trailing space and length, plus an empty password: the password is used
  // exactly as given, with no trimming or case folding.
  for (const char* wrong : {"correct horsE", "", "correct horse ", "correct"}) {
    EXPECT_FALSE(open_slot(k.slots[3], wrong, kTestIterations)) << wrong;
  }
  // One extra iteration derives an unrelated key, so the right password fails too.
  EXPECT_FALSE(open_slot(k.slots[3], "correct horse", kTestIterations + 1));
  // A tampered byte anywhere in the record is refused.
  for (int field = 0; field < 3; ++field) {
    // Each turn starts from an intact copy, so only one field is damaged at a time.
    KeyringSlot damaged = k.slots[3];
    // A changed salt leads to another key, while a changed nonce or ciphertext fails the
    // authentication of the cipher.
    Bytes& bytes = field == 0 ? damaged.salt : field == 1 ? damaged.nonce : damaged.ciphertext;
    bytes[bytes.size() / 2] ^= 0x01;
    EXPECT_FALSE(open_slot(damaged, "correct horse", kTestIterations)) << "field " << field;
  }
}

// Each slot has its own password, so exactly one of the sixteen may match, and its index must
// agree with the number in the password.
TEST_F(SlotsTest, UnlockFindsTheRightSlotAmongSixteen) {
  auto k = keyring();
  for (std::size_t i = 0; i < 16; ++i) {
    ASSERT_TRUE(seal_vault_into_slot(k, i, "pw-" + std::to_string(i), kTestIterations,
                                     payload("vault-" + std::to_string(i))));
  }
  EXPECT_EQ(k.claimed_bitmap, 0xFFFF);
  auto matches = unlock_slots(k, "pw-11", kTestIterations);
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].slot, 11u);
  EXPECT_EQ(matches[0].payload.vault_id, "vault-11");
  EXPECT_TRUE(unlock_slots(k, "pw-16", kTestIterations).empty()) << "a wrong password opens nothing";
}

// Slot 9 is sealed before slot 2 and the creation times are equal, so only the slot index can put
// 2 first.
TEST_F(SlotsTest, UnlockAnswersEveryMatchLowestSlotFirst) {
  auto k = keyring();
  ASSERT_TRUE(seal_vault_into_slot(k, 9, "shared", kTestIterations, payload("nine", 100)));
  ASSERT_TRUE(seal_vault_into_slot(k, 2, "shared", kTestIterations, payload("two", 100)));
  ASSERT_TRUE(seal_vault_into_slot(k, 5, "other", kTestIterations, payload("five", 100)));
  auto matches = unlock_slots(k, "shared", kTestIterations);
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].slot, 2u);
  EXPECT_EQ(matches[0].payload.vault_id, "two");
  EXPECT_EQ(matches[1].slot, 9u);
}

// A slot holds a vault whenever the password opens it, whatever its bit says (a bitmap lost by
// an older build): it is a match, reported as unclaimed, and claiming it again restores it.
TEST_F(SlotsTest, AnUnclaimedSlotThatOpensIsAnUnclaimedMatch) {
  auto k = keyring();
  const VaultPayload lost = payload("lost-bit");
  ASSERT_TRUE(seal_vault_into_slot(k, 4, "pw", kTestIterations, lost));
  ASSERT_TRUE(seal_vault_into_slot(k, 7, "pw", kTestIterations, payload("kept")));
  // Slot 4 loses both its identity and its bit, while its sealed record stays intact. Reclaiming
  // therefore has to rebuild the identity from the decrypted vault id.
  const Bytes stale_identity(16, 0xAB);
  k.slot_identities[4] = stale_identity;
  k.claimed_bitmap = 1U << 7;
  EXPECT_FALSE(find_slot_for_vault(k, "lost-bit")) << "an unclaimed slot is ignored even when its identity matches";

  auto matches = unlock_slots(k, "pw", kTestIterations);
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].slot, 4u);
  EXPECT_EQ(matches[0].payload.vault_id, "lost-bit");
  EXPECT_FALSE(matches[0].claimed);
  // The match carries the record as it was when it opened, and reclaiming later compares it with
  // the slot.
  EXPECT_EQ(matches[0].record, k.slots[4]);
  EXPECT_EQ(matches[1].slot, 7u);
  EXPECT_TRUE(matches[1].claimed);

  // A slot replaced since it opened is left alone.
  MultiVaultKeyring replaced = k;
  // Releasing puts a new random record into slot 4, which no longer equals the one in the match.
  // Slot 7 is skipped because it is already claimed, so nothing is reclaimed.
  ASSERT_TRUE(release_slot(replaced, 4));
  EXPECT_TRUE(reclaim_opened_slots(replaced, matches).empty());
  EXPECT_EQ(replaced.claimed_bitmap, 1U << 7);

  EXPECT_EQ(reclaim_opened_slots(k, matches), (std::vector<std::size_t>{4}));
  // Bits 4 and 7 together make 0x0090: the lost bit is back and the other one is kept.
  EXPECT_EQ(k.claimed_bitmap, 1U << 4 | 1U << 7);
  EXPECT_EQ(k.slot_identities[4], slot_identity_for_vault("lost-bit"));
  EXPECT_EQ(k.escrow_public_keys[4], *escrow_public_key(*decode_vault_key(lost.vault_key_base64)));
  EXPECT_EQ(find_slot_for_vault(k, "lost-bit"), 4u);
  EXPECT_TRUE(reclaim_opened_slots(k, matches).empty()) << "claimed once";
}

TEST_F(SlotsTest, PayloadCapacityIs508Bytes) {
  auto k = keyring();
  VaultPayload p = payload("v");
  // An empty label already adds its key and quotes to the JSON, so the size measured next needs
  // only one byte more for each label character.
  p.label = "";
  const std::size_t base = serialize_vault_payload(p)->size();
  p.label = std::string(508 - base, 'x');
  ASSERT_EQ(serialize_vault_payload(p)->size(), 508u);
  ASSERT_TRUE(seal_vault_into_slot(k, 0, "pw", kTestIterations, p));
  EXPECT_EQ(open_slot(k.slots[0], "pw", kTestIterations)->label->size(), p.label->size());

  const MultiVaultKeyring before = k;
  // One more character makes 509 bytes, the first length that no longer fits.
  p.label->push_back('x');
  auto r = seal_vault_into_slot(k, 1, "pw", kTestIterations, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "vault payload exceeds slot capacity: 509 > 508");
  // The whole keyring is compared, not just slot 1, to catch a change made before the size check.
  EXPECT_EQ(k, before) << "a failed seal changes nothing";
}

// Covers the first index past the end, a zero iteration count, and a payload whose key cannot
// yield an escrow key.
TEST_F(SlotsTest, SealErrors) {
  auto k = keyring();
  auto r = seal_vault_into_slot(k, 16, "pw", kTestIterations, payload("v"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "slot index 16 out of range");
  r = seal_vault_into_slot(k, 0, "pw", 0, payload("v"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "iterations must be greater than zero");
  // A payload whose key does not decode still seals, with a placeholder escrow key.
  VaultPayload odd = payload("odd");
  odd.vault_key_base64 = "not base64";
  ASSERT_TRUE(seal_vault_into_slot(k, 1, "pw", kTestIterations, odd));
  // Only the top bit of byte 31 is pinned here; the rest of the placeholder is left open.
  EXPECT_EQ(k.escrow_public_keys[1][31] & 0x80, 0);
}

TEST_F(SlotsTest, ResealingKeepsEscrowButANewOwnerRandomisesIt) {
  auto k = keyring();
  ASSERT_TRUE(seal_vault_into_slot(k, 6, "pw", kTestIterations, payload("owner")));
  const auto cells = k.escrow_cells;
  // The second payload has a new password and new random keys, but the identity depends on the
  // vault id alone, so the slot keeps its owner.
  ASSERT_TRUE(seal_vault_into_slot(k, 6, "new pw", kTestIterations, payload("owner")));
  EXPECT_EQ(k.escrow_cells, cells) << "the same vault keeps its escrow row and column";

  ASSERT_TRUE(seal_vault_into_slot(k, 6, "pw", kTestIterations, payload("intruder")));
  for (std::size_t j = 0; j < 16; ++j) {
    // The cell for row r and column c is at r * 16 + c. Slot 6 owns row cells 96 to 111 and column
    // cells 6, 22 and so on up to 246, and all of them must change.
    EXPECT_NE(k.escrow_cells[6 * 16 + j], cells[6 * 16 + j]);
    EXPECT_NE(k.escrow_cells[j * 16 + 6], cells[j * 16 + 6]);
  }
  EXPECT_EQ(k.escrow_cells[0], cells[0]) << "other cells stay";
}

TEST_F(SlotsTest, BitmapHelpers) {
  EXPECT_FALSE(first_free_slot(0xFFFF));
  // Covers the edges: a full bitmap, only the last bit free, only the first bit taken, and an
  // empty bitmap.
  EXPECT_EQ(first_free_slot(0x7FFF), 15u);
  EXPECT_EQ(first_free_slot(0x0001), 1u);
  EXPECT_EQ(first_free_slot(0), 0u);
  EXPECT_FALSE(is_slot_claimed(0xFFFF, 16));
  EXPECT_TRUE(is_slot_claimed(0x8000, 15));
  auto k = keyring();
  // Claiming past the end is ignored, so the bitmap stays 0.
  claim_slot(k, 16);
  EXPECT_EQ(k.claimed_bitmap, 0);
  claim_slot(k, 15);
  EXPECT_EQ(k.claimed_bitmap, 0x8000);
}

TEST_F(SlotsTest, SuitesAndKeyDecoding) {
  // Suite 1 must keep its production count even though the test configuration adds a suite of its
  // own.
  auto suite = kdf_suite_params(1);
  ASSERT_TRUE(suite);
  EXPECT_EQ(suite->iterations, 600000u);
  EXPECT_EQ(suite->key_len, 32u);
  EXPECT_EQ(kdf_suite_params(2).error(), "keyring suite_id 2 is not registered by this build");

  // 31 bytes encode to valid base64, so this reaches the length check; "@" is outside the alphabet
  // and fails in the decoding itself.
  EXPECT_EQ(decode_vault_key(e2e_core::base64_encode(Bytes(31, 1))).error(), "vault_key length 31 != 32");
  EXPECT_TRUE(decode_vault_key("@@@@").error().starts_with("vault_key base64: "));
  EXPECT_EQ(decode_vault_key(e2e_core::base64_encode(Bytes(32, 1)))->size(), 32u);
}

TEST_F(SlotsTest, ReleasedSlotLooksUnused) {
  auto k = keyring();
  ASSERT_TRUE(seal_vault_into_slot(k, 2, "pw", kTestIterations, payload("gone")));
  const MultiVaultKeyring before = k;
  ASSERT_TRUE(release_slot(k, 2));
  EXPECT_FALSE(is_slot_claimed(k.claimed_bitmap, 2));
  // The filler is random, so these checks can only ask that it differs from the old values.
  EXPECT_NE(k.slots[2], before.slots[2]);
  EXPECT_NE(k.slot_identities[2], before.slot_identities[2]);
  EXPECT_NE(k.escrow_public_keys[2], before.escrow_public_keys[2]);
  // The old password must fail even though open_slot ignores the claimed bit: the sealed record
  // itself is gone.
  EXPECT_FALSE(open_slot(k.slots[2], "pw", kTestIterations));
  EXPECT_FALSE(find_slot_for_vault(k, "gone"));
}

}  // namespace
}  // namespace kz::e2e_vault
