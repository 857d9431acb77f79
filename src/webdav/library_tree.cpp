// The library tree of the WebDAV server: routes, scope, folder tree, file and sidecar queries,
// entries and thumbnails.
#include <algorithm>
#include <charconv>
#include <set>
#include <unordered_set>

#include "app_state/app_paths.hpp"
#include "app_state/state_registry.hpp"
#include "app_state/shared_codes.hpp"
#include "lib_server/lan_backend.hpp"
#include "media_lib/browse_scope.hpp"
#include "media_lib/database.hpp"
#include "media_lib/folder/folder_listing.hpp"
#include "media_lib/location_sql.hpp"
#include "fs-support/beneath.hpp"
#include "media_lib/media/asset_files.hpp"
#include "media_lib/media/item_file_open.hpp"
#include "media_lib/media/row_reader.hpp"
#include "media_lib/query_builder.hpp"
#include "media_lib/sync/revision.hpp"
#include "util-common/text.hpp"
#include "video_frame/thumbnail_queue.hpp"
#include "webdav/library_dav_backend.hpp"

namespace kz::webdav {

namespace fs = std::filesystem;
namespace route = lan_webdav::app_route;
using lan_webdav::DavCollection;
using lan_webdav::DavThumbnail;

namespace {

// A cached tree is served while its age is strictly below this, so a tree built at 10.0 s still
// answers at 14.9 s and is rebuilt at 15.0 s. Folder changes can show up that late; file rows are
// queried anew on each call.
constexpr auto kTreeLifetime = std::chrono::seconds(5);
// The three stored file types that can have a thumbnail; dav_file_entry gives none to another code
// or to a row without one, which is how sidecars end up without thumbnails.
constexpr int64_t kImageType = 1;
constexpr int64_t kVideoType = 2;
constexpr int64_t kAudioType = 4;
constexpr int64_t kGifMimeCode = 3;
constexpr int64_t kSidecarRole = 3;

// The whole text must be one decimal 64-bit number: "+12" gives 12 and "-3" gives -3, while "",
// "12a" and a value out of range give none. One leading plus is removed first because from_chars
// does not accept it.
std::optional<int64_t> parse_i64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // For "12a" from_chars succeeds but stops at the "a", so the end pointer has to be compared as
  // well; overflow is reported through ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string join(std::span<const std::string> parts, char sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// A NUL byte is refused because C file calls would end the name there and reach a different file
// than the one checked.
bool is_plain_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// No component of the "/"-separated path is "." or "..".
bool has_no_dot_components(std::string_view path) {
  size_t start = 0;
  // The bound is inclusive so that an empty last part is visited too. "a/../b" yields "a" and then
  // "..", which fails; "..a" passes because whole parts are compared, and an empty path passes.
  while (start <= path.size()) {
    // For the last part find returns npos, the largest size_t, which the minimum turns into the
    // end of the path. Start then becomes size + 1 and the loop ends.
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// Changes only the bytes A to Z, so UTF-8 sequences stay intact and the result does not depend on
// the locale.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ends_with_subtitle_extension(std::string_view name) {
  const std::string lower = ascii_lower(name);
  return lower.ends_with(".srt") || lower.ends_with(".vtt");
}

// The columns shared by the file, sidecar and media queries, read by name.
sqlite::Result<DavFileRow> read_file_row(const media_lib::RowReader& r) {
  // Fields are matched by column alias, not by position. The file, sidecar and media queries
  // therefore each select all nine aliases, and a new field here needs a column in all three.
  DavFileRow row;
#define KZ_READ(field, getter, name) KZ_READ_COLUMN(r, row, field, getter, name)
  KZ_READ(asset_id, integer, "asset_id")
  KZ_READ(location_id, integer, "location_id")
  KZ_READ(file_name, text, "file_name")
  KZ_READ(path, text, "path")
  KZ_READ(byte_size, integer, "byte_size")
  KZ_READ(modified_ms, opt_integer, "modified_ms")
  KZ_READ(mime_type, opt_integer, "mime_type")
  KZ_READ(thumb_rel, opt_text, "thumb_rel")
  KZ_READ(file_type, opt_integer, "file_type")
#undef KZ_READ
  return row;
}

// Steps the statement to its end. The first failing step or row read returns the error and drops
// the rows gathered so far, so a caller never gets a partial list.
template <class Row, class Read>
sqlite::Result<std::vector<Row>> collect_rows(sqlite::Statement& stmt, Read read) {
  std::vector<Row> rows;
  std::optional<media_lib::RowReader> reader;
  for (;;) {
    auto more = stmt.step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return rows;
    // Built once, after the first successful step, and reused for later rows; an empty result
    // never creates a reader.
    if (!reader) reader.emplace(stmt);
    auto row = read(*reader);
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
  }
}

// Parameters are ?1 the folder, ?2 the library and, only when by_name is set, ?3 the file name.
// find_folder_file must bind the third under the same condition.
std::string file_query_sql(bool by_name) {
  const std::string& installation = media_lib::local_installation_id_sql();
  std::string sql = "SELECT a.id AS asset_id, l.id AS location_id, l.file_name AS file_name, ";
  sql += media_lib::PATH_EXPR;
  // The inner joins keep only locations of a medium's master resource, so a sidecar does not come
  // out of this query. Values of the resource win over those of its contents row, and a missing
  // contents row does not drop the file.
  sql +=
      " AS path, l.byte_size AS byte_size, COALESCE(l.last_modified_ms, l.updated_at_ms) AS modified_ms, "
      "COALESCE(r.mime_type, c.mime_type) AS mime_type, COALESCE(r.thumb_rel, c.thumb_rel) AS thumb_rel, "
      "COALESCE(r.file_type, c.file_type) AS file_type FROM locations l JOIN asset_resources r ON r.id = "
      "l.resource_id AND r.deleted_hlc IS NULL JOIN assets a ON a.id = r.asset_id AND a.master_resource_id = r.id "
      "LEFT JOIN contents c ON c.id = r.content_id LEFT JOIN folders f ON f.id = l.folder_id LEFT JOIN "
      "endpoint_bindings b ON b.endpoint_id = l.endpoint_id AND b.installation_id = ";
  sql += installation;
  sql += " LEFT JOIN location_observations o ON o.location_id = l.id AND o.installation_id = ";
  sql += installation;
  sql += " WHERE l.folder_id = ?1 AND a.library_id = ?2";
  if (by_name) sql += " AND l.file_name = ?3";
  sql +=
      " AND l.deleted_hlc IS NULL AND l.crypto_scheme IS NULL AND a.deleted_hlc IS NULL AND a.trashed_at_ms IS NULL "
      "AND a.visibility = 'visible' AND ";
  // Apart from their own join conditions, the aliases f, b and o are not read by the text written
  // out here. Before renaming or removing those joins, check the spliced-in expressions that may
  // use them.
  sql += media_lib::FILE_HERE_EXPR;
  sql += " AND a.scope_tag = ";
  sql += media_lib::kPublicScopeLiteral;
  // This order settles which row wins when several share a file name: the callers take the first
  // usable one, so the lowest medium id comes first.
  sql += " ORDER BY l.file_name, a.id";
  return sql;
}

// Makes one placeholder per id, so the caller binds exactly that many. list_sidecars never asks
// for zero, as its loop does not run for an empty id list.
std::string sidecar_query_sql(size_t ids) {
  const std::string& installation = media_lib::local_installation_id_sql();
  std::string sql = "SELECT r.asset_id AS asset_id, l.id AS location_id, l.file_name AS file_name, ";
  sql += media_lib::PATH_EXPR;
  // Typed NULLs stand in for the thumbnail and file type so that read_file_row finds its columns;
  // a sidecar entry therefore gets no thumbnail.
  sql +=
      " AS path, l.byte_size AS byte_size, COALESCE(l.last_modified_ms, l.updated_at_ms) AS modified_ms, "
      "COALESCE(r.mime_type, c.mime_type) AS mime_type, CAST(NULL AS TEXT) AS thumb_rel, CAST(NULL AS INTEGER) AS "
      "file_type FROM asset_resources r JOIN locations l ON l.id = ";
  sql += media_lib::visible_location_subselect();
  sql +=
      " LEFT JOIN contents c ON c.id = r.content_id LEFT JOIN folders f ON f.id = l.folder_id LEFT JOIN "
      "endpoint_bindings b ON b.endpoint_id = l.endpoint_id AND b.installation_id = ";
  sql += installation;
  sql += " WHERE r.deleted_hlc IS NULL AND r.role = " + std::to_string(kSidecarRole) +
         " AND l.crypto_scheme IS NULL AND r.asset_id IN (";
  for (size_t i = 0; i < ids; ++i) sql += i ? ", ?" : "?";
  // The resource id decides between two sidecars of one medium that end up under the same name:
  // list_folder_files keeps the earlier one.
  sql += ") ORDER BY r.asset_id, r.id";
  return sql;
}

// Expects the ids sorted and without repeats, as list_folder_files prepares them. Then the result
// is ordered by medium id across chunks too, and no sidecar is fetched twice.
DavResult<std::vector<DavFileRow>> list_sidecars(media_lib::Database& db, std::span<const int64_t> asset_ids) {
  std::vector<DavFileRow> out;
  // With 1200 ids the chunks start at 0, 500 and 1000 and hold 500, 500 and 200 ids.
  for (size_t start = 0; start < asset_ids.size(); start += kSidecarIdChunk) {
    const auto chunk = asset_ids.subspan(start, std::min(kSidecarIdChunk, asset_ids.size() - start));
    auto rows = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::vector<DavFileRow>> {
      auto stmt = conn.prepare(sidecar_query_sql(chunk.size()));
      if (!stmt) return std::unexpected(stmt.error());
      for (size_t i = 0; i < chunk.size(); ++i) {
        // SQLite numbers parameters from 1, hence the shift from the chunk index.
        if (auto b = stmt->bind(static_cast<int>(i + 1), chunk[i]); !b) return std::unexpected(b.error());
      }
      return collect_rows<DavFileRow>(*stmt, read_file_row);
    });
    // One failing chunk fails the whole lookup, so a listing is not shown with part of its
    // subtitles.
    if (!rows) return std::unexpected(rows.error().message);
    out.insert(out.end(), std::make_move_iterator(rows->begin()), std::make_move_iterator(rows->end()));
  }
  return out;
}

// The pointer refers into the given vector and is valid only while that vector lives unchanged;
// null means that no row qualifies.
const DavFileRow* first_confined(const std::vector<DavFileRow>& rows) {
  for (const auto& row : rows) {
    if (row_path_is_confined(row)) return &row;
  }
  return nullptr;
}

}  // namespace

// ---- Routes ---------------------------------------------------------------------------------

AppRoute parse_app_route(const DavSegments& segments, std::optional<std::string_view> query) {
  // The first segment alone decides: an empty path or another first segment belongs to the library
  // tree and keeps all its segments.
  if (segments.empty() || segments.front() != kAppSegment) return route::Dav{segments};
  const std::span<const std::string> r = std::span(segments).subspan(1);
  const size_t n = r.size();
  if (n == 0) return route::Asset{""};
  if (n == 1 && r[0] == "libraries") return route::Libraries{};
  // The File target is either segments or a medium id. "files/<library>" with nothing after it
  // gives empty segments, which name that library's root.
  if (n >= 2 && r[0] == "files") return route::File{r[1], DavSegments(r.begin() + 2, r.end())};
  if (n == 3 && r[0] == "media") {
    if (auto id = parse_i64(r[2])) return route::File{r[1], *id};
    return route::NotFound{};
  }
  // The segment count is tested before r[2] or r[3] is read in each condition, which keeps a short
  // path such as "library" from indexing past the end.
  if (r[0] == "library") {
    if (n == 3 && r[2] == "collections") return route::LibraryCollections{r[1]};
    if (n == 3 && r[2] == "folders") return route::LibraryFolders{r[1]};
    if (n >= 3 && r[2] == "browse") return route::LibraryBrowse{r[1], DavSegments(r.begin() + 3, r.end())};
    if (n == 3 && r[2] == "media") {
      std::optional<int64_t> before;
      if (query) {
        std::string_view rest = *query;
        // The first "before=" value that parses wins and unusable ones are passed over:
        // "x=1&before=abc&before=40" gives 40. Without a usable value the field stays empty.
        while (!before) {
          const size_t amp = rest.find('&');
          const std::string_view part = rest.substr(0, amp);
          if (part.starts_with("before=")) before = parse_i64(part.substr(7));
          if (amp == std::string_view::npos) break;
          rest.remove_prefix(amp + 1);
        }
      }
      return route::LibraryMedia{r[1], before};
    }
    if (n == 4 && r[2] == "collection") {
      if (auto id = parse_i64(r[3])) return route::LibraryCollection{r[1], *id};
      return route::NotFound{};
    }
  }
  // These first words are reserved, so a path that begins with one but fits no shape above is not
  // found instead of being taken for an asset: "libraries/x" is not found, "css/app.css" is an
  // asset path.
  if (r[0] == "files" || r[0] == "media" || r[0] == "libraries" || r[0] == "library") return route::NotFound{};
  return route::Asset{join(r, '/')};
}

// ---- Folder tree ----------------------------------------------------------------------------

const std::vector<FolderChild>& FolderTree::children_of(std::optional<int64_t> folder) const {
  // Static, so that the reference returned for a folder without children outlives the call. The
  // other returned references point into the tree, which the caller has to keep alive.
  static const std::vector<FolderChild> kNone;
  if (!folder) return root;
  auto it = children.find(*folder);
  return it == children.end() ? kNone : it->second;
}

FolderTree build_folder_tree(std::span<const FolderSource> folders) {
  FolderTree tree;
  for (const auto& f : folders) {
    std::string name(util::trim(f.name));
    if (name.empty()) name = "Folder " + std::to_string(f.id);
    // A folder whose parent is not among the given folders is still filed under that parent's id,
    // but no path from the root leads to it, so it does not appear.
    auto& list = f.parent_id ? tree.children[*f.parent_id] : tree.root;
    list.push_back({std::move(name), f.id});
  }
  // Example: folders "A" (id 1), "A" (id 2) and "A (2)" (id 3). The first keeps "A", the second
  // becomes "A (2)", and the third finds that name taken and becomes "A (2) (2)".
  const auto unique = [](std::vector<FolderChild>& list) {
    std::sort(list.begin(), list.end(), [](const FolderChild& a, const FolderChild& b) {
      // std::string compares as unsigned bytes (char_traits<char>::compare uses memcmp).
      if (const int c = a.name.compare(b.name); c != 0) return c < 0;
      // Ties are broken by id so that the same folders get the same suffixes on each rebuild;
      // otherwise a path could name another folder once the cache expires.
      return a.id < b.id;
    });
    std::set<std::string, std::less<>> taken;
    for (auto& child : list) {
      if (taken.contains(child.name)) {
        // Ends because only finitely many names are taken, so some number is free.
        for (int64_t n = 2;; ++n) {
          std::string candidate = child.name + " (" + std::to_string(n) + ")";
          if (!taken.contains(candidate)) {
            child.name = std::move(candidate);
            break;
          }
        }
      }
      // Records the final name, suffix included, since a later sibling may bear exactly that name
      // by itself.
      taken.insert(child.name);
    }
  };
  unique(tree.root);
  for (auto& [parent, list] : tree.children) unique(list);
  return tree;
}

// Starts at the root, so an empty path yields a node without a folder id. That differs from no
// node at all, which means that a segment did not match.
std::optional<TreeNode> walk_folder_tree(const FolderTree& tree, std::span<const std::string> segments) {
  TreeNode node;
  for (const auto& segment : segments) {
    const auto& list = tree.children_of(node.folder_id);
    // Display names are unique within a list, so at most one child matches. Clients must send the
    // suffixed name of a repeated folder, not its stored one.
    auto it = std::find_if(list.begin(), list.end(), [&](const FolderChild& c) { return c.name == segment; });
    if (it == list.end()) return std::nullopt;
    node.folder_id = it->id;
  }
  return node;
}

// ---- Rows and entries -----------------------------------------------------------------------

bool row_path_is_confined(const DavFileRow& row) {
  return is_plain_component(row.file_name) && row.path.find('\0') == std::string::npos &&
         has_no_dot_components(row.path);
}

bool thumb_path_is_confined(std::string_view thumb_rel) {
  // A leading slash is refused because joining a directory with an absolute path discards the
  // directory, and the result would then lie outside the thumbnail folder.
  return !thumb_rel.empty() && thumb_rel.front() != '/' && thumb_rel.find('\0') == std::string_view::npos &&
         has_no_dot_components(thumb_rel);
}

DavFile dav_file_entry(const DavFileRow& row, std::string name, const fs::path& thumbnails_dir) {
  DavFile file;
  // Must run before the name is moved into the file on the next line. The MIME type follows the
  // display name, which for a sidecar can differ from the stored file name.
  file.mime = lib_server::media_mime_for_path(name, row.mime_type);
  file.name = std::move(name);
  file.path = row.path;
  // The location id travels with the entry; open_file and open_thumbnail open the copy by this id
  // and not by the path string.
  file.source = row.location_id;
  // Clamped before the cast, because a stored -1 would otherwise become the largest unsigned
  // 64-bit size.
  file.size = static_cast<uint64_t>(std::max<int64_t>(0, row.byte_size));
  // A missing or negative time leaves the field unset.
  if (row.modified_ms && *row.modified_ms >= 0) file.modified = row.modified_ms;
  const auto type = row.file_type;
  if (!type || (*type != kImageType && *type != kVideoType && *type != kAudioType)) {
    file.thumbnail = DavThumbnail::none();
  } else if (row.thumb_rel && !row.thumb_rel->empty()) {
    // A thumbnail value with the sealed prefix, or one that could leave the thumbnail folder, is
    // treated as no thumbnail; it does not fall through to on-demand making.
    if (commands::strip_sealed_prefix(*row.thumb_rel) || !thumb_path_is_confined(*row.thumb_rel)) {
      file.thumbnail = DavThumbnail::none();
    } else {
      file.thumbnail = DavThumbnail::of(
          DavThumbRef{thumbnails_dir / *row.thumb_rel, std::string(lib_server::image_mime_for_path(*row.thumb_rel))});
    }
  } else if (*type == kImageType && row.mime_type == kGifMimeCode) {
    // Applies only when no thumbnail is stored. An image without a MIME code does not equal the
    // GIF code and falls to the on-demand case below.
    file.thumbnail = DavThumbnail::none();
  } else {
    // Nothing is made here; the entry only says that open_thumbnail may try to make one when a
    // client asks for it.
    file.thumbnail = DavThumbnail::on_demand();
  }
  return file;
}

// Even with a file name given, several rows can come back, since different media may have a copy
// of that name. Confinement is not checked here; callers filter the rows themselves.
DavResult<std::vector<DavFileRow>> find_folder_file(media_lib::Database& db, int64_t folder_id,
                                                    std::string_view library_id,
                                                    std::optional<std::string_view> file_name) {
  auto rows = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::vector<DavFileRow>> {
    auto stmt = conn.prepare(file_query_sql(file_name.has_value()));
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, folder_id); !b) return std::unexpected(b.error());
    if (auto b = stmt->bind(2, library_id); !b) return std::unexpected(b.error());
    if (file_name) {
      if (auto b = stmt->bind(3, *file_name); !b) return std::unexpected(b.error());
    }
    return collect_rows<DavFileRow>(*stmt, read_file_row);
  });
  if (!rows) return std::unexpected(rows.error().message);
  return std::move(*rows);
}

