#include "media_lib/media/item_file_open.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app_state/app_paths.hpp"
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

// Where a place is opened from; a refusal in words when the rows name no folder of the person's.
std::expected<Beneath, ItemFileRefusal> beneath_of(const ItemFilePlace& place) {
  if (place.leads_elsewhere) return std::unexpected(ItemFileRefusal{false, *place.leads_elsewhere});
  if (!place.mount_path) return std::unexpected(ItemFileRefusal{true, "its volume is not mounted here"});
  std::string mount = *place.mount_path;
  if (mount.empty() || mount.front() != '/')
    return std::unexpected(ItemFileRefusal{false, "its endpoint's mount path is not an absolute path"});
  while (mount.size() > 1 && mount.back() == '/') mount.pop_back();
  if (is_volume_kind(place.endpoint_kind)) {
    return Beneath{mount, rel_join(place.top_folder, place.below), join(mount, place.top_folder)};
  }
  std::string top = place.top_folder;
  std::string below = place.below;
  // A copy the application keeps on this disk by its whole path (its trash, vault copies in its
  // data folder) lies beneath the application's data folder, or nowhere the person imported.
  if (top.empty() && mount == "/") {
    auto data = app::resolve_app_data_dir();
    const std::string data_dir = data ? data->lexically_normal().native() : std::string();
    const std::string key = "/" + below;
    if (data_dir.size() <= 1 || !holds(data_dir, key) || key == data_dir)
      return std::unexpected(ItemFileRefusal{false, "it lies in no folder the person imported"});
    top = data_dir.substr(1);
    while (!top.empty() && top.back() == '/') top.pop_back();
    below = key.substr(data_dir.size() + (data_dir.back() == '/' ? 0 : 1));
  }
  const std::string root = join(mount, top);
  return Beneath{root, below, root};
}

// The verdict on a folder a copy is opened beneath, kept while the mount table and the volume
// roots stay as they were when it was reached.
struct Verdict {
  uint64_t mounts = 0;
  uint64_t roots = 0;
  dev_t device = 0;
  ino_t inode = 0;
  std::optional<ItemFileRefusal> refused;
  // The folders below it whose files are judged one by one where the system reaches them: other
  // users' homes inside it, parts of its disk the system shows elsewhere (a data disk's folder
  // bound as /home, a btrfs top level's subvolumes at /home and /var/log).
  std::vector<std::string> judged_below;
};

std::mutex g_verdicts_mu;
std::unordered_map<std::string, Verdict> g_verdicts;
constexpr size_t kMaxVerdicts = 4096;

std::string verdict_key(const ItemFilePlace& place, const Beneath& where) {
  return place.endpoint_kind + '\n' + place.endpoint_key + '\n' + where.base + '\n' + where.root;
}

ItemFileRefusal refusal_of(const fsx::BeneathError& error, std::string_view what) {
  const bool missing = error.refusal == fsx::BeneathRefusal::Missing;
  return ItemFileRefusal{missing, std::string(what) + ": " + std::string(fsx::beneath_refusal_text(error.refusal))};
}

