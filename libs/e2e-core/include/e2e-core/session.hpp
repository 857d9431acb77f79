// Vault sessions and scope tags.
//
// An unlocked vault lives in memory as a VaultSession: a random id the UI and the LAN server hand
// back on every vault operation, the vault id, the vault key and an expiry. Sessions are never
// persisted. Every copy of a session owns its own copy of the key and wipes it when dropped.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "e2e-core/result.hpp"
#include "e2e-core/secret.hpp"

namespace kz::e2e_core {

struct VaultSession {
  std::string id;  // random UUID v4, lower-case hyphenated
  std::string vault_id;
  SecretBytes vault_key;
  uint64_t created_at_ms = 0;
  uint64_t expires_at_ms = 0;  // live while now < expires_at_ms
  uint32_t protocol_version = 0;
};

struct LiveSessionInfo {
  std::string id;
  std::string vault_id;
  uint64_t expires_at_ms = 0;
};

// The key under which tables of sessions hold an id: its SHA-256 digest. A lookup then compares
// digests of the id it was handed, never the id itself, so how long it takes tells nothing about
// how much of a guessed id matches a live one.
std::string session_lookup_key(std::string_view session_id);

// The process-wide table of unlocked vault sessions. Each operation holds the mutex for one map
// operation only; sessions are handed out as copies. Sessions are looked up by
// `session_lookup_key` and the id is then confirmed in constant time.
class SessionStore {
 public:
  using Clock = std::function<uint64_t()>;  // milliseconds since the Unix epoch

  SessionStore();
  // A store reading time from `clock` (tests).
  explicit SessionStore(Clock clock);

  Result<VaultSession> open_session(std::string vault_id, uint32_t protocol_version, uint64_t lifetime_secs,
                                    SecretBytes vault_key);
  // A copy of the live session; an expired one is removed and reported absent.
  std::optional<VaultSession> get_session(const std::string& session_id);
  bool close_session(const std::string& session_id);
  std::set<std::string> active_vault_ids();
  std::vector<LiveSessionInfo> list_live_sessions();
  // Id and vault id of every session held, expired ones included (the lock-all path).
  std::vector<std::pair<std::string, std::string>> list_sessions();
  // Removes every session whose expiry has passed; answers how many.
  std::size_t reap_expired_sessions();
  // As above; answers the ids of the sessions removed.
  std::vector<std::string> reap_expired_session_ids();
  // Removes every session (expired ones included); answers how many.
  std::size_t close_all_sessions();
  // Number of entries held, expired ones included (status and tests).
  std::size_t size();

 private:
  Clock clock_;
  std::mutex mutex_;
  std::map<std::string, VaultSession> sessions_;  // by session_lookup_key
};

// First scope_tag_len bytes of HMAC-SHA256(vault key, scope_label): the tag of a vault's rows.
std::vector<uint8_t> scope_tag_for_key(std::span<const uint8_t> vault_key);

}  // namespace kz::e2e_core
