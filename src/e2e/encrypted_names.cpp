/*
 * Brings the names of encrypted files and sealed covers in line with the current pattern, on disk
 * and in the database. A scan compares names with the pattern and yields steps; the steps are
 * saved as a long-running task, run under the world gate, and followed by a second scan that
 * decides whether the work counts as incomplete. The pattern is saved before the first rename,
 * because the scans read it from the store. Each step looks at the disk again when it runs, so a
 * plan can be resumed after an interruption: a file already moved only gets its rows updated.
 */
#include "e2e/encrypted_names.hpp"

#include <algorithm>
#include <map>

#include "app_state/encrypted_names_plan.hpp"
#include "app_state/vault_settings.hpp"
#include "e2e/sealed_covers.hpp"
#include "fs-support/write_gate.hpp"
#include "media_lib/content/content_dao.hpp"
#include "media_lib/media/asset_files.hpp"
#include "media_lib/media/dao/location_dao.hpp"
#include "media_lib/sync/revision.hpp"
#include "observability/log.hpp"
#include "util-common/file_name.hpp"
#include "util-common/time.hpp"
#include "media_lib/support/statements.hpp"

namespace kz::e2e {

namespace fs = std::filesystem;
using app::CoverStep;
using app::FileStep;
using app::RenameStep;

namespace {

constexpr std::string_view kNamesLog = "e2e::names";

// Looks at the entry itself without following links, so a dangling symlink still counts as
// occupying its name. A status that cannot be read counts as absent.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// The poster of a GIF cover: the cover's path + ".jpg".
std::optional<std::string> gif_poster(std::string_view rel) {
  // Only the last path component is tested, in lower case, while the result keeps the original
  // spelling: "sealed/ab.GIF.kze" gives "sealed/ab.GIF.kze.jpg". A folder with ".gif" in its name
  // does not match.
  const auto slash = rel.rfind('/');
  std::string name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name.ends_with(".gif") || name.find(".gif.") != std::string::npos) return std::string(rel) + ".jpg";
  return std::nullopt;
}

// Compared component by component, as paths order.
bool path_less(const std::string& a, const std::string& b) { return fs::path(a) < fs::path(b); }

// The steps a plan can do: exactly one of the two paths exists. With `blocked`, also the files
// and covers that stay under their old name because the new name is taken (both exist): they
// count as work left for the incomplete flag, but no step may touch them.
std::expected<std::vector<FileStep>, std::string> file_steps(const RenameEnv& env, const app::FileNameConfig& names,
                                                             bool blocked) {
  struct Row {
    int64_t location_id;
    std::string file_name;
    std::string path;
  };
  auto rows = env.db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::vector<Row>> {
    // Leaves out deleted assets, locations without encryption and locations that have a blob_key;
    // none of these get a rename step.
    auto stmt = conn.prepare("SELECT l.id AS location_id, l.file_name AS file_name, " +
                             std::string(media_lib::PATH_EXPR) + " AS path " + media_lib::asset_files_from_clause() +
                             " WHERE a.deleted_hlc IS NULL AND l.crypto_scheme IS NOT NULL AND l.blob_key IS NULL");
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<Row> out;
    for (;;) {
      auto more = stmt->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      out.push_back({stmt->column_int(0), stmt->column_string(1), stmt->column_string(2)});
    }
    return out;
  });
  if (!rows) return std::unexpected("failed to scan encrypted files: " + rows.error().message);
  // Several location rows may share one path. Keying by path gives one step that moves the file
  // once and carries the ids of all rows to update.
  std::map<std::string, FileStep> by_from;
  for (const auto& row : *rows) {
    if (row.file_name.size() < 36) continue;
    std::optional<std::string> uuid;
    // The identifier may sit anywhere in the name, since the old pattern can have any prefix. A
    // 41-character name is tried at offsets 0 to 5 and the first hit wins. A name without one is
    // left alone.
    for (size_t at = 0; at + 36 <= row.file_name.size() && !uuid; ++at) uuid = media_lib::uuid_in_file_name(row.file_name, at);
    if (!uuid) continue;
    const std::string target = encrypted_file_name(names, *uuid);
    // A name that already fits the pattern yields no step, so scanning again after a complete
    // rename finds nothing.
    if (target == row.file_name) continue;
    auto& step = by_from[row.path];
    step.from = row.path;
    step.to = (fs::path(row.path).parent_path() / target).string();
    step.location_ids.push_back(row.location_id);
  }
  std::vector<FileStep> out;
  for (auto& [key, step] : by_from) {
    // Only the old path: the file must be moved. Only the new path: it was moved earlier and just
    // the rows lag behind. Neither: there is nothing to rename. Both: the target is taken, which
    // is reported only when blocked is set.
    const bool from = present(step.from), to = present(step.to);
    if (from != to || (blocked && from)) out.push_back(std::move(step));
  }
  // The map orders by bytes, which differs from path order: "a-b/x" sorts before "a/x" as text
  // because "-" is lower than "/", but after it as a path, where "a" precedes "a-b".
  std::sort(out.begin(), out.end(), [](const FileStep& a, const FileStep& b) { return path_less(a.from, b.from); });
  return out;
}

