/*
 * Keeps the database rows, cache folders and waiting callers of preview strips in step, all keyed
 * by content hash. A request row asks for a strip and a set row records that the work is done; an
 * eligible video whose file is here is pending while it has the first without the second. Batches
 * are drawn from the pending videos, and record_frame_set ends that state. FrameStripWaker carries
 * the signals between threads: a wake flag, outcome channels per hash and a publish lock granted
 * in order of arrival. Pruning and repair hold that lock and remove a folder before its row.
 */
#include "video_frame/frame_strip_store.hpp"

#include <algorithm>

#include "fs-support/write_gate.hpp"
#include "media_lib/browse_scope.hpp"
#include "media_lib/media/asset_files.hpp"
#include "media_lib/media/media_repository.hpp"
#include "observability/log.hpp"
#include "util-common/id.hpp"
#include "util-common/time.hpp"

namespace kz::video_frame {
namespace {

namespace fs = std::filesystem;
using media_lib::QueryBuilder;
constexpr std::string_view kStripStoreLog = "video_frame::strips";
constexpr int64_t kVideoFileType = 2;

std::string id_placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

// Splits ids into runs of at most kFrameIdChunk, which bounds the values one statement has to
// bind. The last run may be shorter, and an empty span does not call f.
template <class F>
void for_each_chunk(std::span<const int64_t> ids, F&& f) {
  for (size_t at = 0; at < ids.size(); at += kFrameIdChunk) f(ids.subspan(at, std::min(kFrameIdChunk, ids.size() - at)));
}

sqlite::Result<uint64_t> run_count(media_lib::Database& db, const QueryBuilder& q) {
  return db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<uint64_t> {
    auto stmt = q.prepare(conn);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto r = stmt->run(); !r) return std::unexpected(r.error());
    // Read on the same connection right after the statement. Rows passed over by INSERT OR IGNORE
    // do not count, so requesting one new video twice gives 1, then 0.
    return static_cast<uint64_t>(conn.changes());
  });
}

}  // namespace

// Fits only after a FROM that supplies the aliases a, c, l and r. A file type in r wins over the
// one in c. Requesting, counting, batching and reading strips all build on this condition, so a
// change here moves them together.
std::string frame_eligible_video_sql() {
  return "a.deleted_hlc IS NULL AND a.trashed_at_ms IS NULL AND a.scope_tag = " +
         std::string(media_lib::kPublicScopeLiteral) + " AND c.scope_tag = " +
         std::string(media_lib::kPublicScopeLiteral) +
         " AND c.hash IS NOT NULL AND l.id IS NOT NULL AND l.crypto_scheme IS NULL AND COALESCE(r.file_type, "
         "c.file_type) = " +
         std::to_string(kVideoFileType);
}

// A set row ends the pending state whatever its times hold, so a video stored with NULL times is
// not tried again until that row is deleted.
std::string pending_frame_video_sql() {
  return frame_eligible_video_sql() + " AND " + std::string(media_lib::FILE_HERE_EXPR) +
         " AND EXISTS (SELECT 1 FROM video_frame_requests q WHERE "
         "q.hash = c.hash) AND NOT EXISTS (SELECT 1 FROM video_frame_sets s WHERE s.hash = c.hash)";
}

std::string public_content_exists_sql(std::string_view column) {
  return "EXISTS (SELECT 1 FROM contents c WHERE c.scope_tag = " + std::string(media_lib::kPublicScopeLiteral) +
         " AND c.hash = " + std::string(column) + ")";
}

