// A tiny HTTP/1.1 server on 127.0.0.1 for tests: one connection at a time, one request per
// connection, answered by a handler. It also answers proxy-form requests ("GET http://...").
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kz::net::testing {

struct SeenRequest {
  std::string method;
  // For "GET /ping HTTP/1.1" this is "/ping".
  std::string target;  // as on the request line (absolute in proxy form)
  std::string head;    // the whole head, lines and headers
  std::string body;
};

struct CannedResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // Waited after the handler returns and before any byte of the answer is sent; useful for
  // timeouts and cancelling.
  std::chrono::milliseconds delay{0};
};

class TestHttpServer {
 public:
  using Handler = std::function<CannedResponse(const SeenRequest&)>;

  explicit TestHttpServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; `getsockname` below reads which one it was.
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket is listening and `port_` is known, so a client may connect as
    // soon as the constructor returns.
    thread_ = std::thread([this] { run(); });
  }

  // The thread is joined before the socket is closed, so `run` cannot poll a closed descriptor.
  ~TestHttpServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Returns a copy made under the lock, as the server thread may be adding a request.
  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit lets the loop notice `stop_` when no client connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      serve(c);
      ::close(c);
    }
  }

  void serve(int c) {
    std::string data;
    char buf[4096];
    size_t head_end = std::string::npos;
    // The head may arrive in several pieces, so reading goes on until the blank line is there. A
    // client that leaves earlier is not recorded.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
    }
    SeenRequest req;
    req.head = data.substr(0, head_end);
    size_t sp1 = req.head.find(' ');
    size_t sp2 = req.head.find(' ', sp1 + 1);
    req.method = req.head.substr(0, sp1);
    // In "GET /ping HTTP/1.1" the blanks are at 3 and 9, so the target starts at 4 and has 9 - 3 -
    // 1 = 5 characters.
    req.target = req.head.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t length = 0;
    for (const char* key : {"Content-Length:", "content-length:"}) {
      // 15 is the length of "Content-Length:"; `stoul` skips the blank after it and stops at the
      // line's end.
      if (auto at = req.head.find(key); at != std::string::npos) length = std::stoul(req.head.substr(at + 15));
    }
    // The last read may have gone past the head; those bytes are the start of the body.
    req.body = data.substr(head_end + 4);
    while (req.body.size() < length) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.body.append(buf, static_cast<size_t>(n));
    }
    {
      // Recorded before the handler runs, and unlocked again by then, so the handler may call
      // `seen()`.
      std::lock_guard lock(mutex_);
      seen_.push_back(req);
    }
    CannedResponse r = handler_(req);
    auto until = std::chrono::steady_clock::now() + r.delay;
    // Sleeps in short steps so that the destructor does not have to wait out a long delay.
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Type: " + r.content_type +
                      "\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" +
                      r.body;
    ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;
  // Declared last, so the members that the thread uses are built before it.
  std::thread thread_;
};

}  // namespace kz::net::testing
