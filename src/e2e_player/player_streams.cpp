/*
 * Authorises requests for two kinds of stream, vault streams bound to a player instance and plain
 * file streams, and starts the loopback server that both share. A prepare or open call first makes
 * sure the server runs, then issues a token for a stream id, and hands out a URL that names that
 * id. On a request the server calls the authority given to it at start, which checks the token
 * against the registry in PlayerManager and answers with a StreamGrant. Until a prepared vault
 * stream is released, its token and file belong to PreparedStream.
 */
#include "e2e_player/player_streams.hpp"

#include "e2e-core/media_reader.hpp"
#include "e2e-core/session.hpp"
#include "e2e_player/stream_server.hpp"
#include "fs-support/write_gate.hpp"
#include "util-common/id.hpp"
#include "util-common/time.hpp"

namespace kz::e2e_player {

std::shared_ptr<PlayerInstance> get_player_instance(const PlayerManager& manager, const std::string& instance_id) {
  return manager.get(instance_id);
}

std::optional<PlayerTokenClaims> authorize_player_stream(const PlayerManager& manager, std::string_view stream_id,
                                                         std::string_view token) {
  auto claims = manager.tokens().verify(stream_id, token);
  if (!claims) return std::nullopt;
  auto instance = manager.get(std::string(stream_id));
  // The stream id doubles as the instance id, so the lookup finds the instance the token was
  // issued for.
  if (!instance || instance->session_id() != claims->session_id) return std::nullopt;
  const auto* stream = std::get_if<StreamBackingStream>(&instance->backing());
  // A valid token is not enough: another one issued for the same stream and session is refused,
  // because the backing holds exactly one. The pointer is null for a legacy file.
  if (!stream || stream->token != token) return std::nullopt;
  return claims;
}

std::optional<PlainFileStream> authorize_plain_stream(const PlayerManager& manager, std::string_view stream_id,
                                                      std::string_view token) {
  auto claims = manager.tokens().verify(stream_id, token);
  // The session name keeps the two kinds apart: a vault stream's token verifies for its own id but
  // stops here.
  if (!claims || claims->session_id != kPlainStreamSession) return std::nullopt;
  return manager.plain_stream(std::string(stream_id));
}

StreamGrant plain_stream_grant(PlayerManager& manager, std::string_view stream_id, std::string_view token) {
  auto plain = authorize_plain_stream(manager, stream_id, token);
  if (!plain) return StreamGrant{};
  if (!plain->open) return StreamGrant{StreamGrant::Kind::NoSource, nullptr};
  auto current = plain->open();
  // Two levels of empty: the outer one means the state could not be determined, the inner one that
  // there is definitely no file.
  if (!current) return StreamGrant{StreamGrant::Kind::Unavailable, nullptr};
  // The item left the library, or its copy does not open: as a missing file.
  if (!*current) return StreamGrant{StreamGrant::Kind::NoSource, nullptr};
  return StreamGrant{StreamGrant::Kind::PlainFile, nullptr, std::make_shared<const fs_support::File>(std::move(**current)),
                     std::move(plain->content_type)};
}

std::expected<PlainStreamGrant, std::string> open_plain_stream(PlayerManager& manager, app_support::Runtime& runtime,
                                                               std::string content_type, uint64_t total_bytes,
                                                               PlainItemOpen open) {
  auto port = ensure_player_stream_server(manager, runtime);
  if (!port) return std::unexpected(port.error());
  const uint64_t now = util::now_ms_checked();
  const uint64_t expires_at_ms = now + kStreamLifetimeMs;
  const std::string stream_id = util::new_uuid();
  auto token = manager.tokens().issue(stream_id, kPlainStreamSession, expires_at_ms);
  if (!token) return std::unexpected(token.error());
  // Adding a stream can push out older ones. The manager returns their ids, and their tokens are
  // revoked here so that a dropped link fails at the token check.
  for (const auto& dropped :
       manager.add_plain_stream(stream_id,
                                PlainFileStream{content_type, now, expires_at_ms, std::move(open)},
                                kMaxPlainStreams)) {
    manager.tokens().revoke_for_stream(dropped);
  }
  std::string url = "http://127.0.0.1:" + std::to_string(*port) + "/stream/" + stream_id + "?token=";
  for (unsigned char c : *token) {  // the token's own alphabet is safe in a query, "%" never appears
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
      url.push_back(static_cast<char>(c));
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      url.push_back('%');
      // High four bits first, then the low four: '+' is 0x2B, giving kHex[2] and kHex[11], so
      // "%2B". The unsigned loop variable keeps both indexes within 0 to 15.
      url.push_back(kHex[c >> 4]);
      url.push_back(kHex[c & 15]);
    }
  }
  return PlainStreamGrant{stream_id, std::move(url), std::move(content_type), total_bytes, expires_at_ms};
}

