// The folder a person picks for copies (a backup, a claim of backups, an export) is checked
// before anything is registered or written there. A wrong choice (a folder that does not
// exist, a file in its place, a folder the person may not write into or that sits on a
// read-only volume) is answered as a refusal with a sentence for the person and the code of its
// kind, never as a fault of the program.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app-file/api_error.hpp"
#include "app-file/file_util.hpp"
#include "fs-support/file.hpp"

namespace kz::media_lib {

// What the command does in the folder.
enum class DestinationUse : uint8_t {
  Exists,  // only that it is a folder
  Read,    // lists and reads files there
  Write,   // creates files there
};

// The sentences of one destination.
struct DestinationTexts {
  std::string_view not_a_folder;  // missing, or something other than a folder
  std::string_view not_readable;  // the person may not list the folder
  std::string_view not_writable;  // the person may not create files in it
  std::string_view read_only;     // its volume is mounted read-only
};

inline constexpr DestinationTexts kBackupDestinationTexts{
    "The backup destination is not a folder.", "The backup destination cannot be read.",
    "The backup destination cannot be written to.", "The backup destination is on a read-only volume."};
inline constexpr DestinationTexts kExportDestinationTexts{
    "The export destination is not a folder.", "The export destination cannot be read.",
    "The export destination cannot be written to.", "The export destination is on a read-only volume."};

// Checks the folder with links followed. The refusal is an `InvalidInput` error whose text is
// the sentence and whose error kind says why: no such file or directory (missing), not a
// directory (a file in its place), permission denied, or read-only file system. The access
// check is the kernel's own for this process, so what it refuses, creating a file would too.
std::expected<void, app_file::FileUtilError> check_destination_folder(const std::filesystem::path& folder,
                                                                      DestinationUse use,
                                                                      const DestinationTexts& texts);

// The answer of a copy command's failure: a refusal keeps its sentence under the code of its
// kind ("FILE_NOT_FOUND", "PERMISSION_DENIED", "READ_ONLY_FILESYSTEM", otherwise
// "INVALID_PARAM"); other errors of ours keep their text as "INTERNAL_ERROR"; file and database
// errors are converted as everywhere (`file_error_to_api`).
app_file::ApiError copy_command_error_to_api(const app_file::FileUtilError& error);

// A copy grows in the destination under a hidden name of its own ("<prefix><id>.partial", the
// prefix naming the kind of copy: ".kz-backup-", ".kz-export-") and takes its own name by a
// rename only once it is whole, so no name in the folder ever shows a copy cut short. The file
// is locked (flock) while its run works on it: a run killed part way leaves it unlocked, and the
// next run of the same kind into the folder removes it (`remove_abandoned_copies`).
struct CopyInProgress {
  std::filesystem::path path;
  fs_support::File file;  // read-write, created new (mode 0666 before umask)
  fs_support::File hold;  // keeps the lock after `file` is closed; goes with the run
};

std::string copy_in_progress_name(std::string_view prefix, std::string_view id);
bool is_copy_in_progress_name(std::string_view name, std::string_view prefix);

// Creates the hidden file of a copy in `folder` through the write gate and locks it.
fs_support::IoResult<CopyInProgress> begin_copy(const std::filesystem::path& folder, std::string_view prefix,
                                                std::string_view id);

// Removes the hidden files of copies of one kind in `folder` (not below it) that no run holds
// any more; answers the paths removed.
std::vector<std::filesystem::path> remove_abandoned_copies(const std::filesystem::path& folder,
                                                           std::string_view prefix);

// Whether a source read between the two looks stayed the same file with the same bytes (its
// size, its modification time and its identity): a copy of a source that changed meanwhile may
// hold a part of it only.
bool same_source_state(const struct stat& before, const struct stat& after);

}  // namespace kz::media_lib
