/*
 * Takes a file from disk into the library in two stages. The first probes the file and, for a
 * managed import, places its bytes in the content store, giving a mapping that describes the file
 * as it will be recorded. The second writes that mapping as a content row, a resource, an item, a
 * location and an observation by this installation, unless the library already holds the copy.
 * Saving works for one mapping or for a batch, and the batch must decide about duplicates as
 * saving one by one would. Neither save opens a transaction itself, so undoing earlier rows after
 * an error is left to the caller.
 */
#include "media_lib/content/file_mapping.hpp"

#include <cstdint>
#include <map>
#include <tuple>

#include "app-support/runtime.hpp"
#include "fs-support/file_info.hpp"
#include "media_lib/content/content_store.hpp"
#include "media_lib/media/dao/asset_dao.hpp"
#include "media_lib/media/dao/dao_support.hpp"
#include "media_lib/media/dao/location_dao.hpp"
#include "media_lib/sync/revision.hpp"
#include "observability/log.hpp"
#include "util-common/id.hpp"
#include "util-common/time.hpp"

namespace kz::media_lib {
namespace {

constexpr std::string_view kLog = "media_lib::import";
// The endpoint of a mapping that names none.
constexpr int64_t kLocalEndpoint = 1;
// One tag is shared by the resource, item and copy rows and by the content lookup. The lookup has
// to use the tag the content was stored under, or the resource would end up without its link.
const ScopeTag kPublicScope{};

// Keeps three outcomes apart: an error, a query without rows (an empty optional) and a value. Only
// the first row is read, so the query must select the integer as its first column.
template <class T>
sqlite::Result<std::optional<T>> first_int(sqlite::Statement& stmt) {
  auto row = stmt.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<T>{};
  return std::optional<T>{stmt.column_int(0)};
}

// The live item of the library that already holds the copy the mapping would write.
sqlite::Result<std::optional<int64_t>> find_holder(sqlite::Connection& conn, const FileMapping& m,
                                                   std::string_view library_id, int64_t endpoint,
                                                   const std::optional<std::string>& blob_key) {
  // The item, its resource and the location must all be live. Nothing here looks at the trash, so
  // an item in the trash still counts as the holder and is not imported a second time.
  static constexpr std::string_view kJoins =
      "SELECT r.asset_id FROM locations l JOIN asset_resources r ON r.id = l.resource_id AND r.deleted_hlc IS NULL "
      "JOIN assets a ON a.id = r.asset_id AND a.deleted_hlc IS NULL ";
  // A managed copy is known by its endpoint and blob key alone; its file name and folder play no
  // part, so the same bytes under another name find the same item.
  if (blob_key) {
    auto stmt = conn.prepare(std::string(kJoins) +
                             "WHERE l.endpoint_id = ? AND l.blob_key = ? AND l.deleted_hlc IS NULL AND a.library_id = ? "
                             "LIMIT 1");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_all(endpoint, *blob_key, library_id); !b) return std::unexpected(b.error());
    return first_int<int64_t>(*stmt);
  }
  // The folder is compared with IS because in SQL NULL = NULL is not true; with "=" a reference
  // without a folder would never be found and would be recorded again.
  auto stmt = conn.prepare(std::string(kJoins) +
                           "WHERE l.endpoint_id = ? AND l.folder_id IS ? AND l.file_name = ? AND "
                           "l.storage_kind = 'reference' AND l.blob_key IS NULL AND l.deleted_hlc IS NULL AND "
                           "a.library_id = ? LIMIT 1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(endpoint, m.folder_id, m.file_name, library_id); !b) return std::unexpected(b.error());
  return first_int<int64_t>(*stmt);
}

// The resource of a mapped file, under `id` (none: the id SQLite gives), linked to the content
// when there is one.
struct MappedResource {
  std::optional<int64_t> id;
  int64_t asset_id = 0;
  std::optional<int64_t> content_id;
  // The mapping and the revision are borrowed, so both must stay in place until the insert has
  // run.
  const FileMapping* mapping = nullptr;
  const Revision* rev = nullptr;
  int64_t now_ms = 0;
};

// Serves both the single and the batch save. The role is the literal 1 in the SQL, so 15 columns
// take 14 bound values, and the order of the add calls below must follow the placeholders.
sqlite::Result<void> insert_mapped_resources(sqlite::Connection& conn, std::span<const MappedResource> resources) {
  return dao::write_rows(
      conn, resources,
      "INSERT INTO asset_resources (id, uuid, scope_tag, asset_id, content_id, role, file_name, "
      "original_format_code, mime_type, file_type, data, revision_hlc, revision_actor_id, created_at_ms, "
      "updated_at_ms) VALUES ",
      "(?, ?, ?, ?, ?, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?)", {}, [](dao::RowBinder& rows, const MappedResource& r) {
        const FileMapping& m = *r.mapping;
        // Copies that share a content row share its facts; a resource without one carries its own.
        std::optional<int64_t> mime, file_type;
        std::optional<std::string> data;
        if (!r.content_id) {
          mime = m.mime_code;
          file_type = m.file_type;
          if (m.media) {
            std::optional<int64_t> duration_ms;
            // The range test keeps the cast defined: a negative duration or a NaN fails it, and
            // below 9.0e12 seconds the milliseconds stay under 9.0e15, which fits int64_t. For
            // example 12.5 seconds become 12500. A duration outside the range is dropped while
            // width and height are still kept.
            if (m.media->duration_seconds && *m.media->duration_seconds >= 0 && *m.media->duration_seconds < 9.0e12) {
              duration_ms = static_cast<int64_t>(*m.media->duration_seconds * 1000.0);
            }
            data = probe_facts_json(m.media->width, m.media->height, duration_ms);
          }
        }
        rows.add(r.id, util::new_uuid_simple())
            .add_blob(kPublicScope)
            .add(r.asset_id, r.content_id, m.file_name, m.original_format_code, mime, file_type, data, r.rev->hlc,
                 r.rev->actor_id, r.now_ms, r.now_ms);
      });
}

sqlite::Result<int64_t> insert_mapped_resource(sqlite::Connection& conn, int64_t asset_id,
                                               std::optional<int64_t> content_id, const FileMapping& m,
                                               const Revision& rev, int64_t now) {
  // With no id given SQLite picks one, which has to be read back before another insert on this
  // connection replaces it.
  const MappedResource resource{std::nullopt, asset_id, content_id, &m, &rev, now};
  if (auto r = insert_mapped_resources(conn, std::span(&resource, 1)); !r) return std::unexpected(r.error());
  return conn.last_insert_rowid();
}


}  // namespace

// Gathers the fields of a copy for both save paths, so that a copy written alone and one written
// in a batch cannot differ.
NewLocation location_of(const FileMapping& m, const ScopeTag& scope_tag, int64_t resource_id, int64_t endpoint,
                        std::optional<int64_t> folder_id, const std::optional<std::string>& blob_key, int64_t now) {
  const bool managed = m.storage_kind == StorageKind::Managed;
  NewLocation loc;
  loc.scope_tag = scope_tag;
  loc.resource_id = resource_id;
  loc.endpoint_id = endpoint;
  loc.folder_id = folder_id;
  loc.file_name = m.file_name;
  loc.blob_key = blob_key;
  // The vault flag wins over the managed kind, and what is neither becomes a reference.
  loc.storage_kind = m.is_vault ? StorageKind::Vault : (managed ? StorageKind::Managed : StorageKind::Reference);
  loc.is_vault_copy = m.is_vault;
  loc.content_hash = m.content_hash;
  loc.byte_size = m.byte_size;
  loc.last_modified_ms = m.modified_at_ms;
  loc.probed_at_ms = now;
  return loc;
}

// The extensions carry no dot, and the views point at string literals, so they stay valid after
// the call. An unlisted code gives no answer, and the caller then turns to the file's own
// extension.
std::optional<std::string_view> extension_for_format_code(int64_t code) {
  namespace mc = fs_support::mime_code;
  switch (code) {
    case mc::kPng: return "png";
    case mc::kJpeg: return "jpg";
    case mc::kGif: return "gif";
    case mc::kPdf: return "pdf";
    case mc::kZip: return "zip";
    case mc::kRar: return "rar";
    case mc::kMp3: return "mp3";
    case mc::kWindowsExe: return "exe";
    case mc::kWebp: return "webp";
    case mc::kBmp: return "bmp";
    case mc::kMp4Video: return "mp4";
    case mc::kMp4Audio: return "m4a";
    case mc::kFlac: return "flac";
    case mc::kQuickTime: return "mov";
    case mc::kHeic: return "heic";
    default: return std::nullopt;
  }
}

// A vault file, or one without a hash, gets no shared content row. Its resource then has no
// content link and keeps the type and media facts itself.
std::optional<ContentFacts> content_facts_from_probe(const FileMapping& m) {
  if (m.is_vault || !m.content_hash) return std::nullopt;
  ContentFacts f;
  f.hash = *m.content_hash;
  f.byte_size = m.byte_size;
  f.mime_code = m.mime_code;
  f.file_type = m.file_type;
  f.captured_at_ms = m.captured_at_ms;
  f.probe = m.media;
  f.capture = m.capture;
  return f;
}

// Failing to store the bytes does not fail the import: the mapping is returned as probed and the
// file stays where it lies. Only a failed probe or a cancelled copy gives an error.
std::expected<FileMapping, ProbeError> adopt_file(const std::filesystem::path& path, bool managed,
                                                  const std::filesystem::path& store_root,
                                                  const ProbeOptions& options) {
  auto probed = probe_new_file(path, options);
  if (!probed) return probed;
  FileMapping m = std::move(*probed);
  if (!managed || m.is_vault) return m;
  // The store places a blob by its content hash, so a file without one cannot be managed.
  if (!m.content_hash) {
    KZ_INFO(kLog, "managed import fell back to reference: content hash unavailable");
    return m;
  }
  // The format's extension when the format is known, else the file's own.
  std::optional<std::string> hint;
  // The detected format goes before the name: a JPEG called photo.dat gets the hint "jpg".
  if (m.mime_code) {
    if (auto ext = extension_for_format_code(*m.mime_code)) hint = std::string(*ext);
  }
  // This hint keeps its leading dot, unlike those from the table, so resolve_blob_path is given
  // both forms.
  if (!hint && path.has_extension()) hint = path.extension().string();
  auto placed = resolve_blob_path(store_root, path, *m.content_hash, hint,
                                  BlobCopyOptions{options.cancel, options.bytes_read});
  if (!placed) {
    // A cancel must stop the import; treated like the other copy errors it would go on and record
    // the file as a reference.
    if (placed.error().kind == BlobError::Kind::Cancelled) {
      return std::unexpected(ProbeError{ProbeError::Kind::Cancelled, "cancelled"});
    }
    KZ_INFO(kLog, "managed import fell back to reference: {}", placed.error().message);
    return m;
  }
  KZ_INFO(kLog, "managed import adopted a file into the content store");
  // The identity is read from the stored blob, not from the source file. The mapping's path now
  // names the blob, and the save later records this device and inode as what was seen there. The
  // modification time stays that of the source.
  const auto id = fs_support::file_device_inode(placed->path);
  m.storage_kind = StorageKind::Managed;
  m.path = placed->path;
  m.device_id = id.device;
  m.inode = id.inode;
  return m;
}

std::expected<FileMapping, ProbeError> adopt_into_content_store(app_support::Runtime& runtime,
                                                                const std::filesystem::path& path, bool managed,
                                                                const std::filesystem::path& store_root,
                                                                const ProbeOptions& options) {
  // The lambda captures its arguments by value, so the task works on its own copies of the paths
  // and options.
  auto handle = runtime.spawn_blocking([=] { return adopt_file(path, managed, store_root, options); });
  auto joined = handle.join();
  // Two kinds of failure meet here: a task that did not finish is turned into a probe error, while
  // an error from adopt_file travels inside the joined value and is returned as it is.
  if (!joined) return std::unexpected(ProbeError{ProbeError::Kind::Failed, "import prepare task failed: " + joined.error()});
  return std::move(*joined);
}

// The flag in the answer tells whether a new item was made; false comes with the id of the item
// that already holds the copy.
sqlite::Result<SavedMapping> save_file_mapping(sqlite::Connection& conn, const FileMapping& m,
                                               std::string_view library_id) {
  const int64_t endpoint = m.endpoint_id.value_or(kLocalEndpoint);
  const bool managed = m.storage_kind == StorageKind::Managed;

  // 1. A copy the library already records is not recorded twice.
  std::optional<std::string> blob_key;
  if (managed) {
    // The key is the blob's path relative to its endpoint, so m.path must already point into the
    // store, as adopt_file leaves it.
    auto key = relative_to_endpoint(conn, endpoint, m.path.string());
    if (!key) return std::unexpected(key.error());
    blob_key = std::move(*key);
  }
  // A vault file that is not managed skips the lookup. Its copy is written with the vault kind,
  // which the reference query never matches, so each save of it makes a new item.
  if (managed || !m.is_vault) {
    auto holder = find_holder(conn, m, library_id, endpoint, blob_key);
    if (!holder) return std::unexpected(holder.error());
    if (*holder) {
      if (managed) KZ_INFO(kLog, "managed import reused an existing asset for an already-stored blob");
      return SavedMapping{**holder, false};
    }
  }

  // 2. The shared content row.
  const auto facts = content_facts_from_probe(m);
  if (facts) {
    if (auto r = upsert_public_content(conn, *facts); !r) return std::unexpected(r.error());
  }
  // 3.-7. One stamp for every row. The resource, linked to the content when there is one, is
  // written first under the id its item will get, then the item with it as its master: the
  // rows and the change log end as they would after inserting the item, its resource and
  // setting the master, without an update of the item.
  const Revision rev = next_revision();
  const auto now = static_cast<int64_t>(util::now_ms());
  std::optional<int64_t> content_id;
  if (facts) {
    // The content id is looked up after the upsert, which may have met a row that was already
    // there. If none is found the resource is written without a link and carries its own facts.
    auto found = find_content_id(conn, kPublicScope, facts->hash);
    if (!found) return std::unexpected(found.error());
    content_id = *found;
  }
  // This id is only computed, not yet taken, so no other item may be inserted on the database
  // before the one below.
  auto item = next_asset_id(conn);
  if (!item) return std::unexpected(item.error());
  auto resource = insert_mapped_resource(conn, *item, content_id, m, rev, now);
  if (!resource) return std::unexpected(resource.error());
  if (auto r = insert_asset_with_master(conn, *item, *resource, library_id, kPublicScope, now, rev, now); !r) {
    return std::unexpected(r.error());
  }
  // 8. The copy.
  const NewLocation loc = location_of(m, kPublicScope, *resource, endpoint, m.folder_id, blob_key, now);
  if (auto r = insert_location(conn, loc, rev, now); !r) return std::unexpected(r.error());
  // 9. This installation has seen it, by device and inode.
  if (m.device_id || m.inode) {
    // Either number alone is enough to record the sighting; with neither there is nothing to
    // recognise the file by and no observation is written.
    if (auto r = observe_location_online(conn, *resource, local_installation_id(), m.device_id, m.inode, now); !r) {
      return std::unexpected(r.error());
    }
  }
  return SavedMapping{*item, true};
}

// The answers stand in the order of the mappings. Take three, where the second is already in the
// library and the third repeats the first: only the first is written, with the flag true, the
// second gets its holder's id with false, and the third gets the first one's new id with false.
sqlite::Result<std::vector<SavedMapping>> save_file_mappings(sqlite::Connection& conn,
                                                             std::span<const FileMapping* const> mappings,
                                                             std::string_view library_id) {
  std::vector<SavedMapping> saved(mappings.size());
  // 1. The copies to write: not those the library records, nor a repeat of one written here
  // (found as find_holder would find it once the first is written).
  struct Fresh {
    // The position in the input, needed because skipped mappings make the indexes of fresh and
    // mappings drift apart.
    size_t at = 0;
    int64_t endpoint = kLocalEndpoint;
    std::optional<std::string> blob_key;
  };
  std::vector<Fresh> fresh;
  // A copy by what find_holder looks it up by: the endpoint and the blob key of a managed copy,
  // or the endpoint, folder (kNoFolder: none) and name of a reference.
  constexpr int64_t kNoFolder = INT64_MIN;
  using CopyKey = std::tuple<bool, int64_t, int64_t, std::string>;
  std::map<CopyKey, size_t> written;               // -> index in `fresh`
  std::vector<std::pair<size_t, size_t>> repeats;  // mapping, index in `fresh`
  for (size_t i = 0; i < mappings.size(); ++i) {
    const FileMapping& m = *mappings[i];
    Fresh f{i, m.endpoint_id.value_or(kLocalEndpoint), std::nullopt};
    const bool managed = m.storage_kind == StorageKind::Managed;
    if (managed) {
      auto key = relative_to_endpoint(conn, f.endpoint, m.path.string());
      if (!key) return std::unexpected(key.error());
      f.blob_key = std::move(*key);
    }
    if (managed || !m.is_vault) {
      // The leading flag keeps the two kinds apart, so a managed blob key and a reference's file
      // name with the same text do not collide.
      CopyKey key = managed ? CopyKey{true, f.endpoint, kNoFolder, *f.blob_key}
                            : CopyKey{false, f.endpoint, m.folder_id.value_or(kNoFolder), m.file_name};
      // Repeats are looked for in memory first, because the rows of this batch are not written yet
      // and find_holder could not see them.
      if (auto it = written.find(key); it != written.end()) {
        if (managed) KZ_INFO(kLog, "managed import reused an existing asset for an already-stored blob");
        repeats.emplace_back(i, it->second);
        continue;
      }
      auto holder = find_holder(conn, m, library_id, f.endpoint, f.blob_key);
      if (!holder) return std::unexpected(holder.error());
      if (*holder) {
        if (managed) KZ_INFO(kLog, "managed import reused an existing asset for an already-stored blob");
        saved[i] = SavedMapping{**holder, false};
        continue;
      }
      // The current size is the index the entry will have after the push_back below, so this line
      // has to come first.
      written.emplace(std::move(key), fresh.size());
    }
    fresh.push_back(std::move(f));
  }
  const auto n = static_cast<int64_t>(fresh.size());
  // With nothing fresh there can be no repeats either, since a repeat points at a fresh entry, so
  // the answers are already complete and no id or revision is used up.
  if (n == 0) return saved;

  // 2. The shared content rows.
  std::vector<ContentFacts> facts;
  // Not every fresh file has facts, so this maps one index to the other: with three files of which
  // the second has no hash, it holds 0, none, 1.
  std::vector<std::optional<size_t>> facts_of(fresh.size());
  for (size_t k = 0; k < fresh.size(); ++k) {
    if (auto f = content_facts_from_probe(*mappings[fresh[k].at])) {
      facts_of[k] = facts.size();
      facts.push_back(std::move(*f));
    }
  }
  if (auto r = upsert_public_contents(conn, facts, static_cast<int64_t>(util::now_ms())); !r) {
    return std::unexpected(r.error());
  }
  // 3.-7. As save_file_mapping writes them, one stamp per file: every resource under the id
  // SQLite would give it, every item with its resource as master.
  auto first_item = next_asset_id(conn);
  if (!first_item) return std::unexpected(first_item.error());
  auto first_resource = dao::next_row_id(conn, "asset_resources");
  if (!first_resource) return std::unexpected(first_resource.error());
  // The test subtracts from the maximum because adding n to the first id could itself overflow. It
  // asks that first id plus n still fits, which is one more than the last id used.
  if (*first_item > INT64_MAX - n || *first_resource > INT64_MAX - n) {
    constexpr int kFull = 13;  // SQLITE_FULL
    return std::unexpected(sqlite::Error{kFull, kFull, "no id left for the batch"});
  }
  std::vector<Revision> revs;
  std::vector<int64_t> nows;
  std::vector<MappedResource> resources;
  std::vector<MasteredItem> items;
  // The resources and items below keep pointers into revs. Without the reserve a growing vector
  // would move its elements and leave those pointers dangling.
  revs.reserve(fresh.size());
  for (size_t k = 0; k < fresh.size(); ++k) {
    revs.push_back(next_revision());
    nows.push_back(static_cast<int64_t>(util::now_ms()));
    std::optional<int64_t> content_id;
    if (facts_of[k]) {
      auto found = find_content_id(conn, kPublicScope, facts[*facts_of[k]].hash);
      if (!found) return std::unexpected(found.error());
      content_id = *found;
    }
    const auto id = static_cast<int64_t>(k);
    // The ids run in step with k: if the first resource is 41 and the first item 10, the file at k
    // = 2 gets resource 43 and item 12, and each row names the other.
    resources.push_back({*first_resource + id, *first_item + id, content_id, mappings[fresh[k].at], &revs[k], nows[k]});
    items.push_back({*first_item + id, *first_resource + id, &kPublicScope, nows[k], &revs[k], nows[k]});
  }
  // As in the single save, resources go in before the items that name them as master, under ids
  // fixed beforehand.
  if (auto r = insert_mapped_resources(conn, resources); !r) return std::unexpected(r.error());
  if (auto r = insert_assets_with_master(conn, library_id, items); !r) return std::unexpected(r.error());
  // 8. The copies.
  std::vector<NewLocation> locations;
  std::vector<LocationWrite> writes;
  // The writes hold pointers into locations, so this reserve is needed for the same reason as that
  // of revs.
  locations.reserve(fresh.size());
  for (size_t k = 0; k < fresh.size(); ++k) {
    const FileMapping& m = *mappings[fresh[k].at];
    // Every batch resource was given its id above, so value_or only unwraps it and the zero is not
    // used.
    locations.push_back(location_of(m, kPublicScope, resources[k].id.value_or(0), fresh[k].endpoint, m.folder_id,
                                    fresh[k].blob_key, nows[k]));
    writes.push_back({&locations[k], &revs[k], nows[k]});
  }
  if (auto r = insert_locations(conn, writes); !r) return std::unexpected(r.error());
  // 9. This installation has seen them, by device and inode.
  std::vector<OnlineObservation> seen;
  for (size_t k = 0; k < fresh.size(); ++k) {
    const FileMapping& m = *mappings[fresh[k].at];
    if (m.device_id || m.inode) seen.push_back({resources[k].id.value_or(0), m.device_id, m.inode, nows[k]});
  }
  if (auto r = observe_locations_online(conn, local_installation_id(), seen); !r) return std::unexpected(r.error());

  // Fresh, resources and items share the index k, and at leads back to the caller's position.
  // Repeats are filled in last because the ids of their items are only known now.
  for (size_t k = 0; k < fresh.size(); ++k) saved[fresh[k].at] = SavedMapping{items[k].asset_id, true};
  for (const auto& [at, k] : repeats) saved[at] = SavedMapping{items[k].asset_id, false};
  return saved;
}

}  // namespace kz::media_lib
