// Export of the open library into a library file the user takes along.
#include <sys/stat.h>

#include <algorithm>
#include <iterator>

#include "fs-support/private_files.hpp"
#include "fs-support/write_gate.hpp"
#include "library_transfer/file_steps.hpp"
#include "library_transfer/library_file.hpp"
#include "media_lib/database.hpp"

namespace kz::library_transfer {
namespace {

using app_file::ApiError;
using app_file::ErrorCode;
using app_file::FileUtilError;

ApiError io_error(std::error_code code) { return app_file::file_error_to_api(FileUtilError::io(code)); }

// A database failure of the export: a library whose file is damaged is said in words, anything
// else as the shared conversion says it.
ApiError export_failure(const sqlite::Error& error) {
  if (error.is_corrupt() || error.is_not_a_database()) {
    return app_file::file_error(ErrorCode::DatabaseError,
                                "The library cannot be exported: a part of its database file is damaged and cannot be "
                                "read.");
  }
  return app_file::database_error_to_api(error);
}

ApiError refused_place() {
  return app_file::file_error(ErrorCode::InvalidParam, "choose a place outside the app's own folders");
}

// Whether `path` lies inside `dir` (both as the file system resolves them now).
bool lies_inside(const fs::path& path, const fs::path& dir) {
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(path, ec);
  if (ec) return false;
  const fs::path d = fs::weakly_canonical(dir, ec);
  if (ec || d.empty()) return false;
  auto [dir_end, path_end] = std::mismatch(d.begin(), d.end(), p.begin(), p.end());
  // A trailing empty component of the folder ("a/b/") matches anything.
  return dir_end == d.end() || (std::next(dir_end) == d.end() && dir_end->empty());
}

bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

bool is_protected(const fs::path& destination, const ProtectedPlaces& places) {
  if (!places.data_dir.empty() && lies_inside(destination, places.data_dir)) return true;
  for (const fs::path& file : {places.database_file, fs::path(places.database_file.string() + "-wal"),
                               fs::path(places.database_file.string() + "-shm"), places.keyring_file}) {
    if (!file.empty() && same_file(destination, file)) return true;
  }
  return false;
}

// The copy's statements, children before the rows they point at. "{kept}" is the list of
// kept scope tags.
constexpr std::string_view kCleanup[] = {
    "DELETE FROM location_observations WHERE location_id IN (SELECT id FROM locations WHERE scope_tag NOT IN "
    "({kept}))",
    "DELETE FROM locations WHERE scope_tag NOT IN ({kept})",
    "DELETE FROM asset_resources WHERE scope_tag NOT IN ({kept})",
    "DELETE FROM asset_tags WHERE scope_tag NOT IN ({kept})",
    "DELETE FROM assets WHERE scope_tag NOT IN ({kept})",
    "DELETE FROM collection_items WHERE asset_id NOT IN (SELECT id FROM assets)",
    "DELETE FROM tag_names WHERE scope_tag NOT IN ({kept})",
    "DELETE FROM tags WHERE scope_tag NOT IN ({kept})",
    "DELETE FROM folders WHERE scope_tag NOT IN ({kept})",
    "DELETE FROM contents WHERE scope_tag NOT IN ({kept})",
};

sqlite::Result<void> drop_other_vaults(sqlite::Connection& copy, const std::vector<std::vector<uint8_t>>& kept) {
  std::string list = "X'00000000000000000000000000000000'";
  for (size_t i = 0; i < kept.size(); ++i) list += ", ?";
  auto tx = sqlite::Transaction::begin(copy);
  if (!tx) return std::unexpected(tx.error());
  for (std::string_view pattern : kCleanup) {
    std::string sql(pattern);
    const bool has_list = sql.find("{kept}") != std::string::npos;
    if (has_list) sql.replace(sql.find("{kept}"), 6, list);
    auto stmt = copy.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (has_list) {
      for (size_t i = 0; i < kept.size(); ++i) {
        if (auto r = stmt->bind_blob(static_cast<int>(i + 1), kept[i]); !r) return r;
      }
    }
    if (auto r = stmt->run(); !r) return r;
  }
  return tx->commit();
}

}  // namespace

std::expected<ExportReport, ApiError> export_library(media_lib::Database& library, const ExportRequest& request) {
  auto parsed = app_file::parse_user_path(request.destination);
  if (!parsed) return std::unexpected(app_file::file_error(ErrorCode::InvalidParam, parsed.error().message));
  // A place the user picked is a full path; a relative one would land wherever the program
  // happens to run.
  if (!parsed->is_absolute()) {
    return std::unexpected(app_file::file_error(ErrorCode::InvalidParam, "choose a full path to export to"));
  }
  const fs::path destination = *parsed;
  if (is_protected(destination, request.protect)) return std::unexpected(refused_place());
  std::error_code ec;
  if (fs::is_directory(destination, ec)) {
    return std::unexpected(app_file::file_error(ErrorCode::InvalidParam, "the destination is a folder"));
  }

  const fs::path parent = destination.parent_path();
  if (auto r = fs_support::gate_create_dir_all(parent); !r) return std::unexpected(io_error(r.error()));
  // The copy is made in a private file of its own beside the destination.
  const fs::path temp = fs_support::temp_sibling_path(destination);
  {
    auto file = fs_support::gate_create_new_file(temp);
    if (!file) return std::unexpected(io_error(file.error()));
    if (auto r = fs_support::make_private(temp, fs_support::PrivateKind::File); !r) {
      remove_with_side_files(temp);
      return std::unexpected(io_error(r.error()));
    }
  }
  auto fail = [&](ApiError error) -> std::expected<ExportReport, ApiError> {
    remove_with_side_files(temp);
    return std::unexpected(std::move(error));
  };

  // A consistent image of the library, encrypted with the library's own key.
  auto copied = library.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<void> {
    auto stmt = conn.prepare("VACUUM INTO ?");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto r = stmt->bind(1, temp.string()); !r) return r;
    return stmt->run();
  });
  if (!copied) return fail(export_failure(copied.error()));

  ExportReport report;
  report.path = request.destination;
  report.included_vault_rows = !request.kept_vault_tags.empty();
  {
    auto copy = open_library_file(temp, request.key_hex, FileAccess::OwnCopy);
    if (!copy) return fail(app_file::file_error_to_api(copy.error()));
    // The file holds the library's own schema: the listing indexes and tables (and the triggers
    // that keep them) are ours, made again wherever the file is opened as a library. Dropped
    // first, so the cleanup below does not keep them up to date for nothing.
    if (auto r = media_lib::drop_listing_objects(*copy); !r) return fail(export_failure(r.error()));
    if (auto r = drop_other_vaults(*copy, request.kept_vault_tags); !r) return fail(export_failure(r.error()));
    // One self-contained file, with no bytes of the removed rows left in free pages.
    if (auto r = copy->exec("PRAGMA journal_mode = DELETE"); !r) return fail(export_failure(r.error()));
    if (auto r = copy->exec("VACUUM"); !r) return fail(export_failure(r.error()));
    auto counts = count_library_tables(*copy);
    if (!counts) return fail(export_failure(counts.error()));
    report.tables = std::move(*counts);
  }
  if (auto r = flush_file(temp); !r) return fail(io_error(r.error()));
  if (auto r = fs_support::gate_rename(temp, destination); !r) return fail(io_error(r.error()));
  (void)fs_support::sync_dir(parent);
  report.byte_size = fs::file_size(destination, ec);
  if (ec) report.byte_size = 0;
  return report;
}

}  // namespace kz::library_transfer
