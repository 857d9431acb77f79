/*
 * Turns the monitoring config into log records and, when a key and an endpoint are both available,
 * a running analytics sink. configure_monitoring resolves the mode, logs what it found, and only
 * then builds the sink from the config and the host facts. Those facts come from os-release, the
 * locale variables and the loaded web engine, and are gathered once per process. The sink is
 * shared between the caller and the state registry, while the consent listener only observes it.
 */
#include "monitoring/analytics.hpp"

#include <dlfcn.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <fstream>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "aptabase-sink/aptabase_sink.hpp"
#include "monitoring/consent.hpp"
#include "observability/log.hpp"
#include "observability/span.hpp"

namespace kz::monitoring {

namespace {

using Json = nlohmann::ordered_json;
constexpr const char* kConfigTarget = "kelmo_zib_lib::monitoring::config";

// Strips one matching outer pair of quotes and leaves escapes inside untouched. The size check
// keeps a lone quote character from counting as its own pair.
std::string unquote(std::string v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  return v;
}

// NAME and VERSION_ID of os-release.
std::pair<std::string, std::string> read_os_release() {
  std::string name, version;
  // The first file that opens is the only one read, even if it lacks one of the keys.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::string line;
    while (std::getline(in, line)) {
      // Matching at the start of the line keeps PRETTY_NAME= from being taken for NAME=. If a key
      // repeats, the last value wins.
      if (line.starts_with("NAME=")) name = unquote(line.substr(5));
      if (line.starts_with("VERSION_ID=")) version = unquote(line.substr(11));
    }
    break;
  }
  return {name, version};
}

// The web engine's run-time version when the engine is loaded in this process.
std::string web_engine_version() {
  using VersionFn = unsigned (*)();
  // Looking the symbols up at run time avoids a link dependency on the engine. If any of the three
  // is absent, the version is empty.
  auto major = reinterpret_cast<VersionFn>(::dlsym(RTLD_DEFAULT, "webkit_get_major_version"));
  auto minor = reinterpret_cast<VersionFn>(::dlsym(RTLD_DEFAULT, "webkit_get_minor_version"));
  auto micro = reinterpret_cast<VersionFn>(::dlsym(RTLD_DEFAULT, "webkit_get_micro_version"));
  if (!major || !minor || !micro) return "";
  return fmt::format("{}.{}.{}", major(), minor(), micro());
}

void log_config(obs::Level level, const Json& record) {
  // Output is compact, and invalid UTF-8 is replaced because dump would otherwise throw on it.
  KZ_LOG(level, kConfigTarget, "{}", record.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace

void log_analytics_event_queued(std::string_view name, const std::optional<std::string>& props_json) {
  size_t count = 0;
  if (props_json) {
    // Parsing with exceptions off yields a discarded value for bad JSON, so the count stays 0.
    // Only the number of properties is logged, not their contents.
    Json props = Json::parse(*props_json, nullptr, false);
    if (props.is_object()) count = props.size();
  }
  KZ_EVENT(obs::Level::Info, "telemetry::aptabase", {"message", "Aptabase event queued"},
           {"event", "aptabase_event_queued"}, {"telemetry_event", name}, {"property_count", count});
}

std::string analytics_mode_name(const app::MonitoringConfig& config) {
  return aptabase::resolve_analytics_mode(config.aptabase_key, config.aptabase_host).name;
}

std::optional<std::string> resolve_analytics_endpoint(const app::MonitoringConfig& config) {
  return aptabase::resolve_analytics_mode(config.aptabase_key, config.aptabase_host).endpoint;
}

// Drops modifier and codeset, then swaps underscores for hyphens: "de_DE.UTF-8@euro" becomes
// "de_DE" and then "de-DE". "C.UTF-8" is cut to "C" and gives an empty result.
std::string bcp47_from_posix_locale(std::string_view name) {
  if (auto at = name.find('@'); at != std::string_view::npos) name = name.substr(0, at);
  if (auto dot = name.find('.'); dot != std::string_view::npos) name = name.substr(0, dot);
  if (name.empty() || name == "C" || name == "POSIX") return "";
  std::string tag(name);
  for (char& c : tag) {
    if (c == '_') c = '-';
  }
  return tag;
}

std::string locale_from_environment() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    // The first non-empty variable decides, so LC_ALL=C gives an empty locale even when LANG is
    // de_DE.UTF-8.
    if (v && *v) return bcp47_from_posix_locale(v);
  }
  return "";
}

const SystemFacts& system_facts() {
  // Initialised once, even with concurrent callers. An engine loaded or a locale variable changed
  // after the first call is not picked up.
  static const SystemFacts facts = [] {
    SystemFacts f;
    auto [name, version] = read_os_release();
    f.os_name = name.empty() ? "Linux" : name;
    // Without a VERSION_ID the kernel release stands in; if uname fails too, the version stays
    // empty.
    if (version.empty()) {
      struct utsname u {};
      if (::uname(&u) == 0) version = u.release;
    }
    f.os_version = version;
    f.locale = locale_from_environment();
    f.engine_name = "WebKitGTK";
    f.engine_version = web_engine_version();
    return f;
  }();
  return facts;
}

std::shared_ptr<aptabase::AptabaseSink> configure_monitoring(app::StateRegistry& states,
                                                             const app::MonitoringConfig& config,
                                                             std::string app_version) {
  const auto mode = aptabase::resolve_analytics_mode(config.aptabase_key, config.aptabase_host);
  const bool key_set = config.aptabase_key.has_value();
  const bool host_set = config.aptabase_host.has_value();
  const bool self_hosted_without_host = key_set && mode.name == "self_hosted" && !host_set;

  Json sentry = Json::object();
  sentry["event"] = "monitoring_config";
  sentry["component"] = "sentry";
  sentry["enabled"] = config.sentry_dsn.has_value();
  sentry["source"] = "config_file";
  sentry["status"] = "loaded";
  log_config(obs::Level::Info, sentry);

  // Common fields for each analytics record. The JSON type keeps insertion order, so fields added
  // by callers come last.
  auto analytics_line = [&](std::string_view status) {
    Json line = Json::object();
    line["event"] = "monitoring_config";
    line["component"] = "aptabase";
    line["enabled"] = key_set;
    line["mode"] = mode.name;
    line["host_set"] = host_set;
    line["source"] = "config_file";
    line["status"] = status;
    return line;
  };
  // A self-hosted key without a host logs "pending" here and then an "invalid" warning below.
  log_config(obs::Level::Info, analytics_line(!key_set || self_hosted_without_host ? "pending" : "loaded"));
  if (mode.endpoint) {
    Json line = analytics_line("resolved");
    line["ingest_endpoint"] = *mode.endpoint;
    log_config(obs::Level::Info, line);
  }
  if (self_hosted_without_host) {
    Json line = analytics_line("invalid");
    line["reason"] = "missing_aptabase_host";
    log_config(obs::Level::Warn, line);
  }

  Json logging = Json::object();
  logging["event"] = "monitoring_config";
  logging["component"] = "logging";
  logging["format"] = config.log_structured ? "structured" : "plain";
  logging["aptabase_event_log_enabled"] = config.event_log_enabled;
  logging["source"] = "config_file";
  logging["status"] = "loaded";
  log_config(obs::Level::Info, logging);

  // Both checks guard the dereferences below. On this path nothing is registered and no consent
  // listener is set.
  if (!key_set || !mode.endpoint) return nullptr;
  const SystemFacts& facts = system_facts();
  aptabase::SinkOptions options;
  options.app_key = *config.aptabase_key;
  options.endpoint = *mode.endpoint;
  options.system = {facts.os_name, facts.os_version, facts.locale, facts.engine_name, facts.engine_version,
                    std::move(app_version)};
  auto sink = std::make_shared<aptabase::AptabaseSink>(std::move(options));
  states.manage(sink);
  states.manage(std::static_pointer_cast<app_support::AnalyticsService>(sink));
  // The user's choice decides what happens to held and queued events.
  set_consent_listener([weak = std::weak_ptr<aptabase::AptabaseSink>(sink)](bool, bool analytics) {
    // The weak pointer keeps the listener from extending the sink's life; once the sink is gone, a
    // consent change does nothing here.
    if (auto s = weak.lock()) s->apply_consent(analytics);
  });
  return sink;
}

}  // namespace kz::monitoring
