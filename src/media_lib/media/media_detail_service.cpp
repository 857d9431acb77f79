/*
 * Gathers what is known of one media item (its formats, where each is stored and its technical
 * facts) and renders it as JSON. The detail path first loads the item through the vault and
 * library filters; the queries after that go by item id alone and rely on this first check.
 * Formats, copies and technical rows come from separate statements and are joined in memory on the
 * resource id. The decoders read columns by name, so an alias in the SQL and the name in its
 * decoder have to change together.
 */
#include "media_lib/media/media_detail_service.hpp"


#include <nlohmann/json.hpp>

#include "media_lib/media/asset_files.hpp"
#include "media_lib/media/row_reader.hpp"
#include "media_lib/query_builder.hpp"
#include "media_lib/sync/revision.hpp"
#include "net-support/http_client.hpp"

namespace kz::media_lib {

using app_file::FileUtilError;
using Json = nlohmann::ordered_json;

namespace {

// Reads the named columns of a row; the first failure sticks and is reported once.
class Reader {
 public:
  explicit Reader(const sqlite::Statement& stmt) : r_(stmt) {}
  int64_t integer(std::string_view n) { return take(r_.integer(n), int64_t{0}); }
  std::optional<int64_t> opt_integer(std::string_view n) { return take(r_.opt_integer(n), std::optional<int64_t>()); }
  bool boolean(std::string_view n) { return take(r_.boolean(n), false); }
  std::string text(std::string_view n) { return take(r_.text(n), std::string()); }
  std::optional<std::string> opt_text(std::string_view n) { return take(r_.opt_text(n), std::optional<std::string>()); }
  std::optional<double> opt_double(std::string_view n) { return take(r_.opt_double(n), std::optional<double>()); }
  std::optional<sqlite::Error> error;

