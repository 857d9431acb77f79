// Moving media into another folder of the library: the items' own files move into the folder's
// directory (a taken name gets " (n)"), their copies are re-pointed in one transaction, the
// folders' item counts follow, and a failure anywhere before the commit puts every file back.
//
// Crash safety: before the first file moves, a move record listing every planned source and
// destination is written (atomically, flushed) into the move-record folder; across volumes a
// file arrives as a verified copy whose source is removed only after the commit. After a crash,
// `recover_move_records` reads the record and the catalogue: rows that still name the sources
// get their files back (renamed files renamed back, copies equal to their source removed), rows
// that name the destinations get the leftover sources of verified copies removed. Folder renames
// keep the same kind of record. Every file then exists once, where the catalogue says.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "media_lib/browse_scope.hpp"
#include "media_lib/database.hpp"
#include "media_lib/media/media_repository.hpp"
#include "media_lib/media/service_result.hpp"

namespace kz::media_lib {

// The one lock of the folder moves: media moves, folder renames and relocations take it for
// their file work and their transaction, so a folder is never renamed while files move into it.
std::mutex& folder_move_lock();

// "<application data>/.move-records" beside the app trash "<application data>/.trash".
std::filesystem::path move_record_dir_for(const std::filesystem::path& trash_dir);

struct MovedFile {
  std::string from;
  std::string to;
  bool operator==(const MovedFile&) const = default;
};

struct MoveMediaResult {
  std::vector<MediaItem> items;  // one per distinct id, in request order
  std::vector<MovedFile> moved;  // every file moved, in move order
};

struct MoveMediaOptions {
  // Where the call's move record lives; empty: no record (tests of the plain workflow).
  std::filesystem::path record_dir;
  // Items outside it (of a vault that is not open) count as not found.
  VaultFilter vault = VaultFilter::unrestricted();
};

// Moves the items into the folder (see the top of this file). Refusals are invalid-input
// failures ("Some media items could not be found", "Deleted media cannot be moved", ...); a
// missing, trashed or tombstoned folder is a database no-row failure.
SvcResult<MoveMediaResult> move_media(Database& db, std::span<const int64_t> ids, int64_t target_folder_id,
                                      const MoveMediaOptions& options = {});

// ---- Move records -----------------------------------------------------------------------

struct MoveRecordEntry {
  int64_t location_id = 0;  // media moves: the copy whose row decides; folder renames: the folder
  std::string from;
  std::string to;
  bool operator==(const MoveRecordEntry&) const = default;
};

struct MoveRecord {
  std::string kind;  // "move" (media files) or "rename" (a folder)
  std::vector<MoveRecordEntry> entries;
  bool operator==(const MoveRecord&) const = default;
};

std::string serialize_move_record(const MoveRecord& record);
std::optional<MoveRecord> parse_move_record(std::string_view text);

// A record of a running call; the recovery step leaves it alone while it lives.
class MoveRecordFile {
 public:
  static SvcResult<MoveRecordFile> begin(const std::filesystem::path& dir, MoveRecord record);
  MoveRecordFile(MoveRecordFile&& other) noexcept;
  MoveRecordFile& operator=(MoveRecordFile&&) = delete;
  MoveRecordFile(const MoveRecordFile&) = delete;
  ~MoveRecordFile();
  MoveRecord& record() { return record_; }
  SvcResult<void> update();
  // The call is over (committed and cleaned up, or wholly undone): the record goes.
  void finish();

 private:
  MoveRecordFile(std::filesystem::path path, MoveRecord record) : path_(std::move(path)), record_(std::move(record)) {}
  std::filesystem::path path_;
  MoveRecord record_;
};

// A case-only rename of the folder `from` on a case-insensitive volume goes through this
// sibling: the new name is the same directory there, which some file systems leave unchanged or
// refuse to rename onto. A rename record's recovery puts a folder found here back at `from`.
std::filesystem::path case_rename_sibling(const std::filesystem::path& from);

// Settles every record in `dir` no running call holds (see the top of this file); answers how
// many it settled. Run at start-up before the workers and at the start of every move, rename
// and relocate call.
size_t recover_move_records(Database& db, const std::filesystem::path& dir);

}  // namespace kz::media_lib
