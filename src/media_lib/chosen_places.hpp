// The places the person chose on this computer: a folder imported here, a volume or a backup
// folder registered here. Only what lies in one of them is read or changed for the person.
//
// Rows a merge or a replace brings name the places of the installation that wrote them; they
// never add one here. So the record is kept in a table no merge touches (`chosen_places`), and
// every row of it is sealed with a key that only this installation holds (a file beside
// installation.json, never inside a library file): a row whose seal does not hold, such as one
// a replaced library file brought along, is dropped when the library opens.
//
// A place also records the file system its folder lay on when chosen and where on it, so that a
// disk or a mount put over the folder later is told from the folder the person chose.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sqlite/sqlite.hpp"

namespace kz::media_lib {

class Database;

struct ChosenPlace {
  int64_t endpoint_id = 0;
  std::string rel_path;   // the folder on its endpoint; "" for the whole endpoint
  std::string disk;       // the file system it lay on when chosen; "" when that was not known
  std::string disk_path;  // where on that file system
};

// Where the folder at the absolute `path` lies now, judged on the folder itself (reached
// following no link): its file system and its path there. None when it cannot be opened.
struct FolderDisk {
  std::string disk;
  std::string path;
};
std::optional<FolderDisk> folder_disk_now(const std::filesystem::path& path);

// Records that the person chose the folder `rel_path` of the endpoint `endpoint_id`, which lies
// at the absolute `path` on this computer now (its disk is recorded when it can be opened).
// Choosing a place again records its disk anew. Answers whether the place is new (no place was
// recorded there before). An error when the library was opened without the installation's key
// (see `settle_chosen_places`).
sqlite::Result<bool> choose_place(sqlite::Connection& conn, int64_t endpoint_id, std::string_view rel_path,
                                  const std::filesystem::path& path);

// Forgets a place the person no longer holds in the library (its folder removed from it).
sqlite::Result<void> forget_chosen_place(sqlite::Connection& conn, int64_t endpoint_id, std::string_view rel_path);

// Seals the places of `endpoint_id` anew after its key changed (a one-time upgrade of how a
// registration is keyed). Rows of the table are trusted once the library is open.
sqlite::Result<void> reseal_chosen_places(sqlite::Connection& conn, int64_t endpoint_id);

// The deepest place chosen on `endpoint_id` that holds `rel_path` (by whole components; "" is
// the endpoint's root); none when no chosen place holds it.
sqlite::Result<std::optional<ChosenPlace>> chosen_place_holding(sqlite::Connection& conn, int64_t endpoint_id,
                                                                std::string_view rel_path);

// Run at every open of the library, after its local root is adopted: reads this installation's
// key at `key_path` and drops every row whose seal does not hold. On the first open with this
// record (no key yet) the key is made and the places the library imported here before are
// recorded, once: the top folders this installation wrote on the local root and on the volumes
// and backup folders bound here.
std::expected<void, std::string> settle_chosen_places(Database& db, const std::filesystem::path& key_path,
                                                      std::string_view local_installation_id);

// The key file's name beside installation.json.
inline constexpr std::string_view kChosenPlacesKeyFileName = "chosen-places.key";

}  // namespace kz::media_lib
