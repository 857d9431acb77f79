// The WebDAV server over real sockets on 127.0.0.1, with real clients (curl, xmllint) where they
// fit. The tree is a temporary folder served by a small backend of the test.
#include "lan-webdav/dav_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <cstdio>
#include <fstream>
#include <thread>

#include "accept-loop/descriptor_budget.hpp"
#include "app-support/cancellation.hpp"
#include "app-support/runtime.hpp"
#include "dav_folder_backend.hpp"
#include "lan-webdav/collection_page.hpp"
#include "platform/lan_address.hpp"
#include "test-support/flood.hpp"
#include "test-support/idle_peers.hpp"
#include "test-support/own_network.hpp"
#include "test-support/repeating_clients.hpp"
#include "test-support/steady_reader.hpp"
#include "test-support/tcp_table.hpp"
#include "test-support/env.hpp"
#include "test-support/log_capture.hpp"

namespace kz::lan_webdav {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using test::FolderBackend;
using test::pattern;
using test::write_file;

constexpr auto kPatience = 60s;                 // generous: CI machines are slow and loaded
// A newcomer at a server full of trickling readers is answered within this: generous for a loaded
// machine, and far below the minutes a trickling answer lasts.
constexpr auto kAnsweredWithin = 20s;
const std::expected<bool, std::string> kStopped = true;
const std::expected<bool, std::string> kNothingToStop = false;

int connect_to(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // A server that never answers fails the test instead of hanging it.
  timeval tv{static_cast<time_t>(kPatience.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::string read_to_end(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// One raw exchange: the request bytes as given, the whole answer until the server closes.
std::string http_exchange(uint16_t port, std::string_view request) {
  const int fd = connect_to(port);
  if (fd < 0) return "connect failed";
  send_all(fd, request);
  std::string out = read_to_end(fd);
  ::close(fd);
  return out;
}

// The same from a given loopback address.
std::string http_exchange(const char* source, uint16_t port, std::string_view request) {
  const int fd = kz::testing::connect_from(source, port);
  if (fd < 0) return "connect failed";
  send_all(fd, request);
  std::string out = read_to_end(fd);
  ::close(fd);
  return out;
}

// What a steady reader takes from a plain connection: as much of the answer as arrived, none at
// its end.
kz::testing::SteadyReader::Read reading_from(int fd) {
  return [fd](char* out, size_t size) {
    const ssize_t n = ::recv(fd, out, size, 0);
    return n > 0 ? static_cast<size_t>(n) : size_t{0};
  };
}

// A client that streams `path` from `source` at a player's pace (kz::testing::SteadyReader) on a
// connection of its own, closed with the object.
class SteadyClient {
 public:
  // `offset`: from there on, with a range (a reader that resumes where it stopped);
  // `receive_buffer`: the socket's (0: the system's).
  SteadyClient(const char* source, uint16_t port, const std::string& path, const std::string& content,
               kz::testing::SteadyReader::Pace pace = {}, size_t offset = 0, int receive_buffer = 0)
      : fd_(kz::testing::connect_from(source, port, std::chrono::seconds(60), receive_buffer)) {
    EXPECT_GE(fd_, 0) << source;
    const std::string range = offset > 0 ? "Range: bytes=" + std::to_string(offset) + "-\r\n" : "";
    send_all(fd_, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + range + "\r\n");
    reader_.emplace(reading_from(fd_), content, pace, offset);
  }
  ~SteadyClient() {
    reader_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  SteadyClient(const SteadyClient&) = delete;
  SteadyClient& operator=(const SteadyClient&) = delete;
  kz::testing::SteadyReader& reader() { return *reader_; }

 private:
  int fd_;
  std::optional<kz::testing::SteadyReader> reader_;
};

struct CurlAnswer {
  int exit = -1;
  std::string head;  // status line and headers as received
  std::string body;
};

std::string slurp_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class DavServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(tmp / "tree/Movies/2024/Trip.mp4", pattern(1000));
    write_file(tmp / "tree/Movies/2024/Trip.en.srt", "1\n00:00:00,000 --> 00:00:01,000\nHello\n\n");
    write_file(tmp / "tree/Photos/beach.jpg", "JPEGDATA");
    write_file(tmp / "tree/Photos/anim.gif", "GIF89a");
    write_file(tmp / "tree/big.bin", pattern(4096));
    fs::create_directories(tmp / "tree/Empty");
    write_file(tmp / "thumbs/beach.thumb", "THUMB");
    backend = std::make_shared<FolderBackend>(tmp / "tree", tmp / "thumbs");
  }

  void TearDown() override {
    if (server) (void)stop_webdav_server(*server);
  }

  WebdavOptions loopback_options() {
    WebdavOptions o;
    o.bind_address = "127.0.0.1";
    o.preferred_port = 0;
    return o;
  }

  uint16_t start(WebdavOptions options) {
    server = std::make_shared<WebdavServer>("KelmoZib", backend, runtime,
                                            std::make_shared<platform::FixedLanAddressProbe>("127.0.0.1"),
                                            std::move(options));
    auto status = start_webdav_server(*server);
    EXPECT_TRUE(status.has_value()) << status.error();
    return status ? status->port.value_or(0) : 0;
  }
  uint16_t start() { return start(loopback_options()); }

  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port) + std::string(path); }

  CurlAnswer curl(const std::string& args, std::string_view path) {
    const fs::path head = tmp / "curl-head";
    const fs::path body = tmp / "curl-body";
    fs::remove(head);
    fs::remove(body);
    const std::string line = "curl -s -S --max-time 60 -o '" + body.string() + "' -D '" + head.string() + "' " + args +
                             " '" + url(path) + "' 2>/dev/null";
    const int raw = std::system(line.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp_file(head), slurp_file(body)};
  }

  // The response of a request line (and extra header lines) sent as is.
  std::string raw(std::string_view method, std::string_view target, std::string_view headers = "") {
    return http_exchange(port, std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                              std::string(headers) + "\r\n");
  }

  bool wait_until(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  testing::TempDir tmp;
  std::shared_ptr<app_support::Runtime> runtime = std::make_shared<app_support::Runtime>();
  std::shared_ptr<FolderBackend> backend;
  std::shared_ptr<WebdavServer> server;
  uint16_t port = 0;
};

std::string body_of(const std::string& response) {
  const auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

std::string head_of(const std::string& response) { return response.substr(0, response.find("\r\n\r\n") + 4); }

// ---- the protocol ----

TEST_F(DavServerTest, OptionsAnswersTheDavHeaders) {
  port = start();
  EXPECT_EQ(raw("OPTIONS", "/anything/at/all"),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nDAV: 1\r\nAllow: OPTIONS, GET, HEAD, PROPFIND\r\n"
            "MS-Author-Via: DAV\r\nContent-Length: 0\r\n\r\n");
  const CurlAnswer a = curl("-X OPTIONS", "/");
  EXPECT_EQ(a.exit, 0);
  EXPECT_THAT(a.head, HasSubstr("DAV: 1\r\n"));
}

TEST_F(DavServerTest, PropfindOfAFileByteForByte) {
  port = start();
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">\n"
      "<D:response><D:href>/Movies/2024/Trip.en.srt</D:href><D:propstat><D:prop><D:displayname>Trip.en.srt"
      "</D:displayname><D:resourcetype/><D:getcontentlength>39</D:getcontentlength><D:getcontenttype>"
      "application/x-subrip</D:getcontenttype><D:getetag>&quot;27-18bcfe56800&quot;</D:getetag><D:getlastmodified>"
      "Tue, 14 Nov 2023 22:13:20 GMT</D:getlastmodified></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
      "</D:response>\n</D:multistatus>\n";
  EXPECT_EQ(raw("PROPFIND", "/Movies/2024/Trip.en.srt", "Depth: 1\r\n"),
            "HTTP/1.1 207 Multi-Status\r\nConnection: close\r\nContent-Type: application/xml; charset=utf-8\r\n"
            "Content-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST_F(DavServerTest, PropfindDepthsListTheRightEntriesAsWellFormedXml) {
  port = start();
  struct Case {
    const char* depth;  // nullptr: no header
    const char* path;
    std::vector<std::string> hrefs;
  };
  const std::vector<Case> cases = {
      {"0", "/Movies/", {"/Movies/"}},
      {" 0 ", "/", {"/"}},
      {"1", "/Movies/", {"/Movies/", "/Movies/2024/"}},
      {nullptr, "/Movies/2024", {"/Movies/2024/", "/Movies/2024/Trip.en.srt", "/Movies/2024/Trip.mp4"}},
      {"infinity", "/", {"/", "/Empty/", "/Movies/", "/Photos/", "/big.bin"}},
      {"1", "/Empty/", {"/Empty/"}},
  };
  for (const auto& c : cases) {
    const std::string depth = c.depth ? std::string("-H 'Depth: ") + c.depth + "' " : "";
    const CurlAnswer a = curl("-X PROPFIND " + depth, c.path);
    ASSERT_EQ(a.exit, 0);
    EXPECT_THAT(a.head, HasSubstr("HTTP/1.1 207 Multi-Status")) << c.path;
    std::vector<std::string> hrefs;
    for (size_t at = a.body.find("<D:href>"); at != std::string::npos; at = a.body.find("<D:href>", at + 1)) {
      hrefs.push_back(a.body.substr(at + 8, a.body.find("</D:href>", at) - at - 8));
    }
    EXPECT_EQ(hrefs, c.hrefs) << (c.depth ? c.depth : "(none)") << " " << c.path;
    // xmllint reads the body as well-formed XML in the DAV: namespace.
    const fs::path file = tmp / "propfind.xml";
    std::ofstream(file, std::ios::binary) << a.body;
    const std::string check = "xmllint --noout '" + file.string() + "' && test \"$(xmllint --xpath "
                              "\"count(//*[local-name()='response' and namespace-uri()='DAV:'])\" '" +
                              file.string() + "')\" = " + std::to_string(c.hrefs.size());
    EXPECT_EQ(std::system(check.c_str()), 0) << a.body;
  }
  EXPECT_THAT(raw("PROPFIND", "/Movies/", "Depth: 0\r\n"), HasSubstr("<D:displayname>Movies</D:displayname>"
                                                                     "<D:resourcetype><D:collection/></D:resourcetype>"));
  EXPECT_THAT(raw("PROPFIND", "/", "Depth: 0\r\n"), HasSubstr("<D:displayname>KelmoZib</D:displayname>"));
  EXPECT_THAT(raw("PROPFIND", "/nothing"), HasSubstr("HTTP/1.1 404 Not Found"));
}

TEST_F(DavServerTest, GetAndHeadServeFilesAndRanges) {
  port = start();
  const std::string file = pattern(1000);
  const std::string common = "Content-Type: video/mp4\r\nETag: \"3e8-18bcfe56800\"\r\n"
                             "Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\n\r\n";
  struct Case {
    const char* method;
    const char* range;  // nullptr: none
    std::string head;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", nullptr, "HTTP/1.1 200 OK\r\nConnection: close\r\nAccept-Ranges: bytes\r\nContent-Length: 1000\r\n" + common,
       file},
      {"HEAD", nullptr, "HTTP/1.1 200 OK\r\nConnection: close\r\nAccept-Ranges: bytes\r\nContent-Length: 1000\r\n" + common,
       ""},
      {"HEAD", "bytes=0-1", "HTTP/1.1 200 OK\r\nConnection: close\r\nAccept-Ranges: bytes\r\nContent-Length: 1000\r\n" + common,
       ""},
      {"GET", "bytes=-500",
       "HTTP/1.1 206 Partial Content\r\nConnection: close\r\nAccept-Ranges: bytes\r\nContent-Range: bytes 500-999/1000\r\n"
       "Content-Length: 500\r\n" + common,
       file.substr(500)},
      {"GET", "bytes=0-",
       "HTTP/1.1 206 Partial Content\r\nConnection: close\r\nAccept-Ranges: bytes\r\nContent-Range: bytes 0-999/1000\r\n"
       "Content-Length: 1000\r\n" + common,
       file},
      {"GET", "bytes=10-19",
       "HTTP/1.1 206 Partial Content\r\nConnection: close\r\nAccept-Ranges: bytes\r\nContent-Range: bytes 10-19/1000\r\n"
       "Content-Length: 10\r\n" + common,
       file.substr(10, 10)},
      {"GET", "bytes=0-1,4-5", "HTTP/1.1 416 Range Not Satisfiable\r\nConnection: close\r\nContent-Range: bytes */1000\r\n\r\n",
       ""},
      {"GET", "bytes=1000-", "HTTP/1.1 416 Range Not Satisfiable\r\nConnection: close\r\nContent-Range: bytes */1000\r\n\r\n",
       ""},
  };
  for (const auto& c : cases) {
    const std::string response =
        raw(c.method, "/Movies/2024/Trip.mp4", c.range ? std::string("Range: ") + c.range + "\r\n" : "");
    EXPECT_EQ(head_of(response), c.head) << c.method << " " << (c.range ? c.range : "");
    EXPECT_TRUE(body_of(response) == c.body) << c.method << " " << (c.range ? c.range : "");
  }
  // curl reads the same ranges.
  const CurlAnswer tail = curl("-r -500", "/Movies/2024/Trip.mp4");
  EXPECT_THAT(tail.head, HasSubstr("206 Partial Content"));
  EXPECT_TRUE(tail.body == file.substr(500));
  const CurlAnswer refused = curl("-r 0-1,4-5", "/Movies/2024/Trip.mp4");
  EXPECT_THAT(refused.head, HasSubstr("416 Range Not Satisfiable\r\nConnection: close\r\nContent-Range: bytes */1000\r\n"));
  // A 4096-byte file modified at 1700000000000 ms.
  const CurlAnswer big = curl("-I", "/big.bin");
  EXPECT_THAT(big.head, HasSubstr("ETag: \"1000-18bcfe56800\"\r\n"));
}

TEST_F(DavServerTest, CollectionsRedirectWithoutTheirSlashAndShowAPage) {
  port = start();
  EXPECT_EQ(raw("GET", "/Movies"),
            "HTTP/1.1 301 Moved Permanently\r\nConnection: close\r\nLocation: /Movies/\r\nContent-Length: 0\r\n\r\n");
  EXPECT_THAT(raw("GET", "/Movies/2024?sort=name"), HasSubstr("\r\nLocation: /Movies/2024/\r\n"));
  const CurlAnswer page = curl("", "/Movies/2024/");
  EXPECT_THAT(page.head, HasSubstr("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\n"));
  EXPECT_THAT(page.body, HasSubstr("<h1>2024</h1><p class=\"count\">2 files</p>"));
  EXPECT_THAT(page.body, HasSubstr("src=\"Trip.mp4?thumb=0\""));
  const std::string head = raw("HEAD", "/Movies/2024/");
  EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                      std::to_string(page.body.size()) + "\r\n\r\n");
  EXPECT_THAT(raw("GET", "/"), HasSubstr("<title>KelmoZib</title>"));
  EXPECT_THAT(raw("GET", "http://127.0.0.1/Empty/"), HasSubstr("This folder is empty."));
  EXPECT_THAT(raw("GET", "/Photos/missing.jpg"), HasSubstr("HTTP/1.1 404 Not Found"));
}

TEST_F(DavServerTest, WritesAreRefusedAndUnknownMethodsNotImplemented) {
  port = start();
  for (const char* method : {"PUT", "DELETE", "MKCOL", "COPY", "MOVE", "PROPPATCH", "LOCK", "UNLOCK", "POST"}) {
    const CurlAnswer a = curl(std::string("-X ") + method, "/Movies/2024/Trip.mp4");
    EXPECT_THAT(a.head, HasSubstr("HTTP/1.1 405 Method Not Allowed\r\nConnection: close\r\n"
                                  "Allow: OPTIONS, GET, HEAD, PROPFIND\r\nContent-Length: 0\r\n"))
        << method;
  }
  EXPECT_EQ(raw("SEARCH", "/"), "HTTP/1.1 501 Not Implemented\r\nConnection: close\r\nContent-Type: text/plain; "
                                "charset=utf-8\r\nContent-Length: 15\r\n\r\nNot Implemented");
  // Methods are case-sensitive.
  EXPECT_THAT(raw("get", "/"), HasSubstr("HTTP/1.1 501 Not Implemented"));
  EXPECT_TRUE(fs::exists(tmp / "tree/Movies/2024/Trip.mp4"));
}

TEST_F(DavServerTest, HostAndPathRules) {
  port = start();
  struct Case {
    const char* host;
    const char* status;
  };
  for (const Case& c : {Case{"example.com", "421 Misdirected Request"}, Case{"192.168.1.20:41520", "200 OK"},
                        Case{"[::1]:41520", "200 OK"}, Case{"studio.local.", "200 OK"}, Case{"localhost", "200 OK"}}) {
    const std::string r = http_exchange(port, std::string("GET / HTTP/1.1\r\nHost: ") + c.host + "\r\n\r\n");
    EXPECT_THAT(r, HasSubstr(std::string("HTTP/1.1 ") + c.status)) << c.host;
  }
  EXPECT_THAT(http_exchange(port, "GET / HTTP/1.1\r\n\r\n"), HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_THAT(http_exchange(port, "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n"), HasSubstr("\r\n\r\nMisdirected Request"));
  for (const char* bad : {"/a/%zz", "/a/../b", "/Movies/%2e%2e/big.bin", "/%FF"}) {
    EXPECT_EQ(raw("GET", bad), "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Type: text/plain; "
                               "charset=utf-8\r\nContent-Length: 11\r\n\r\nBad Request")
        << bad;
  }
  // "%2F" stays inside its segment: no such file, not the file big.bin under "a".
  write_file(tmp / "tree/a/b", "nested");
  EXPECT_THAT(raw("GET", "/a%2Fb"), HasSubstr("HTTP/1.1 404 Not Found"));
  EXPECT_THAT(raw("GET", "/a/b"), HasSubstr("\r\n\r\nnested"));
  // An unreadable request gets the plain 400.
  EXPECT_EQ(http_exchange(port, "GET\r\n\r\n"), "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Type: text/plain; "
                                           "charset=utf-8\r\nContent-Length: 11\r\n\r\nBad Request");
}

TEST_F(DavServerTest, ThumbnailsReadyRenderedOrMissing) {
  port = start();
  const std::string ready = raw("GET", "/Photos/beach.jpg?thumb=1a2b");
  EXPECT_THAT(ready, HasSubstr("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(ready, HasSubstr("Content-Type: image/jpeg\r\nCache-Control: private, max-age=86400\r\n\r\nTHUMB"));
  EXPECT_EQ(backend->renders.load(), 0);
  EXPECT_THAT(raw("GET", "/Movies/2024/Trip.mp4?x=1&thumb"), HasSubstr("\r\n\r\nRENDERED"));
  EXPECT_EQ(backend->renders.load(), 1);
  EXPECT_THAT(raw("GET", "/Photos/anim.gif?thumb=0"), HasSubstr("HTTP/1.1 404 Not Found"));
  EXPECT_THAT(raw("GET", "/Photos/?thumb=0"), HasSubstr("HTTP/1.1 404 Not Found"));
  // "thumbnail" is not the thumb parameter: the file itself.
  EXPECT_THAT(raw("GET", "/Photos/beach.jpg?thumbnail=1"), HasSubstr("\r\n\r\nJPEGDATA"));
}

TEST_F(DavServerTest, ApplicationRoutesAndBackendErrors) {
  port = start();
  EXPECT_EQ(raw("GET", "/_app/x?a=1"),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: 15\r\n"
            "Cache-Control: private, max-age=31536000, immutable\r\nX-Content-Type-Options: nosniff\r\n\r\n"
            "{\"query\":\"a=1\"}");
  EXPECT_EQ(raw("HEAD", "/_app/missing"),
            "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
            "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n\r\n");
  // Only GET and HEAD ask for application routes.
  EXPECT_THAT(raw("PROPFIND", "/_app/x"), HasSubstr("HTTP/1.1 404 Not Found"));
  kz::testing::LogCapture logs;
  EXPECT_EQ(raw("GET", "/boom"), "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Type: text/plain; "
                                 "charset=utf-8\r\nContent-Length: 21\r\n\r\nInternal Server Error");
  EXPECT_THAT(raw("PROPFIND", "/boom/x"), HasSubstr("HTTP/1.1 500 Internal Server Error"));
  EXPECT_EQ(logs.find(obs::Level::Warn, "[lan_webdav] backend error: disk on fire").size(), 2u);
}

// ---- the server ----

TEST_F(DavServerTest, StopEndsADownloadAtItsNextWriteAndAnswersOnce) {
  const std::string big(size_t{64} << 20, 'x');
  write_file(tmp / "tree/huge.bin", big);
  for (bool zero_copy : {true, false}) {
    SCOPED_TRACE(zero_copy ? "sendfile" : "copy");
    auto options = loopback_options();
    options.zero_copy = zero_copy;
    port = start(options);
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    send_all(fd, "GET /huge.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string got;
    char buffer[65536];
    while (got.size() < 1 << 20) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      ASSERT_GT(n, 0);
      got.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(stop_webdav_server(*server), kStopped);
    EXPECT_EQ(stop_webdav_server(*server), kNothingToStop);
    got += read_to_end(fd);  // ends: the server stopped writing and closed
    ::close(fd);
    EXPECT_LT(got.size(), big.size());
    EXPECT_FALSE(webdav_status(*server).running);
    EXPECT_LT(connect_to(port), 0);  // the listener is closed
  }
}

TEST_F(DavServerTest, TakenPreferredPortFallsBackToAnEphemeralOne) {
  // Another listener holds the port the server prefers.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const uint16_t taken = ntohs(addr.sin_port);

  kz::testing::LogCapture logs;
  auto options = loopback_options();
  options.preferred_port = taken;
  port = start(options);
  EXPECT_NE(port, taken);
  EXPECT_NE(port, 0);
  const auto status = webdav_status(*server);
  EXPECT_EQ(status, (WebdavStatus{true, port, "127.0.0.1", "http://127.0.0.1:" + std::to_string(port) + "/"}));
  EXPECT_EQ(logs.find(obs::Level::Info, "[lan_webdav] port " + std::to_string(taken) +
                                            " unavailable (Address already in use); falling back to an ephemeral port")
                .size(),
            1u);
  EXPECT_EQ(logs.find(obs::Level::Info, "[lan_webdav] WebDAV server listening on 127.0.0.1:" + std::to_string(port)).size(),
            1u);
  // A second start answers the running server unchanged.
  const auto restarted = start_webdav_server(*server);
  ASSERT_TRUE(restarted.has_value());
  EXPECT_EQ(*restarted, status);
  EXPECT_THAT(raw("GET", "/big.bin"), HasSubstr("HTTP/1.1 200 OK"));
  ::close(holder);
}

TEST_F(DavServerTest, StopThenStartRebindsThePreferredPortAtOnce) {
  // A port free a moment ago stands for the preferred one (a fixed port could be held by a test
  // running beside this one).
  auto options = loopback_options();
  port = start(options);
  const uint16_t first = port;
  ASSERT_EQ(stop_webdav_server(*server), kStopped);
  options.preferred_port = first;
  port = start(options);
  ASSERT_EQ(port, first);
  // Served requests leave the server's side of each connection in TIME_WAIT.
  for (int i = 0; i < 3; ++i) EXPECT_THAT(raw("GET", "/big.bin"), HasSubstr("HTTP/1.1 200 OK"));
  ASSERT_EQ(stop_webdav_server(*server), kStopped);
  kz::testing::LogCapture logs;
  auto again = start_webdav_server(*server);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->port, first);
  EXPECT_TRUE(logs.find(obs::Level::Info, "falling back").empty());
  EXPECT_THAT(raw("GET", "/big.bin"), HasSubstr("HTTP/1.1 200 OK"));
}

TEST_F(DavServerTest, ASlowClientIsCutAtTheReadTimeout) {
  auto options = loopback_options();
  options.read_timeout = 1s;
  port = start(options);
  const int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  std::atomic<bool> done{false};
  // A byte every 100 ms: each read succeeds, the request never completes in time.
  std::thread trickle([&] {
    const std::string request = "GET /" + std::string(2000, 'a') + " HTTP/1.1\r\n\r\n";
    for (char c : request) {
      if (done.load() || ::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  const std::string answer = read_to_end(fd);
  done = true;
  trickle.join();
  ::close(fd);
  EXPECT_EQ(answer, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Type: text/plain; "
                    "charset=utf-8\r\nContent-Length: 11\r\n\r\nBad Request");
}

// A backend whose application route "hold" blocks until the test lets one call go, so that a
// connection holds its slot with its request arrived.
class HoldingBackend final : public DavBackend {
 public:
  explicit HoldingBackend(std::shared_ptr<DavBackend> inner) : inner_(std::move(inner)) {}

  DavResult<std::optional<AppRouteResponse>> app_route(const DavSegments& segments,
                                                       std::optional<std::string_view> query) override {
    if (!segments.empty() && segments[0] == "hold") {
      std::unique_lock lock(mutex_);
      ++held_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_ > 0; });
      --released_;
      --held_;
      return AppRouteResponse{"text/plain", "held", CachePolicy::NoStore, false};
    }
    return inner_->app_route(segments, query);
  }
  DavResult<std::optional<DavEntry>> resolve_path(const DavSegments& segments) override {
    return inner_->resolve_path(segments);
  }
  DavResult<std::optional<std::vector<DavEntry>>> list_collection(const DavSegments& segments) override {
    return inner_->list_collection(segments);
  }
  DavResult<std::optional<DavThumbRef>> open_thumbnail(const DavSegments& segments) override {
    return inner_->open_thumbnail(segments);
  }
  DavResult<std::optional<fs_support::File>> open_file(const DavFile& file) override { return inner_->open_file(file); }
  DavResult<std::optional<fs_support::File>> open_thumbnail_file(const DavThumbRef& thumbnail) override {
    return inner_->open_thumbnail_file(thumbnail);
  }

  size_t held() {
    std::lock_guard lock(mutex_);
    return held_;
  }
  void release(size_t n) {
    {
      std::lock_guard lock(mutex_);
      released_ += n;
    }
    changed_.notify_all();
  }

 private:
  std::shared_ptr<DavBackend> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t held_ = 0;
  size_t released_ = 0;
};

// At the cap a new connection is not taken while every slot serves a request: it waits in the
// listen queue and its request is answered once a connection ends, never dropped.
TEST_F(DavServerTest, ConnectionsBeyondTheCapWaitForAFreeSlot) {
  auto holding = std::make_shared<HoldingBackend>(backend);
  auto options = loopback_options();
  options.max_per_peer = 0;  // no share per address here: one address uses the whole cap
  server = std::make_shared<WebdavServer>("KelmoZib", holding, runtime,
                                          std::make_shared<platform::FixedLanAddressProbe>("127.0.0.1"), options);
  auto status = start_webdav_server(*server);
  ASSERT_TRUE(status.has_value()) << status.error();
  port = *status->port;
  ASSERT_EQ(server->options().max_connections, 64u);
  std::vector<int> busy;
  for (int i = 0; i < 64; ++i) {
    busy.push_back(connect_to(port));
    ASSERT_GE(busy.back(), 0);
    send_all(busy.back(), "GET /hold HTTP/1.1\r\n\r\n");
  }
  ASSERT_TRUE(wait_until([&] { return holding->held() == 64; })) << holding->held();
  const int extra = connect_to(port);
  ASSERT_GE(extra, 0);
  send_all(extra, "GET /big.bin HTTP/1.1\r\n\r\n");
  pollfd waiting{extra, POLLIN, 0};
  EXPECT_EQ(::poll(&waiting, 1, 300), 0) << "answered (or closed) beyond the cap";
  EXPECT_EQ(server->open_connections(), 64u);
  // One of the 64 finishes its request; the waiting one is then taken and answered.
  holding->release(1);
  EXPECT_THAT(read_to_end(extra), HasSubstr("HTTP/1.1 200 OK"));
  ::close(extra);
  holding->release(63);
  for (int fd : busy) {
    EXPECT_THAT(read_to_end(fd), HasSubstr("held"));
    ::close(fd);
  }
}

// Half-sent requests never lock the server: with 64 of them open, another peer is answered at
// once (the head time-out is far off here, so only the limits can make room). One address holds
// at most its share of the cap; idle connections spread over several addresses are pushed out,
// the oldest of the busiest address first, while a connection with its request is never touched.
TEST_F(DavServerTest, IdleHalfSentRequestsDoNotLockOutAnotherPeer) {
  for (const auto& c : kz::testing::idle_spreads()) {
    SCOPED_TRACE(c.name);
    auto holding = std::make_shared<HoldingBackend>(backend);
    auto options = loopback_options();
    options.head_timeout = 10min;
    options.read_timeout = 10min;
    server = std::make_shared<WebdavServer>("KelmoZib", holding, runtime,
                                            std::make_shared<platform::FixedLanAddressProbe>("127.0.0.1"), options);
    auto status = start_webdav_server(*server);
    ASSERT_TRUE(status.has_value()) << status.error();
    port = *status->port;

    // A request of another peer under way before the idle ones come: it keeps its slot.
    const int busy = kz::testing::connect_from("127.0.0.6", port);
    ASSERT_GE(busy, 0);
    send_all(busy, "GET /hold HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(wait_until([&] { return holding->held() == 1; }));

    kz::testing::IdlePeers idle;
    ASSERT_EQ(idle.open_spread(c.sources, port, 64, "GET /big.bin HTTP/1.1\r\nHost: x\r\n"), 64u);
    EXPECT_LE(server->open_connections(), 64u);

    const std::string answer = http_exchange("127.0.0.2", port, "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_THAT(answer, HasSubstr("HTTP/1.1 200 OK"));
    EXPECT_EQ(body_of(answer), pattern(4096));

    holding->release(1);
    EXPECT_THAT(read_to_end(busy), HasSubstr("held"));
    ::close(busy);
    (void)stop_webdav_server(*server);
  }
}

// A peer that opens a connection and sends part of a head is cut at the head time-out, well
// before the read time-out of the whole request.
TEST_F(DavServerTest, AStalledHeadIsCutAtTheHeadTimeout) {
  auto options = loopback_options();
  options.head_timeout = 500ms;
  options.read_timeout = 10min;
  port = start(options);
  const int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  send_all(fd, "GET /big.bin HTTP/1.1\r\n");
  EXPECT_EQ(read_to_end(fd), "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Type: text/plain; "
                             "charset=utf-8\r\nContent-Length: 11\r\n\r\nBad Request");
  ::close(fd);
  EXPECT_TRUE(wait_until([&] { return server->open_connections() == 0; }));
}

// Peers that ask for a large file and never read the answer (four addresses, sixteen each, a
// 4 KiB receive buffer) hold every slot with answers waiting on them. Another peer is answered
// long before those answers reach the write stall: an answer whose peer has taken nothing for a
// while gives its slot to the newcomer, one only, and the rest stay served.
TEST_F(DavServerTest, StalledReadersDoNotHoldTheServer) {
  write_file(tmp / "tree/large.bin", pattern(size_t{8} << 20));
  kz::testing::in_own_network([&] {
    auto options = loopback_options();
    options.write_stall = 10min;  // far off: only yielding can make room here
    port = start(options);
    const std::vector<const char*> sources = {"127.0.0.1", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    kz::testing::IdlePeers stalled;
    ASSERT_EQ(stalled.open_spread(sources, port, 64, "GET /large.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 4096), 64u);
    // Every answer has begun; none is read any further.
    for (int fd : stalled.fds()) {
      char first[16];
      ASSERT_EQ(::recv(fd, first, sizeof first, MSG_WAITALL), static_cast<ssize_t>(sizeof first));
      ASSERT_EQ(std::string_view(first, sizeof first), "HTTP/1.1 200 OK\r");
    }
    EXPECT_EQ(server->open_connections(), 64u);

    const auto asked = std::chrono::steady_clock::now();
    const std::string answer = http_exchange("127.0.0.2", port, "OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(answer, HasSubstr("DAV: 1\r\n"));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, options.write_stall);
    EXPECT_GE(server->open_connections(), 63u);  // the other stalled answers are still held
  });
}

// An answer whose peer takes nothing for the write stall ends its connection, whether the file
// goes out through sendfile(2) or by copying.
TEST_F(DavServerTest, AStalledAnswerIsCutAtTheWriteStall) {
  write_file(tmp / "tree/large.bin", pattern(size_t{8} << 20));
  for (bool zero_copy : {true, false}) {
    SCOPED_TRACE(zero_copy ? "sendfile" : "copy");
    kz::testing::in_own_network([&] {
      auto options = loopback_options();
      options.zero_copy = zero_copy;
      options.write_stall = 500ms;
      port = start(options);
      const int fd = kz::testing::connect_from("127.0.0.3", port, kPatience, 4096);
      ASSERT_GE(fd, 0);
      const auto asked = std::chrono::steady_clock::now();
      send_all(fd, "GET /large.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      char first[16];
      ASSERT_EQ(::recv(fd, first, sizeof first, MSG_WAITALL), static_cast<ssize_t>(sizeof first));
      EXPECT_EQ(std::string_view(first, sizeof first), "HTTP/1.1 200 OK\r");
      // Reads nothing more: the server lets the connection go.
      EXPECT_TRUE(wait_until([&] { return server->open_connections() == 0; }));
      EXPECT_GE(std::chrono::steady_clock::now() - asked, options.write_stall);
      const std::string rest = read_to_end(fd);  // what was queued, then the end
      ::close(fd);
      EXPECT_LT(sizeof first + rest.size(), size_t{8} << 20);
      (void)stop_webdav_server(*server);
    });
  }
}

// A reader that takes the answer slowly but steadily gets all of it, even though the transfer
// lasts several write stalls and the server's send buffer frees room seldom. The stall is long
// beside the reader's steps, so a reader a busy machine leaves unscheduled for a while is not
// taken for one that stopped.
TEST_F(DavServerTest, ASlowButSteadyReaderGetsTheWholeFile) {
  const std::string content = pattern(size_t{4} << 20);
  write_file(tmp / "tree/large.bin", content);
  for (bool zero_copy : {true, false}) {
    SCOPED_TRACE(zero_copy ? "sendfile" : "copy");
    kz::testing::in_own_network([&] {
      auto options = loopback_options();
      options.zero_copy = zero_copy;
      options.write_stall = 3s;
      port = start(options);
      const int fd = kz::testing::connect_from("127.0.0.3", port, kPatience, 4096);
      ASSERT_GE(fd, 0);
      const auto asked = std::chrono::steady_clock::now();
      send_all(fd, "GET /large.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      // At most 4 KiB every 10 ms: under 410 KB/s, so the transfer lasts over ten seconds.
      std::string got;
      char buffer[4096];
      for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
        std::this_thread::sleep_for(10ms);
      }
      ::close(fd);
      EXPECT_GT(std::chrono::steady_clock::now() - asked, 3 * options.write_stall);
      ASSERT_THAT(got, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
      EXPECT_TRUE(body_of(got) == content) << "got " << body_of(got).size() << " of " << content.size() << " bytes";
      (void)stop_webdav_server(*server);
    });
  }
}

// Reads a little of each of its connections every 0.3 s on a thread of its own: 4 KiB at most,
// some 13 KB/s each, far below any player's pace. Counts the connections the server ended.
class Trickle {
 public:
  explicit Trickle(std::vector<int> fds) : fds_(std::move(fds)), ended_(fds_.size(), false) {
    thread_ = std::thread([this] { run(); });
  }
  ~Trickle() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  size_t ended() {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count(ended_.begin(), ended_.end(), true));
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      for (size_t i = 0; i < fds_.size(); ++i) {
        if (ended_[i]) continue;
        char buffer[4096];
        const ssize_t n = ::recv(fds_[i], buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ended_[i] = true;
      }
      wake_.wait_for(lock, 300ms, [&] { return stop_; });  // the trickle's pace
    }
  }

  std::vector<int> fds_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<bool> ended_;  // guarded by mutex_
  bool stop_ = false;        // guarded by mutex_
  std::thread thread_;
};

// Readers that take a little and often (four addresses, sixteen connections each but one, a
// 4 KiB receive buffer, 4 KiB every 0.3 s) fill the server beside one reader at 1 MB/s. A
// newcomer from another address is answered while the trickle goes on, each time at the cost of
// one trickling answer; the steady reader, of an address as busy as any, keeps its slot
// throughout and gets every byte as sent.
TEST_F(DavServerTest, TricklingReadersGiveTheirSlotsToANewcomer) {
  write_file(tmp / "tree/large.bin", pattern(size_t{8} << 20));
  // Far more than the steady reader takes while the test runs: its answer never ends by itself.
  const std::string steady_content = pattern(size_t{96} << 20);
  write_file(tmp / "tree/steady.bin", steady_content);
  kz::testing::in_own_network([&] {
    port = start(loopback_options());
    SteadyClient steady("127.0.0.1", port, "/steady.bin", steady_content);

    kz::testing::IdlePeers trickling;
    const std::string request = "GET /large.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(trickling.open("127.0.0.1", port, 15, request, 4096), 15u);
    for (const char* source : {"127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
      ASSERT_EQ(trickling.open(source, port, 16, request, 4096), 16u);
    }
    Trickle trickle(trickling.fds());
    ASSERT_TRUE(wait_until([&] { return server->open_connections() == 64 && server->slow_answers() >= 63; }))
        << server->open_connections() << " open, " << server->slow_answers() << " slow";

    constexpr size_t kNewcomers = 3;
    for (size_t i = 0; i < kNewcomers; ++i) {
      SCOPED_TRACE(i);
      const auto asked = std::chrono::steady_clock::now();
      const std::string answer =
          http_exchange("127.0.0.2", port, "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      ASSERT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
      EXPECT_EQ(body_of(answer), pattern(4096));
      // Answered while the trickle went on: long before a trickling answer ends, with at most one
      // of them given way for each newcomer so far.
      EXPECT_LT(std::chrono::steady_clock::now() - asked, kAnsweredWithin);
      EXPECT_LE(trickle.ended(), i + 1);
    }
    EXPECT_LE(trickle.ended(), kNewcomers);  // one trickling answer gave way per newcomer

    kz::testing::expect_read_until_stopped(steady.reader());
  });
}

// An OPTIONS request from `source`: true when answered with 200 within `kAnsweredWithin`.
::testing::AssertionResult answered_in_time(const char* source, uint16_t port) {
  const auto asked = std::chrono::steady_clock::now();
  const std::string answer = http_exchange(source, port, "OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  if (!answer.starts_with("HTTP/1.1 200 OK\r\n")) return ::testing::AssertionFailure() << "answer: " << answer;
  if (waited >= kAnsweredWithin) return ::testing::AssertionFailure() << "answered after " << waited.count() << " ms";
  return ::testing::AssertionSuccess();
}

// Readers that trickle and open a new connection at once for every one they lose, more than the
// server holds (four addresses, twenty-four each): the connections pushed out to make room for
// them are reset and give back what they held, so the system keeps no bytes for a connection the
// server has ended, however slowly its reader goes on, nor more ended connections than the server
// holds at once. A newcomer from another address is answered all the while.
TEST_F(DavServerTest, PushedOutReadersLeaveNoQueuedBytesBehind) {
  write_file(tmp / "tree/large.bin", pattern(size_t{8} << 20));
  kz::testing::in_own_network([&] {
    port = start(loopback_options());
    const size_t cap = server->options().max_connections;
    kz::testing::Flood readers({.sources = {"127.0.0.1", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, .keep = 24},
                               kz::testing::sending(port, "GET /large.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    // While readers keep losing connections and opening new ones, the system's side of the port is
    // read again and again.
    kz::testing::SocketsOnPort largest;
    const size_t pushed_out_before = server->pushed_out_connections();
    EXPECT_TRUE(wait_until([&] {
      largest.keep_largest(kz::testing::ended_on_port(port));
      return server->pushed_out_connections() >= pushed_out_before + 48;
    })) << server->pushed_out_connections() << " pushed out";
    EXPECT_TRUE(answered_in_time("127.0.0.2", port));
    largest.keep_largest(kz::testing::ended_on_port(port));
    EXPECT_LE(largest.queued, 64u * 1024) << "in " << largest.sockets << " ended connections";
    EXPECT_LE(largest.sockets, cap);
    EXPECT_GT(readers.lost(), 0u);
  });
}

// Readers from 63 addresses hold one connection each, trickle and reopen every connection they
// lose, beside a client streaming at 1 MB/s from an address of its own. The client's further
// requests from that address are answered within seconds while the trickle goes on, each at the
// cost of a trickling answer: neither its stream nor its new connections are pushed out, and the
// stream goes on byte for byte.
TEST_F(DavServerTest, AStreamingClientsFurtherRequestsAreAnsweredBesideOneConnectionTricklers) {
  write_file(tmp / "tree/large.bin", pattern(size_t{8} << 20));
  const std::string steady_content = pattern(size_t{96} << 20);
  write_file(tmp / "tree/steady.bin", steady_content);
  kz::testing::in_own_network([&] {
    port = start(loopback_options());
    SteadyClient steady("127.0.0.2", port, "/steady.bin", steady_content);
    kz::testing::Flood readers({.sources = kz::testing::flood_addresses(63), .keep = 1},
                               kz::testing::sending(port, "GET /large.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(wait_until([&] { return server->open_connections() == 64 && server->slow_answers() >= 63; }))
        << server->open_connections() << " open, " << server->slow_answers() << " slow";

    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      // Each request finds the server full: the trickling readers have taken back every slot.
      ASSERT_TRUE(wait_until([&] { return server->open_connections() == 64; })) << server->open_connections();
      const auto asked = std::chrono::steady_clock::now();
      const std::string answer =
          http_exchange("127.0.0.2", port, "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
      EXPECT_TRUE(body_of(answer) == pattern(4096)) << body_of(answer).size() << " bytes";
      EXPECT_LT(std::chrono::steady_clock::now() - asked, kAnsweredWithin);
    }
    EXPECT_GT(server->pushed_out_connections(), 0u);  // trickling answers gave way

    kz::testing::expect_read_until_stopped(steady.reader());
  });
}

// Readers that ask for answers the system's send buffer takes whole and read them slowly (4 KiB
// every 0.3 s), from four addresses each opening several a second, with loopback's segments and
// with a LAN's: a finished answer counts against its address and the cap until the system has
// sent it, so the system holds the bytes of no answer the server has let go (however the table
// of its sockets changes while it is listed), the server never counts more than the cap, and a
// newcomer from another address is answered all the while. Once the readers stop reading, their
// answers are reset when the write stall passes: the system holds nothing for them, though their
// clients keep their connections open.
TEST_F(DavServerTest, FinishedAnswersCountUntilTheSystemHasSentThem) {
  struct Case {
    const char* name;
    int mtu;  // of the loopback device (0: its own)
    size_t answer;
    std::chrono::milliseconds open_every;  // by each address
  };
  for (const Case& c : {Case{"loopback segments, 256 KiB answers", 0, size_t{256} << 10, 250ms},
                        Case{"LAN segments, 64 KiB answers", 1500, size_t{64} << 10, 200ms}}) {
    SCOPED_TRACE(c.name);
    write_file(tmp / "tree/answer.bin", pattern(c.answer));
    ASSERT_TRUE(kz::testing::in_own_network(
        [&] {
          auto options = loopback_options();
          options.write_stall = 3s;
          port = start(options);
          const size_t cap = server->options().max_connections;
          kz::testing::SocketsOnPort left;
          size_t most_open = 0;
          const auto look = [&] {
            left.keep_largest(kz::testing::left_to_the_system(port));
            most_open = std::max(most_open, server->open_connections());
          };
          kz::testing::Flood readers({.sources = {"127.0.0.1", "127.0.0.3", "127.0.0.4", "127.0.0.5"},
                                      .keep = 0,
                                      .open_every = c.open_every,
                                      .max_opens = 160},
                                     kz::testing::sending(port, "GET /answer.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
          EXPECT_TRUE(wait_until([&] {
            look();
            return readers.tried() >= 160;
          })) << readers.tried() << " tried";
          EXPECT_TRUE(answered_in_time("127.0.0.2", port));
          look();
          EXPECT_EQ(left.sockets, 0u) << left.queued << " bytes left to the system";
          EXPECT_LE(most_open, cap);

          readers.pause();
          EXPECT_TRUE(wait_until([&] { return kz::testing::queued_on_port(port).sockets == 0; }))
              << kz::testing::queued_on_port(port).sockets << " sockets hold "
              << kz::testing::queued_on_port(port).queued << " bytes";
          EXPECT_TRUE(wait_until([&] { return server->open_connections() == 0; })) << server->open_connections();
          (void)stop_webdav_server(*server);
        },
        c.mtu));
  }
}

// Floods from many addresses beside a client streaming at 1 MB/s from an address of its own: 63
// addresses each opening one more trickling GET a second, 250 addresses each holding one whole
// request whose answer they never read, 59 addresses holding 16 half-sent requests each, 59
// holding 16 connections that send nothing (each reopening what the server ends). A newcomer from
// an address of its own is answered within seconds all the while, and so are the streaming
// client's further requests; its stream goes on byte for byte. Where the flood's requests wait
// for slots, a newcomer waits not behind them but at most the stall, after which an answer of
// the flood gives way to it, the streaming one being read the fastest (the streaming client's
// further requests, of an address already holding an answer, are left out there: they go after
// every address holding none).
TEST_F(DavServerTest, FloodsFromManyAddressesHoldNoNewcomerBack) {
  write_file(tmp / "tree/large.bin", pattern(size_t{8} << 20));
  const std::string steady_content = pattern(size_t{96} << 20);
  write_file(tmp / "tree/steady.bin", steady_content);
  struct Case {
    const char* name;
    size_t addresses;
    size_t keep;                           // by each address, reopened when lost
    std::chrono::milliseconds open_every;  // one more by each address (0: never)
    std::string sent;                      // by each connection
    size_t read_bytes = 4096;              // taken of each answer every 0.3 s
    // After which an answer gives way: longer than a busy machine may leave the streaming client's
    // reads unscheduled (its answer would count as stalled and give way to the flood's requests).
    std::chrono::milliseconds stall = 5s;
    bool further = true;                   // the streaming client asks again
  };
  const std::vector<Case> cases = {
      {"63 addresses opening one more trickling GET a second", 63, 1, 1s,
       "GET /large.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"250 addresses holding one whole request never read", 250, 1, 0ms,
       "GET /large.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 0, 5s, false},
      {"59 addresses holding 16 half-sent requests", 59, 16, 0ms, "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
      {"59 addresses holding 16 bare connections", 59, 16, 0ms, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kz::testing::in_own_network([&] {
      SCOPED_TRACE(c.name);  // on the thread of the test's own network
      auto options = loopback_options();
      options.stalled_yields_after = c.stall;
      port = start(options);
      SteadyClient steady("127.0.0.2", port, "/steady.bin", steady_content);
      const auto sources = kz::testing::flood_addresses(c.addresses);
      kz::testing::Flood flood(
          {.sources = sources, .keep = c.keep, .open_every = c.open_every, .max_opens = 3000, .read_bytes = c.read_bytes},
          kz::testing::sending(port, c.sent));
      // The flood has run for a while: every connection is open, or eight seconds' worth of them
      // tried.
      ASSERT_TRUE(wait_until([&] {
        return c.open_every.count() > 0 ? flood.tried() >= 8 * c.addresses : flood.opened() >= c.keep * c.addresses;
      })) << flood.tried() << " tried, " << flood.opened() << " opened";
      const auto fresh = kz::testing::flood_addresses(3, 20);
      for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto newcomer = answered_in_time(fresh[i].c_str(), port);
        EXPECT_TRUE(newcomer);
        const auto further = c.further ? answered_in_time("127.0.0.2", port) : ::testing::AssertionSuccess();
        EXPECT_TRUE(further);
        if (!newcomer || !further) break;  // the next ones would wait as long
      }
      kz::testing::expect_read_until_stopped(steady.reader());
      (void)stop_webdav_server(*server);
    });
  }
}

// A client (or several behind one home router) that holds its address's share of the server with
// answers read at a steady pace: every further request of that address is answered 503 with
// Retry-After, not reset, while another address is served and the streams go on byte for byte.
TEST_F(DavServerTest, FurtherRequestsOfAnAddressHoldingItsShareAreAnsweredBusy) {
  const std::string steady_content = pattern(size_t{96} << 20);
  write_file(tmp / "tree/steady.bin", steady_content);
  kz::testing::in_own_network([&] {
    // The readers' answers never give way here, however a busy machine delays their reads.
    auto options = loopback_options();
    options.stalled_yields_after = 10min;
    options.slow_below = 0;
    port = start(options);
    const size_t share = server->options().max_per_peer;
    std::vector<std::unique_ptr<SteadyClient>> steady;
    for (size_t i = 0; i < share; ++i) {
      steady.push_back(std::make_unique<SteadyClient>("127.0.0.2", port, "/steady.bin", steady_content));
    }
    // Every stream has begun (a connection whose request has not arrived yet would give way).
    ASSERT_TRUE(wait_until([&] {
      return std::all_of(steady.begin(), steady.end(), [](auto& c) { return c->reader().body_read() > 0; });
    }));
    ASSERT_EQ(server->open_connections(), share);
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      const std::string answer = http_exchange("127.0.0.2", port, "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      EXPECT_EQ(answer,
                "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
                "Content-Length: 19\r\nRetry-After: 1\r\n\r\nService Unavailable");
    }
    EXPECT_TRUE(answered_in_time("127.0.0.3", port));
    for (auto& client : steady) kz::testing::expect_read_until_stopped(client->reader());
  });
}

// Answers the system's send buffer takes whole, finished and still sent to readers that take
// nothing of them (four addresses, sixteen each): a stop, or the exit that stops the server, resets
// them, so the system holds nothing for the port once it has returned, instead of sending on at the
// readers' pace with nobody counting. The server started again starts from nothing.
TEST_F(DavServerTest, AStopOrTheExitResetsTheAnswersTheSystemStillSends) {
  write_file(tmp / "tree/answer.bin", pattern(size_t{256} << 10));
  for (const bool by_exit : {false, true}) {
    SCOPED_TRACE(by_exit ? "the exit" : "the stop command");
    kz::testing::in_own_network([&] {
      // A port free a moment ago, the server's own from now on: it starts again on it.
      auto options = loopback_options();
      port = start(options);
      ASSERT_EQ(stop_webdav_server(*server), kStopped);
      options.preferred_port = port;
      port = start(options);
      app_support::CancellationToken exit;
      server->stop_when_cancelled(exit);
      kz::testing::IdlePeers readers;
      ASSERT_EQ(readers.open_spread({"127.0.0.1", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, port, 64,
                                    "GET /answer.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 4096),
                64u);
      // Every answer finished: its connection shut for writing, its bytes queued for the reader.
      const auto finished = [&] { return kz::testing::finished_on_port(port); };
      ASSERT_TRUE(wait_until([&] { return finished() == 64; })) << finished() << " finished";
      if (by_exit) {
        exit.cancel();
      } else {
        ASSERT_EQ(stop_webdav_server(*server), kStopped);
      }
      EXPECT_TRUE(wait_until([&] { return kz::testing::kernel_tcp_sockets(port).empty(); }))
          << kz::testing::left_to_the_system(port).sockets << " sockets hold "
          << kz::testing::left_to_the_system(port).queued << " bytes left to the system";

      const auto again = start_webdav_server(*server);
      ASSERT_TRUE(again.has_value()) << again.error();
      ASSERT_EQ(again->port, port);
      EXPECT_EQ(server->open_connections(), 0u);
      EXPECT_TRUE(kz::testing::kernel_tcp_sockets(port).empty());
      EXPECT_TRUE(answered_in_time("127.0.0.2", port));
      (void)stop_webdav_server(*server);
    });
  }
}

// A reader from 127.0.0.3 (a 4 KiB receive buffer) that asked for /large.bin and has read the
// first MiB of the answer, then pauses (a paused player, a phone whose Wi-Fi dropped); closed with
// the object.
class PausedReader {
 public:
  explicit PausedReader(uint16_t port) : fd_(kz::testing::connect_from("127.0.0.3", port, kPatience, 4096)) {
    EXPECT_GE(fd_, 0);
    if (fd_ < 0) return;
    send_all(fd_, "GET /large.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    char buffer[65536];
    while (got_.size() < (size_t{1} << 20)) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        ADD_FAILURE() << "the answer ended after " << got_.size() << " bytes";
        return;
      }
      got_.append(buffer, static_cast<size_t>(n));
    }
  }
  ~PausedReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  PausedReader(const PausedReader&) = delete;
  PausedReader& operator=(const PausedReader&) = delete;

  // Goes on reading to the end and checks that the whole of `content` came, byte for byte.
  void expect_whole(const std::string& content) {
    if (fd_ >= 0) got_ += read_to_end(fd_);
    ASSERT_THAT(got_, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(body_of(got_) == content) << "got " << body_of(got_).size() << " of " << content.size();
  }

 private:
  int fd_;
  std::string got_;
};

// A reader that pauses for half a minute on an idle server (a paused player, a phone whose
// Wi-Fi dropped) goes on where it stopped and gets the whole file, byte for byte.
TEST_F(DavServerTest, AReaderPausedHalfAMinuteGetsTheWholeFile) {
  const std::string content = pattern(size_t{4} << 20);
  write_file(tmp / "tree/large.bin", content);
  kz::testing::in_own_network([&] {
    port = start(loopback_options());
    PausedReader reader(port);
    std::this_thread::sleep_for(30s);  // the pause itself
    reader.expect_whole(content);
  });
}

// A reader that pauses (a paused player) keeps its connection while ordinary clients keep every
// slot busy with answers that end at once: their requests take the slots that free by themselves
// instead of pushing out the paused answer, which goes on where it stopped, byte for byte.
TEST_F(DavServerTest, APausedReaderKeepsItsConnectionWhileOrdinaryClientsFillTheCap) {
  const std::string content = pattern(size_t{4} << 20);
  write_file(tmp / "tree/large.bin", content);
  struct Case {
    const char* name;
    std::vector<std::string> sources;  // each with clients of its own
    size_t clients_each;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"small files from four addresses", kz::testing::flood_addresses(4), 8,
       "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"listings from sixteen addresses", kz::testing::flood_addresses(16), 2,
       "PROPFIND /Movies/ HTTP/1.1\r\nHost: 127.0.0.1\r\nDepth: 1\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kz::testing::in_own_network([&] {
      auto options = loopback_options();
      options.max_connections = 8;  // the clients below surely fill it
      // Long beside the while a request waits for a slot that frees by itself on a loaded machine.
      options.stalled_yields_after = 5s;
      // A request in a slot has long to be read by its job: only answers could give way here.
      options.request_grace = 1min;
      port = start(options);
      PausedReader reader(port);
      // Clients ask and read their answers, each at most 2000 times.
      kz::testing::RepeatingClients clients(c.sources, c.clients_each, 2000, [&](const std::string& source) {
        return http_exchange(source.c_str(), port, c.request).starts_with("HTTP/1.1 2");
      });
      // The paused answer counts as stalled, and many requests have met the cap since.
      const bool stalled = wait_until([&] { return server->stalled_answers() >= 1; });
      const size_t before = clients.answered();
      const bool busy = wait_until([&] { return clients.answered() >= before + 500 || clients.done(); });
      clients.stop();
      reader.expect_whole(content);
      EXPECT_TRUE(stalled);
      EXPECT_TRUE(busy) << clients.answered() << " answered";
      EXPECT_EQ(clients.failed(), 0u);
      EXPECT_EQ(server->pushed_out_connections(), 0u);
      (void)stop_webdav_server(*server);
    });
  }
}

// The answer a request gets when the server is busy (its address holds its share, or it found no
// descriptor left): 503 with Retry-After.
constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 19\r\nRetry-After: 1\r\n\r\nService Unavailable";

// The descriptor budget a process whose limit is 256 gives its three servers.
std::shared_ptr<accept_loop::DescriptorBudget> budget_at_256() {
  return accept_loop::DescriptorBudget::of(256 / accept_loop::DescriptorBudget::kShareOfLimit, 3);
}

// An OPTIONS request from `source`: answered 200 within `within`, or (with `busy_too`) answered
// busy; never reset or left unanswered.
::testing::AssertionResult answered_or_busy(const char* source, uint16_t port, bool busy_too,
                                            std::chrono::steady_clock::duration within = kAnsweredWithin) {
  const auto asked = std::chrono::steady_clock::now();
  const std::string answer = http_exchange(source, port, "OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  if (busy_too && answer == kBusyAnswer) return ::testing::AssertionSuccess();
  if (!answer.starts_with("HTTP/1.1 200 OK\r\n")) {
    return ::testing::AssertionFailure() << "answer: \"" << answer << "\"";
  }
  if (waited >= within) return ::testing::AssertionFailure() << "answered after " << waited.count() << " ms";
  return ::testing::AssertionSuccess();
}

// Newcomers from addresses of their own at a server whose every slot is held, at the share of the
// descriptors a process whose limit is 256 gives its servers and at the default:
// - readers that take their answers steadily (a hundred kilobytes a second each, four addresses
//   holding eight slots or seven, about the cap) and a reader that paused from a fifth address:
//   each newcomer is answered within seconds, an answer of an address holding the most giving way
//   to it; the reader that paused keeps its connection and gets its whole file, and the reader
//   pushed out resumes where it stopped with a range;
// - answers never read (four addresses, eight each): one of them gives way to each newcomer;
// - a burst of whole requests from three hundred fresh addresses, their answers never read, then
//   rounds of forty more with a newcomer among them: each newcomer is answered once the requests
//   before it have gone through, or at the small limit answered busy (with Retry-After) when it
//   found no descriptor left; none is reset.
TEST_F(DavServerTest, ANewcomerIsAnsweredWhateverHoldsTheServer) {
  const std::string large = pattern(size_t{8} << 20);
  write_file(tmp / "tree/large.bin", large);
  const std::string steady_content = pattern(size_t{96} << 20);
  write_file(tmp / "tree/steady.bin", steady_content);
  enum class Holders { SteadyReaders, NeverRead, Burst };
  struct Case {
    const char* name;
    Holders holders;
  };
  const std::vector<Case> cases = {{"steady readers and a paused one", Holders::SteadyReaders},
                                   {"answers never read", Holders::NeverRead},
                                   {"a burst of whole requests from fresh addresses", Holders::Burst}};
  for (const bool small_limit : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (small_limit ? ", descriptor limit 256" : ", default descriptor limit"));
      kz::testing::in_own_network([&] {
        SCOPED_TRACE(std::string(c.name) + (small_limit ? ", descriptor limit 256" : ", default descriptor limit"));
        auto options = loopback_options();
        options.max_connections = 32;
        if (small_limit) options.budget = budget_at_256();
        port = start(options);
        const std::string get_large = "GET /large.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        const auto newcomers = kz::testing::flood_addresses(3, 20);
        if (c.holders == Holders::SteadyReaders) {
          PausedReader paused(port);
          std::vector<std::unique_ptr<SteadyClient>> readers;
          const auto sources = kz::testing::flood_addresses(4);
          const auto read_steadily = [&](const char* source) {
            // A small receive buffer: a reader pushed out sees its end soon after the bytes it held.
            readers.push_back(std::make_unique<SteadyClient>(source, port, "/steady.bin", steady_content,
                                                             kz::testing::SteadyReader::Pace{8192, 80ms}, 0, 65536));
          };
          for (size_t i = 0; i < 31; ++i) read_steadily(sources[i % 4].c_str());
          for (size_t i = 0; i < newcomers.size(); ++i) {
            SCOPED_TRACE(i);
            // Every slot is held, every answer read on.
            ASSERT_TRUE(wait_until([&] {
              return server->open_connections() == 32 &&
                     std::all_of(readers.begin(), readers.end(), [](auto& r) { return r->reader().body_read() > 0; });
            })) << server->open_connections();
            EXPECT_TRUE(answered_or_busy(newcomers[i].c_str(), port, /*busy_too=*/false));
            EXPECT_EQ(server->pushed_out_connections(), i + 1);
            // The newcomer's slot is free again: a reader from an address of its own takes it.
            read_steadily("127.0.0.6");
          }
          // The reader that paused goes on where it stopped; so does each reader pushed out, of an
          // address then holding eight, with a range, once a slot is free.
          paused.expect_whole(large);
          EXPECT_TRUE(wait_until([&] {
            return std::count_if(readers.begin(), readers.end(), [](auto& r) { return r->reader().ended(); }) ==
                   static_cast<std::ptrdiff_t>(newcomers.size());
          }));
          std::vector<size_t> ended;
          for (size_t i = 0; i < readers.size(); ++i) {
            if (readers[i]->reader().ended()) {
              ended.push_back(i);
            } else {
              kz::testing::expect_read_until_stopped(readers[i]->reader());
            }
          }
          EXPECT_EQ(ended.size(), newcomers.size());
          for (const size_t i : ended) {
            EXPECT_LT(i, 31u);
            EXPECT_NE(i % 4, 3u) << "a reader of the address holding seven gave way";
            const size_t at = readers[i]->reader().body_read();
            ASSERT_GT(at, 0u);
            SteadyClient resumed(sources[i % 4].c_str(), port, "/steady.bin", steady_content,
                                 kz::testing::SteadyReader::Pace{65536, 10ms}, at);
            EXPECT_TRUE(wait_until([&] { return resumed.reader().body_read() >= (size_t{1} << 20); }))
                << resumed.reader().body_read() << " bytes from " << at;
          }
        } else if (c.holders == Holders::NeverRead) {
          kz::testing::IdlePeers stalled;
          // Every answer has begun, and holds a slot.
          const auto answered = [&](size_t from) {
            for (size_t k = from; k < stalled.size(); ++k) {
              char first[16];
              if (::recv(stalled.fds()[k], first, sizeof first, MSG_WAITALL) != static_cast<ssize_t>(sizeof first)) {
                return false;
              }
            }
            return true;
          };
          const std::vector<const char*> sources = {"127.0.0.1", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
          ASSERT_EQ(stalled.open_spread(sources, port, 32, get_large, 4096), 32u);
          ASSERT_TRUE(answered(0));
          for (size_t i = 0; i < newcomers.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(server->open_connections(), 32u);
            EXPECT_TRUE(answered_or_busy(newcomers[i].c_str(), port, /*busy_too=*/false));
            EXPECT_EQ(server->pushed_out_connections(), i + 1);
            // The newcomer's slot is free again: another answer never read takes it.
            ASSERT_EQ(stalled.open("127.0.0.6", port, 1, get_large, 4096), 1u);
            ASSERT_TRUE(answered(stalled.size() - 1));
          }
        } else {
          const auto burst = kz::testing::flood_addresses(700);
          kz::testing::IdlePeers flood;
          size_t next = 0;
          const auto open_flood = [&](size_t n) {
            for (size_t i = 0; i < n; ++i) flood.open(burst[next++].c_str(), port, 1, get_large, 4096);
          };
          open_flood(300);
          ASSERT_TRUE(wait_until([&] { return server->open_connections() >= (small_limit ? 16u : 32u); }))
              << server->open_connections();
          const auto rounds = kz::testing::flood_addresses(10, 21);
          for (size_t i = 0; i < rounds.size(); ++i) {
            SCOPED_TRACE(i);
            open_flood(20);
            // However long the requests before it take to go through.
            std::thread newcomer([&, source = rounds[i]] {
              EXPECT_TRUE(answered_or_busy(source.c_str(), port, /*busy_too=*/small_limit, kPatience));
            });
            open_flood(20);
            newcomer.join();
          }
        }
        (void)stop_webdav_server(*server);
      });
    }
  }
}

TEST_F(DavServerTest, ExitStopsTheServer) {
  port = start();
  app_support::CancellationToken exit;
  server->stop_when_cancelled(exit);
  EXPECT_TRUE(webdav_status(*server).running);
  exit.cancel();
  EXPECT_FALSE(webdav_status(*server).running);
  EXPECT_LT(connect_to(port), 0);
}

}  // namespace
}  // namespace kz::lan_webdav
