// Helpers shared by the keyring sources; not part of the library's interface.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "e2e-core/result.hpp"
#include "e2e-vault-multi/keyring.hpp"

namespace kz::e2e_vault::internal {

inline constexpr const char* kLogTarget = "e2e_vault_multi";

// n bytes from the secure random source; "failed to obtain secure random bytes".
Result<Bytes> random_bytes(std::size_t n);
// 32 random bytes with the top bit of the last byte cleared.
Result<Bytes> placeholder_public_key();

// The system's text of an errno value.
std::string errno_text(int err);

// Whole-file read; the error is the system's text.
Result<Bytes> read_file(const std::filesystem::path& path);
// Atomic whole-file replacement (unique temporary sibling, fsync, rename, fsync of the folder).
Result<void> replace_file(const std::filesystem::path& path, std::span<const uint8_t> bytes);

// Saves a keyring that was read from `old_bytes` (empty for a new file). A file of an older
// version is upgraded with a copy kept until the new one reads back.
Result<void> commit_keyring(const MultiVaultKeyring& keyring, const std::filesystem::path& path,
                            std::span<const uint8_t> old_bytes);

// SHA-256 of the bytes.
Bytes sha256(std::span<const uint8_t> bytes);

inline std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Overwrites the characters of a text that held key material.
void wipe_text(std::string& text);

void put_u32le(uint8_t* out, uint32_t v);
uint32_t get_u32le(const uint8_t* in);

}  // namespace kz::e2e_vault::internal
