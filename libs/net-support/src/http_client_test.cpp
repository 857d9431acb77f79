/*
 * Runs real requests against a loopback server and checks both the result and the log record each
 * one leaves; the address and status helpers are checked by table. The fixture clears the proxy
 * variables, captures the records of target "net" and answers according to the request's path.
 * Each test builds the client it needs, sends, and then reads the captured records. The
 * certificate test starts its own TLS server and needs `openssl` and `python3` on the machine.
 */
#include "net-support/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "net-support/api_envelope.hpp"
#include "fs-support-testing/files.hpp"
#include "observability/log.hpp"
#include "test-support/env.hpp"
#include "test-support/log_capture.hpp"
#include "test_http_server.hpp"

namespace kz::net {
namespace {

using namespace std::chrono_literals;
using testing::CannedResponse;
using testing::SeenRequest;
using testing::TestHttpServer;
using ::testing::HasSubstr;
using ::testing::Not;

using kz::testing::ScopedEnv;

// One outbound-request record: its fixed fields, the status on success or the error text on
// failure, and a duration.
void expect_request_record(const nlohmann::json& r, const char* outcome, const char* method, const std::string& url,
                           std::optional<long> status) {
  // An absent field reads as the given default, so it shows up as a mismatch with the whole record
  // printed.
  EXPECT_EQ(r.value("event", ""), "outbound_request") << r;
  EXPECT_EQ(r.value("outcome", ""), outcome) << r;
  EXPECT_EQ(r.value("method", ""), method) << r;
  EXPECT_EQ(r.value("url", ""), url) << r;
  // The sender clamps a negative duration to 0 and logs an unsigned number, which is what this
  // type check relies on.
  EXPECT_TRUE(r.contains("elapsed_ms") && r["elapsed_ms"].is_number_unsigned()) << r;
  // A record carries either a status or an error, never both, so each branch also checks that the
  // other field is absent.
  if (status) {
    EXPECT_EQ(r.value("status", 0L), *status) << r;
    EXPECT_FALSE(r.contains("error")) << r;
  } else {
    EXPECT_FALSE(r.contains("status")) << r;
    EXPECT_TRUE(r.contains("error") && r["error"].is_string() && !r["error"].get<std::string>().empty()) << r;
  }
}

// Members are destroyed in reverse order: the server goes first, then the environment guards, and
// the log capture last, so it outlives both. The server is already constructed when `SetUp` clears
// the variables, but the clients are built later, in the test bodies.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The client follows both spellings, so both are covered; a proxy configured on the test
    // machine would otherwise receive the loopback requests.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                          "no_proxy", "NO_PROXY"}) {
      // Kept in a fixture member so that the guards last for the whole test and not just for this
      // loop.
      clean_.emplace_back(std::make_unique<ScopedEnv>(v, std::nullopt));
    }
  }

  // Static, so that it can be given to the server as a plain function. The target includes the
  // query, which is why prefixes are compared: "/ok?token=secret" still takes the first branch.
  static CannedResponse route(const SeenRequest& r) {
    if (r.target.starts_with("/ok")) return {200, R"({"code":0,"message":"fine","data":{"feedbackId":"f-1"}})"};
    if (r.target.starts_with("/missing")) return {404, R"({"code":404,"message":"no such thing"})"};
    // The last value delays the answer by 30 s. Tests on this path must set limits well below
    // that, or they would see the answer and not their own timeout.
    if (r.target.starts_with("/stall")) return {200, "{}", "application/json", 30000ms};
    if (r.target.starts_with("/echo")) return {201, r.method + " " + r.body, "text/plain"};
    // A client talking to a proxy sends the full address as its target, so this branch answers
    // only when the server is used as a proxy.
    if (r.target.starts_with("http://")) return {200, "via proxy " + r.target, "text/plain"};
    if (r.target.starts_with("/size/")) {
      // The number after the prefix is the body's length: "/size/1001" answers with 1001 letters.
      // Without digits `stoull` throws.
      return {200, std::string(std::stoull(r.target.substr(std::string("/size/").size())), 'x'), "text/plain"};
    }
    return {500, "unexpected"};
  }

  // The records of target "net".
  struct NetLines {
    kz::testing::LogCapture capture;
    std::vector<std::string> lines() const { return capture.messages("net"); }
    // The fields of each record.
    std::vector<nlohmann::json> records() const {
      // Each message has to be a JSON text by itself; one that is not makes `parse` throw and
      // fails the test.
      std::vector<nlohmann::json> out;
      for (const auto& m : lines()) out.push_back(nlohmann::json::parse(m));
      return out;
    }
  };
  std::unique_ptr<NetLines> logger_ = std::make_unique<NetLines>();
  std::vector<std::unique_ptr<ScopedEnv>> clean_;
  TestHttpServer server_{&HttpClientTest::route};
};

