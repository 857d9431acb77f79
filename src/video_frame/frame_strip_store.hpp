// The persistent side of preview frame strips: the request and set tables, the frame folders
// under the thumbnail cache, the SQL predicates and data access, the removal of sets no public
// content claims any more, and `FrameStripWaker`, the coordination state shared by the frame
// worker, the commands, the import follow-up and the semantic index.
//
// Both tables are keyed by content hash; only public, plaintext contents get frames. Every id
// and hash is bound, never spliced into SQL text, and a hash names a folder only when it is made
// of ASCII letters and digits (a merged library can carry any text).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app-support/cancellation.hpp"
#include "media_lib/database.hpp"
#include "media_lib/query_builder.hpp"
#include "video_frame/batch_outcome.hpp"
#include "video_frame/frame_bridge.hpp"

namespace kz::video_frame {

// Ids per statement of the chunked operations.
inline constexpr size_t kFrameIdChunk = 500;

// ---- SQL fragments (over the aliases of the shared asset source) --------------------------

// A live, public, plaintext video with a content hash and a location.
std::string frame_eligible_video_sql();
// Eligible, online here, requested and without a set.
std::string pending_frame_video_sql();
// "EXISTS (SELECT 1 FROM contents c WHERE c.scope_tag = <public> AND c.hash = <column>)".
std::string public_content_exists_sql(std::string_view column);

// ---- Frame files ------------------------------------------------------------------------

// True for a hash that may name a folder: non-empty, ASCII letters and digits only.
bool is_frame_hash(std::string_view hash);
// "frames/ab/cd/<hash>" ("frames/<hash>" below 4 characters); none for a hash that may not
// name a folder.
std::optional<std::string> frame_set_dir(std::string_view hash);
// "<frame_set_dir>/<i>.jpg".
std::optional<std::string> frame_rel_path(std::string_view hash, size_t index);
// "<thumbnails>/frames/staging.noindex".
std::filesystem::path frame_staging_root(const std::filesystem::path& thumbnails_dir);

// A staging folder that is removed with everything in it when released, unless disarmed.
class StagingDir {
 public:
  explicit StagingDir(std::filesystem::path path) : path_(std::move(path)) {}
  // A fresh folder name (a hyphenated UUID) under the staging root; nothing is created.
  static StagingDir fresh(const std::filesystem::path& thumbnails_dir);
  StagingDir(StagingDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  StagingDir& operator=(StagingDir&&) = delete;
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  ~StagingDir();

  const std::filesystem::path& path() const { return path_; }
  // Disarms it and hands the path over (after it was moved into place or given away).
  std::filesystem::path release() { return std::exchange(path_, {}); }

 private:
  std::filesystem::path path_;
};

// ---- Data access ------------------------------------------------------------------------

// The statements of `request_preview_frames` for `ids`, one per chunk of at most 500.
std::vector<media_lib::QueryBuilder> request_preview_frames_statements(std::span<const int64_t> ids, int64_t now_ms);

// Requests frames for the eligible videos among `ids`; answers the rows inserted.
sqlite::Result<uint64_t> request_preview_frames(media_lib::Database& db, std::span<const int64_t> ids);
// Requests frames for every eligible video of the library.
sqlite::Result<uint64_t> request_preview_frames_in_library(media_lib::Database& db, std::string_view library_id);
sqlite::Result<std::set<std::string>> pending_frame_hashes(media_lib::Database& db, std::span<const int64_t> ids);
sqlite::Result<uint64_t> count_pending_frames(media_lib::Database& db);

struct FrameBatchRow {
  std::string hash;
  std::string path;
  int64_t location_id = 0;  // the copy the strip is made of
};
// Pending videos, the most recently imported first, without the excluded hashes.
sqlite::Result<std::vector<FrameBatchRow>> select_frame_batch(media_lib::Database& db,
                                                              std::span<const std::string> excluded, int64_t limit);

// Records the set of `hash`: its frame times, or none for a file that could not be decoded.
// Answers the rows affected: 0 when no public content row has the hash any more.
sqlite::Result<uint64_t> record_frame_set(media_lib::Database& db, std::string_view hash,
                                          const std::optional<StripTimes>& times);
sqlite::Result<uint64_t> delete_frame_set(media_lib::Database& db, std::string_view hash);
// Drops the requests of videos that have no set yet.
sqlite::Result<uint64_t> clear_pending_frame_requests(media_lib::Database& db);
// (hash, times_ms text) of the medium's published strip in the library.
sqlite::Result<std::optional<std::pair<std::string, std::string>>> load_frame_strip(media_lib::Database& db,
                                                                                    int64_t asset_id,
                                                                                    std::string_view library_id);

// "[0,1500,null,…]".
std::string frame_times_json(const StripTimes& times);

// ---- FrameStripWaker --------------------------------------------------------------------

class FrameStripWaker {
 public:
  // Holds the publish lock until destroyed.
  class PublishGuard {
   public:
    PublishGuard(PublishGuard&& other) noexcept : waker_(std::exchange(other.waker_, nullptr)) {}
    PublishGuard& operator=(PublishGuard&&) = delete;
    PublishGuard(const PublishGuard&) = delete;
    PublishGuard& operator=(const PublishGuard&) = delete;
    ~PublishGuard();

