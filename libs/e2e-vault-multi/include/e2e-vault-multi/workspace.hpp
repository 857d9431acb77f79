// Workspaces: opening a vault by its password alone.
//
// A password is tried on every slot. A hit opens the newest vault it unlocks; a miss makes a
// brand-new vault. Two ways to keep a new vault are offered:
//  - `open_and_persist_workspace` seals it into a free slot before answering (the vault
//    commands use this: no vault key exists only in memory while media could be encrypted
//    with it);
//  - `open_workspace` answers it unsaved; the caller keeps it in the EphemeralStore and writes
//    it later with `promote_ephemeral_vault`.
// A blank password never creates a vault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e-core/result.hpp"
#include "e2e-core/secret.hpp"
#include "e2e-core/session.hpp"
#include "e2e-vault-multi/keyring.hpp"
#include "e2e-vault-multi/slots.hpp"

namespace kz::e2e_vault {

// The result of trying a password. Key material is wiped when it is dropped.
struct WorkspaceUnlock {
  bool is_new = false;
  // Hit: the chosen slot. New vault: the slot it was sealed into, none while it is unsaved.
  std::optional<std::size_t> slot;
  std::string vault_id;
  std::optional<std::string> label;
  uint64_t created_at_ms = 0;
  e2e_core::SecretBytes vault_key;        // 32 bytes
  e2e_core::SecretBytes recovery_secret;  // new vault: 32 random bytes; hit: empty
  // New vault not yet saved: the password to seal it with. Empty otherwise.
  e2e_core::SecretBytes password;
  std::size_t matched_count = 0;          // slots the password opened (1 for a new vault)
  std::vector<std::string> older_vault_ids;  // the other opened vaults, newest first
  bool is_collision = false;              // two or more slots opened
  // Opened slots whose claimed bit was clear (they count as matches; opening claims them again).
  std::vector<std::size_t> unclaimed_slots;
  uint32_t protocol_version = 0;
};

// Tries the password on the keyring (suite looked up with `kdf_suite_params`, or the given one).
// Hit: the match with the largest created_at_ms, ties to the higher slot index. Miss: a new
// vault with a random UUID v4 id, key and recovery secret; "password is required" for a blank
// password.
Result<WorkspaceUnlock> unlock_workspace(const MultiVaultKeyring& keyring, std::string_view password);
Result<WorkspaceUnlock> unlock_workspace(const MultiVaultKeyring& keyring, std::string_view password,
                                         const KdfSuite& suite);

// Creates keyring.bin when missing, tries the password and, on a hit, in one keyring change
// claims again every slot it opened while unclaimed and repairs the chosen slot's identity and
// escrow public key (saved when anything changed; failures only logged). A new vault is
// answered unsaved.
Result<WorkspaceUnlock> open_workspace(const std::filesystem::path& keyring_path, std::string_view password);

// As `open_workspace`, and a new vault is sealed into the lowest free slot and saved before the
// answer (never into a slot the password opens: such a slot is a hit). A full keyring fails with "keyring is full; cannot persist this vault. Close some
// vaults or rotate." and nothing of the new vault is kept.
Result<WorkspaceUnlock> open_and_persist_workspace(const std::filesystem::path& keyring_path,
                                                   std::string_view password);

// Seals a new vault (recovery generations 1) into the lowest free slot of the keyring in memory
// and answers the slot; the caller saves. A free slot the password opens still holds a vault:
// it is claimed again and the next free slot is used. A full keyring fails as above.
Result<std::size_t> promote_workspace(MultiVaultKeyring& keyring, std::string_view vault_id,
                                      std::span<const uint8_t> vault_key, std::span<const uint8_t> recovery_secret,
                                      uint64_t created_at_ms, const std::optional<std::string>& label,
                                      std::string_view password, const KdfSuite& suite);

// A vault opened without a slot, waiting to be promoted.
struct EphemeralVault {
  std::string vault_id;
  std::optional<std::string> label;
  e2e_core::SecretBytes password;
  e2e_core::SecretBytes vault_key;
  e2e_core::SecretBytes recovery_secret;
  uint64_t created_at_ms = 0;
};

// Ephemeral vaults by session id (looked up in constant time); the mutex is held for one map
// operation only.
class EphemeralStore {
 public:
  void insert(const std::string& session_id, EphemeralVault vault);
  std::optional<EphemeralVault> get(const std::string& session_id);
  std::optional<EphemeralVault> remove(const std::string& session_id);
  bool contains(const std::string& session_id);
  // Replaces the label; false when there is no entry.
  bool set_label(const std::string& session_id, std::optional<std::string> label);

 private:
  struct Entry {
    std::string session_id;
    EphemeralVault vault;
  };
  std::mutex mutex_;
  std::map<std::string, Entry> vaults_;  // by e2e_core::session_lookup_key
};

std::optional<EphemeralVault> get_ephemeral_vault(EphemeralStore& store, const std::string& session_id);
std::optional<EphemeralVault> remove_ephemeral_vault(EphemeralStore& store, const std::string& session_id);
bool has_ephemeral_vault(EphemeralStore& store, const std::string& session_id);

// An ephemeral vault made from a new-vault unlock (takes its key material).
EphemeralVault ephemeral_vault_from(WorkspaceUnlock&& unlock);

// One locked change: seals the ephemeral vault into the lowest free slot of keyring.bin and
// saves; answers the slot.
Result<std::size_t> promote_ephemeral_vault(const std::filesystem::path& keyring_path, const EphemeralVault& vault);

// Removes the session's ephemeral vault and closes the session; answers whether the session
// existed.
bool close_workspace(e2e_core::SessionStore& sessions, EphemeralStore& ephemeral, const std::string& session_id);

struct PasswordChange {
  std::size_t target_slot = 0;
  bool password_collides_existing = false;  // the new password also opens another vault
};

// Reseals the vault's slot under a new password. Errors: "vault_id is required",
// "new_password is required", "new password must differ from the current password",
// "current password is incorrect".
Result<PasswordChange> change_workspace_password(const std::filesystem::path& keyring_path, std::string_view vault_id,
                                                 std::string_view current_password, std::string_view new_password);

// Deleting a vault from the keyring: one locked change that releases the vault's slot
// (`release_slot`). Answers the released slot, none when the vault has no slot.
Result<std::optional<std::size_t>> release_vault_slot(const std::filesystem::path& keyring_path,
                                                      std::string_view vault_id);

}  // namespace kz::e2e_vault
