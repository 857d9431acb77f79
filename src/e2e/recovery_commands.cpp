// Carrying vaults elsewhere and getting them back: the keyring copy and its merge, the recovery
// package of one vault, the recovery bundle of every vault in reach with its gate, and the
// recovery session that installs vaults from a bundle under a new password.
#include <fmt/format.h>

#include "app_state/active_session.hpp"
#include "app_state/app_paths.hpp"
#include "e2e-core/base64.hpp"
#include "e2e-core/secret.hpp"
#include "e2e-core/session.hpp"
#include "e2e-vault-multi/escrow.hpp"
#include "e2e-vault-multi/recovery.hpp"
#include "e2e-vault-multi/recovery_bundle.hpp"
#include "e2e-vault-multi/slots.hpp"
#include "e2e-vault-multi/transfer.hpp"
#include "e2e/command_support.hpp"
#include "e2e/escrow_reach.hpp"
#include "e2e/output_paths.hpp"
#include "e2e/recovery_session.hpp"
#include "e2e/vault_commands.hpp"
#include "e2e/vault_ledger.hpp"
#include "media_lib/database.hpp"
#include "monitoring/journal.hpp"
#include "observability/log.hpp"
#include "platform/keychain.hpp"
#include "util-common/id.hpp"
#include "util-common/text.hpp"
#include "util-common/time.hpp"

namespace kz::e2e {

namespace {

using namespace detail;
namespace fs = std::filesystem;

// Log target of the warnings in this unit. They cover side steps (a library lookup, an item count,
// the escrow sync) after which the command goes on; a failure that ends a command is returned as
// its message instead.
constexpr const char* kTarget = "kelmo_zib_lib::e2e::recovery";

// A secret of the request (password, recovery key or code), copied into a buffer that is wiped
// when dropped; the request's own copy is wiped too.
e2e_core::SecretBytes secret_text(Request& request, std::string_view key) {
  std::string text = request.text(key);
  auto secret = e2e_core::SecretBytes::from_text(text);
  // The wipe has to come before the string goes out of scope, because a std::string gives its
  // buffer back without clearing it. It covers the whole size, so a NUL inside the secret does not
  // end it early.
  e2e_core::wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), text.size()));
  return secret;
}

// Keeps "no text given" apart from a secret that was given. e2e_open_recovery_session decides by
// presence alone whether a code was supplied, and e2e_export_recovery_package passes the absence
// on so that a key gets generated.
std::optional<e2e_core::SecretBytes> opt_secret_text(Request& request, std::string_view key) {
  auto text = request.opt_text(key);
  if (!text) return std::nullopt;
  auto secret = e2e_core::SecretBytes::from_text(*text);
  e2e_core::wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(text->data()), text->size()));
  return secret;
}

// A view into the secret's own buffer, so no second copy arises that would need wiping. It must
// not outlive the SecretBytes it was made from, which is why callers keep the secret in a named
// local.
std::string_view as_text(const e2e_core::SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// An absent text becomes an explicit JSON null, so the field is present in the answer either way.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

const fs::path& keyring_of(const Call& call) { return app::keyring_file_path(call.state<app::AppPaths>()); }

// A value is the refusal to show and nullopt lets the command go on. It has to be asked before the
// writer runs: an output that reaches keyring.bin by another spelling or a hard link would
// otherwise be overwritten before anyone noticed.
std::optional<std::string> refuse_output(const Call& call, const std::string& output) {
  return refuse_app_data_output(call.state<app::AppPaths>().data_dir, output);
}

// "SELECT EXISTS(...)" of live library rows under the key's scope tag.
e2e_core::Result<bool> library_holds_key(media_lib::Database& database, std::span<const uint8_t> vault_key) {
  // Rows are matched by a tag computed from the key, so the key itself does not enter the query.
  const auto tag = e2e_core::scope_tag_for_key(vault_key);
  auto exists = database.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<bool> {
    auto stmt = conn.prepare("SELECT EXISTS(SELECT 1 FROM assets WHERE deleted_hlc IS NULL AND scope_tag = ?)");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind_blob(1, tag); !bound) return std::unexpected(bound.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    // EXISTS yields one row holding 0 or 1, so the column decides; a step without a row counts as
    // "not held" and the column is then not read.
    return *row && stmt->column_int(0) != 0;
  });
  // The database's error becomes an e2e_core failure here, so callers deal with one error type.
  if (!exists) return e2e_core::fail(exists.error().text());
  return *exists;
}

