// Parent folders and single file-name segments.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kz::util {

enum class FileNameSegmentError : uint8_t {
  NotASegment = 0,   // "must be a filename segment"
  HasSeparator = 1,  // "must not contain path separators"
};
std::string_view to_string(FileNameSegmentError e);

// A path has no parent folder.
struct NoParentError {
  std::string_view text() const { return "path has no parent directory"; }
};

// Optional prefix and extension around a stem.
struct FileNameParts {
  std::optional<std::string> prefix;
  std::optional<std::string> extension;
};

// The final name of `path` by the usual path rules: empty and "." components are skipped,
// so "a/b/" and "a/b/." name "b"; a root, "" or a final ".." have none.
std::optional<std::string> final_file_name(const std::filesystem::path& path);

// The parent folder of `path`, or "." when it has none or an empty one.
std::filesystem::path non_empty_parent(const std::filesystem::path& path);

// The classes of `classify_file_name_segment`.
inline constexpr uint8_t kSegmentDots = 0;       // "." or ".."
inline constexpr uint8_t kSegmentSeparator = 1;  // contains "/", "\" or NUL
inline constexpr uint8_t kSegmentUsable = 2;
uint8_t classify_file_name_segment(std::string_view text);

// Trimmed single segment; none for absent or blank input.
std::expected<std::optional<std::string>, FileNameSegmentError> file_name_segment(
    std::optional<std::string_view> text);
// As `file_name_segment`, after also removing every leading "." (".hidden" -> "hidden").
std::expected<std::optional<std::string>, FileNameSegmentError> sanitize_file_name_segment(
    std::optional<std::string_view> text);

// prefix + "_" (with a prefix), stem, "." + extension (with an extension).
std::string compose_file_name(const FileNameParts& parts, std::string_view stem);

}  // namespace kz::util
