// Escrow cells: the key of one vault sealed to the escrow key of another vault's slot.
//
// Each claimed slot has an X25519 key pair derived from its vault key by HKDF-SHA256. Cell
// (r, c) holds the EscrowRecord of the vault in slot c sealed to slot r's public key: an
// ephemeral X25519 key (derived from the writer's key, the reader and the content), AES-256-GCM
// under an HKDF of the shared secret. Whoever holds the vault key of slot r opens row r.
// Sealing is deterministic, so an unchanged escrow leaves keyring.bin untouched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "e2e-core/result.hpp"
#include "e2e-core/secret.hpp"
#include "e2e-vault-multi/keyring.hpp"

namespace kz::e2e_vault {

struct EscrowKeyPair {
  e2e_core::SecretBytes private_key;  // 32
  Bytes public_key;                   // 32
};

// "vault_key length <n> != 32" for a key of another length.
Result<EscrowKeyPair> derive_escrow_static_key(std::span<const uint8_t> vault_key);
Result<Bytes> escrow_public_key(std::span<const uint8_t> vault_key);

// The record of one vault inside a cell; the key text is wiped when the record is dropped.
struct EscrowRecord {
  std::string vault_id;
  std::string vault_key_base64;
  std::optional<std::string> label;
  uint64_t created_at_ms = 0;

  EscrowRecord() = default;
  EscrowRecord(const EscrowRecord&) = default;
  EscrowRecord(EscrowRecord&&) = default;
  EscrowRecord& operator=(const EscrowRecord&) = default;
  EscrowRecord& operator=(EscrowRecord&&) = default;
  ~EscrowRecord();
};

EscrowRecord new_escrow_record(std::string vault_id, std::span<const uint8_t> vault_key,
                               std::optional<std::string> label, uint64_t created_at_ms);

// AES-256-GCM key of a cell from the X25519 shared secret ("escrow key derivation").
Result<e2e_core::SecretBytes> derive_cell_key(std::span<const uint8_t> shared_secret,
                                              std::span<const uint8_t> ephemeral_public_key,
                                              std::span<const uint8_t> reader_public_key);

// The 572-byte cell holding `record` for the reader whose escrow public key is given.
Result<Bytes> seal_escrow_cell(const EscrowRecord& record, std::span<const uint8_t> reader_public_key);

// The records of row r that open with the reader's key pair and whose column's slot is claimed
// by the record's vault, in column order. Bad cells are skipped silently.
std::vector<EscrowRecord> open_escrow_row(const MultiVaultKeyring& keyring, std::size_t reader_slot,
                                          const EscrowKeyPair& reader);

// Stores the escrow public key derived from the vault key when the slot is claimed and its key
// differs; answers whether it changed.
Result<bool> backfill_escrow_public_key(MultiVaultKeyring& keyring, std::size_t slot_index,
                                        std::span<const uint8_t> vault_key);

// Replaces every cell of row i and column i by random bytes.
Result<void> randomize_escrow_row(MultiVaultKeyring& keyring, std::size_t slot_index);

struct EscrowSyncEntry {
  EscrowRecord record;                       // the vault whose record is written
  std::vector<std::string> reader_vault_ids;  // vaults whose rows receive it (its own row always does)
  // Every claimed slot's row receives it, whatever `reader_vault_ids` holds: every other vault
  // of the keyring can then reach this one. A slot whose escrow public key was never derived
  // from its vault key (its vault not opened since) gets a cell nobody can open until that
  // vault is synced and its public key backfilled.
  bool every_claimed_slot = false;
};

// The change step of a sync on a keyring in memory; answers whether anything changed.
Result<bool> sync_escrow_in_keyring(MultiVaultKeyring& keyring, const std::vector<EscrowSyncEntry>& entries);

// One locked read-change-save of keyring.bin; answers whether the file was rewritten. An empty
// list answers false without reading anything.
Result<bool> sync_keyring_escrow(const std::filesystem::path& keyring_path,
                                 const std::vector<EscrowSyncEntry>& entries);

}  // namespace kz::e2e_vault
