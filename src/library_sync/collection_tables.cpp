// Collections and their items (last writer wins, matched by uuid only).
#include "library_sync/handler_support.hpp"
#include "library_sync/handlers.hpp"

namespace kz::library_sync {
namespace {

// The keys follow the order of the select's columns after uuid, the two revision columns and
// deleted_hlc. A column added to one has to be added at the same place in the other.
constexpr std::string_view kCollectionKeys[] = {"library_id", "name", "created_at_ms", "updated_at_ms"};
constexpr std::string_view kItemKeys[] = {"collection_uuid", "asset_uuid", "position", "created_at_ms",
                                          "updated_at_ms"};
// An item needs both parents. apply_data skips a row when either uuid has no local id.
constexpr detail::Reference kItemRefs[] = {{Table::Collections, "collection_uuid"}, {Table::Assets, "asset_uuid"}};

// A snapshot written before collections existed has no rows of either table.
class CollectionTable : public detail::ShapedTable {
 public:
  using ShapedTable::ShapedTable;

 private:
  // Looks for the uuid column of the handler's own table, so one check serves both subclasses. An
  // error from the look-up is passed on and not read as "absent".
  sqlite::Result<bool> present(sqlite::Connection& snapshot) const override {
    return column_exists(snapshot, table_name(table()), "uuid");
  }
};

// A library is carried as its plain id and not looked up, so this table needs no references to
// other tables.
class CollectionsTable final : public CollectionTable {
 public:
  // The select ends at "IN " because the list of uuids is appended when it is run.
  CollectionsTable()
      : CollectionTable({Table::Collections, true, false, kCollectionKeys},
                        "SELECT uuid, revision_hlc, revision_actor_id, deleted_hlc, library_id, name, created_at_ms, "
                        "updated_at_ms FROM collections WHERE uuid IN ") {}

 private:
  // Gives merge_by_revision three ways to finish a row: overwrite the local one, adopt nothing, or
  // insert. created_at_ms is written only by the insert, so an update keeps the local creation
  // time. deleted_hlc is written by both, so a tombstone takes the same path as a live row.
  sqlite::Result<ApplyOutcome> apply_data(MergeContext& context, const SyncRow& row, DataReader& r) const override {
    const std::string library = r.text("library_id");
    const std::string name = r.text("name");
    const auto times = read_times(row, r);
    if (!times) return ApplyOutcome::Skipped;
    // No match by name: a collection named like a local one is another collection.
    return detail::merge_by_revision(
        context, row,
        detail::update_by(context,
                          "UPDATE collections SET library_id = ?, name = ?, revision_hlc = ?, "
                          "revision_actor_id = ?, deleted_hlc = ?, updated_at_ms = ? WHERE id = ?",
                          library, name, *row.revision_hlc, *row.revision_actor_id, row.deleted_hlc, times->updated),
        detail::no_adoption,
        detail::insert_by(
            context,
            "INSERT INTO collections (uuid, library_id, name, revision_hlc, revision_actor_id, deleted_hlc, "
            "created_at_ms, updated_at_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
            row.key, library, name, *row.revision_hlc, *row.revision_actor_id, row.deleted_hlc, times->created,
            times->updated));
  }
};

// The inner joins drop an item whose collection or asset has no row in the snapshot. Both are
// selected by uuid, since integer ids mean nothing in another database.
class CollectionItemsTable final : public CollectionTable {
 public:
  CollectionItemsTable()
      : CollectionTable({Table::CollectionItems, true, true, kItemKeys, kItemRefs},
                        "SELECT x.uuid, x.revision_hlc, x.revision_actor_id, x.deleted_hlc, lower(hex(a.scope_tag)), "
                        "c.uuid, a.uuid, x.position, x.created_at_ms, x.updated_at_ms FROM collection_items x JOIN "
                        "collections c ON c.id = x.collection_id JOIN assets a ON a.id = x.asset_id WHERE x.uuid IN ") {
  }

 private:
  // Reads all columns first and then turns the two uuids into local ids through the context's
  // maps. Those maps must already hold the collections and assets when items are applied,
  // otherwise the rows are skipped.
  sqlite::Result<ApplyOutcome> apply_data(MergeContext& context, const SyncRow& row, DataReader& r) const override {
    const std::string collection_uuid = r.text("collection_uuid");
    const std::string asset_uuid = r.text("asset_uuid");
    const int64_t position = r.integer("position");
    const auto times = read_times(row, r);
    if (!times) return ApplyOutcome::Skipped;
    const IdMap& collections = context.map(Table::Collections);
    const IdMap& assets = context.map(Table::Assets);
    auto collection = collections.find(collection_uuid);
    auto asset = assets.find(asset_uuid);
    // This holds for tombstones too: without both local parents there is nothing to write in the
    // id columns.
    if (collection == collections.end() || asset == assets.end()) return ApplyOutcome::Skipped;
    // A winning item keeps its local collection; it may move to another item and place.
    return detail::merge_by_revision(
        context, row,
        detail::update_by(context,
                          "UPDATE collection_items SET asset_id = ?, position = ?, revision_hlc = ?, "
                          "revision_actor_id = ?, deleted_hlc = ?, updated_at_ms = ? WHERE id = ?",
                          asset->second, position, *row.revision_hlc, *row.revision_actor_id, row.deleted_hlc,
                          times->updated),
        detail::no_adoption,
        detail::insert_by(
            context,
            "INSERT INTO collection_items (uuid, collection_id, asset_id, position, revision_hlc, revision_actor_id, "
            "deleted_hlc, created_at_ms, updated_at_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
            row.key, collection->second, asset->second, position, *row.revision_hlc, *row.revision_actor_id,
            row.deleted_hlc, times->created, times->updated));
  }
};

}  // namespace

// The handler classes are local to this file, so these functions are the way to reach them from
// elsewhere.
const SyncTable& collections_table() { return detail::the_handler<CollectionsTable>(); }
const SyncTable& collection_items_table() { return detail::the_handler<CollectionItemsTable>(); }

}  // namespace kz::library_sync
