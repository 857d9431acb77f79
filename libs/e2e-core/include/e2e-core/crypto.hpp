// Cryptographic primitives of the encryption core and the keyring.
//
// Pure functions over buffers (no files): AES-256-GCM sealing and opening with the 16-byte tag
// appended to the ciphertext, chunk nonces, the metadata AAD, key wrapping, PBKDF2-HMAC-SHA256,
// SHA-256, HMAC-SHA256 and secure random bytes. Every failure is one of the fixed texts below.
// Key material travels as SecretBytes or as spans into one; none of it is ever logged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "e2e-core/result.hpp"
#include "e2e-core/secret.hpp"

namespace kz::e2e_core {

inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kNonceLen = 12;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::string_view kCipherAesGcm = "AES-256-GCM";

// --- random -----------------------------------------------------------------------------------

// From the operating system's secure source; "failed to obtain secure random bytes".
Result<Bytes> secure_random_bytes(std::size_t count);
Result<SecretBytes> secure_random_secret(std::size_t count);
// 32 random bytes as key material.
Result<SecretBytes> random_key_32();
// 12 random bytes.
Result<Bytes> random_nonce();

// --- AES-256-GCM --------------------------------------------------------------------------------

// Seals plaintext; answers ciphertext followed by the 16-byte tag. An empty AAD means none.
// Errors: "failed to construct nonce" (nonce not 12 bytes), "invalid AES-256-GCM key length",
// "encryption failed".
Result<Bytes> encrypt_chunk(std::span<const uint8_t> plaintext, std::span<const uint8_t> key,
                            std::span<const uint8_t> nonce, std::span<const uint8_t> aad);

// Seals into out, which must hold plaintext.size() + 16 bytes (no allocation).
Result<void> encrypt_chunk_into(std::span<const uint8_t> plaintext, std::span<const uint8_t> key,
                                std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                                std::span<uint8_t> out);

// Opens a sealed buffer. Errors: "failed to construct nonce", "invalid AES-256-GCM key length",
// "decryption failed" (shorter than the tag, or the tag does not match).
Result<Bytes> decrypt_chunk(std::span<const uint8_t> sealed, std::span<const uint8_t> key,
                            std::span<const uint8_t> nonce, std::span<const uint8_t> aad);

// Opens into out, which must hold sealed.size() - 16 bytes. On failure out holds no plaintext.
Result<void> decrypt_chunk_into(std::span<const uint8_t> sealed, std::span<const uint8_t> key,
                                std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                                std::span<uint8_t> out);

// Opens many sealed buffers under one key: the key schedule and the cipher context are made once,
// each buffer only brings its nonce. Same results and errors as decrypt_chunk_into; out may be the
// ciphertext's own bytes (opened in place). One opener serves one thread at a time.
class ChunkOpener {
 public:
  // Which cipher code opens: the fastest this processor runs (512-bit AES and carry-less multiply
  // where it has them), or OpenSSL's everywhere. Both answer the same.
  enum class Engine { Fastest, OpenSsl };
  // "invalid AES-256-GCM key length", "decryption failed" (no cipher context).
  static Result<ChunkOpener> create(std::span<const uint8_t> key, Engine engine = Engine::Fastest);
  ChunkOpener(ChunkOpener&&) noexcept;
  ChunkOpener& operator=(ChunkOpener&&) noexcept;
  ~ChunkOpener();

  Result<void> open(std::span<const uint8_t> sealed, std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                    std::span<uint8_t> out);

  // The same opening piece by piece, for a caller that reads a sealed buffer in parts and places
  // each part's plaintext where it is wanted: `begin` with the nonce and associated data, `update`
  // with each part of the ciphertext in order (out the same size as in; it may be in itself), then
  // `finish` with the tag. Nothing `update` wrote may be used before `finish` succeeds; on any
  // failure the caller wipes it. Errors: "failed to construct nonce", "decryption failed".
  Result<void> begin(std::span<const uint8_t> nonce, std::span<const uint8_t> aad);
  Result<void> update(std::span<const uint8_t> in, std::span<uint8_t> out);
  Result<void> finish(std::span<const uint8_t> tag);

 private:
  struct Context;
  explicit ChunkOpener(std::unique_ptr<Context> context);
  std::unique_ptr<Context> context_;
};

// Opens a sealed buffer whose plaintext is key material.
Result<SecretBytes> decrypt_chunk_secret(std::span<const uint8_t> sealed, std::span<const uint8_t> key,
                                         std::span<const uint8_t> nonce, std::span<const uint8_t> aad);

// --- nonces and associated data -----------------------------------------------------------------

// The 12-byte base with bytes 8..11 replaced by the big-endian index;
// "invalid chunk nonce base length".
Result<std::array<uint8_t, kNonceLen>> chunk_nonce(std::span<const uint8_t> base, uint32_t index);

// metadata_aad_label + "|" + vault id + "|" + file id.
std::string metadata_aad(std::string_view vault_id, std::string_view file_id);

enum class AadMode { None, HeaderBound, Unknown };
enum class NonceStrategy { SingleShot, ChunkCounter, Unknown };

// "none" and "" are None, "header-bound-v1" is HeaderBound.
AadMode parse_aad_mode(std::string_view mode);
// "single-shot" and "chunk-counter".
NonceStrategy parse_nonce_strategy(std::string_view strategy);

// --- key wrapping -------------------------------------------------------------------------------

// Base64(nonce ‖ sealed file key) under the vault key, empty AAD.
Result<std::string> wrap_file_key(std::span<const uint8_t> vault_key, std::span<const uint8_t> file_key);
// "failed to decode wrapped key material: " + decoder error; "wrapped key material is too short";
// then the texts of decrypt_chunk.
Result<SecretBytes> unwrap_file_key(std::string_view wrapped, std::span<const uint8_t> vault_key);

// Base64(nonce ‖ ciphertext ‖ tag) of any secret under a 32-byte wrapping key, empty AAD.
// Errors: "failed to obtain secure random bytes", "failed to construct nonce",
// "failed to create wrapping key", "failed to wrap vault key".
Result<std::string> wrap_vault_key(std::span<const uint8_t> secret, std::span<const uint8_t> wrapping_key);
// Errors: "failed to decode wrapped key: " + decoder error, "wrapped key payload is too short",
// "failed to create wrapping key", "failed to unwrap vault key".
Result<SecretBytes> unwrap_vault_key(std::string_view wrapped, std::span<const uint8_t> wrapping_key);

// --- hashing and key derivation -----------------------------------------------------------------

// PBKDF2-HMAC-SHA256, one 32-byte block, over the password's UTF-8 bytes followed by one NUL byte.
// "iterations must be greater than zero".
Result<SecretBytes> derive_key_pbkdf2(std::string_view password, std::span<const uint8_t> salt, uint32_t iterations);

// HKDF-SHA256 (RFC 5869): extract with the salt, expand with the info to `length` bytes
// (at most 8160). "key derivation failed" on a bad length or a library failure.
Result<SecretBytes> hkdf_sha256(std::span<const uint8_t> input_key, std::span<const uint8_t> salt,
                                std::span<const uint8_t> info, std::size_t length);

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data);
std::array<uint8_t, 32> sha256(std::string_view text);
std::array<uint8_t, 32> hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> message);

// Equality whose time depends only on the lengths, never on where the bytes first differ.
bool constant_time_equal(std::span<const uint8_t> a, std::span<const uint8_t> b);

// A view of a text's bytes.
inline std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace kz::e2e_core
