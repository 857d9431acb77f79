/*
 * Keeps at most one opened recovery session behind a mutex and answers questions about its vault
 * entries. Readers get copies made under the lock, so a session can be replaced or closed while a
 * caller still works with its entries. One free function picks a single entry out of such a copy,
 * and the other turns an entry's key into a scope tag and counts the library rows that carry it.
 */
#include "e2e/recovery_session.hpp"

#include <fmt/format.h>

#include "e2e-core/base64.hpp"
#include "e2e-core/session.hpp"
#include "media_lib/database.hpp"

namespace kz::e2e {

void RecoverySessionSlot::replace(RecoverySession session) {
  std::optional<RecoverySession> dropped;
  {
    std::lock_guard lock(mutex_);
    // Moving the old session out first keeps its destruction out of the locked block; assigning
    // over it directly would wipe the keys while other callers wait.
    dropped = std::move(session_);
    session_ = std::move(session);
  }
  // `dropped` wipes its keys here, outside the lock.
}

bool RecoverySessionSlot::close_if(std::string_view session_id) {
  // Declared before the lock on purpose: locals are destroyed in reverse order, so the mutex is
  // released first and the keys are wiped after it.
  std::optional<RecoverySession> dropped;
  std::lock_guard lock(mutex_);
  if (!session_ || session_->id != session_id) return false;
  dropped = std::move(session_);
  // A moved-from optional still counts as holding a value, so without this reset empty() would
  // keep answering false.
  session_.reset();
  return true;
}

bool RecoverySessionSlot::clear() {
  std::optional<RecoverySession> dropped;
  std::lock_guard lock(mutex_);
  if (!session_) return false;
  dropped = std::move(session_);
  session_.reset();
  return true;
}

bool RecoverySessionSlot::empty() const {
  std::lock_guard lock(mutex_);
  return !session_;
}

std::optional<std::vector<RecoveryEntry>> RecoverySessionSlot::entries_of(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  if (!session_ || session_->id != session_id) return std::nullopt;
  return session_->entries;
}

std::optional<std::string> RecoverySessionSlot::session_id() const {
  std::lock_guard lock(mutex_);
  if (!session_) return std::nullopt;
  return session_->id;
}

e2e_core::Result<RecoveryEntry> recovery_session_vault(const RecoverySessionSlot& slot, std::string_view session_id,
                                                       std::string_view vault_id) {
  auto entries = slot.entries_of(session_id);
  if (!entries) return e2e_core::fail(std::string(kNoRecoverySession));
  // The entries are a private copy, so the match can be moved out without touching the slot. If an
  // id occurs twice, the first in bundle order wins.
  for (auto& entry : *entries) {
    if (entry.vault_id == vault_id) return std::move(entry);
  }
  return e2e_core::fail(fmt::format("vault {} is not in the imported recovery files", vault_id));
}

e2e_core::Result<int64_t> count_vault_items(media_lib::Database& database, const RecoveryEntry& entry) {
  auto key = e2e_core::base64_decode_secret(entry.vault_key_base64);
  if (!key) return e2e_core::fail("invalid vault key in recovery files: " + key.error());
  // Assets are matched by a tag computed from the key, so the count depends on the key itself and
  // not on the entry's vault id.
  const auto tag = e2e_core::scope_tag_for_key(key->span());
  auto count = database.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<int64_t> {
    auto stmt = conn.prepare("SELECT COUNT(*) FROM assets a WHERE a.scope_tag = ? AND a.deleted_hlc IS NULL");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind_blob(1, tag); !bound) return std::unexpected(bound.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    return *row ? stmt->column_int(0) : 0;
  });
  if (!count) return e2e_core::fail("failed to check for encrypted files: " + count.error().text());
  return *count;
}

}  // namespace kz::e2e