// What a restore asks the library about a key it cannot otherwise tie to the vault's slot.
e2e_vault::KeyInUse key_in_library(const Call& call) {
  // Looked up in the registry because a restore can go on without a library: with no database
  // registered the answer is an empty callable, not an error.
  auto database = call.registry().get<media_lib::Database>();
  if (!database) return {};
  // The callable holds its own shared pointer, so the database lives at least as long as the
  // callable does. A query that fails is logged and answered with false, so a database error is
  // never taken as proof that the key is in use.
  return [database](std::span<const uint8_t> key) {
    auto held = library_holds_key(*database, key);
    if (!held) KZ_WARN(kTarget, "[e2e] could not check the library for a recovered vault's rows: {}", held.error());
    return held && *held;
  };
}

// --- keyring transfer ---------------------------------------------------------------------

Outcome e2e_export_multi_vault_keyring(Call& call) {
  Request request(call);
  const std::string output = request.text("output_path");
  // All fields are read before this one check, so a request that could not be read is answered
  // before its values are looked at. The blank test comes next and the folder test after it, as a
  // blank path names no file to compare.
  if (!request.ok()) return request.error();
  if (util::is_blank(output)) return message("output_path is required");
  if (auto refused = refuse_output(call, output)) return message(*refused);
  auto exported = e2e_vault::export_keyring(keyring_of(call), output);
  if (!exported) return message(exported.error());
  Json out = Json::object();
  out["output_path"] = output;
  out["claimed_count"] = exported->claimed_count;
  out["slot_count"] = exported->slot_count;
  return out;
}

// Merges another keyring file into this one. The password does not guard the merge: with a
// password that opens nothing, a source of three vaults still fills slots 0, 1 and 2 of a new
// keyring, and password_matched_source is false. What it adds is the refresh of a vault already
// here. A blank input_path is refused by import_keyring, so there is no test for it here.
Outcome e2e_import_multi_vault_keyring(Call& call) {
  Request request(call);
  const std::string input = request.text("input_path");
  const auto password = secret_text(request, "password");
  if (!request.ok()) return request.error();
  const auto& keyring = keyring_of(call);
  auto report = e2e_vault::import_keyring(keyring, input, as_text(password));
  if (!report) return message(report.error());
  Json added = Json::array(), refreshed = Json::array(), collisions = Json::array();
  for (const auto& a : report->added) added.push_back(Json{{"source_slot", a.source_slot}, {"target_slot", a.target_slot}});
  for (const auto& r : report->refreshed) {
    refreshed.push_back(Json{{"source_slot", r.source_slot}, {"target_slot", r.target_slot}, {"vault_id", r.vault_id}});
  }
  // A collision is one vault id under two different keys, and nothing is merged for it. Both slots
  // and both labels are passed on so that the two vaults can be told apart; either label may be
  // null.
  for (const auto& c : report->collisions) {
    Json record = Json::object();
    record["source_slot"] = c.source_slot;
    record["target_slot"] = c.target_slot;
    record["source_vault_id"] = c.source_vault_id;
    record["target_vault_id"] = c.target_vault_id;
    record["source_label"] = optional_text(c.source_label);
    record["target_label"] = optional_text(c.target_label);
    collisions.push_back(std::move(record));
  }
  Json out = Json::object();
  out["keyring_path"] = keyring.string();
  out["slot_count"] = report->slot_count;
  out["claimed_count_after"] = report->claimed_count_after;
  out["added"] = std::move(added);
  out["refreshed"] = std::move(refreshed);
  out["collisions"] = std::move(collisions);
  // Numbers of source slots that found no free slot here; into a full keyring, a source with slots
  // 0 to 2 claimed gives [0,1,2].
  out["no_space"] = report->no_space;
  out["password_matched_source"] = report->password_matched_source;
  return out;
}

// --- recovery packages --------------------------------------------------------------------