 private:
  // Hands on the value, or the fallback when the read failed, so a decoder can read its columns
  // one after another without a check after each. A later failure does not replace the first.
  // Since a fallback looks like real data, each decoder has to test the error before it returns
  // its struct.
  template <class T>
  T take(sqlite::Result<T> v, T fallback) {
    if (v) return std::move(*v);
    if (!error) error = v.error();
    return fallback;
  }
  RowReader r_;
};

// Steps the statement to its end and decodes each row while the statement still stands on it. A
// failed step or a failed row discards what was read so far, so the caller gets the whole result
// or an error, never a part. No rows give an empty vector.
template <class T, class Decode>
sqlite::Result<std::vector<T>> fetch_all(sqlite::Connection& conn, const QueryBuilder& q, Decode decode) {
  auto stmt = q.prepare(conn);
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<T> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto v = decode(*stmt);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// The statement these joins are added to has to call its location l. This installation's id is
// tested inside the ON clauses: a location without a binding or observation here stays in the
// result with nulls, while the same test in WHERE would drop it.
std::string joins_of_copy() {
  const std::string& L = local_installation_id_sql();
  return " LEFT JOIN folders f ON f.id = l.folder_id LEFT JOIN storage_endpoints e ON e.id = l.endpoint_id LEFT JOIN "
         "endpoint_bindings b ON b.endpoint_id = l.endpoint_id AND b.installation_id = " +
         L + " LEFT JOIN location_observations o ON o.location_id = l.id AND o.installation_id = " + L;
}

std::string format_sql() {
  // Both counts leave out the item itself, so 0 means that no other item holds the file. The
  // second counts only the holders in the trash and cannot exceed the first: with two other
  // holders, one of them trashed, the counts are 2 and 1.
  const std::string s1 = file_holders_expr("l", "COUNT(DISTINCT ro.asset_id)", "AND ro.asset_id <> a.id");
  const std::string s2 =
      file_holders_expr("l", "COUNT(DISTINCT ro.asset_id)", "AND ro.asset_id <> a.id AND ao.trashed_at_ms IS NOT NULL");
  // Gives a row for each live resource of a live item, with the location chosen by
  // visible_location_sql. That join is an inner one, so a resource without such a location is left
  // out, while missing contents, folder or endpoint only leave nulls. A file name, type or
  // thumbnail set on the resource wins over that of its location or content; disk_name keeps the
  // location's own name. The master resource comes first, the others follow by id.
  return "SELECT r.id AS resource_id, l.id AS location_id, r.role AS role, (r.id = a.master_resource_id) AS is_primary, " +
         s1 + " AS shared_with, " + s2 +
         " AS shared_in_trash, r.title AS title, r.rating AS rating, COALESCE(r.file_name, l.file_name) AS file_name, "
         "l.file_name AS disk_name, " +
         std::string(PATH_EXPR) +
         " AS path, f.rel_path AS folder_rel_path, l.storage_kind AS storage_kind, (l.crypto_scheme IS NOT NULL) AS "
         "is_encrypted, l.crypto_scheme AS crypto_scheme, l.byte_size AS byte_size, l.last_modified_ms AS "
         "last_modified, l.endpoint_id AS endpoint_id, e.label AS endpoint_label, e.kind AS endpoint_kind, " +
         std::string(FILE_AVAILABILITY_EXPR) + " AS availability, COALESCE(r.mime_type, c.mime_type) AS mime_type, "
         "COALESCE(r.file_type, c.file_type) AS file_type, c.hash AS content_hash, " +
         probe_data_expr("width") + " AS width, " + probe_data_expr("height") +
         " AS height, COALESCE(r.thumb_rel, c.thumb_rel) AS thumb_rel FROM assets a JOIN asset_resources r ON "
         "r.asset_id = a.id AND r.deleted_hlc IS NULL JOIN locations l ON l.id = " +
         visible_location_sql() +
         " LEFT JOIN contents c ON c.id = r.content_id LEFT JOIN folders f ON f.id = l.folder_id LEFT JOIN "
         "storage_endpoints e ON e.id = l.endpoint_id LEFT JOIN endpoint_bindings b ON b.endpoint_id = l.endpoint_id "
         "AND b.installation_id = " +
         local_installation_id_sql() +
         " LEFT JOIN location_observations o ON o.location_id = l.id AND o.installation_id = " +
         local_installation_id_sql() +
         " WHERE a.deleted_hlc IS NULL AND a.id = ? ORDER BY (r.id = a.master_resource_id) DESC, r.id";
}

// Lists every live location of the item's live resources, not just the chosen one: a file kept on
// two endpoints gives two rows.
std::string copy_sql() {
  // A removable or network endpoint is off unless its binding here says 'online'; COALESCE makes a
  // missing binding count as 'offline'. Endpoints of other kinds never meet this condition.
  const std::string off =
      "e.kind IN ('removable', 'network') AND COALESCE(b.availability, 'offline') <> 'online'";
  // The order of the cases matters. An unplugged disk answers 'offline' even if its file was last
  // observed as 'online', because the endpoint is tested before the observation. Next comes
  // 'elsewhere', for a location not chosen here, and only then this installation's observation, or
  // 'pending' when there is none.
  const std::string av = "CASE WHEN " + off + " THEN 'offline' WHEN NOT " + std::string(CHOSEN_HERE_EXPR) +
                         " THEN 'elsewhere' ELSE COALESCE(o.availability, 'pending') END";
  // The time of the last check comes from the same source as the availability: the binding for an
  // offline endpoint, the observation otherwise. user_visible_path repeats the path only where the
  // endpoint has a mount path here. On a removable or network endpoint that is enough; on a local
  // one the file must also be in a backup, a reference, or a vault file kept outside app_data.
  // Online copies sort first.
  return "SELECT l.id AS location_id, l.resource_id AS resource_id, l.endpoint_id AS endpoint_id, e.label AS "
         "endpoint_label, e.kind AS endpoint_kind, CASE WHEN e.kind = 'network' AND e.provider = 'smb' THEN "
         "e.stable_key END AS network_source, " +
         av + " AS availability, CASE WHEN " + off +
         " THEN b.last_checked_at_ms ELSE o.observed_at_ms END AS last_checked_at_ms, " + std::string(PATH_EXPR) +
         " AS path, CASE WHEN b.mount_path IS NOT NULL AND e.kind IN ('local', 'removable', 'network') AND (e.kind IN "
         "('removable', 'network') OR e.provider = 'backup' OR l.storage_kind = 'reference' OR (l.storage_kind = "
         "'vault' AND COALESCE(l.crypto_location, '') <> 'app_data')) THEN " +
         std::string(PATH_EXPR) +
         " END AS user_visible_path, l.byte_size AS byte_size, json_extract(o.data, '$.verified_at_ms') AS "
         "verified_at_ms, json_extract(o.data, '$.verified_hash_ok') AS verified_hash_ok FROM asset_resources r JOIN "
         "locations l ON l.resource_id = r.id AND l.deleted_hlc IS NULL" +
         joins_of_copy() + " WHERE r.asset_id = ? AND r.deleted_hlc IS NULL ORDER BY (" + av +
         " = 'online') DESC, l.endpoint_id, l.id";
}

std::string technical_sql() {
  // Names each probe expression after its own key, so that "width" becomes a column called width,
  // which is the name decode_technical asks for.
  auto cols = [](std::initializer_list<const char*> keys) {
    std::string s;
    for (const char* k : keys) s += (s.empty() ? "" : ", ") + probe_data_expr(k) + " AS " + k;
    return s;
  };
  // The left join keeps a resource that has no content row. No location is asked for, so a row can
  // come back for a resource that the format query leaves out; the join in get_media_detail then
  // ignores it.
  return "SELECT r.id AS resource_id, c.hash, c.byte_size, COALESCE(r.mime_type, c.mime_type) AS mime_type, "
         "COALESCE(r.file_type, c.file_type) AS file_type, " +
         cols({"width", "height", "duration_ms"}) + ", COALESCE(r.captured_at_ms, c.captured_at_ms) AS captured_at, " +
         cols({"captured_offset_min", "camera_make", "camera_model", "video_codec", "audio_codec", "bitrate",
               "frame_rate"}) +
         " FROM asset_resources r LEFT JOIN contents c ON c.id = r.content_id WHERE r.asset_id = ? AND r.deleted_hlc "
         "IS NULL";
}

sqlite::Result<MediaResource> decode_format(const sqlite::Statement& stmt) {
  Reader r(stmt);
  MediaResource m;
  m.resource_id = r.integer("resource_id");
  m.location_id = r.integer("location_id");
  // The role has a decoder of its own, outside the Reader, so its failure has to be returned
  // separately.
  auto role = ResourceRole::decode(stmt);
  if (!role) return std::unexpected(role.error());
  m.role = *role;
  m.is_primary = r.boolean("is_primary");
  m.shared_with = r.integer("shared_with");
  m.shared_in_trash = r.integer("shared_in_trash");
  m.title = r.opt_text("title");
  m.rating = r.integer("rating");
  m.file_name = r.text("file_name");
  m.disk_name = r.text("disk_name");
  m.path = r.text("path");
  m.folder_rel_path = r.opt_text("folder_rel_path");
  m.storage_kind = r.text("storage_kind");
  m.is_encrypted = r.boolean("is_encrypted");
  m.crypto_scheme = r.opt_text("crypto_scheme");
  m.byte_size = r.integer("byte_size");
  m.last_modified = r.opt_integer("last_modified");
  m.endpoint_id = r.integer("endpoint_id");
  m.endpoint_label = r.opt_text("endpoint_label");
  m.endpoint_kind = r.opt_text("endpoint_kind");
  m.availability = r.text("availability");
  m.mime_type = r.opt_integer("mime_type");
  m.file_type = r.opt_integer("file_type");
  m.content_hash = r.opt_text("content_hash");
  m.width = r.opt_integer("width");
  m.height = r.opt_integer("height");
  m.thumb_rel = r.opt_text("thumb_rel");
  // Has to stay after the last read: until it passes, a 0 or an empty text in the struct may be a
  // fallback for a column that failed.
  if (r.error) return std::unexpected(*r.error);
  return m;
}

sqlite::Result<MediaCopy> decode_copy(const sqlite::Statement& stmt) {
  Reader r(stmt);
  MediaCopy c;
  c.location_id = r.integer("location_id");
  c.resource_id = r.integer("resource_id");
  c.endpoint_id = r.integer("endpoint_id");
  c.endpoint_label = r.opt_text("endpoint_label");
  c.endpoint_kind = r.opt_text("endpoint_kind");
  // The query fills network_source only for SMB network endpoints, so copies on other endpoints
  // get no host.
  c.storage_host = storage_host(r.opt_text("network_source"));
  c.availability = r.text("availability");
  c.last_checked_at_ms = r.opt_integer("last_checked_at_ms");
  c.path = r.text("path");
  c.user_visible_path = r.opt_text("user_visible_path");
  c.byte_size = r.integer("byte_size");
  c.verified_at_ms = r.opt_integer("verified_at_ms");
  // Keeps three states apart: a stored 0 is a check that failed, any other number one that passed,
  // and null stays empty because no result is recorded.
  if (auto ok = r.opt_integer("verified_hash_ok")) c.verified_hash_ok = *ok != 0;
  if (r.error) return std::unexpected(*r.error);
  return c;
}

// Pairs the facts with their resource id, which get_media_detail needs to match them to a format
// and which MediaTechnical is not given here.
struct TechnicalRow {
  int64_t resource_id = 0;
  MediaTechnical facts;
};

sqlite::Result<TechnicalRow> decode_technical(const sqlite::Statement& stmt) {
  Reader r(stmt);
  TechnicalRow t;
  t.resource_id = r.integer("resource_id");
  auto& f = t.facts;
  f.hash = r.opt_text("hash");
  f.byte_size = r.opt_integer("byte_size");
  f.mime_type = r.opt_integer("mime_type");
  f.file_type = r.opt_integer("file_type");
  f.width = r.opt_integer("width");
  f.height = r.opt_integer("height");
  f.duration_ms = r.opt_integer("duration_ms");
  f.captured_at = r.opt_integer("captured_at");
  f.captured_offset_min = r.opt_integer("captured_offset_min");
  f.camera_make = r.opt_text("camera_make");
  f.camera_model = r.opt_text("camera_model");
  f.video_codec = r.opt_text("video_codec");
  f.audio_codec = r.opt_text("audio_codec");
  f.bitrate = r.opt_integer("bitrate");
  f.frame_rate = r.opt_double("frame_rate");
  if (r.error) return std::unexpected(*r.error);
  return t;
}

// An empty value is written as null instead of being left out, so an object has the same keys
// whatever is known.
template <class T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json technical_to_json(const MediaTechnical& t) {
  // An ordered_json object keeps its keys in the order they are added, so moving these lines
  // changes the order of the output.
  Json j = Json::object();
  j["hash"] = opt(t.hash);
  j["byteSize"] = opt(t.byte_size);
  j["mimeType"] = opt(t.mime_type);
  j["fileType"] = opt(t.file_type);
  j["width"] = opt(t.width);
  j["height"] = opt(t.height);
  j["durationMs"] = opt(t.duration_ms);
  j["capturedAt"] = opt(t.captured_at);
  j["capturedOffsetMin"] = opt(t.captured_offset_min);
  j["cameraMake"] = opt(t.camera_make);
  j["cameraModel"] = opt(t.camera_model);
  j["videoCodec"] = opt(t.video_codec);
  j["audioCodec"] = opt(t.audio_codec);
  j["bitrate"] = opt(t.bitrate);
  j["frameRate"] = opt(t.frame_rate);
  return j;
}

// The resource id is not written, as a copy is nested in the object of its resource, which already
// carries it.
Json copy_to_json(const MediaCopy& c) {
  Json j = Json::object();
  j["locationId"] = c.location_id;
  j["endpointId"] = c.endpoint_id;
  j["endpointLabel"] = opt(c.endpoint_label);
  j["endpointKind"] = opt(c.endpoint_kind);
  j["storageHost"] = opt(c.storage_host);
  j["availability"] = c.availability;
  j["lastCheckedAtMs"] = opt(c.last_checked_at_ms);
  j["path"] = c.path;
  j["userVisiblePath"] = opt(c.user_visible_path);
  j["byteSize"] = c.byte_size;
  j["verifiedAtMs"] = opt(c.verified_at_ms);
  j["verifiedHashOk"] = opt(c.verified_hash_ok);
  return j;
}

Json resource_to_json(const MediaResource& m) {
  Json j = Json::object();
  j["resourceId"] = m.resource_id;
  j["locationId"] = m.location_id;
  j["role"] = serialize_resource_role(m.role);
  j["isPrimary"] = m.is_primary;
  j["sharedWith"] = m.shared_with;
  j["sharedInTrash"] = m.shared_in_trash;
  j["title"] = opt(m.title);
  j["rating"] = m.rating;
  j["fileName"] = m.file_name;
  j["diskName"] = m.disk_name;
  j["path"] = m.path;
  j["folderRelPath"] = opt(m.folder_rel_path);
  j["storageKind"] = m.storage_kind;
  j["isEncrypted"] = m.is_encrypted;
  j["cryptoScheme"] = opt(m.crypto_scheme);
  j["byteSize"] = m.byte_size;
  j["lastModified"] = opt(m.last_modified);
  j["endpointId"] = m.endpoint_id;
  j["endpointLabel"] = opt(m.endpoint_label);
  j["endpointKind"] = opt(m.endpoint_kind);
  j["availability"] = m.availability;
  j["mimeType"] = opt(m.mime_type);
  j["fileType"] = opt(m.file_type);
  j["contentHash"] = opt(m.content_hash);
  j["width"] = opt(m.width);
  j["height"] = opt(m.height);
  j["thumbRel"] = opt(m.thumb_rel);
  Json copies = Json::array();
  for (const auto& c : m.copies) copies.push_back(copy_to_json(c));
  j["copies"] = std::move(copies);
  j["removal"] = serialize_resource_removal(m.removal);
  // Null when no technical row matched the resource; an object full of nulls means that a row was
  // found but held nothing.
  j["technical"] = m.technical ? technical_to_json(*m.technical) : Json(nullptr);
  return j;
}

// The item as the open library and the vault filter let it be seen, or none.
sqlite::Result<std::optional<MediaItem>> visible_item(sqlite::Connection& conn, int64_t item_id,
                                                      const VaultFilter& vault, std::string_view library_id) {
  // The id is bound before the filters are added, so it stays matched to its own placeholder
  // whatever the filters append. They are given the prefix "a.", the alias of the item's table in
  // the projection.
  QueryBuilder q(push_media_projection() + " WHERE a.id = ?");
  q.bind_int(item_id);
  q.push(" AND a.deleted_hlc IS NULL");
  push_vault_scope_filter(vault, q, "a.");
  push_library_filter(library_id, q, "a.");
  auto stmt = q.prepare(conn);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  // No row is not an error at this level: the caller decides what an item that is absent or
  // filtered out means.
  if (!*row) return std::optional<MediaItem>();
  auto item = decode_media_item_row(*stmt);
  if (!item) return std::unexpected(item.error());
  return std::optional<MediaItem>(std::move(*item));
}

// The statement has to hold exactly one placeholder, for the item id. All rows are read and
// decoded inside with_connection, so the result no longer depends on the connection or the
// statement.
template <class T>
sqlite::Result<std::vector<T>> fetch_for_item(Database& db, const std::string& sql, int64_t item_id,
                                              sqlite::Result<T> (*decode)(const sqlite::Statement&)) {
  return db.with_connection([&](sqlite::Connection& conn) {
    QueryBuilder q(sql);
    q.bind_int(item_id);
    return fetch_all<T>(conn, q, decode);
  });
}

}  // namespace

// Finds the host of a share written as //host/path; a missing source, or one without the two
// leading slashes, has none. For //nas/photos the rest is nas/photos, and the https prefix turns
// it into a URL in which nas stands as the host.
std::optional<std::string> storage_host(const std::optional<std::string>& network_source) {
  if (!network_source || !network_source->starts_with("//")) return std::nullopt;
  const std::string rest = network_source->substr(2);
  std::string url = "https://" + rest;
  // The rest may already carry a scheme. If it is one of those listed, the text is parsed as it
  // stands, since behind an added https prefix the scheme's name would take the host's place. The
  // comparison is exact, so case counts; an unlisted scheme keeps the prefix.
  if (const size_t sep = rest.find("://"); sep != std::string::npos) {
    static constexpr std::string_view kSchemes[] = {"http", "https", "smb", "nfs", "afp", "ftp"};
    const std::string_view scheme = std::string_view(rest).substr(0, sep);
    for (auto s : kSchemes) {
      if (scheme == s) url = rest;
    }
  }
  // Any scheme is accepted here: only the host is read, nothing is fetched.
  return net::url_host(url);
}

SvcResult<MediaDetail> get_media_detail(Database& db, int64_t item_id, const VaultFilter& vault,
                                        std::string_view library_id) {
  // This has to come first. The queries for formats, copies and technical facts know nothing of
  // vault or library, so without this check they would answer the paths of an item that the
  // filters hide.
  auto item = db.with_connection([&](sqlite::Connection& c) { return visible_item(c, item_id, vault, library_id); });
  if (!item) return std::unexpected(FileUtilError::db(item.error()));
  // An unknown, deleted or filtered item gets the same "no such file" error, so the answer does
  // not tell which of these it was.
  if (!*item) {
    return std::unexpected(FileUtilError::io(std::make_error_code(std::errc::no_such_file_or_directory),
                                             "media id " + std::to_string(item_id) + " was not found"));
  }
  auto formats = fetch_for_item<MediaResource>(db, format_sql(), item_id, decode_format);
  if (!formats) return std::unexpected(FileUtilError::db(formats.error()));
  auto copies = fetch_for_item<MediaCopy>(db, copy_sql(), item_id, decode_copy);
  if (!copies) return std::unexpected(FileUtilError::db(copies.error()));
  for (auto& f : *formats) {
    // One other holder is enough to count the file as shared, and a holder in the trash counts
    // too, because shared_with includes it.
    f.removal = disposal_for(f.storage_kind, f.folder_rel_path.has_value(), f.shared_with >= 1);
    for (const auto& c : *copies) {
      // Appending in query order keeps the online copies first within each format.
      if (c.resource_id == f.resource_id) f.copies.push_back(c);
    }
  }
  auto technical = fetch_for_item<TechnicalRow>(db, technical_sql(), item_id, decode_technical);
  if (!technical) return std::unexpected(FileUtilError::db(technical.error()));
  // Pairs each format with its facts by resource id; a format without a row keeps technical empty.
  for (auto& f : *formats) {
    for (auto it = technical->begin(); it != technical->end(); ++it) {
      if (it->resource_id == f.resource_id) {
        f.technical = std::move(it->facts);
        // Erasing invalidates the iterator, so the search has to end right after it. It also keeps
        // the emptied row from being looked at again for later formats.
        technical->erase(it);
        break;
      }
    }
  }
  // Reads the capture time stored on the item itself, apart from the one in the technical facts,
  // which comes from the resource or its content.
  auto override_ms = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::optional<int64_t>> {
    auto stmt = conn.prepare("SELECT captured_at_ms FROM assets WHERE id = ?");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, item_id); !b) return std::unexpected(b.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    // A null column and a row that is no longer there both mean that the item has no capture time
    // of its own.
    return *row ? stmt->column_optional_int(0) : std::nullopt;
  });
  if (!override_ms) return std::unexpected(FileUtilError::db(override_ms.error()));
  // The first star opens the result and the second the optional inside it; both were tested above.
  // Item and formats are moved out, so neither may be used after this.
  return MediaDetail{std::move(**item), std::move(*formats), *override_ms};
}

