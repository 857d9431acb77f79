// Installations (merged by update time) and libraries (last writer wins).
#include "library_sync/handler_support.hpp"
#include "library_sync/handlers.hpp"

namespace kz::library_sync {
namespace {

constexpr std::string_view kInstallationKeys[] = {"label", "public_key", "created_at_ms", "updated_at_ms"};
constexpr std::string_view kLibraryKeys[] = {"name", "hidden_by", "created_at_ms", "updated_at_ms"};

class InstallationsTable final : public SyncTable {
 public:
  Table table() const override { return Table::Installations; }

  sqlite::Result<std::vector<std::string>> list_keys(sqlite::Connection& snapshot) const override {
    return detail::column_texts(snapshot, "SELECT id FROM installations ORDER BY created_at_ms, id");
  }

  sqlite::Result<std::vector<SyncRow>> load_rows(sqlite::Connection& snapshot,
                                                 std::span<const std::string> keys) const override {
    // hex() of NULL is the empty text: a row without a key carries no key.
    return detail::load_shaped(snapshot, {table(), false, false, kInstallationKeys},
                               "SELECT id, label, NULLIF(lower(hex(public_key)), ''), created_at_ms, updated_at_ms "
                               "FROM installations WHERE id IN ",
                               keys);
  }

  sqlite::Result<ApplyOutcome> apply_row(MergeContext& context, const SyncRow& row) const override {
    auto object = detail::read_data(row);
    if (!object) return ApplyOutcome::Skipped;
    DataReader r(*object);
    const std::string label = r.text("label");
    const std::optional<std::string> public_key = r.optional_text("public_key");
    const int64_t created = r.integer("created_at_ms");
    const int64_t updated = r.integer("updated_at_ms");
    if (!detail::reads_ok(row, r)) return ApplyOutcome::Skipped;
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
    return detail::updated(detail::run(
        context, "UPDATE installations SET label = ?, public_key = unhex(?), updated_at_ms = ? WHERE id = ?", label,
        public_key, updated, row.key));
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
    return detail::load_shaped(snapshot, {table(), true, false, kLibraryKeys},
                               "SELECT id, revision_hlc, revision_actor_id, deleted_hlc, name, hidden_by, "
                               "created_at_ms, updated_at_ms FROM libraries WHERE id IN ",
                               keys);
  }

  sqlite::Result<ApplyOutcome> apply_row(MergeContext& context, const SyncRow& row) const override {
    auto object = detail::read_data(row);
    if (!object) return ApplyOutcome::Skipped;
    DataReader r(*object);
    const std::string name = r.text("name");
    const std::optional<std::string> hidden_by = r.optional_text("hidden_by");
    const int64_t created = r.integer("created_at_ms");
    const int64_t updated = r.integer("updated_at_ms");
    if (!detail::reads_ok(row, r)) return ApplyOutcome::Skipped;
    if (!detail::has_stamps(row)) return ApplyOutcome::Skipped;
    // Libraries are keyed by their text id and have no id map.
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
    return detail::updated(detail::run(context,
                                       "UPDATE libraries SET name = ?, hidden_by = ?, revision_hlc = ?, "
                                       "revision_actor_id = ?, deleted_hlc = ?, updated_at_ms = ? WHERE id = ?",
                                       name, hidden_by, *row.revision_hlc, *row.revision_actor_id, row.deleted_hlc,
                                       updated, row.key));
  }
};

}  // namespace

const SyncTable& installations_table() { return detail::the_handler<InstallationsTable>(); }
const SyncTable& libraries_table() { return detail::the_handler<LibrariesTable>(); }

}  // namespace kz::library_sync
