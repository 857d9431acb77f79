/*
 * Backs up vault keys into a data file whose entries are sealed under a random master key, and
 * opens them again with that key. The key travels apart from the data, either as a typed recovery
 * code or in a key file tied to the data file by key_id. Writing goes in order: the data file
 * first, which yields the code, then the key file, which needs that code to open the data file
 * just written. Last, the finished bundle is recorded by moving the keyring's recovery generation
 * forward. Buffers that held keys or the code are wiped along the way, on failure paths too.
 */
#include "e2e-vault-multi/recovery_bundle.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "e2e-core/base64.hpp"
#include "e2e-core/crypto.hpp"
#include "e2e-vault-multi/slots.hpp"
#include "internal.hpp"
#include "json_fields.hpp"
#include "util-common/id.hpp"
#include "util-common/text.hpp"
#include "util-common/time.hpp"

namespace kz::e2e_vault {

using e2e_core::fail;
using e2e_core::SecretBytes;

namespace {

// Version of the JSON inside both files. The envelope around it has its own version, so either can
// change without the other.
constexpr uint32_t kBundleVersion = 1;
constexpr uint32_t kEnvelopeVersion = 1;
// Four bytes of magic, then the envelope version and the body length, each a little-endian 32-bit
// number.
constexpr std::size_t kEnvelopeHeader = 12;
constexpr std::size_t kMasterKeyLen = 32;
// 32 bytes are 256 bits, and at 5 bits a symbol that takes 52 symbols, the last one only partly
// used.
constexpr std::size_t kCodeSymbols = 52;
// A symbol's position is its 5-bit value, so the order is part of the code format. I, L, O and U
// are left out; parse_recovery_code reads the first three as the digits they resemble.
constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// A body of 300 bytes gives a file of 312 bytes with 2C 01 00 00 at offset 8.
Bytes envelope(const std::array<uint8_t, 4>& magic, std::string_view body) {
  Bytes out;
  out.reserve(kEnvelopeHeader + body.size());  // the body (a key file's master key) is copied once
  out.resize(kEnvelopeHeader);
  std::copy(magic.begin(), magic.end(), out.begin());
  internal::put_u32le(out.data() + 4, kEnvelopeVersion);
  internal::put_u32le(out.data() + 8, static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Only a view: the bytes must stay alive and unwiped for as long as the text is used.
std::string_view as_text(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The returned text holds every vault key in readable form, and the caller has to wipe it.
Result<std::string> serialize_entries(const std::vector<RecoveryEntry>& entries) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["vault_id"] = e.vault_id;
    j["vault_key_base64"] = e.vault_key_base64;
    // An entry without a label has no such field at all, rather than an empty or null one.
    if (e.label) j["label"] = *e.label;
    j["created_at_ms"] = e.created_at_ms;
    arr.push_back(std::move(j));
  }
  auto text = internal::dump_compact(arr);
  // The JSON tree has its own copies of the keys. They are wiped before returning, whether or not
  // the dump succeeded.
  for (auto& j : arr) internal::wipe_json_string(j, "vault_key_base64");
  return text;
}

// All or nothing: one malformed entry makes the whole list fail, so no caller gets a partial set
// of vaults.
Result<std::vector<RecoveryEntry>> parse_entries(std::string_view text) {
  auto j = internal::parse_json(text);
  if (!j) return fail(j.error());
  if (!j->is_array()) return fail("expected a JSON array");
  std::vector<RecoveryEntry> out;
  // Errors are kept here instead of returned from the loop, so that the wipe after it is always
  // reached.
  Result<void> status;
  for (auto& item : *j) {
    if (!item.is_object()) {
      status = fail("expected an object for each entry");
      break;
    }
    auto vault_id = internal::required_string(item, "vault_id");
    auto key = internal::required_string(item, "vault_key_base64");
    auto label = internal::optional_string(item, "label");
    auto created = internal::required_unsigned<uint64_t>(item, "created_at_ms");
    // Wiped before the fields are checked, since a bad entry can still carry a readable key.
    internal::wipe_json_string(item, "vault_key_base64");
    if (!vault_id || !key || !label || !created) {
      status = fail(!vault_id ? vault_id.error() : !key ? key.error() : !label ? label.error() : created.error());
      // The extracted key has not been moved into an entry yet, so no RecoveryEntry destructor
      // would wipe it.
      if (key) internal::wipe_text(*key);
      break;
    }
    RecoveryEntry e;
    e.vault_id = std::move(*vault_id);
    e.vault_key_base64 = std::move(*key);
    e.label = std::move(*label);
    e.created_at_ms = *created;
    out.push_back(std::move(e));
  }
  // Reaches the entries behind the one that stopped the loop, whose keys have not been touched so
  // far.
  for (auto& item : *j) internal::wipe_json_string(item, "vault_key_base64");
  if (!status) return fail(status.error());
  return out;
}

// Checks that the fields are there and have the right type, and stops at the first that fails.
// Whether the version is supported is decided by read_recovery_bundle_data.
Result<RecoveryBundleData> parse_data(std::string_view text) {
  auto j = internal::parse_json(text);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail("expected a JSON object");
  auto version = internal::required_unsigned<uint32_t>(*j, "version");
  if (!version) return fail(version.error());
  auto key_id = internal::required_string(*j, "key_id");
  if (!key_id) return fail(key_id.error());
  auto generation = internal::required_unsigned<uint32_t>(*j, "recovery_generation");
  if (!generation) return fail(generation.error());
  auto created = internal::required_unsigned<uint64_t>(*j, "created_at_ms");
  if (!created) return fail(created.error());
  auto count = internal::required_unsigned<uint64_t>(*j, "vault_count");
  if (!count) return fail(count.error());
  auto sealed = internal::required_string(*j, "sealed_entries_base64");
  if (!sealed) return fail(sealed.error());
  // Values are given by position, so their order must follow the members of RecoveryBundleData.
  return RecoveryBundleData{*version, std::move(*key_id), *generation, *created, *count, std::move(*sealed)};
}

}  // namespace

// Wipes the key with each entry, so functions that drop a list of entries need no cleanup of their
// own.
RecoveryEntry::~RecoveryEntry() { internal::wipe_text(vault_key_base64); }
WrittenRecoveryData::~WrittenRecoveryData() { internal::wipe_text(recovery_code); }

// Creates a new master key on each call, so a code fits only the data file written with it. The
// key is not stored here; the returned code is the only form in which it leaves.
Result<WrittenRecoveryData> write_recovery_bundle_data(const std::vector<RecoveryEntry>& entries,
                                                       uint32_t recovery_generation,
                                                       const std::filesystem::path& data_path) {
  if (util::is_blank(data_path.string())) return fail("data_path is required");
  if (entries.empty()) return fail("there is no vault to back up yet");
  auto master = e2e_core::random_key_32();
  if (!master) return fail(master.error());
  auto entries_json = serialize_entries(entries);
  if (!entries_json) return fail("serialize recovery entries: " + entries_json.error());
  auto sealed = e2e_core::wrap_vault_key(internal::as_bytes(*entries_json), *master);
  // Wiped before the sealing result is looked at, so the plain entries are gone on failure as
  // well.
  internal::wipe_text(*entries_json);
  if (!sealed) return fail(sealed.error());

  WrittenRecoveryData out;
  out.key_id = util::new_uuid();
  out.created_at_ms = util::now_ms_checked();
  out.vault_count = entries.size();
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["version"] = kBundleVersion;
  j["key_id"] = out.key_id;
  j["recovery_generation"] = recovery_generation;
  j["created_at_ms"] = out.created_at_ms;
  // The count is outside the sealed part, where inspect_recovery_bundle can show it without a key.
  // Opening the entries later compares it with the real number.
  j["vault_count"] = out.vault_count;
  j["sealed_entries_base64"] = *sealed;
  auto body = internal::dump_pretty(j);
  if (!body) return fail("serialize recovery data: " + body.error());
  if (auto w = internal::replace_file(data_path, envelope(kRecoveryDataMagic, *body)); !w) {
    return fail("write recovery data: " + w.error());
  }
  // Made only after the file has been written, so a failed write hands out no code for a backup
  // that does not exist.
  out.recovery_code = encode_recovery_code(*master);
  return out;
}

Result<void> write_recovery_bundle_key(const std::filesystem::path& data_path, std::string_view recovery_code,
                                       const std::filesystem::path& key_path) {
  if (util::is_blank(key_path.string())) return fail("key_path is required");
  // Writing the key over the data file would destroy the sealed entries it is meant to open.
  if (key_path.string() == data_path.string()) return fail("data and key must be written to two different files");
  auto data = read_recovery_bundle_data(data_path);
  if (!data) return fail(data.error());
  auto master = parse_recovery_code(recovery_code);
  if (!master) return fail(master.error());
  // The entries themselves are not needed. Opening them proves that the code belongs to this data
  // file before a key file is made from it.
  auto entries = open_recovery_entries(*data, *master);
  if (!entries) return fail(entries.error());

  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["version"] = kBundleVersion;
  // Copied from the data file, not newly made: read_recovery_bundle_key accepts the pair only if
  // both ids are equal.
  j["key_id"] = data->key_id;
  j["recovery_generation"] = data->recovery_generation;
  j["created_at_ms"] = data->created_at_ms;
  j["master_key_base64"] = e2e_core::base64_encode(*master);
  auto body = internal::dump_pretty(j);
  // The master key now passes through three holders, the JSON tree, its text and the file bytes.
  // Each is wiped as soon as the next step no longer needs it, before any error is returned.
  internal::wipe_json_string(j, "master_key_base64");
  if (!body) return fail("serialize recovery key: " + body.error());
  Bytes file = envelope(kRecoveryKeyMagic, *body);
  internal::wipe_text(*body);
  auto w = internal::replace_file(key_path, file);
  e2e_core::wipe(file);
  if (!w) return fail("write recovery key: " + w.error());
  return {};
}

// Strips and checks the envelope for both kinds of file. The kind only words the messages; the
// magic is what tells a data file from a key file.
Result<Bytes> read_recovery_file(const std::filesystem::path& path, const std::array<uint8_t, 4>& magic,
                                 std::string_view kind) {
  if (util::is_blank(path.string())) return fail(fmt::format("{} path is required", kind));
  auto bytes = internal::read_file(path);
  if (!bytes) return fail(fmt::format("read {}: {}", kind, bytes.error()));
  // A key file holds the master key: the bytes read are wiped whatever the outcome.
  struct WipeOnExit {
    Bytes& bytes;
    ~WipeOnExit() { e2e_core::wipe(bytes); }
  } wipe_read{*bytes};
  // Has to come first, as the magic, version and length are read from these 12 bytes without
  // further checks. It also keeps the size subtraction below from wrapping.
  if (bytes->size() < kEnvelopeHeader) return fail(fmt::format("{} is too short to be valid", kind));
  if (!std::equal(magic.begin(), magic.end(), bytes->begin())) {
    return fail(fmt::format("this file is not a recovery {}; check that you picked the right one", kind));
  }
  const uint32_t version = internal::get_u32le(bytes->data() + 4);
  if (version != kEnvelopeVersion) {
    return fail(fmt::format("recovery {} format {} is newer than this build supports (max {}); upgrade the app to read it",
                            kind, version, kEnvelopeVersion));
  }
  const uint32_t len = internal::get_u32le(bytes->data() + 8);
  // The length must match exactly, so a file with extra bytes at its end is refused like a
  // shortened one.
  if (bytes->size() - kEnvelopeHeader != len) {
    return fail(fmt::format("{} is truncated or corrupt (declared {} bytes, file holds {})", kind, len,
                            bytes->size() - kEnvelopeHeader));
  }
  // The body is copied out before the guard wipes the bytes read. For a key file the caller then
  // has to wipe this copy.
  return Bytes(bytes->begin() + kEnvelopeHeader, bytes->end());
}

Result<RecoveryBundleData> read_recovery_bundle_data(const std::filesystem::path& data_path) {
  auto body = read_recovery_file(data_path, kRecoveryDataMagic, "data file");
  if (!body) return fail(body.error());
  auto data = parse_data(as_text(*body));
  if (!data) return fail("parse recovery data file: " + data.error());
  // Checked after parsing, so a file with another version must still have all the fields known
  // here to get the version message.
  if (auto v = check_recovery_bundle_version(data->version); !v) return fail(v.error());
  if (data->sealed_entries_base64.empty()) return fail("recovery data file carries no sealed entries");
  return data;
}

// Takes the data file's contents as well, because a key file is only accepted together with the
// data it was written for.
Result<SecretBytes> read_recovery_bundle_key(const std::filesystem::path& key_path, const RecoveryBundleData& data) {
  auto body = read_recovery_file(key_path, kRecoveryKeyMagic, "key file");
  if (!body) return fail(body.error());
  auto j = internal::parse_json(as_text(*body));
  // The parsed tree holds its own copy of the text, so the raw body can go before the parse result
  // is examined.
  e2e_core::wipe(*body);
  if (!j) return fail("parse recovery key file: " + j.error());
  if (!j->is_object()) return fail("parse recovery key file: expected a JSON object");
  auto version = internal::required_unsigned<uint32_t>(*j, "version");
  auto key_id = internal::required_string(*j, "key_id");
  auto generation = internal::required_unsigned<uint32_t>(*j, "recovery_generation");
  auto created = internal::required_unsigned<uint64_t>(*j, "created_at_ms");
  auto master_text = internal::required_string(*j, "master_key_base64");
  internal::wipe_json_string(*j, "master_key_base64");
  // Starts as a failure that each branch below replaces. The single way out guarantees that the
  // extracted key text is wiped.
  Result<SecretBytes> out = fail("");
  if (!version || !key_id || !generation || !created || !master_text) {
    out = fail("parse recovery key file: " + (!version      ? version.error()
                                              : !key_id     ? key_id.error()
                                              : !generation ? generation.error()
                                              : !created    ? created.error()
                                                            : master_text.error()));
  } else if (auto v = check_recovery_bundle_version(*version); !v) {
    out = fail(v.error());
  } else if (*key_id != data.key_id) {
    // Compared before the key is decoded, so mixed-up files are reported as such and not as a key
    // that fails to open the data.
    out = fail(fmt::format("these two files are not a pair (data key_id {}, key file key_id {})", data.key_id, *key_id));
  } else if (auto decoded = e2e_core::base64_decode_secret(util::trim(*master_text)); !decoded) {
    out = fail("invalid master key encoding: " + decoded.error());
  } else {
    // Valid base64 may still have the wrong length; only 32 bytes are accepted.
    out = master_key_from_bytes(*decoded);
  }
  if (master_text) internal::wipe_text(*master_text);
  return out;
}

// Needs no key, so the figures are what the file declares. The count has not been compared with
// the sealed entries.
Result<RecoveryBundleInfo> inspect_recovery_bundle(const std::filesystem::path& data_path) {
  auto data = read_recovery_bundle_data(data_path);
  if (!data) return fail(data.error());
  return RecoveryBundleInfo{data->version, data->key_id, data->recovery_generation, data->created_at_ms,
                            data->vault_count};
}

// Takes 5 bits at a time from the top of the key and puts a dash after every four symbols. A first
// byte of 0xFF gives Z (31) and leaves three 1 bits to be joined with the next byte.
std::string encode_recovery_code(std::span<const uint8_t> master_key) {
  // Room for the whole code up front: a text that grew would leave copies of its start behind.
  std::string symbols;
  // For 32 bytes this is 256 / 5 + 1 = 52, exactly the number of symbols.
  symbols.reserve(master_key.size() * 8 / 5 + 1);
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t byte : master_key) {
    // At most 4 bits are left over from the previous byte, so 12 bits are in use at once and the
    // 16-bit mask drops only symbols already written.
    acc = (acc << 8 | byte) & 0xFFFF;
    bits += 8;
    while (bits >= 5) {
      symbols.push_back(kAlphabet[acc >> (bits - 5) & 31]);
      bits -= 5;
    }
  }
  // After 51 symbols one of the 256 bits remains. It is shifted to the top of the last symbol,
  // which is therefore 0 or G.
  if (bits > 0) symbols.push_back(kAlphabet[acc << (5 - bits) & 31]);
  std::string out;
  // 52 symbols need 12 dashes, 64 characters in all; the 65 reserved here cover that.
  out.reserve(symbols.size() + symbols.size() / 4);
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    if (i > 0 && i % 4 == 0) out.push_back('-');
    out.push_back(symbols[i]);
  }
  internal::wipe_text(symbols);
  return out;
}

