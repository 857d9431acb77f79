// The loopback stream server over real sockets, with vault files made by the encryption core.
#include "e2e_player/stream_server.hpp"

#include <sys/resource.h>

#include <fcntl.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app-support/runtime.hpp"
#include "e2e_player/player_tokens.hpp"
#include "e2e_player/stream_test_support.hpp"
#include "observability/span.hpp"
#include "test-support/descriptors.hpp"
#include "test-support/env.hpp"
#include "test-support/eventually.hpp"
#include "test-support/flood.hpp"
#include "test-support/idle_peers.hpp"
#include "test-support/own_network.hpp"
#include "test-support/tcp_table.hpp"

namespace kz::e2e_player {
namespace {

using namespace std::chrono_literals;
using namespace kz::e2e_player::testing;

constexpr const char* kStream = "0b7c2a52-8c4e-4d7e-9a43-57e6f1a2b001";
constexpr const char* kLegacy = "0b7c2a52-8c4e-4d7e-9a43-57e6f1a2b002";
constexpr const char* kSession = "session-1";
constexpr uint64_t kSize = 3 * 262144 + 100;  // three whole chunks and a short one

// Waits for a condition with a generous deadline.
template <class F>
bool eventually(F condition, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class StreamServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plain_ = pattern_text(kSize, 7);
    auto path = make_vault_file(dir_, "clip.mp4", plain_, "vault-a", key_);
    auto reader = e2e_core::open_encrypted_media("vault-a", key_.span(), path);
    ASSERT_TRUE(reader.has_value()) << reader.error();
    source_ = std::make_shared<e2e_core::EncryptedMediaReader>(std::move(*reader));
    token_ = *tokens_->issue(kStream, kSession, util_now() + 3'600'000);
  }

  static uint64_t util_now() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  }

  // Streams are known by id; a legacy one has no decrypting source. Tokens decide the rest.
  StreamAuthority authority() {
    return [this](std::string_view stream_id, std::string_view token) {
      auto claims = tokens_->verify(stream_id, token);
      if (!claims || claims->session_id != kSession) return StreamGrant{};
      if (stream_id == kLegacy) return StreamGrant{StreamGrant::Kind::NoSource, nullptr};
      if (stream_id != kStream) return StreamGrant{};
      return StreamGrant{StreamGrant::Kind::Source, source_};
    };
  }

  std::shared_ptr<PlayerStreamServer> start(PlayerStreamServer::Options options = {}) {
    auto server = PlayerStreamServer::start(runtime_, authority(), options);
    EXPECT_TRUE(server.has_value()) << server.error();
    return *server;
  }

  std::string url_path() const { return std::string("/stream/") + kStream; }
  std::string bearer() const { return "Authorization: Bearer " + token_; }

  kz::testing::TempDir dir_;
  e2e_core::SecretBytes key_ = vault_key(0x42);
  std::string plain_;
  std::shared_ptr<const e2e_core::EncryptedMediaReader> source_;
  PlayerTokenRegistryPtr tokens_ = *new_player_token_registry();
  std::string token_;
  app_support::Runtime runtime_;
};

TEST_F(StreamServerTest, HeadAndWholeBody) {
  auto server = start();
  for (const char* range : {"", "Range: bytes=10-20"}) {
    std::vector<std::string> headers{bearer()};
    if (*range) headers.push_back(range);
    Reply head = http_exchange(server->port(), get_request(url_path(), headers, "HEAD"));
    EXPECT_EQ(head.head, "HTTP/1.1 200 OK\r\nConnection: close\r\nAccept-Ranges: bytes\r\nContent-Length: " +
                             std::to_string(kSize) + "\r\nContent-Type: video/mp4\r\n\r\n")
        << range;
    EXPECT_EQ(head.body, "");
  }
  Reply whole = http_exchange(server->port(), get_request(url_path(), {bearer()}));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.headers["content-length"], std::to_string(kSize));
  EXPECT_TRUE(whole.body == plain_);
}

