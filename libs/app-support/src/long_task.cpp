/*
 * Runs a long job as a list of steps that can be resumed after a stop. A folder holds the plan,
 * written once at the start, and a small cursor file with the index of the next step.
 * `load_long_task` reads both back, `run_long_task` carries on from that index and moves the
 * cursor forward, and the folder is removed once all steps are done, so an existing plan file
 * means unfinished work.
 */
#include "app-support/long_task.hpp"

#include <system_error>

#include "fs-support/file.hpp"
#include "fs-support/write_gate.hpp"
#include "util-common/json.hpp"

namespace kz::app_support {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

std::string describe(const std::error_code& error) { return error.message(); }

std::expected<void, std::string> write_json(const fs::path& path, const ojson& value) {
  std::string text;
  try {
    text = value.dump();
  } catch (const nlohmann::json::exception& e) {
    // A step naming a file whose name is not UTF-8: refused, rather than stored altered.
    return std::unexpected(std::string(e.what()));
  }
  auto written = fs_support::write_file_atomic(path, text);
  if (!written) return std::unexpected(describe(written.error()));
  return {};
}

// Checks only the outer shape: an object with a text kind and an array of steps. The steps
// themselves are passed on unchecked for the step function to interpret.
std::expected<LongTaskPlan, std::string> parse_plan(const std::string& text) {
  auto parsed = util::parse_ordered_json_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  const ojson& j = *parsed;
  if (!j.is_object()) return std::unexpected(std::string("plan is not a JSON object"));
  const auto kind = j.find("kind");
  if (kind == j.end() || !kind->is_string()) return std::unexpected(std::string("plan has no text \"kind\""));
  const auto steps = j.find("steps");
  if (steps == j.end() || !steps->is_array()) return std::unexpected(std::string("plan has no array \"steps\""));
  return LongTaskPlan{kind->get<std::string>(), *steps};
}

std::expected<uint64_t, std::string> parse_cursor(const std::string& text) {
  auto parsed = util::parse_ordered_json_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  const ojson& j = *parsed;
  if (!j.is_object()) return std::unexpected(std::string("cursor is not a JSON object"));
  const auto next = j.find("next");
  if (next == j.end() || !next->is_number_unsigned()) {
    // A non-negative integer written by another JSON writer may come back as a signed number.
    if (next != j.end() && next->is_number_integer() && next->get<int64_t>() >= 0) return next->get<uint64_t>();
    return std::unexpected(std::string("cursor has no unsigned \"next\""));
  }
  return next->get<uint64_t>();
}

}  // namespace

fs::path long_task_folder(const fs::path& maintenance_dir, std::string_view kind) { return maintenance_dir / kind; }

std::expected<void, std::string> start_long_task(const fs::path& folder, const LongTaskPlan& plan) {
  if (auto made = fs_support::gate_create_dir_all(folder); !made) return std::unexpected(describe(made.error()));
  ojson record = ojson::object();
  record["kind"] = plan.kind;
  record["steps"] = plan.steps;
  // The plan goes first. If the process stops before the cursor is written, loading finds a plan
  // without a cursor and starts at step 0.
  if (auto written = write_json(folder / kLongTaskPlanFile, record); !written) return written;
  return save_long_task_cursor(folder / kLongTaskCursorFile, 0);
}

std::expected<void, std::string> save_long_task_cursor(const fs::path& cursor_file, uint64_t next) {
  ojson record = ojson::object();
  record["next"] = next;
  return write_json(cursor_file, record);
}

std::expected<std::optional<LongTaskState>, std::string> load_long_task(const fs::path& folder) {
  const fs::path plan_file = folder / kLongTaskPlanFile;
  std::error_code ec;
  // Looks at the entry itself without following a link, so a dangling link counts as a plan and
  // fails at the read below instead of passing for "no task".
  const bool has_plan = fs::exists(fs::symlink_status(plan_file, ec));
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(describe(ec));
  // No plan is a normal outcome, given as an empty optional; the error side is kept for a plan
  // that exists but cannot be used.
  if (!has_plan) return std::optional<LongTaskState>();

  auto plan_text = fs_support::read_file_to_string(plan_file);
  if (!plan_text) return std::unexpected(describe(plan_text.error()));
  auto plan = parse_plan(*plan_text);
  if (!plan) return std::unexpected(plan.error());

  LongTaskState state{std::move(*plan), 0};
  auto cursor_text = fs_support::read_file_to_string(folder / kLongTaskCursorFile);
  if (cursor_text) {
    auto next = parse_cursor(*cursor_text);
    if (!next) return std::unexpected(next.error());
    // A cursor beyond the plan is cut to its length: 9 with 5 steps becomes 5, and a run from
    // there has only the folder left to clear.
    state.next = std::min<uint64_t>(*next, state.plan.steps.size());
  } else if (cursor_text.error() != std::errc::no_such_file_or_directory) {
    return std::unexpected(describe(cursor_text.error()));
  }
  return std::optional<LongTaskState>(std::move(state));
}

// Since the cursor is not written after every step, an abrupt stop makes the next run repeat the
// steps done since the last record, so a step must bear being run again. The guard is taken by
// value and ends with the call.
std::expected<LongTaskEnd, std::string> run_long_task(const fs::path& folder, const LongTaskPlan& plan, uint64_t next,
                                                      WorldGateGuard guard, const LongTaskStep& step,
                                                      const CancellationToken& token, CursorPolicy policy) {
  const uint64_t total = plan.steps.size();
  const fs::path cursor_file = folder / kLongTaskCursorFile;
  if (next > total) next = total;
  guard.set_done(next);

  uint64_t recorded = next;  // what cursor.json says
  auto last_write = std::chrono::steady_clock::now();
  auto record = [&](uint64_t done) -> std::expected<void, std::string> {
    // Saves a write when nothing was done since the last record, for example on a cancel before
    // the first step.
    if (done == recorded) return {};
    if (auto saved = save_long_task_cursor(cursor_file, done); !saved) {
      return std::unexpected("could not record progress: " + saved.error());
    }
    recorded = done;
    last_write = std::chrono::steady_clock::now();
    return {};
  };

  for (uint64_t i = next; i < total; ++i) {
    // Checked between steps only, so a running step is finished unless it watches the token
    // itself.
    if (token.is_cancelled()) {
      if (auto saved = record(i); !saved) return std::unexpected(saved.error());
      return LongTaskEnd::Cancelled;
    }
    if (auto done = step(i, plan.steps[i]); !done) {
      // Keep what was achieved before the failing step.
      (void)record(i);
      return std::unexpected(done.error());
    }
    const uint64_t done = i + 1;
    // Writes after the last step, after enough steps or after enough time. With `max_steps` 10 and
    // 20 recorded, the next write by count comes at 30; a `max_steps` of 0 turns the count off and
    // leaves the interval to decide.
    const bool due = done == total || (policy.max_steps != 0 && done - recorded >= policy.max_steps) ||
                     std::chrono::steady_clock::now() - last_write >= policy.max_interval;
    if (due) {
      if (auto saved = record(done); !saved) return std::unexpected(saved.error());
    }
    guard.set_done(done);
  }

  // Reached only when no step is left, which includes an empty plan. The cursor already stands at
  // the total, so if the removal fails a later run repeats no step and just tries the removal
  // again.
  if (auto removed = fs_support::gate_remove_dir_all_if_exists(folder); !removed) {
    return std::unexpected("could not clear the finished task: " + describe(removed.error()));
  }
  return LongTaskEnd::Finished;
}

}  // namespace kz::app_support
