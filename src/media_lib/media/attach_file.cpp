/*
 * Gives an existing item one more file, or its first one. attach_file_to_item checks the item,
 * then looks the path up among the catalogued copies: a hit clones the resource and location rows
 * of that copy, a miss probes the file and writes new rows. Either way the resource is written
 * before the location that names it, in one transaction and under one revision and time. The
 * item's scope tag is read first and stamped on both rows; for a shared file it also decides
 * whether the content row may be linked. import_generated_file does the same while holding the
 * import lock.
 */
#include "media_lib/media/attach_file.hpp"

#include "app-support/runtime.hpp"
#include "media_lib/content/content_dao.hpp"
#include "media_lib/content/file_mapping.hpp"
#include "media_lib/content/endpoint_resolver.hpp"
#include "media_lib/folder/folder_path_index.hpp"
#include "media_lib/import_registry.hpp"
#include "media_lib/media/asset_files.hpp"
#include "media_lib/media/dao/dao_support.hpp"
#include "media_lib/media/dao/location_dao.hpp"
#include "media_lib/media/media_repository.hpp"
#include "media_lib/sync/revision.hpp"
#include "observability/log.hpp"
#include "util-common/id.hpp"
#include "util-common/time.hpp"

namespace kz::media_lib {
namespace {

using app_file::FileUtilError;

constexpr std::string_view kLog = "media_lib::attach";

// Also serves as the check that the item is live: a row with deleted_hlc set is refused exactly
// like one that does not exist.
SvcResult<ScopeTag> item_scope_tag(Database& db, int64_t item_id) {
  return service_connection(db, [&](sqlite::Connection& conn) -> SvcResult<ScopeTag> {
    auto stmt = conn.prepare("SELECT scope_tag FROM assets WHERE id = ? AND deleted_hlc IS NULL");
    if (!stmt) return std::unexpected(FileUtilError::db(stmt.error()));
    KZ_TRY_DB(stmt->bind(1, item_id));
    auto row = stmt->step();
    if (!row) return std::unexpected(FileUtilError::db(row.error()));
    if (!*row) return std::unexpected(refusal(std::string(kAttachItemNotFoundText)));
    ScopeTag tag{};
    const auto blob = stmt->column_blob(0);
    // A blob shorter than the tag fills only its start and a longer one is cut at the tag's size,
    // so the copy stays inside both buffers.
    std::copy_n(blob.begin(), std::min(blob.size(), tag.size()), tag.begin());
    return tag;
  });
}

// The file is held by other items already: one more resource and one more copy naming it.
SvcResult<int64_t> share_catalogued_file(Database& db, const AttachRequest& request, const ScopeTag& tag,
                                         int64_t source_location) {
  // Taken once, so that the new resource and its location carry the same revision and the same
  // times.
  const Revision rev = next_revision();
  const auto now = static_cast<int64_t>(util::now_ms());
  int64_t resource_id = 0;
  KZ_TRY_SVC(service_transaction(db, [&](sqlite::Connection& conn) -> SvcResult<void> {
    // The content link (and the facts that come with it) is kept only within one scope: a vault
    // content row is never linked from a public item, its facts are copied instead.
    auto resource = conn.prepare(
        "WITH h(tag) AS (SELECT ?) INSERT INTO asset_resources (uuid, scope_tag, asset_id, content_id, role, file_name, "
        "original_format_code, mime_type, file_type, data, captured_at_ms, revision_hlc, revision_actor_id, "
        "created_at_ms, updated_at_ms) "
        "SELECT ?, h.tag, ?, CASE WHEN c.scope_tag = h.tag THEN src.content_id END, ?, "
        "COALESCE(src.file_name, sl.file_name), src.original_format_code, "
        "CASE WHEN c.scope_tag = h.tag THEN src.mime_type ELSE COALESCE(src.mime_type, c.mime_type) END, "
        "CASE WHEN c.scope_tag = h.tag THEN src.file_type ELSE COALESCE(src.file_type, c.file_type) END, "
        "CASE WHEN c.scope_tag = h.tag THEN src.data ELSE COALESCE(src.data, c.data) END, "
        "CASE WHEN c.scope_tag = h.tag THEN src.captured_at_ms ELSE COALESCE(src.captured_at_ms, c.captured_at_ms) END, "
        "?, ?, ?, ? "
        "FROM locations sl JOIN asset_resources src ON src.id = sl.resource_id LEFT JOIN contents c ON c.id = "
        "src.content_id CROSS JOIN h WHERE sl.id = ? RETURNING id");
    if (!resource) return std::unexpected(FileUtilError::db(resource.error()));
    // The tag is bound once, through the CTE, because the statement compares it repeatedly; that
    // makes it the first placeholder, before the uuid. If the tags differ, content_id becomes NULL
    // and, say, a missing src.mime_type is taken from c.mime_type. A source without content has a
    // NULL c.scope_tag, so it takes the ELSE branches too and keeps just its own values.
    KZ_TRY_DB(resource->bind_blob(1, tag));
    KZ_TRY_DB(resource->bind(2, util::new_uuid_simple()));
    KZ_TRY_DB(resource->bind(3, request.item_id));
    KZ_TRY_DB(resource->bind(4, request.role.stored()));
    KZ_TRY_DB(resource->bind(5, rev.hlc));
    KZ_TRY_DB(resource->bind(6, rev.actor_id));
    KZ_TRY_DB(resource->bind(7, now));
    KZ_TRY_DB(resource->bind(8, now));
    // The row to insert is selected from this location. If it were gone by now, nothing would be
    // inserted and RETURNING would give no id.
    KZ_TRY_DB(resource->bind(9, source_location));
    auto id = dao::single_int(*resource);
    if (!id) return std::unexpected(FileUtilError::db(id.error()));
    resource_id = *id;

    // The clone keeps endpoint, folder, name, blob key and crypto fields of the source, so both
    // locations lead to the same file; nothing on disk is copied. Only the uuid, scope tag, owning
    // resource, revision and times are its own.
    auto location = conn.prepare(
        "INSERT INTO locations (uuid, scope_tag, resource_id, endpoint_id, folder_id, file_name, blob_key, storage_kind, "
        "crypto_scheme, crypto_key_id, crypto_key_version, ciphertext_hash, crypto_location, source_handling, "
        "byte_size, last_modified_ms, revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) "
        "SELECT ?, ?, ?, src.endpoint_id, src.folder_id, src.file_name, src.blob_key, src.storage_kind, "
        "src.crypto_scheme, src.crypto_key_id, src.crypto_key_version, src.ciphertext_hash, src.crypto_location, "
        "src.source_handling, src.byte_size, src.last_modified_ms, ?, ?, ?, ? "
        "FROM locations src WHERE src.id = ? RETURNING id");
    if (!location) return std::unexpected(FileUtilError::db(location.error()));
    KZ_TRY_DB(location->bind(1, util::new_uuid_simple()));
    KZ_TRY_DB(location->bind_blob(2, tag));
    KZ_TRY_DB(location->bind(3, resource_id));
    KZ_TRY_DB(location->bind(4, rev.hlc));
    KZ_TRY_DB(location->bind(5, rev.actor_id));
    KZ_TRY_DB(location->bind(6, now));
    KZ_TRY_DB(location->bind(7, now));
    KZ_TRY_DB(location->bind(8, source_location));
    // Reading the returned id is what runs the insert; the id itself is not needed.
    if (auto loc = dao::single_int(*location); !loc) return std::unexpected(FileUtilError::db(loc.error()));
    return {};
  }));
  KZ_INFO(kLog, "[attach] shared a catalogued file with item {} as resource {}", request.item_id, resource_id);
  return resource_id;
}

// MIME code, file type and facts a resource carries itself: only when no content row holds them.
struct ResourceFacts {
  std::optional<int64_t> mime;
  std::optional<int64_t> file_type;
  std::optional<std::string> data;
};

ResourceFacts own_facts(const FileMapping& m, bool has_content) {
  ResourceFacts f;
  // With a content row the three facts stay empty and are stored as NULL, so they are held in one
  // place only.
  if (has_content) return f;
  f.mime = m.mime_code;
  f.file_type = m.file_type;
  if (m.media) {
    std::optional<int64_t> duration_ms;
    // A negative or NaN duration fails these comparisons and is left out. The upper bound keeps
    // the conversion in range: 9.0e12 s gives 9.0e15 ms, far below the int64 limit of about
    // 9.2e18. 2.5 s becomes 2500 ms; fractions of a millisecond are cut off.
    if (m.media->duration_seconds && *m.media->duration_seconds >= 0 && *m.media->duration_seconds < 9.0e12) {
      duration_ms = static_cast<int64_t>(*m.media->duration_seconds * 1000.0);
    }
    f.data = probe_facts_json(m.media->width, m.media->height, duration_ms);
  }
  return f;
}

// Writes the file into the primary resource the item already has, so master_resource_id and the
// resource's role stay as they are. The join demands that this resource is live and belongs to the
// item; otherwise the call fails and the caller's transaction with it.
SvcResult<int64_t> fill_primary_resource(sqlite::Connection& conn, int64_t item_id, std::optional<int64_t> content_id,
                                         const FileMapping& m, const ResourceFacts& facts, const Revision& rev,
                                         int64_t now) {
  auto find = conn.prepare(
      "SELECT a.master_resource_id FROM assets a JOIN asset_resources r ON r.id = a.master_resource_id AND "
      "r.asset_id = a.id AND r.deleted_hlc IS NULL WHERE a.id = ?");
  if (!find) return std::unexpected(FileUtilError::db(find.error()));
  KZ_TRY_DB(find->bind(1, item_id));
  auto row = find->step();
  if (!row) return std::unexpected(FileUtilError::db(row.error()));
  if (!*row) return std::unexpected(FileUtilError::other("the item has no primary resource to fill"));
  const int64_t resource_id = find->column_int(0);
  // The id has to be read before the reset, which ends the row the column belongs to.
  find->reset();
  auto update = conn.prepare(
      "UPDATE asset_resources SET content_id = ?, file_name = ?, original_format_code = ?, mime_type = ?, "
      "file_type = ?, data = ?, revision_hlc = ?, revision_actor_id = ?, updated_at_ms = ? WHERE id = ?");
  if (!update) return std::unexpected(FileUtilError::db(update.error()));
  // These columns are overwritten, not merged: an empty fact or content id is stored as NULL, so
  // no value from before remains beside the new file.
  KZ_TRY_DB(update->bind_all(content_id, m.file_name, m.original_format_code, facts.mime, facts.file_type, facts.data,
                             rev.hlc, rev.actor_id, now, resource_id));
  KZ_TRY_DB(update->run());
  return resource_id;
}

// Adds a resource beside those the item has. The assets row is not touched, so the item's primary
// stays the same even when that primary has no file yet.
SvcResult<int64_t> insert_new_resource(sqlite::Connection& conn, const AttachRequest& request, const ScopeTag& tag,
                                       std::optional<int64_t> content_id, const FileMapping& m,
                                       const ResourceFacts& facts, const Revision& rev, int64_t now) {
  auto stmt = conn.prepare(
      "INSERT INTO asset_resources (uuid, scope_tag, asset_id, content_id, role, file_name, original_format_code, "
      "mime_type, file_type, data, revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) VALUES (?, ?, ?, ?, "
      "?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id");
  if (!stmt) return std::unexpected(FileUtilError::db(stmt.error()));
  KZ_TRY_DB(stmt->bind(1, util::new_uuid_simple()));
  KZ_TRY_DB(stmt->bind_blob(2, tag));
  KZ_TRY_DB(stmt->bind(3, request.item_id));
  KZ_TRY_DB(stmt->bind(4, content_id));
  KZ_TRY_DB(stmt->bind(5, request.role.stored()));
  KZ_TRY_DB(stmt->bind(6, m.file_name));
  KZ_TRY_DB(stmt->bind(7, m.original_format_code));
  KZ_TRY_DB(stmt->bind(8, facts.mime));
  KZ_TRY_DB(stmt->bind(9, facts.file_type));
  KZ_TRY_DB(stmt->bind(10, facts.data));
  KZ_TRY_DB(stmt->bind(11, rev.hlc));
  KZ_TRY_DB(stmt->bind(12, rev.actor_id));
  KZ_TRY_DB(stmt->bind(13, now));
  KZ_TRY_DB(stmt->bind(14, now));
  auto id = dao::single_int(*stmt);
  if (!id) return std::unexpected(FileUtilError::db(id.error()));
  return *id;
}

// Notes that this installation has seen the file, with its device and inode. There is one row per
// location and installation, so a repeated call refreshes that row instead of failing on the
// duplicate.
sqlite::Result<void> observe_new_location(sqlite::Connection& conn, int64_t location_id, const FileMapping& m,
                                          int64_t now) {
  auto stmt = conn.prepare(
      "INSERT INTO location_observations (location_id, installation_id, availability, device_id, inode, "
      "observed_at_ms) VALUES (?, ?, 'online', ?, ?, ?) ON CONFLICT(location_id, installation_id) DO UPDATE SET "
      "availability = 'online', device_id = excluded.device_id, inode = excluded.inode, "
      "observed_at_ms = excluded.observed_at_ms");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(location_id, local_installation_id(), m.device_id, m.inode, now); !b) return b;
  return stmt->run();
}

// The local root answers both for a folder row that does not exist and for one without an
// endpoint; only a database error fails.
SvcResult<int64_t> folder_endpoint(sqlite::Connection& conn, int64_t folder_id) {
  auto stmt = conn.prepare("SELECT endpoint_id FROM folders WHERE id = ?");
  if (!stmt) return std::unexpected(FileUtilError::db(stmt.error()));
  KZ_TRY_DB(stmt->bind(1, folder_id));
  auto row = stmt->step();
  if (!row) return std::unexpected(FileUtilError::db(row.error()));
  if (!*row || stmt->is_null(0)) return LOCAL_ENDPOINT_ID;
  return stmt->column_int(0);
}

// An empty result means either no such item or an item with no library; the caller passes it on
// without telling them apart.
SvcResult<std::optional<std::string>> item_library(sqlite::Connection& conn, int64_t item_id) {
  auto stmt = conn.prepare("SELECT library_id FROM assets WHERE id = ?");
  if (!stmt) return std::unexpected(FileUtilError::db(stmt.error()));
  KZ_TRY_DB(stmt->bind(1, item_id));
  auto row = stmt->step();
  if (!row) return std::unexpected(FileUtilError::db(row.error()));
  if (!*row) return std::optional<std::string>{};
  return stmt->column_optional_text(0);
}

// A database error keeps its kind on the way up; everything else is reduced to its message.
FileUtilError folder_failure(const FolderIndexError& e) {
  if (e.database) return FileUtilError::db(*e.database);
  return FileUtilError::other(e.message);
}

// The file is new to the library: probed (and adopted when a managed copy is wanted), then its
// rows are written in one transaction.
SvcResult<int64_t> catalogue_new_file(Database& db, app_support::Runtime& runtime, const AttachRequest& request,
                                      const MediaItem& item, const ScopeTag& tag) {
  // The file work comes before the transaction, so the database is not held while a file is probed
  // or copied, and the rows can be written from finished facts.
  auto adopted = adopt_into_content_store(runtime, request.path, request.storage.managed, request.storage.store_root);
  if (!adopted) return std::unexpected(FileUtilError::other(adopted.error().message));
  FileMapping m = std::move(*adopted);
  // What the adoption returned decides, not request.storage.managed: a managed copy may have been
  // asked for and the file still be kept where it lies.
  const bool managed = m.storage_kind == StorageKind::Managed;

  // A copy where the file lies is filed under its folder; an adoption that fell back to the
  // file where it lies is filed the same way, so its row names the real file.
  std::optional<FolderPathIndex> index;
  // From here on an engaged index means the same as !managed, which is what the transaction tests.
  if (!managed) {
    auto paths = db.with_connection([](sqlite::Connection& c) { return list_folder_paths(c); });
    if (!paths) return std::unexpected(FileUtilError::db(paths.error()));
    index = build_folder_path_index(*paths);
  }

  const Revision rev = next_revision();
  const auto now = static_cast<int64_t>(util::now_ms());
  int64_t resource_id = 0;
  KZ_TRY_SVC(service_transaction(db, [&](sqlite::Connection& conn) -> SvcResult<void> {
    // Just a starting value for a file kept where it lies: the endpoint of its folder replaces it
    // below.
    int64_t endpoint = managed ? LOCAL_ENDPOINT_ID : request.endpoint_id.value_or(LOCAL_ENDPOINT_ID);
    if (index) {
      auto library = item_library(conn, request.item_id);
      if (!library) return std::unexpected(library.error());
      auto folder = ensure_folder_for_file(conn, *index, request.path, *library);
      if (!folder) return std::unexpected(folder_failure(folder.error()));
      // The person picked this file where it lies: its folder is theirs from now on.
      KZ_TRY_DB(choose_folder_here(conn, std::filesystem::path(request.path).parent_path().native()));
      m.folder_id = *folder;
      // PATH_EXPR joins a mount path with the folder's rel_path, so the location must be on the
      // same endpoint as its folder; with another one the path would lead elsewhere.
      auto ep = folder_endpoint(conn, *folder);
      if (!ep) return std::unexpected(ep.error());
      endpoint = *ep;
    }
    // A vault item's file never gets a public content row: its facts stay on its resource.
    std::optional<int64_t> content_id;
    if (!item.is_encrypted) {
      // A probe may yield no content facts. content_id then stays empty and the resource keeps the
      // facts itself, as for a vault item.
      if (const auto facts = content_facts_from_probe(m)) {
        KZ_TRY_DB(upsert_public_content(conn, *facts));
        // Looking the id up by hash after the upsert works whether the row was just inserted or
        // was there already, so files with the same hash share one content row.
        auto found = find_content_id(conn, ScopeTag{}, facts->hash);
        if (!found) return std::unexpected(FileUtilError::db(found.error()));
        content_id = *found;
      }
    }
    const ResourceFacts facts = own_facts(m, content_id.has_value());
    // Only the alternate role may fill an item's empty primary. A file with another role becomes a
    // separate resource even when the item has no file, and so does an alternate for an item that
    // has one.
    if (!item.has_file && request.role == ResourceRole::alternate()) {
      auto filled = fill_primary_resource(conn, request.item_id, content_id, m, facts, rev, now);
      if (!filled) return std::unexpected(filled.error());
      resource_id = *filled;
    } else {
      auto inserted = insert_new_resource(conn, request, tag, content_id, m, facts, rev, now);
      if (!inserted) return std::unexpected(inserted.error());
      resource_id = *inserted;
    }
    // A managed copy is located by a key relative to its endpoint and gets no folder; a filed copy
    // gets a folder and no key. PATH_EXPR prefers the key whenever it is set, so a filed copy must
    // leave it NULL.
    std::optional<std::string> blob_key;
    if (managed) {
      auto key = relative_to_endpoint(conn, endpoint, m.path.string());
      if (!key) return std::unexpected(FileUtilError::db(key.error()));
      blob_key = std::move(*key);
    }
    const NewLocation loc =
        location_of(m, tag, resource_id, endpoint, managed ? std::nullopt : m.folder_id, blob_key, now);
    auto location = insert_location(conn, loc, rev, now);
    if (!location) return std::unexpected(FileUtilError::db(location.error()));
    // Without a device or inode there is nothing worth recording: a location with no observation
    // counts as online in FILE_AVAILABILITY_EXPR anyway.
    if (m.device_id || m.inode) KZ_TRY_DB(observe_new_location(conn, *location, m, now));
    return {};
  }));
  KZ_INFO(kLog, "[attach] catalogued a new file for item {} as resource {}", request.item_id, resource_id);
  return resource_id;
}

}  // namespace

