// Covers for vault media that lack a sealed one: while a vault is open, the "e2e-thumbs" worker
// runs passes of at most 12 media of that vault (or public media with an encrypted copy) whose
// cover is missing or not sealed, and tells the UI which covers changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app-support/cancellation.hpp"
#include "app-support/task_manager.hpp"
#include "app_state/app_paths.hpp"
#include "app_state/state_registry.hpp"
#include "e2e/sealed_covers.hpp"
#include "media_lib/database.hpp"

namespace kz::e2e {

inline constexpr int kBackfillBatch = 12;

struct BackfillCandidate {
  int64_t id = 0;
  std::string path;
  std::optional<int64_t> file_type;
  std::optional<std::string> thumbs;
};

// The candidates of one pass, in query order; `excluded` and the session's scope tag are bound.
sqlite::Result<std::vector<BackfillCandidate>> load_backfill_candidates(media_lib::Database& db,
                                                                        const std::set<int64_t>& excluded,
                                                                        std::span<const uint8_t> scope_tag);

// One pass; answers the ids whose cover changed. Media that get no cover join `excluded`.
Result<std::vector<int64_t>> run_cover_backfill_pass(media_lib::Database& db, const CoverPlaces& places,
                                                     const e2e_core::VaultSession& session, std::set<int64_t>& excluded);

// The worker's loop over the application's states: one pass per round while a vault is open,
// then a pause of `busy` after a pass that changed a cover, else `idle`.
struct BackfillPauses {
  std::chrono::steady_clock::duration busy = std::chrono::seconds(1);
  std::chrono::steady_clock::duration idle = std::chrono::seconds(20);
};
void run_e2e_thumbs_worker(const app::StateRegistry& states, const app::AppPaths& paths,
                           const app_support::CancellationToken& token, BackfillPauses pauses = {});

// The bootstrap hook: the worker body to register as "e2e-thumbs".
app_support::TaskManager::Worker e2e_thumbs_worker(app::StateRegistry& states, const app::AppPaths& paths);

}  // namespace kz::e2e
