/*
 * Turns a password into an open vault and keeps the keyring file in step with the result. The
 * password is tried on the keyring's slots: on a hit the newest vault is chosen, on a miss a new
 * one is made in memory. open_workspace returns that new vault unsaved, while
 * open_and_persist_workspace seals it into a free slot first. Unsaved vaults can wait in
 * EphemeralStore under their session id until they are promoted or the workspace is closed. Slots
 * are changed on file inside modify_keyring callbacks, which compare anything learned from an
 * earlier read with the current records before relying on it.
 */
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

// Repairs a hit in one keyring change: every slot the password opened while its bit was clear
// is claimed again (nothing may be sealed over it), and the chosen slot gets its identity
// (keyrings older than version 3 and slots copied in by an import carry none) and its escrow
// public key. Each slot only while it still holds the record that opened. Failures are logged;
// the open goes on.
void repair_hit(const std::filesystem::path& path, const std::vector<SlotMatch>& matches, const WorkspaceUnlock& hit) {
  auto repaired = modify_keyring(path, MissingKeyring::Fail, [&](MultiVaultKeyring& k) -> Result<bool> {
    // The callback's result says whether the keyring was changed. Claiming even one slot again
    // counts as a change.
    bool changed = !reclaim_opened_slots(k, matches).empty();
    if (!hit.slot) return changed;
    const std::size_t slot = *hit.slot;
    const auto opened = std::find_if(matches.begin(), matches.end(), [&](const SlotMatch& m) { return m.slot == slot; });
    // The file may have been rewritten since the password was tried, so the record that opened is
    // compared with the one there now. The range test has to come before the slot is indexed.
    if (opened == matches.end() || slot >= k.slots.size() || k.slots[slot] != opened->record) {
      return changed;  // changed meanwhile
    }
    const Bytes identity = slot_identity_for_vault(hit.vault_id);
    // An identity that is already right is left alone, so opening the same vault again reports no
    // change.
    if (is_slot_claimed(k.claimed_bitmap, slot) && k.slot_identities[slot] != identity) {
      k.slot_identities[slot] = identity;
      changed = true;
    }
    // A failure here must not discard the bits and the identity set above, so it is logged and the
    // callback still returns what changed.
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

// The trial of a password: the unlock and the matches it was made from.
struct Trial {
  WorkspaceUnlock unlock;
  // Kept beside the unlock because repair_hit needs the sealed records and claimed flags as they
  // were during the trial.
  std::vector<SlotMatch> matches;
};

// Leaves the keyring untouched. A hit fills the unlock from the chosen slot, and a miss fills it
// with a new vault and sets is_new. Writing anything back is left to the callers.
Result<Trial> try_password(const MultiVaultKeyring& keyring, std::string_view password, const KdfSuite& suite) {
  const uint32_t protocol_version = e2e_core::core_config().protocol_version;
  Trial trial;
  trial.matches = unlock_slots(keyring, password, suite.iterations);
  WorkspaceUnlock& out = trial.unlock;
  out.protocol_version = protocol_version;
  if (!trial.matches.empty()) {
    // Sorting pointers leaves the matches in place and avoids copying payloads that hold keys. The
    // pointers are valid only while trial.matches is not resized.
    std::vector<const SlotMatch*> order;
    for (const SlotMatch& m : trial.matches) order.push_back(&m);
    // Newest first, and for equal times the higher slot first. Times 5, 9 and 9 in slots 1, 0 and
    // 3 give the order 3, 0, 1, so slot 3 is opened.
    std::sort(order.begin(), order.end(), [](const SlotMatch* a, const SlotMatch* b) {
      if (a->payload.created_at_ms != b->payload.created_at_ms) return a->payload.created_at_ms > b->payload.created_at_ms;
      return a->slot > b->slot;
    });
    // Only the chosen vault's key is decoded. If that fails the whole open fails, and no older
    // match is used in its place.
    auto key = decode_vault_key(order.front()->payload.vault_key_base64);
    if (!key) return fail(key.error());
    const VaultPayload& chosen = order.front()->payload;
    out.slot = order.front()->slot;
    out.vault_id = chosen.vault_id;
    out.label = chosen.label;
    out.created_at_ms = chosen.created_at_ms;
    out.vault_key = std::move(*key);
    out.matched_count = order.size();
    out.is_collision = order.size() >= 2;
    // Starts at 1 to leave out the chosen vault, so the ids run from the next newest to the
    // oldest.
    for (std::size_t i = 1; i < order.size(); ++i) out.older_vault_ids.push_back(order[i]->payload.vault_id);
    for (const SlotMatch& m : trial.matches) {
      if (!m.claimed) out.unclaimed_slots.push_back(m.slot);
    }
    KZ_DEBUG(internal::kLogTarget, "[e2e] multi-vault open hit (vault_id={}, matched_slots={})", out.vault_id,
             out.matched_count);
    return trial;
  }
  // Tested only after the slots have been tried: a blank password can still open a vault sealed
  // under it, but cannot start a new one.
  if (util::is_blank(password)) return fail("password is required");
  auto key = e2e_core::random_key_32();
  if (!key) return fail(key.error());
  auto secret = e2e_core::random_key_32();
  if (!secret) return fail(secret.error());
  // No slot is set, because this vault exists only in memory. If the caller drops the result, its
  // key is gone.
  out.is_new = true;
  out.vault_id = util::new_uuid();
  out.created_at_ms = util::now_ms_checked();
  out.vault_key = std::move(*key);
  out.recovery_secret = std::move(*secret);
  // Sealing the vault later needs the password again, when the caller's view may no longer be
  // valid. A hit leaves this field and the recovery secret unset.
  out.password = SecretBytes::from_text(password);
  out.matched_count = 1;
  KZ_DEBUG(internal::kLogTarget, "[e2e] multi-vault open miss: created ephemeral vault {}", out.vault_id);
  return trial;
}

// Takes the iteration count from the keyring's own suite, and fails when that suite is not known.
Result<Trial> try_password(const MultiVaultKeyring& keyring, std::string_view password) {
  auto suite = kdf_suite_params(keyring.suite_id);
  if (!suite) return fail(suite.error());
  return try_password(keyring, password, *suite);
}

// The key and the recovery secret have the same parameter type, so the compiler will not notice if
// a caller swaps them.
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

// Seals a new vault into the lowest free slot. A free slot is first tried with the password
// (unless the caller already did): one that opens still holds a vault of this password, which
// is claimed again and kept, and the next free slot is taken.
Result<std::size_t> promote_into_keyring(MultiVaultKeyring& keyring, std::string_view vault_id,
                                         std::span<const uint8_t> vault_key, std::span<const uint8_t> recovery_secret,
                                         uint64_t created_at_ms, const std::optional<std::string>& label,
                                         std::string_view password, const KdfSuite& suite, bool try_free_slots) {
  // Each pass returns or claims one more slot, so the loop ends. With bitmap 0x0005 and a
  // forgotten vault in slot 1 that the password opens, slot 1 is claimed, the bitmap becomes
  // 0x0007 and the new vault goes into slot 3.
  for (;;) {
    auto slot = first_free_slot(keyring.claimed_bitmap);
    if (!slot) {
      KZ_WARN(internal::kLogTarget, "[e2e] cannot promote workspace: keyring is full (all slots claimed)");
      return fail(kKeyringFull);
    }
    if (try_free_slots) {
      if (auto opened = open_slot(keyring.slots[*slot], password, suite.iterations)) {
        // The match is built from the record as it stands now, marked as found unclaimed, in the
        // same form that unlock_slots yields.
        const SlotMatch match{*slot, std::move(*opened), false, keyring.slots[*slot]};
        reclaim_opened_slots(keyring, std::span(&match, 1));
        continue;
      }
    }
    const VaultPayload payload = new_vault_payload(vault_id, vault_key, recovery_secret, created_at_ms, label);
    if (auto sealed = seal_vault_into_slot(keyring, *slot, password, suite.iterations, payload); !sealed) {
      return fail(sealed.error());
    }
    KZ_DEBUG(internal::kLogTarget, "[e2e] promoted vault to keyring slot {} (vault_id={})", *slot, vault_id);
    return *slot;
  }
}

}  // namespace

// Writes nothing: slots found with a clear bit are listed in unclaimed_slots but stay unclaimed,
// and the matches are dropped. Use open_workspace to have them repaired.
Result<WorkspaceUnlock> unlock_workspace(const MultiVaultKeyring& keyring, std::string_view password) {
  auto trial = try_password(keyring, password);
  if (!trial) return fail(trial.error());
  // A member of a local is not moved implicitly on return. Without std::move the key material
  // would be copied.
  return std::move(trial->unlock);
}

// Uses the suite it is given and does not look at the keyring's suite id. A suite with other
// iterations than the slots were sealed with makes each trial miss and yields a new vault.
Result<WorkspaceUnlock> unlock_workspace(const MultiVaultKeyring& keyring, std::string_view password,
                                         const KdfSuite& suite) {
  auto trial = try_password(keyring, password, suite);
  if (!trial) return fail(trial.error());
  return std::move(trial->unlock);
}

// Creates the keyring file when there is none, but does not store a new vault in it. When is_new
// is set the caller has to keep the result, for example through ephemeral_vault_from, and promote
// it later.
Result<WorkspaceUnlock> open_workspace(const std::filesystem::path& keyring_path, std::string_view password) {
  auto keyring = open_or_create_keyring(keyring_path);
  if (!keyring) return fail(keyring.error());
  auto trial = try_password(*keyring, password);
  if (!trial) return fail(trial.error());
  // Has to run before the unlock is moved out below, since it reads the slot, the id and the key
  // from it.
  if (!trial->unlock.is_new) repair_hit(keyring_path, trial->matches, trial->unlock);
  return std::move(trial->unlock);
}

Result<WorkspaceUnlock> open_and_persist_workspace(const std::filesystem::path& keyring_path,
                                                   std::string_view password) {
  // Every attempt reads the file afresh, so a vault that another writer added during one attempt
  // is found as an ordinary hit in the next.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto keyring = open_or_create_keyring(keyring_path);
    if (!keyring) return fail(keyring.error());
    auto trial = try_password(*keyring, password);
    if (!trial) return fail(trial.error());
    WorkspaceUnlock& unlock = trial->unlock;
    if (!unlock.is_new) {
      repair_hit(keyring_path, trial->matches, unlock);
      return std::move(unlock);
    }
    // The new vault goes into the keyring before anyone can use its key.
    bool raced = false;
    std::size_t slot = 0;
    // The keyring was opened or created just above, so a file that is missing by now is an error
    // and is not made again.
    auto saved = modify_keyring(keyring_path, MissingKeyring::Fail, [&](MultiVaultKeyring& k) -> Result<bool> {
      auto suite = kdf_suite_params(k.suite_id);
      if (!suite) return fail(suite.error());
      // The trial above opened none of the slots as they were then. A slot written since
      // (another window, another process; claimed or not) that this password opens holds a
      // vault that must open instead of being shadowed, or overwritten, by a new one.
      for (std::size_t i = 0; i < k.slots.size(); ++i) {
        // The password has already failed on this exact record, so the costly key derivation is
        // skipped. The index test covers a keyring that has more slots than the one read earlier.
        if (i < keyring->slots.size() && k.slots[i] == keyring->slots[i]) continue;
        if (open_slot(k.slots[i], password, suite->iterations)) {
          // Returning false reports no change. The flag then starts another attempt, and the vault
          // made in this one is discarded without having been handed out.
          raced = true;
          return false;
        }
      }
      // Every slot has now been tried with this password: none of the free ones opens.
      auto promoted = promote_into_keyring(k, unlock.vault_id, unlock.vault_key, unlock.recovery_secret,
                                           unlock.created_at_ms, unlock.label, password, *suite,
                                           /*try_free_slots=*/false);
      if (!promoted) return fail(promoted.error());
      slot = *promoted;
      return true;
    });
    if (!saved) return fail(saved.error());  // the new vault and its key are dropped here
    if (raced) continue;
    // Reached only after the save succeeded. The vault is now sealed, so the password is no longer
    // needed and is wiped from the result; is_new stays set to tell the caller that it was
    // created.
    unlock.slot = slot;
    unlock.password.clear();
    return std::move(unlock);
  }
  return fail("the keyring kept changing while the vault was being opened; try again");
}

// Changes only the keyring in memory, so the caller has to save it. Free slots are tried first,
// because nothing here shows that the password was tested on them.
Result<std::size_t> promote_workspace(MultiVaultKeyring& keyring, std::string_view vault_id,
                                      std::span<const uint8_t> vault_key, std::span<const uint8_t> recovery_secret,
                                      uint64_t created_at_ms, const std::optional<std::string>& label,
                                      std::string_view password, const KdfSuite& suite) {
  return promote_into_keyring(keyring, vault_id, vault_key, recovery_secret, created_at_ms, label, password, suite,
                              /*try_free_slots=*/true);
}

// Entries are held under `session_lookup_key` of the session id, as the sessions are, and the id
// is confirmed in constant time: a lookup's time tells nothing about a guessed id.
namespace {
bool same_session(const std::string& stored, const std::string& given) {
  return e2e_core::constant_time_equal(e2e_core::as_bytes(stored), e2e_core::as_bytes(given));
}
}  // namespace

void EphemeralStore::insert(const std::string& session_id, EphemeralVault vault) {
  // Computed before the lock is taken, so other sessions do not wait for it.
  std::string key = e2e_core::session_lookup_key(session_id);
  std::lock_guard lock(mutex_);
  // A second insert for the same session replaces the vault held before, and with it the only copy
  // in this store of that vault's key. The full id is stored for same_session to check.
  vaults_.insert_or_assign(std::move(key), Entry{session_id, std::move(vault)});
}

std::optional<EphemeralVault> EphemeralStore::get(const std::string& session_id) {
  const std::string key = e2e_core::session_lookup_key(session_id);
  std::lock_guard lock(mutex_);
  auto it = vaults_.find(key);
  if (it == vaults_.end() || !same_session(it->second.session_id, session_id)) return std::nullopt;
  // Returns a copy made under the lock. The store keeps its own vault, and changes to the copy do
  // not reach it.
  return it->second.vault;
}

std::optional<EphemeralVault> EphemeralStore::remove(const std::string& session_id) {
  const std::string key = e2e_core::session_lookup_key(session_id);
  std::lock_guard lock(mutex_);
  auto it = vaults_.find(key);
  if (it == vaults_.end() || !same_session(it->second.session_id, session_id)) return std::nullopt;
  // Moving out and erasing happen under one lock, so of two concurrent callers only one receives
  // the vault.
  EphemeralVault out = std::move(it->second.vault);
  vaults_.erase(it);
  return out;
}

bool EphemeralStore::contains(const std::string& session_id) {
  const std::string key = e2e_core::session_lookup_key(session_id);
  std::lock_guard lock(mutex_);
  auto it = vaults_.find(key);
  return it != vaults_.end() && same_session(it->second.session_id, session_id);
}

// Changes only the stored vault: copies handed out by get keep the old label. Passing no label
// clears it, and false means that the session has no vault here.
bool EphemeralStore::set_label(const std::string& session_id, std::optional<std::string> label) {
  const std::string key = e2e_core::session_lookup_key(session_id);
  std::lock_guard lock(mutex_);
  auto it = vaults_.find(key);
  if (it == vaults_.end() || !same_session(it->second.session_id, session_id)) return false;
  it->second.vault.label = std::move(label);
  return true;
}

std::optional<EphemeralVault> get_ephemeral_vault(EphemeralStore& store, const std::string& session_id) {
  return store.get(session_id);
}
std::optional<EphemeralVault> remove_ephemeral_vault(EphemeralStore& store, const std::string& session_id) {
  return store.remove(session_id);
}
bool has_ephemeral_vault(EphemeralStore& store, const std::string& session_id) { return store.contains(session_id); }

// Meant for an unlock with is_new set, as only a miss fills in the password and the recovery
// secret that a later promotion seals with. The unlock's own fields are left moved from.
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
  // Views the stored bytes as text without making another copy of the password. The view is used
  // only during this call, while the caller's vault is alive.
  const std::string_view password(reinterpret_cast<const char*>(vault.password.data()), vault.password.size());
  auto saved = modify_keyring(keyring_path, MissingKeyring::Fail, [&](MultiVaultKeyring& k) -> Result<bool> {
    auto suite = kdf_suite_params(k.suite_id);
    if (!suite) return fail(suite.error());
    // The suite comes from the keyring being changed. The vault is not taken out of EphemeralStore
    // here, so the caller decides when to remove it.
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
  // Dropped first and whatever the session's state, so an unsaved vault goes away even if the
  // session is already closed. The result speaks of the session only.
  ephemeral.remove(session_id);
  const bool existed = sessions.close_session(session_id);
  KZ_DEBUG(internal::kLogTarget, "[e2e] multi-vault workspace closed (session existed={})", existed);
  return existed;
}

// Both passwords are tried on a keyring read beforehand, and the reseal happens in a separate
// change that first checks that the slot is still the same. Only the vault with the given id moves
// to the new password.
Result<PasswordChange> change_workspace_password(const std::filesystem::path& keyring_path, std::string_view vault_id,
                                                 std::string_view current_password, std::string_view new_password) {
  if (util::is_blank(vault_id)) return fail("vault_id is required");
  if (new_password.empty()) return fail("new_password is required");
  if (new_password == current_password) return fail("new password must differ from the current password");

  auto keyring = read_keyring_file(keyring_path);
  if (!keyring) return fail(keyring.error());
  auto suite = kdf_suite_params(keyring->suite_id);
  if (!suite) return fail(suite.error());

  auto current_matches = unlock_slots(*keyring, current_password, suite->iterations);
  // One password may open several vaults, so the match is picked by id. Others it opens keep their
  // old password, and if this id is not among them the password counts as incorrect.
  const auto current = std::find_if(current_matches.begin(), current_matches.end(),
                                    [&](const SlotMatch& m) { return m.payload.vault_id == vault_id; });
  if (current == current_matches.end()) return fail("current password is incorrect");
  PasswordChange out;
  out.target_slot = current->slot;
  const auto new_matches = unlock_slots(*keyring, new_password, suite->iterations);
  for (const auto& m : new_matches) {
    // Noted, not refused: the change still goes ahead. If the new password already opens a vault
    // in slot 3, the next open finds two matches, takes the newer one and sets is_collision.
    if (m.payload.vault_id != vault_id) out.password_collides_existing = true;
  }

  auto saved = modify_keyring(keyring_path, MissingKeyring::Fail, [&](MultiVaultKeyring& k) -> Result<bool> {
    // The payload and the iteration count used below come from the earlier read. Resealing over a
    // slot or suite that has changed since would replace newer data with old.
    if (k.suite_id != keyring->suite_id || k.slots[current->slot] != current->record) {
      return fail("the keyring changed while the password was being changed; try again");
    }
    // Slots either password opened while unclaimed hold vaults: they are claimed in this change.
    reclaim_opened_slots(k, current_matches);
    reclaim_opened_slots(k, new_matches);
    // The payload goes back into the same slot unchanged, so the vault keeps its id, key and
    // creation time, and only the password that opens it is new.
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
    // A vault without a slot is no error: nothing is changed and the caller gets an empty
    // optional.
    if (!slot) return false;
    if (auto r = release_slot(k, *slot); !r) return fail(r.error());
    // Set only once the slot has been released, and returned only if the save succeeded, so a slot
    // number means that the release is in the file.
    released = *slot;
    return true;
  });
  if (!saved) return fail(saved.error());
  return released;
}

}  // namespace kz::e2e_vault
