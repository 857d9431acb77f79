#include "media_lib/volume/volume_watch.hpp"

#include "media_lib/volume/volume_places.hpp"

#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <unordered_map>

#include "media_lib/media/media_metadata_sync.hpp"
#include "media_lib/sync/revision.hpp"
#include "observability/log.hpp"
#include "util-common/time.hpp"

namespace kz::media_lib {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWatchTarget = "media_lib::volume";

std::mutex g_options_mu;
VolumeWatchOptions g_options;

// Mount paths whose classification is still running.
std::mutex g_probe_mu;
std::set<std::string> g_mounts_in_probe;

// Stable key -> whether the disk hangs on an external bus; for the life of the process.
std::mutex g_bus_mu;
std::unordered_map<std::string, bool> g_bus_protocol_cache;

// Takes the path out of the running set when the classification ends, whatever happens.
struct ProbeSlot {
  std::string path;
  ~ProbeSlot() {
    std::lock_guard lock(g_probe_mu);
    g_mounts_in_probe.erase(path);
  }
};

bool is_external_disk(const std::string& key, const std::string& source, const VolumeWatchOptions& options) {
  {
    std::lock_guard lock(g_bus_mu);
    if (auto it = g_bus_protocol_cache.find(key); it != g_bus_protocol_cache.end()) return it->second;
  }
  const auto bus = platform::block_device_bus(options.sysfs_root, source);
  if (!bus) return false;  // nothing known: not external, asked again next time
  const bool external = platform::is_external_bus(*bus);
  std::lock_guard lock(g_bus_mu);
  g_bus_protocol_cache.emplace(key, external);
  return external;
}

sqlite::Result<void> set_offline(Database& db, const std::vector<int64_t>& ids, int64_t now) {
  if (ids.empty()) return {};
  return db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<void> {
    auto stmt = conn.prepare(
        "UPDATE endpoint_bindings SET availability = ?, last_checked_at_ms = ? WHERE endpoint_id = ? AND "
        "installation_id = " +
        local_installation_id_sql());
    if (!stmt) return std::unexpected(stmt.error());
    for (const int64_t id : ids) {
      stmt->reset();
      if (auto b = stmt->bind_all("offline", now, id); !b) return b;
      if (auto r = stmt->run(); !r) return r;
    }
    return {};
  });
}

}  // namespace

VolumeWatchOptions volume_watch_options() {
  std::lock_guard lock(g_options_mu);
  return g_options;
}

void set_volume_watch_options(VolumeWatchOptions options) {
  std::lock_guard lock(g_options_mu);
  g_options = std::move(options);
}

std::optional<ClassifiedMount> classify_volume(const platform::VolumeMount& mount, const VolumeWatchOptions& options,
                                               const std::vector<std::string>& registered_keys) {
  auto probe = fs_support::probe_volume(mount.path);
  if (!probe) return std::nullopt;
  ClassifiedMount out;
  out.is_read_only = mount.read_only;
  out.is_external = probe->is_network || is_external_disk(probe->key, mount.source, options);
  for (const auto& key : registered_keys) {
    auto path = fs_support::folder_volume_path(*probe, key);
    if (!path) continue;
    // The folder itself, not a link on the disk that leads elsewhere, nor what another mount
    // over it shows (another disk, another folder of this one).
    std::error_code ec;
    if (!fs::is_directory(*path, ec) || fs::canonical(*path, ec) != fs::path(*path) || ec) continue;
    const auto shown = fs_support::mount_for_path(*path);
    if (!shown || shown->mount_point != probe->mount_point) continue;
    out.folders_within.emplace_back(key, std::move(*path));
  }
  out.probe = std::move(*probe);
  return out;
}