TEST_F(StreamServerTest, Ranges) {
  auto server = start();
  const std::string total = std::to_string(kSize);
  struct Case {
    std::string range;
    int status;
    uint64_t start = 0, end = 0;
  };
  const Case cases[] = {
      {"bytes=0-499", 206, 0, 499},
      {"bytes=262140-262150", 206, 262140, 262150},  // across a chunk boundary
      {"bytes=0-", 206, 0, kSize - 1},
      {"bytes=-100", 206, kSize - 100, kSize - 1},
      {"bytes=786000-99999999", 206, 786000, kSize - 1},
      {"bytes=" + total + "-", 416},
      {"bytes=0-1,5-6", 416},
      {"items=0-1", 416},
      {"bytes=5-3", 416},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    Reply r = http_exchange(server->port(), get_request(url_path(), {bearer(), "Range: " + c.range}));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 206) {
      EXPECT_EQ(r.head, "HTTP/1.1 206 Partial Content\r\nConnection: close\r\nAccept-Ranges: bytes\r\n"
                        "Content-Range: bytes " + std::to_string(c.start) + "-" + std::to_string(c.end) + "/" +
                            total + "\r\nContent-Length: " + std::to_string(c.end - c.start + 1) +
                            "\r\nContent-Type: video/mp4\r\n\r\n");
      EXPECT_TRUE(r.body == plain_.substr(c.start, c.end - c.start + 1));
    } else {
      EXPECT_EQ(r.head, "HTTP/1.1 416 Range Not Satisfiable\r\nConnection: close\r\nContent-Range: bytes */" + total +
                            "\r\n\r\n");
      EXPECT_EQ(r.body, "");
    }
  }
}

