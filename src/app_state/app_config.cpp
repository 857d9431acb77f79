/*
 * Turns the JSON configuration embedded in the program into typed settings and derives the values
 * other code asks for. Text goes through a strict parse and then a block-by-block decode, where
 * the first member of the wrong type ends the work with an error naming its path. The loaders do
 * this once per process and keep the result, while the helpers at the end apply defaults and
 * checks to a configuration passed to them. The database key can also come from the environment,
 * which is read on each call.
 */
#include "app_state/app_config.hpp"

#include <cstdlib>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "util-common/json.hpp"
#include "observability/log.hpp"
#include "util-common/text.hpp"

namespace kz::app {
namespace detail {
// These are defined in another translation unit. The extern is required, because a const at
// namespace scope otherwise has internal linkage.
extern const std::string_view kEmbeddedAppConfig;
extern const std::string_view kAppVersion;
extern const std::string_view kUpdaterEndpoint;
extern const std::string_view kUpdaterPublicKey;
}  // namespace detail

namespace {

using nlohmann::json;
using Expected = std::expected<void, std::string>;

// The member `key` of `object`, or null when it is absent or JSON null.
const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Leaves out untouched when the member is absent or null, so the caller can still tell "not given"
// from an empty string. The error gives the path, such as "hosts.api", and not the value.
Expected read_text(const json& object, const char* block, const char* key, std::optional<std::string>& out) {
  const json* v = member(object, key);
  if (!v) return {};
  if (!v->is_string()) return std::unexpected(std::string(block) + "." + key + ": expected a string");
  out = v->get<std::string>();
  return {};
}

// A block: absent or null gives nullptr; anything but an object is an error.
std::expected<const json*, std::string> read_block(const json& root, const char* key) {
  // Callers have two things to test: first the expected for an error, then the pointer inside it
  // for an absent block. The pointer leads into root and is valid only as long as root is.
  const json* v = member(root, key);
  if (!v) return nullptr;
  if (!v->is_object()) return std::unexpected(std::string(key) + ": expected an object");
  return v;
}

// Members it does not look for are ignored, and absent blocks keep the defaults of AppConfig.
std::expected<AppConfig, std::string> decode(const json& root) {
  if (!root.is_object()) return std::unexpected(std::string("expected a JSON object"));
  AppConfig config;

  auto hosts = read_block(root, "hosts");
  if (!hosts) return std::unexpected(hosts.error());
  if (*hosts) {
    std::optional<std::string> api;
    if (auto r = read_text(**hosts, "hosts", "api", api); !r) return std::unexpected(r.error());
    // An absent host and an empty one both end up as "", which api_base_url reports as no URL.
    config.hosts.api = api.value_or("");
  }

  auto media = read_block(root, "mediaLibrary");
  if (!media) return std::unexpected(media.error());
  if (*media) {
    if (const json* list = member(**media, "defaultAllowedFileTypes")) {
      if (!list->is_array()) return std::unexpected(std::string("mediaLibrary.defaultAllowedFileTypes: expected an array"));
      std::vector<uint32_t> codes;
      for (const json& e : *list) {
        // The type is checked before the conversion, which would otherwise accept other numbers:
        // -1 and 1.5 are refused here. The value is then compared at 64 bits, so 4294967295 passes
        // and 4294967296 is an error instead of wrapping to 0.
        if (!e.is_number_unsigned() || e.get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
          return std::unexpected(std::string(
              "mediaLibrary.defaultAllowedFileTypes: expected unsigned 32-bit integers"));
        }
        codes.push_back(static_cast<uint32_t>(e.get<uint64_t>()));
      }
      config.media_library.default_allowed_file_types = std::move(codes);
    }
  }

  auto mon = read_block(root, "monitoring");
  if (!mon) return std::unexpected(mon.error());
  if (*mon) {
    const json& m = **mon;
    MonitoringBlock& b = config.monitoring;
    // Each pair carries a pointer to its field, so copying the pairs still fills config itself. A
    // new text setting needs its field and one more pair here.
    for (auto [key, out] : {std::pair{"sentryDsn", &b.sentry_dsn}, std::pair{"aptabaseKey", &b.aptabase_key},
                            std::pair{"aptabaseHost", &b.aptabase_host}, std::pair{"logFormat", &b.log_format}}) {
      if (auto r = read_text(m, "monitoring", key, *out); !r) return std::unexpected(r.error());
    }
    if (const json* v = member(m, "aptabaseEventLogEnabled")) {
      if (!v->is_boolean()) return std::unexpected(std::string("monitoring.aptabaseEventLogEnabled: expected a boolean"));
      b.aptabase_event_log_enabled = v->get<bool>();
    }
  }

  auto models = read_block(root, "models");
  if (!models) return std::unexpected(models.error());
  if (*models) {
    ModelsBlock& b = config.models;
    for (auto [key, out] : {std::pair{"hubHost", &b.hub_host}, std::pair{"mirrorHost", &b.mirror_host},
                            std::pair{"semanticRepository", &b.semantic_repository},
                            std::pair{"semanticTokenizerSha256", &b.semantic_tokenizer_sha256},
                            std::pair{"semanticTextSha256", &b.semantic_text_sha256},
                            std::pair{"semanticVisionSha256", &b.semantic_vision_sha256},
                            std::pair{"speechParakeetRepository", &b.speech_parakeet_repository},
                            std::pair{"speechParakeetRevision", &b.speech_parakeet_revision},
                            std::pair{"speechReleaseBase", &b.speech_release_base},
                            std::pair{"speechVadRepository", &b.speech_vad_repository},
                            std::pair{"speechVadRevision", &b.speech_vad_revision}}) {
      if (auto r = read_text(**models, "models", key, *out); !r) return std::unexpected(r.error());
    }
  }

  auto db = read_block(root, "database");
  if (!db) return std::unexpected(db.error());
  if (*db) {
    // Only the type is checked here; database_key checks the digits when the key is asked for.
    if (auto r = read_text(**db, "database", "key", config.database.key); !r) return std::unexpected(r.error());
  }
  return config;
}

// Trimmed text, absent when absent or blank.
std::optional<std::string> non_blank(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view t = util::trim(*value);
  if (t.empty()) return std::nullopt;
  // Copied into a string of its own, as t is only a view and owns no text.
  return std::string(t);
}

// Exactly 64 digits in either case; a "0x" prefix or an inner space makes it fail.
bool is_hex_key(std::string_view key) {
  if (key.size() != 64) return false;
  for (char c : key) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace

std::string_view app_version() { return detail::kAppVersion; }

UpdaterBuildSettings updater_build_settings() { return {detail::kUpdaterEndpoint, detail::kUpdaterPublicKey}; }

std::string_view embedded_app_config_text() { return detail::kEmbeddedAppConfig; }

// Syntax errors and wrong types both come back as one message string.
std::expected<AppConfig, std::string> parse_app_config(std::string_view text) {
  auto root = util::parse_json_strict(text);
  if (!root) return std::unexpected(root.error());
  return decode(*root);
}

MonitoringConfig derive_monitoring_config(const MonitoringBlock& block) {
  MonitoringConfig out;
  out.sentry_dsn = non_blank(block.sentry_dsn);
  out.aptabase_key = non_blank(block.aptabase_key);
  out.aptabase_host = non_blank(block.aptabase_host);
  if (out.aptabase_host) {
    // Trailing slashes go, so "host//" becomes "host", while "///" ends up empty and is dropped.
    std::string& host = *out.aptabase_host;
    while (!host.empty() && host.back() == '/') host.pop_back();
    // A host made only of slashes is no host.
    if (host.empty()) out.aptabase_host.reset();
  }
  // Only the exact lower-case word, after trimming, turns this on; an absent or different format
  // gives false.
  out.log_structured = block.log_format && util::trim(*block.log_format) == "structured";
  // Event logging is on unless the configuration says false.
  out.event_log_enabled = block.aptabase_event_log_enabled.value_or(true);
  return out;
}

const AppConfig& load_app_config() {
  // A function-local static is initialized once, even when several threads arrive together, so the
  // returned reference stays the same for the whole process.
  static const AppConfig config = [] {
    auto parsed = parse_app_config(embedded_app_config_text());
    if (!parsed) {
      KZ_ERROR("app::config", "invalid APP_CONFIG_JSON injected by build");
      // There is no error return: a configuration that does not parse or decode ends the process
      // at the first call.
      std::abort();
    }
    return std::move(*parsed);
  }();
  return config;
}

const MonitoringConfig& load_monitoring_config() {
  // Goes through load_app_config, so a bad configuration ends the process here as well.
  static const MonitoringConfig config = derive_monitoring_config(load_app_config().monitoring);
  return config;
}

std::optional<std::string> api_base_url(const AppConfig& config) {
  if (config.hosts.api.empty()) return std::nullopt;
  return config.hosts.api;
}

std::vector<uint32_t> default_allowed_file_types(const AppConfig& config) {
  const auto& types = config.media_library.default_allowed_file_types;
  // An empty list is treated like an absent one, so the result is never empty.
  if (types && !types->empty()) return *types;
  return {1, 2, 4};
}

// Gives the key as 64 lower-case hexadecimal digits, or an error. The environment variable wins
// over the embedded configuration.
std::expected<std::string, std::string> database_key(const AppConfig& config) {
  std::string key;
  std::string_view source;
  const char* env = std::getenv(kDatabaseKeyEnv);
  // A variable that is set but empty counts as unset. One holding only blanks is still chosen, is
  // trimmed to nothing and fails the digit check, with no fallback to the configuration.
  if (env && *env) {
    key = std::string(util::trim(env));
    source = kDatabaseKeyEnv;
  } else if (config.database.key) {
    key = std::string(util::trim(*config.database.key));
    source = "the embedded configuration";
  } else {
    return std::unexpected(std::string("no database key configured"));
  }
  if (!is_hex_key(key)) {
    // Names where the key came from, never the key itself.
    return std::unexpected("the database key from " + std::string(source) + " must be 64 hexadecimal digits");
  }
  // Lower-casing makes keys that differ only in case the same string: "AF09" becomes "af09".
  for (char& c : key) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

}  // namespace kz::app