// Reaches the folder at `where.base` afresh: the full check against the mount table.
Verdict judge(const ItemFilePlace& place, const Beneath& where, const fsx::File& base_fd, uint64_t mounts,
              uint64_t roots_generation) {
  Verdict v;
  v.mounts = mounts;
  v.roots = roots_generation;
  struct stat st {};
  if (::fstat(base_fd.fd(), &st) == 0) {
    v.device = st.st_dev;
    v.inode = st.st_ino;
  }
  const fsx::VolumeRoots roots = fsx::volume_roots();
  const auto refuse = [&](bool missing, std::string reason) {
    v.refused = ItemFileRefusal{missing, std::move(reason)};
    return v;
  };
  if (is_volume_kind(place.endpoint_kind)) {
    // The disk mounted there now must be the endpoint's: a place belongs to the disk mounted
    // there, never to the one last seen there.
    const auto probe = fsx::probe_volume(where.base, roots);
    if (!probe) return refuse(true, "no volume of the person's is mounted at " + where.base);
    std::error_code ec;
    const std::string mount_point = std::filesystem::weakly_canonical(probe->mount_point, ec).native();
    if (probe->key != place.endpoint_key || (ec ? probe->mount_point : mount_point) != where.base)
      return refuse(true, "the volume mounted at " + where.base + " is not the one the library recorded");
    v.judged_below = fsx::system_places_below(*fsx::current_mount_table().table, roots, where.base);
    return v;
  }
  // A folder of the machine's own disks (or an application folder on them).
  if (auto closed = fsx::system_folder_of(where.root, roots)) {
    return refuse(false, fsx::is_other_users_home(*closed, roots)
                             ? where.root + " is in another user's home folder " + *closed
                             : where.root + " is in the system's own folder " + *closed);
  }
  const auto current = fsx::current_mount_table();
  const auto& table = *current.table;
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
  const fsx::MountEntry* holding = nullptr;
  for (const auto& entry : table) {
    if (holds(entry.mount_point, where.root) && (!holding || entry.mount_point.size() >= holding->mount_point.size()))
      holding = &entry;
  }
  const std::string home_mount = fsx::home_mount_point(table, roots.home);
  if (holding && fsx::is_volume_mount(*holding, roots, home_mount, table))
    return refuse(false, "a disk the library does not know here is mounted over " + where.root);
  v.judged_below = fsx::system_places_below(table, roots, where.root);
  return v;
}

// The verdict for the folder `base_fd` was opened at: the one kept when the folder is the same
// one under the same mount table and roots, else a new one.
Verdict verdict_for(const ItemFilePlace& place, const Beneath& where, const fsx::File& base_fd) {
  const uint64_t mounts = fsx::mount_table_generation();
  const uint64_t roots = fsx::volume_roots_generation();
  struct stat st {};
  const bool known = ::fstat(base_fd.fd(), &st) == 0;
  const std::string key = verdict_key(place, where);
  {
    std::lock_guard lock(g_verdicts_mu);
    auto it = g_verdicts.find(key);
    if (known && it != g_verdicts.end() && it->second.mounts == mounts && it->second.roots == roots &&
        it->second.device == st.st_dev && it->second.inode == st.st_ino)
      return it->second;
  }
  Verdict v = judge(place, where, base_fd, mounts, roots);
  std::lock_guard lock(g_verdicts_mu);
  if (g_verdicts.size() >= kMaxVerdicts) g_verdicts.clear();
  g_verdicts.insert_or_assign(key, v);
  return v;
}

