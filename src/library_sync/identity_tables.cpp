// Installations (merged by update time) and libraries (last writer wins).
#include "library_sync/handler_support.hpp"
#include "library_sync/handlers.hpp"

namespace kz::library_sync {
namespace {

// The names follow the order of the columns after id in the SELECT given to ShapedTable, so a new
// column goes into both at the same place.
constexpr std::string_view kInstallationKeys[] = {"label", "public_key", "created_at_ms", "updated_at_ms"};
constexpr std::string_view kLibraryKeys[] = {"name", "hidden_by", "created_at_ms", "updated_at_ms"};

// Keyed by their id, listed by creation.
class InstallationsTable final : public detail::ShapedTable {
 public:
  // hex() of NULL is the empty text: a row without a key carries no key.
  InstallationsTable()
      : ShapedTable({Table::Installations, false, false, kInstallationKeys},
                    "SELECT id, label, NULLIF(lower(hex(public_key)), ''), created_at_ms, updated_at_ms FROM "
                    "installations WHERE id IN ",
                    "SELECT id FROM installations ORDER BY created_at_ms, id") {}

 private:
  // The newer updated_at_ms wins, and a tie keeps the local row: with a local time of 200, an
  // incoming 200 changes nothing and 201 overwrites. Installations carry no revision stamp, so
  // this time is all there is to compare.
  sqlite::Result<ApplyOutcome> apply_data(MergeContext& context, const SyncRow& row, DataReader& r) const override {
    const std::string label = r.text("label");
    const std::optional<std::string> public_key = r.optional_text("public_key");
    const auto times = read_times(row, r);
    if (!times) return ApplyOutcome::Skipped;
    // query_id fetches a time here, not an id. The outer result holds a database error, the inner
    // optional is empty when the installation is not in the library yet.
    auto local = detail::query_id(context, "SELECT updated_at_ms FROM installations WHERE id = ?", row.key);
    if (!local) return std::unexpected(local.error());
    if (!*local) {
      // unhex() undoes the lower(hex()) of the SELECT. A row without a key binds NULL, and
      // unhex(NULL) stays NULL.
      auto w = detail::run(context,
                           "INSERT INTO installations (id, label, public_key, created_at_ms, updated_at_ms) VALUES "
                           "(?, ?, unhex(?), ?, ?)",
                           row.key, label, public_key, times->created, times->updated);
      if (!w) return std::unexpected(w.error());
      // merge_table looks here before it inserts a placeholder for a row's revision_actor_id, so
      // the new id must be added once the insert has succeeded.
      context.known_installations.insert(row.key);
      return ApplyOutcome::Inserted;
    }
    if (**local >= times->updated) return ApplyOutcome::Unchanged;
    // created_at_ms is not in the list: the local creation time stays even when the incoming row
    // wins.
    return detail::updated(detail::run(
        context, "UPDATE installations SET label = ?, public_key = unhex(?), updated_at_ms = ? WHERE id = ?", label,
        public_key, times->updated, row.key));
  }
};

// Keyed by their text id, listed by creation; a snapshot written before libraries existed
// has none.
class LibrariesTable final : public detail::ShapedTable {
 public:
  LibrariesTable()
      : ShapedTable({Table::Libraries, true, false, kLibraryKeys},
                    "SELECT id, revision_hlc, revision_actor_id, deleted_hlc, name, hidden_by, created_at_ms, "
                    "updated_at_ms FROM libraries WHERE id IN ",
                    "SELECT id FROM libraries ORDER BY created_at_ms, id") {}

 private:
  sqlite::Result<bool> present(sqlite::Connection& snapshot) const override {
    return column_exists(snapshot, "libraries", "id");
  }

  // A deletion arrives as a value in deleted_hlc and is written like any other column; the row
  // itself stays. A winning row whose deleted_hlc is NULL therefore makes a deleted library live
  // again.
  sqlite::Result<ApplyOutcome> apply_data(MergeContext& context, const SyncRow& row, DataReader& r) const override {
    const std::string name = r.text("name");
    const std::optional<std::string> hidden_by = r.optional_text("hidden_by");
    const auto times = read_times(row, r);
    if (!times) return ApplyOutcome::Skipped;
    // Libraries are keyed by their text id and have no id map.
    auto local = detail::query_stamp(context, "SELECT revision_hlc FROM libraries WHERE id = ?", row.key);
    if (!local) return std::unexpected(local.error());
    if (!local->found) {
      // revision_hlc and revision_actor_id are dereferenced in both writes, so a row that gets
      // this far has to carry them; deleted_hlc may be empty and is then stored as NULL.
      auto w = detail::run(context,
                           "INSERT INTO libraries (id, name, hidden_by, revision_hlc, revision_actor_id, deleted_hlc, "
                           "created_at_ms, updated_at_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                           row.key, name, hidden_by, *row.revision_hlc, *row.revision_actor_id, row.deleted_hlc,
                           times->created, times->updated);
      if (!w) return std::unexpected(w.error());
      return ApplyOutcome::Inserted;
    }
    // Only a strictly greater revision wins, so merging the same snapshot a second time reports
    // the library as unchanged.
    if (!incoming_revision_wins(*row.revision_hlc, local->text)) return ApplyOutcome::Unchanged;
    return detail::updated(detail::run(context,
                                       "UPDATE libraries SET name = ?, hidden_by = ?, revision_hlc = ?, "
                                       "revision_actor_id = ?, deleted_hlc = ?, updated_at_ms = ? WHERE id = ?",
                                       name, hidden_by, *row.revision_hlc, *row.revision_actor_id, row.deleted_hlc,
                                       times->updated, row.key));
  }
};

}  // namespace

const SyncTable& installations_table() { return detail::the_handler<InstallationsTable>(); }
const SyncTable& libraries_table() { return detail::the_handler<LibrariesTable>(); }

}  // namespace kz::library_sync
