// Collections and their items (last writer wins, matched by uuid only).
#include "library_sync/handler_support.hpp"
#include "library_sync/handlers.hpp"

namespace kz::library_sync {
namespace {

constexpr std::string_view kCollectionKeys[] = {"library_id", "name", "created_at_ms", "updated_at_ms"};
constexpr std::string_view kItemKeys[] = {"collection_uuid", "asset_uuid", "position", "created_at_ms",
                                          "updated_at_ms"};

// A snapshot written before collections existed has no rows of either table.
sqlite::Result<bool> has_uuid_column(sqlite::Connection& snapshot, Table table) {
  return column_exists(snapshot, table_name(table), "uuid");
}

class CollectionsTable final : public SyncTable {
 public:
  Table table() const override { return Table::Collections; }

  sqlite::Result<std::vector<std::string>> list_keys(sqlite::Connection& snapshot) const override {
    auto present = has_uuid_column(snapshot, table());
    if (!present) return std::unexpected(present.error());
    if (!*present) return std::vector<std::string>{};
    return detail::column_texts(snapshot, "SELECT uuid FROM collections ORDER BY id");
  }

  sqlite::Result<std::vector<SyncRow>> load_rows(sqlite::Connection& snapshot,
                                                 std::span<const std::string> keys) const override {
    auto present = has_uuid_column(snapshot, table());
    if (!present) return std::unexpected(present.error());
    if (!*present) return std::vector<SyncRow>{};
    return detail::load_shaped(snapshot, {table(), true, false, kCollectionKeys},
                               "SELECT uuid, revision_hlc, revision_actor_id, deleted_hlc, library_id, name, "
                               "created_at_ms, updated_at_ms FROM collections WHERE uuid IN ",
                               keys);
  }

  sqlite::Result<ApplyOutcome> apply_row(MergeContext& context, const SyncRow& row) const override {
    auto object = detail::read_data(row);
    if (!object) return ApplyOutcome::Skipped;
    DataReader r(*object);
    const std::string library = r.text("library_id");
    const std::string name = r.text("name");
    const int64_t created = r.integer("created_at_ms");
    const int64_t updated = r.integer("updated_at_ms");
    if (!detail::reads_ok(row, r)) return ApplyOutcome::Skipped;
    if (!detail::has_stamps(row)) return ApplyOutcome::Skipped;
    // No match by name: a collection named like a local one is another collection.
    return detail::merge_by_revision(
        context, row,
        [&](int64_t id) {
          return detail::updated(detail::run(context,
                                             "UPDATE collections SET library_id = ?, name = ?, revision_hlc = ?, "
                                             "revision_actor_id = ?, deleted_hlc = ?, updated_at_ms = ? WHERE id = ?",
                                             library, name, *row.revision_hlc, *row.revision_actor_id, row.deleted_hlc,
                                             updated, id));
        },
        detail::no_adoption,
        [&] {
          return detail::insert_returning_id(
              context,
              "INSERT INTO collections (uuid, library_id, name, revision_hlc, revision_actor_id, deleted_hlc, "
              "created_at_ms, updated_at_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
              row.key, library, name, *row.revision_hlc, *row.revision_actor_id, row.deleted_hlc, created, updated);
        });
  }
};

class CollectionItemsTable final : public SyncTable {
 public:
  Table table() const override { return Table::CollectionItems; }

  sqlite::Result<std::vector<std::string>> list_keys(sqlite::Connection& snapshot) const override {
    auto present = has_uuid_column(snapshot, table());
    if (!present) return std::unexpected(present.error());
    if (!*present) return std::vector<std::string>{};
    return detail::column_texts(snapshot, "SELECT uuid FROM collection_items ORDER BY id");
  }

  sqlite::Result<std::vector<SyncRow>> load_rows(sqlite::Connection& snapshot,
                                                 std::span<const std::string> keys) const override {
    auto present = has_uuid_column(snapshot, table());
    if (!present) return std::unexpected(present.error());
    if (!*present) return std::vector<SyncRow>{};
    return detail::load_shaped(
        snapshot, {table(), true, true, kItemKeys},
        "SELECT x.uuid, x.revision_hlc, x.revision_actor_id, x.deleted_hlc, lower(hex(a.scope_tag)), c.uuid, a.uuid, "
        "x.position, x.created_at_ms, x.updated_at_ms FROM collection_items x JOIN collections c ON c.id = "
        "x.collection_id JOIN assets a ON a.id = x.asset_id WHERE x.uuid IN ",
        keys);
  }

  std::vector<std::pair<Table, std::string>> references(const SyncRow& row) const override {
    static constexpr detail::Reference kRefs[] = {{Table::Collections, "collection_uuid"},
                                                  {Table::Assets, "asset_uuid"}};
    return detail::references_in(row, kRefs);
  }

  sqlite::Result<ApplyOutcome> apply_row(MergeContext& context, const SyncRow& row) const override {
    auto object = detail::read_data(row);
    if (!object) return ApplyOutcome::Skipped;
    DataReader r(*object);
    const std::string collection_uuid = r.text("collection_uuid");
    const std::string asset_uuid = r.text("asset_uuid");
    const int64_t position = r.integer("position");
    const int64_t created = r.integer("created_at_ms");
    const int64_t updated = r.integer("updated_at_ms");
    if (!detail::reads_ok(row, r)) return ApplyOutcome::Skipped;
    if (!detail::has_stamps(row)) return ApplyOutcome::Skipped;
    const IdMap& collections = context.map(Table::Collections);
    const IdMap& assets = context.map(Table::Assets);
    auto collection = collections.find(collection_uuid);
    auto asset = assets.find(asset_uuid);
    if (collection == collections.end() || asset == assets.end()) return ApplyOutcome::Skipped;
    // A winning item keeps its local collection; it may move to another item and place.
    return detail::merge_by_revision(
        context, row,
        [&](int64_t id) {
          return detail::updated(detail::run(context,
                                             "UPDATE collection_items SET asset_id = ?, position = ?, revision_hlc = ?, "
                                             "revision_actor_id = ?, deleted_hlc = ?, updated_at_ms = ? WHERE id = ?",
                                             asset->second, position, *row.revision_hlc, *row.revision_actor_id,
                                             row.deleted_hlc, updated, id));
        },
        detail::no_adoption,
        [&] {
          return detail::insert_returning_id(
              context,
              "INSERT INTO collection_items (uuid, collection_id, asset_id, position, revision_hlc, revision_actor_id, "
              "deleted_hlc, created_at_ms, updated_at_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
              row.key, collection->second, asset->second, position, *row.revision_hlc, *row.revision_actor_id,
              row.deleted_hlc, created, updated);
        });
  }
};

}  // namespace

const SyncTable& collections_table() { return detail::the_handler<CollectionsTable>(); }
const SyncTable& collection_items_table() { return detail::the_handler<CollectionItemsTable>(); }

}  // namespace kz::library_sync
