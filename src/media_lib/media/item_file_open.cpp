#include "media_lib/media/item_file_open.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app_state/app_paths.hpp"
#include "media_lib/chosen_places.hpp"
#include "media_lib/store_folders.hpp"
#include "fs-support/beneath.hpp"
#include "fs-support/volume.hpp"
#include "media_lib/database.hpp"
#include "media_lib/media/asset_files.hpp"
#include "media_lib/sync/revision.hpp"
#include "monitoring/journal.hpp"
#include "observability/log.hpp"

namespace kz::media_lib {
namespace {

namespace fsx = fs_support;

constexpr const char* kLog = "media_lib::item_file";

std::string join(std::string_view base, std::string_view rel) {
  std::string out(base);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (rel.empty()) return out;
  if (out != "/") out += '/';
  out += rel;
  return out;
}

// Two relative paths joined ("" stands for nothing).
std::string rel_join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  return std::string(a) + "/" + std::string(b);
}

bool is_volume_kind(std::string_view kind) { return kind == "removable" || kind == "network"; }

// `path` lies at or below `folder` (by whole components).
bool holds(std::string_view folder, std::string_view path) {
  if (folder == "/") return !path.empty() && path.front() == '/';
  return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

// The folder a copy is opened beneath, and the copy's path below it.
struct Beneath {
  std::string base;  // the folder checked to be the one recorded: a volume's root, or the folder imported
  std::string rel;   // below `base`: the folder imported (on a volume) and the copy
  std::string root;  // the folder imported (on a volume: `base` joined with its top folder)
};

// The application's own folders: none of them is a place of the person's.
struct OwnFolders {
  std::string data;   // the data folder
  std::string cache;  // the cache folder
};

OwnFolders own_folders() {
  OwnFolders out;
  if (auto data = app::resolve_app_data_dir()) out.data = data->lexically_normal().native();
  if (auto cache = app::resolve_app_cache_dir()) out.cache = cache->lexically_normal().native();
  for (std::string* dir : {&out.data, &out.cache}) {
    while (dir->size() > 1 && dir->back() == '/') dir->pop_back();
  }
  return out;
}

// Where a place is opened from; a refusal in words when the rows name no place of the person's.
std::expected<Beneath, ItemFileRefusal> beneath_of(const ItemFilePlace& place) {
  if (place.leads_elsewhere) return std::unexpected(*place.leads_elsewhere);
  if (!place.mount_path) return std::unexpected(ItemFileRefusal{true, "its volume is not mounted here", true});
  std::string mount = *place.mount_path;
  if (mount.empty() || mount.front() != '/')
    return std::unexpected(ItemFileRefusal{false, "its endpoint's mount path is not an absolute path"});
  while (mount.size() > 1 && mount.back() == '/') mount.pop_back();
  if (is_volume_kind(place.endpoint_kind)) {
    return Beneath{mount, rel_join(place.top_folder, place.below), join(mount, place.top_folder)};
  }
  const std::string root = join(mount, place.top_folder);
  return Beneath{root, place.below, root};
}

// The person's own folders that no copy opens from: the application's data and cache folders,
// and the hidden folders of the home (keys, settings), each under every spelling that names it
// (as configured, and where it really lies when a link leads there).
struct ClosedFolders {
  std::vector<std::string> folders;  // closed whole
  std::vector<std::string> homes;    // whose hidden folders are closed, whenever they were made
};

// The verdict on a folder a copy is opened beneath, kept while the mount table and the volume
// roots stay as they were when it was reached, and the folder is the same one on the same mount.
struct Verdict {
  uint64_t mounts = 0;
  uint64_t roots = 0;
  uint64_t mount_id = 0;
  dev_t device = 0;
  ino_t inode = 0;
  std::optional<ItemFileRefusal> refused;
  // The folders below it whose files are judged one by one where the system reaches them: other
  // users' homes inside it, parts of its disk the system shows elsewhere (a data disk's folder
  // bound as /home, a btrfs top level's subvolumes at /home and /var/log).
  std::vector<std::string> judged_below;
  // The person's own folders that no copy opens from (see `ClosedFolders`), as the folder's
  // own paths name them and as the system reaches them.
  ClosedFolders closed_below;
  ClosedFolders closed_seen;
};

std::mutex g_verdicts_mu;
std::unordered_map<std::string, Verdict> g_verdicts;
constexpr size_t kMaxVerdicts = 4096;

std::string verdict_key(const ItemFilePlace& place, const Beneath& where) {
  return place.endpoint_kind + '\n' + place.endpoint_key + '\n' + where.base + '\n' + where.root + '\n' + place.disk +
         '\n' + place.disk_path;
}

ItemFileRefusal refusal_of(const fsx::BeneathError& error, std::string_view what) {
  const bool missing = error.refusal == fsx::BeneathRefusal::Missing;
  return ItemFileRefusal{missing, std::string(what) + ": " + std::string(fsx::beneath_refusal_text(error.refusal))};
}

// `path` and, when a link leads to it, where it really lies.
std::vector<std::string> spellings_of(const std::string& path) {
  std::vector<std::string> out;
  if (path.size() <= 1 || path.front() != '/') return out;
  out.push_back(path);
  std::error_code ec;
  std::string real = std::filesystem::weakly_canonical(path, ec).native();
  while (real.size() > 1 && real.back() == '/') real.pop_back();
  if (!ec && real.size() > 1 && real != path) out.push_back(std::move(real));
  return out;
}

// The hidden folder of one of `homes` that holds `path`, if any.
std::optional<std::string> hidden_home_folder_of(const std::vector<std::string>& homes, const std::string& path) {
  for (const auto& home : homes) {
    if (!holds(home, path) || path.size() <= home.size() + 1) continue;
    const size_t start = home.size() + 1;
    const size_t end = path.find('/', start);
    const std::string_view name = std::string_view(path).substr(start, end == std::string::npos ? end : end - start);
    if (name.size() > 1 && name.front() == '.') return path.substr(0, end);
  }
  return std::nullopt;
}

// The person's own folders no copy opens from, for the place whose folder is `root`. As the
// place's own paths name them: those at or below `root`, and the home's hidden folders where
// `root` holds the home (unless the place chosen is inside one). As the system reaches a path
// below a mount inside the place (`seen`): any of them, unless the place itself lies in it.
void close_own_folders(Verdict& v, const std::string& root, const fsx::VolumeRoots& roots) {
  const OwnFolders own = own_folders();
  std::vector<std::string> homes;
  if (!roots.home.empty() && roots.home != "/") {
    std::string home = std::filesystem::path(roots.home).lexically_normal().native();
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    homes = spellings_of(home);
  }
  for (const std::string* dir : {&own.data, &own.cache}) {
    for (auto& spelling : spellings_of(*dir)) {
      if (holds(root, spelling)) v.closed_below.folders.push_back(spelling);
      if (!holds(spelling, root)) v.closed_seen.folders.push_back(std::move(spelling));
    }
  }
  const bool root_hidden = hidden_home_folder_of(homes, root).has_value();
  for (const auto& home : homes) {
    if (holds(root, home)) v.closed_below.homes.push_back(home);
    if (!root_hidden) v.closed_seen.homes.push_back(home);
  }
}

// The closed folder of `closed` that holds `path`, if any.
std::optional<std::string> closed_folder_of(const ClosedFolders& closed, const std::string& path) {
  for (const auto& folder : closed.folders) {
    if (holds(folder, path)) return folder;
  }
  return hidden_home_folder_of(closed.homes, path);
}

// Judges the folder `base_fd` was opened at (the mount table at `generation` before it was
// opened): the full check. None when the mount table changed meanwhile (open it again).
std::optional<Verdict> judge(const ItemFilePlace& place, const Beneath& where, const fsx::File& base_fd,
                             uint64_t generation, uint64_t roots_generation) {
  Verdict v;
  v.mounts = generation;
  v.roots = roots_generation;
  struct stat st {};
  if (::fstat(base_fd.fd(), &st) == 0) {
    v.device = st.st_dev;
    v.inode = st.st_ino;
  }
  const auto opened_on = fsx::mount_of_opened(base_fd.fd(), where.base, generation);
  if (!opened_on) {
    if (fsx::mount_table_generation() != generation) return std::nullopt;
    v.refused = ItemFileRefusal{false, "the mount " + where.base + " lies on cannot be told"};
    return v;
  }
  v.mount_id = opened_on->entry.id;
  const fsx::VolumeRoots roots = fsx::volume_roots();
  const auto refuse = [&](bool missing, std::string reason, bool disk_away = false) {
    v.refused = ItemFileRefusal{missing, std::move(reason), disk_away};
    return std::optional<Verdict>(v);
  };
  const auto current = fsx::current_mount_table();
  const auto& table = *current.table;
  if (is_volume_kind(place.endpoint_kind)) {
    // The disk mounted there now must be the endpoint's, and the folder opened must be its own
    // mount: a place belongs to the disk mounted there, never to the one last seen there.
    const auto probe = fsx::probe_volume_in(table, where.base, roots);
    if (!probe) return refuse(true, "no volume of the person's is mounted at " + where.base, true);
    if (probe->key != place.endpoint_key || probe->mount_point != where.base ||
        opened_on->entry.mount_point != where.base)
      return refuse(true, "the volume mounted at " + where.base + " is not the one the library recorded", true);
    v.judged_below = fsx::system_places_below(table, roots, where.base);
    close_own_folders(v, where.root, roots);
    return v;
  }
  // A folder of the machine's own disks: on the file system it lay on when the person chose it,
  // at the same place of it.
  if (!place.disk.empty() && (opened_on->disk != place.disk || opened_on->path != place.disk_path)) {
    return refuse(false, opened_on->disk != place.disk
                             ? where.root + " lies on another file system than the folder chosen there (a disk or a "
                                            "mount placed over it)"
                             : where.root + " shows another folder of its disk than the one chosen there (a folder "
                                            "bound over it)");
  }
  if (auto closed = fsx::system_folder_of(where.root, roots)) {
    return refuse(false, fsx::is_other_users_home(*closed, roots)
                             ? where.root + " is in another user's home folder " + *closed
                             : where.root + " is in the system's own folder " + *closed);
  }
  const auto seen = fsx::system_path_of(table, roots, where.root);
  if (!seen || *seen != where.root) {
    if (seen) {
      if (auto closed = fsx::system_folder_of(*seen, roots)) {
        return refuse(false, "a mount placed over " + where.root + " shows " +
                                 (fsx::is_other_users_home(*closed, roots) ? "another user's home folder "
                                                                           : "the system's own folder ") +
                                 *closed);
      }
    }
    return refuse(false, "a mount the library does not know is placed over " + where.root);
  }
  // The folder must lie where the library put it: on the machine's own disks, not on a
  // volume of the person's mounted over it (that volume would be an endpoint of its own).
  const std::string home_mount = fsx::home_mount_point(table, roots.home);
  if (fsx::is_volume_mount(opened_on->entry, roots, home_mount, table))
    return refuse(false, "a disk the library does not know here is mounted over " + where.root);
  v.judged_below = fsx::system_places_below(table, roots, where.root);
  close_own_folders(v, where.root, roots);
  return v;
}

// The verdict for the folder `base_fd` was opened at, the mount table at `generation` before:
// the one kept when the folder is the same one on the same mount under the same mount table
// and roots, else a new one. None when the mount table changed while it was judged.
std::optional<Verdict> verdict_for(const ItemFilePlace& place, const Beneath& where, const fsx::File& base_fd,
                                   uint64_t generation) {
  const uint64_t roots = fsx::volume_roots_generation();
  struct stat st {};
  const bool known = ::fstat(base_fd.fd(), &st) == 0;
  const uint64_t mount_id = fsx::mount_id_of(base_fd.fd());
  const std::string key = verdict_key(place, where);
  {
    std::lock_guard lock(g_verdicts_mu);
    auto it = g_verdicts.find(key);
    if (known && mount_id != 0 && it != g_verdicts.end() && it->second.mounts == generation &&
        fsx::mount_table_generation() == generation && it->second.roots == roots && it->second.mount_id == mount_id &&
        it->second.device == st.st_dev && it->second.inode == st.st_ino)
      return it->second;
  }
  auto v = judge(place, where, base_fd, generation, roots);
  if (!v) return std::nullopt;
  std::lock_guard lock(g_verdicts_mu);
  if (g_verdicts.size() >= kMaxVerdicts) g_verdicts.clear();
  g_verdicts.insert_or_assign(key, *v);
  return v;
}

// Why the file at `path` (no link on the way, on the folder's own mount) may not open, where it
// lies in a folder the verdict judges file by file: as the system reaches it, it is in the
// system's own folders or another user's home; or it lies in one of the person's own folders.
// A refusal of `path` (as `shown`) for lying in the person's own `closed` folder or being it.
ItemFileRefusal closed_refusal(const std::string& shown, const std::string& path, const std::string& closed) {
  if (closed == path) return ItemFileRefusal{false, shown + " is one of the person's own hidden files or folders, which no item opens"};
  return ItemFileRefusal{false, shown + " is in " + closed + ", which no item opens"};
}

std::optional<ItemFileRefusal> refusal_below(const Verdict& verdict, const std::string& path) {
  if (auto closed = closed_folder_of(verdict.closed_below, path)) return closed_refusal(path, path, *closed);
  if (std::none_of(verdict.judged_below.begin(), verdict.judged_below.end(),
                   [&](const std::string& place) { return holds(place, path); }))
    return std::nullopt;
  const fsx::VolumeRoots roots = fsx::volume_roots();
  const auto seen = fsx::system_path_of(*fsx::current_mount_table().table, roots, path);
  if (!seen) return ItemFileRefusal{false, "another mount covers " + path + " where the system reaches it"};
  if (auto own = closed_folder_of(verdict.closed_seen, *seen)) return closed_refusal(path + " (" + *seen + ")", *seen, *own);
  const auto closed = fsx::system_folder_of(*seen, roots);
  if (!closed) return std::nullopt;
  return ItemFileRefusal{false, path + (*seen == path ? std::string() : " (" + *seen + ")") +
                                    (fsx::is_other_users_home(*closed, roots) ? " is in another user's home folder "
                                                                              : " is in the system's own folder ") +
                                    *closed};
}

// The folder a place is opened beneath, judged: opened again when the mounts changed while it
// was judged, a few times, then refused.
struct JudgedBase {
  fsx::File base;
  Verdict verdict;
};

std::expected<JudgedBase, ItemFileRefusal> open_judged(const ItemFilePlace& place, const Beneath& where) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const uint64_t generation = fsx::mount_table_generation();
    auto base = fsx::open_folder_without_links(where.base);
    if (!base) {
      ItemFileRefusal refusal = refusal_of(base.error(), "the folder " + where.base);
      // A volume whose mount point is gone is not mounted here.
      refusal.disk_away = refusal.missing && is_volume_kind(place.endpoint_kind);
      return std::unexpected(std::move(refusal));
    }
    auto verdict = verdict_for(place, where, *base, generation);
    if (!verdict) continue;
    if (verdict->refused) return std::unexpected(*verdict->refused);
    return JudgedBase{std::move(*base), std::move(*verdict)};
  }
  return std::unexpected(ItemFileRefusal{false, "the mounts around " + where.base + " kept changing while it was opened"});
}

