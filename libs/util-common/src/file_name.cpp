/*
 * Takes file names and parent directories out of paths, vets text meant to be one path segment,
 * and joins name parts with '_' and '.'. The two functions on optional text trim first and then
 * share check_segment, which turns empty text into a success holding nothing and bad text into an
 * error. compose_file_name checks nothing, so its parts go in as given.
 */
#include "util-common/file_name.hpp"

#include "util-common/text.hpp"

namespace kz::util {

std::string_view to_string(FileNameSegmentError e) {
  switch (e) {
    case FileNameSegmentError::NotASegment: return "must be a filename segment";
    case FileNameSegmentError::HasSeparator: return "must not contain path separators";
  }
  return "must be a filename segment";
}

// Walks the text and remembers the last part that is neither empty nor ".", so "a/b/." gives "b".
// A final ".." names no file and gives nullopt.
std::optional<std::string> final_file_name(const std::filesystem::path& path) {
  std::string_view text = path.native();
  std::optional<std::string_view> last;
  while (!text.empty()) {
    const size_t slash = text.find('/');
    const std::string_view part = text.substr(0, slash);
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  if (!last || *last == "..") return std::nullopt;
  return std::string(*last);
}

std::filesystem::path non_empty_parent(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  // "a/b/" names b: drop the trailing separator before taking the parent.
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  if (!p.has_relative_path()) return ".";  // "", "/" and other roots have no parent
  std::filesystem::path parent = p.parent_path();
  // A bare name such as "b" has an empty parent path, so the current directory is named
  // explicitly.
  if (parent.empty()) return ".";
  return parent;
}

uint8_t classify_file_name_segment(std::string_view text) {
  if (text == "." || text == "..") return kSegmentDots;
  // The length 3 keeps the NUL in the search set; as a plain C string the set would end before it.
  if (text.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return kSegmentSeparator;
  return kSegmentUsable;
}

namespace {

std::expected<std::optional<std::string>, FileNameSegmentError> check_segment(std::string_view t) {
  // Must come before the classification, which would call empty text usable.
  if (t.empty()) return std::optional<std::string>{};
  switch (classify_file_name_segment(t)) {
    case kSegmentDots: return std::unexpected(FileNameSegmentError::NotASegment);
    case kSegmentSeparator: return std::unexpected(FileNameSegmentError::HasSeparator);
    default: return std::optional<std::string>(std::string(t));
  }
}

}  // namespace

std::expected<std::optional<std::string>, FileNameSegmentError> file_name_segment(
    std::optional<std::string_view> text) {
  if (!text) return std::optional<std::string>{};
  return check_segment(trim(*text));
}

std::expected<std::optional<std::string>, FileNameSegmentError> sanitize_file_name_segment(
    std::optional<std::string_view> text) {
  if (!text) return std::optional<std::string>{};
  // Stripping the dots can bare more white space, hence the second trim: " . x" becomes ". x",
  // then " x", then "x". "..." ends up empty and so counts as absent.
  return check_segment(trim(trim_start_char(trim(*text), '.')));
}

std::string compose_file_name(const FileNameParts& parts, std::string_view stem) {
  std::string out;
  if (parts.prefix) {
    out += *parts.prefix;
    out += '_';
  }
  out += stem;
  if (parts.extension) {
    out += '.';
    out += *parts.extension;
  }
  return out;
}

}  // namespace kz::util
