#include "media_lib/content/file_mapping.hpp"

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
constexpr int64_t kLocalEndpoint = 1;
const ScopeTag kPublicScope{};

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
  static constexpr std::string_view kJoins =
      "SELECT r.asset_id FROM locations l JOIN asset_resources r ON r.id = l.resource_id AND r.deleted_hlc IS NULL "
      "JOIN assets a ON a.id = r.asset_id AND a.deleted_hlc IS NULL ";
  if (blob_key) {
    auto stmt = conn.prepare(std::string(kJoins) +
                             "WHERE l.endpoint_id = ? AND l.blob_key = ? AND l.deleted_hlc IS NULL AND a.library_id = ? "
                             "LIMIT 1");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_all(endpoint, *blob_key, library_id); !b) return std::unexpected(b.error());
    return first_int<int64_t>(*stmt);
  }
  auto stmt = conn.prepare(std::string(kJoins) +
                           "WHERE l.endpoint_id = ? AND l.folder_id IS ? AND l.file_name = ? AND "
                           "l.storage_kind = 'reference' AND l.blob_key IS NULL AND l.deleted_hlc IS NULL AND "
                           "a.library_id = ? LIMIT 1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(endpoint, m.folder_id, m.file_name, library_id); !b) return std::unexpected(b.error());
  return first_int<int64_t>(*stmt);
}

sqlite::Result<int64_t> insert_mapped_resource(sqlite::Connection& conn, int64_t asset_id,
                                               std::optional<int64_t> content_id, const FileMapping& m,
                                               const Revision& rev, int64_t now) {
  auto stmt = conn.prepare(
      "INSERT INTO asset_resources (uuid, scope_tag, asset_id, content_id, role, file_name, original_format_code, "
      "mime_type, file_type, data, revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) "
      "VALUES (?, ?, ?, ?, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!stmt) return std::unexpected(stmt.error());
  // Copies that share a content row share its facts; a resource without one carries its own.
  std::optional<int64_t> mime, file_type;
  std::optional<std::string> data;
  if (!content_id) {
    mime = m.mime_code;
    file_type = m.file_type;
    if (m.media) {
      std::optional<int64_t> duration_ms;
      if (m.media->duration_seconds && *m.media->duration_seconds >= 0 && *m.media->duration_seconds < 9.0e12) {
        duration_ms = static_cast<int64_t>(*m.media->duration_seconds * 1000.0);
      }
      data = probe_facts_json(m.media->width, m.media->height, duration_ms);
    }
  }
  if (auto b = stmt->bind(1, util::new_uuid_simple()); !b) return std::unexpected(b.error());
  if (auto b = stmt->bind_blob(2, kPublicScope); !b) return std::unexpected(b.error());
  if (auto b = stmt->bind(3, asset_id); !b) return std::unexpected(b.error());
  if (auto b = stmt->bind(4, content_id); !b) return std::unexpected(b.error());
  if (auto b = stmt->bind(5, m.file_name); !b) return std::unexpected(b.error());
  if (auto b = stmt->bind(6, m.original_format_code); !b) return std::unexpected(b.error());
  if (auto b = stmt->bind(7, mime); !b) return std::unexpected(b.error());
  if (auto b = stmt->bind(8, file_type); !b) return std::unexpected(b.error());
  if (auto b = stmt->bind(9, data); !b) return std::unexpected(b.error());
  if (auto b = stmt->bind(10, rev.hlc); !b) return std::unexpected(b.error());
  if (auto b = stmt->bind(11, rev.actor_id); !b) return std::unexpected(b.error());
  if (auto b = stmt->bind(12, now); !b) return std::unexpected(b.error());
  if (auto b = stmt->bind(13, now); !b) return std::unexpected(b.error());
  return dao::inserted_id(conn, *stmt);
}

}  // namespace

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

std::expected<FileMapping, ProbeError> adopt_file(const std::filesystem::path& path, bool managed,
                                                  const std::filesystem::path& store_root,
                                                  const ProbeOptions& options) {
  auto probed = probe_new_file(path, options);
  if (!probed) return probed;
  FileMapping m = std::move(*probed);
  if (!managed || m.is_vault) return m;
  if (!m.content_hash) {
    KZ_INFO(kLog, "managed import fell back to reference: content hash unavailable");
    return m;
  }
  // The format's extension when the format is known, else the file's own.
  std::optional<std::string> hint;
  if (m.mime_code) {
    if (auto ext = extension_for_format_code(*m.mime_code)) hint = std::string(*ext);
  }
  if (!hint && path.has_extension()) hint = path.extension().string();
  auto placed = resolve_blob_path(store_root, path, *m.content_hash, hint,
                                  BlobCopyOptions{options.cancel, options.bytes_read});
  if (!placed) {
    if (placed.error().kind == BlobError::Kind::Cancelled) {
      return std::unexpected(ProbeError{ProbeError::Kind::Cancelled, "cancelled"});
    }
    KZ_INFO(kLog, "managed import fell back to reference: {}", placed.error().message);
    return m;
  }
  KZ_INFO(kLog, "managed import adopted a file into the content store");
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
  auto handle = runtime.spawn_blocking([=] { return adopt_file(path, managed, store_root, options); });
  auto joined = handle.join();
  if (!joined) return std::unexpected(ProbeError{ProbeError::Kind::Failed, "import prepare task failed: " + joined.error()});
  return std::move(*joined);
}

sqlite::Result<SavedMapping> save_file_mapping(sqlite::Connection& conn, const FileMapping& m,
                                               std::string_view library_id) {
  const int64_t endpoint = m.endpoint_id.value_or(kLocalEndpoint);
  const bool managed = m.storage_kind == StorageKind::Managed;

  // 1. A copy the library already records is not recorded twice.
  std::optional<std::string> blob_key;
  if (managed) {
    auto key = relative_to_endpoint(conn, endpoint, m.path.string());
    if (!key) return std::unexpected(key.error());
    blob_key = std::move(*key);
  }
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
    auto found = find_content_id(conn, kPublicScope, facts->hash);
    if (!found) return std::unexpected(found.error());
    content_id = *found;
  }
  auto item = next_asset_id(conn);
  if (!item) return std::unexpected(item.error());
  auto resource = insert_mapped_resource(conn, *item, content_id, m, rev, now);
  if (!resource) return std::unexpected(resource.error());
  if (auto r = insert_asset_with_master(conn, *item, *resource, library_id, kPublicScope, now, rev, now); !r) {
    return std::unexpected(r.error());
  }
  // 8. The copy.
  NewLocation loc;
  loc.scope_tag = kPublicScope;
  loc.resource_id = *resource;
  loc.endpoint_id = endpoint;
  loc.folder_id = m.folder_id;
  loc.file_name = m.file_name;
  loc.blob_key = blob_key;
  loc.storage_kind = m.is_vault ? StorageKind::Vault : (managed ? StorageKind::Managed : StorageKind::Reference);
  loc.is_vault_copy = m.is_vault;
  loc.content_hash = m.content_hash;
  loc.byte_size = m.byte_size;
  loc.last_modified_ms = m.modified_at_ms;
  loc.probed_at_ms = now;
  if (auto r = insert_location(conn, loc, rev, now); !r) return std::unexpected(r.error());
  // 9. This installation has seen it, by device and inode.
  if (m.device_id || m.inode) {
    if (auto r = observe_location_online(conn, *resource, local_installation_id(), m.device_id, m.inode, now); !r) {
      return std::unexpected(r.error());
    }
  }
  return SavedMapping{*item, true};
}

}  // namespace kz::media_lib
