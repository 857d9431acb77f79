// The recovery session: the vault entries of one opened recovery bundle, kept in memory so the
// user can install vaults from it one by one or prove ownership of a vault to delete it. At most
// one exists; replacing or dropping it wipes the keys it holds.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e-core/result.hpp"
#include "e2e-vault-multi/recovery_bundle.hpp"

namespace kz::media_lib {
class Database;
}

namespace kz::e2e {

using e2e_vault::RecoveryEntry;  // vault id, key (standard Base64), label, created_at_ms

struct RecoverySession {
  std::string id;  // UUID v4, hyphenated lower case
  std::string key_id;
  std::vector<RecoveryEntry> entries;  // in the bundle's order; keys wiped when dropped
  uint32_t recovery_generation = 0;
};

class RecoverySessionSlot {
 public:
  // Puts the session in, dropping the one that was there.
  void replace(RecoverySession session);
  // Drops the session when its id is exactly `session_id`; answers whether it did.
  bool close_if(std::string_view session_id);
  // Drops whatever session there is; answers whether there was one.
  bool clear();
  bool empty() const;
  // A copy of the session's entries when the slot holds `session_id`.
  std::optional<std::vector<RecoveryEntry>> entries_of(std::string_view session_id) const;
  // A copy of the session's id, when there is one.
  std::optional<std::string> session_id() const;

 private:
  mutable std::mutex mutex_;
  std::optional<RecoverySession> session_;
};

inline constexpr std::string_view kNoRecoverySession = "no active recovery session; import your recovery files first";

// The entry of `vault_id` in the recovery session `session_id`. Errors: no such session (the
// text above); "vault <id> is not in the imported recovery files".
e2e_core::Result<RecoveryEntry> recovery_session_vault(const RecoverySessionSlot& slot, std::string_view session_id,
                                                       std::string_view vault_id);

// Live items of the entry's vault in the library: its key's scope tag against assets not
// deleted (trashed ones count). Errors: "invalid vault key in recovery files: " + cause,
// "failed to check for encrypted files: " + cause.
e2e_core::Result<int64_t> count_vault_items(media_lib::Database& database, const RecoveryEntry& entry);

}  // namespace kz::e2e
