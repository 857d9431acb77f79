// The registry of everything that plays vault media: external players, the decrypting streams
// handed to paired phones and those the window's own media elements read. One PlayerManager
// lives for the whole process; the vault commands close the players of a session when it ends
// and every player when the vaults are locked or the application exits.
//
//   auto players = std::make_shared<PlayerManager>(bus);
//   players->register_instance(instance);            // whoever opened it
//   close_players_for_session(*players, session_id); // the vault of that session closed
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <optional>
#include <variant>

#include "app-support/webview_event.hpp"
#include "fs-support/file.hpp"
#include "e2e_player/player_tokens.hpp"
#include "platform/child_process.hpp"

namespace kz::app_support {
struct BusState;
}

namespace kz::e2e_core {
struct EncryptedMediaReader;
}

namespace kz::e2e_player {

class PlayerStreamServer;

// What an instance plays from: a decrypting stream on the loopback server (its token, its URL
// and the opened encrypted file), or a legacy temporary file of plaintext.
struct StreamBackingStream {
  std::string token;
  std::string url;
  std::shared_ptr<const e2e_core::EncryptedMediaReader> reader;
};
struct StreamBackingLegacyFile {
  std::filesystem::path path;
};
using StreamBacking = std::variant<StreamBackingStream, StreamBackingLegacyFile>;

// A plain library file the window's media elements read from the loopback server: the item's own
// copy, opened by the catalogue at every request; the page never names a path.
// Opens a plain stream's file as it is now: the file while its item is in the open library and
// its copy opens (through the catalogue's one road to an item's file); none once it left the
// library (removed, trashed, encrypted, marked missing, another library opened) or its copy does
// not open (gone, or refused: a link or a mount in its place); an error when that cannot be told
// right now.
using PlainItemOpen = std::function<std::expected<std::optional<fs_support::File>, std::string>()>;

struct PlainFileStream {
  std::string content_type;
  uint64_t created_at_ms = 0;
  uint64_t expires_at_ms = 0;
  PlainItemOpen open;  // asked at every request
};

using app_support::PlayerInstanceMeta;
using app_support::PlayerStatus;

using app_support::player_status_name;  // "opening", "playing", "closed", "failed"

// One player or remote stream. Shared by the registry and by whoever works with it; its status
// has a lock of its own.
class PlayerInstance {
 public:
  struct Fields {
    std::string instance_id;  // UUID v4; also the stream id in URLs and tokens
    std::string session_id;   // the vault session it was opened under
    int64_t media_id = 0;
    std::string media_name;
    std::filesystem::path socket_path;  // the control socket; empty for remote streams
    uint64_t created_at_ms = 0;
    uint64_t expires_at_ms = 0;
    // No player process: a stream for a paired phone or for the window's own media elements.
    // Never listed, counted or controlled.
    bool remote = false;
    bool in_window = false;  // (with remote) a stream for the window's own <video>/<audio>
    StreamBacking backing;
  };

  explicit PlayerInstance(Fields fields) : fields_(std::move(fields)) {}
  virtual ~PlayerInstance() = default;
  PlayerInstance(const PlayerInstance&) = delete;
  PlayerInstance& operator=(const PlayerInstance&) = delete;

  const std::string& instance_id() const { return fields_.instance_id; }
  const std::string& session_id() const { return fields_.session_id; }
  int64_t media_id() const { return fields_.media_id; }
  const std::string& media_name() const { return fields_.media_name; }
  const std::filesystem::path& socket_path() const { return fields_.socket_path; }
  uint64_t created_at_ms() const { return fields_.created_at_ms; }
  uint64_t expires_at_ms() const { return fields_.expires_at_ms; }
  bool remote() const { return fields_.remote; }
  bool in_window() const { return fields_.in_window; }
  const StreamBacking& backing() const { return fields_.backing; }
  // Order of registration in the manager (ties of created_at_ms are broken by it).
  uint64_t sequence() const { return sequence_; }

  // The launched player; an instance without one (remote streams) never gets one.
  void set_child(platform::ChildProcess child);
  std::optional<platform::ChildProcess> take_child();
  // The process id of the player while it is in the slot and not reaped.
  std::optional<pid_t> child_pid();

  // What the monitor of a player sees: waits up to `period` (less when a shutdown takes the child
  // out of its slot), then looks at the child under the slot's lock.
  enum class ChildState { Gone, Running, Ended };
  ChildState watch_child(std::chrono::milliseconds period);

  PlayerStatus status() const;
  void set_status(PlayerStatus status);
  PlayerInstanceMeta meta() const;

