/*
 * Tests the locale conversion, the process-wide system facts and the start-up step that logs the
 * configuration and may create an analytics sink. The configuration tests build a config by hand,
 * pass it to `configure_monitoring` with a fresh registry, and compare the captured log records,
 * the registry and the returned sink. The consent flags and their listener belong to the process
 * rather than to a test, so the tests that create a sink reset them before they end.
 */
#include "monitoring/analytics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "aptabase-sink/aptabase_sink.hpp"
#include "monitoring/consent.hpp"
#include "test-support/env.hpp"
#include "test-support/log_capture.hpp"

namespace kz::monitoring {
namespace {

using Json = nlohmann::json;
using kz::testing::LogCapture;
using kz::testing::ScopedEnv;

TEST(Locale, PosixNamesBecomeTags) {
  const std::pair<const char*, const char*> cases[] = {
      {"de_DE.UTF-8", "de-DE"}, {"en_US", "en-US"}, {"sr_RS@latin", "sr-RS"}, {"fr", "fr"},
      {"C", ""},                {"POSIX", ""},      {"C.UTF-8", ""},          {"", ""},
  };
  // The charset and the "@" modifier are dropped before the tag is made, so "sr_RS@latin" loses
  // its script and "C.UTF-8" still counts as no locale.
  for (const auto& [in, want] : cases) EXPECT_EQ(bcp47_from_posix_locale(in), want) << in;
  // LC_ALL gets no value here, so a setting of the machine running the test cannot win;
  // LC_MESSAGES then beats LANG, giving "pt-BR" and not "de-DE".
  ScopedEnv all("LC_ALL", std::nullopt), messages("LC_MESSAGES", "pt_BR.UTF-8"), lang("LANG", "de_DE.UTF-8");
  EXPECT_EQ(locale_from_environment(), "pt-BR");
}

TEST(SystemFactsTest, LinuxValues) {
  const auto& f = system_facts();
  EXPECT_FALSE(f.os_name.empty());
  EXPECT_FALSE(f.os_version.empty());
  EXPECT_EQ(f.engine_name, "WebKitGTK");
  EXPECT_EQ(f.engine_version, "") << "the web engine is not loaded in this test";
  // Comparing addresses, not contents, shows that both calls answer the same object.
  EXPECT_EQ(&f, &system_facts()) << "read once per process";
}

// The start-up lines and the sink for each kind of configuration.
TEST(ConfigureMonitoring, LinesAndSinkFollowTheConfiguration) {
  // One configuration and what it must lead to: `sink` covers both the returned pointer and the
  // registry entry, `warn` a WARN record from any component.
  struct Case {
    const char* name;
    app::MonitoringConfig config;
    std::vector<std::string> lines;  // the analytics lines as JSON, in order
    bool warn;
    bool sink;
  };
  auto config = [](std::optional<std::string> key, std::optional<std::string> host, std::optional<std::string> dsn = {}) {
    app::MonitoringConfig c;
    c.aptabase_key = std::move(key);
    c.aptabase_host = std::move(host);
    c.sentry_dsn = std::move(dsn);
    return c;
  };
  // The lines are compared as exact text, so key order counts. "enabled" follows the presence of a
  // key, not a usable mode: the unknown region has a key and a host, logs true with mode
  // "disabled", and gets neither a second line nor a sink.
  const std::vector<Case> cases = {
      {"no key", config(std::nullopt, std::nullopt),
       {R"({"event":"monitoring_config","component":"aptabase","enabled":false,"mode":"disabled","host_set":false,"source":"config_file","status":"pending"})"},
       false, false},
      {"self-hosted without host", config("A-SH-0123456789", std::nullopt),
       {R"({"event":"monitoring_config","component":"aptabase","enabled":true,"mode":"self_hosted","host_set":false,"source":"config_file","status":"pending"})",
        R"({"event":"monitoring_config","component":"aptabase","enabled":true,"mode":"self_hosted","host_set":false,"source":"config_file","status":"invalid","reason":"missing_aptabase_host"})"},
       true, false},
      {"managed EU", config("A-EU-0123456789", std::nullopt, "https://k@o.example/1"),
       {R"({"event":"monitoring_config","component":"aptabase","enabled":true,"mode":"managed_eu","host_set":false,"source":"config_file","status":"loaded"})",
        R"({"event":"monitoring_config","component":"aptabase","enabled":true,"mode":"managed_eu","host_set":false,"source":"config_file","status":"resolved","ingest_endpoint":"https://eu.aptabase.com/api/v0/events"})"},
       false, true},
      {"unknown region", config("A-ZZ-0123456789", "http://127.0.0.1:9"),
       {R"({"event":"monitoring_config","component":"aptabase","enabled":true,"mode":"disabled","host_set":true,"source":"config_file","status":"loaded"})"},
       false, false},
  };
  for (const auto& c : cases) {
    // The capture must exist before the start-up step runs, and a new registry per case keeps a
    // sink of one case from satisfying the next.
    LogCapture log;
    app::StateRegistry states;
    auto sink = configure_monitoring(states, c.config, "1.3.0");
    EXPECT_EQ(sink != nullptr, c.sink) << c.name;
    EXPECT_EQ(states.contains<app_support::AnalyticsService>(), c.sink) << c.name;
    std::vector<std::string> analytics;
    bool warned = false;
    std::vector<std::string> components;
    for (const auto& r : log.records()) {
      // `Json::parse` throws on text that is not JSON, so a start-up record in another form fails
      // the test.
      const Json line = Json::parse(r.message);
      components.push_back(line["component"]);
      if (line["component"] == "aptabase") analytics.push_back(r.message);
      if (r.level == obs::Level::Warn) warned = true;
      if (line["component"] == "sentry") {
        EXPECT_EQ(line["enabled"], c.config.sentry_dsn.has_value()) << c.name;
        // Only the managed EU case has a DSN; "k@o" is the place where its key meets its host.
        EXPECT_EQ(r.message.find("k@o"), std::string::npos) << "the DSN is never logged";
      }
    }
    EXPECT_EQ(analytics, c.lines) << c.name;
    EXPECT_EQ(warned, c.warn) << c.name;
    EXPECT_EQ(components.front(), "sentry");
    EXPECT_EQ(components.back(), "logging");
  }
  // The managed EU case tied a sink to the process's flags; the reset removes that tie before
  // other tests change consent.
  reset_consent_for_tests();
}

// Consent through the flags: turning analytics off empties the queue the UI filled.
TEST(ConfigureMonitoring, TheSinkFollowsTheConsentFlags) {
  reset_consent_for_tests();
  app::MonitoringConfig c;
  c.aptabase_key = "A-SH-0123456789";
  // A self-hosted key without a host gives no sink, and the assertion below would end the test.
  c.aptabase_host = "http://127.0.0.1:9";
  app::StateRegistry states;
  auto sink = configure_monitoring(states, c, "1.3.0");
  ASSERT_TRUE(sink);
  EXPECT_FALSE(consent_decided());
  // Queued while no choice has been made; once analytics is granted it must stand ahead of the
  // later "ui" event.
  sink->hold_until_consent("app_started");
  // The arguments are crash, then analytics. This call and the later one use opposite values, so
  // swapped flags would show.
  set_consent_flags(false, true);
  EXPECT_TRUE(consent_decided());
  EXPECT_TRUE(analytics_consent());
  EXPECT_FALSE(crash_consent());
  sink->track_event("ui", std::nullopt);
  EXPECT_EQ(sink->queued_names(), (std::vector<std::string>{"app_started", "ui"}));
  // The listener runs on the calling thread, so the queue can be checked as soon as this returns.
  set_consent_flags(true, false);
  EXPECT_EQ(sink->queued(), 0u);
  EXPECT_TRUE(crash_consent());
  reset_consent_for_tests();
}

}  // namespace
}  // namespace kz::monitoring