// The statement is put together in pieces, and each bind stands beside its own placeholder. Text
// and binds have to keep the same order, so a condition must be moved together with its value.
DavResult<std::vector<BrowserMediaRow>> list_browser_media(media_lib::Database& db, const BrowserMediaQuery& query) {
  using Mode = BrowserMediaQuery::Mode;
  const std::string& installation = media_lib::local_installation_id_sql();
  media_lib::QueryBuilder q;
  q.push("SELECT a.id AS asset_id, ")
      .push(query.mode == Mode::Collection ? "ci.id" : "CAST(NULL AS INTEGER)")
      .push(" AS entry_id, a.title AS title, l.id AS location_id, l.file_name AS file_name, ")
      .push(media_lib::PATH_EXPR)
      .push(
          " AS path, l.byte_size AS byte_size, COALESCE(l.last_modified_ms, l.updated_at_ms) AS modified_ms, "
          "COALESCE(r.mime_type, c.mime_type) AS mime_type, COALESCE(r.thumb_rel, c.thumb_rel) AS thumb_rel, "
          "COALESCE(r.file_type, c.file_type) AS file_type FROM assets a JOIN asset_resources r ON r.id = "
          "a.master_resource_id AND r.deleted_hlc IS NULL JOIN locations l ON l.id = ")
      .push(media_lib::visible_location_subselect())
      .push(
          " LEFT JOIN contents c ON c.id = r.content_id LEFT JOIN folders f ON f.id = l.folder_id LEFT JOIN "
          "endpoint_bindings b ON b.endpoint_id = l.endpoint_id AND b.installation_id = ")
      .push(installation)
      .push(" LEFT JOIN location_observations o ON o.location_id = l.id AND o.installation_id = ")
      .push(installation)
      .push(" ");
  // These joins must be added before the WHERE text. They demand a live collection of the same
  // library, so a collection id from another library gives no rows instead of an error.
  if (query.mode == Mode::Collection) {
    q.push("JOIN collection_items ci ON ci.asset_id = a.id AND ci.deleted_hlc IS NULL AND ci.collection_id = ?")
        .bind_int(query.id)
        .push(" JOIN collections col ON col.id = ci.collection_id AND col.deleted_hlc IS NULL AND col.library_id = ?")
        .bind_text(query.library_id);
  }
  q.push(
      " WHERE a.deleted_hlc IS NULL AND a.trashed_at_ms IS NULL AND a.visibility = 'visible' AND l.deleted_hlc IS "
      "NULL AND l.crypto_scheme IS NULL AND ");
  q.push(media_lib::FILE_HERE_EXPR);
  media_lib::push_library_filter(query.library_id, q, "a.");
  q.push(" AND a.scope_tag = ").push(media_lib::kPublicScopeLiteral);
  switch (query.mode) {
    // Needs neither order nor limit, as the medium id picks out one medium; the limit field is
    // ignored.
    case Mode::Single:
      q.push(" AND a.id = ?").bind_int(query.id);
      break;
    // Lists the whole collection without a limit; the uuid gives entries with the same position a
    // fixed order.
    case Mode::Collection:
      q.push(" ORDER BY ci.position, ci.uuid");
      break;
    // The bound is exclusive, so the last id of one page can be passed for the next: with media 9,
    // 7 and 4, going below 7 starts at 4.
    case Mode::Before:
      q.push(" AND a.id < ?").bind_int(query.id).push(" ORDER BY a.id DESC LIMIT ?").bind_int(query.limit);
      break;
    case Mode::Recent:
      q.push(" ORDER BY a.id DESC LIMIT ?").bind_int(query.limit);
      break;
  }
  auto rows = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::vector<BrowserMediaRow>> {
    auto stmt = q.prepare(conn);
    if (!stmt) return std::unexpected(stmt.error());
    return collect_rows<BrowserMediaRow>(*stmt, [](const media_lib::RowReader& r) -> sqlite::Result<BrowserMediaRow> {
      auto base = read_file_row(r);
      if (!base) return std::unexpected(base.error());
      BrowserMediaRow row;
      // Fills the inherited part from the shared reader; entry_id and title exist only in this
      // query and are read separately.
      static_cast<DavFileRow&>(row) = std::move(*base);
      auto entry = r.opt_integer("entry_id");
      if (!entry) return std::unexpected(entry.error());
      row.entry_id = *entry;
      auto title = r.opt_text("title");
      if (!title) return std::unexpected(title.error());
      row.title = std::move(*title);
      return row;
    });
  });
  if (!rows) return std::unexpected(rows.error().message);
  return std::move(*rows);
}

