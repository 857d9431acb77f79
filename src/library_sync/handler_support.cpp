/*
 * Turns snapshot rows into SyncRow records and supplies the common first steps for merging them.
 * On the reading side, ShapedTable lists keys, then loads rows in chunks, with a RowShape telling
 * load_shaped which column goes into which field. On the merge side, apply_row parses the JSON
 * text that loading produced and passes a reader to the table's apply_data. Database failures
 * travel up as errors, whereas a row whose data does not read is warned about and skipped, so one
 * bad row does not stop the rest.
 */
#include "library_sync/handler_support.hpp"

#include <algorithm>
#include <array>

#include "library_sync/handlers.hpp"
#include "observability/log.hpp"

namespace kz::library_sync::detail {

ojson column_json(const sqlite::Statement& stmt, int col) {
  switch (stmt.column_type(col)) {
    case sqlite::ColumnType::Integer: return stmt.column_int(col);
    case sqlite::ColumnType::Float: return stmt.column_double(col);
    case sqlite::ColumnType::Text: return stmt.column_string(col);
    case sqlite::ColumnType::Blob: {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string out;
      for (uint8_t b : stmt.column_blob(col)) {
        // High four bits first, so the byte 0xAF becomes "af" and a blob of n bytes gives 2n
        // characters.
        out += kHex[b >> 4];
        out += kHex[b & 15];
      }
      return out;
    }
    case sqlite::ColumnType::Null: break;
  }
  // A NULL column still gets its key in the data object, with a JSON null as value.
  return nullptr;
}

// Rows come back in the order each chunk's query yields them, not in key order, and a key without
// a row adds nothing, so callers must match on SyncRow::key rather than position. The first error
// discards the rows gathered so far.
sqlite::Result<std::vector<SyncRow>> load_by_keys(sqlite::Connection& snapshot, std::string_view select_prefix,
                                                   std::span<const std::string> keys,
                                                   const std::function<SyncRow(const sqlite::Statement&)>& make) {
  std::vector<SyncRow> out;
  constexpr size_t kChunk = 500;
  // 1200 keys make chunks of 500, 500 and 200. The statement is prepared per chunk because its
  // placeholder count follows the chunk size; with no keys nothing is prepared.
  for (size_t start = 0; start < keys.size(); start += kChunk) {
    const size_t count = std::min(kChunk, keys.size() - start);
    auto stmt = snapshot.prepare(std::string(select_prefix) + placeholder_list(count));
    if (!stmt) return std::unexpected(stmt.error());
    for (size_t i = 0; i < count; ++i) {
      // SQLite numbers parameters from 1, and the numbering restarts in each chunk: in the second
      // chunk parameter 1 takes keys[500].
      if (auto r = stmt->bind(static_cast<int>(i + 1), keys[start + i]); !r) return std::unexpected(r.error());
    }
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      out.push_back(make(*stmt));
    }
  }
  return out;
}

sqlite::Result<std::vector<SyncRow>> load_shaped(sqlite::Connection& snapshot, const RowShape& shape,
                                                  std::string_view select_prefix, std::span<const std::string> keys,
                                                  const ojson& extra) {
  return load_by_keys(snapshot, select_prefix, keys, [&](const sqlite::Statement& s) {
    SyncRow row;
    row.table = shape.table;
    row.key = s.column_string(0);
    // The cursor moves only past columns the shape has: data starts at column 5 when stamped and
    // scoped, 4 when only stamped, 1 when neither. The select list must agree exactly, or values
    // land under the wrong names.
    int col = 1;
    if (shape.stamped) {
      row.revision_hlc = s.column_optional_text(col++);
      row.revision_actor_id = s.column_optional_text(col++);
      row.deleted_hlc = s.column_optional_text(col++);
    }
    if (shape.scoped) row.scope_tag = s.column_optional_text(col++);
    ojson data = ojson::object();
    for (std::string_view name : shape.data_keys) data[std::string(name)] = column_json(s, col++);
    // Assigned after the columns, so an extra entry replaces a column value of the same name.
    for (const auto& [name, value] : extra.items()) data[name] = value;
    row.data = data.dump();
    return row;
  });
}

sqlite::Result<std::vector<std::string>> column_texts(sqlite::Connection& conn, std::string_view sql) {
  std::vector<std::string> out;
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    out.push_back(stmt->column_string(0));
  }
}

void warn_unreadable(Table table, std::string_view key, std::string_view error) {
  KZ_WARN("library_sync", "[library-sync] could not read {} {}: {}", table_name(table), key, error);
}

std::optional<DataObject> read_data(const SyncRow& row) {
  auto object = DataObject::parse(row.data);
  if (!object) {
    warn_unreadable(row.table, row.key, object.error());
    return std::nullopt;
  }
  return std::move(*object);
}

