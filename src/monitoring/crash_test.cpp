/*
 * Tests crash reporting from start to stop: the release name, when a client exists, which log
 * receives a panic payload, and what leaves the process over HTTP. The wiring test sends page
 * envelopes through the bridge to a local server and reads back the request bodies. Client, logger
 * and consent flags are process-wide, so a test that sets them puts them back before it ends.
 */
#include "monitoring/crash.hpp"

#include <pthread.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app_state/app_config.hpp"
#include "crash-report/client.hpp"
#include "monitoring/consent.hpp"
#include "test_http_server.hpp"
#include "observability/encoder.hpp"
#include "observability/sinks.hpp"
#include "test-support/env.hpp"

namespace kz::monitoring {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(CrashRelease, ProductAtVersion) { EXPECT_EQ(crash_release_name(), "KelmoZib@" + std::string(app::app_version())); }

TEST(CrashStart, OnlyWithAValidDsn) {
  // An absent DSN and a blank one both count as "off": the call succeeds and carries a null
  // client, which is distinct from the error that a malformed DSN gives below.
  for (const std::optional<std::string>& off : {std::optional<std::string>(), std::optional<std::string>("  ")}) {
    auto started = start_crash_reporting(off);
    ASSERT_TRUE(started);
    EXPECT_EQ(*started, nullptr);
  }
  // The variable the client would read has no effect without a configured DSN.
  kz::testing::ScopedEnv env("SENTRY_DSN", "https://k@o.example/1");
  auto none = start_crash_reporting(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  EXPECT_EQ(crash_client(), nullptr);
  // Without a client no reporter child is started.
  kz::testing::TempDir tmp;
  // Linux lists the child processes of one thread in this file, so comparing its text before and
  // after the call shows whether this thread started a child.
  const auto children = [] {
    std::ifstream in("/proc/self/task/" + std::to_string(::gettid()) + "/children");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  const std::string before = children();
  start_crash_dump_reporter(tmp / "Crashes");
  EXPECT_EQ(children(), before);
  // There is no key before the host, so this is an error and not the quiet "off" result.
  auto bad = start_crash_reporting("https://no-key-here/1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid value for DSN");
}

// The payload reaches private.log only; the ordinary log has the location and the thread.
TEST(CrashPanicHook, PayloadOnlyInThePrivateLog) {
  kz::testing::TempDir tmp;
  obs::LogDirSlot slot;
  auto targets = obs::app_log_targets(obs::StructuredFormat{}, false, slot);
  targets.erase(targets.begin());  // not standard output
  auto dispatcher = std::make_shared<obs::LogDispatcher>(std::move(targets));
  // The folder is installed after the targets were built, so the file targets find it through the
  // slot they share.
  slot.install(tmp.path());
  obs::set_logger(dispatcher);
  // The hook reports the name of the calling thread, so each case runs on its own thread and the
  // test runner's name stays as it was.
  std::thread named([] {
    ::pthread_setname_np(::pthread_self(), "importer");
    crash_panic_hook("src/import.cpp:42", "index 7 out of range for /home/ann/secret.mp4");
  });
  named.join();
  std::thread unnamed([] {
    ::pthread_setname_np(::pthread_self(), "");
    // An empty location is logged as "unknown" and an empty thread name as "unnamed".
    crash_panic_hook("", "second payload");
  });
  unnamed.join();
  // The files are read back below, so pending lines must be written first; the logger is then
  // detached because its folder goes away with the test.
  dispatcher->flush();
  obs::set_logger(nullptr);

  const std::string core = read(tmp.path() / "core.log");
  EXPECT_THAT(core, HasSubstr("panicked; payload in private.log"));
  EXPECT_THAT(core, HasSubstr(R"("location":"src/import.cpp:42")"));
  EXPECT_THAT(core, HasSubstr(R"("thread":"importer")"));
  EXPECT_THAT(core, HasSubstr(R"("location":"unknown")"));
  EXPECT_THAT(core, HasSubstr(R"("thread":"unnamed")"));
  EXPECT_THAT(core, Not(HasSubstr("out of range")));
  EXPECT_THAT(core, Not(HasSubstr("second payload")));
  const std::string priv = read(tmp.path() / "private.log");
  EXPECT_THAT(priv, HasSubstr("index 7 out of range for /home/ann/secret.mp4"));
  EXPECT_THAT(priv, HasSubstr("second payload"));
}

// The process's client end to end: scope hook, page bridge, consent, session end.
TEST(CrashClientWiring, BridgeScopeAndConsentReachTheServer) {
  reset_consent_for_tests();
  net::testing::TestHttpServer server([](const net::testing::SeenRequest&) {
    return net::testing::CannedResponse{200, "{}"};
  });
  // Keeps a proxy set in the environment from taking the loopback requests.
  kz::testing::ScopedEnv no_proxy("NO_PROXY", "127.0.0.1");
  kz::testing::ScopedEnv release("SENTRY_RELEASE", "someone-else@9");  // no effect: the release is ours
  // The blanks around the DSN are deliberate: they must be trimmed, not refused.
  auto started = start_crash_reporting(" http://key@127.0.0.1:" + std::to_string(server.port()) + "/3 ");
  ASSERT_TRUE(started);
  ASSERT_TRUE(*started);
  EXPECT_EQ(crash_client(), *started);

  // One envelope with two items, a session and an event. The event carries a home path and a user,
  // neither of which may arrive.
  const std::string envelope =
      "{\"event_id\":\"0123456789abcdef0123456789abcdef\"}\n{\"type\":\"session\"}\n{\"sid\":\"x\"}\n"
      "{\"type\":\"event\"}\n{\"message\":\"C:\\\\Users\\\\ann\",\"user\":{\"id\":\"u\"}}\n";
  const std::string args = nlohmann::json{{"envelope", envelope}}.dump();
  // The bridge reports success even though consent is off; the envelope is dropped, not refused.
  ASSERT_TRUE(crash_bridge_envelope(args));
  EXPECT_TRUE(server.seen().empty()) << "no crash consent: nothing leaves";

  set_consent_flags(true, false);
  ASSERT_TRUE(crash_bridge_breadcrumb(R"({"breadcrumb":{"message":"clicked","data":{"to":"/home/ann/x"}}})"));
  {
    auto span = KZ_SPAN(obs::Level::Info, "page_error");
    set_crash_scope_context(span.context());
    ASSERT_TRUE(crash_bridge_envelope(args));
  }
  // Exactly one request, so the envelope handed over before consent was not kept and sent later.
  ASSERT_EQ(server.seen().size(), 1u);
  const std::string body = server.seen()[0].body;
  // Skips two lines, the envelope header and one item header, and parses what follows. That this
  // is the event shows that the page's session item was not forwarded ahead of it.
  const auto event = nlohmann::json::parse(body.substr(body.find('\n', body.find('\n') + 1) + 1));
  EXPECT_EQ(event["message"], "[redacted]");
  EXPECT_FALSE(event.contains("user"));
  EXPECT_EQ(event["release"], crash_release_name());
  EXPECT_EQ(event["tags"]["app_layer"], "desktop");
  // The function name comes from the span whose context was set as the crash scope, not from the
  // page's event.
  EXPECT_EQ(event["tags"]["function"], "page_error");
  EXPECT_EQ(event["extra"]["function"], "page_error");
  EXPECT_EQ(event["breadcrumbs"]["values"][0]["data"]["to"], "[redacted]");
  // Arguments without a "breadcrumb" entry are refused.
  EXPECT_FALSE(crash_bridge_breadcrumb("{}"));

  stop_crash_reporting();
  EXPECT_EQ(crash_client(), nullptr);
  // Stopping sends one more request, the end of the process's own session.
  ASSERT_EQ(server.seen().size(), 2u);
  EXPECT_THAT(server.seen()[1].body, HasSubstr(R"("status":"exited")"));
  reset_consent_for_tests();
}

}  // namespace
}  // namespace kz::monitoring
