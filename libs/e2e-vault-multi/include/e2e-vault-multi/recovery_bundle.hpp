// Recovery bundles: every reachable vault's key sealed under a random master key (the data
// file, magic "KZRD"), the master key itself (the key file, magic "KZRK"), and the recovery
// code, the master key in Crockford base-32 (52 symbols in 13 groups of four).
//
// Envelope of both files (little-endian): magic, format version 1, body length L, then L bytes
// of pretty-printed JSON.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "e2e-core/result.hpp"
#include "e2e-core/secret.hpp"
#include "e2e-vault-multi/keyring.hpp"

namespace kz::e2e_vault {

inline constexpr std::array<uint8_t, 4> kRecoveryDataMagic{'K', 'Z', 'R', 'D'};
inline constexpr std::array<uint8_t, 4> kRecoveryKeyMagic{'K', 'Z', 'R', 'K'};

// One vault inside a bundle; the key text is wiped when the entry is dropped.
struct RecoveryEntry {
  std::string vault_id;
  std::string vault_key_base64;
  std::optional<std::string> label;
  uint64_t created_at_ms = 0;

  RecoveryEntry() = default;
  RecoveryEntry(const RecoveryEntry&) = default;
  RecoveryEntry(RecoveryEntry&&) = default;
  RecoveryEntry& operator=(const RecoveryEntry&) = default;
  RecoveryEntry& operator=(RecoveryEntry&&) = default;
  ~RecoveryEntry();
};

struct RecoveryBundleData {
  uint32_t version = 0;
  std::string key_id;
  uint32_t recovery_generation = 0;
  uint64_t created_at_ms = 0;
  uint64_t vault_count = 0;
  std::string sealed_entries_base64;
};

struct RecoveryBundleInfo {
  uint32_t version = 0;
  std::string key_id;
  uint32_t recovery_generation = 0;
  uint64_t created_at_ms = 0;
  uint64_t vault_count = 0;
};

struct WrittenRecoveryData {
  std::string key_id;
  uint64_t created_at_ms = 0;
  uint64_t vault_count = 0;
  std::string recovery_code;  // the only copy of the master key; wiped when dropped

  ~WrittenRecoveryData();
};

// Writes the data file under a fresh master key and answers the recovery code.
// "data_path is required", "there is no vault to back up yet".
Result<WrittenRecoveryData> write_recovery_bundle_data(const std::vector<RecoveryEntry>& entries,
                                                       uint32_t recovery_generation,
                                                       const std::filesystem::path& data_path);

// Writes the key file, only for a code that opens the data file. "key_path is required",
// "data and key must be written to two different files".
Result<void> write_recovery_bundle_key(const std::filesystem::path& data_path, std::string_view recovery_code,
                                       const std::filesystem::path& key_path);

// The body of an envelope; `kind` is "data file" or "key file".
Result<Bytes> read_recovery_file(const std::filesystem::path& path, const std::array<uint8_t, 4>& magic,
                                 std::string_view kind);
Result<RecoveryBundleData> read_recovery_bundle_data(const std::filesystem::path& data_path);
Result<e2e_core::SecretBytes> read_recovery_bundle_key(const std::filesystem::path& key_path,
                                                       const RecoveryBundleData& data);
Result<RecoveryBundleInfo> inspect_recovery_bundle(const std::filesystem::path& data_path);

std::string encode_recovery_code(std::span<const uint8_t> master_key);
Result<e2e_core::SecretBytes> parse_recovery_code(std::string_view text);

Result<std::vector<RecoveryEntry>> open_recovery_entries(const RecoveryBundleData& data,
                                                         std::span<const uint8_t> master_key);
Result<std::vector<RecoveryEntry>> open_recovery_bundle(const std::filesystem::path& data_path,
                                                        std::string_view recovery_code);

Result<void> check_recovery_bundle_version(uint32_t version);
Result<e2e_core::SecretBytes> master_key_from_bytes(std::span<const uint8_t> bytes);

// The generation a new bundle carries: one more than the keyring's (never wrapping past
// 4294967295) when it is complete (not empty and as many vaults as claimed slots), else the
// keyring's.
uint32_t bundle_recovery_generation(const MultiVaultKeyring& keyring, std::size_t entry_count);
bool bundle_is_complete(const MultiVaultKeyring& keyring, std::size_t entry_count);

// The finish step's keyring change, one locked change of keyring.bin (created when missing):
// when the bundle holds every claimed vault and carries exactly the next generation, stores
// that generation. Answers whether it did (the previous bundle is retired).
Result<bool> record_finished_bundle(const std::filesystem::path& keyring_path, const RecoveryBundleData& data,
                                    const std::vector<RecoveryEntry>& entries);

}  // namespace kz::e2e_vault
