// Asset resources (last writer wins, parents repaired later) and locations (adopted by their
// resource's live copy on the same file or blob key).
#include "library_sync/handler_support.hpp"
#include "library_sync/handlers.hpp"
#include "library_sync/path_rules.hpp"
#include "observability/log.hpp"

namespace kz::library_sync {
namespace {

using detail::ojson;

// These stand in the order of the select's columns after the scope tag, with
// is_primary_presentation in the place of the computed flag. The select and this list have to
// change together.
constexpr std::string_view kResourceKeys[] = {
    "asset_uuid", "content_key", "role",      "parent_uuid", "is_primary_presentation", "title",
    "rating",     "file_name",   "original_format_code",     "mime_type", "file_type", "data",
    "captured_at_ms", "created_at_ms", "updated_at_ms"};
// These too follow the select in the constructor, from the resource's uuid on.
constexpr std::string_view kLocationKeys[] = {
    "resource_uuid",   "endpoint_uuid",         "folder_uuid",     "file_name",  "blob_key",
    "storage_kind",    "crypto_scheme",         "crypto_key_id",   "crypto_key_version", "ciphertext_hash",
    "crypto_location", "plaintext_source_path", "source_handling", "byte_size",  "last_modified_ms",
    "remote_revision", "created_at_ms",         "updated_at_ms"};
// The entries marked false are those apply_data reads as optional: a resource may have no content
// and no parent, but it must name an asset.
constexpr detail::Reference kResourceRefs[] = {{Table::Assets, "asset_uuid"},
                                               {Table::Contents, "content_key", false},
                                               {Table::AssetResources, "parent_uuid", false}};
constexpr detail::Reference kLocationRefs[] = {{Table::AssetResources, "resource_uuid"},
                                               {Table::StorageEndpoints, "endpoint_uuid"},
                                               {Table::Folders, "folder_uuid", false}};

// Has no fixed select, unlike the locations below, because where the primary flag is kept depends
// on the snapshot.
class AssetResourcesTable final : public detail::ShapedTable {
 public:
  AssetResourcesTable() : ShapedTable({Table::AssetResources, true, true, kResourceKeys, kResourceRefs}) {}

 private:
  sqlite::Result<Select> select(sqlite::Connection& snapshot) const override {
    auto older = column_exists(snapshot, "asset_resources", "is_primary_presentation");
    if (!older) return std::unexpected(older.error());
    // Without the column the flag is worked out from the asset: it is 1 for the resource that
    // master_resource_id names. An asset with no master makes the comparison NULL, and COALESCE
    // turns that into 0.
    const bool primary_on_asset = !*older;
    const std::string flag = primary_on_asset ? "COALESCE(a.master_resource_id = r.id, 0)"
                                              : "r.is_primary_presentation";
    // A content is named by its scope tag in hex, a colon and its hash. The left joins keep a
    // resource that has no content or no parent, while the inner join drops one whose asset is
    // gone. primary_on_asset goes along as extra data, so that apply_data knows where the flag
    // came from.
    return Select{
        "SELECT r.uuid, r.revision_hlc, r.revision_actor_id, r.deleted_hlc, lower(hex(r.scope_tag)), a.uuid, CASE "
        "WHEN c.id IS NULL THEN NULL ELSE lower(hex(c.scope_tag)) || ':' || c.hash END, r.role, p.uuid, " +
            flag +
            ", r.title, r.rating, r.file_name, r.original_format_code, r.mime_type, r.file_type, r.data, "
            "r.captured_at_ms, r.created_at_ms, r.updated_at_ms FROM asset_resources r JOIN assets a ON a.id = "
            "r.asset_id LEFT JOIN contents c ON c.id = r.content_id LEFT JOIN asset_resources p ON p.id = "
            "r.parent_resource_id WHERE r.uuid IN ",
        ojson{{"primary_on_asset", primary_on_asset}}};
  }

