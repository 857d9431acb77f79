// Opening, closing and watching external players of vault media, and the streams handed to
// paired phones.
//
//   PlayerEnv env{players, sessions, db, runtime, paths.player_temp_dir};
//   auto meta = player_open(env, {session_id, media_id});   // launched, loaded, "playing"
//   player_close(*players, meta->instance_id);              // "quit", then killed and reaped
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "e2e-core/damaged_file.hpp"
#include "e2e_player/player_engine.hpp"
#include "e2e_player/player_manager.hpp"
#include "e2e_player/player_streams.hpp"

namespace kz::app_support {
class Runtime;
}
namespace kz::e2e_core {
class SessionStore;
}
namespace kz::media_lib {
class Database;
}

namespace kz::e2e_player {

inline constexpr std::size_t kMaxPlayers = 4;
inline constexpr std::size_t kMaxRemoteStreams = 8;
inline constexpr std::size_t kMaxWindowStreams = 8;
inline constexpr auto kMonitorPeriod = std::chrono::milliseconds(900);
inline constexpr auto kReadyPoll = std::chrono::milliseconds(80);
inline constexpr auto kReadyLimit = std::chrono::seconds(5);
inline constexpr auto kQuitGrace = std::chrono::milliseconds(150);

// The answer of an open whose encrypted file holds less than its header says (cut short, or a
// header edited to claim more): no stream is made and no player started for it.
inline const std::string kDamagedFileMessage =
    e2e_core::sealed_file_sentence(e2e_core::SealedFileFault::CutShort, "played");

struct PlayerEnv {
  std::shared_ptr<PlayerManager> players;
  e2e_core::SessionStore& sessions;
  media_lib::Database& db;
  app_support::Runtime& runtime;
  std::filesystem::path player_temp_dir;
  // How the player program is found (this process's surroundings unless a caller says otherwise).
  std::function<std::expected<PlayerEngine, std::string>()> resolve_engine = [] { return resolve_player_engine(); };
  // How long a launched player may take to open its control socket.
  std::chrono::milliseconds ready_limit = kReadyLimit;
};

struct PlayerOpenRequest {
  std::string session_id;
  int64_t media_id = 0;
};

// The launch line of a player of `engine` for the control socket and, for IINA, the header and
// target it gets on its command line (`token` empty: none).
std::vector<std::string> player_launch_args(const PlayerEngine& engine, const std::filesystem::path& socket,
                                            const std::string& token, const std::string& target);

// Prepares what the player loads: a chunked file as a token-guarded stream on the loopback
// server; a single-shot file decrypted whole into a private temporary file (0600) under
// `temp_dir`, named by the stream id and the item's extension.
std::expected<PreparedStream, std::string> prepare_player_stream(
    PlayerManager& manager, app_support::Runtime& runtime, const e2e_core::VaultSession& session,
    const std::string& stream_id, std::shared_ptr<const e2e_core::EncryptedMediaReader> reader,
    const std::filesystem::path& temp_dir);

// Launches a player of the medium, loads it and answers the instance. Errors are plain texts.
std::expected<PlayerInstanceMeta, std::string> player_open(const PlayerEnv& env, const PlayerOpenRequest& request);

// true when the instance was open and is now closed ("quit" asked, then killed and reaped);
// false when there was none; "instance_id is required" for a blank id.
std::expected<bool, std::string> player_close(PlayerManager& manager, const std::string& instance_id);

// What the LAN server hands a paired phone for one stream.
struct RemoteStreamGrant {
  std::string stream_id;
  std::string token;
  std::string stream_path;  // "/stream/" + stream id
  uint16_t loopback_port = 0;
  std::string content_type;
  uint64_t total_bytes = 0;
  uint64_t expires_at_ms = 0;
};

// Registers a stream of a chunked vault item without a player (at most 8; the oldest is closed
// to make room, expired ones are closed first).
std::expected<RemoteStreamGrant, std::string> open_remote_stream(PlayerManager& manager, app_support::Runtime& runtime,
                                                                 e2e_core::SessionStore& sessions,
                                                                 media_lib::Database& db,
                                                                 const std::string& session_id, int64_t media_id);

// What the window's own <video>/<audio> element is given for one vault item: a URL on the
// loopback stream server that carries the stream's token in its query (a media element sends no
// headers of ours).
struct WindowStreamGrant {
  std::string stream_id;
  std::string url;  // "http://127.0.0.1:<port>/stream/<stream id>?token=<token>"
  std::string content_type;
  uint64_t total_bytes = 0;
  uint64_t expires_at_ms = 0;
};

// Registers a stream of a chunked vault item for the window's media elements, like a remote
// stream but counted apart (at most 8; expired ones, then the oldest, are closed to make room).
// Its token is revoked when the vault session closes, like every stream of the session.
std::expected<WindowStreamGrant, std::string> open_window_stream(PlayerManager& manager, app_support::Runtime& runtime,
                                                                 e2e_core::SessionStore& sessions,
                                                                 media_lib::Database& db,
                                                                 const std::string& session_id, int64_t media_id);

}  // namespace kz::e2e_player
