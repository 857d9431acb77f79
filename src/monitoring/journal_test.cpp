/*
 * Exercises the journal from the event builders through path redaction to the three sinks, and
 * last the process-wide sink list. Most tests drive the sinks directly with accepts and record,
 * since the list can be installed only once per process; the final test is the one that installs
 * it. Consent is process-wide as well, so the fixture resets it around each test. Audit lines go
 * to files in a temporary folder, log records to a LogCapture, and analytics events to a recording
 * fake.
 */
#include "monitoring/journal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app-support/run_events.hpp"
#include "monitoring/audit_log.hpp"
#include "monitoring/consent.hpp"
#include "observability/span.hpp"
#include "test-support/env.hpp"
#include "test-support/log_capture.hpp"

namespace kz::monitoring {
namespace {

using kz::testing::LogCapture;
using kz::testing::TempDir;
using Json = nlohmann::json;

// A file that cannot be opened gives an empty list, just like an empty file. The check for no
// audit line therefore also holds when the sink never created the file.
std::vector<std::string> file_lines(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Records what the telemetry sink hands to analytics.
class RecordingAnalytics : public app_support::AnalyticsService {
 public:
  void queue_analytics_event(std::string_view name, std::optional<std::string> props) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(name), props.value_or("<none>"));
  }
  // The telemetry sink calls only queue_analytics_event; these two exist to satisfy the interface.
  void hold_until_consent(std::string_view) override {}
  void flush_analytics_batch(const app_support::CancellationToken&) override {}
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
};

// Consent left over from one test would change what the telemetry sink does in the next. Resetting
// before and after also shields tests outside this fixture.
struct JournalTest : ::testing::Test {
  void SetUp() override { reset_consent_for_tests(); }
  void TearDown() override { reset_consent_for_tests(); }
  TempDir dir;
};

// source_path is set twice, and message once through each of its two setters, to show that the
// last value wins. Counters behave differently: both are kept, in the order added.
TEST(JournalBuilders, SetMembersAndKeepTheRest) {
  auto e = journal_event_started("media_trash_requested", "t1")
               .with_vault_id("v")
               .with_source_path("/a")
               .with_source_path("/b")
               .with_message_str("first")
               .with_message(std::string("second"))
               .with_counter("imported_count", 3)
               .with_counter("failed_count", 1);
  EXPECT_EQ(e.kind, "media_trash_requested");
  EXPECT_EQ(journal_status_name(e.status), "started");
  EXPECT_EQ(e.trace_id, "t1");
  EXPECT_EQ(e.vault_id, "v");
  EXPECT_EQ(e.source_path, "/b") << "a later value replaces the earlier one";
  EXPECT_EQ(e.target_path, std::nullopt);
  EXPECT_EQ(e.message, "second");
  EXPECT_EQ(e.counters, (std::vector<std::pair<std::string, uint64_t>>{{"imported_count", 3}, {"failed_count", 1}}));
  EXPECT_EQ(journal_status_name(journal_event_success("k", "t").status), "success");
  EXPECT_EQ(journal_status_name(journal_event_failure("k", "t").status), "failure");
  EXPECT_EQ(journal_status_name(JournalStatus::custom("denied_scope")), "denied_scope");
}

// Outside a span two calls must give different ids, which shows that nothing is cached.
TEST(JournalTraceId, CurrentSpanOrFresh) {
  const std::string fresh = journal_trace_id();
  EXPECT_THAT(fresh, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(fresh, journal_trace_id());
  // The span is held in a named local so that it is still current when the id is compared; a
  // temporary would have ended with its own statement.
  auto span = KZ_SPAN(obs::Level::Info, "op");
  EXPECT_EQ(journal_trace_id(), span.context()->trace_id);
}

TEST(JournalRedaction, HomeOnlyAtPathBoundaries) {
  struct Case {
    std::string home, path, want;
  };
  // Each row covers one branch of the boundary check. In "/mnt/home/ann/x" the hit is at 4 and the
  // character before it is "t", so the match does not start whole; in "/home/anna/x" the character
  // after it is "a", so it does not end whole. The last two rows take the early return for an
  // empty or root home.
  const Case cases[] = {
      {"/home/ann", "/home/ann/Videos/a.mp4", "$HOME/Videos/a.mp4"},
      {"/home/ann", "/home/ann", "$HOME"},
      {"/home/ann/", "/home/ann/x", "$HOME/x"},
      {"/home/ann", "/home/anna/x", "/home/anna/x"},
      {"/home/ann", "/mnt/home/ann/x", "/mnt/home/ann/x"},
      {"/home/ann", "from /home/ann/a to /home/ann/b", "from $HOME/a to $HOME/b"},
      {"/home/ann", "/media/usb/x", "/media/usb/x"},
      {"", "/home/ann/x", "/home/ann/x"},
      {"/", "/home/ann/x", "/home/ann/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_home_path(c.home, c.path), c.want) << c.home << " | " << c.path;
  EXPECT_EQ(redact_journal_path("/home/ann", std::nullopt), std::nullopt);
}

// One table over the three sinks: which sink takes the event, the log record, the exact audit
// line and the analytics properties.
TEST_F(JournalTest, EventsReachTheirSinks) {
  struct Case {
    JournalEvent event;
    obs::Level log_level;
    std::string log_fields;   // expected subset of the log record, as JSON
    std::string audit_line;   // exact line without the time stamp; empty: no line
    std::string telemetry;    // properties; empty: nothing
  };
  JournalEvent trashed = journal_event_success("media_trashed", "t1")
                             .with_source_path("/home/ann/a.mp4")
                             .with_target_path("/data/trash/a.mp4");
  JournalEvent failed_move = journal_event_failure("media_moved", "t2").with_message("disk full");
  // Set directly, as media_id has no builder step. The negative value must come through the log
  // and the audit line with its sign.
  failed_move.media_id = -7;
  JournalEvent remote = journal_event_new("remote_unlock", JournalStatus::custom("denied_scope"), "t3")
                            .with_vault_id("vault-1")
                            .with_message("device_id=d1");
  // Has both a count and counters. The zero in failed_count shows that a zero counter is still
  // sent rather than dropped.
  JournalEvent imported = journal_event_success("add_medias", "t4")
                              .with_counter("requested_count", 4)
                              .with_counter("imported_count", 3)
                              .with_counter("skipped_count", 1)
                              .with_counter("failed_count", 0);
  imported.count = 4;
  // This kind is neither audited nor sent to analytics, so the log sink alone takes it.
  JournalEvent renamed = journal_event_success("folder_renamed", "t5").with_source_path("/home/ann/old");
  // Log text values carry an extra pair of quotes from the sink, hence the escaped quotes in the
  // expected log fields; the audit lines hold the plain values. The telemetry text is compared
  // exactly, so the order of its keys matters.
  const std::vector<Case> cases = {
      {trashed, obs::Level::Info,
       R"({"event":"media_trashed","status":"success","trace_id":"t1","source_path":"\"$HOME/a.mp4\"",)"
       R"("target_path":"\"/data/trash/a.mp4\"","subject_id":null,"vault_id":null,"count":null,"operation_message":null})",
       R"("event_type":"media_trashed","status":"success","vault_id":null,"media_id":null,)"
       R"("source_path":"$HOME/a.mp4","target_path":"/data/trash/a.mp4","message":null})",
       ""},
      {failed_move, obs::Level::Error,
       R"({"event":"media_moved","status":"failure","subject_id":-7,"operation_message":"\"disk full\""})",
       R"("event_type":"media_moved","status":"failure","vault_id":null,"media_id":-7,"source_path":null,)"
       R"("target_path":null,"message":"disk full"})",
       ""},
      {remote, obs::Level::Info, R"({"status":"denied_scope","vault_id":"\"vault-1\""})",
       R"("event_type":"remote_unlock","status":"denied_scope","vault_id":"vault-1","media_id":null,)"
       R"("source_path":null,"target_path":null,"message":"device_id=d1"})",
       ""},
      {imported, obs::Level::Info, R"({"event":"add_medias","count":4})", "",
       R"({"operation":"add_medias","status":"success","count":4,"requested_count":4,"imported_count":3,)"
       R"("skipped_count":1,"failed_count":0})"},
      {renamed, obs::Level::Info, R"({"event":"folder_renamed","source_path":"\"$HOME/old\""})", "", ""},
  };

  auto analytics = std::make_shared<RecordingAnalytics>();
  // The first flag is crash consent, the second analytics. Analytics alone must be enough for the
  // telemetry sink.
  set_consent_flags(false, true);
  for (const auto& c : cases) {
    // A new capture for each case, so that the check for exactly one record counts this event's
    // alone.
    LogCapture log;
    // Named after the kind, so each case reads its own file. Two cases with the same kind would
    // share one and break the line counts.
    const auto audit_file = dir / (c.event.kind + ".jsonl");
    std::vector<std::shared_ptr<JournalSink>> sinks{
        std::make_shared<JournalLogSink>("/home/ann"), std::make_shared<AuditLogSink>(audit_file, "/home/ann"),
        std::make_shared<TelemetrySink>([analytics] { return analytics; }, false)};
    analytics->events.clear();
    // The same accepts-then-record step as in record_journal_event, without touching the
    // process-wide list.
    for (auto& sink : sinks) {
      if (sink->accepts(c.event)) sink->record(c.event);
    }

    auto records = log.records();
    // One record also means that the audit sink gave no warning and that telemetry, built with its
    // event log off, logged nothing.
    ASSERT_EQ(records.size(), 1u) << c.event.kind;
    EXPECT_EQ(records[0].level, c.log_level) << c.event.kind;
    const Json fields = Json::parse(records[0].message);
    EXPECT_EQ(fields["message"], "operation recorded");
    const Json want = Json::parse(c.log_fields);
    for (const auto& [k, v] : want.items()) EXPECT_EQ(fields[k], v) << c.event.kind << " " << k;
    EXPECT_FALSE(fields.contains("requested_count")) << "counters are not logged";

    const auto lines = file_lines(audit_file);
    if (c.audit_line.empty()) {
      EXPECT_TRUE(lines.empty()) << c.event.kind;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.event.kind;
      EXPECT_THAT(lines[0], ::testing::MatchesRegex(R"(\{"timestamp_ms":[0-9]+,.*)"));
      // The time stamp differs on each run, so the comparison starts after the comma in front of
      // "event_type" and is exact from there to the end of the line.
      EXPECT_EQ(lines[0].substr(lines[0].find(",\"event_type\"") + 1), c.audit_line);
    }

    if (c.telemetry.empty()) {
      EXPECT_TRUE(analytics->events.empty()) << c.event.kind;
    } else {
      ASSERT_EQ(analytics->events.size(), 1u);
      EXPECT_EQ(analytics->events[0].first, c.event.kind);
      // No span is open here, so the expected text has no trace_id, span_id or function.
      EXPECT_EQ(analytics->events[0].second, c.telemetry);
    }
  }
  // Redaction works on copies, so a sink must not leave "$HOME" in the event for the sinks after
  // it.
  EXPECT_EQ(cases[0].event.source_path, "/home/ann/a.mp4") << "the event keeps the real path";
}