  // Reads the columns, turns uuids into local ids, then merges by revision. What cannot be settled
  // while rows are still arriving, the parent and the primary flag, is noted in the context for
  // later.
  sqlite::Result<ApplyOutcome> apply_data(MergeContext& context, const SyncRow& row, DataReader& r) const override {
    const std::string asset_uuid = r.text("asset_uuid");
    const auto content_key = r.optional_text("content_key");
    const int64_t role = r.integer("role");
    const auto parent_uuid = r.optional_text("parent_uuid");
    const auto primary = r.optional_integer("is_primary_presentation");
    // Stays false when the key is absent. A value that is not a boolean skips the whole row, since
    // the flag could not be trusted either way.
    bool primary_on_asset = false;
    if (const auto* v = r.object().find("primary_on_asset")) {
      if (const auto* b = std::get_if<bool>(v)) {
        primary_on_asset = *b;
      } else {
        detail::warn_unreadable(table(), row.key, "the value of \"primary_on_asset\" is not a boolean");
        return ApplyOutcome::Skipped;
      }
    }
    const auto title = r.optional_text("title");
    const int64_t rating = r.integer("rating");
    const auto file_name = r.optional_text("file_name");
    const auto format_code = r.optional_integer("original_format_code");
    const auto mime_type = r.optional_integer("mime_type");
    const auto file_type = r.optional_integer("file_type");
    const auto facts = r.optional_text("data");
    const auto captured_at = r.optional_integer("captured_at_ms");
    const auto times = read_times(row, r);
    if (!times) return ApplyOutcome::Skipped;

    const IdMap& assets = context.map(Table::Assets);
    auto asset = assets.find(asset_uuid);
    // An asset is required, so a row without a local one is skipped, tombstones included.
    if (asset == assets.end()) return ApplyOutcome::Skipped;
    const int64_t asset_id = asset->second;
    std::optional<int64_t> content_id;
    // A key with no local content is no reason to skip: the resource is written with a NULL
    // content_id.
    if (content_key) {
      const IdMap& contents = context.map(Table::Contents);
      if (auto found = contents.find(*content_key); found != contents.end()) content_id = found->second;
    }
    const IdMap& resources = context.map(Table::AssetResources);
    std::optional<int64_t> parent_id;
    bool parent_pending = false;
    // A child can come before its parent. If c names p and p has no local id yet, c is written
    // with a NULL parent, and its id is queued together with p's uuid.
    if (parent_uuid) {
      if (auto found = resources.find(*parent_uuid); found != resources.end()) {
        parent_id = found->second;
      } else {
        parent_pending = true;
      }
    }
    // The tag travels as hex text, and the statements turn it back into bytes with unhex.
    const std::string scope_tag = detail::scope_text(row);
    // Called only after a write has worked, when the local id is known, so a failed write leaves
    // no notes behind. The primary flag is noted only if the snapshot keeps it on the resource;
    // otherwise it belongs to the asset.
    auto record = [&](int64_t id) {
      if (primary.value_or(0) == 1 && !primary_on_asset) context.primary_flags.emplace_back(asset_id, id);
      if (parent_pending) context.pending_resource_parents.emplace_back(id, *parent_uuid);
    };

    return detail::merge_by_revision(
        context, row,
        [&](int64_t id) {
          // uuid, thumb_rel and created_at_ms are not in the list, so a winning update leaves the
          // local thumbnail and creation time as they are.
          auto w = detail::run(context,
                               "UPDATE asset_resources SET asset_id = ?, scope_tag = unhex(?), content_id = ?, role = "
                               "?, parent_resource_id = ?, title = ?, rating = ?, file_name = ?, original_format_code "
                               "= ?, mime_type = ?, file_type = ?, data = ?, captured_at_ms = ?, revision_hlc = ?, "
                               "revision_actor_id = ?, deleted_hlc = ?, updated_at_ms = ? WHERE id = ?",
                               asset_id, scope_tag, content_id, role, parent_id, title, rating, file_name, format_code,
                               mime_type, file_type, facts, captured_at, *row.revision_hlc, *row.revision_actor_id,
                               row.deleted_hlc, times->updated, id);
          if (w) record(id);
          return detail::updated(w);
        },
        detail::no_adoption,
        [&] {
          // thumb_rel starts as NULL, because the row does not carry a thumbnail path.
          auto id = detail::insert_returning_id(
              context,
              "INSERT INTO asset_resources (uuid, scope_tag, asset_id, content_id, role, parent_resource_id, title, "
              "rating, file_name, original_format_code, thumb_rel, mime_type, file_type, data, captured_at_ms, "
              "revision_hlc, revision_actor_id, deleted_hlc, created_at_ms, updated_at_ms) VALUES (?, unhex(?), ?, ?, "
              "?, ?, ?, ?, ?, ?, NULL, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
              row.key, scope_tag, asset_id, content_id, role, parent_id, title, rating, file_name, format_code,
              mime_type, file_type, facts, captured_at, *row.revision_hlc, *row.revision_actor_id, row.deleted_hlc,
              times->created, times->updated);
          if (id) record(*id);
          return id;
        });
  }
};

// The select joins resource and endpoint strictly but the folder loosely, so a location outside
// any folder still comes out, with a NULL folder uuid.
class LocationsTable final : public detail::ShapedTable {
 public:
  LocationsTable()
      : ShapedTable({Table::Locations, true, true, kLocationKeys, kLocationRefs},
                    "SELECT l.uuid, l.revision_hlc, l.revision_actor_id, l.deleted_hlc, lower(hex(l.scope_tag)), "
                    "r.uuid, e.uuid, f.uuid, l.file_name, l.blob_key, l.storage_kind, l.crypto_scheme, "
                    "l.crypto_key_id, l.crypto_key_version, l.ciphertext_hash, l.crypto_location, "
                    "l.plaintext_source_path, l.source_handling, l.byte_size, l.last_modified_ms, l.remote_revision, "
                    "l.created_at_ms, l.updated_at_ms FROM locations l JOIN asset_resources r ON r.id = "
                    "l.resource_id JOIN storage_endpoints e ON e.id = l.endpoint_id LEFT JOIN folders f ON f.id = "
                    "l.folder_id WHERE l.uuid IN ") {}

