// Writes and renames whose flush is left to the caller: a workflow that touches many files
// makes each change unflushed and flushes the file system once at its end, while a record of
// its own (flushed first) says how to finish or undo the work should the flush never come.
#pragma once

#include <filesystem>
#include <source_location>
#include <string_view>

#include "fs-support/file.hpp"

namespace kz::fs_support {

// As write_file_atomic, but neither the file nor its folder is flushed: readers and a killed
// process still see the old content or the new, never a part, while surviving a power loss
// waits for the caller's `sync_filesystem`.
IoResult<void> write_file_atomic_unflushed(const std::filesystem::path& path, std::string_view data,
                                           std::source_location caller = std::source_location::current());

// Flushes everything written to the file system that holds `path` (files, folders, renames).
IoResult<void> sync_filesystem(const std::filesystem::path& path);

}  // namespace kz::fs_support
