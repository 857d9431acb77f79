// The verified move with the flush of its folder left to the caller (see move_file_verified).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "app-file/file_util.hpp"
#include "fs-support/write_gate.hpp"

namespace kz::app_file {

// Whether a rename on one volume flushes its folder before answering. `Later` is for a caller
// that moves many files and flushes their file system once (`fs_support::sync_filesystem`)
// before it relies on them; a copy across volumes is flushed either way, since its source may
// be removed as soon as the move is committed.
enum class FolderFlush : uint8_t { Now, Later };
std::expected<MoveKind, FileUtilError> move_file_verified(const std::filesystem::path& from,
                                                          const std::filesystem::path& to, FolderFlush flush);

// The same between two folders held open (names inside them only, following no link at either
// name): a rename without replacing on one volume; across volumes a verified copy into a fresh
// temporary name in `to`'s folder (O_EXCL|O_NOFOLLOW, mode 0600 until whole), flushed, read back
// and renamed to `to`'s name. The folders are not flushed (the caller flushes them once). A
// copied source stays for `remove_moved_source_at` once the move is committed.
std::expected<MoveKind, FileUtilError> move_file_verified_at(const fs_support::AtName& from,
                                                             const fs_support::AtName& to);
// Removes the source a Copied move between open folders left behind, and flushes its folder.
std::expected<void, FileUtilError> remove_moved_source_at(const fs_support::AtName& from);

}  // namespace kz::app_file
