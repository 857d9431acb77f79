/*
 * Wraps a vault's 32-byte key under a key derived from a recovery text, stores it as a small JSON
 * file, and later brings such a key back into a keyring slot. Writing runs from salt to derived
 * key to wrapped key to file. Reading checks the fields, and opening is a separate step, so a
 * package can be inspected without its recovery text. Installing seals the recovered key under a
 * new password in the vault's own slot or a free one. The path-based restore runs that
 * installation inside modify_keyring.
 */
#include <algorithm>

#include <fmt/core.h>

#include "e2e-core/base64.hpp"
#include "e2e-core/config.hpp"
#include "e2e-core/crypto.hpp"
#include "e2e-vault-multi/escrow.hpp"
#include "e2e-vault-multi/recovery.hpp"
#include "e2e-vault-multi/slots.hpp"
#include "internal.hpp"
#include "json_fields.hpp"
#include "observability/log.hpp"
#include "util-common/id.hpp"
#include "util-common/text.hpp"
#include "util-common/time.hpp"

namespace kz::e2e_vault {

using e2e_core::fail;
using e2e_core::SecretBytes;

namespace {

constexpr uint32_t kPackageVersion = 1;
constexpr uint32_t kPackageSuite = 1;
// The file records the suite id, not this count. open_recovery_package takes its count from
// kdf_suite_params, so this number must equal the one registered for kPackageSuite, or written
// packages would no longer open.
constexpr uint32_t kPackageIterations = 600000;
constexpr std::size_t kPackageSaltLen = 32;

}  // namespace

// The generated key is wiped together with the outcome, so a caller who wants to show it must do
// so, or take a copy, while the outcome is alive.
ExportRecoveryPackageOutcome::~ExportRecoveryPackageOutcome() {
  if (generated_recovery_key) internal::wipe_text(*generated_recovery_key);
}

std::string generate_recovery_key() { return "kz_" + util::new_uuid_simple(); }

Result<ExportRecoveryPackageOutcome> write_recovery_package(const e2e_core::VaultSession& session,
                                                            const std::filesystem::path& output_path,
                                                            std::optional<std::string_view> recovery_key) {
  // Checked before a key is generated or the path is touched, so a wrong length leaves no file
  // behind.
  if (session.vault_key.size() != 32) {
    return fail(fmt::format("session vault_key length {} != {}", session.vault_key.size(), 32));
  }
  ExportRecoveryPackageOutcome out;
  // A view, not a copy: it points into the caller's text or into out.generated_recovery_key, so
  // out must stay in place until the wrapping key is derived.
  std::string_view key_text;
  // A blank text counts as no key at all. Any other text is used untrimmed, so spaces around it
  // belong to the key and must be typed again on recovery.
  if (recovery_key && !util::is_blank(*recovery_key)) {
    key_text = *recovery_key;
  } else {
    out.generated_recovery_key = generate_recovery_key();
    key_text = *out.generated_recovery_key;
  }
  // A fresh salt for each package gives a different wrapping key even when the same recovery text
  // is used twice. It is stored in the file because opening needs it.
  auto salt = internal::random_bytes(kPackageSaltLen);
  if (!salt) return fail(salt.error());
  auto wrapping_key = e2e_core::derive_key_pbkdf2(key_text, *salt, kPackageIterations);
  if (!wrapping_key) return fail(wrapping_key.error());
  auto wrapped = e2e_core::wrap_vault_key(session.vault_key, *wrapping_key);
  if (!wrapped) return fail(wrapped.error());

  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // fields in the file.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["version"] = kPackageVersion;
  j["vault_id"] = session.vault_id;
  j["created_at_ms"] = util::now_ms_checked();
  j["suite_id"] = kPackageSuite;
  j["salt_base64"] = e2e_core::base64_encode(*salt);
  j["wrapped_vault_key_base64"] = *wrapped;
  auto text = internal::dump_pretty(j);
  if (!text) return fail("serialize recovery package: " + text.error());
  // Reached after derivation, wrapping and serialization have succeeded, so a failure in those
  // steps leaves a file already at this path as it was.
  if (auto w = internal::replace_file(output_path, internal::as_bytes(*text)); !w) {
    return fail("write recovery package: " + w.error());
  }
  out.output_path = output_path;
  out.vault_id = session.vault_id;
  out.package_version = kPackageVersion;
  return out;
}

Result<MultiVaultRecoveryPackage> read_recovery_package(const std::filesystem::path& input_path) {
  if (util::is_blank(input_path.string())) return fail("input_path is required");
  auto bytes = internal::read_file(input_path);
  if (!bytes) return fail("read recovery package: " + bytes.error());
  // The view carries the byte count, so a NUL inside the file reaches the parser instead of ending
  // the text early.
  auto j = internal::parse_json(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!j) return fail("parse recovery package: " + j.error());
  if (!j->is_object()) return fail("parse recovery package: expected a JSON object");
  MultiVaultRecoveryPackage p;
  // All fields are read first and judged in the fixed order below, so the first failing one names
  // the error: {"version":1} reports vault_id, not the salt.
  auto version = internal::required_unsigned<uint32_t>(*j, "version");
  auto vault_id = internal::required_string(*j, "vault_id");
  // A missing label is not an error. write_recovery_package does not write one, but a label found
  // in the file is kept.
  auto label = internal::optional_string(*j, "label");
  auto created = internal::required_unsigned<uint64_t>(*j, "created_at_ms");
  auto suite = internal::required_unsigned<uint32_t>(*j, "suite_id");
  auto salt = internal::required_string(*j, "salt_base64");
  auto wrapped = internal::required_string(*j, "wrapped_vault_key_base64");
  if (!version) return fail("parse recovery package: " + version.error());
  if (!vault_id) return fail("parse recovery package: " + vault_id.error());
  if (!label) return fail("parse recovery package: " + label.error());
  if (!created) return fail("parse recovery package: " + created.error());
  if (!suite) return fail("parse recovery package: " + suite.error());
  if (!salt) return fail("parse recovery package: " + salt.error());
  if (!wrapped) return fail("parse recovery package: " + wrapped.error());
  if (util::is_blank(*vault_id)) return fail("vault_id is required");
  if (util::is_blank(*salt)) return fail("salt_base64 is required");
  if (util::is_blank(*wrapped)) return fail("wrapped_vault_key_base64 is required");
  // The upper limit comes from the configuration, not from kPackageVersion. With a limit of 1,
  // version 1 passes, while 0 and 2 each get their own message.
  const uint32_t max_version = e2e_core::core_config().max_recovery_package_version;
  if (*version == 0) return fail("unsupported recovery package version: 0");
  if (*version > max_version) {
    return fail(fmt::format(
        "recovery package version {} is newer than this build supports (max {}); upgrade the app to import it",
        *version, max_version));
  }
  p.version = *version;
  p.vault_id = std::move(*vault_id);
  p.label = std::move(*label);
  p.created_at_ms = *created;
  p.suite_id = *suite;
  p.salt_base64 = std::move(*salt);
  p.wrapped_vault_key_base64 = std::move(*wrapped);
  return p;
}

// Repeats the derivation of the writer with the stored salt and the suite's iteration count. An
// unknown suite is reported before the salt is decoded.
Result<SecretBytes> open_recovery_package(const MultiVaultRecoveryPackage& package, std::string_view recovery_key) {
  auto suite = kdf_suite_params(package.suite_id);
  if (!suite) return fail(suite.error());
  auto salt = e2e_core::base64_decode(package.salt_base64);
  if (!salt) return fail("invalid recovery package salt: " + salt.error());
  auto wrapping_key = e2e_core::derive_key_pbkdf2(recovery_key, *salt, suite->iterations);
  if (!wrapping_key) return fail(wrapping_key.error());
  auto key = e2e_core::unwrap_vault_key(package.wrapped_vault_key_base64, *wrapping_key);
  // The cause is dropped: a mistyped key and a damaged wrapped key give the same message.
  if (!key) return fail("recovery key is incorrect");
  if (key->size() != 32) return fail("recovered vault key has unexpected length");
  return key;
}

Result<InstalledVault> install_recovered_vault(MultiVaultKeyring& keyring, const RecoveredVault& vault,
                                               std::string_view new_password, uint32_t iterations,
                                               RestoreSource source, const KeyInUse& key_in_library) {
  if (vault.vault_key.size() != 32) return fail("recovered vault key has unexpected length");
  // Worked on a copy: a refusal leaves the caller's keyring exactly as it was.
  MultiVaultKeyring work = keyring;
  InstalledVault out;
  const auto matches = unlock_slots(work, new_password, iterations);
  // A collision is reported, not refused: the new password may already open another vault. The
  // restored vault's own slot does not count as one.
  for (const auto& m : matches) {
    if (m.payload.vault_id != vault.vault_id) out.password_collides_existing = true;
  }
  // A slot the password opens holds a vault even when its bit is clear: claim it before a free
  // slot is chosen, so the restored vault never lands on it.
  reclaim_opened_slots(work, matches);
  // Points into matches, which stays alive and unchanged until the function returns.
  const SlotMatch* opened_own = nullptr;
  if (auto own = find_slot_for_vault(work, vault.vault_id)) {
    for (const auto& m : matches) {
      if (m.slot == *own && m.payload.vault_id == vault.vault_id) opened_own = &m;
    }
    // The slot is matched by the vault id alone, and the id is not bound to the key: reseal it
    // only with evidence that the recovered key is the one the vault lives under.
    bool same_key = false;
    // Three kinds of evidence are tried in turn, each one when those before it gave none: the key
    // inside the opened slot, the escrow key, then the library. A payload key that does not decode
    // counts as no evidence, not as an error.
    if (opened_own) {
      auto live = decode_vault_key(opened_own->payload.vault_key_base64);
      same_key = live && util::constant_time_eq(live->span(), vault.vault_key.span());
    }
    if (!same_key) {
      auto derived = escrow_public_key(vault.vault_key.span());
      if (!derived) return fail(derived.error());
      same_key = work.escrow_public_keys[*own] == *derived;
    }
    // An empty callback is skipped, so a caller without a library relies on the first two checks.
    if (!same_key && key_in_library) same_key = key_in_library(vault.vault_key.span());
    if (!same_key) {
      return fail(fmt::format("these recovery files hold another key for vault {}; its slot was left unchanged",
                              vault.vault_id));
    }
    out.target_slot = *own;
    out.replaced_existing_slot = true;
  } else if (auto free = first_free_slot(work.claimed_bitmap)) {
    out.target_slot = *free;
  } else {
    return fail(source == RestoreSource::Package
                    ? "keyring is full; cannot restore this vault. Close/rotate some vaults first."
                    : "keyring is full; cannot restore this vault. Remove an unused one first.");
  }
  // Each restore gives the vault a new recovery secret, even when its own slot is resealed.
  auto secret = e2e_core::random_key_32();
  if (!secret) return fail(secret.error());
  VaultPayload payload;
  payload.vault_id = vault.vault_id;
  payload.vault_key_base64 = e2e_core::base64_encode(vault.vault_key);
  payload.created_at_ms = vault.created_at_ms;
  payload.label = vault.label;
  payload.recovery_generation = 1;
  payload.minimum_unrevoked_recovery_generation = 1;
  // A restore never lowers the generations the slot already carried.
  if (opened_own) {
    payload.recovery_generation = std::max(payload.recovery_generation, opened_own->payload.recovery_generation);
    payload.minimum_unrevoked_recovery_generation =
        std::max(payload.minimum_unrevoked_recovery_generation,
                 opened_own->payload.minimum_unrevoked_recovery_generation);
  }
  payload.recovery_secret_base64 = e2e_core::base64_encode(*secret);
  if (auto sealed = seal_vault_into_slot(work, out.target_slot, new_password, iterations, payload); !sealed) {
    return fail(sealed.error());
  }
  // The single write to the caller's keyring, after sealing has succeeded.
  keyring = std::move(work);
  return out;
}

Result<InstalledVault> restore_vault_into_keyring(const std::filesystem::path& keyring_path,
                                                  const RecoveredVault& vault, std::string_view new_password,
                                                  RestoreSource source, const KeyInUse& key_in_library) {
  InstalledVault out;
  // The callback returns a bool, so the details leave it through out, which is handed on when
  // modify_keyring succeeds. Iterations come from the keyring's own suite, so the new slot matches
  // the others.
  auto saved = modify_keyring(keyring_path, MissingKeyring::Create, [&](MultiVaultKeyring& k) -> Result<bool> {
    auto suite = kdf_suite_params(k.suite_id);
    if (!suite) return fail(suite.error());
    auto installed = install_recovered_vault(k, vault, new_password, suite->iterations, source, key_in_library);
    if (!installed) return fail(installed.error());
    out = *installed;
    return true;
  });
  if (!saved) return fail(saved.error());
  return out;
}

}  // namespace kz::e2e_vault