Outcome e2e_export_recovery_package(Call& call) {
  Request request(call);
  const std::string session_id = request.text("session_id");
  const std::string output = request.text("output_path");
  const auto recovery_key = opt_secret_text(request, "recovery_key");
  if (!request.ok()) return request.error();
  if (util::is_blank(session_id)) return message("session_id is required");
  if (util::is_blank(output)) return message("output_path is required");
  if (auto refused = refuse_output(call, output)) return message(*refused);
  // The package wraps the key held by a live session, so the vault has to be open. An expired
  // session ends the command before any file is written.
  auto session = call.state<e2e_core::SessionStore>().get_session(session_id);
  if (!session) return message("session not found or expired");
  // Borrows from recovery_key, which must stay alive until the package is written. Left empty, it
  // makes the writer generate a key; a blank one does the same.
  std::optional<std::string_view> key;
  if (recovery_key) key = as_text(*recovery_key);
  auto written = e2e_vault::write_recovery_package(*session, output, key);
  if (!written) return message(written.error());
  Json out = Json::object();
  out["output_path"] = output;
  out["vault_id"] = written->vault_id;
  out["package_version"] = written->package_version;
  // Null when the caller's own key was used. When a key was generated, this answer is where the
  // user gets to see it, since nothing else here keeps it.
  out["generated_recovery_key"] = optional_text(written->generated_recovery_key);
  return out;
}

// Needs no recovery key: what it answers is read from the package without opening the wrapped
// vault key. A version this build cannot read is reported as the reader's error.
Outcome e2e_inspect_recovery_package(Call& call) {
  Request request(call);
  const std::string input = request.text("input_path");
  if (!request.ok()) return request.error();
  auto package = e2e_vault::read_recovery_package(input);
  if (!package) return message(package.error());
  Json out = Json::object();
  out["version"] = package->version;
  out["vault_id"] = package->vault_id;
  out["label"] = optional_text(package->label);
  out["created_at_ms"] = package->created_at_ms;
  out["suite_id"] = package->suite_id;
  return out;
}

Outcome e2e_restore_recovery_package(Call& call) {
  Request request(call);
  const std::string input = request.text("input_path");
  const auto recovery_key = secret_text(request, "recovery_key");
  const auto new_password = secret_text(request, "new_password");
  if (!request.ok()) return request.error();
  // The two checks differ on purpose of their content: a recovery key of blanks is refused, while
  // a new password is refused when it has no characters at all, so one made of blanks goes
  // through.
  if (util::is_blank(as_text(recovery_key))) return message("recovery_key is required");
  if (new_password.empty()) return message("new_password is required");
  auto package = e2e_vault::read_recovery_package(input);
  if (!package) return message(package.error());
  auto key = e2e_vault::open_recovery_package(*package, as_text(recovery_key));
  if (!key) return message(key.error());
  // The restored vault counts as created now. The package's created_at_ms is answered by the
  // inspect command and is not carried over.
  e2e_vault::RecoveredVault vault{package->vault_id, std::move(*key), package->label, util::now_ms_checked()};
  const auto& keyring = keyring_of(call);
  // Chooses the slot and seals the key under the new password. A vault already here keeps its
  // slot, but the same id under another key is refused unless the key can be tied to that slot,
  // for which key_in_library is passed along.
  auto installed = e2e_vault::restore_vault_into_keyring(keyring, vault, as_text(new_password),
                                                         e2e_vault::RestoreSource::Package, key_in_library(call));
  if (!installed) return message(installed.error());
  Json out = Json::object();
  out["vault_id"] = package->vault_id;
  out["keyring_path"] = keyring.string();
  out["target_slot"] = installed->target_slot;
  out["package_version"] = package->version;
  // A warning, not a refusal: the vault is installed although the new password also opens another
  // slot.
  out["password_collides_existing"] = installed->password_collides_existing;
  out["replaced_existing_slot"] = installed->replaced_existing_slot;
  return out;
}

// --- recovery bundles and the gate --------------------------------------------------------

std::shared_ptr<platform::Keychain> keychain_of(const Call& call) { return call.registry().get<platform::Keychain>(); }