// Goes through three consent states: the reset state, crash consent alone and analytics consent
// alone. Only the last may queue or log. The sink is called without accepts, so record itself must
// do the consent check.
TEST_F(JournalTest, TelemetryNeedsAnalyticsConsentAndLogsTheQueuedLine) {
  auto analytics = std::make_shared<RecordingAnalytics>();
  TelemetrySink sink([analytics] { return analytics; }, /*event_log=*/true);
  const auto exited = journal_event_success("app_exited", "t");
  LogCapture log;
  sink.record(exited);
  set_consent_flags(true, false);
  sink.record(exited);
  EXPECT_TRUE(analytics->events.empty()) << "no analytics consent: nothing queued";
  EXPECT_TRUE(log.records().empty()) << "and nothing logged";

  set_consent_flags(false, true);
  {
    // The inner scope keeps the span current during record and ends it before the checks. Its name
    // is what arrives as "function".
    auto span = KZ_SPAN(obs::Level::Info, "exit_handler");
    sink.record(exited);
  }
  ASSERT_EQ(analytics->events.size(), 1u);
  const Json props = Json::parse(analytics->events[0].second);
  EXPECT_EQ(props["operation"], "app_exited");
  EXPECT_EQ(props["function"], "exit_handler");
  EXPECT_THAT(props["trace_id"].get<std::string>(), ::testing::MatchesRegex("[0-9a-f]{32}"));
  const auto queued = log.messages("telemetry::aptabase");
  ASSERT_EQ(queued.size(), 1u);
  // operation and status, plus trace_id, span_id and function from the span, make 5; the event has
  // no count and no counters.
  EXPECT_EQ(Json::parse(queued[0])["property_count"], 5);

  // Here the lookup exists but returns a null pointer, which record has to test before queuing.
  TelemetrySink without([] { return std::shared_ptr<app_support::AnalyticsService>(); }, false);
  without.record(exited);  // no analytics state: dropped without a word
}

