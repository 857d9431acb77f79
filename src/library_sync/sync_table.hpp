// Snapshot merge: the rows of another library database file are brought into the open
// library row by row, one handler per synchronised table, without losing newer local edits.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sqlite/sqlite.hpp"

namespace kz::library_sync {

// The synchronised tables, in merge order: every table comes after the tables its rows
// point at. The value is the table's tag.
enum class Table : uint8_t {
  Installations = 0,
  Libraries = 1,
  StorageEndpoints = 2,
  Folders = 3,
  Contents = 4,
  Assets = 5,
  AssetResources = 6,
  Locations = 7,
  Tags = 8,
  TagNames = 9,
  AssetTags = 10,
  Collections = 11,
  CollectionItems = 12,
};
inline constexpr size_t kTableCount = 13;

std::string_view table_name(Table table);
inline size_t table_index(Table table) { return static_cast<size_t>(table); }

// One snapshot row as a handler hands it to the engine. `data` is a JSON object text
// holding the table's other columns under their column names.
struct SyncRow {
  std::string key;
  std::optional<std::string> revision_hlc;
  std::optional<std::string> revision_actor_id;
  std::optional<std::string> deleted_hlc;
  std::optional<std::string> scope_tag;  // lower-case hexadecimal of the 16-byte tag
  std::string data;
  Table table = Table::Installations;
};

// `Deferred` never leaves the engine: the row's natural key matched a local row that a row of
// this snapshot still has to merge (named in MergeContext::awaited_key), so the engine applies
// it again once that row is merged, or at the end of its table (and counts it then).
// `Refused`: the row names a place this library cannot hold (the system's own folders, another
// user's home); it is left out like a skipped row and counted apart for the report.
enum class ApplyOutcome : uint8_t { Inserted = 0, Updated = 1, Unchanged = 2, Skipped = 3, Deferred = 4, Refused = 5 };

using IdMap = std::unordered_map<std::string, int64_t>;

struct TableCounters {
  uint64_t inserted = 0;
  uint64_t updated = 0;
  uint64_t skipped = 0;
};

// The state of one merge, passed to every apply_row. Every statement runs on `tx`, the
// connection that holds the merge transaction.
class MergeContext {
 public:
  explicit MergeContext(sqlite::Connection& tx);
  ~MergeContext();
  MergeContext(const MergeContext&) = delete;
  MergeContext& operator=(const MergeContext&) = delete;

  std::vector<std::pair<int64_t, std::string>> pending_folder_parents;    // folder id, parent uuid
  std::vector<std::pair<int64_t, std::string>> pending_resource_parents;  // resource id, parent uuid
  std::vector<std::pair<int64_t, std::string>> pending_asset_masters;     // asset id, resource uuid
  std::vector<std::pair<int64_t, int64_t>> primary_flags;                 // asset id, resource id

  sqlite::Connection& tx;

  // Content key ("<scope tag hex>:<hash>") to local id, and uuid to local id for the other
  // tables that have a map (installations and libraries have none).
  IdMap content_keys;
  std::array<IdMap, kTableCount> uuid_maps;
  IdMap& map(Table table) { return table == Table::Contents ? content_keys : uuid_maps[table_index(table)]; }

  // (scope tag hex, normalised canonical name) to local tag id; only the tags handler uses it.
  std::unordered_map<std::string, int64_t> canonical_tags;

  // The local locations that rows of this snapshot were merged into (matched by uuid, adopted
  // or inserted). The snapshot holds each of them as a row of its own, so another snapshot
  // location on the same file (two items sharing one file) never adopts one of them.
  std::unordered_set<int64_t> merged_locations;

  // The local tags that rows of this snapshot were merged into, each with the canonical key
  // ("<scope tag hex>:<name>") the snapshot gives its row, empty when that row is a tombstone
  // or has no canonical name. The snapshot names the tag itself: another snapshot tag adopts it
  // by its local name only when the snapshot gives both the same name (a tag renamed there
  // while another took its old name stays apart from that one).
  std::unordered_map<int64_t, std::string> merged_tags;

