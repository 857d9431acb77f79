// Keyring slots: a vault's identity and key sealed under a password.
//
// Slot plaintext (512 bytes): u32 little-endian length L, the compact JSON of a VaultPayload,
// zero bytes. Slot key: PBKDF2-HMAC-SHA256 of the password (with its trailing NUL byte) and the
// slot's salt. Slot ciphertext: AES-256-GCM of the plaintext, no associated data, tag appended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "e2e-core/result.hpp"
#include "e2e-core/secret.hpp"
#include "e2e-vault-multi/config.hpp"
#include "e2e-vault-multi/keyring.hpp"

namespace kz::e2e_vault {

// The registered suite of that id (suite 1 = PBKDF2-HMAC-SHA256, 600000 iterations, 32-byte
// key); any other id fails with "keyring suite_id <id> is not registered by this build".
Result<KdfSuite> kdf_suite_params(uint32_t suite_id);

// The JSON inside a slot. The two Base64 secrets are wiped when the payload is dropped.
struct VaultPayload {
  std::string vault_id;
  std::string vault_key_base64;
  uint64_t created_at_ms = 0;
  std::optional<std::string> label;
  uint32_t recovery_generation = 1;
  uint32_t minimum_unrevoked_recovery_generation = 1;
  std::string recovery_secret_base64;

  VaultPayload() = default;
  VaultPayload(const VaultPayload&) = default;
  VaultPayload(VaultPayload&&) = default;
  VaultPayload& operator=(const VaultPayload&) = default;
  VaultPayload& operator=(VaultPayload&&) = default;
  ~VaultPayload();
};

// Compact JSON, keys in order vault_id, vault_key_base64, created_at_ms, label (left out when
// none), recovery_generation, minimum_unrevoked_recovery_generation, recovery_secret_base64.
Result<std::string> serialize_vault_payload(const VaultPayload& payload);
Result<VaultPayload> parse_vault_payload(std::string_view json);

// The payload when the password opens the slot; none for every failure.
std::optional<VaultPayload> open_slot(const KeyringSlot& slot, std::string_view password, uint32_t iterations);

struct SlotMatch {
  std::size_t slot = 0;
  VaultPayload payload;
  // False when the slot opened although its bit is clear: it still holds a vault (a bitmap
  // lost by an older build or an interrupted change) that the caller re-claims.
  bool claimed = true;
  KeyringSlot record;  // the slot record that opened
};

// Tries the password on all 16 slots at once (one thread per slot, every derivation runs, so
// the time does not depend on the slots in use) and answers every slot it opens, claimed or
// not, in ascending slot order.
std::vector<SlotMatch> unlock_slots(const MultiVaultKeyring& keyring, std::string_view password,
                                    uint32_t iterations);

// Claims every unclaimed slot among the matches whose record is still the one that opened:
// sets its bit, the slot identity of its vault and (when the key decodes) its escrow public
// key. Changes the keyring in memory only; answers the slots claimed, in ascending order.
std::vector<std::size_t> reclaim_opened_slots(MultiVaultKeyring& keyring, std::span<const SlotMatch> matches);

// Seals the payload into the slot under the password with a fresh salt and nonce, stores the
// slot identity and escrow public key of the payload's vault and claims the slot. Changes the
// keyring in memory only, and nothing at all when it fails.
Result<void> seal_vault_into_slot(MultiVaultKeyring& keyring, std::size_t slot_index, std::string_view password,
                                  uint32_t iterations, const VaultPayload& payload);

// First 16 bytes of SHA-256 of the vault id.
Bytes slot_identity_for_vault(std::string_view vault_id);
// The lowest claimed slot whose identity is the vault's.
std::optional<std::size_t> find_slot_for_vault(const MultiVaultKeyring& keyring, std::string_view vault_id);

bool is_slot_claimed(uint16_t bitmap, std::size_t index);
void claim_slot(MultiVaultKeyring& keyring, std::size_t index);
std::optional<std::size_t> first_free_slot(uint16_t bitmap);

// 32 bytes, or "vault_key base64: " + decoder error, or "vault_key length <n> != 32".
Result<e2e_core::SecretBytes> decode_vault_key(std::string_view vault_key_base64);

// Deleting a vault from the keyring: the slot's salt, nonce, ciphertext, identity and escrow
// public key become fresh random bytes, its escrow row and column are randomised and its bit
// is cleared, so the slot looks like one that never held anything.
Result<void> release_slot(MultiVaultKeyring& keyring, std::size_t slot_index);

}  // namespace kz::e2e_vault