// ---- The backend ------------------------------------------------------------------------------

LibraryDavBackend::LibraryDavBackend(std::weak_ptr<app::StateRegistry> states, Clock clock)
    : states_(std::move(states)), clock_(clock ? std::move(clock) : Clock(&std::chrono::steady_clock::now)) {}

std::shared_ptr<LibraryDavBackend> make_library_dav_backend(std::weak_ptr<app::StateRegistry> states) {
  return std::make_shared<LibraryDavBackend>(std::move(states));
}

// The registry is held weakly and locked for each call, so the backend does not keep the
// application alive. The returned Env owns the registry and the database, which stay valid as long
// as the caller keeps it.
DavResult<LibraryDavBackend::Env> LibraryDavBackend::env() {
  auto states = states_.lock();
  if (!states) return std::unexpected(std::string("the application is shutting down"));
  Env env;
  env.states = states;
  env.db = states->get<media_lib::Database>();
  if (!env.db) return std::unexpected(std::string("the library database is not open"));
  auto library = states->get<media_lib::ActiveLibrary>();
  env.active_library = library ? library->get() : std::string("default");
  // Without application paths the folder stays empty and listings still work; open_thumbnail_file
  // checks for that case.
  if (auto paths = states->get<app::AppPaths>()) env.thumbnails_dir = paths->thumbnails_dir;
  return env;
}