// Says once per copy and reason why a copy did not open.
void report(const ItemFilePlace& place, const ItemFileRefusal& refusal) {
  static std::mutex mu;
  static std::set<std::pair<int64_t, std::string>> said;
  {
    std::lock_guard lock(mu);
    if (said.size() > 10000) said.clear();
    if (!said.emplace(place.location_id, refusal.reason).second) return;
  }
  const std::string path = place.path();
  KZ_WARN(kLog, "[item-file] copy {} at {} is not opened: {}", place.location_id, path, refusal.reason);
  monitoring::record_journal_event(
      monitoring::journal_event_new("item_file_refused",
                                    monitoring::JournalStatus::custom(refusal.missing ? "missing" : "refused"),
                                    monitoring::journal_trace_id())
          .with_source_path(path)
          .with_message("location_id=" + std::to_string(place.location_id) + " " + refusal.reason));
}

// A place's folder opened and judged, with the path the rows give below it: what a copy or a
// folder is then opened beneath.
struct Reached {
  Beneath where;
  JudgedBase judged;
  std::string path;
};

// `leaf`: a name in the folder reached that is to be changed (a copy taken out of it), judged too.
std::expected<Reached, ItemFileRefusal> reach(const ItemFilePlace& place, std::string_view leaf = {}) {
  auto where = beneath_of(place);
  if (!where) return std::unexpected(where.error());
  auto judged = open_judged(place, *where);
  if (!judged) return std::unexpected(judged.error());
  std::string path = join(where->base, where->rel);
  if (auto refused = refusal_below(judged->verdict, path)) return std::unexpected(std::move(*refused));
  if (!leaf.empty()) {
    if (auto refused = refusal_below(judged->verdict, join(path, leaf))) return std::unexpected(std::move(*refused));
  }
  return Reached{std::move(*where), std::move(*judged), std::move(path)};
}

