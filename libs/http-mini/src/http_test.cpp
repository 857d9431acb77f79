/*
 * Checks request reading, response writing and the text helpers. Reading and writing run over real
 * loopback TCP connections, so that stream ends, resets and time-outs come from the kernel. Most
 * reading cases go through one helper that sends from a second thread while the test thread reads;
 * the helpers on text are checked against tables of inputs and expected values. The deadline and
 * stall cases wait in real time, from 300 ms to about two seconds.
 */
#include "http-mini/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

namespace kz::http_mini {
namespace {

using namespace std::chrono_literals;

// A connected pair of TCP sockets on 127.0.0.1: `client` for the test, `server` for the layer.
struct LoopbackPair {
  // -1 stands for no descriptor. A test that closes an end itself must set it back to -1, or the
  // destructor would close that number a second time.
  int client = -1;
  int server = -1;

  LoopbackPair() {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port lets the kernel pick a free one, and getsockname below writes it into `addr`
    // for the client to connect to.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes the handshake through the listen backlog, so connecting before accept
    // does not block and one thread can do both.
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    server = ::accept(listener, nullptr, nullptr);
    ::close(listener);
  }
  ~LoopbackPair() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }

  void send_all(std::string_view bytes) const {
    while (!bytes.empty()) {
      // Without MSG_NOSIGNAL a reader that has hung up would end the test process with SIGPIPE.
      ssize_t n = ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the reader gave up; its answer is what the test checks
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Closes just the sending direction: the server sees the end of the stream, while the client can
  // still receive.
  void end_sending() const { ::shutdown(client, SHUT_WR); }

  // Collects until the stream ends or fails, so the server must have shut down its sending side
  // first or this blocks.
  std::string receive_all() const {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
};

// Sends `bytes` from another thread (large sends must not wait on the reader), optionally ends the
// client's direction, and reads one request on the server side.
std::expected<std::optional<HttpRequest>, std::string> exchange(std::string bytes, bool close_after,
                                                                 ReadOptions options = {}) {
  LoopbackPair pair;
  // Declared after `pair`, so the thread is joined before the sockets are closed. It borrows
  // `bytes` and `pair` by reference, which that order keeps valid.
  std::jthread sender([&] {
    pair.send_all(bytes);
    if (close_after) pair.end_sending();
  });
  // The stream does not own the descriptor, because `pair` closes it.
  FdStream stream(pair.server, false);
  auto result = read_request(stream, options);
  ::shutdown(pair.server, SHUT_RDWR);  // unblocks a sender the reader stopped listening to
  return result;
}

// Gives a head without its terminator. The fixed text is 24 bytes, so `size` must be at least 24
// or the subtraction wraps; for 16384 it adds 16360 letters.
std::string head_of_size(size_t size) {
  std::string head = "GET / HTTP/1.1\r\nX-Fill: ";
  head.append(size - head.size(), 'a');
  return head;
}

TEST(ReadRequest, OutcomesOfReading) {
  struct Case {
    const char* name;
    std::string bytes;
    bool close_after;
    std::optional<std::string> error;  // nullopt: a request (or nothing when `nothing` is set)
    bool nothing = false;
  };
  // The limit is tried from both sides: 16384 bytes before the blank line pass and 16385 fail. The
  // endless head has no terminator and its peer stays connected, so that refusal has to come from
  // the size check inside the read loop.
  const Case cases[] = {
      {"no byte", "", true, std::nullopt, true},
      {"request line only", "GET / HTTP/1.1\r\n", true, "truncated request"},
      {"head at the limit", head_of_size(kMaxHead) + "\r\n\r\n", true, std::nullopt},
      {"head one over the limit", head_of_size(kMaxHead + 1) + "\r\n\r\n", true, "request headers too large"},
      {"endless head, peer waiting", std::string(kMaxHead + 1, 'a'), false, "request headers too large"},
      {"invalid UTF-8", "GET /\xff\xfe HTTP/1.1\r\n\r\n", true, "headers not valid UTF-8"},
      {"empty request line", "\r\nHost: x\r\n\r\n", true, "missing method"},
      {"blank request line", "   \r\n\r\n", true, "missing method"},
      {"method only", "GET\r\n\r\n", true, "missing path"},
      {"extra words ignored", "GET /x HTTP/1.1 more\r\n\r\n", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = exchange(c.bytes, c.close_after);
    if (c.error) {
      // ASSERT leaves the test at once, which matters because error() must not be called on a
      // result that holds a value.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error();
      // The outer result says whether reading succeeded; the inner optional tells a request from a
      // peer that closed without sending a byte.
      EXPECT_EQ(result->has_value(), !c.nothing);
    }
  }
}

TEST(ReadRequest, HeadFieldsAsSent) {
  // One request covers several parsing rules: the method keeps its case, names are trimmed and
  // lower-cased, a line without a colon is dropped, the later "x-twice" wins, and three of the six
  // body bytes are kept.
  auto result = exchange(
      "get  /a/b?x=%20y  HTTP/1.0\r\n"
      "Content-LENGTH: 3\r\n"
      "  X-Empty :   \r\n"
      "no colon here\r\n"
      "X-Twice: one\r\n"
      "x-twice:  two \r\n"
      "\r\nabcdef",
      true);
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_TRUE(result->has_value());
  const HttpRequest& r = **result;
  EXPECT_EQ(r.method, "get");
  EXPECT_EQ(r.target, "/a/b?x=%20y");
  EXPECT_EQ(r.headers, (std::map<std::string, std::string>{
                           {"content-length", "3"}, {"x-empty", ""}, {"x-twice", "two"}}));
  EXPECT_EQ(r.body, "abc");
}

TEST(ReadRequest, BodyLengths) {
  std::string big(100000, '\0');
  // Since 1024 % 26 is 10, a lost or repeated read chunk would shift the letters and show up in
  // the comparison, which a uniform fill would hide.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  struct Case {
    const char* name;
    std::string bytes;
    std::string body;
  };
  const Case cases[] = {
      {"clamped to the cap", "POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + big, big.substr(0, kMaxBody)},
      {"not a number drops buffered bytes", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\nxyz", ""},
      {"leading plus", "POST / HTTP/1.1\r\nContent-Length: +2\r\n\r\nxyz", "xy"},
      {"shorter than announced", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nxyz", "xyz"},
      {"no length", "POST / HTTP/1.1\r\n\r\nxyz", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = exchange(c.bytes, true);
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_TRUE(result->has_value());
    // Comparing sizes first and then using EXPECT_TRUE keeps a failure from printing two bodies of
    // up to 64 KiB.
    EXPECT_EQ((*result)->body.size(), c.body.size());
    EXPECT_TRUE((*result)->body == c.body);
  }
}

TEST(ReadRequest, HeadOnlyLeavesTheBody) {
  // The five announced bytes never come and the peer stays connected, so an attempt to read the
  // body would block for good.
  auto result = exchange("POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", false, {.head_only = true});
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ((*result)->body, "");
}

TEST(ReadRequest, DeadlineEndsAStalledPeer) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string prefix;
  };
  // Both peers fall silent without closing, so just the deadline can end the read. The prefix of
  // the error shows in which phase it struck.
  const Case cases[] = {
      {"stalled head", "GET / HTTP/1.1\r\n", "read request: "},
      {"stalled body", "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nab", "read body: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The deadline is computed for each case, so the second one gets its full 300 ms.
    auto result = exchange(c.bytes, false, {.deadline = std::chrono::steady_clock::now() + 300ms});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.prefix + std::strerror(ETIMEDOUT));
  }
}

// The head has a shorter deadline of its own; the body is held only to the request's.
TEST(ReadRequest, HeadDeadlineEndsAStalledHeadButNotTheBody) {
  const auto far = std::chrono::steady_clock::now() + 10min;
  // The request's own deadline is ten minutes away, so a time-out here must come from the head's.
  auto stalled = exchange("GET / HTTP/1.1\r\nHost: x\r\n", false,
                          {.deadline = far, .head_deadline = std::chrono::steady_clock::now() + 300ms});
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error(), "read request: " + std::string(std::strerror(ETIMEDOUT)));

  // Without a request deadline the head's still ends a stalled head.
  auto alone = exchange("GET / HTTP/1.1\r\n", false, {.head_deadline = std::chrono::steady_clock::now() + 300ms});
  ASSERT_FALSE(alone.has_value());
  EXPECT_EQ(alone.error(), "read request: " + std::string(std::strerror(ETIMEDOUT)));

  // A head in time whose body arrives after the head's deadline has passed: read whole.
  LoopbackPair pair;
  const auto head_deadline = std::chrono::steady_clock::now() + 2s;
  // The whole head is sent before the read starts, so it arrives well within its two seconds; the
  // body still lacks two bytes.
  pair.send_all("POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nab");
  // Holds back "cd" until 100 ms after the head's deadline. If the body were held to that deadline
  // too, the read would time out with just "ab".
  std::jthread sender([&] {
    while (std::chrono::steady_clock::now() < head_deadline + 100ms) std::this_thread::sleep_for(20ms);
    pair.send_all("cd");
  });
  FdStream stream(pair.server, false);
  auto late_body = read_request(stream, {.deadline = far, .head_deadline = head_deadline});
  ASSERT_TRUE(late_body.has_value()) << late_body.error();
  ASSERT_TRUE(late_body->has_value());
  EXPECT_EQ((*late_body)->body, "abcd");
}

TEST(ReadRequest, ResetPeerIsAReadError) {
  LoopbackPair pair;
  // Switches lingering on with a time of zero seconds.
  linger hard{1, 0};
  ::setsockopt(pair.client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  pair.send_all("GET / HT");
  ::close(pair.client);  // with linger 0 this sends a reset
  pair.client = -1;
  FdStream stream(pair.server, false);
  auto result = read_request(stream);
  ASSERT_FALSE(result.has_value());
  // The reset may land before or after the bytes are read.
  EXPECT_TRUE(result.error() == "read request: " + std::string(std::strerror(ECONNRESET)) ||
              result.error() == "truncated request")
      << result.error();
}

TEST(Writers, ByteExact) {
  {
    LoopbackPair pair;
    FdStream stream(pair.server, false);
    ASSERT_TRUE(write_response(stream, 404, "Not Found", "text/plain; charset=utf-8", "nope").has_value());
    ::shutdown(pair.server, SHUT_WR);
    // The expected text is spelled out in full, so a change in header order, spacing or line ends
    // fails the test.
    EXPECT_EQ(pair.receive_all(),
              "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Content-Length: 4\r\n\r\nnope");
  }
  {
    LoopbackPair pair;
    FdStream stream(pair.server, false);
    ASSERT_TRUE(write_response_head(stream, 206, "Partial Content",
                                    {{"Accept-Ranges", "bytes"}, {"Content-Range", "bytes 0-0/1"}})
                    .has_value());
    // Writing a head does not end the connection, so a second one with no extra headers can follow
    // and both are compared in one go.
    ASSERT_TRUE(write_response_head(stream, 401, "Unauthorized", {}).has_value());
    ::shutdown(pair.server, SHUT_WR);
    EXPECT_EQ(pair.receive_all(),
              "HTTP/1.1 206 Partial Content\r\nConnection: close\r\nAccept-Ranges: bytes\r\n"
              "Content-Range: bytes 0-0/1\r\n\r\n"
              "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\n\r\n");
  }
}

TEST(Writers, ClosedPeerIsAnError) {
  LoopbackPair pair;
  ::close(pair.client);
  pair.client = -1;
  FdStream stream(pair.server, false);
  std::string body(1 << 20, 'x');
  // The first write may still be buffered; the peer's reset surfaces within a few writes.
  bool failed = false;
  // The loop stops at the first failure, and the bound of 64 writes lets the test end even if none
  // fails.
  for (int i = 0; i < 64 && !failed; ++i) failed = !write_response(stream, 200, "OK", "x", body).has_value();
  EXPECT_TRUE(failed);
}

// A paced write to a peer that reads nothing fails once the stall has passed, telling its watcher
// while it waits; closing the socket then resets the connection instead of keeping the unread
// bytes for the peer.
TEST(Writers, PacedWriteToAPeerThatReadsNothingFailsAtTheStall) {
  LoopbackPair pair;
  FdStream stream(pair.server, false);
  size_t waits = 0, moves = 0;
  stream.pace_writes({.stall = 300ms, .on_wait = [&](std::chrono::steady_clock::time_point) { ++waits; },
                      .on_move = [&] { ++moves; }});
  // Taken before the first send, so the elapsed time checked below includes the whole stall.
  const auto began = std::chrono::steady_clock::now();
  const std::string big(size_t{64} << 20, 'x');  // more than both sockets' buffers hold
  auto written = stream.write_all(big);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), std::strerror(ETIMEDOUT));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
  EXPECT_GE(moves, 1u);      // told at the end of every wait
  EXPECT_GE(waits, moves);   // and at its start (again when the kernel took queued bytes)
  EXPECT_FALSE(stream.pacer()->wait());  // the connection is given up: no further wait
  ::close(pair.server);
  pair.server = -1;
  char buffer[65536];
  ssize_t n = 0;
  // Drains whatever had already reached the client. An orderly close would end this loop with 0,
  // while a reset gives -1 and ECONNRESET.
  while ((n = ::recv(pair.client, buffer, sizeof buffer, 0)) > 0) {
  }
  EXPECT_EQ(n, -1);
  EXPECT_EQ(errno, ECONNRESET);
}

TEST(Helpers, ParseByteRange) {
  struct Case {
    std::string value;
    uint64_t total;
    std::optional<ByteRange> range;
  };
  // The last three rows separate overflow from clamping: twenty nines do not fit 64 bits and void
  // the range at either end, while 18446744073709551615 is the largest value that fits and is
  // clamped to 999.
  const Case cases[] = {
      {"bytes=0-499", 1000, ByteRange{0, 499}},
      {"bytes=500-", 1000, ByteRange{500, 999}},
      {"bytes=900-5000", 1000, ByteRange{900, 999}},
      {"bytes=-100", 1000, ByteRange{900, 999}},
      {"bytes=-5000", 1000, ByteRange{0, 999}},
      {"bytes=1000-", 1000, std::nullopt},
      {"bytes=5-3", 1000, std::nullopt},
      {"bytes=0-1,5-6", 1000, std::nullopt},
      {"items=0-1", 1000, std::nullopt},
      {"  bytes=0-0  ", 1, ByteRange{0, 0}},
      {"bytes=0-", 0, std::nullopt},
      {"bytes=-0", 1000, std::nullopt},
      {"bytes=5", 1000, std::nullopt},
      {"bytes=+5-6", 1000, std::nullopt},
      {"bytes=5-+6", 1000, std::nullopt},
      {"bytes= 5-6", 1000, std::nullopt},
      {"Bytes=0-1", 1000, std::nullopt},
      {"bytes=-", 1000, std::nullopt},
      {"bytes=99999999999999999999-", 1000, std::nullopt},
      {"bytes=0-99999999999999999999", 1000, std::nullopt},
      {"bytes=0-18446744073709551615", 1000, ByteRange{0, 999}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_byte_range(c.value, c.total), c.range);
  }
}

TEST(Helpers, QueryParamAndTarget) {
  struct Case {
    std::string_view query;
    std::string_view name;
    std::optional<std::string> value;
  };
  // Blank values are passed over, keys keep their case and their blanks, and a piece without "="
  // never matches. Only the first "=" splits, so "a=x=y" gives "x=y".
  const Case cases[] = {
      {"a=&a=2", "a", "2"},        {"a=%20x", "a", "%20x"},   {"a= 1 ", "a", "1"},
      {"a", "a", std::nullopt},    {"A=1", "a", std::nullopt}, {"b=1&a=x=y", "a", "x=y"},
      {"", "a", std::nullopt},     {" a=1", "a", std::nullopt}, {"token=t&token=u", "token", "t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(query_param(c.query, c.name), c.value);
  }
  EXPECT_EQ(split_request_target("/a/b?x=1").path, "/a/b");
  EXPECT_EQ(split_request_target("/a/b?x=1").query, "x=1");
  // No "?" means no query at all, whereas a trailing "?" gives an empty one.
  EXPECT_EQ(split_request_target("/a").query, std::nullopt);
  EXPECT_EQ(split_request_target("/a?").query, "");
  EXPECT_EQ(split_request_target("/a?b?c").query, "b?c");
}

TEST(Helpers, TokensRangesAndHeaderEnd) {
  struct Case {
    std::optional<std::string> authorization;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"Bearer abc", "abc"},  {"Bearer   abc  ", "abc"},    {"bearer x", std::nullopt},
      {"Bearer ", std::nullopt}, {"Basic abc", std::nullopt}, {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    HttpRequest r;
    // The header is set directly, without parsing, so its name must already be in lower case for
    // the lookup to find it.
    if (c.authorization) r.headers["authorization"] = *c.authorization;
    EXPECT_EQ(bearer_token(r), c.token) << c.authorization.value_or("(none)");
  }
  HttpRequest r;
  EXPECT_EQ(range_header(r), std::nullopt);
  r.headers["range"] = "bytes=1-2";
  EXPECT_EQ(range_header(r), "bytes=1-2");

  // The request line has 14 characters and the terminator 4, which gives 18. The next input shows
  // that the first of two terminators counts, and the last one is a byte short.
  EXPECT_EQ(find_header_end("GET / HTTP/1.1\r\n\r\nbody"), 18u);
  EXPECT_EQ(find_header_end("\r\n\r\n\r\n\r\n"), 4u);
  EXPECT_EQ(find_header_end("GET / HTTP/1.1\r\n\r"), std::nullopt);
}

}  // namespace
}  // namespace kz::http_mini
