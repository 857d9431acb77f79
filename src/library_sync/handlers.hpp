// The table handlers of the snapshot merge and the helpers they share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "library_sync/data_object.hpp"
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
const SyncTable& tags_table();
const SyncTable& tag_names_table();
const SyncTable& asset_tags_table();
const SyncTable& collections_table();
const SyncTable& collection_items_table();

namespace detail {

// Runs `sql` and collects its first column as text.
sqlite::Result<std::vector<std::string>> column_texts(sqlite::Connection& conn, std::string_view sql);

// The warning of a data object that does not read.
void warn_unreadable(Table table, std::string_view key, std::string_view error);

// The data object of `row`; none, after the warning, when it does not read.
std::optional<DataObject> read_data(const SyncRow& row);

// Whether every read of `reader` succeeded; false after the warning otherwise.
bool reads_ok(const SyncRow& row, const DataReader& reader);

// Whether the row carries both revision stamps; a row without them is skipped.
inline bool has_stamps(const SyncRow& row) { return row.revision_hlc && row.revision_actor_id; }

// A reference a row's data object holds: the table it points into and the data key of
// the uuid; a required one must be there.
struct Reference {
  Table table;
  std::string_view key;
  bool required = true;
};

// The rows `row` points at through `refs`, in order; empty when the data does not read.
std::vector<std::pair<Table, std::string>> references_in(const SyncRow& row, std::span<const Reference> refs);

// The row's scope tag as hexadecimal text, the public scope when it has none.
std::string scope_text(const SyncRow& row);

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

// Whether a row must wait for the local row `uuid` because a row of the snapshot still has to
// merge it (see MergeContext::pending_keys); if so, `uuid` becomes the awaited key. Never in
// the final pass.
inline bool waits_for(MergeContext& context, std::string_view uuid) {
  if (context.final_pass || !context.pending_keys.contains(uuid)) return false;
  context.awaited_key.assign(uuid);
  return true;
}

// The first row of `sql` (its columns: id, uuid) that another snapshot row may adopt: one
// that `also_free` (id) lets go and that no row of the snapshot still has to merge (see
// MergeContext::pending_keys). When only such pending rows match, none is answered and the
// first of them is awaited (`waits_for`); in the final pass a match is taken as it stands.
template <class AlsoFree, class... Args>
sqlite::Result<std::optional<int64_t>> adoptable_id(MergeContext& context, AlsoFree&& also_free, std::string_view sql,
                                                   const Args&... args) {
  auto stmt = bound(context, sql, args...);
  if (!stmt) return std::unexpected(stmt.error());
  std::optional<int64_t> out;
  std::string awaited;
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const int64_t id = (*stmt)->column_int(0);
    if (!also_free(id)) continue;
    if (std::string uuid = (*stmt)->column_string(1); waits_for(context, uuid)) {
      if (awaited.empty()) awaited = std::move(uuid);
      continue;
    }
    out = id;
    break;
  }
  (*stmt)->reset();
  context.awaited_key = out ? std::string() : std::move(awaited);
  return out;
}
inline bool any_id(int64_t) { return true; }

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

// The id an INSERT ... RETURNING id gave.
template <class... Args>
sqlite::Result<int64_t> insert_returning_id(MergeContext& context, std::string_view sql, const Args&... args) {
  auto id = query_id(context, sql, args...);
  if (!id) return std::unexpected(id.error());
  if (!*id) return std::unexpected(sqlite::Error{1, 1, "the insert returned no id"});
  return **id;
}

// Whether `row`'s revision stamp wins over that of the local row `local_id` of its table.
sqlite::Result<bool> incoming_wins_over_local(MergeContext& context, const SyncRow& row, int64_t local_id);

// An update that has nothing more to say than whether its statement ran.
inline sqlite::Result<ApplyOutcome> updated(const sqlite::Result<void>& written) {
  if (!written) return std::unexpected(written.error());
  return ApplyOutcome::Updated;
}

// An update that is one statement: `sql` with `args` bound in order, then the local row's
// id (its "WHERE id = ?"). It is called within the full expression that makes it.
template <class... Args>
auto update_by(MergeContext& context, std::string_view sql, const Args&... args) {
  return [&context, sql, &args...](int64_t id) { return updated(run(context, sql, args..., id)); };
}

// An insert that is one statement ending in "RETURNING id", `args` bound in order. It is
// called within the full expression that makes it.
template <class... Args>
auto insert_by(MergeContext& context, std::string_view sql, const Args&... args) {
  return [&context, sql, &args...] { return insert_returning_id(context, sql, args...); };
}

// No local row is ever adopted under another key.
inline sqlite::Result<std::optional<int64_t>> no_adoption() { return std::optional<int64_t>(); }

// The last-writer-wins rule shared by the uuid-keyed tables, for a row whose data has been
// read and which carries its stamps:
// - the row's key already maps to local row L: Unchanged unless the incoming stamp wins,
//   else `update(L)` (which may still answer Skipped);
// - otherwise `adopt()` may name a local row that is the same thing under another key: it
//   is mapped and the answer is Unchanged, with no write and no stamp test; when the only
//   match is a row this snapshot still has to merge, the answer is Deferred (`update` may
//   answer Deferred too, for a row it waits for);
// - otherwise `insert()` writes the row and answers its new id, which is mapped: Inserted.
template <class Update, class Adopt, class Insert>
sqlite::Result<ApplyOutcome> merge_by_revision(MergeContext& context, const SyncRow& row, Update&& update,
                                               Adopt&& adopt, Insert&& insert) {
  IdMap& ids = context.map(row.table);
  if (auto known = ids.find(row.key); known != ids.end()) {
    const int64_t local_id = known->second;
    auto wins = incoming_wins_over_local(context, row, local_id);
    if (!wins) return std::unexpected(wins.error());
    if (!*wins) return ApplyOutcome::Unchanged;
    return update(local_id);
  }
  context.awaited_key.clear();
  sqlite::Result<std::optional<int64_t>> adopted = adopt();
  if (!adopted) return std::unexpected(adopted.error());
  if (*adopted) {
    ids.emplace(row.key, **adopted);
    return ApplyOutcome::Unchanged;
  }
  if (!context.awaited_key.empty()) return ApplyOutcome::Deferred;
  sqlite::Result<int64_t> id = insert();
  if (!id) return std::unexpected(id.error());
  ids.emplace(row.key, *id);
  return ApplyOutcome::Inserted;
}

}  // namespace detail
}  // namespace kz::library_sync
