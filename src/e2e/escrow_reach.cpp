#include "e2e/escrow_reach.hpp"

#include <algorithm>
#include <map>

#include "e2e-vault-multi/config.hpp"
#include "e2e-vault-multi/escrow.hpp"
#include "e2e-vault-multi/slots.hpp"
#include "observability/log.hpp"

namespace kz::e2e {

namespace {
constexpr const char* kEscrowTarget = "kelmo_zib_lib::e2e::escrow";
}

std::optional<EscrowReach> collect_escrow_reachable_vaults(platform::Keychain& keychain,
                                                          const e2e_vault::MultiVaultKeyring& keyring,
                                                          e2e_core::SessionStore& sessions,
                                                          const app::ActiveSessionSlot& active) {
  auto session_id = active.active_session_id();
  if (!session_id) return std::nullopt;
  auto session = sessions.get_session(*session_id);
  if (!session) return std::nullopt;
  auto row = e2e_vault::find_slot_for_vault(keyring, session->vault_id);
  if (!row) return std::nullopt;

  std::map<std::string, LedgerListEntry> ledger;
  for (auto& entry : list_vault_ledger(keychain)) ledger.emplace(entry.vault_id, std::move(entry));
  auto times = [&](ReachableVault& vault) {
    if (auto it = ledger.find(vault.vault_id); it != ledger.end()) {
      vault.last_export_at_ms = it->second.last_export_at_ms;
      vault.scope_changed_at_ms = it->second.scope_changed_at_ms;
    }
  };

  std::vector<ReachableVault> vaults;
  if (*row < e2e_vault::multi_vault_config().slot_count) {
    if (auto reader = e2e_vault::derive_escrow_static_key(session->vault_key.span())) {
      for (const auto& record : e2e_vault::open_escrow_row(keyring, *row, *reader)) {
        auto key = e2e_vault::decode_vault_key(record.vault_key_base64);
        if (!key || key->size() != 32) continue;
        ReachableVault vault;
        vault.vault_id = record.vault_id;
        vault.vault_key = std::move(*key);
        vault.label = record.label;
        vault.created_at_ms = record.created_at_ms;
        times(vault);
        vaults.push_back(std::move(vault));
      }
    }  // the reader's key pair is wiped as it goes out of scope
  }
  const bool has_own = std::any_of(vaults.begin(), vaults.end(),
                                   [&](const ReachableVault& v) { return v.vault_id == session->vault_id; });
  if (!has_own) {
    ReachableVault own;
    own.vault_id = session->vault_id;
    own.vault_key = session->vault_key;
    if (auto it = ledger.find(own.vault_id); it != ledger.end()) own.created_at_ms = it->second.created_at_ms;
    times(own);
    vaults.push_back(std::move(own));
  }
  std::stable_sort(vaults.begin(), vaults.end(), [](const ReachableVault& a, const ReachableVault& b) {
    if (a.created_at_ms != b.created_at_ms) return a.created_at_ms < b.created_at_ms;
    return a.vault_id < b.vault_id;
  });
  // Equal ids sit next to each other only when their times are equal too; drop every repeat.
  std::vector<ReachableVault> unique;
  for (auto& vault : vaults) {
    const bool seen = std::any_of(unique.begin(), unique.end(),
                                  [&](const ReachableVault& u) { return u.vault_id == vault.vault_id; });
    if (!seen) unique.push_back(std::move(vault));
  }
  EscrowReach reach;
  reach.covers_keyring = !unique.empty() && unique.size() == e2e_vault::claimed_count(keyring.claimed_bitmap);
  reach.vaults = std::move(unique);
  return reach;
}

bool all_backups_current(std::span<const ReachableVault> vaults) {
  return std::all_of(vaults.begin(), vaults.end(), [](const ReachableVault& v) {
    return v.last_export_at_ms != 0 && v.last_export_at_ms >= v.scope_changed_at_ms;
  });
}

namespace {

// The escrow records of the other vaults open in `live` (each read from its own cell of its own
// row, so label and creation time are those its own sync wrote), for every claimed slot.
std::vector<e2e_vault::EscrowSyncEntry> live_vault_entries(const std::filesystem::path& keyring_path,
                                                           e2e_core::SessionStore& live, std::string_view except) {
  std::vector<e2e_vault::EscrowSyncEntry> out;
  auto keyring = e2e_vault::read_keyring_file(keyring_path);
  if (!keyring) return out;
  for (const auto& info : live.list_live_sessions()) {
    if (info.vault_id == except) continue;
    if (std::any_of(out.begin(), out.end(), [&](const auto& e) { return e.record.vault_id == info.vault_id; })) continue;
    auto session = live.get_session(info.id);
    if (!session) continue;
    auto row = e2e_vault::find_slot_for_vault(*keyring, session->vault_id);
    if (!row) continue;
    auto reader = e2e_vault::derive_escrow_static_key(session->vault_key.span());
    if (!reader) continue;
    for (auto& record : e2e_vault::open_escrow_row(*keyring, *row, *reader)) {
      if (record.vault_id != session->vault_id) continue;
      // The record must carry the key this session holds, not one a stale cell remembers.
      auto key = e2e_vault::decode_vault_key(record.vault_key_base64);
      if (!key || !std::equal(key->span().begin(), key->span().end(), session->vault_key.span().begin(),
                              session->vault_key.span().end())) {
        continue;
      }
      out.push_back({std::move(record), {}, true});
      break;
    }
  }
  return out;
}

}  // namespace

void sync_vault_escrow(platform::Keychain& keychain, const std::filesystem::path& keyring_path,
                       std::string_view vault_id, std::span<const uint8_t> vault_key,
                       const std::optional<std::string>& label, uint64_t created_at_ms,
                       e2e_core::SessionStore* live) {
  remember_vault(keychain, vault_id, created_at_ms);
  std::vector<e2e_vault::EscrowSyncEntry> entries;
  // Into the row of every claimed slot: each other vault of the keyring reaches this one, however
  // long after it the vault was made.
  entries.push_back({e2e_vault::new_escrow_record(std::string(vault_id), vault_key, label, created_at_ms), {}, true});
  // The vaults open beside it are written again too: this vault's row, new or not, then reaches
  // them at once, without waiting for each to be opened again.
  if (live) {
    for (auto& entry : live_vault_entries(keyring_path, *live, vault_id)) entries.push_back(std::move(entry));
  }
  if (auto synced = e2e_vault::sync_keyring_escrow(keyring_path, entries); !synced) {
    KZ_WARN(kEscrowTarget, "[e2e] escrow sync after unlock failed (non-fatal): {}", synced.error());
  }
}

}  // namespace kz::e2e
