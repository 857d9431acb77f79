// A format's (resource's) own name and rating beside the item's. Renaming a format never
// renames its file.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app-file/api_error.hpp"
#include "media_lib/database.hpp"
#include "sqlite/sqlite.hpp"

namespace kz::media_lib {

// "resource not found" (INVALID_PARAM) for an id without a live resource.
std::expected<void, app_file::ApiError> ensure_resource_exists(sqlite::Connection& conn, int64_t resource_id);

// Stores the format's name trimmed, or NULL when it is absent or blank, with a fresh revision;
// answers what was stored.
std::expected<std::optional<std::string>, app_file::ApiError> set_resource_title(
    Database& db, int64_t resource_id, std::optional<std::string_view> title);

// Stores the rating clamped to 0..100 with a fresh revision; answers what was stored.
std::expected<int64_t, app_file::ApiError> set_resource_rating(Database& db, int64_t resource_id, int64_t rating);

// Below 0 gives 0, above 100 gives 100.
constexpr int64_t clamp_rating(int64_t rating) { return rating < 0 ? 0 : rating > 100 ? 100 : rating; }

}  // namespace kz::media_lib
