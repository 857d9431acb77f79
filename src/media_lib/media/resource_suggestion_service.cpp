/*
 * Finds files lying beside an item's anchor file and decides what each could become for that item:
 * an alternative, a cover, subtitles or a merge of another item. Database rows are read first, the
 * folder is then listed on the blocking pool, and collect_suggestions joins the two by exact path.
 * suggest_media_resources does this for one item; list_resource_suggestion_queue does it for the
 * hosts of one library, a chunk of folders at a time, and then settles pairs of hosts that propose
 * each other. Both go through the same classification, so a rule changed there changes both
 * answers.
 */
#include "media_lib/media/resource_suggestion_service.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "app-file/file_util.hpp"
#include "app-support/runtime.hpp"
#include "media_lib/folder/folder_dao.hpp"
#include "media_lib/media/media_filter.hpp"
#include "media_lib/media/media_repository.hpp"
#include "media_lib/media/resource_role.hpp"
#include "observability/log.hpp"

namespace kz::media_lib {

using app_file::ApiError;
using commands::FileType;

namespace {

// The extension lists are matched against lowered_extension, so an entry has to be lower-case and
// without its dot. classify_lowered tests them in turn and the first list holding the extension
// decides.
constexpr std::array<std::string_view, 2> kSubtitleExtensions = {"srt", "vtt"};
constexpr std::array<std::string_view, 11> kPictureExtensions = {"jpg",  "jpeg", "png", "heic", "heif", "webp",
                                                                 "tif",  "tiff", "avif", "gif", "bmp"};
constexpr std::array<std::string_view, 9> kVideoExtensions = {"mp4", "m4v", "mov", "mkv", "avi",
                                                              "webm", "wmv", "ts", "m2ts"};
constexpr std::array<std::string_view, 10> kAudioExtensions = {"mp3", "m4a", "aac", "flac", "wav",
                                                               "aiff", "aif", "ogg", "opus", "alac"};
// Compared with the whole lowered stem: "Cover.JPG" matches, "cover-2.jpg" does not.
constexpr std::array<std::string_view, 3> kCoverStems = {"poster", "cover", "folder"};
constexpr std::string_view kStemSeparators = ".-_ ([";

template <size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Position of the "." that ends the stem; npos when the name has none (a leading "." alone
// does not count, as for ".profile").
size_t stem_end(std::string_view name) {
  // A name without a dot gives npos by itself. "a.tar.gz" gives 5, so its stem is "a.tar" and its
  // extension "gz".
  const size_t dot = name.rfind('.');
  return dot == 0 ? std::string_view::npos : dot;
}

// Full Unicode lower-casing, without the round trip through UTF-16 for ASCII names.
std::string lowered(std::string_view text) {
  // Without the cast, a platform with signed char would see bytes from 0x80 up as negative and
  // take UTF-8 names for ASCII.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  return unicode_lower(text);
}

// The lower-cased part after the last "."; empty without one.
std::string lowered_extension(std::string_view name) {
  const size_t dot = stem_end(name);
  if (dot == std::string_view::npos) return {};
  return lowered(name.substr(dot + 1));
}

bool is_media_kind(FileType kind) {
  return kind == FileType::Image || kind == FileType::Video || kind == FileType::Audio;
}

ApiError db_error(const sqlite::Error& e) { return app_file::database_error_to_api(e); }

// Past this many folders the queue reads and scans the next chunk.
constexpr size_t kQueueFolderChunk = 64;

// The candidates of each folder, listed on the blocking pool in one task.
std::expected<std::vector<std::vector<ScanCandidate>>, ApiError> scan_on_pool(app_support::Runtime& runtime,
                                                                              std::vector<std::string> dirs) {
  // No folders means no task is spawned and no lists come back, so a caller may index the result
  // only for folders it passed in.
  if (dirs.empty()) return std::vector<std::vector<ScanCandidate>>{};
  auto scanned = runtime
                     .spawn_blocking([dirs = std::move(dirs)] {
                       std::vector<std::vector<ScanCandidate>> out;
                       out.reserve(dirs.size());
                       // A folder that cannot be opened still adds its empty list. Results
                       // therefore line up with dirs by position, which both callers depend on.
                       for (const auto& dir : dirs) out.push_back(scan_folder_candidates(dir));
                       return out;
                     })
                     .join();
  if (!scanned) {
    KZ_WARN("media_lib", "resource suggestion scan failed: {}", scanned.error());
    return std::unexpected(app_file::file_error_to_api(
        app_file::FileUtilError::other("resource suggestion scan failed: " + scanned.error())));
  }
  return std::move(*scanned);
}

int rank_of(std::optional<int64_t> file_type) {
  const FileType kind = commands::file_type_from_code(file_type.value_or(0));
  return kind == FileType::Video ? 3 : kind == FileType::Audio ? 2 : 1;
}

// Of two hosts of one folder proposing to merge each other, the higher-ranked (video, then
// audio, then the rest), or of equal ranks the lower id, keeps its proposal. Groups left
// empty are dropped.
void settle_mutual_merges(std::vector<SuggestionGroup>& groups) {
  // Holds pointers into groups, so groups must not grow, shrink or be reordered while the map is
  // in use; the erasing at the end comes after its last lookup.
  std::unordered_map<int64_t, const SuggestionGroup*> by_host;
  for (const auto& g : groups) by_host.emplace(g.host_id, &g);
  auto proposes = [](const SuggestionGroup& g, int64_t other) {
    // An empty merge_with never equals an id, so plain file suggestions do not count as proposals.
    return std::any_of(g.suggestions.begin(), g.suggestions.end(),
                       [&](const ResourceSuggestion& s) { return s.merge_with == other; });
  };
  // Decided on the proposals as found, before any is removed.
  std::vector<std::vector<bool>> drop(groups.size());
  // Video 9 and image 4 proposing each other rank 3 and 1: 9 keeps its proposal and 4 loses it.
  // Videos 5 and 8 tie at 3, so 5 keeps. Judging both sides by the same comparison leaves exactly
  // one proposal of such a pair.
  for (size_t i = 0; i < groups.size(); ++i) {
    const auto& h = groups[i];
    drop[i].assign(h.suggestions.size(), false);
    for (size_t k = 0; k < h.suggestions.size(); ++k) {
      const auto& s = h.suggestions[k];
      if (!s.merge_with) continue;
      const auto other = by_host.find(*s.merge_with);
      // A one-sided proposal stays. For example, video "clip-1.mp4" may want "clip.jpg" as its
      // cover, while the image does not want that video because their stems differ.
      if (other == by_host.end() || !proposes(*other->second, h.host_id)) continue;
      const int mine = rank_of(h.host_file_type);
      const int theirs = rank_of(other->second->host_file_type);
      const bool keep = mine > theirs || (mine == theirs && h.host_id < other->second->host_id);
      drop[i][k] = !keep;
    }
  }
  for (size_t i = 0; i < groups.size(); ++i) {
    auto& list = groups[i].suggestions;
    size_t k = 0;
    // drop[i] is indexed by the position a suggestion had before erasing, so k advances once for
    // each element visited, kept or not. It is captured by reference so that the count survives a
    // copy of the predicate.
    std::erase_if(list, [&](const ResourceSuggestion&) { return drop[i][k++]; });
  }
  std::erase_if(groups, [](const SuggestionGroup& g) { return g.suggestions.empty(); });
}

}  // namespace

// These names are the "slot" values in the JSON answer.
std::string_view suggestion_slot_name(SuggestionSlot slot) {
  switch (slot) {
    case SuggestionSlot::Alternatives: return "alternatives";
    case SuggestionSlot::Cover: return "cover";
    case SuggestionSlot::Subtitles: return "subtitles";
  }
  return "alternatives";
}

std::string lowered_stem(std::string_view file_name) {
  const size_t dot = stem_end(file_name);
  return lowered(dot == std::string_view::npos ? file_name : file_name.substr(0, dot));
}

bool stems_related(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  // After the swap a is the shorter stem, whichever side the host was on, so the relation is
  // symmetric.
  if (a.size() > b.size()) std::swap(a, b);
  if (!b.starts_with(a)) return false;
  // The character right after the shared prefix decides: "img_1" and "img_1-edit" are related,
  // "img_1" and "img_10" are not. The size test comes first so that b is not indexed at its end
  // when the stems are equal.
  return a.size() == b.size() || kStemSeparators.find(b[a.size()]) != std::string_view::npos;
}

namespace {

// Takes a stem and extension that are already lowered, because the queue tests one scanned file
// against many hosts and the scan has done that work once. The candidate's kind comes from its
// extension alone, the host's from its profile.
std::optional<SuggestionSlot> classify_lowered(const HostProfile& host, const std::string& stem, const std::string& ext) {
  const bool related = stems_related(host.stem, stem);
  const FileType kind = host.kind;
  const bool timed = kind == FileType::Video || kind == FileType::Audio;
  if (in(kSubtitleExtensions, ext)) {
    if (timed && related) return SuggestionSlot::Subtitles;
    return std::nullopt;
  }
  if (in(kPictureExtensions, ext)) {
    if (kind == FileType::Image && related) return SuggestionSlot::Alternatives;
    // A generic cover name needs no relation to the host: for the audio host "track 01",
    // "folder.jpg" is a Cover, and so it is for the other audio and video hosts of that folder
    // that have no poster.
    if (timed && !host.has_poster && (related || in(kCoverStems, stem))) return SuggestionSlot::Cover;
    return std::nullopt;
  }
  if (in(kVideoExtensions, ext)) {
    // An image takes a video only on an equal stem, a stricter test than stems_related:
    // "img_1.mov" goes with "img_1.heic", "img_1-edit.mov" does not.
    if (kind == FileType::Image && !stem.empty() && stem == host.stem) return SuggestionSlot::Alternatives;
    if (kind == FileType::Video && related) return SuggestionSlot::Alternatives;
    return std::nullopt;
  }
  if (in(kAudioExtensions, ext)) {
    if (kind == FileType::Audio && related) return SuggestionSlot::Alternatives;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// Lowers the name itself, for callers that have only a file name and no ScanCandidate.
std::optional<SuggestionSlot> classify_candidate(const HostProfile& host, std::string_view file_name) {
  return classify_lowered(host, lowered_stem(file_name), lowered_extension(file_name));
}

std::vector<ScanCandidate> scan_folder_candidates(const std::filesystem::path& dir) {
  std::vector<ScanCandidate> out;
  // O_DIRECTORY makes the open fail for anything but a directory. The descriptor is kept because
  // fstatat below resolves each entry name against it.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  DIR* d = ::fdopendir(fd);
  // The stream takes over fd only when fdopendir succeeds; on failure it is still ours to close.
  if (!d) {
    ::close(fd);
    return out;
  }
  // The joined path must equal the catalogue's path byte for byte, as collect_suggestions compares
  // plain strings. The slash is added only when missing: "/a/b" and "/a/b/" both give
  // "/a/b/c.jpg".
  std::string base = dir.string();
  if (!base.ends_with('/')) base += '/';
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    // This also drops the "." and ".." entries.
    if (name.empty() || name.front() == '.') continue;
    struct stat st {};
    // The entry's own metadata: a link is never followed.
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // The lowered stem and extension are computed here, on the pool thread, and reused for each
    // host of the folder.
    out.push_back({base + std::string(name), std::string(name), static_cast<int64_t>(st.st_size), lowered_stem(name),
                   lowered_extension(name)});
  }
  ::closedir(d);  // closes fd too
  return out;
}

std::vector<ResourceSuggestion> collect_suggestions(const HostProfile& host, std::span<const ScanCandidate> candidates,
                                                    std::span<const FolderFileRow> folder_rows) {
  std::vector<ResourceSuggestion> out;
  for (const auto& c : candidates) {
    // Files the item already has are passed over before any classification, the anchor file among
    // them.
    if (host.known_paths.contains(c.path)) continue;
    const auto slot = classify_lowered(host, c.stem, c.extension);
    if (!slot) continue;
    bool held = false;                // the file belongs to another item
    const FolderFileRow* main = nullptr;  // ... as that item's main file
    // A path can have several rows. A secondary row only sets held and the search goes on, since a
    // later row may be an anchor; an anchor row settles the matter and ends it. The host's own
    // rows do not count.
    for (const auto& row : folder_rows) {
      if (row.path != c.path || row.asset_id == host.id) continue;
      held = true;
      if (row.is_anchor) {
        main = &row;
        break;
      }
    }
    std::optional<int64_t> merge_with;
    if (main) {
      // A main file in the trash, in another scope or in another library drops the candidate
      // altogether; it is not offered as a plain file instead.
      if (main->trashed || main->scope_tag != host.scope_tag || main->library_id != host.library_id) continue;
      merge_with = main->asset_id;
    } else if (held && *slot == SuggestionSlot::Alternatives) {
      continue;  // another item's secondary file is not taken as a format
    }
    out.push_back({c.path, c.file_name, c.byte_size, *slot, merge_with});
  }
  // Slots compare by their enumerator values, so alternatives precede covers and covers precede
  // subtitles. Within a slot "B.srt" comes before "a.srt", because case is not folded.
  std::stable_sort(out.begin(), out.end(), [](const ResourceSuggestion& a, const ResourceSuggestion& b) {
    if (a.slot != b.slot) return a.slot < b.slot;
    return a.file_name < b.file_name;
  });
  return out;
}

std::expected<std::vector<ResourceSuggestion>, ApiError> suggest_media_resources(Database& db,
                                                                                 app_support::Runtime& runtime,
                                                                                 int64_t item_id) {
  using Out = std::vector<ResourceSuggestion>;
  // The plan has three outcomes: a database error, nullopt for an item that gets no suggestions,
  // or a filled Plan. The first becomes an ApiError below, the second an empty list.
  struct Plan {
    HostProfile host;
    std::string dir;
    std::vector<FolderFileRow> rows;
  };
  // Reads everything the classification needs; none when the item gets no suggestions.
  auto plan = [&]() -> sqlite::Result<std::optional<Plan>> {
    // The item as stored, whatever library or vault it belongs to; failing to load it (an
    // unknown or tombstoned id) is the answer. A file that belongs to another library or scope
    // is never proposed (the merge target rules below).
    auto item = db.with_connection([&](sqlite::Connection& conn) { return get_media_item(conn, item_id); });
    if (!item) return std::unexpected(item.error());
    if (item->is_deleted || !item->has_file) return std::nullopt;
    Plan p;
    p.host.id = item_id;
    p.host.kind = commands::file_type_from_code(item->file_type.value_or(0));
    if (!is_media_kind(p.host.kind)) return std::nullopt;

    auto copies = list_item_file_locations(db, item_id);
    if (!copies) return std::unexpected(copies.error());
    const auto anchor = std::find_if(copies->begin(), copies->end(), [](const AssetFileRow& r) { return r.is_primary; });
    // The folder_id test has to precede the folder lookup below, which dereferences it.
    if (anchor == copies->end() || !anchor->folder_id || anchor->storage_kind == "managed") return std::nullopt;

    auto folder = db.with_connection([&](sqlite::Connection& conn) { return get_folder_row(conn, *anchor->folder_id); });
    if (!folder) return std::unexpected(folder.error());
    if (!*folder) return std::nullopt;
    auto rows = list_folder_files(db, *anchor->folder_id);
    if (!rows) return std::unexpected(rows.error());
    // Scope tag and library are taken from the item's row in the same listing that supplies the
    // merge targets, so collect_suggestions compares values from one source.
    const auto own = std::find_if(rows->begin(), rows->end(), [&](const FolderFileRow& r) { return r.asset_id == item_id; });
    if (own == rows->end()) return std::nullopt;

    p.host.scope_tag = own->scope_tag;
    p.host.library_id = own->library_id;
    p.host.stem = lowered_stem(anchor->file_name);
    // All copies of the item are walked, in whatever folder they lie, so a poster kept elsewhere
    // also stops further covers from being proposed.
    for (const auto& c : *copies) {
      if (c.role == ResourceRole::poster()) p.host.has_poster = true;
      p.host.known_paths.insert(c.path);
    }
    p.dir = (*folder)->path;
    p.rows = std::move(*rows);
    return std::optional<Plan>(std::move(p));
  }();
  if (!plan) return std::unexpected(db_error(plan.error()));
  if (!*plan) return Out{};
  // One folder goes in, so exactly one list comes back and front() below is valid.
  auto candidates = scan_on_pool(runtime, {(*plan)->dir});
  if (!candidates) return std::unexpected(candidates.error());
  return collect_suggestions((*plan)->host, candidates->front(), (*plan)->rows);
}

std::expected<std::vector<SuggestionGroup>, ApiError> list_resource_suggestion_queue(Database& db,
                                                                                     app_support::Runtime& runtime,
                                                                                     std::string_view library_id,
                                                                                     app_support::WalkStop* stop) {
  auto folders = db.with_connection([](sqlite::Connection& conn) { return list_import_folders(conn); });
  if (!folders) return std::unexpected(db_error(folders.error()));
  // Read once for the whole queue, so that testing a host for a poster is a set lookup and not a
  // query for each host.
  auto posters = db.with_connection([](sqlite::Connection& conn) -> sqlite::Result<std::set<int64_t>> {
    auto stmt = conn.prepare("SELECT DISTINCT asset_id FROM asset_resources WHERE role = ? AND deleted_hlc IS NULL");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, ResourceRole::kPoster); !b) return std::unexpected(b.error());
    std::set<int64_t> out;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return out;
      out.insert(stmt->column_int(0));
    }
  });
  if (!posters) return std::unexpected(db_error(posters.error()));