// Writes the data file and answers the code, and changes nothing in the keyring. The new
// generation and the export times are recorded by e2e_finish_recovery_bundle, so an export that is
// abandoned halfway retires no earlier backup.
Outcome e2e_export_recovery_bundle(Call& call) {
  Request request(call);
  const std::string data_path = request.text("data_path");
  if (!request.ok()) return request.error();
  auto keyring = e2e_vault::open_or_create_keyring(keyring_of(call));
  if (!keyring) return message(keyring.error());
  auto keychain = keychain_of(call);
  if (!keychain) return message("open a vault before backing up.");
  auto reach = collect_escrow_reachable_vaults(*keychain, *keyring, call.state<e2e_core::SessionStore>(),
                                               call.state<app::ActiveSessionSlot>());
  if (!reach) return message("open a vault before backing up.");
  // A bundle that covers the keyring gets the next number: at generation 4 it is written as 5. A
  // partial one keeps 4, so it cannot outdate a complete one. At UINT32_MAX the number stays put,
  // because wrapping to 0 would make the new files look older than the keyring.
  const uint32_t generation =
      reach->covers_keyring ? (keyring->recovery_generation == UINT32_MAX ? UINT32_MAX : keyring->recovery_generation + 1)
                            : keyring->recovery_generation;
  if (util::is_blank(data_path)) return message("data_path is required");
  if (reach->vaults.empty()) return message("there is no vault to back up yet");
  if (auto refused = refuse_output(call, data_path)) return message(*refused);

  std::vector<RecoveryEntry> entries;
  entries.reserve(reach->vaults.size());
  for (const auto& v : reach->vaults) {
    RecoveryEntry e;
    e.vault_id = v.vault_id;
    // The same encoding that e2e_apply_recovery_vault decodes again when it installs the vault.
    e.vault_key_base64 = e2e_core::base64_encode(v.vault_key.span());
    e.label = v.label;
    e.created_at_ms = v.created_at_ms;
    entries.push_back(std::move(e));
  }
  auto written = e2e_vault::write_recovery_bundle_data(entries, generation, data_path);
  if (!written) return message(written.error());
  Json out = Json::object();
  out["data_path"] = data_path;
  out["key_id"] = written->key_id;
  out["recovery_generation"] = generation;
  out["vault_count"] = written->vault_count;
  out["recovery_code"] = written->recovery_code;  // shown once; the only copy of the master key
  // What the export is able to retire. Whether it did is decided at finish, which answers false if
  // the keyring has reached this generation by then.
  out["retires_previous"] = reach->covers_keyring;
  return out;
}

// Stamps the exported vaults in the ledger with one common time, which the gate later compares and
// shows. Vaults the ledger does not know are passed over and no entry is made for them.
void mark_exported(platform::Keychain& keychain, const std::vector<RecoveryEntry>& entries) {
  const uint64_t now = util::now_ms();
  // A clock reading of 0 must not be stored, since the gate reads 0 as "not exported yet".
  if (entries.empty() || now < 1) return;
  update_vault_ledger(keychain, "mark_exported", [&](LedgerPayload& ledger) {
    bool changed = false;
    for (const auto& e : entries) {
      auto it = ledger.keys.find(e.vault_id);
      if (it == ledger.keys.end()) continue;
      it->second.last_export_at_ms = now;
      changed = true;
    }
    return changed;
  });
}

// The second half of an export. Order matters: the key file is written first, then the data file
// is read back with the code, then the generation is recorded, and last come the ledger and the
// journal. A step that fails ends the command, so nothing is recorded for files that do not open.
Outcome e2e_finish_recovery_bundle(Call& call) {
  Request request(call);
  const std::string data_path = request.text("data_path");
  const auto code = secret_text(request, "recovery_code");
  const auto key_path = request.opt_text("key_path");
  if (!request.ok()) return request.error();
  if (key_path) {
    if (util::is_blank(*key_path)) return message("key_path is required");
    // The same file under two spellings too: the key would replace the data file just saved.
    if (*key_path == data_path || same_file(*key_path, data_path)) {
      return message("data and key must be written to two different files");
    }
    // The data path was held against this rule when it was exported; the key path first appears
    // here and needs its own check.
    if (auto refused = refuse_output(call, *key_path)) return message(*refused);
    if (auto w = e2e_vault::write_recovery_bundle_key(data_path, as_text(code), *key_path); !w) {
      return message(w.error());
    }
  }
  // Decrypting the saved file is the proof that file and code belong together. A mistyped code
  // ends here, with the generation and the ledger as they were.
  auto entries = e2e_vault::open_recovery_bundle(data_path, as_text(code));
  if (!entries) return message(entries.error());
  // The entries carry no generation, so the file's outer data is read as well.
  auto data = e2e_vault::read_recovery_bundle_data(data_path);
  if (!data) return message(data.error());
  // True when this bundle moved the keyring on: generation 5 over a keyring at 4 gives true, and
  // finishing the same files again gives false because 5 is already recorded.
  auto retired = e2e_vault::record_finished_bundle(keyring_of(call), *data, *entries);
  if (!retired) {
    return message("your key is saved, but the app failed to record the new backup (" + retired.error() +
                   "). Back up again before relying on these files.");
  }
  // Without a keychain the export times are left alone and the command still succeeds.
  if (auto keychain = keychain_of(call)) mark_exported(*keychain, *entries);

  auto event = monitoring::journal_event_success("recovery_bundle_exported", util::new_uuid_simple());
  event.count = entries->size();
  event = std::move(event).with_source_path(data_path);
  if (key_path) event = std::move(event).with_target_path(*key_path);
  // The journal gets counts, the generation and whether a key file or the code was used. The code
  // itself stays out of it.
  event = std::move(event).with_message(fmt::format("Recovery files exported: generation={}, workspaces={}, full={}, key={}",
                                                    data->recovery_generation, entries->size(), *retired,
                                                    key_path ? "file" : "code"));
  monitoring::record_journal_event(event);

  Json out = Json::object();
  out["retired_previous"] = *retired;
  return out;
}

