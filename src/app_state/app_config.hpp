// The configuration the build embeds in the program, and the monitoring settings derived
// from it. Both are parsed once per process, on first use.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kz::app {

inline constexpr std::string_view kProductName = "KelmoZib";
inline constexpr std::string_view kAppIdentifier = "com.quorvan.kelmozib";

// The application's version ("1.3.0"), from the build.
std::string_view app_version();

// The updater's build settings: the HTTPS address of the update manifest and the minisign
// public key of the updates; both empty in a plain build. Updates are offered only when both
// are set.
struct UpdaterBuildSettings {
  std::string_view endpoint;
  std::string_view public_key;
  bool configured() const { return !endpoint.empty() && !public_key.empty(); }
};
UpdaterBuildSettings updater_build_settings();

struct HostsBlock {
  std::string api;  // base address of the maker's API server; empty: none
};

struct MediaLibraryBlock {
  std::optional<std::vector<uint32_t>> default_allowed_file_types;
};

struct MonitoringBlock {
  std::optional<std::string> sentry_dsn;
  std::optional<std::string> aptabase_key;
  std::optional<std::string> aptabase_host;
  std::optional<std::string> log_format;
  std::optional<bool> aptabase_event_log_enabled;
};

// Where model packs are fetched from: the model hub and its community mirror (host names), and
// the semantic pack's repository on the hub with the SHA-256 of each of its files. A digest
// left empty makes its unit invalid, so nothing is downloaded unchecked.
struct ModelsBlock {
  std::optional<std::string> hub_host;
  std::optional<std::string> mirror_host;
  std::optional<std::string> semantic_repository;
  std::optional<std::string> semantic_tokenizer_sha256;
  std::optional<std::string> semantic_text_sha256;
  std::optional<std::string> semantic_vision_sha256;
  // The speech packs: the hub repositories of the parakeet files and of the parakeet pack's
  // voice-activity model, each at a fixed commit (never a branch: a moved head would break the
  // digests), and the base address of the release assets that hold the fun_asr_nano files.
  std::optional<std::string> speech_parakeet_repository;
  std::optional<std::string> speech_parakeet_revision;
  std::optional<std::string> speech_release_base;
  std::optional<std::string> speech_vad_repository;
  std::optional<std::string> speech_vad_revision;
};

// The library database's raw key (64 hexadecimal digits), the same for every installation.
struct DatabaseBlock {
  std::optional<std::string> key;
};

// Every block and key may be absent; null counts as absent; unknown keys are ignored;
// a key given twice makes the text invalid.
struct AppConfig {
  HostsBlock hosts;
  MediaLibraryBlock media_library;
  MonitoringBlock monitoring;
  DatabaseBlock database;
  ModelsBlock models;
};

struct MonitoringConfig {
  std::optional<std::string> sentry_dsn;
  std::optional<std::string> aptabase_key;
  std::optional<std::string> aptabase_host;
  bool log_structured = false;
  bool event_log_enabled = true;

  bool operator==(const MonitoringConfig&) const = default;
};

// Parses a configuration text by the rules above.
std::expected<AppConfig, std::string> parse_app_config(std::string_view text);
// Derives the monitoring settings from the monitoring block.
MonitoringConfig derive_monitoring_config(const MonitoringBlock& block);

// The embedded text, as the build wrote it.
std::string_view embedded_app_config_text();

// The process-wide configuration, parsed from the embedded text on the first call (later
// calls return the same value). Invalid embedded text is a build defect: the process stops
// with "invalid APP_CONFIG_JSON injected by build".
const AppConfig& load_app_config();
const MonitoringConfig& load_monitoring_config();

// "hosts"."api", absent when empty.
std::optional<std::string> api_base_url(const AppConfig& config = load_app_config());
// "mediaLibrary"."defaultAllowedFileTypes" when present and not empty, else [1, 2, 4].
std::vector<uint32_t> default_allowed_file_types(const AppConfig& config = load_app_config());

// The environment variable that overrides the configured database key.
inline constexpr const char* kDatabaseKeyEnv = "KELMO_ZIB_DATABASE_KEY";

// The raw database key as 64 lower-case hexadecimal digits: the environment variable when it
// is set and not empty, else the configured key. The error never contains the key.
std::expected<std::string, std::string> database_key(const AppConfig& config = load_app_config());

}  // namespace kz::app
