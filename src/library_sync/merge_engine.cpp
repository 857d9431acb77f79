/*
 * Merges one library's snapshot into another, inside a transaction that the caller opens and
 * commits. merge_library_snapshot loads the local id maps, passes the tables one after another to
 * merge_table, and then repairs links, restores the singleton rules and builds the report. The
 * table handlers decide what becomes of a row; the code here batches, orders, retries and counts.
 * One MergeContext carries the maps, cached statements, counters and postponed links through all
 * steps, so their order matters. The first error ends the merge, and undoing the rows already
 * written is left to the caller's transaction.
 */
#include <algorithm>
#include <deque>
#include <set>
#include <unordered_map>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "library_sync/handlers.hpp"
#include "library_sync/sync_table.hpp"
#include "media_lib/singleton_repairs.hpp"
#include "media_lib/sync/revision.hpp"
#include "observability/log.hpp"

namespace kz::library_sync {
namespace {

constexpr const char* kLogTarget = "library_sync";
constexpr size_t kBatch = 500;

// Indexed by table_index, so the order must be that of the Table enum, which is also the order of
// merging. The names are put into SQL as well as into messages and the report, so they must be the
// real table names.
constexpr std::array<std::string_view, kTableCount> kTableNames = {
    "installations", "libraries",       "storage_endpoints", "folders",   "contents",
    "assets",        "asset_resources", "locations",         "tags",      "tag_names",
    "asset_tags",    "collections",     "collection_items"};

// The message is copied before the error is moved into `database`; the other way round it would be
// read from a moved-from object.
MergeError database_error(sqlite::Error e) {
  MergeError out;
  out.kind = MergeError::Kind::Database;
  out.message = e.message;
  out.database = std::move(e);
  return out;
}

// Read errors concern the snapshot, apply errors the rows being written. Both carry only text and
// leave the database error empty.
MergeError read_error(Table table, std::string_view text) {
  return MergeError{MergeError::Kind::Read, fmt::format("Import failed while reading {}: {}", table_name(table), text),
                    {}};
}

MergeError apply_error(Table table, std::string_view text) {
  return MergeError{MergeError::Kind::Apply, fmt::format("Import failed while merging {}: {}", table_name(table), text),
                    {}};
}

// The query must give the key as column 0 and the local id as column 1. If a key occurs twice,
// emplace keeps the first id.
sqlite::Result<void> load_map(sqlite::Connection& tx, std::string_view sql, IdMap& out) {
  auto stmt = tx.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    out.emplace(stmt->column_string(0), stmt->column_int(1));
  }
}

// Applies one row and counts its outcome: false when it waits for another row of its table
// (the awaited key is in the context), which never happens in the final pass.
std::expected<bool, MergeError> apply_and_count(MergeContext& context, const SyncRow& row) {
  const SyncTable* row_handler = sync_table_for(row.table);
  if (!row_handler) return std::unexpected(apply_error(row.table, "no rules for this table"));
  // Cleared for each row, so that a key left by an earlier one cannot pass for the row this one
  // waits for.
  context.awaited_key.clear();
  auto outcome = row_handler->apply_row(context, row);
  if (!outcome) return std::unexpected(apply_error(row.table, outcome.error().message));
  if (*outcome == ApplyOutcome::Deferred) {
    // A wait that names no key could never be woken, and after the final pass nothing is applied
    // again. Either way the row would be lost silently, so the merge fails instead.
    if (context.final_pass || context.awaited_key.empty()) {
      return std::unexpected(apply_error(row.table, "a row waited for no row to merge"));
    }
    return false;
  }
  // The row is settled whatever its outcome, skipped and refused included, so later rows of the
  // table have no reason to wait for it.
  context.pending_keys.erase(row.key);
  auto& counters = context.counters[table_index(row.table)];
  // Created on the first settled row, so a table whose rows were all unchanged still appears in
  // the report with 0 and 0, while one without rows does not appear. The count goes to the row's
  // own table, which need not be the table of the handler that loaded it.
  if (!counters) counters.emplace();
  switch (*outcome) {
    case ApplyOutcome::Inserted: ++counters->inserted; break;
    case ApplyOutcome::Updated: ++counters->updated; break;
    case ApplyOutcome::Unchanged: break;
    // Cannot be reached, since a deferred row has already returned above; it is listed to cover
    // the whole enum.
    case ApplyOutcome::Deferred: break;
    case ApplyOutcome::Skipped:
      ++counters->skipped;
      KZ_WARN(kLogTarget, "[library-sync] skipped {} {}: a required reference did not resolve", table_name(row.table),
              row.key);
      break;
    case ApplyOutcome::Refused:
      // Counted twice on purpose of the report: as skipped for its table, and in the total that
      // becomes refusedPlaces.
      ++counters->skipped;
      ++context.refused_places;
      break;
  }
  return true;
}

// A row that waits for another row of its table, with its place in the table's order.
struct WaitingRow {
  // Counts through the whole table, not the batch, so that the rows left over can be put back in
  // the order they came.
  size_t arrival = 0;
  SyncRow row;
};

// Lists all keys first, then loads and applies the rows batch by batch. Rows that have to wait are
// kept across batches, since the row they need may come in a later one.
std::expected<void, MergeError> merge_table(sqlite::Connection& snapshot, MergeContext& context,
                                            const SyncTable& handler) {
  const Table table = handler.table();
  auto keys = handler.list_keys(snapshot);
  if (!keys) return std::unexpected(read_error(table, keys.error().message));
  context.pending_keys = std::unordered_set<std::string_view>(keys->begin(), keys->end());
  context.final_pass = false;
  // The pending keys view `keys`: they go with it, however the table ends.
  struct Done {
    MergeContext& context;
    ~Done() {
      context.pending_keys.clear();
      context.final_pass = false;
      context.awaited_key.clear();
    }
  } done{context};

  // Rows whose natural key matched a local row another row of the table still had to merge, or
  // whose place such a row still held, by the key of that row: each is applied again as soon
  // as that row is merged, so a chain of them resolves in one pass whatever their order. A row
  // that would wait a second time, and the rows of a cycle, wait to the end of the table
  // (`left`) and are then applied in the order they came, as matches stand.
  std::unordered_map<std::string, std::vector<WaitingRow>> waiting;
  std::vector<WaitingRow> left;
  auto wake = [&](const std::string& key, std::deque<WaitingRow>& ready) {
    auto woken = waiting.find(key);
    if (woken == waiting.end()) return;
    for (WaitingRow& w : woken->second) ready.push_back(std::move(w));
    waiting.erase(woken);
  };
  // Applies `row`, the `arrival`-th of the table, then every row that waited for a row merged
  // here.
  auto merge_row = [&](const SyncRow& row, size_t arrival) -> std::expected<void, MergeError> {
    auto applied = apply_and_count(context, row);
    if (!applied) return std::unexpected(applied.error());
    if (!*applied) {
      // The row is copied because the batch it belongs to is gone by the time it is woken.
      waiting[context.awaited_key].push_back({arrival, row});
      return {};
    }
    std::deque<WaitingRow> ready;
    wake(row.key, ready);
    // A queue instead of recursion, so a long chain cannot exhaust the stack. If C waits for B and
    // B for A, and they arrive as C, B, A, then merging A wakes B, and merging B wakes C.
    while (!ready.empty()) {
      WaitingRow next = std::move(ready.front());
      ready.pop_front();
      auto again = apply_and_count(context, next.row);
      if (!again) return std::unexpected(again.error());
      if (!*again) {
        // Rows that wait for this one are not woken; they stay in `waiting` and join `left` after
        // the last batch.
        left.push_back(std::move(next));
        continue;
      }
      wake(next.row.key, ready);
    }
    return {};
  };

  size_t arrivals = 0;
  std::set<std::pair<Table, std::string_view>> seen;
  for (size_t start = 0; start < keys->size(); start += kBatch) {
    const size_t count = std::min(kBatch, keys->size() - start);
    auto rows = handler.load_rows(snapshot, std::span<const std::string>(keys->data() + start, count));
    if (!rows) return std::unexpected(read_error(table, rows.error().message));
    // A handler may return rows of more than one table. Sorting by table index applies them in
    // merge order, and the stable sort keeps the order within each table.
    std::stable_sort(rows->begin(), rows->end(),
                     [](const SyncRow& a, const SyncRow& b) { return table_index(a.table) < table_index(b.table); });
    // `seen` holds views into the keys of the current batch, so it must be emptied before the next
    // batch inserts its first key. A repeated row is therefore noticed only within one batch,
    // where the first one counts.
    seen.clear();
    for (const SyncRow& row : *rows) {
      if (!seen.emplace(row.table, row.key).second) continue;
      // Done before the row is applied, so the revisions of rows that lose or are skipped are
      // observed too.
      if (row.revision_hlc) media_lib::observe_revision_hlc(*row.revision_hlc);
      // A row may name an installation that is not known here. The placeholder gets an
      // updated_at_ms of 0, so the real row wins when a later merge brings it: 0 is less than any
      // positive time. The set spares the insert for each further row by the same actor.
      if (row.revision_actor_id && !context.known_installations.contains(*row.revision_actor_id)) {
        auto stmt = context.statement(
            "INSERT INTO installations (id, label, created_at_ms, updated_at_ms) SELECT ?, '', 0, 0 WHERE NOT EXISTS "
            "(SELECT 1 FROM installations WHERE id = ?)");
        if (!stmt) return std::unexpected(database_error(stmt.error()));
        if (auto r = (*stmt)->bind_all(*row.revision_actor_id, *row.revision_actor_id); !r) {
          return std::unexpected(database_error(r.error()));
        }
        if (auto r = (*stmt)->run(); !r) return std::unexpected(database_error(r.error()));
        context.known_installations.insert(*row.revision_actor_id);
      }
      if (auto r = merge_row(row, arrivals++); !r) return r;
    }
  }
  // What still waits is either part of a cycle or stuck behind a row that is already in `left`.
  for (auto& [key, rows] : waiting) {
    for (WaitingRow& w : rows) left.push_back(std::move(w));
  }
  waiting.clear();
  // The map is walked in no particular order, so without this sort the result could differ between
  // two merges of the same snapshot.
  std::ranges::sort(left, {}, &WaitingRow::arrival);
  context.final_pass = true;
  for (const WaitingRow& w : left) {
    // The returned flag needs no check: in the final pass a row that would wait is an error, so
    // success means it was settled.
    auto applied = apply_and_count(context, w.row);
    if (!applied) return std::unexpected(applied.error());
  }
  return {};
}

// Sets the links that were queued by uuid while rows were applied. It runs after all tables,
// because a child may come before its parent, and an asset before its resources.
sqlite::Result<void> repair_links(MergeContext& context) {
  auto set_parent = [&](std::string_view sql, const std::vector<std::pair<int64_t, std::string>>& pending,
                        const IdMap& map) -> sqlite::Result<void> {
    for (const auto& [id, parent_uuid] : pending) {
      auto found = map.find(parent_uuid);
      // A uuid that still has no local row is passed over, and the parent column keeps what it
      // holds.
      if (found == map.end()) continue;
      auto stmt = context.statement(sql);
      if (!stmt) return std::unexpected(stmt.error());
      if (auto r = (*stmt)->bind_all(found->second, id); !r) return r;
      if (auto r = (*stmt)->run(); !r) return r;
    }
    return {};
  };
  if (auto r = set_parent("UPDATE folders SET parent_id = ? WHERE id = ?", context.pending_folder_parents,
                          context.map(Table::Folders));
      !r) {
    return r;
  }
  if (auto r = set_parent("UPDATE asset_resources SET parent_resource_id = ? WHERE id = ?",
                          context.pending_resource_parents, context.map(Table::AssetResources));
      !r) {
    return r;
  }
  std::vector<std::pair<int64_t, int64_t>> masters;
  const IdMap& resources = context.map(Table::AssetResources);
  for (const auto& [asset_id, resource_uuid] : context.pending_asset_masters) {
    if (auto found = resources.find(resource_uuid); found != resources.end()) masters.emplace_back(asset_id, found->second);
  }
  // The flagged primaries go last, so they win where both lists name an asset: 7 to 20 from the
  // uuids and 7 to 21 from the flags leave 21.
  masters.insert(masters.end(), context.primary_flags.begin(), context.primary_flags.end());
  for (const auto& [asset_id, resource_id] : masters) {
    auto stmt = context.statement("UPDATE assets SET master_resource_id = ? WHERE id = ?");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto r = (*stmt)->bind_all(resource_id, asset_id); !r) return r;
    if (auto r = (*stmt)->run(); !r) return r;
  }
  return {};
}

}  // namespace

