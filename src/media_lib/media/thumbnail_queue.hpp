// What the import follow-up asks of the thumbnail and frame workers: queue thumbnails and
// preview frames for new items and wait for one answer per queued item or content hash. The
// workers fill the answers; the follow-up only reads them. `NoThumbnailQueue` queues nothing,
// so every chunk completes at once: it stands where no worker renders (tests, and the frame
// half until a preview-frame worker exists).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app-support/cancellation.hpp"

namespace kz::media_lib {

class Database;

// One waiter's answer; Pending while none has come.
enum class BatchOutcome { Pending, Done, Failed, Without, Cancelled };

// Where a waiter's answer comes from when another queue keeps it (that queue's own one-shot
// channel): looked at without waiting, or waited for.
class OutcomeSource {
 public:
  virtual ~OutcomeSource() = default;
  virtual std::optional<BatchOutcome> poll() = 0;
  virtual std::optional<BatchOutcome> wait_until(std::chrono::steady_clock::time_point deadline,
                                                 const app_support::CancellationToken& token) = 0;
};

// A one-shot answer slot: the first answer counts, later ones are ignored. Built over a source,
// it takes its answer from there.
class OutcomeWaiter {
 public:
  OutcomeWaiter() = default;
  explicit OutcomeWaiter(std::shared_ptr<OutcomeSource> source) : source_(std::move(source)) {}

  void answer(BatchOutcome outcome);
  std::optional<BatchOutcome> peek() const;
  // Waits for the answer, the token or the deadline; the answer when there is one.
  std::optional<BatchOutcome> wait_until(std::chrono::steady_clock::time_point deadline,
                                         const app_support::CancellationToken& token) const;

 private:
  std::optional<BatchOutcome> settle(std::optional<BatchOutcome> outcome) const;

  std::shared_ptr<app_support::WaitCell> cell_ = std::make_shared<app_support::WaitCell>();
  std::shared_ptr<OutcomeSource> source_;
  mutable std::optional<BatchOutcome> outcome_;  // guarded by cell_->mutex
};
using OutcomeWaiterPtr = std::shared_ptr<OutcomeWaiter>;

// Counts one waiter's answer; Pending while it has none.
BatchOutcome tally_batch_outcome(const OutcomeWaiter& waiter);

// The preview-frame worker's waiters, one per content hash, and its wake-up.
class FrameStripWaker {
 public:
  virtual ~FrameStripWaker() = default;
  virtual OutcomeWaiterPtr register_waiter(const std::string& content_hash) = 0;
  virtual void wake() = 0;
  // Set by the frame worker when it cannot serve waiters now (read with acquire ordering).
  virtual bool flag() const = 0;
  // Answers every registered waiter Cancelled.
  virtual void cancel_frame_waiters() = 0;
};

using QueueResult = std::expected<void, std::string>;

class ThumbnailQueue {
 public:
  virtual ~ThumbnailQueue() = default;
  // Queues the items that still lack a thumbnail; one waiter per queued item.
  virtual std::expected<std::vector<OutcomeWaiterPtr>, std::string> enqueue_missing_thumbnails(
      Database& db, std::span<const int64_t> item_ids) = 0;
  virtual QueueResult request_preview_frames(Database& db, std::span<const int64_t> item_ids) = 0;
  virtual std::expected<std::vector<std::string>, std::string> pending_frame_hashes(
      Database& db, std::span<const int64_t> item_ids) = 0;
  virtual FrameStripWaker& frame_strip_waker() = 0;
};

// Queues nothing: no waiters, no pending frames.
class NoThumbnailQueue final : public ThumbnailQueue {
 public:
  std::expected<std::vector<OutcomeWaiterPtr>, std::string> enqueue_missing_thumbnails(
      Database&, std::span<const int64_t>) override {
    return std::vector<OutcomeWaiterPtr>{};
  }
  QueueResult request_preview_frames(Database&, std::span<const int64_t>) override { return {}; }
  std::expected<std::vector<std::string>, std::string> pending_frame_hashes(Database&,
                                                                            std::span<const int64_t>) override {
    return std::vector<std::string>{};
  }
  FrameStripWaker& frame_strip_waker() override;

 private:
  class Waker final : public FrameStripWaker {
   public:
    OutcomeWaiterPtr register_waiter(const std::string&) override;
    void wake() override {}
    bool flag() const override { return false; }
    void cancel_frame_waiters() override {}
  };
  Waker waker_;
};

// ---- Covers left to make ------------------------------------------------------------------
//
// Covers are work found again from the rows: an item without its cover is work to do, at every
// start that serves a session and at every one-shot call that asks for covers, until the cover
// exists. A cover that could not be made from a file that was there to read (a damaged picture,
// a clip without a frame to decode, a sound without artwork) is remembered by its content in the
// thumbnail cache, so that covers made unasked pass it by instead of trying it again at every
// start; a cover the person asks for tries again. Emptying the cache forgets both.

// Whether `text` is a content hash (64 lower-case hexadecimal digits): only such a text names a
// file of the cache, so a damaged or foreign row can never steer a path out of it.
bool is_content_hash(std::string_view text);

// Where the failure of a content's cover is remembered; none for a text that is no content hash.
std::optional<std::filesystem::path> cover_failure_marker(const std::filesystem::path& thumbnails_dir,
                                                          std::string_view content_hash);
// Remembers (or forgets) that no cover could be made of the content; an error text when the
// cache cannot be written.
std::expected<void, std::string> note_cover_failure(const std::filesystem::path& thumbnails_dir,
                                                    std::string_view content_hash);
void forget_cover_failure(const std::filesystem::path& thumbnails_dir, std::string_view content_hash);
bool cover_failed_before(const std::filesystem::path& thumbnails_dir, std::string_view content_hash);

// After a replace the rows name covers of another installation's cache: the note "covers-pending"
// in the data folder asks the next start to forget the ones that have no file here (it is
// removed once they are forgotten). Notes of earlier builds, written after a merge too, ask the same.
std::filesystem::path covers_note_path(const std::filesystem::path& data_dir);
// Writes the note (through the write gate); an error text when it cannot be written.
std::expected<void, std::string> note_covers_pending(const std::filesystem::path& data_dir);
bool covers_pending(const std::filesystem::path& data_dir);
std::expected<void, std::string> clear_covers_pending(const std::filesystem::path& data_dir);

// When an item's cover can be made now, as conditions over the asset-source FROM clause
// (`asset_source_from_sql`): a live public item not in the app trash and without a cover, whose
// own copy is a plaintext file here now (its volume mounted, in a place chosen here, not found
// missing) of a kind that gets a cover (a picture, a clip or a sound; a GIF is shown as it is).
// Items of other kinds, and copies offline or elsewhere, are never looked at for a cover.
std::string cover_can_be_made_sql();

// The contents whose cover failed before (see `note_cover_failure`), read from the cache at once.
std::unordered_set<std::string> contents_whose_cover_failed(const std::filesystem::path& thumbnails_dir);

// Queues the covers still missing of every item whose cover can be made now
// (`cover_can_be_made_sql`), whatever its library, newest import first, passing by the contents
// whose cover failed before. Answers how many items were handed to the queue, or the error text.
std::expected<size_t, std::string> queue_missing_covers_everywhere(ThumbnailQueue& queue, Database& db,
                                                                   const std::filesystem::path& thumbnails_dir);

}  // namespace kz::media_lib
