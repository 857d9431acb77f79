// libraries.json: the library to open at the next start, a fact of this machine (not synced).
//   {"current": "<library id>"}   or   {"current": null} for the default library
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kz::media_lib {
class Database;
}

namespace kz::libraries {

struct LastOpened {
  std::optional<std::string> current;  // none: the default library
  bool operator==(const LastOpened&) const = default;
};

// Parses the file's text: an object whose "current" is a text or null (missing = null); other
// keys are ignored. The error is the parser's text.
std::expected<LastOpened, std::string> parse_last_opened(std::string_view text);

// The pretty-printed text (two blanks) of the record.
std::string last_opened_text(const LastOpened& record);

// Writes libraries.json atomically through the write gate.
std::expected<void, std::string> write_last_opened(const std::filesystem::path& file, const LastOpened& record);

// The library to open at start: the one remembered in `libraries_file` when it is still listed
// (hidden or not), else "default". Never fails; problems are logged and give "default".
std::string resolve_startup_library(const std::filesystem::path& libraries_file, media_lib::Database& db);

}  // namespace kz::libraries