// The hash becomes part of folder paths, so only ASCII letters and digits pass and no slash or dot
// can get in. The empty check is needed because all_of holds for an empty range.
bool is_frame_hash(std::string_view hash) {
  if (hash.empty()) return false;
  return std::all_of(hash.begin(), hash.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// ab12cd becomes frames/ab/12/ab12cd. Under four characters the two shard names cannot both be
// cut, so abc becomes frames/abc.
std::optional<std::string> frame_set_dir(std::string_view hash) {
  if (!is_frame_hash(hash)) return std::nullopt;
  if (hash.size() < 4) return "frames/" + std::string(hash);
  return "frames/" + std::string(hash.substr(0, 2)) + "/" + std::string(hash.substr(2, 2)) + "/" + std::string(hash);
}

std::optional<std::string> frame_rel_path(std::string_view hash, size_t index) {
  auto dir = frame_set_dir(hash);
  if (!dir) return std::nullopt;
  return *dir + "/" + std::to_string(index) + ".jpg";
}

// The dot in the name keeps staging apart from the sets: is_frame_hash refuses dots, so no set
// folder can be this one.
fs::path frame_staging_root(const fs::path& thumbnails_dir) { return thumbnails_dir / "frames" / "staging.noindex"; }

StagingDir StagingDir::fresh(const fs::path& thumbnails_dir) {
  return StagingDir(frame_staging_root(thumbnails_dir) / util::new_uuid());
}

// A destructor cannot return an error, so a failed removal is only logged. An empty path means
// there is nothing to remove.
StagingDir::~StagingDir() {
  if (path_.empty()) return;
  if (auto removed = fs_support::gate_remove_dir_all_if_exists(path_); !removed) {
    KZ_WARN(kStripStoreLog, "[video-frames] could not remove staged frames: {}", removed.error().message());
  }
}

// Builds one insert per chunk and runs none. The binds must follow the order of the question
// marks: the time first, then the ids. DISTINCT folds assets with the same content into one
// request.
std::vector<QueryBuilder> request_preview_frames_statements(std::span<const int64_t> ids, int64_t now_ms) {
  std::vector<QueryBuilder> out;
  for_each_chunk(ids, [&](std::span<const int64_t> chunk) {
    QueryBuilder q("INSERT OR IGNORE INTO video_frame_requests (hash, requested_at_ms) SELECT DISTINCT c.hash, ");
    q.push("? ").bind_int(now_ms);
    q.push(media_lib::asset_source_from_sql()).push(" WHERE ").push(frame_eligible_video_sql());
    q.push(" AND a.id IN (").push(id_placeholders(chunk.size())).push(")");
    for (int64_t id : chunk) q.bind_int(id);
    out.push_back(std::move(q));
  });
  return out;
}

sqlite::Result<uint64_t> request_preview_frames(media_lib::Database& db, std::span<const int64_t> ids) {
  uint64_t inserted = 0;
  for (const auto& q : request_preview_frames_statements(ids, static_cast<int64_t>(util::now_ms()))) {
    auto n = run_count(db, q);
    if (!n) return n;
    inserted += *n;
  }
  return inserted;
}

sqlite::Result<uint64_t> request_preview_frames_in_library(media_lib::Database& db, std::string_view library_id) {
  QueryBuilder q("INSERT OR IGNORE INTO video_frame_requests (hash, requested_at_ms) SELECT DISTINCT c.hash, ");
  q.push("? ").bind_int(static_cast<int64_t>(util::now_ms()));
  q.push(media_lib::asset_source_from_sql()).push(" WHERE ").push(frame_eligible_video_sql());
  media_lib::push_library_filter(library_id, q, "a.");
  return run_count(db, q);
}

sqlite::Result<std::set<std::string>> pending_frame_hashes(media_lib::Database& db, std::span<const int64_t> ids) {
  std::set<std::string> out;
  std::optional<sqlite::Error> failure;
  for_each_chunk(ids, [&](std::span<const int64_t> chunk) {
    // for_each_chunk cannot be stopped, so after a failure the remaining chunks are passed over
    // and the first error is returned.
    if (failure) return;
    QueryBuilder q("SELECT DISTINCT c.hash ");
    q.push(media_lib::asset_source_from_sql()).push(" WHERE ").push(pending_frame_video_sql());
    q.push(" AND a.id IN (").push(id_placeholders(chunk.size())).push(")");
    for (int64_t id : chunk) q.bind_int(id);
    auto r = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<void> {
      auto stmt = q.prepare(conn);
      if (!stmt) return std::unexpected(stmt.error());
      for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return {};
        // The set also joins the chunks: DISTINCT works within one statement, and two assets with
        // one hash may fall into different chunks.
        out.insert(std::string(stmt->column_text(0)));
      }
    });
    if (!r) failure = r.error();
  });
  if (failure) return std::unexpected(*failure);
  return out;
}