// Undoes encode_recovery_code and forgives how people type: lower case, dashes or whitespace
// anywhere, and letters that look like digits.
Result<SecretBytes> parse_recovery_code(std::string_view text) {
  std::string symbols;
  symbols.reserve(text.size());  // never reallocated: no copy of the code is left behind
  // Every exit from here on goes through this, so the collected symbols are wiped on success and
  // failure alike.
  auto done = [&](Result<SecretBytes> r) {
    internal::wipe_text(symbols);
    return r;
  };
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char ch = static_cast<unsigned char>(text[i]);
    if (ch >= 0x80) {
      char32_t cp = 0;
      // Decodes the whole character so that the message quotes it in full, not just its first
      // byte. A length of 0 means nothing could be decoded, and one byte is quoted instead.
      std::size_t len = util::decode_utf8(text, i, cp);
      if (len == 0) len = 1;
      return done(fail(fmt::format("'{}' is not part of a recovery code", text.substr(i, len))));
    }
    // Advanced before the separator test, since its continue would otherwise loop on the same
    // character.
    ++i;
    if (ch == '\t' || ch == '\n' || ch == '\r' || ch == ' ' || ch == '-') continue;
    char up = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
    // Runs after the change to upper case, so a typed l or o is covered too.
    if (up == 'I' || up == 'L') up = '1';
    if (up == 'O') up = '0';
    if (kAlphabet.find(up) == std::string_view::npos) {
      return done(fail(fmt::format("'{}' is not part of a recovery code", static_cast<char>(ch))));
    }
    symbols.push_back(up);
  }
  // Counts symbols without separators, so leaving out or adding dashes does not matter.
  if (symbols.size() != kCodeSymbols) {
    return done(fail(fmt::format("a recovery code has {} characters, this one has {}", kCodeSymbols, symbols.size())));
  }
  SecretBytes key(kMasterKeyLen);
  uint32_t acc = 0;
  int bits = 0;
  std::size_t n = 0;
  // The first two symbols ZZ give ten 1 bits: the upper eight become byte 0xFF and two wait for
  // the next symbol. After all 52, the 4 spare bits must be zero, so only 0 or G can end a code. A
  // wrong but valid symbol elsewhere shows up only when the entries fail to open.
  for (char s : symbols) {
    acc = (acc << 5 | static_cast<uint32_t>(kAlphabet.find(s))) & 0xFFFF;
    bits += 5;
    if (bits >= 8) {
      // The cast cuts off older bits still sitting above the byte in the accumulator.
      key.data()[n++] = static_cast<uint8_t>(acc >> (bits - 8));
      bits -= 8;
    }
  }
  // 52 symbols carry 260 bits: the 4 bits after the last byte must be zero.
  if (n != kMasterKeyLen || (acc & ((1U << bits) - 1)) != 0) return done(fail("this recovery code has a typo"));
  acc = 0;
  return done(std::move(key));
}

