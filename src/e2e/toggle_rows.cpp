/*
 * Brings the catalogue rows in line with a media file that was encrypted or decrypted at a new
 * path, and finds other media whose master copy rests on the same file. One transaction decides
 * how the new file is addressed, rewrites its location row, gives the whole medium the new scope
 * tag, then carries placement, original format and availability over to the locations that shared
 * the old file. The medium is read back only after that transaction succeeds. The files themselves
 * are not touched here; the new path, scheme and scope arrive ready in the change record.
 */
#include "e2e/toggle_rows.hpp"

#include "media_lib/media/dao/location_dao.hpp"
#include "media_lib/media/dao/resource_dao.hpp"
#include "media_lib/sync/revision.hpp"
#include "util-common/file_name.hpp"
#include "util-common/time.hpp"

namespace kz::e2e {

namespace {

using sqlite::Connection;

// Carries an error from one result type into another, since a failed Result<T> can't be returned
// as a Result<U>. Call it only once the result has tested false.
template <class T>
std::unexpected<sqlite::Error> err(const sqlite::Result<T>& r) {
  return std::unexpected(r.error());
}

// Whether the new file sits in the location's own folder: answers that folder's endpoint.
sqlite::Result<std::optional<int64_t>> folder_endpoint_holding(Connection& conn, int64_t location_id,
                                                               const std::string& new_path,
                                                               const std::string& new_name) {
  // Rebuilds the path the folder would give the new name and compares it as exact text. With mount
  // "/mnt/a/", rel_path "2024" and name "x.jpg" it must equal "/mnt/a/2024/x.jpg". The name is
  // bound twice because each CASE branch has its own placeholder. A location without a folder
  // drops out at the join.
  static const std::string sql =
      "SELECT COALESCE(f.endpoint_id, l.endpoint_id) FROM locations l JOIN folders f ON f.id = l.folder_id LEFT JOIN "
      "endpoint_bindings b ON b.endpoint_id = COALESCE(f.endpoint_id, l.endpoint_id) AND b.installation_id = " +
      media_lib::local_installation_id_sql() +
      " WHERE l.id = ? AND ? = CASE WHEN f.rel_path IS NULL OR f.rel_path = '' THEN (CASE WHEN b.mount_path = '' "
      "THEN '' ELSE rtrim(COALESCE(b.mount_path, ''), '/') || '/' END) || ? ELSE (CASE WHEN b.mount_path = '' THEN "
      "'' ELSE rtrim(COALESCE(b.mount_path, ''), '/') || '/' END) || f.rel_path || '/' || ? END";
  auto stmt = conn.prepare(sql);
  if (!stmt) return err(stmt);
  if (auto b = stmt->bind_all(location_id, new_path, new_name, new_name); !b) return err(b);
  auto row = stmt->step();
  if (!row) return err(row);
  // No row is a normal answer, not a failure: the empty optional sends the caller to blob-key
  // addressing.
  if (!*row) return std::optional<int64_t>{};
  return std::optional<int64_t>{stmt->column_int(0)};
}

// The SQL must take its placeholders in this order: scope tag, revision, actor, time, medium id.
// Statements with another order would bind wrong values without complaint from this function.
sqlite::Result<void> set_scope(Connection& conn, std::string_view sql, const ScopeBytes& tag,
                               const media_lib::Revision& rev, int64_t now, int64_t media_id) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return err(stmt);
  if (auto b = stmt->bind_blob(1, tag); !b) return b;
  if (auto b = stmt->bind(2, rev.hlc); !b) return b;
  if (auto b = stmt->bind(3, rev.actor_id); !b) return b;
  if (auto b = stmt->bind(4, now); !b) return b;
  if (auto b = stmt->bind(5, media_id); !b) return b;
  return stmt->run();
}

std::string file_name_of(const std::string& path) {
  auto name = util::final_file_name(path);
  return name ? *name : path;
}

}  // namespace

// SQL condition for two location rows naming one physical file. The query around it must alias
// them l and lo, and exclude l itself and deleted rows. A blob key, when l has one, decides alone;
// otherwise folder and name must agree, with IS so that two NULL folders count as equal.
std::string same_file_location_sql() {
  return "lo.endpoint_id = l.endpoint_id AND CASE WHEN l.blob_key IS NULL THEN (lo.blob_key IS NULL AND lo.folder_id "
         "IS l.folder_id AND lo.file_name = l.file_name) ELSE (lo.blob_key = l.blob_key) END";
}

