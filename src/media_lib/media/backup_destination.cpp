/*
 * Turns a folder into a registered backup endpoint and writes the rows that describe copies stored
 * there. Registration identifies the volume behind the folder, works out the folder's position
 * below the mount, then writes the endpoint, its binding and the chosen place in one transaction.
 * The resulting key prefix leads the blob keys of later copies, and a separate check decides
 * whether a name may be used as a file name there. Recording a copy needs a transaction that the
 * caller has opened.
 */
#include "media_lib/media/backup_destination.hpp"

#include "media_lib/chosen_places.hpp"

#include <array>
#include <system_error>

#include "fs-support/volume.hpp"
#include "media_lib/media/dao/dao_support.hpp"
#include "media_lib/media/dao/endpoint_dao.hpp"
#include "media_lib/media/destination_folder.hpp"
#include "util-common/file_name.hpp"
#include "util-common/id.hpp"
#include "util-common/text.hpp"
#include "util-common/time.hpp"

namespace kz::media_lib {

namespace fs = std::filesystem;

namespace {

std::string destination_text_of(const fs::path& p) { return util::to_utf8_lossy(p.native()); }

// Provider and stable_key together decide which endpoint row a folder belongs to, because the
// upsert conflicts on that pair.
struct EndpointIdentity {
  std::string provider;
  std::string kind;
  std::string stable_key;
  std::string label;
  std::string mount_path;
};

// A probed volume is keyed by the volume, so two folders on it share an endpoint. The fallback is
// keyed by the folder's own path, so two such folders get two endpoints.
EndpointIdentity identity_of(const fs::path& folder) {
  if (auto probe = fs_support::probe_volume(folder)) {
    return {probe->is_network ? "smb" : "filesystem", probe->is_network ? "network" : "removable", probe->key,
            probe->label, probe->mount_point};
  }
  std::string label = util::final_file_name(folder).value_or("");
  label = util::to_utf8_lossy(label);
  if (label.empty()) label = "Backup";
  return {"backup", "local", destination_text_of(folder), label, destination_text_of(folder)};
}

// Bytes of the UTF-8 sequence at i, or 0 when malformed.
bool has_forbidden_character(std::string_view name) {
  for (size_t i = 0; i < name.size();) {
    char32_t c = 0;
    const size_t n = util::decode_utf8(name, i, c);
    // Malformed UTF-8 counts as forbidden. This exit also keeps the loop from standing still,
    // since i advances by n.
    if (n == 0) return true;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    switch (c) {
      case '<': case '>': case ':': case '"': case '|': case '?': case '*':
        return true;
      default:
        break;
    }
    i += n;
  }
  return false;
}

bool is_reserved_stem(std::string_view name) {
  // The first dot ends the stem, so "NUL.tar.gz" is judged as "NUL", and ".hidden" has an empty
  // stem that matches no device.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty()) {
    char32_t last = 0;
    // Trailing white space: step back over the last character.
    size_t start = stem.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(stem[start]) & 0xC0) == 0x80) --start;
    // The character is tested from its lead byte, so multi-byte white space is removed whole. "Aux
    // .jpg" gives "Aux ", then "Aux", then "AUX" below.
    if (util::decode_utf8(stem, start, last) == 0 || !util::is_white_space(last)) break;
    stem.remove_suffix(stem.size() - start);
  }
  std::string upper(stem);
  for (char& ch : upper) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  static constexpr std::array<std::string_view, 6> kDevices = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (auto d : kDevices) {
    if (upper == d) return true;
  }
  if (upper.size() > 3 && (upper.starts_with("COM") || upper.starts_with("LPT"))) {
    // The rest is compared as text, not as one char, because the superscript digits take two bytes
    // in UTF-8. "COM10" leaves "10" and "COM0" leaves "0"; neither is listed, so both stay usable.
    const std::string_view digit = std::string_view(upper).substr(3);
    static constexpr std::array<std::string_view, 12> kDigits = {"1", "2", "3", "4", "5", "6",
                                                                  "7", "8", "9", "¹", "²", "³"};
    for (auto d : kDigits) {
      if (digit == d) return true;
    }
  }
  return false;
}

}  // namespace

// Walks both paths in step without touching the disk, so links must be resolved beforehand. For
// /media/u/USB2/Backups and the mount /media/u/USB the walk stops at USB2 against USB, where a
// comparison of plain text would have found a match.
std::expected<std::string, app_file::FileUtilError> backup_key_prefix(const fs::path& path, const fs::path& mount) {
  auto p = path.begin();
  for (auto m = mount.begin(); m != mount.end(); ++m) {
    if (m->empty()) continue;  // a trailing "/" of the mount
    while (p != path.end() && p->empty()) ++p;
    if (p == path.end() || *p != *m) return std::unexpected(app_file::FileUtilError::other(std::string(kBackupOutsideMount)));
    ++p;
  }
  fs::path rest;
  for (; p != path.end(); ++p) {
    if (!p->empty()) rest /= *p;
  }
  // The mount itself gives an empty prefix rather than "/", which would make the key absolute when
  // it is joined to the mount.
  if (rest.empty()) return std::string();
  return destination_text_of(rest) + "/";
}

bool is_portable_file_name(std::string_view name) {
  // Blank and empty names leave here, which is what makes name.back() below valid.
  if (util::is_blank(name)) return false;
  const std::string_view trimmed = util::trim(name);
  if (trimmed.data() + trimmed.size() != name.data() + name.size()) return false;  // ends in a blank
  if (name.back() == '.') return false;
  if (name.size() > 255) return false;
  if (util::classify_file_name_segment(name) != util::kSegmentUsable) return false;
  if (has_forbidden_character(name)) return false;
  return !is_reserved_stem(name);
}