ItemFileOpen open_checked(const ItemFilePlace& place) {
  auto reached = reach(place);
  if (!reached) return std::unexpected(reached.error());
  const auto& [where, judged, path] = *reached;
  auto file = fsx::open_beneath(judged.base.fd(), where.rel, fsx::BeneathKind::ReadFile);
  if (!file) return std::unexpected(refusal_of(file.error(), "the file below " + where.root));
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0) return std::unexpected(ItemFileRefusal{false, "the file cannot be read"});
  OpenedItemFile out;
  out.size = static_cast<uint64_t>(st.st_size);
  out.modified_ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  out.device = st.st_dev;
  out.inode = st.st_ino;
  out.file = std::move(*file);
  out.path = place.path();
  return out;
}

// The folder a place names (its `below`, "" for the chosen folder itself), opened (or made, with
// `create`) beneath the place's folder.
ItemFolderOpen open_folder_checked(const ItemFilePlace& place, bool create, std::string_view leaf = {}) {
  auto reached = reach(place, leaf);
  if (!reached) return std::unexpected(reached.error());
  const auto& [where, judged, path] = *reached;
  auto folder = create ? fsx::make_folders_beneath(judged.base.fd(), where.rel, where.base)
                       : fsx::open_beneath(judged.base.fd(), where.rel, fsx::BeneathKind::Folder);
  if (!folder) return std::unexpected(refusal_of(folder.error(), "the folder " + path));
  struct stat st {};
  if (::fstat(folder->fd(), &st) != 0) return std::unexpected(ItemFileRefusal{false, "the folder cannot be read"});
  return OpenedItemFolder{std::move(*folder), st.st_dev, st.st_ino, path};
}

