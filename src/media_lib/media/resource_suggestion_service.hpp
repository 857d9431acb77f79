// Companion files found beside an item's own file (a RAW beside a JPEG, the same clip in another
// container, subtitles named after a video, an album's cover picture) proposed as formats of the
// item, as its cover or as its subtitles; a file that is already another item's main file is
// proposed as a merge of that item. Everything here only reads: attaching and merging are done
// by other workflows.
#pragma once

#include "app-support/cancellation.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app-file/api_error.hpp"
#include "app_state/shared_codes.hpp"
#include "media_lib/database.hpp"
#include "media_lib/media/asset_files.hpp"
#include "media_lib/media/media_resource_service.hpp"

namespace kz::app_support {
class Runtime;
}

namespace kz::media_lib {

// Declared in sorting order.
enum class SuggestionSlot : uint8_t { Alternatives, Cover, Subtitles };
// "alternatives", "cover", "subtitles".
std::string_view suggestion_slot_name(SuggestionSlot slot);

struct ResourceSuggestion {
  std::string path;
  std::string file_name;
  int64_t byte_size = 0;
  SuggestionSlot slot = SuggestionSlot::Alternatives;
  std::optional<int64_t> merge_with;  // the item whose main file this is, to be merged into the host
  bool operator==(const ResourceSuggestion&) const = default;
};

struct SuggestionGroup {
  int64_t host_id = 0;
  int64_t anchor_resource_id = 0;
  std::string host_name;
  std::optional<int64_t> host_file_type;
  std::vector<ResourceSuggestion> suggestions;
};

// A regular file found in a folder, with its name's lower-cased stem and extension.
struct ScanCandidate {
  std::string path;
  std::string file_name;
  int64_t byte_size = 0;
  std::string stem;
  std::string extension;
};

// What the classification knows of the item suggestions are made for.
struct HostProfile {
  int64_t id = 0;
  std::string stem;  // lower-cased stem of the anchor file's name
  commands::FileType kind = commands::FileType::Unknown;
  bool has_poster = false;
  std::vector<uint8_t> scope_tag;
  std::string library_id;
  std::set<std::string> known_paths;  // files that already belong to the item
};

// At most this many groups in the queue.
inline constexpr size_t kMaxSuggestionGroups = 300;

// The file's stem, lower-cased: the name up to its last "." (the whole name when there is no
// "." or only a leading one).
std::string lowered_stem(std::string_view file_name);
// Both stems non-empty, the shorter a prefix of the longer, and either equal or followed in the
// longer one by one of ". - _ ( [" or a space.
bool stems_related(std::string_view a, std::string_view b);
// The slot a candidate would take for the host, or none.
std::optional<SuggestionSlot> classify_candidate(const HostProfile& host, std::string_view file_name);

// The regular files of `dir` (by their own metadata: links and folders are skipped) whose name
// does not begin with ".", in the order the directory yields them. A folder that cannot be
// opened gives none.
std::vector<ScanCandidate> scan_folder_candidates(const std::filesystem::path& dir);

// The host's suggestions among a folder's candidates, given the catalogue's rows of that
// folder: known files skipped, merge targets decided, sorted by slot and then by file name
// (byte order; equal names keep their scan order).
std::vector<ResourceSuggestion> collect_suggestions(const HostProfile& host, std::span<const ScanCandidate> candidates,
                                                    std::span<const FolderFileRow> folder_rows);

// The suggestions for one item. An id without a live item answers the database's row-not-found
// failure; an item in the app trash, without a file, of another kind than image, video or
// audio, whose own file is outside any folder or in the content store, gets none. The folder is
// scanned on the runtime's blocking pool.
std::expected<std::vector<ResourceSuggestion>, app_file::ApiError> suggest_media_resources(
    Database& db, app_support::Runtime& runtime, int64_t item_id);

// The suggestions of every visible public item of the library, folder by folder over the
// imported folders, each folder listed once for all its items; of two items proposing to merge
// each other only one keeps its proposal. Folders are read and scanned in chunks (one statement
// and one blocking task each); at most 300 groups: no chunk is read once they are reached.
// `stop` is asked before every folder: once its token is cancelled the queue is not answered.
std::expected<std::vector<SuggestionGroup>, app_file::ApiError> list_resource_suggestion_queue(
    Database& db, app_support::Runtime& runtime, std::string_view library_id, app_support::WalkStop* stop = nullptr);

nlohmann::ordered_json resource_suggestion_to_json(const ResourceSuggestion& suggestion);
nlohmann::ordered_json suggestion_group_to_json(const SuggestionGroup& group);

}  // namespace kz::media_lib
