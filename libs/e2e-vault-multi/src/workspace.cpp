#include "e2e-vault-multi/workspace.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "e2e-core/base64.hpp"
#include "e2e-core/config.hpp"
#include "e2e-core/crypto.hpp"
#include "e2e-vault-multi/escrow.hpp"
#include "internal.hpp"
#include "observability/log.hpp"
#include "util-common/id.hpp"
#include "util-common/text.hpp"
#include "util-common/time.hpp"

namespace kz::e2e_vault {

using e2e_core::fail;
using e2e_core::SecretBytes;

namespace {

constexpr const char* kKeyringFull = "keyring is full; cannot persist this vault. Close some vaults or rotate.";

std::string base64_of(std::span<const uint8_t> bytes) { return e2e_core::base64_encode(bytes); }

// Repairs the chosen slot of a hit: its identity (keyrings older than version 3 and slots
// copied in by an import carry none) and its escrow public key. Only when the slot still holds
// the record the password opened. Failures are logged; the open goes on.
void repair_hit_slot(const std::filesystem::path& path, std::size_t slot, const KeyringSlot& opened,
                     const WorkspaceUnlock& hit) {
  auto repaired = modify_keyring(path, MissingKeyring::Fail, [&](MultiVaultKeyring& k) -> Result<bool> {
    if (slot >= k.slots.size() || k.slots[slot] != opened) return false;  // changed meanwhile
    bool changed = false;
    const Bytes identity = slot_identity_for_vault(hit.vault_id);
    if (is_slot_claimed(k.claimed_bitmap, slot) && k.slot_identities[slot] != identity) {
      k.slot_identities[slot] = identity;
      changed = true;
    }
    auto backfilled = backfill_escrow_public_key(k, slot, hit.vault_key);
    if (!backfilled) {
      KZ_DEBUG(internal::kLogTarget, "[e2e] slot escrow key backfill skipped: {}", backfilled.error());
    } else {
      changed = changed || *backfilled;
    }
    return changed;
  });
  if (!repaired) {
    KZ_DEBUG(internal::kLogTarget, "[e2e] slot identity backfill skipped (keyring write failed: {})",
             repaired.error());
  }
}

VaultPayload new_vault_payload(std::string_view vault_id, std::span<const uint8_t> vault_key,
                               std::span<const uint8_t> recovery_secret, uint64_t created_at_ms,
                               const std::optional<std::string>& label) {
  VaultPayload p;
  p.vault_id = std::string(vault_id);
  p.vault_key_base64 = base64_of(vault_key);
  p.created_at_ms = created_at_ms;
  p.label = label;
  p.recovery_generation = 1;
  p.minimum_unrevoked_recovery_generation = 1;
  p.recovery_secret_base64 = base64_of(recovery_secret);
  return p;
}

}  // namespace

Result<WorkspaceUnlock> unlock_workspace(const MultiVaultKeyring& keyring, std::string_view password) {
  auto suite = kdf_suite_params(keyring.suite_id);
  if (!suite) return fail(suite.error());
  return unlock_workspace(keyring, password, *suite);
}

Result<WorkspaceUnlock> unlock_workspace(const MultiVaultKeyring& keyring, std::string_view password,
                                         const KdfSuite& suite) {
  const uint32_t protocol_version = e2e_core::core_config().protocol_version;
  auto matches = unlock_slots(keyring, password, suite.iterations);
  WorkspaceUnlock out;
  out.protocol_version = protocol_version;
  if (!matches.empty()) {
    std::sort(matches.begin(), matches.end(), [](const SlotMatch& a, const SlotMatch& b) {
      if (a.payload.created_at_ms != b.payload.created_at_ms) return a.payload.created_at_ms > b.payload.created_at_ms;
      return a.slot > b.slot;
    });
    auto key = decode_vault_key(matches.front().payload.vault_key_base64);
    if (!key) return fail(key.error());
    const VaultPayload& chosen = matches.front().payload;
    out.slot = matches.front().slot;
    out.vault_id = chosen.vault_id;
    out.label = chosen.label;
    out.created_at_ms = chosen.created_at_ms;
    out.vault_key = std::move(*key);
    out.matched_count = matches.size();
    out.is_collision = matches.size() >= 2;
    for (std::size_t i = 1; i < matches.size(); ++i) out.older_vault_ids.push_back(matches[i].payload.vault_id);
    KZ_DEBUG(internal::kLogTarget, "[e2e] multi-vault open hit (vault_id={}, matched_slots={})", out.vault_id,
             out.matched_count);
    return out;
  }
  if (util::is_blank(password)) return fail("password is required");
  auto key = e2e_core::random_key_32();
  if (!key) return fail(key.error());
  auto secret = e2e_core::random_key_32();
  if (!secret) return fail(secret.error());
  out.is_new = true;
  out.vault_id = util::new_uuid();
  out.created_at_ms = util::now_ms_checked();
  out.vault_key = std::move(*key);
  out.recovery_secret = std::move(*secret);
  out.password = SecretBytes::from_text(password);
  out.matched_count = 1;
  KZ_DEBUG(internal::kLogTarget, "[e2e] multi-vault open miss: created ephemeral vault {}", out.vault_id);
  return out;
}

Result<WorkspaceUnlock> open_workspace(const std::filesystem::path& keyring_path, std::string_view password) {
  auto keyring = open_or_create_keyring(keyring_path);
  if (!keyring) return fail(keyring.error());
  auto unlock = unlock_workspace(*keyring, password);
  if (!unlock) return fail(unlock.error());
  if (!unlock->is_new && unlock->slot) {
    repair_hit_slot(keyring_path, *unlock->slot, keyring->slots[*unlock->slot], *unlock);
  }
  return unlock;
}

Result<WorkspaceUnlock> open_and_persist_workspace(const std::filesystem::path& keyring_path,
                                                   std::string_view password) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto keyring = open_or_create_keyring(keyring_path);
    if (!keyring) return fail(keyring.error());
    auto unlock = unlock_workspace(*keyring, password);
    if (!unlock) return fail(unlock.error());
    if (!unlock->is_new) {
      if (unlock->slot) repair_hit_slot(keyring_path, *unlock->slot, keyring->slots[*unlock->slot], *unlock);
      return unlock;
    }
    // The new vault goes into the keyring before anyone can use its key.
    bool raced = false;
    std::size_t slot = 0;
    auto saved = modify_keyring(keyring_path, MissingKeyring::Fail, [&](MultiVaultKeyring& k) -> Result<bool> {
      auto suite = kdf_suite_params(k.suite_id);
      if (!suite) return fail(suite.error());
      // A vault sealed under this password since the trial above (another window, another
      // process) must open instead of being shadowed by a second new vault.
      for (std::size_t i = 0; i < k.slots.size(); ++i) {
        if (!is_slot_claimed(k.claimed_bitmap, i)) continue;
        if (is_slot_claimed(keyring->claimed_bitmap, i) && k.slots[i] == keyring->slots[i]) continue;
        if (open_slot(k.slots[i], password, suite->iterations)) {
          raced = true;
          return false;
        }
      }
      auto promoted = promote_workspace(k, unlock->vault_id, unlock->vault_key, unlock->recovery_secret,
                                        unlock->created_at_ms, unlock->label, password, *suite);
      if (!promoted) return fail(promoted.error());
      slot = *promoted;
      return true;
    });
    if (!saved) return fail(saved.error());  // the new vault and its key are dropped here
    if (raced) continue;
    unlock->slot = slot;
    unlock->password.clear();
    return unlock;
  }
  return fail("the keyring kept changing while the vault was being opened; try again");
}

