// Result type of the encryption core: every failure is a message text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace kz::e2e_core {

template <class T>
using Result = std::expected<T, std::string>;

// Plain (non-secret) bytes: nonces, sealed buffers, payload plaintext.
using Bytes = std::vector<uint8_t>;

inline std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

}  // namespace kz::e2e_core