Outcome e2e_inspect_recovery_bundle(Call& call) {
  Request request(call);
  const std::string data_path = request.text("data_path");
  if (!request.ok()) return request.error();
  auto info = e2e_vault::inspect_recovery_bundle(data_path);
  if (!info) return message(info.error());
  Json out = Json::object();
  out["version"] = info->version;
  out["key_id"] = info->key_id;
  out["recovery_generation"] = info->recovery_generation;
  out["created_at_ms"] = info->created_at_ms;
  out["vault_count"] = info->vault_count;
  return out;
}

// Asks about the vault that is active now, not about every vault in reach. No active session, an
// expired one and a failed query all give false, so false does not prove that the vault is empty.
bool active_vault_holds_media(const Call& call) {
  auto& sessions = call.state<e2e_core::SessionStore>();
  auto id = call.state<app::ActiveSessionSlot>().active_session_id();
  if (!id) return false;
  auto session = sessions.get_session(*id);
  if (!session) return false;
  auto held = library_holds_key(call.state<media_lib::Database>(), session->vault_key.span());
  if (!held) {
    KZ_WARN(kTarget, "[e2e] could not check whether the unlocked vault holds media: {}", held.error());
    return false;
  }
  return *held;
}

// Tells whether the user should be urged to back up. Without a keychain or a reach it answers a
// calm default instead of an error; an unreadable keyring is still an error.
Outcome e2e_recovery_gate_status(Call& call) {
  auto keyring = e2e_vault::open_or_create_keyring(keyring_of(call));
  if (!keyring) return message(keyring.error());
  std::optional<EscrowReach> reach;
  if (auto keychain = keychain_of(call)) {
    reach = collect_escrow_reachable_vaults(*keychain, *keyring, call.state<e2e_core::SessionStore>(),
                                            call.state<app::ActiveSessionSlot>());
  }
  Json out = Json::object();
  if (!reach) {
    out["stale"] = false;
    out["known_vault_count"] = 0;
    out["last_export_at_ms"] = nullptr;
    out["holds_media"] = false;
    return out;
  }
  const bool current = all_backups_current(reach->vaults);
  bool any_export = false;
  // The minimum over all vaults, as a set of backups is as old as its oldest one. Stamps of 500
  // and 900 give 500.
  uint64_t oldest = UINT64_MAX;
  for (const auto& v : reach->vaults) {
    if (v.last_export_at_ms != 0) any_export = true;
    oldest = std::min(oldest, v.last_export_at_ms);
  }
  // Vaults that were never backed up do not count as stale; at least one export must exist for a
  // backup to have gone out of date.
  out["stale"] = !current && any_export;
  out["known_vault_count"] = reach->vaults.size();
  // The empty test keeps the starting value UINT64_MAX from being shown as a time.
  out["last_export_at_ms"] = current && !reach->vaults.empty() ? Json(oldest) : Json(nullptr);
  out["holds_media"] = active_vault_holds_media(call);
  return out;
}

// --- recovery sessions --------------------------------------------------------------------