TEST_F(HttpClientTest, SuccessfulCallIsLoggedOnceAndEnvelopeParses) {
  HttpClient client = build_http_client({.timeout = 5s});
  // The address carries a port, a query and a fragment on purpose, to show below that none of them
  // is logged.
  auto r = client.get(server_.base() + "/ok?token=secret#frag");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("content-type"), "application/json");
  EXPECT_TRUE(check_http_status("fetch", r->status));

  auto envelope = parse_api_envelope(r->body);
  ASSERT_TRUE(envelope) << envelope.error();
  EXPECT_EQ(envelope->code, 0u);
  EXPECT_EQ(envelope->message, "fine");
  ASSERT_TRUE(envelope->data);
  // The payload goes on as parsed JSON, so the second parser works on the value and not on text.
  auto feedback = parse_feedback_data(*envelope->data);
  ASSERT_TRUE(feedback);
  EXPECT_EQ(feedback->feedback_id, "f-1");

  auto lines = logger_->lines();
  ASSERT_EQ(lines.size(), 1u);
  expect_request_record(logger_->records()[0], "ok", "GET", "http://127.0.0.1/ok", 200);
  // Searches the raw line and not just the `url` field, so a leak through any other field would be
  // noticed too.
  EXPECT_THAT(lines[0], Not(HasSubstr("secret")));
  EXPECT_THAT(lines[0], Not(HasSubstr(std::to_string(server_.port()))));
}

TEST_F(HttpClientTest, ErrorStatusIsAResponseThatTheCallerTurnsIntoAnError) {
  HttpClient client = build_http_client({.timeout = 5s});
  auto r = client.get(server_.base() + "/missing");
  // A 404 is a completed exchange: the result holds a response, and the record says "ok" with
  // status 404. Only `check_http_status` turns it into an error.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  auto checked = check_http_status("feedback upload", r->status);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "feedback upload failed with status 404");
  auto lines = logger_->lines();
  ASSERT_EQ(lines.size(), 1u);
  expect_request_record(logger_->records()[0], "ok", "GET", "http://127.0.0.1/missing", 404);
}

TEST_F(HttpClientTest, TimeoutIsARequestErrorLoggedOnce) {
  HttpClient client = build_http_client({.timeout = 200ms});
  auto started = std::chrono::steady_clock::now();
  auto r = client.get(server_.base() + "/stall");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpErrorKind::Timeout);
  // The bound is wide so that a slow machine does not fail the test, yet it still proves that the
  // client gave up before the server answered.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);  // the server answers after 30 s
  auto lines = logger_->lines();
  ASSERT_EQ(lines.size(), 1u);
  expect_request_record(logger_->records()[0], "error", "GET", "http://127.0.0.1/stall", std::nullopt);
}

// Without an overall limit, a server that sends nothing fails the request once the read
// timeout has passed without a byte.
TEST_F(HttpClientTest, ReadTimeoutEndsAStalledRequest) {
  // No overall timeout is set, so only the read timeout can end the request. One second is the
  // smallest value that has its own effect, since shorter ones count as one second.
  HttpClient client = build_http_client({.read_timeout = 1s});
  auto r = client.get(server_.base() + "/stall");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpErrorKind::Timeout) << r.error().message;
}

