// Bearer tokens that guard every stream served to a player or a phone.
//
// A token binds a stream id, a session id and an expiry, and carries an HMAC-SHA256 over them with
// a key drawn with the first token (or check) and held only in memory: "<stream>.<session>.<expiry ms>.<64 hex MAC>".
// A forged or altered token is refused before the registry's lock is taken; a genuine one must
// also be known to the registry and not revoked. Records are kept for the life of the process.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kz::e2e_player {

struct PlayerTokenRecord {
  std::string stream_id;
  std::string session_id;
  uint64_t expires_at_ms = 0;
  bool revoked = false;
};

struct PlayerTokenClaims {
  std::string stream_id;
  std::string session_id;
  uint64_t expires_at_ms = 0;
  friend bool operator==(const PlayerTokenClaims&, const PlayerTokenClaims&) = default;
};

class PlayerTokenRegistry {
 public:
  using Clock = std::function<uint64_t()>;  // milliseconds since the Unix epoch

  // The key is drawn from the random source on first use, not here: a process that never
  // streams never seeds it. Issuing answers "failed to initialize player token secret" when the
  // random source fails; checking then refuses every token.
  static std::expected<std::shared_ptr<PlayerTokenRegistry>, std::string> create(Clock clock = {});
  ~PlayerTokenRegistry();
  PlayerTokenRegistry(const PlayerTokenRegistry&) = delete;
  PlayerTokenRegistry& operator=(const PlayerTokenRegistry&) = delete;

  std::expected<std::string, std::string> issue(std::string_view stream_id, std::string_view session_id,
                                                uint64_t expires_at_ms);
  std::optional<PlayerTokenClaims> verify(std::string_view expected_stream_id, std::string_view token) const;
  void revoke_for_stream(std::string_view stream_id);
  void revoke_for_session(std::string_view session_id);
  void revoke_all();

 private:
  explicit PlayerTokenRegistry(Clock clock);
  // False when the random source failed to give the key.
  bool ensure_key() const;
  std::string mac_hex(std::string_view stream_id, std::string_view session_id, uint64_t expires_at_ms) const;

  Clock clock_;
  mutable std::once_flag key_once_;
  mutable bool key_ready_ = false;
  mutable unsigned char key_[32] = {};
  mutable std::mutex mutex_;
  std::unordered_map<std::string, PlayerTokenRecord> records_;
};

using PlayerTokenRegistryPtr = std::shared_ptr<PlayerTokenRegistry>;

std::expected<PlayerTokenRegistryPtr, std::string> new_player_token_registry();
std::expected<std::string, std::string> issue_player_token(PlayerTokenRegistry& registry, std::string_view stream_id,
                                                           std::string_view session_id, uint64_t expires_at_ms);
std::optional<PlayerTokenClaims> verify_player_token(const PlayerTokenRegistry& registry,
                                                     std::string_view expected_stream_id, std::string_view token);
void revoke_player_tokens_for_stream(PlayerTokenRegistry& registry, std::string_view stream_id);
void revoke_player_tokens_for_session(PlayerTokenRegistry& registry, std::string_view session_id);
void revoke_all_player_tokens(PlayerTokenRegistry& registry);

}  // namespace kz::e2e_player