// What a place needs of its endpoint.
struct EndpointRow {
  std::string kind;
  std::string key;
  std::optional<std::string> mount_path;  // where it is on this computer; none: not here
  bool another_computer = false;          // another installation's own disk
};

sqlite::Result<std::optional<EndpointRow>> endpoint_row(sqlite::Connection& conn, int64_t endpoint_id) {
  auto stmt = conn.prepare(
      "SELECT e.kind, e.stable_key, e.provider, b.mount_path FROM storage_endpoints e LEFT JOIN endpoint_bindings b ON "
      "b.endpoint_id = e.id AND b.installation_id = " +
      local_installation_id_sql() + " WHERE e.id = ? AND e.deleted_hlc IS NULL");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, endpoint_id); !b) return std::unexpected(b.error());
  auto has = stmt->step();
  if (!has) return std::unexpected(has.error());
  if (!*has) return std::optional<EndpointRow>();
  EndpointRow row{stmt->column_string(0), stmt->column_string(1), stmt->column_optional_text(3), false};
  // The machine's own disk is at "/" here, whatever a binding row says. Another installation's
  // own disk is on another computer: its copies are here only in a folder the person imported
  // here since they came, which adopted them (a place chosen for that disk, at "/").
  if (endpoint_id == LOCAL_ENDPOINT_ID) {
    row.mount_path = "/";
  } else if (row.kind == "local" && stmt->column_string(2) == "filesystem") {
    row.mount_path = "/";
    row.another_computer = true;
  }
  return std::optional<EndpointRow>(std::move(row));
}

