// Workspaces: a vault is opened by its password alone (a password that opens nothing creates a
// vault, saved into keyring.bin before the answer), closed, labelled and saved while it exists
// only in memory, re-passworded and deleted from the keyring.
#include <fmt/format.h>

#include "app_state/active_session.hpp"
#include "app_state/app_paths.hpp"
#include "e2e-core/config.hpp"
#include "e2e-core/secret.hpp"
#include "e2e-core/session.hpp"
#include "e2e-vault-multi/workspace.hpp"
#include "e2e/command_support.hpp"
#include "e2e/escrow_reach.hpp"
#include "e2e/recovery_session.hpp"
#include "e2e/session_close.hpp"
#include "e2e/vault_commands.hpp"
#include "e2e/vault_ledger.hpp"
#include "media_lib/database.hpp"
#include "observability/log.hpp"
#include "platform/keychain.hpp"
#include "util-common/time.hpp"

namespace kz::e2e {

namespace {

using namespace detail;

// The request's password, copied into a buffer that is wiped when dropped.
e2e_core::SecretBytes workspace_secret_text(Request& request, std::string_view key) {
  // The text is read into a plain string first, so that string is overwritten once the secret
  // holds its own copy. The wipe has to follow from_text, which still reads the string. A missing
  // field is not reported here: callers test request.ok() before they use the result.
  std::string text = request.text(key);
  auto secret = e2e_core::SecretBytes::from_text(text);
  e2e_core::wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), text.size()));
  return secret;
}