sqlite::Result<uint64_t> count_pending_frames(media_lib::Database& db) {
  const std::string sql =
      "SELECT COUNT(DISTINCT c.hash) " + media_lib::asset_source_from_sql() + " WHERE " + pending_frame_video_sql();
  return db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<uint64_t> {
    auto n = conn.query_int(sql);
    if (!n) return std::unexpected(n.error());
    return static_cast<uint64_t>(n->value_or(0));
  });
}

// Answers one row per hash, the latest import first; a hash with several assets is ranked by its
// newest. The excluded hashes are bound before the limit because their marks come first in the
// text.
sqlite::Result<std::vector<FrameBatchRow>> select_frame_batch(media_lib::Database& db,
                                                              std::span<const std::string> excluded, int64_t limit) {
  QueryBuilder q("SELECT c.hash AS hash, ");
  q.push(media_lib::PATH_EXPR).push(" AS path, l.id AS location_id ").push(media_lib::asset_source_from_sql());
  q.push(" WHERE ").push(pending_frame_video_sql());
  if (!excluded.empty()) {
    q.push(" AND c.hash NOT IN (").push(id_placeholders(excluded.size())).push(")");
    for (const auto& h : excluded) q.bind_text(h);
  }
  q.push(" GROUP BY c.hash ORDER BY MAX(a.imported_at_ms) DESC LIMIT ?").bind_int(limit);
  return db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::vector<FrameBatchRow>> {
    auto stmt = q.prepare(conn);
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<FrameBatchRow> rows;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return rows;
      rows.push_back({std::string(stmt->column_text(0)), std::string(stmt->column_text(1)), stmt->column_int(2)});
    }
  });
}

// The position is the frame's number, so a missing frame is written as null and not left out: 312,
// none, 1562 begin the text as [312,null,1562.
std::string frame_times_json(const StripTimes& times) {
  std::string out = "[";
  for (size_t i = 0; i < times.size(); ++i) {
    if (i) out += ",";
    out += times[i] ? std::to_string(*times[i]) : "null";
  }
  return out + "]";
}

// Writes or replaces the set only while public content with this hash exists. The check is part of
// the insert, so the content cannot vanish in between; without it the count is 0. No times are
// stored as NULL, which ends the pending state without offering a strip.
sqlite::Result<uint64_t> record_frame_set(media_lib::Database& db, std::string_view hash,
                                          const std::optional<StripTimes>& times) {
  QueryBuilder q("INSERT INTO video_frame_sets (hash, times_ms, created_at_ms) SELECT ?1, ?2, ?3 WHERE ");
  // ?1 appears twice but is bound once, so the binds below are hash, times and time of creation,
  // in that order.
  q.push(public_content_exists_sql("?1"));
  q.push(" ON CONFLICT (hash) DO UPDATE SET times_ms = excluded.times_ms, created_at_ms = excluded.created_at_ms");
  q.bind_text(hash);
  if (times) {
    q.bind_text(frame_times_json(*times));
  } else {
    q.bind(std::monostate{});
  }
  q.bind_int(static_cast<int64_t>(util::now_ms()));
  return run_count(db, q);
}

sqlite::Result<uint64_t> delete_frame_set(media_lib::Database& db, std::string_view hash) {
  QueryBuilder q("DELETE FROM video_frame_sets WHERE hash = ?");
  q.bind_text(hash);
  return run_count(db, q);
}

// Requests that already have a set are kept: if the set is removed later, the video becomes
// pending again without a new request.
sqlite::Result<uint64_t> clear_pending_frame_requests(media_lib::Database& db) {
  return run_count(db, QueryBuilder("DELETE FROM video_frame_requests WHERE NOT EXISTS (SELECT 1 FROM video_frame_sets "
                                    "s WHERE s.hash = video_frame_requests.hash)"));
}

