#include "media_lib/media/media_repository.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "media_lib/database.hpp"
#include "media_lib/listing_indexes.hpp"
#include "media_lib/media/asset_files.hpp"
#include "media_lib/media/name_order.hpp"
#include "media_lib/media/page_anchors.hpp"
#include "media_lib/media/row_reader.hpp"
#include "media_lib/sync/revision.hpp"
#include "util-common/text.hpp"
#include "media_lib/support/natural_order.hpp"
#include "media_lib/support/statements.hpp"

namespace kz::media_lib {

using Json = nlohmann::ordered_json;

std::string probe_data_expr(std::string_view key) {
  std::string k(key);
  return "COALESCE(json_extract(r.data, '$." + k + "'), json_extract(c.data, '$." + k + "'))";
}

std::string same_path_expr(std::string_view alias) {
  std::string a(alias);
  return "(lo.blob_key IS NULL AND lo.folder_id IS " + a + ".folder_id AND lo.file_name = " + a + ".file_name)";
}

std::string same_blob_expr(std::string_view alias) {
  std::string a(alias);
  return "(lo.blob_key = " + a + ".blob_key)";
}

std::string file_holders_expr(std::string_view alias, std::string_view select_list, std::string_view extra) {
  const std::string a(alias);
  const std::string from = std::string("FROM locations lo JOIN asset_resources ro ON ro.id = lo.resource_id AND "
                                       "ro.deleted_hlc IS NULL JOIN assets ao ON ao.id = ro.asset_id AND "
                                       "ao.deleted_hlc IS NULL WHERE lo.deleted_hlc IS NULL AND lo.endpoint_id = ") +
                           a + ".endpoint_id";
  const std::string sel = "SELECT " + std::string(select_list) + " ";
  return "(CASE WHEN " + a + ".blob_key IS NULL THEN (" + sel + from + " AND " + same_path_expr(alias) + " " +
         std::string(extra) + ") ELSE (" + sel + from + " AND " + same_blob_expr(alias) + " " + std::string(extra) +
         ") END)";
}

namespace {

std::string tags_expr() {
  const std::string t =
      "(SELECT COALESCE(json_group_array(tn.name), '[]') FROM asset_tags at JOIN tag_names tn ON tn.tag_id = at.tag_id "
      "AND tn.is_canonical = 1 AND tn.deleted_hlc IS NULL WHERE at.asset_id = a.id AND at.deleted_hlc IS NULL)";
  return "CASE WHEN a.visibility = 'hidden' AND l.crypto_scheme IS NOT NULL THEN json_insert(json_insert(" + t +
         ", '$[#]', 'hidden'), '$[#]', 'encrypted') WHEN a.visibility = 'hidden' THEN json_insert(" + t +
         ", '$[#]', 'hidden') WHEN l.crypto_scheme IS NOT NULL THEN json_insert(" + t + ", '$[#]', 'encrypted') ELSE " +
         t + " END";
}

}  // namespace

std::string media_projection_columns() {
  std::string s = "SELECT a.id AS id, COALESCE(r.file_name, l.file_name, '') AS name, a.title AS title, "
                  "a.description AS description, COALESCE(r.file_type, c.file_type) AS file_type, "
                  "COALESCE(r.mime_type, c.mime_type) AS mime_type, COALESCE(l.byte_size, 0) AS size, "
                  "a.imported_at_ms AS created_at, COALESCE(l.last_modified_ms, 0) AS last_modified, a.rating AS rating, "
                  "(a.visibility = 'hidden') AS is_hidden, (l.crypto_scheme IS NOT NULL) AS is_encrypted, "
                  "(a.trashed_at_ms IS NOT NULL) AS is_deleted, a.trashed_at_ms AS deleted_at, ";
  s += probe_data_expr("width") + " AS width, ";
  s += probe_data_expr("height") + " AS height, ";
  s += probe_data_expr("duration_ms") + " / 1000.0 AS duration, ";
  s += "CASE WHEN l.id IS NULL THEN '' ELSE ";
  s += PATH_EXPR;
  s += " END AS path, l.folder_id AS parent_id, COALESCE(r.thumb_rel, c.thumb_rel) AS thumbs, (l.id IS NOT NULL AND ";
  s += FILE_HERE_EXPR;
  s += ") AS file_exists, (l.id IS NOT NULL) AS has_file, r.original_format_code AS original_format_code, "
       "l.plaintext_source_path AS plaintext_source_path, l.crypto_location AS encryption_location, "
       "l.source_handling AS encryption_source_handling, ";
  s += tags_expr() + " AS tags, COALESCE(c.hash, l.ciphertext_hash) AS content_hash, CASE WHEN l.endpoint_id = ";
  s += std::to_string(LOCAL_ENDPOINT_ID);
  s += " THEN NULL ELSE l.endpoint_id END AS volume_id, COALESCE(l.storage_kind, 'reference') AS storage, "
       "(SELECT COUNT(*) FROM asset_resources ar WHERE ar.asset_id = a.id AND ar.deleted_hlc IS NULL) AS "
       "resource_count, (SELECT COUNT(DISTINCT rs.id) FROM asset_resources rs JOIN locations ls ON ls.resource_id = "
       "rs.id AND ls.deleted_hlc IS NULL WHERE rs.asset_id = a.id AND rs.deleted_hlc IS NULL AND ";
  s += file_holders_expr("ls", "COUNT(*)", "AND ro.asset_id <> a.id");
  s += " > 0) AS shared_file_count, CASE WHEN a.detached_from_uuid IS NULL THEN NULL ELSE (  SELECT "
       "COALESCE(NULLIF(trim(h.title), ''), hr.file_name) FROM assets h  LEFT JOIN asset_resources hr ON hr.id = "
       "h.master_resource_id AND hr.asset_id = h.id  WHERE h.uuid = a.detached_from_uuid AND h.deleted_hlc IS NULL "
       "AND h.scope_tag = a.scope_tag    AND (h.visibility = 'visible' OR a.visibility = 'hidden')) END AS "
       "detached_from";
  return s;
}

std::string asset_source_from_sql() {
  const std::string& id = local_installation_id_sql();
  return "FROM assets a CROSS JOIN asset_resources r ON r.id = a.master_resource_id AND r.asset_id = a.id AND "
         "r.deleted_hlc IS NULL LEFT JOIN locations l ON l.id = " +
         visible_location_sql() +
         " LEFT JOIN contents c ON c.id = r.content_id LEFT JOIN folders f ON f.id = l.folder_id LEFT JOIN "
         "endpoint_bindings b ON b.endpoint_id = l.endpoint_id AND b.installation_id = " +
         id + " LEFT JOIN location_observations o ON o.location_id = l.id AND o.installation_id = " + id;
}

std::string push_media_projection() { return media_projection_columns() + " " + asset_source_from_sql(); }

sqlite::Result<MediaItem> decode_media_item_row(const sqlite::Statement& stmt) {
  RowReader r(stmt);
  MediaItem m;
#define KZ_READ(field, getter, name) KZ_READ_COLUMN(r, m, field, getter, name)
  KZ_READ(id, integer, "id")
  KZ_READ(name, text, "name")
  KZ_READ(title, opt_text, "title")
  KZ_READ(description, opt_text, "description")
  KZ_READ(file_type, opt_integer, "file_type")
  {
    auto i = r.index("mime_type");
    if (!i) return std::unexpected(i.error());
    const auto type = stmt.column_type(*i);
    if (type == sqlite::ColumnType::Integer) {
      m.mime_type = stmt.column_int(*i);
    } else if (type != sqlite::ColumnType::Null) {
      return std::unexpected(sqlite::Error{20, 20, "mismatched type in column mime_type"});
    }
  }
  KZ_READ(size, integer, "size")
  KZ_READ(created_at, integer, "created_at")
  KZ_READ(last_modified, integer, "last_modified")
  KZ_READ(rating, integer, "rating")
  KZ_READ(is_hidden, boolean, "is_hidden")
  KZ_READ(is_encrypted, boolean, "is_encrypted")
  KZ_READ(is_deleted, boolean, "is_deleted")
  KZ_READ(deleted_at, opt_integer, "deleted_at")
  KZ_READ(width, opt_integer, "width")
  KZ_READ(height, opt_integer, "height")
  KZ_READ(duration, opt_double, "duration")
  KZ_READ(path, text, "path")
  KZ_READ(parent_id, opt_integer, "parent_id")
  KZ_READ(thumbs, opt_text, "thumbs")
  KZ_READ(file_exists, boolean, "file_exists")
  KZ_READ(has_file, boolean, "has_file")
  KZ_READ(original_format_code, opt_integer, "original_format_code")
  KZ_READ(plaintext_source_path, opt_text, "plaintext_source_path")
  KZ_READ(encryption_location, opt_text, "encryption_location")
  KZ_READ(encryption_source_handling, opt_text, "encryption_source_handling")
  KZ_READ(tags, text, "tags")
  KZ_READ(content_hash, opt_text, "content_hash")
  KZ_READ(volume_id, opt_integer, "volume_id")
  KZ_READ(storage, text, "storage")
  KZ_READ(resource_count, integer, "resource_count")
  KZ_READ(shared_file_count, integer, "shared_file_count")
  KZ_READ(detached_from, opt_text, "detached_from")
  if (r.has("entry_id")) KZ_READ(entry_id, opt_integer, "entry_id")
#undef KZ_READ
  return m;
}

std::vector<std::string> media_item_tag_list(std::string_view text) {
  std::vector<std::string> out;
  const auto trimmed = util::trim(text);
  if (trimmed.empty()) return out;
  Json parsed = Json::parse(trimmed, nullptr, false);
  bool array_of_strings = parsed.is_array();
  if (array_of_strings) {
    for (const auto& e : parsed) array_of_strings = array_of_strings && e.is_string();
  }
  if (array_of_strings) {
    for (const auto& e : parsed) {
      auto t = util::trim(e.get_ref<const std::string&>());
      if (!t.empty()) out.emplace_back(t);
    }
    return out;
  }
  size_t start = 0;
  while (start <= trimmed.size()) {
    size_t comma = trimmed.find(',', start);
    if (comma == std::string_view::npos) comma = trimmed.size();
    auto piece = util::trim(trimmed.substr(start, comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = comma + 1;
  }
  return out;
}

Json media_item_to_json(const MediaItem& m) {
  Json j = Json::object();
  auto opt = [&j](const char* key, const auto& value) {
    if (value) j[key] = *value;
  };
  j["id"] = m.id;
  j["name"] = m.name;
  opt("title", m.title);
  opt("description", m.description);
  opt("type", m.file_type);
  j["mimeType"] = m.mime_type ? Json(*m.mime_type) : Json(nullptr);
  j["size"] = m.size;
  j["createdAt"] = m.created_at;
  j["lastModified"] = m.last_modified;
  j["rating"] = m.rating;
  j["isHidden"] = m.is_hidden;
  j["isEncrypted"] = m.is_encrypted;
  j["isDeleted"] = m.is_deleted;
  opt("deletedAt", m.deleted_at);
  opt("width", m.width);
  opt("height", m.height);
  opt("duration", m.duration);
  j["localPath"] = m.path;
  opt("folderId", m.parent_id);
  opt("thumbs", m.thumbs);
  j["fileExists"] = m.file_exists;
  j["hasFile"] = m.has_file;
  opt("originalFormatCode", m.original_format_code);
  opt("plaintextSourcePath", m.plaintext_source_path);
  opt("encryptionLocation", m.encryption_location);
  opt("encryptionSourceHandling", m.encryption_source_handling);
  j["tags"] = media_item_tag_list(m.tags);
  opt("contentHash", m.content_hash);
  opt("volumeId", m.volume_id);
  j["storage"] = m.storage;
  j["resourceCount"] = m.resource_count;
  j["sharedFileCount"] = m.shared_file_count;
  opt("detachedFrom", m.detached_from);
  opt("entryId", m.entry_id);
  return j;
}

// ---- Repository -------------------------------------------------------------------------

namespace {

sqlite::Result<std::vector<MediaItem>> fetch_items(sqlite::Connection& conn, const QueryBuilder& q) {
  auto stmt = q.prepare(conn);
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<MediaItem> out;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto item = decode_media_item_row(*stmt);
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

std::string order_key(SortField field) {
  switch (field) {
    case SortField::Captured: return "COALESCE(a.captured_at_ms, r.captured_at_ms, c.captured_at_ms)";
    case SortField::Rating: return "a.rating";
    case SortField::Name: return "name COLLATE NATURAL_ORDER";
    case SortField::Size: return "l.byte_size";
    case SortField::Imported:
    case SortField::Manual: return "a.imported_at_ms";
  }
  return "a.imported_at_ms";
}

}  // namespace

void push_media_list_filters(const MediaListFilter& f, QueryBuilder& b) {
  b.push(browse_scope_join(f.scope));
  b.push(" WHERE a.deleted_hlc IS NULL AND ");
  b.push(f.deleted_only ? "a.trashed_at_ms IS NOT NULL" : "a.trashed_at_ms IS NULL");
  if (!f.show_protected_items.value_or(true)) b.push(" AND ").push(public_visible_predicate("a"));
  push_vault_scope_filter(f.vault, b, "a.");
  f.library.push(b, "a.");
  push_id_list(f.scope, b);
  push_criteria_predicates(f.criteria, b);
}

namespace {

bool is_collection(const MediaPageRequest& req) {
  return req.filter.scope.kind == BrowseScope::Kind::Collection && req.filter.scope.collection_id.has_value();
}

bool is_semantic(const MediaPageRequest& req) {
  return req.filter.criteria.semantic_hash_list && !req.filter.criteria.match_nothing;
}

// Whether the filter reads the content row `c`.
bool filter_reads_content(const MediaListFilter& f) {
  const auto& c = f.criteria;
  if (c.match_nothing) return false;
  return c.file_type || c.captured_from || c.captured_to || c.semantic_hash_list;
}

// The order outside a collection is the key descending (manual order falls back to the
// imported order, always descending) or ascending, then the item id descending.
bool descends(const MediaPageRequest& req) {
  return req.sort == SortField::Manual || req.direction == SortDirection::Desc;
}

// Whether the page can start after a given row: an order whose key is an integer column of the
// item, outside a collection and a semantic ranking.
bool seeks_after_a_row(const MediaPageRequest& req) {
  return !is_collection(req) && !is_semantic(req) &&
         (req.sort == SortField::Imported || req.sort == SortField::Manual || req.sort == SortField::Rating);
}

bool few_keyword_candidates(const ResolvedCriteria& c) {
  return !c.match_nothing && c.keyword_candidates >= 0 && c.keyword_candidates <= kKeywordCandidatesFirstMax;
}

std::string order_clause(const MediaPageRequest& req, std::string_view key) {
  const bool manual_fallback = req.sort == SortField::Manual;
  const char* dir = req.direction == SortDirection::Asc ? "ASC" : "DESC";
  std::string order = " ORDER BY " + std::string(key) + " " + (manual_fallback ? "DESC" : dir);
  if (req.sort == SortField::Captured) order += " NULLS LAST";
  return order + ", a.id DESC";
}

// The name of the listed item, as the projection's `name` has it, reading the visible copy
// only for an item whose resource has no file name.
std::string lazy_name_key() {
  return "COALESCE(r.file_name, (SELECT nl.file_name FROM locations nl WHERE nl.id = " + visible_location_sql() +
         "), '') COLLATE NATURAL_ORDER";
}

// The items of a filter as the inner query of a page chooses them: the master resource, the
// content when the filter or `with_content` asks for it, the visible copy when the filter
// or `with_copy` does.
constexpr std::string_view kItemsFromAssets =
    "FROM assets a CROSS JOIN asset_resources r ON r.id = a.master_resource_id AND r.asset_id = a.id AND "
    "r.deleted_hlc IS NULL";

void push_item_source(const MediaListFilter& f, bool with_content, bool with_copy, QueryBuilder& b,
                      std::string_view from = kItemsFromAssets) {
  b.push(from);
  if (with_copy || filter_reads_visible_copy(f)) b.push(" LEFT JOIN locations l ON l.id = ").push(visible_location_sql());
  if (with_content || filter_reads_content(f)) b.push(" LEFT JOIN contents c ON c.id = r.content_id");
  push_media_list_filters(f, b);
}

void push_page_projection(QueryBuilder& b) {
  b.push(push_media_projection());
  b.push(" WHERE a.id IN (SELECT id FROM page)");
}

}  // namespace

QueryBuilder media_page_query(const MediaPageRequest& req) {
  // A collection that is not a live collection of the library has no join (and matches
  // nothing), so its entry columns are not named either.
  const bool collection = is_collection(req);
  const bool semantic = is_semantic(req);
  const char* dir = req.direction == SortDirection::Asc ? "ASC" : "DESC";
  std::string order;
  if (semantic) {
    order = " ORDER BY (SELECT CAST(rk.key AS INTEGER) FROM json_each(?) rk WHERE rk.value = c.hash), a.id DESC";
    if (collection) order += ", ci.id";
  } else if (req.sort == SortField::Manual && collection) {
    order = std::string(" ORDER BY ci.position ") + dir + ", ci.uuid " + dir;
  } else {
    order = order_clause(req, order_key(req.sort));
    if (collection) order += ", ci.id";
  }

  QueryBuilder b;
  // Outside a collection and a semantic ranking, the page's items are chosen first with only
  // what the filter and the order read, and the projection is computed for those rows only:
  // a sort over the whole library then never builds the projection of every item. Same rows,
  // same order.
  if (!collection && !semantic) {
    b.push("WITH page AS MATERIALIZED (SELECT a.id AS id ");
    std::string inner_order = order;
    bool with_copy = false;
    if (req.sort == SortField::Name) {
      inner_order = order_clause(req, lazy_name_key());
    } else if (req.sort == SortField::Size) {
      with_copy = true;
    } else if (few_keyword_candidates(req.filter.criteria)) {
      // The keyword's few candidates are read and sorted: "+" keeps the order's index from
      // driving a walk over every item.
      inner_order = order_clause(req, "+" + order_key(req.sort));
    }
    push_item_source(req.filter, req.sort == SortField::Captured, with_copy, b);
    if (req.after && seeks_after_a_row(req)) {
      const std::string key = req.sort == SortField::Rating ? "a.rating" : "a.imported_at_ms";
      const auto [value, id] = *req.after;
      // The order is the key, then the id descending.
      if (descends(req)) {
        b.push(" AND (" + key + ", a.id) < (?, ?)").bind_int(value).bind_int(id);
      } else {
        b.push(" AND (" + key + " > ? OR (" + key + " = ? AND a.id < ?))").bind_int(value).bind_int(value).bind_int(id);
      }
    }
    b.push(inner_order).push(" LIMIT ?, ?").bind_int(req.offset.value_or(0)).bind_int(req.limit.value_or(10));
    b.push(") ");
    push_page_projection(b);
    b.push(order);
    return b;
  }
  if (collection) {
    b.push(media_projection_columns()).push(", ci.id AS entry_id ").push(asset_source_from_sql());
  } else {
    b.push(push_media_projection());
  }
  push_media_list_filters(req.filter, b);
  b.push(order);
  if (semantic) b.bind_text(*req.filter.criteria.semantic_hash_list);
  b.push(" LIMIT ?, ?").bind_int(req.offset.value_or(0)).bind_int(req.limit.value_or(10));
  return b;
}

namespace {

// The natural-order key of the resource's own name (NULL: no name, or one the key cannot place).
const std::string& resource_name_key() {
  static const std::string key = natural_order_key_sql("r.file_name");
  return key;
}

}  // namespace

QueryBuilder name_order_bound_query(const MediaListFilter& f, SortDirection direction, int64_t rows, int64_t window) {
  const char* dir = direction == SortDirection::Asc ? " ASC" : " DESC";
  // The window is read from the key index alone; the filter then keeps its items.
  QueryBuilder b("SELECT w.k FROM (SELECT " + resource_name_key() + " AS k, r.id AS id FROM asset_resources r WHERE "
                 "r.deleted_hlc IS NULL AND " + resource_name_key() + " IS NOT NULL ORDER BY " + resource_name_key() +
                 dir + " LIMIT ?) w ");
  b.bind_int(window);
  push_item_source(f, false, false, b,
                   "CROSS JOIN asset_resources r ON r.id = w.id CROSS JOIN assets a ON a.id = r.asset_id AND "
                   "a.master_resource_id = r.id");
  b.push(" ORDER BY w.k").push(dir).push(" LIMIT 1 OFFSET ?").bind_int(rows - 1);
  return b;
}

QueryBuilder name_order_page_query(const MediaPageRequest& req, std::string_view bound) {
  const bool asc = req.direction == SortDirection::Asc;
  QueryBuilder b("WITH page AS MATERIALIZED (SELECT a.id AS id FROM (SELECT r.id AS id FROM asset_resources r WHERE "
                 "r.deleted_hlc IS NULL AND " + resource_name_key() + (asc ? " <= ?" : " >= ?") +
                 " UNION ALL SELECT r.id FROM asset_resources r WHERE r.deleted_hlc IS NULL AND " +
                 resource_name_key() + " IS NULL) w ");
  b.bind_text(std::string(bound));
  push_item_source(req.filter, false, false, b,
                   "CROSS JOIN asset_resources r ON r.id = w.id CROSS JOIN assets a ON a.id = r.asset_id AND "
                   "a.master_resource_id = r.id");
  b.push(order_clause(req, lazy_name_key()));
  b.push(" LIMIT ?, ?").bind_int(req.offset.value_or(0)).bind_int(req.limit.value_or(10));
  b.push(") ");
  push_page_projection(b);
  b.push(order_clause(req, order_key(req.sort)));
  return b;
}

QueryBuilder size_order_part_query(const MediaListFilter& f, SortDirection direction, bool with_copy, int64_t offset,
                                   int64_t limit, bool from_without_copy_table) {
  QueryBuilder b("SELECT a.id ");
  if (with_copy) {
    // Walks the live copies by size and keeps those that are the visible copy of a listed
    // item: a first page reads a few hundred index entries, not the library.
    // CROSS JOIN keeps the copies as the outer loop, so the size index gives the order and the
    // walk stops at the end of the page.
    b.push("FROM locations l CROSS JOIN asset_resources r ON r.id = l.resource_id AND r.deleted_hlc IS NULL CROSS JOIN "
           "assets a ON a.id = r.asset_id AND a.master_resource_id = r.id");
    if (filter_reads_content(f)) b.push(" LEFT JOIN contents c ON c.id = r.content_id");
    push_media_list_filters(f, b);
    b.push(" AND l.deleted_hlc IS NULL AND l.id = ").push(visible_location_sql());
    b.push(direction == SortDirection::Asc ? " ORDER BY l.byte_size ASC, a.id DESC" : " ORDER BY l.byte_size DESC, a.id DESC");
  } else {
    // The items without a copy are read from the table of resources without a live copy when
    // the caller knows it covers them; otherwise every item is looked at.
    b.push(from_without_copy_table
               ? "FROM listing_resources_without_copy u CROSS JOIN asset_resources r ON r.id = u.resource_id AND "
                 "r.deleted_hlc IS NULL CROSS JOIN assets a ON a.id = r.asset_id AND a.master_resource_id = r.id "
                 "LEFT JOIN locations l ON l.id = "
               : "FROM assets a CROSS JOIN asset_resources r ON r.id = a.master_resource_id AND r.asset_id = a.id AND "
                 "r.deleted_hlc IS NULL LEFT JOIN locations l ON l.id = ")
        .push(visible_location_sql());
    if (filter_reads_content(f)) b.push(" LEFT JOIN contents c ON c.id = r.content_id");
    push_media_list_filters(f, b);
    b.push(" AND l.id IS NULL ORDER BY a.id DESC");
  }
  b.push(" LIMIT ?, ?").bind_int(offset).bind_int(limit);
  return b;
}

namespace {

sqlite::Result<std::vector<int64_t>> fetch_ids(sqlite::Connection& conn, const QueryBuilder& q) {
  auto stmt = q.prepare(conn);
  if (!stmt) return std::unexpected(stmt.error());
  return sql::first_column_ints(*stmt);
}

}  // namespace

QueryBuilder copies_on_unknown_endpoints_query() {
  // The endpoints the live copies name, one index step each (through the two indexes that hold
  // every live copy by endpoint), checked against the endpoints there are.
  auto walk = [](std::string_view name, std::string_view blob) {
    const std::string where = "FROM locations WHERE deleted_hlc IS NULL AND blob_key " + std::string(blob);
    return std::string(name) + "(id) AS (SELECT (SELECT MIN(endpoint_id) " + where + ") UNION ALL SELECT (SELECT " +
           "MIN(endpoint_id) " + where + " AND endpoint_id > " + std::string(name) + ".id) FROM " + std::string(name) +
           " WHERE " + std::string(name) + ".id IS NOT NULL)";
  };
  return QueryBuilder("WITH RECURSIVE " + walk("by_file", "IS NULL") + ", " + walk("by_blob", "IS NOT NULL") +
                      " SELECT EXISTS (SELECT 1 FROM (SELECT id FROM by_file UNION ALL SELECT id FROM by_blob) e WHERE "
                      "e.id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM storage_endpoints s WHERE s.id = e.id))");
}

namespace {

// Whether the items without a visible copy are exactly those whose resource has no live copy,
// which the table of resources without a copy holds: true unless the table (or one of its
// triggers) is missing or a live copy names an endpoint that is not there (a copy whose
// endpoint is unknown is never visible, and it can also hide the item's other copies).
sqlite::Result<bool> without_copy_table_covers(sqlite::Connection& conn) {
  auto present = has_listing_table(conn, kWithoutCopyTable);
  if (!present || !*present) return present;
  auto stmt = copies_on_unknown_endpoints_query().prepare(conn);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  return *row && stmt->column_int(0) == 0;
}

// A page in the order of the visible copy's size. The items with a copy come in the order of
// the size index; those without one (a NULL key) come before them ascending and after them
// descending, newest first; the second part is read only when the page reaches it.
sqlite::Result<std::vector<MediaItem>> size_ordered_page(sqlite::Connection& conn, const MediaPageRequest& req) {
  const int64_t offset = std::max<int64_t>(req.offset.value_or(0), 0);
  const int64_t limit = req.limit.value_or(10);
  const bool located_first = req.direction == SortDirection::Desc;
  auto covers = without_copy_table_covers(conn);
  if (!covers) return std::unexpected(covers.error());
  auto part = [&](bool with_copy, int64_t from, int64_t rows) {
    return size_order_part_query(req.filter, req.direction, with_copy, from, rows, !with_copy && *covers);
  };
  std::vector<int64_t> ids;
  {
    auto first = fetch_ids(conn, part(located_first, offset, limit));
    if (!first) return std::unexpected(first.error());
    ids = std::move(*first);
  }
  if (limit < 0 || static_cast<int64_t>(ids.size()) < limit) {
    int64_t second_offset = 0;
    if (ids.empty() && offset > 0) {
      // The page starts past the first part: skip what it holds.
      QueryBuilder count("SELECT COUNT(*) FROM (");
      QueryBuilder all = part(located_first, 0, -1);
      count.push(all.sql()).push(")");
      for (const auto& v : all.values()) count.bind(v);
      auto stmt = count.prepare(conn);
      if (!stmt) return std::unexpected(stmt.error());
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      second_offset = offset - (*row ? stmt->column_int(0) : 0);
    }
    if (second_offset >= 0) {
      const int64_t rest = limit < 0 ? -1 : limit - static_cast<int64_t>(ids.size());
      auto second =
          fetch_ids(conn, part(!located_first, second_offset, rest));
      if (!second) return std::unexpected(second.error());
      ids.insert(ids.end(), second->begin(), second->end());
    }
  }
  if (ids.empty()) return std::vector<MediaItem>{};
  QueryBuilder q("WITH page(id) AS (VALUES ");
  for (size_t i = 0; i < ids.size(); ++i) q.push(i ? ", (?)" : "(?)").bind_int(ids[i]);
  q.push(") ");
  push_page_projection(q);
  q.push(order_clause(req, order_key(req.sort)));
  return fetch_items(conn, q);
}

// A page in name order. The names of the page are among those whose natural-order key is at
// most (descending: at least) the key of the page's last row in key order, plus the names the
// key cannot place: that bound is read from the key index (a window of it, filtered), and only
// those candidates are sorted by the natural order. A page deep in the list, a filter that keeps
// few of the window's items or a file without the key index sorts every item instead.
sqlite::Result<std::vector<MediaItem>> name_ordered_page(sqlite::Connection& conn, const MediaPageRequest& req) {
  const int64_t offset = std::max<int64_t>(req.offset.value_or(0), 0);
  const int64_t limit = req.limit.value_or(10);
  const int64_t rows = offset + limit;
  std::optional<std::string> bound;
  if (limit > 0 && rows <= kNameOrderWindowMax / kNameOrderWindowFactor) {
    auto indexed = has_index(conn, kNameKeyIndex);
    if (!indexed) return std::unexpected(indexed.error());
    if (*indexed) {
      const int64_t window = std::max(rows * kNameOrderWindowFactor, kNameOrderWindowMin);
      auto stmt = name_order_bound_query(req.filter, req.direction, rows, window).prepare(conn);
      if (!stmt) return std::unexpected(stmt.error());
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (*row) bound = stmt->column_string(0);
    }
  }
  if (!bound) return fetch_items(conn, media_page_query(req));
  return fetch_items(conn, name_order_page_query(req, *bound));
}

}  // namespace

namespace {

std::string value_text(const QueryBuilder::Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "null";
        } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
          return "x" + std::string(x.begin(), x.end());
        } else if constexpr (std::is_same_v<T, std::string>) {
          return "t" + x;
        } else {
          return "n" + std::to_string(x);
        }
      },
      v);
}

// The list a page belongs to: the database file, the statement without its paging and the
// values bound to it.
std::string anchored_list_key(sqlite::Connection& conn, const MediaPageRequest& req) {
  MediaPageRequest whole = req;
  whole.offset = 0;
  whole.limit = 0;
  whole.after.reset();
  const QueryBuilder q = media_page_query(whole);
  const char* file = sqlite3_db_filename(conn.handle(), "main");
  std::string key = std::string(file ? file : "") + "\n" + q.sql();
  for (const auto& v : q.values()) {
    const std::string t = value_text(v);
    key += "\n" + std::to_string(t.size()) + ":" + t;
  }
  return key;
}

// A page of an order that can start after a given row, read on one snapshot: from the
// nearest earlier page's last row when one of this list and this generation of the catalogue
// is known (a list the UI scrolls), else from the start; its last row is remembered.
sqlite::Result<std::vector<MediaItem>> anchored_page(sqlite::Connection& conn, const MediaPageRequest& req) {
  const int64_t offset = std::max<int64_t>(req.offset.value_or(0), 0);
  const std::string key = anchored_list_key(conn, req);
  if (auto r = conn.exec("SAVEPOINT page_anchor"); !r) return std::unexpected(r.error());
  auto page = [&]() -> sqlite::Result<std::vector<MediaItem>> {
    // Takes the snapshot the generation is read from.
    if (auto r = conn.query_int("SELECT COUNT(*) FROM (SELECT 1 FROM assets LIMIT 1)"); !r) {
      return std::unexpected(r.error());
    }
    auto generation = observe_catalogue_generation(conn);
    if (!generation) return std::unexpected(generation.error());
    MediaPageRequest from = req;
    from.offset = static_cast<int32_t>(offset);
    if (offset > 0) {
      if (auto anchor = nearest_page_anchor(key, offset - 1, *generation)) {
        from.after = std::pair{anchor->sort_value, anchor->id};
        from.offset = static_cast<int32_t>(offset - anchor->position - 1);
      }
    }
    auto items = fetch_items(conn, media_page_query(from));
    if (!items || items->empty()) return items;
    // The last row's key as stored: an anchor only for an integer.
    auto stmt = conn.prepare(req.sort == SortField::Rating
                                 ? "SELECT a.rating FROM assets a WHERE a.id = ? AND typeof(a.rating) = 'integer'"
                                 : "SELECT a.imported_at_ms FROM assets a WHERE a.id = ? AND typeof(a.imported_at_ms) = "
                                   "'integer'");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, items->back().id); !b) return std::unexpected(b.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (*row) {
      remember_page_anchor(
          key, {offset + static_cast<int64_t>(items->size()) - 1, stmt->column_int(0), items->back().id}, *generation);
    }
    return items;
  }();
  if (auto r = conn.exec("RELEASE page_anchor"); !r && page) return std::unexpected(r.error());
  return page;
}

}  // namespace

