// keyring.bin: the password slots, slot identities and escrow area shared by all vaults.
//
// Layout (little-endian): "KZKR", version u32, slot count u16, claimed-slot bitmap u16,
// suite id u32; versions 4 and 5 add the keyring recovery generation u32 and zero bytes up to
// a 64-byte header (versions 1 to 3 have a 16-byte header). Then 16 slots of salt 32, nonce 12,
// ciphertext 528; from version 3 the 16 slot identities; in version 5 the 16 escrow public keys
// and 256 escrow cells. Every save writes version 5. Areas that hold nothing are random bytes.
//
// Changing the file: every read-change-save runs inside `modify_keyring` (or an operation built
// on it), which holds the process-wide keyring mutex and an advisory lock on "keyring.bin.lock"
// beside the file for the whole sequence and replaces the file atomically, so two writers in
// one or two processes never lose each other's change.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <optional>
#include <string>
#include <vector>

#include "e2e-core/result.hpp"

namespace kz::e2e_vault {

using e2e_core::Bytes;
using e2e_core::Result;

struct KeyringSlot {
  Bytes salt;        // 32
  Bytes nonce;       // 12
  Bytes ciphertext;  // 528: sealed 512-byte plaintext followed by the tag

  bool operator==(const KeyringSlot&) const = default;
};

struct MultiVaultKeyring {
  std::vector<KeyringSlot> slots;          // slot_count records in index order
  std::vector<Bytes> slot_identities;      // slot_count x 16
  std::vector<Bytes> escrow_public_keys;   // slot_count x 32
  std::vector<Bytes> escrow_cells;         // slot_count^2 x 572, cell (r, c) at r * 16 + c
  uint32_t suite_id = 1;
  uint32_t recovery_generation = 0;        // newest complete recovery bundle; 0 when none
  uint16_t claimed_bitmap = 0;             // bit i set when slot i holds a vault

  bool operator==(const MultiVaultKeyring&) const = default;
};

// Exact file size of a keyring version (1 to 5), 0 for any other version.
std::size_t keyring_file_size(uint32_t version);

Result<MultiVaultKeyring> parse_keyring(std::span<const uint8_t> bytes);
Result<Bytes> encode_keyring(const MultiVaultKeyring& keyring);
// Every area random, bitmap 0, recovery generation 0.
Result<MultiVaultKeyring> new_keyring(uint32_t suite_id);

// Reads and parses the file; "read keyring: " + cause when it cannot be read. Never creates it.
Result<MultiVaultKeyring> read_keyring_file(const std::filesystem::path& path);
// The version field of the file ("open keyring: ", "read keyring header: ", "keyring magic mismatch").
Result<uint32_t> read_keyring_version(const std::filesystem::path& path);
// Encodes (version 5) and replaces the file atomically. Callers that read the file first use
// `modify_keyring` instead, so that the read and the save form one locked change.
Result<void> save_keyring(const MultiVaultKeyring& keyring, const std::filesystem::path& path);
// The parsed file, or a new keyring (suite 1) saved at the path when no file exists there.
Result<MultiVaultKeyring> open_or_create_keyring(const std::filesystem::path& path);

// Holds the process-wide keyring mutex and the advisory lock of "<keyring>.lock" (flock)
// while it lives. Creates the keyring's folder and the lock file when they are missing. A
// thread that already holds it gets "keyring change already in progress on this thread"
// instead of waiting for itself.
class KeyringLock {
 public:
  static Result<KeyringLock> acquire(const std::filesystem::path& keyring_path);
  KeyringLock(KeyringLock&& other) noexcept;
  KeyringLock& operator=(KeyringLock&&) = delete;
  KeyringLock(const KeyringLock&) = delete;
  ~KeyringLock();

 private:
  KeyringLock() = default;
  bool holds_mutex_ = false;
  int fd_ = -1;
};

// The path of the lock file beside a keyring ("keyring.bin" -> "keyring.bin.lock").
std::filesystem::path keyring_lock_path(const std::filesystem::path& keyring_path);

enum class MissingKeyring : uint8_t {
  Create,  // start from a new keyring (suite 1) and save it, as `open_or_create_keyring`
  Fail,    // fail with the read error, as `read_keyring_file`
};

// One locked read-change-save of keyring.bin. `change` edits the keyring in memory and answers
// whether it changed anything; the file is replaced only then (a file of an older version is
// upgraded on that save, see `upgrade_keyring_file`). An error of `change` leaves the file as it
// was. Answers whether the file was rewritten. `change` must not call another keyring operation
// that takes the lock.
Result<bool> modify_keyring(const std::filesystem::path& path, MissingKeyring missing,
                            const std::function<Result<bool>(MultiVaultKeyring&)>& change);

// Start-up upgrade: when the file's version is below 5, keeps a copy of the old bytes at
// "<keyring>.v<N>.bak", writes version 5, reads it back and compares, and only then removes the
// copy. Answers whether the file was upgraded (false for a missing file); a failed read-back
// keeps the copy.
Result<bool> upgrade_keyring_file(const std::filesystem::path& path);

// Number of set bits of the bitmap.
std::size_t claimed_count(uint16_t bitmap);

}  // namespace kz::e2e_vault
