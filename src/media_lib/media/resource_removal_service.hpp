// How a format (resource) leaves its item: detached (tombstoned with its copies, its files
// disposed of by a fixed rule) or trashed (split off into an item of its own that goes into the
// app trash and remembers where it came from, so a restore can put it back).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "media_lib/database.hpp"
#include "media_lib/media/asset_files.hpp"
#include "media_lib/media/item_file_open.hpp"
#include "media_lib/media/media_repository.hpp"
#include "media_lib/media/service_result.hpp"

namespace kz::platform {
class SystemTrash;
}

namespace kz::media_lib {

// What removing a copy does to its file.
enum class ResourceRemoval : uint8_t {
  Shared,   // another live item holds the same file: only unlinked, never touched
  Choose,   // the user's own file: disposed of only when the caller lets user files go
  Library,  // the library's own storage: always disposed of
};
// "shared", "choose", "library".
std::string_view serialize_resource_removal(ResourceRemoval removal);

ResourceRemoval disposal_for(std::string_view storage_kind, bool in_folder, bool shared);
// disposal_for of the row's storage kind, whether it lies in a folder, and holders > 1.
ResourceRemoval location_disposal(const AssetFileRow& row);

// One copy to dispose of: its row, and its folder opened through the one gate while the row was
// live (a refusal when the copy lies nowhere it may be changed from here: its disk not connected,
// in no place chosen on this computer, or a link or another mount on the way).
struct CopyToDispose {
  AssetFileRow row;
  CopyPlaceOpen place;
};

// The resource's own copies (backup copies elsewhere are not among them); empty for an unknown
// or tombstoned resource. Each copy's folder is opened here, before its row goes.
SvcResult<std::vector<CopyToDispose>> resource_files_to_dispose(Database& db, int64_t resource_id);

// Disposes of one copy's file by its removal rule, acting only inside the folder the gate opened:
// a missing file, or a copy the gate refused, is left alone (the latter logged); a reference file
// goes to the system trash (only when user files may go); a content-store blob is left to the
// store's collection; vault ciphertext is deleted, but only when the file really is one of our
// encrypted files (a row's path alone never deletes anything).
SvcResult<void> dispose_location_file(const CopyToDispose& copy, bool user_files_allowed, platform::SystemTrash& trash);
// The same with the desktop trash of this user.
SvcResult<void> dispose_location_file(const CopyToDispose& copy, bool user_files_allowed);

// Detaches the resource: tombstoned with its copies, its files disposed of without touching
// user files. Answers the item it left.
SvcResult<MediaItem> remove_resource_from_item(Database& db, int64_t resource_id);

// The app trash as the resource workflows need it: moves the items' files into the app trash
// and marks them trashed at `trashed_at_ms`, or fails leaving them as they were.
class AppTrash {
 public:
  virtual ~AppTrash() = default;
  virtual SvcResult<void> trash_media(Database& db, std::span<const MediaItem> items, int64_t trashed_at_ms) = 0;
};

// Splits the resource off into a detached item and hands it to the app trash; when the trash
// refuses, the resource is folded back into its item and the refusal is the answer.
SvcResult<MediaItem> trash_resource(Database& db, AppTrash& app_trash, int64_t resource_id);

// (detached item id, host item id) pairs to fold back after a restore.
using ReattachPlan = std::vector<std::pair<int64_t, int64_t>>;
// Plans the return of the detached items of a restore batch to their hosts; refuses when a host
// is trashed outside the batch, lives in another vault now, or is gone while the item cannot
// stand alone.
SvcResult<ReattachPlan> plan_detached_restore(Database& db, std::span<const MediaItem> batch);
// Moves every format of the item into the host and tombstones the item; answers the host.
SvcResult<MediaItem> merge_item_into_host(Database& db, int64_t item_id, int64_t host_id);

}  // namespace kz::media_lib
