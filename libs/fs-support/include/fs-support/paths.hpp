// Free sibling names, quarantine of damaged files and content-addressed shard paths.
#pragma once

#include <filesystem>
#include <source_location>
#include <string_view>

#include "fs-support/file.hpp"

namespace kz::fs_support {

// The path itself when nothing exists there, else the first free sibling "stem (n).ext".
// `fallback_stem` stands in for a missing, non-UTF-8 or blank stem.
std::filesystem::path unique_path(const std::filesystem::path& path, std::string_view fallback_stem);

// Renames a damaged file aside to "<name>.corrupt-<ms>" beside it ("<name>.corrupt-<ms>-<n>"
// when that name is taken, so an earlier copy is never replaced); answers the new path.
IoResult<std::filesystem::path> quarantine_file(const std::filesystem::path& path,
                                                std::source_location caller = std::source_location::current());

// "ab/cd/abcd....ext" for ids longer than 3 characters, else "id.ext"; relative.
std::filesystem::path shard_path(std::string_view id, std::string_view extension);
// shard_path of a fresh simple UUID.
std::filesystem::path random_shard_path(std::string_view extension);

}  // namespace kz::fs_support
