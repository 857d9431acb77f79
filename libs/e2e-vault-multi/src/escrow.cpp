/*
 * Lets one vault's key open the keys of other vaults in the same keyring. Each vault key yields a
 * fixed X25519 key pair, and a record is sealed to a reader's public key in a square grid of
 * cells: the row is the reader's slot, the column the slot of the vault the record describes. Sync
 * first publishes public keys, then seals records into the grid; opening walks one row with the
 * reader's private key. Sealing is deterministic, so repeating a sync with the same records
 * changes nothing.
 */
#include "e2e-vault-multi/escrow.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include <fmt/core.h>

#include "e2e-core/base64.hpp"
#include "e2e-core/crypto.hpp"
#include "e2e-vault-multi/config.hpp"
#include "e2e-vault-multi/slots.hpp"
#include "internal.hpp"
#include "json_fields.hpp"
#include "observability/log.hpp"

namespace kz::e2e_vault {

using e2e_core::fail;
using e2e_core::SecretBytes;

namespace {

// The salt and info strings keep the derived keys apart from each other. Changing the static-key
// or cell-key strings makes existing cells unreadable; the ephemeral public key and the nonce are
// stored in the cell, so opening does not depend on their strings.
constexpr std::string_view kStaticKeySalt = "e2e-vault-multi/escrow/static-key/v1";
constexpr std::string_view kStaticKeyInfo = "x25519";
constexpr std::string_view kEphemeralKeySalt = "e2e-vault-multi/escrow/ephemeral-key/v1";
constexpr std::string_view kCellKeyInfo = "e2e-vault-multi/escrow/cell-key/v1";
constexpr std::string_view kCellNonceInfo = "e2e-vault-multi/escrow/cell-nonce/v1";
constexpr std::size_t kX25519Len = 32;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Null when raw is not 32 bytes long, so callers test the result before use.
Pkey x25519_private(std::span<const uint8_t> raw) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size()));
}

std::optional<Bytes> x25519_public_of(EVP_PKEY* priv) {
  Bytes pub(kX25519Len);
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(priv, pub.data(), &len) != 1 || len != kX25519Len) return std::nullopt;
  return pub;
}

// X25519(private, peer); none when the exchange fails or the shared secret is all zero (OpenSSL
// refuses a low-order peer key the same way).
std::optional<SecretBytes> x25519_shared(EVP_PKEY* priv, std::span<const uint8_t> peer_public) {
  if (peer_public.size() != kX25519Len) return std::nullopt;
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!peer) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(priv, nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return std::nullopt;
  }
  SecretBytes shared(kX25519Len);
  std::size_t len = shared.size();
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != kX25519Len) return std::nullopt;
  if (std::all_of(shared.data(), shared.data() + len, [](uint8_t b) { return b == 0; })) return std::nullopt;
  return shared;
}

Bytes concat(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

Result<std::string> serialize_escrow_record(const EscrowRecord& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["vault_id"] = r.vault_id;
  j["vault_key_base64"] = r.vault_key_base64;
  if (r.label) j["label"] = *r.label;
  j["created_at_ms"] = r.created_at_ms;
  auto text = internal::dump_compact(j);
  // The dumped text still carries the key after this; wiping that copy is left to the caller.
  internal::wipe_json_string(j, "vault_key_base64");
  return text;
}

std::optional<EscrowRecord> parse_escrow_record(std::string_view text) {
  auto j = internal::parse_json(text);
  if (!j || !j->is_object()) return std::nullopt;
  auto vault_id = internal::required_string(*j, "vault_id");
  auto key = internal::required_string(*j, "vault_key_base64");
  auto label = internal::optional_string(*j, "label");
  auto created = internal::required_unsigned<uint64_t>(*j, "created_at_ms");
  // Wiped before the checks below, so a record that is rejected does not leave its key behind in
  // the JSON tree either.
  internal::wipe_json_string(*j, "vault_key_base64");
  if (!vault_id || !key || !label || !created) return std::nullopt;
  EscrowRecord r;
  r.vault_id = std::move(*vault_id);
  r.vault_key_base64 = std::move(*key);
  r.label = std::move(*label);
  r.created_at_ms = *created;
  return r;
}

}  // namespace

EscrowRecord::~EscrowRecord() { internal::wipe_text(vault_key_base64); }

