// Installations (merged by update time) and libraries (last writer wins).
#include "library_sync/data_object.hpp"
#include "library_sync/handler_support.hpp"
#include "library_sync/handlers.hpp"

namespace kz::library_sync {
namespace {

using detail::column_json;
using detail::ojson;

std::optional<std::string> optional_column(const sqlite::Statement& stmt, int col) {
  return stmt.column_optional_text(col);
}

class InstallationsTable final : public SyncTable {
 public:
  Table table() const override { return Table::Installations; }

  sqlite::Result<std::vector<std::string>> list_keys(sqlite::Connection& snapshot) const override {
    return detail::column_texts(snapshot, "SELECT id FROM installations ORDER BY created_at_ms, id");
  }

  sqlite::Result<std::vector<SyncRow>> load_rows(sqlite::Connection& snapshot,
                                                 std::span<const std::string> keys) const override {
    return detail::load_by_keys(
        snapshot,
        "SELECT id, label, lower(hex(public_key)) AS public_key, created_at_ms, updated_at_ms FROM installations "
        "WHERE id IN ",
        keys, [](const sqlite::Statement& s) {
          ojson data;
          data["label"] = column_json(s, 1);
          // hex() of NULL is the empty text: a row without a key carries no key.
          if (!s.is_null(2) && !s.column_text(2).empty()) data["public_key"] = s.column_string(2);
          data["created_at_ms"] = column_json(s, 3);
          data["updated_at_ms"] = column_json(s, 4);
          SyncRow row;
          row.key = s.column_string(0);
          row.data = data.dump();
          row.table = Table::Installations;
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
    const std::string label = r.text("label");
    const std::optional<std::string> public_key = r.optional_text("public_key");
    const int64_t created = r.integer("created_at_ms");
    const int64_t updated = r.integer("updated_at_ms");
    if (!r.ok()) {
      detail::warn_unreadable(table(), row.key, r.error());
      return ApplyOutcome::Skipped;
    }
    auto local = detail::query_id(context, "SELECT updated_at_ms FROM installations WHERE id = ?", row.key);
    if (!local) return std::unexpected(local.error());
    if (!*local) {
      auto w = detail::run(context,
                           "INSERT INTO installations (id, label, public_key, created_at_ms, updated_at_ms) VALUES "
                           "(?, ?, unhex(?), ?, ?)",
                           row.key, label, public_key, created, updated);
      if (!w) return std::unexpected(w.error());
      context.known_installations.insert(row.key);
      return ApplyOutcome::Inserted;
    }
    if (**local >= updated) return ApplyOutcome::Unchanged;
    auto w = detail::run(context, "UPDATE installations SET label = ?, public_key = unhex(?), updated_at_ms = ? WHERE id = ?",
                         label, public_key, updated, row.key);
    if (!w) return std::unexpected(w.error());
    return ApplyOutcome::Updated;
  }
};

class LibrariesTable final : public SyncTable {
 public:
  Table table() const override { return Table::Libraries; }

  sqlite::Result<std::vector<std::string>> list_keys(sqlite::Connection& snapshot) const override {
    auto present = column_exists(snapshot, "libraries", "id");
    if (!present) return std::unexpected(present.error());
    if (!*present) return std::vector<std::string>{};
    return detail::column_texts(snapshot, "SELECT id FROM libraries ORDER BY created_at_ms, id");
  }

  sqlite::Result<std::vector<SyncRow>> load_rows(sqlite::Connection& snapshot,
                                                 std::span<const std::string> keys) const override {
    auto present = column_exists(snapshot, "libraries", "id");
    if (!present) return std::unexpected(present.error());
    if (!*present) return std::vector<SyncRow>{};
    return detail::load_by_keys(
        snapshot,
        "SELECT id, name, hidden_by, revision_hlc, revision_actor_id, deleted_hlc, created_at_ms, updated_at_ms FROM "
        "libraries WHERE id IN ",
        keys, [](const sqlite::Statement& s) {
          ojson data;
          data["name"] = column_json(s, 1);
          data["hidden_by"] = column_json(s, 2);
          data["created_at_ms"] = column_json(s, 6);
          data["updated_at_ms"] = column_json(s, 7);
          SyncRow row;
          row.key = s.column_string(0);
          row.revision_hlc = optional_column(s, 3);
          row.revision_actor_id = optional_column(s, 4);
          row.deleted_hlc = optional_column(s, 5);
          row.data = data.dump();
          row.table = Table::Libraries;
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
    const std::string name = r.text("name");
    const std::optional<std::string> hidden_by = r.optional_text("hidden_by");
    const int64_t created = r.integer("created_at_ms");
    const int64_t updated = r.integer("updated_at_ms");
    if (!r.ok()) {
      detail::warn_unreadable(table(), row.key, r.error());
      return ApplyOutcome::Skipped;
    }
    if (!row.revision_hlc || !row.revision_actor_id) return ApplyOutcome::Skipped;
    auto local = detail::query_stamp(context, "SELECT revision_hlc FROM libraries WHERE id = ?", row.key);
    if (!local) return std::unexpected(local.error());
    if (!local->found) {
      auto w = detail::run(context,
                           "INSERT INTO libraries (id, name, hidden_by, revision_hlc, revision_actor_id, deleted_hlc, "
                           "created_at_ms, updated_at_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                           row.key, name, hidden_by, *row.revision_hlc, *row.revision_actor_id, row.deleted_hlc,
                           created, updated);
      if (!w) return std::unexpected(w.error());
      return ApplyOutcome::Inserted;
    }
    if (!incoming_revision_wins(*row.revision_hlc, local->text)) return ApplyOutcome::Unchanged;
    auto w = detail::run(context,
                         "UPDATE libraries SET name = ?, hidden_by = ?, revision_hlc = ?, revision_actor_id = ?, "
                         "deleted_hlc = ?, updated_at_ms = ? WHERE id = ?",
                         name, hidden_by, *row.revision_hlc, *row.revision_actor_id, row.deleted_hlc, updated, row.key);
    if (!w) return std::unexpected(w.error());
    return ApplyOutcome::Updated;
  }
};

}  // namespace

const SyncTable& installations_table() {
  static const InstallationsTable handler;
  return handler;
}

const SyncTable& libraries_table() {
  static const LibrariesTable handler;
  return handler;
}

}  // namespace kz::library_sync
