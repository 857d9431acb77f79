// Replace import: the library database file swapped for another library file, after a backup.
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app-file/db_key.hpp"
#include "app-support/world_gate.hpp"
#include "fs-support/write_gate.hpp"
#include "library_sync/path_rules.hpp"
#include "library_transfer/file_steps.hpp"
#include "library_transfer/library_file.hpp"
#include "media_lib/database.hpp"
#include "observability/log.hpp"
#include "util-common/id.hpp"

namespace kz::library_transfer {

using app_file::ApiError;
using app_file::ErrorCode;

namespace {

// A failure's text, as the user reads it inside the replace's failure message.
struct Failure {
  // Set inside the brackets of the message replace_failed builds, so it carries no closing full
  // stop.
  std::string text;
};

Failure db_failure(const sqlite::Error& error) { return {error.text()}; }
Failure io_failure(std::error_code code) { return {code.message()}; }

// A failure text of "disk full" gives "Could not replace the library (disk full). Restart KelmoZib
// before using it again."
ApiError replace_failed(const Failure& failure) {
  return app_file::file_error(ErrorCode::InternalError, "Could not replace the library (" + failure.text +
                                                            "). Restart KelmoZib before using it again.");
}

// `text` as a LIKE pattern that matches itself literally, escaped with '\'.
std::string like_literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The backslash is escaped too, since it is the escape sign itself. A folder "/a_b" becomes
    // "/a\_b"; left bare, its underscore would match any one character, and "/axb" would count as
    // the same folder.
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

// A location's full path: its endpoint's mount path, then its blob key or folder and file name.
constexpr std::string_view kLocationPath =
    "((CASE WHEN (SELECT b.mount_path FROM endpoint_bindings b WHERE b.endpoint_id = l.endpoint_id LIMIT 1) = '' "
    "THEN '' ELSE rtrim(COALESCE((SELECT b.mount_path FROM endpoint_bindings b WHERE b.endpoint_id = l.endpoint_id "
    "LIMIT 1), ''), '/') || '/' END) || CASE WHEN l.blob_key IS NOT NULL THEN l.blob_key WHEN f.rel_path IS NULL OR "
    "f.rel_path = '' THEN l.file_name ELSE f.rel_path || '/' || l.file_name END)";

// Live media whose files lie in another channel's data folder (each medium once).
sqlite::Result<int64_t> count_media_in_other_folders(sqlite::Connection& file, const ReplaceRequest& request) {
  // Without other folders the condition below would be an empty pair of brackets, which is no
  // valid SQL.
  if (request.other_data_dirs.empty()) return 0;
  std::string inside;
  for (size_t i = 0; i < request.other_data_dirs.size(); ++i) {
    // One LIKE for each folder, joined by OR: two folders give two placeholders, and the folder of
    // this library takes the third, behind the brackets.
    inside += fmt::format("{}{} LIKE ? ESCAPE '\\'", i ? " OR " : "", kLocationPath);
  }
  // The last condition leaves out files under this library's own data folder, which matters when
  // that folder lies inside one of the others. DISTINCT counts an asset with several such files
  // once.
  const std::string sql = fmt::format(
      "SELECT COUNT(DISTINCT r.asset_id) FROM locations l JOIN asset_resources r ON r.id = l.resource_id AND "
      "r.deleted_hlc IS NULL LEFT JOIN folders f ON f.id = l.folder_id WHERE l.deleted_hlc IS NULL AND ({}) AND {} "
      "NOT LIKE ? ESCAPE '\\'",
      inside, kLocationPath);
  auto stmt = file.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  int index = 0;
  for (const fs::path& dir : request.other_data_dirs) {
    // Bound in the order the placeholders were written, starting at 1. The slash before the
    // percent sign keeps the match to whole folder names: "/data/a/%" does not match "/data/ab/x".
    if (auto r = stmt->bind(++index, like_literal(dir.string()) + "/%"); !r) return std::unexpected(r.error());
  }
  if (auto r = stmt->bind(++index, like_literal(request.data_dir.string()) + "/%"); !r) return std::unexpected(r.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  return *row ? stmt->column_int(0) : 0;
}

// The file's media counts, best effort: a count that cannot be made is 0.
void count_media(const fs::path& source, const ReplaceRequest& request, ReplaceReport& report) {
  // Works on the source itself, read-only. If the file does not open, both counts keep their
  // starting 0 and the replace goes on.
  auto file = open_library_file(source, request.key_hex);
  if (!file) return;
  if (auto total = file->query_int("SELECT COUNT(*) FROM assets WHERE deleted_hlc IS NULL AND trashed_at_ms IS NULL")) {
    report.media_total = total->value_or(0);
  }
  // Made apart from the total, so that one count can fail without losing the other.
  if (auto other = count_media_in_other_folders(*file, request)) report.media_in_other_container = *other;
}

// Every live folder and location of the file names a place inside its folder.
sqlite::Result<bool> paths_stay_inside(sqlite::Connection& file) {
  // Rows marked deleted are not checked, here and for the locations below.
  auto folders = file.prepare("SELECT rel_path FROM folders WHERE deleted_hlc IS NULL");
  if (!folders) return std::unexpected(folders.error());
  for (;;) {
    auto row = folders->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    // The first bad path settles the answer; the end of this loop only leads on to the locations.
    if (!library_sync::is_relative_folder_path(folders->column_text(0))) return false;
  }
  auto locations = file.prepare("SELECT file_name, blob_key FROM locations WHERE deleted_hlc IS NULL");
  if (!locations) return std::unexpected(locations.error());
  for (;;) {
    auto row = locations->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return true;
    // The file name is checked even when the row has a blob key, and the key only when it is not
    // NULL. Either one alone can make the whole file refused.
    if (!library_sync::is_plain_name(locations->column_text(0))) return false;
    if (!locations->is_null(1) && !library_sync::is_relative_key(locations->column_text(1))) return false;
  }
}

// Checks the copy, gives it a change log of its own and makes it one self-contained file.
std::expected<void, Failure> prepare_replacing(const fs::path& replacing, std::string_view key_hex) {
  // Opened read-write, because the log id is changed and the write-ahead log emptied below. This
  // touches only the copy, not the file the caller named.
  auto file = open_library_file(replacing, key_hex, FileAccess::OwnCopy);
  if (!file) return std::unexpected(Failure{file.error().message});
  // A page that does not decrypt fails the check as an error rather than as a finding.
  auto whole = library_file_whole(*file);
  // An error and a finding get the same text, since both mean that the copy cannot take the
  // library's place.
  if (!whole || !*whole) return std::unexpected(Failure{std::string(kSnapshotDamaged)});
  auto inside = paths_stay_inside(*file);
  if (!inside) return std::unexpected(db_failure(inside.error()));
  if (!*inside) return std::unexpected(Failure{"the snapshot is damaged: a file path leaves its folder"});
  // The table is looked up first, because an UPDATE on a missing table would fail the replace of a
  // file that has no change log.
  auto has_log = file->query_int(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'change_log_meta'");
  if (!has_log) return std::unexpected(db_failure(has_log.error()));
  if (has_log->value_or(0) >= 1) {
    // There is no WHERE, so every row of the table gets the new id. The statement ends with this
    // block, before the checkpoint and the close.
    auto stmt = file->prepare("UPDATE change_log_meta SET log_id = ?");
    if (!stmt) return std::unexpected(db_failure(stmt.error()));
    if (auto r = stmt->bind(1, util::new_uuid()); !r) return std::unexpected(db_failure(r.error()));
    if (auto r = stmt->run(); !r) return std::unexpected(db_failure(r.error()));
  }
  // The new log id may still stand only in the write-ahead log. It has to reach the main file
  // before the side files are deleted, and the connection has to be closed in between.
  if (auto r = file->exec("PRAGMA wal_checkpoint(TRUNCATE)"); !r) return std::unexpected(db_failure(r.error()));
  *file = sqlite::Connection();
  for (const char* side : {"-wal", "-shm"}) {
    if (auto r = fs_support::gate_remove_file_if_exists(fs::path(replacing.string() + side)); !r) {
      return std::unexpected(io_failure(r.error()));
    }
  }
  // Flushed before the later rename, so that data.db does not come to name contents the disk has
  // not received.
  if (auto r = flush_file(replacing); !r) return std::unexpected(io_failure(r.error()));
  return {};
}

// Moves everything the open library's write-ahead log holds into data.db, on a connection of
// our own once the pool is closed, so data.db alone is the whole library.
std::expected<void, Failure> checkpoint_closed_library(const fs::path& database_file, std::string_view key_hex) {
  // Read-write, since a checkpoint writes to the main file. The caller must have closed the
  // library's own connections first, or they could block it.
  auto conn = open_library_file(database_file, key_hex, FileAccess::OwnCopy);
  if (!conn) return std::unexpected(Failure{conn.error().message});
  auto stmt = conn->prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!stmt) return std::unexpected(db_failure(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(db_failure(row.error()));
  // The first column is 1 when another connection kept the checkpoint from finishing. Going on
  // would delete a log that still holds part of the library, so the replace stops here.
  if (*row && stmt->column_int(0) != 0) return std::unexpected(Failure{"the library is still in use"});
  return {};
}

// For "data.db" and 42 this gives "data-replaced-42.db". is_backup_name has to recognise the same
// form, so change the two together.
std::string backup_name(const fs::path& database_file, uint64_t now_ms) {
  std::string stem = database_file.stem().string();
  if (stem.empty()) stem = "data";
  return stem + "-replaced-" + std::to_string(now_ms) + ".db";
}

// A backup in the making does not end in ".db", so is_backup_name refuses its full name; the sweep
// cuts this suffix off before it asks.
constexpr std::string_view kPartialSuffix = ".partial";

// "<stem>-replaced-<digits>.db", the name of a replace's backup.
bool is_backup_name(std::string_view name) {
  // The 10 is the length of "-replaced-" and the 3 that of ".db". In "data-replaced-42.db", 19
  // characters long, the marker is at 4, so the digits start at 14 and are 19 - 4 - 10 - 3 = 2
  // long: "42". The marker ends in a hyphen and cannot overlap ".db", so the length does not fall
  // below zero.
  const auto at = name.find("-replaced-");
  if (at == std::string_view::npos || !name.ends_with(".db")) return false;
  const std::string_view digits = name.substr(at + 10, name.size() - at - 10 - 3);
  return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

// Links are not followed, so a symbolic link with a backup's name is no plain file and the sweep
// passes it by. A status that cannot be read answers false too.
bool is_plain_file(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

// A link whose target is missing still counts as there, since the link itself is looked at. Any
// error counts as not there.
bool exists_at(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

// Touches only names a replace makes itself, and asks for the lock on a file before removing it.
// Errors are passed over, so start-up does not fail because of a leftover.
std::vector<fs::path> remove_interrupted_replace(const fs::path& database_file, const fs::path& backup_dir) {
  std::vector<fs::path> removed;
  // The main file goes first, then its side files, each on its own: one that cannot be removed
  // does not stop the others and is not listed.
  auto remove_all_of = [&](const fs::path& db) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
      const fs::path p(db.string() + suffix);
      if (!exists_at(p)) continue;
      if (auto r = fs_support::gate_remove_file_if_exists(p); r && *r) removed.push_back(p);
    }
  };
  const fs::path replacing(database_file.string() + ".replacing");
  // A lock on the copy means another process is in the middle of a replace; taking the file away
  // would break its swap.
  if (!held_by_a_writer(replacing)) remove_all_of(replacing);
  std::error_code ec;
  // The error code form does not throw: a backup folder that is missing or cannot be read ends the
  // loop with nothing removed there.
  for (fs::directory_iterator it(backup_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    if (!is_plain_file(path)) continue;
    if (name.ends_with(kPartialSuffix) && is_backup_name(std::string_view(name).substr(0, name.size() - kPartialSuffix.size()))) {
      if (!held_by_a_writer(path)) remove_all_of(path);
    } else if (is_backup_name(name)) {
      // An earlier version wrote its backup under the final name: an empty one was cut short.
      std::error_code size_ec;
      // Only a size that was really read as 0 counts. A backup with contents under its final name
      // is never removed here.
      if (fs::file_size(path, size_ec) == 0 && !size_ec && !held_by_a_writer(path)) remove_all_of(path);
    }
  }
  for (const auto& p : removed) KZ_INFO("library_transfer", "removed what an interrupted replace left: {}", p.string());
  return removed;
}

// Runs in three stages: back up, prepare a checked copy, swap. Up to close_for_good a failure
// leaves the open library usable. After it the library stays closed, and the failure text names
// the backup.
std::expected<ReplaceReport, ApiError> import_replace(media_lib::Database& library, const ReplaceRequest& request,
                                                      app_support::WorldGate* gate) {
  if (auto checked = check_library_file_version(request.path, request.key_hex); !checked) {
    return std::unexpected(checked.error());
  }
  const fs::path source(request.path);
  ReplaceReport report;
  // Counted from the source before anything is changed; the numbers are only reported and decide
  // nothing.
  count_media(source, request, report);

  // No background write lands between the backup and the swap.
  std::optional<app_support::WorldGateGuard> held;
  if (gate) held.emplace(gate->begin("library-replace", 0, 1));

  if (auto r = fs_support::gate_create_dir_all(request.backup_dir); !r) {
    return std::unexpected(replace_failed(io_failure(r.error())));
  }
  (void)remove_interrupted_replace(request.database_file, request.backup_dir);
  // The backup grows under a held temporary name and takes its own name only when whole.
  const fs::path backup = request.backup_dir / backup_name(request.database_file, request.now_ms);
  const fs::path partial(backup.string() + std::string(kPartialSuffix));
  // Created empty and locked before SQLite fills it, so the sweep of another process leaves the
  // growing backup alone.
  auto held_partial = create_held_file(partial);
  if (!held_partial) return std::unexpected(replace_failed(io_failure(held_partial.error())));
  // Used up to the rename, while the backup still has its temporary name. The open library has not
  // been touched yet.
  auto backup_failed = [&](Failure failure) {
    remove_with_side_files(partial);
    return std::unexpected(replace_failed(failure));
  };
  auto backed_up = library.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<void> {
    // VACUUM INTO accepts a target that is missing or empty, which is why the file just created
    // can be filled under its lock. It writes a complete copy, including what is still in the
    // write-ahead log.
    auto stmt = conn.prepare("VACUUM INTO ?");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto r = stmt->bind(1, partial.string()); !r) return r;
    return stmt->run();
  });
  if (!backed_up) return backup_failed(db_failure(backed_up.error()));
  // The contents go to the disk before the rename, so that the final name stands for a backup that
  // is fully written.
  if (auto r = flush_file(partial); !r) return backup_failed(io_failure(r.error()));
  // Refuses to cover an existing file, so a second replace with the same `now_ms` fails instead of
  // overwriting the first backup.
  if (auto r = fs_support::gate_rename_noreplace(partial, backup); !r) return backup_failed(io_failure(r.error()));
  // Assigning an empty handle closes the file and so gives up the lock, which stayed with the file
  // through the rename.
  held_partial = fs_support::File{};
  (void)fs_support::sync_dir(request.backup_dir);
  report.backup_path = backup.string();
  KZ_INFO("library_transfer", "library backed up to {} before a replace", report.backup_path);

  // Nothing below encrypts the copy, so a plaintext source would become a plaintext data.db. The
  // backup made above stays in its folder after this refusal.
  if (app_file::is_plaintext_sqlite(source)) {
    return std::unexpected(replace_failed(
        {"This library file was exported by an older version. Use Merge to bring it in, or export it again."}));
  }
  const fs::path replacing(request.database_file.string() + ".replacing");
  // Held until the swap is over, so that no start-up of another process takes it for a leftover.
  auto held_replacing = create_held_file(replacing);
  if (!held_replacing) {
    // The sweep above has just cleared an unlocked leftover, so a name that is still taken is
    // reported as a replace running elsewhere.
    return std::unexpected(replace_failed(held_replacing.error() == std::errc::file_exists
                                              ? Failure{"another replace of this library is running"}
                                              : io_failure(held_replacing.error())));
  }
  // Everything from here works on a copy beside data.db: the caller's file stays as it is, and the
  // final rename stays within one folder.
  if (auto r = fs_support::gate_copy(source, replacing); !r) {
    remove_with_side_files(replacing);
    return std::unexpected(replace_failed(io_failure(r.error())));
  }
  // The last step that can refuse the file while the open library is still in use.
  if (auto r = prepare_replacing(replacing, request.key_hex); !r) {
    remove_with_side_files(replacing);
    return std::unexpected(replace_failed(r.error()));
  }

  // The swap. From here on the open library stays closed until the next start.
  auto swap_failed = [&](Failure failure) {
    failure.text += ". Your previous library was saved to " + report.backup_path;
    return std::unexpected(replace_failed(failure));
  };
  // The order below is fixed: close the library, empty its write-ahead log into data.db, delete
  // the side files, then rename. If a step before the rename fails, data.db is still the old
  // library.
  library.close_for_good(std::string(kLibraryReplacedText));
  if (auto r = checkpoint_closed_library(request.database_file, request.key_hex); !r) return swap_failed(r.error());
  // A "-wal" file left from the old library would sit beside the new data.db under the name SQLite
  // expects for its log. The checkpoint has emptied it, so nothing is lost with it.
  for (const char* side : {"-wal", "-shm"}) {
    if (auto r = fs_support::gate_remove_file_if_exists(fs::path(request.database_file.string() + side)); !r) {
      return swap_failed(io_failure(r.error()));
    }
  }
  // The rename puts the new file in place of the old in one step, so there is no moment without a
  // data.db.
  if (auto r = fs_support::gate_rename(replacing, request.database_file); !r) return swap_failed(io_failure(r.error()));
  (void)fs_support::sync_dir(request.database_file.parent_path());
  KZ_INFO("library_transfer", "library replaced; it opens at the next start");
  return report;
}

// The ordered JSON type writes the keys in the order they are set here.
std::string replace_report_json(const ReplaceReport& report) {
  nlohmann::ordered_json out;
  out["backupPath"] = report.backup_path;
  out["mediaTotal"] = report.media_total;
  out["mediaInOtherContainer"] = report.media_in_other_container;
  return out.dump();
}

}  // namespace kz::library_transfer