// The pair is recomputed from the vault key whenever it is needed, so the private half never has
// to be stored in the keyring. The same 32 bytes give the same pair; another length is refused,
// for example "vault_key length 31 != 32".
Result<EscrowKeyPair> derive_escrow_static_key(std::span<const uint8_t> vault_key) {
  if (vault_key.size() != 32) return fail(fmt::format("vault_key length {} != 32", vault_key.size()));
  auto priv = e2e_core::hkdf_sha256(vault_key, internal::as_bytes(kStaticKeySalt), internal::as_bytes(kStaticKeyInfo),
                          kX25519Len);
  if (!priv) return fail("escrow key derivation");
  Pkey pkey = x25519_private(*priv);
  if (!pkey) return fail("escrow key derivation");
  auto pub = x25519_public_of(pkey.get());
  if (!pub) return fail("escrow key derivation");
  return EscrowKeyPair{std::move(*priv), std::move(*pub)};
}

Result<Bytes> escrow_public_key(std::span<const uint8_t> vault_key) {
  auto pair = derive_escrow_static_key(vault_key);
  if (!pair) return fail(pair.error());
  return std::move(pair->public_key);
}

EscrowRecord new_escrow_record(std::string vault_id, std::span<const uint8_t> vault_key,
                               std::optional<std::string> label, uint64_t created_at_ms) {
  EscrowRecord r;
  r.vault_id = std::move(vault_id);
  r.vault_key_base64 = e2e_core::base64_encode(vault_key);
  r.label = std::move(label);
  r.created_at_ms = created_at_ms;
  return r;
}

Result<SecretBytes> derive_cell_key(std::span<const uint8_t> shared_secret,
                                    std::span<const uint8_t> ephemeral_public_key,
                                    std::span<const uint8_t> reader_public_key) {
  // The ephemeral key comes first, then the reader's. Sealing and opening both go through here, so
  // the order has to stay the same for old cells to open. Using both public keys as salt ties the
  // cell key to this one exchange.
  const Bytes salt = concat(ephemeral_public_key, reader_public_key);
  auto key = e2e_core::hkdf_sha256(shared_secret, salt, internal::as_bytes(kCellKeyInfo), 32);
  if (!key) return fail("escrow key derivation");
  if (key->size() != 32) return fail("create escrow AES key");
  return std::move(*key);
}

// Builds a cell as ephemeral public key, nonce, then ciphertext with tag: 32 + 12 + (512 + 16) =
// 572 bytes with the default sizes. open_escrow_row cuts the cell at the same offsets, so the two
// have to change together.
Result<Bytes> seal_escrow_cell(const EscrowRecord& record, std::span<const uint8_t> reader_public_key) {
  const auto& c = multi_vault_config();
  auto json = serialize_escrow_record(record);
  if (!json) return fail("escrow record serialize: " + json.error());
  // Checked before the copy into the fixed buffer below, which would otherwise be overrun by a
  // long label or id.
  if (json->size() > c.payload_capacity()) {
    const std::size_t len = json->size();
    internal::wipe_text(*json);
    return fail(fmt::format("escrow record exceeds cell capacity: {} > {}", len, c.payload_capacity()));
  }
  // The whole fixed-size buffer is encrypted, so a cell's length does not show how long its record
  // is. The little-endian prefix tells the reader where the JSON ends.
  SecretBytes plain(c.slot_plaintext_len);
  internal::put_u32le(plain.data(), static_cast<uint32_t>(json->size()));
  std::copy(json->begin(), json->end(), plain.data() + c.length_prefix_len);
  internal::wipe_text(*json);

  // The key inside the record doubles as the writer's secret for deriving the ephemeral key.
  auto vault_key = decode_vault_key(record.vault_key_base64);
  if (!vault_key) return fail(vault_key.error());

  // The ephemeral key depends on the writer's key, the reader and the content only, so an
  // unchanged record sealed to the same reader gives the same cell.
  const Bytes info = concat(reader_public_key, internal::sha256(plain));
  // The plaintext hash in info gives a changed record a new ephemeral key, and through it a new
  // cell key and nonce. Without it, two versions of a record would be encrypted under the same key
  // and nonce.
  auto eph_raw = e2e_core::hkdf_sha256(*vault_key, internal::as_bytes(kEphemeralKeySalt), info, kX25519Len);
  if (!eph_raw) return fail("escrow key derivation");
  Pkey eph = x25519_private(*eph_raw);
  if (!eph) return fail("escrow key derivation");
  auto eph_pub = x25519_public_of(eph.get());
  if (!eph_pub) return fail("escrow key derivation");
  auto shared = x25519_shared(eph.get(), reader_public_key);
  // A reader key that is not 32 bytes long, or that is no usable point, ends here too.
  if (!shared) return fail("escrow reader key is degenerate");

  auto cell_key = derive_cell_key(*shared, *eph_pub, reader_public_key);
  if (!cell_key) return fail(cell_key.error());
  auto nonce = e2e_core::hkdf_sha256(*shared, concat(*eph_pub, reader_public_key), internal::as_bytes(kCellNonceInfo),
                           c.nonce_len);
  if (!nonce || nonce->size() != 12) return fail("escrow nonce");
  auto sealed = e2e_core::encrypt_chunk(plain, *cell_key, *nonce, {});
  if (!sealed) return fail("seal escrow cell");

  Bytes cell = *eph_pub;
  cell.insert(cell.end(), nonce->data(), nonce->data() + nonce->size());
  cell.insert(cell.end(), sealed->begin(), sealed->end());
  // Catches a config whose separate lengths do not add up to its cell length.
  if (cell.size() != c.escrow_cell_len) {
    return fail(fmt::format("escrow cell length {} != expected {}", cell.size(), c.escrow_cell_len));
  }
  return cell;
}