sqlite::Result<std::vector<MediaItem>> push_media_order_and_page(Database& db, const MediaPageRequest& req) {
  if (seeks_after_a_row(req) && !req.after && req.limit.value_or(10) > 0) {
    return db.with_connection([&](sqlite::Connection& conn) { return anchored_page(conn, req); });
  }
  if (req.sort == SortField::Size && !is_collection(req) && !is_semantic(req)) {
    return db.with_connection([&](sqlite::Connection& conn) { return size_ordered_page(conn, req); });
  }
  if (req.sort == SortField::Name && !is_collection(req) && !is_semantic(req)) {
    return db.with_connection([&](sqlite::Connection& conn) { return name_ordered_page(conn, req); });
  }
  const QueryBuilder q = media_page_query(req);
  return db.with_connection([&](sqlite::Connection& conn) { return fetch_items(conn, q); });
}

bool filter_reads_visible_copy(const MediaListFilter& f) {
  if (f.scope.kind == BrowseScope::Kind::FolderSubtree) return true;
  const auto& c = f.criteria;
  if (c.match_nothing) return false;
  auto reads_copy = [](MediaState s) { return s == MediaState::Encrypted || s == MediaState::Offline; };
  return std::any_of(c.include_states.begin(), c.include_states.end(), reads_copy) ||
         std::any_of(c.exclude_states.begin(), c.exclude_states.end(), reads_copy);
}

