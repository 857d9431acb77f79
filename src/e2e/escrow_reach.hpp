// Escrow reach and escrow sync.
//
// Every claimed slot of keyring.bin has a row of escrow cells holding the records (id and key) of
// other vaults, sealed to that slot. The open vault therefore reaches, through its own row, the
// keys of the vaults escrowed to it: that list, joined with the backup times of the vault
// ledger, decides whether recovery material is current and what a recovery bundle holds. Sync
// writes a vault's record into the cells after it was opened, saved or restored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_state/active_session.hpp"
#include "e2e-core/secret.hpp"
#include "e2e-core/session.hpp"
#include "e2e-vault-multi/keyring.hpp"
#include "e2e/vault_ledger.hpp"
#include "platform/keychain.hpp"

namespace kz::e2e {

struct ReachableVault {
  std::string vault_id;
  e2e_core::SecretBytes vault_key;  // 32 bytes
  std::optional<std::string> label;
  uint64_t created_at_ms = 0;
  uint64_t last_export_at_ms = 0;    // 0: never exported (or no ledger entry)
  uint64_t scope_changed_at_ms = 0;  // 0: never
};

struct EscrowReach {
  // By created_at_ms, then vault id (byte order); no id twice.
  std::vector<ReachableVault> vaults;
  // The list is not empty and holds as many vaults as the keyring has claimed slots.
  bool covers_keyring = false;
};

// The vaults the active session reaches through its escrow row, plus itself. None when no
// session is active, it has expired, or its vault has no slot in `keyring`. Never fails
// otherwise: cells that do not open and an unreadable ledger are passed over.
std::optional<EscrowReach> collect_escrow_reachable_vaults(platform::Keychain& keychain,
                                                          const e2e_vault::MultiVaultKeyring& keyring,
                                                          e2e_core::SessionStore& sessions,
                                                          const app::ActiveSessionSlot& active);

// Every vault was exported at least once and not before its last scope change (true when empty).
bool all_backups_current(std::span<const ReachableVault> vaults);

// Remembers the vault in the ledger and writes its record into the escrow cells of every claimed
// slot of keyring.bin, so that every other vault of the keyring reaches it; with `live`, the
// records of the other vaults open there are written into every row as well, this vault's
// included (one locked keyring change). Failures are logged; the caller's operation never fails.
void sync_vault_escrow(platform::Keychain& keychain, const std::filesystem::path& keyring_path,
                       std::string_view vault_id, std::span<const uint8_t> vault_key,
                       const std::optional<std::string>& label, uint64_t created_at_ms,
                       e2e_core::SessionStore* live = nullptr);

}  // namespace kz::e2e