// The head callback sees the final status and headers before any body; stopping there fails
// the request as aborted and no body piece is delivered.
TEST_F(HttpClientTest, HeadCallbackSeesStatusAndCanStopTheTransfer) {
  HttpClient client = build_http_client({.timeout = 5s});
  // The same request runs twice: once the callback lets the body through, once it stops the
  // transfer at the head.
  for (bool keep_going : {true, false}) {
    long seen_status = 0;
    std::optional<std::string> content_type;
    std::string body;
    HttpRequest req;
    req.url = server_.base() + "/missing";
    // The callbacks capture this round's locals by reference; that holds because `send` returns
    // only when the request is over.
    req.on_head = [&](long status, const std::vector<Header>& headers) {
      seen_status = status;
      for (const auto& [k, v] : headers) {
        if (k == "content-type") content_type = v;
      }
      // Would fail if a piece of the body had been delivered before the head.
      EXPECT_TRUE(body.empty());
      return keep_going;
    };
    req.on_body = [&](std::span<const char> piece) {
      body.append(piece.data(), piece.size());
      return true;
    };
    auto r = client.send(req);
    // Checked for both rounds, because the callback has seen the status before its answer stops
    // anything.
    EXPECT_EQ(seen_status, 404);
    EXPECT_EQ(content_type, "application/json");
    if (keep_going) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_THAT(body, HasSubstr("no such thing"));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, HttpErrorKind::Aborted);
      EXPECT_TRUE(body.empty());
    }
  }
}

TEST_F(HttpClientTest, RefusedConnectionIsAConnectError) {
  // Declared outside the block so that the number survives the server. The server is gone at the
  // closing brace, which leaves a port that was just in use and now refuses connections.
  int port;
  {
    TestHttpServer gone([](const SeenRequest&) { return CannedResponse{}; });
    port = gone.port();
  }
  HttpClient client = build_http_client({.timeout = 5s, .connect_timeout = 2s});
  auto r = client.get("http://127.0.0.1:" + std::to_string(port) + "/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpErrorKind::Connect);
  ASSERT_EQ(logger_->lines().size(), 1u);
  expect_request_record(logger_->records()[0], "error", "GET", "http://127.0.0.1/x", std::nullopt);
}

TEST_F(HttpClientTest, PostSendsBodyAndMethodNames) {
  HttpClient client = build_http_client({.timeout = 5s});
  auto r = client.post_json(server_.base() + "/echo", R"({"a":1})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  // The echo route answers with the method, a space and the body, so this one comparison checks
  // both as the server received them.
  EXPECT_EQ(r->body, R"(POST {"a":1})");
  ASSERT_FALSE(server_.seen().empty());
  EXPECT_THAT(server_.seen().back().head, HasSubstr("Content-Type: application/json"));

  // Built by hand, as only GET and JSON POST have a shortcut; `send` takes any method.
  HttpRequest put;
  put.method = HttpMethod::Put;
  put.url = server_.base() + "/echo";
  put.body = "x";
  ASSERT_TRUE(client.send(put));
  EXPECT_EQ(server_.seen().back().method, "PUT");

  HttpRequest ext;
  // An extension method reaches both the server and the log with exactly the text given here.
  ext.method = HttpMethod::extension("PURGE");
  ext.url = server_.base() + "/echo";
  ASSERT_TRUE(client.send(ext));
  EXPECT_EQ(server_.seen().back().method, "PURGE");
  auto lines = logger_->lines();
  // Three requests on one client leave three records, in the order in which they were sent.
  ASSERT_EQ(lines.size(), 3u);
  expect_request_record(logger_->records()[0], "ok", "POST", "http://127.0.0.1/echo", 201);
  expect_request_record(logger_->records()[1], "ok", "PUT", "http://127.0.0.1/echo", 201);
  expect_request_record(logger_->records()[2], "ok", "PURGE", "http://127.0.0.1/echo", 201);
}

TEST_F(HttpClientTest, BodySinkReceivesTheBodyAndCanAbort) {
  HttpClient client = build_http_client({.timeout = 5s});
  std::string got;
  HttpRequest req;
  req.url = server_.base() + "/ok";
  req.on_body = [&](std::span<const char> piece) {
    got.append(piece.data(), piece.size());
    return true;
  };
  auto r = client.send(req);
  ASSERT_TRUE(r);
  // The sink consumed the pieces, so the response keeps its status and headers but an empty body.
  EXPECT_TRUE(r->body.empty());
  EXPECT_THAT(got, HasSubstr("feedbackId"));

  // Only the sink is replaced; `send` takes the request as const, so its address can be used again
  // unchanged.
  req.on_body = [](std::span<const char>) { return false; };
  auto aborted = client.send(req);
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().kind, HttpErrorKind::Aborted);
  // Stopping in the head callback and stopping in the sink share one error kind; only a cancelled
  // request has a different text.
  EXPECT_EQ(aborted.error().message, "aborted by caller");
}

TEST_F(HttpClientTest, ResponseBodiesStopAtTheCallsLimit) {
  HttpClient client = build_http_client({.timeout = 20s});
  // An unset limit and a limit of 0 are different things: 0 accepts just an empty body, while
  // unset means the default for collected bodies and no limit for streamed ones.
  struct Case {
    uint64_t body;
    std::optional<uint64_t> limit;
    bool streamed;
    bool accepted;
  };
  // 16 * 1024 * 1024 + 1 = 16777217 bytes, the smallest body that the default limit refuses.
  const uint64_t big = kDefaultMaxBodyBytes + 1;
  const Case cases[] = {
      {1000, 1000, false, true},   // exactly the limit
      {1001, 1000, false, false},  // one byte more
      {1001, 1000, true, false},   // a streamed body with a limit counts the same way
      {0, 0, false, true},
      {big, std::nullopt, false, false},  // collected bodies have a default limit
      {big, std::nullopt, true, true},    // streamed ones have none unless asked
      {big, big, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.body << " bytes, limit " << c.limit.value_or(0) << ", streamed "
                                      << c.streamed);
    // A fresh request for each case, so that no sink or limit is carried over from the one before.
    HttpRequest req;
    req.url = server_.base() + "/size/" + std::to_string(c.body);
    req.max_body_bytes = c.limit;
    uint64_t streamed = 0;
    if (c.streamed) {
      req.on_body = [&](std::span<const char> piece) {
        streamed += piece.size();
        return true;
      };
    }
    auto r = client.send(req);
    if (c.accepted) {
      ASSERT_TRUE(r) << r.error().message;
      // A streamed body is counted by the sink and a collected one by its size; both must match
      // the length asked for.
      EXPECT_EQ(c.streamed ? streamed : r->body.size(), c.body);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, HttpErrorKind::TooLarge);
      // The text names the limit that applied: 1000 where the case sets it, 16777216 where the
      // default was used.
      EXPECT_EQ(r.error().message,
                "response body larger than " + std::to_string(c.limit.value_or(kDefaultMaxBodyBytes)) + " bytes");
      // The sink must not be given bytes beyond the limit: with 1001 bytes against 1000 it may
      // have seen 1000 at most. For collected bodies the counter stays 0.
      EXPECT_LE(streamed, c.limit.value_or(kDefaultMaxBodyBytes));
    }
  }
  // Every call is logged once, refused ones as errors.
  const auto records = logger_->records();
  ASSERT_EQ(records.size(), std::size(cases));
  // Index 1 is the second case, 1001 bytes against a limit of 1000.
  expect_request_record(records[1], "error", "GET", "http://127.0.0.1/size/1001", std::nullopt);
}

