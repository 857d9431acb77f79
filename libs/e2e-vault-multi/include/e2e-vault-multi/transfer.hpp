// Keyring transfer: exporting keyring.bin as a version-5 copy and merging a keyring file into
// the local one slot by slot. Only sealed slot records move; a slot is never decrypted to be
// copied. The password given to an import only recognises vaults both keyrings share.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e-core/result.hpp"
#include "e2e-vault-multi/keyring.hpp"

namespace kz::e2e_vault {

struct ExportKeyringResult {
  std::filesystem::path output_path;
  std::size_t claimed_count = 0;
  std::size_t slot_count = 0;
};

struct AddedRecord {
  std::size_t source_slot = 0;
  std::size_t target_slot = 0;
};

struct RefreshRecord {
  std::size_t source_slot = 0;
  std::size_t target_slot = 0;
  std::string vault_id;
};

struct CollisionRecord {
  std::size_t source_slot = 0;
  std::size_t target_slot = 0;
  std::string source_vault_id;
  std::string target_vault_id;
  std::optional<std::string> source_label;
  std::optional<std::string> target_label;
};

struct ImportReport {
  std::filesystem::path keyring_path;
  std::size_t slot_count = 0;
  std::size_t claimed_count_after = 0;
  std::vector<AddedRecord> added;
  std::vector<RefreshRecord> refreshed;
  std::vector<CollisionRecord> collisions;
  std::vector<std::size_t> no_space;  // source slots that found no free target slot
  bool password_matched_source = false;
};

// Writes a version-5 copy of the local keyring (created when missing) to the output path.
Result<ExportKeyringResult> export_keyring(const std::filesystem::path& keyring_path,
                                           const std::filesystem::path& output_path);

// Copies the slot record into the lowest free target slot and claims it, or records the source
// index as no-space. The target slot keeps its identity and escrow key until the vault is next
// opened.
void place_imported_slot(MultiVaultKeyring& target, const KeyringSlot& slot, std::size_t source_index,
                         std::vector<AddedRecord>& added, std::vector<std::size_t>& no_space);

// The merge on keyrings in memory. A source slot the password opens refreshes the target slot
// of the same vault only when the vault id AND the vault key match; the same id with another key,
// or another vault under the same password, is a collision: kept apart (not imported) and
// reported. A source slot the password does not open and whose sealed record equals a claimed
// target slot is already here: it is skipped and listed nowhere.
ImportReport merge_keyring_slots(MultiVaultKeyring& target, const MultiVaultKeyring& source, std::string_view password,
                                 uint32_t source_iterations, uint32_t target_iterations);

// One locked change of the local keyring.bin: reads the input file, merges it (starting from a
// new keyring with the source's suite when there is no local file) and replaces the local file.
Result<ImportReport> import_keyring(const std::filesystem::path& keyring_path, const std::filesystem::path& input_path,
                                    std::string_view password);

}  // namespace kz::e2e_vault
