// File steps the library-file operations share.
#pragma once

#include <filesystem>

#include "fs-support/file.hpp"

namespace kz::library_transfer {

// Removes a database file and the side files SQLite may have left beside it (through the write
// gate; a file that is not there is fine, other errors are passed over).
void remove_with_side_files(const std::filesystem::path& db);

// Flushes a file's contents to the disk.
fs_support::IoResult<void> flush_file(const std::filesystem::path& path);

}  // namespace kz::library_transfer
