/*
 * Turns stored numbers, names and database columns into the values commands work with, and words
 * the answer given when the library is not open. The conversions are pure functions over fixed
 * tables. The vault check asks the session store on each call, and the library messages look in
 * the state registry for a recorded start-up failure.
 */
#include "app_state/shared_codes.hpp"

#include <array>

#include <fmt/core.h>

#include "app_state/managed_state.hpp"


namespace kz::commands {

FileType file_type_from_code(std::int64_t code) {
  switch (code) {
    case 1: return FileType::Image;
    case 2: return FileType::Video;
    case 3: return FileType::Document;
    case 4: return FileType::Audio;
    default: return FileType::Unknown;
  }
}

namespace {
// Indexed by the numeric value of FileType and read in both directions, so the order here must
// follow the enum: Document is 3, and kFileTypeNames[3] is "document".
constexpr std::array<std::string_view, 5> kFileTypeNames = {"unknown", "image", "video", "document", "audio"};
}

// A value cast from outside 0..4 makes at() throw std::out_of_range.
std::string_view file_type_name(FileType type) { return kFileTypeNames.at(static_cast<std::size_t>(type)); }

std::optional<FileType> file_type_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kFileTypeNames.size(); ++i) {
    if (kFileTypeNames[i] == name) return static_cast<FileType>(i);
  }
  return std::nullopt;
}

std::string_view mime_type_for_code(std::optional<std::int64_t> code) {
  static constexpr std::array<std::string_view, 17> kMime = {
      "application/octet-stream",  // 0 is not a code
      "image/png",
      "image/jpeg",
      "image/gif",
      "application/pdf",
      "application/zip",
      "application/vnd.rar",
      "audio/mpeg",
      "application/octet-stream",  // Windows executable
      "application/octet-stream",  // ELF executable
      "image/webp",
      "image/bmp",
      "video/mp4",
      "audio/mp4",
      "audio/flac",
      "video/quicktime",
      "image/heic",
  };
  // The bounds match the table: 17 entries, of which 1..16 are codes, so 16 gives "image/heic" and
  // 17 falls back. A new entry needs the upper limit raised with it.
  if (!code || *code < 1 || *code > 16) return kMime[0];
  return kMime[static_cast<std::size_t>(*code)];
}

// Only tests the text and removes nothing: "sealed/a.webp" gives true, "sealed" and
// "sealed2/a.webp" give false.
bool strip_sealed_prefix(std::string_view relative_path) { return relative_path.starts_with("sealed/"); }

sqlite::Result<LibPath> decode_lib_path(const sqlite::Statement& statement, int column) {
  // A NULL column is refused here too, so a missing path does not pass for an empty one.
  if (statement.column_type(column) != sqlite::ColumnType::Text) {
    constexpr int kSqliteMismatch = 20;
    return std::unexpected(sqlite::Error{kSqliteMismatch, kSqliteMismatch,
                                         fmt::format("column {} ({}) is not TEXT", column, statement.column_name(column))});
  }
  return LibPath{statement.column_string(column)};
}

bool has_unlocked_vault(e2e_core::SessionStore& sessions, const std::optional<std::string>& active_session_id) {
  if (!active_session_id) return false;
  return sessions.get_session(*active_session_id).has_value();
}

bool has_unlocked_vault(e2e_core::SessionStore& sessions, const app::ActiveSessionSlot& active) {
  return has_unlocked_vault(sessions, active.active_session_id());
}

namespace {
const app::StartupFailure* start_failure(const app::StateRegistry& states) {
  // The returned pointer outlives this local shared_ptr because the registry keeps its own
  // reference and has no way to remove an entry.
  auto start = states.get<app::StartupFailureState>();
  return start && start->failure ? &*start->failure : nullptr;
}
}  // namespace

std::string library_not_open_text(const app::StateRegistry& states) {
  if (const auto* failure = start_failure(states)) return app::library_not_opened_message(*failure);
  return "the library is not open";
}

app_file::ApiError library_not_open_error(const app::StateRegistry& states) {
  if (const auto* failure = start_failure(states)) {
    return app_file::file_error(app_file::ErrorCode::DatabaseError, app::library_not_opened_message(*failure));
  }
  return app_file::file_error(app_file::ErrorCode::InvalidParam, "the library is not open");
}

}  // namespace kz::commands
