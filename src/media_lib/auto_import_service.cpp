/*
 * Finds new files lying directly in imported folders, sorts them by content into importable and
 * refused, and commits the prepared ones to the library. The shorter scan overloads pass their
 * work on: a set of paths becomes a test, then the folders are opened, and the last overload reads
 * each one through its descriptor. The candidates go on to the classification, and the caller
 * pairs each accepted one with a file mapping before the batch commit. No state is kept between
 * calls, so a path already handled has to be kept out through the exclusion test.
 */
#include "media_lib/auto_import_service.hpp"

#include <fcntl.h>

#include <dirent.h>
#include <sys/stat.h>

#include "e2e-core/file_format.hpp"
#include "fs-support/file.hpp"
#include "fs-support/file_info.hpp"
#include "fs-support/volume.hpp"
#include "media_lib/content/file_mapping.hpp"
#include "media_lib/database.hpp"
#include "media_lib/import_scan.hpp"
#include "observability/log.hpp"

namespace kz::media_lib {
namespace {
constexpr std::string_view kAutoImportLog = "media_lib::auto_import";
}

std::vector<AutoImportCandidate> scan_auto_import_folders(const std::vector<ImportFolderRow>& folders,
                                                          const std::unordered_set<std::string>& excluded) {
  return scan_auto_import_folders(
      folders, [&](const std::string& path) { return excluded.contains(path); }, nullptr);
}

std::vector<AutoImportCandidate> scan_auto_import_folders(const std::vector<ImportFolderRow>& folders,
                                                          const std::function<bool(const std::string&)>& excluded,
                                                          const FolderListings* listed) {
  // Nothing is taken from inside the system's own folders (a folder imported before that was
  // refused), judged where the system reaches each folder; the others are opened once and read
  // as the gate's folders are.
  const auto table = fs_support::read_mount_table();
  const auto roots = fs_support::volume_roots();
  // Owns the descriptors, while `opened` holds only their numbers. It has to live until the scan
  // below returns, or the numbers would name closed descriptors.
  std::vector<fs_support::File> held;
  std::unordered_map<int64_t, int> opened;
  for (const auto& folder : folders) {
    if (fs_support::system_folder_holding(folder.path, table, roots)) continue;
    // O_PATH gives a handle that cannot be read from but serves as the base for fstatat and
    // openat. O_DIRECTORY makes the open fail when something other than a directory is at the
    // path.
    fs_support::File dir(::open(folder.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.is_open()) continue;
    // The number is taken before the move below empties `dir`.
    opened.emplace(folder.id, dir.fd());
    held.push_back(std::move(dir));
  }
  return scan_auto_import_folders(folders, excluded, listed, opened);
}

std::vector<AutoImportCandidate> scan_auto_import_folders(const std::vector<ImportFolderRow>& folders,
                                                          const std::function<bool(const std::string&)>& excluded,
                                                          const FolderListings* listed,
                                                          const std::unordered_map<int64_t, int>& opened) {
  std::vector<AutoImportCandidate> out;
  std::string path;
  for (const auto& folder : folders) {
    const auto found = opened.find(folder.id);
    if (found == opened.end()) continue;
    const int dir_fd = found->second;
    // Runs the cheap tests on the name and path first, so a hidden or excluded entry costs no
    // system call.
    auto consider = [&](std::string_view name) {
      if (name.empty() || name.front() == '.') return;
      path = folder.path;
      if (path.empty() || path.back() != '/') path += '/';
      path += name;
      if (excluded(path)) return;
      struct stat st {};
      const std::string entry(name);
      // A symbolic link is looked at as itself and so is never a regular file, even when it points
      // to one. A file that vanished since the listing fails here and is skipped.
      if (::fstatat(dir_fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
      // Whole milliseconds: 12 s and 345,678,901 ns give 12,345.
      const int64_t modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
      out.push_back(AutoImportCandidate{path, folder.id, folder.endpoint_id, folder.library_id.value_or("default"),
                                        static_cast<uint64_t>(st.st_size), modified > 0 ? modified : 0});
    };
    if (listed) {
      if (auto it = listed->find(folder.path); it != listed->end()) {
        for (const auto& entry : it->second) consider(entry.name);
        continue;
      }
    }
    // The folder's descriptor may be an O_PATH one, which cannot be listed. Opening "." through it
    // gives a readable descriptor of the same directory and leaves the caller's own open.
    const int list_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list_fd < 0) continue;
    // On success the stream owns `list_fd` and closedir closes it; on failure it must be closed by
    // hand.
    DIR* d = ::fdopendir(list_fd);
    if (!d) {
      ::close(list_fd);
      continue;
    }
    while (const dirent* e = ::readdir(d)) consider(e->d_name);
    ::closedir(d);
  }
  return out;
}

ClassifiedCandidates classify_auto_import_candidates(std::vector<AutoImportCandidate> ready,
                                                     const std::set<uint32_t>& allowed) {
  ClassifiedCandidates out;
  for (auto& c : ready) {
    auto header = e2e_core::sniff_file_header(c.path);
    // A failed read and a recognised header of our own both end in rejection.
    if (!header || *header) {
      out.rejected.push_back(std::move(c.path));
      continue;
    }
    auto code = fs_support::sniff_format_code(c.path);
    // `allowed` holds media types, not format codes, so the code found in the content is
    // translated first. The file's extension plays no part.
    if (!code || !allowed.contains(media_type_of_format(static_cast<uint16_t>(*code)))) {
      out.rejected.push_back(std::move(c.path));
      continue;
    }
    out.accepted.push_back(std::move(c));
  }
  return out;
}

sqlite::Result<std::vector<int64_t>> flush_auto_import_batch(Database& db, std::vector<PreparedAutoImport>& batch) {
  return db.transaction([&](sqlite::Connection& conn) -> sqlite::Result<std::vector<int64_t>> {
    std::vector<int64_t> created;
    for (auto& entry : batch) {
      FileMapping& m = entry.mapping;
      m.folder_id = entry.candidate.folder_id;
      // A managed file keeps the endpoint its mapping already has; any other takes that of the
      // folder it was found in.
      if (m.storage_kind != StorageKind::Managed) m.endpoint_id = entry.candidate.endpoint_id;
      if (auto s = conn.exec("SAVEPOINT auto_import_entry"); !s) return std::unexpected(s.error());
      auto saved = save_file_mapping(conn, m, entry.candidate.library_id);
      // ROLLBACK TO undoes the entry but leaves the savepoint open, so RELEASE has to follow
      // before the next entry opens one of the same name.
      if (!saved) {
        (void)conn.exec("ROLLBACK TO auto_import_entry; RELEASE auto_import_entry");
        KZ_WARN(kAutoImportLog, "[auto-import] file skipped: {}", saved.error().message);
        continue;
      }
      if (auto r = conn.exec("RELEASE auto_import_entry"); !r) return std::unexpected(r.error());
      // A file saved without creating an item is left out, so the answer can be shorter than the
      // batch although nothing failed.
      if (saved->created) created.push_back(saved->item_id);
    }
    return created;
  });
}

}  // namespace kz::media_lib
