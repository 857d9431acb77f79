// Managing the set of libraries: who may see which library, names, counts, and the list,
// create, rename, switch, hide and delete operations behind the library commands.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app-file/api_error.hpp"
#include "libraries/library_dao.hpp"
#include "media_lib/browse_scope.hpp"

namespace kz::e2e_core {
class SessionStore;
}

namespace kz::libraries {

inline constexpr size_t kLibraryNameMaxChars = 60;

// The tag that marks a library hidden by the open vault: HMAC-SHA256 under the vault key of the
// open session over "kzib-library-hide-v1", its first 16 bytes as lower-case hex. None when no
// live session is open or its key is shorter than 32 bytes. The key copy is wiped after use.
std::optional<std::string> hide_tag(e2e_core::SessionStore& sessions, const std::optional<std::string>& session_id);

// Not hidden; or the open library; or hidden by the vault whose tag is given (constant time).
bool is_library_visible(std::string_view active_library, const std::optional<std::string>& tag,
                        const LibraryRow& row);

// The trimmed name, or INVALID_PARAM when it is blank, longer than 60 code points, or equal
// (after Unicode lower-casing) to the name of another visible library than `exclude_id`.
std::expected<std::string, app_file::ApiError> validate_library_name(std::string_view active_library,
                                                                     const std::optional<std::string>& tag,
                                                                     const std::vector<LibraryRow>& rows,
                                                                     std::string_view requested,
                                                                     const std::optional<std::string>& exclude_id);

// The visible row with the id, else FILE_NOT_FOUND "Library <id> was not found.".
std::expected<LibraryRow, app_file::ApiError> find_visible_library(std::string_view active_library,
                                                                   const std::optional<std::string>& tag,
                                                                   const std::vector<LibraryRow>& rows,
                                                                   std::string_view id);

struct LibraryInfo {
  std::string id;
  std::string name;
  int64_t created_at_ms = 0;
  bool is_default = false;
  bool is_open = false;
  bool is_hidden = false;
  int64_t item_count = 0;
  int64_t visible_count = 0;
  bool operator==(const LibraryInfo&) const = default;
};

struct LibrariesView {
  std::vector<LibraryInfo> libraries;
  std::string folder_ui_store_path;
};

// What every operation reads of the moment: the open library and the open vault.
struct LibraryAccess {
  std::string active_library;
  std::optional<std::string> hide_tag;
  media_lib::VaultFilter vault = media_lib::VaultFilter::public_only();
  bool vault_unlocked = false;
};

// The visible libraries, default first then oldest first, with their counts.
std::expected<LibrariesView, app_file::ApiError> list_library_view(media_lib::Database& db, const LibraryAccess& access,
                                                                   const std::filesystem::path& app_data_dir,
                                                                   const std::filesystem::path& folder_ui_file);

// Checks the name and inserts the library in one write transaction (two creates of one name
// cannot both pass the check). The new library is not opened.
std::expected<LibraryInfo, app_file::ApiError> create_library(media_lib::Database& db, const LibraryAccess& access,
                                                              std::string_view name);

// A bad name is reported before an unknown id. Creates the row of the implicit default or an
// orphan library.
std::expected<void, app_file::ApiError> rename_library(media_lib::Database& db, const LibraryAccess& access,
                                                       std::string_view id, std::string_view name);

// Remembers the library in libraries.json, then makes it the open one (a failed write changes
// neither).
std::expected<void, app_file::ApiError> switch_library(media_lib::Database& db, media_lib::ActiveLibrary& active,
                                                       const LibraryAccess& access,
                                                       const std::filesystem::path& libraries_file,
                                                       std::string_view id);

// Hides the library behind the open vault, or shows it again; needs an open vault either way.
std::expected<void, app_file::ApiError> set_library_hidden(media_lib::Database& db, const LibraryAccess& access,
                                                           std::string_view id, bool hidden);

// Moves items, collections and folder claims to `move_to` (or tombstones the collections and
// clears the claims of an empty library), then tombstones the library; all in one transaction.
std::expected<void, app_file::ApiError> delete_library(media_lib::Database& db, const LibraryAccess& access,
                                                       std::string_view id, const std::optional<std::string>& move_to);

}  // namespace kz::libraries