void push_indexed_scope_filters(const VaultFilter& vault, bool hide_protected, QueryBuilder& b,
                                std::string_view alias) {
  const std::string scope_tag = indexed_scope_tag_sql(alias);
  if (hide_protected) {
    b.push(" AND ").push(indexed_visibility_sql(alias)).push(" IS NULL AND ").push(scope_tag).push(" IS NULL");
  }
  switch (vault.kind) {
    case VaultFilter::Kind::Unrestricted: break;
    case VaultFilter::Kind::PublicOnly: b.push(" AND ").push(scope_tag).push(" IS NULL"); break;
    case VaultFilter::Kind::PublicAndVault:
      b.push(" AND (").push(scope_tag).push(" IS NULL OR ").push(scope_tag).push(" = ?)");
      b.bind_blob(std::vector<uint8_t>(vault.tag.begin(), vault.tag.end()));
      break;
  }
}

namespace {

// push_media_list_filters with the item's scope and visibility written as the item listing
// index keeps them (`indexed_scope_tag_sql`), so counts and the histogram need no item row.
// The same items: both columns are NOT NULL.
void push_counted_item_filters(const MediaListFilter& f, QueryBuilder& b) {
  b.push(browse_scope_join(f.scope));
  b.push(" WHERE a.deleted_hlc IS NULL AND ");
  b.push(f.deleted_only ? "a.trashed_at_ms IS NOT NULL" : "a.trashed_at_ms IS NULL");
  push_indexed_scope_filters(f.vault, !f.show_protected_items.value_or(true), b);
  f.library.push(b, "a.");
  push_id_list(f.scope, b);
  push_counted_criteria_predicates(f.criteria, b);
}

// Whether the filter only reads the item's own columns: no criterion, trashed items, browse
// scope or file type.
bool filter_reads_only_items(const MediaListFilter& f, std::optional<int32_t> file_type) {
  if (f.deleted_only || file_type || f.scope.kind != BrowseScope::Kind::Everything) return false;
  QueryBuilder criteria("");
  push_criteria_predicates(f.criteria, criteria);
  return criteria.sql().empty() && criteria.values().empty();
}

// The live master resource of the item, through the resources' listing index (`+r.id` keeps the
// planner off the table's rows, which the lookup by id would read).
constexpr std::string_view kCountedItemsFrom =
    "FROM assets a JOIN asset_resources r ON +r.id = a.master_resource_id AND r.asset_id = a.id AND "
    "r.deleted_hlc IS NULL";
constexpr std::string_view kIndexedCountedItemsFrom =
    "FROM assets a INDEXED BY listing_assets_live_master JOIN asset_resources r ON +r.id = a.master_resource_id AND "
    "r.asset_id = a.id AND r.deleted_hlc IS NULL";

// Whether a count reads the master resource's content beyond its file type (which
// `kCountedFileTypeSql` reads without the join).
bool counted_filter_reads_content(const MediaListFilter& f) {
  const auto& c = f.criteria;
  if (c.match_nothing) return false;
  return c.captured_from || c.captured_to || c.semantic_hash_list;
}

}  // namespace