  // A row can be a host only if its scope tag equals this one in length and in every byte.
  const std::vector<uint8_t> public_tag(16, 0);
  std::vector<SuggestionGroup> answer;
  // Folders are read from the database and scanned a chunk at a time (one statement and one
  // blocking task per chunk rather than per folder), then handled one by one in order.
  for (size_t at = 0; at < folders->size() && answer.size() < kMaxSuggestionGroups; at += kQueueFolderChunk) {
    const size_t end = std::min(folders->size(), at + kQueueFolderChunk);
    std::vector<int64_t> ids;
    for (size_t i = at; i < end; ++i) {
      // A refusal fails the whole call: groups gathered from earlier chunks are discarded and no
      // partial queue is returned. A null stop means no check at all.
      if (stop && !stop->next()) {
        return std::unexpected(app_file::file_error(app_file::ErrorCode::IoError,
                                                    "The suggestions were not gathered: the program was closing."));
      }
      ids.push_back((*folders)[i].id);
    }
    // The rows are used by position: entry k belongs to ids[k], which is folder at + k.
    auto chunk_rows = list_files_of_folders(db, ids);
    if (!chunk_rows) return std::unexpected(db_error(chunk_rows.error()));

    // The hosts of each folder; a folder without one is not scanned.
    std::vector<std::vector<const FolderFileRow*>> hosts(ids.size());
    // The host pointers above point into chunk_rows, which must stay unchanged until this chunk is
    // finished.
    std::vector<std::string> to_scan;
    for (size_t k = 0; k < ids.size(); ++k) {
      for (const auto& r : (*chunk_rows)[k]) {
        // This filter picks hosts only. Rows failing it remain in chunk_rows, where
        // collect_suggestions needs them to see that a file belongs to another item.
        if (r.is_anchor && !r.trashed && !r.hidden && !r.encrypted && r.scope_tag == public_tag &&
            r.library_id == library_id) {
          hosts[k].push_back(&r);
        }
      }
      if (!hosts[k].empty()) to_scan.push_back((*folders)[at + k].path);
    }
    auto scanned = scan_on_pool(runtime, std::move(to_scan));
    if (!scanned) return std::unexpected(scanned.error());

    // The scan results skip folders without hosts, so they need their own index. If only folders 0
    // and 2 of a chunk have hosts, their lists are scanned[0] and scanned[1]. It must advance once
    // for each folder with hosts, in the order to_scan was filled.
    size_t next_scan = 0;
    for (size_t k = 0; k < ids.size() && answer.size() < kMaxSuggestionGroups; ++k) {
      if (hosts[k].empty()) continue;
      const auto& rows = (*chunk_rows)[k];
      const auto& candidates = (*scanned)[next_scan++];
      std::vector<SuggestionGroup> groups;
      for (const FolderFileRow* row : hosts[k]) {
        HostProfile host;
        host.id = row->asset_id;
        host.kind = commands::file_type_from_code(row->file_type.value_or(0));
        if (!is_media_kind(host.kind)) continue;
        host.stem = lowered_stem(row->file_name);
        host.has_poster = posters->contains(row->asset_id);
        host.scope_tag = row->scope_tag;
        host.library_id = row->library_id;
        // Known paths come from this folder's rows, whereas suggest_media_resources uses every
        // copy of the item.
        for (const auto& r : rows) {
          if (r.asset_id == row->asset_id) host.known_paths.insert(r.path);
        }
        auto found = collect_suggestions(host, candidates, rows);
        // A host without suggestions forms no group, so settle_mutual_merges does not find it and
        // keeps proposals aimed at it.
        if (found.empty()) continue;
        groups.push_back({row->asset_id, row->resource_id, row->file_name, row->file_type, std::move(found)});
      }
      // Settled for one folder at a time, while all its groups are together: both sides of a
      // mutual merge are hosts judged on the same listing. Appending first would mix them with
      // groups of other folders.
      settle_mutual_merges(groups);
      for (auto& g : groups) answer.push_back(std::move(g));
    }
  }
  // A folder's groups are appended whole, so the limit can be overshot: 298 groups plus 5 make
  // 303, cut back to 300 here.
  if (answer.size() > kMaxSuggestionGroups) answer.resize(kMaxSuggestionGroups);
  return answer;
}

nlohmann::ordered_json resource_suggestion_to_json(const ResourceSuggestion& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["path"] = s.path;
  j["fileName"] = s.file_name;
  j["byteSize"] = s.byte_size;
  j["slot"] = suggestion_slot_name(s.slot);
  // The key is always present, with null for a plain file. Both branches are wrapped in the JSON
  // type because the conditional needs one common type.
  j["mergeWith"] = s.merge_with ? nlohmann::ordered_json(*s.merge_with) : nlohmann::ordered_json(nullptr);
  return j;
}

// The ordered JSON type keeps keys in the order they are assigned. hostFileType is the stored
// numeric code, not a name, and null when the row has none.
nlohmann::ordered_json suggestion_group_to_json(const SuggestionGroup& g) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["hostId"] = g.host_id;
  j["anchorResourceId"] = g.anchor_resource_id;
  j["hostName"] = g.host_name;
  j["hostFileType"] = g.host_file_type ? nlohmann::ordered_json(*g.host_file_type) : nlohmann::ordered_json(nullptr);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& s : g.suggestions) list.push_back(resource_suggestion_to_json(s));
  j["suggestions"] = std::move(list);
  return j;
}

}  // namespace kz::media_lib