  // The keys of the snapshot's rows of the table being merged that are not merged yet. A local
  // row the snapshot holds under its own key is that snapshot row's to change (to move, rename
  // or remove), so another snapshot row that matches it by a natural key, or that would take
  // its place, waits until it is merged (`Deferred`), whichever of the two comes first: a file
  // removed there and imported again is then a new copy here too, a tag removed and made again
  // a new tag, and a folder renamed into the place another one left takes it. The views point
  // into the table's key list, which the engine keeps while it merges the table.
  std::unordered_set<std::string_view> pending_keys;
  // Set while the rows still waiting at the end of a table are applied (a match is taken as it
  // stands then, and nothing waits any more).
  bool final_pass = false;
  // The key of the pending row a row answered `Deferred` for; empty otherwise.
  std::string awaited_key;

  std::unordered_set<std::string> known_installations;
  // The folders (by snapshot key) refused for their place: their copies are refused with them.
  std::unordered_set<std::string> refused_folders;
  // Rows refused for the place they name, all tables together.
  uint64_t refused_places = 0;
  std::array<std::optional<TableCounters>, kTableCount> counters;

  // A prepared statement of `tx`, made once per merge and reset for every use.
  sqlite::Result<sqlite::Statement*> statement(std::string_view sql);

 private:
  std::unordered_map<std::string, sqlite::Statement> statements_;
};

// One stateless handler per table.
class SyncTable {
 public:
  virtual ~SyncTable() = default;
  virtual Table table() const = 0;
  // The snapshot rows whose keys are in `keys` (at most 500 at a time).
  virtual sqlite::Result<std::vector<SyncRow>> load_rows(sqlite::Connection& snapshot,
                                                         std::span<const std::string> keys) const = 0;
  // The key of every row of the table in the snapshot.
  virtual sqlite::Result<std::vector<std::string>> list_keys(sqlite::Connection& snapshot) const = 0;
  // The rows `row` points at; nothing in the merge calls this, it documents the graph.
  virtual std::vector<std::pair<Table, std::string>> references(const SyncRow& row) const;
  // Applies one row inside the merge transaction.
  virtual sqlite::Result<ApplyOutcome> apply_row(MergeContext& context, const SyncRow& row) const = 0;
};

// The handler of `table`.
const SyncTable* sync_table_for(Table table);

struct MergeTableReport {
  std::string table;
  uint64_t inserted = 0;
  uint64_t updated = 0;
};

struct MergeReport {
  std::vector<MergeTableReport> tables;
  int64_t media_without_local_files = 0;
  uint64_t repaired_primaries = 0;
  uint64_t repaired_posters = 0;
  // Rows left out because they name places this library cannot hold.
  uint64_t refused_places = 0;
};

// "2 rows name places this library cannot hold" ("1 row names a place ..."); empty for none.
std::string refused_places_text(uint64_t count);

// {"tables":[{"table","inserted","updated"}],"mediaWithoutLocalFiles","repairedPrimaries","repairedPosters"} and,
// when rows were refused for their places, "refusedPlaces" (their count) and "refusedPlacesNote"
// (`refused_places_text`).
std::string merge_report_json(const MergeReport& report);

struct MergeError {
  enum class Kind {
    Database,  // a statement of the engine itself failed
    Read,      // "Import failed while reading <table>: ..."
    Apply,     // "Import failed while merging <table>: ..."
  };
  Kind kind = Kind::Database;
  std::string message;
  sqlite::Error database;  // set for Kind::Database
};

// Merges `snapshot` into the library whose open transaction runs on `tx`. The caller
// commits on success and rolls back on error.
std::expected<MergeReport, MergeError> merge_library_snapshot(sqlite::Connection& snapshot, sqlite::Connection& tx);

// True exactly when `incoming` sorts after `local` byte by byte; a tie keeps the local row.
bool incoming_revision_wins(std::string_view incoming, std::string_view local);

// Whether `table` has `column` (false for a table that does not exist).
sqlite::Result<bool> column_exists(sqlite::Connection& conn, std::string_view table, std::string_view column);

// "(?, ?, ?)" for n = 3.
std::string placeholder_list(size_t n);

}  // namespace kz::library_sync
