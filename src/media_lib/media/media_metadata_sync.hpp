// Whether this machine can see the files the catalogue lists: the presence sync that records
// each change in this installation's observations, and the small pieces the background pass
// uses around its metadata steps.
#pragma once

#include "app-support/cancellation.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app-support/runtime.hpp"
#include "media_lib/database.hpp"
#include "sqlite/sqlite.hpp"

namespace kz::media_lib {

struct PresenceRow {
  int64_t id = 0;
  int64_t location_id = 0;  // the copy that is checked: the item's visible copy
  std::string path;
  bool file_exists = false;
  bool observed = false;  // this installation has a record of the copy
};

struct IdentityRow {
  int64_t id = 0;
  std::string path;
  int64_t device_id = 0;
  int64_t inode = 0;
};

struct ItemPathRow {
  int64_t id = 0;
  std::string path;
};

struct ContentPathRow {
  int64_t content_id = 0;
  std::string path;
};

struct ThumbRow {
  int64_t id = 0;
  std::string thumbs;
};

struct PresenceChange {
  int64_t item_id = 0;
  int64_t location_id = 0;
  bool exists = false;
  bool first_sighting = false;  // present, and never recorded by this installation before
};

using InodeMatches = std::map<std::pair<int64_t, int64_t>, std::vector<std::string>>;

// At most this many existence tests of one run are in flight on the blocking pool.
inline constexpr size_t kPresenceChecksInFlight = 64;
// A folder holding at least this many of the checked copies is listed once rather than each
// copy looked up by its path.
inline constexpr size_t kPresenceListingThreshold = 4;

// One entry of a folder's listing: its name and the type the listing gave (a `d_type` value).
struct ListedEntry {
  std::string name;
  unsigned char type = 0;
};
// Whole listings of folders, by the folder's path.
using FolderListings = std::unordered_map<std::string, std::vector<ListedEntry>>;

// What one presence run saw, for the steps of the same pass that look at the same folders: the
// paths it checked (the visible copies of the live items outside the trash, as the run read
// them) and the whole listing of every folder it listed.
struct PresenceWalk {
  std::shared_ptr<const std::vector<PresenceRow>> rows;
  std::unordered_set<std::string_view> paths;  // views into `rows`
  FolderListings listings;
};

// Checks the visible copy of every live item outside the trash; records the changes, and the
// present copies this installation has no record of yet, in one transaction; answers how many
// items changed (a first record of a present copy is not a change). With `walk`, also fills it.
sqlite::Result<int64_t> sync_file_presence(Database& db, app_support::Runtime& runtime, PresenceWalk* walk = nullptr);

// Upserts this installation's observation of the copy and of the live copies that hold the same
// physical file. Other copies of the resource (backups on other volumes) keep their own facts.
sqlite::Result<void> record_file_presence(sqlite::Connection& conn, int64_t location_id, bool exists);
// The same for the item's visible copy; nothing is written when the item has none.
sqlite::Result<void> record_master_file_presence(sqlite::Connection& conn, int64_t item_id, bool exists);

// Something exists at the path (links followed); unreadable counts as absent.
bool path_exists(const std::filesystem::path& path);

bool is_dot_file(const std::filesystem::path& path);

// Regular files under the roots whose (device, inode) pair is wanted. Blocking.
InodeMatches scan_roots_for_inodes(const std::vector<std::filesystem::path>& roots,
                                   const std::set<std::pair<int64_t, int64_t>>& wanted);

// A directory as a walk saw it. Adding, removing or renaming an entry changes the directory's
// modification time; a change of owner or mode changes its change time; a mount over it or a
// replacement changes its device or inode. `present` is false for a root that did not exist.
struct DirectoryStamp {
  std::string path;
  bool follow = false;  // a root: links followed, as the walk opens it
  bool present = false;
  int64_t device = 0;
  int64_t inode = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  friend bool operator==(const DirectoryStamp&, const DirectoryStamp&) = default;
};
// The directory at `path` now (links followed when `follow`); not present when it is gone or is
// no longer a directory.
DirectoryStamp stamp_directory(const std::string& path, bool follow);

// The walk above that also stamps every directory it goes through (the roots included). Answers
// false in `complete` when a directory could not be read in full (a listing error): its stamps
// then do not describe everything the walk missed. `stop` is asked before every entry: a walk it
// stops answers what it found so far, not `complete`.
InodeMatches scan_roots_for_inodes(const std::vector<std::filesystem::path>& roots,
                                   const std::set<std::pair<int64_t, int64_t>>& wanted,
                                   std::vector<DirectoryStamp>& directories, bool& complete,
                                   app_support::WalkStop* stop = nullptr);

}  // namespace kz::media_lib
