#include "media_lib/media/thumbnail_queue.hpp"

#include "fs-support/write_gate.hpp"
#include "media_lib/database.hpp"

namespace kz::media_lib {

void OutcomeWaiter::answer(BatchOutcome outcome) {
  {
    std::lock_guard lock(cell_->mutex);
    if (outcome_) return;
    outcome_ = outcome;
  }
  cell_->cv.notify_all();
}

std::optional<BatchOutcome> OutcomeWaiter::settle(std::optional<BatchOutcome> outcome) const {
  std::lock_guard lock(cell_->mutex);
  if (!outcome_ && outcome) outcome_ = outcome;
  return outcome_;
}

std::optional<BatchOutcome> OutcomeWaiter::peek() const {
  {
    std::lock_guard lock(cell_->mutex);
    if (outcome_ || !source_) return outcome_;
  }
  return settle(source_->poll());
}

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

BatchOutcome tally_batch_outcome(const OutcomeWaiter& waiter) { return waiter.peek().value_or(BatchOutcome::Pending); }

FrameStripWaker& NoThumbnailQueue::frame_strip_waker() { return waker_; }

OutcomeWaiterPtr NoThumbnailQueue::Waker::register_waiter(const std::string&) {
  // Nothing will ever extract frames here: the waiter is answered at once.
  auto waiter = std::make_shared<OutcomeWaiter>();
  waiter->answer(BatchOutcome::Without);
  return waiter;
}

std::filesystem::path covers_note_path(const std::filesystem::path& data_dir) { return data_dir / "covers-pending"; }

std::expected<void, std::string> note_covers_pending(const std::filesystem::path& data_dir) {
  if (auto written = fs_support::write_file_atomic(covers_note_path(data_dir), std::string_view("1\n")); !written) {
    return std::unexpected(written.error().message());
  }
  return {};
}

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

std::expected<size_t, std::string> queue_missing_covers_everywhere(ThumbnailQueue& queue, Database& db) {
  auto ids = db.with_connection([](sqlite::Connection& conn) -> sqlite::Result<std::vector<int64_t>> {
    auto stmt = conn.prepare(
        "SELECT id FROM assets WHERE deleted_hlc IS NULL AND trashed_at_ms IS NULL AND "
        "scope_tag = X'00000000000000000000000000000000' ORDER BY imported_at_ms DESC, id DESC");
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<int64_t> out;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return out;
      out.push_back(stmt->column_int(0));
    }
  });
  if (!ids) return std::unexpected(ids.error().message);
  if (ids->empty()) return size_t{0};
  // Nobody waits for these covers: the answers are dropped with the waiters.
  if (auto queued = queue.enqueue_missing_thumbnails(db, *ids); !queued) return std::unexpected(queued.error());
  return ids->size();
}

}  // namespace kz::media_lib
