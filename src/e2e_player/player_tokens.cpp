/*
 * Issues, checks and revokes stream tokens against one in-memory map. Issuing signs the two ids
 * and the expiry, then stores a record under the full token text. Checking splits the text,
 * recomputes the MAC, compares the expiry with the clock and only then looks the exact text up
 * under the mutex. Revoking flags records rather than erasing them, so a token with a matching MAC
 * can still be refused. Both issuing and checking must pass the one-time key draw before computing
 * a MAC.
 */
#include "e2e_player/player_tokens.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "util-common/id.hpp"
#include "util-common/text.hpp"
#include "util-common/time.hpp"

namespace kz::e2e_player {
namespace {

// Accepts digits after at most one plus: "+5" gives 5, while "", "+", "-1" and "++5" give nullopt.
// 18446744073709551616, one above the uint64_t maximum, passes the digit loop but from_chars
// reports it out of range.
std::optional<uint64_t> parse_expiry(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

PlayerTokenRegistry::PlayerTokenRegistry(Clock clock) : clock_(std::move(clock)) {
  // An empty std::function would throw when called, so verify relies on this fallback being in
  // place.
  if (!clock_) clock_ = [] { return util::now_ms_checked(); };
}

// A plain memset on a dying object may be optimized away; OPENSSL_cleanse is not.
PlayerTokenRegistry::~PlayerTokenRegistry() { OPENSSL_cleanse(key_, sizeof key_); }

std::expected<std::shared_ptr<PlayerTokenRegistry>, std::string> PlayerTokenRegistry::create(Clock clock) {
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<PlayerTokenRegistry>(new PlayerTokenRegistry(std::move(clock)));
}

bool PlayerTokenRegistry::ensure_key() const {
  // A failed draw is not retried: the lambda returns normally, call_once counts it as done, and
  // key_ready_ stays false for this registry's lifetime. Concurrent first callers wait here until
  // the key is written.
  std::call_once(key_once_, [this] { key_ready_ = RAND_bytes(key_, sizeof key_) == 1; });
  return key_ready_;
}

// Callers must have had true from ensure_key, which is not checked here. The reserve of 24 covers
// two separators and the at most 20 digits of a uint64_t.
std::string PlayerTokenRegistry::mac_hex(std::string_view stream_id, std::string_view session_id,
                                         uint64_t expires_at_ms) const {
  std::string message;
  message.reserve(stream_id.size() + session_id.size() + 24);
  message.append(stream_id).append("|").append(session_id).append("|").append(std::to_string(expires_at_ms));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), key_, sizeof key_, reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac,
       &mac_len);
  return util::hex_encode(std::span<const uint8_t>(mac, mac_len));
}

std::expected<std::string, std::string> PlayerTokenRegistry::issue(std::string_view stream_id,
                                                                   std::string_view session_id,
                                                                   uint64_t expires_at_ms) {
  if (!ensure_key()) return std::unexpected(std::string("failed to initialize player token secret"));
  std::string token;
  // Neither id may contain a dot or be blank, because verify demands exactly four parts and
  // refuses blank ones.
  token.append(stream_id).append(".").append(session_id).append(".").append(std::to_string(expires_at_ms));
  token.append(".").append(mac_hex(stream_id, session_id, expires_at_ms));
  std::lock_guard guard(mutex_);
  // The same ids and expiry give the same token under one key, so issuing again replaces the
  // record and sets revoked back to false.
  records_.insert_or_assign(token, PlayerTokenRecord{std::string(stream_id), std::string(session_id),
                                                     expires_at_ms, false});
  return token;
}

std::optional<PlayerTokenClaims> PlayerTokenRegistry::verify(std::string_view expected_stream_id,
                                                             std::string_view token) const {
  std::string_view parts[4];
  size_t begin = 0;
  for (int i = 0; i < 4; ++i) {
    size_t dot = token.find('.', begin);
    if (i < 3 && dot == std::string_view::npos) return std::nullopt;  // fewer than four parts
    if (i == 3 && dot != std::string_view::npos) return std::nullopt;  // a fifth part
    parts[i] = token.substr(begin, dot == std::string_view::npos ? std::string_view::npos : dot - begin);
    // On the last part dot is npos and this wraps to 0, which is harmless because the loop ends
    // there.
    begin = dot + 1;
  }
  auto expiry = parse_expiry(parts[2]);
  if (!expiry) return std::nullopt;
  if (util::is_blank(parts[0]) || util::is_blank(parts[1]) || util::is_blank(parts[3])) return std::nullopt;
  if (parts[0] != expected_stream_id) return std::nullopt;
  if (parts[3].size() % 2 != 0 || !std::all_of(parts[3].begin(), parts[3].end(), is_hex)) return std::nullopt;
  auto presented = util::hex_decode(parts[3]);
  if (!presented) return std::nullopt;
  if (!ensure_key()) return std::nullopt;
  // The MAC covers the parsed number, not its spelling, so "+5" matches the MAC made for "5". The
  // lookup of the exact text below is what refuses such a variant.
  auto expected = util::hex_decode(mac_hex(parts[0], parts[1], *expiry));
  if (!expected || presented->size() != expected->size() || !util::constant_time_eq(*presented, *expected)) {
    return std::nullopt;
  }
  // Read once, so both expiry checks judge the same instant; a token is already refused when now
  // equals its expiry.
  const uint64_t now = clock_();
  if (now >= *expiry) return std::nullopt;

  std::lock_guard guard(mutex_);
  auto it = records_.find(std::string(token));
  if (it == records_.end()) return std::nullopt;
  const PlayerTokenRecord& record = it->second;
  if (record.revoked || now >= record.expires_at_ms) return std::nullopt;
  // The claims own copies of the strings, so they stay valid after the lock is released.
  return PlayerTokenClaims{record.stream_id, record.session_id, record.expires_at_ms};
}

void PlayerTokenRegistry::revoke_for_stream(std::string_view stream_id) {
  std::lock_guard guard(mutex_);
  // Records are keyed by token text, so finding a stream's tokens means scanning the whole map.
  // Tokens issued afterwards are unaffected.
  for (auto& [token, record] : records_) {
    if (record.stream_id == stream_id) record.revoked = true;
  }
}

void PlayerTokenRegistry::revoke_for_session(std::string_view session_id) {
  std::lock_guard guard(mutex_);
  for (auto& [token, record] : records_) {
    if (record.session_id == session_id) record.revoked = true;
  }
}

void PlayerTokenRegistry::revoke_all() {
  std::lock_guard guard(mutex_);
  for (auto& [token, record] : records_) record.revoked = true;
}

std::expected<PlayerTokenRegistryPtr, std::string> new_player_token_registry() {
  return PlayerTokenRegistry::create();
}
std::expected<std::string, std::string> issue_player_token(PlayerTokenRegistry& registry, std::string_view stream_id,
                                                           std::string_view session_id, uint64_t expires_at_ms) {
  return registry.issue(stream_id, session_id, expires_at_ms);
}
std::optional<PlayerTokenClaims> verify_player_token(const PlayerTokenRegistry& registry,
                                                     std::string_view expected_stream_id, std::string_view token) {
  return registry.verify(expected_stream_id, token);
}
void revoke_player_tokens_for_stream(PlayerTokenRegistry& registry, std::string_view stream_id) {
  registry.revoke_for_stream(stream_id);
}
void revoke_player_tokens_for_session(PlayerTokenRegistry& registry, std::string_view session_id) {
  registry.revoke_for_session(session_id);
}
void revoke_all_player_tokens(PlayerTokenRegistry& registry) { registry.revoke_all(); }

}  // namespace kz::e2e_player