std::string blob_key_file_name(std::string_view blob_key) {
  const auto slash = blob_key.rfind('/');
  return std::string(slash == std::string_view::npos ? blob_key : blob_key.substr(slash + 1));
}

// The prefix is worked out before the transaction, so a folder outside the detected mount leaves
// no rows behind. Endpoint, binding and chosen place then succeed or fail together.
std::expected<BackupEndpoint, app_file::FileUtilError> ensure_backup_endpoint(Database& db, const fs::path& folder) {
  if (auto checked = check_destination_folder(folder, DestinationUse::Exists, kBackupDestinationTexts); !checked) {
    return std::unexpected(checked.error());
  }
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) canonical = folder;
  const EndpointIdentity id = identity_of(canonical);
  auto prefix = backup_key_prefix(canonical, fs::path(id.mount_path));
  if (!prefix) return std::unexpected(prefix.error());

  const auto now = static_cast<int64_t>(util::now_ms());
  const Revision rev = next_revision();
  // A tombstoned endpoint of the same volume is revived under this revision: copies never land
  // on an endpoint the listings leave out.
  auto endpoint_id = db.transaction([&](sqlite::Connection& conn) -> sqlite::Result<int64_t> {
    // On a conflict the row keeps its id, uuid, kind and creation time, while label, revision and
    // update time are replaced. RETURNING hands back the id on both routes.
    auto stmt = conn.prepare(
        "INSERT INTO storage_endpoints (uuid, provider, stable_key, kind, label, revision_hlc, revision_actor_id, "
        "created_at_ms, updated_at_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(provider, stable_key) DO UPDATE "
        "SET label = excluded.label, revision_hlc = excluded.revision_hlc, revision_actor_id = "
        "excluded.revision_actor_id, updated_at_ms = excluded.updated_at_ms, deleted_hlc = NULL RETURNING id");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_all(util::new_uuid(), id.provider, id.stable_key, id.kind, id.label, rev.hlc, rev.actor_id,
                                now, now);
        !b) {
      return std::unexpected(b.error());
    }
    auto eid = dao::single_int(*stmt);
    if (!eid) return eid;
    if (auto bound = upsert_endpoint_binding(conn, *eid, id.mount_path, now); !bound) {
      return std::unexpected(bound.error());
    }
    // The person chose this folder for backups on this computer.
    std::string_view place = *prefix;
    while (!place.empty() && place.back() == '/') place.remove_suffix(1);
    // The place is passed without its closing slash: "Backups/Photos/" becomes "Backups/Photos",
    // and the mount itself stays empty.
    if (auto chosen = choose_place(conn, *eid, place, canonical); !chosen) return std::unexpected(chosen.error());
    return eid;
  });
  if (!endpoint_id) return std::unexpected(app_file::FileUtilError::db(endpoint_id.error()));
  return BackupEndpoint{id.label, id.mount_path, std::move(*prefix), *endpoint_id};
}

// Scope, resource, crypto fields, size and modification time are taken from the source row,
// because the copy holds the same bytes. An error after the first insert leaves a location without
// its observation, so the caller must roll the transaction back.
sqlite::Result<int64_t> insert_verified_copy(sqlite::Connection& conn, std::string_view location_uuid,
                                             int64_t endpoint_id, std::string_view file_name,
                                             std::string_view blob_key, const Revision& rev, int64_t now_ms,
                                             int64_t source_location_id) {
  auto insert = conn.prepare(
      "INSERT INTO locations (uuid, scope_tag, resource_id, endpoint_id, folder_id, file_name, blob_key, "
      "storage_kind, crypto_scheme, crypto_key_id, crypto_key_version, ciphertext_hash, byte_size, last_modified_ms, "
      "revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) SELECT ?, src.scope_tag, src.resource_id, ?, "
      "NULL, ?, ?, CASE src.storage_kind WHEN 'reference' THEN 'managed' ELSE src.storage_kind END, "
      "src.crypto_scheme, src.crypto_key_id, src.crypto_key_version, src.ciphertext_hash, src.byte_size, "
      "src.last_modified_ms, ?, ?, ?, ? FROM locations src WHERE src.id = ? RETURNING id");
  if (!insert) return std::unexpected(insert.error());
  if (auto b = insert->bind_all(location_uuid, endpoint_id, file_name, blob_key, rev.hlc, rev.actor_id, now_ms, now_ms,
                                source_location_id);
      !b) {
    return std::unexpected(b.error());
  }
  auto id = dao::single_int(*insert);
  if (!id) return id;
  auto observe = conn.prepare(
      "INSERT INTO location_observations (location_id, installation_id, availability, data, observed_at_ms) VALUES "
      "(?, ?, 'online', json_object('verified_at_ms', ?, 'verified_hash_ok', json(?)), ?) ON CONFLICT(location_id, "
      "installation_id) DO UPDATE SET availability = excluded.availability, data = excluded.data, observed_at_ms = "
      "excluded.observed_at_ms");
  if (!observe) return std::unexpected(observe.error());
  // json(?) parses the text "true" into a JSON boolean; bound directly it would be stored as a
  // quoted string.
  if (auto b = observe->bind_all(*id, rev.actor_id, now_ms, "true", now_ms); !b) return std::unexpected(b.error());
  if (auto r = observe->run(); !r) return std::unexpected(r.error());
  return id;
}

}  // namespace kz::media_lib