DavResult<bool> LibraryDavBackend::library_is_browsable(std::string_view library_id) {
  auto e = env();
  if (!e) return std::unexpected(e.error());
  // If a live row exists, only its hidden mark decides. A row marked deleted counts as no row:
  // then the id passes if it is "default" or if a medium not marked deleted still belongs to it.
  auto answer = e->db->with_connection([&](sqlite::Connection& conn) -> sqlite::Result<bool> {
    auto stmt = conn.prepare(
        "SELECT CASE WHEN EXISTS (SELECT 1 FROM libraries WHERE id = ?1 AND deleted_hlc IS NULL) THEN EXISTS (SELECT 1 "
        "FROM libraries WHERE id = ?1 AND deleted_hlc IS NULL AND hidden_by IS NULL) ELSE ?1 = ?2 OR EXISTS (SELECT 1 "
        "FROM assets WHERE library_id = ?1 AND deleted_hlc IS NULL) END");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_all(library_id, std::string_view("default")); !b) return std::unexpected(b.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    return *row && stmt->column_int(0) != 0;
  });
  if (!answer) return std::unexpected("check library: " + answer.error().message);
  return *answer;
}

// The lock is not held during the query, so two callers may build the same tree at once. Both get
// a complete tree, and the one stored last stays in the cache.
DavResult<std::shared_ptr<const FolderTree>> LibraryDavBackend::load_folder_tree(std::string_view library_id) {
  {
    std::lock_guard lock(tree_mutex_);
    auto it = trees_.find(library_id);
    // Returns a shared pointer, so a caller can go on using its tree after the cache has dropped
    // or replaced it.
    if (it != trees_.end() && clock_() - it->second.first < kTreeLifetime) return it->second.second;
  }
  // Failures return before anything is stored, so an error is not cached and the next call tries
  // again.
  auto e = env();
  if (!e) return std::unexpected("list folders: " + e.error());
  auto rows = e->db->with_connection([&](sqlite::Connection& conn) {
    return media_lib::list_folders(conn, library_id, false, false, false, media_lib::VaultFilter::public_only());
  });
  if (!rows) return std::unexpected("list folders: " + rows.error().message);
  std::vector<FolderSource> sources;
  sources.reserve(rows->size());
  for (const auto& f : *rows) sources.push_back({f.row.id, f.row.parent_id, f.row.name});
  auto tree = std::make_shared<const FolderTree>(build_folder_tree(sources));
  std::lock_guard lock(tree_mutex_);
  // Taken after the query and under the lock, so the lifetime counts from the moment of storing
  // and a slow query does not shorten it.
  const auto now = clock_();
  // Drops the expired trees of other libraries too; otherwise an id that is no longer asked for
  // would keep its tree in memory.
  std::erase_if(trees_, [&](const auto& entry) { return now - entry.second.first >= kTreeLifetime; });
  trees_.insert_or_assign(std::string(library_id), std::make_pair(now, tree));
  return tree;
}

