// The web application under "_kelmo": its embedded files and the JSON documents it reads.
#include <brotli/decode.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "app_state/state_registry.hpp"
#include "desktop-shell/assets.hpp"
#include "lan-webdav/collection_page.hpp"
#include "lan-webdav/dav_paths.hpp"
#include "libraries/library_dao.hpp"
#include "media_lib/browse_scope.hpp"
#include "media_lib/collections/collection_dao.hpp"
#include "media_lib/database.hpp"
#include "webdav/browser_assets.hpp"
#include "webdav/library_dav_backend.hpp"

// Generated at build time from src/webdav/browser and the fonts unpacked by scripts/setup.
std::span<const kz::shell::EmbeddedAsset> kz_webdav_browser_assets();

namespace kz::webdav {

namespace route = lan_webdav::app_route;
using lan_webdav::CachePolicy;
using lan_webdav::DavCollection;
using lan_webdav::DavThumbnail;
using Json = nlohmann::ordered_json;

namespace {

// Answers the requests of the browser application: embedded files come from a table unpacked on
// first use, and JSON documents are built from the library database. handle_app_route tries the
// kinds of route in turn, from those that need no database, through the list of libraries, to
// those tied to one library, which must first pass a browsable check. Failures travel back as
// unexpected values, while something absent is an ordinary answer marked as not found. Files and
// folders pass through entry_json, so the client sees one shape whichever listing they came from.
constexpr std::string_view kJsonType = "application/json; charset=utf-8";
constexpr std::string_view kTextType = "text/plain; charset=utf-8";

// Matches the end of the path with case significant, so "a.JS" falls through to the generic binary
// type.
std::string_view asset_content_type(std::string_view path) {
  if (path.ends_with(".html")) return "text/html; charset=utf-8";
  if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (path.ends_with(".css")) return "text/css; charset=utf-8";
  if (path.ends_with(".svg")) return "image/svg+xml";
  if (path.ends_with(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

// The embedded files, unpacked once.
const std::unordered_map<std::string, std::string>& unpacked_assets() {
  static std::once_flag once;
  static std::unordered_map<std::string, std::string> table;
  // Concurrent first callers wait here until the table is filled. Nothing changes it afterwards,
  // so it can be read without a lock and pointers to its bodies stay valid.
  std::call_once(once, [] {
    for (const auto& asset : kz_webdav_browser_assets()) {
      std::string body(asset.size, '\0');
      // Goes in as the room available and comes out as the bytes written. It is compared again
      // after decoding because a stream that ends early can still decode successfully, leaving
      // zero bytes at the tail.
      size_t size = asset.size;
      if (BrotliDecoderDecompress(asset.compressed_size, asset.data, &size,
                                  reinterpret_cast<uint8_t*>(body.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
          size != asset.size) {
        continue;  // a damaged build answers "Not Found" for the file rather than garbage
      }
      table.emplace(asset.path, std::move(body));
    }
  });
  return table;
}

// Names come from the library and from file systems: bytes that are not UTF-8 are written as
// U+FFFD rather than failing the answer.
AppRouteResponse json_answer(const Json& body) {
  return AppRouteResponse{std::string(kJsonType), body.dump(-1, ' ', false, Json::error_handler_t::replace),
                          CachePolicy::NoStore, false};
}

AppRouteResponse json_not_found() { return AppRouteResponse{std::string(kJsonType), "{}", CachePolicy::NoStore, true}; }

// Tests presence, not value: an optional holding 0 is written as 0, and only an empty one becomes
// null.
Json optional_json(const auto& value) { return value ? Json(*value) : Json(nullptr); }

Json preview_version(const DavThumbnail& thumbnail) {
  // Null tells the client that there is no preview; otherwise the thumbnail's cache key serves as
  // the version.
  if (thumbnail.kind == DavThumbnail::Kind::None) return nullptr;
  return lan_webdav::thumb_cache_key(thumbnail);
}

// A BrowserEntry: every key, in order, null where absent.
Json entry_json(const DavEntry& entry, std::string url, std::optional<int64_t> asset_id = std::nullopt,
                std::optional<int64_t> entry_id = std::nullopt, const std::optional<std::string>& title = std::nullopt) {
  Json out = Json::object();
  if (const auto* file = std::get_if<DavFile>(&entry)) {
    out["name"] = file->name;
    out["directory"] = false;
    out["size"] = file->size;
    out["contentType"] = file->mime;
    out["modifiedMs"] = optional_json(file->modified);
    out["previewVersion"] = preview_version(file->thumbnail);
  } else {
    out["name"] = lan_webdav::entry_name(entry);
    out["directory"] = true;
    // Folders get a plain 0 rather than null, so this key is a number for either kind of entry.
    out["size"] = 0;
    out["contentType"] = nullptr;
    out["modifiedMs"] = nullptr;
    out["previewVersion"] = nullptr;
  }
  out["url"] = std::move(url);
  out["assetId"] = optional_json(asset_id);
  out["entryId"] = optional_json(entry_id);
  out["title"] = optional_json(title);
  return out;
}

// Turns database rows into entries, keeping their order. The result can be shorter than the input
// because unconfined rows are dropped, so its length must not be used to decide about paging.
Json media_entries(std::string_view library_id, std::span<const BrowserMediaRow> rows,
                   const std::filesystem::path& thumbnails_dir) {
  Json entries = Json::array();
  for (const auto& row : rows) {
    if (!row_path_is_confined(row)) continue;
    const DavEntry entry = dav_file_entry(row, row.file_name, thumbnails_dir);
    // The address carries the asset id and not the file name: asset 42 of library "a" gets the
    // segments kAppSegment, "media", "a", "42".
    const std::string url = lan_webdav::build_dav_href(
        DavSegments{std::string(kAppSegment), "media", std::string(library_id), std::to_string(row.asset_id)}, false);
    entries.push_back(entry_json(entry, url, row.asset_id, row.entry_id, row.title));
  }
  return entries;
}

// Picks the library id out of whichever route type has such a field, decided per type at compile
// time. The view points into the route, so it must not outlive it.
std::optional<std::string_view> library_of(const AppRoute& route) {
  return std::visit(
      [](const auto& r) -> std::optional<std::string_view> {
        if constexpr (requires { r.library_id; }) {
          return std::string_view(r.library_id);
        } else {
          return std::nullopt;
        }
      },
      route);
}

}  // namespace

// Looks up by exact path and returns a pointer into the shared table, so the body is not copied
// here.
std::optional<BrowserAsset> find_browser_asset(std::string_view path) {
  const auto& table = unpacked_assets();
  auto it = table.find(std::string(path));
  if (it == table.end()) return std::nullopt;
  CachePolicy policy = CachePolicy::Day;
  // The folder test comes first, so an HTML file below "assets/" would count as immutable too.
  // Other HTML is not stored, and the rest is kept for a day.
  if (path.starts_with("assets/")) {
    policy = CachePolicy::Immutable;
  } else if (path.ends_with(".html")) {
    policy = CachePolicy::NoStore;
  }
  return BrowserAsset{std::string(asset_content_type(path)), &it->second, policy};
}

std::vector<std::string> browser_asset_paths() {
  std::vector<std::string> out;
  for (const auto& [path, body] : unpacked_assets()) out.push_back(path);
  // The hash table has no defined order; sorting makes the list the same on each call.
  std::sort(out.begin(), out.end());
  return out;
}

DavResult<AppRouteResponse> LibraryDavBackend::handle_app_route(const AppRoute& route,
                                                                std::optional<std::string_view> query) {
  (void)query;  // already read into the route
  if (const auto* dav = std::get_if<route::Dav>(&route)) {
    // Only the bare application address yields the start page. Anything deeper that arrives as
    // this route gets the empty JSON document.
    if (!dav->segments.empty()) return json_not_found();
    auto page = find_browser_asset(kStartPage);
    if (!page) return std::unexpected(std::string("the start page is missing from this build"));
    return AppRouteResponse{page->content_type, *page->body, CachePolicy::NoStore, false};
  }
  if (const auto* asset = std::get_if<route::Asset>(&route)) {
    auto found = find_browser_asset(asset->path);
    // Plain text here, unlike the JSON routes, whose not-found body is "{}".
    if (!found) return AppRouteResponse{std::string(kTextType), "Not Found", CachePolicy::NoStore, true};
    return AppRouteResponse{found->content_type, *found->body, found->cache, false};
  }
  if (std::holds_alternative<route::NotFound>(route) || std::holds_alternative<route::File>(route)) {
    return json_not_found();
  }

  // Fetched only after the routes above, so the page and its assets are still served when the
  // environment cannot be had.
  auto e = env();
  if (!e) return std::unexpected(e.error());

  if (std::holds_alternative<route::Libraries>(route)) {
    auto rows = libraries::list_libraries(*e->db);
    if (!rows) return std::unexpected("list libraries: " + rows.error().message);
    std::vector<libraries::LibraryRow> shown;
    for (auto& row : *rows) {
      if (!row.hidden_by) shown.push_back(std::move(row));
    }
    // The default library comes first whatever its age, then the rest from oldest to newest. With
    // the default created at 300 and others at 100 and 200, the order is 300, 100, 200. Equal
    // times keep the order of the query.
    std::stable_sort(shown.begin(), shown.end(), [](const auto& a, const auto& b) {
      const bool a_default = a.id == libraries::kDefaultLibraryId;
      const bool b_default = b.id == libraries::kDefaultLibraryId;
      if (a_default != b_default) return a_default;
      return a.created_at_ms < b.created_at_ms;
    });
    Json list = Json::array();
    // The active library may be one of the hidden ones left out above. The client must not be
    // pointed at an id missing from its list, so the first one shown stands in, or null when the
    // list is empty.
    bool active_shown = false;
    for (const auto& row : shown) {
      list.push_back(Json{{"id", row.id}, {"name", row.name}});
      active_shown = active_shown || row.id == e->active_library;
    }
    Json active = nullptr;
    if (active_shown) {
      active = e->active_library;
    } else if (!shown.empty()) {
      active = shown.front().id;
    }
    return json_answer(Json{{"libraries", std::move(list)}, {"activeLibraryId", std::move(active)}});
  }

  // From here on a route must name a library; one that doesn't ends as not found.
  const std::optional<std::string_view> library = library_of(route);
  if (!library) return json_not_found();
  const std::string library_id(*library);
  // Checked once, ahead of all the per-library branches, so a new branch belongs below it. A
  // failed check is an error, while a plain "no" looks to the client just like an unknown address.
  auto browsable = library_is_browsable(library_id);
  if (!browsable) return std::unexpected(browsable.error());
  if (!*browsable) return json_not_found();

  // Shared by the collection list and the single collection, so both apply the same public-only
  // filter. It captures locals by reference and must not be kept beyond this call.
  const auto summaries = [&]() -> DavResult<std::vector<media_lib::CollectionSummary>> {
    auto rows = e->db->with_connection([&](sqlite::Connection& conn) {
      return media_lib::list_collection_summaries(conn, library_id, media_lib::VaultFilter::public_only(), false);
    });
    if (!rows) return std::unexpected("list collections: " + rows.error().message);
    return std::move(*rows);
  };

  if (std::holds_alternative<route::LibraryCollections>(route)) {
    auto rows = summaries();
    if (!rows) return std::unexpected(rows.error());
    Json list = Json::array();
    for (const auto& s : *rows) list.push_back(media_lib::collection_summary_json(s));
    return json_answer(Json{{"collections", std::move(list)}});
  }

  // Both routes list one level of the tree. The folders route has no path, so it lists the top
  // level and keeps only the collections; browsing keeps files as well.
  if (std::holds_alternative<route::LibraryFolders>(route) || std::holds_alternative<route::LibraryBrowse>(route)) {
    const auto* browse = std::get_if<route::LibraryBrowse>(&route);
    const DavSegments path = browse ? browse->folder_path : DavSegments{};
    auto listed = list_tree_collection(library_id, path);
    if (!listed) return std::unexpected(listed.error());
    // Two layers: the outer one holds an error, the inner one is empty when there is no listing
    // for the path. An existing but empty folder passes both and gives an empty "entries" array.
    if (!*listed) return json_not_found();
    Json entries = Json::array();
    for (const auto& entry : **listed) {
      if (!browse && !lan_webdav::is_collection(entry)) continue;
      // Rebuilt for each entry from the full path: entry "c.jpg" in folder "a/b" ends in "files",
      // the library id, "a", "b", "c.jpg". Ids and title stay null, as the tree listing doesn't
      // supply them.
      DavSegments segments{std::string(kAppSegment), "files", library_id};
      segments.insert(segments.end(), path.begin(), path.end());
      segments.push_back(lan_webdav::entry_name(entry));
      entries.push_back(entry_json(entry, lan_webdav::build_dav_href(segments, false)));
    }
    const std::string name = path.empty() ? std::string("Library") : path.back();
    return json_answer(Json{{"name", name}, {"entries", std::move(entries)}});
  }

  if (const auto* media = std::get_if<route::LibraryMedia>(&route)) {
    // Asks for one row more than a page, so the extra row shows whether anything follows without a
    // second query. Without a "before" id the newest-page mode is used and the 0 is just a filler.
    BrowserMediaQuery q{library_id, media->before ? BrowserMediaQuery::Mode::Before : BrowserMediaQuery::Mode::Recent,
                        media->before.value_or(0), kBrowserPageSize + 1};
    auto rows = list_browser_media(*e->db, q);
    if (!rows) return std::unexpected("list media: " + rows.error());
    // The page is cut by rows, not by the entries shown, so that a row left out never stops
    // the paging early.
    Json next = nullptr;
    std::span<const BrowserMediaRow> page(*rows);
    // If the page size were 3, four rows would come back: three are kept and "next" is the third
    // one's id, which the client can send as "before". Exactly three rows leave "next" null,
    // ending the paging. The span only views the rows, so they must stay alive until the answer is
    // built.
    if (page.size() > static_cast<size_t>(kBrowserPageSize)) {
      page = page.first(static_cast<size_t>(kBrowserPageSize));
      next = page.back().asset_id;
    }
    return json_answer(Json{{"name", "Library"},
                            {"entries", media_entries(library_id, page, e->thumbnails_dir)},
                            {"next", std::move(next)}});
  }

  if (const auto* collection = std::get_if<route::LibraryCollection>(&route)) {
    auto rows = summaries();
    if (!rows) return std::unexpected(rows.error());
    // The id is looked for among the filtered summaries before any media is read, so a collection
    // outside the public filter is not found even if its id is known. The summary also supplies
    // the name.
    auto it = std::find_if(rows->begin(), rows->end(),
                           [&](const auto& s) { return s.id == collection->collection_id; });
    if (it == rows->end()) return json_not_found();
    auto items = list_browser_media(
        *e->db, BrowserMediaQuery{library_id, BrowserMediaQuery::Mode::Collection, collection->collection_id, 0});
    if (!items) return std::unexpected("list media: " + items.error());
    // No "next" key here: this answer is not split into pages.
    return json_answer(Json{{"name", it->name}, {"entries", media_entries(library_id, *items, e->thumbnails_dir)}});
  }
  // Reached by a route that names a browsable library but matches none of the branches above.
  return json_not_found();
}

}  // namespace kz::webdav
