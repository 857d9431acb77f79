// Contents (added and filled, never overwritten) and assets (last writer wins).
#include <algorithm>

#include "library_sync/handler_support.hpp"
#include "library_sync/handlers.hpp"

namespace kz::library_sync {
namespace {

using detail::column_json;
using detail::ojson;

// load_rows fills these names by position from the columns after scope_tag, so this order and its
// SELECT must change together.
constexpr std::string_view kContentKeys[] = {"hash", "byte_size",   "mime_type",     "file_type",     "captured_at_ms",
                                             "data", "probe_state", "probe_version", "created_at_ms", "updated_at_ms"};
// These two fields hold keys of rows in other tables. detached_from_uuid is a uuid as well, but it
// is stored as plain text and not looked up, so it is not listed.
constexpr detail::Reference kAssetRefs[] = {{Table::AssetResources, "master_resource_uuid", false},
                                            {Table::Libraries, "library_id", false}};
// Same order as the columns after the scope tag in the SELECT that AssetsTable::select builds,
// whichever of the optional columns the snapshot has.
constexpr std::string_view kAssetKeys[] = {"title",         "rating",         "visibility",   "captured_at_ms",
                                           "imported_at_ms", "trashed_at_ms", "master_resource_uuid",
                                           "library_id",     "detached_from_uuid", "description",
                                           "created_at_ms",  "updated_at_ms"};

// Keyed by "<scope tag hex>:<hash>", so its rows are loaded by pairs of columns.
class ContentsTable final : public detail::ShapedTable {
 public:
  // The row SELECT is left empty because load_rows below builds its own; only the key listing is
  // handed to the base.
  ContentsTable()
      : ShapedTable({Table::Contents, false, true, kContentKeys}, {},
                    "SELECT lower(hex(scope_tag)) || ':' || hash FROM contents ORDER BY id") {}

  // Splits each key into scope and hash and fetches the matching rows in chunks. A key that
  // matches nothing simply adds no row, and the rows come back in whatever order SQLite yields
  // them, not in the order of the keys.
  sqlite::Result<std::vector<SyncRow>> load_rows(sqlite::Connection& snapshot,
                                                 std::span<const std::string> keys) const override {
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    for (const auto& key : keys) {
      // The scope part is hex and cannot contain a colon, so the first one is the separator:
      // "ab12:ffee" gives "ab12" and "ffee". The pairs are views into the strings of `keys` and
      // are valid only as long as those are.
      const size_t colon = key.find(':');
      if (colon == std::string::npos) continue;
      pairs.emplace_back(std::string_view(key).substr(0, colon), std::string_view(key).substr(colon + 1));
    }
    std::vector<SyncRow> out;
    // Each pair binds two parameters, so a full chunk binds 500. The batches of up to 500 keys
    // that merge_table passes need at most two statements.
    constexpr size_t kChunk = 250;
    for (size_t start = 0; start < pairs.size(); start += kChunk) {
      const size_t count = std::min(kChunk, pairs.size() - start);
      std::string sql =
          "SELECT lower(hex(scope_tag)) AS scope_tag, hash, byte_size, mime_type, file_type, captured_at_ms, data, "
          "probe_state, probe_version, created_at_ms, updated_at_ms FROM contents WHERE (scope_tag, hash) IN (VALUES ";
      // The loop condition keeps count at one or more, so the VALUES list is never empty. The
      // scope is turned back into bytes because scope_tag is compared as a blob.
      for (size_t i = 0; i < count; ++i) sql += i ? ", (unhex(?), ?)" : "(unhex(?), ?)";
      sql += ")";
      auto stmt = snapshot.prepare(sql);
      if (!stmt) return std::unexpected(stmt.error());
      for (size_t i = 0; i < count; ++i) {
        const auto& [scope, hash] = pairs[start + i];
        // SQLite numbers parameters from 1 and each pair takes two: the pair at i = 2 binds 5 and
        // 6.
        if (auto r = stmt->bind(static_cast<int>(2 * i + 1), scope); !r) return std::unexpected(r.error());
        if (auto r = stmt->bind(static_cast<int>(2 * i + 2), hash); !r) return std::unexpected(r.error());
      }
      for (;;) {
        auto step = stmt->step();
        if (!step) return std::unexpected(step.error());
        if (!*step) break;
        const auto& s = *stmt;
        ojson data;
        // Column 0 is the scope tag, which goes into the row and not into its data, so the named
        // fields start at 1. The hash in column 1 is used twice, as a field and as part of the
        // key.
        int col = 1;
        for (std::string_view name : kContentKeys) data[std::string(name)] = column_json(s, col++);
        SyncRow row;
        row.scope_tag = s.column_string(0);
        // Must spell the key exactly as the listing and the local id map do, with lower-case hex;
        // otherwise the lookup in apply_data would miss a content that is already there.
        row.key = *row.scope_tag + ":" + s.column_string(1);
        row.data = data.dump();
        row.table = Table::Contents;
        out.push_back(std::move(row));
      }
    }
    return out;
  }