  // Ends what the instance holds besides its registry entry: with `kill`, the player process is
  // taken out of its slot and, unless it has already exited, killed; either way it is reaped. A
  // legacy temporary file is deleted through the write gate. The socket file is removed by
  // `close_player_instance` itself.
  virtual void release(bool kill);

 private:
  friend class PlayerManager;
  Fields fields_;
  uint64_t sequence_ = 0;
  std::mutex child_mutex_;
  std::condition_variable child_taken_;
  std::optional<platform::ChildProcess> child_;
  mutable std::mutex status_mutex_;
  PlayerStatus status_ = PlayerStatus::Opening;
};

class PlayerManager {
 public:
  // Events go to `bus`; null: no events (tests, headless tools).
  // Draws the key of the manager's stream-token registry; the process cannot run without it and
  // stops with "failed to initialize player token registry" when the random source fails.
  explicit PlayerManager(std::shared_ptr<app_support::BusState> bus = nullptr);
  // Stops the loopback stream server, if one was started, and ends its connections.
  virtual ~PlayerManager();
  PlayerManager(const PlayerManager&) = delete;
  PlayerManager& operator=(const PlayerManager&) = delete;

  // Adds the instance under its id; false when the id is taken (nothing changes then).
  bool register_instance(std::shared_ptr<PlayerInstance> instance);
  std::shared_ptr<PlayerInstance> get(const std::string& instance_id) const;
  // Removes and answers the instance; null when it is not registered.
  std::shared_ptr<PlayerInstance> take(const std::string& instance_id);
  // Every registered instance (snapshot taken under the registry lock).
  std::vector<std::shared_ptr<PlayerInstance>> instances() const;
  std::size_t size() const;

  // Revokes the stream tokens of a session, or every token.
  virtual void revoke_session_access(std::string_view session_id) { tokens_->revoke_for_session(session_id); }
  virtual void revoke_all_access() { tokens_->revoke_all(); }

  // Stops the loopback stream server, if one was started, and ends its connections; the next
  // stream starts a new one.
  void stop_stream_server();

  // The registry of the tokens of player and remote streams.
  PlayerTokenRegistry& tokens() const { return *tokens_; }
  const PlayerTokenRegistryPtr& token_registry() const { return tokens_; }

  // The loopback stream server, started on first use; its port goes into every stream URL.
  struct PortSlot {
    std::mutex mutex;
    std::optional<uint16_t> port;
    std::shared_ptr<PlayerStreamServer> server;
    // A test run's slow stream: the server holds its first answers this long (zero: never).
    std::chrono::milliseconds first_answer_hold{0};
  };
  PortSlot& port_slot() { return port_slot_; }

  const std::shared_ptr<app_support::BusState>& bus() const { return bus_; }

  // Plain file streams by stream id. Adding one drops the expired ones and, beyond `limit`, the
  // oldest; the ids dropped are answered so that their tokens can be revoked.
  std::vector<std::string> add_plain_stream(const std::string& stream_id, PlainFileStream stream, std::size_t limit);
  std::optional<PlainFileStream> plain_stream(const std::string& stream_id) const;

 private:
  std::shared_ptr<app_support::BusState> bus_;
  PlayerTokenRegistryPtr tokens_;
  PortSlot port_slot_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<PlayerInstance>> instances_;
  std::map<std::string, PlainFileStream> plain_streams_;  // guarded by mutex_
  uint64_t next_sequence_ = 0;
};

// Removes the instance; when it was registered: revokes its stream tokens, marks it closed,
// releases it (`kill` as given) and removes its control socket file. Answers whether it was registered. Posts no event.
bool close_player_instance(PlayerManager& manager, const std::string& instance_id, bool kill);

// The shutdown of an instance already out of the registry: release (`kill` as given), then the
// control socket file removed through the write gate.
void shutdown_player_instance(PlayerInstance& instance, bool kill);

// Every non-remote instance, as the UI sees it.
std::vector<PlayerInstanceMeta> list_players(const PlayerManager& manager);

// Posts "e2e-player-updated" with the current list.
void post_players_updated(const PlayerManager& manager);

// Revokes the session's stream access and closes (with kill) every player and remote stream of
// the session; posts "e2e-player-updated" when it closed any. Answers the count.
std::size_t close_players_for_session(PlayerManager& manager, std::string_view session_id);

// Revokes all stream access and closes every instance with kill; posts the event when it closed
// any. Answers the count.
std::size_t close_all_players(PlayerManager& manager);

}  // namespace kz::e2e_player
