// The one road to the bytes of an item's file. Every road that hands a copy's bytes out or opens
// it for someone (WebDAV, the LAN server's streams and thumbnails, the player's streams, the
// asset scheme, export of copies, backups, the page's file routes) opens it here, and only here:
// beneath the folder the person imported (the top of the copy's folder tree on its endpoint) or,
// on a volume, beneath the volume's root, following no link and crossing no mount below it, and
// never inside the system's own folders or another user's home, wherever a row says it lies.
//
// The folder it opens beneath is checked to be the one the library recorded: on a volume, the
// disk mounted at its mount path now has the endpoint's key; on the machine's own disk, the
// folder is a real folder (no link on the way to it), reached where the system reaches it (no
// other part of a disk bound over it), on none of the person's volumes, outside the system's own
// folders and the other users' homes. That check reads the mount table; its verdict is kept
// until the mount table changes, so a request pays only the opens.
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

// Where a copy lies on this machine, as its rows say.
struct ItemFilePlace {
  int64_t location_id = 0;
  int64_t endpoint_id = 0;
  std::string endpoint_kind;               // "local", "removable", "network", ...
  std::string endpoint_key;                // the endpoint's stable key
  std::optional<std::string> mount_path;   // this installation's binding; none: not here
  std::string top_folder;                  // the top of the copy's folder tree ("": the endpoint's root)
  std::string below;                       // the copy below that folder: folders and name, or blob key
  // Set when the rows lead elsewhere: the copy's folder lies on another endpoint or outside the
  // top of its tree, or its name or key is not plain names.
  std::optional<std::string> leads_elsewhere;

  // The absolute path the rows give (mount path, top folder, below).
  std::string path() const;
};

// The place of a live copy by its id; none when no live copy has that id.
sqlite::Result<std::optional<ItemFilePlace>> load_item_file_place(sqlite::Connection& conn, int64_t location_id);

// Why a copy did not open: `missing` when nothing is there to open (an unmounted volume, a
// removed file); otherwise it was refused. `reason` says it in words.
struct ItemFileRefusal {
  bool missing = false;
  std::string reason;
};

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

// Opens the copy at `place`. A refusal is logged and journalled (kind "item_file_refused").
ItemFileOpen open_item_file(const ItemFilePlace& place);
// The same by the copy's id; a copy without a live row is missing. A database failure is a
// refusal that says so.
ItemFileOpen open_item_file(Database& db, int64_t location_id);
ItemFileOpen open_item_file(sqlite::Connection& conn, int64_t location_id);

}  // namespace kz::media_lib
