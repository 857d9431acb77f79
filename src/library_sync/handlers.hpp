// The table handlers of the snapshot merge and the helpers they share.
#pragma once

#include <string>
#include <string_view>

#include "library_sync/sync_table.hpp"

namespace kz::library_sync {

const SyncTable& installations_table();
const SyncTable& libraries_table();
const SyncTable& storage_endpoints_table();
const SyncTable& folders_table();
const SyncTable& contents_table();
const SyncTable& assets_table();
const SyncTable& asset_resources_table();
const SyncTable& locations_table();

namespace detail {

// Runs `sql` and collects its first column as text.
sqlite::Result<std::vector<std::string>> column_texts(sqlite::Connection& conn, std::string_view sql);

// The warning of a data object that does not read.
void warn_unreadable(Table table, std::string_view key, std::string_view error);

// Runs a statement on the merge transaction: prepared once per merge, `args` bound in order.
template <class... Args>
sqlite::Result<sqlite::Statement*> bound(MergeContext& context, std::string_view sql, const Args&... args) {
  auto stmt = context.statement(sql);
  if (!stmt) return stmt;
  if (auto r = (*stmt)->bind_all(args...); !r) return std::unexpected(r.error());
  return stmt;
}

template <class... Args>
sqlite::Result<void> run(MergeContext& context, std::string_view sql, const Args&... args) {
  auto stmt = bound(context, sql, args...);
  if (!stmt) return std::unexpected(stmt.error());
  return (*stmt)->run();
}

// The first column of the first row as an integer; none for no row.
template <class... Args>
sqlite::Result<std::optional<int64_t>> query_id(MergeContext& context, std::string_view sql, const Args&... args) {
  auto stmt = bound(context, sql, args...);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(row.error());
  std::optional<int64_t> out;
  if (*row) out = (*stmt)->column_int(0);
  (*stmt)->reset();
  return out;
}

// The first column of the first row as text (a row with NULL is an error: the stamps the
// merge reads are NOT NULL); `found` false for no row.
struct TextAnswer {
  bool found = false;
  std::string text;
};
template <class... Args>
sqlite::Result<TextAnswer> query_stamp(MergeContext& context, std::string_view sql, const Args&... args) {
  auto stmt = bound(context, sql, args...);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return TextAnswer{};
  if ((*stmt)->is_null(0)) return std::unexpected(sqlite::Error{1, 1, "the local row has no revision stamp"});
  TextAnswer out{true, (*stmt)->column_string(0)};
  (*stmt)->reset();
  return out;
}

}  // namespace detail
}  // namespace kz::library_sync
