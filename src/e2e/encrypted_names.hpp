// Renaming every encrypted file of the library and every sealed cover after the encrypted-file
// pattern changed. The work is the resumable long task "encrypted-names": its plan and cursor
// survive a quit or a crash and the next start continues; the pattern stays marked incomplete
// until a final scan finds nothing left to rename. Every step can be repeated safely: a file
// already renamed only gets its rows updated, and a rename never replaces an existing file.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app-support/cancellation.hpp"
#include "app-support/long_task.hpp"
#include "app-support/world_gate.hpp"
#include "app_state/app_paths.hpp"
#include "app_state/encrypted_names_plan.hpp"
#include "app_state/state_registry.hpp"
#include "app_state/vault_settings.hpp"
#include "e2e-core/cleanup_queue.hpp"
#include "media_lib/database.hpp"

namespace kz::app {
struct EncryptedNamesResume;
}

namespace kz::e2e {

inline constexpr std::string_view kRenameBusy = "Another update is still running. Try again when it finishes.";

struct RenameEnv {
  app::AppPaths paths;
  media_lib::Database& db;
  app::FileNameConfigStore& names;
  e2e_core::CleanupStore& cleanup;
  app_support::WorldGate& gate;
  app_support::CursorPolicy cursor{};
};

// The steps for the pattern in the store: file steps (ordered by path) then cover steps.
std::expected<std::vector<app::RenameStep>, std::string> build_rename_steps(const RenameEnv& env);

// Runs the stored steps from `next` on (the guard holds the gate); Finished or Cancelled.
std::expected<app_support::LongTaskEnd, std::string> execute_rename_steps(const RenameEnv& env,
                                                                          const app::EncryptedNamesPlan& plan,
                                                                          uint64_t next, app_support::WorldGateGuard guard,
                                                                          const app_support::CancellationToken& token);

// Scans again and persists the incomplete flag; answers it. A file or cover whose new name is
// taken by another file counts as left over (it does not follow the pattern).
std::expected<bool, std::string> finish_encrypted_names(const RenameEnv& env);

// Builds, saves, executes and finishes a plan; answers the final incomplete flag (a cancelled
// run answers true: work is left for the next start).
std::expected<bool, std::string> run_encrypted_names_task(const RenameEnv& env,
                                                          const app_support::CancellationToken& token);

// The command's work: validates the pattern, refuses while a long task holds the gate, stores
// the pattern marked incomplete, runs the task; answers whether something was skipped.
std::expected<bool, std::string> rename_encrypted_files(const RenameEnv& env, const app::FileNameConfig& requested,
                                                        const app_support::CancellationToken& token);

// The "encrypted-names" worker of start-up: resumes the stored plan, or runs the task afresh
// when the pattern is marked incomplete.
void run_encrypted_names_worker(app::StateRegistry& states, const app::AppPaths& paths,
                                const app_support::CancellationToken& token,
                                std::optional<app::EncryptedNamesResume> resume);

}  // namespace kz::e2e