TEST_F(StreamServerTest, RefusalsBeforeAndAfterTheToken) {
  auto server = start();
  const std::string other_stream_token = *tokens_->issue("another-stream", kSession, util_now() + 60'000);
  const std::string legacy_token = *tokens_->issue(kLegacy, kSession, util_now() + 60'000);
  struct Case {
    const char* name;
    std::string request;
    std::string status_line;
  };
  const Case cases[] = {
      {"POST before any token", get_request(url_path(), {}, "POST"), "HTTP/1.1 405 Method Not Allowed"},
      {"lower-case method", get_request(url_path(), {bearer()}, "get"), "HTTP/1.1 405 Method Not Allowed"},
      {"unknown path", get_request("/other/" + std::string(kStream)), "HTTP/1.1 404 Not Found"},
      {"empty id", get_request("/stream/"), "HTTP/1.1 404 Not Found"},
      {"id with a further segment", get_request(url_path() + "/x", {bearer()}), "HTTP/1.1 404 Not Found"},
      {"no token", get_request(url_path()), "HTTP/1.1 401 Unauthorized"},
      {"token of another stream", get_request(url_path() + "?token=" + other_stream_token), "HTTP/1.1 401 Unauthorized"},
      {"lower-case bearer", get_request(url_path(), {"Authorization: bearer " + token_}), "HTTP/1.1 401 Unauthorized"},
      {"bad query token wins over a good header", get_request(url_path() + "?token=" + other_stream_token, {bearer()}),
       "HTTP/1.1 401 Unauthorized"},
      {"stream without a decrypting source", get_request(std::string("/stream/") + kLegacy + "?token=" + legacy_token),
       "HTTP/1.1 404 Not Found"},
      {"unreadable head", std::string(16385, 'a'), "HTTP/1.1 400 Bad Request"},
      {"head without a method", "\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) {
    Reply r = http_exchange(server->port(), c.request);
    EXPECT_EQ(r.head, c.status_line + "\r\nConnection: close\r\n\r\n") << c.name;
    EXPECT_EQ(r.body, "") << c.name;
  }
  // A good query token is used even with a bad header; a revoked stream is refused.
  Reply ok = http_exchange(server->port(), get_request(url_path() + "?token=" + token_ + "&x=1",
                                                       {"Authorization: Bearer nope", "Range: bytes=0-9"}));
  EXPECT_EQ(ok.status, 206);
  tokens_->revoke_for_stream(kStream);
  EXPECT_EQ(http_exchange(server->port(), get_request(url_path(), {bearer()})).status, 401);
}

// The header's plaintext size is not authenticated until a chunk opens, and an edited or damaged
// file can claim any size. A stream whose file holds less than its header claims (the three
// sizes of such a claim in a file of under 1 MiB, and a file cut short) has no stream: every
// request is refused with a bare 404, and no head names the claimed size. The good file beside
// them streams as before.
TEST_F(StreamServerTest, AFileHoldingLessThanItsHeaderClaimsHasNoStream) {
  auto server = start();
  const std::shared_ptr<const e2e_core::EncryptedMediaReader> good = source_;
  const std::string sealed = read_file(good->path);
  struct Damage {
    std::string name;
    std::function<void(const std::filesystem::path&)> write;
  };
  std::vector<Damage> damages;
  for (const uint64_t claim : {uint64_t{1} << 31, uint64_t{1} << 40, uint64_t{INT64_MAX}}) {
    damages.push_back({"claiming " + std::to_string(claim) + " bytes",
                       [&, claim](const std::filesystem::path& to) { write_with_claimed_size(good->path, to, claim); }});
  }
  damages.push_back({"cut short by 50 bytes", [&](const std::filesystem::path& to) {
                       write_file(to, std::string_view(sealed).substr(0, sealed.size() - 50));
                     }});
  const std::vector<std::pair<std::string, std::vector<std::string>>> requests = {
      {"GET", {bearer()}},
      {"GET", {bearer(), "Range: bytes=0-"}},
      {"GET", {bearer(), "Range: bytes=0-99"}},
      {"GET", {bearer(), "Range: bytes=" + std::to_string(kSize) + "-"}},
      {"HEAD", {bearer()}},
  };
  int n = 0;
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    const std::filesystem::path damaged = dir_ / ("damaged-" + std::to_string(++n) + ".kze");
    damage.write(damaged);
    auto reader = e2e_core::open_encrypted_media("vault-a", key_.span(), damaged);
    ASSERT_TRUE(reader.has_value()) << reader.error();
    source_ = std::make_shared<e2e_core::EncryptedMediaReader>(std::move(*reader));
    for (const auto& [method, headers] : requests) {
      Reply r = http_exchange(server->port(), get_request(url_path(), headers, method));
      EXPECT_EQ(r.head, "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n") << method << " " << headers.back();
      EXPECT_EQ(r.body, "") << method << " " << headers.back();
    }
  }
  source_ = good;
  Reply ok = http_exchange(server->port(), get_request(url_path(), {bearer(), "Range: bytes=0-99"}));
  EXPECT_EQ(ok.status, 206);
  EXPECT_TRUE(ok.body == plain_.substr(0, 100));
}

// A stream's header and sizes are read when it is granted, and its file may change after that.
// Every request judges the file as it is now: one cut short, rewritten with a header that claims
// more (by one byte, which leaves the header's length and the chunks' places as they were, or by
// far), replaced by another vault file of a larger or a smaller size, or removed has no stream
// any more: a GET with or without a range, a range beyond the end and a HEAD all get a bare 404,
// and no head names a size. A file written again with the same bytes streams on.
TEST_F(StreamServerTest, EveryRequestJudgesTheFileAsItIsNow) {
  auto server = start();
  const std::string sealed = read_file(source_->path);
  const std::string larger = read_file(make_vault_file(dir_, "larger.mp4", pattern_text(2 * kSize, 9), "vault-a", key_));
  const std::string smaller = read_file(make_vault_file(dir_, "smaller.mp4", pattern_text(kSize / 2, 11), "vault-a", key_));
  // Another file put in the stream file's place, as the system replaces files.
  auto put_in_place = [&](const std::filesystem::path& path, const std::string& bytes) {
    const std::filesystem::path next = path.string() + ".next";
    write_file(next, bytes);
    std::filesystem::rename(next, path);
  };
  struct Change {
    std::string name;
    std::function<void(const std::filesystem::path&)> apply;
    bool streams;
  };
  const Change changes[] = {
      {"written again with the same bytes", [&](const auto& path) { put_in_place(path, sealed); }, true},
      {"cut short by 50 bytes",
       [&](const auto& path) { write_file(path, std::string_view(sealed).substr(0, sealed.size() - 50)); }, false},
      {"header rewritten to claim one byte more",
       [&](const auto& path) { write_with_claimed_size(path, path, kSize + 1); }, false},
      {"header rewritten to claim 1 TiB",
       [&](const auto& path) { write_with_claimed_size(path, path, uint64_t{1} << 40); }, false},
      {"replaced by a larger vault file", [&](const auto& path) { put_in_place(path, larger); }, false},
      {"replaced by a smaller vault file", [&](const auto& path) { put_in_place(path, smaller); }, false},
      {"removed", [&](const auto& path) { std::filesystem::remove(path); }, false},
  };
  const std::string total = std::to_string(kSize);
  struct Ask {
    std::string method;
    std::string range;  // empty: none
    int status;         // of a file that streams
    uint64_t start = 0, end = 0;
  };
  const Ask asks[] = {
      {"GET", "", 200, 0, kSize - 1},
      {"GET", "bytes=0-", 206, 0, kSize - 1},
      {"GET", "bytes=262140-262150", 206, 262140, 262150},
      {"GET", "bytes=" + total + "-", 416},
      {"HEAD", "", 200},
  };
  int n = 0;
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    const std::filesystem::path path = dir_ / ("granted-" + std::to_string(++n) + ".kze");
    write_file(path, sealed);
    auto reader = e2e_core::open_encrypted_media("vault-a", key_.span(), path);
    ASSERT_TRUE(reader.has_value()) << reader.error();
    source_ = std::make_shared<e2e_core::EncryptedMediaReader>(std::move(*reader));
    Reply before = http_exchange(server->port(), get_request(url_path(), {bearer(), "Range: bytes=0-99"}));
    ASSERT_EQ(before.status, 206);
    ASSERT_TRUE(before.body == plain_.substr(0, 100));

    change.apply(path);
    for (const Ask& ask : asks) {
      SCOPED_TRACE(ask.method + " " + ask.range);
      std::vector<std::string> headers{bearer()};
      if (!ask.range.empty()) headers.push_back("Range: " + ask.range);
      Reply r = http_exchange(server->port(), get_request(url_path(), headers, ask.method));
      if (!change.streams) {
        EXPECT_EQ(r.head, "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n");
        EXPECT_TRUE(r.body.empty()) << r.body.size() << " bytes of body";
        continue;
      }
      EXPECT_EQ(r.status, ask.status);
      if (ask.status == 416) {
        EXPECT_EQ(r.headers["content-range"], "bytes */" + total);
      } else {
        EXPECT_EQ(r.headers["content-length"], std::to_string(ask.method == "HEAD" ? kSize : ask.end - ask.start + 1));
      }
      if (ask.method == "GET" && ask.status != 416) {
        EXPECT_TRUE(r.body == plain_.substr(ask.start, ask.end - ask.start + 1)) << r.body.size() << " bytes";
      } else {
        EXPECT_TRUE(r.body.empty()) << r.body.size() << " bytes of body";
      }
    }
  }
}

// The accept loop runs in a span named for the server with its port, a child of the span that
// started it; each connection is served in its own span under the server's, on whichever pool
// thread serves it.
TEST_F(StreamServerTest, ServerAndConnectionSpans) {
  const std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736";
  std::mutex mutex;
  std::vector<std::pair<obs::LogFields, std::optional<obs::SpanContext>>> seen;
  auto inner = authority();
  auto recording = [&](std::string_view stream_id, std::string_view token) {
    {
      std::lock_guard lock(mutex);
      seen.emplace_back(obs::collect_event_fields({}), obs::current_span_context());
    }
    return inner(stream_id, token);
  };
  std::shared_ptr<PlayerStreamServer> server;
  {
    auto outer = KZ_SPAN(obs::Level::Info, "test_caller", {{"trace_id", trace}});
    auto started = PlayerStreamServer::start(runtime_, recording);
    ASSERT_TRUE(started.has_value()) << started.error();
    server = *started;
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(http_exchange(server->port(), get_request(url_path(), {bearer(), "Range: bytes=0-9"})).status, 206);
  }
  server->stop();
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& [fields, context] : seen) {
    ASSERT_TRUE(context.has_value());
    EXPECT_EQ(context->function, "player_stream_conn");
    EXPECT_EQ(context->trace_id, trace);
    EXPECT_EQ(fields.at("event"), obs::LogValue("player_stream_conn"));
    EXPECT_EQ(fields.at("port"), obs::LogValue(server->port()));
  }
  EXPECT_NE(seen[0].second->span_id, seen[1].second->span_id);
}

