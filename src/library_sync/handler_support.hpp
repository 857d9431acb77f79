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
// name `data_keys` gives it, in order. `refs` are the rows a row points at through its data.
struct RowShape {
  Table table = Table::Installations;
  bool stamped = true;
  bool scoped = true;
  std::span<const std::string_view> data_keys;
  std::span<const Reference> refs = {};
};

// load_by_keys for a query laid out as `shape` says; `extra` entries are added to every
// row's data object after the columns.
sqlite::Result<std::vector<SyncRow>> load_shaped(sqlite::Connection& snapshot, const RowShape& shape,
                                                  std::string_view select_prefix, std::span<const std::string> keys,
                                                  const ojson& extra = ojson::object());

// A table whose rows one query, laid out as `shape` says, loads: by default keyed by uuid,
// listed in row order, with the same query for every snapshot. apply_row reads the row's
// data object and hands its reader to apply_data.
class ShapedTable : public SyncTable {
 public:
  // `list_sql` lists the snapshot's keys; empty: the uuids in row order.
  ShapedTable(RowShape shape, std::string select_prefix = {}, std::string list_sql = {});

  Table table() const override { return shape_.table; }
  sqlite::Result<std::vector<std::string>> list_keys(sqlite::Connection& snapshot) const override;
  sqlite::Result<std::vector<SyncRow>> load_rows(sqlite::Connection& snapshot,
                                                 std::span<const std::string> keys) const override;
  std::vector<std::pair<Table, std::string>> references(const SyncRow& row) const override;
  sqlite::Result<ApplyOutcome> apply_row(MergeContext& context, const SyncRow& row) const final;

 protected:
  // The row query of one snapshot: the text before the key list, and entries added to every
  // row's data object.
  struct Select {
    std::string prefix;
    ojson extra = ojson::object();
  };

  // Whether the snapshot holds the table at all; one written before it existed has no rows.
  virtual sqlite::Result<bool> present(sqlite::Connection&) const { return true; }
  // The row query for `snapshot`, whose columns may differ with the version that wrote it.
  virtual sqlite::Result<Select> select(sqlite::Connection&) const { return Select{select_prefix_}; }
  // Applies one row whose data object reads through `r`, read_times last.
  virtual sqlite::Result<ApplyOutcome> apply_data(MergeContext& context, const SyncRow& row, DataReader& r) const = 0;

  // The row's creation and update times, the last columns apply_data reads. None when a
  // read of `r` failed (after the warning) or a row of a stamped table lacks its stamps:
  // such a row is skipped.
  struct RowTimes {
    int64_t created = 0;
    int64_t updated = 0;
  };
  std::optional<RowTimes> read_times(const SyncRow& row, DataReader& r) const;

 private:
  RowShape shape_;
  std::string select_prefix_;
  std::string list_sql_;
};

// The one handler of its kind, made on first use.
template <class Handler>
const SyncTable& the_handler() {
  static const Handler handler;
  return handler;
}

}  // namespace kz::library_sync::detail