namespace {

// The groups of the item sums the filter keeps: the sums hold the item's library, scope tag and
// visibility under the names the item predicates read.
void push_item_sums_filters(const MediaListFilter& f, QueryBuilder& b) {
  b.push(" FROM listing_item_hours a WHERE a.n > 0");
  if (!f.show_protected_items.value_or(true)) b.push(" AND ").push(public_visible_predicate("a"));
  push_vault_scope_filter(f.vault, b, "a.");
  f.library.push(b, "a.");
}

}  // namespace

QueryBuilder count_media_statement(const MediaListFilter& filter, std::optional<int32_t> file_type,
                                   bool from_item_sums, bool from_item_index, bool from_counted_items) {
  if (from_item_sums && filter_reads_only_items(filter, file_type)) {
    QueryBuilder b("SELECT COALESCE(SUM(a.n), 0)");
    push_item_sums_filters(filter, b);
    return b;
  }
  if (from_counted_items && !filter.deleted_only && filter.scope.kind == BrowseScope::Kind::Everything &&
      counted_items_answer(filter.criteria)) {
    // One narrow row per counted item, reached from the keyword's resources when there is one.
    QueryBuilder b("SELECT COUNT(*) FROM listing_counted_items x WHERE 1");
    push_counted_items_criteria(filter.criteria, b);
    push_indexed_scope_filters(filter.vault, !filter.show_protected_items.value_or(true), b, "x");
    if (filter.library.library_id == kCountedItemsDefaultLibrary) b.push(" AND x.library_id IS NULL");
    else b.push(" AND x.library_id = ?").bind_text(filter.library.library_id);
    if (file_type) b.push(" AND ").push(kCountedItemsFileTypeSql).push(" = ?").bind_int(*file_type);
    return b;
  }
  if (filter_reads_only_items(filter, file_type)) {
    // The items of the filter and the live resources, both in (item, resource) order, merged:
    // two index walks instead of a lookup per item. An item counts when its master resource is
    // a live resource of its own, as in the join below.
    QueryBuilder b("SELECT COUNT(*) FROM (SELECT a.id, a.master_resource_id FROM assets a");
    push_counted_item_filters(filter, b);
    b.push(" INTERSECT SELECT r.asset_id, r.id FROM asset_resources r WHERE r.deleted_hlc IS NULL ORDER BY 1, 2");
    // The limit keeps the order (so the merge), which SQLite may otherwise drop in a subquery.
    b.push(" LIMIT -1)");
    return b;
  }
  QueryBuilder b("SELECT COUNT(*) ");
  // Left to itself the planner may walk a narrower index of the items that holds neither their
  // scope nor their master resource, and so read every item's row.
  b.push(from_item_index && !filter.deleted_only ? kIndexedCountedItemsFrom : kCountedItemsFrom);
  if (filter_reads_visible_copy(filter)) b.push(" LEFT JOIN locations l ON l.id = ").push(visible_location_sql());
  // The file type reads the content only for a resource without a type of its own.
  if (counted_filter_reads_content(filter)) b.push(" LEFT JOIN contents c ON c.id = r.content_id");
  push_counted_item_filters(filter, b);
  if (file_type) b.push(" AND ").push(kCountedFileTypeSql).push(" = ?").bind_int(*file_type);
  return b;
}