// Fills in where `place` lies: in the chosen place of its endpoint that holds `rel` (the copy's
// folder, or the folder itself, on the endpoint), with `name` below it ("" for a folder).
sqlite::Result<void> place_in_chosen(sqlite::Connection& conn, ItemFilePlace& place, const EndpointRow& endpoint,
                                     const std::string& rel, std::string_view name) {
  place.endpoint_kind = endpoint.kind;
  place.endpoint_key = endpoint.key;
  place.mount_path = endpoint.mount_path;
  place.below = rel_join(rel, name);
  auto chosen = chosen_place_holding(conn, place.endpoint_id, rel);
  if (!chosen) return std::unexpected(chosen.error());
  if (!*chosen) {
    place.leads_elsewhere = endpoint.another_computer
                                ? ItemFileRefusal{true, "it lies on another computer's disk, in no folder imported here",
                                                  false, true}
                                : ItemFileRefusal{false, "it lies in no folder chosen on this computer"};
    return {};
  }
  place.top_folder = (*chosen)->rel_path;
  place.disk = (*chosen)->disk;
  place.disk_path = (*chosen)->disk_path;
  const std::string_view rest = std::string_view(rel).substr(place.top_folder.size());
  place.below = rel_join(rest.starts_with('/') ? rest.substr(1) : rest, name);
  return {};
}

