/*
 * Parses minisign public keys and checks a file against a signature text. Both parsers accept the
 * plain text or its Base64, split it into lines and cut the decoded bytes at fixed offsets.
 * Verification then runs two Ed25519 checks with the same key: one over the file or its digest,
 * one over the signature joined with the trusted comment. Failures come back as error text, and
 * the trusted comment is returned only after both checks pass.
 */
#include "minisign.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

#include "util-common/base64.hpp"

namespace kz::shell::minisign {
namespace {

// Algorithm, key id and key make 42 bytes; with a 64-byte signature in place of the key it is 74.
// The offsets used in the parsers below rely on this layout.
constexpr size_t kKeyBytes = 2 + 8 + 32;
constexpr size_t kSignatureBytes = 2 + 8 + 64;
// The plain algorithm signs the file's bytes themselves, which must then be held in memory.
constexpr uintmax_t kLargestPlainSignedFile = 256u * 1024 * 1024;

// The lines are views into the text, which must outlive them. Blank lines at the end are dropped,
// but those in between are kept and count: "a\r\n\r\nb\n\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Ed25519 hashes internally, so no digest is named and the message goes in with one call instead
// of in pieces. Only a result of 1 means a match; 0 and negative values are both treated as
// failure.
bool ed25519_verify(const std::array<uint8_t, 32>& key, std::string_view signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Answers the 64 raw digest bytes, not hex, since these are the message that gets verified. The
// file is read in 64 KiB pieces, so its size does not matter for memory.
std::expected<std::string, std::string> blake2b512_of(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + file.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr), &EVP_MD_free);
  if (!ctx || !md || EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) != 1)
    return std::unexpected(std::string("BLAKE2b-512 is not available"));
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and sets the stream's fail state, yet its bytes still
    // count; they are hashed before the loop tests the stream again.
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(in.gcount()));
  }
  // Reaching the end also stops the loop, so bad() is what tells a read error from a normal
  // finish.
  if (in.bad()) return std::unexpected("cannot read " + file.string());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return std::unexpected(std::string("BLAKE2b-512 failed"));
  return std::string(reinterpret_cast<const char*>(digest), len);
}

}  // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  text = trim(text);
  // Empty text is refused here and does not reach the decoder.
  auto bytes = text.empty() ? std::nullopt : util::base64_decode(text);
  if (!bytes) return std::unexpected(std::string("not Base64"));
  return std::move(*bytes);
}

std::string key_id_hex(const std::array<uint8_t, 8>& id) {
  std::string out;
  char buf[3];
  // The id is stored with its lowest byte first, so printing runs backwards: bytes 01 02 03 04 05
  // 06 07 08 give "0807060504030201".
  for (int i = 7; i >= 0; --i) {
    std::snprintf(buf, sizeof buf, "%02X", id[static_cast<size_t>(i)]);
    out += buf;
  }
  return out;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
  text = trim(text);
  // Declared outside the block because text may become a view into it and is used until the end.
  std::string decoded_text;
  if (!text.starts_with("untrusted comment:") && text.find('\n') == std::string_view::npos) {
    // Either the Base64 of the two-line text, or the key line itself.
    auto decoded = base64_decode(text);
    if (!decoded) return std::unexpected(std::string("the update public key is not Base64"));
    // A bare key line is valid Base64 too, but decodes to raw key bytes; text is then left as it
    // was and taken as the key line below.
    if (decoded->starts_with("untrusted comment:")) {
      decoded_text = std::move(*decoded);
      text = decoded_text;
    }
  }
  auto lines = lines_of(text);
  std::string_view key_line;
  if (lines.size() == 2 && lines[0].starts_with("untrusted comment:")) key_line = lines[1];
  else if (lines.size() == 1) key_line = lines[0];
  else return std::unexpected(std::string("the update public key is not a minisign public key"));
  auto raw = base64_decode(key_line);
  if (!raw || raw->size() != kKeyBytes || raw->substr(0, 2) != "Ed")
    return std::unexpected(std::string("the update public key is not a minisign Ed25519 public key"));
  PublicKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.key.begin());
  return key;
}

std::expected<std::string, std::string> verify_file(const PublicKey& key, std::string_view signature_text,
                                                    const std::filesystem::path& file) {
  std::string decoded_text;
  signature_text = trim(signature_text);
  if (!signature_text.starts_with("untrusted comment:")) {
    auto decoded = base64_decode(signature_text);
    if (!decoded) return std::unexpected(std::string("the signature is not a minisign signature"));
    decoded_text = std::move(*decoded);
    signature_text = decoded_text;
  }
  auto lines = lines_of(signature_text);
  constexpr std::string_view kTrusted = "trusted comment: ";
  // The prefix includes the space after the colon, so that space is not part of the text that is
  // signed and returned.
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted))
    return std::unexpected(std::string("the signature is not a minisign signature"));
  auto sig = base64_decode(lines[1]);
  if (!sig || sig->size() != kSignatureBytes) return std::unexpected(std::string("the signature is malformed"));
  const std::string algorithm = sig->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED")
    return std::unexpected("the signature uses an unknown algorithm " + algorithm);
  std::array<uint8_t, 8> id{};
  std::copy(sig->begin() + 2, sig->begin() + 10, id.begin());
  // Comparing ids first names both keys in the error, where a failed verification could only say
  // that nothing matched. The id proves nothing by itself; the signature checks below do.
  if (id != key.key_id)
    return std::unexpected("the signature was made with key " + key_id_hex(id) + ", not with the update key " +
                           key_id_hex(key.key_id));
  const std::string signature = sig->substr(10);

  std::string message;
  // The case of the second letter decides what was signed: "ED" means the digest, "Ed" the whole
  // content, which is why only the latter has a size limit.
  if (algorithm == "ED") {
    auto digest = blake2b512_of(file);
    if (!digest) return std::unexpected(digest.error());
    message = std::move(*digest);
  } else {
    std::error_code ec;
    auto size = std::filesystem::file_size(file, ec);
    if (ec) return std::unexpected("cannot read " + file.string());
    if (size > kLargestPlainSignedFile)
      return std::unexpected(std::string("the file is too large for a signature without a prehash"));
    std::ifstream in(file, std::ios::binary);
    message.assign(std::istreambuf_iterator<char>(in), {});
  }
  if (!ed25519_verify(key.key, signature, message))
    return std::unexpected(std::string("the signature does not match the file"));

  const std::string_view trusted = lines[2].substr(kTrusted.size());
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return std::unexpected(std::string("the signature's global signature is malformed"));
  // The first check does not cover the trusted comment. This one ties it to this very signature,
  // so a comment taken from another signature fails.
  if (!ed25519_verify(key.key, *global, signature + std::string(trusted)))
    return std::unexpected(std::string("the signature's trusted comment does not verify"));
  return std::string(trusted);
}

}  // namespace kz::shell::minisign
