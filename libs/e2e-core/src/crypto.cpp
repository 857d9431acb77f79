/*
 * Seals and opens byte buffers with AES-256-GCM through OpenSSL's EVP calls, and adds random
 * values, key wrapping, key derivation and digests. One-shot calls go through seal or open, which
 * push data through feed; a sealed buffer is ciphertext followed by the tag, and the wrap
 * functions put the nonce in front before base64. ChunkOpener keeps one keyed context across many
 * chunks, on a WideGcmOpener or on OpenSSL, and needs begin, then update, then finish for each
 * chunk. Failures come back as a Result, and a wrong key gives the same text as altered data.
 */
#include "e2e-core/crypto.hpp"

#include <climits>
#include <cstring>
#include <memory>

#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include "e2e-core/base64.hpp"
#include "e2e-core/config.hpp"
#include "gcm_wide.hpp"

namespace kz::e2e_core {
namespace {

// Releases the context through OpenSSL's own free, which also clears the key schedule inside, so
// the early returns below need no cleanup code.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Fetched once; the implementation is shared by every thread.
const EVP_CIPHER* aes_256_gcm() {
  // A local static is initialised under the language's guard: concurrent first callers wait and
  // then share one pointer. The fetched object is kept for the life of the process.
  static const EVP_CIPHER* cipher = [] {
    const EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    // An explicit fetch spares the provider lookup that EVP_aes_256_gcm brings with each init; the
    // latter remains as the fallback when the fetch gives null.
    return fetched != nullptr ? fetched : EVP_aes_256_gcm();
  }();
  return cipher;
}

const std::string kInvalidKeyLength = "invalid AES-256-GCM key length";

// Feeds data in pieces that fit the int length parameter of the EVP calls.
template <class Fn>
bool feed(std::span<const uint8_t> in, uint8_t* out, Fn update) {
  // 1 GiB stays below INT_MAX and is a whole number of 16-byte blocks. An input of 2.5 GiB goes in
  // as 1, 1 and 0.5 GiB; an empty one makes no call and counts as success.
  constexpr std::size_t kStep = std::size_t{1} << 30;
  std::size_t done = 0;
  while (done < in.size()) {
    const int n = static_cast<int>(std::min(kStep, in.size() - done));
    int written = 0;
    // GCM works as a stream, so a call must report as many bytes as it was given. A null out marks
    // associated data, for which OpenSSL still reports the length it took.
    if (update(out ? out + done : nullptr, &written, in.data() + done, n) != 1 || written != n) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes the ciphertext and then the tag, so out must be exactly kTagLen longer than the
// plaintext: 1000 bytes need 1016. The caller must not repeat a nonce under one key, since GCM
// then loses both secrecy and integrity; nothing here can detect a repeat.
Result<void> seal(std::span<const uint8_t> plaintext, std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                  std::span<const uint8_t> aad, std::span<uint8_t> out) {
  if (nonce.size() != kNonceLen) return fail("failed to construct nonce");
  if (key.size() != kKeyLen) return fail(kInvalidKeyLength);
  if (out.size() != plaintext.size() + kTagLen) return fail("encryption failed");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1)
    return fail("encryption failed");
  auto update = [&](uint8_t* o, int* ol, const uint8_t* i, int il) { return EVP_EncryptUpdate(ctx.get(), o, ol, i, il); };
  // Associated data has to go in before the first plaintext byte, because GCM authenticates it
  // first.
  if (!aad.empty() && !feed(aad, nullptr, update)) return fail("encryption failed");
  if (!feed(plaintext, out.data(), update)) return fail("encryption failed");
  int final_len = 0;
  // GCM has no padding to flush, so this call must add no bytes. It completes the tag, which can
  // be read once it has returned.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &final_len) != 1 || final_len != 0)
    return fail("encryption failed");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, out.data() + plaintext.size()) != 1)
    return fail("encryption failed");
  return {};
}

// Opens with a context whose key is already set (key == nullptr) or sets it now. The tag is
// copied out first, so out may overlap the ciphertext exactly (in place).
Result<void> open_with(EVP_CIPHER_CTX* ctx, const uint8_t* key, std::span<const uint8_t> sealed,
                       std::span<const uint8_t> nonce, std::span<const uint8_t> aad, std::span<uint8_t> out) {
  // The first test guards the subtraction in the second: 10 sealed bytes would otherwise wrap
  // round to a huge size. Nothing has been written yet, so out is left as it was.
  if (sealed.size() < kTagLen || out.size() != sealed.size() - kTagLen) return fail("decryption failed");
  const auto body = sealed.first(sealed.size() - kTagLen);
  uint8_t tag[kTagLen];
  std::memcpy(tag, sealed.data() + body.size(), kTagLen);
  // Plaintext reaches out before the tag is checked, so the failures from here on clear it;
  // without that a caller could read unauthenticated bytes. After a failed in-place open the
  // ciphertext is gone as well and can't be tried again.
  auto failed = [&]() -> Result<void> {
    wipe(out);
    return fail("decryption failed");
  };
  // With a null key the cipher and schedule stay as they are and just the nonce is loaded, which
  // also discards the state of an earlier chunk. Both callers have checked the nonce length; 12
  // bytes is GCM's default, so no length has to be set.
  if (!ctx || EVP_DecryptInit_ex(ctx, key ? aes_256_gcm() : nullptr, nullptr, key, nonce.data()) != 1) return failed();
  auto update = [&](uint8_t* o, int* ol, const uint8_t* i, int il) { return EVP_DecryptUpdate(ctx, o, ol, i, il); };
  if (!aad.empty() && !feed(aad, nullptr, update)) return failed();
  if (!feed(body, out.data(), update)) return failed();
  // The expected tag must be in place before the final call, which does the comparison and so
  // decides about the whole buffer.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagLen, tag) != 1) return failed();
  int final_len = 0;
  if (EVP_DecryptFinal_ex(ctx, out.data() + body.size(), &final_len) != 1) return failed();
  return {};
}

// Makes a fresh context and key schedule per call; ChunkOpener spares that when many chunks share
// a key. If the context can't be allocated, open_with receives null and answers with an error.
Result<void> open(std::span<const uint8_t> sealed, std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                  std::span<const uint8_t> aad, std::span<uint8_t> out) {
  if (nonce.size() != kNonceLen) return fail("failed to construct nonce");
  if (key.size() != kKeyLen) return fail(kInvalidKeyLength);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  return open_with(ctx.get(), key.data(), sealed, nonce, aad, out);
}

}  // namespace

