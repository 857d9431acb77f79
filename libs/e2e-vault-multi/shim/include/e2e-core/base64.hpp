// Strict standard Base64 (alphabet A-Z a-z 0-9 + /, "=" padding).
//
// Decoding requires canonical padding (length a multiple of 4), refuses any other character
// (white space included) and refuses non-zero trailing bits, so every byte string has exactly
// one accepted text.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "e2e-core/result.hpp"
#include "e2e-core/secret.hpp"

namespace kz::e2e_core {

std::string base64_encode(std::span<const uint8_t> bytes);

// Error texts name the fault: "invalid length", "invalid symbol <byte> at offset <i>",
// "invalid padding", "invalid last symbol <byte> at offset <i>".
Result<Bytes> base64_decode(std::string_view text);

// Decodes straight into a wiped buffer (for key material).
Result<SecretBytes> base64_decode_secret(std::string_view text);

}  // namespace kz::e2e_core
