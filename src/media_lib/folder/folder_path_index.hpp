// The folder of every catalogued file's directory, found through an in-memory index built once
// per import run; only a directory the index does not know costs database work.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sqlite/sqlite.hpp"

namespace kz::media_lib {

// Owned by one import run or one call; never shared between threads, never stored.
struct FolderPathIndex {
  // Directory path (normalised: no trailing "/") -> folder id.
  std::unordered_map<std::string, int64_t> by_path;
  // Directory path -> the folders directly in it, in insertion order.
  std::unordered_map<std::string, std::vector<int64_t>> children;
};

// Failures of the index operations: a database error, or a path that cannot be a folder.
struct FolderIndexError {
  enum class Kind { Database, NoParentDir, NotValidPath };
  Kind kind = Kind::Database;
  std::string message;
  std::optional<sqlite::Error> database;

  static FolderIndexError from(sqlite::Error e) {
    std::string text = e.message;
    return FolderIndexError{Kind::Database, std::move(text), std::move(e)};
  }
};
template <class T>
using FolderResult = std::expected<T, FolderIndexError>;

inline constexpr std::string_view kNoParentDirText = "path has no parent directory";
inline constexpr std::string_view kNotValidPathText = "Not valid path";

// The path as an index key: "/a/b/" and "/a/b" are the same directory.
std::string folder_index_key(std::string_view path);

// Absolute path -> id of every live, untrashed folder on the endpoints here now (all libraries):
// the folders of a volume that is not mounted have no path, whatever disk sits where it was.
sqlite::Result<std::map<std::string, int64_t>> list_folder_paths(sqlite::Connection& conn);
FolderPathIndex build_folder_path_index(const std::map<std::string, int64_t>& paths);

std::optional<int64_t> lookup_folder_by_dir(const FolderPathIndex& index, std::string_view dir);
std::optional<int64_t> lookup_parent_folder(const FolderPathIndex& index, std::string_view path);

// The folder of the file's directory, created when needed; claimed for `library` when given.
FolderResult<int64_t> ensure_folder_for_file(sqlite::Connection& conn, FolderPathIndex& index,
                                             const std::filesystem::path& file_path,
                                             const std::optional<std::string>& library);
// Finds (or inserts) the live, untrashed folder of `dir`, links it under `parent_id` and adopts
// the indexed folders directly below it.
FolderResult<int64_t> ensure_folder(sqlite::Connection& conn, FolderPathIndex& index, std::string_view dir,
                                    std::string_view name, std::optional<int64_t> parent_id,
                                    const std::optional<std::string>& library);

// A directory the folder scan plans to create.
struct PlannedDir {
  std::string path;
  uint32_t depth = 0;
  bool operator==(const PlannedDir&) const = default;
};
// Plans the pending directories between `root` and `path` (nearest ancestor first), each once.
void collect_new_dirs_for_file(const std::filesystem::path& root, const std::filesystem::path& path,
                               std::map<std::string, uint32_t>& pending, std::vector<PlannedDir>& new_dirs);

}  // namespace kz::media_lib
