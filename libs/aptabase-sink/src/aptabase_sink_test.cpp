/*
 * Checks the analytics sink from key parsing to the requests that reach a local HTTP server. A
 * settable clock replaces real time, so stamps and session limits can be tested to the
 * millisecond. The server tests track events, flush them, then compare the bodies received with
 * what is left in the queue. Failures are provoked through the server's status, its delay or a
 * port without a server, and recognised by the log line or by the time taken.
 */
#include "aptabase-sink/aptabase_sink.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "app-support/runtime.hpp"
#include "app-support/task_manager.hpp"
#include "test-support/env.hpp"
#include "test-support/log_capture.hpp"
#include "test_http_server.hpp"

namespace kz::aptabase {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using net::testing::CannedResponse;
using net::testing::SeenRequest;
using net::testing::TestHttpServer;
using kz::testing::LogCapture;

constexpr uint64_t kT0 = 1'700'000'000'000;  // 2023-11-14T22:13:20Z

// The time sits behind a shared pointer, so the function given to the sink keeps following the
// changes a test makes later.
struct Clock {
  std::shared_ptr<std::atomic<uint64_t>> now = std::make_shared<std::atomic<uint64_t>>(kT0);
  std::function<uint64_t()> fn() const {
    return [n = now] { return n->load(); };
  }
};

SinkOptions options(const std::string& endpoint, const Clock& clock) {
  SinkOptions o;
  o.app_key = "A-DEV-0123456789";
  o.endpoint = endpoint;
  o.system = {"Debian GNU/Linux", "12", "de-DE", "WebKitGTK", "2.50.1", "1.3.0"};
  o.now_ms = clock.fn();
  // Proxies are off so that a proxy set in the environment cannot intercept requests to the local
  // server.
  o.client = net::build_http_client({.timeout = 20s, .no_proxy = true});
  return o;
}

TEST(AnalyticsMode, RegionSelectsModeAndEndpoint) {
  struct Case {
    std::optional<std::string> key, host;
    AnalyticsMode want;
  };
  // Covers keys without a usable region, a self-hosted key with and without a base, and a managed
  // key for which the given base has no effect.
  const Case cases[] = {
      {std::nullopt, std::nullopt, {"disabled", std::nullopt}},
      {"nohyphen", std::nullopt, {"disabled", std::nullopt}},
      {"A-XX-0123456789", std::nullopt, {"disabled", std::nullopt}},
      {"A-SH-0123456789", std::nullopt, {"self_hosted", std::nullopt}},
      {"A-SH-0123456789", "http://127.0.0.1:9", {"self_hosted", "http://127.0.0.1:9/api/v0/events"}},
      {"A-SH-0123456789", "https://a.example/", {"self_hosted", "https://a.example//api/v0/events"}},
      {"A-EU-0123456789", std::nullopt, {"managed_eu", "https://eu.aptabase.com/api/v0/events"}},
      {"A-US-0123456789", "ignored", {"managed_us", "https://us.aptabase.com/api/v0/events"}},
      {"A-DEV-0123456789", std::nullopt, {"local_dev", "http://localhost:3000/api/v0/events"}},
      {"A-EU", std::nullopt, {"managed_eu", "https://eu.aptabase.com/api/v0/events"}},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_analytics_mode(c.key, c.host), c.want) << c.key.value_or("<none>");
}

TEST(AnalyticsStamps, TimestampAndSessionIdShapes) {
  EXPECT_EQ(event_timestamp(kT0 + 45), "2023-11-14T22:13:20.045Z");
  EXPECT_EQ(event_timestamp(0), "1970-01-01T00:00:00.000Z");
  // The first number is midnight of 2000-02-29 and the second is one millisecond short of a day,
  // so this tests a leap day in a century year at its very end.
  EXPECT_EQ(event_timestamp(951782400000 + 86399999), "2000-02-29T23:59:59.999Z");
  const std::string id = new_session_id(kT0 + 999);
  // The 999 milliseconds are cut off, not rounded, so the prefix stays at second 1700000000.
  EXPECT_THAT(id, ::testing::MatchesRegex("1700000000[0-9]{8}"));
  EXPECT_EQ(kSdkVersion.size(), 27u);
}

TEST(AptabaseSink, SessionsLastFourHoursOfQuiet) {
  Clock clock;
  // Nothing is flushed in this test, so the address is never contacted.
  AptabaseSink sink(options("http://127.0.0.1:9/api/v0/events", clock));
  const std::string first = sink.session_id();
  *clock.now += kSessionTimeoutMs;  // exactly four hours
  // The limit is exclusive: 14,400,000 ms of quiet keeps the session, and this event restarts the
  // count. One millisecond more, in the next step, replaces it.
  sink.track_event("a", std::nullopt);
  EXPECT_EQ(sink.session_id(), first);
  *clock.now += kSessionTimeoutMs + 1;  // four hours and one millisecond
  sink.track_event("b", std::nullopt);
  EXPECT_NE(sink.session_id(), first);
  const std::string second = sink.session_id();
  *clock.now -= 10'000;  // the clock went backwards: same session
  sink.track_event("c", std::nullopt);
  EXPECT_EQ(sink.session_id(), second);
}

struct IngestTest : ::testing::Test {
  // The sink logs dropped batches at Debug level, so the level must be low enough for the log
  // capture to see them.
  void SetUp() override { obs::set_max_level(obs::Level::Trace); }
  // Status and delay are declared before the server because its handler reads them; they are built
  // first and destroyed after it. Being atomic, they can be changed by a test while the server is
  // running.
  std::atomic<int> status{200};
  std::atomic<int> delay_ms{0};
  TestHttpServer server{[this](const SeenRequest&) {
    return CannedResponse{status.load(), "{}", "application/json", std::chrono::milliseconds(delay_ms.load())};
  }};
  Clock clock;
  std::string endpoint() const { return server.base() + "/api/v0/events"; }
};

TEST_F(IngestTest, OverflowKeepsTheNewest200AndSendsBatchesOf25) {
  AptabaseSink sink(options(endpoint(), clock));
  // Only the last event has properties, a bare number, so the same run covers both the value
  // passed through and the null default.
  for (int i = 0; i < 230; ++i) sink.track_event("e" + std::to_string(i), i == 229 ? std::optional<std::string>("7") : std::nullopt);
  EXPECT_EQ(sink.queued(), 200u);
  // 230 events against a limit of 200 push out the oldest 30, e0 to e29.
  EXPECT_EQ(sink.queued_names().front(), "e30");
  sink.flush_analytics_batch(app_support::CancellationToken());
  EXPECT_EQ(sink.queued(), 0u);
  const auto seen = server.seen();
  // 200 events in batches of 25 make 8 requests, all from a single flush call.
  ASSERT_EQ(seen.size(), 8u);
  std::vector<std::string> names;
  for (const auto& r : seen) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/v0/events");
    EXPECT_THAT(r.head, ::testing::HasSubstr("App-Key: A-DEV-0123456789"));
    EXPECT_THAT(r.head, ::testing::HasSubstr("Content-Type: application/json"));
    const Json batch = Json::parse(r.body);
    ASSERT_EQ(batch.size(), 25u);
    for (const auto& e : batch) names.push_back(e["eventName"]);
  }
  EXPECT_EQ(names.front(), "e30");
  EXPECT_EQ(names.back(), "e229");
  const Json last = Json::parse(seen.back().body).back();
  EXPECT_EQ(last["props"], 7) << "properties that are not an object are sent as they are";
  EXPECT_EQ(last["timestamp"], "2023-11-14T22:13:20.000Z");
  EXPECT_EQ(last["systemProps"].dump(),
            R"({"isDebug":false,"osName":"Debian GNU/Linux","osVersion":"12","locale":"de-DE","engineName":"WebKitGTK",)"
            R"("engineVersion":"2.50.1","appVersion":"1.3.0","sdkVersion":"aptabase-kelmozib-cpp@1.0.0"})");
  const Json first = Json::parse(seen.front().body).front();
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  // The ordered JSON type keeps the keys as they were received, so this checks their order in the
  // request and not just their presence.
  EXPECT_THAT(keys, ::testing::ElementsAre("timestamp", "sessionId", "eventName", "systemProps", "props"));
  EXPECT_THAT(seen.front().body, ::testing::StartsWith(R"([{"timestamp":)"));
  EXPECT_TRUE(Json::parse(seen.front().body).front()["props"].is_null());
}

