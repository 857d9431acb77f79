// What the WebDAV server shows: the server owns the HTTP side (binding, Host check, paths,
// methods, files, ranges, ETags, PROPFIND XML); a `DavBackend` answers every question about
// the tree it serves. The library's backend lives in the application; tests serve a folder.
//
// The four operations are called concurrently from the connection workers (blocking threads),
// so an implementation must be safe to call from several threads at once. Errors are texts; the
// server answers them with 500 and logs them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fs-support/file.hpp"

namespace kz::lan_webdav {

using DavSegments = std::vector<std::string>;  // decoded path segments, never "." or ".."

// ---- Application routes (the small web app under the root segment "_kelmo") ----

enum class CachePolicy {
  NoStore,    // "no-store"
  Immutable,  // "private, max-age=31536000, immutable"
  Day,        // "private, max-age=86400"
};
std::string_view cache_control_value(CachePolicy policy);

struct AppRouteResponse {
  std::string content_type;
  std::string body;  // bytes
  CachePolicy cache = CachePolicy::NoStore;
  bool not_found = false;  // answer 404 instead of 200
};

// A parsed application route (what the decoded segments and the raw query name).
namespace app_route {
struct Dav {  // a plain WebDAV path: every segment
  DavSegments segments;
};
struct File {  // a file of a library, by folder path or by medium id
  std::string library_id;
  std::variant<DavSegments, int64_t> target;
};
struct Libraries {};
struct LibraryCollections {
  std::string library_id;
};
struct LibraryFolders {
  std::string library_id;
};
struct LibraryBrowse {
  std::string library_id;
  DavSegments folder_path;
};
struct LibraryMedia {
  std::string library_id;
  std::optional<int64_t> before;
};
struct LibraryCollection {
  std::string library_id;
  int64_t collection_id = 0;
};
struct Asset {
  std::string path;  // the segments after "_kelmo" joined by "/"; empty for the start page
};
struct NotFound {};
}  // namespace app_route

using AppRoute = std::variant<app_route::Dav, app_route::File, app_route::Libraries, app_route::LibraryCollections,
                              app_route::LibraryFolders, app_route::LibraryBrowse, app_route::LibraryMedia,
                              app_route::LibraryCollection, app_route::Asset, app_route::NotFound>;

// ---- Entries of the tree ----

struct DavThumbRef {
  std::filesystem::path path;  // local file of the thumbnail image
  std::string mime;
};

struct DavThumbnail {
  enum class Kind { None, OnDemand, Ready };
  Kind kind = Kind::None;
  std::optional<DavThumbRef> ready;  // set exactly when kind is Ready

  static DavThumbnail none() { return {}; }
  static DavThumbnail on_demand() { return {Kind::OnDemand, std::nullopt}; }
  static DavThumbnail of(DavThumbRef ref) { return {Kind::Ready, std::move(ref)}; }
};

struct DavCollection {
  std::string name;
};

struct DavFile {
  std::string name;
  std::string mime;
  std::filesystem::path path;      // where the file lies (the backend opens it: `open_file`)
  uint64_t size = 0;
  std::optional<int64_t> modified;  // Unix milliseconds
  DavThumbnail thumbnail;
  int64_t source = 0;               // the backend's own name for the file (the library: its copy's id)
};

using DavEntry = std::variant<DavCollection, DavFile>;

inline bool is_collection(const DavEntry& entry) { return std::holds_alternative<DavCollection>(entry); }
inline const std::string& entry_name(const DavEntry& entry) {
  return std::visit([](const auto& e) -> const std::string& { return e.name; }, entry);
}

// ---- The interface ----

template <class T>
using DavResult = std::expected<T, std::string>;

class DavBackend {
 public:
  virtual ~DavBackend() = default;

  // GET and HEAD only, before anything else: a response for an application route, or nothing
  // when the path is a WebDAV path the server answers itself. `query` is raw (undecoded).
  virtual DavResult<std::optional<AppRouteResponse>> app_route(const DavSegments& segments,
                                                               std::optional<std::string_view> query) = 0;

  // The entry at a path of at least one segment (the root is the server's own); nothing when
  // there is none.
  virtual DavResult<std::optional<DavEntry>> resolve_path(const DavSegments& segments) = 0;

  // The children of a collection, in the order they are shown (possibly empty segments: the
  // root); nothing counts as empty.
  virtual DavResult<std::optional<std::vector<DavEntry>>> list_collection(const DavSegments& segments) = 0;

  // The thumbnail of a file whose thumbnail is OnDemand (rendered now if need be); nothing when
  // none can be had.
  virtual DavResult<std::optional<DavThumbRef>> open_thumbnail(const DavSegments& segments) = 0;

  // The bytes of a file the backend answered, or of a thumbnail it referred to, opened for
  // reading: a regular file, read-only. Nothing when they cannot be had (answered as a missing
  // file). The server never opens a path itself: the backend alone knows where its files may lie.
  virtual DavResult<std::optional<fs_support::File>> open_file(const DavFile& file) = 0;
  virtual DavResult<std::optional<fs_support::File>> open_thumbnail_file(const DavThumbRef& thumbnail) = 0;
};

}  // namespace kz::lan_webdav
