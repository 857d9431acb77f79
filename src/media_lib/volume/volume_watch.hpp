// The "volume-watch" worker: follows external volumes as they mount and unmount. Each sweep
// classifies the mounted volumes, brings registered ones online at their mount path, sets the
// vanished ones offline and announces unregistered external disks to the UI.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app-support/cancellation.hpp"
#include "app-support/event_bus.hpp"
#include "app-support/runtime.hpp"
#include "app-support/task_manager.hpp"
#include "app-support/world_gate.hpp"
#include "app_state/state_registry.hpp"
#include "media_lib/database.hpp"
#include "media_lib/volume/volume_registry.hpp"
#include "platform/volumes.hpp"

namespace kz::media_lib {

using DetectedVolume = app_support::DetectedVolume;

struct VolumeWatchOptions {
  std::filesystem::path sysfs_root = "/sys";
  std::chrono::milliseconds sweep_interval{5000};
  std::chrono::milliseconds classify_deadline{3000};
};
// The options in force for this process (tests point the sysfs root at a folder of their own).
VolumeWatchOptions volume_watch_options();
void set_volume_watch_options(VolumeWatchOptions options);

struct ClassifiedMount {
  fs_support::VolumeProbe probe;
  bool is_read_only = false;
  bool is_external = false;
  // Registered folders of this disk that lie inside the folder this mount shows, and are there:
  // (stable key, the folder's path under this mount).
  std::vector<std::pair<std::string, std::string>> folders_within;
};

struct VolumeSweepOutcome {
  std::vector<Volume> online;
  size_t online_count = 0;
  std::vector<DetectedVolume> detected;
  size_t newly_mounted = 0;
  bool changed = false;
};

// Probes the mounted volume; none when it is no volume of the user. Of `registered_keys`, the
// folders of its disk that this mount holds are looked for (`folders_within`). Blocking: may
// wait on a slow file system.
std::optional<ClassifiedMount> classify_volume(const platform::VolumeMount& mount, const VolumeWatchOptions& options,
                                               const std::vector<std::string>& registered_keys = {});

// One sweep over the mounted volumes. A registered folder of a disk (a volume first seen through
// a bind mount or a subvolume) that has no mount of its own now, while a mount of its disk
// shows it, is online at its path under that mount: the same files, reached another way.
sqlite::Result<VolumeSweepOutcome> sweep_mounted_volumes(Database& db, app_support::Runtime& runtime,
                                                         const VolumeWatchOptions& options);

// Posts "volumes:changed" with `list_all`; logs and posts nothing when that fails.
void emit_volumes_changed(Database& db, const app_support::BusState& bus);

// Sets every removable and network binding of this installation offline (a library whose
// volumes have not been looked at yet).
sqlite::Result<void> reset_volume_bindings(Database& db);

// What the worker needs.
struct VolumeWatchDeps {
  std::function<std::shared_ptr<Database>()> database;  // null when the state is gone
  app_support::Runtime* runtime = nullptr;
  std::shared_ptr<app_support::BusState> bus;
  std::shared_ptr<app_support::WorldGate> gate;  // null: no wait
  std::function<VolumeWatchOptions()> options = volume_watch_options;
};

// The worker body: returns when cancelled or when the database state is gone.
void run_volume_watch(const VolumeWatchDeps& deps, const app_support::CancellationToken& token);

// The worker registered at start-up, over the managed states.
app_support::TaskManager::Worker volume_watch_worker(app::StateRegistry& states,
                                                     std::shared_ptr<app_support::Runtime> runtime);

}  // namespace kz::media_lib
