// Storage endpoints (adopted by provider and stable key) and folders (adopted by live path).
#include "app_state/app_paths.hpp"
#include "library_sync/handler_support.hpp"
#include "library_sync/handlers.hpp"
#include "fs-support/volume.hpp"
#include "library_sync/path_rules.hpp"
#include "media_lib/store_folders.hpp"
#include "observability/log.hpp"

namespace kz::library_sync {

// The machine's own disk is the local root endpoint, at "/" on every installation.
constexpr int64_t kLocalRootEndpoint = 1;

namespace {

// The first control character of `text` (a newline, a NUL, ...), as the journal may show it.
std::optional<std::string> control_character_in(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return fmt::format("\\x{:02x}", c);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> place_refusal(MergeContext& context, int64_t endpoint_id, std::string_view rel,
                                         std::optional<std::string_view> key_of_kind) {
  if (auto control = control_character_in(rel)) return "a path holding the control character " + *control;
  // Whose disk the endpoint is: the machine's own disk here (the local root endpoint) or another
  // installation's, both shown at "/"; a volume's places are the person's wherever it is mounted.
  auto stmt = context.statement("SELECT kind, provider FROM storage_endpoints WHERE id = ?");
  if (!stmt) return "the endpoint could not be read: " + stmt.error().message;
  (*stmt)->reset();
  if (auto b = (*stmt)->bind(1, endpoint_id); !b) return "the endpoint could not be read: " + b.error().message;
  auto found = (*stmt)->step();
  if (!found) return "the endpoint could not be read: " + found.error().message;
  const bool own_disk =
      endpoint_id == kLocalRootEndpoint ||
      (*found && (*stmt)->column_string(0) == "local" && (*stmt)->column_string(1) == "filesystem");
  if (!own_disk) return std::nullopt;
  const std::string path = "/" + std::string(rel);
  if (rel.empty()) return std::string("/ is the root of a computer's disk");
  // A copy kept by key on this machine's disk lies in the application's store folder of its kind.
  if (key_of_kind && endpoint_id == kLocalRootEndpoint) {
    auto data = app::resolve_app_data_dir();
    if (data && media_lib::store_place_of(data->lexically_normal().native(), rel, *key_of_kind)) return std::nullopt;
    return path + " lies in no store folder of the application for its kind";
  }
  // The system's own folders and other users' homes as the path names them, on any computer; on
  // this one also as the system reaches it (links and mounts followed, as an import judges it).
  const auto roots = fs_support::volume_roots();
  auto folder = fs_support::system_folder_of(std::filesystem::path(path).lexically_normal().native(), roots);
  if (!folder && endpoint_id == kLocalRootEndpoint) folder = fs_support::system_folder_holding(path);
  if (!folder) return std::nullopt;
  return path + (fs_support::is_other_users_home(*folder, roots) ? " is in another user's home folder "
                                                                 : " is in the system's own folder ") +
         *folder;
}

namespace {

constexpr std::string_view kEndpointKeys[] = {"provider", "stable_key", "kind",         "label",
                                              "data",     "created_at_ms", "updated_at_ms"};
constexpr std::string_view kFolderKeys[] = {"parent_uuid",       "name",          "endpoint_uuid", "rel_path",
                                            "item_count_cache",  "trashed_at_ms", "import_library_id",
                                            "created_at_ms",     "updated_at_ms"};
constexpr detail::Reference kFolderRefs[] = {{Table::Folders, "parent_uuid", false},
                                             {Table::StorageEndpoints, "endpoint_uuid", false}};

class StorageEndpointsTable final : public detail::ShapedTable {
 public:
  StorageEndpointsTable()
      : ShapedTable({Table::StorageEndpoints, true, false, kEndpointKeys},
                    "SELECT uuid, revision_hlc, revision_actor_id, deleted_hlc, provider, stable_key, kind, label, "
                    "data, created_at_ms, updated_at_ms FROM storage_endpoints WHERE uuid IN ") {}

 private:
  sqlite::Result<ApplyOutcome> apply_data(MergeContext& context, const SyncRow& row, DataReader& r) const override {
    const std::string provider = r.text("provider");
    const std::string stable_key = r.text("stable_key");
    const std::string kind = r.text("kind");
    const std::string label = r.text("label");
    const std::optional<std::string> facts = r.optional_text("data");
    const auto times = read_times(row, r);
    if (!times) return ApplyOutcome::Skipped;
    return detail::merge_by_revision(
        context, row,
        detail::update_by(context,
                          "UPDATE storage_endpoints SET kind = ?, label = ?, data = ?, revision_hlc "
                          "= ?, revision_actor_id = ?, deleted_hlc = ?, updated_at_ms = ? WHERE id "
                          "= ?",
                          kind, label, facts, *row.revision_hlc, *row.revision_actor_id, row.deleted_hlc,
                          times->updated),
        // One disk seen by two installations is one row, tombstoned or not.
        [&] {
          return detail::query_id(context, "SELECT id FROM storage_endpoints WHERE provider = ? AND stable_key = ?",
                                  provider, stable_key);
        },
        detail::insert_by(
            context,
            "INSERT INTO storage_endpoints (uuid, provider, stable_key, kind, label, data, revision_hlc, "
            "revision_actor_id, deleted_hlc, created_at_ms, updated_at_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
            "RETURNING id",
            row.key, provider, stable_key, kind, label, facts, *row.revision_hlc, *row.revision_actor_id,
            row.deleted_hlc, times->created, times->updated));
  }
};

class FoldersTable final : public detail::ShapedTable {
 public:
  FoldersTable() : ShapedTable({Table::Folders, true, true, kFolderKeys, kFolderRefs}) {}

 private:
  sqlite::Result<Select> select(sqlite::Connection& snapshot) const override {
    auto has_library = column_exists(snapshot, "folders", "import_library_id");
    if (!has_library) return std::unexpected(has_library.error());
    const std::string library_expr = *has_library ? "f.import_library_id" : "'default'";
    return Select{
        "SELECT f.uuid, f.revision_hlc, f.revision_actor_id, f.deleted_hlc, lower(hex(f.scope_tag)), p.uuid, f.name, "
        "e.uuid, f.rel_path, f.item_count_cache, f.trashed_at_ms, " +
        library_expr +
        ", f.created_at_ms, f.updated_at_ms FROM folders f LEFT JOIN folders p ON p.id = f.parent_id LEFT JOIN "
        "storage_endpoints e ON e.id = f.endpoint_id WHERE f.uuid IN "};
  }

  sqlite::Result<ApplyOutcome> apply_data(MergeContext& context, const SyncRow& row, DataReader& r) const override {
    const std::optional<std::string> parent_uuid = r.optional_text("parent_uuid");
    const std::string name = r.text("name");
    const std::optional<std::string> endpoint_uuid = r.optional_text("endpoint_uuid");
    const std::optional<std::string> rel_path = r.optional_text("rel_path");
    const std::optional<int64_t> item_count = r.optional_integer("item_count_cache");
    const std::optional<int64_t> trashed_at = r.optional_integer("trashed_at_ms");
    const bool library_present = r.object().has("import_library_id");
    const std::optional<std::string> import_library = r.optional_text("import_library_id");
    const auto times = read_times(row, r);
    if (!times) return ApplyOutcome::Skipped;
    if (rel_path && !is_relative_folder_path(*rel_path)) {
      KZ_WARN("library_sync", "[library-sync] folders {}: its path leaves its endpoint", row.key);
      return ApplyOutcome::Skipped;
    }

    std::optional<int64_t> endpoint_id;
    if (endpoint_uuid) {
      const IdMap& endpoints = context.map(Table::StorageEndpoints);
      auto found = endpoints.find(*endpoint_uuid);
      if (found == endpoints.end()) return ApplyOutcome::Skipped;
      endpoint_id = found->second;
    }
    // A live folder whose place this library cannot hold is not taken, nor are its copies.
    if (!row.deleted_hlc && endpoint_id) {
      if (auto refused = place_refusal(context, *endpoint_id, rel_path.value_or(""), std::nullopt)) {
        KZ_WARN("library_sync", "[library-sync] folders {}: refused, {}", row.key, *refused);
        context.refused_folders.insert(row.key);
        return ApplyOutcome::Refused;
      }
    }
    const IdMap& folders = context.map(Table::Folders);
    std::optional<int64_t> parent_id;
    bool parent_pending = false;
    if (parent_uuid) {
      if (auto found = folders.find(*parent_uuid); found != folders.end()) {
        parent_id = found->second;
      } else {
        parent_pending = true;
      }
    }
    const std::string scope_tag = detail::scope_text(row);
    auto remember_parent = [&](int64_t id) {
      if (parent_pending) context.pending_folder_parents.emplace_back(id, *parent_uuid);
    };

    return detail::merge_by_revision(
        context, row,
        [&](int64_t id) -> sqlite::Result<ApplyOutcome> {
          // Every insert relies on one live folder per (endpoint, path): an update that would
          // give this folder the path of another live folder is not applied. When that folder
          // is one the snapshot still has to merge (it may move away, as in a chain of
          // renames), this one waits for it.
          if (!row.deleted_hlc) {
            auto holder = detail::adoptable_id(context, [&](int64_t other) { return other != id; },
                                               "SELECT id, uuid FROM folders WHERE deleted_hlc IS NULL AND endpoint_id "
                                               "IS ? AND rel_path IS ? ORDER BY id",
                                               endpoint_id, rel_path);
            if (!holder) return std::unexpected(holder.error());
            if (!context.awaited_key.empty()) return ApplyOutcome::Deferred;
            if (*holder) {
              KZ_WARN("library_sync", "[library-sync] folders {}: another live folder holds its path", row.key);
              return ApplyOutcome::Skipped;
            }
          }
          auto w = detail::run(context,
                               "UPDATE folders SET parent_id = ?, name = ?, endpoint_id = ?, rel_path = ?, "
                               "trashed_at_ms = ?, scope_tag = unhex(?), import_library_id = CASE WHEN ? THEN ? ELSE "
                               "import_library_id END, revision_hlc = ?, revision_actor_id = ?, deleted_hlc = ?, "
                               "updated_at_ms = ? WHERE id = ?",
                               parent_id, name, endpoint_id, rel_path, trashed_at, scope_tag, library_present,
                               import_library, *row.revision_hlc, *row.revision_actor_id, row.deleted_hlc,
                               times->updated, id);
          if (w) remember_parent(id);
          return detail::updated(w);
        },
        [&]() -> sqlite::Result<std::optional<int64_t>> {
          if (row.deleted_hlc) return std::nullopt;  // a tombstone is inserted apart
          return detail::adoptable_id(context, detail::any_id,
                                      "SELECT id, uuid FROM folders WHERE deleted_hlc IS NULL AND endpoint_id IS ? AND "
                                      "rel_path IS ? ORDER BY id",
                                      endpoint_id, rel_path);
        },
        [&]() -> sqlite::Result<int64_t> {
          const std::optional<std::string> library =
              library_present ? import_library : std::optional<std::string>("default");
          auto id = detail::insert_returning_id(
              context,
              "INSERT INTO folders (uuid, scope_tag, parent_id, name, endpoint_id, rel_path, item_count_cache, "
              "trashed_at_ms, import_library_id, revision_hlc, revision_actor_id, deleted_hlc, created_at_ms, "
              "updated_at_ms) VALUES (?, unhex(?), ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
              row.key, scope_tag, parent_id, name, endpoint_id, rel_path, item_count, trashed_at, library,
              *row.revision_hlc, *row.revision_actor_id, row.deleted_hlc, times->created, times->updated);
          if (id) remember_parent(*id);
          return id;
        });
  }
};

}  // namespace

const SyncTable& storage_endpoints_table() { return detail::the_handler<StorageEndpointsTable>(); }
const SyncTable& folders_table() { return detail::the_handler<FoldersTable>(); }
const SyncTable* sync_table_for(Table table) {
  switch (table) {
    case Table::Installations: return &installations_table();
    case Table::Libraries: return &libraries_table();
    case Table::StorageEndpoints: return &storage_endpoints_table();
    case Table::Folders: return &folders_table();
    case Table::Contents: return &contents_table();
    case Table::Assets: return &assets_table();
    case Table::AssetResources: return &asset_resources_table();
    case Table::Locations: return &locations_table();
    case Table::Tags: return &tags_table();
    case Table::TagNames: return &tag_names_table();
    case Table::AssetTags: return &asset_tags_table();
    case Table::Collections: return &collections_table();
    case Table::CollectionItems: return &collection_items_table();
  }
  return nullptr;
}

}  // namespace kz::library_sync