Result<std::vector<RecoveryEntry>> open_recovery_entries(const RecoveryBundleData& data,
                                                         std::span<const uint8_t> master_key) {
  auto plain = e2e_core::unwrap_vault_key(data.sealed_entries_base64, master_key);
  // The underlying error is replaced by one the user can act on, so a damaged sealed text reads
  // the same as a wrong key.
  if (!plain) return fail("this key does not open these recovery files");
  auto entries = parse_entries(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  if (!entries) return fail("parse recovery entries: " + entries.error());
  // The count was stored outside the sealed text, so it is checked against what the sealed list
  // really holds.
  if (entries->size() != data.vault_count) {
    return fail(fmt::format("recovery bundle claims {} vaults but holds {}", data.vault_count, entries->size()));
  }
  return entries;
}

// The way in with a typed code, without a key file. The data file is read first, so its problems
// are reported before those of the code.
Result<std::vector<RecoveryEntry>> open_recovery_bundle(const std::filesystem::path& data_path,
                                                        std::string_view recovery_code) {
  auto data = read_recovery_bundle_data(data_path);
  if (!data) return fail(data.error());
  auto master = parse_recovery_code(recovery_code);
  if (!master) return fail(master.error());
  return open_recovery_entries(*data, *master);
}

// Zero gets its own message, as calling it newer than this build would make no sense.
Result<void> check_recovery_bundle_version(uint32_t version) {
  if (version == kBundleVersion) return {};
  if (version == 0) return fail("unsupported recovery bundle version: 0");
  return fail(fmt::format(
      "recovery bundle version {} is newer than this build supports (max {}); upgrade the app to import it", version,
      kBundleVersion));
}

Result<SecretBytes> master_key_from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() != kMasterKeyLen) {
    return fail(fmt::format("master key must be {} bytes, got {}", kMasterKeyLen, bytes.size()));
  }
  return SecretBytes(bytes);
}