// A copy the application keeps by key on the machine's own disk lies in the store folder of its
// kind inside the data folder, or nowhere the person chose.
void place_in_store(ItemFilePlace& place, const std::string& blob_key, std::string_view storage_kind) {
  place.mount_path = "/";
  if (auto store = store_place_of(own_folders().data, blob_key, storage_kind)) {
    place.top_folder = store->folder.substr(1);
    place.below = std::move(store->below);
    return;
  }
  place.below = blob_key;
  place.leads_elsewhere = ItemFileRefusal{false, "its key names no store folder of its kind"};
}

}  // namespace

std::string opened_file_name(const OpenedItemFile& opened) {
  return "/proc/self/fd/" + std::to_string(opened.file.fd());
}

std::string ItemFilePlace::path() const {
  std::string base = mount_path.value_or("/");
  if (base.empty()) base = "/";
  return join(join(base, top_folder), below);
}

sqlite::Result<std::optional<ItemFilePlace>> load_item_file_place(sqlite::Connection& conn, int64_t location_id) {
  auto row = conn.prepare(
      "SELECT l.endpoint_id, l.folder_id, f.endpoint_id, f.rel_path, l.file_name, l.blob_key, l.storage_kind FROM "
      "locations l LEFT JOIN folders f ON f.id = l.folder_id WHERE l.id = ? AND l.deleted_hlc IS NULL");
  if (!row) return std::unexpected(row.error());
  if (auto b = row->bind(1, location_id); !b) return std::unexpected(b.error());
  auto has = row->step();
  if (!has) return std::unexpected(has.error());
  if (!*has) return std::optional<ItemFilePlace>();
  ItemFilePlace place;
  place.location_id = location_id;
  place.endpoint_id = row->column_int(0);
  const auto folder_id = row->column_optional_int(1);
  const auto folder_endpoint = row->column_optional_int(2);
  const std::string folder_path = row->column_optional_text(3).value_or("");
  const std::string file_name = row->column_string(4);
  const auto blob_key = row->column_optional_text(5);
  const std::string storage_kind = row->column_string(6);
  row = sqlite::Statement();
  auto endpoint = endpoint_row(conn, place.endpoint_id);
  if (!endpoint) return std::unexpected(endpoint.error());
  if (!*endpoint) return std::optional<ItemFilePlace>();
  const auto elsewhere = [&](std::string why) {
    place.endpoint_kind = (*endpoint)->kind;
    place.endpoint_key = (*endpoint)->key;
    place.mount_path = (*endpoint)->mount_path;
    place.leads_elsewhere = ItemFileRefusal{false, std::move(why)};
    place.below = blob_key.value_or(file_name);
    return std::optional<ItemFilePlace>(std::move(place));
  };
  if (blob_key) {
    if (!fsx::is_plain_relative_path(*blob_key)) return elsewhere("its key is not plain names");
    if (place.endpoint_id == LOCAL_ENDPOINT_ID) {
      place.endpoint_kind = (*endpoint)->kind;
      place.endpoint_key = (*endpoint)->key;
      place_in_store(place, *blob_key, storage_kind);
      return std::optional<ItemFilePlace>(std::move(place));
    }
    const auto slash = blob_key->rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : blob_key->substr(0, slash);
    const std::string name = slash == std::string::npos ? *blob_key : blob_key->substr(slash + 1);
    if (auto r = place_in_chosen(conn, place, **endpoint, folder, name); !r) return std::unexpected(r.error());
    return std::optional<ItemFilePlace>(std::move(place));
  }
  if (!fsx::is_plain_relative_path(file_name) || file_name.find('/') != std::string::npos)
    return elsewhere("its file name is not one plain name");
  if (folder_id && folder_endpoint != place.endpoint_id) return elsewhere("its folder lies on another endpoint");
  if (!folder_path.empty() && !fsx::is_plain_relative_path(folder_path)) return elsewhere("its folder's path is not plain names");
  if (auto r = place_in_chosen(conn, place, **endpoint, folder_id ? folder_path : std::string(), file_name); !r)
    return std::unexpected(r.error());
  return std::optional<ItemFilePlace>(std::move(place));
}