// Unlike get_media_detail, this takes no vault filter or library id and has no "not found" error:
// an id without files gives an empty list.
SvcResult<std::vector<MediaResourceSummary>> list_media_resources(Database& db, int64_t item_id) {
  std::vector<MediaResourceSummary> out;
  auto rows = list_item_files(db, item_id);
  if (!rows) return std::unexpected(FileUtilError::db(rows.error()));
  for (const auto& r : *rows) out.push_back({r.resource_id, r.file_name, r.role, r.is_primary, r.is_encrypted});
  return out;
}

Json media_detail_to_json(const MediaDetail& d) {
  Json j = Json::object();
  j["item"] = media_item_to_json(d.item);
  Json resources = Json::array();
  for (const auto& r : d.resources) resources.push_back(resource_to_json(r));
  j["resources"] = std::move(resources);
  // Stands beside the item and is null when no capture time is set on it, so a reader can tell a
  // set time from a derived one.
  j["capturedAtOverride"] = opt(d.captured_at_override);
  return j;
}

// Uses the same key names as the full resource object, so code that reads these fields can take
// either.
Json media_resource_summary_to_json(const MediaResourceSummary& s) {
  Json j = Json::object();
  j["resourceId"] = s.resource_id;
  j["fileName"] = s.file_name;
  j["role"] = serialize_resource_role(s.role);
  j["isPrimary"] = s.is_primary;
  j["isEncrypted"] = s.is_encrypted;
  return j;
}

}  // namespace kz::media_lib
