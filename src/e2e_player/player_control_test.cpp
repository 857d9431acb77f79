#include "e2e_player/player_control.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "e2e_player/player_manager.hpp"
#include "test-support/env.hpp"
#include "util-common/id.hpp"

namespace kz::e2e_player {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A Unix-socket listener that records, per connection, every byte a client wrote before closing.
class RecordingListener {
 public:
  explicit RecordingListener(fs::path path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd_, 16), 0);
    thread_ = std::thread([this] { run(); });
  }
  ~RecordingListener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  // Waits (generously) until `count` connections have ended; answers what each one carried.
  std::vector<std::string> wait_for(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        if (done_.size() >= count) return done_;
      }
      std::this_thread::sleep_for(5ms);
    }
    std::lock_guard lock(mutex_);
    return done_;
  }
  size_t connections() {
    std::lock_guard lock(mutex_);
    return done_.size();
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string got;
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      ::close(client);
      std::lock_guard lock(mutex_);
      done_.push_back(std::move(got));
    }
  }

  fs::path path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> done_;
};

std::shared_ptr<PlayerInstance> instance_at(const std::string& id, const fs::path& socket, bool remote) {
  PlayerInstance::Fields fields;
  fields.instance_id = id;
  fields.session_id = "s";
  fields.socket_path = socket;
  fields.remote = remote;
  fields.backing = StreamBackingLegacyFile{};
  return std::make_shared<PlayerInstance>(std::move(fields));
}

TEST(PlayerControl, EachControlIsOneLineOnItsOwnConnection) {
  const std::string id = util::new_uuid();
  auto socket = player_socket_path(id);
  ASSERT_TRUE(socket.has_value()) << socket.error();
  RecordingListener listener(*socket);
  PlayerManager manager;
  ASSERT_TRUE(manager.register_instance(instance_at(id, *socket, false)));

  using Type = PlayerControlKind::Type;
  struct Case {
    PlayerControlKind kind;
    std::string line;
  };
  const Case cases[] = {
      {{Type::Play, 0}, R"({"command":["set_property","pause",false]})"},
      {{Type::Pause, 0}, R"({"command":["set_property","pause",true]})"},
      {{Type::TogglePause, 0}, R"({"command":["cycle","pause"]})"},
      {{Type::Seek, -10}, R"({"command":["seek",-10.0,"relative"]})"},
      {{Type::Seek, 2.5}, R"({"command":["seek",2.5,"relative"]})"},
      {{Type::Stop, 0}, R"({"command":["stop"]})"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto sent = player_control(manager, id, cases[i].kind);
    ASSERT_TRUE(sent.has_value()) << sent.error();
    EXPECT_TRUE(*sent);
    auto lines = listener.wait_for(i + 1);
    ASSERT_EQ(lines.size(), i + 1);
    EXPECT_EQ(lines[i], cases[i].line + "\n");
  }
}

TEST(PlayerControl, UnknownRemoteAndVanishedPlayers) {
  const std::string id = util::new_uuid();
  auto socket = player_socket_path(id);
  ASSERT_TRUE(socket.has_value());
  PlayerManager manager;
  {
    // A remote stream "at" a live listener is never contacted; neither is an unknown id.
    RecordingListener listener(*socket);
    const std::string remote_id = util::new_uuid();
    ASSERT_TRUE(manager.register_instance(instance_at(remote_id, *socket, true)));
    for (const std::string& asked : {remote_id, std::string(), util::new_uuid()}) {
      auto sent = player_control(manager, asked, {PlayerControlKind::Type::Pause, 0});
      ASSERT_TRUE(sent.has_value());
      EXPECT_FALSE(*sent);
    }
    // A command that gets through proves the listener was reachable all along.
    ASSERT_TRUE(send_player_command(*socket, R"(["quit"])").has_value());
    EXPECT_EQ(listener.wait_for(1), std::vector<std::string>{"{\"command\":[\"quit\"]}\n"});
    EXPECT_EQ(listener.connections(), 1u);
    // The open's two commands travel in order on one connection.
    ASSERT_TRUE(send_player_commands(*socket, {R"(["a"])", R"(["b",1])"}).has_value());
    EXPECT_EQ(listener.wait_for(2).back(), "{\"command\":[\"a\"]}\n{\"command\":[\"b\",1]}\n");
  }
  fs::remove(*socket);
  // The player went away: its socket file is gone.
  ASSERT_TRUE(manager.register_instance(instance_at(id, *socket, false)));
  auto sent = player_control(manager, id, {PlayerControlKind::Type::Play, 0});
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), std::string("failed to connect mpv IPC: ") + std::strerror(ENOENT));
}

