// Step 5: the app trash put right. A file there that no live copy points at any more goes back
// to where it came from, and a sidecar whose file has gone is removed; both only when the
// previous cycle saw the same thing, so a trash or restore under way is left alone; files an
// open intent record names are never judged at all.
#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "app-file/file_util.hpp"
#include "fs-support/write_gate.hpp"
#include "media_lib/media/asset_files.hpp"
#include "media_lib/media/trash_intents.hpp"
#include "media_lib/media_sync/media_sync.hpp"
#include "monitoring/journal.hpp"
#include "observability/log.hpp"
#include "util-common/id.hpp"
#include "util-common/json.hpp"
#include "util-common/text.hpp"

namespace kz::media_lib {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kReconcileTarget = "media_lib::trash_reconcile";
constexpr std::string_view kSidecarSuffix = ".original-path";

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::optional<TrashSidecarMetadata> sidecar_from_json(const nlohmann::json& doc) {
  if (doc.is_object()) {
    auto path = doc.find("original_path");
    if (path == doc.end() || !path->is_string()) return std::nullopt;
    TrashSidecarMetadata meta{path->get<std::string>(), std::nullopt};
    if (auto name = doc.find("file_name"); name != doc.end()) {
      if (name->is_string()) {
        meta.file_name = name->get<std::string>();
      } else if (!name->is_null()) {
        return std::nullopt;
      }
    }
    return meta;
  }
  if (doc.is_array() && !doc.empty() && doc.size() <= 2 && doc[0].is_string()) {
    TrashSidecarMetadata meta{doc[0].get<std::string>(), std::nullopt};
    if (doc.size() == 2) {
      if (doc[1].is_string()) {
        meta.file_name = doc[1].get<std::string>();
      } else if (!doc[1].is_null()) {
        return std::nullopt;
      }
    }
    return meta;
  }
  return std::nullopt;
}

// Moves the file back; a target that appears meanwhile moves it on to the next free name.
std::expected<fs::path, std::string> move_back(const fs::path& from, fs::path target) {
  for (int attempt = 0;; ++attempt) {
    auto moved = app_file::move_file(from, target);
    if (moved) return target;
    std::error_code ec;
    const bool target_taken = fs::symlink_status(target, ec).type() != fs::file_type::not_found;
    if (!target_taken || attempt >= 8) return std::unexpected(app_file::fmt_file_error(moved.error()));
    target = unique_media_file_path(target);
  }
}

}  // namespace