QueryBuilder capture_histogram_statement(const MediaListFilter& filter, bool from_item_sums) {
  if (from_item_sums && filter_reads_only_items(filter, std::nullopt)) {
    // Undated first, as NULL sorts first.
    QueryBuilder b("SELECT CASE WHEN a.dated THEN a.hour END AS hour, SUM(a.n) AS n");
    push_item_sums_filters(filter, b);
    b.push(" GROUP BY a.dated, a.hour ORDER BY a.dated, a.hour");
    return b;
  }
  QueryBuilder b(
      "SELECT COALESCE(a.captured_at_ms, r.captured_at_ms, c.captured_at_ms) / 3600000 AS hour, COUNT(*) AS n ");
  b.push(kCountedItemsFrom);
  if (filter_reads_visible_copy(filter)) b.push(" LEFT JOIN locations l ON l.id = ").push(visible_location_sql());
  // The range (one id) lets the planner read the capture time from the contents' listing index;
  // an equality would always take the row by its id.
  if (filter_reads_content(filter)) b.push(" LEFT JOIN contents c ON c.id = r.content_id");
  else b.push(" LEFT JOIN contents c ON c.id BETWEEN r.content_id AND r.content_id");
  push_counted_item_filters(filter, b);
  b.push(" GROUP BY hour ORDER BY hour");
  return b;
}