TEST_F(StreamServerTest, CurlAndFfprobeRead) {
  // A real clip, so ffprobe has something to understand.
  const auto clip = dir_ / "probe.mp4";
  auto [out, status] = run_command("ffmpeg -v error -y -f lavfi -i testsrc=duration=2:size=160x120:rate=10 "
                                   "-pix_fmt yuv420p -movflags +faststart '" + clip.string() + "' 2>&1");
  ASSERT_EQ(status, 0) << out;
  const std::string bytes = read_file(clip);
  auto sealed = make_vault_file(dir_, "probe-src.mp4", bytes, "vault-a", key_);
  auto reader = e2e_core::open_encrypted_media("vault-a", key_.span(), sealed);
  ASSERT_TRUE(reader.has_value());
  source_ = std::make_shared<e2e_core::EncryptedMediaReader>(std::move(*reader));
  auto server = start();
  const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + url_path();

  auto [curl_out, curl_status] =
      run_command("curl -sS --max-time 60 -H 'Authorization: Bearer " + token_ + "' -o '" + (dir_ / "got").string() +
                  "' -w '%{http_code}' '" + url + "'");
  EXPECT_EQ(curl_status, 0);
  EXPECT_EQ(curl_out, "200");
  EXPECT_TRUE(read_file(dir_ / "got") == bytes);

  auto [probe_out, probe_status] =
      run_command("ffprobe -v error -headers 'Authorization: Bearer " + token_ +
                  "\r\n' -show_entries format=format_name,duration -of default=nw=1 '" + url + "' 2>&1");
  EXPECT_EQ(probe_status, 0) << probe_out;
  EXPECT_NE(probe_out.find("format_name=mov,mp4"), std::string::npos) << probe_out;
  EXPECT_NE(probe_out.find("duration=2.0"), std::string::npos) << probe_out;
}