bool is_move_temporary_name(std::string_view name) {
  const auto at = name.rfind(".tmp.");
  if (at == std::string_view::npos) return false;
  const std::string_view hex = name.substr(at + 5);
  if (hex.empty()) return false;
  for (char c : hex) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

namespace media_sync {
std::expected<std::optional<TrashSidecarMetadata>, std::string> read_trash_sidecar(const fs::path& trash_file) {
  const fs::path sidecar = trash_sidecar_path(trash_file);
  std::error_code ec;
  if (fs::symlink_status(sidecar, ec).type() == fs::file_type::not_found) return std::optional<TrashSidecarMetadata>{};
  std::ifstream in(sidecar, std::ios::binary);
  if (!in) return std::unexpected("could not open " + sidecar.string());
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected("could not read " + sidecar.string());
  const std::string body = text.str();
  if (auto doc = util::parse_json_strict(body)) {
    if (auto meta = sidecar_from_json(*doc)) return std::optional<TrashSidecarMetadata>{std::move(*meta)};
  }
  // Older sidecars hold the bare path.
  return std::optional<TrashSidecarMetadata>{new_trash_sidecar_metadata(util::trim(body))};
}
}  // namespace media_sync

TrashReconcileCounts reconcile_app_trash(CycleContext& ctx) {
  TrashReconcileCounts counts;
  std::set<std::string>& carry = ctx.state.trash_carry_over;
  const fs::path& dir = ctx.deps.trash_dir;

  // A trash or restore call under way has files and rows that do not agree yet: nothing of the
  // app trash is judged meanwhile, and what was seen before a call is not trusted after it.
  const AppTrashActivity activity = app_trash_activity();
  const uint64_t calls_before = ctx.state.trash_calls_seen;
  ctx.state.trash_calls_seen = activity.started;
  if (activity.running > 0) {
    carry.clear();
    return counts;
  }
  if (activity.started != calls_before) carry.clear();
  auto quiet = [&] {
    const AppTrashActivity now = app_trash_activity();
    return now.running == 0 && now.started == activity.started;
  };

  // 1-2. The folder's visible regular files: sidecars and trash files.
  std::vector<std::string> sidecars;
  std::vector<std::string> files;
  DIR* d = dir.empty() ? nullptr : ::opendir(dir.c_str());
  if (!d) {
    carry.clear();
    return counts;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.empty() || name.front() == '.') continue;
    if (is_move_temporary_name(name)) continue;  // a move into or out of the trash is under way
    const std::string path = (dir / std::string(name)).string();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    (ends_with(path, kSidecarSuffix) ? sidecars : files).push_back(path);
  }
  ::closedir(d);

  // Files a trash, restore or delete has planned or begun, here or in another process, and
  // those a crash left to recovery: read after the listing, since a call records its files
  // before the first of them reaches the trash.
  const std::set<fs::path> named = files_named_by_open_intents(dir);
  std::erase_if(files, [&](const std::string& f) { return named.contains(f); });
  std::erase_if(sidecars, [&](const std::string& s) {
    return named.contains(fs::path(s.substr(0, s.size() - kSidecarSuffix.size())));
  });

  std::set<std::string> this_cycle;

  // 3. Sidecars whose file has gone.
  for (const auto& sidecar : sidecars) {
    const fs::path file = sidecar.substr(0, sidecar.size() - kSidecarSuffix.size());
    std::error_code ec;
    if (fs::symlink_status(file, ec).type() != fs::file_type::not_found) continue;
    this_cycle.insert(sidecar);
    if (!carry.contains(sidecar) || !quiet()) continue;
    auto removed = fs_support::gate_remove_file_if_exists(sidecar);
    if (!removed) {
      KZ_WARN(kReconcileTarget, "[trash-reconcile] could not drop stale sidecar {}: {}", sidecar, removed.error().message());
    } else if (*removed) {
      ++counts.dropped;
    }
  }

  // 4. Trash files no live copy points at.
  if (!files.empty()) {
    const std::set<std::string> wanted(files.begin(), files.end());
    const std::string sql = "SELECT " + std::string(PATH_EXPR) + " AS path " + all_locations_from_sql() +
                            " WHERE a.deleted_hlc IS NULL";
    auto known = ctx.db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::set<std::string>> {
      auto stmt = conn.prepare(sql);
      if (!stmt) return std::unexpected(stmt.error());
      std::set<std::string> out;
      for (;;) {
        auto more = stmt->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        std::string path = stmt->column_string(0);
        if (wanted.contains(path)) out.insert(std::move(path));
      }
      return out;
    });
    if (!known) {
      KZ_WARN(kReconcileTarget, "[trash-reconcile] could not load known trash paths: {}", known.error().message);
    } else {
      for (const auto& file : files) {
        if (known->contains(file)) continue;
        this_cycle.insert(file);
        if (!carry.contains(file) || !quiet()) continue;
        auto meta = media_sync::read_trash_sidecar(file);
        if (!meta) {
          KZ_WARN(kReconcileTarget, "[trash-reconcile] unreadable sidecar for {}: {}", file, meta.error());
          ++counts.stranded;
          continue;
        }
        if (!*meta) {
          ++counts.stranded;
          continue;
        }
        const fs::path target = unique_media_file_path((*meta)->original_path);
        std::error_code ec;
        if (target.parent_path().empty() || !fs::is_directory(target.parent_path(), ec)) {
          ++counts.stranded;
          continue;
        }
        auto moved = move_back(file, target);
        if (!moved) {
          KZ_WARN(kReconcileTarget, "[trash-reconcile] could not move {} back to {}: {}", file, target.string(), moved.error());
          ++counts.stranded;
          continue;
        }
        (void)fs_support::gate_remove_file_if_exists(trash_sidecar_path(file));
        ++counts.reclaimed;
        monitoring::record_journal_event(
            monitoring::journal_event_success("media_trash_reclaimed", util::new_uuid_simple())
                .with_source_path(file)
                .with_target_path(moved->string())
                .with_message_str("Orphan file in app trash moved back to its original location"));
      }
    }
  }

  // 5.
  carry = std::move(this_cycle);
  return counts;
}

}  // namespace kz::media_lib
