// Libraries of this application's other distribution channels on this machine: found in their
// own data folders, and copied into a consistent single-file snapshot of our own.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app-file/api_error.hpp"

namespace kz::library_transfer {

struct ForeignLibrary {
  std::string channel;     // "app-store", "app-store-dev"
  std::string identifier;  // the channel's bundle identifier
  std::string db_path;
  uint64_t byte_size = 0;
  bool has_vault = false;      // its data folder holds e2e/keyring.bin
  uint64_t content_shards = 0;  // folders of its content store
};

// The folder that holds every channel's data folder: $XDG_DATA_HOME, else $HOME/.local/share;
// empty when neither is set.
std::filesystem::path other_channels_root();

// The data folder of each channel of the fixed table under `root`, in order (none when `root` is
// empty).
std::vector<std::filesystem::path> other_channel_data_dirs(const std::filesystem::path& root);

// Each channel of the fixed table, in order, whose data folder under `root` holds "data.db".
std::vector<ForeignLibrary> list_other_channel_libraries(const std::filesystem::path& root);

// [{"channel","identifier","dbPath","byteSize","hasVault","contentShards"}]
std::string foreign_libraries_json(const std::vector<ForeignLibrary>& libraries);

// Copies the library of `identifier` (with its side files) into a staging file in `work_dir`,
// checks it, and writes "other-channel-library.db" there from it. Answers that file's path.
std::expected<std::filesystem::path, app_file::ApiError> snapshot_other_channel(const std::filesystem::path& root,
                                                                                std::string_view identifier,
                                                                                const std::filesystem::path& work_dir,
                                                                                std::string_view key_hex);

}  // namespace kz::library_transfer
