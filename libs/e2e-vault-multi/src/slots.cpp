/*
 * Seals vault payloads into the password-encrypted slots of a keyring held in memory, opens them
 * again, and keeps the claimed bitmap, slot identities and escrow public keys in step with the
 * slots. Sealing turns a payload into JSON, frames it with its length in a plaintext of fixed size
 * and encrypts that under a PBKDF2 key; opening runs the same path backwards. Unlocking tries the
 * slots in parallel, and its matches can be passed to the reclaim step, which repairs slots whose
 * bit was lost. The functions change the keyring object they are given, so saving it is up to the
 * caller.
 */
#include "e2e-vault-multi/slots.hpp"

#include <algorithm>
#include <thread>

#include <fmt/core.h>

#include "e2e-core/base64.hpp"
#include "e2e-core/crypto.hpp"
#include "e2e-vault-multi/config.hpp"
#include "e2e-vault-multi/escrow.hpp"
#include "internal.hpp"
#include "json_fields.hpp"
#include "observability/log.hpp"

namespace kz::e2e_vault {

using e2e_core::fail;
using e2e_core::SecretBytes;

using internal::wipe_text;

// Each copy of a payload wipes its own two key texts when it dies; the vault id and label are left
// as they are.
VaultPayload::~VaultPayload() {
  wipe_text(vault_key_base64);
  wipe_text(recovery_secret_base64);
}

// An unknown id is an error rather than a fallback to some default, because a different iteration
// count would derive a different key and no slot would open.
Result<KdfSuite> kdf_suite_params(uint32_t suite_id) {
  for (const auto& suite : multi_vault_config().kdf_suites) {
    if (suite.suite_id == suite_id) return suite;
  }
  return fail(fmt::format("keyring suite_id {} is not registered by this build", suite_id));
}

Result<std::string> serialize_vault_payload(const VaultPayload& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["vault_id"] = p.vault_id;
  j["vault_key_base64"] = p.vault_key_base64;
  j["created_at_ms"] = p.created_at_ms;
  // The key is left out when there is no label, while an empty label is still written as "".
  if (p.label) j["label"] = *p.label;
  j["recovery_generation"] = p.recovery_generation;
  j["minimum_unrevoked_recovery_generation"] = p.minimum_unrevoked_recovery_generation;
  j["recovery_secret_base64"] = p.recovery_secret_base64;
  auto text = internal::dump_compact(j);
  // The JSON object holds copies of the key texts; wipe them before it is freed.
  internal::wipe_json_string(j, "vault_key_base64");
  internal::wipe_json_string(j, "recovery_secret_base64");
  // The returned text holds both keys in clear, so the caller has to wipe it, as
  // seal_vault_into_slot does.
  return text;
}

// Required fields must be present with the right type, and unknown fields are ignored.
Result<VaultPayload> parse_vault_payload(std::string_view json) {
  auto j = internal::parse_json(json);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail("vault payload is not a JSON object");
  VaultPayload p;
  // All fields are read before any error is looked at, so that the key texts inside the JSON
  // object are wiped on the error returns below as well.
  auto vault_id = internal::required_string(*j, "vault_id");
  auto key = internal::required_string(*j, "vault_key_base64");
  auto created = internal::required_unsigned<uint64_t>(*j, "created_at_ms");
  auto label = internal::optional_string(*j, "label");
  auto gen = internal::required_unsigned<uint32_t>(*j, "recovery_generation");
  auto min_gen = internal::required_unsigned<uint32_t>(*j, "minimum_unrevoked_recovery_generation");
  auto secret = internal::required_string(*j, "recovery_secret_base64");
  internal::wipe_json_string(*j, "vault_key_base64");
  internal::wipe_json_string(*j, "recovery_secret_base64");
  if (!vault_id) return fail(vault_id.error());
  if (!key) return fail(key.error());
  if (!created) return fail(created.error());
  // This tests for a read error only: an absent label is a success that holds no value.
  if (!label) return fail(label.error());
  if (!gen) return fail(gen.error());
  if (!min_gen) return fail(min_gen.error());
  if (!secret) return fail(secret.error());
  p.vault_id = std::move(*vault_id);
  p.vault_key_base64 = std::move(*key);
  p.created_at_ms = *created;
  p.label = std::move(*label);
  p.recovery_generation = *gen;
  p.minimum_unrevoked_recovery_generation = *min_gen;
  p.recovery_secret_base64 = std::move(*secret);
  return p;
}

// Every failure gives the same empty answer, so a caller cannot tell a wrong password from a
// damaged record. The iteration count must be the one used for sealing, since another count
// derives another key. The claimed bit is not consulted here.
std::optional<VaultPayload> open_slot(const KeyringSlot& slot, std::string_view password, uint32_t iterations) {
  const auto& c = multi_vault_config();
  auto key = e2e_core::derive_key_pbkdf2(password, slot.salt, iterations);
  if (!key) return std::nullopt;
  if (slot.nonce.size() != c.nonce_len) return std::nullopt;
  auto plain = e2e_core::decrypt_chunk_secret(slot.ciphertext, *key, slot.nonce, {});
  // The size is checked before the length prefix is read, so the reads below stay inside the
  // buffer.
  if (!plain || plain->size() != c.slot_plaintext_len) return std::nullopt;
  const uint32_t len = internal::get_u32le(plain->data());
  // The prefix is bounded before it becomes a view length: with a capacity of 508, a prefix of 509
  // would reach past the plaintext.
  if (len > c.payload_capacity()) return std::nullopt;
  const auto* json = reinterpret_cast<const char*>(plain->data() + c.length_prefix_len);
  // Only the bytes counted by the prefix are parsed; the padding after them is not looked at.
  auto payload = parse_vault_payload(std::string_view(json, len));
  if (!payload) return std::nullopt;
  return std::move(*payload);
}

// Key derivation is the slow part, so each slot gets its own thread. The matches come out in slot
// order, whichever worker finishes first.
std::vector<SlotMatch> unlock_slots(const MultiVaultKeyring& keyring, std::string_view password,
                                    uint32_t iterations) {
  const std::size_t n = keyring.slots.size();
  // Sized up front and never resized: each worker writes only its own element, which needs no
  // lock.
  std::vector<std::optional<VaultPayload>> opened(n);
  {
    std::vector<std::jthread> workers;
    workers.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      // The index is captured by value because the loop variable moves on while the worker runs.
      // The rest is captured by reference and outlives the workers, which are joined at the end of
      // this block.
      auto work = [&, i] { opened[i] = open_slot(keyring.slots[i], password, iterations); };
      try {
        workers.emplace_back(work);
      } catch (const std::system_error&) {
        work();  // no thread to spare: try this slot here
      }
    }
  }  // every worker is joined here
  std::vector<SlotMatch> matches;
  for (std::size_t i = 0; i < n; ++i) {
    // A slot that opens holds a vault whether or not its bit says so: an unclaimed one is
    // reported as such so that the caller claims it before anything could be sealed over it.
    if (opened[i]) {
      matches.push_back(
          SlotMatch{i, std::move(*opened[i]), is_slot_claimed(keyring.claimed_bitmap, i), keyring.slots[i]});
    }
  }
  return matches;
}