// A view into the secret's own buffer, so no second copy of the password arises that would need
// wiping. It is valid only while the SecretBytes lives.
std::string_view workspace_as_text(const e2e_core::SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// May be null. Callers test it and then skip the escrow and ledger work, while the command itself
// still succeeds.
std::shared_ptr<platform::Keychain> workspace_keychain_of(const Call& call) { return call.registry().get<platform::Keychain>(); }

// An absent label becomes JSON null, so the key is still present in the answer.
Json workspace_optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Runs in a fixed order: save or find the vault, open a session, make it active, then bring
// keychain escrow up to date. If opening the session fails after a new vault was saved, the vault
// stays in the keyring and the same password finds it next time.
Outcome e2e_open_workspace(Call& call) {
  Request request(call);
  const auto password = workspace_secret_text(request, "password");
  if (!request.ok()) return request.error();
  const auto& paths = call.state<app::AppPaths>();
  const auto& keyring = app::keyring_file_path(paths);

  // A new vault is in keyring.bin before any session of it exists.
  auto unlock = e2e_vault::open_and_persist_workspace(keyring, workspace_as_text(password));
  // Returning here leaves the session store and the active slot untouched, so a refused password
  // does not end the session in use.
  if (!unlock) return message(unlock.error());

  auto& sessions = call.state<e2e_core::SessionStore>();
  const uint64_t ttl = e2e_core::core_config().session_ttl_secs;
  auto session = sessions.open_session(unlock->vault_id, unlock->protocol_version, ttl, unlock->vault_key);
  if (!session) return message(session.error());
  // Set only once the session exists. Other open sessions are not closed by this; they merely stop
  // being the active one.
  call.state<app::ActiveSessionSlot>().set(session->id);

  if (auto keychain = workspace_keychain_of(call)) {
    strip_legacy_ledger_keys(*keychain, keyring);
    // The session is looked up again and its key used for the escrow; if it has already gone, the
    // sync is skipped. The key span borrows from `live`, which outlives the call.
    if (auto live = sessions.get_session(session->id)) {
      sync_vault_escrow(*keychain, keyring, unlock->vault_id, live->vault_key.span(), unlock->label,
                        unlock->created_at_ms, &sessions);
    }
  }

  // The tests compare the key order of this answer, so new keys change what they expect.
  Json out = Json::object();
  out["session_id"] = session->id;
  out["vault_id"] = unlock->vault_id;
  out["label"] = workspace_optional_text(unlock->label);
  out["created_at_ms"] = unlock->created_at_ms;
  out["is_new"] = unlock->is_new;
  out["is_ephemeral"] = false;
  out["expires_in_secs"] = ttl;
  out["protocol_version"] = session->protocol_version;
  // The count includes the vault that was opened. Two vaults under one password give 2, a
  // collision and one older id; a single match gives 1 and no collision.
  out["is_collision"] = unlock->matched_count >= 2;
  out["collision_count"] = unlock->matched_count;
  out["older_vault_ids"] = unlock->older_vault_ids;
  return out;
}

// An unknown or already closed id answers false rather than an error. The follow-up work runs only
// for a session that really ended, so a stray id disturbs neither the active session nor its
// players.
Outcome e2e_close_workspace(Call& call) {
  Request request(call);
  const std::string session_id = request.text("session_id");
  if (!request.ok()) return request.error();
  const bool existed = e2e_vault::close_workspace(call.state<e2e_core::SessionStore>(),
                                                  call.state<e2e_vault::EphemeralStore>(), session_id);
  if (existed) after_session_closed(call.registry(), session_id);
  return Json(existed);
}

// Changes only the in-memory entry; the label reaches the keyring when the vault is promoted. A
// vault that is already saved has no such entry and is refused.
Outcome e2e_set_workspace_label(Call& call) {
  Request request(call);
  const std::string session_id = request.text("session_id");
  auto label = request.opt_text("label");
  if (!request.ok()) return request.error();
  auto& ephemeral = call.state<e2e_vault::EphemeralStore>();
  if (!e2e_vault::has_ephemeral_vault(ephemeral, session_id)) {
    return message("label can only be set on a freshly opened vault before its first save");
  }
  // The entry can vanish between the check above and this call, hence a second message.
  if (!ephemeral.set_label(session_id, std::move(label))) return message("ephemeral session not found");
  return Json(nullptr);
}

// Answers false, not an error, when the session has no in-memory vault, which covers both an
// unknown id and a vault that is already saved.
Outcome e2e_promote_workspace(Call& call) {
  Request request(call);
  const std::string session_id = request.text("session_id");
  if (!request.ok()) return request.error();
  auto& ephemeral = call.state<e2e_vault::EphemeralStore>();
  auto vault = e2e_vault::get_ephemeral_vault(ephemeral, session_id);
  if (!vault) return Json(false);
  const auto& keyring = app::keyring_file_path(call.state<app::AppPaths>());
  // Sealed and saved in one locked keyring change; the entry stays (promotable again) when it fails.
  auto slot = e2e_vault::promote_ephemeral_vault(keyring, *vault);
  if (!slot) return message(slot.error());
  // With the entry gone, another promote answers false and the label command refuses the session.
  e2e_vault::remove_ephemeral_vault(ephemeral, session_id);
  auto& sessions = call.state<e2e_core::SessionStore>();
  // The vault is saved by now, so a session that has closed meanwhile only costs the escrow sync;
  // the answer is still true.
  if (auto live = sessions.get_session(session_id)) {
    if (auto keychain = workspace_keychain_of(call)) {
      sync_vault_escrow(*keychain, keyring, vault->vault_id, live->vault_key.span(), vault->label,
                        vault->created_at_ms, &sessions);
    }
  }
  return Json(true);
}

// One ok() test covers all three fields. A collision is reported, not refused: the new password
// may already open another vault, and from then on it opens both.
Outcome e2e_change_workspace_password(Call& call) {
  Request request(call);
  const auto current = workspace_secret_text(request, "current_password");
  const auto next = workspace_secret_text(request, "new_password");
  const std::string vault_id = request.text("vault_id");
  if (!request.ok()) return request.error();
  const auto& keyring = app::keyring_file_path(call.state<app::AppPaths>());
  auto changed = e2e_vault::change_workspace_password(keyring, vault_id, workspace_as_text(current), workspace_as_text(next));
  if (!changed) return message(changed.error());
  Json out = Json::object();
  out["vault_id"] = vault_id;
  out["target_slot"] = changed->target_slot;
  out["password_collides_existing"] = changed->password_collides_existing;
  return out;
}

// The ledger after a vault left the keyring: vaults created up to its creation time count as
// changed (their older recovery files held it), and its own entry goes.
void ledger_after_delete(platform::Keychain& keychain, const std::string& vault_id, uint64_t created_at_ms) {
  // A time of 0 reads as "never changed" in the ledger, so no vault is marked when the clock gives
  // 0. The entry is still forgotten below.
  const uint64_t now = util::now_ms();
  if (now > 0) {
    update_vault_ledger(keychain, "mark_scope_changed", [&](LedgerPayload& ledger) {
      bool changed = false;
      for (auto& [id, vault] : ledger.keys) {
        // With a deleted vault created at 100, an entry from 50 is marked and one from 200 is not.
        // An entry with time 0 cannot be compared and is left alone. The deleted vault's own entry
        // is marked too, then erased by the second update.
        if (vault.created_at_ms != 0 && vault.created_at_ms <= created_at_ms) {
          vault.scope_changed_at_ms = now;
          changed = true;
        }
      }
      return changed;
    });
  }
  update_vault_ledger(keychain, "forget", [&](LedgerPayload& ledger) { return ledger.keys.erase(vault_id) > 0; });
}

// Proof of ownership, then the item count, then the slot: each refusal returns before the keyring
// is touched, and the ledger changes only after the slot was released.
Outcome e2e_delete_workspace(Call& call) {
  Request request(call);
  const std::string session_id = request.text("session_id");
  const std::string vault_id = request.text("vault_id");
  if (!request.ok()) return request.error();

  // The vault's recovery files, loaded into the recovery session, prove that it is the user's.
  auto entry = recovery_session_vault(call.state<RecoverySessionSlot>(), session_id, vault_id);
  if (!entry) return message(entry.error());
  auto count = count_vault_items(call.state<media_lib::Database>(), *entry);
  if (!count) return message(count.error());
  if (*count >= 1) {
    return message(fmt::format(
        "This vault still holds {} encrypted file(s). Decrypt them out or delete them first, then remove the vault.",
        *count));
  }
  const auto& keyring = app::keyring_file_path(call.state<app::AppPaths>());
  auto released = e2e_vault::release_vault_slot(keyring, vault_id);
  if (!released) return message(released.error());
  // The creation time comes from the recovery entry, since the vault may have no slot in this
  // keyring.
  if (auto keychain = workspace_keychain_of(call)) ledger_after_delete(*keychain, vault_id, entry->created_at_ms);

  Json out = Json::object();
  out["vault_id"] = vault_id;
  // The outer value is the success of the call, the inner one the slot. A vault without a slot
  // here is no error and answers null.
  out["released_slot"] = *released ? Json(**released) : Json(nullptr);
  return out;
}

}  // namespace

void register_workspace_commands(commands::Dispatcher& dispatcher) {
  // Key derivation over every slot: answered from the blocking pool when done.
  (void)dispatcher.register_blocking_body("e2e_open_workspace", e2e_open_workspace);
  (void)dispatcher.register_blocking_body("e2e_change_workspace_password", e2e_change_workspace_password);
  (void)dispatcher.register_body("e2e_close_workspace", e2e_close_workspace);
  (void)dispatcher.register_body("e2e_set_workspace_label", e2e_set_workspace_label);
  (void)dispatcher.register_body("e2e_promote_workspace", e2e_promote_workspace);
  (void)dispatcher.register_body("e2e_delete_workspace", e2e_delete_workspace);
}

}  // namespace kz::e2e
