// Items of the open library whose primary files hold the same content, and the library
// checkup: duplicate figures, items kept in one copy only, files still waiting for their hash.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "fs-support/timed_look.hpp"
#include "media_lib/browse_scope.hpp"
#include "media_lib/database.hpp"

namespace kz::media_lib {

// One live copy of an item in a duplicate group. `reachable`: this computer reaches the copy
// now (its place is this computer's own disk or a volume mounted here, and the file was not
// found missing), so deleting it would free its bytes here unless another copy names the same
// file.
struct DuplicateItem {
  int64_t id = 0;
  std::string name;
  std::string local_path;
  std::optional<int64_t> folder_id;
  int64_t size = 0;
  std::string storage;
  std::optional<int64_t> file_type;
  std::optional<std::string> thumbs;
  bool reachable = false;
};

// `count` and `reclaimable` count copies: an item with two copies (its own file and a backup)
// is two. `item_count` counts the distinct items; `reachable_reclaimable` is what deleting all
// but one of the files this computer reaches would free: `item_size` x (reachable files - 1),
// nought when it reaches one or none. Copies that name one file are one file, whether they name
// it by one path or by several (a folder reached through a link or a second mount, hard links):
// deleting one of them frees nothing while another holds the file.
struct DuplicateGroup {
  std::string content_hash;
  int64_t count = 0;
  int64_t item_size = 0;
  int64_t reclaimable = 0;
  std::vector<DuplicateItem> items;  // ascending item id
  int64_t item_count = 0;
  int64_t reachable_reclaimable = 0;
};

// `duplicate_files` and `reclaimable_bytes` sum the groups' copies; `duplicate_items` sums the
// items beyond the first of each group and `reachable_reclaimable_bytes` the groups'
// `reachable_reclaimable`.
struct LibraryCheckup {
  int64_t duplicate_groups = 0;
  int64_t duplicate_files = 0;
  int64_t reclaimable_bytes = 0;
  int64_t single_copy_items = 0;
  int64_t single_copy_bytes = 0;
  int64_t pending_files = 0;
  int64_t duplicate_items = 0;
  int64_t reachable_reclaimable_bytes = 0;
};

// Groups of the live copies of the primary resources of live, untrashed items of the library
// whose primary content is the primary content of two or more such items, one entry per live
// copy (an item with two copies is listed, and counted, twice), in ascending item id. Items of
// every scope take part: a locked vault's items are listed too. Largest `reclaimable` first;
// equal ones in ascending hash order.
// The rows are read first and their connection given back; then the files of the copies this
// computer reaches are looked at, each mount given `look_limit`: a copy on a share that does not
// answer by then (a network share that stopped answering) is not reachable now.
sqlite::Result<std::vector<DuplicateGroup>> query_duplicate_groups(
    Database& db, std::string_view library_id, std::chrono::milliseconds look_limit = fs_support::kLookLimit);

// The duplicate figures of `query_duplicate_groups`, the single copies of the items `vault` lets
// through, and the files of every scope still waiting for their hash, read from one snapshot.
sqlite::Result<LibraryCheckup> query_library_checkup(Database& db, std::string_view library_id,
                                                     const VaultFilter& vault,
                                                     std::chrono::milliseconds look_limit = fs_support::kLookLimit);

nlohmann::ordered_json duplicate_group_json(const DuplicateGroup& group);
nlohmann::ordered_json library_checkup_json(const LibraryCheckup& checkup);

}  // namespace kz::media_lib
