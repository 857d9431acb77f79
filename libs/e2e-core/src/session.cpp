/*
 * Holds open vault sessions in memory, each with its vault key, in a map keyed by a digest of the
 * session id. open_session stores an entry and gives the caller a separate copy; later calls look
 * entries up, list them or remove them under one mutex, judging age by the clock passed at
 * construction. Expiry by itself removes nothing: an entry stays until a lookup of its id, a reap
 * or a close takes it out. The live views therefore filter by time, while list_sessions and size
 * count expired entries too.
 */
#include "e2e-core/session.hpp"

#include <algorithm>

#include "e2e-core/config.hpp"
#include "e2e-core/crypto.hpp"
#include "observability/log.hpp"
#include "util-common/id.hpp"
#include "util-common/time.hpp"

namespace kz::e2e_core {
namespace {
constexpr const char* kSessionTarget = "e2e_core::session";

// Compares in constant time, so the duration does not tell a caller how much of a guessed id was
// right.
bool same_id(const std::string& stored, std::string_view given) { return constant_time_equal(as_bytes(stored), as_bytes(given)); }

// The map is keyed by digest, so its own order means nothing to callers; sorting by id makes
// listings repeatable.
template <class Entries>
void sort_by_id(Entries& entries, auto id_of) {
  std::sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) { return id_of(a) < id_of(b); });
}
}  // namespace

// The key is the 32 raw digest bytes, not hex text. Map searches thus compare digests, and their
// timing says nothing useful about the id itself.
std::string session_lookup_key(std::string_view session_id) {
  const auto digest = sha256(session_id);
  return std::string(digest.begin(), digest.end());
}

SessionStore::SessionStore() : SessionStore([] { return util::now_ms_checked(); }) {}

SessionStore::SessionStore(Clock clock) : clock_(std::move(clock)) {}

Result<VaultSession> SessionStore::open_session(std::string vault_id, uint32_t protocol_version,
                                                uint64_t lifetime_secs, SecretBytes vault_key) {
  core_config();
  const uint64_t now = clock_();
  VaultSession session;
  session.id = util::new_uuid();
  session.vault_id = std::move(vault_id);
  session.vault_key = std::move(vault_key);
  session.created_at_ms = now;
  // Both steps saturate at UINT64_MAX instead of wrapping, since a wrapped sum could make a very
  // long session expire at once. Normally, 1800 s opened at 1,000,000 ms gives 1,800,000 and an
  // expiry of 2,800,000.
  const uint64_t ttl_ms = lifetime_secs > UINT64_MAX / 1000 ? UINT64_MAX : lifetime_secs * 1000;
  session.expires_at_ms = now > UINT64_MAX - ttl_ms ? UINT64_MAX : now + ttl_ms;
  session.protocol_version = protocol_version;
  // Must be copied before the move below, which empties session; the log line also reads from this
  // copy.
  VaultSession copy = session;
  {
    std::lock_guard lock(mutex_);
    // Reading session.id beside std::move(session) works because the move itself happens inside
    // insert_or_assign, after the key has been computed.
    sessions_.insert_or_assign(session_lookup_key(session.id), std::move(session));
  }
  KZ_DEBUG(kSessionTarget, "[e2e] session opened (vault_id={}, ttl={}s)", copy.vault_id, lifetime_secs);
  return copy;
}

std::optional<VaultSession> SessionStore::get_session(const std::string& session_id) {
  const uint64_t now = clock_();
  const std::string key = session_lookup_key(session_id);
  VaultSession dropped;  // wiped when it leaves scope, outside the lock
  // Declared after dropped on purpose: locals are destroyed in reverse order, so the mutex is
  // released before the key is wiped.
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(key);
  if (it == sessions_.end() || !same_id(it->second.id, session_id)) return std::nullopt;
  // The expiry instant is already too late: with an expiry of 2,800,000, a lookup at 2,799,999
  // succeeds and one at 2,800,000 erases the entry. The returned copy is made while the lock is
  // held.
  if (now < it->second.expires_at_ms) return it->second;
  dropped = std::move(it->second);
  sessions_.erase(it);
  return std::nullopt;
}

// Does not look at the clock, so closing an expired entry that is still in the map returns true.
bool SessionStore::close_session(const std::string& session_id) {
  const std::string key = session_lookup_key(session_id);
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(key);
  if (it == sessions_.end() || !same_id(it->second.id, session_id)) return false;
  sessions_.erase(it);
  return true;
}

std::set<std::string> SessionStore::active_vault_ids() {
  const uint64_t now = clock_();
  std::set<std::string> ids;
  std::lock_guard lock(mutex_);
  for (const auto& [key, s] : sessions_)
    if (now < s.expires_at_ms) ids.insert(s.vault_id);
  return ids;
}

std::vector<LiveSessionInfo> SessionStore::list_live_sessions() {
  const uint64_t now = clock_();
  std::vector<LiveSessionInfo> out;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, s] : sessions_)
      if (now < s.expires_at_ms) out.push_back({s.id, s.vault_id, s.expires_at_ms});
  }
  sort_by_id(out, [](const LiveSessionInfo& i) -> const std::string& { return i.id; });
  return out;
}

std::vector<std::pair<std::string, std::string>> SessionStore::list_sessions() {
  std::vector<std::pair<std::string, std::string>> out;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, s] : sessions_) out.emplace_back(s.id, s.vault_id);
  }
  sort_by_id(out, [](const auto& p) -> const std::string& { return p.first; });
  return out;
}

std::size_t SessionStore::reap_expired_sessions() { return reap_expired_session_ids().size(); }

std::vector<std::string> SessionStore::reap_expired_session_ids() {
  const uint64_t now = clock_();
  std::vector<std::string> removed;
  {
    std::lock_guard lock(mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      // Exact opposite of the liveness test used by the lookups, so no entry is both live and
      // reapable.
      if (it->second.expires_at_ms <= now) {
        removed.push_back(it->second.id);
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!removed.empty()) KZ_DEBUG(kSessionTarget, "[e2e] reaped {} expired session(s)", removed.size());
  return removed;
}

std::size_t SessionStore::close_all_sessions() {
  std::size_t removed = 0;
  {
    std::lock_guard lock(mutex_);
    removed = sessions_.size();
    sessions_.clear();
  }
  if (removed > 0) KZ_DEBUG(kSessionTarget, "[e2e] closed all {} active session(s)", removed);
  return removed;
}

std::size_t SessionStore::size() {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

std::vector<uint8_t> scope_tag_for_key(std::span<const uint8_t> vault_key) {
  const CoreConfig& config = core_config();
  const auto mac = hmac_sha256(vault_key, as_bytes(config.scope_label));
  // The HMAC has 32 bytes; a larger configured length is cut to that so the copy cannot run past
  // the end.
  const std::size_t n = std::min(config.scope_tag_len, mac.size());
  return std::vector<uint8_t>(mac.begin(), mac.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace kz::e2e_core
