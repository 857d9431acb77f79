// TEMPORARY stand-in until the encryption core lands; removed before merging.
#pragma once
#include <span>
#include <string>
#include <string_view>
#include "e2e-core/result.hpp"
#include "e2e-core/secret.hpp"
namespace kz::e2e_core {
// Zero bytes is a valid request and gives an empty buffer; otherwise fails when the OpenSSL
// generator does.
Result<Bytes> secure_random_bytes(std::size_t n);
Result<SecretBytes> derive_key_pbkdf2(std::string_view password, std::span<const uint8_t> salt, uint32_t iterations);
// The result is 16 bytes longer than the plaintext. A nonce must not be used twice with one key.
Result<Bytes> encrypt_chunk(std::span<const uint8_t> plaintext, std::span<const uint8_t> key,
                            std::span<const uint8_t> nonce, std::span<const uint8_t> aad);
Result<SecretBytes> decrypt_chunk(std::span<const uint8_t> sealed, std::span<const uint8_t> key,
                            std::span<const uint8_t> nonce, std::span<const uint8_t> aad);
// Draws its own nonce and stores it in the text, so unwrapping needs only the same key.
Result<std::string> wrap_vault_key(std::span<const uint8_t> plaintext, std::span<const uint8_t> key);
Result<SecretBytes> unwrap_vault_key(std::string_view text, std::span<const uint8_t> key);
}
