/*
 * Turns keyring files into MultiVaultKeyring values and back, and applies changes to them one at a
 * time. A change holds KeyringLock from the read to the save: the bytes are parsed, handed to the
 * caller's function, encoded and put in place atomically. Parsing accepts version 1 up to the
 * current one and fills areas that older layouts lack, while encoding writes the current version
 * only. An older file is therefore upgraded by its first committed change. The plain read
 * functions take no lock and rely on the atomic replacement to see a whole file.
 */
#include "e2e-vault-multi/keyring.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>

#include <fmt/core.h>

#include "e2e-core/result.hpp"
#include "fs-support/write_gate.hpp"
#include "e2e-vault-multi/config.hpp"
#include "internal.hpp"
#include "observability/log.hpp"

namespace kz::e2e_vault {
namespace {

using e2e_core::fail;
using internal::get_u32le;
using internal::put_u32le;

// Serialises every keyring change inside this process; the file lock does it across processes.
std::mutex g_keyring_mutex;
// Set while this thread holds the keyring lock: a second acquisition would wait for itself.
thread_local bool t_holds_keyring_lock = false;

// The bytes 34 12 read as 0x1234. Both operands promote to int, so the shift by 8 loses nothing.
uint16_t get_u16le(const uint8_t* in) { return static_cast<uint16_t>(in[0] | in[1] << 8); }
void put_u16le(uint8_t* out, uint16_t v) {
  out[0] = static_cast<uint8_t>(v);
  out[1] = static_cast<uint8_t>(v >> 8);
}

// From version 4 on the header is longer and has room for recovery_generation at offset 16; in
// older files the slots begin where the short header ends.
std::size_t header_len_for(uint32_t version) {
  const auto& c = multi_vault_config();
  return version >= 4 ? c.header_len : c.legacy_header_len;
}

// The range must lie inside bytes, as subspan does not check it. parse_keyring meets this by
// comparing the exact file size before its first slice.
Bytes slice(std::span<const uint8_t> bytes, std::size_t offset, std::size_t len) {
  auto s = bytes.subspan(offset, len);
  return Bytes(s.begin(), s.end());
}

using internal::errno_text;

// Fills the areas an older version lacks: identities for versions 1 and 2, escrow keys and
// cells for versions 1 to 4.
Result<void> fill_missing_areas(MultiVaultKeyring& k, uint32_t version) {
  const auto& c = multi_vault_config();
  // The loops fill elements that already exist, so the caller must have resized the vectors first.
  // A version below 3 passes both tests and gets every area.
  if (version < 3) {
    for (auto& id : k.slot_identities) {
      auto r = internal::random_bytes(c.slot_identity_len);
      if (!r) return fail(r.error());
      id = std::move(*r);
    }
  }
  if (version < 5) {
    for (auto& pk : k.escrow_public_keys) {
      auto r = internal::placeholder_public_key();
      if (!r) return fail(r.error());
      pk = std::move(*r);
    }
    for (auto& cell : k.escrow_cells) {
      auto r = internal::random_bytes(c.escrow_cell_len);
      if (!r) return fail(r.error());
      cell = std::move(*r);
    }
  }
  return {};
}

}  // namespace

namespace internal {

// Keeps a copy of an older file, writes version 5, reads it back, and drops the copy only when
// the new file reads back as written.
Result<void> save_upgrading(const MultiVaultKeyring& keyring, const std::filesystem::path& path,
                            std::span<const uint8_t> old_bytes, uint32_t old_version) {
  // The suffix is appended to the file name itself: keyring.bin at version 3 is copied to
  // keyring.bin.v3.bak in the same folder.
  auto backup = path;
  backup += fmt::format(".v{}.bak", old_version);
  // The copy has to be written before the keyring is touched. If this fails, the original file is
  // still in place unchanged.
  if (auto w = internal::replace_file(backup, old_bytes); !w) {
    return fail("keep a copy of the old keyring: " + w.error());
  }
  auto encoded = encode_keyring(keyring);
  if (!encoded) return fail(encoded.error());
  if (auto w = internal::replace_file(path, *encoded); !w) return fail(w.error());
  auto back = internal::read_file(path);
  // Compares every byte with what was encoded. On a mismatch the path has already been replaced,
  // so the copy stays and the error names it.
  if (!back || *back != *encoded) {
    KZ_ERROR(internal::kLogTarget, "[e2e] keyring upgrade did not read back; the old file is kept at {}",
             backup.string());
    return fail("keyring upgrade did not read back; the previous keyring is kept at " + backup.string());
  }
  // The new file is already verified here, so a copy that cannot be removed is only logged and the
  // upgrade still counts as done.
  if (auto removed = fs_support::gate_remove_file_if_exists(backup); !removed) {
    KZ_WARN(internal::kLogTarget, "[e2e] could not remove the keyring copy {}: {}", backup.string(),
            removed.error().message());
  }
  KZ_INFO(internal::kLogTarget, "[e2e] keyring upgraded from version {} to {}", old_version,
          multi_vault_config().current_version);
  return {};
}

Result<void> commit_keyring(const MultiVaultKeyring& keyring, const std::filesystem::path& path,
                            std::span<const uint8_t> old_bytes) {
  // Eight bytes cover the magic and the version at offset 4. The empty span of a new file fails
  // this test and goes to the plain save.
  if (old_bytes.size() >= 8) {
    const uint32_t old_version = get_u32le(old_bytes.data() + 4);
    if (old_version < multi_vault_config().current_version) return save_upgrading(keyring, path, old_bytes, old_version);
  }
  return save_keyring(keyring, path);
}

}  // namespace internal

// Adds up the areas a version has; an unknown version gives 0. With a 16-byte short header, 9152
// bytes of slots and 256 bytes of identities, version 3 comes to 9424 bytes.
std::size_t keyring_file_size(uint32_t version) {
  const auto& c = multi_vault_config();
  if (version < 1 || version > c.current_version) return 0;
  std::size_t size = header_len_for(version) + c.slot_count * c.slot_len;
  if (version >= 3) size += c.slot_count * c.slot_identity_len;
  if (version >= 5) size += c.slot_count * c.escrow_public_key_len + c.escrow_cell_count() * c.escrow_cell_len;
  return size;
}

// One bit stands for one claimed slot, so 0x0011 counts as 2.
std::size_t claimed_count(uint16_t bitmap) { return static_cast<std::size_t>(std::popcount(bitmap)); }

Result<MultiVaultKeyring> parse_keyring(std::span<const uint8_t> bytes) {
  const auto& c = multi_vault_config();
  // The short header spans every field read before the version's own size is known, so those reads
  // stay in bounds.
  if (bytes.size() < c.legacy_header_len) {
    return fail(fmt::format("keyring file size {}, expected at least {}", bytes.size(), c.legacy_header_len));
  }
  if (!std::equal(c.magic.begin(), c.magic.end(), bytes.begin())) return fail("keyring magic mismatch");
  const uint32_t version = get_u32le(bytes.data() + 4);
  if (version < 1 || version > c.current_version) {
    return fail(fmt::format("keyring version {} is not supported by this build (max {})", version, c.current_version));
  }
  const std::size_t expected = keyring_file_size(version);
  // The size must match exactly: a truncated file and one with trailing bytes are both refused.
  // All slices below depend on this check.
  if (bytes.size() != expected) {
    return fail(fmt::format("keyring file size {}, expected {} for version {}", bytes.size(), expected, version));
  }
  const uint16_t slot_count = get_u16le(bytes.data() + 8);
  if (slot_count != c.slot_count) {
    return fail(fmt::format("keyring slot_count {}, expected {}", slot_count, c.slot_count));
  }

  MultiVaultKeyring k;
  k.claimed_bitmap = get_u16le(bytes.data() + 10);
  k.suite_id = get_u32le(bytes.data() + 12);
  if (k.suite_id == 0) k.suite_id = 1;  // the default suite
  // In a file older than version 4 offset 16 is already slot data, so the generation is taken as 0
  // instead of being read.
  k.recovery_generation = version >= 4 ? get_u32le(bytes.data() + 16) : 0;

  // From here off walks the areas in the order encode_keyring writes them: slots, identities,
  // escrow public keys, escrow cells. Both functions must change together.
  std::size_t off = header_len_for(version);
  k.slots.resize(c.slot_count);
  for (auto& slot : k.slots) {
    slot.salt = slice(bytes, off, c.salt_len);
    slot.nonce = slice(bytes, off + c.salt_len, c.nonce_len);
    slot.ciphertext = slice(bytes, off + c.salt_len + c.nonce_len, c.slot_ciphertext_len);
    off += c.slot_len;
  }
  // Sized for every version, since fill_missing_areas needs elements to fill when the file has
  // none.
  k.slot_identities.resize(c.slot_count);
  k.escrow_public_keys.resize(c.slot_count);
  k.escrow_cells.resize(c.escrow_cell_count());
  if (version >= 3) {
    for (auto& id : k.slot_identities) {
      id = slice(bytes, off, c.slot_identity_len);
      off += c.slot_identity_len;
    }
  }
  if (version >= 5) {
    for (auto& pk : k.escrow_public_keys) {
      pk = slice(bytes, off, c.escrow_public_key_len);
      off += c.escrow_public_key_len;
    }
    for (auto& cell : k.escrow_cells) {
      cell = slice(bytes, off, c.escrow_cell_len);
      off += c.escrow_cell_len;
    }
  }
  // The filled values are random and live only in memory until a save. Parsing the same version 1
  // file twice gives different slot identities each time.
  if (auto filled = fill_missing_areas(k, version); !filled) return fail(filled.error());
  return k;
}

// Writes the current layout whatever version the keyring was read from. The file has no length
// fields, so each part's length is checked: one part of the wrong size would shift everything
// after it.
Result<Bytes> encode_keyring(const MultiVaultKeyring& k) {
  const auto& c = multi_vault_config();
  if (k.slots.size() != c.slot_count) {
    return fail(fmt::format("keyring has {} slots, expected {}", k.slots.size(), c.slot_count));
  }
  if (k.slot_identities.size() != c.slot_count) {
    return fail(fmt::format("keyring has {} slot uuids, expected {}", k.slot_identities.size(), c.slot_count));
  }
  // Header bytes that no field below sets stay zero. The reserve covers the whole file, so the
  // inserts do not reallocate.
  Bytes out(c.header_len, 0);
  out.reserve(c.file_len_v5);
  std::copy(c.magic.begin(), c.magic.end(), out.begin());
  put_u32le(out.data() + 4, c.current_version);
  put_u16le(out.data() + 8, static_cast<uint16_t>(c.slot_count));
  put_u16le(out.data() + 10, k.claimed_bitmap);
  put_u32le(out.data() + 12, k.suite_id);
  put_u32le(out.data() + 16, k.recovery_generation);
  for (const auto& slot : k.slots) {
    if (slot.salt.size() != c.salt_len || slot.nonce.size() != c.nonce_len ||
        slot.ciphertext.size() != c.slot_ciphertext_len) {
      return fail(fmt::format("slot byte lengths salt={}/nonce={}/ciphertext={} mismatch expected {}/{}/{}",
                              slot.salt.size(), slot.nonce.size(), slot.ciphertext.size(), c.salt_len, c.nonce_len,
                              c.slot_ciphertext_len));
    }
    out.insert(out.end(), slot.salt.begin(), slot.salt.end());
    out.insert(out.end(), slot.nonce.begin(), slot.nonce.end());
    out.insert(out.end(), slot.ciphertext.begin(), slot.ciphertext.end());
  }
  for (const auto& id : k.slot_identities) {
    if (id.size() != c.slot_identity_len) {
      return fail(fmt::format("slot uuid length {} mismatch expected {}", id.size(), c.slot_identity_len));
    }
    out.insert(out.end(), id.begin(), id.end());
  }
  if (k.escrow_public_keys.size() != c.slot_count || k.escrow_cells.size() != c.escrow_cell_count()) {
    return fail(fmt::format("keyring escrow area has {} pubkeys / {} cells, expected {} / {}",
                            k.escrow_public_keys.size(), k.escrow_cells.size(), c.slot_count, c.escrow_cell_count()));
  }
  for (const auto& pk : k.escrow_public_keys) {
    if (pk.size() != c.escrow_public_key_len) {
      return fail(fmt::format("escrow public key length {} mismatch expected {}", pk.size(), c.escrow_public_key_len));
    }
    out.insert(out.end(), pk.begin(), pk.end());
  }
  for (const auto& cell : k.escrow_cells) {
    if (cell.size() != c.escrow_cell_len) {
      return fail(fmt::format("escrow cell length {} mismatch expected {}", cell.size(), c.escrow_cell_len));
    }
    out.insert(out.end(), cell.begin(), cell.end());
  }
  // Catches a configuration whose total length disagrees with the sum of its parts.
  if (out.size() != c.file_len_v5) {
    return fail(fmt::format("keyring encodes to {} bytes, expected {}", out.size(), c.file_len_v5));
  }
  return out;
}

Result<MultiVaultKeyring> new_keyring(uint32_t suite_id) {
  const auto& c = multi_vault_config();
  MultiVaultKeyring k;
  k.suite_id = suite_id;
  k.slots.resize(c.slot_count);
  // Slots get random bytes of full length because encode_keyring refuses a slot with empty or
  // short fields.
  for (auto& slot : k.slots) {
    auto salt = internal::random_bytes(c.salt_len);
    auto nonce = internal::random_bytes(c.nonce_len);
    auto ct = internal::random_bytes(c.slot_ciphertext_len);
    if (!salt || !nonce || !ct) return fail("failed to obtain secure random bytes");
    slot = KeyringSlot{std::move(*salt), std::move(*nonce), std::move(*ct)};
  }
  k.slot_identities.resize(c.slot_count);
  k.escrow_public_keys.resize(c.slot_count);
  k.escrow_cells.resize(c.escrow_cell_count());
  // Passing version 1 makes the helper treat identities, escrow keys and cells all as missing, so
  // it fills all three.
  if (auto filled = fill_missing_areas(k, 1); !filled) return fail(filled.error());
  return k;
}

Result<MultiVaultKeyring> read_keyring_file(const std::filesystem::path& path) {
  auto bytes = internal::read_file(path);
  if (!bytes) return fail("read keyring: " + bytes.error());
  return parse_keyring(*bytes);
}

// Reads just the first 8 bytes. A version above the supported maximum is returned as it is, so the
// caller can decide what to do with it.
Result<uint32_t> read_keyring_version(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open keyring: " + errno_text(errno));
  uint8_t header[8];
  std::size_t got = 0;
  int err = 0;
  // A read may return fewer bytes than asked, hence the loop. End of file leaves err at 0, which
  // separates a short file from a read error below.
  while (got < sizeof header) {
    const ssize_t n = ::read(fd, header + got, sizeof header - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (err != 0) return fail("read keyring header: " + errno_text(err));
  if (got < sizeof header) return fail("read keyring header: file is shorter than 8 bytes");
  const auto& magic = multi_vault_config().magic;
  if (!std::equal(magic.begin(), magic.end(), header)) return fail("keyring magic mismatch");
  return get_u32le(header + 4);
}

// Takes no lock itself; a caller that read the keyring first must hold KeyringLock across both
// steps, or another writer's change can be overwritten.
Result<void> save_keyring(const MultiVaultKeyring& keyring, const std::filesystem::path& path) {
  auto encoded = encode_keyring(keyring);
  if (!encoded) return fail(encoded.error());
  return internal::replace_file(path, *encoded);
}

Result<MultiVaultKeyring> open_or_create_keyring(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return read_keyring_file(path);
  MultiVaultKeyring out;
  // The first existence test ran without the lock, so modify_keyring tests again under it. If
  // another process created the file in between, that one is read and copied out. Returning false
  // still saves a keyring that was just created.
  auto done = modify_keyring(path, MissingKeyring::Create, [&](MultiVaultKeyring& k) -> Result<bool> {
    out = k;
    return false;
  });
  if (!done) return fail(done.error());
  return out;
}

// The lock sits on a separate file because saving replaces the keyring by rename: a flock on the
// keyring itself would stay with the old file, and a later opener would lock the new one.
std::filesystem::path keyring_lock_path(const std::filesystem::path& keyring_path) {
  auto p = keyring_path;
  p += ".lock";
  return p;
}

Result<KeyringLock> KeyringLock::acquire(const std::filesystem::path& keyring_path) {
  // Tested before the mutex, which is not recursive. The flag ignores the path, so a nested change
  // to a different keyring is refused as well.
  if (t_holds_keyring_lock) return fail("keyring change already in progress on this thread");
  KeyringLock lock;
  g_keyring_mutex.lock();
  // Recorded at once, so that every early return below unlocks the mutex through the destructor.
  lock.holds_mutex_ = true;
  t_holds_keyring_lock = true;
  const auto lock_path = keyring_lock_path(keyring_path);
  if (auto dir = fs_support::create_parent_dir(lock_path); !dir) {
    return fail("lock keyring: " + dir.error().message());
  }
  // An existing lock file is opened without the gate: it is not changed, only locked.
  lock.fd_ = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  // Creation is tried only when the file is missing; other errors, such as a symbolic link refused
  // by O_NOFOLLOW, fall through to the check below. release() hands the descriptor to the lock,
  // which closes it.
  if (lock.fd_ < 0 && errno == ENOENT) {
    auto created = fs_support::gate_open_append_create(lock_path);
    if (!created) return fail("lock keyring: " + created.error().message());
    lock.fd_ = created->release();
  }
  if (lock.fd_ < 0) return fail("lock keyring: " + errno_text(errno));
  // Blocks until the other holder lets go; a signal that interrupts the wait just starts it again.
  while (::flock(lock.fd_, LOCK_EX) != 0) {
    if (errno != EINTR) return fail("lock keyring: " + errno_text(errno));
  }
  return lock;
}

// The source is emptied so that its destructor releases nothing. The thread flag stays set, as the
// lock is still held.
KeyringLock::KeyringLock(KeyringLock&& other) noexcept : holds_mutex_(other.holds_mutex_), fd_(other.fd_) {
  other.holds_mutex_ = false;
  other.fd_ = -1;
}

// Must run on the thread that acquired the lock, since both the flag and the mutex belong to that
// thread. A lock that failed halfway releases only what it got.
KeyringLock::~KeyringLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  if (holds_mutex_) {
    t_holds_keyring_lock = false;
    g_keyring_mutex.unlock();
  }
}

// Returns true when the file was written, which includes a new keyring whose change returned
// false. The callback runs with the lock held, so it must not call modify_keyring,
// upgrade_keyring_file or acquire; they would fail. If it fails, nothing is saved.
Result<bool> modify_keyring(const std::filesystem::path& path, MissingKeyring missing,
                            const std::function<Result<bool>(MultiVaultKeyring&)>& change) {
  auto lock = KeyringLock::acquire(path);
  if (!lock) return fail(lock.error());

  MultiVaultKeyring keyring;
  Bytes old_bytes;
  bool created = false;
  std::error_code ec;
  // With MissingKeyring::Fail a missing file takes the other branch, where the read reports the
  // error.
  if (!std::filesystem::exists(path, ec) && missing == MissingKeyring::Create) {
    auto fresh = new_keyring(1);
    if (!fresh) return fail(fresh.error());
    keyring = std::move(*fresh);
    created = true;
  } else {
    auto bytes = internal::read_file(path);
    if (!bytes) return fail("read keyring: " + bytes.error());
    auto parsed = parse_keyring(*bytes);
    if (!parsed) return fail(parsed.error());
    keyring = std::move(*parsed);
    // The original bytes are kept because commit_keyring takes the old version from them and
    // writes them to the backup.
    old_bytes = std::move(*bytes);
  }

  auto changed = change(keyring);
  if (!changed) return fail(changed.error());
  // An older file whose change returns false is left at its old version, and the areas filled
  // during parsing are dropped.
  if (!*changed && !created) return false;
  if (auto saved = internal::commit_keyring(keyring, path, old_bytes); !saved) return fail(saved.error());
  return true;
}

// Returns true only when the file was rewritten; a missing or current file gives false. The lock
// covers the read as well as the save, so no locked change can slip in between.
Result<bool> upgrade_keyring_file(const std::filesystem::path& path) {
  auto lock = KeyringLock::acquire(path);
  if (!lock) return fail(lock.error());
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return false;  // created at version 5 on first use
  auto bytes = internal::read_file(path);
  if (!bytes) return fail("read keyring: " + bytes.error());
  auto parsed = parse_keyring(*bytes);
  if (!parsed) return fail(parsed.error());
  const uint32_t version = get_u32le(bytes->data() + 4);
  if (version >= multi_vault_config().current_version) return false;
  // The random areas filled by parse_keyring are written here, and from then on every read returns
  // the same values.
  if (auto saved = internal::save_upgrading(*parsed, path, *bytes, version); !saved) return fail(saved.error());
  return true;
}

}  // namespace kz::e2e_vault