sqlite::Result<bool> item_sums_usable(sqlite::Connection& conn) { return has_listing_table(conn, kItemHoursTable); }

sqlite::Result<int64_t> count_media_query(Database& db, const MediaListFilter& filter,
                                          std::optional<int32_t> file_type) {
  return db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<int64_t> {
    auto sums = item_sums_usable(conn);
    if (!sums) return std::unexpected(sums.error());
    auto index = has_index(conn, kLiveItemsIndex);
    if (!index) return std::unexpected(index.error());
    // A count the item sums answer needs no look for the counted items table.
    sqlite::Result<bool> counted = false;
    if (!*sums || !filter_reads_only_items(filter, file_type)) counted = has_listing_table(conn, kCountedItemsTable);
    if (!counted) return std::unexpected(counted.error());
    auto stmt = count_media_statement(filter, file_type, *sums, *index, *counted).prepare(conn);
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    return *row ? stmt->column_int(0) : 0;
  });
}

sqlite::Result<MediaItem> get_media_item(sqlite::Connection& conn, int64_t item_id) {
  QueryBuilder q(push_media_projection() + " WHERE a.id = ? AND a.deleted_hlc IS NULL");
  q.bind_int(item_id);
  auto stmt = q.prepare(conn);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(row_not_found());
  return decode_media_item_row(*stmt);
}

sqlite::Result<MediaItem> get_media_item(Database& db, int64_t item_id) {
  return db.with_connection([&](sqlite::Connection& conn) { return get_media_item(conn, item_id); });
}

namespace {

QueryBuilder with_id_list(std::string head, std::span<const int64_t> ids) {
  QueryBuilder q(std::move(head));
  q.push("(").push_ids(ids).push(")");
  return q;
}

}  // namespace

sqlite::Result<std::vector<MediaItem>> get_media_items(Database& db, std::span<const int64_t> ids) {
  std::vector<MediaItem> out;
  if (ids.empty()) return out;
  const std::string head = push_media_projection() + " WHERE a.deleted_hlc IS NULL AND a.id IN ";
  for (size_t at = 0; at < ids.size(); at += kIdChunk) {
    auto chunk = ids.subspan(at, std::min(kIdChunk, ids.size() - at));
    const QueryBuilder q = with_id_list(head, chunk);
    auto rows = db.with_connection([&](sqlite::Connection& conn) { return fetch_items(conn, q); });
    if (!rows) return std::unexpected(rows.error());
    for (auto& m : *rows) out.push_back(std::move(m));
  }
  return out;
}

