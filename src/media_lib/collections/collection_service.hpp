// The collection workflows behind the collection commands, each on the open library: a
// collection of another library is treated as missing. Refusals answer ApiError
// "INVALID_PARAM" with the texts of collection_dao.hpp and below; database failures
// "DATABASE_ERROR". Name checks and writes run in one BEGIN IMMEDIATE transaction, so two
// concurrent creations of one name leave one collection.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "app-file/api_error.hpp"
#include "media_lib/collections/collection_dao.hpp"
#include "media_lib/database.hpp"

namespace kz::media_lib {

std::expected<std::vector<CollectionSummary>, app_file::ApiError> list_collections(Database& db,
                                                                                   std::string_view library_id,
                                                                                   const VaultFilter& vault,
                                                                                   bool show_protected_items);
// "A collection with this name already exists." besides the name rules.
std::expected<CollectionSummary, app_file::ApiError> create_collection(Database& db, std::string_view library_id,
                                                                       std::string_view name);
std::expected<void, app_file::ApiError> rename_collection(Database& db, std::string_view library_id,
                                                          int64_t collection_id, std::string_view name);
std::expected<void, app_file::ApiError> delete_collection(Database& db, std::string_view library_id,
                                                          int64_t collection_id);
// "Nothing to add." for an empty list. Live, untrashed items of the library may join (hidden and
// vault items too); other ids are dropped silently, repeated ids count once.
std::expected<AddedEntries, app_file::ApiError> add_to_collection(Database& db, std::string_view library_id,
                                                                  int64_t collection_id,
                                                                  std::span<const int64_t> asset_ids);
std::expected<int64_t, app_file::ApiError> remove_collection_entries(Database& db, std::string_view library_id,
                                                                     int64_t collection_id,
                                                                     std::span<const int64_t> entry_ids);
// An empty list does nothing (the collection is not looked up).
std::expected<void, app_file::ApiError> move_collection_entries(Database& db, std::string_view library_id,
                                                                int64_t collection_id,
                                                                std::span<const int64_t> entry_ids,
                                                                std::optional<int64_t> before_entry_id);

}  // namespace kz::media_lib