// Works like file_steps, but on the relative cover paths stored in the database. DISTINCT suffices
// because the later update matches on the path itself and so reaches every row that shares the
// cover.
std::expected<std::vector<CoverStep>, std::string> cover_steps(const RenameEnv& env, const app::FileNameConfig& names,
                                                               bool blocked) {
  auto rels = env.db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::vector<std::string>> {
    auto stmt = conn.prepare("SELECT DISTINCT thumb_rel FROM asset_resources WHERE thumb_rel LIKE 'sealed/%'");
    if (!stmt) return std::unexpected(stmt.error());
    return media_lib::sql::first_column_strings(*stmt);
  });
  if (!rels) return std::unexpected("failed to scan sealed covers: " + rels.error().message);
  std::vector<CoverStep> out;
  for (auto& [from, to] : sealed_cover_name_changes(*rels, names)) {
    auto a = resolve_thumbnail_path(env.paths.thumbnails_dir, from);
    auto b = resolve_thumbnail_path(env.paths.thumbnails_dir, to);
    // A cover whose old or new path cannot be resolved under the thumbnails folder is dropped, so
    // it does not count as blocked work either.
    if (!a || !b) continue;
    const bool have_a = present(*a), have_b = present(*b);
    if (have_a != have_b || (blocked && have_a)) out.push_back({std::move(from), std::move(to)});
  }
  return out;
}

// Runs once the file is at its new path. If it fails, the file stays there and the rows keep the
// old name; the next scan then finds only the new path and plans the row update again.
void update_file_rows(const RenameEnv& env, const FileStep& step) {
  auto name = util::final_file_name(step.to);
  if (!name) {
    KZ_WARN(kNamesLog, "[e2e] could not rename {}: target has no file name", step.from);
    return;
  }
  // One revision and one timestamp serve all rows of the step, and one transaction changes them
  // together or not at all.
  const auto rev = media_lib::next_revision();
  const auto now = static_cast<int64_t>(util::now_ms());
  auto updated = env.db.transaction([&](sqlite::Connection& conn) -> sqlite::Result<void> {
    for (int64_t id : step.location_ids) {
      if (auto r = media_lib::rename_location_file(conn, id, *name, rev, now); !r) return std::unexpected(r.error());
    }
    return {};
  });
  if (!updated) {
    KZ_WARN(kNamesLog, "[e2e] could not rename {}: {}", step.from, updated.error().message);
    return;
  }
  // Pending cleanup tasks refer to files by path, so they must follow the move. This comes after
  // the commit, and a failure is only logged: the rename itself stands.
  if (auto rebased = e2e_core::rebase_cleanup_paths(env.cleanup, env.paths.e2e_dir, step.from, step.to); !rebased) {
    KZ_WARN(kNamesLog, "[e2e] could not rebase cleanup tasks onto {}: {}", step.to, rebased.error());
  }
}

void run_file_step(const RenameEnv& env, const FileStep& step) {
  // Checked again because the disk may have changed since the plan was made. Equal answers mean
  // the file is gone or the target is taken, and in both cases the rows stay as they are.
  const bool from = present(step.from), to = present(step.to);
  if (from == to) return;
  if (from) {
    // The no-replace rename covers the moment between the check and the move: a target that
    // appears in between makes it fail instead of being overwritten. On failure the rows keep the
    // old name, which is still correct.
    if (auto moved = fs_support::gate_rename_noreplace(step.from, step.to); !moved) {
      KZ_WARN(kNamesLog, "[e2e] could not rename {}: {}", step.from, moved.error().message());
      return;
    }
  }
  update_file_rows(env, step);
}

