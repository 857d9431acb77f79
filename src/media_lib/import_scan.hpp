// The one walk of a folder tree that an import starts with: which files are new and
// importable, which directories must become folders, and how many media files were left out.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <unordered_set>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app-support/cancellation.hpp"

namespace kz::media_lib {

// The media extensions counted (by lower-cased extension) when a file is left out.
bool is_counted_media_extension(std::string_view lower_extension);

// The media type (1 image, 2 video, 3 document, 4 audio) of a format code; 0 for unknown.
uint32_t media_type_of_format(uint16_t format_code);

// The allowed types of the configuration as a set of codes 1 to 4.
std::set<uint32_t> default_allowed_type_set();

struct ImportPlanDir {
  std::string path;
  uint32_t depth = 0;
  bool operator==(const ImportPlanDir&) const = default;
};
struct ImportPlanFile {
  std::string path;
  uint16_t format_code = 0;
  uint64_t size = 0;
  uint32_t depth = 0;
  bool operator==(const ImportPlanFile&) const = default;
};
using ImportPlanEntry = std::variant<ImportPlanDir, ImportPlanFile>;
const std::string& plan_entry_path(const ImportPlanEntry& entry);
uint32_t plan_entry_depth(const ImportPlanEntry& entry);

struct UnsupportedFiles {
  std::string extension;
  uint64_t count = 0;
  bool operator==(const UnsupportedFiles&) const = default;
};

// A folder met by an import that the library holds under another spelling.
struct HeldFolder {
  std::string path;     // as the import met it
  std::string held_as;  // as the library holds it
  bool operator==(const HeldFolder&) const = default;
};

struct FolderScan {
  uint64_t total_files = 0;
  uint64_t total_dirs = 0;
  uint64_t existing_files = 0;
  std::vector<ImportPlanEntry> plan;
  std::vector<UnsupportedFiles> unsupported;
  std::vector<HeldFolder> held_folders;  // left out of the walk
  uint64_t links_left_out = 0;  // links met below the root: never followed, never imported
  bool stopped = false;  // the walk's token was cancelled: the scan is incomplete and plans nothing
  uint64_t new_files() const;
  uint64_t new_dirs() const;
};

struct FolderScanResult {
  std::string task_id;
  uint64_t total_files = 0;
  uint64_t existing_files = 0;
  uint64_t total_dirs = 0;
  uint64_t new_files = 0;
  uint64_t new_dirs = 0;
  bool nothing_to_import = true;
  std::vector<UnsupportedFiles> unsupported;
  // Folders the library holds under another spelling (the root itself, or folders inside it):
  // nothing of them is imported twice. Sent only when there are some.
  std::vector<HeldFolder> held_folders;
  uint64_t links_left_out = 0;
};
// "1 link was left out: ..." / "<n> links were left out: ..."; empty for none.
std::string links_left_out_text(uint64_t count);
void to_json(nlohmann::ordered_json& j, const FolderScanResult& r);

// The format code of a file: an encrypted file of ours answers its plaintext's format (or the
// extension's), any other the code of its first bytes.
std::expected<uint16_t, std::error_code> classify_file_format(const std::filesystem::path& path);

// Counts the file's extension when it is one of the media extensions.
void count_unsupported_extension(std::map<std::string, uint64_t>& counts, const std::filesystem::path& path);

// How the library holds a folder of the walk under another spelling, when it does.
using HeldElsewhere = std::function<std::optional<std::string>(const std::string& dir)>;

// Walks the tree below `root` (a root that is a link to a directory is followed, no other
// link: the links met are counted and left out), skipping unreadable entries and excluded
// directories (compared by component), and the folders `held_elsewhere` names (listed in
// `held_folders`). Each new file is opened once, on a few threads beside the walk; the plan
// keeps the walk's order. `stop` is asked before every entry (and before every file is opened):
// once its token is cancelled the scan ends at once, `stopped` and with an empty plan.
FolderScan scan_folder_for_import(const std::filesystem::path& root, const std::vector<std::string>& exclude_paths,
                                  const std::set<std::string>& known_folder_paths,
                                  const std::set<std::string>& known_media_paths, const std::set<uint32_t>& allowed,
                                  const HeldElsewhere& held_elsewhere = {}, app_support::WalkStop* stop = nullptr);

}  // namespace kz::media_lib
