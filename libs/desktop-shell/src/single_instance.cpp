/*
 * Lets one process per folder act as the primary and passes later launches on to it. The file lock
 * decides the role: whoever gets it binds a Unix socket and serves it on a background thread,
 * while a process that finds it taken sends its arguments and working directory as JSON and is
 * done. One connection carries one request, and closing the connection marks its end. The
 * destructor wakes and joins the thread before it releases the descriptors that thread uses.
 */
#include "desktop-shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

namespace kz::shell {

// Exists only on a primary that has started serving, so a non-null pointer to it tells the
// destructor that there is a thread to wake and join.
struct SingleInstanceThread {
  std::thread thread;
};

namespace {

constexpr size_t kMaxRequestBytes = 256 * 1024;

// Reads errno as it stands, so call it directly after the failed call.
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The socket's address: its path, or, when the path is too long for a Unix socket address,
// a name in the abstract namespace derived from the path (peers are still checked by uid).
socklen_t fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  // Strictly less leaves room for the terminating zero, which the memset has already put there.
  if (p.size() < sizeof addr.sun_path) {
    std::memcpy(addr.sun_path, p.c_str(), p.size());
    return sizeof addr;
  }
  char name[64];
  int n = std::snprintf(name, sizeof name, "kelmozib-instance-%u-%zx", static_cast<unsigned>(::geteuid()),
                        std::hash<std::string>{}(p));
  // The leading zero byte marks an abstract name. Every byte counted in the length belongs to such
  // a name, so the length stops at its last character: a 39-character name gives the offset of
  // sun_path plus 40.
  std::memcpy(addr.sun_path + 1, name, static_cast<size_t>(n));
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(n));
}

bool write_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a peer that has gone away into an error return instead of a SIGPIPE that
    // would end the process. A short send just moves the offset on.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::expected<void, std::string> send_request(const std::filesystem::path& socket_path, const LaunchRequest& req) {
  sockaddr_un addr;
  const socklen_t addr_len = fill_address(socket_path, addr);
  nlohmann::json j{{"args", req.args}, {"cwd", req.cwd}};
  // Arguments and paths may hold bytes that are not UTF-8; the replace handler substitutes them
  // where the default one would throw.
  const std::string payload = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The primary may still be binding its socket right after it took the lock: retry briefly.
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno_text("socket"));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), addr_len) == 0) {
      // Success means the bytes were handed to the socket, not that the primary has acted on them.
      // A failed write is not retried.
      bool ok = write_all(fd, payload);
      ::close(fd);
      if (ok) return {};
      return std::unexpected("could not hand the launch over to the running instance");
    }
    ::close(fd);
    // 50 attempts with 40 ms between them give the primary about two seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  return std::unexpected("the running instance does not answer");
}

}  // namespace

std::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::acquire(
    const std::filesystem::path& dir, const LaunchRequest& self, Handler handler) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("cannot create " + dir.string() + ": " + ec.message());
  // The folder may lie in a shared place (the temporary folder): only a real folder of our own
  // is used, else another user could hold the lock and take over our launches.
  struct stat st {};
  // lstat does not follow links, so a symbolic link put in the folder's place fails the directory
  // test below.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(errno_text("stat instance folder"));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::unexpected(dir.string() + " is not a folder of this user");
  }
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(errno_text("chmod instance folder"));

  std::unique_ptr<SingleInstance> si(new SingleInstance());
  si->socket_path_ = dir / "instance.sock";
  const auto lock_path = dir / "instance.lock";
  si->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (si->lock_fd_ < 0) return std::unexpected(errno_text("open instance lock"));

  // The lock lasts as long as this descriptor stays open, so the system drops it even after a
  // crash.
  if (::flock(si->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return std::unexpected(errno_text("flock"));
    si->role_ = Role::HandedOver;
    if (auto r = send_request(si->socket_path_, self); !r) return std::unexpected(r.error());
    return si;
  }

  // We hold the lock: any socket file left there belongs to a process that is gone.
  ::unlink(si->socket_path_.c_str());
  sockaddr_un addr;
  const socklen_t addr_len = fill_address(si->socket_path_, addr);
  si->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (si->listen_fd_ < 0) return std::unexpected(errno_text("socket"));
  if (::bind(si->listen_fd_, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0)
    return std::unexpected(errno_text("bind instance socket"));
  ::chmod(si->socket_path_.c_str(), 0600);
  // Connections are refused until this call, so the socket file has its final mode before a peer
  // can get in.
  if (::listen(si->listen_fd_, 8) != 0) return std::unexpected(errno_text("listen"));
  if (::pipe2(si->wake_fd_, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe"));

  // The handler is set before the thread starts, since serve() reads it without a lock. The raw
  // pointer stays good when the unique_ptr is moved, and the destructor joins the thread.
  si->handler_ = std::move(handler);
  si->thread_ = std::make_unique<SingleInstanceThread>();
  si->thread_->thread = std::thread([p = si.get()] { p->serve(); });
  return si;
}

void SingleInstance::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;

    ucred cred{};
    socklen_t len = sizeof cred;
    // An abstract socket has no file permissions, so this check is what keeps other users out.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
      ::close(fd);
      continue;
    }
    std::string data;
    char buf[4096];
    bool too_big = false;
    for (;;) {
      pollfd pfd{fd, POLLIN, 0};
      // A time-out, an error and the end of the stream all leave the loop; a request cut short
      // then fails to parse and is dropped.
      if (::poll(&pfd, 1, 2000) <= 0) break;  // a silent peer cannot hold us up
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
      if (data.size() > kMaxRequestBytes) {
        too_big = true;
        break;
      }
    }
    ::close(fd);
    if (too_big) continue;

    auto j = nlohmann::json::parse(data, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    LaunchRequest req;
    if (auto a = j.find("args"); a != j.end() && a->is_array()) {
      for (const auto& v : *a)
        if (v.is_string()) req.args.push_back(v.get<std::string>());
    }
    if (auto c = j.find("cwd"); c != j.end() && c->is_string()) req.cwd = c->get<std::string>();
    // Runs on the serving thread: the next launch waits until it returns, and so does the
    // destructor's join.
    if (handler_) handler_(std::move(req));
  }
}

SingleInstance::~SingleInstance() {
  if (thread_) {
    char b = 1;
    (void)!::write(wake_fd_[1], &b, 1);
    thread_->thread.join();
  }
  for (int fd : {listen_fd_, wake_fd_[0], wake_fd_[1]})
    if (fd >= 0) ::close(fd);
  // Removed while the lock is still held; otherwise a new primary could bind its socket in between
  // and lose the file.
  if (role_ == Role::Primary && listen_fd_ >= 0) ::unlink(socket_path_.c_str());
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace kz::shell