DavResult<std::vector<DavFile>> LibraryDavBackend::list_folder_files(int64_t folder_id, std::string_view library_id) {
  auto e = env();
  if (!e) return std::unexpected("list files: " + e.error());
  auto rows = find_folder_file(*e->db, folder_id, library_id, std::nullopt);
  if (!rows) return std::unexpected("list files: " + rows.error());
  std::vector<int64_t> asset_ids;
  for (const auto& row : *rows) {
    // Skips only neighbouring repeats. The rows are ordered by file name, so equal ids can lie
    // apart, and the sort and unique below are still needed.
    if (asset_ids.empty() || asset_ids.back() != row.asset_id) asset_ids.push_back(row.asset_id);
  }
  std::sort(asset_ids.begin(), asset_ids.end());
  asset_ids.erase(std::unique(asset_ids.begin(), asset_ids.end()), asset_ids.end());
  auto sidecars = list_sidecars(*e->db, asset_ids);
  if (!sidecars) return std::unexpected("list sidecars: " + sidecars.error());

  std::vector<DavFile> out;
  std::unordered_set<std::string> used;
  std::unordered_map<int64_t, std::string> stems;
  for (const auto& row : *rows) {
    // The first confined row of a name takes it and later ones are left out, since a path can name
    // only one file.
    if (!row_path_is_confined(row) || used.contains(row.file_name)) continue;
    used.insert(row.file_name);
    out.push_back(dav_file_entry(row, row.file_name, e->thumbnails_dir));
    // Keeps the stem of the medium's first listed copy: "movie.en.mkv" gives "movie.en". Sidecars
    // are named after it.
    stems.try_emplace(row.asset_id, fs::path(row.file_name).stem().string());
  }
  // Runs after all media have claimed their names, so a subtitle cannot push out a medium's file.
  for (const auto& row : *sidecars) {
    if (!row_path_is_confined(row) || !ends_with_subtitle_extension(row.file_name)) continue;
    auto stem = stems.find(row.asset_id);
    // The medium was not listed because its rows were left out above, so there is no name for the
    // subtitle to follow.
    if (stem == stems.end()) continue;
    // For "movie.mkv", "movie.en.srt" keeps its name and "subs.srt" becomes "movie.subs.srt". The
    // dot is part of the test, so "movie2.srt" does not count as matching and becomes
    // "movie.movie2.srt".
    std::string name = row.file_name.starts_with(stem->second + ".") ? row.file_name : stem->second + "." + row.file_name;
    if (used.contains(name)) continue;
    used.insert(name);
    out.push_back(dav_file_entry(row, std::move(name), e->thumbnails_dir));
  }
  return out;
}