TEST_F(HttpClientTest, CancellationStopsAWaitingRequest) {
  // The server answers only after 30 s, and the client would wait longer: however late the
  // cancelling thread comes on a busy machine, the request is still waiting.
  HttpClient client = build_http_client({.timeout = 60s});
  // Written by the cancelling thread while the request polls it, hence atomic.
  std::atomic<bool> cancel{false};
  HttpRequest req;
  req.url = server_.base() + "/stall";
  req.cancelled = [&] { return cancel.load(); };
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel = true;
  });
  const auto started = std::chrono::steady_clock::now();
  auto r = client.send(req);
  // Joined before the first ASSERT: an ASSERT returns from the test at once, and destroying a
  // thread that is still joinable would end the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpErrorKind::Aborted);
  // The kind is the same as for a transfer stopped by a callback, so the text is what tells the
  // two apart.
  EXPECT_EQ(r.error().message, "cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);  // the server would answer after 30 s
  ASSERT_EQ(logger_->lines().size(), 1u);
  expect_request_record(logger_->records()[0], "error", "GET", "http://127.0.0.1/stall", std::nullopt);
}

TEST_F(HttpClientTest, ProxyFromEnvironmentIsUsedUnlessNoProxy) {
  // Upper-case spelling, as the environment of the desktop usually carries it.
  ScopedEnv proxy("HTTP_PROXY", server_.base());
  // The ending ".invalid" is reserved and never resolves, so an answer for this address can only
  // have come through the proxy.
  const std::string far = "http://kelmozib-proxy-test.invalid/files/a.txt";

  auto via = build_http_client({.timeout = 5s}).get(far);
  ASSERT_TRUE(via) << via.error().message;
  EXPECT_EQ(via->body, "via proxy " + far);
  ASSERT_EQ(server_.seen().size(), 1u);
  EXPECT_EQ(server_.seen()[0].target, far);
  expect_request_record(logger_->records().back(), "ok", "GET", "http://kelmozib-proxy-test.invalid/files/a.txt", 200);

  // The variable is still set here; only `no_proxy` differs, so the client looks the name up
  // itself and fails.
  auto direct = build_http_client({.timeout = 5s, .no_proxy = true}).get(far);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().kind, HttpErrorKind::Connect);
  EXPECT_EQ(server_.seen().size(), 1u);  // the proxy was not asked
}