TEST_F(StreamServerTest, HangUpsStallsAndTheCap) {
  auto server = start({.max_connections = 2, .head_timeout = 500ms});

  // A client that hangs up mid-body frees its connection.
  {
    int fd = connect_loopback(server->port());
    send_text(fd, get_request(url_path(), {bearer()}));
    char buf[1024];
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
    ::close(fd);
  }
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 0; }));

  // A client that stalls in its head gets 400 once the head time-out passes.
  {
    int fd = connect_loopback(server->port());
    send_text(fd, "GET " + url_path() + " HTTP/1.1\r\n");
    Reply r = parse_reply(receive_all(fd));
    ::close(fd);
    EXPECT_EQ(r.status, 400);
  }

  // Two stalled connections fill the cap: a third pushes out the older one and is answered.
  auto slow = start({.max_connections = 2, .head_timeout = 60s});
  int a = connect_loopback(slow->port());
  ASSERT_GE(a, 0);
  send_text(a, "GET /");
  ASSERT_TRUE(eventually([&] { return slow->open_connections() == 1; }));
  int b = connect_loopback(slow->port());
  send_text(b, "GET /");
  ASSERT_TRUE(eventually([&] { return slow->open_connections() == 2; }));
  int c = connect_loopback(slow->port());
  ASSERT_GE(c, 0);
  send_text(c, get_request(url_path(), {bearer(), "Range: bytes=0-0"}));
  EXPECT_EQ(parse_reply(receive_all(c)).status, 206);
  ::close(c);
  EXPECT_EQ(receive_all(a), "");  // pushed out: closed without an answer
  send_text(b, " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(parse_reply(receive_all(b)).status, 404);  // still there: its request is answered
  ::close(a);
  ::close(b);
  ASSERT_TRUE(eventually([&] { return slow->open_connections() == 0; }));
  EXPECT_EQ(http_exchange(slow->port(), get_request(url_path(), {bearer(), "Range: bytes=0-0"})).status, 206);

  // Stopping ends a connection that would otherwise wait a minute for its head.
  int d = connect_loopback(slow->port());
  send_text(d, "GET /");
  ASSERT_TRUE(eventually([&] { return slow->open_connections() == 1; }));
  slow->stop();
  EXPECT_EQ(slow->open_connections(), 0u);
  EXPECT_TRUE(slow->stopped());
  receive_all(d);  // the end of the stream arrives rather than a minute's wait
  ::close(d);
  EXPECT_LT(connect_loopback(slow->port()), 0);
}

