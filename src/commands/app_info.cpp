/*
 * Implements small commands over state kept in the registry: a body receives a Call, looks up
 * managed objects by their type, and returns either a Json answer or a CommandError. The
 * capability object and the font grouping take no Call, so other code can use them without a
 * dispatcher. Nothing here owns the state; paths, identity, failure record and gates have to be
 * managed before the bodies that need them can answer from them. The remaining bodies sit in an
 * unnamed namespace and are reached through register_app_info_commands, which attaches them by
 * name.
 */
#include "commands/app_info.hpp"

#include <map>

#include "app_state/app_config.hpp"
#include "app_state/app_paths.hpp"
#include "app_state/client_identity.hpp"
#include "app_state/managed_state.hpp"
#include "app/settings_migration.hpp"
#include "app-support/run_events.hpp"
#include "app-support/world_gate.hpp"
#include "fs-support/write_gate.hpp"
#include "util-common/text.hpp"

namespace kz::commands {

Json app_capabilities() {
  Json caps = Json::object();
  // The order of these assignments is the order of the keys in the answer, and the test compares
  // the serialized text, so moving a line changes the output.
  caps["rating"] = true;
  caps["hardDelete"] = false;
  // Updates need both the manifest's address and the key their signatures are checked with.
  caps["selfUpdate"] = app::updater_build_settings().configured();
  caps["externalVolumes"] = true;
  caps["managedLibrary"] = false;
  caps["lanServer"] = true;
  caps["lanSync"] = false;
  caps["lanWebdav"] = true;
  caps["externalPlayer"] = true;
  caps["libraryMerge"] = true;
  caps["ffmpeg"] = true;
  caps["localAsr"] = true;
  caps["semanticSearch"] = true;
  caps["vaultMode"] = "multi";
  return caps;
}

std::vector<SystemFont> collect_system_fonts(const std::vector<platform::FontFace>& faces) {
  // The map merges the faces of one family and sorts at the same time; upper case sorts before
  // lower case, so "Zeta Mono" comes before "alpha".
  std::map<std::string, bool> families;  // std::string compares bytes as unsigned char
  for (const auto& face : faces) {
    // The empty check has to come first, because front() on an empty string is undefined.
    if (face.family.empty() || face.family.front() == '.') continue;
    // A family seen for the first time starts at false, and a true is kept once set: faces false,
    // true, false give true in whatever order they come.
    families[face.family] |= face.monospaced;
  }
  std::vector<SystemFont> out;
  out.reserve(families.size());
  for (auto& [family, mono] : families) out.push_back({family, mono});
  return out;
}

namespace {

Outcome get_thumbnail_cache_dir(Call& call) {
  return Json(util::to_utf8_lossy(call.state<app::AppPaths>().thumbnails_dir.native()));
}

Outcome get_client_identity(Call& call) {
  Json identity = Json::object();
  identity["machineId"] = call.state<app::ClientIdentity>().machine_id;
  return identity;
}

Outcome app_upgrade_get_backup_dir(Call& call) {
  const auto& dir = call.state<app::AppPaths>().db_backups_dir;
  if (auto created = fs_support::gate_create_dir_all(dir); !created) {
    return std::unexpected(CommandError::message("failed to create backup dir: " + created.error().message()));
  }
  // The path is answered unchanged, so one that JSON text cannot carry is refused instead of
  // altered. By now the folder exists, even when this check fails.
  if (!util::is_valid_utf8(dir.native())) {
    return std::unexpected(CommandError::message("backup dir path is not valid UTF-8"));
  }
  return Json(dir.native());
}

Outcome list_system_fonts(Call&) {
  Json list = Json::array();
  for (const auto& font : collect_system_fonts(platform::list_font_faces())) {
    Json entry = Json::object();
    entry["family"] = font.family;
    entry["monospaced"] = font.monospaced;
    list.push_back(std::move(entry));
  }
  return list;
}

Outcome settings_migrate_legacy_files(Call& call) {
  auto migrated = app::migrate_legacy_settings(call.state<app::AppPaths>());
  if (!migrated) return std::unexpected(CommandError::message(std::move(migrated.error())));
  return Json();
}

Outcome app_startup_failure(Call& call) {
  const auto& state = call.state<app::StartupFailureState>();
  if (!state.failure) return Json();
  Json record = Json::object();
  record["error"] = util::to_utf8_lossy(state.failure->error);
  record["backup_dir"] = util::to_utf8_lossy(state.failure->backup_dir);
  return record;
}

Outcome maintenance_status(Call& call) {
  // current() is called once, so the null check and the three fields use the same result even if
  // the work ends meanwhile.
  const auto progress = call.state<app_support::WorldGate>().current();
  if (!progress) return Json();
  Json record = Json::object();
  record["kind"] = progress->kind;
  record["done"] = progress->done;
  record["total"] = progress->total;
  return record;
}

// Stops the background workers (and players) before the updater replaces the application,
// then lets the updater install. Without run services nothing has been started, so there is
// nothing to stop.
Outcome app_prepare_update_install(Call& call) {
  // get() is tested for null here, unlike the state lookups above, so absent services do not turn
  // into an error answer.
  if (auto services = call.registry().get<app_support::RunServices>()) {
    app_support::shutdown_background_workers(*services);
  }
  // The flag is set only after the shutdown call has returned; setting it earlier would let the
  // install begin while workers still run.
  if (auto gate = call.registry().get<app_support::UpdateInstallGate>()) gate->workers_stopped = true;
  return Json();
}

}  // namespace

// The capabilities need a lambda because app_capabilities takes no Call and returns plain Json;
// the other bodies already have the expected signature.
void register_app_info_commands(Dispatcher& dispatcher) {
  (void)dispatcher.register_body("get_app_capabilities", [](Call&) -> Outcome { return app_capabilities(); });
  (void)dispatcher.register_body("get_thumbnail_cache_dir", get_thumbnail_cache_dir);
  (void)dispatcher.register_body("get_client_identity", get_client_identity);
  (void)dispatcher.register_body("app_upgrade_get_backup_dir", app_upgrade_get_backup_dir);
  (void)dispatcher.register_body("list_system_fonts", list_system_fonts);
  (void)dispatcher.register_body("settings_migrate_legacy_files", settings_migrate_legacy_files);
  (void)dispatcher.register_body("app_startup_failure", app_startup_failure);
  (void)dispatcher.register_body("maintenance_status", maintenance_status);
  (void)dispatcher.register_body("app_prepare_update_install", app_prepare_update_install);
}

}  // namespace kz::commands
