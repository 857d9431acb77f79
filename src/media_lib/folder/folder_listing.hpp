// The folder tree of the open library (or its trash) for the sidebar: `list_folders` and the
// command `find_all`, which marks the folders whose directory has vanished from a mounted volume.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ipc/invoke.hpp"
#include "media_lib/browse_scope.hpp"
#include "media_lib/folder/folder_dao.hpp"
#include "media_lib/query_builder.hpp"

namespace kz::media_lib {

struct ListedFolder {
  FolderRow row;
  bool on_volume = false;  // its endpoint is a removable or network volume
};

// The library's folders (or its trashed ones), newest first, each with the number of live,
// untrashed items of the library whose master copy lies in it, read from one snapshot of the
// database (the caller's transaction, when it is in one). Items outside `vault` neither count
// nor make a folder part of the tree.
sqlite::Result<std::vector<ListedFolder>> list_folders(sqlite::Connection& conn, std::string_view library_id,
                                                       bool deleted_only, bool roots_only, bool show_protected,
                                                       const VaultFilter& vault);

// The condition on the folder `c` of the library's trash: trashed with an item of the library
// (same batch time), or, when no live item shares its batch, claimed by the library; with
// `roots_only`, only the top folder of each trashed subtree.
void push_library_trash_filter(QueryBuilder& q, std::string_view library_id, bool roots_only);

// Whether each folder's directory has vanished from a volume that is mounted now. A volume's
// folder counts only while its mount path is a mount point of `mount_points` (an unmounted disk
// often leaves its empty mount folder behind). Blocking: touches the file system.
std::vector<bool> missing_folders(const std::vector<ListedFolder>& folders, const std::set<std::string>& mount_points);

nlohmann::ordered_json folder_record_json(const FolderRow& row, bool missing);

commands::Outcome find_all_body(commands::Call& call);

}  // namespace kz::media_lib
