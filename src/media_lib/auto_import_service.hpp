// The helpers of the automatic import of new files that appear directly inside imported
// folders: the scan of those folders, the classification of files ready for import and the
// batch commit. The background library pass drives them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "media_lib/content/file_probe.hpp"
#include "media_lib/folder/folder_dao.hpp"
#include "media_lib/media/media_metadata_sync.hpp"
#include "sqlite/sqlite.hpp"

namespace kz::media_lib {

class Database;

struct AutoImportCandidate {
  std::string path;
  int64_t folder_id = 0;
  int64_t endpoint_id = 0;
  std::string library_id;  // the library that claimed the folder
  uint64_t size = 0;
  int64_t modified_ms = 0;  // 0 when unknown or before the epoch
  bool operator==(const AutoImportCandidate&) const = default;
};

// The regular files directly inside each folder, not hidden, not excluded; folders that cannot
// be listed, folders inside the system's own folders (`fs_support::system_folder_holding`) and
// entries that cannot be read are skipped.
std::vector<AutoImportCandidate> scan_auto_import_folders(const std::vector<ImportFolderRow>& folders,
                                                          const std::unordered_set<std::string>& excluded);
// The same with the exclusion as a test of the path; a folder found in `listed` (by its path) is
// read from there instead of being listed again.
std::vector<AutoImportCandidate> scan_auto_import_folders(const std::vector<ImportFolderRow>& folders,
                                                          const std::function<bool(const std::string&)>& excluded,
                                                          const FolderListings* listed);
// The same for folders the one gate opened (`opened`: folder id -> its descriptor): each is read
// through its descriptor, so what is listed and looked at is the folder the gate judged, never
// what a mount or a link put at its path since; a folder without a descriptor is skipped. A
// listing in `listed` only names the entries to look at.
std::vector<AutoImportCandidate> scan_auto_import_folders(const std::vector<ImportFolderRow>& folders,
                                                          const std::function<bool(const std::string&)>& excluded,
                                                          const FolderListings* listed,
                                                          const std::unordered_map<int64_t, int>& opened);

struct ClassifiedCandidates {
  std::vector<AutoImportCandidate> accepted;
  std::vector<std::string> rejected;
};
// Accepts a file whose first bytes are of an allowed media type; rejects unreadable files,
// encrypted files of ours and any other type.
ClassifiedCandidates classify_auto_import_candidates(std::vector<AutoImportCandidate> ready,
                                                     const std::set<uint32_t>& allowed);

// A file prepared for the batch commit, with the folder and library it goes into.
struct PreparedAutoImport {
  FileMapping mapping;
  AutoImportCandidate candidate;
};

// One transaction; each file in a savepoint of its own; a failing file is logged
// ("[auto-import] file skipped: ") and skipped. Answers the ids of the items created.
sqlite::Result<std::vector<int64_t>> flush_auto_import_batch(Database& db, std::vector<PreparedAutoImport>& batch);

}  // namespace kz::media_lib