sqlite::Result<VolumeSweepOutcome> sweep_mounted_volumes(Database& db, app_support::Runtime& runtime,
                                                         const VolumeWatchOptions& options) {
  auto before = fetch_volume_rows(db);
  if (!before) return std::unexpected(before.error());
  std::map<int64_t, Volume> online_before;
  for (auto& v : *before) {
    if (v.is_online) online_before.emplace(v.id, v);
  }

  // Classify every mount in parallel; a path still being classified by an earlier sweep is
  // left to it.
  auto registered_keys = std::make_shared<std::vector<std::string>>();
  for (const auto& v : *before) registered_keys->push_back(v.stable_key);
  const auto mounts = platform::list_volume_mounts(fs_support::volume_roots());
  std::set<std::string> mounted_paths;
  std::set<std::string> unsettled_paths;  // mounted, but not classified in this sweep
  std::vector<std::pair<std::string, app_support::JoinHandle<std::optional<ClassifiedMount>>>> started;
  for (const auto& mount : mounts) {
    mounted_paths.insert(mount.path);
    {
      std::lock_guard lock(g_probe_mu);
      if (!g_mounts_in_probe.insert(mount.path).second) {
        unsettled_paths.insert(mount.path);
        continue;
      }
    }
    started.emplace_back(mount.path, runtime.spawn_blocking([mount, options, registered_keys] {
      ProbeSlot slot{mount.path};
      return classify_volume(mount, options, *registered_keys);
    }));
  }
  const auto deadline = std::chrono::steady_clock::now() + options.classify_deadline;
  std::vector<ClassifiedMount> classified;
  for (auto& [path, handle] : started) {
    if (handle.wait(app_support::CancellationToken(), deadline) != app_support::WaitStatus::Ready) {
      unsettled_paths.insert(path);
      continue;
    }
    auto result = handle.join();
    if (!result) {
      KZ_WARN(kWatchTarget, "[volume] classifying {} failed: {}", path, result.error());
      continue;
    }
    if (*result) classified.push_back(std::move(**result));
  }

  VolumeSweepOutcome outcome;
  const auto now = static_cast<int64_t>(util::now_ms());
  std::set<std::string> reported;
  std::set<int64_t> handled;
  std::set<int64_t> read_only;
  // A registration of the former kind made through one of these mounts takes its key first,
  // before a mount of the whole disk in this sweep could claim it.
  for (const auto& mount : classified) {
    auto adopted = adopt_former_registration(db, mount.probe);
    if (!adopted) return std::unexpected(adopted.error());
  }
  for (const auto& mount : classified) {  // in path order: the mount list is sorted
    auto known = find_volume_by_stable_key(db, mount.probe.key);
    if (!known) return std::unexpected(known.error());
    const bool registered = known->has_value();
    if ((registered || mount.is_external) && reported.insert(mount.probe.key).second) {
      outcome.detected.push_back(DetectedVolume{mount.probe.key, mount.probe.label, mount.probe.mount_point, registered});
    }
    if (!registered || !handled.insert((*known)->id).second) continue;
    auto attached = upsert_storage_endpoint(db, mount.probe);
    if (!attached) {
      KZ_WARN(kWatchTarget, "[volume] attach failed for {}: {}", mount.probe.mount_point, attached.error().message);
      continue;
    }
    if (online_before.erase(attached->id) == 0) ++outcome.newly_mounted;
    if (mount.is_read_only) read_only.insert(attached->id);
  }
  // Registered folders of a disk with no mount of their own, shown by a mount of their disk:
  // bound at their path under it. One whose own mount is still being classified keeps its state.
  for (const auto& mount : classified) {
    for (const auto& [key, path] : mount.folders_within) {
      auto known = find_volume_by_stable_key(db, key);
      if (!known) return std::unexpected(known.error());
      if (!*known || handled.contains((*known)->id)) continue;
      if ((*known)->last_mount_path && unsettled_paths.contains(*(*known)->last_mount_path)) continue;
      handled.insert((*known)->id);
      fs_support::VolumeProbe through{key, (*known)->label, path, false, mount.probe.disk_key,
                                      key.substr(mount.probe.disk_key.size())};
      auto attached = upsert_storage_endpoint(db, through);
      if (!attached) {
        KZ_WARN(kWatchTarget, "[volume] attach failed for {}: {}", path, attached.error().message);
        continue;
      }
      if (online_before.erase(attached->id) == 0) ++outcome.newly_mounted;
      if (mount.is_read_only) read_only.insert(attached->id);
    }
  }

  // Registered volumes that were online and are gone go offline. One whose mount (or the mount
  // its folder is reached through) is still in the table but could not be classified in time
  // keeps its state: a slow share must not flicker offline (and have its files marked missing).
  const std::set<int64_t> previous_read_only = volume_read_only_ids();
  std::vector<int64_t> gone;
  const auto unsettled = [&](const std::string& path) {
    for (const auto& p : unsettled_paths) {
      if (p == path || fs_support::path_is_below(p, path)) return true;
    }
    return false;
  };
  for (const auto& [id, volume] : online_before) {
    if (volume.last_mount_path && unsettled(*volume.last_mount_path)) {
      if (previous_read_only.contains(id)) read_only.insert(id);
      continue;
    }
    gone.push_back(id);
  }
  if (auto off = set_offline(db, gone, now); !off) return std::unexpected(off.error());

  auto online = fetch_online_volume_rows(db);
  if (!online) return std::unexpected(online.error());
  const bool read_only_changed = replace_volume_read_only_ids(std::move(read_only));

  std::set<int64_t> ids_before;
  for (const auto& v : *before) {
    if (v.is_online) ids_before.insert(v.id);
  }
  std::set<int64_t> ids_after;
  for (const auto& v : *online) ids_after.insert(v.id);
  outcome.changed = ids_before != ids_after || read_only_changed;
  outcome.online_count = online->size();
  outcome.online = std::move(*online);
  return outcome;
}