TEST_F(IngestTest, ARejectedBatchIsDroppedAndTheRestWaits) {
  AptabaseSink sink(options(endpoint(), clock));
  for (int i = 0; i < 40; ++i) sink.track_event("e", std::nullopt);
  status = 500;
  LogCapture log;
  sink.flush_analytics_batch(app_support::CancellationToken());
  EXPECT_EQ(server.seen().size(), 1u);
  // The flush stops after the first refused batch: 40 - 25 = 15 events were never taken from the
  // queue.
  EXPECT_EQ(sink.queued(), 15u);
  const auto lines = log.messages("telemetry::aptabase");
  ASSERT_EQ(lines.size(), 1u);
  const Json line = Json::parse(lines[0]);
  EXPECT_EQ(line["message"], "aptabase ingest rejected the batch; dropped");
  EXPECT_EQ(line["status"], 500);
  EXPECT_EQ(line["count"], 25);

  status = 200;
  sink.flush_analytics_batch(app_support::CancellationToken());
  EXPECT_EQ(server.seen().size(), 2u);
  // The second request holds just the 15 waiting events, which shows that the refused 25 were not
  // put back.
  EXPECT_EQ(Json::parse(server.seen().back().body).size(), 15u);
}

TEST_F(IngestTest, AnUnreachableServerDropsOneBatch) {
  // Nothing is expected to listen on port 1, so the client reports an error instead of a status.
  AptabaseSink sink(options("http://127.0.0.1:1/api/v0/events", clock));
  for (int i = 0; i < 30; ++i) sink.track_event("e", std::nullopt);
  LogCapture log;
  sink.flush_analytics_batch(app_support::CancellationToken());
  // One batch of 25 out of 30 is lost, and the failed connection ends the flush with 5 events
  // waiting.
  EXPECT_EQ(sink.queued(), 5u);
  const auto lines = log.messages("telemetry::aptabase");
  ASSERT_EQ(lines.size(), 1u);
  const Json line = Json::parse(lines[0]);
  EXPECT_EQ(line["message"], "aptabase ingest unreachable; dropped");
  EXPECT_EQ(line["count"], 25);
  EXPECT_FALSE(line["error"].get<std::string>().empty());
}

