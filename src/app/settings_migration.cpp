/*
 * Folds up to three legacy JSON files into the settings file, prefixing each member with its
 * file's section. Everything is gathered and serialized in memory first; only then is an
 * unreadable settings file set aside, the merged text written and the absorbed files removed. An
 * error return therefore comes before any legacy file is removed, and a later run can start again
 * from them.
 */
#include "app/settings_migration.hpp"

#include <array>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "fs-support/paths.hpp"
#include "fs-support/write_gate.hpp"
#include "observability/log.hpp"

namespace kz::app {

namespace {

namespace fs = std::filesystem;
constexpr const char* kMigrationTarget = "app::settings_migration";

struct LegacyFile {
  std::string_view name;
  std::string_view section;
};
// The section becomes the key prefix: "theme" in preferences.json ends up as "app.theme".
constexpr std::array<LegacyFile, 3> kLegacyFiles = {{
    {"preferences.json", "app"},
    {"library-settings.json", "library"},
    {"e2e-settings.json", "e2e"},
}};

// The file's JSON object; nothing for a missing or unreadable file, invalid JSON or another type.
std::optional<nlohmann::json> read_json_object(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  // With exceptions off, a syntax error comes back as a discarded value, which the next line turns
  // into nothing.
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// Looks at the entry itself without following links, so a dangling link counts as present. A
// failed lookup answers false.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

std::expected<SettingsMigration, std::string> migrate_legacy_settings(const AppPaths& paths) {
  SettingsMigration result;
  auto current = read_json_object(paths.settings_file);
  // A failed read alone does not tell a missing file from an unusable one; only the latter has to
  // be set aside.
  const bool settings_unusable = !current && path_exists(paths.settings_file);
  nlohmann::json merged = current ? std::move(*current) : nlohmann::json::object();

  std::vector<fs::path> absorbed;
  for (const LegacyFile& legacy : kLegacyFiles) {
    const fs::path path = paths.data_dir / legacy.name;
    if (!path_exists(path)) continue;
    auto object = read_json_object(path);
    if (!object) {
      KZ_WARN(kMigrationTarget, "[settings-migration] legacy file unreadable, leaving it in place path={}", path.string());
      continue;
    }
    for (auto& [member, value] : object->items()) {  // ascending key order
      std::string key = std::string(legacy.section) + "." + member;
      // Also skips keys whose current value is null, since contains looks at the key and not at
      // its value.
      if (merged.contains(key)) continue;
      merged[std::move(key)] = value;
      ++result.keys_added;
    }
    // Even a file that added no key is absorbed, and so removed below.
    absorbed.push_back(path);
  }
  // With nothing absorbed the settings file stays as it is, even when it is unreadable.
  if (absorbed.empty()) return result;

  std::string text;
  try {
    text = merged.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("failed to serialize settings: ") + e.what());
  }

  // A settings file we could not read is kept aside rather than silently lost.
  if (settings_unusable) {
    auto aside = fs_support::quarantine_file(paths.settings_file);
    if (!aside) {
      return std::unexpected("failed to set aside unreadable " + paths.settings_file.string() + ": " +
                             aside.error().message());
    }
    KZ_WARN(kMigrationTarget, "[settings-migration] unreadable settings file set aside path={}", aside->string());
  }

  if (auto written = fs_support::write_file_atomic(paths.settings_file, text); !written) {
    return std::unexpected("failed to write " + paths.settings_file.string() + ": " + written.error().message());
  }
  // Must follow the successful write, as until then these files hold the only copy of their
  // values. One that cannot be removed is still counted as absorbed; the next run finds its keys
  // present and adds none.
  for (const fs::path& path : absorbed) {
    if (auto removed = fs_support::gate_remove_file_if_exists(path); !removed) {
      KZ_WARN(kMigrationTarget, "[settings-migration] failed to remove legacy file: {}", removed.error().message());
    }
  }
  result.files_absorbed = absorbed.size();
  KZ_INFO(kMigrationTarget, "[settings-migration] legacy preference files merged into settings.json keys_added={} files_absorbed={}",
          result.keys_added, result.files_absorbed);
  return result;
}

}  // namespace kz::app
