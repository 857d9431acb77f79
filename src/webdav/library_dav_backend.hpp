// The library as the WebDAV server shows it: the folders of a library as collections, their
// public files (and subtitle sidecars) as files with thumbnails, and the small web application
// under the root segment "_kelmo" with its JSON documents. Read-only; only public, visible,
// online and unencrypted media ever appear, and paths taken from rows stay confined (a file
// name is one plain component, a folder path has no "." or ".." component, a stored thumbnail
// stays inside the thumbnail folder).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "lan-webdav/dav_backend.hpp"

namespace kz::app {
class StateRegistry;
}
namespace kz::media_lib {
class Database;
}

namespace kz::webdav {

using lan_webdav::AppRoute;
using lan_webdav::AppRouteResponse;
using lan_webdav::DavEntry;
using lan_webdav::DavFile;
using lan_webdav::DavResult;
using lan_webdav::DavSegments;
using lan_webdav::DavThumbRef;

// The root segment of the web application's paths.
inline constexpr std::string_view kAppSegment = "_kelmo";
// A media page holds this many entries; the query asks for one more to know whether another
// page follows.
inline constexpr int64_t kBrowserPageSize = 300;
// Sidecar lookups bind at most this many ids per statement.
inline constexpr size_t kSidecarIdChunk = 500;

// What the decoded segments and the raw query of a request name.
AppRoute parse_app_route(const DavSegments& segments, std::optional<std::string_view> query);

// ---- Folder tree ------------------------------------------------------------------------------

struct FolderChild {
  std::string name;  // unique among its siblings
  int64_t id = 0;
  bool operator==(const FolderChild&) const = default;
};

struct FolderSource {
  int64_t id = 0;
  std::optional<int64_t> parent_id;
  std::string name;
};

// The folders of one library as child lists keyed by parent (the root: no parent).
struct FolderTree {
  std::vector<FolderChild> root;
  std::unordered_map<int64_t, std::vector<FolderChild>> children;

  // The children of a folder (none: the root); empty for a folder without children.
  const std::vector<FolderChild>& children_of(std::optional<int64_t> folder) const;
};

// Display names: the name trimmed, "Folder <id>" when blank; each child list sorted by the
// names' bytes then by id, and repeated names made unique with " (2)", " (3)", ...
FolderTree build_folder_tree(std::span<const FolderSource> folders);

// A node of the tree: the root (no folder) or a folder.
struct TreeNode {
  std::optional<int64_t> folder_id;
};
// Follows the segments by exact display name; none when a segment names no child.
std::optional<TreeNode> walk_folder_tree(const FolderTree& tree, std::span<const std::string> segments);

// ---- Rows -----------------------------------------------------------------------------------

struct DavFileRow {
  int64_t asset_id = 0;
  int64_t location_id = 0;  // the copy served
  std::string file_name;
  std::string path;  // absolute path of the copy
  int64_t byte_size = 0;
  std::optional<int64_t> modified_ms;
  std::optional<int64_t> mime_type;  // stored MIME code
  std::optional<std::string> thumb_rel;
  std::optional<int64_t> file_type;
};

struct BrowserMediaRow : DavFileRow {
  std::optional<int64_t> entry_id;
  std::optional<std::string> title;
};

struct BrowserMediaQuery {
  enum class Mode { Recent, Before, Collection, Single };
  std::string library_id;
  Mode mode = Mode::Recent;
  int64_t id = 0;      // Before: the id to go below; Collection: the collection; Single: the medium
  int64_t limit = 0;   // Recent and Before
};

// True when the row's file name is one plain component and its path has no "." or ".."
// component: only such rows are listed or served.
bool row_path_is_confined(const DavFileRow& row);
// True when a stored thumbnail path stays inside the thumbnail folder: relative, without "."
// or ".." components.
bool thumb_path_is_confined(std::string_view thumb_rel);

// The file of a row under a display name (type from the name's extension, else the stored
// code; negative sizes as 0; the thumbnail Ready, OnDemand or None).
DavFile dav_file_entry(const DavFileRow& row, std::string name, const std::filesystem::path& thumbnails_dir);

// The public, visible, online, unencrypted files of a folder of the library (by name when one
// is given), ordered by file name then medium id. Errors are the database's text.
DavResult<std::vector<DavFileRow>> find_folder_file(media_lib::Database& db, int64_t folder_id,
                                                    std::string_view library_id,
                                                    std::optional<std::string_view> file_name);

// The media rows of a library: newest first (Recent, Before), in collection order, or one.
DavResult<std::vector<BrowserMediaRow>> list_browser_media(media_lib::Database& db, const BrowserMediaQuery& query);

// ---- The backend ------------------------------------------------------------------------------

class LibraryDavBackend final : public lan_webdav::DavBackend {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Reads the database, the open library and the folders from the registry on every call.
  // `clock` measures the age of cached folder trees (tests move it on).
  explicit LibraryDavBackend(std::weak_ptr<app::StateRegistry> states, Clock clock = nullptr);