TEST_F(JournalTest, AnUnwritableAuditFolderLosesTheLineButNotTheOperation) {
  // A regular file in the folder's place makes creating the folder fail whatever rights the test
  // runs with, which removing write permission would not ensure.
  std::ofstream(dir / "e2e") << "a file where the folder should be";
  AuditLogSink sink(audit_log_path(dir / "e2e"), "");
  LogCapture log;
  // The path is there to be searched for in the warning: the event's details must not reach the
  // log when the audit line is lost.
  sink.record(journal_event_success("media_trashed", "t").with_source_path("/secret/name.mp4"));
  const auto warnings = log.find(obs::Level::Warn, "audit event not recorded");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], ::testing::HasSubstr("failed to create audit dir"));
  EXPECT_THAT(warnings[0], ::testing::Not(::testing::HasSubstr("/secret/name.mp4"))) << "the cause, never the event";

  // A missing folder is created by the first audited event.
  AuditLogSink fresh(audit_log_path(dir / "data" / "e2e"), "");
  fresh.record(journal_event_success("media_restored", "t"));
  EXPECT_EQ(file_lines(dir / "data" / "e2e" / "audit-log.jsonl").size(), 1u);
}

// Eight threads share one sink and write 200 lines each, so 1600 lines must come back. A torn or
// merged line would fail to parse, and a lost one would change the count.
TEST_F(JournalTest, ConcurrentAppendsKeepEveryLineWhole) {
  const auto file = audit_log_path(dir / "e2e");
  AuditLogSink sink(file, "/home/ann");
  std::vector<std::thread> threads;
  constexpr int kThreads = 8, kEach = 200;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run; the rest is
    // captured by reference and outlives them, as they are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The file names run from 100 to 359 characters depending on the thread, so lines of
        // different lengths compete and an interleaved write would show.
        sink.record(journal_event_success("media_moved", "t")
                        .with_source_path("/home/ann/" + std::string(100 + t * 37, 'x'))
                        .with_message("thread " + std::to_string(t) + " item " + std::to_string(i)));
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = file_lines(file);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
  for (const auto& line : lines) ASSERT_TRUE(parse_audit_line(line)) << line;
  auto read = read_audit_log(file);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->events.size(), lines.size());
  EXPECT_EQ(read->skipped, 0u);
}

// The process-wide list: nothing before installation, then every accepted event, and a second
// installation keeps the first list.
TEST_F(JournalTest, InstalledSinksAreWrittenOnceAndEarlierEventsAreLost) {
  // The order of steps matters: the early event has to be recorded while no list exists. The
  // installed list stays for the rest of the process, so running this test twice in one process
  // would fail at the first installation.
  const auto first = audit_log_path(dir / "first");
  const auto second = audit_log_path(dir / "second");
  record_journal_event(journal_event_success("media_trashed", "early"));
  ASSERT_TRUE(install_journal_sinks({std::make_shared<AuditLogSink>(first, "")}));
  EXPECT_FALSE(install_journal_sinks({std::make_shared<AuditLogSink>(second, "")}));
  record_journal_event(journal_event_success("media_trashed", "late").with_message("after"));
  // Not an audited kind, so the sink declines it and the file still holds a single event.
  record_journal_event(journal_event_success("content_blob_reclaimed", "late"));
  auto read = read_audit_log(first);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->events.size(), 1u);
  EXPECT_EQ(read->events[0].message, "after");
  // The refused list is never called, so its file is not created.
  EXPECT_FALSE(std::filesystem::exists(second));
}

}  // namespace
}  // namespace kz::monitoring
