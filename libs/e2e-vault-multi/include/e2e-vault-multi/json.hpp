// JSON forms of the keyring records the vault commands answer (snake_case keys, in the order
// the UI reads them; absent labels and keys are null).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "e2e-vault-multi/recovery.hpp"
#include "e2e-vault-multi/recovery_bundle.hpp"
#include "e2e-vault-multi/transfer.hpp"

namespace kz::e2e_vault {

// output_path, claimed_count, slot_count.
void to_json(nlohmann::ordered_json& j, const ExportKeyringResult& r);
// source_slot, target_slot.
void to_json(nlohmann::ordered_json& j, const AddedRecord& r);
// source_slot, target_slot, vault_id.
void to_json(nlohmann::ordered_json& j, const RefreshRecord& r);
// source_slot, target_slot, source_vault_id, target_vault_id, source_label, target_label.
void to_json(nlohmann::ordered_json& j, const CollisionRecord& r);
// keyring_path, slot_count, claimed_count_after, added, refreshed, collisions, no_space,
// password_matched_source.
void to_json(nlohmann::ordered_json& j, const ImportReport& r);
// output_path, vault_id, package_version, generated_recovery_key.
void to_json(nlohmann::ordered_json& j, const ExportRecoveryPackageOutcome& r);
// version, key_id, recovery_generation, created_at_ms, vault_count.
void to_json(nlohmann::ordered_json& j, const RecoveryBundleInfo& r);

}  // namespace kz::e2e_vault