Result<Bytes> secure_random_bytes(std::size_t count) {
  Bytes out(count);
  // OpenSSL takes the count as an int, so a larger one is refused instead of narrowed. Zero skips
  // the call and gives an empty result.
  if (count > INT_MAX || (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1))
    return fail("failed to obtain secure random bytes");
  return out;
}

// Draws from OpenSSL's separate generator for private values, whereas nonces, which are stored in
// the clear, come from the public one.
Result<SecretBytes> secure_random_secret(std::size_t count) {
  SecretBytes out(count);
  if (count > INT_MAX || (count > 0 && RAND_priv_bytes(out.data(), static_cast<int>(count)) != 1))
    return fail("failed to obtain secure random bytes");
  return out;
}

Result<SecretBytes> random_key_32() { return secure_random_secret(kKeyLen); }

Result<Bytes> random_nonce() { return secure_random_bytes(kNonceLen); }

Result<Bytes> encrypt_chunk(std::span<const uint8_t> plaintext, std::span<const uint8_t> key,
                            std::span<const uint8_t> nonce, std::span<const uint8_t> aad) {
  // seal makes the same checks; making them here first reports a bad length before the output is
  // allocated.
  if (nonce.size() != kNonceLen) return fail("failed to construct nonce");
  if (key.size() != kKeyLen) return fail(kInvalidKeyLength);
  Bytes out(plaintext.size() + kTagLen);
  if (auto r = seal(plaintext, key, nonce, aad, out); !r) return fail(r.error());
  return out;
}