Result<std::size_t> promote_workspace(MultiVaultKeyring& keyring, std::string_view vault_id,
                                      std::span<const uint8_t> vault_key, std::span<const uint8_t> recovery_secret,
                                      uint64_t created_at_ms, const std::optional<std::string>& label,
                                      std::string_view password, const KdfSuite& suite) {
  auto slot = first_free_slot(keyring.claimed_bitmap);
  if (!slot) {
    KZ_WARN(internal::kLogTarget, "[e2e] cannot promote workspace: keyring is full (all slots claimed)");
    return fail(kKeyringFull);
  }
  const VaultPayload payload = new_vault_payload(vault_id, vault_key, recovery_secret, created_at_ms, label);
  if (auto sealed = seal_vault_into_slot(keyring, *slot, password, suite.iterations, payload); !sealed) {
    return fail(sealed.error());
  }
  KZ_DEBUG(internal::kLogTarget, "[e2e] promoted vault to keyring slot {} (vault_id={})", *slot, vault_id);
  return *slot;
}

void EphemeralStore::insert(const std::string& session_id, EphemeralVault vault) {
  std::lock_guard lock(mutex_);
  vaults_.insert_or_assign(session_id, std::move(vault));
}

std::optional<EphemeralVault> EphemeralStore::get(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  auto it = vaults_.find(session_id);
  if (it == vaults_.end()) return std::nullopt;
  return it->second;
}

std::optional<EphemeralVault> EphemeralStore::remove(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  auto it = vaults_.find(session_id);
  if (it == vaults_.end()) return std::nullopt;
  EphemeralVault out = std::move(it->second);
  vaults_.erase(it);
  return out;
}

bool EphemeralStore::contains(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  return vaults_.contains(session_id);
}