Outcome e2e_open_recovery_session(Call& call) {
  // Opens the files under either of two proofs and parks the decrypted entries in the session
  // slot, from which e2e_apply_recovery_vault installs them one at a time.
  Request request(call);
  const std::string data_path = request.text("data_path");
  const auto key_path = request.opt_text("key_path");
  const auto code = opt_secret_text(request, "recovery_code");
  if (!request.ok()) return request.error();

  auto keyring = e2e_vault::open_or_create_keyring(keyring_of(call));
  if (!keyring) return message(keyring.error());
  auto info = e2e_vault::inspect_recovery_bundle(data_path);
  if (!info) return message(info.error());
  // Equal and newer generations pass, so files at 5 open on a keyring at 4 while files at 3 do
  // not. This comes before the key and code test, so outdated files are named as such even when no
  // key was given yet.
  if (info->recovery_generation < keyring->recovery_generation) {
    return message(fmt::format(
        "these recovery files are outdated (generation {}, current is {}). Use the most recent pair you saved.",
        info->recovery_generation, keyring->recovery_generation));
  }
  // The two flags are equal when both are given and when neither is, and either way there is no
  // single proof to use.
  if (key_path.has_value() == code.has_value()) return message("provide either the key file or the recovery code");

  // A placeholder that does not reach the caller: each branch below assigns the result or returns.
  e2e_core::Result<std::vector<RecoveryEntry>> entries = e2e_core::fail("");
  if (key_path) {
    auto data = e2e_vault::read_recovery_bundle_data(data_path);
    if (!data) return message(data.error());
    // The key file is read against the data file, so a key from another pair is refused with both
    // key ids in the message.
    auto master = e2e_vault::read_recovery_bundle_key(*key_path, *data);
    if (!master) return message(master.error());
    entries = e2e_vault::open_recovery_entries(*data, master->span());
  } else {
    entries = e2e_vault::open_recovery_bundle(data_path, as_text(*code));
  }
  if (!entries) return message(entries.error());

  auto& database = call.state<media_lib::Database>();
  Json items = Json::array();
  for (const auto& entry : *entries) {
    Json item = Json::object();
    item["vault_id"] = entry.vault_id;
    item["label"] = optional_text(entry.label);
    item["created_at_ms"] = entry.created_at_ms;
    // Compares vault ids alone; it does not say that the slot holds the same key.
    item["present_locally"] = e2e_vault::find_slot_for_vault(*keyring, entry.vault_id).has_value();
    auto count = count_vault_items(database, entry);
    if (!count) KZ_WARN(kTarget, "[e2e] recovery item file count unavailable: {}", count.error());
    // A failed count is shown as null, because 0 would claim that the vault has no files.
    item["encrypted_file_count"] = count ? Json(*count) : Json(nullptr);
    items.push_back(std::move(item));
  }
  // The entries are moved out here, so the item list above has to be complete by now.
  RecoverySession session{util::new_uuid(), info->key_id, std::move(*entries), info->recovery_generation};
  Json out = Json::object();
  out["session_id"] = session.id;
  out["key_id"] = info->key_id;
  out["recovery_generation"] = info->recovery_generation;
  out["items"] = std::move(items);
  // The last step, after all that can fail, so a failed open leaves the previous session in place.
  // The answer is filled before it because the session is moved away here.
  call.state<RecoverySessionSlot>().replace(std::move(session));
  return out;
}

// Closes the session if the id is still the current one. An id that has been replaced answers
// false and leaves the newer session open.
Outcome e2e_close_recovery_session(Call& call) {
  Request request(call);
  const std::string session_id = request.text("session_id");
  if (!request.ok()) return request.error();
  return Json(call.state<RecoverySessionSlot>().close_if(session_id));
}

// Writes the records of every session entry now installed in keyring.bin into the escrow cells
// (one keyring change), remembering each vault in the ledger first.
void sync_recovered_escrow(platform::Keychain& keychain, const fs::path& keyring_path,
                           const std::vector<RecoveryEntry>& entries) {
  // Read afresh, because the restore that led here has just changed the file.
  auto keyring = e2e_vault::read_keyring_file(keyring_path);
  if (!keyring) {
    KZ_WARN(kTarget, "[e2e] escrow sync after recovery skipped (keyring unreadable): {}", keyring.error());
    return;
  }
  // Pointers into `entries`, which the caller keeps alive for the whole call.
  std::vector<const RecoveryEntry*> installed;
  for (const auto& e : entries) {
    if (!e2e_vault::find_slot_for_vault(*keyring, e.vault_id)) continue;
    remember_vault(keychain, e.vault_id, e.created_at_ms);
    installed.push_back(&e);
  }
  std::vector<e2e_vault::EscrowSyncEntry> sync;
  for (const RecoveryEntry* e : installed) {
    auto key = e2e_core::base64_decode_secret(e->vault_key_base64);
    if (!key) continue;
    sync.push_back({e2e_vault::new_escrow_record(e->vault_id, key->span(), e->label, e->created_at_ms), {}, true});
  }
  // The vault is installed by now, so a failed sync is logged and does not turn the restore into
  // an error.
  if (auto synced = e2e_vault::sync_keyring_escrow(keyring_path, sync); !synced) {
    KZ_WARN(kTarget, "[e2e] escrow sync after recovery failed (non-fatal): {}", synced.error());
  }
}

