// Resumable long tasks. A task's folder (maintenance/<kind>) holds its plan, written once
// when it starts ("plan.json": {"kind", "steps"}), and its cursor ("cursor.json": {"next"},
// the first step not yet done). Both are compact JSON replaced atomically through the write
// gate, so a crash leaves the old or the new content and the task resumes at the last recorded
// step. Steps must tolerate being performed again.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app-support/cancellation.hpp"
#include "app-support/world_gate.hpp"

namespace kz::app_support {

inline constexpr const char* kLongTaskPlanFile = "plan.json";
inline constexpr const char* kLongTaskCursorFile = "cursor.json";

struct LongTaskPlan {
  std::string kind;
  nlohmann::ordered_json steps = nlohmann::ordered_json::array();  // the task's step records, in order
};

// A plan read back with its cursor (0 when cursor.json is missing; never above the step count).
struct LongTaskState {
  LongTaskPlan plan;
  uint64_t next = 0;
};

// The folder of a task kind inside the maintenance folder.
std::filesystem::path long_task_folder(const std::filesystem::path& maintenance_dir, std::string_view kind);

// Creates the folder (and its ancestors), writes plan.json, then cursor.json with "next" 0.
std::expected<void, std::string> start_long_task(const std::filesystem::path& folder, const LongTaskPlan& plan);

// Replaces the cursor file with {"next": next}.
std::expected<void, std::string> save_long_task_cursor(const std::filesystem::path& cursor_file, uint64_t next);

// Reads a stored task: nothing when the folder has no plan.json; an error text when plan.json,
// or a cursor.json that exists, cannot be read or parsed (the caller discards the pair).
std::expected<std::optional<LongTaskState>, std::string> load_long_task(const std::filesystem::path& folder);

// How often the runner records progress. Recording after every step costs a synchronous
// write per step (several milliseconds on a real disk), which would make a task of tens of
// thousands of quick steps crawl; instead the cursor is written when `max_interval` has passed
// since the last write, every `max_steps` steps when that is not 0, and always when the run
// stops (cancelled, failed) or reaches its end. A crash repeats at most that much work.
struct CursorPolicy {
  std::chrono::milliseconds max_interval{200};
  uint64_t max_steps = 0;
  static CursorPolicy every_step() { return CursorPolicy{std::chrono::milliseconds(0), 1}; }
};

// Performs step `index`; an error ends the task with that error (a step that can be skipped
// logs its failure itself and answers success).
using LongTaskStep = std::function<std::expected<void, std::string>(uint64_t index, const nlohmann::ordered_json& step)>;

enum class LongTaskEnd { Finished, Cancelled };

// Runs the steps from `next` on: shows the resumed position on the gate, performs each step,
// records the cursor (per `policy`) and advances the gate; after the last step removes the
// folder. The guard is released when the run ends, whatever the outcome. Errors: the step's own,
// "could not record progress: <error>" (the folder stays for a resume) or "could not clear the
// finished task: <error>". Between steps a cancelled token stops the run (after recording the
// cursor) with `Cancelled`.
std::expected<LongTaskEnd, std::string> run_long_task(const std::filesystem::path& folder, const LongTaskPlan& plan,
                                                      uint64_t next, WorldGateGuard guard, const LongTaskStep& step,
                                                      const CancellationToken& token, CursorPolicy policy = {});

}  // namespace kz::app_support