sqlite::Result<std::optional<std::pair<std::string, std::string>>> load_frame_strip(media_lib::Database& db,
                                                                                    int64_t asset_id,
                                                                                    std::string_view library_id) {
  QueryBuilder q("SELECT c.hash, s.times_ms ");
  q.push(media_lib::asset_source_from_sql()).push(" JOIN video_frame_sets s ON s.hash = c.hash WHERE ");
  // A set with NULL times is treated like no set, and an id that fails the library filter gives
  // the same empty answer, not an error.
  q.push(frame_eligible_video_sql()).push(" AND s.times_ms IS NOT NULL AND a.id = ?").bind_int(asset_id);
  media_lib::push_library_filter(library_id, q, "a.");
  using Answer = std::optional<std::pair<std::string, std::string>>;
  return db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<Answer> {
    auto stmt = q.prepare(conn);
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return Answer();
    return Answer(std::pair(std::string(stmt->column_text(0)), std::string(stmt->column_text(1))));
  });
}

// ---- FrameStripWaker --------------------------------------------------------------------

std::vector<OutcomeReceiver> FrameStripWaker::register_waiters(std::span<const std::string> hashes) {
  std::vector<OutcomeReceiver> receivers;
  receivers.reserve(hashes.size());
  {
    std::lock_guard guard(waiters_mutex_);
    for (const auto& hash : hashes) {
      auto [sender, receiver] = outcome_channel();
      auto& list = waiters_[hash];
      // Senders whose receivers are gone are swept out at each registration, so the list of an
      // often requested hash does not keep them.
      std::erase_if(list, [](const OutcomeSender& s) { return s.receiver_dropped(); });
      list.push_back(std::move(sender));
      receivers.push_back(std::move(receiver));
    }
  }
  // Checked after the senders are in the map, so waiters added once the waker is closed are
  // cancelled and not left waiting. The mutex is free by now, as the resolve methods take it
  // themselves.
  if (closed()) cancel_frame_waiters();
  return receivers;
}

// The entry leaves the map under the lock and the codes are sent after it is released, so sending
// cannot hold up other users of the map. A hash without waiters is ignored.
void FrameStripWaker::resolve_frame_waiter(const std::string& hash, uint8_t code) {
  std::vector<OutcomeSender> senders;
  {
    std::lock_guard guard(waiters_mutex_);
    auto it = waiters_.find(hash);
    if (it == waiters_.end()) return;
    senders = std::move(it->second);
    waiters_.erase(it);
  }
  for (auto& s : senders) s.send(code);
}

void FrameStripWaker::resolve_frame_waiters(uint8_t code) {
  std::map<std::string, std::vector<OutcomeSender>> all;
  {
    std::lock_guard guard(waiters_mutex_);
    // The swap empties the map in one step; a waiter registered during the sending lands in the
    // emptied map and does not get this code.
    all.swap(waiters_);
  }
  for (auto& [hash, senders] : all) {
    for (auto& s : senders) s.send(code);
  }
}

size_t FrameStripWaker::waiting_hashes() const {
  std::lock_guard guard(waiters_mutex_);
  return waiters_.size();
}

std::vector<std::string> FrameStripWaker::waiting_hash_list() const {
  std::lock_guard guard(waiters_mutex_);
  std::vector<std::string> out;
  out.reserve(waiters_.size());
  for (const auto& entry : waiters_) out.push_back(entry.first);
  return out;
}

void FrameStripWaker::wake() {
  {
    std::lock_guard guard(wake_cell_->mutex);
    // The flag stays set until a wait consumes it, so a wake that comes before wait_wake is not
    // lost. Several wakes before the next wait become one.
    woken_ = true;
  }
  wake_cell_->cv.notify_one();
}

bool FrameStripWaker::wait_wake(const app_support::CancellationToken& token,
                                std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(wake_cell_->mutex);
  const auto status = app_support::wait_on(wake_cell_, lock, token, deadline, [&] { return woken_; });
  // A cancelled or timed out wait leaves the flag alone, so a wake that arrives at that moment is
  // kept for the next call.
  if (status != app_support::WaitStatus::Ready) return false;
  woken_ = false;
  return true;
}

