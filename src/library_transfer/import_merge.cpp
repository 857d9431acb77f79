// Merge import: another library file brought into the open library row by row.
#include "app-support/world_gate.hpp"
#include "library_transfer/library_file.hpp"
#include "media_lib/database.hpp"
#include "observability/log.hpp"

namespace kz::library_transfer {

using app_file::ApiError;
using app_file::ErrorCode;

// Nothing is written to the open library until the file has passed the version check, opened and
// proved whole. Errors of those first steps are turned into an ApiError at once.
std::expected<library_sync::MergeReport, ApiError> import_merge(media_lib::Database& library, std::string_view path,
                                                                 std::string_view key_hex,
                                                                 app_support::WorldGate* gate) {
  // The check opens and closes the file by itself; only its refusal matters here, and the counts
  // it gathers are dropped.
  if (auto checked = check_library_file_version(path, key_hex); !checked) return std::unexpected(checked.error());
  auto snapshot = open_library_file(fs::path(path), key_hex);
  if (!snapshot) return std::unexpected(app_file::file_error_to_api(snapshot.error()));
  // A torn or damaged file is refused before anything is written.
  auto whole = library_file_whole(*snapshot);
  if (!whole) return std::unexpected(app_file::database_error_to_api(whole.error()));
  if (!*whole) return std::unexpected(app_file::file_error(ErrorCode::InvalidParam, std::string(kSnapshotDamaged)));

  // Background workers wait at the gate for the whole transaction.
  std::optional<app_support::WorldGateGuard> held;
  if (gate) held.emplace(gate->begin("library-merge", 0, 1));

  library_sync::MergeError failure;
  bool failed = false;
  // The callback can answer only a sqlite::Error, so a merge error travels beside it in `failure`,
  // and `failed` tells that it was set.
  auto merged = library.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<library_sync::MergeReport> {
    auto tx = sqlite::Transaction::begin(conn);
    if (!tx) return std::unexpected(tx.error());
    auto report = library_sync::merge_library_snapshot(*snapshot, conn);
    if (!report) {
      failed = true;
      failure = std::move(report.error());
      return std::unexpected(sqlite::Error{1, 1, failure.message});  // the transaction rolls back
    }
    if (auto c = tx->commit(); !c) return std::unexpected(c.error());
    return std::move(*report);
  });
  if (merged) return std::move(*merged);
  // A merge error that is not the database's is logged in full, while the caller gets only a
  // general text.
  if (failed && failure.kind != library_sync::MergeError::Kind::Database) {
    KZ_WARN("library_transfer", "merge import failed: {}", failure.message);
    return std::unexpected(app_file::file_error(ErrorCode::InternalError, "Internal error"));
  }
  // With `failed` still false the error came from outside the merge itself, such as the
  // transaction's begin or commit, and stands in `merged`.
  return std::unexpected(app_file::database_error_to_api(failed ? failure.database : merged.error()));
}

}  // namespace kz::library_transfer
