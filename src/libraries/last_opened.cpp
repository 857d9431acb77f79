/*
 * Keeps the choice of library for the next start in a small JSON file and turns it back into a
 * library id. Writing goes from record to text to an atomic file write. Reading goes the other way
 * and then checks the id against the database, so a remembered id counts only while list_libraries
 * still returns it.
 */
#include "libraries/last_opened.hpp"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "fs-support/write_gate.hpp"
#include "libraries/library_dao.hpp"
#include "observability/log.hpp"
#include "util-common/json.hpp"

namespace kz::libraries {
namespace {
constexpr const char* kTarget = "kelmo_zib_lib::libraries";
}

std::expected<LastOpened, std::string> parse_last_opened(std::string_view text) {
  auto parsed = util::parse_json_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return std::unexpected(std::string("expected an object"));
  LastOpened out;
  auto it = parsed->find("current");
  // A missing key and an explicit null both leave current empty: {"other": 1} parses as the
  // default library, while {"current": 7} is an error.
  if (it == parsed->end() || it->is_null()) return out;
  if (!it->is_string()) return std::unexpected(std::string("\"current\" must be a text or null"));
  out.current = it->get<std::string>();
  return out;
}

std::string last_opened_text(const LastOpened& record) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // A default-constructed ordered_json is null, so the key is present in the text even when no
  // library is set.
  j["current"] = record.current ? nlohmann::ordered_json(*record.current) : nlohmann::ordered_json();
  return j.dump(2);
}

std::expected<void, std::string> write_last_opened(const std::filesystem::path& file, const LastOpened& record) {
  if (auto w = fs_support::write_file_atomic(file, last_opened_text(record)); !w) {
    return std::unexpected(w.error().message());
  }
  return {};
}

std::string resolve_startup_library(const std::filesystem::path& libraries_file, media_lib::Database& db) {
  std::string text;
  {
    std::ifstream in(libraries_file, std::ios::binary);
    // A file that can't be opened gives the default without a warning; text that won't parse, a
    // failed listing and an unlisted id are logged.
    if (!in) return std::string(kDefaultLibraryId);
    std::ostringstream buf;
    buf << in.rdbuf();
    // An empty file sets the fail bit on buf, not on in, so it passes this check and reaches the
    // parser as empty text.
    if (in.bad()) return std::string(kDefaultLibraryId);
    text = buf.str();
  }
  auto parsed = parse_last_opened(text);
  if (!parsed) {
    KZ_WARN(kTarget, "[libraries] unreadable libraries.json, opening the default library: {}", parsed.error());
    return std::string(kDefaultLibraryId);
  }
  if (!parsed->current) return std::string(kDefaultLibraryId);
  auto rows = list_libraries(db);
  if (!rows) {
    KZ_WARN(kTarget, "[libraries] could not list libraries, opening the default library: {}", rows.error().message);
    return std::string(kDefaultLibraryId);
  }
  for (const auto& row : *rows) {
    if (row.id == *parsed->current) return row.id;
  }
  KZ_WARN(kTarget, "[libraries] library {} no longer exists; opening the default library", *parsed->current);
  return std::string(kDefaultLibraryId);
}

}  // namespace kz::libraries