// Tries the cheap answers first: a child folder from the cached tree, then one query for the exact
// file name, and the full listing of the folder only as the last resort.
DavResult<std::optional<DavEntry>> LibraryDavBackend::resolve_tree_path(std::string_view library_id,
                                                                        const DavSegments& segments) {
  // The empty path has no last segment to look up, and taking the first size - 1 segments would
  // wrap around.
  if (segments.empty()) return std::nullopt;
  auto tree = load_folder_tree(library_id);
  if (!tree) return std::unexpected(tree.error());
  const auto parent = walk_folder_tree(**tree, std::span(segments).first(segments.size() - 1));
  if (!parent) return std::nullopt;
  const std::string& name = segments.back();
  for (const auto& child : (*tree)->children_of(parent->folder_id)) {
    // A folder wins over a file of the same name; list_tree_collection leaves such a file out, so
    // both agree.
    if (child.name == name) return DavEntry{DavCollection{name}};
  }
  // Files are looked up only inside folders; the root consists of folders alone.
  if (!parent->folder_id) return std::nullopt;
  // macOS clients probe for these names often; answering here avoids two queries and a full
  // listing for each probe.
  if (name.starts_with("._") || name == ".DS_Store") return std::nullopt;
  auto e = env();
  if (!e) return std::unexpected("look up file: " + e.error());
  auto rows = find_folder_file(*e->db, *parent->folder_id, library_id, name);
  if (!rows) return std::unexpected("look up file: " + rows.error());
  if (const DavFileRow* row = first_confined(*rows)) return DavEntry{dav_file_entry(*row, name, e->thumbnails_dir)};
  // Needed for subtitles: a composed name such as "movie.subs.srt" is stored nowhere and exists
  // only in the listing.
  auto files = list_folder_files(*parent->folder_id, library_id);
  if (!files) return std::unexpected(files.error());
  for (auto& file : *files) {
    if (file.name == name) return DavEntry{std::move(file)};
  }
  return std::nullopt;
}

