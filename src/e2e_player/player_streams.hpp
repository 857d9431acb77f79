// What the stream layer adds to the player registry: the check that lets a stream request
// through, the decrypting source of an instance, the loopback server started on first use, and
// the shared step that prepares a chunked stream (players and remote streams both use it).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "e2e_player/player_manager.hpp"
#include "e2e_player/player_tokens.hpp"
#include "e2e_player/stream_server.hpp"

namespace kz::app_support {
class Runtime;
}
namespace kz::e2e_core {
struct EncryptedMediaReader;
struct VaultSession;
}  // namespace kz::e2e_core

namespace kz::e2e_player {

inline constexpr uint64_t kStreamLifetimeMs = 86'400'000;

std::shared_ptr<PlayerInstance> get_player_instance(const PlayerManager& manager, const std::string& instance_id);

// Claims when the token passes for the stream id, the instance exists, belongs to the token's
// session and holds exactly this token (a legacy-file instance holds none and never passes).
std::optional<PlayerTokenClaims> authorize_player_stream(const PlayerManager& manager, std::string_view stream_id,
                                                         std::string_view token);

// A plain file stream when the token was issued for it (session kPlainStreamSession) and it has not expired.
std::optional<PlainFileStream> authorize_plain_stream(const PlayerManager& manager, std::string_view stream_id,
                                                      std::string_view token);

// What the window's media elements are given for a plain library file: a URL on the loopback
// server carrying its token in the query, valid for 24 hours or until every stream access is
// revoked (lock-all, exit), and only while its item stays in the open library.
struct PlainStreamGrant {
  std::string stream_id;
  std::string url;  // "http://127.0.0.1:<port>/stream/<stream id>?token=<token>"
  std::string content_type;
  uint64_t total_bytes = 0;
  uint64_t expires_at_ms = 0;
};

inline constexpr std::size_t kMaxPlainStreams = 8;
// The session part of a plain stream's token: no vault session is named so (theirs are UUIDs).
inline constexpr std::string_view kPlainStreamSession = "plain-file";

// Registers a read-only stream whose file `open` opens (the catalogue's one road to an item's
// file); the oldest beyond eight and the expired ones are dropped with their tokens. `open` is
// asked at every request: while it has no file (the item left the open library, its copy does
// not open), the link answers 404.
std::expected<PlainStreamGrant, std::string> open_plain_stream(PlayerManager& manager, app_support::Runtime& runtime,
                                                               std::string content_type, uint64_t total_bytes,
                                                               PlainItemOpen open);

// What a request for a plain stream may read now (PlainFile, NoSource once its item left the
// library, Unavailable when that cannot be told); Unauthorized when the token does not pass.
StreamGrant plain_stream_grant(PlayerManager& manager, std::string_view stream_id, std::string_view token);

// The decrypting source of a stream backing; none for a legacy temporary file.
std::shared_ptr<const e2e_core::EncryptedMediaReader> stream_source_of(const PlayerInstance& instance);

// Starts the loopback stream server on first use and answers its port; later calls answer the
// same port while the server runs. When its accept loop ends, the slot is cleared so that the
// next stream starts a new server.
std::expected<uint16_t, std::string> ensure_player_stream_server(PlayerManager& manager, app_support::Runtime& runtime);

// A stream prepared for an instance that is not registered yet. Dropped before `release`, it
// revokes its token and deletes a legacy temporary file.
class PreparedStream {
 public:
  PreparedStream(PlayerTokenRegistryPtr tokens, std::string stream_id, StreamBacking backing, uint64_t expires_at_ms);
  PreparedStream(PreparedStream&& other) noexcept
      : tokens_(std::move(other.tokens_)), stream_id_(std::move(other.stream_id_)), backing_(std::move(other.backing_)),
        expires_at_ms_(other.expires_at_ms_), armed_(std::exchange(other.armed_, false)) {}
  PreparedStream& operator=(PreparedStream&&) = delete;
  ~PreparedStream();

  const std::string& stream_id() const { return stream_id_; }
  uint64_t expires_at_ms() const { return expires_at_ms_; }
  const StreamBacking& backing() const { return backing_; }
  // Hands the backing over (to a registered instance); the token then stays valid.
  StreamBacking release();

 private:
  PlayerTokenRegistryPtr tokens_;
  std::string stream_id_;
  StreamBacking backing_;
  uint64_t expires_at_ms_ = 0;
  bool armed_ = true;
};

// The chunked half of preparing a stream: start or reuse the server, issue a token for
// (stream id, session, expiry) with expiry = min(now + 24 h, session expiry), build the URL
// "http://127.0.0.1:<port>/stream/<stream id>".
std::expected<PreparedStream, std::string> prepare_chunked_stream(
    PlayerManager& manager, app_support::Runtime& runtime, const e2e_core::VaultSession& session,
    const std::string& stream_id, std::shared_ptr<const e2e_core::EncryptedMediaReader> reader);

}  // namespace kz::e2e_player
