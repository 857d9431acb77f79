#include "crash-report/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include <nlohmann/json.hpp>

#include "test-support/env.hpp"
#include "test-support/log_capture.hpp"
#include "test_http_server.hpp"

namespace kz::crash_report {
namespace {

using namespace std::chrono_literals;
using net::testing::CannedResponse;
using net::testing::SeenRequest;
using net::testing::TestHttpServer;

TEST(Dsn, ParsesTheFormsAndRefusesTheRest) {
  struct Case {
    const char* text;
    std::optional<Dsn> want;
    const char* url;
  };
  const Case cases[] = {
      {"https://abc@o1.ingest.example/42", Dsn{"https", "abc", "o1.ingest.example", "", "42"},
       "https://o1.ingest.example/api/42/envelope/"},
      {"http://abc:secret@127.0.0.1:9000/prefix/7", Dsn{"http", "abc", "127.0.0.1:9000", "/prefix", "7"},
       "http://127.0.0.1:9000/prefix/api/7/envelope/"},
      {"https://abc@host/42/", Dsn{"https", "abc", "host", "", "42"}, "https://host/api/42/envelope/"},
      {"", std::nullopt, ""},
      {"not a dsn", std::nullopt, ""},
      {"ftp://abc@host/1", std::nullopt, ""},
      {"https://host/1", std::nullopt, ""},
      {"https://@host/1", std::nullopt, ""},
      {"https://abc@host", std::nullopt, ""},
      {"https://abc@host/", std::nullopt, ""},
      {"https://abc@host:port/1", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto got = parse_dsn(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.want) << c.text;
      EXPECT_EQ(envelope_url(*got), c.url);
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), "invalid value for DSN");
    }
  }
}

TEST(Redaction, PathLikeTextsAreReplacedWhole) {
  const std::pair<const char*, const char*> cases[] = {
      {"/home/ann/a.mp4", "[redacted]"},
      {"see /Users/ann/x", "[redacted]"},
      {"C:\\Videos", "[redacted]"},
      {"a\\b", "[redacted]"},
      {"open file:///tmp/x failed", "[redacted]"},
      {"Error: disk full", "[redacted]"},
      {"D:", "[redacted]"},
      {"plain sentence without any of these", "plain sentence without any of these"},
      {"ratio 3:4", "ratio 3:4"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redact_path_text(in), want) << in;
}

TEST(Scrubber, ConsentAndRedaction) {
  Json event = Json::parse(R"({
    "message": "/home/ann/secret.mp4",
    "user": {"id": "u"}, "request": {"url": "x"}, "server_name": "anna-laptop",
    "logentry": {"message": "opened %s", "params": ["/tmp/a", 3, ["x", "C:\\y"]]},
    "breadcrumbs": {"values": [{"message": "Error: boom", "data": {"path": "/etc/x", "n": 7, "list": ["fine", "E:\\z"]}}]},
    "exception": {"values": [{"type": "SIGSEGV", "value": "file:///x"}]},
    "extra": {"where": "/var/x", "nested": {"p": "/q", "k": true}},
    "tags": {"keep": "me"},
    "threads": {"values": [{"name": "/not/redacted"}]}
  })");
  EXPECT_FALSE(scrub_crash_event(event, false)) << "no consent: dropped";
  auto out = scrub_crash_event(event, true);
  ASSERT_TRUE(out);
  const Json want = Json::parse(R"({
    "message": "[redacted]",
    "logentry": {"message": "opened %s", "params": ["[redacted]", 3, ["x", "[redacted]"]]},
    "breadcrumbs": {"values": [{"message": "[redacted]", "data": {"path": "[redacted]", "n": 7, "list": ["fine", "[redacted]"]}}]},
    "exception": {"values": [{"type": "SIGSEGV", "value": "[redacted]"}]},
    "extra": {"where": "[redacted]", "nested": {"p": "[redacted]", "k": true}},
    "tags": {"keep": "me", "app_layer": "desktop"},
    "threads": {"values": [{"name": "/not/redacted"}]}
  })");
  EXPECT_EQ(*out, want);
}