Result<void> encrypt_chunk_into(std::span<const uint8_t> plaintext, std::span<const uint8_t> key,
                                std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                                std::span<uint8_t> out) {
  return seal(plaintext, key, nonce, aad, out);
}

Result<Bytes> decrypt_chunk(std::span<const uint8_t> sealed, std::span<const uint8_t> key,
                            std::span<const uint8_t> nonce, std::span<const uint8_t> aad) {
  if (nonce.size() != kNonceLen) return fail("failed to construct nonce");
  if (key.size() != kKeyLen) return fail(kInvalidKeyLength);
  // Must come before the subtraction below, which would wrap for a short buffer. It follows the
  // key check, so 3 sealed bytes with a 16-byte key report the key.
  if (sealed.size() < kTagLen) return fail("decryption failed");
  Bytes out(sealed.size() - kTagLen);
  if (auto r = open(sealed, key, nonce, aad, out); !r) return fail(r.error());
  return out;
}

// out must be exactly kTagLen shorter than sealed and may begin at the same address.
Result<void> decrypt_chunk_into(std::span<const uint8_t> sealed, std::span<const uint8_t> key,
                                std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                                std::span<uint8_t> out) {
  return open(sealed, key, nonce, aad, out);
}

// The wide opener where the processor has it (several times OpenSSL's rate here), otherwise
// OpenSSL's cipher with its key schedule made once.
struct ChunkOpener::Context {
  // At most one of the two members is in use: create returns as soon as wide exists, and the
  // methods test wide first.
  std::unique_ptr<WideGcmOpener> wide;
  CipherCtx ctx;
};

ChunkOpener::ChunkOpener(std::unique_ptr<Context> context) : context_(std::move(context)) {}
// The special members are defined here because unique_ptr needs the complete Context to delete it.
// A moved-from opener holds a null context_, which the methods below answer with an error.
ChunkOpener::ChunkOpener(ChunkOpener&&) noexcept = default;
ChunkOpener& ChunkOpener::operator=(ChunkOpener&&) noexcept = default;
ChunkOpener::~ChunkOpener() = default;

Result<ChunkOpener> ChunkOpener::create(std::span<const uint8_t> key, Engine engine) {
  if (key.size() != kKeyLen) return fail(kInvalidKeyLength);
  auto context = std::make_unique<Context>();
  // A null result falls through to OpenSSL, so Fastest is a preference and not a demand. The
  // fixed-size view of the key relies on the length check above.
  if (engine == Engine::Fastest) context->wide = WideGcmOpener::create(key.first<kKeyLen>());
  if (context->wide) return ChunkOpener(std::move(context));
  context->ctx.reset(EVP_CIPHER_CTX_new());
  // The key schedule is made here; each open only sets its nonce.
  if (!context->ctx || EVP_DecryptInit_ex(context->ctx.get(), aes_256_gcm(), nullptr, key.data(), nullptr) != 1)
    return fail("decryption failed");
  return ChunkOpener(std::move(context));
}

Result<void> ChunkOpener::open(std::span<const uint8_t> sealed, std::span<const uint8_t> nonce,
                               std::span<const uint8_t> aad, std::span<uint8_t> out) {
  if (nonce.size() != kNonceLen) return fail("failed to construct nonce");
  if (context_ && context_->wide) {
    if (sealed.size() < kTagLen || out.size() != sealed.size() - kTagLen) return fail("decryption failed");
    uint8_t tag[kTagLen];
    std::memcpy(tag, sealed.data() + out.size(), kTagLen);
    // A step runs just when the one before succeeded. One wipe covers all three, since update has
    // already written plaintext by the time finish rejects a tag.
    auto opened = begin(nonce, aad);
    if (opened) opened = update(sealed.first(out.size()), out);
    if (opened) opened = finish(tag);
    if (!opened) wipe(out);
    return opened;
  }
  // The null key tells open_with to reuse the schedule made in create.
  return open_with(context_ ? context_->ctx.get() : nullptr, nullptr, sealed, nonce, aad, out);
}

