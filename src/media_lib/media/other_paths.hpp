// One file is one file, whatever path names it. Before a file is taken from where it is (moved,
// renamed, encrypted in place, trashed, deleted), the copies of other live items that reach the
// same file by another path (a folder reached through a link or a second mount, the same share
// mounted twice, a hard link) are found, as copies that name one path are: such a file is shared.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "media_lib/database.hpp"
#include "media_lib/media/asset_files.hpp"
#include "sqlite/sqlite.hpp"

namespace kz::media_lib {

// Another live item's copy that reaches the file of one of the rows asked about.
struct OtherPathHolder {
  size_t row = 0;  // index of the row asked about
  int64_t own_location_id = 0;  // that row's copy
  int64_t location_id = 0;
  int64_t resource_id = 0;
  int64_t asset_id = 0;
  std::optional<int64_t> folder_id;
  int64_t endpoint_id = 0;
  bool is_primary = false;  // the copy is its item's own
  std::string path;
  // It names the same directory entry (through a link or another mount), not a hard link of the
  // file: the entry moving takes the file from that path too.
  bool same_entry = false;
  // False when its volume did not answer in time: it may reach the file, so it counts as doing so.
  bool answered = true;
  // Its path with every link resolved, when its volume answered.
  std::optional<std::string> real_path;
};

// The holders by another path of the rows' files: copies of items that share a row's content,
// and copies of any content that name the row's file where it really lies or through another
// mount of that place (a folder replaced by a link to another folder of the library: the file
// there is not the row's content). Those are read in one short use of a connection, and the
// files are looked at before and afterwards, outside any connection, with a time limit per
// mount. Managed copies, rows without a path here and files that are gone have none.
sqlite::Result<std::vector<OtherPathHolder>> find_other_path_holders(Database& db, std::span<const AssetFileRow> rows);

// The holders by another path of the files of the folders `folder_ids` (every live copy in them)
// that lie outside those folders.
sqlite::Result<std::vector<OtherPathHolder>> find_other_path_holders_of_folders(Database& db,
                                                                               std::span<const int64_t> folder_ids);

// Counts every other item that reaches a row's file by another path among the row's holders, so
// that the rule for files several items hold applies to it.
void count_other_path_holders(std::span<AssetFileRow> rows, std::span<const OtherPathHolder> holders);

// Both of the above.
sqlite::Result<std::vector<OtherPathHolder>> add_other_path_holders(Database& db, std::span<AssetFileRow> rows);
// The same for the rows of several items at once (`row` counts through the lists in order).
sqlite::Result<std::vector<OtherPathHolder>> add_other_path_holders(Database& db,
                                                                   std::span<std::vector<AssetFileRow>* const> lists);

}  // namespace kz::media_lib