// Grants the lock in order of arrival: with tickets 5 and 6 waiting, 6 sleeps on even when the
// lock is free, until 5 has left the queue. The answer is empty when the wait ended without the
// lock, so a caller with a token must check it.
std::optional<FrameStripWaker::PublishGuard> FrameStripWaker::lock_publish(const app_support::CancellationToken& token) {
  std::unique_lock lock(lock_cell_->mutex);
  const uint64_t ticket = next_ticket_++;
  tickets_.push_back(ticket);
  const auto status = app_support::wait_on(lock_cell_, lock, token, std::nullopt,
                                           [&] { return !held_ && tickets_.front() == ticket; });
  if (status != app_support::WaitStatus::Ready) {
    // A ticket left behind would block everyone after it, since they wait for their own to reach
    // the front.
    std::erase(tickets_, ticket);
    lock.unlock();
    lock_cell_->cv.notify_all();  // the next in line may be free to go now
    return std::nullopt;
  }
  tickets_.pop_front();
  held_ = true;
  return PublishGuard(this);
}

void FrameStripWaker::unlock_publish() {
  {
    std::lock_guard guard(lock_cell_->mutex);
    held_ = false;
  }
  // All are woken because only the front ticket may go on; notify_one could pick another waiter,
  // which would just sleep again.
  lock_cell_->cv.notify_all();
}

FrameStripWaker::PublishGuard::~PublishGuard() {
  if (waker_) waker_->unlock_publish();
}

// ---- Pruning and repair -----------------------------------------------------------------

sqlite::Result<uint64_t> prune_frame_sets(media_lib::Database& db, FrameStripWaker& waker,
                                          const fs::path& thumbnails_dir) {
  // Held to the end, so that another holder cannot publish a set between the search for orphans
  // and their removal.
  auto guard = waker.lock_publish();
  auto dropped = run_count(
      db, QueryBuilder("DELETE FROM video_frame_requests WHERE NOT " + public_content_exists_sql("video_frame_requests.hash")));
  if (!dropped) return std::unexpected(dropped.error());
  auto orphans = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::vector<std::string>> {
    auto stmt = conn.prepare("SELECT s.hash FROM video_frame_sets s WHERE NOT " + public_content_exists_sql("s.hash"));
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<std::string> out;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return out;
      out.emplace_back(stmt->column_text(0));
    }
  });
  if (!orphans) return std::unexpected(orphans.error());
  for (const auto& hash : *orphans) {
    // A hash that cannot name a folder has no files to remove, so just its row goes.
    if (auto dir = frame_set_dir(hash)) {
      const fs::path folder = thumbnails_dir / *dir;
      if (auto removed = fs_support::gate_remove_dir_all_if_exists(folder); !removed) {
        KZ_WARN(kStripStoreLog, "[video-frames] could not remove {}: {}", folder.string(), removed.error().message());
        // The row stays as the record of the folder that is still there, so a later pruning finds
        // it again. The other hashes are still handled.
        continue;
      }
    }
    if (auto deleted = delete_frame_set(db, hash); !deleted) return std::unexpected(deleted.error());
  }
  return static_cast<uint64_t>(orphans->size());
}

std::expected<bool, std::string> repair_frame_set(media_lib::Database& db, FrameStripWaker& waker,
                                                  const fs::path& thumbnails_dir, std::string_view hash,
                                                  const std::function<bool()>& files_present) {
  auto guard = waker.lock_publish();
  // Asked under the lock, because the files may have been restored during the wait; false then
  // means nothing was changed. Without a callback the set is removed in any case.
  if (files_present && files_present()) return false;
  if (auto dir = frame_set_dir(hash)) {
    if (auto removed = fs_support::gate_remove_dir_all_if_exists(thumbnails_dir / *dir); !removed) {
      return std::unexpected(removed.error().message());
    }
  }
  // Reached only when the folder is gone or the hash names none, so a failed removal above keeps
  // the row and the repair can be repeated.
  auto deleted = delete_frame_set(db, hash);
  if (!deleted) return std::unexpected(deleted.error().message);
  waker.wake();
  return true;
}

}  // namespace kz::video_frame