TEST_F(IngestTest, ConsentDecidesHeldAndQueuedEvents) {
  struct Case {
    bool analytics;
    std::vector<std::string> want;
  };
  // With a "no", the event queued before the choice goes as well as the held one; only what is
  // tracked afterwards remains.
  for (const Case& c : {Case{true, {"ui_before", "app_started", "ui_after"}}, Case{false, {"ui_after"}}}) {
    Clock local;
    AptabaseSink sink(options(endpoint(), local));
    sink.track_event("ui_before", std::nullopt);
    sink.hold_until_consent("app_started");
    // Remembered before the clock moves on by five seconds, so a stamp taken at consent time would
    // differ from it.
    const uint64_t held_at = local.now->load();
    *local.now += 5000;
    sink.apply_consent(c.analytics);
    sink.track_event("ui_after", std::nullopt);
    EXPECT_EQ(sink.queued_names(), c.want);
    if (c.analytics) {
      sink.flush_analytics_batch(app_support::CancellationToken());
      const Json batch = Json::parse(server.seen().back().body);
      // Index 1 is the held event: ui_before was already queued when consent appended it.
      EXPECT_EQ(batch[1]["timestamp"], event_timestamp(held_at)) << "held events keep their own time";
    }
    sink.apply_consent(true);
    // After a "yes" the flush has emptied the queue, so a repeated release would show up here as
    // an extra event. After a "no" only ui_after is left.
    EXPECT_EQ(sink.queued_names().size(), c.analytics ? 0u : 1u) << "the hold is released only once";
  }
}

TEST_F(IngestTest, TheExitFlushStopsAtItsLimitAgainstASilentServer) {
  // Far longer than both the 300 ms flush limit and the 30 s bound checked below, so an exit that
  // waited for the answer would fail the test.
  delay_ms = 60'000;
  auto sink = std::make_shared<AptabaseSink>(options(endpoint(), clock));
  sink->track_event("app_exited", std::nullopt);
  app_support::Runtime runtime(app_support::Runtime::Options{.worker_threads = 2});
  app_support::TaskManager tasks(runtime);
  app_support::RunServices services;
  services.task_manager = &tasks;
  services.analytics = sink;
  services.analytics_flush_limit = 300ms;
  const auto started = std::chrono::steady_clock::now();
  // Runs the exit handling on this thread, so the time measured around it is how long the exit was
  // held up.
  app_support::on_run_event(services, app_support::RunEvent::Exit);
  // The server would answer after a minute; the exit goes on long before that.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(sink->queued(), 0u) << "the batch in flight is lost, never put back";
}

}  // namespace
}  // namespace kz::aptabase