sqlite::Result<std::vector<MediaItem>> get_media_items(sqlite::Connection& conn, std::span<const int64_t> ids) {
  std::vector<MediaItem> out;
  out.reserve(ids.size());
  const std::string head = push_media_projection() + " WHERE a.deleted_hlc IS NULL AND a.id IN ";
  for (size_t at = 0; at < ids.size(); at += kIdChunk) {
    auto chunk = ids.subspan(at, std::min(kIdChunk, ids.size() - at));
    auto rows = fetch_items(conn, with_id_list(head, chunk));
    if (!rows) return std::unexpected(rows.error());
    for (auto& m : *rows) out.push_back(std::move(m));
  }
  return out;
}

sqlite::Result<std::vector<MediaItem>> list_media_in_folders(Database& db, std::span<const int64_t> folder_ids,
                                                             const std::optional<std::string>& library_id) {
  std::vector<MediaItem> out;
  if (folder_ids.empty()) return out;
  for (size_t at = 0; at < folder_ids.size(); at += kIdChunk) {
    auto chunk = folder_ids.subspan(at, std::min(kIdChunk, folder_ids.size() - at));
    QueryBuilder q(push_media_projection() + " WHERE a.deleted_hlc IS NULL");
    if (library_id) push_library_filter(*library_id, q, "a.");
    q.push(" AND l.folder_id IN (");
    q.push_ids(chunk);
    q.push(")");
    auto rows = db.with_connection([&](sqlite::Connection& conn) { return fetch_items(conn, q); });
    if (!rows) return std::unexpected(rows.error());
    for (auto& m : *rows) out.push_back(std::move(m));
  }
  return out;
}

sqlite::Result<SingleCopySummary> query_single_copy_summary(Database& db, const VaultFilter& vault,
                                                            std::string_view library_id) {
  return db.with_connection(
      [&](sqlite::Connection& conn) { return query_single_copy_summary(conn, vault, library_id); });
}

namespace {

// The columns a copy's identity is read from: endpoint, blob key, folder, file name, size.
constexpr std::string_view kCopyKeyColumns = "endpoint_id, blob_key, folder_id, file_name, COALESCE(byte_size, 0)";

// A copy's (endpoint, file key, bytes) as one text, compared as SQL's DISTINCT compares the
// three (NULLs equal to each other), from the kCopyKeyColumns starting at `col`. The file key
// is the blob key, else "<folder id>/<file name>" (NULL when either is).
void copy_key(const sqlite::Statement& stmt, int col, std::string& key) {
  const std::optional<int64_t> endpoint = stmt.column_optional_int(col);
  const int64_t bytes = stmt.column_int(col + 4);
  key.clear();
  key.push_back(endpoint ? 'e' : 'n');
  key.append(reinterpret_cast<const char*>(&bytes), sizeof bytes);
  const int64_t ep = endpoint.value_or(0);
  key.append(reinterpret_cast<const char*>(&ep), sizeof ep);
  if (!stmt.is_null(col + 1)) {
    key.push_back('k');
    key += stmt.column_text(col + 1);
  } else if (!stmt.is_null(col + 2) && !stmt.is_null(col + 3)) {
    key.push_back('k');
    if (stmt.column_type(col + 2) == sqlite::ColumnType::Integer) {
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, stmt.column_int(col + 2)).ptr;
      key.append(digits, end);
    } else {
      key += stmt.column_text(col + 2);  // the database's own text of the value, as `||` takes it
    }
    key.push_back('/');
    key += stmt.column_text(col + 3);
  }
}

// A live resource of an item in scope: its id and the position of its item.
struct CensusResource {
  int64_t id;
  size_t item;
};

// A single copy as the distinct count keeps it: the hash of its key and its row, read again
// only when another copy has the same hash.
struct SingleCopy {
  size_t hash;
  int64_t location;
};

// The bytes the single copies count twice: of each set of copies with equal keys, all but one.
// Only copies whose hashes meet are read again.
sqlite::Result<int64_t> repeated_copy_bytes(sqlite::Connection& conn, std::vector<SingleCopy>& copies) {
  std::sort(copies.begin(), copies.end(),
            [](const SingleCopy& x, const SingleCopy& y) { return x.hash < y.hash; });
  std::optional<sqlite::Statement> read;
  std::vector<std::pair<std::string, int64_t>> keys;  // (key, bytes) of one run of equal hashes
  int64_t repeated = 0;
  for (size_t at = 0; at < copies.size();) {
    size_t end = at + 1;
    while (end < copies.size() && copies[end].hash == copies[at].hash) ++end;
    if (end - at > 1) {
      if (!read) {
        auto prepared = conn.prepare("SELECT " + std::string(kCopyKeyColumns) + " FROM locations WHERE id = ?");
        if (!prepared) return std::unexpected(prepared.error());
        read = std::move(*prepared);
      }
      keys.clear();
      for (size_t i = at; i < end; ++i) {
        read->reset();
        if (auto b = read->bind(1, copies[i].location); !b) return std::unexpected(b.error());
        auto row = read->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) continue;
        std::string key;
        copy_key(*read, 0, key);
        keys.emplace_back(std::move(key), read->column_int(4));
      }
      std::sort(keys.begin(), keys.end());
      for (size_t i = 1; i < keys.size(); ++i) {
        if (keys[i].first == keys[i - 1].first) repeated += keys[i].second;
      }
    }
    at = end;
  }
  return repeated;
}

}  // namespace

sqlite::Result<CopyCensus> CopyCensus::items_in_scope(sqlite::Connection& conn, const VaultFilter& vault,
                                                      std::string_view library_id) {
  auto items_index = indexed_by(conn, kLiveItemsIndex);
  if (!items_index) return std::unexpected(items_index.error());
  QueryBuilder sql("SELECT a.id, a.master_resource_id FROM assets a ");
  sql.push(*items_index).push("WHERE a.deleted_hlc IS NULL AND a.trashed_at_ms IS NULL");
  push_indexed_scope_filters(vault, false, sql);
  push_library_filter(library_id, sql, "a.");
  sql.push(" ORDER BY a.id");
  auto stmt = sql.prepare(conn);
  if (!stmt) return std::unexpected(stmt.error());
  CopyCensus census;
  if (auto r = sql::for_each_row(*stmt, [&] {
        census.items_->push_back({stmt->column_int(0), stmt->column_optional_int(1).value_or(kNoResource)});
      });
      !r) {
    return std::unexpected(r.error());
  }
  return census;
}

KeptStorage<CopyCensus::Item>& CopyCensus::kept_items() {
  static KeptStorage<Item> kept;
  return kept;
}

std::optional<size_t> CopyCensus::find_item(int64_t id) const {
  const auto& items = *items_;
  const auto it = std::lower_bound(items.begin(), items.end(), id, [](const Item& i, int64_t v) { return i.id < v; });
  if (it == items.end() || it->id != id) return std::nullopt;
  return static_cast<size_t>(it - items.begin());
}

bool CopyCensus::is_master_in_scope(int64_t item, int64_t resource) const {
  const auto at = find_item(item);
  return at && (*items_)[*at].master_resource_id == resource;
}

