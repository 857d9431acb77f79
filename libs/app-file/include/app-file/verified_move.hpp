// The verified move with the flush of its folder left to the caller (see move_file_verified).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "app-file/file_util.hpp"

namespace kz::app_file {

// Whether a rename on one volume flushes its folder before answering. `Later` is for a caller
// that moves many files and flushes their file system once (`fs_support::sync_filesystem`)
// before it relies on them; a copy across volumes is flushed either way, since its source may
// be removed as soon as the move is committed.
enum class FolderFlush : uint8_t { Now, Later };
std::expected<MoveKind, FileUtilError> move_file_verified(const std::filesystem::path& from,
                                                          const std::filesystem::path& to, FolderFlush flush);

}  // namespace kz::app_file