// Returns the id of the resource that now holds the file, together with the item's encryption
// flag. Refusals come before the first write, so a refused request leaves the database as it was.
SvcResult<AttachOutcome> attach_file_to_item(Database& db, app_support::Runtime& runtime,
                                             const AttachRequest& request) {
  // 1.-2. The item: not in the trash, live.
  auto item = get_media_item(db, request.item_id);
  if (!item) return std::unexpected(FileUtilError::db(item.error()));
  if (item->is_deleted) return std::unexpected(refusal(std::string(kAttachTrashedItemText)));
  auto tag = item_scope_tag(db, request.item_id);
  if (!tag) return std::unexpected(tag.error());

  // 3.-5. A file the library already catalogues.
  auto copies = find_files_by_path(db, request.path.string());
  if (!copies) return std::unexpected(FileUtilError::db(copies.error()));
  // Several items can hold a copy at this path, so the whole list is searched for this item before
  // anything is shared.
  for (const auto& copy : *copies) {
    if (copy.asset_id == request.item_id) return std::unexpected(refusal(std::string(kAttachAlreadyAttachedText)));
  }
  if (!copies->empty()) {
    bool held_as_primary = false;
    for (const auto& copy : *copies) held_as_primary = held_as_primary || copy.is_primary;
    // An alternate is refused if the item has no file yet or if some item holds this file as its
    // primary. For example, an item with a file may take as alternate a file that others hold only
    // as a non-primary resource. Other roles share the file in either case.
    if (request.role == ResourceRole::alternate() && (!item->has_file || held_as_primary)) {
      return std::unexpected(refusal(std::string(kAttachAlreadyInLibraryText)));
    }
    // The copies found all lie at the same path, so the first one can serve as the template.
    auto shared = share_catalogued_file(db, request, *tag, copies->front().location_id);
    if (!shared) return std::unexpected(shared.error());
    return AttachOutcome{*shared, item->is_encrypted};
  }

  // 6. A new file.
  auto created = catalogue_new_file(db, runtime, request, *item, *tag);
  if (!created) return std::unexpected(created.error());
  return AttachOutcome{*created, item->is_encrypted};
}

// Holds the import lock across both the path lookup and the writes, so that no other holder of the
// lock can catalogue the same file in between. attach_file_to_item does not take this lock itself.
SvcResult<AttachOutcome> import_generated_file(Database& db, app_support::Runtime& runtime,
                                               const AttachRequest& request) {
  // Nothing cancels this token, so the wait for the lock is not cut short by a cancellation.
  const app_support::CancellationToken never;
  auto lock = import_lock().acquire(never);
  auto outcome = attach_file_to_item(db, runtime, request);
  // Raised whatever the outcome, after a failed attach too, and while the lock is still held,
  // since the lock is released only on return.
  folder_generation().fetch_add(1);
  return outcome;
}

}  // namespace kz::media_lib