ItemFileOpen open_item_file(const ItemFilePlace& place) {
  auto opened = open_checked(place);
  if (!opened) report(place, opened.error());
  return opened;
}

ItemFileOpen open_item_file(sqlite::Connection& conn, int64_t location_id) {
  auto place = load_item_file_place(conn, location_id);
  if (!place) return std::unexpected(ItemFileRefusal{false, "the library could not be read: " + place.error().message});
  if (!*place) return std::unexpected(ItemFileRefusal{true, "no live copy has that id"});
  return open_item_file(**place);
}

ItemFileOpen open_item_file(Database& db, int64_t location_id) {
  // The place is read on a connection; the file is opened once the connection is given back.
  auto place = db.with_connection([&](sqlite::Connection& conn) { return load_item_file_place(conn, location_id); });
  if (!place) return std::unexpected(ItemFileRefusal{false, "the library could not be read: " + place.error().message});
  if (!*place) return std::unexpected(ItemFileRefusal{true, "no live copy has that id"});
  return open_item_file(**place);
}

namespace {

// The folder of the copy at `loaded` (read from the rows) and its name, opened.
CopyPlaceOpen copy_place_of(const sqlite::Result<std::optional<ItemFilePlace>>& loaded) {
  if (!loaded) return std::unexpected(ItemFileRefusal{false, "the library could not be read: " + loaded.error().message});
  if (!*loaded) return std::unexpected(ItemFileRefusal{true, "no live copy has that id"});
  ItemFilePlace place = **loaded;
  const auto slash = place.below.rfind('/');
  std::string name = slash == std::string::npos ? place.below : place.below.substr(slash + 1);
  place.below = slash == std::string::npos ? std::string() : place.below.substr(0, slash);
  auto folder = open_folder_checked(place, false, name);
  if (!folder) {
    report(place, folder.error());
    return std::unexpected(folder.error());
  }
  return OpenedCopyPlace{std::move(*folder), std::move(name)};
}

}  // namespace

CopyPlaceOpen open_copy_place(sqlite::Connection& conn, int64_t location_id) {
  return copy_place_of(load_item_file_place(conn, location_id));
}

CopyPlaceOpen open_copy_place(Database& db, int64_t location_id) {
  // The place is read on a connection; the folder is opened once the connection is given back.
  return copy_place_of(db.with_connection([&](sqlite::Connection& conn) { return load_item_file_place(conn, location_id); }));
}

ItemFolderOpen open_endpoint_folder(sqlite::Connection& conn, int64_t endpoint_id, std::string_view rel_path,
                                    bool create) {
  if (!rel_path.empty() && !fsx::is_plain_relative_path(rel_path))
    return std::unexpected(ItemFileRefusal{false, "the folder's path is not plain names"});
  auto endpoint = endpoint_row(conn, endpoint_id);
  if (!endpoint) return std::unexpected(ItemFileRefusal{false, "the library could not be read: " + endpoint.error().message});
  if (!*endpoint) return std::unexpected(ItemFileRefusal{true, "no endpoint has that id"});
  ItemFilePlace place;
  place.endpoint_id = endpoint_id;
  if (auto r = place_in_chosen(conn, place, **endpoint, std::string(rel_path), ""); !r)
    return std::unexpected(ItemFileRefusal{false, "the library could not be read: " + r.error().message});
  auto folder = open_folder_checked(place, create);
  if (!folder) report(place, folder.error());
  return folder;
}

ItemFolderOpen open_item_folder(sqlite::Connection& conn, int64_t folder_id, bool create) {
  auto row = conn.prepare("SELECT endpoint_id, COALESCE(rel_path, '') FROM folders WHERE id = ? AND deleted_hlc IS NULL");
  if (!row) return std::unexpected(ItemFileRefusal{false, "the library could not be read: " + row.error().message});
  if (auto b = row->bind(1, folder_id); !b)
    return std::unexpected(ItemFileRefusal{false, "the library could not be read: " + b.error().message});
  auto has = row->step();
  if (!has) return std::unexpected(ItemFileRefusal{false, "the library could not be read: " + has.error().message});
  if (!*has || row->is_null(0)) return std::unexpected(ItemFileRefusal{true, "no live folder has that id"});
  const int64_t endpoint_id = row->column_int(0);
  const std::string rel = row->column_string(1);
  row = sqlite::Statement();
  return open_endpoint_folder(conn, endpoint_id, rel, create);
}

}  // namespace kz::media_lib