// Starts a chunk and takes its associated data whole, since update has no way to add any later.
Result<void> ChunkOpener::begin(std::span<const uint8_t> nonce, std::span<const uint8_t> aad) {
  if (nonce.size() != kNonceLen) return fail("failed to construct nonce");
  if (context_ && context_->wide) {
    context_->wide->begin(nonce.first<kNonceLen>(), aad);
    return {};
  }
  EVP_CIPHER_CTX* ctx = context_ ? context_->ctx.get() : nullptr;
  // Loading a nonce restarts the context, so a chunk that failed or was abandoned halfway needs no
  // separate reset.
  if (!ctx || EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1) return fail("decryption failed");
  auto update = [&](uint8_t* o, int* ol, const uint8_t* i, int il) { return EVP_DecryptUpdate(ctx, o, ol, i, il); };
  if (!aad.empty() && !feed(aad, nullptr, update)) return fail("decryption failed");
  return {};
}

// Parts may have uneven sizes, as the cipher state carries over between calls. The plaintext
// written here is not authenticated until finish succeeds: the caller must hold it back until then
// and discard it on failure, because unlike open these calls don't wipe it.
Result<void> ChunkOpener::update(std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (out.size() != in.size()) return fail("decryption failed");
  if (context_ && context_->wide) {
    context_->wide->update(in, out);
    return {};
  }
  EVP_CIPHER_CTX* ctx = context_ ? context_->ctx.get() : nullptr;
  if (!ctx) return fail("decryption failed");
  auto update = [&](uint8_t* o, int* ol, const uint8_t* i, int il) { return EVP_DecryptUpdate(ctx, o, ol, i, il); };
  if (!in.empty() && !feed(in, out.data(), update)) return fail("decryption failed");
  return {};
}

// Ends the chunk by checking the tag over the associated data and ciphertext given since begin.
Result<void> ChunkOpener::finish(std::span<const uint8_t> tag) {
  if (tag.size() != kTagLen) return fail("decryption failed");
  if (context_ && context_->wide) {
    if (!context_->wide->finish(tag.first<kTagLen>())) return fail("decryption failed");
    return {};
  }
  EVP_CIPHER_CTX* ctx = context_ ? context_->ctx.get() : nullptr;
  if (!ctx) return fail("decryption failed");
  uint8_t copy[kTagLen];
  // The control call takes a non-const pointer, hence a copy of the caller's tag.
  std::memcpy(copy, tag.data(), kTagLen);
  // Gives the final call somewhere to point; GCM writes no bytes there.
  uint8_t none[kTagLen];
  int final_len = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagLen, copy) != 1 || EVP_DecryptFinal_ex(ctx, none, &final_len) != 1)
    return fail("decryption failed");
  return {};
}

// Works as decrypt_chunk does, but decrypts straight into a SecretBytes, so a key doesn't pass
// through an ordinary Bytes buffer.
Result<SecretBytes> decrypt_chunk_secret(std::span<const uint8_t> sealed, std::span<const uint8_t> key,
                                         std::span<const uint8_t> nonce, std::span<const uint8_t> aad) {
  if (nonce.size() != kNonceLen) return fail("failed to construct nonce");
  if (key.size() != kKeyLen) return fail(kInvalidKeyLength);
  if (sealed.size() < kTagLen) return fail("decryption failed");
  SecretBytes out(sealed.size() - kTagLen);
  if (auto r = open(sealed, key, nonce, aad, out.mutable_span()); !r) return fail(r.error());
  return out;
}

