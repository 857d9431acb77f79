#include "e2e_player/player_control.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>

#include "e2e_player/player_manager.hpp"
#include "fs-support/private_files.hpp"
#include "fs-support/write_gate.hpp"

namespace kz::e2e_player {
namespace fs = std::filesystem;

namespace {

constexpr const char* kAppFolder = "com.quorvan.kelmozib";

// A folder that is ours alone: a real folder (not a link), owned by us, no access for others.
bool is_private_folder(const fs::path& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Whether a player still listens on the socket.
bool socket_in_use(const fs::path& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& native = socket.native();
  if (native.size() >= sizeof addr.sun_path) return true;  // not ours to judge: keep it
  std::memcpy(addr.sun_path, native.c_str(), native.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  const bool in_use = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return in_use;
}

// The folder this process made in the temporary folder for its players' sockets. It goes when
// the process ends, with the sockets no player listens on any more; a player that outlives the
// program keeps it (its socket is removed by the player itself). This runs as the process ends,
// when the write gate's observer and the log may be gone already: plain calls, nothing logged.
struct TemporarySocketDir {
  std::optional<fs::path> path;
  pid_t owner = 0;
  ~TemporarySocketDir() {
    if (!path || owner != ::getpid()) return;  // a forked child leaves its parent's folder alone
    std::error_code ec;
    for (fs::directory_iterator it(*path, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path entry = it->path();
      if (!entry.filename().string().starts_with("kz-") || entry.extension() != ".sock") continue;
      std::error_code type_ec;
      if (fs::is_socket(it->symlink_status(type_ec)) && !socket_in_use(entry)) ::unlink(entry.c_str());
    }
    (void)::rmdir(path->c_str());  // only when empty
  }
};

TemporarySocketDir& temporary_socket_dir() {
  static TemporarySocketDir dir;
  return dir;
}

std::expected<fs::path, std::string> choose_socket_dir() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    const fs::path base(runtime);
    if (is_private_folder(base)) {
      const fs::path dir = base / kAppFolder;
      struct stat st{};
      if (::lstat(dir.c_str(), &st) != 0) (void)fs_support::create_private_dir_all(dir);
      if (is_private_folder(dir)) return dir;
    }
  }
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string pattern = (tmp / "kz-players-XXXXXX").string();
  // mkdtemp makes the folder 0700 under a name nobody could have taken before us.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected("failed to create player socket folder: " + std::string(std::strerror(errno)));
  }
  fs_support::notify_write_observer(fs_support::WriteOp::CreateDir, fs::path(pattern), nullptr, std::nullopt,
                                    fs_support::WriteOutcome::Done, {}, std::source_location::current());
  temporary_socket_dir().path = fs::path(pattern);
  temporary_socket_dir().owner = ::getpid();
  return fs::path(pattern);
}

}  // namespace

std::expected<fs::path, std::string> player_socket_dir() {
  static std::mutex mutex;
  static std::optional<fs::path> chosen;
  static pid_t chosen_by = 0;
  std::lock_guard lock(mutex);
  // Chosen again when the folder went away or stopped being private, and in a forked child
  // (which must not use, nor later remove, its parent's folder).
  if (chosen && chosen_by == ::getpid() && is_private_folder(*chosen)) return *chosen;
  temporary_socket_dir();  // made before the folder, so it is removed after every user of it
  auto dir = choose_socket_dir();
  if (!dir) return dir;
  chosen = *dir;
  chosen_by = ::getpid();
  return *dir;
}

std::expected<fs::path, std::string> player_socket_path(std::string_view instance_id) {
  auto dir = player_socket_dir();
  if (!dir) return dir;
  std::string name = "kz-";
  for (char c : instance_id) {
    if (c != '-') name += c;
  }
  name += ".sock";
  return *dir / name;
}

PlayerSocket::~PlayerSocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<PlayerSocket, std::string> connect_player_socket(const fs::path& socket_path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& native = socket_path.native();
  if (native.size() >= sizeof addr.sun_path) return std::unexpected(std::string(std::strerror(ENAMETOOLONG)));
  std::memcpy(addr.sun_path, native.c_str(), native.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  PlayerSocket socket(fd);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(std::string(std::strerror(errno)));
  return socket;
}

std::expected<void, std::string> send_player_command(const fs::path& socket_path, std::string_view command_array) {
  return send_player_commands(socket_path, {std::string(command_array)});
}

std::expected<void, std::string> send_player_commands(const fs::path& socket_path,
                                                      const std::vector<std::string>& command_arrays,
                                                      std::chrono::milliseconds answer_limit) {
  auto socket = connect_player_socket(socket_path);
  if (!socket) return std::unexpected("failed to connect mpv IPC: " + socket.error());
  std::string line;
  for (const auto& array : command_arrays) {
    line += "{\"command\":";
    line += array;
    line += "}\n";
  }
  size_t sent = 0;
  while (sent < line.size()) {
    ssize_t n = ::send(socket->fd(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("failed to write mpv IPC command: " + std::string(std::strerror(errno)));
    }
    sent += static_cast<size_t>(n);
  }
  {
    // The player drops what it has not read yet from a client that has fully gone, and stops
    // reading a client whose answer it cannot deliver. So only our sending side is closed, and
    // the connection is kept until the player has answered everything and closed its side: every
    // line is then run, in order. The answers themselves are not looked at.
    ::shutdown(socket->fd(), SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + answer_limit;
    char sink[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(std::string("mpv did not answer its commands in time"));
      pollfd p{socket->fd(), POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return std::unexpected("failed to read mpv IPC answer: " + std::string(std::strerror(errno)));
      if (ready == 0) continue;  // the deadline is checked above
      ssize_t n = ::read(socket->fd(), sink, sizeof sink);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the player has answered everything and closed its side (or reset it)
    }
  }
  return {};
}

std::string player_control_command(const PlayerControlKind& kind) {
  using Type = PlayerControlKind::Type;
  nlohmann::json array;
  switch (kind.type) {
    case Type::Play: array = {"set_property", "pause", false}; break;
    case Type::Pause: array = {"set_property", "pause", true}; break;
    case Type::TogglePause: array = {"cycle", "pause"}; break;
    case Type::Seek: array = {"seek", kind.seconds, "relative"}; break;
    case Type::Stop: array = nlohmann::json::array({"stop"}); break;
  }
  return array.dump();
}

std::expected<bool, std::string> player_control(const PlayerManager& manager, const std::string& instance_id,
                                                const PlayerControlKind& kind) {
  auto instance = manager.get(instance_id);
  if (!instance || instance->remote()) return false;
  auto sent = send_player_command(instance->socket_path(), player_control_command(kind));
  if (!sent) return std::unexpected(sent.error());
  return true;
}

}  // namespace kz::e2e_player