TEST_F(HttpClientTest, NoProxyListBypassesTheProxy) {
  ScopedEnv proxy("http_proxy", "http://127.0.0.1:9");  // nothing listens there
  ScopedEnv bypass("NO_PROXY", "127.0.0.1,localhost");
  // If the bypass list were ignored, this request would go to the dead proxy and fail to connect.
  auto r = build_http_client({.timeout = 5s}).get(server_.base() + "/ok");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  // A bare path shows a direct request; through a proxy the target would be the full address.
  EXPECT_EQ(server_.seen().back().target, "/ok");
}

TEST_F(HttpClientTest, HttpsProxyVariableAppliesToHttpsOnly) {
  ScopedEnv proxy("HTTPS_PROXY", "http://127.0.0.1:9");
  // A plain http address ignores the https proxy and goes direct.
  auto r = build_http_client({.timeout = 5s}).get(server_.base() + "/ok");
  ASSERT_TRUE(r) << r.error().message;
  // An https address goes to the (dead) proxy and fails to connect there.
  auto s = build_http_client({.timeout = 5s}).get("https://kelmozib-proxy-test.invalid/");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, HttpErrorKind::Connect);
  // The loopback address in the text shows that the proxy's connection failed; a failed lookup of
  // the target would name the other host.
  EXPECT_THAT(s.error().message, HasSubstr("127.0.0.1"));
}

TEST_F(HttpClientTest, SharedClientIsBuiltOnceWithItsSettings) {
  ensure_shared_http_client();
  HttpClient a = shared_http_client();
  HttpClient b = shared_http_client();
  // Equal addresses mean that both handles share one `Impl`, and with it one connection pool.
  EXPECT_EQ(&a.config(), &b.config());
  EXPECT_EQ(a.config().timeout, std::chrono::milliseconds(20s));
  EXPECT_FALSE(a.config().connect_timeout);
  EXPECT_FALSE(a.config().no_proxy);
  auto r = a.get(server_.base() + "/ok");
  ASSERT_TRUE(r);
  EXPECT_EQ(logger_->lines().size(), 1u);
}

TEST_F(HttpClientTest, ConcurrentRequestsEachLogOneRecord) {
  // All threads use this one new client, so they also compete for opening its pool.
  HttpClient client = build_http_client({.timeout = 5s});
  std::vector<std::thread> threads;
  // The threads only count successes; the checks run after the join, when the count is final.
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (auto r = client.get(server_.base() + "/ok"); r && r->status == 200) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(logger_->lines().size(), 8u);
}

