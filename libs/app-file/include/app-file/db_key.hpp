// The two pieces of the encrypted library database that need no open database.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "app-file/api_error.hpp"
#include "sqlite/sqlite.hpp"

namespace kz::app_file {

// Adds cipher='sqlcipher', legacy=4 and the raw-key pragma key="x'<hex>'" (in that order) to
// `options`. The key must be 64 hexadecimal digits (a 32-byte raw key); anything else is
// refused with a DatabaseError that never repeats the key.
std::expected<sqlite::OpenOptions, ApiError> with_sqlcipher_key(sqlite::OpenOptions options, std::string_view key_hex);

// True when the file starts with "SQLite format 3\0" (a plain, unencrypted database).
bool is_plaintext_sqlite(const std::filesystem::path& path);

}  // namespace kz::app_file