// Sets the bit again for slots that opened while unclaimed and returns their indexes. With slots 4
// and 7 opened and only bit 7 set, the answer is {4}; a second call with the same matches returns
// nothing.
std::vector<std::size_t> reclaim_opened_slots(MultiVaultKeyring& keyring, std::span<const SlotMatch> matches) {
  std::vector<std::size_t> reclaimed;
  for (const SlotMatch& m : matches) {
    if (m.slot >= keyring.slots.size() || is_slot_claimed(keyring.claimed_bitmap, m.slot)) continue;
    if (keyring.slots[m.slot] != m.record) continue;  // replaced since it opened
    claim_slot(keyring, m.slot);
    // The stored identity may be stale, and find_slot_for_vault needs both the bit and a matching
    // identity.
    keyring.slot_identities[m.slot] = slot_identity_for_vault(m.payload.vault_id);
    // The escrow key is a best effort: if the vault key does not decode or the backfill fails, the
    // slot still counts as reclaimed.
    if (auto key = decode_vault_key(m.payload.vault_key_base64)) {
      if (auto changed = backfill_escrow_public_key(keyring, m.slot, *key); !changed) {
        KZ_DEBUG(internal::kLogTarget, "[e2e] slot escrow key backfill skipped: {}", changed.error());
      }
    }
    KZ_INFO(internal::kLogTarget, "[e2e] keyring slot {} opened while unclaimed; claimed again (vault_id={})", m.slot,
            m.payload.vault_id);
    reclaimed.push_back(m.slot);
  }
  return reclaimed;
}