std::shared_ptr<const e2e_core::EncryptedMediaReader> stream_source_of(const PlayerInstance& instance) {
  if (const auto* stream = std::get_if<StreamBackingStream>(&instance.backing())) return stream->reader;
  return nullptr;
}

std::expected<uint16_t, std::string> ensure_player_stream_server(PlayerManager& manager, app_support::Runtime& runtime) {
  PlayerManager::PortSlot& slot = manager.port_slot();
  // Held from the check through the start, so two first callers at once cannot start two servers.
  std::lock_guard guard(slot.mutex);
  if (slot.server && !slot.server->stopped()) return slot.server->port();
  // The registry outlives every connection: the manager stops its server when it goes.
  StreamAuthority authority = [&manager](std::string_view stream_id, std::string_view token) -> StreamGrant {
    // Vault streams are tried first; whatever fails that check falls through to the plain check,
    // which also produces the refusal.
    if (!authorize_player_stream(manager, stream_id, token)) return plain_stream_grant(manager, stream_id, token);
    auto instance = manager.get(std::string(stream_id));
    // The instance is looked up again and may have been closed since the check, hence the null
    // test.
    auto source = instance ? stream_source_of(*instance) : nullptr;
    if (!source) return StreamGrant{StreamGrant::Kind::NoSource, nullptr};
    return StreamGrant{StreamGrant::Kind::Source, std::move(source)};
  };
  auto server = PlayerStreamServer::start(runtime, std::move(authority),
                                          PlayerStreamServer::Options{.first_answer_hold = slot.first_answer_hold});
  if (!server) return std::unexpected(server.error());
  slot.server = std::move(*server);
  slot.port = slot.server->port();
  return *slot.port;
}

PreparedStream::PreparedStream(PlayerTokenRegistryPtr tokens, std::string stream_id, StreamBacking backing,
                               uint64_t expires_at_ms)
    : tokens_(std::move(tokens)), stream_id_(std::move(stream_id)), backing_(std::move(backing)), expires_at_ms_(expires_at_ms) {}

PreparedStream::~PreparedStream() {
  // Disarmed by release or by a move, so only the last owner cleans up.
  if (!armed_) return;
  if (tokens_) tokens_->revoke_for_stream(stream_id_);
  if (const auto* legacy = std::get_if<StreamBackingLegacyFile>(&backing_); legacy && !legacy->path.empty()) {
    (void)fs_support::gate_remove_file_if_exists(legacy->path);
  }
}

StreamBacking PreparedStream::release() {
  armed_ = false;
  return std::move(backing_);
}

std::expected<PreparedStream, std::string> prepare_chunked_stream(
    PlayerManager& manager, app_support::Runtime& runtime, const e2e_core::VaultSession& session,
    const std::string& stream_id, std::shared_ptr<const e2e_core::EncryptedMediaReader> reader) {
  auto port = ensure_player_stream_server(manager, runtime);
  if (!port) return std::unexpected(port.error());
  // The token never outlives its session: with one hour left, the session's expiry wins over the
  // 24 hours.
  const uint64_t expires_at_ms = std::min(util::now_ms_checked() + kStreamLifetimeMs, session.expires_at_ms);
  auto token = manager.tokens().issue(stream_id, session.id, expires_at_ms);
  if (!token) return std::unexpected(token.error());
  // The backing keeps the token because authorize_player_stream compares requests with it. The URL
  // carries none, unlike a plain stream's.
  StreamBackingStream stream{*token, "http://127.0.0.1:" + std::to_string(*port) + "/stream/" + stream_id,
                             std::move(reader)};
  return PreparedStream(manager.token_registry(), stream_id, StreamBacking(std::move(stream)), expires_at_ms);
}

}  // namespace kz::e2e_player
