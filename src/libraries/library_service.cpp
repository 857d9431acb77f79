/*
 * Decides which libraries the caller may see and carries out the operations on them. Work starts
 * from a LibraryAccess snapshot and the rows of the DAO; a row passes is_library_visible before it
 * is listed, renamed, switched to, hidden or deleted. Create, rename and delete write inside
 * in_transaction, hiding is a single upsert, and switching writes the last-opened file and the
 * ActiveLibrary state but no database row. Database writes carry a fresh revision, and a deleted
 * library stays behind as a tombstone, which is why the upserts also clear deleted_hlc.
 */
#include "libraries/library_service.hpp"

#include <algorithm>
#include <map>

#include "e2e-core/crypto.hpp"
#include "e2e-core/secret.hpp"
#include "e2e-core/session.hpp"
#include "libraries/last_opened.hpp"
#include "media_lib/collections/collection_dao.hpp"
#include "media_lib/database.hpp"
#include "media_lib/media/media_filter.hpp"
#include "media_lib/media/media_repository.hpp"
#include "media_lib/sync/revision.hpp"
#include "observability/log.hpp"
#include "util-common/id.hpp"
#include "util-common/text.hpp"
#include "util-common/time.hpp"

namespace kz::libraries {

using app_file::ApiError;
using app_file::ErrorCode;
using media_lib::Database;

namespace {

constexpr const char* kTarget = "kelmo_zib_lib::libraries";
constexpr std::string_view kHideLabel = "kzib-library-hide-v1";

ApiError not_found(std::string_view id) {
  return app_file::file_error(ErrorCode::FileNotFound, "Library " + std::string(id) + " was not found.");
}

ApiError invalid(std::string message) { return app_file::file_error(ErrorCode::InvalidParam, std::move(message)); }

// A database failure inside a transaction body, or a refusal decided there (carried out of
// the transaction so it rolls back).
struct TxFailure {
  std::optional<ApiError> refusal;
};

int64_t now() { return static_cast<int64_t>(util::now_ms()); }

}  // namespace

std::optional<std::string> hide_tag(e2e_core::SessionStore& sessions, const std::optional<std::string>& session_id) {
  if (!session_id) return std::nullopt;
  auto session = sessions.get_session(*session_id);  // a copy: its key wipes itself when dropped
  // A missing session and a short key both end as "no tag", which the callers treat like having no
  // open vault.
  if (!session || session->vault_key.size() < 32) return std::nullopt;
  const auto* label = reinterpret_cast<const uint8_t*>(kHideLabel.data());
  auto mac = e2e_core::hmac_sha256(session->vault_key.span(), std::span<const uint8_t>(label, kHideLabel.size()));
  // 16 of the 32 MAC bytes are kept, which gives a tag of 32 hex characters. The same vault key
  // yields the same tag each time, so a stored hidden_by can be matched in a later session.
  std::string tag = util::hex_encode(std::span<const uint8_t>(mac.data(), 16));
  // Half of the MAC is not part of the tag, so the full value is cleared from memory before
  // returning.
  e2e_core::wipe(mac);
  return tag;
}

bool is_library_visible(std::string_view active_library, const std::optional<std::string>& tag,
                        const LibraryRow& row) {
  if (!row.hidden_by) return true;
  // The open library stays visible even after the vault that hides it is locked; otherwise the
  // list would lack the library in use.
  if (row.id == active_library) return true;
  // Without a tag a hidden row stays out of sight, whichever vault hid it.
  return tag && util::constant_time_eq(std::string_view(*tag), std::string_view(*row.hidden_by));
}

std::expected<std::string, ApiError> validate_library_name(std::string_view active_library,
                                                           const std::optional<std::string>& tag,
                                                           const std::vector<LibraryRow>& rows,
                                                           std::string_view requested,
                                                           const std::optional<std::string>& exclude_id) {
  // This is a view into `requested`, so the name is copied into a string on return.
  const std::string_view trimmed = util::trim(requested);
  if (trimmed.empty()) return std::unexpected(invalid("A library needs a name."));
  // The limit is in code points, not bytes: 60 letters "é" take 120 bytes in UTF-8 and still pass.
  if (util::utf8_char_count(trimmed) > kLibraryNameMaxChars) {
    return std::unexpected(invalid("Library names can be at most " + std::to_string(kLibraryNameMaxChars) +
                                   " characters."));
  }
  const std::string lowered = media_lib::unicode_lower(trimmed);
  for (const auto& row : rows) {
    // Leaving out the library's own row lets a rename change only the case, such as "photos" to
    // "Photos".
    if (exclude_id && row.id == *exclude_id) continue;
    // A clash with a library the caller can't see is let through, since an error would reveal that
    // the name is in use. Two libraries can therefore share a name while one of them is hidden.
    if (!is_library_visible(active_library, tag, row)) continue;
    // Both sides are lowered, so a request for " Photos " is trimmed, becomes "photos" and is
    // refused when "PHOTOS" exists.
    if (media_lib::unicode_lower(row.name) == lowered) {
      return std::unexpected(invalid("There is already a library named \u201C" + std::string(trimmed) + "\u201D."));
    }
  }
  return std::string(trimmed);
}

std::expected<LibraryRow, ApiError> find_visible_library(std::string_view active_library,
                                                         const std::optional<std::string>& tag,
                                                         const std::vector<LibraryRow>& rows, std::string_view id) {
  for (const auto& row : rows) {
    if (row.id == id) {
      // A hidden library falls through to the same error as an unknown id, so the answer doesn't
      // tell the two apart. The search stops at the first match because an id occurs once in the
      // rows.
      if (is_library_visible(active_library, tag, row)) return row;
      break;
    }
  }
  return std::unexpected(not_found(id));
}

// ---- list -----------------------------------------------------------------------------

std::expected<LibrariesView, ApiError> list_library_view(Database& db, const LibraryAccess& access,
                                                         const std::filesystem::path& app_data_dir,
                                                         const std::filesystem::path& folder_ui_file) {
  // Items of every state, the trash included, but never those of a vault that is not open.
  media_lib::QueryBuilder count_query("SELECT library_id, COUNT(*) FROM assets WHERE deleted_hlc IS NULL");
  // The filter extends the WHERE clause, so it has to be pushed before GROUP BY.
  media_lib::push_vault_scope_filter(access.vault, count_query, "");
  count_query.push(" GROUP BY library_id");
  // One grouped query counts for all libraries at once. A library without matching items gets no
  // group and is missing from the map.
  auto counts = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::map<std::string, int64_t>> {
    auto stmt = count_query.prepare(conn);
    if (!stmt) return std::unexpected(stmt.error());
    std::map<std::string, int64_t> out;
    while (true) {
      auto more = stmt->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      out[stmt->column_string(0)] = stmt->column_int(1);
    }
    return out;
  });
  if (!counts) return std::unexpected(library_database_error(counts.error().text()));
  auto rows = list_libraries(db);
  if (!rows) return std::unexpected(rows.error());

