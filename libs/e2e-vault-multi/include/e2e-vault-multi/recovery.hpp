// Recovery packages (one vault's key wrapped under a recovery key) and installing a recovered
// vault into keyring.bin, shared with the recovery bundles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "e2e-core/result.hpp"
#include "e2e-core/secret.hpp"
#include "e2e-core/session.hpp"
#include "e2e-vault-multi/keyring.hpp"

namespace kz::e2e_vault {

// The JSON file, pretty-printed with two-space indentation, keys in this order.
struct MultiVaultRecoveryPackage {
  uint32_t version = 0;
  std::string vault_id;
  std::optional<std::string> label;
  uint64_t created_at_ms = 0;
  uint32_t suite_id = 0;
  std::string salt_base64;
  std::string wrapped_vault_key_base64;
};

struct ExportRecoveryPackageOutcome {
  std::filesystem::path output_path;
  std::string vault_id;
  uint32_t package_version = 0;
  // The key made up for the user (shown once), none when the caller supplied one.
  std::optional<std::string> generated_recovery_key;

  ~ExportRecoveryPackageOutcome();
};

// "kz_" followed by 32 lower-case hexadecimal digits of a random UUID v4 (35 characters).
std::string generate_recovery_key();

// Wraps the session's vault key under a key derived from the recovery key (600000 PBKDF2
// iterations over the key text and one NUL byte) and replaces the output file atomically. A
// blank or absent recovery key is replaced by a generated one; a given key is used exactly as
// typed.
Result<ExportRecoveryPackageOutcome> write_recovery_package(const e2e_core::VaultSession& session,
                                                            const std::filesystem::path& output_path,
                                                            std::optional<std::string_view> recovery_key);

Result<MultiVaultRecoveryPackage> read_recovery_package(const std::filesystem::path& input_path);

// The 32-byte vault key; "recovery key is incorrect" for a wrong key or damaged text.
Result<e2e_core::SecretBytes> open_recovery_package(const MultiVaultRecoveryPackage& package,
                                                    std::string_view recovery_key);

struct InstalledVault {
  std::size_t target_slot = 0;
  bool replaced_existing_slot = false;
  bool password_collides_existing = false;
};

// Which text a full keyring gives.
enum class RestoreSource : uint8_t { Package, Bundle };

struct RecoveredVault {
  std::string vault_id;
  e2e_core::SecretBytes vault_key;  // 32 bytes
  std::optional<std::string> label;
  uint64_t created_at_ms = 0;       // stored in the new payload
};

// Whether the library holds live rows under this vault key (its scope tag); empty: unknown.
using KeyInUse = std::function<bool(std::span<const uint8_t> vault_key)>;

// Seals the vault under the new password into its own slot when it has one, else the lowest free
// slot; changes the keyring in memory only, and nothing when it fails. The payload carries a
// fresh recovery secret and recovery generations 1, or the higher ones of the slot it replaces
// when the new password opens that slot.
//
// A live vault's key is never replaced: the own slot is resealed only when the recovered key is
// the one it holds (its escrow public key is derived from that key, the new password opens it
// with that key, or, for a slot whose escrow key was never derived, `key_in_library` answers
// true). Otherwise "these recovery files hold another key for vault <id>; its slot was left
// unchanged".
Result<InstalledVault> install_recovered_vault(MultiVaultKeyring& keyring, const RecoveredVault& vault,
                                               std::string_view new_password, uint32_t iterations,
                                               RestoreSource source, const KeyInUse& key_in_library = {});

// One locked change of keyring.bin (created when missing): `install_recovered_vault` with the
// keyring's suite, then save.
Result<InstalledVault> restore_vault_into_keyring(const std::filesystem::path& keyring_path,
                                                  const RecoveredVault& vault, std::string_view new_password,
                                                  RestoreSource source, const KeyInUse& key_in_library = {});

}  // namespace kz::e2e_vault