void run_cover_step(const RenameEnv& env, const CoverStep& step) {
  const auto warn = [&](const std::string& error) {
    KZ_WARN(kNamesLog, "[e2e] could not rename cover {}: {}", step.from, error);
  };
  auto from = resolve_thumbnail_path(env.paths.thumbnails_dir, step.from);
  auto to = resolve_thumbnail_path(env.paths.thumbnails_dir, step.to);
  if (!from) return warn(from.error());
  if (!to) return warn(to.error());
  const bool have_from = present(*from), have_to = present(*to);
  // As with files, a step goes on only if exactly one path exists; with only the new one present,
  // the move is skipped and the rows are updated.
  if (have_from == have_to) return;
  if (have_from) {
    if (auto moved = fs_support::gate_rename_noreplace(*from, *to); !moved) {
      return warn(moved.error() == std::errc::file_exists ? to->string() + " already exists" : moved.error().message());
    }
    auto old_poster = gif_poster(step.from);
    auto new_poster = gif_poster(step.to);
    if (old_poster && new_poster) {
      auto a = resolve_thumbnail_path(env.paths.thumbnails_dir, *old_poster);
      auto b = resolve_thumbnail_path(env.paths.thumbnails_dir, *new_poster);
      // The poster is a companion file found by name alone, so it has to move with its cover. It
      // may be missing, and a failed move is logged without holding back the row update.
      if (a && b && present(*a)) {
        if (auto moved = fs_support::gate_rename_noreplace(*a, *b); !moved) {
          KZ_WARN(kNamesLog, "[e2e-thumbs] failed to rename GIF poster: {}", moved.error().message());
        }
      }
    }
  }
  auto updated = env.db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<void> {
    // Matches on the old path instead of ids, so all resources that share this cover switch
    // together.
    auto stmt = conn.prepare("UPDATE asset_resources SET thumb_rel = ? WHERE thumb_rel = ?");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_all(step.to, step.from); !b) return b;
    return stmt->run();
  });
  if (!updated) warn(updated.error().message);
}

// Saving a plan and running it must use the same folder, so both take it from here.
fs::path task_folder(const RenameEnv& env) {
  return app_support::long_task_folder(env.paths.maintenance_dir, app::kEncryptedNamesKind);
}

}  // namespace

namespace {

// Files come before covers, and a step's position is the index by which a resumed task finds its
// place. The pattern comes from the store, so a new one must be set there before scanning.
std::expected<std::vector<RenameStep>, std::string> scan(const RenameEnv& env, bool blocked) {
  const auto names = app::read_file_name_config_store(env.names).config;
  auto files = file_steps(env, names, blocked);
  if (!files) return std::unexpected(files.error());
  auto covers = cover_steps(env, names, blocked);
  if (!covers) return std::unexpected(covers.error());
  std::vector<RenameStep> steps;
  for (auto& f : *files) steps.emplace_back(std::move(f));
  for (auto& c : *covers) steps.emplace_back(std::move(c));
  return steps;
}

}  // namespace

std::expected<std::vector<RenameStep>, std::string> build_rename_steps(const RenameEnv& env) { return scan(env, false); }

std::expected<app_support::LongTaskEnd, std::string> execute_rename_steps(const RenameEnv& env,
                                                                          const app::EncryptedNamesPlan& plan,
                                                                          uint64_t next, app_support::WorldGateGuard guard,
                                                                          const app_support::CancellationToken& token) {
  const auto json = app::encrypted_names_plan_to_json(plan);
  app_support::LongTaskPlan stored{std::string(app::kEncryptedNamesKind), json["steps"]};
  // The runner gets the JSON form of the steps but calls back with an index, which is looked up in
  // the typed plan. Both must therefore hold the same steps in the same order.
  return app_support::run_long_task(
      task_folder(env), stored, next, std::move(guard),
      [&](uint64_t index, const nlohmann::ordered_json&) -> std::expected<void, std::string> {
        std::visit(
            [&](const auto& step) {
              using T = std::decay_t<decltype(step)>;
              if constexpr (std::is_same_v<T, FileStep>) {
                run_file_step(env, step);
              } else {
                run_cover_step(env, step);
              }
            },
            plan.steps.at(index));
        // A step reports success even when its rename failed and was only logged, so one stuck
        // file does not stop the rest. finish_encrypted_names finds what remains.
        return {};
      },
      token, env.cursor);
}