  LibrariesView view;
  for (const auto& row : *rows) {
    // Skipped before the count query runs, so no work is spent on libraries that won't be listed.
    if (!is_library_visible(access.active_library, access.hide_tag, row)) continue;
    media_lib::MediaListFilter filter;
    // The visible count depends on the vault twice: protected items are shown only when it is
    // unlocked, and the vault filter is the same one the total above used.
    filter.show_protected_items = access.vault_unlocked;
    filter.vault = access.vault;
    filter.library = media_lib::LibraryScope{row.id};
    auto visible = media_lib::count_media_query(db, filter, std::nullopt);
    if (!visible) return std::unexpected(library_database_error(visible.error().text()));
    // No entry in the map means no items, so the total becomes 0.
    auto it = counts->find(row.id);
    view.libraries.push_back(LibraryInfo{row.id, row.name, row.created_at_ms, row.id == kDefaultLibraryId,
                                         row.id == access.active_library, row.hidden_by.has_value(),
                                         it == counts->end() ? 0 : it->second, *visible});
  }
  // The default library leads whatever its age: with the default at 900 and others at 500 and 300,
  // the order is default, 300, 500. The stable sort leaves libraries of equal age in the order the
  // DAO gave them.
  std::stable_sort(view.libraries.begin(), view.libraries.end(), [](const LibraryInfo& a, const LibraryInfo& b) {
    if (a.is_default != b.is_default) return a.is_default;
    return a.created_at_ms < b.created_at_ms;
  });
  // Works on the path text alone, so neither path has to exist. With the data folder /data,
  // /data/ui/f.json is reported as ui/f.json; /etc/f.json would become ../etc/f.json, starts with
  // ".." and is reported as the full path. An empty result means no relative path could be formed,
  // and the full path is used as well.
  auto relative = folder_ui_file.lexically_relative(app_data_dir);
  const bool inside = !relative.empty() && *relative.begin() != "..";
  view.folder_ui_store_path = inside ? relative.string() : folder_ui_file.string();
  return view;
}

