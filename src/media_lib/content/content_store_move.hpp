// Moves a content store still kept under the folder's former name ("contents") into the
// current store folder at start-up, points the managed copies that lived there at the new
// folder and rebases the pending cleanup tasks. Only logs; nothing here stops start-up.
//
// Renames never replace a file, and a copy's key is rewritten only once its file sits in the
// new folder, so an interrupted move leaves every copy reachable; the next start finishes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "media_lib/database.hpp"

namespace kz::e2e_core {
class CleanupStore;
}

namespace kz::media_lib {

struct ContentStoreMovePaths {
  std::filesystem::path old_dir;    // <data folder>/contents
  std::filesystem::path new_dir;    // the current store folder
  std::filesystem::path state_dir;  // the folder of the cleanup queue
};

// "contents" in the data folder, the store folder and the cleanup queue's folder.
ContentStoreMovePaths content_store_move_paths(const std::filesystem::path& data_dir,
                                               const std::filesystem::path& content_store_dir,
                                               const std::filesystem::path& e2e_dir);

// The key prefix of a folder on the local root endpoint: its path below "/" and a "/".
std::string local_key_prefix(sqlite::Connection& conn, const std::filesystem::path& dir,
                             sqlite::Result<void>* error = nullptr);

// The whole move: files, copies' keys, cleanup tasks. Blocking; run once before the workers.
void move_content_store(Database& db, e2e_core::CleanupStore& cleanup, const ContentStoreMovePaths& paths);

// The parts, for tests.
void move_content_store_files(const ContentStoreMovePaths& paths);
// The number of copies whose key was rewritten, or the database error (nothing rewritten).
sqlite::Result<int64_t> rewrite_content_store_locations(Database& db, const ContentStoreMovePaths& paths);

}  // namespace kz::media_lib
