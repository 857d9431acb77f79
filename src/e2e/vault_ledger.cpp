/*
 * Keeps the vault ledger as one JSON text in a single keychain item, so every change rewrites the
 * whole item. Readers load, parse and check the version, and get nothing when a step fails.
 * Writers go through update_vault_ledger, which holds one mutex of the process across load, change
 * and store. The migration of legacy keys copies them into the keyring first, reads that file
 * back, and only then removes them from the ledger, so an interruption leaves a key in both places
 * and not in neither.
 */
#include "e2e/vault_ledger.hpp"

#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "e2e-core/base64.hpp"
#include "e2e-core/secret.hpp"
#include "e2e-vault-multi/escrow.hpp"
#include "e2e-vault-multi/keyring.hpp"
#include "e2e-vault-multi/slots.hpp"
#include "observability/log.hpp"
#include "util-common/text.hpp"

namespace kz::e2e {

namespace {

constexpr const char* kLedgerTarget = "kelmo_zib_lib::e2e::ledger";

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Overwrites the characters in place. It covers size() bytes, so it has to run before the string
// is cleared, reset or moved from; afterwards there is nothing left for it to reach.
void wipe_text(std::string& text) {
  e2e_core::wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), text.size()));
}

// Updates of this process one at a time: each rewrites the whole item.
std::mutex& ledger_update_mutex() {
  static std::mutex mutex;
  return mutex;
}

// An absent or null time reads as 0, which the rest of the code takes as "unknown". A value of any
// other wrong type is an error and not 0, so damage is not mistaken for a missing time.
std::expected<uint64_t, std::string> read_time(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return 0;
  if (!it->is_number_unsigned()) {
    // The JSON library marks a literal with a minus sign as signed, so -0 arrives here and yields
    // 0, while -5 falls through to the error. A 5.0 is a float and fails too.
    if (it->is_number_integer() && it->get<int64_t>() >= 0) return it->get<uint64_t>();
    return std::unexpected(std::string("\"") + key + "\" must be an unsigned integer");
  }
  return it->get<uint64_t>();
}

// Two layers: the outer error means a wrong type, the inner nullopt means absent or null. An empty
// string counts as present.
std::expected<std::optional<std::string>, std::string> read_text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(std::string("\"") + key + "\" must be a string");
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

LedgerVault::~LedgerVault() {
  // A moved-from vault may still hold an engaged optional, but its string remains valid, so wiping
  // it is harmless.
  if (key) wipe_text(*key);
}

platform::KeychainEntry vault_ledger_keychain_entry(std::string_view app_identifier) {
  return platform::KeychainEntry{std::string(app_identifier) + ".e2e.vault-keys", "primary"};
}

// All or nothing: one malformed entry rejects the whole ledger, so callers never work with a
// partly read one.
std::expected<LedgerPayload, std::string> parse_ledger_payload(std::string_view json) {
  Json root;
  try {
    root = Json::parse(json);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!root.is_object()) return std::unexpected("the ledger is not a JSON object");
  auto version = root.find("version");
  if (version == root.end()) return std::unexpected("missing field `version`");
  // The range is checked before the cast to 32 bits below. Without it 4294967296 would turn into 0
  // and pass as an old schema instead of being rejected.
  if (!version->is_number_unsigned() || version->get<uint64_t>() > UINT32_MAX) {
    return std::unexpected("`version` must be an unsigned 32-bit integer");
  }
  auto keys = root.find("keys");
  if (keys == root.end()) return std::unexpected("missing field `keys`");
  if (!keys->is_object()) return std::unexpected("`keys` must be an object");

  LedgerPayload payload;
  payload.version = version->get<uint32_t>();
  for (auto it = keys->begin(); it != keys->end(); ++it) {
    if (!it.value().is_object()) return std::unexpected("entry " + it.key() + " is not an object");
    LedgerVault vault;
    auto key = read_text(it.value(), "key");
    auto label = read_text(it.value(), "label");
    auto created = read_time(it.value(), "created_at_ms");
    auto exported = read_time(it.value(), "last_export_at_ms");
    auto changed = read_time(it.value(), "scope_changed_at_ms");
    // Every result is checked before any is dereferenced below. With several bad members the first
    // in this list is reported, so a bad key hides a bad label.
    for (const auto* error : {key ? nullptr : &key.error(), label ? nullptr : &label.error(),
                              created ? nullptr : &created.error(), exported ? nullptr : &exported.error(),
                              changed ? nullptr : &changed.error()}) {
      if (error) return std::unexpected("entry " + it.key() + ": " + *error);
    }
    vault.key = std::move(*key);
    vault.label = std::move(*label);
    vault.created_at_ms = *created;
    vault.last_export_at_ms = *exported;
    vault.scope_changed_at_ms = *changed;
    payload.keys.insert_or_assign(it.key(), std::move(vault));
  }
  return payload;
}