// Scans again with blocked names included, since the steps log their failures instead of returning
// them. The saved flag thus reflects the disk: one file whose new name is taken is enough to make
// it true.
std::expected<bool, std::string> finish_encrypted_names(const RenameEnv& env) {
  auto steps = scan(env, true);
  if (!steps) return std::unexpected(steps.error());
  const bool incomplete = !steps->empty();
  if (auto saved = app::persist_file_name_config(env.names, env.paths.file_name_config_file, incomplete); !saved) {
    return std::unexpected(saved.error());
  }
  KZ_INFO(kNamesLog, "[e2e] encrypted file names updated (incomplete: {})", incomplete);
  return incomplete;
}

std::expected<bool, std::string> run_encrypted_names_task(const RenameEnv& env,
                                                          const app_support::CancellationToken& token) {
  auto steps = build_rename_steps(env);
  if (!steps) return std::unexpected(steps.error());
  if (!steps->empty()) {
    app::EncryptedNamesPlan plan{std::move(*steps)};
    const auto json = app::encrypted_names_plan_to_json(plan);
    // The plan is saved before the gate is taken and before any file moves; if saving fails,
    // nothing has been renamed.
    if (auto started = app_support::start_long_task(task_folder(env), {std::string(app::kEncryptedNamesKind), json["steps"]});
        !started) {
      return std::unexpected("could not save the rename plan: " + started.error());
    }
    auto guard = env.gate.begin(std::string(app::kEncryptedNamesKind), 0, plan.steps.size());
    auto ran = execute_rename_steps(env, plan, 0, std::move(guard), token);
    if (!ran) return std::unexpected(ran.error());
    // Cancelling counts as incomplete. The finishing scan is skipped, so the saved configuration
    // keeps the flag it had before the run.
    if (*ran == app_support::LongTaskEnd::Cancelled) return true;
  }
  return finish_encrypted_names(env);
}

std::expected<bool, std::string> rename_encrypted_files(const RenameEnv& env, const app::FileNameConfig& requested,
                                                        const app_support::CancellationToken& token) {
  auto pattern = app::validate_file_name_config(requested);
  if (!pattern) return std::unexpected(pattern.error());
  // Refuses while the gate is held, before the pattern is touched, so a running task keeps the
  // pattern it was planned with.
  if (env.gate.current()) return std::unexpected(std::string(kRenameBusy));
  // Saved with the incomplete flag already true, so an interruption during the renames leaves a
  // record that work remains. The file is written before the store is set: if writing fails, the
  // pattern in memory stays unchanged.
  if (auto written = app::write_file_name_config(env.paths.file_name_config_file, {*pattern, true}); !written) {
    return std::unexpected(written.error());
  }
  env.names.set({*pattern, true});
  return run_encrypted_names_task(env, token);
}

// Continues a saved plan when resume is given, otherwise plans from the current pattern. It
// returns nothing, so errors end up in the log, and it does nothing if a needed store is not
// registered.
void run_encrypted_names_worker(app::StateRegistry& states, const app::AppPaths& paths,
                                const app_support::CancellationToken& token,
                                std::optional<app::EncryptedNamesResume> resume) {
  auto db = states.get<media_lib::Database>();
  auto names = states.get<app::FileNameConfigStore>();
  auto cleanup = states.get<e2e_core::CleanupStore>();
  auto gate = states.get<app_support::WorldGate>();
  if (!db || !names || !cleanup || !gate) return;
  const RenameEnv env{paths, *db, *names, *cleanup, *gate};
  std::expected<bool, std::string> result;
  if (resume) {
    // A guard already held for the resumed task is taken over; otherwise the gate is entered with
    // the saved position, so progress starts at next rather than at 0.
    app_support::WorldGateGuard guard =
        resume->guard ? std::move(*resume->guard)
                      : gate->begin(std::string(app::kEncryptedNamesKind), resume->state.next, resume->plan.steps.size());
    // Moving out of an optional leaves it engaged, so it is emptied to show that the guard has
    // gone to the task.
    resume->guard.reset();
    auto ran = execute_rename_steps(env, resume->plan, resume->state.next, std::move(guard), token);
    if (!ran) {
      result = std::unexpected(ran.error());
    } else if (*ran == app_support::LongTaskEnd::Cancelled) {
      // Returns without the finishing scan, so the incomplete flag is not rewritten for a plan
      // that was stopped partway.
      return;
    } else {
      result = finish_encrypted_names(env);
    }
  } else {
    result = run_encrypted_names_task(env, token);
  }
  if (!result) KZ_ERROR(kNamesLog, "[e2e] encrypted file names not updated: {}", result.error());
}

}  // namespace kz::e2e
