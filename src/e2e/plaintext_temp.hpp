// The work folders in the cache directory that may hold decrypted bytes (player files, previews,
// cover captures), emptied whenever no vault may be open: at start, when a vault is closed and
// when the vaults are locked. Also the rule that forgets the open vault's session once that
// session is closed.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app_state/active_session.hpp"
#include "app_state/app_paths.hpp"

namespace kz::e2e {

// Reason texts of the callers.
inline constexpr std::string_view kSweepStartup = "startup";
inline constexpr std::string_view kSweepVaultClosed = "vault closed";
inline constexpr std::string_view kSweepAutoLocked = "vault auto-locked";

// The swept folders in their order: the three work folders of `paths`, then the same names
// without ".noindex" directly in the cache directory (left by older builds).
std::vector<std::filesystem::path> plaintext_temp_dirs(const app::AppPaths& paths);

// Removes each folder with everything in it. A folder that cannot be removed is logged and
// left; the sweep never fails. Nothing is logged for an absent folder.
void sweep_plaintext_temp(const app::AppPaths& paths, std::string_view reason);

// Empties the slot when it holds exactly `session_id`; any other value stays.
void clear_active_session_if(app::ActiveSessionSlot& slot, std::string_view session_id);

}  // namespace kz::e2e