std::string serialize_ledger_payload(const LedgerPayload& payload) {
  // The ordered type keeps members in the order they are added here, where plain Json would sort
  // them by name. The ids come out sorted because the payload is a std::map.
  OrderedJson keys = OrderedJson::object();
  for (const auto& [id, vault] : payload.keys) {
    OrderedJson entry = OrderedJson::object();
    if (vault.key) entry["key"] = *vault.key;
    if (vault.label) entry["label"] = *vault.label;
    entry["created_at_ms"] = vault.created_at_ms;
    entry["last_export_at_ms"] = vault.last_export_at_ms;
    entry["scope_changed_at_ms"] = vault.scope_changed_at_ms;
    keys[id] = std::move(entry);
  }
  OrderedJson root = OrderedJson::object();
  // The constant is written, not payload.version, so a ledger loaded as version 1 is stored as 2
  // after its first change.
  root["version"] = kLedgerSchemaVersion;
  root["keys"] = std::move(keys);
  // Strict mode throws on text that is not valid UTF-8. write_vault_ledger catches that and stores
  // nothing, so the previous item stays.
  return root.dump(-1, ' ', false, OrderedJson::error_handler_t::strict);
}

std::optional<LedgerPayload> read_vault_ledger(platform::Keychain& keychain, const platform::KeychainEntry& entry) {
  auto loaded = platform::keychain_load(keychain, entry);
  if (!loaded) {
    KZ_WARN(kLedgerTarget, "[e2e] vault ledger unavailable, treating as empty: {}", loaded.error().message);
    return std::nullopt;
  }
  // No item is the normal state before the first vault is remembered, hence no warning.
  if (!*loaded) return std::nullopt;
  auto payload = parse_ledger_payload(**loaded);
  // The payload has its own copies by now. Wiping before the error check covers the corrupt case
  // as well.
  wipe_text(**loaded);
  if (!payload) {
    KZ_WARN(kLedgerTarget, "[e2e] vault ledger is corrupt, ignoring: {}", payload.error());
    return std::nullopt;
  }
  if (payload->version > kLedgerSchemaVersion) {
    KZ_WARN(kLedgerTarget, "[e2e] vault ledger schema {} is newer than this build supports ({}), ignoring", payload->version,
            kLedgerSchemaVersion);
    return std::nullopt;
  }
  return std::move(*payload);
}

std::vector<LedgerListEntry> list_vault_ledger(platform::Keychain& keychain) {
  std::vector<LedgerListEntry> out;
  auto payload = read_vault_ledger(keychain, vault_ledger_keychain_entry());
  if (!payload) return out;
  for (const auto& [id, vault] : payload->keys) {
    // Only the id and the times are handed out; a legacy key or a label stays behind in the
    // payload.
    out.push_back({id, vault.created_at_ms, vault.last_export_at_ms, vault.scope_changed_at_ms});
  }
  return out;
}

// Unlike read_vault_ledger this also returns a ledger of a newer schema. A caller that means to
// write must compare stored_version itself, as update_vault_ledger does.
LedgerPayload load_vault_ledger_for_update(platform::Keychain& keychain, const platform::KeychainEntry& entry,
                                           std::optional<uint32_t>* stored_version) {
  // Reset first, so that an old value in the caller's variable cannot pass for the version of a
  // ledger that was absent or unreadable.
  if (stored_version) stored_version->reset();
  auto loaded = platform::keychain_load(keychain, entry);
  if (!loaded) {
    KZ_WARN(kLedgerTarget, "[e2e] vault ledger unavailable for update: {}", loaded.error().message);
    return LedgerPayload{};
  }
  if (!*loaded) return LedgerPayload{};
  auto payload = parse_ledger_payload(**loaded);
  wipe_text(**loaded);
  if (!payload) {
    KZ_WARN(kLedgerTarget, "[e2e] vault ledger is corrupt, rebuilding: {}", payload.error());
    return LedgerPayload{};
  }
  if (stored_version) *stored_version = payload->version;
  return std::move(*payload);
}

void write_vault_ledger(platform::Keychain& keychain, const platform::KeychainEntry& entry,
                        const LedgerPayload& payload, std::string_view operation) {
  std::string text;
  try {
    text = serialize_ledger_payload(payload);
  } catch (const OrderedJson::exception& e) {
    KZ_WARN(kLedgerTarget, "[e2e] vault ledger serialize failed ({}): {}", operation, e.what());
    return;
  }
  auto stored = platform::keychain_store(keychain, entry, text);
  // Wiped before the result is looked at, so a failed store leaves no text behind either.
  wipe_text(text);
  if (!stored) {
    KZ_WARN(kLedgerTarget, "[e2e] vault ledger {} failed (non-fatal): {}", operation, stored.error().message);
    return;
  }
  KZ_DEBUG(kLedgerTarget, "[e2e] vault ledger {}: {} entries", operation, payload.keys.size());
}