// Overwrites whatever the slot holds, so the caller must have chosen the index with care.
// Validation and encryption come before the first write, and a failure in them leaves the keyring
// untouched.
Result<void> seal_vault_into_slot(MultiVaultKeyring& keyring, std::size_t slot_index, std::string_view password,
                                  uint32_t iterations, const VaultPayload& payload) {
  const auto& c = multi_vault_config();
  if (slot_index >= c.slot_count || slot_index >= keyring.slots.size()) {
    return fail(fmt::format("slot index {} out of range", slot_index));
  }
  Bytes identity = slot_identity_for_vault(payload.vault_id);

  Bytes public_key;
  // A vault key that is not 32 bytes of base64 does not stop the seal; the slot gets a placeholder
  // escrow key instead.
  if (auto key = e2e_core::base64_decode_secret(payload.vault_key_base64); key && key->size() == 32) {
    auto pk = escrow_public_key(*key);
    if (!pk) return fail(pk.error());
    public_key = std::move(*pk);
  } else {
    auto pk = internal::placeholder_public_key();
    if (!pk) return fail(pk.error());
    public_key = std::move(*pk);
  }

  // Salt and nonce are drawn anew for each seal, so resealing with the same password does not
  // reuse the previous key and nonce.
  auto salt = internal::random_bytes(c.salt_len);
  if (!salt) return fail(salt.error());
  auto nonce = internal::random_bytes(c.nonce_len);
  if (!nonce) return fail(nonce.error());

  if (iterations == 0) return fail("iterations must be greater than zero");
  auto slot_key = e2e_core::derive_key_pbkdf2(password, *salt, iterations);
  if (!slot_key) return fail(slot_key.error());
  if (slot_key->size() != 32) return fail("create AES key");
  if (nonce->size() != 12) return fail("create nonce");

  auto json = serialize_vault_payload(payload);
  if (!json) return fail("payload serialize: " + json.error());
  if (json->size() > c.payload_capacity()) {
    // The length is taken before the wipe, so the message does not depend on what wipe_text leaves
    // behind.
    const std::size_t len = json->size();
    wipe_text(*json);
    return fail(fmt::format("vault payload exceeds slot capacity: {} > {}", len, c.payload_capacity()));
  }
  // The plaintext has one size for all payloads, so the ciphertext length does not give away the
  // payload length. In a 512-byte plaintext a 300-byte JSON has the prefix 2C 01 00 00, then the
  // text at offset 4, then 208 bytes of padding.
  SecretBytes plain(c.slot_plaintext_len);
  internal::put_u32le(plain.data(), static_cast<uint32_t>(json->size()));
  std::copy(json->begin(), json->end(), plain.data() + c.length_prefix_len);
  wipe_text(*json);

  auto sealed = e2e_core::encrypt_chunk(plain, *slot_key, *nonce, {});
  if (!sealed) return fail("seal slot");
  if (sealed->size() != c.slot_ciphertext_len) {
    return fail(fmt::format("ciphertext length {} mismatch expected {}", sealed->size(), c.slot_ciphertext_len));
  }

  // Every check passed: from here on the keyring changes.
  if (is_slot_claimed(keyring.claimed_bitmap, slot_index) && keyring.slot_identities[slot_index] != identity) {
    // The slot changes owner: nothing escrowed to or from the previous vault may survive.
    if (auto r = randomize_escrow_row(keyring, slot_index); !r) return fail(r.error());
  }
  // A reseal for the same vault skips the escrow step above because the identity matches, so
  // changing the password keeps what was escrowed.
  keyring.slots[slot_index] = KeyringSlot{std::move(*salt), std::move(*nonce), std::move(*sealed)};
  keyring.slot_identities[slot_index] = std::move(identity);
  keyring.escrow_public_keys[slot_index] = std::move(public_key);
  claim_slot(keyring, slot_index);
  return {};
}

