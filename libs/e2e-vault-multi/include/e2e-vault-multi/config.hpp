// The configuration of the multi-vault keyring: slot geometry, header layout and file size.
//
// Bootstrap installs one MultiVaultConfig right after the encryption-core configuration and
// before any keyring operation; the first installation wins for the rest of the process. Every
// keyring operation reads its sizes from here; using the keyring before installation is a
// programming error and stops the process.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kz::e2e_vault {

// A key-derivation suite a keyring names by its suite id.
struct KdfSuite {
  uint32_t suite_id = 0;
  std::string_view kdf;  // "PBKDF2-HMAC-SHA256"
  uint32_t iterations = 0;
  std::size_t key_len = 0;
};

struct MultiVaultConfig {
  std::size_t slot_count = 0;            // password slots in a keyring
  std::size_t slot_plaintext_len = 0;    // plaintext of one slot or escrow cell
  std::size_t length_prefix_len = 0;     // u32 length in front of the JSON inside a slot or cell
  std::size_t header_len = 0;            // header of versions 4 and 5
  std::size_t legacy_header_len = 0;     // header of versions 1 to 3
  std::size_t tag_len = 0;               // AES-256-GCM tag
  std::size_t salt_len = 0;
  std::size_t nonce_len = 0;
  std::size_t slot_identity_len = 0;
  std::size_t slot_ciphertext_len = 0;   // plaintext + tag
  std::size_t slot_len = 0;              // salt + nonce + ciphertext
  std::size_t escrow_public_key_len = 0;
  std::size_t escrow_cell_len = 0;
  std::size_t file_len_v5 = 0;
  std::array<uint8_t, 4> magic{};        // "KZKR", the first four bytes of the file
  uint32_t current_version = 0;          // written by every save; the highest version read
  // The suites this build registers; every build ships suite 1 (PBKDF2-HMAC-SHA256, 600000
  // iterations, 32-byte key) and nothing else.
  std::vector<KdfSuite> kdf_suites;

  // The largest JSON a slot or cell plaintext can carry (plaintext minus the length prefix).
  std::size_t payload_capacity() const { return slot_plaintext_len - length_prefix_len; }
  // Number of escrow cells (slot_count squared).
  std::size_t escrow_cell_count() const { return slot_count * slot_count; }
};

// The values every build ships with: 16 slots of 572 bytes, version 5, 156416 bytes, suite 1.
MultiVaultConfig default_multi_vault_config();

// Stores the configuration once per process; a later call is ignored. True when this call
// installed it.
bool install_multi_vault_config(MultiVaultConfig config);

// The installed configuration; stops the process when nothing is installed.
const MultiVaultConfig& multi_vault_config();

}  // namespace kz::e2e_vault