TEST(PlayerControl, APlayerThatNeverAnswersIsAnErrorNotASuccess) {
  // A listener that takes connections but never reads nor closes: the commands sit unread, and
  // leaving would drop them, so the caller must hear that they may not have run.
  auto socket = player_socket_path(util::new_uuid());
  ASSERT_TRUE(socket.has_value());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket->c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(fd, 4), 0);
  auto sent = send_player_commands(*socket, {R"(["set_property","pause",true])"}, std::chrono::milliseconds(300));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), "mpv did not answer its commands in time");
  ::close(fd);
  fs::remove(*socket);
}

TEST(PlayerControl, SocketsLiveInAPrivateFolder) {
  const std::string id = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  auto socket = player_socket_path(id);
  ASSERT_TRUE(socket.has_value()) << socket.error();
  EXPECT_EQ(socket->filename().string(), "kz-0f1e2d3c4b5a49788695a4b3c2d1e0f9.sock");
  EXPECT_EQ(socket->filename().string().size(), 40u);
  struct stat st{};
  ASSERT_EQ(::lstat(socket->parent_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(*player_socket_dir(), socket->parent_path());
}

// Without a private runtime folder the sockets go into a folder of the temporary folder, made
// for this process: it goes when the process ends, with the sockets nobody listens on any more;
// a player that still runs keeps it.
TEST(PlayerControl, TheTemporarySocketFolderGoesAtExit) {
  ::kz::testing::TempDir tmp;
  struct Case {
    const char* name;
    int sockets;  // 0: none, 1: a stale socket, 2: a socket a player still listens on
    bool kept;
  };
  const Case cases[] = {{"empty", 0, false}, {"a stale socket", 1, false}, {"a live player", 2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    int player_fds[2];  // the player runs until the test closes its end
    ASSERT_EQ(::pipe(player_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      ::close(player_fds[1]);
      ::unsetenv("XDG_RUNTIME_DIR");
      ::setenv("TMPDIR", tmp.path().c_str(), 1);
      auto socket = player_socket_path("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9");
      if (!socket) std::_Exit(2);
      if (c.sockets > 0) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket->c_str(), sizeof addr.sun_path - 1);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::_Exit(3);
        if (c.sockets == 2) {
          // The player: a listener in a process of its own that outlives this one.
          if (::listen(fd, 1) != 0) std::_Exit(4);
          if (::fork() == 0) {
            ::close(player_fds[1]);
            char byte;
            while (::read(player_fds[0], &byte, 1) > 0) {
            }
            std::_Exit(0);
          }
        }
        ::close(fd);
      }
      const std::string dir = socket->parent_path().string() + "\n";
      if (::write(pipe_fds[1], dir.data(), dir.size()) != static_cast<ssize_t>(dir.size())) std::_Exit(5);
      std::exit(0);  // an ordinary end of the program
    }
    ::close(pipe_fds[1]);
    ::close(player_fds[0]);
    std::string dir;
    char ch = 0;
    while (::read(pipe_fds[0], &ch, 1) == 1 && ch != '\n') dir += ch;
    ::close(pipe_fds[0]);
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(fs::path(dir).parent_path(), tmp.path());
    EXPECT_EQ(fs::exists(dir), c.kept) << dir;
    ::close(player_fds[1]);
  }
}

}  // namespace
}  // namespace kz::e2e_player
