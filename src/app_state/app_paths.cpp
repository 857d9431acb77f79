/*
 * Finds the application's data and cache folders and joins fixed names beneath them into one
 * AppPaths record. resolve_app_paths asks xdg_base for each base folder, which prefers an absolute
 * XDG variable and otherwise falls back to the home folder. The first failure ends the resolution.
 * Results are not cached, so a later call sees a changed environment.
 */
#include "app_state/app_paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "app_state/app_config.hpp"

namespace kz::app {

namespace fs = std::filesystem;

// Each field of AppPaths needs an assignment here, or it stays an empty path. The joined names
// must be relative, since operator/ drops the base when its right side is absolute.
AppPaths AppPaths::build(const fs::path& d, const fs::path& c) {
  const fs::path e2e = d / "e2e";
  AppPaths p;
  p.data_dir = d;
  p.cache_dir = c;
  p.libraries_file = d / "libraries.json";
  p.maintenance_dir = d / "maintenance";
  p.installation_file = d / "installation.json";
  p.client_identity_file = d / "client-identity.json";
  p.settings_file = d / "settings.json";
  p.telemetry_consent_file = d / "telemetry-consent.json";
  p.vaults_dir = e2e / "vaults";
  p.keyring_file = e2e / "keyring.bin";
  p.file_name_config_file = e2e / "file-name.json";
  p.auto_lock_file = e2e / "auto-lock.json";
  p.database_file = d / "data.db";
  p.app_version_file = d / "app-version.json";
  p.db_backups_dir = d / "db-backups";
  p.trash_dir = d / ".trash";
  p.identity_config_file = d / "media-identity" / "identity-config.json";
  p.ffmpeg_config_file = d / "ffmpeg.json";
  p.folder_ui_file = d / "folder-ui.json";
  p.content_store_dir = d / "contents.noindex";
  p.vault_media_dir = e2e / "media";
  p.e2e_dir = e2e;
  p.audit_log_file = e2e / "audit-log.jsonl";
  p.thumbnails_dir = c / "video_thumbs";
  p.player_temp_dir = c / "e2e-player.noindex";
  p.preview_temp_dir = c / "e2e-previews.noindex";
  p.cover_capture_dir = c / "cover-capture.noindex";
  p.subtitle_work_dir = c / "subtitle-work";
  p.models_dir = c / "models";
  p.semantic_work_dir = c / "semantic-work";
  return p;
}

std::optional<fs::path> resolve_home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when there is no fixed limit; cast to size_t that would request an enormous
  // buffer, hence the fixed size instead.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, and then only `found` being null tells.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    // pw_dir points into buf, so the path has to copy the text before the buffer is destroyed.
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

namespace {

// The XDG base folder named by `variable`, or `fallback` under the home folder. Relative
// values are ignored, as the base-directory rules ask.
std::expected<fs::path, std::string> xdg_base(const char* variable, const char* fallback) {
  if (const char* v = std::getenv(variable); v && *v && fs::path(v).is_absolute()) {
    // The variable names a base shared by many applications, so the identifier is appended here
    // just as in the fallback.
    return fs::path(v) / kAppIdentifier;
  }
  auto home = resolve_home_dir();
  if (!home) return std::unexpected(std::string("no home directory (HOME is unset)"));
  return *home / fallback / kAppIdentifier;
}

}  // namespace

std::expected<fs::path, std::string> resolve_app_data_dir() { return xdg_base("XDG_DATA_HOME", ".local/share"); }

std::expected<fs::path, std::string> resolve_app_cache_dir() { return xdg_base("XDG_CACHE_HOME", ".cache"); }

std::expected<AppPaths, std::string> resolve_app_paths() {
  auto data = resolve_app_data_dir();
  // The data folder is resolved first, so its error is the one reported when both would fail.
  if (!data) return std::unexpected("failed to resolve app data dir: " + data.error());
  auto cache = resolve_app_cache_dir();
  if (!cache) return std::unexpected("failed to resolve app cache dir: " + cache.error());
  return AppPaths::build(*data, *cache);
}

}  // namespace kz::app