// ---- create and rename ----------------------------------------------------------------

namespace {

// Runs `body` in one write transaction; a refusal it returns rolls back like a failure.
template <class T, class Body>
std::expected<T, ApiError> in_transaction(Database& db, Body&& body) {
  // Lives outside the transaction so that it survives the rollback. A body refuses by setting it
  // and returning an ordinary value; it returns an error only for a database failure.
  std::optional<ApiError> refusal;
  auto r = db.transaction([&](sqlite::Connection& conn) -> sqlite::Result<T> {
    auto out = body(conn, refusal);
    if (!out) return out;
    // The transaction only knows success and error, so a refusal is turned into an error to
    // prevent a commit.
    if (refusal) return std::unexpected(sqlite::Error{0, 0, "refused"});
    return out;
  });
  // Checked before the transaction's result, so the caller gets the real refusal and not the
  // "refused" text used to force the rollback.
  if (refusal) return std::unexpected(*refusal);
  if (!r) return std::unexpected(library_database_error(r.error().text()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// On conflict, created_at_ms and hidden_by are left alone, so a rename neither changes the
// library's age nor reveals it. Clearing deleted_hlc brings a tombstoned row back, which an orphan
// library needs: while its row stayed deleted, it would go on being listed under the orphan name.
constexpr const char* kUpsertName =
    "INSERT INTO libraries (id, name, revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) "
    "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET name = excluded.name, deleted_hlc = NULL, "
    "revision_hlc = excluded.revision_hlc, revision_actor_id = excluded.revision_actor_id, "
    "updated_at_ms = excluded.updated_at_ms";

}  // namespace

std::expected<LibraryInfo, ApiError> create_library(Database& db, const LibraryAccess& access, std::string_view name) {
  return in_transaction<LibraryInfo>(
      db, [&](sqlite::Connection& conn, std::optional<ApiError>& refusal) -> sqlite::Result<LibraryInfo> {
        // Read on the transaction's own connection, so the name check and the insert work on the
        // same state.
        auto rows = list_library_rows(conn);
        if (!rows) return std::unexpected(rows.error());
        auto trimmed = validate_library_name(access.active_library, access.hide_tag, *rows, name, std::nullopt);
        if (!trimmed) {
          refusal = trimmed.error();
          // Only a placeholder: in_transaction sees the refusal and drops this value.
          return LibraryInfo{};
        }
        // The three flags are default, open and hidden, followed by both counts. A new library is
        // none of these and has no items, so nothing needs to be queried.
        LibraryInfo info{util::new_uuid(), *trimmed, now(), false, false, false, 0, 0};
        const auto rev = media_lib::next_revision();
        auto stmt = conn.prepare(
            "INSERT INTO libraries (id, name, revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) "
            "VALUES (?, ?, ?, ?, ?, ?)");
        if (!stmt) return std::unexpected(stmt.error());
        // The creation time is bound twice, so a new row starts with equal created and updated
        // times.
        if (auto b = stmt->bind_all(info.id, info.name, rev.hlc, rev.actor_id, info.created_at_ms, info.created_at_ms);
            !b) {
          return std::unexpected(b.error());
        }
        if (auto run = stmt->run(); !run) return std::unexpected(run.error());
        return info;
      });
}

std::expected<void, ApiError> rename_library(Database& db, const LibraryAccess& access, std::string_view id,
                                             std::string_view name) {
  return in_transaction<void>(
      db, [&](sqlite::Connection& conn, std::optional<ApiError>& refusal) -> sqlite::Result<void> {
        auto rows = list_library_rows(conn);
        if (!rows) return std::unexpected(rows.error());
        // Passing the id excludes the library from its own duplicate check. The id itself is
        // looked up only afterwards, so an unknown one has no effect here.
        auto trimmed = validate_library_name(access.active_library, access.hide_tag, *rows, name, std::string(id));
        if (!trimmed) {
          refusal = trimmed.error();
          return {};
        }
        auto row = find_visible_library(access.active_library, access.hide_tag, *rows, id);
        if (!row) {
          refusal = row.error();
          return {};
        }
        const auto rev = media_lib::next_revision();
        auto stmt = conn.prepare(kUpsertName);
        if (!stmt) return std::unexpected(stmt.error());
        // The creation time matters only when the row is inserted. An orphan library then keeps
        // the time of its oldest item instead of becoming the newest library.
        if (auto b = stmt->bind_all(row->id, *trimmed, rev.hlc, rev.actor_id, row->created_at_ms, now()); !b) {
          return std::unexpected(b.error());
        }
        return stmt->run();
      });
}

// ---- switch, hide, delete -------------------------------------------------------------

std::expected<void, ApiError> switch_library(Database& db, media_lib::ActiveLibrary& active,
                                             const LibraryAccess& access, const std::filesystem::path& libraries_file,
                                             std::string_view id) {
  auto rows = list_libraries(db);
  if (!rows) return std::unexpected(rows.error());
  auto row = find_visible_library(access.active_library, access.hide_tag, *rows, id);
  if (!row) return std::unexpected(row.error());
  LastOpened record;
  // The default library is recorded by leaving `current` untouched, so its id is not written.
  if (row->id != kDefaultLibraryId) record.current = row->id;
  if (auto w = write_last_opened(libraries_file, record); !w) {
    return std::unexpected(app_file::file_error(ErrorCode::IoError, "Could not remember the library to open: " + w.error()));
  }
  // Comes after the file write, so an error there returns while the old library is still the open
  // one.
  active.set(row->id);
  KZ_INFO(kTarget, "[libraries] switched to library {}", row->id);
  return {};
}

std::expected<void, ApiError> set_library_hidden(Database& db, const LibraryAccess& access, std::string_view id,
                                                 bool hidden) {
  // Hiding needs the tag as the value to store. Showing stores none, but is held to the same rule.
  if (!access.hide_tag) {
    return std::unexpected(app_file::api_error_with_reason(
        ErrorCode::PermissionDenied, "VAULT_LOCKED",
        "Unlock a vault to hide a library. It shows up again only while that vault is unlocked."));
  }
  // Only hiding is refused for the open library; showing it again is allowed.
  if (hidden && id == access.active_library) {
    return std::unexpected(invalid("This library is open. Switch to another library before hiding it."));
  }
  auto rows = list_libraries(db);
  if (!rows) return std::unexpected(rows.error());
  // A library hidden by another vault is not found here unless it is the open one, so its mark
  // can't normally be replaced or removed from this session.
  auto row = find_visible_library(access.active_library, access.hide_tag, *rows, id);
  if (!row) return std::unexpected(row.error());
  auto r = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<void> {
    const auto rev = media_lib::next_revision();
    // The name and creation time are used only when a row has to be inserted, for the default or
    // an orphan library. On conflict the stored name stays, so hiding can't undo a rename made
    // since the rows were read.
    auto stmt = conn.prepare(
        "INSERT INTO libraries (id, name, hidden_by, revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) "
        "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET hidden_by = excluded.hidden_by, "
        "deleted_hlc = NULL, revision_hlc = excluded.revision_hlc, revision_actor_id = excluded.revision_actor_id, "
        "updated_at_ms = excluded.updated_at_ms");
    if (!stmt) return std::unexpected(stmt.error());
    // An empty value is stored as NULL, which makes the library visible to everyone again.
    const std::optional<std::string> value = hidden ? access.hide_tag : std::nullopt;
    if (auto b = stmt->bind_all(row->id, row->name, value, rev.hlc, rev.actor_id, row->created_at_ms, now()); !b) {
      return std::unexpected(b.error());
    }
    return stmt->run();
  });
  if (!r) return std::unexpected(library_database_error(r.error().text()));
  return {};
}

namespace {

// Runs one stamped UPDATE: binds the first value, then revision text, actor id, now, then `id`.
sqlite::Result<void> run_stamped(sqlite::Connection& conn, const char* sql, const std::optional<std::string>& first,
                                 std::string_view id) {
  // Each call takes its own revision. The SQL must have exactly five placeholders in the order of
  // the binding below, with the library id last in the WHERE clause; an empty `first` writes NULL.
  const auto rev = media_lib::next_revision();
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(first, rev.hlc, rev.actor_id, now(), id); !b) return std::unexpected(b.error());
  return stmt->run();
}

}  // namespace

std::expected<void, ApiError> delete_library(Database& db, const LibraryAccess& access, std::string_view id,
                                             const std::optional<std::string>& move_to) {
  if (id == kDefaultLibraryId) return std::unexpected(invalid("The default library can't be deleted."));
  // The open library would otherwise vanish while ActiveLibrary still names it.
  if (id == access.active_library) {
    return std::unexpected(invalid("This library is open. Switch to another library before deleting it."));
  }
  auto rows = list_libraries(db);
  if (!rows) return std::unexpected(rows.error());
  if (auto row = find_visible_library(access.active_library, access.hide_tag, *rows, id); !row) {
    return std::unexpected(row.error());
  }
  if (move_to) {
    if (*move_to == id) return std::unexpected(invalid("Pick another library to move its items to."));
    // The target has to be visible as well, so a hidden library's id gives the usual "not found"
    // error.
    if (auto target = find_visible_library(access.active_library, access.hide_tag, *rows, *move_to); !target) {
      return std::unexpected(target.error());
    }
  }
  return in_transaction<void>(
      db, [&](sqlite::Connection& conn, std::optional<ApiError>& refusal) -> sqlite::Result<void> {
        // No vault filter applies here, so items of a locked vault count too. A library that the
        // list shows with 0 items can therefore still require a target, and those items are not
        // left without a library.
        auto has = conn.prepare("SELECT EXISTS (SELECT 1 FROM assets WHERE library_id = ? AND deleted_hlc IS NULL)");
        if (!has) return std::unexpected(has.error());
        if (auto b = has->bind(1, id); !b) return std::unexpected(b.error());
        auto step = has->step();
        if (!step) return std::unexpected(step.error());
        const bool has_items = *step && has->column_int(0) != 0;
        if (has_items && !move_to) {
          refusal = invalid("This library still has items. Pick a library to move them to.");
          return {};
        }
        if (has_items) {
          // `move_to` is set at this point, because a library with items and no target was refused
          // above. Tombstoned items keep their old library id.
          if (auto r = run_stamped(conn,
                                   "UPDATE assets SET library_id = ?, revision_hlc = ?, revision_actor_id = ?, "
                                   "updated_at_ms = ? WHERE library_id = ? AND deleted_hlc IS NULL",
                                   move_to, id);
              !r) {
            return r;
          }
        }
        // Depends on the target, not on the items: an empty library can still have collections,
        // and they move along when a target is given.
        if (move_to) {
          if (auto r = run_stamped(conn,
                                   "UPDATE collections SET library_id = ?, revision_hlc = ?, revision_actor_id = ?, "
                                   "updated_at_ms = ? WHERE library_id = ? AND deleted_hlc IS NULL",
                                   move_to, id);
              !r) {
            return r;
          }
        } else {
          // The ids are gathered first, so the deletions don't change the table while the SELECT
          // is still stepping through it.
          std::vector<int64_t> collections;
          auto list = conn.prepare("SELECT id FROM collections WHERE library_id = ? AND deleted_hlc IS NULL");
          if (!list) return std::unexpected(list.error());
          if (auto b = list->bind(1, id); !b) return std::unexpected(b.error());
          while (true) {
            auto more = list->step();
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
            collections.push_back(list->column_int(0));
          }
          for (int64_t collection : collections) {
            if (auto r = media_lib::delete_collection_rows(conn, collection); !r) return r;
          }
        }
        // Without a target, `move_to` binds NULL, so the folders no longer name the deleted
        // library as the one they import into.
        if (auto r = run_stamped(conn,
                                 "UPDATE folders SET import_library_id = ?, revision_hlc = ?, revision_actor_id = ?, "
                                 "updated_at_ms = ? WHERE import_library_id = ? AND deleted_hlc IS NULL",
                                 move_to, id);
            !r) {
          return r;
        }
        // One revision serves as both the deletion mark and the row's revision. An orphan library
        // has no live row, so this matches nothing and still succeeds; it leaves the list because
        // its items were moved above.
        const auto rev = media_lib::next_revision();
        auto tomb = conn.prepare(
            "UPDATE libraries SET deleted_hlc = ?, revision_hlc = ?, revision_actor_id = ?, updated_at_ms = ? "
            "WHERE id = ? AND deleted_hlc IS NULL");
        if (!tomb) return std::unexpected(tomb.error());
        if (auto b = tomb->bind_all(rev.hlc, rev.hlc, rev.actor_id, now(), id); !b) return std::unexpected(b.error());
        return tomb->run();
      });
}

}  // namespace kz::libraries