bool update_vault_ledger(platform::Keychain& keychain, std::string_view operation,
                         const std::function<bool(LedgerPayload&)>& change) {
  // Held from load to store; otherwise two threads could start from the same ledger and the later
  // store would drop the earlier one's entry. The mutex is not recursive, so `change` must not
  // call update_vault_ledger or remember_vault.
  std::lock_guard lock(ledger_update_mutex());
  const auto entry = vault_ledger_keychain_entry();
  std::optional<uint32_t> stored_version;
  LedgerPayload payload = load_vault_ledger_for_update(keychain, entry, &stored_version);
  if (stored_version && *stored_version > kLedgerSchemaVersion) {
    // A newer build keeps fields this one does not know; rewriting it as version 2 would lose them.
    KZ_WARN(kLedgerTarget, "[e2e] vault ledger schema {} is newer than this build supports ({}), {} skipped",
            *stored_version, kLedgerSchemaVersion, operation);
    return false;
  }
  if (!change(payload)) return false;
  write_vault_ledger(keychain, entry, payload, operation);
  return true;
}

void remember_vault(platform::Keychain& keychain, std::string_view vault_id, uint64_t created_at_ms) {
  const std::string id(util::trim(vault_id));
  if (id.empty()) return;
  update_vault_ledger(keychain, "remember", [&](LedgerPayload& payload) {
    auto it = payload.keys.find(id);
    LedgerVault updated = it == payload.keys.end() ? LedgerVault{} : it->second;
    if (created_at_ms != 0) updated.created_at_ms = created_at_ms;
    // With 100 stored, a call with 0 or 100 gives an equal copy and writes nothing, while 200 is
    // written. An id not yet listed is written even when its time is 0.
    if (it != payload.keys.end() && it->second == updated) return false;
    payload.keys.insert_or_assign(id, std::move(updated));
    return true;
  });
}

void strip_legacy_ledger_keys(platform::Keychain& keychain, const std::filesystem::path& keyring_path) {
  auto payload = read_vault_ledger(keychain, vault_ledger_keychain_entry());
  if (!payload) return;
  std::vector<e2e_vault::EscrowSyncEntry> entries;
  for (const auto& [id, vault] : payload->keys) {
    if (!vault.key) continue;
    auto key = e2e_core::base64_decode_secret(*vault.key);
    if (!key) {
      KZ_WARN(kLedgerTarget, "[e2e] legacy vault key for {} is not valid base64: {}", id, key.error());
      // The undecodable key stays in the ledger; the other keys still migrate.
      continue;
    }
    entries.push_back({e2e_vault::new_escrow_record(id, key->span(), vault.label, vault.created_at_ms), {}, true});
  }
  if (entries.empty()) return;
  std::error_code ec;
  // The error_code overload does not throw; a failed check counts as a missing file and the keys
  // stay where they are.
  if (!std::filesystem::exists(keyring_path, ec)) return;
  if (auto synced = e2e_vault::sync_keyring_escrow(keyring_path, entries); !synced) {
    KZ_WARN(kLedgerTarget, "[e2e] legacy vault key migration deferred (keyring write failed): {}", synced.error());
    return;
  }
  // Only keys that now sit in an escrow cell leave the ledger: a vault without a slot in this
  // keyring has no cell to hold its key, and the ledger may be the last place that does.
  auto written = e2e_vault::read_keyring_file(keyring_path);
  if (!written) {
    KZ_WARN(kLedgerTarget, "[e2e] legacy vault key migration deferred (keyring write failed): {}", written.error());
    return;
  }
  std::set<std::string> escrowed;
  for (const auto& entry : entries) {
    if (e2e_vault::find_slot_for_vault(*written, entry.record.vault_id)) {
      escrowed.insert(entry.record.vault_id);
    } else {
      KZ_DEBUG(kLedgerTarget, "[e2e] legacy vault key for {} kept: the vault has no slot in this keyring",
               entry.record.vault_id);
    }
  }
  std::size_t migrated = 0;
  // The ledger is loaded again under the lock, since it may have changed after the first read.
  // Entries that vanished or lost their key in the meantime are skipped and not counted.
  update_vault_ledger(keychain, "strip_legacy_keys", [&](LedgerPayload& stored) {
    for (const auto& id : escrowed) {
      auto it = stored.keys.find(id);
      if (it == stored.keys.end() || !it->second.key) continue;
      // Wipe before reset: reset only destroys the string and does not clear its bytes.
      wipe_text(*it->second.key);
      it->second.key.reset();
      ++migrated;
    }
    return migrated > 0;
  });
  if (migrated > 0) KZ_INFO(kLedgerTarget, "[e2e] migrated {} legacy vault key(s) into the keyring escrow", migrated);
}

}  // namespace kz::e2e
