// Writes and renames whose flush is left to the caller: a workflow that touches many files
// makes each change unflushed and flushes the file system once at its end, while a record of
// its own (flushed first) says how to finish or undo the work should the flush never come.
#pragma once

#include <cstddef>
#include <filesystem>
#include <source_location>
#include <span>
#include <string_view>
#include <vector>

#include "fs-support/file.hpp"

namespace kz::fs_support {

// As write_file_atomic, but neither the file nor its folder is flushed: readers and a killed
// process still see the old content or the new, never a part, while surviving a power loss
// waits for the caller's `sync_filesystem`.
IoResult<void> write_file_atomic_unflushed(const std::filesystem::path& path, std::string_view data,
                                           std::source_location caller = std::source_location::current());

// Removes each file when it exists, as gate_remove_file_if_exists does, answering one result per
// path in order. Many files are removed by up to `workers` threads at once: where removing a file
// waits on the device (a file system that hands freed blocks back to it one file at a time), the
// waits overlap. Nothing is flushed.
std::vector<IoResult<bool>> gate_remove_files_if_exist(std::span<const std::filesystem::path> paths, size_t workers,
                                                       std::source_location caller = std::source_location::current());

// Flushes everything written to the file system that holds `path` (files, folders, renames).
IoResult<void> sync_filesystem(const std::filesystem::path& path);

}  // namespace kz::fs_support
