// External volumes as storage endpoints: the volume holding a path is registered, bound to this
// installation at its mount path and marked online; registered volumes are read back as
// `Volume` records for the UI.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app-support/webview_event.hpp"
#include "fs-support/volume.hpp"
#include "media_lib/database.hpp"

namespace kz::media_lib {

using Volume = app_support::Volume;

// The volume SELECT over registered (removable and network) endpoints with this
// installation's binding, followed by `extra` (a filter, an ORDER BY).
std::string list_volume_rows(std::string_view extra);
// " ORDER BY e.label COLLATE NOCASE, e.id"
extern const std::string_view kVolumeOrderSql;

sqlite::Result<std::vector<Volume>> fetch_volume_rows(sqlite::Connection& conn);
sqlite::Result<std::vector<Volume>> fetch_volume_rows(Database& db);
// Registered volumes online on this installation, in list order.
sqlite::Result<std::vector<Volume>> fetch_online_volume_rows(Database& db);
sqlite::Result<std::optional<Volume>> find_volume_by_stable_key(sqlite::Connection& conn, std::string_view key);
sqlite::Result<std::optional<Volume>> find_volume_by_stable_key(Database& db, std::string_view key);

// A registration that the upgrade step recorded (`record_registrations_before_folder_keys`), and that has not been seen under its own key
// since, may have been made through this mount under a key of the former kind: the disk's key
// alone for a mount of one of its folders (a bind mount, a subvolume), when this installation
// last saw it exactly at the probe's mount point and the files recorded through it are found
// under that mount; a share's former key (`VolumeProbe::former_key`). When the probe's own key is
// not registered, that registration takes it (with a new revision), once. A registration stored
// or renamed after the step is never renamed. Answers whether it renamed one.
sqlite::Result<bool> adopt_former_registration(Database& db, const fs_support::VolumeProbe& probe);

// Registers (or refreshes) the probed volume and binds it online at its mount point. A
// tombstoned endpoint of the same key is revived by the new revision. A registration of the
// former kind made through this mount is adopted first (`adopt_former_registration`); a
// registration seen under its own key is never renamed afterwards.
sqlite::Result<Volume> upsert_storage_endpoint(Database& db, const fs_support::VolumeProbe& probe);

// The endpoint id of the volume holding `path`; none for a path on the system volume or one
// that cannot be examined (callers file it under the local root endpoint).
sqlite::Result<std::optional<int64_t>> ensure_endpoint_for_path(Database& db, const std::filesystem::path& path);

// Every live registered volume, with `isReadOnly` from the last sweep.
sqlite::Result<std::vector<Volume>> list_all(Database& db);

// The ids of registered volumes whose mount was read-only at the last sweep.
std::set<int64_t> volume_read_only_ids();
// Replaces the set; answers whether it differed.
bool replace_volume_read_only_ids(std::set<int64_t> ids);

}  // namespace kz::media_lib
