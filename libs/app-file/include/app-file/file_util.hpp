// File-utility errors, user path checks, moves across volumes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "app-file/api_error.hpp"

namespace kz::app_file {

struct FileUtilError {
  // InvalidInput: a refusal of a service (its text is the refusal's words); an io failure in
  // every other respect.
  enum class Kind : uint8_t { Io, Db, Other, InvalidInput };
  Kind kind = Kind::Other;
  std::error_code io_code;  // Io: the operating-system error's kind
  std::string message;      // the error's own text

  static FileUtilError io(std::error_code code) { return {Kind::Io, code, code.message()}; }
  static FileUtilError io(std::error_code code, std::string text) { return {Kind::Io, code, std::move(text)}; }
  static FileUtilError db(const sqlite::Error& error);
  static FileUtilError other(std::string text) { return {Kind::Other, {}, std::move(text)}; }
  static FileUtilError invalid_input(std::string text) {
    return {Kind::InvalidInput, std::make_error_code(std::errc::invalid_argument), std::move(text)};
  }
};

// "io error: ...", "database error: ..." or "unknown error: ...".
std::string fmt_file_error(const FileUtilError& error);
// Read-only Io passes its text; other Io -> "IO error"; Db passes its text; Other -> "Internal error".
ApiError file_error_to_api(const FileUtilError& error);
// For service commands: InvalidInput -> "INVALID_PARAM" with its text; Other -> "INTERNAL_ERROR"
// with its own text; everything else as file_error_to_api.
ApiError service_error_to_api(const FileUtilError& error);

// Accepts a path typed or picked in the UI when it has a final name that is valid UTF-8 and
// not blank; answers the text unchanged, else Other "Not valid path".
std::expected<std::filesystem::path, FileUtilError> parse_user_path(std::string_view text);

// Moves a file: a rename, or across volumes a copy into a temporary file beside `to`, flushed,
// renamed into place and then the source removed. Never replaces an existing `to`. A source on
// a read-only volume fails with a read-only-file-system error naming the source.
std::expected<void, FileUtilError> move_file(const std::filesystem::path& from, const std::filesystem::path& to);

// How a verified move reached its destination.
enum class MoveKind : uint8_t {
  Renamed,  // one rename on one volume: the source is gone
  Copied,   // across volumes: a verified copy is in place and the source is still there
};

// Moves a file that must arrive whole: a rename on one volume; across volumes a copy into a
// unique temporary sibling of `to`, flushed, read back and compared with the source by SHA-256,
// renamed into place without replacing anything and its folder flushed. A copied source is
// left for the caller to remove once the move is committed (`remove_moved_source`), so that a
// crash at any point leaves at least one whole copy. Never replaces an existing `to`.
std::expected<MoveKind, FileUtilError> move_file_verified(const std::filesystem::path& from,
                                                          const std::filesystem::path& to);
// Removes the source a Copied move left behind.
std::expected<void, FileUtilError> remove_moved_source(const std::filesystem::path& from);
// True when both are regular files with the same bytes (SHA-256).
bool same_file_content(const std::filesystem::path& a, const std::filesystem::path& b);

// True when the volume of `path` is mounted read-only; false also when it cannot be examined.
bool is_read_only_volume(const std::filesystem::path& path);

}  // namespace kz::app_file
