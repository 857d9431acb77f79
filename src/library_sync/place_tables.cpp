// Storage endpoints (adopted by provider and stable key) and folders (adopted by live path).
#include "library_sync/data_object.hpp"
#include "library_sync/handler_support.hpp"
#include "library_sync/handlers.hpp"
#include "observability/log.hpp"

namespace kz::library_sync {
namespace {

using detail::column_json;
using detail::ojson;

constexpr std::string_view kPublicScopeTag = "00000000000000000000000000000000";

class StorageEndpointsTable final : public SyncTable {
 public:
  Table table() const override { return Table::StorageEndpoints; }

  sqlite::Result<std::vector<std::string>> list_keys(sqlite::Connection& snapshot) const override {
    return detail::column_texts(snapshot, "SELECT uuid FROM storage_endpoints ORDER BY id");
  }

  sqlite::Result<std::vector<SyncRow>> load_rows(sqlite::Connection& snapshot,
                                                 std::span<const std::string> keys) const override {
    return detail::load_by_keys(
        snapshot,
        "SELECT uuid, provider, stable_key, kind, label, data, revision_hlc, revision_actor_id, deleted_hlc, "
        "created_at_ms, updated_at_ms FROM storage_endpoints WHERE uuid IN ",
        keys, [](const sqlite::Statement& s) {
          ojson data;
          data["provider"] = column_json(s, 1);
          data["stable_key"] = column_json(s, 2);
          data["kind"] = column_json(s, 3);
          data["label"] = column_json(s, 4);
          data["data"] = column_json(s, 5);
          data["created_at_ms"] = column_json(s, 9);
          data["updated_at_ms"] = column_json(s, 10);
          SyncRow row;
          row.key = s.column_string(0);
          row.revision_hlc = s.column_optional_text(6);
          row.revision_actor_id = s.column_optional_text(7);
          row.deleted_hlc = s.column_optional_text(8);
          row.data = data.dump();
          row.table = Table::StorageEndpoints;
          return row;
        });
  }