std::expected<media_lib::MediaItem, ToggleRowsError> rewrite_toggled_location(media_lib::Database& db,
                                                                              const media_lib::AssetFileRow& file,
                                                                              int64_t media_id,
                                                                              const ToggledFile& change) {
  // One revision and one timestamp are taken up front, so the rows stamped below carry the same
  // change.
  const media_lib::Revision rev = media_lib::next_revision();
  const auto now = static_cast<int64_t>(util::now_ms());
  const std::string new_name = file_name_of(change.new_path);
  auto committed = db.transaction([&](Connection& conn) -> sqlite::Result<void> {
    // Placement: folder-addressed when the new file is in the location's folder, else a blob
    // key on the local store endpoint.
    auto in_folder = folder_endpoint_holding(conn, file.location_id, change.new_path, new_name);
    if (!in_folder) return err(in_folder);
    int64_t endpoint = kLocalStoreEndpoint;
    std::optional<std::string> blob_key;
    if (*in_folder) {
      endpoint = **in_folder;
    } else {
      // Outside the folder, the path is stored relative to the local store endpoint; if that can't
      // be worked out, the whole change is abandoned.
      auto key = media_lib::relative_to_endpoint(conn, kLocalStoreEndpoint, change.new_path);
      if (!key) return err(key);
      blob_key = std::move(*key);
    }
    // Must be read before the UPDATE, while this row still has its old address; afterwards a
    // comparison by address would no longer match its former partners.
    auto sharing = media_lib::list_shared_file_locations(conn, file.location_id);
    if (!sharing) return err(sharing);

    // folder_id stays as it was, so a later change that puts the file back in that folder is
    // recognised by folder_endpoint_holding and clears blob_key again.
    auto update = conn.prepare(
        "UPDATE locations SET file_name = ?, endpoint_id = ?, blob_key = ?, storage_kind = ?, crypto_scheme = ?, "
        "crypto_location = ?, plaintext_source_path = ?, source_handling = ?, revision_hlc = ?, revision_actor_id = ?, "
        "updated_at_ms = ? WHERE id = ?");
    if (!update) return err(update);
    // Decrypting stores NULL as the scheme.
    const std::optional<std::string> scheme =
        change.encrypting ? std::optional<std::string>(kCryptoScheme) : std::nullopt;
    if (auto b = update->bind_all(new_name, endpoint, blob_key, change.storage_kind, scheme, change.crypto_location,
                                  std::optional<std::string>{}, change.source_handling, rev.hlc, rev.actor_id, now,
                                  file.location_id);
        !b)
      return b;
    if (auto r = update->run(); !r) return r;

    if (auto r = media_lib::set_resource_original_format(conn, file.resource_id, change.original_format_code, rev, now);
        !r)
      return err(r);
    if (change.encrypting) {
      if (auto r = media_lib::detach_content_on_encrypt(conn, file.resource_id, now); !r) return r;
    }

    // The whole medium changes scope with every file step.
    constexpr std::string_view kScopeStatements[] = {
        "UPDATE assets SET scope_tag = ?, revision_hlc = ?, revision_actor_id = ?, updated_at_ms = ? WHERE id = ?",
        "UPDATE asset_resources SET scope_tag = ?, revision_hlc = ?, revision_actor_id = ?, updated_at_ms = ? WHERE "
        "asset_id = ?",
        "UPDATE locations SET scope_tag = ?, revision_hlc = ?, revision_actor_id = ?, updated_at_ms = ? WHERE "
        "resource_id IN (SELECT id FROM asset_resources WHERE asset_id = ?)",
        "UPDATE asset_tags SET scope_tag = ?, revision_hlc = ?, revision_actor_id = ?, updated_at_ms = ? WHERE "
        "asset_id = ?",
    };
    // None of these statements filters on deleted_hlc, so deleted rows of the medium take the new
    // scope too.
    for (auto sql : kScopeStatements) {
      if (auto r = set_scope(conn, sql, change.scope_tag, rev, now, media_id); !r) return r;
    }
    // The revision's actor id doubles as the installation id for which the file is marked
    // available.
    const std::string& installation = rev.actor_id;
    if (auto r = media_lib::set_location_availability(conn, file.location_id, installation, true, now); !r) return r;

    for (const auto& other : *sharing) {
      if (auto r = media_lib::update_location_placement(conn, other.location_id, file.location_id, rev, now); !r)
        return err(r);
      if (auto r = media_lib::set_resource_original_format(conn, other.resource_id, change.original_format_code, rev,
                                                           now);
          !r)
        return err(r);
      if (change.encrypting) {
        if (auto r = media_lib::detach_content_on_encrypt(conn, other.resource_id, now); !r) return r;
      }
      if (auto r = media_lib::set_location_availability(conn, other.location_id, installation, true, now); !r) return r;
    }
    return {};
  });
  // The flag tells the caller how far things got: false means the transaction failed, true means
  // the rows were already changed and only the reload failed.
  if (!committed) return std::unexpected(ToggleRowsError{committed.error(), false});
  auto reloaded = media_lib::get_media_item(db, media_id);
  if (!reloaded) return std::unexpected(ToggleRowsError{reloaded.error(), true});
  return std::move(*reloaded);
}

// Lists, in id order, the other live media whose master resource lies on this location's file. If
// assets 1 and 2 both point at the same folder and name, asking with asset 1's location gives {2},
// but only when the sharing resource is asset 2's master. DISTINCT keeps a medium with several
// matching locations from appearing twice.
sqlite::Result<std::vector<int64_t>> media_anchored_on_location(media_lib::Database& db, int64_t location_id) {
  return db.with_connection([&](Connection& conn) -> sqlite::Result<std::vector<int64_t>> {
    auto stmt = conn.prepare(
        "SELECT DISTINCT ao.id FROM locations l JOIN asset_resources r ON r.id = l.resource_id JOIN locations lo ON "
        "lo.id <> l.id AND lo.deleted_hlc IS NULL AND " +
        same_file_location_sql() +
        " JOIN asset_resources ro ON ro.id = lo.resource_id AND ro.deleted_hlc IS NULL JOIN assets ao ON ao.id = "
        "ro.asset_id AND ao.deleted_hlc IS NULL AND ao.master_resource_id = ro.id AND ao.id <> r.asset_id WHERE l.id = "
        "? ORDER BY ao.id");
    if (!stmt) return err(stmt);
    if (auto b = stmt->bind(1, location_id); !b) return err(b);
    std::vector<int64_t> out;
    for (;;) {
      auto more = stmt->step();
      if (!more) return err(more);
      if (!*more) break;
      out.push_back(stmt->column_int(0));
    }
    return out;
  });
}

}  // namespace kz::e2e
