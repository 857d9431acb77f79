/*
 * Keeps track of covers that are still to be made. A waiter holds the outcome of a batch and
 * settles it once, either by a direct answer or from the source it follows. Small marker files
 * under the thumbnails and data folders remember contents whose cover failed and that covers are
 * pending. The last function joins these parts: it finds items without a cover in the database,
 * drops those with a failure marker and queues the rest.
 */
#include "media_lib/media/thumbnail_queue.hpp"

#include "fs-support/write_gate.hpp"
#include "media_lib/browse_scope.hpp"
#include "media_lib/database.hpp"
#include "media_lib/listing_indexes.hpp"
#include "media_lib/media/asset_files.hpp"
#include "media_lib/media/media_repository.hpp"

namespace kz::media_lib {

// The first answer stands and later ones are ignored. The lock is released before notifying, so a
// woken thread does not run straight into a held mutex.
void OutcomeWaiter::answer(BatchOutcome outcome) {
  {
    std::lock_guard lock(cell_->mutex);
    if (outcome_) return;
    outcome_ = outcome;
  }
  cell_->cv.notify_all();
}

// Records the offered outcome unless one is known already, and answers what is recorded. If two
// threads ask the source at once, both therefore end up with the same outcome.
std::optional<BatchOutcome> OutcomeWaiter::settle(std::optional<BatchOutcome> outcome) const {
  std::lock_guard lock(cell_->mutex);
  if (!outcome_ && outcome) outcome_ = outcome;
  return outcome_;
}

std::optional<BatchOutcome> OutcomeWaiter::peek() const {
  {
    // The lock covers just the look at the stored outcome. It has to be gone before the source is
    // polled, because settle takes the same mutex.
    std::lock_guard lock(cell_->mutex);
    if (outcome_ || !source_) return outcome_;
  }
  return settle(source_->poll());
}

// An empty answer means that the deadline passed or the token was cancelled before an outcome
// came. A waiter with a source waits on that source; one without waits for answer() to notify it.
std::optional<BatchOutcome> OutcomeWaiter::wait_until(std::chrono::steady_clock::time_point deadline,
                                                      const app_support::CancellationToken& token) const {
  if (source_) {
    if (auto known = peek()) return known;
    return settle(source_->wait_until(deadline, token));
  }
  std::unique_lock lock(cell_->mutex);
  (void)app_support::wait_on(cell_, lock, token, deadline, [&] { return outcome_.has_value(); });
  return outcome_;
}

// A waiter without an outcome yet counts as pending, and asking never blocks for one.
BatchOutcome tally_batch_outcome(const OutcomeWaiter& waiter) { return waiter.peek().value_or(BatchOutcome::Pending); }

FrameStripWaker& NoThumbnailQueue::frame_strip_waker() { return waker_; }

OutcomeWaiterPtr NoThumbnailQueue::Waker::register_waiter(const std::string&) {
  // Nothing will ever extract frames here: the waiter is answered at once.
  auto waiter = std::make_shared<OutcomeWaiter>();
  waiter->answer(BatchOutcome::Without);
  return waiter;
}

// Exactly 64 lower-case hex digits; capitals are refused. The text becomes part of a path below,
// so this check also keeps separators and dots out of it.
bool is_content_hash(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<std::filesystem::path> cover_failure_marker(const std::filesystem::path& thumbnails_dir,
                                                          std::string_view content_hash) {
  if (!is_content_hash(content_hash)) return std::nullopt;
  // The first two digits name a subfolder, so a hash starting with "ab12" lies at
  // cover-failures/ab/ab12..., and no single folder has to hold all markers.
  return thumbnails_dir / "cover-failures" / content_hash.substr(0, 2) / content_hash;
}

std::expected<void, std::string> note_cover_failure(const std::filesystem::path& thumbnails_dir,
                                                    std::string_view content_hash) {
  const auto marker = cover_failure_marker(thumbnails_dir, content_hash);
  if (!marker) return std::unexpected(std::string("the content has no hash to remember it by"));
  // The subfolder may not exist yet, so it is made before the marker is written.
  if (auto made = fs_support::gate_create_dir_all(marker->parent_path()); !made) {
    return std::unexpected(made.error().message());
  }
  if (auto written = fs_support::write_file_atomic(*marker, std::string_view("1\n")); !written) {
    return std::unexpected(written.error().message());
  }
  return {};
}

void forget_cover_failure(const std::filesystem::path& thumbnails_dir, std::string_view content_hash) {
  // A marker can only be found for a valid hash, which is what allows the path below to be
  // dereferenced without a test.
  if (!cover_failed_before(thumbnails_dir, content_hash)) return;
  (void)fs_support::gate_remove_file_if_exists(*cover_failure_marker(thumbnails_dir, content_hash));
}

// Uses the error code form, so an unreadable path reads as "not failed" and the cover is tried
// again instead of an exception being thrown.
bool cover_failed_before(const std::filesystem::path& thumbnails_dir, std::string_view content_hash) {
  const auto marker = cover_failure_marker(thumbnails_dir, content_hash);
  std::error_code ec;
  return marker && std::filesystem::is_regular_file(*marker, ec);
}

std::filesystem::path covers_note_path(const std::filesystem::path& data_dir) { return data_dir / "covers-pending"; }

std::expected<void, std::string> note_covers_pending(const std::filesystem::path& data_dir) {
  if (auto written = fs_support::write_file_atomic(covers_note_path(data_dir), std::string_view("1\n")); !written) {
    return std::unexpected(written.error().message());
  }
  return {};
}

// Only the presence of the note counts; its content is never read here.
bool covers_pending(const std::filesystem::path& data_dir) {
  std::error_code ec;
  return std::filesystem::is_regular_file(covers_note_path(data_dir), ec);
}

std::expected<void, std::string> clear_covers_pending(const std::filesystem::path& data_dir) {
  if (auto removed = fs_support::gate_remove_file_if_exists(covers_note_path(data_dir)); !removed) {
    return std::unexpected(removed.error().message());
  }
  return {};
}

namespace {

// The part of `cover_can_be_made_sql` that needs only the item, its primary resource and its
// content: in a library whose covers are made, nearly every row ends at its first test.
std::string cover_missing_sql() {
  // Expects the aliases a, r and c for item, resource and content. The resource's own value goes
  // before the content's, and an unknown mime type is read as 0 so that the comparison with 3 does
  // not turn into NULL and drop the row.
  std::string sql = "COALESCE(r.thumb_rel, c.thumb_rel, '') = '' AND COALESCE(r.file_type, c.file_type) IN (1, 2, 4) "
                    "AND COALESCE(r.mime_type, c.mime_type, 0) <> 3 AND a.deleted_hlc IS NULL AND a.trashed_at_ms IS "
                    "NULL AND a.scope_tag = ";
  sql += kPublicScopeLiteral;
  return sql;
}

}  // namespace

// Adds the tests that need the copy, alias l: there must be one, it must not be encrypted, and its
// file must be here. The query using this has to join the locations.
std::string cover_can_be_made_sql() {
  std::string sql = cover_missing_sql();
  sql += " AND l.id IS NOT NULL AND l.crypto_scheme IS NULL AND ";
  sql += FILE_HERE_EXPR;
  return sql;
}

std::unordered_set<std::string> contents_whose_cover_failed(const std::filesystem::path& thumbnails_dir) {
  std::unordered_set<std::string> failed;
  std::error_code ec;
  const std::filesystem::path root = thumbnails_dir / "cover-failures";
  // If the folder does not exist the error code is set and the loop has no rounds, so no recorded
  // failures simply gives an empty set.
  for (const auto& shard : std::filesystem::directory_iterator(root, ec)) {
    std::error_code inner;
    if (!shard.is_directory(inner)) continue;
    for (const auto& marker : std::filesystem::directory_iterator(shard.path(), inner)) {
      std::string name = marker.path().filename().string();
      std::error_code kind;
      // A name must be a full hash and lie in the subfolder of its own first digits. Anything else
      // is skipped, since cover_failure_marker would never look for it there.
      if (is_content_hash(name) && name.starts_with(shard.path().filename().string()) && marker.is_regular_file(kind)) {
        failed.insert(std::move(name));
      }
    }
  }
  return failed;
}

// Answers how many items were handed to the queue, not how many covers were made. Zero means that
// nothing was missing or that everything missing had failed before.
std::expected<size_t, std::string> queue_missing_covers_everywhere(ThumbnailQueue& queue, Database& db,
                                                                   const std::filesystem::path& thumbnails_dir) {
  struct Missing {
    int64_t id = 0;
    std::string hash;
  };
  // The items without a cover are found first over the items, their resources and contents
  // alone, starting from the resources without a cover of their own (an index keeps them, and
  // the join is written in that order); only they are joined with their copies and places.
  auto rows = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::vector<Missing>> {
    auto without_cover = indexed_by(conn, kWithoutCoverIndex);
    if (!without_cover) return std::unexpected(without_cover.error());
    // SQLite does not reorder a CROSS JOIN, so the inner query really starts from the indexed
    // resources. The outer query repeats the cover test together with the copy's conditions and
    // puts the latest imports first, with the higher id first on a tie.
    const std::string sql = "SELECT a.id, COALESCE(c.hash, '') " + asset_source_from_sql() +
                            " WHERE a.id IN (SELECT r.asset_id FROM asset_resources r " + *without_cover +
                            "CROSS JOIN assets a ON a.id = r.asset_id AND a.master_resource_id = r.id LEFT JOIN "
                            "contents c ON c.id = r.content_id WHERE " +
                            std::string(kWithoutCoverSql) + " AND " + cover_missing_sql() + ") AND " +
                            cover_can_be_made_sql() + " ORDER BY a.imported_at_ms DESC, a.id DESC";
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<Missing> out;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return out;
      out.push_back({stmt->column_int(0), stmt->column_string(1)});
    }
  });
  if (!rows) return std::unexpected(rows.error().message);
  // Returning here spares the walk through the marker folders when there is nothing to queue.
  if (rows->empty()) return size_t{0};
  // The failures are read once, not looked for item by item.
  const auto failed = contents_whose_cover_failed(thumbnails_dir);
  std::vector<int64_t> ids;
  ids.reserve(rows->size());
  for (const auto& row : *rows) {
    // Failures are remembered by content, so one marker holds back all items that share the same
    // file content.
    if (!failed.contains(row.hash)) ids.push_back(row.id);
  }
  if (ids.empty()) return size_t{0};
  // Nobody waits for these covers: the answers are dropped with the waiters.
  if (auto queued = queue.enqueue_missing_thumbnails(db, ids); !queued) return std::unexpected(queued.error());
  return ids.size();
}

}  // namespace kz::media_lib