// Why the file at `path` (no link on the way, on the folder's own mount) may not open, where it
// lies in a folder the verdict judges file by file: as the system reaches it, it is in the
// system's own folders or another user's home.
std::optional<ItemFileRefusal> refusal_below(const Verdict& verdict, const std::string& path) {
  if (std::none_of(verdict.judged_below.begin(), verdict.judged_below.end(),
                   [&](const std::string& place) { return holds(place, path); }))
    return std::nullopt;
  const fsx::VolumeRoots roots = fsx::volume_roots();
  const auto seen = fsx::system_path_of(*fsx::current_mount_table().table, roots, path);
  if (!seen) return ItemFileRefusal{false, "another mount covers " + path + " where the system reaches it"};
  const auto closed = fsx::system_folder_of(*seen, roots);
  if (!closed) return std::nullopt;
  return ItemFileRefusal{false, path + (*seen == path ? std::string() : " (" + *seen + ")") +
                                    (fsx::is_other_users_home(*closed, roots) ? " is in another user's home folder "
                                                                              : " is in the system's own folder ") +
                                    *closed};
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

ItemFileOpen open_checked(const ItemFilePlace& place) {
  auto where = beneath_of(place);
  if (!where) return std::unexpected(where.error());
  auto base = fsx::open_folder_without_links(where->base);
  if (!base) return std::unexpected(refusal_of(base.error(), "the folder " + where->base));
  const Verdict verdict = verdict_for(place, *where, *base);
  if (verdict.refused) return std::unexpected(*verdict.refused);
  const std::string path = join(where->base, where->rel);
  if (auto refused = refusal_below(verdict, path)) return std::unexpected(std::move(*refused));
  auto file = fsx::open_beneath(base->fd(), where->rel, fsx::BeneathKind::ReadFile);
  if (!file) return std::unexpected(refusal_of(file.error(), "the file below " + where->root));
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
  // The machine's own disk of another installation, whose rows a merge brought, lies where the
  // page shows it (at "/") and is judged as this machine's own disk is.
  auto row = conn.prepare(
      "SELECT l.endpoint_id, e.kind, e.stable_key, CASE WHEN b.mount_path IS NOT NULL THEN b.mount_path WHEN "
      "l.endpoint_id = " +
      std::to_string(LOCAL_ENDPOINT_ID) +
      " OR e.kind = 'local' THEN '/' END, l.folder_id, f.endpoint_id, f.rel_path, l.file_name, l.blob_key FROM locations l JOIN "
      "storage_endpoints e ON e.id = l.endpoint_id AND e.deleted_hlc IS NULL LEFT JOIN folders f ON f.id = "
      "l.folder_id LEFT JOIN endpoint_bindings b ON b.endpoint_id = l.endpoint_id AND b.installation_id = " +
      local_installation_id_sql() + " WHERE l.id = ? AND l.deleted_hlc IS NULL");
  if (!row) return std::unexpected(row.error());
  if (auto b = row->bind(1, location_id); !b) return std::unexpected(b.error());
  auto has = row->step();
  if (!has) return std::unexpected(has.error());
  if (!*has) return std::optional<ItemFilePlace>();
  ItemFilePlace place;
  place.location_id = location_id;
  place.endpoint_id = row->column_int(0);
  place.endpoint_kind = row->column_string(1);
  place.endpoint_key = row->column_string(2);
  place.mount_path = row->column_optional_text(3);
  const auto folder_id = row->column_optional_int(4);
  const auto folder_endpoint = row->column_optional_int(5);
  const std::string folder_path = row->column_optional_text(6).value_or("");
  const std::string file_name = row->column_string(7);
  const auto blob_key = row->column_optional_text(8);
  const auto elsewhere = [&](std::string why) {
    place.leads_elsewhere = std::move(why);
    place.below = blob_key.value_or(file_name);
    return std::optional<ItemFilePlace>(std::move(place));
  };
  if (blob_key) {
    if (!fsx::is_plain_relative_path(*blob_key)) return elsewhere("its key is not plain names");
    place.below = *blob_key;
    return std::optional<ItemFilePlace>(std::move(place));
  }
  if (!fsx::is_plain_relative_path(file_name) || file_name.find('/') != std::string::npos)
    return elsewhere("its file name is not one plain name");
  if (!folder_id) {
    place.below = file_name;
    return std::optional<ItemFilePlace>(std::move(place));
  }
  if (folder_endpoint != place.endpoint_id) return elsewhere("its folder lies on another endpoint");
  if (!folder_path.empty() && !fsx::is_plain_relative_path(folder_path)) return elsewhere("its folder's path is not plain names");
  // The top of the copy's folder tree on its endpoint: the folder the person imported.
  auto up = conn.prepare(
      "WITH RECURSIVE up(id, parent_id, rel_path, depth) AS (SELECT id, parent_id, rel_path, 0 FROM folders WHERE id = "
      "?1 UNION ALL SELECT f.id, f.parent_id, f.rel_path, up.depth + 1 FROM up JOIN folders f ON f.id = up.parent_id "
      "WHERE f.endpoint_id = ?2 AND up.depth < 256) SELECT COALESCE(rel_path, '') FROM up ORDER BY depth DESC LIMIT 1");
  if (!up) return std::unexpected(up.error());
  if (auto b = up->bind_all(*folder_id, place.endpoint_id); !b) return std::unexpected(b.error());
  auto top = up->step();
  if (!top) return std::unexpected(top.error());
  const std::string top_path = *top ? up->column_string(0) : folder_path;
  if (!top_path.empty() && !holds(top_path, folder_path)) return elsewhere("its folder lies outside the folder imported");
  place.top_folder = top_path;
  const std::string_view rest = std::string_view(folder_path).substr(top_path.empty() ? 0 : top_path.size());
  place.below = rel_join(rest.starts_with('/') ? rest.substr(1) : rest, file_name);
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

}  // namespace kz::media_lib
