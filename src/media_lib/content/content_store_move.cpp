/*
 * Carries a content store from its old folder to the new one in three steps: the files, the
 * location keys in the database, then the paths of pending cleanup tasks. The files go first
 * because a key is rewritten only when its file is found in the new folder. No step depends on the
 * previous one having succeeded: each works from what is on disk or stored at that moment, which
 * lets a later run pick up where an earlier one stopped.
 */
#include "media_lib/content/content_store_move.hpp"

#include <system_error>
#include <vector>

#include "e2e-core/cleanup_queue.hpp"
#include "fs-support/write_gate.hpp"
#include "media_lib/content/endpoint_resolver.hpp"
#include "media_lib/media/dao/location_dao.hpp"
#include "observability/log.hpp"
#include "util-common/text.hpp"

namespace kz::media_lib {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "media_lib::content_store_move";

std::string text_of(const fs::path& p) { return util::to_utf8_lossy(p.native()); }

// An error counts as "not there", so a file that cannot be examined leaves its row's key as it is.
bool is_regular_following_links(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool exists_following_links(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

void warn_could_not_move(const fs::path& old_dir, std::string_view error) {
  KZ_WARN(kTarget, "[content-store-move] could not move {}: {}", text_of(old_dir), error);
}

// Merges the old folder's files into an existing new folder; false when a move failed (the
// walk stopped and was reported).
struct MergeOutcome {
  // Ends the whole file step, whereas a file left behind only keeps the old folder from being
  // removed.
  bool failed = false;
  int64_t left_behind = 0;
};

// Each file keeps its path within the store: "<old>/ab/cd/x.jpg" goes to "<new>/ab/cd/x.jpg".
// Files moved before a failure stay moved, and the next run meets only the remaining ones.
MergeOutcome merge_into_existing(const ContentStoreMovePaths& paths) {
  MergeOutcome out;
  std::error_code ec;
  fs::recursive_directory_iterator it(paths.old_dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) {
    warn_could_not_move(paths.old_dir, ec.message());
    out.failed = true;
    return out;
  }
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      warn_could_not_move(paths.old_dir, ec.message());
      out.failed = true;
      return out;
    }
    std::error_code type_ec;
    const auto status = it->symlink_status(type_ec);
    if (type_ec || !fs::is_regular_file(status)) continue;
    const fs::path rel = it->path().lexically_relative(paths.old_dir);
    if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") continue;
    const fs::path target = paths.new_dir / rel;
    // Follows links, so a dangling link at the target passes as free here; the rename below then
    // refuses it and it is counted as a clash there.
    if (exists_following_links(target)) {
      ++out.left_behind;
      continue;
    }
    if (auto made = fs_support::create_parent_dir(target); !made) {
      warn_could_not_move(paths.old_dir, made.error().message());
      out.failed = true;
      return out;
    }
    // Never over a file that appeared meanwhile: it stays and this one is left behind.
    if (auto moved = fs_support::gate_rename_noreplace(it->path(), target); !moved) {
      if (moved.error() == std::errc::file_exists) {
        ++out.left_behind;
        continue;
      }
      warn_could_not_move(paths.old_dir, moved.error().message());
      out.failed = true;
      return out;
    }
  }
  return out;
}

}  // namespace

ContentStoreMovePaths content_store_move_paths(const fs::path& data_dir, const fs::path& content_store_dir,
                                               const fs::path& e2e_dir) {
  return {data_dir / "contents", content_store_dir, e2e_dir};
}

// On failure the result is empty and the reason goes to `error`, if given; on success `error` is
// not touched. The closing "/" matters: "data/contents/" does not match keys under
// "data/contents.noindex/", while "data/contents" would.
std::string local_key_prefix(sqlite::Connection& conn, const fs::path& dir, sqlite::Result<void>* error) {
  auto rel = relative_to_endpoint(conn, kLocalRootEndpointId, text_of(dir));
  if (!rel) {
    if (error) *error = std::unexpected(rel.error());
    return {};
  }
  return *rel + "/";
}