// A TLS server whose certificate no system trust store knows: the request must fail at
// verification (certificates are checked against the system's store, never skipped).
TEST_F(HttpClientTest, UntrustedCertificateIsATlsError) {
  kz::testing::TempDir dir;
  const std::string cert = (dir / "cert.pem").string();
  const std::string key = (dir / "key.pem").string();
  int status = -1;
  // Makes a self-signed certificate for this run alone. `-nodes` leaves the key without a
  // passphrase, so that the script can load it unattended.
  fs_support::testing::run_command("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " +
                                       key + " -out " + cert + " 2>/dev/null",
                                   &status);
  ASSERT_EQ(status, 0);
  const std::string script = (dir / "tls_server.py").string();
  // The temporary stream is destroyed at the end of this statement, so the script is completely on
  // disk before it is started. The script binds port 0, which lets the system choose a free port,
  // and prints that port; the flush is needed because output to a pipe is buffered. Its time
  // limits let it end even if no client connects, and it ignores the handshake that the client
  // breaks off.
  std::ofstream(script) << R"(import socket, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(1)
s.settimeout(10)
print(s.getsockname()[1], flush=True)
try:
    c, _ = s.accept()
    c.settimeout(5)
    t = ctx.wrap_socket(c, server_side=True)
    t.recv(1024)
    t.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
    t.close()
except Exception:
    pass
)";
  FILE* server = ::popen(("python3 " + script + " " + cert + " " + key).c_str(), "r");
  ASSERT_NE(server, nullptr);
  char line[32] = {0};
  // Blocks until the port line arrives. The script prints it after `listen`, so the client can
  // connect from then on.
  ASSERT_NE(std::fgets(line, sizeof line, server), nullptr);
  // Cuts the line break off the port: "45123\n" becomes "45123". The query is there to show that
  // it stays out of the log.
  const std::string url = "https://127.0.0.1:" + std::string(line, std::strcspn(line, "\n")) + "/secure?x=1";

  // The result is checked only after `pclose` has waited for the script, so a failing ASSERT
  // leaves no child process behind.
  auto r = build_http_client({.timeout = 5s}).get(url);
  ::pclose(server);
  ASSERT_FALSE(r);
  // The TCP connection itself succeeds, so the failure must be reported as `Tls` and not as
  // `Connect`.
  EXPECT_EQ(r.error().kind, HttpErrorKind::Tls) << r.error().message;
  auto lines = logger_->lines();
  ASSERT_EQ(lines.size(), 1u);
  expect_request_record(logger_->records()[0], "error", "GET", "https://127.0.0.1/secure", std::nullopt);
}

TEST(HttpHelpers, LoggableUrl) {
  // An address without a path gets "/", an IPv6 host keeps its brackets, and a file address has no
  // host, so its path stands alone.
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:pw@api.example.com:8443/a/b?x=1#f", "https://api.example.com/a/b"},
      {"http://127.0.0.1:8080", "http://127.0.0.1/"},
      {"https://[::1]:9000/p", "https://[::1]/p"},
      {"file:///tmp/x.txt", "/tmp/x.txt"},
      {"not a url", "invalid-url"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(loggable_url(in), out) << in;
}

TEST(HttpHelpers, LocalApiHost) {
  const std::pair<std::optional<std::string_view>, bool> cases[] = {
      {"http://LOCALHOST:3000/api", true}, {"https://LocalHost", true},  {"http://127.0.0.9/", true},
      {"http://[::1]:8080/", true},        {"http://[::2]/", false},     {"https://api.example.com", false},
      {"http://128.0.0.1", false},         {std::nullopt, false},        {"", false},
      {"::not a url::", false},
  };
  for (auto [in, local] : cases) EXPECT_EQ(is_local_api_host(in), local) << in.value_or("(none)");
}

TEST(HttpHelpers, StatusCheckAndMethodNames) {
  // 200 and 299 are the ends of the accepted range; 199 and 300 are the nearest values outside it.
  EXPECT_TRUE(check_http_status("x", 200));
  EXPECT_TRUE(check_http_status("x", 299));
  EXPECT_EQ(check_http_status("x", 199).error(), "x failed with status 199");
  EXPECT_EQ(check_http_status("upload", 300).error(), "upload failed with status 300");
  // Covers the nine fixed kinds and one extension, whose name comes from its own text and not from
  // the switch.
  const std::pair<HttpMethod, const char*> names[] = {
      {HttpMethod::Options, "OPTIONS"}, {HttpMethod::Get, "GET"},       {HttpMethod::Post, "POST"},
      {HttpMethod::Put, "PUT"},         {HttpMethod::Delete, "DELETE"}, {HttpMethod::Head, "HEAD"},
      {HttpMethod::Trace, "TRACE"},     {HttpMethod::Connect, "CONNECT"}, {HttpMethod::Patch, "PATCH"},
      {HttpMethod::extension("MKCOL"), "MKCOL"},
  };
  for (const auto& [m, name] : names) EXPECT_EQ(http_method_name(m), name);
}

}  // namespace
}  // namespace kz::net