// A test run's slow stream: the first answers wait out the hold, counted from the first request,
// and are whole then; stopping the server ends a hold far off.
TEST_F(StreamServerTest, FirstAnswersWaitOutTheHold) {
  auto server = start({.first_answer_hold = 1500ms});
  const auto asked = std::chrono::steady_clock::now();
  Reply first = http_exchange(server->port(), get_request(url_path(), {bearer(), "Range: bytes=0-9"}));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 1500ms);
  EXPECT_EQ(first.status, 206);
  EXPECT_EQ(first.body, plain_.substr(0, 10));
  Reply whole = http_exchange(server->port(), get_request(url_path(), {bearer()}));
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == plain_);

  auto held = start({.first_answer_hold = 10min});
  int fd = connect_loopback(held->port());
  ASSERT_GE(fd, 0);
  send_text(fd, get_request(url_path(), {bearer(), "Range: bytes=0-9"}));
  ASSERT_TRUE(eventually([&] { return held->open_connections() == 1; }));
  held->stop();
  EXPECT_EQ(held->open_connections(), 0u);
  receive_all(fd);  // the end of the stream arrives rather than the hold's end
  ::close(fd);
}

// Half-sent requests never lock the player out: with 64 of them open from one address (the
// head time-out far off, so only making room can help), a request from another is answered at
// once, and so is one from the same address the idle ones use, as the player's own would be.
TEST_F(StreamServerTest, IdleHalfSentRequestsDoNotLockOutThePlayer) {
  auto server = start({.head_timeout = 10min});
  kz::testing::IdlePeers idle;
  ASSERT_EQ(idle.open("127.0.0.1", server->port(), 64, "GET " + url_path() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"), 64u);
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 64; }));
  for (const char* source : {"127.0.0.2", "127.0.0.1"}) {
    SCOPED_TRACE(source);
    const int fd = kz::testing::connect_from(source, server->port());
    ASSERT_GE(fd, 0);
    send_text(fd, get_request(url_path(), {bearer(), "Range: bytes=262140-262149"}));
    Reply reply = parse_reply(receive_all(fd));
    ::close(fd);
    EXPECT_EQ(reply.status, 206);
    EXPECT_EQ(reply.body, plain_.substr(262140, 10));
  }
  EXPECT_LE(server->open_connections(), 64u);
}

// A blocking accept takes its descriptor number when it starts waiting, so the connection that
// meets a full table may still be accepted; it cannot open the vault file then, and gets an error
// status rather than a head with a cut-off body. Either way the loop must go on and serve the next
// client once descriptors are free again.
TEST_F(StreamServerTest, AcceptLoopSurvivesExhaustedDescriptors) {
  auto server = start({.accept_retry_pause = 20ms});
  int client = ::socket(AF_INET, SOCK_STREAM, 0);  // made before the table is full
  ASSERT_GE(client, 0);

  kz::testing::FullDescriptorTable table;
  ASSERT_TRUE(table.full());

  ASSERT_TRUE(kz::testing::connect_socket_from(client, "127.0.0.1", server->port()));
  send_text(client, get_request(url_path(), {bearer(), "Range: bytes=0-3"}));

  // The server cannot take a connection now; it keeps trying instead of giving up.
  const bool waited_out = eventually([&] { return server->transient_accept_errors() > 0; });
  // Raising the limit first gives the server room for the connection and the vault file at once.
  table.release();
  ASSERT_TRUE(waited_out);
  Reply first = parse_reply(receive_all(client));
  ::close(client);
  if (first.status == 503) {
    EXPECT_TRUE(first.body.empty());
  } else {
    EXPECT_EQ(first.status, 206);
    EXPECT_EQ(first.body, plain_.substr(0, 4));
  }

  Reply next = http_exchange(server->port(), get_request(url_path(), {bearer(), "Range: bytes=0-3"}));
  EXPECT_EQ(next.status, 206);
  EXPECT_EQ(next.body, plain_.substr(0, 4));
  EXPECT_FALSE(server->stopped());
}