bool EphemeralStore::set_label(const std::string& session_id, std::optional<std::string> label) {
  std::lock_guard lock(mutex_);
  auto it = vaults_.find(session_id);
  if (it == vaults_.end()) return false;
  it->second.label = std::move(label);
  return true;
}

std::optional<EphemeralVault> get_ephemeral_vault(EphemeralStore& store, const std::string& session_id) {
  return store.get(session_id);
}
std::optional<EphemeralVault> remove_ephemeral_vault(EphemeralStore& store, const std::string& session_id) {
  return store.remove(session_id);
}
bool has_ephemeral_vault(EphemeralStore& store, const std::string& session_id) { return store.contains(session_id); }

EphemeralVault ephemeral_vault_from(WorkspaceUnlock&& unlock) {
  EphemeralVault v;
  v.vault_id = std::move(unlock.vault_id);
  v.label = std::move(unlock.label);
  v.password = std::move(unlock.password);
  v.vault_key = std::move(unlock.vault_key);
  v.recovery_secret = std::move(unlock.recovery_secret);
  v.created_at_ms = unlock.created_at_ms;
  return v;
}

Result<std::size_t> promote_ephemeral_vault(const std::filesystem::path& keyring_path, const EphemeralVault& vault) {
  std::size_t slot = 0;
  const std::string_view password(reinterpret_cast<const char*>(vault.password.data()), vault.password.size());
  auto saved = modify_keyring(keyring_path, MissingKeyring::Fail, [&](MultiVaultKeyring& k) -> Result<bool> {
    auto suite = kdf_suite_params(k.suite_id);
    if (!suite) return fail(suite.error());
    auto promoted = promote_workspace(k, vault.vault_id, vault.vault_key, vault.recovery_secret, vault.created_at_ms,
                                      vault.label, password, *suite);
    if (!promoted) return fail(promoted.error());
    slot = *promoted;
    return true;
  });
  if (!saved) return fail(saved.error());
  return slot;
}

bool close_workspace(e2e_core::SessionStore& sessions, EphemeralStore& ephemeral, const std::string& session_id) {
  ephemeral.remove(session_id);
  const bool existed = sessions.close_session(session_id);
  KZ_DEBUG(internal::kLogTarget, "[e2e] multi-vault workspace closed (session existed={})", existed);
  return existed;
}

Result<PasswordChange> change_workspace_password(const std::filesystem::path& keyring_path, std::string_view vault_id,
                                                 std::string_view current_password, std::string_view new_password) {
  if (util::is_blank(vault_id)) return fail("vault_id is required");
  if (new_password.empty()) return fail("new_password is required");
  if (new_password == current_password) return fail("new password must differ from the current password");

  auto keyring = read_keyring_file(keyring_path);
  if (!keyring) return fail(keyring.error());
  auto suite = kdf_suite_params(keyring->suite_id);
  if (!suite) return fail(suite.error());

  std::optional<SlotMatch> current;
  for (auto& m : unlock_slots(*keyring, current_password, suite->iterations)) {
    if (m.payload.vault_id == vault_id) {
      current = std::move(m);
      break;
    }
  }
  if (!current) return fail("current password is incorrect");
  PasswordChange out;
  out.target_slot = current->slot;
  for (const auto& m : unlock_slots(*keyring, new_password, suite->iterations)) {
    if (m.payload.vault_id != vault_id) out.password_collides_existing = true;
  }

  const KeyringSlot opened = keyring->slots[current->slot];
  auto saved = modify_keyring(keyring_path, MissingKeyring::Fail, [&](MultiVaultKeyring& k) -> Result<bool> {
    if (k.suite_id != keyring->suite_id || k.slots[current->slot] != opened ||
        !is_slot_claimed(k.claimed_bitmap, current->slot)) {
      return fail("the keyring changed while the password was being changed; try again");
    }
    if (auto sealed = seal_vault_into_slot(k, current->slot, new_password, suite->iterations, current->payload);
        !sealed) {
      return fail(sealed.error());
    }
    return true;
  });
  if (!saved) return fail(saved.error());
  KZ_DEBUG(internal::kLogTarget, "[e2e] multi-vault password changed for slot {} (vault_id={})", out.target_slot,
           vault_id);
  return out;
}

Result<std::optional<std::size_t>> release_vault_slot(const std::filesystem::path& keyring_path,
                                                      std::string_view vault_id) {
  std::optional<std::size_t> released;
  auto saved = modify_keyring(keyring_path, MissingKeyring::Create, [&](MultiVaultKeyring& k) -> Result<bool> {
    auto slot = find_slot_for_vault(k, vault_id);
    if (!slot) return false;
    if (auto r = release_slot(k, *slot); !r) return fail(r.error());
    released = *slot;
    return true;
  });
  if (!saved) return fail(saved.error());
  return released;
}

}  // namespace kz::e2e_vault