 private:
  // A content that is already here only has its gaps filled, so there is no comparison of times or
  // revisions: the order in which snapshots are merged decides which value fills a gap first.
  sqlite::Result<ApplyOutcome> apply_data(MergeContext& context, const SyncRow& row, DataReader& r) const override {
    const std::string hash = r.text("hash");
    const auto byte_size = r.optional_integer("byte_size");
    const auto mime_type = r.optional_integer("mime_type");
    const auto file_type = r.optional_integer("file_type");
    const auto captured_at = r.optional_integer("captured_at_ms");
    const auto facts = r.optional_text("data");
    const std::string probe_state = r.text("probe_state");
    const int64_t probe_version = r.integer("probe_version");
    const auto times = read_times(row, r);
    if (!times) return ApplyOutcome::Skipped;
    IdMap& contents = context.map(Table::Contents);
    if (auto known = contents.find(row.key); known != contents.end()) {
      // COALESCE keeps a local value and takes the incoming one only where the local is NULL. With
      // a local byte_size of NULL and mime_type of 3, an incoming 900 and 5 leave 900 and 3. The
      // WHERE clause lets the update match only if at least one gap can be filled, which is why
      // the five values are bound again after the id. probe_state, probe_version and updated_at_ms
      // keep their local values.
      auto w = detail::run(
          context,
          "UPDATE contents SET byte_size = COALESCE(byte_size, ?), mime_type = COALESCE(mime_type, ?), file_type = "
          "COALESCE(file_type, ?), captured_at_ms = COALESCE(captured_at_ms, ?), data = COALESCE(data, ?) WHERE id = ? "
          "AND ((byte_size IS NULL AND ? IS NOT NULL) OR (mime_type IS NULL AND ? IS NOT NULL) OR (file_type IS NULL "
          "AND ? IS NOT NULL) OR (captured_at_ms IS NULL AND ? IS NOT NULL) OR (data IS NULL AND ? IS NOT NULL))",
          byte_size, mime_type, file_type, captured_at, facts, known->second, byte_size, mime_type, file_type,
          captured_at, facts);
      if (!w) return std::unexpected(w.error());
      // changes() reports on the most recent write of the connection, so no other statement may
      // run between the update and this line. Zero means that there was no gap to fill.
      return context.tx.changes() > 0 ? ApplyOutcome::Updated : ApplyOutcome::Unchanged;
    }
    // thumb_rel is not among the fields a snapshot row carries, so a new content starts without
    // one.
    auto id = detail::insert_returning_id(context,
                                          "INSERT INTO contents (scope_tag, hash, byte_size, mime_type, file_type, "
                                          "captured_at_ms, thumb_rel, data, probe_state, probe_version, created_at_ms, "
                                          "updated_at_ms) VALUES (unhex(?), ?, ?, ?, ?, ?, NULL, ?, ?, ?, ?, ?) "
                                          "RETURNING id",
                                          detail::scope_text(row), hash, byte_size, mime_type, file_type, captured_at,
                                          facts, probe_state, probe_version, times->created, times->updated);
    if (!id) return std::unexpected(id.error());
    // Without this entry a later row that names the content by its key could not find the new id
    // in the map.
    contents.emplace(row.key, *id);
    return ApplyOutcome::Inserted;
  }
};

// Merged by revision. The master resource cannot be linked while a row is applied, because
// asset_resources come after assets in the table order; its uuid is queued in the context and
// repair_links sets the id later.
class AssetsTable final : public detail::ShapedTable {
 public:
  AssetsTable() : ShapedTable({Table::Assets, true, true, kAssetKeys, kAssetRefs}) {}

