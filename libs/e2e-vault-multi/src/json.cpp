/*
 * Converts the results of export, import and recovery calls to JSON through to_json overloads,
 * which nlohmann::json finds by argument-dependent lookup. Records nested in a report are
 * converted by the overloads for their own types. ordered_json keeps insertion order, so the order
 * of the assignments is the order of the keys in the output.
 */
#include "e2e-vault-multi/json.hpp"

#include <nlohmann/json.hpp>

namespace kz::e2e_vault {

namespace {

// An absent text becomes null, so its key is still written and a reader can tell it from an empty
// string. Both branches name ordered_json because the conditional operator needs one common type.
nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ExportKeyringResult& r) {
  // Starting from a new object drops whatever j held before, so no stale key survives.
  j = nlohmann::ordered_json::object();
  j["output_path"] = r.output_path.string();
  j["claimed_count"] = r.claimed_count;
  j["slot_count"] = r.slot_count;
}

void to_json(nlohmann::ordered_json& j, const AddedRecord& r) {
  j = nlohmann::ordered_json::object();
  j["source_slot"] = r.source_slot;
  j["target_slot"] = r.target_slot;
}

void to_json(nlohmann::ordered_json& j, const RefreshRecord& r) {
  j = nlohmann::ordered_json::object();
  j["source_slot"] = r.source_slot;
  j["target_slot"] = r.target_slot;
  j["vault_id"] = r.vault_id;
}

void to_json(nlohmann::ordered_json& j, const CollisionRecord& r) {
  j = nlohmann::ordered_json::object();
  j["source_slot"] = r.source_slot;
  j["target_slot"] = r.target_slot;
  j["source_vault_id"] = r.source_vault_id;
  j["target_vault_id"] = r.target_vault_id;
  j["source_label"] = optional_text(r.source_label);
  j["target_label"] = optional_text(r.target_label);
}

void to_json(nlohmann::ordered_json& j, const ImportReport& r) {
  j = nlohmann::ordered_json::object();
  j["keyring_path"] = r.keyring_path.string();
  j["slot_count"] = r.slot_count;
  j["claimed_count_after"] = r.claimed_count_after;
  j["added"] = r.added;
  j["refreshed"] = r.refreshed;
  j["collisions"] = r.collisions;
  j["no_space"] = r.no_space;
  j["password_matched_source"] = r.password_matched_source;
}

void to_json(nlohmann::ordered_json& j, const ExportRecoveryPackageOutcome& r) {
  j = nlohmann::ordered_json::object();
  j["output_path"] = r.output_path.string();
  j["vault_id"] = r.vault_id;
  j["package_version"] = r.package_version;
  // Null when the optional is empty; otherwise the key text itself is copied into the JSON, and
  // the output must be handled accordingly.
  j["generated_recovery_key"] = optional_text(r.generated_recovery_key);
}

void to_json(nlohmann::ordered_json& j, const RecoveryBundleInfo& r) {
  j = nlohmann::ordered_json::object();
  j["version"] = r.version;
  j["key_id"] = r.key_id;
  j["recovery_generation"] = r.recovery_generation;
  j["created_at_ms"] = r.created_at_ms;
  j["vault_count"] = r.vault_count;
}

}  // namespace kz::e2e_vault
