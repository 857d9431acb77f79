// The application information commands: what this build offers, where the application keeps
// things, the system fonts, a start-up failure; and the legacy settings migration.
#pragma once

#include <string>
#include <vector>

#include "ipc/invoke.hpp"
#include "platform/fonts.hpp"

namespace kz::commands {

// The 14 feature switches of this build, in their fixed order.
Json app_capabilities();

struct SystemFont {
  std::string family;
  bool monospaced = false;
  bool operator==(const SystemFont&) const = default;
};

// One entry per family, sorted by family name (byte order); hidden families (a leading ".") are
// left out; a family is monospaced when any of its faces is.
std::vector<SystemFont> collect_system_fonts(const std::vector<platform::FontFace>& faces);

// Registers the bodies of get_app_capabilities, get_thumbnail_cache_dir, get_client_identity,
// app_upgrade_get_backup_dir, list_system_fonts, settings_migrate_legacy_files,
// app_startup_failure, maintenance_status and app_prepare_update_install (which reaches the
// managed app_support::RunServices, when bootstrap registered them).
void register_app_info_commands(Dispatcher& dispatcher);

}  // namespace kz::commands