// A prefix of the SHA-256 of the vault id. It has no random part, so the same id gives the same
// identity in every keyring.
Bytes slot_identity_for_vault(std::string_view vault_id) {
  Bytes digest = internal::sha256(internal::as_bytes(vault_id));
  digest.resize(multi_vault_config().slot_identity_len);
  return digest;
}

// Unclaimed slots are skipped because their identity may be random filler or out of date.
std::optional<std::size_t> find_slot_for_vault(const MultiVaultKeyring& keyring, std::string_view vault_id) {
  const Bytes identity = slot_identity_for_vault(vault_id);
  for (std::size_t i = 0; i < keyring.slot_identities.size(); ++i) {
    if (is_slot_claimed(keyring.claimed_bitmap, i) && keyring.slot_identities[i] == identity) return i;
  }
  return std::nullopt;
}

// An index outside the range counts as unclaimed, and it is tested before the shift because
// shifting by the full width of the type or more is undefined. For 0x8000, index 15 is claimed and
// index 16 is not.
bool is_slot_claimed(uint16_t bitmap, std::size_t index) {
  return index < multi_vault_config().slot_count && index < 16 && (bitmap >> index & 1U) != 0;
}

// An index out of range is ignored without an error, so callers that need to know must check it
// themselves.
void claim_slot(MultiVaultKeyring& keyring, std::size_t index) {
  if (index >= multi_vault_config().slot_count || index >= 16) return;
  keyring.claimed_bitmap = static_cast<uint16_t>(keyring.claimed_bitmap | 1U << index);
}

// Gives the lowest clear bit: 0x7FFF yields 15, and 0xFFFF yields nothing.
std::optional<std::size_t> first_free_slot(uint16_t bitmap) {
  const std::size_t n = std::min<std::size_t>(multi_vault_config().slot_count, 16);
  for (std::size_t i = 0; i < n; ++i) {
    if ((bitmap >> i & 1U) == 0) return i;
  }
  return std::nullopt;
}

Result<SecretBytes> decode_vault_key(std::string_view vault_key_base64) {
  auto key = e2e_core::base64_decode_secret(vault_key_base64);
  if (!key) return fail("vault_key base64: " + key.error());
  if (key->size() != 32) return fail(fmt::format("vault_key length {} != 32", key->size()));
  return key;
}

// Fills the slot with random data of the same sizes as a sealed one, so the old password no longer
// opens it and its record does not stand out by length.
Result<void> release_slot(MultiVaultKeyring& keyring, std::size_t slot_index) {
  const auto& c = multi_vault_config();
  if (slot_index >= c.slot_count || slot_index >= keyring.slots.size()) {
    return fail(fmt::format("slot index {} out of range", slot_index));
  }
  auto salt = internal::random_bytes(c.salt_len);
  auto nonce = internal::random_bytes(c.nonce_len);
  auto ct = internal::random_bytes(c.slot_ciphertext_len);
  auto id = internal::random_bytes(c.slot_identity_len);
  auto pk = internal::placeholder_public_key();
  // All the random values are collected before anything is written, so a failed draw leaves the
  // slot as it was.
  if (!salt || !nonce || !ct || !id || !pk) return fail("failed to obtain secure random bytes");
  if (auto r = randomize_escrow_row(keyring, slot_index); !r) return fail(r.error());
  keyring.slots[slot_index] = KeyringSlot{std::move(*salt), std::move(*nonce), std::move(*ct)};
  keyring.slot_identities[slot_index] = std::move(*id);
  keyring.escrow_public_keys[slot_index] = std::move(*pk);
  // Clears this one bit only: releasing slot 4 turns 0x0090 into 0x0080.
  keyring.claimed_bitmap = static_cast<uint16_t>(keyring.claimed_bitmap & ~(1U << slot_index));
  return {};
}

}  // namespace kz::e2e_vault
