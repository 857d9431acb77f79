/*
 * Finds libraries that other channels of the application keep under the same user data root,
 * describes them as JSON, and takes a single-file snapshot of a chosen one. Listing and
 * snapshotting share one channel table, and a snapshot looks its source up through the listing, so
 * a caller can name a channel but never a path. The source's files are only read: they are copied
 * to a staging file in the work directory, and that copy is opened, checked and written out as the
 * snapshot.
 */
#include "library_transfer/other_channels.hpp"

#include <array>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "fs-support/write_gate.hpp"
#include "library_transfer/file_steps.hpp"
#include "library_transfer/library_file.hpp"
#include "observability/log.hpp"

namespace kz::library_transfer {
namespace {

namespace fs = std::filesystem;
using app_file::ApiError;
using app_file::ErrorCode;
using app_file::FileUtilError;

// The identifier is both the channel's directory name under the root and the key a snapshot
// request is matched on; the name is just the label reported in listings.
struct Channel {
  std::string_view identifier;
  std::string_view name;
};
constexpr std::array<Channel, 2> kChannels = {{{"com.quorvan.kelmozib.mas", "app-store"},
                                               {"com.quorvan.kelmozib.mas.dev", "app-store-dev"}}};

// Adds up the direct subdirectories of both stores, leaving out symlinks: 3 in one and 2 in the
// other give 5. A store that is absent or unreadable sets the error code, so its loop never runs
// and it adds nothing.
uint64_t shard_count(const fs::path& data_dir) {
  uint64_t count = 0;
  for (const char* store : {"contents.noindex", "contents"}) {
    std::error_code ec;
    for (fs::directory_iterator it(data_dir / store, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) ++count;
    }
  }
  return count;
}

// The command's own failures are internal errors; the text stays in the log.
ApiError own_failure(std::string_view text) {
  KZ_WARN("library_transfer", "other-channel snapshot failed: {}", text);
  return app_file::file_error_to_api(FileUtilError::other(std::string(text)));
}

ApiError channel_io_failure(std::error_code code) { return app_file::file_error_to_api(FileUtilError::io(code)); }

}  // namespace

// An XDG_DATA_HOME that is set but empty counts as unset. With neither variable usable the path is
// empty, which the functions below take as no channels rather than as the current directory.
fs::path other_channels_root() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return fs::path(xdg);
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".local" / "share";
  return {};
}

// The directories are named whether or not they exist; the listing below is what checks for a
// database.
std::vector<fs::path> other_channel_data_dirs(const fs::path& root) {
  std::vector<fs::path> dirs;
  if (root.empty()) return dirs;
  for (const Channel& channel : kChannels) dirs.push_back(root / channel.identifier);
  return dirs;
}

std::vector<ForeignLibrary> list_other_channel_libraries(const fs::path& root) {
  std::vector<ForeignLibrary> out;
  if (root.empty()) return out;
  for (const Channel& channel : kChannels) {
    const fs::path data_dir = root / channel.identifier;
    const fs::path db = data_dir / "data.db";
    std::error_code ec;
    if (!fs::is_regular_file(db, ec)) continue;
    ForeignLibrary lib;
    lib.channel = std::string(channel.name);
    lib.identifier = std::string(channel.identifier);
    lib.db_path = db.string();
    lib.byte_size = fs::file_size(db, ec);
    // On failure file_size returns the largest value of its type, which would otherwise be
    // reported as a huge library. The size covers data.db alone, without its side files.
    if (ec) lib.byte_size = 0;
    lib.has_vault = fs::exists(data_dir / "e2e" / "keyring.bin", ec);
    lib.content_shards = shard_count(data_dir);
    out.push_back(std::move(lib));
  }
  return out;
}

std::string foreign_libraries_json(const std::vector<ForeignLibrary>& libraries) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& lib : libraries) {
    arr.push_back({{"channel", lib.channel},
                   {"identifier", lib.identifier},
                   {"dbPath", lib.db_path},
                   {"byteSize", lib.byte_size},
                   {"hasVault", lib.has_vault},
                   {"contentShards", lib.content_shards}});
  }
  return arr.dump();
}

// Returns the path of the snapshot in work_dir, replacing one from an earlier call. The file names
// there are fixed, so two calls must not share a work_dir at the same time.
std::expected<fs::path, ApiError> snapshot_other_channel(const fs::path& root, std::string_view identifier,
                                                         const fs::path& work_dir, std::string_view key_hex) {
  const fs::path destination = work_dir / "other-channel-library.db";
  const fs::path staging = work_dir / "staging.db";
  const auto found = list_other_channel_libraries(root);
  auto it = std::find_if(found.begin(), found.end(), [&](const ForeignLibrary& l) { return l.identifier == identifier; });
  if (it == found.end()) return std::unexpected(own_failure("that channel has no library on this computer"));
  const fs::path source(it->db_path);

  if (auto r = fs_support::gate_create_dir_all(work_dir); !r) return std::unexpected(channel_io_failure(r.error()));
  // A log left from an earlier run would sit beside the new copy, and SQLite could try to replay
  // it into a database it does not belong to.
  remove_with_side_files(staging);
  if (auto r = fs_support::gate_copy(source, staging); !r) return std::unexpected(channel_io_failure(r.error()));
  // Committed changes may still be only in the write-ahead log, so copying the main file alone
  // could lose the latest ones. Either file may be absent, as after a clean close.
  for (const char* suffix : {"-wal", "-shm"}) {
    const fs::path side(source.string() + suffix);
    std::error_code ec;
    if (!fs::exists(side, ec)) continue;
    if (auto r = fs_support::gate_copy(side, fs::path(staging.string() + suffix)); !r) {
      remove_with_side_files(staging);
      return std::unexpected(channel_io_failure(r.error()));
    }
  }
  auto fail = [&](ApiError error) -> std::expected<fs::path, ApiError> {
    remove_with_side_files(staging);
    return std::unexpected(std::move(error));
  };
  // VACUUM INTO refuses a target that already exists with content, so the previous snapshot has to
  // go first.
  if (auto r = fs_support::gate_remove_file_if_exists(destination); !r) return fail(channel_io_failure(r.error()));
  {
    auto conn = open_library_file(staging, key_hex, FileAccess::OwnCopy);
    if (!conn) return fail(app_file::file_error_to_api(conn.error()));
    // The other build may have been writing while its files were copied: a torn copy is
    // refused, not snapshotted.
    auto whole = library_file_whole(*conn);
    if (!whole) return fail(app_file::database_error_to_api(whole.error()));
    if (!*whole) return fail(own_failure(std::string(kSnapshotDamaged)));
    // Writes the database, changes from the log included, into one new file that needs no side
    // files.
    auto stmt = conn->prepare("VACUUM INTO ?");
    if (!stmt) return fail(app_file::database_error_to_api(stmt.error()));
    if (auto r = stmt->bind(1, destination.string()); !r) return fail(app_file::database_error_to_api(r.error()));
    if (auto r = stmt->run(); !r) {
      (void)fs_support::gate_remove_file_if_exists(destination);
      return fail(app_file::database_error_to_api(r.error()));
    }
  }
  // The block above has ended, so the statement and connection are closed before their files are
  // removed.
  remove_with_side_files(staging);
  return destination;
}

}  // namespace kz::library_transfer