// Returns the records this reader can open, in column order. A cell that fails a check is skipped
// without an error, because a row normally also holds cells that were never sealed to this reader;
// an empty result can therefore mean a wrong key as well as no records.
std::vector<EscrowRecord> open_escrow_row(const MultiVaultKeyring& keyring, std::size_t reader_slot,
                                          const EscrowKeyPair& reader) {
  const auto& c = multi_vault_config();
  std::vector<EscrowRecord> out;
  if (reader_slot >= c.slot_count) return out;
  Pkey priv = x25519_private(reader.private_key);
  if (!priv) return out;
  for (std::size_t col = 0; col < c.slot_count; ++col) {
    // Cells are stored row by row: reader slot 7 and column 12 give 7 * 16 + 12 = 124.
    const std::size_t index = reader_slot * c.slot_count + col;
    if (index >= keyring.escrow_cells.size()) break;
    const Bytes& cell = keyring.escrow_cells[index];
    if (cell.size() != c.escrow_cell_len) continue;
    const auto cell_span = std::span<const uint8_t>(cell);
    const auto eph_pub = cell_span.first(kX25519Len);
    auto shared = x25519_shared(priv.get(), eph_pub);
    if (!shared) continue;
    auto cell_key = derive_cell_key(*shared, eph_pub, reader.public_key);
    if (!cell_key) continue;
    // With the default sizes the nonce is bytes 32 to 43 and the ciphertext starts at byte 44.
    // Random filler or a cell sealed to another key fails authentication here.
    auto plain = e2e_core::decrypt_chunk_secret(cell_span.subspan(kX25519Len + c.nonce_len), *cell_key,
                                         cell_span.subspan(kX25519Len, c.nonce_len), {});
    if (!plain || plain->size() < c.length_prefix_len) continue;
    const uint32_t len = internal::get_u32le(plain->data());
    // The length is read from the cell, so it is bounded before the view below is built over the
    // buffer.
    if (len > c.payload_capacity() || c.length_prefix_len + len > plain->size()) continue;
    auto record = parse_escrow_record(
        std::string_view(reinterpret_cast<const char*>(plain->data() + c.length_prefix_len), len));
    if (!record || !decode_vault_key(record->vault_key_base64)) continue;
    // A record left in a column whose slot changed owner is never yielded.
    if (!is_slot_claimed(keyring.claimed_bitmap, col) ||
        keyring.slot_identities[col] != slot_identity_for_vault(record->vault_id)) {
      continue;
    }
    out.push_back(std::move(*record));
  }
  return out;
}

// Returns true only when the stored public key was replaced. False covers both an unclaimed slot
// and a key that is already current, so the caller can use it as a "changed" flag.
Result<bool> backfill_escrow_public_key(MultiVaultKeyring& keyring, std::size_t slot_index,
                                        std::span<const uint8_t> vault_key) {
  if (!is_slot_claimed(keyring.claimed_bitmap, slot_index)) return false;
  auto pk = escrow_public_key(vault_key);
  if (!pk) return fail(pk.error());
  if (keyring.escrow_public_keys[slot_index] == *pk) return false;
  keyring.escrow_public_keys[slot_index] = std::move(*pk);
  return true;
}