bool reads_ok(const SyncRow& row, const DataReader& reader) {
  if (reader.ok()) return true;
  warn_unreadable(row.table, row.key, reader.error());
  return false;
}

// Parse and read failures are silent here; apply_row reads the same data and gives the warning.
// One failed read drops the whole list, including references already collected, while an absent
// optional one is just left out.
std::vector<std::pair<Table, std::string>> references_in(const SyncRow& row, std::span<const Reference> refs) {
  auto object = DataObject::parse(row.data);
  if (!object) return {};
  DataReader r(*object);
  std::vector<std::pair<Table, std::string>> out;
  for (const Reference& ref : refs) {
    if (ref.required) {
      out.emplace_back(ref.table, r.text(ref.key));
    } else if (auto uuid = r.optional_text(ref.key)) {
      out.emplace_back(ref.table, std::move(*uuid));
    }
  }
  if (!r.ok()) return {};
  return out;
}

std::string scope_text(const SyncRow& row) {
  static constexpr std::string_view kPublicScope = "00000000000000000000000000000000";
  return row.scope_tag.value_or(std::string(kPublicScope));
}

sqlite::Result<bool> incoming_wins_over_local(MergeContext& context, const SyncRow& row, int64_t local_id) {
  // One statement text per table, made once.
  static const auto kStampQueries = [] {
    std::array<std::string, kTableCount> out;
    for (size_t i = 0; i < kTableCount; ++i) {
      // Slot i is later fetched through table_index, so that function must agree with the enum's
      // numeric values.
      out[i] = "SELECT revision_hlc FROM " + std::string(table_name(static_cast<Table>(i))) + " WHERE id = ?";
    }
    return out;
  }();
  auto local = query_stamp(context, kStampQueries[table_index(row.table)], local_id);
  if (!local) return std::unexpected(local.error());
  // The id came from the key map, so a missing row is reported as an error instead of letting the
  // incoming row win.
  if (!local->found) {
    return std::unexpected(sqlite::Error{1, 1, "the mapped local row of " + std::string(table_name(row.table)) + " is gone"});
  }
  return incoming_revision_wins(row.revision_hlc.value_or(std::string()), local->text);
}

// The shape's data_keys and refs are spans, so the arrays behind them must outlive the handler.
// The body tests the member list_sql_, since the parameter has already been moved from.
ShapedTable::ShapedTable(RowShape shape, std::string select_prefix, std::string list_sql)
    : shape_(shape), select_prefix_(std::move(select_prefix)), list_sql_(std::move(list_sql)) {
  if (list_sql_.empty()) list_sql_ = "SELECT uuid FROM " + std::string(table_name(shape_.table)) + " ORDER BY id";
}

sqlite::Result<std::vector<std::string>> ShapedTable::list_keys(sqlite::Connection& snapshot) const {
  auto held = present(snapshot);
  if (!held) return std::unexpected(held.error());
  if (!*held) return std::vector<std::string>{};
  return column_texts(snapshot, list_sql_);
}

sqlite::Result<std::vector<SyncRow>> ShapedTable::load_rows(sqlite::Connection& snapshot,
                                                            std::span<const std::string> keys) const {
  // Checked before select, so no query is prepared against a table the snapshot lacks.
  auto held = present(snapshot);
  if (!held) return std::unexpected(held.error());
  if (!*held) return std::vector<SyncRow>{};
  auto query = select(snapshot);
  if (!query) return std::unexpected(query.error());
  return load_shaped(snapshot, shape_, query->prefix, keys, query->extra);
}

std::vector<std::pair<Table, std::string>> ShapedTable::references(const SyncRow& row) const {
  return references_in(row, shape_.refs);
}

sqlite::Result<ApplyOutcome> ShapedTable::apply_row(MergeContext& context, const SyncRow& row) const {
  auto object = read_data(row);
  if (!object) return ApplyOutcome::Skipped;
  DataReader r(*object);
  return apply_data(context, row, r);
}

// Call it after all other reads of `r`: its single reads_ok check then covers those too, and
// values read earlier may be used only once it has returned times. Missing stamps give none
// without a warning.
std::optional<ShapedTable::RowTimes> ShapedTable::read_times(const SyncRow& row, DataReader& r) const {
  RowTimes times;
  times.created = r.integer("created_at_ms");
  times.updated = r.integer("updated_at_ms");
  if (!reads_ok(row, r)) return std::nullopt;
  if (shape_.stamped && !has_stamps(row)) return std::nullopt;
  return times;
}

}  // namespace kz::library_sync::detail
