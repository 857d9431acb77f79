// Verification of minisign signatures with OpenSSL's Ed25519 and BLAKE2b-512.
//
// A public key is two lines: "untrusted comment: ..." and the Base64 of "Ed", the 8-byte key
// id and the 32-byte Ed25519 key. A signature file is four lines: "untrusted comment: ...",
// the Base64 of the algorithm ("Ed": the file itself is signed; "ED": its BLAKE2b-512 digest
// is), the key id and the 64-byte signature; "trusted comment: <text>"; and the Base64 of the
// global signature, made over the signature bytes followed by the trusted comment's text.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kz::shell::minisign {

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

// The key id as minisign prints it (16 upper-case hex digits).
std::string key_id_hex(const std::array<uint8_t, 8>& id);

// Accepts the two-line key text, the Base64 of that text (the form the build setting takes),
// or the key line alone.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);

// Verifies `file` against the signature text (the signature file's content, or its Base64).
// Answers the trusted comment on success.
std::expected<std::string, std::string> verify_file(const PublicKey& key, std::string_view signature_text,
                                                    const std::filesystem::path& file);

// Strict Base64 (standard alphabet, padding required); none when the text is not Base64.
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace kz::shell::minisign
