// The tag workflows behind the tag commands: an item's tag list, aliases, merging, renaming and
// deleting tags, the tag list with counts and aliases, and the tag facets of the current media
// selection. Refusals answer ApiError "INVALID_PARAM" with the texts below; database failures
// "DATABASE_ERROR" with the database's text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app-file/api_error.hpp"
#include "app-support/runtime.hpp"
#include "media_lib/browse_scope.hpp"
#include "media_lib/database.hpp"
#include "media_lib/media/media_query_service.hpp"
#include "media_lib/media/media_repository.hpp"
#include "media_lib/tags/tag_repository.hpp"

namespace kz::media_lib {

template <class T>
using ApiResult = std::expected<T, app_file::ApiError>;

// Where the tag workflows log ("media_tags_updated", "media_tag_renamed", "media_tag_deleted").
inline constexpr std::string_view kMediaMutationTarget = "media_lib::media_mutation";

// The names of a request as they are kept: trimmed, blanks and reserved names dropped, the first
// written form of names that lower-case alike.
std::vector<std::string> clean_tag_list(const std::vector<std::string>& names);

// Makes the item's live tags exactly `names` (creating missing tags; any alias picks its tag) and
// answers the item read back. An item that does not exist, is deleted, or lies in a vault
// outside `vault` is refused before anything is written.
ApiResult<MediaItem> update_media_tags(Database& db, int64_t item_id, const std::vector<std::string>& names,
                                       const VaultFilter& vault);

ApiResult<void> add_tag_alias(Database& db, std::string_view tag, std::string_view alias);
ApiResult<int64_t> remove_tag_alias(Database& db, std::string_view alias);
ApiResult<std::vector<std::string>> list_tag_aliases(Database& db, std::string_view tag);
ApiResult<int64_t> merge_tags(Database& db, std::string_view from_tag, std::string_view to_tag);

// "rename_media_tag" and "delete_media_tag": each attempt past the argument checks logs one record.
ApiResult<int64_t> rename_media_tag(Database& db, std::string_view from_tag, std::string_view to_tag);
ApiResult<int64_t> delete_media_tag(Database& db, std::string_view tag);

struct TagDetail {
  int64_t id = 0;
  std::string name;
  int64_t count = 0;
  std::vector<std::string> aliases;
};
ApiResult<std::vector<TagDetail>> list_tag_details(Database& db, bool show_protected_items, const VaultFilter& vault);

// The tags of the items the media list would show for `inputs`, each with the number of those
// items (of entries, inside a collection: an item there twice counts twice).
ApiResult<std::vector<TagWithCount>> list_tag_facets(Database& db, app_support::Runtime& runtime,
                                                     const SemanticSearch* search, const MediaQueryInputs& inputs);

nlohmann::ordered_json tag_with_count_json(const std::vector<TagWithCount>& list);
nlohmann::ordered_json tag_detail_json(const std::vector<TagDetail>& list);

}  // namespace kz::media_lib
