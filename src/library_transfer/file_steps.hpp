// File steps the library-file operations share.
#pragma once

#include <filesystem>

#include "fs-support/file.hpp"

namespace kz::library_transfer {

// Removes a database file and the side files SQLite may have left beside it (through the write
// gate; a file that is not there is fine, other errors are passed over).
void remove_with_side_files(const std::filesystem::path& db);

// Creates a new file (through the write gate, never over an existing one) and holds an
// exclusive advisory lock (flock) on it for as long as the answered handle stays open: the
// start-up sweep of another process never removes a file in use, and a killed holder leaves
// it unlocked.
fs_support::IoResult<fs_support::File> create_held_file(const std::filesystem::path& path);

// Whether a process holds such a lock on the file (false for a missing file).
bool held_by_a_writer(const std::filesystem::path& path);

// Flushes a file's contents to the disk.
fs_support::IoResult<void> flush_file(const std::filesystem::path& path);

}  // namespace kz::library_transfer