// Keeps the first 8 bytes of base and replaces the last 4 with index, high byte first: 0x01020304
// puts 01 02 03 04 at positions 8 to 11. Different indexes thus give different nonces under one
// base. The last 4 bytes of base have no effect, so bases used with the same key must differ in
// the first 8.
Result<std::array<uint8_t, kNonceLen>> chunk_nonce(std::span<const uint8_t> base, uint32_t index) {
  if (base.size() != kNonceLen) return fail("invalid chunk nonce base length");
  std::array<uint8_t, kNonceLen> nonce{};
  std::memcpy(nonce.data(), base.data(), kNonceLen);
  nonce[8] = static_cast<uint8_t>(index >> 24);
  nonce[9] = static_cast<uint8_t>(index >> 16);
  nonce[10] = static_cast<uint8_t>(index >> 8);
  nonce[11] = static_cast<uint8_t>(index);
  return nonce;
}

// Ties sealed metadata to its place: ids "v" and "f" give the label followed by "|v|f". Sealing
// and opening must pass the same ids, since one changed byte makes the tag check fail.
std::string metadata_aad(std::string_view vault_id, std::string_view file_id) {
  const CoreConfig& config = core_config();
  std::string aad;
  aad.reserve(config.metadata_aad_label.size() + vault_id.size() + file_id.size() + 2);
  aad.append(config.metadata_aad_label).append("|").append(vault_id).append("|").append(file_id);
  return aad;
}

// Empty text counts as "none", but an unrecognised mode gives Unknown, so a caller can tell it
// from data sealed without associated data.
AadMode parse_aad_mode(std::string_view mode) {
  if (mode.empty() || mode == "none") return AadMode::None;
  if (mode == "header-bound-v1") return AadMode::HeaderBound;
  return AadMode::Unknown;
}

// Unlike the mode above, empty text has no default here and gives Unknown.
NonceStrategy parse_nonce_strategy(std::string_view strategy) {
  if (strategy == "single-shot") return NonceStrategy::SingleShot;
  if (strategy == "chunk-counter") return NonceStrategy::ChunkCounter;
  return NonceStrategy::Unknown;
}

// The layout before base64 is nonce, ciphertext, tag. Each wrap draws a new nonce, so wrapping one
// key twice gives different texts. seal checks the length of vault_key, and its error is passed
// on.
Result<std::string> wrap_file_key(std::span<const uint8_t> vault_key, std::span<const uint8_t> file_key) {
  auto nonce = random_nonce();
  if (!nonce) return fail(nonce.error());
  Bytes material(kNonceLen + file_key.size() + kTagLen);
  std::memcpy(material.data(), nonce->data(), kNonceLen);
  if (auto r = seal(file_key, vault_key, *nonce, {}, std::span(material).subspan(kNonceLen)); !r)
    return fail(r.error());
  return base64_encode(material);
}

Result<SecretBytes> unwrap_file_key(std::string_view wrapped, std::span<const uint8_t> vault_key) {
  auto material = base64_decode(wrapped);
  if (!material) return fail("failed to decode wrapped key material: " + material.error());
  // Keeps first(kNonceLen) in range. Lengths of 13 to 27 pass here and are refused by
  // decrypt_chunk_secret, since what follows the nonce is shorter than a tag.
  if (material->size() <= kNonceLen) return fail("wrapped key material is too short");
  const std::span<const uint8_t> all(*material);
  return decrypt_chunk_secret(all.subspan(kNonceLen), vault_key, all.first(kNonceLen), {});
}

// Uses the layout of wrap_file_key without restricting the secret's length, but replaces inner
// errors with texts of its own.
Result<std::string> wrap_vault_key(std::span<const uint8_t> secret, std::span<const uint8_t> wrapping_key) {
  auto nonce = secure_random_bytes(kNonceLen);
  if (!nonce) return fail("failed to obtain secure random bytes");
  if (nonce->size() != kNonceLen) return fail("failed to construct nonce");
  if (wrapping_key.size() != kKeyLen) return fail("failed to create wrapping key");
  Bytes material(kNonceLen + secret.size() + kTagLen);
  std::memcpy(material.data(), nonce->data(), kNonceLen);
  if (!seal(secret, wrapping_key, *nonce, {}, std::span(material).subspan(kNonceLen)))
    return fail("failed to wrap vault key");
  return base64_encode(material);
}

