// Reading snapshot rows into SyncRow records (internal to the handlers; uses nlohmann/json).
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "library_sync/handlers.hpp"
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

// The column layout of a snapshot row query: column 0 is the key; when `stamped`, the next
// three are revision_hlc, revision_actor_id and deleted_hlc; when `scoped`, the next is the
// scope tag as lower-case hex; every further column is the data object's value under the
// name `data_keys` gives it, in order.
struct RowShape {
  Table table = Table::Installations;
  bool stamped = true;
  bool scoped = true;
  std::span<const std::string_view> data_keys;
};

// load_by_keys for a query laid out as `shape` says; `extra` entries are added to every
// row's data object after the columns.
sqlite::Result<std::vector<SyncRow>> load_shaped(sqlite::Connection& snapshot, const RowShape& shape,
                                                  std::string_view select_prefix, std::span<const std::string> keys,
                                                  const ojson& extra = ojson::object());

// A table keyed by uuid whose rows one query, laid out as `shape` says, loads.
class ShapedTable : public UuidKeyedTable {
 public:
  ShapedTable(RowShape shape, std::string select_prefix) : shape_(shape), select_prefix_(std::move(select_prefix)) {}
  Table table() const override { return shape_.table; }
  sqlite::Result<std::vector<SyncRow>> load_rows(sqlite::Connection& snapshot,
                                                 std::span<const std::string> keys) const override {
    return load_shaped(snapshot, shape_, select_prefix_, keys);
  }

 private:
  RowShape shape_;
  std::string select_prefix_;
};

// The one handler of its kind, made on first use.
template <class Handler>
const SyncTable& the_handler() {
  static const Handler handler;
  return handler;
}

}  // namespace kz::library_sync::detail
