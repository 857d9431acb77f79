/*
 * Wraps OpenSSL for random bytes, password key derivation and AES-256-GCM, reporting failures as
 * texts. The wrap pair builds on the chunk pair: it puts a fresh nonce before the sealed bytes and
 * encodes the whole as Base64, and unwrapping splits it again.
 */
#include "e2e-core/shim_primitives.hpp"
#include "e2e-core/base64.hpp"
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <memory>
#include <vector>
namespace kz::e2e_core {
Result<Bytes> secure_random_bytes(std::size_t n) {
  Bytes b(n);
  if (n && RAND_bytes(b.data(), static_cast<int>(n)) != 1) return fail("failed to obtain secure random bytes");
  return b;
}
Result<SecretBytes> derive_key_pbkdf2(std::string_view password, std::span<const uint8_t> salt, uint32_t iterations) {
  if (iterations == 0) return fail("iterations must be greater than zero");
  // The NUL is part of the derived input, so abc is hashed as 4 bytes; leaving it out would change
  // the resulting keys.
  std::string pw(password); pw.push_back('\0');
  SecretBytes out(32);
  if (PKCS5_PBKDF2_HMAC(pw.data(), static_cast<int>(pw.size()), salt.data(), static_cast<int>(salt.size()),
                        static_cast<int>(iterations), EVP_sha256(), 32, out.data()) != 1)
    return fail("key derivation failed");
  wipe(std::span(reinterpret_cast<uint8_t*>(pw.data()), pw.size()));
  return out;
}
namespace {
// Lets unique_ptr free the cipher context on each early return.
struct CtxFree { void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); } };
}
Result<Bytes> encrypt_chunk(std::span<const uint8_t> pt, std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                            std::span<const uint8_t> aad) {
  if (nonce.size() != 12) return fail("failed to construct nonce");
  if (key.size() != 32) return fail("invalid AES-256-GCM key length");
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> c(EVP_CIPHER_CTX_new());
  // GCM ciphertext is as long as the plaintext; the extra 16 bytes take the tag.
  Bytes out(pt.size() + 16);
  int len = 0;
  if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1) return fail("encryption failed");
  // A null output marks the data as authenticated only; it has to be fed before the plaintext.
  if (!aad.empty() && EVP_EncryptUpdate(c.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) return fail("encryption failed");
  if (EVP_EncryptUpdate(c.get(), out.data(), &len, pt.data(), static_cast<int>(pt.size())) != 1) return fail("encryption failed");
  int fl = 0;
  if (EVP_EncryptFinal_ex(c.get(), out.data() + len, &fl) != 1) return fail("encryption failed");
  if (EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + pt.size()) != 1) return fail("encryption failed");
  return out;
}
// Decrypts into a wiped buffer, since the plaintext is written before the tag has been checked. It
// is returned only after the final step accepts the tag.
Result<SecretBytes> decrypt_chunk(std::span<const uint8_t> sealed, std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                            std::span<const uint8_t> aad) {
  if (nonce.size() != 12) return fail("failed to construct nonce");
  if (key.size() != 32) return fail("invalid AES-256-GCM key length");
  // Keeps the subtraction below from wrapping around. Exactly 16 bytes is a tag over an empty
  // plaintext.
  if (sealed.size() < 16) return fail("decryption failed");
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> c(EVP_CIPHER_CTX_new());
  size_t n = sealed.size() - 16;
  SecretBytes out(n);
  int len = 0;
  if (!c || EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1) return fail("decryption failed");
  if (!aad.empty() && EVP_DecryptUpdate(c.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) return fail("decryption failed");
  if (EVP_DecryptUpdate(c.get(), out.data(), &len, sealed.data(), static_cast<int>(n)) != 1) return fail("decryption failed");
  // Copied because the control call takes a non-const pointer.
  std::vector<uint8_t> tag(sealed.end() - 16, sealed.end());
  if (EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1) return fail("decryption failed");
  int fl = 0;
  // This is where the tag is compared; a wrong key, nonce, associated data or altered ciphertext
  // fails here.
  if (EVP_DecryptFinal_ex(c.get(), out.data() + len, &fl) != 1) return fail("decryption failed");
  return out;
}
Result<std::string> wrap_vault_key(std::span<const uint8_t> pt, std::span<const uint8_t> key) {
  if (key.size() != 32) return fail("failed to create wrapping key");
  auto nonce = secure_random_bytes(12);
  if (!nonce) return fail("failed to construct nonce");
  auto sealed = encrypt_chunk(pt, key, *nonce, {});
  if (!sealed) return fail("failed to wrap vault key");
  // Layout is nonce, ciphertext, tag: a 32-byte key becomes 12 + 32 + 16 = 60 bytes, or 80 Base64
  // characters.
  Bytes all(*nonce);
  all.insert(all.end(), sealed->begin(), sealed->end());
  return base64_encode(all);
}
Result<SecretBytes> unwrap_vault_key(std::string_view text, std::span<const uint8_t> key) {
  auto raw = base64_decode(text);
  if (!raw) return fail("failed to decode wrapped key: " + raw.error());
  // Guarantees a full nonce to split off; decrypt_chunk then refuses a remainder shorter than a
  // tag, so 28 bytes is the least that can open.
  if (raw->size() <= 12) return fail("wrapped key payload is too short");
  auto pt = decrypt_chunk(std::span(*raw).subspan(12), key, std::span(*raw).first(12), {});
  if (!pt) return fail("failed to unwrap vault key");
  return pt;
}
}
