// Suggestions while the user types a search: tags whose name or an alias contains the text,
// with how many items of the open library carry them, and folders of the open library's
// folder tree whose name contains it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "media_lib/browse_scope.hpp"
#include "media_lib/database.hpp"
#include "sqlite/sqlite.hpp"

namespace kz::media_lib {

// At most this many tag suggestions and this many folder suggestions.
inline constexpr int64_t kSuggestionsPerKind = 5;

struct SearchSuggestion {
  enum class Kind : uint8_t { Tag, Folder };
  Kind kind = Kind::Tag;
  std::string label;                     // the tag's canonical name or the folder's name
  std::optional<std::string> tag_name;   // tags only
  std::optional<int64_t> container_id;   // folders only
  std::optional<int64_t> count;          // tags only
  bool operator==(const SearchSuggestion&) const = default;
};

struct SuggestionRequest {
  std::string query;                 // as typed; trimmed here
  bool show_protected_items = true;  // hidden and vault items count towards a tag
  std::string library_id;
  VaultFilter vault = VaultFilter::public_only();
};

// Tag suggestions first (by count, then name), then folder suggestions (by name). The query's
// "%" and "_" keep their LIKE meaning (any run, any one character). A blank query answers
// nothing without reading the database. Items and folders the vault filter does not admit
// never count and are never offered.
sqlite::Result<std::vector<SearchSuggestion>> search_suggestions(Database& db, const SuggestionRequest& request);

// {"kind", "label", "tagName" | "containerId", "count"}: members without a value left out.
nlohmann::ordered_json search_suggestion_to_json(const SearchSuggestion& suggestion);

}  // namespace kz::media_lib