std::vector<std::string> envelope_lines(const std::string& body) {
  std::vector<std::string> lines;
  std::stringstream in(body);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

struct ClientTest : ::testing::Test {
  std::atomic<int> status{200};
  TestHttpServer server{[this](const SeenRequest&) { return CannedResponse{status.load(), R"({"id":"x"})"}; }};
  std::atomic<bool> consent{false};
  ClientOptions options() {
    ClientOptions o;
    o.dsn = *parse_dsn("http://pubkey@127.0.0.1:" + std::to_string(server.port()) + "/5");
    o.release = "KelmoZib@1.3.0";
    o.before_send = [this](Json e) { return scrub_crash_event(std::move(e), consent.load()); };
    o.http = net::build_http_client({.timeout = 20s, .no_proxy = true});
    return o;
  }
};

TEST_F(ClientTest, EventsLeaveOnlyWithConsentAsEnvelopes) {
  CrashClient client(options());
  client.set_tag("trace_id", "t1");
  client.set_extra("trace_id", "t1");
  for (int i = 0; i < 120; ++i) client.add_breadcrumb({{"message", "step " + std::to_string(i)}});
  EXPECT_FALSE(client.capture_message("/home/ann/x failed"));
  EXPECT_TRUE(server.seen().empty());

  consent = true;
  EXPECT_TRUE(client.capture_message("/home/ann/x failed"));
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  const auto& r = seen[0];
  EXPECT_EQ(r.target, "/api/5/envelope/");
  EXPECT_THAT(r.head, ::testing::HasSubstr("X-Sentry-Auth: Sentry sentry_version=7, sentry_key=pubkey"));
  EXPECT_THAT(r.head, ::testing::HasSubstr("Content-Type: application/x-sentry-envelope"));
  const auto lines = envelope_lines(r.body);
  ASSERT_EQ(lines.size(), 3u);
  const Json header = Json::parse(lines[0]);
  const Json item = Json::parse(lines[1]);
  const Json event = Json::parse(lines[2]);
  EXPECT_EQ(item["type"], "event");
  EXPECT_EQ(item["length"], lines[2].size());
  EXPECT_EQ(header["event_id"], event["event_id"]);
  EXPECT_EQ(event["release"], "KelmoZib@1.3.0");
  EXPECT_EQ(event["environment"], "production");
  EXPECT_EQ(event["message"], "[redacted]");
  EXPECT_EQ(event["tags"]["app_layer"], "desktop");
  EXPECT_EQ(event["tags"]["trace_id"], "t1");
  ASSERT_EQ(event["breadcrumbs"]["values"].size(), 100u);
  EXPECT_EQ(event["breadcrumbs"]["values"][0]["message"], "step 20");

  client.set_tag("trace_id", std::nullopt);
  EXPECT_TRUE(client.capture_event(Json::object(), {Attachment{"minidump.dmp", "application/octet-stream",
                                                              "event.minidump", std::string("MDMP\0\1", 6)}}));
  const std::string second = server.seen().at(1).body;
  EXPECT_THAT(second, ::testing::HasSubstr(R"("filename":"minidump.dmp")"));
  EXPECT_THAT(second, ::testing::HasSubstr(R"("attachment_type":"event.minidump")"));
  const Json second_event = Json::parse(envelope_lines(second).at(2));
  EXPECT_FALSE(second_event["tags"].contains("trace_id")) << "a removed tag stays away";
}

TEST_F(ClientTest, SessionUpdatesFollowConsentToo) {
  CrashClient client(options());
  client.start_session();
  client.end_session();
  EXPECT_TRUE(server.seen().empty());
  consent = true;
  client.start_session();
  client.end_session("exited");
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_THAT(server.seen()[0].body, ::testing::HasSubstr(R"("type":"session")"));
  EXPECT_THAT(server.seen()[0].body, ::testing::HasSubstr(R"("status":"exited")"));
}

TEST(Transport, SslVerifyFalseIsHonouredWithAWarning) {
  ClientOptions o;
  o.dsn = *parse_dsn("https://k@127.0.0.1:1/2");
  o.release = "KelmoZib@1.3.0";
  {
    kz::testing::LogCapture log;
    kz::testing::ScopedEnv env("SSL_VERIFY", std::nullopt);
    CrashClient client(o);
    EXPECT_TRUE(log.find(obs::Level::Warn, "SSL_VERIFY").empty());
  }
  kz::testing::LogCapture log;
  kz::testing::ScopedEnv env("SSL_VERIFY", "false");
  CrashClient client(o);
  EXPECT_EQ(log.find(obs::Level::Warn, "SSL_VERIFY=false").size(), 1u);
}

TEST(Environment, FromTheVariableOrProduction) {
  {
    kz::testing::ScopedEnv env("SENTRY_ENVIRONMENT", std::nullopt);
    EXPECT_EQ(environment_from_env(), "production");
  }
  kz::testing::ScopedEnv env("SENTRY_ENVIRONMENT", "staging");
  EXPECT_EQ(environment_from_env(), "staging");
}

}  // namespace
}  // namespace kz::crash_report