 private:
  // Builds the SELECT to suit the snapshot, which may lack any of four columns. Each missing one
  // is replaced by a constant in the same position, so the number and order of the result columns
  // do not change.
  sqlite::Result<Select> select(sqlite::Connection& snapshot) const override {
    auto probe = [&](const char* column) { return column_exists(snapshot, "assets", column); };
    auto master = probe("master_resource_id");
    if (!master) return std::unexpected(master.error());
    auto library = probe("library_id");
    if (!library) return std::unexpected(library.error());
    auto detached = probe("detached_from_uuid");
    if (!detached) return std::unexpected(detached.error());
    auto description = probe("description");
    if (!description) return std::unexpected(description.error());
    // NULL for a missing detached_from_uuid or description makes the update below keep the local
    // value, while a missing library_id puts the asset in 'default'. The LEFT JOIN keeps assets
    // that have no master resource, and the alias m exists only when the join is there. The text
    // ends at IN, ready for the key list.
    const std::string sql =
        std::string(
            "SELECT a.uuid, a.revision_hlc, a.revision_actor_id, a.deleted_hlc, lower(hex(a.scope_tag)), a.title, "
            "a.rating, a.visibility, a.captured_at_ms, a.imported_at_ms, a.trashed_at_ms, ") +
        (*master ? "m.uuid" : "NULL") + ", " + (*library ? "a.library_id" : "'default'") + ", " +
        (*detached ? "a.detached_from_uuid" : "NULL") + ", " + (*description ? "a.description" : "NULL") +
        ", a.created_at_ms, a.updated_at_ms FROM assets a " +
        (*master ? "LEFT JOIN asset_resources m ON m.id = a.master_resource_id " : "") + "WHERE a.uuid IN ";
    return Select{sql};
  }

  sqlite::Result<ApplyOutcome> apply_data(MergeContext& context, const SyncRow& row, DataReader& r) const override {
    const auto title = r.optional_text("title");
    const int64_t rating = r.integer("rating");
    const std::string visibility = r.text("visibility");
    const auto captured_at = r.optional_integer("captured_at_ms");
    const int64_t imported_at = r.integer("imported_at_ms");
    const auto trashed_at = r.optional_integer("trashed_at_ms");
    const auto master_uuid = r.optional_text("master_resource_uuid");
    const auto library = r.optional_text("library_id");
    const auto detached_from = r.optional_text("detached_from_uuid");
    const auto description = r.optional_text("description");
    const auto times = read_times(row, r);
    if (!times) return ApplyOutcome::Skipped;
    const std::string scope_tag = detail::scope_text(row);
    // An asset without a master uuid queues nothing, so the merge does not clear a master that is
    // set locally.
    auto remember_master = [&](int64_t id) {
      if (master_uuid) context.pending_asset_masters.emplace_back(id, *master_uuid);
    };

    // Both callbacks write the same fields; merge_by_revision picks the one to run, and each
    // queues the master link under the local id it wrote.
    return detail::merge_by_revision(
        context, row,
        [&](int64_t id) {
          // A NULL library_id or detached_from_uuid keeps the local value, whereas title and the
          // times are overwritten even by NULL. The description has three cases, hence its two
          // parameters: with 'sea' stored, NULL keeps 'sea', the empty text stores NULL, and 'sky'
          // replaces it.
          auto w = detail::run(context,
                               "UPDATE assets SET scope_tag = unhex(?), title = ?, rating = ?, visibility = ?, "
                               "captured_at_ms = ?, imported_at_ms = ?, trashed_at_ms = ?, library_id = COALESCE(?, "
                               "library_id), detached_from_uuid = COALESCE(?, detached_from_uuid), description = CASE "
                               "WHEN ? IS NULL THEN description ELSE NULLIF(?, '') END, revision_hlc = ?, "
                               "revision_actor_id = ?, deleted_hlc = ?, updated_at_ms = ? WHERE id = ?",
                               scope_tag, title, rating, visibility, captured_at, imported_at, trashed_at, library,
                               detached_from, description, description, *row.revision_hlc, *row.revision_actor_id,
                               row.deleted_hlc, times->updated, id);
          // Queued only once the write has succeeded, so that no link is pending for an asset that
          // was not updated.
          if (w) remember_master(id);
          return detail::updated(w);
        },
        detail::no_adoption,
        [&] {
          // There is no local value to fall back on here, so a missing library becomes "default"
          // and an empty description is stored as NULL. master_resource_id is left out until
          // repair_links runs.
          auto id = detail::insert_returning_id(
              context,
              "INSERT INTO assets (uuid, scope_tag, title, rating, visibility, captured_at_ms, imported_at_ms, "
              "trashed_at_ms, library_id, detached_from_uuid, description, revision_hlc, revision_actor_id, "
              "deleted_hlc, created_at_ms, updated_at_ms) VALUES (?, unhex(?), ?, ?, ?, ?, ?, ?, ?, ?, NULLIF(?, ''), "
              "?, ?, ?, ?, ?) RETURNING id",
              row.key, scope_tag, title, rating, visibility, captured_at, imported_at, trashed_at,
              library.value_or("default"), detached_from, description, *row.revision_hlc, *row.revision_actor_id,
              row.deleted_hlc, times->created, times->updated);
          if (id) remember_master(*id);
          return id;
        });
  }
};

}  // namespace

const SyncTable& contents_table() { return detail::the_handler<ContentsTable>(); }
const SyncTable& assets_table() { return detail::the_handler<AssetsTable>(); }

}  // namespace kz::library_sync