std::string_view table_name(Table table) { return kTableNames[table_index(table)]; }

MergeContext::MergeContext(sqlite::Connection& connection) : tx(connection) {}
MergeContext::~MergeContext() = default;

// Prepares each SQL text once and returns the same statement from then on. Asking for a text again
// resets it, so a caller must be done with its rows before the same text is requested a second
// time.
sqlite::Result<sqlite::Statement*> MergeContext::statement(std::string_view sql) {
  auto it = statements_.find(std::string(sql));
  if (it == statements_.end()) {
    auto stmt = tx.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    it = statements_.emplace(std::string(sql), std::move(*stmt)).first;
  } else {
    it->second.reset();
    // A reset alone keeps the bound values, and a parameter left unbound would then reuse that of
    // the previous row instead of being NULL.
    it->second.clear_bindings();
  }
  return &it->second;
}

std::vector<std::pair<Table, std::string>> SyncTable::references(const SyncRow&) const { return {}; }

// A plain text comparison, so it orders revisions correctly only if their text sorts the way they
// do: as text, "9" beats "10". Equal stamps keep the local row.
bool incoming_revision_wins(std::string_view incoming, std::string_view local) { return incoming > local; }

// COUNT(*) always gives one row, and its count is 0 both for a missing column and for a missing
// table, so neither is an error.
sqlite::Result<bool> column_exists(sqlite::Connection& conn, std::string_view table, std::string_view column) {
  auto stmt = conn.prepare("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind_all(table, column); !r) return std::unexpected(r.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  return *row && stmt->column_int(0) > 0;
}

// For n = 3 the result is "(?, ?, ?)"; for 0 it is "()".
std::string placeholder_list(size_t n) {
  std::string out = "(";
  for (size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  out += ")";
  return out;
}

std::string refused_places_text(uint64_t count) {
  if (count == 0) return {};
  if (count == 1) return "1 row names a place this library cannot hold";
  return fmt::format("{} rows name places this library cannot hold", count);
}

std::string merge_report_json(const MergeReport& report) {
  nlohmann::ordered_json tables = nlohmann::ordered_json::array();
  for (const auto& t : report.tables) {
    // A list whose elements are all pairs starting with a string becomes a JSON object, not an
    // array. Only inserted and updated rows are written per table; of the skipped ones, just the
    // refused places show, further down.
    tables.push_back({{"table", t.table}, {"inserted", t.inserted}, {"updated", t.updated}});
  }
  nlohmann::ordered_json out = {{"tables", std::move(tables)},
                                {"mediaWithoutLocalFiles", report.media_without_local_files},
                                {"repairedPrimaries", report.repaired_primaries},
                                {"repairedPosters", report.repaired_posters}};
  // Said only when rows were refused: every other answer keeps its shape.
  if (report.refused_places > 0) {
    out["refusedPlaces"] = report.refused_places;
    out["refusedPlacesNote"] = refused_places_text(report.refused_places);
  }
  return out.dump();
}

std::expected<MergeReport, MergeError> merge_library_snapshot(sqlite::Connection& snapshot, sqlite::Connection& tx) {
  // Maps, counters and prepared statements last for this one call, so nothing from an earlier
  // merge can be out of date here.
  MergeContext context(tx);

  // 1. The local id maps, read once and in full.
  if (auto r = load_map(tx, "SELECT lower(hex(scope_tag)) || ':' || hash, id FROM contents", context.content_keys);
      !r) {
    return std::unexpected(database_error(r.error()));
  }
  // Starts after installations and libraries, which are keyed by their text id and need no map.
  // Contents are left out because their key is made of two columns; that map was loaded above.
  for (size_t i = table_index(Table::StorageEndpoints); i < kTableCount; ++i) {
    const Table table = static_cast<Table>(i);
    if (table == Table::Contents) continue;
    if (auto r = load_map(tx, fmt::format("SELECT uuid, id FROM {}", table_name(table)), context.map(table)); !r) {
      return std::unexpected(database_error(r.error()));
    }
  }

  // 2. The installations every written row may name.
  {
    auto stmt = tx.prepare("SELECT id FROM installations");
    if (!stmt) return std::unexpected(database_error(stmt.error()));
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(database_error(row.error()));
      if (!*row) break;
      context.known_installations.insert(stmt->column_string(0));
    }
  }

  // 3. Every table in order.
  for (size_t i = 0; i < kTableCount; ++i) {
    // The cast relies on the enum values running from 0 to kTableCount - 1 without gaps.
    const Table table = static_cast<Table>(i);
    const SyncTable* handler = sync_table_for(table);
    if (!handler) return std::unexpected(apply_error(table, "no rules for this table"));
    if (auto r = merge_table(snapshot, context, *handler); !r) return std::unexpected(r.error());
  }

  // 4-6. Links that could only be resolved once whole tables were merged.
  if (auto r = repair_links(context); !r) return std::unexpected(database_error(r.error()));

  MergeReport report;
  // 7. The singleton invariants.
  for (const auto& repair : media_lib::singleton_repairs()) {
    if (auto r = tx.exec(repair.sql); !r) return std::unexpected(database_error(r.error()));
    // Read straight after the repair, since the next write on the connection replaces the number.
    // Repairs whose name has neither prefix are run but not counted.
    const auto changed = static_cast<uint64_t>(tx.changes());
    if (repair.name.starts_with("primary")) report.repaired_primaries += changed;
    if (repair.name.starts_with("poster")) report.repaired_posters += changed;
  }

  // 8. Live media none of whose live files this installation has seen online.
  auto without_files = tx.query_int(
      "SELECT COUNT(*) FROM assets a WHERE a.deleted_hlc IS NULL AND a.trashed_at_ms IS NULL AND EXISTS (SELECT 1 "
      "FROM asset_resources r JOIN locations l ON l.resource_id = r.id AND l.deleted_hlc IS NULL WHERE r.asset_id = "
      "a.id AND r.deleted_hlc IS NULL) AND NOT EXISTS (SELECT 1 FROM asset_resources r JOIN locations l ON "
      "l.resource_id = r.id AND l.deleted_hlc IS NULL JOIN location_observations o ON o.location_id = l.id AND "
      "o.installation_id = " +
      media_lib::local_installation_id_sql() + " AND o.availability = 'online' WHERE r.asset_id = a.id AND r.deleted_hlc IS NULL)");
  // The number leaves out assets that have no live file at all. An asset with two live files, one
  // of them seen online by this installation, does not count; one whose files have no observation
  // here does.
  if (!without_files) return std::unexpected(database_error(without_files.error()));
  report.media_without_local_files = without_files->value_or(0);

  report.refused_places = context.refused_places;
  // 9. The report, in table order.
  for (size_t i = 0; i < kTableCount; ++i) {
    // Tables for which no row was settled have no counters and so no entry in the report.
    if (const auto& c = context.counters[i]) {
      report.tables.push_back({std::string(kTableNames[i]), c->inserted, c->updated});
    }
  }
  return report;
}

}  // namespace kz::library_sync