void move_content_store_files(const ContentStoreMovePaths& paths) {
  std::error_code ec;
  // Looks at the entry itself, so a link counts as present even when it leads nowhere. With no old
  // folder, the usual case after a finished move, nothing is logged.
  if (!fs::exists(fs::symlink_status(paths.old_dir, ec))) return;
  if (!exists_following_links(paths.new_dir)) {
    if (auto r = fs_support::create_parent_dir(paths.new_dir); !r) {
      warn_could_not_move(paths.old_dir, r.error().message());
      return;
    }
    // With no new folder yet, one rename carries the whole store. If something took the name since
    // the check above, the old folder stays and the next run merges.
    if (auto r = fs_support::gate_rename_noreplace(paths.old_dir, paths.new_dir); !r) {
      warn_could_not_move(paths.old_dir, r.error().message());
      return;
    }
    KZ_INFO(kTarget, "[content-store-move] moved {} to {}", text_of(paths.old_dir), text_of(paths.new_dir));
    return;
  }
  const MergeOutcome merged = merge_into_existing(paths);
  // Already reported by the merge; the old folder must stay, as it still holds files.
  if (merged.failed) return;
  if (merged.left_behind > 0) {
    KZ_WARN(kTarget, "[content-store-move] {} file(s) already in {} left behind in {}", merged.left_behind,
            text_of(paths.new_dir), text_of(paths.old_dir));
    return;
  }
  // The merge moves files one at a time, so the emptied shard folders still stand at this point.
  if (auto removed = fs_support::gate_remove_dir_all(paths.old_dir); !removed) {
    warn_could_not_move(paths.old_dir, removed.error().message());
  }
}

// Prefixes, selection and updates share one transaction. With a new folder
// "/data/contents.noindex", the key "data/contents/ab/cd/x.jpg" is cut to "ab/cd/x.jpg" and
// becomes "data/contents.noindex/ab/cd/x.jpg".
sqlite::Result<int64_t> rewrite_content_store_locations(Database& db, const ContentStoreMovePaths& paths) {
  return db.transaction([&](sqlite::Connection& conn) -> sqlite::Result<int64_t> {
    sqlite::Result<void> failed;
    const std::string old_prefix = local_key_prefix(conn, paths.old_dir, &failed);
    if (!failed) return std::unexpected(failed.error());
    const std::string new_prefix = local_key_prefix(conn, paths.new_dir, &failed);
    if (!failed) return std::unexpected(failed.error());

    struct Row {
      int64_t id;
      std::string rest;
    };
    // Collected in full first, so the select is finished before the updates change the column it
    // filters on.
    std::vector<Row> rows;
    {
      // Compares the prefix literally; LIKE would treat "_" and "%" in a folder name as wildcards
      // and ignore ASCII case.
      auto select = conn.prepare(
          "SELECT id, blob_key FROM locations WHERE endpoint_id = ? AND substr(blob_key, 1, length(?)) = ?");
      if (!select) return std::unexpected(select.error());
      if (auto b = select->bind_all(kLocalRootEndpointId, old_prefix, old_prefix); !b) return std::unexpected(b.error());
      for (;;) {
        auto more = select->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        const std::string key = select->column_string(1);
        rows.push_back({select->column_int(0), key.substr(old_prefix.size())});
      }
    }
    auto update = conn.prepare("UPDATE locations SET blob_key = ? WHERE id = ?");
    if (!update) return std::unexpected(update.error());
    int64_t count = 0;
    for (const auto& row : rows) {
      // A row whose file has not arrived keeps its old key for a later run. A clash counts as
      // arrived, since the new folder holds a file of that name.
      if (!is_regular_following_links(paths.new_dir / row.rest)) continue;
      update->reset();
      if (auto b = update->bind_all(new_prefix + row.rest, row.id); !b) return std::unexpected(b.error());
      if (auto r = update->run(); !r) return std::unexpected(r.error());
      ++count;
    }
    return count;
  });
}

void move_content_store(Database& db, e2e_core::CleanupStore& cleanup, const ContentStoreMovePaths& paths) {
  move_content_store_files(paths);

  // Runs even when no file was moved just now: a run stopped between the rename and this step
  // leaves old keys behind with no old folder to show for it.
  auto rewritten = rewrite_content_store_locations(db, paths);
  if (!rewritten) {
    KZ_WARN(kTarget, "[content-store-move] could not rewrite locations: {}", rewritten.error().message);
  } else if (*rewritten > 0) {
    KZ_INFO(kTarget, "[content-store-move] {} location(s) now point into {}", *rewritten, text_of(paths.new_dir));
  }

  auto rebased = e2e_core::rebase_cleanup_paths(cleanup, paths.state_dir, paths.old_dir, paths.new_dir);
  if (!rebased) {
    KZ_WARN(kTarget, "[content-store-move] could not rebase cleanup tasks: {}", rebased.error());
  } else if (*rebased > 0) {
    KZ_INFO(kTarget, "[content-store-move] rebased {} pending cleanup task(s)", *rebased);
  }
}

}  // namespace kz::media_lib
