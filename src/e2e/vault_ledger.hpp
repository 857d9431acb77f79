// The vault ledger: a small record in the user's keychain of every vault this installation has
// opened (creation time, last recovery export, last change of the vault set that made earlier
// exports stale). It is advisory: a ledger that cannot be read counts as empty, a write that
// fails is logged, and no vault operation fails because of it.
//
// Item: service "<app identifier>.e2e.vault-keys", account "primary"; data the JSON text
// {"version":2,"keys":{"<vault id>":{"label":..,"created_at_ms":..,"last_export_at_ms":..,
// "scope_changed_at_ms":..}}}. Older builds also kept each vault's key under "key"; those keys
// move into the keyring's escrow cells (`strip_legacy_ledger_keys`) and are never written again.
//
// Every change goes through `update_vault_ledger`, which serialises updates of this process and
// never writes over a ledger stored by a newer build.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state/app_config.hpp"
#include "platform/keychain.hpp"

namespace kz::e2e {

inline constexpr uint32_t kLedgerSchemaVersion = 2;

struct LedgerVault {
  std::optional<std::string> key;  // legacy: the vault key in standard Base64
  std::optional<std::string> label;
  uint64_t created_at_ms = 0;
  uint64_t last_export_at_ms = 0;
  uint64_t scope_changed_at_ms = 0;

  LedgerVault() = default;
  LedgerVault(const LedgerVault&) = default;
  LedgerVault(LedgerVault&&) = default;
  LedgerVault& operator=(const LedgerVault&) = default;
  LedgerVault& operator=(LedgerVault&&) = default;
  ~LedgerVault();  // wipes the legacy key text

  bool operator==(const LedgerVault&) const = default;
};

struct LedgerPayload {
  uint32_t version = kLedgerSchemaVersion;
  std::map<std::string, LedgerVault> keys;  // by vault id
};

struct LedgerListEntry {
  std::string vault_id;
  uint64_t created_at_ms = 0;
  uint64_t last_export_at_ms = 0;
  uint64_t scope_changed_at_ms = 0;

  bool operator==(const LedgerListEntry&) const = default;
};

platform::KeychainEntry vault_ledger_keychain_entry(std::string_view app_identifier = app::kAppIdentifier);

// Parses a stored ledger: "version" (unsigned 32-bit) and "keys" (object) are required, every
// member of an entry is optional, unknown members are ignored.
std::expected<LedgerPayload, std::string> parse_ledger_payload(std::string_view json);
// Compact JSON, version 2, entries in vault-id order, "key" and "label" only when present.
std::string serialize_ledger_payload(const LedgerPayload& payload);

// The stored ledger for decisions and display; none (with a warning) when it cannot be loaded,
// does not parse or was written by a newer build.
std::optional<LedgerPayload> read_vault_ledger(platform::Keychain& keychain, const platform::KeychainEntry& entry);

// (vault id, created, last export, scope changed) of every entry, in vault-id order; empty when
// there is no usable ledger.
std::vector<LedgerListEntry> list_vault_ledger(platform::Keychain& keychain);

// The ledger to change: the stored one, or a fresh one (version 2, no entries) when it cannot be
// loaded or parsed. `stored_version` receives the version of the stored ledger when there is one.
LedgerPayload load_vault_ledger_for_update(platform::Keychain& keychain, const platform::KeychainEntry& entry,
                                           std::optional<uint32_t>* stored_version = nullptr);

// Stores the payload as version 2; failures are logged with the operation's name.
void write_vault_ledger(platform::Keychain& keychain, const platform::KeychainEntry& entry,
                        const LedgerPayload& payload, std::string_view operation);

// One serialised read-change-write: `change` edits the ledger and answers whether it changed
// anything; only then is it written. A stored ledger of a version above 2 is left as it is
// (warning). Answers whether the ledger was written.
bool update_vault_ledger(platform::Keychain& keychain, std::string_view operation,
                         const std::function<bool(LedgerPayload&)>& change);

// Records the vault, or refreshes its creation time when `created_at_ms` is not 0.
void remember_vault(platform::Keychain& keychain, std::string_view vault_id, uint64_t created_at_ms);

// Moves legacy keys of the ledger into the keyring's escrow cells and strips them from the
// ledger. Nothing happens while the keyring file is missing or cannot be written.
void strip_legacy_ledger_keys(platform::Keychain& keychain, const std::filesystem::path& keyring_path);

}  // namespace kz::e2e