  sqlite::Result<ApplyOutcome> apply_row(MergeContext& context, const SyncRow& row) const override {
    auto object = DataObject::parse(row.data);
    if (!object) {
      detail::warn_unreadable(table(), row.key, object.error());
      return ApplyOutcome::Skipped;
    }
    DataReader r(*object);
    const std::string provider = r.text("provider");
    const std::string stable_key = r.text("stable_key");
    const std::string kind = r.text("kind");
    const std::string label = r.text("label");
    const std::optional<std::string> facts = r.optional_text("data");
    const int64_t created = r.integer("created_at_ms");
    const int64_t updated = r.integer("updated_at_ms");
    if (!r.ok()) {
      detail::warn_unreadable(table(), row.key, r.error());
      return ApplyOutcome::Skipped;
    }
    if (!row.revision_hlc || !row.revision_actor_id) return ApplyOutcome::Skipped;

    IdMap& endpoints = context.map(Table::StorageEndpoints);
    if (auto known = endpoints.find(row.key); known != endpoints.end()) {
      auto local = detail::query_stamp(context, "SELECT revision_hlc FROM storage_endpoints WHERE id = ?", known->second);
      if (!local) return std::unexpected(local.error());
      if (!local->found) return std::unexpected(sqlite::Error{1, 1, "the mapped storage endpoint is gone"});
      if (!incoming_revision_wins(*row.revision_hlc, local->text)) return ApplyOutcome::Unchanged;
      auto w = detail::run(context,
                           "UPDATE storage_endpoints SET kind = ?, label = ?, data = ?, revision_hlc = ?, "
                           "revision_actor_id = ?, deleted_hlc = ?, updated_at_ms = ? WHERE id = ?",
                           kind, label, facts, *row.revision_hlc, *row.revision_actor_id, row.deleted_hlc, updated,
                           known->second);
      if (!w) return std::unexpected(w.error());
      return ApplyOutcome::Updated;
    }
    auto same = detail::query_id(context, "SELECT id FROM storage_endpoints WHERE provider = ? AND stable_key = ?",
                                 provider, stable_key);
    if (!same) return std::unexpected(same.error());
    if (*same) {
      endpoints.emplace(row.key, **same);
      return ApplyOutcome::Unchanged;
    }
    auto id = detail::query_id(context,
                               "INSERT INTO storage_endpoints (uuid, provider, stable_key, kind, label, data, "
                               "revision_hlc, revision_actor_id, deleted_hlc, created_at_ms, updated_at_ms) VALUES "
                               "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
                               row.key, provider, stable_key, kind, label, facts, *row.revision_hlc,
                               *row.revision_actor_id, row.deleted_hlc, created, updated);
    if (!id) return std::unexpected(id.error());
    if (!*id) return std::unexpected(sqlite::Error{1, 1, "the insert returned no id"});
    endpoints.emplace(row.key, **id);
    return ApplyOutcome::Inserted;
  }
};

// A folder path relative to its endpoint: empty (the endpoint's root) or plain components
// joined by '/', none of them empty, "." or "..".
bool is_relative_folder_path(std::string_view path) {
  if (path.empty()) return true;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

class FoldersTable final : public SyncTable {
 public:
  Table table() const override { return Table::Folders; }

  sqlite::Result<std::vector<std::string>> list_keys(sqlite::Connection& snapshot) const override {
    return detail::column_texts(snapshot, "SELECT uuid FROM folders ORDER BY id");
  }

  sqlite::Result<std::vector<SyncRow>> load_rows(sqlite::Connection& snapshot,
                                                 std::span<const std::string> keys) const override {
    auto has_library = column_exists(snapshot, "folders", "import_library_id");
    if (!has_library) return std::unexpected(has_library.error());
    const std::string library_expr = *has_library ? "f.import_library_id" : "'default'";
    return detail::load_by_keys(
        snapshot,
        "SELECT f.uuid, p.uuid AS parent_uuid, f.name, e.uuid AS endpoint_uuid, f.rel_path, f.item_count_cache, "
        "f.trashed_at_ms, " +
            library_expr +
            " AS import_library_id, f.revision_hlc, f.revision_actor_id, f.deleted_hlc, lower(hex(f.scope_tag)) AS "
            "scope_tag, f.created_at_ms, f.updated_at_ms FROM folders f LEFT JOIN folders p ON p.id = f.parent_id "
            "LEFT JOIN storage_endpoints e ON e.id = f.endpoint_id WHERE f.uuid IN ",
        keys, [](const sqlite::Statement& s) {
          ojson data;
          data["parent_uuid"] = column_json(s, 1);
          data["name"] = column_json(s, 2);
          data["endpoint_uuid"] = column_json(s, 3);
          data["rel_path"] = column_json(s, 4);
          data["item_count_cache"] = column_json(s, 5);
          data["trashed_at_ms"] = column_json(s, 6);
          data["import_library_id"] = column_json(s, 7);
          data["created_at_ms"] = column_json(s, 12);
          data["updated_at_ms"] = column_json(s, 13);
          SyncRow row;
          row.key = s.column_string(0);
          row.revision_hlc = s.column_optional_text(8);
          row.revision_actor_id = s.column_optional_text(9);
          row.deleted_hlc = s.column_optional_text(10);
          row.scope_tag = s.column_optional_text(11);
          row.data = data.dump();
          row.table = Table::Folders;
          return row;
        });
  }

  std::vector<std::pair<Table, std::string>> references(const SyncRow& row) const override {
    std::vector<std::pair<Table, std::string>> out;
    auto object = DataObject::parse(row.data);
    if (!object) return out;
    DataReader r(*object);
    auto parent = r.optional_text("parent_uuid");
    auto endpoint = r.optional_text("endpoint_uuid");
    if (!r.ok()) return {};
    if (parent) out.emplace_back(Table::Folders, *parent);
    if (endpoint) out.emplace_back(Table::StorageEndpoints, *endpoint);
    return out;
  }

  sqlite::Result<ApplyOutcome> apply_row(MergeContext& context, const SyncRow& row) const override {
    auto object = DataObject::parse(row.data);
    if (!object) {
      detail::warn_unreadable(table(), row.key, object.error());
      return ApplyOutcome::Skipped;
    }
    DataReader r(*object);
    const std::optional<std::string> parent_uuid = r.optional_text("parent_uuid");
    const std::string name = r.text("name");
    const std::optional<std::string> endpoint_uuid = r.optional_text("endpoint_uuid");
    const std::optional<std::string> rel_path = r.optional_text("rel_path");
    const std::optional<int64_t> item_count = r.optional_integer("item_count_cache");
    const std::optional<int64_t> trashed_at = r.optional_integer("trashed_at_ms");
    const bool library_present = object->has("import_library_id");
    std::optional<std::string> import_library;
    if (const auto* v = object->find("import_library_id")) {
      if (const auto* s = std::get_if<std::string>(v)) import_library = *s;
    }
    const int64_t created = r.integer("created_at_ms");
    const int64_t updated = r.integer("updated_at_ms");
    if (!r.ok()) {
      detail::warn_unreadable(table(), row.key, r.error());
      return ApplyOutcome::Skipped;
    }
    if (!row.revision_hlc || !row.revision_actor_id) return ApplyOutcome::Skipped;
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
    IdMap& folders = context.map(Table::Folders);
    std::optional<int64_t> parent_id;
    bool parent_pending = false;
    if (parent_uuid) {
      if (auto found = folders.find(*parent_uuid); found != folders.end()) {
        parent_id = found->second;
      } else {
        parent_pending = true;
      }
    }
    const std::string scope_tag = row.scope_tag.value_or(std::string(kPublicScopeTag));

    if (auto known = folders.find(row.key); known != folders.end()) {
      const int64_t id = known->second;
      auto local = detail::query_stamp(context, "SELECT revision_hlc FROM folders WHERE id = ?", id);
      if (!local) return std::unexpected(local.error());
      if (!local->found) return std::unexpected(sqlite::Error{1, 1, "the mapped folder is gone"});
      if (!incoming_revision_wins(*row.revision_hlc, local->text)) return ApplyOutcome::Unchanged;
      // Every insert relies on one live folder per (endpoint, path): an update that would
      // give this folder the path of another live folder is not applied.
      if (!row.deleted_hlc) {
        auto holder = detail::query_id(context,
                                       "SELECT id FROM folders WHERE deleted_hlc IS NULL AND endpoint_id IS ? AND "
                                       "rel_path IS ? AND id <> ? LIMIT 1",
                                       endpoint_id, rel_path, id);
        if (!holder) return std::unexpected(holder.error());
        if (*holder) {
          KZ_WARN("library_sync", "[library-sync] folders {}: another live folder holds its path", row.key);
          return ApplyOutcome::Skipped;
        }
      }
      auto w = detail::run(context,
                           "UPDATE folders SET parent_id = ?, name = ?, endpoint_id = ?, rel_path = ?, trashed_at_ms "
                           "= ?, scope_tag = unhex(?), import_library_id = CASE WHEN ? THEN ? ELSE import_library_id "
                           "END, revision_hlc = ?, revision_actor_id = ?, deleted_hlc = ?, updated_at_ms = ? WHERE id "
                           "= ?",
                           parent_id, name, endpoint_id, rel_path, trashed_at, scope_tag, library_present,
                           import_library, *row.revision_hlc, *row.revision_actor_id, row.deleted_hlc, updated, id);
      if (!w) return std::unexpected(w.error());
      if (parent_pending) context.pending_folder_parents.emplace_back(id, *parent_uuid);
      return ApplyOutcome::Updated;
    }

    if (!row.deleted_hlc) {
      auto same = detail::query_id(
          context, "SELECT id FROM folders WHERE deleted_hlc IS NULL AND endpoint_id IS ? AND rel_path IS ? LIMIT 1",
          endpoint_id, rel_path);
      if (!same) return std::unexpected(same.error());
      if (*same) {
        folders.emplace(row.key, **same);
        return ApplyOutcome::Unchanged;
      }
    }
    const std::optional<std::string> library =
        library_present ? import_library : std::optional<std::string>("default");
    auto id = detail::query_id(context,
                               "INSERT INTO folders (uuid, scope_tag, parent_id, name, endpoint_id, rel_path, "
                               "item_count_cache, trashed_at_ms, import_library_id, revision_hlc, revision_actor_id, "
                               "deleted_hlc, created_at_ms, updated_at_ms) VALUES (?, unhex(?), ?, ?, ?, ?, ?, ?, ?, "
                               "?, ?, ?, ?, ?) RETURNING id",
                               row.key, scope_tag, parent_id, name, endpoint_id, rel_path, item_count, trashed_at,
                               library, *row.revision_hlc, *row.revision_actor_id, row.deleted_hlc, created, updated);
    if (!id) return std::unexpected(id.error());
    if (!*id) return std::unexpected(sqlite::Error{1, 1, "the insert returned no id"});
    folders.emplace(row.key, **id);
    if (parent_pending) context.pending_folder_parents.emplace_back(**id, *parent_uuid);
    return ApplyOutcome::Inserted;
  }
};

}  // namespace

const SyncTable& storage_endpoints_table() {
  static const StorageEndpointsTable handler;
  return handler;
}

const SyncTable& folders_table() {
  static const FoldersTable handler;
  return handler;
}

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
    default: return nullptr;
  }
}

}  // namespace kz::library_sync
