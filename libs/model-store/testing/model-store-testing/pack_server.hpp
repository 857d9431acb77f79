// An HTTP/1.1 file server on 127.0.0.1 for tests of model downloads: one thread per
// connection, one request per connection, single "bytes=N-" ranges, and fault modes that
// misbehave the way real servers and networks do.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kz::model_store::testing {

struct Fault {
  bool ignore_range = false;        // answers 200 with the whole file to a range request
  bool always_partial = false;      // answers 206 ("bytes 0-...") even without a range
  bool resume_at_zero = false;      // answers a range request with 206 "bytes 0-..."
  bool extra_byte = false;          // sends one byte more than the file
  std::optional<uint64_t> cut_at;   // closes the connection after this offset of the file
  bool cut_without_length = false;  // with cut_at: no Content-Length, so the end looks normal
  std::optional<uint64_t> hold_at;  // stops sending at this offset until released
  std::optional<int> status;        // answers this status with an empty body
};

struct SeenRequest {
  std::string target;
  std::optional<std::string> range;  // the Range header's value
};

class PackServer {
 public:
  PackServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~PackServer() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(fd_);
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  void serve(const std::string& path, std::string content, Fault fault = {}) {
    std::lock_guard lock(mutex_);
    files_[path] = File{std::move(content), std::nullopt, fault};
  }
  // Serves a file from disk (for sizes that should not sit in memory).
  void serve_file(const std::string& path, const std::string& disk_path) {
    std::lock_guard lock(mutex_);
    files_[path] = File{{}, disk_path, {}};
  }
  void set_fault(const std::string& path, Fault fault) {
    std::lock_guard lock(mutex_);
    files_[path].fault = fault;
  }
  // Lets held transfers go on (and future ones pass their hold point).
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }

  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  size_t request_count() const {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }
  // Blocks until some transfer reached its hold point (or the deadline passed).
  bool wait_held(std::chrono::seconds deadline = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, deadline, [&] { return held_ > 0; });
  }

 private:
  struct File {
    std::string content;
    std::optional<std::string> disk;
    Fault fault;
  };

  void accept_loop() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stop_) return;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      connections_.emplace_back([this, c] {
        handle(c);
        ::close(c);
      });
    }
  }

  bool send_all(int c, const char* data, size_t n) {
    while (n > 0) {
      ssize_t w = ::send(c, data, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      data += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  void handle(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    SeenRequest req;
    size_t sp1 = head.find(' ');
    size_t sp2 = head.find(' ', sp1 + 1);
    req.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (auto at = lower.find("\r\nrange:"); at != std::string::npos) {
      size_t v = at + 8;
      while (v < head.size() && head[v] == ' ') ++v;
      req.range = head.substr(v, head.find("\r\n", v) - v);
    }
    File file{};
    bool found = false;
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(req);
      if (auto it = files_.find(req.target); it != files_.end()) {
        file = it->second;
        found = true;
      }
    }
    if (!found) {
      const std::string r = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      send_all(c, r.data(), r.size());
      return;
    }
    Fault f = file.fault;
    if (f.status) {
      const std::string r = "HTTP/1.1 " + std::to_string(*f.status) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      send_all(c, r.data(), r.size());
      return;
    }
    int disk_fd = -1;
    uint64_t size = file.content.size();
    if (file.disk) {
      disk_fd = ::open(file.disk->c_str(), O_RDONLY | O_CLOEXEC);
      if (disk_fd < 0) return;
      struct stat st {};
      ::fstat(disk_fd, &st);
      size = static_cast<uint64_t>(st.st_size);
    }
    struct Closer {
      int fd;
      ~Closer() {
        if (fd >= 0) ::close(fd);
      }
    } closer{disk_fd};
    uint64_t from = 0;
    bool partial = false;
    if (req.range && req.range->starts_with("bytes=") && !f.ignore_range) {
      from = std::stoull(req.range->substr(6));
      partial = true;
    }
    if (f.always_partial) partial = true;
    uint64_t claimed_from = f.resume_at_zero ? 0 : from;
    if (f.resume_at_zero) from = 0;
    const uint64_t end = size + (f.extra_byte ? 1 : 0);  // one past the last byte sent
    from = std::min(from, size);
    std::string out = partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
    out += "Content-Type: application/octet-stream\r\nConnection: close\r\n";
    if (partial) {
      out += "Content-Range: bytes " + std::to_string(claimed_from) + "-" + std::to_string(size ? size - 1 : 0) + "/" +
             std::to_string(size) + "\r\n";
    }
    if (!(f.cut_at && f.cut_without_length)) out += "Content-Length: " + std::to_string(end - from) + "\r\n";
    out += "\r\n";
    if (!send_all(c, out.data(), out.size())) return;
    std::string piece;
    constexpr uint64_t kNever = UINT64_MAX;
    const uint64_t cut = f.cut_at.value_or(kNever);
    uint64_t hold = f.hold_at.value_or(kNever);
    uint64_t at = from;  // offset in the file of the next byte sent
    while (at < end) {
      uint64_t limit = std::min<uint64_t>(end, at + 256 * 1024);
      if (cut >= at) limit = std::min(limit, cut);
      if (hold >= at) limit = std::min(limit, hold);
      if (limit > at) {
        piece.resize(limit - at);
        for (uint64_t i = at; i < limit;) {
          const size_t n = static_cast<size_t>(limit - i);
          char* dst = piece.data() + (i - at);
          if (i >= size) {
            *dst = 'X';  // the extra byte
            ++i;
          } else if (disk_fd >= 0) {
            ssize_t r = ::pread(disk_fd, dst, std::min<uint64_t>(n, size - i), static_cast<off_t>(i));
            if (r <= 0) return;
            i += static_cast<uint64_t>(r);
          } else {
            const size_t k = static_cast<size_t>(std::min<uint64_t>(n, size - i));
            std::copy_n(file.content.data() + i, k, dst);
            i += k;
          }
        }
        if (!send_all(c, piece.data(), piece.size())) return;
        at = limit;
      }
      if (at == cut) return;
      if (at == hold) {
        std::unique_lock lock(mutex_);
        ++held_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_ || stop_; });
        if (stop_) return;
        hold = kNever;  // go on past the hold point
      }
    }
  }

  int fd_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool released_ = false;
  int held_ = 0;
  std::map<std::string, File> files_;
  std::vector<SeenRequest> seen_;
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

}  // namespace kz::model_store::testing
