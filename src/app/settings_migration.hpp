// Folding the preference files of earlier releases into settings.json, once.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "app_state/app_paths.hpp"

namespace kz::app {

struct SettingsMigration {
  std::size_t keys_added = 0;
  std::size_t files_absorbed = 0;
};

// Merges preferences.json (section "app"), library-settings.json ("library") and
// e2e-settings.json ("e2e") from the data folder into settings.json under "<section>.<member>",
// never overwriting a key settings.json already has; writes settings.json atomically, then
// removes the absorbed files. Unreadable legacy files are left in place. An existing
// settings.json that is not a JSON object is set aside (quarantined) before it is replaced.
// The error is the message the command answers.
std::expected<SettingsMigration, std::string> migrate_legacy_settings(const AppPaths& paths);

}  // namespace kz::app