void emit_volumes_changed(Database& db, const app_support::BusState& bus) {
  auto volumes = list_all(db);
  if (!volumes) {
    KZ_WARN(kWatchTarget, "[volume] list_all for event failed: {}", volumes.error().message);
    return;
  }
  app_support::publish_event(bus, app_support::WebviewEvent{app_support::WebviewEvent::VolumesChanged{std::move(*volumes)}});
}

sqlite::Result<void> reset_volume_bindings(Database& db) {
  return db.with_connection([](sqlite::Connection& conn) {
    return conn.exec("UPDATE endpoint_bindings SET availability = 'offline' WHERE installation_id = " +
                     local_installation_id_sql() +
                     " AND endpoint_id IN (SELECT id FROM storage_endpoints WHERE kind IN ('removable', 'network'))");
  });
}

void run_volume_watch(const VolumeWatchDeps& deps, const app_support::CancellationToken& token) {
  // The bindings are brought in line with the mount table, never all set offline first: a call
  // that reads them meanwhile (an import counting what the library holds) must not find a disk
  // that is mounted gone.
  if (auto db = deps.database ? deps.database() : nullptr) {
    if (auto settled = settle_volume_bindings(*db); !settled) {
      KZ_WARN(kWatchTarget, "[volume] could not bring the volumes up to date at start-up: {}", settled.error().message);
    }
  }
  if (deps.gate && !deps.gate->wait_open(token)) return;
  if (token.is_cancelled()) return;

  // A change of the mount table wakes the worker at once; otherwise it sweeps on its timer.
  auto watch = std::make_shared<platform::MountTableWatch>();
  auto registration = token.on_cancel([watch] { watch->interrupt(); });
  bool first = true;
  while (!token.is_cancelled()) {
    auto db = deps.database ? deps.database() : nullptr;
    if (!db || !deps.runtime) {
      KZ_WARN(kWatchTarget, "Database state missing; stop volume watcher");
      return;
    }
    const VolumeWatchOptions options = deps.options ? deps.options() : volume_watch_options();
    auto outcome = sweep_mounted_volumes(*db, *deps.runtime, options);
    const bool first_sweep = std::exchange(first, false);
    if (!outcome) {
      KZ_ERROR(kWatchTarget, "[volume] sweep error: {}", outcome.error().message);
    } else {
      if (deps.bus) {
        app_support::publish_event(
            *deps.bus, app_support::WebviewEvent{app_support::WebviewEvent::VolumesDetected{outcome->detected}});
      }
      if (outcome->changed) {
        KZ_INFO(kWatchTarget, "[volume] mounted set changed: {} online ({} newly mounted)", outcome->online_count,
                outcome->newly_mounted);
        if (deps.bus) emit_volumes_changed(*db, *deps.bus);
      }
      // The first sweep reconciles the files of the volumes online now, as a change does; the
      // list is said again only when something changed.
      if (outcome->changed || first_sweep) {
        auto presence = sync_file_presence(*db, *deps.runtime);
        if (!presence) {
          KZ_WARN(kWatchTarget, "[volume] file_exists reconcile error: {}", presence.error().message);
        } else if (*presence > 0 && deps.bus) {
          emit_volumes_changed(*db, *deps.bus);
        }
      }
    }
    if (token.is_cancelled()) return;
    if (watch->watching()) {
      (void)watch->wait(options.sweep_interval);
    } else if (token.wait_for(options.sweep_interval)) {
      return;
    }
  }
}

app_support::TaskManager::Worker volume_watch_worker(app::StateRegistry& states,
                                                     std::shared_ptr<app_support::Runtime> runtime) {
  VolumeWatchDeps deps;
  // The worker never keeps the library open on its own, nor outlives the registry's database.
  std::weak_ptr<Database> database = states.get<Database>();
  deps.database = [database] { return database.lock(); };
  deps.runtime = runtime.get();
  deps.bus = states.get<app_support::BusState>();
  deps.gate = states.get<app_support::WorldGate>();
  return [deps, runtime](const app_support::CancellationToken& token) { run_volume_watch(deps, token); };
}

}  // namespace kz::media_lib