// Installs one vault of the open recovery session. The session stays open afterwards, so the
// others can follow, each under a password of its own.
Outcome e2e_apply_recovery_vault(Call& call) {
  Request request(call);
  const std::string session_id = request.text("session_id");
  const std::string vault_id = request.text("vault_id");
  const auto new_password = secret_text(request, "new_password");
  if (!request.ok()) return request.error();
  auto& slot = call.state<RecoverySessionSlot>();
  auto entry = recovery_session_vault(slot, session_id, vault_id);
  if (!entry) return message(entry.error());
  if (new_password.empty()) return message("new_password is required");
  auto key = e2e_core::base64_decode_secret(entry->vault_key_base64);
  if (!key) return message("invalid vault key encoding: " + key.error());
  // An entry that decodes well may still be of the wrong length; it is stopped here, before the
  // keyring is touched.
  if (key->size() != 32) return message(fmt::format("recovered vault key must be 32 bytes, got {}", key->size()));

  const auto& keyring = keyring_of(call);
  // Entries may carry 0 for an unknown creation time; such a vault is created now, and the others
  // keep their own time.
  const uint64_t created = entry->created_at_ms != 0 ? entry->created_at_ms : util::now_ms_checked();
  e2e_vault::RecoveredVault vault{vault_id, std::move(*key), entry->label, created};
  auto installed = e2e_vault::restore_vault_into_keyring(keyring, vault, as_text(new_password),
                                                         e2e_vault::RestoreSource::Bundle, key_in_library(call));
  if (!installed) return message(installed.error());

  auto entries = slot.entries_of(session_id);
  if (!entries) return message(std::string(kNoRecoverySession));
  // All entries of the session go in, not just this one, so vaults installed by earlier calls are
  // synced again together with it.
  if (auto keychain = keychain_of(call)) sync_recovered_escrow(*keychain, keyring, *entries);

  Json out = Json::object();
  out["vault_id"] = vault_id;
  out["target_slot"] = installed->target_slot;
  out["replaced_existing_slot"] = installed->replaced_existing_slot;
  out["password_collides_existing"] = installed->password_collides_existing;
  return out;
}

}  // namespace

// The command functions have internal linkage, so these names are the way to reach them and a new
// command needs a line here. One that derives keys from a password belongs with the blocking group
// at the end.
void register_recovery_commands(commands::Dispatcher& dispatcher) {
  (void)dispatcher.register_body("e2e_export_multi_vault_keyring", e2e_export_multi_vault_keyring);
  (void)dispatcher.register_body("e2e_inspect_recovery_package", e2e_inspect_recovery_package);
  (void)dispatcher.register_body("e2e_export_recovery_bundle", e2e_export_recovery_bundle);
  (void)dispatcher.register_body("e2e_finish_recovery_bundle", e2e_finish_recovery_bundle);
  (void)dispatcher.register_body("e2e_inspect_recovery_bundle", e2e_inspect_recovery_bundle);
  (void)dispatcher.register_body("e2e_recovery_gate_status", e2e_recovery_gate_status);
  (void)dispatcher.register_body("e2e_open_recovery_session", e2e_open_recovery_session);
  (void)dispatcher.register_body("e2e_close_recovery_session", e2e_close_recovery_session);
  // Key derivation over every slot or of a package key: answered from the blocking pool.
  (void)dispatcher.register_blocking_body("e2e_import_multi_vault_keyring", e2e_import_multi_vault_keyring);
  (void)dispatcher.register_blocking_body("e2e_export_recovery_package", e2e_export_recovery_package);
  (void)dispatcher.register_blocking_body("e2e_restore_recovery_package", e2e_restore_recovery_package);
  (void)dispatcher.register_blocking_body("e2e_apply_recovery_vault", e2e_apply_recovery_vault);
}

}  // namespace kz::e2e
