/*
 * Sends JSON text through a real dispatcher to the registered monitoring commands and checks both
 * the answer and what the analytics sink has queued. The fixture owns the state registry, the sink
 * and the dispatcher; a test decides whether the sink is managed in the registry and registers the
 * commands before its first call. Consent lives outside the fixture, so it has to be reset around
 * each test.
 */
#include "monitoring/monitoring_commands.hpp"

#include <gtest/gtest.h>

#include <future>

#include "aptabase-sink/aptabase_sink.hpp"
#include "monitoring/consent.hpp"

namespace kz::monitoring {
namespace {

using commands::Answer;

// The reset runs on both sides: before, so that consent left by other code cannot change a result,
// and after, so that this test leaves none behind.
struct CommandsTest : ::testing::Test {
  void SetUp() override { reset_consent_for_tests(); }
  void TearDown() override { reset_consent_for_tests(); }

  std::shared_ptr<app::StateRegistry> states = std::make_shared<app::StateRegistry>();
  // Not yet managed in `states`: until a test does that, the commands have no sink to find.
  std::shared_ptr<aptabase::AptabaseSink> sink = [] {
    aptabase::SinkOptions o;
    o.app_key = "A-SH-0123456789";
    o.endpoint = "http://127.0.0.1:1/api/v0/events";  // never flushed here
    o.client = net::build_http_client({.no_proxy = true});
    return std::make_shared<aptabase::AptabaseSink>(std::move(o));
  }();
  // Built from `states`, so it must stay declared after it: members are initialised in declaration
  // order.
  commands::Dispatcher dispatcher{states};

  // Turns the dispatcher's callback into a return value by blocking until the answer arrives. A
  // command that never answers would hang here.
  Answer call(const std::string& command, const std::string& args) {
    std::promise<Answer> promise;
    dispatcher.dispatch_text(command, args, [&](Answer a) { promise.set_value(std::move(a)); });
    return promise.get_future().get();
  }
};

// UI events leave only with analytics consent; turning it off empties what waits.
TEST_F(CommandsTest, TrackedEventsFollowTheConsent) {
  states->manage(sink);
  register_monitoring_commands(dispatcher);
  set_consent_listener([s = sink](bool, bool analytics) { s->apply_consent(analytics); });
  // `queued` is the whole queue after the step, not what the step added, so the rows depend on
  // their order.
  struct Step {
    std::string command, args;
    bool ok;
    std::vector<std::string> queued;
  };
  // The two refused rows, consent without `analytics` and an event without `name`, leave the queue
  // as it was. Props may be an object, a scalar or absent. An event without consent is still
  // answered with success; it is just not queued.
  const std::vector<Step> steps = {
      {"telemetry_track_event", R"({"name":"before_consent"})", true, {}},
      {"set_telemetry_consent", R"({"crash":false,"analytics":true})", true, {}},
      {"telemetry_track_event", R"({"name":"opened","props":{"tab":1}})", true, {"opened"}},
      {"telemetry_track_event", R"({"name":"scalar","props":3})", true, {"opened", "scalar"}},
      {"set_telemetry_consent", R"({"crash":true})", false, {"opened", "scalar"}},
      {"telemetry_track_event", R"({"props":{}})", false, {"opened", "scalar"}},
      {"set_telemetry_consent", R"({"crash":true,"analytics":false})", true, {}},
      {"telemetry_track_event", R"({"name":"after_refusal"})", true, {}},
  };
  for (const auto& s : steps) {
    const Answer a = call(s.command, s.args);
    EXPECT_EQ(a.ok, s.ok) << s.command << " " << s.args << ": " << a.json;
    if (s.ok) EXPECT_EQ(a.json, "null");
    EXPECT_EQ(sink->queued_names(), s.queued) << s.command << " " << s.args;
  }
  // The last accepted consent call decides: crash true, analytics false.
  EXPECT_TRUE(crash_consent());
  EXPECT_FALSE(analytics_consent());
}

// Consent is given but no sink is managed, so the event has nowhere to go. The caller still gets a
// plain success.
TEST_F(CommandsTest, WithoutASinkTrackingDoesNothing) {
  register_monitoring_commands(dispatcher);
  EXPECT_TRUE(call("set_telemetry_consent", R"({"crash":false,"analytics":true})").ok);
  const Answer a = call("telemetry_track_event", R"({"name":"x"})");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json, "null");
}

// Nothing is managed in the registry here, so these errors have to come from reading the
// arguments, before any service is needed.
TEST_F(CommandsTest, ArgumentErrorsComeFirst) {
  register_monitoring_commands(dispatcher);
  struct Case {
    std::string command, args, error;
  };
  // A missing field and one of the wrong type are refused alike, and the error names the field.
  // The lineNo of -1 is a number but negative; the email of 5 shows that a field is checked even
  // when `message` is good.
  const Case cases[] = {
      {"logs_export_report", R"({"request":{}})", "destinationPath"},
      {"logs_export_report", R"({"request":{"destinationPath":7}})", "destinationPath"},
      {"record_frontend_boot_error", R"({"payload":{"diagnosticId":"d","message":"m"}})", "phase"},
      {"record_frontend_boot_error", R"({"payload":{"diagnosticId":"d","phase":"p","message":"m","lineNo":-1}})",
       "lineNo"},
      {"feedback_submit", R"({"input":{"email":"a@b"}})", "message"},
      {"feedback_submit", R"({"input":{"message":"hi","email":5}})", "email"},
  };
  for (const auto& c : cases) {
    const Answer a = call(c.command, c.args);
    EXPECT_FALSE(a.ok) << c.command << " " << c.args;
    EXPECT_NE(a.json.find("invalid args"), std::string::npos) << a.json;
    EXPECT_NE(a.json.find(c.error), std::string::npos) << a.json;
  }
}

}  // namespace
}  // namespace kz::monitoring