   private:
    friend class FrameStripWaker;
    explicit PublishGuard(FrameStripWaker* waker) : waker_(waker) {}
    FrameStripWaker* waker_;
  };

  // A waiter per hash (in order). After close every one is answered with 3 at once.
  std::vector<OutcomeReceiver> register_waiters(std::span<const std::string> hashes);
  void resolve_frame_waiter(const std::string& hash, uint8_t code);
  void resolve_frame_waiters(uint8_t code);
  void cancel_frame_waiters() { resolve_frame_waiters(kOutcomeCancelled); }
  size_t waiting_hashes() const;
  // The hashes that have waiters now.
  std::vector<std::string> waiting_hash_list() const;

  // Wakes the worker; one wake-up given while nobody waits is kept for the next wait.
  void wake();
  // Waits for a wake-up (taking it). True when woken, false on cancellation or at the deadline.
  bool wait_wake(const app_support::CancellationToken& token,
                 std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  // The publish lock, granted in the order asked (fair). None when the token fires first.
  std::optional<PublishGuard> lock_publish(const app_support::CancellationToken& token = {});

  // Set once when the worker stops; never cleared.
  void close() { closed_.store(true); }
  bool closed() const { return closed_.load(); }

  // Set at start-up by a process that runs no frame worker (the headless program): nobody there
  // waits for frames; the requests stay recorded for a start that runs the worker.
  void set_without_worker() { without_worker_.store(true); }
  bool without_worker() const { return without_worker_.load(); }

 private:
  void unlock_publish();

  mutable std::mutex waiters_mutex_;
  std::map<std::string, std::vector<OutcomeSender>> waiters_;

  std::shared_ptr<app_support::WaitCell> wake_cell_ = std::make_shared<app_support::WaitCell>();
  bool woken_ = false;  // guarded by wake_cell_->mutex

  std::shared_ptr<app_support::WaitCell> lock_cell_ = std::make_shared<app_support::WaitCell>();
  bool held_ = false;             // guarded by lock_cell_->mutex
  uint64_t next_ticket_ = 0;      // guarded by lock_cell_->mutex
  std::deque<uint64_t> tickets_;  // guarded by lock_cell_->mutex

  std::atomic<bool> closed_{false};
  std::atomic<bool> without_worker_{false};
};

// Deletes the requests and sets no public content claims, with their frame folders; answers
// the number of orphan sets found. A folder that cannot be removed keeps its row (logged) for the
// next round; a set whose hash may not name a folder is deleted without touching the disk.
sqlite::Result<uint64_t> prune_frame_sets(media_lib::Database& db, FrameStripWaker& waker,
                                          const std::filesystem::path& thumbnails_dir);

// The repair of a set whose files are gone: under the publish lock, unless `files_present`
// now finds them, removes the folder, deletes the set and wakes the worker. Answers whether
// the set was deleted; a folder that cannot be removed is the error (the row stays).
std::expected<bool, std::string> repair_frame_set(media_lib::Database& db, FrameStripWaker& waker,
                                                  const std::filesystem::path& thumbnails_dir, std::string_view hash,
                                                  const std::function<bool()>& files_present);

}  // namespace kz::video_frame