Result<SecretBytes> unwrap_vault_key(std::string_view wrapped, std::span<const uint8_t> wrapping_key) {
  auto material = base64_decode(wrapped);
  if (!material) return fail("failed to decode wrapped key: " + material.error());
  if (material->size() <= kNonceLen) return fail("wrapped key payload is too short");
  const std::span<const uint8_t> all(*material);
  // Stands before the key check, so a payload of 27 bytes, with 15 after the nonce, is reported as
  // such even if the wrapping key has a bad length too.
  if (all.size() - kNonceLen < kTagLen) return fail("failed to unwrap vault key");
  if (wrapping_key.size() != kKeyLen) return fail("failed to create wrapping key");
  auto secret = decrypt_chunk_secret(all.subspan(kNonceLen), wrapping_key, all.first(kNonceLen), {});
  if (!secret) return fail("failed to unwrap vault key");
  // The move hands over the buffer instead of making a second copy of the secret.
  return std::move(*secret);
}

Result<SecretBytes> derive_key_pbkdf2(std::string_view password, std::span<const uint8_t> salt, uint32_t iterations) {
  if (iterations == 0) return fail("iterations must be greater than zero");
  // The password as a NUL-terminated string: keyrings were always derived over it this way.
  SecretBytes material(password.size() + 1);
  // Fills all but the last byte, which stays zero as the terminator. The length passed below
  // counts it, so "password" goes in as 9 bytes.
  if (!password.empty()) std::memcpy(material.data(), password.data(), password.size());
  SecretBytes key(kKeyLen);
  // An empty span may carry a null pointer, so a real address is passed with length zero and the
  // byte isn't read. hkdf_sha256 and hmac_sha256 do the same.
  static const uint8_t kEmpty = 0;
  // Tested first, so the cast of iterations below can't turn negative.
  if (iterations > INT_MAX ||
      PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(material.data()), static_cast<int>(material.size()),
                        salt.empty() ? &kEmpty : salt.data(), static_cast<int>(salt.size()),
                        static_cast<int>(iterations), EVP_sha256(), static_cast<int>(kKeyLen), key.data()) != 1)
    return fail("key derivation failed");
  return key;
}

Result<SecretBytes> hkdf_sha256(std::span<const uint8_t> input_key, std::span<const uint8_t> salt,
                                std::span<const uint8_t> info, std::size_t length) {
  // HKDF yields at most 255 hash blocks, which is 255 * 32 = 8160 bytes with SHA-256.
  if (length == 0 || length > 255 * 32) return fail("key derivation failed");
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return fail("key derivation failed");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so this one can go at once, before the
  // null check.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return fail("key derivation failed");
  static uint8_t empty = 0;
  // OSSL_PARAM takes mutable pointers even for inputs; the derivation just reads them, so the
  // const_cast changes nothing.
  auto ptr = [](std::span<const uint8_t> s) { return const_cast<uint8_t*>(s.empty() ? &empty : s.data()); };
  // A writable array, as the constructor wants a char*; the length 0 passed with it makes OpenSSL
  // measure the string.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(input_key), input_key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(salt), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ptr(info), info.size()),
      OSSL_PARAM_construct_end(),
  };
  SecretBytes out(length);
  const int ok = EVP_KDF_derive(ctx, out.data(), length, params);
  // Freed before the result is examined, so success and failure both release it.
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) return fail("key derivation failed");
  return out;
}

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::array<uint8_t, 32> sha256(std::string_view text) { return sha256(as_bytes(text)); }

std::array<uint8_t, 32> hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> message) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  static const uint8_t kEmpty = 0;
  HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
       message.empty() ? &kEmpty : message.data(), message.size(), out.data(), &len);
  return out;
}

// Unequal lengths return at once, so the length counts as public. The contents go through
// CRYPTO_memcmp, whose time doesn't reveal where the first difference lies, as an ordinary
// comparison of tags or digests could.
bool constant_time_equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kz::e2e_core