// Players that ask for ranges the system's send buffer takes whole and read them slowly (4 KiB
// every 0.3 s), from four addresses each opening four a second: a finished answer keeps its slot
// until the system has sent it, so the system holds the bytes of no answer the server has let go
// (however the table of its sockets changes while it is listed), and the server never counts
// more than the cap, however many such players come.
TEST_F(StreamServerTest, FinishedAnswersCountUntilTheSystemHasSentThem) {
  kz::testing::in_own_network([&] {
    auto server = start();
    const uint16_t port = server->port();
    const size_t cap = PlayerStreamServer::Options{}.max_connections;
    constexpr size_t kAnswer = 262144;
    kz::testing::SocketsOnPort left;
    size_t most_open = 0;
    {
      kz::testing::Flood players(
          {.sources = {"127.0.0.1", "127.0.0.3", "127.0.0.4", "127.0.0.5"},
           .keep = 0,
           .open_every = 250ms,
           .max_opens = 160},
          kz::testing::sending(port, get_request(url_path(), {bearer(), "Range: bytes=0-" + std::to_string(kAnswer - 1)})));
      EXPECT_TRUE(kz::testing::eventually_holds([&] {
        left.keep_largest(kz::testing::left_to_the_system(port));
        most_open = std::max(most_open, server->open_connections());
        return players.tried() >= 160;
      })) << players.tried() << " tried";
      left.keep_largest(kz::testing::left_to_the_system(port));
    }
    EXPECT_EQ(left.sockets, 0u) << left.queued << " bytes left to the system";
    EXPECT_LE(most_open, cap);
    // The players are gone: their answers are given up and their slots free again.
    EXPECT_TRUE(kz::testing::eventually_holds([&] { return server->open_connections() == 0; }))
        << server->open_connections();
    EXPECT_EQ(http_exchange(port, get_request(url_path(), {bearer(), "Range: bytes=0-3"})).status, 206);
  });
}

// Ranges the system's send buffer takes whole, finished and still sent to players that take
// nothing of them (a paused player holds its finished answer for as long as it likes): a stop
// resets them, so the system holds nothing for the port once it has returned, instead of sending
// on at the players' pace after the server has gone.
TEST_F(StreamServerTest, AStopResetsTheAnswersTheSystemStillSends) {
  kz::testing::in_own_network([&] {
    auto server = start();
    const uint16_t port = server->port();
    kz::testing::IdlePeers players;
    const std::string request = get_request(url_path(), {bearer(), "Range: bytes=0-262143"});
    ASSERT_EQ(players.open_spread({"127.0.0.1", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, port, 8, request, 4096), 8u);
    // Every answer finished: its connection shut for writing, its bytes queued for the player.
    const auto finished = [&] { return kz::testing::finished_on_port(port); };
    ASSERT_TRUE(eventually([&] { return finished() == 8; })) << finished() << " finished";
    server->stop();
    EXPECT_TRUE(eventually([&] { return kz::testing::kernel_tcp_sockets(port).empty(); }))
        << kz::testing::left_to_the_system(port).sockets << " sockets hold "
        << kz::testing::left_to_the_system(port).queued << " bytes left to the system";
  });
}

// A player that pauses once the server has handed the system the last bytes of its answer (the
// rest of a short file) goes on where it stopped however long the pause lasts, here past two
// minutes: a finished answer is never reset while its player holds the connection, as an answer
// still being written is never cut either.
TEST_F(StreamServerTest, APlayerPausedLongAfterItsAnswerWasWrittenGetsAllOfIt) {
  kz::testing::in_own_network([&] {
    auto server = start();
    const int fd = kz::testing::connect_from("127.0.0.3", server->port());
    ASSERT_GE(fd, 0);
    send_text(fd, get_request(url_path(), {bearer()}));
    std::string got;
    char buffer[4096];
    while (got.size() < sizeof buffer) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      ASSERT_GT(n, 0);
      got.append(buffer, static_cast<size_t>(n));
    }
    // The job has ended: the connection is shut for writing with the rest of the answer queued.
    std::vector<kz::testing::KernelTcpSocket> held;
    ASSERT_TRUE(kz::testing::eventually_holds([&] {
      held = kz::testing::kernel_tcp_sockets(server->port());
      std::erase_if(held, [](const auto& s) { return s.remote_address != "127.0.0.3"; });
      return held.size() == 1 && held[0].state == kz::testing::KernelTcpSocket::kFinWait1;
    })) << held.size() << " sockets";
    std::this_thread::sleep_for(125s);  // the pause itself
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) got.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    Reply reply = parse_reply(got);
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.body == plain_) << "got " << reply.body.size() << " of " << plain_.size();
    EXPECT_TRUE(kz::testing::eventually_holds([&] { return server->open_connections() == 0; }));
  });
}

}  // namespace
}  // namespace kz::e2e_player