Result<void> randomize_escrow_row(MultiVaultKeyring& keyring, std::size_t slot_index) {
  const auto& c = multi_vault_config();
  if (slot_index >= c.slot_count) return fail(fmt::format("slot index {} out of range", slot_index));
  // All random cells are drawn before the first write, so a failure of the random source leaves
  // the keyring as it was.
  std::vector<Bytes> fresh;
  fresh.reserve(2 * c.slot_count);
  for (std::size_t j = 0; j < 2 * c.slot_count; ++j) {
    auto r = internal::random_bytes(c.escrow_cell_len);
    if (!r) return fail(r.error());
    fresh.push_back(std::move(*r));
  }
  for (std::size_t j = 0; j < c.slot_count; ++j) {
    // Even entries fill the row, odd ones the column. For slot 3 that is cells 48 to 63 and cells
    // 3, 19, up to 243; the diagonal cell 51 is written twice, so 31 distinct cells change.
    keyring.escrow_cells[slot_index * c.slot_count + j] = std::move(fresh[2 * j]);
    keyring.escrow_cells[j * c.slot_count + slot_index] = std::move(fresh[2 * j + 1]);
  }
  return {};
}

// Works in two passes so that entries may name each other in either order: each listed vault's
// public key is in place before the first record is sealed. Vaults without a slot are skipped.
// Returns whether anything changed; on an error, some changes may already have been made to the
// keyring passed in. Cells of readers no longer named are left alone, not cleared.
Result<bool> sync_escrow_in_keyring(MultiVaultKeyring& keyring, const std::vector<EscrowSyncEntry>& entries) {
  const auto& c = multi_vault_config();
  bool changed = false;
  std::vector<std::pair<std::size_t, const EscrowSyncEntry*>> found;
  for (const auto& entry : entries) {
    auto slot = find_slot_for_vault(keyring, entry.record.vault_id);
    if (!slot) continue;
    auto key = decode_vault_key(entry.record.vault_key_base64);
    if (!key) return fail(key.error());
    auto backfilled = backfill_escrow_public_key(keyring, *slot, *key);
    if (!backfilled) return fail(backfilled.error());
    changed = changed || *backfilled;
    // Points into entries, which must outlive found.
    found.emplace_back(*slot, &entry);
  }
  for (const auto& [col, entry] : found) {
    // The vault's own slot is always a reader, which fills the diagonal cell.
    std::vector<std::size_t> readers{col};
    for (const auto& id : entry->reader_vault_ids) {
      if (auto r = find_slot_for_vault(keyring, id)) readers.push_back(*r);
    }
    if (entry->every_claimed_slot) {
      for (std::size_t r = 0; r < c.slot_count; ++r) readers.push_back(r);
    }
    // Drops free slots added by the loop above, then duplicates; unique removes only neighbours,
    // hence the sort. With slots 0, 4 and 11 claimed and col 11, the list 11, 0 to 15 becomes 0,
    // 4, 11.
    std::erase_if(readers, [&](std::size_t r) { return !is_slot_claimed(keyring.claimed_bitmap, r); });
    std::sort(readers.begin(), readers.end());
    readers.erase(std::unique(readers.begin(), readers.end()), readers.end());

    if (!is_slot_claimed(keyring.claimed_bitmap, col)) return fail(fmt::format("slot {} holds no vault to escrow", col));
    if (keyring.slot_identities[col] != slot_identity_for_vault(entry->record.vault_id)) {
      return fail(fmt::format("escrow record does not belong to slot {}", col));
    }
    auto key = decode_vault_key(entry->record.vault_key_base64);
    if (!key) return fail(key.error());
    auto backfilled = backfill_escrow_public_key(keyring, col, *key);
    if (!backfilled) return fail(backfilled.error());
    changed = changed || *backfilled;

    for (std::size_t r : readers) {
      auto cell = seal_escrow_cell(entry->record, keyring.escrow_public_keys[r]);
      // One reader with an unusable public key costs only its own cell; the other readers are
      // still served and the sync does not fail.
      if (!cell) {
        KZ_DEBUG(internal::kLogTarget, "[e2e] escrow cell ({}, {}) skipped: {}", r, col, cell.error());
        continue;
      }
      Bytes& stored = keyring.escrow_cells[r * c.slot_count + col];
      // Comparing bytes is enough to detect a change because sealing the same record to the same
      // reader repeats the same cell.
      if (stored != *cell) {
        stored = std::move(*cell);
        changed = true;
      }
    }
  }
  return changed;
}

Result<bool> sync_keyring_escrow(const std::filesystem::path& keyring_path,
                                 const std::vector<EscrowSyncEntry>& entries) {
  // Returns before the keyring file is touched, so an empty list succeeds even when there is no
  // file.
  if (entries.empty()) return false;
  return modify_keyring(keyring_path, MissingKeyring::Fail,
                        [&](MultiVaultKeyring& keyring) { return sync_escrow_in_keyring(keyring, entries); });
}

}  // namespace kz::e2e_vault