DavResult<std::optional<std::vector<DavEntry>>> LibraryDavBackend::list_tree_collection(std::string_view library_id,
                                                                                        const DavSegments& segments) {
  auto tree = load_folder_tree(library_id);
  if (!tree) return std::unexpected(tree.error());
  const auto node = walk_folder_tree(**tree, segments);
  // None means that the path names no folder, which differs from the empty list given for an empty
  // one.
  if (!node) return std::nullopt;
  std::vector<DavEntry> out;
  std::unordered_set<std::string> folder_names;
  for (const auto& child : (*tree)->children_of(node->folder_id)) {
    out.push_back(DavCollection{child.name});
    folder_names.insert(child.name);
  }
  if (!node->folder_id) return out;
  auto files = list_folder_files(*node->folder_id, library_id);
  if (!files) return std::unexpected(files.error());
  for (auto& file : *files) {
    // Names that never resolve (resource forks, Finder files) are not offered either: a client
    // copying the folder would fail on them.
    const std::string& name = file.name;
    if (name.starts_with("._") || name == ".DS_Store") continue;
    // The name refers into the file, so it is checked before the file is moved away.
    if (!folder_names.contains(name)) out.push_back(std::move(file));
  }
  return out;
}

// Serves thumbnail lookups. Unlike resolve_tree_path it does not fall back to the listing, so a
// subtitle is not found here; subtitles have no thumbnail anyway.
DavResult<std::optional<LibraryDavBackend::FoundFile>> LibraryDavBackend::find_tree_file(
    std::string_view library_id, const DavSegments& segments) {
  if (segments.empty()) return std::nullopt;
  auto tree = load_folder_tree(library_id);
  if (!tree) return std::unexpected(tree.error());
  const auto parent = walk_folder_tree(**tree, std::span(segments).first(segments.size() - 1));
  if (!parent || !parent->folder_id) return std::nullopt;
  auto e = env();
  if (!e) return std::unexpected("look up file: " + e.error());
  auto rows = find_folder_file(*e->db, *parent->folder_id, library_id, segments.back());
  if (!rows) return std::unexpected("look up file: " + rows.error());
  const DavFileRow* row = first_confined(*rows);
  if (!row) return std::nullopt;
  // The medium id is kept beside the entry because making a thumbnail needs it, and the entry
  // itself carries only the location id.
  return FoundFile{dav_file_entry(*row, segments.back(), e->thumbnails_dir), row->asset_id};
}

DavResult<std::optional<LibraryDavBackend::FoundFile>> LibraryDavBackend::look_up_media_entry(
    std::string_view library_id, int64_t media_id) {
  auto e = env();
  if (!e) return std::unexpected("look up media: " + e.error());
  auto rows = list_browser_media(
      *e->db, BrowserMediaQuery{std::string(library_id), BrowserMediaQuery::Mode::Single, media_id, 0});
  if (!rows) return std::unexpected("look up media: " + rows.error());
  // The query is limited to one medium id, so looking at the first row is enough; a row that is
  // not confined counts as not found.
  if (rows->empty() || !row_path_is_confined(rows->front())) return std::nullopt;
  const auto& row = rows->front();
  return FoundFile{dav_file_entry(row, row.file_name, e->thumbnails_dir), row.asset_id};
}

// Turns a request path into a library and a target, which the entry, listing and thumbnail calls
// share. None means that the path lies outside what can be shown as files.
DavResult<std::optional<LibraryDavBackend::Scope>> LibraryDavBackend::resolve_dav_scope(const DavSegments& segments) {
  const AppRoute parsed = parse_app_route(segments, std::nullopt);
  if (const auto* dav = std::get_if<route::Dav>(&parsed)) {
    // Plain paths belong to the active library, read anew on each call, so after a switch the same
    // path refers to the newly opened library.
    auto e = env();
    if (!e) return std::unexpected(e.error());
    return Scope{e->active_library, dav->segments};
  }
  if (const auto* file = std::get_if<route::File>(&parsed)) {
    auto browsable = library_is_browsable(file->library_id);
    if (!browsable) return std::unexpected(browsable.error());
    if (!*browsable) return std::nullopt;
    return Scope{file->library_id, file->target};
  }
  // The remaining routes are pages and JSON documents, which app_route answers; they have no entry
  // of their own here.
  return std::nullopt;
}

