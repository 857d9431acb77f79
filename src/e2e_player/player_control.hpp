// The control channel of an external player: one Unix-domain socket per player, speaking mpv's
// JSON IPC protocol. Each command is one connection and one line; replies are never read.
//
//   send_player_command(socket, R"(["set_property","pause",true])");
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kz::e2e_player {

class PlayerManager;

// The private folder of the control sockets: $XDG_RUNTIME_DIR/com.quorvan.kelmozib (mode 0700,
// owned by us), or else a 0700 folder made with mkdtemp in the temporary folder. Chosen once per
// process.
std::expected<std::filesystem::path, std::string> player_socket_dir();

// That folder joined with "kz-" + the id without hyphens + ".sock".
std::expected<std::filesystem::path, std::string> player_socket_path(std::string_view instance_id);

// A connected stream socket (close-on-exec), or the system's error text.
class PlayerSocket {
 public:
  explicit PlayerSocket(int fd) : fd_(fd) {}
  PlayerSocket(PlayerSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  PlayerSocket& operator=(PlayerSocket&&) = delete;
  ~PlayerSocket();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};
std::expected<PlayerSocket, std::string> connect_player_socket(const std::filesystem::path& socket_path);

// How long a batch of commands waits for the player to answer them all. A player still
// starting (opening its window on a busy machine) answers late but does answer.
inline constexpr std::chrono::milliseconds kPlayerAnswerLimit{30'000};

// Sends {"command": <command_array>} and a line feed over a new connection. `command_array` is
// the compact JSON text of the array. Waits until the player has answered every line and closed
// its side: a player drops unread input of a client that has gone, so leaving earlier could lose
// a command. Errors: "failed to connect mpv IPC: ...", "failed to write mpv IPC command: ..." and
// "mpv did not answer its commands in time" (after `answer_limit`; the commands may or may not
// have run).
std::expected<void, std::string> send_player_command(const std::filesystem::path& socket_path,
                                                     std::string_view command_array);
// Several commands, one line each, over one connection, in order (separate connections may be
// served in any order, and the authorization header must be set before the load that uses it).
std::expected<void, std::string> send_player_commands(const std::filesystem::path& socket_path,
                                                      const std::vector<std::string>& command_arrays,
                                                      std::chrono::milliseconds answer_limit = kPlayerAnswerLimit);

struct PlayerControlKind {
  enum class Type { Play, Pause, TogglePause, Seek, Stop } type = Type::Play;
  double seconds = 0;  // Seek only: relative to the current position
};

// The command array of a control, as compact JSON text.
std::string player_control_command(const PlayerControlKind& kind);

// true when the command was written; false for an unknown instance or a remote stream (no
// connection is made then); the error text of send_player_command otherwise.
std::expected<bool, std::string> player_control(const PlayerManager& manager, const std::string& instance_id,
                                                const PlayerControlKind& kind);

}  // namespace kz::e2e_player
