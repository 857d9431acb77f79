// The one gate to an item's file. Every road that reads a copy's bytes (WebDAV, the LAN
// server's streams and thumbnails, the player's streams, the asset scheme, export, backups, the
// page's file routes, tools started on a copy) opens it here, and every road that changes a copy
// or its folder (moves, renames, trash, removal) opens the folder here and acts relative to it.
//
// Only what lies in a place the person chose on this computer opens (see chosen_places.hpp): a
// folder imported here, or a volume or backup folder registered here, whatever rows a merge or a
// replace brought. A copy kept by key in the application's data folder opens only inside the store
// folder of its own kind (the trash, vault copies, managed copies), never the database, keys or
// settings beside them. Beneath its place a copy is opened following no link and crossing no
// mount, never inside the system's own folders, another user's home or the application's own
// folders.
//
// The place itself is judged on the folder opened, not on a table read before or after: the
// mount the kernel says the folder lies on must be the file system the place lay on when it was
// chosen, at the same place of it (a disk or a user-space file system mounted over the folder
// later is refused, under /opt as under /home), and on a volume the disk mounted there must have
// the volume's key. The verdict is kept while the mount table and the folder stay as they were,
// so a request pays only the opens.
//
// A copy that does not open answers as a missing file does on its road; the log and the journal
// say why (once per copy and reason).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "fs-support/file.hpp"
#include "sqlite/sqlite.hpp"

namespace kz::media_lib {

class Database;

// Why a copy did not open: `missing` when nothing is there to open (an unmounted volume, a
// removed file); otherwise it was refused. `reason` says it in words.
struct ItemFileRefusal {
  bool missing = false;
  std::string reason;
  // The disk the copy or folder is on is not mounted here now (none is, or another disk sits
  // at its place): it is acted on nowhere.
  bool disk_away = false;
  // It lies on another installation's own disk, in no folder imported here.
  bool another_computer = false;
};

// Where a copy lies on this machine, as its rows say.
struct ItemFilePlace {
  int64_t location_id = 0;
  int64_t endpoint_id = 0;
  std::string endpoint_kind;               // "local", "removable", "network", ...
  std::string endpoint_key;                // the endpoint's stable key
  std::optional<std::string> mount_path;   // where the endpoint is on this computer; none: not here
  std::string top_folder;                  // the place the person chose that holds the copy ("": the endpoint's root)
  std::string below;                       // the copy below that folder: folders and name, or blob key
  // The file system the chosen place lay on when chosen, and where on it ("": not known).
  std::string disk;
  std::string disk_path;
  // Set when the rows lead nowhere the person chose here: the copy lies in no chosen place, on
  // another computer's disk, outside its own store folder, or its name or key is not plain names.
  std::optional<ItemFileRefusal> leads_elsewhere;

  // The absolute path the rows give (mount path, top folder, below).
  std::string path() const;
};

// The place of a live copy by its id; none when no live copy has that id.
sqlite::Result<std::optional<ItemFilePlace>> load_item_file_place(sqlite::Connection& conn, int64_t location_id);

// A copy opened for reading: a regular file, read-only, positioned at its start.
struct OpenedItemFile {
  fs_support::File file;
  uint64_t size = 0;
  int64_t modified_ms = 0;  // the file's modification time, Unix milliseconds
  dev_t device = 0;
  ino_t inode = 0;
  std::string path;  // the path the rows give
};

using ItemFileOpen = std::expected<OpenedItemFile, ItemFileRefusal>;

// A name by which a library that reads files by name (the image scaler, the frame generator)
// reads the copy opened here: the very file opened ("/proc/self/fd/N"), whatever becomes of its
// path meanwhile. Good while `opened.file` stays open.
std::string opened_file_name(const OpenedItemFile& opened);

// A folder of the person's opened to be changed (a copy moved into it, made, renamed or taken
// out of it): the road acts relative to the descriptor (openat, mkdirat, renameat, unlinkat),
// never by the folder's path again.
struct OpenedItemFolder {
  fs_support::File folder;  // O_PATH | O_DIRECTORY
  dev_t device = 0;
  ino_t inode = 0;
  std::string path;  // the path the rows give
};
using ItemFolderOpen = std::expected<OpenedItemFolder, ItemFileRefusal>;

// The folder that holds a live copy, opened as above, and the copy's name in it.
struct OpenedCopyPlace {
  OpenedItemFolder folder;
  std::string name;
};
using CopyPlaceOpen = std::expected<OpenedCopyPlace, ItemFileRefusal>;

// Opens the copy at `place`. A refusal is logged and journalled (kind "item_file_refused").
ItemFileOpen open_item_file(const ItemFilePlace& place);
// The same by the copy's id; a copy without a live row is missing. A database failure is a
// refusal that says so.
ItemFileOpen open_item_file(Database& db, int64_t location_id);
ItemFileOpen open_item_file(sqlite::Connection& conn, int64_t location_id);

// The folder of a live copy and its name, by the same rules: to rename, move or take away the
// copy. The copy itself need not be there.
CopyPlaceOpen open_copy_place(sqlite::Connection& conn, int64_t location_id);
CopyPlaceOpen open_copy_place(Database& db, int64_t location_id);

// The library's folder `folder_id`, beneath the place chosen here that holds it. With `create`
// the folders missing below that place are made one by one, following no link.
ItemFolderOpen open_item_folder(sqlite::Connection& conn, int64_t folder_id, bool create = false);

// The folder `rel_path` of the endpoint `endpoint_id`, beneath the place chosen here that holds
// it (a destination the person picked inside a chosen place); `create` as above.
ItemFolderOpen open_endpoint_folder(sqlite::Connection& conn, int64_t endpoint_id, std::string_view rel_path,
                                    bool create = false);

}  // namespace kz::media_lib
