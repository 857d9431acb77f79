/*
 * Exports the local keyring to another file and merges the slots of such a file into the local
 * keyring. Records are copied as they stand, still sealed, and the password serves to recognise
 * vaults rather than to seal them anew. Import parses the incoming file first, then takes the
 * lock, loads or creates the target, merges in memory and commits. Slots that clash or find no
 * room are listed in the report and do not make the import fail.
 */
#include "e2e-vault-multi/transfer.hpp"

#include <fmt/core.h>

#include "e2e-core/crypto.hpp"
#include "e2e-vault-multi/config.hpp"
#include "e2e-vault-multi/slots.hpp"
#include "internal.hpp"
#include "observability/log.hpp"
#include "util-common/id.hpp"
#include "util-common/text.hpp"

namespace kz::e2e_vault {

using e2e_core::fail;

namespace {

// Same vault id and the same 32-byte key.
bool same_vault(const VaultPayload& a, const VaultPayload& b) {
  // The ids are compared plainly and the keys in constant time. A key that does not decode makes
  // the answer false, even when both payloads are identical.
  if (a.vault_id != b.vault_id) return false;
  auto ka = decode_vault_key(a.vault_key_base64);
  auto kb = decode_vault_key(b.vault_key_base64);
  return ka && kb && util::constant_time_eq(ka->span(), kb->span());
}

}  // namespace

// A missing local keyring is created first, so the export then writes one without claimed slots.
Result<ExportKeyringResult> export_keyring(const std::filesystem::path& keyring_path,
                                           const std::filesystem::path& output_path) {
  if (util::is_blank(output_path.string())) return fail("output_path is required");
  if (auto created = open_or_create_keyring(keyring_path); !created) return fail(created.error());
  auto bytes = internal::read_file(keyring_path);
  if (!bytes) return fail("read source keyring: " + bytes.error());
  // The file is parsed and encoded again instead of copied byte for byte, so a keyring that does
  // not parse stops the export before the output is touched.
  auto keyring = parse_keyring(*bytes);
  if (!keyring) return fail(keyring.error());
  auto encoded = encode_keyring(*keyring);
  if (!encoded) return fail(encoded.error());
  if (auto w = internal::replace_file(output_path, *encoded); !w) return fail("write keyring export: " + w.error());
  ExportKeyringResult out{output_path, claimed_count(keyring->claimed_bitmap), multi_vault_config().slot_count};
  KZ_DEBUG(internal::kLogTarget, "[e2e] multi-vault keyring exported to {}, claimed_slots={}", output_path.string(),
           out.claimed_count);
  return out;
}

// Free means a clear bit, whatever the slot contains, so slots that open while unclaimed must be
// reclaimed before this runs. With no free slot the source index goes into no_space and the target
// is unchanged.
void place_imported_slot(MultiVaultKeyring& target, const KeyringSlot& slot, std::size_t source_index,
                         std::vector<AddedRecord>& added, std::vector<std::size_t>& no_space) {
  auto free = first_free_slot(target.claimed_bitmap);
  if (!free) {
    no_space.push_back(source_index);
    return;
  }
  target.slots[*free] = slot;
  claim_slot(target, *free);
  added.push_back(AddedRecord{source_index, *free});
}

// Changes the target in memory only. Each source slot that takes part ends as added, refreshed,
// collided, out of space, or skipped because its record is already here.
ImportReport merge_keyring_slots(MultiVaultKeyring& target, const MultiVaultKeyring& source, std::string_view password,
                                 uint32_t source_iterations, uint32_t target_iterations) {
  ImportReport report;
  report.slot_count = multi_vault_config().slot_count;
  // Every slot of each keyring is tried once, in parallel; `opened_target` then follows the
  // target as slots are placed or refreshed, so each source slot sees the target as it stands.
  std::vector<std::optional<VaultPayload>> opened_source(source.slots.size());
  // Source slots the password does not open stay empty here, which the loop below uses to tell the
  // two kinds apart.
  for (auto& m : unlock_slots(source, password, source_iterations)) opened_source[m.slot] = std::move(m.payload);
  std::vector<std::optional<VaultPayload>> opened_target(target.slots.size());
  auto target_matches = unlock_slots(target, password, target_iterations);
  // A target slot the password opens holds a vault even when its bit is clear: it is claimed
  // in this change, so nothing imported is placed over it.
  reclaim_opened_slots(target, target_matches);
  // The payloads are moved out only after the reclaim, which still reads their vault ids and keys.
  for (auto& m : target_matches) opened_target[m.slot] = std::move(m.payload);

  for (std::size_t s = 0; s < source.slots.size(); ++s) {
    // A source slot counts when it is claimed or the password opens it.
    if (!is_slot_claimed(source.claimed_bitmap, s) && !opened_source[s]) continue;
    const KeyringSlot& slot = source.slots[s];
    const auto place = [&] {
      const std::size_t added_before = report.added.size();
      place_imported_slot(target, slot, s, report.added, report.no_space);
      // Remembering the payload lets later source slots see this one. If source slots 2 and 5 open
      // to different vaults and the target has no match, slot 2 is added and slot 5 then collides
      // with it.
      if (report.added.size() > added_before) opened_target[report.added.back().target_slot] = opened_source[s];
    };
    if (!opened_source[s]) {
      // The very record is already claimed here (a re-import of this keyring's own export):
      // copying it again would only make a second sealed copy of the same vault.
      bool already_here = false;
      for (std::size_t t = 0; t < target.slots.size() && !already_here; ++t) {
        already_here = is_slot_claimed(target.claimed_bitmap, t) && target.slots[t] == slot;
      }
      if (!already_here) place();
      continue;
    }
    report.password_matched_source = true;
    const VaultPayload& p = *opened_source[s];
    std::optional<std::size_t> hit;
    // The hit is the lowest claimed target slot that the password opens; whether it is the same
    // vault is decided afterwards.
    for (std::size_t t = 0; t < target.slots.size(); ++t) {
      if (is_slot_claimed(target.claimed_bitmap, t) && opened_target[t]) {
        hit = t;
        break;
      }
    }
    if (!hit) {
      place();
      continue;
    }
    const VaultPayload& tp = *opened_target[*hit];
    if (same_vault(p, tp)) {
      // The source record replaces the target's in the same slot, so the index and the claimed bit
      // do not change.
      target.slots[*hit] = slot;
      opened_target[*hit] = p;
      report.refreshed.push_back(RefreshRecord{s, *hit, p.vault_id});
    } else {
      // A collision leaves the target as it is and reports both ids and labels, so the caller can
      // tell the two vaults apart.
      report.collisions.push_back(CollisionRecord{s, *hit, p.vault_id, tp.vault_id, p.label, tp.label});
    }
  }
  report.claimed_count_after = claimed_count(target.claimed_bitmap);
  return report;
}

Result<ImportReport> import_keyring(const std::filesystem::path& keyring_path, const std::filesystem::path& input_path,
                                    std::string_view password) {
  if (util::is_blank(input_path.string())) return fail("input_path is required");
  auto input = internal::read_file(input_path);
  if (!input) return fail("read import file: " + input.error());
  auto source = parse_keyring(*input);
  if (!source) return fail(source.error());

  // The read, merge and replace of the local file are one locked change.
  auto lock = KeyringLock::acquire(keyring_path);
  if (!lock) return fail(lock.error());
  MultiVaultKeyring target;
  Bytes target_bytes;
  std::error_code ec;
  if (std::filesystem::exists(keyring_path, ec)) {
    auto bytes = internal::read_file(keyring_path);
    if (!bytes) return fail("read target keyring: " + bytes.error());
    auto parsed = parse_keyring(*bytes);
    if (!parsed) return fail(parsed.error());
    target = std::move(*parsed);
    // The bytes as read go to the commit along with the merged keyring; they stay empty when the
    // target is new.
    target_bytes = std::move(*bytes);
  } else {
    // A new target takes the suite of the source, so the copied slots keep the iteration count
    // they were sealed with.
    auto fresh = new_keyring(source->suite_id);
    if (!fresh) return fail(fresh.error());
    target = std::move(*fresh);
  }
  // Both suites are resolved before the merge, so an unregistered one fails the import before
  // anything is committed.
  auto source_suite = kdf_suite_params(source->suite_id);
  if (!source_suite) return fail(source_suite.error());
  auto target_suite = kdf_suite_params(target.suite_id);
  if (!target_suite) return fail(target_suite.error());

  ImportReport report =
      merge_keyring_slots(target, *source, password, source_suite->iterations, target_suite->iterations);
  report.keyring_path = keyring_path;
  // The commit runs for any merge result, even when nothing was added or refreshed.
  if (auto saved = internal::commit_keyring(target, keyring_path, target_bytes); !saved) {
    return fail("write merged keyring: " + saved.error());
  }
  KZ_DEBUG(internal::kLogTarget,
           "[e2e] multi-vault keyring import: {} added, {} refreshed, {} collisions, {} no-space "
           "(password_matched_source={})",
           report.added.size(), report.refreshed.size(), report.collisions.size(), report.no_space.size(),
           report.password_matched_source);
  return report;
}

}  // namespace kz::e2e_vault