// Compares numbers only, not which vaults they are; record_finished_bundle does that. An empty
// bundle is not complete even for a keyring without claimed slots.
bool bundle_is_complete(const MultiVaultKeyring& keyring, std::size_t entry_count) {
  return entry_count > 0 && entry_count == claimed_count(keyring.claimed_bitmap);
}

// Generation for a bundle about to be written. With generation 7 and three claimed slots, three
// entries give 8, while two leave it at 7. The highest value stays as it is instead of wrapping to
// 0.
uint32_t bundle_recovery_generation(const MultiVaultKeyring& keyring, std::size_t entry_count) {
  const uint32_t g = keyring.recovery_generation;
  if (!bundle_is_complete(keyring, entry_count)) return g;
  return g == UINT32_MAX ? g : g + 1;
}

// Returns whether the bundle counts as the next full backup, which is not the same as whether the
// keyring was saved. A bundle that does not qualify gives false, not an error.
Result<bool> record_finished_bundle(const std::filesystem::path& keyring_path, const RecoveryBundleData& data,
                                    const std::vector<RecoveryEntry>& entries) {
  bool retired = false;
  auto saved = modify_keyring(keyring_path, MissingKeyring::Create, [&](MultiVaultKeyring& k) -> Result<bool> {
    // The keyring may have changed since the bundle was written, so completeness is judged again
    // on its present contents.
    if (entries.size() != claimed_count(k.claimed_bitmap)) return false;
    // Equal counts are not enough: after one vault was replaced by another, the bundle would lack
    // the new one.
    for (const auto& e : entries) {
      if (!find_slot_for_vault(k, e.vault_id)) return false;
    }
    const uint32_t next = k.recovery_generation == UINT32_MAX ? UINT32_MAX : k.recovery_generation + 1;
    // With the keyring at 7, only a bundle for 8 is taken. Recording the same bundle again finds
    // the keyring at 8, expects 9 and returns false.
    if (data.recovery_generation != next) return false;
    // Set before the saturation case below, where the bundle is accepted although the keyring has
    // nothing to save.
    retired = true;
    if (k.recovery_generation == data.recovery_generation) return false;  // saturated: nothing to store
    k.recovery_generation = data.recovery_generation;
    return true;
  });
  // A failed save comes back as an error even if the callback had already accepted the bundle.
  if (!saved) return fail(saved.error());
  return retired;
}

}  // namespace kz::e2e_vault