// Two straight passes, each over one covering listing index in its key order, joined here
// instead of a lookup per resource: the live resources (by item; those of the items in scope
// kept, then sorted by resource id) and the live copies (by resource). A resource that shows
// one copy has a single copy.
sqlite::Result<void> CopyCensus::count_copies(sqlite::Connection& conn, std::span<WatchedResource> watched) {
  auto resources_index = indexed_by(conn, kLiveResourcesIndex);
  if (!resources_index) return std::unexpected(resources_index.error());
  auto copies_index = indexed_by(conn, kLiveCopiesIndex);
  if (!copies_index) return std::unexpected(copies_index.error());
  auto endpoints_stmt = conn.prepare("SELECT id FROM storage_endpoints ORDER BY id");
  if (!endpoints_stmt) return std::unexpected(endpoints_stmt.error());
  auto endpoints = sql::first_column_ints(*endpoints_stmt);
  if (!endpoints) return std::unexpected(endpoints.error());

  const auto& items = *items_;
  // The live resources of the items in scope as (resource id, position of the item), by id.
  static KeptStorage<CensusResource> kept_resources;
  ReusedVector<CensusResource> reused_resources(kept_resources);
  auto& resources = *reused_resources;
  resources.reserve(items.size());
  auto resources_stmt = conn.prepare("SELECT asset_id, id FROM asset_resources " + *resources_index +
                                     "WHERE deleted_hlc IS NULL ORDER BY asset_id");
  if (!resources_stmt) return std::unexpected(resources_stmt.error());
  size_t at = 0;
  auto walked = sql::for_each_row(*resources_stmt, [&] {
    const int64_t asset = resources_stmt->column_int(0);
    while (at < items.size() && items[at].id < asset) ++at;
    if (at < items.size() && items[at].id == asset) resources.push_back({resources_stmt->column_int(1), at});
  });
  if (!walked) return std::unexpected(walked.error());
  const auto by_id = [](const CensusResource& x, const CensusResource& y) { return x.id < y.id; };
  if (!std::is_sorted(resources.begin(), resources.end(), by_id)) {
    std::sort(resources.begin(), resources.end(), by_id);
  }

  auto copies_stmt = conn.prepare("SELECT resource_id, id, " + std::string(kCopyKeyColumns) + " FROM locations " +
                                  *copies_index + "WHERE deleted_hlc IS NULL ORDER BY resource_id");
  if (!copies_stmt) return std::unexpected(copies_stmt.error());
  static KeptStorage<SingleCopy> kept_singles;
  ReusedVector<SingleCopy> reused_singles(kept_singles);
  auto& singles = *reused_singles;
  singles.reserve(resources.size());  // at most one per resource
  std::vector<bool> counted(items.size(), false);
  // The copies of the current resource so far.
  struct Current {
    std::optional<int64_t> resource;
    const CensusResource* in_scope = nullptr;
    WatchedResource* watched = nullptr;
    uint8_t copies = 0;
    int64_t location = 0;
    int64_t bytes = 0;
    bool same_size = true;
    bool known_endpoints = true;
  } cur;
  std::string key;
  const auto settle = [&] {
    if (cur.watched != nullptr) {
      cur.watched->live_copies = cur.copies;
      cur.watched->bytes = cur.bytes;
      cur.watched->same_size_known_endpoints = cur.same_size && cur.known_endpoints;
    }
    if (cur.in_scope == nullptr || cur.copies != 1) return;
    if (!counted[cur.in_scope->item]) {
      counted[cur.in_scope->item] = true;
      ++single.items;
    }
    single.bytes += cur.bytes;
    singles.push_back({std::hash<std::string_view>{}(key), cur.location});
  };
  auto next = resources.begin();
  auto next_watched = watched.begin();
  auto& stmt = *copies_stmt;
  walked = sql::for_each_row(stmt, [&] {
    const int64_t id = stmt.column_int(0);
    if (cur.resource != id) {
      settle();
      while (next != resources.end() && next->id < id) ++next;
      while (next_watched != watched.end() && next_watched->id < id) ++next_watched;
      cur = Current{};
      cur.resource = id;
      cur.in_scope = next != resources.end() && next->id == id ? &*next : nullptr;
      cur.watched = next_watched != watched.end() && next_watched->id == id ? &*next_watched : nullptr;
      if (cur.in_scope == nullptr) return;
      cur.location = stmt.column_int(1);
      cur.bytes = stmt.column_int(6);
      copy_key(stmt, 2, key);
    } else if (cur.in_scope == nullptr) {
      return;
    } else {
      cur.same_size = cur.same_size && stmt.column_int(6) == cur.bytes;
    }
    cur.copies = static_cast<uint8_t>(std::min(cur.copies + 1, 2));
    cur.known_endpoints = cur.known_endpoints && !stmt.is_null(2) &&
                          std::binary_search(endpoints->begin(), endpoints->end(), stmt.column_int(2));
  });
  if (!walked) return std::unexpected(walked.error());
  settle();
  auto repeated = repeated_copy_bytes(conn, singles);
  if (!repeated) return std::unexpected(repeated.error());
  single.bytes -= *repeated;
  return {};
}

sqlite::Result<SingleCopySummary> query_single_copy_summary(sqlite::Connection& conn, const VaultFilter& vault,
                                                            std::string_view library_id) {
  auto census = CopyCensus::items_in_scope(conn, vault, library_id);
  if (!census) return std::unexpected(census.error());
  if (auto r = census->count_copies(conn, {}); !r) return std::unexpected(r.error());
  return census->single;
}

sqlite::Result<std::set<std::string>> load_known_media_paths(Database& db, std::string_view library_id) {
  std::string sql = "SELECT ";
  sql += PATH_EXPR;
  sql += " FROM assets a JOIN asset_resources r ON r.id = a.master_resource_id AND r.asset_id = a.id AND "
         "r.deleted_hlc IS NULL JOIN locations l ON l.resource_id = r.id AND l.deleted_hlc IS NULL AND "
         "(l.storage_kind = 'reference' OR l.endpoint_id = ";
  sql += std::to_string(LOCAL_ENDPOINT_ID);
  sql += ") LEFT JOIN folders f ON f.id = l.folder_id LEFT JOIN endpoint_bindings b ON b.endpoint_id = l.endpoint_id "
         "AND b.installation_id = ";
  sql += local_installation_id_sql();
  // A volume that is not mounted holds no path here: another disk may sit where it was. A copy on
  // another installation's own disk names its path as the page shows it (at "/"): importing the
  // folder here adopts it, rather than making a second item of the same file.
  sql += " WHERE a.deleted_hlc IS NULL AND a.library_id = ? AND (";
  sql += ENDPOINT_HERE_EXPR;
  sql += " OR l.endpoint_id IN (SELECT id FROM storage_endpoints WHERE kind = 'local' AND provider = 'filesystem' AND "
         "id <> ";
  sql += std::to_string(LOCAL_ENDPOINT_ID);
  sql += "))";
  return db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::set<std::string>> {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bnd = stmt->bind(1, library_id); !bnd) return std::unexpected(bnd.error());
    std::set<std::string> out;
    for (;;) {
      auto more = stmt->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      out.insert(stmt->column_string(0));
    }
    return out;
  });
}

Json media_bulk_add_item_result_json(const MediaBulkAddItemResult& r) {
  Json j = Json::object();
  j["status"] = r.success ? "success" : "failure";
  j["path"] = r.path;
  if (r.media_id) j["media_id"] = *r.media_id;
  if (r.reason) j["reason"] = *r.reason;
  if (r.error) j["error"] = *r.error;
  return j;
}

}  // namespace kz::media_lib