DavResult<std::optional<LibraryDavBackend::FoundFile>> LibraryDavBackend::find_scoped_file(const Scope& scope) {
  if (const auto* path = std::get_if<DavSegments>(&scope.target)) return find_tree_file(scope.library_id, *path);
  // The target has just two alternatives and the other was ruled out above, so this get cannot
  // throw.
  return look_up_media_entry(scope.library_id, std::get<int64_t>(scope.target));
}

DavResult<std::optional<AppRouteResponse>> LibraryDavBackend::app_route(const DavSegments& segments,
                                                                        std::optional<std::string_view> query) {
  const AppRoute parsed = parse_app_route(segments, query);
  // The bare root goes to handle_app_route, while a path with segments is left to the file
  // methods.
  if (const auto* dav = std::get_if<route::Dav>(&parsed); dav && !dav->segments.empty()) return std::nullopt;
  // File routes name library files and are left to resolve_path and its companions in the same
  // way.
  if (std::holds_alternative<route::File>(parsed)) return std::nullopt;
  auto answer = handle_app_route(parsed, query);
  if (!answer) return std::unexpected(answer.error());
  return std::move(*answer);
}

DavResult<std::optional<DavEntry>> LibraryDavBackend::resolve_path(const DavSegments& segments) {
  auto scope = resolve_dav_scope(segments);
  if (!scope) return std::unexpected(scope.error());
  if (!*scope) return std::nullopt;
  // Folder paths need resolve_tree_path, not find_scoped_file, because the result may be a
  // collection or a subtitle.
  if (const auto* path = std::get_if<DavSegments>(&(*scope)->target)) return resolve_tree_path((*scope)->library_id, *path);
  auto found = look_up_media_entry((*scope)->library_id, std::get<int64_t>((*scope)->target));
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::nullopt;
  return DavEntry{std::move((*found)->file)};
}

DavResult<std::optional<std::vector<DavEntry>>> LibraryDavBackend::list_collection(const DavSegments& segments) {
  auto scope = resolve_dav_scope(segments);
  if (!scope) return std::unexpected(scope.error());
  if (!*scope) return std::nullopt;
  const auto* path = std::get_if<DavSegments>(&(*scope)->target);
  // A target given by medium id is a single file and has no members to list.
  if (!path) return std::nullopt;
  return list_tree_collection((*scope)->library_id, *path);
}

// A stored thumbnail is returned at once. For an on-demand one the copy is test-opened, the
// thumbnail is made during the call, and the medium is looked up again. Several steps that fail on
// the way answer none instead of an error.
DavResult<std::optional<DavThumbRef>> LibraryDavBackend::open_thumbnail(const DavSegments& segments) {
  auto scope = resolve_dav_scope(segments);
  if (!scope) return std::unexpected(scope.error());
  if (!*scope) return std::nullopt;
  auto found = find_scoped_file(**scope);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::nullopt;
  const auto& thumb = (*found)->file.thumbnail;
  if (thumb.kind == DavThumbnail::Kind::Ready) return thumb.ready;
  if (thumb.kind == DavThumbnail::Kind::None) return std::nullopt;

  // A cover is made only of a file the one road to an item's file opens: none of a copy that
  // became a link or lies behind a mount.
  auto e = env();
  if (!e) return std::unexpected(e.error());
  if (!media_lib::open_item_file(*e->db, (*found)->file.source)) return std::nullopt;
  auto states = states_.lock();
  if (!states) return std::nullopt;
  auto thumbs = video_frame::thumbnail_env(*states);
  if (!thumbs) return std::unexpected(thumbs.error());
  if (!video_frame::generate_thumbnail_now(*thumbs, (*found)->asset_id)) return std::nullopt;
  // The first result is a snapshot taken before the thumbnail was made, so the row is read again
  // for the stored path. If it still has none, or the medium has gone meanwhile, the answer is
  // none.
  auto again = find_scoped_file(**scope);
  if (!again) return std::unexpected(again.error());
  if (!*again || (*again)->file.thumbnail.kind != DavThumbnail::Kind::Ready) return std::nullopt;
  return (*again)->file.thumbnail.ready;
}

DavResult<std::optional<fs_support::File>> LibraryDavBackend::open_file(const DavFile& file) {
  auto e = env();
  if (!e) return std::unexpected(e.error());
  // Opens by the location id that dav_file_entry put in source; the path in the entry is not used
  // for opening.
  auto opened = media_lib::open_item_file(*e->db, file.source);
  if (!opened) return std::nullopt;
  return std::move(opened->file);
}

DavResult<std::optional<fs_support::File>> LibraryDavBackend::open_thumbnail_file(const DavThumbRef& thumbnail) {
  auto e = env();
  if (!e) return std::unexpected(e.error());
  // Without a known thumbnail folder there is nothing to confine the path to, so the request ends
  // before any file is opened.
  if (e->thumbnails_dir.empty()) return std::nullopt;
  auto opened = fs_support::open_own_file(e->thumbnails_dir, thumbnail.path);
  // A failed open is reported as a missing thumbnail and not as an error.
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

}  // namespace kz::webdav