 private:
  // Works in a fixed order: read the columns, check the names, find the parents, check the place,
  // and only then merge. Each early return leaves the database untouched. Skipped stands for a row
  // that cannot be used, Refused for a live copy whose place is not allowed.
  sqlite::Result<ApplyOutcome> apply_data(MergeContext& context, const SyncRow& row, DataReader& r) const override {
    const std::string resource_uuid = r.text("resource_uuid");
    const std::string endpoint_uuid = r.text("endpoint_uuid");
    const auto folder_uuid = r.optional_text("folder_uuid");
    // Not const, like blob_key below, because a tombstone may have its names blanked before they
    // are stored.
    std::string file_name = r.text("file_name");
    std::optional<std::string> blob_key = r.optional_text("blob_key");
    const std::string storage_kind = r.text("storage_kind");
    const auto crypto_scheme = r.optional_text("crypto_scheme");
    const auto crypto_key_id = r.optional_text("crypto_key_id");
    const auto crypto_key_version = r.optional_integer("crypto_key_version");
    const auto ciphertext_hash = r.optional_text("ciphertext_hash");
    const auto crypto_location = r.optional_text("crypto_location");
    const auto plaintext_source_path = r.optional_text("plaintext_source_path");
    const auto source_handling = r.optional_text("source_handling");
    const int64_t byte_size = r.integer("byte_size");
    const auto last_modified = r.optional_integer("last_modified_ms");
    const auto remote_revision = r.optional_text("remote_revision");
    const auto times = read_times(row, r);
    if (!times) return ApplyOutcome::Skipped;
    // A live copy must name a place inside its folder. A tombstone names no place that is ever
    // opened: a removal blanks its file name, and the row is only found by its uuid and marked
    // removed. So a tombstone is applied whatever its names, and a name or key that would leave
    // its folder is stored as a removal stores it (no name, no key).
    if (!is_plain_name(file_name) || (blob_key && !is_relative_key(*blob_key))) {
      if (!row.deleted_hlc) {
        KZ_WARN("library_sync", "[library-sync] locations {}: its path leaves its folder", row.key);
        return ApplyOutcome::Skipped;
      }
      // The two are judged separately: a tombstone with a plain file name and a bad key keeps the
      // name and loses only the key.
      if (!is_plain_name(file_name)) file_name.clear();
      if (blob_key && !is_relative_key(*blob_key)) blob_key.reset();
    }
    const IdMap& resources = context.map(Table::AssetResources);
    const IdMap& endpoints = context.map(Table::StorageEndpoints);
    auto resource = resources.find(resource_uuid);
    auto endpoint = endpoints.find(endpoint_uuid);
    // Both are required here. A missing folder is handled on its own below, because a location may
    // have none.
    if (resource == resources.end() || endpoint == endpoints.end()) return ApplyOutcome::Skipped;
    const int64_t endpoint_id = endpoint->second;
    // Stays empty for a copy outside any folder. If such a copy is live, its place is judged by
    // the blob key, or by the file name when there is no key, and the storage kind is passed along
    // only with a key.
    std::optional<int64_t> folder_id;
    if (folder_uuid) {
      const IdMap& folders = context.map(Table::Folders);
      auto found = folders.find(*folder_uuid);
      // Only a live copy in a refused folder counts as refused. A tombstone there, or a copy whose
      // folder is simply unknown, is skipped.
      if (found == folders.end()) {
        // A copy in a folder refused for its place is refused with it.
        return !row.deleted_hlc && context.refused_folders.contains(*folder_uuid) ? ApplyOutcome::Refused
                                                                                 : ApplyOutcome::Skipped;
      }
      folder_id = found->second;
    } else if (!row.deleted_hlc) {
      // A copy kept by its path below its endpoint's root: the same rule as for a folder.
      if (auto refused = place_refusal(context, endpoint_id, blob_key.value_or(file_name),
                                       blob_key ? std::optional<std::string_view>(storage_kind) : std::nullopt)) {
        KZ_WARN("library_sync", "[library-sync] locations {}: refused, {}", row.key, *refused);
        return ApplyOutcome::Refused;
      }
    }
    const std::string scope_tag = detail::scope_text(row);

    // The live location of this same resource that holds this file or blob key and that no row
    // of this snapshot was merged into or still has to merge. A copy of another resource on the
    // same file (the same file imported by each library into an item of its own) is that other
    // item's: this resource gets a copy of its own, so every item still names its file.
    const int64_t resource_id = resource->second;
    // A blob key settles the match together with endpoint and resource, so the folder is not
    // compared. Without a key, folder and file name decide, and "folder_id IS ?" is needed because
    // = does not match NULL with NULL: copies outside any folder would not be found. The lowest id
    // comes first.
    auto live_holder = [&]() -> sqlite::Result<std::optional<int64_t>> {
      // Keeps two rows of one snapshot from adopting the same local row. If the first row adopts
      // location 7, then 7 is in merged_locations, and a second row for the same file has to be
      // inserted.
      auto not_merged = [&](int64_t id) { return !context.merged_locations.contains(id); };
      return blob_key ? detail::adoptable_id(context, not_merged,
                                             "SELECT id, uuid FROM locations WHERE deleted_hlc IS NULL AND "
                                             "endpoint_id = ? AND blob_key = ? AND resource_id = ? ORDER BY id",
                                             endpoint_id, *blob_key, resource_id)
                      : detail::adoptable_id(context, not_merged,
                                             "SELECT id, uuid FROM locations WHERE deleted_hlc IS NULL AND blob_key "
                                             "IS NULL AND endpoint_id = ? AND folder_id IS ? AND file_name = ? AND "
                                             "resource_id = ? ORDER BY id",
                                             endpoint_id, folder_id, file_name, resource_id);
    };

    // The update does not set resource_id or created_at_ms, so a location that already exists
    // stays with its local resource and keeps its creation time.
    auto outcome = detail::merge_by_revision(
        context, row,
        [&](int64_t id) -> sqlite::Result<ApplyOutcome> {
          // A winning update is applied whatever other live location holds the same file or
          // blob key: copies of several items may share one file (nothing keeps one location
          // per file), and the other copy keeps its row as it is.
          return detail::updated(detail::run(
              context,
              "UPDATE locations SET scope_tag = unhex(?), endpoint_id = ?, folder_id = ?, file_name = ?, blob_key = ?, "
              "storage_kind = ?, crypto_scheme = ?, crypto_key_id = ?, crypto_key_version = ?, ciphertext_hash = ?, "
              "crypto_location = ?, plaintext_source_path = ?, source_handling = ?, byte_size = ?, last_modified_ms = "
              "?, remote_revision = ?, revision_hlc = ?, revision_actor_id = ?, deleted_hlc = ?, updated_at_ms = ? "
              "WHERE id = ?",
              scope_tag, endpoint_id, folder_id, file_name, blob_key, storage_kind, crypto_scheme, crypto_key_id,
              crypto_key_version, ciphertext_hash, crypto_location, plaintext_source_path, source_handling, byte_size,
              last_modified, remote_revision, *row.revision_hlc, *row.revision_actor_id, row.deleted_hlc,
              times->updated, id));
        },
        [&]() -> sqlite::Result<std::optional<int64_t>> {
          // A tombstone adopts nothing. Otherwise the removal of a copy unknown here could mark a
          // live local copy of the same file as removed.
          if (row.deleted_hlc) return std::nullopt;
          return live_holder();
        },
        detail::insert_by(
            context,
            "INSERT INTO locations (uuid, scope_tag, resource_id, endpoint_id, folder_id, file_name, blob_key, "
            "storage_kind, crypto_scheme, crypto_key_id, crypto_key_version, ciphertext_hash, crypto_location, "
            "plaintext_source_path, source_handling, byte_size, last_modified_ms, remote_revision, revision_hlc, "
            "revision_actor_id, deleted_hlc, created_at_ms, updated_at_ms) VALUES (?, unhex(?), ?, ?, ?, ?, ?, ?, ?, "
            "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
            row.key, scope_tag, resource_id, endpoint_id, folder_id, file_name, blob_key, storage_kind,
            crypto_scheme, crypto_key_id, crypto_key_version, ciphertext_hash, crypto_location, plaintext_source_path,
            source_handling, byte_size, last_modified, remote_revision, *row.revision_hlc, *row.revision_actor_id,
            row.deleted_hlc, times->created, times->updated));
    // Comes after the merge because a row that was adopted or inserted gets its local id only
    // there. Errors and the Skipped and Deferred outcomes are left out, so the local row can still
    // be adopted by a later row.
    if (outcome && *outcome != ApplyOutcome::Skipped && *outcome != ApplyOutcome::Deferred) {
      const IdMap& locations = context.map(Table::Locations);
      if (auto merged = locations.find(row.key); merged != locations.end()) {
        context.merged_locations.insert(merged->second);
      }
    }
    return outcome;
  }
};

}  // namespace

// Both functions hand out the handler as a const SyncTable, so what belongs to a single run is
// kept in the MergeContext and not in the handler.
const SyncTable& asset_resources_table() { return detail::the_handler<AssetResourcesTable>(); }
const SyncTable& locations_table() { return detail::the_handler<LocationsTable>(); }

}  // namespace kz::library_sync
