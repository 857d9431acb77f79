// Small definitions shared by the bodies of many commands: the stored codes of a file's type
// and MIME type, the sealed-thumbnail test, the decoding of stored folder paths and the check
// that the library is open. The SQL fragments over file locations are the catalogue's own
// (media_lib/location_sql.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_state/active_session.hpp"
#include "app_state/app_paths.hpp"
#include "app_state/state_registry.hpp"
#include "app-file/api_error.hpp"
#include "e2e-core/session.hpp"
#include "sqlite/sqlite.hpp"

namespace kz::media_lib {
class Database;
}  // namespace kz::media_lib

namespace kz::commands {

// The type code stored in the file_type columns.
enum class FileType : uint8_t { Unknown = 0, Image = 1, Video = 2, Document = 3, Audio = 4 };

// 1 image, 2 video, 3 document, 4 audio; everything else unknown.
FileType file_type_from_code(std::int64_t code);
// "unknown", "image", "video", "document", "audio".
std::string_view file_type_name(FileType type);
std::optional<FileType> file_type_from_name(std::string_view name);

// The MIME type of a stored MIME code; absent codes and codes outside 1..16 give
// "application/octet-stream".
std::string_view mime_type_for_code(std::optional<std::int64_t> code);

// True when a thumbnail path starts with the segment "sealed" followed by a slash: the
// thumbnail is stored encrypted for a vault.
bool strip_sealed_prefix(std::string_view relative_path);

// A path stored in a TEXT column, taken as its text unchanged.
struct LibPath {
  std::string text;
};

// The column's text; a column of another SQL type is a type mismatch.
sqlite::Result<LibPath> decode_lib_path(const sqlite::Statement& statement, int column);

// Why a command that needs the library database finds none: when the start could not open the
// library, the start's own sentence (the key is wrong or the file damaged, or the reason it
// gives); otherwise "the library is not open".
std::string library_not_open_text(const app::StateRegistry& states);

// The same as an error: DATABASE_ERROR with the start's sentence when the start could not open
// the library; otherwise INVALID_PARAM, "the library is not open".
app_file::ApiError library_not_open_error(const app::StateRegistry& states);

// The managed library database, or the error above when bootstrap did not register one.
template <class Database = media_lib::Database>
std::expected<std::shared_ptr<Database>, app_file::ApiError> require_open_library_pool(
    const app::StateRegistry& states) {
  if (auto database = states.get<Database>()) return database;
  return std::unexpected(library_not_open_error(states));
}

// Whether the vault session that is active (its id as the active-session slot holds it) is still
// open: false without an active session; the store drops a session whose time has run out when
// it is looked up.
bool has_unlocked_vault(e2e_core::SessionStore& sessions, const std::optional<std::string>& active_session_id);
// The same, reading the id from the active-session slot (its lock only for that read).
bool has_unlocked_vault(e2e_core::SessionStore& sessions, const app::ActiveSessionSlot& active);

// The folder of decrypted preview files (under the cache folder).
inline const std::filesystem::path& e2e_previews_dir(const app::AppPaths& paths) { return paths.preview_temp_dir; }

}  // namespace kz::commands