  DavResult<std::optional<AppRouteResponse>> app_route(const DavSegments& segments,
                                                       std::optional<std::string_view> query) override;
  DavResult<std::optional<DavEntry>> resolve_path(const DavSegments& segments) override;
  DavResult<std::optional<std::vector<DavEntry>>> list_collection(const DavSegments& segments) override;
  DavResult<std::optional<DavThumbRef>> open_thumbnail(const DavSegments& segments) override;
  // A file's copy through the library's one road to an item's file (`media_lib::open_item_file`);
  // a thumbnail beneath the thumbnail folder, no link followed. A copy refused there is missing.
  DavResult<std::optional<fs_support::File>> open_file(const DavFile& file) override;
  DavResult<std::optional<fs_support::File>> open_thumbnail_file(const DavThumbRef& thumbnail) override;

  // The answer of an application route (every route but Dav with segments and File).
  DavResult<AppRouteResponse> handle_app_route(const AppRoute& route, std::optional<std::string_view> query);

  // A live library that is not hidden; an id without a row when it is "default" or still owns
  // a live medium.
  DavResult<bool> library_is_browsable(std::string_view library_id);
  // The library's folder tree, reused for less than 5 seconds.
  DavResult<std::shared_ptr<const FolderTree>> load_folder_tree(std::string_view library_id);
  // The files of a folder (sidecars under names that follow their medium), in listing order.
  DavResult<std::vector<DavFile>> list_folder_files(int64_t folder_id, std::string_view library_id);
  DavResult<std::optional<DavEntry>> resolve_tree_path(std::string_view library_id, const DavSegments& segments);
  DavResult<std::optional<std::vector<DavEntry>>> list_tree_collection(std::string_view library_id,
                                                                       const DavSegments& segments);

 private:
  struct Env {
    std::shared_ptr<app::StateRegistry> states;
    std::shared_ptr<media_lib::Database> db;
    std::string active_library;
    std::filesystem::path thumbnails_dir;
  };
  struct FoundFile {
    DavFile file;
    int64_t asset_id = 0;
  };
  struct Scope {
    std::string library_id;
    std::variant<DavSegments, int64_t> target;
  };

  DavResult<Env> env();
  DavResult<std::optional<Scope>> resolve_dav_scope(const DavSegments& segments);
  DavResult<std::optional<FoundFile>> find_tree_file(std::string_view library_id, const DavSegments& segments);
  DavResult<std::optional<FoundFile>> look_up_media_entry(std::string_view library_id, int64_t media_id);
  DavResult<std::optional<FoundFile>> find_scoped_file(const Scope& scope);

  std::weak_ptr<app::StateRegistry> states_;
  Clock clock_;
  std::mutex tree_mutex_;
  // library id -> (built at, tree); guarded by tree_mutex_, held only to look up or store.
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, std::shared_ptr<const FolderTree>>,
           std::less<>>
      trees_;
};

// The backend over the application's managed state.
std::shared_ptr<LibraryDavBackend> make_library_dav_backend(std::weak_ptr<app::StateRegistry> states);

}  // namespace kz::webdav
