// Reading snapshot rows into SyncRow records (internal to the handlers; uses nlohmann/json).
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "library_sync/sync_table.hpp"

namespace kz::library_sync::detail {

using ojson = nlohmann::ordered_json;

// The column as JSON: integer, float, text or null (a blob reads as its lower-case hex).
ojson column_json(const sqlite::Statement& stmt, int col);

// For each chunk of at most 500 keys runs `select_prefix` + the placeholder list with the
// keys bound, and turns every result row into a SyncRow through `make`.
sqlite::Result<std::vector<SyncRow>> load_by_keys(sqlite::Connection& snapshot, std::string_view select_prefix,
                                                   std::span<const std::string> keys,
                                                   const std::function<SyncRow(const sqlite::Statement&)>& make);

}  // namespace kz::library_sync::detail
