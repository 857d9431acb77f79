/*
 * Checks the layout of AppPaths and how its two base folders are found. The layout tests call
 * AppPaths::build with made-up paths and compare text, since building is a pure join. The
 * resolution tests set HOME and the XDG variables, mostly to names inside a temporary folder, and
 * then confirm that this folder is still empty.
 */
#include "app_state/app_paths.hpp"

#include <gtest/gtest.h>

#include "fs-support-testing/files.hpp"
#include "test-support/env.hpp"
#include "test-support/env.hpp"

namespace kz::app {
namespace {

namespace fs = std::filesystem;
using kz::testing::ScopedEnv;
using kz::testing::TempDir;

TEST(AppPaths, EveryFieldUnderItsBaseFolder) {
  const fs::path d = "/data/x";
  // The two bases share no prefix, so a field joined under the wrong one cannot match its expected
  // text.
  const fs::path c = "/cache/y";
  const AppPaths p = AppPaths::build(d, c);
  const std::pair<const fs::path*, const char*> expected[] = {
      {&p.data_dir, "/data/x"},
      {&p.cache_dir, "/cache/y"},
      {&p.libraries_file, "/data/x/libraries.json"},
      {&p.maintenance_dir, "/data/x/maintenance"},
      {&p.installation_file, "/data/x/installation.json"},
      {&p.client_identity_file, "/data/x/client-identity.json"},
      {&p.settings_file, "/data/x/settings.json"},
      {&p.telemetry_consent_file, "/data/x/telemetry-consent.json"},
      {&p.vaults_dir, "/data/x/e2e/vaults"},
      {&p.keyring_file, "/data/x/e2e/keyring.bin"},
      {&p.file_name_config_file, "/data/x/e2e/file-name.json"},
      {&p.auto_lock_file, "/data/x/e2e/auto-lock.json"},
      {&p.database_file, "/data/x/data.db"},
      {&p.app_version_file, "/data/x/app-version.json"},
      {&p.db_backups_dir, "/data/x/db-backups"},
      {&p.trash_dir, "/data/x/.trash"},
      {&p.identity_config_file, "/data/x/media-identity/identity-config.json"},
      {&p.ffmpeg_config_file, "/data/x/ffmpeg.json"},
      {&p.folder_ui_file, "/data/x/folder-ui.json"},
      {&p.content_store_dir, "/data/x/contents.noindex"},
      {&p.vault_media_dir, "/data/x/e2e/media"},
      {&p.e2e_dir, "/data/x/e2e"},
      {&p.audit_log_file, "/data/x/e2e/audit-log.jsonl"},
      {&p.thumbnails_dir, "/cache/y/video_thumbs"},
      {&p.player_temp_dir, "/cache/y/e2e-player.noindex"},
      {&p.preview_temp_dir, "/cache/y/e2e-previews.noindex"},
      {&p.cover_capture_dir, "/cache/y/cover-capture.noindex"},
      {&p.subtitle_work_dir, "/cache/y/subtitle-work"},
      {&p.models_dir, "/cache/y/models"},
      {&p.semantic_work_dir, "/cache/y/semantic-work"},
  };
  // The fields are all paths, so the size of the record counts them. A new path field stops
  // compilation here; add its row to the table together with raising the number.
  static_assert(sizeof(AppPaths) == 30 * sizeof(fs::path), "every field is listed above");
  for (auto [field, text] : expected) EXPECT_EQ(field->string(), text);
  EXPECT_EQ(keyring_file_path(p), p.keyring_file);
  EXPECT_EQ(identity_config_path(p), p.identity_config_file);
}

TEST(AppPaths, NothingIsNormalised) {
  // Resolving ".." by text could name a different folder when /a is a symbolic link, so it is
  // kept. The trailing slash gets no second separator after it, and a relative base stays
  // relative.
  const AppPaths p = AppPaths::build("/a/../b/", "rel/c");
  EXPECT_EQ(p.data_dir.string(), "/a/../b/");
  EXPECT_EQ(p.settings_file.string(), "/a/../b/settings.json");
  EXPECT_EQ(p.models_dir.string(), "rel/c/models");
}

TEST(AppPaths, ResolvedFromXdgFolders) {
  TempDir tmp;
  // HOME points somewhere else on purpose: had the XDG variables been ignored, the results would
  // lie under "home" and the comparisons would fail.
  ScopedEnv home("HOME", (tmp.path() / "home").string());
  ScopedEnv data("XDG_DATA_HOME", (tmp.path() / "xdg-data").string());
  ScopedEnv cache("XDG_CACHE_HOME", (tmp.path() / "xdg-cache").string());
  auto paths = resolve_app_paths();
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(paths->data_dir, tmp.path() / "xdg-data" / "com.quorvan.kelmozib");
  EXPECT_EQ(paths->cache_dir, tmp.path() / "xdg-cache" / "com.quorvan.kelmozib");
  // Resolving twice gives the same record, and building it creates nothing.
  EXPECT_EQ(*resolve_app_paths(), *paths);
  // None of the three folders named above has come into being, so resolving only computes names.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(AppPaths, FallsBackUnderHome) {
  TempDir tmp;
  ScopedEnv home("HOME", tmp.path().string());
  // In order: unset, set but empty, and relative. Each has to lead to the folder under HOME.
  for (std::optional<std::string> unusable : {std::optional<std::string>(), std::optional<std::string>(""),
                                              std::optional<std::string>("relative/dir")}) {
    ScopedEnv data("XDG_DATA_HOME", unusable);
    ScopedEnv cache("XDG_CACHE_HOME", unusable);
    auto paths = resolve_app_paths();
    ASSERT_TRUE(paths) << paths.error();
    EXPECT_EQ(paths->data_dir, tmp.path() / ".local/share/com.quorvan.kelmozib");
    EXPECT_EQ(paths->cache_dir, tmp.path() / ".cache/com.quorvan.kelmozib");
  }
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(AppPaths, EmptyHomeFallsBackToThePasswordEntry) {
  // An empty string leaves HOME set but blank, which is a different case from std::nullopt, where
  // it is unset.
  ScopedEnv home("HOME", std::string());
  ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  auto dir = resolve_app_data_dir();
  auto home_dir = resolve_home_dir();
  // Whether the current user has a password entry depends on the machine; a container may run
  // under an id without one. The test therefore accepts either outcome and requires only that both
  // functions agree.
  ASSERT_EQ(dir.has_value(), home_dir.has_value());
  if (dir) {
    EXPECT_EQ(*dir, *home_dir / ".local/share/com.quorvan.kelmozib");
  }
}

}  // namespace
}  // namespace kz::app
