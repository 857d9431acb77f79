#include "media_lib/media/permanent_delete_service.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "app-file/verified_move.hpp"
#include "e2e-core/file_format.hpp"
#include "fs-support/deferred_flush.hpp"
#include "fs-support/write_gate.hpp"
#include "media_lib/folder/folder_dao.hpp"
#include "media_lib/media/app_trash_service.hpp"
#include "media_lib/media/asset_files.hpp"
#include "media_lib/media/dao/trash_dao.hpp"
#include "media_lib/media/other_paths.hpp"
#include "media_lib/media/trash_intents.hpp"
#include "media_lib/query_builder.hpp"
#include "media_lib/support/statements.hpp"
#include "monitoring/journal.hpp"
#include "observability/log.hpp"
#include "observability/span.hpp"
#include "platform/system_trash.hpp"
#include "util-common/id.hpp"
#include "util-common/threads.hpp"

namespace kz::media_lib {

namespace fs = std::filesystem;
using app_file::FileUtilError;

namespace {

constexpr std::string_view kDeleteLog = "media_lib::trash";
constexpr std::string_view kMutationTarget = "media_lib::media_mutation_service";

// The storage kind of each item's primary copy ("reference" when it has none), by item id,
// for distinct ids; one statement per chunk of ids.
sqlite::Result<std::map<int64_t, std::string>> primary_storage_kinds(sqlite::Connection& conn,
                                                                    std::span<const int64_t> item_ids) {
  constexpr size_t kChunk = 500;
  std::map<int64_t, std::string> kinds;
  for (size_t at = 0; at < item_ids.size(); at += kChunk) {
    const auto chunk = item_ids.subspan(at, std::min(kChunk, item_ids.size() - at));
    QueryBuilder q(
        "SELECT r.asset_id, l.storage_kind FROM locations l JOIN asset_resources r ON r.id = l.resource_id JOIN assets "
        "a ON a.id = r.asset_id AND a.master_resource_id = r.id WHERE l.deleted_hlc IS NULL AND r.asset_id IN (");
    q.push_ids(chunk).push(") ORDER BY r.asset_id, l.id");
    auto stmt = q.prepare(conn);
    if (!stmt) return std::unexpected(stmt.error());
    auto read = sql::for_each_row(*stmt, [&] {
      const int64_t id = stmt->column_int(0);
      if (kinds.contains(id)) return;  // the first copy answers, as for one item
      kinds.emplace(id, stmt->is_null(1) ? std::string("reference") : stmt->column_string(1));
    });
    if (!read) return std::unexpected(read.error());
  }
  return kinds;
}

// Tombstones the items and lowers their folders' counts, in the caller's transaction.
sqlite::Result<void> tombstone_items(sqlite::Connection& conn, std::span<const MediaItem* const> items) {
  std::vector<int64_t> ids;
  std::vector<std::pair<int64_t, int64_t>> counts;
  ids.reserve(items.size());
  for (const MediaItem* item : items) {
    ids.push_back(item->id);
    if (item->parent_id) counts.emplace_back(*item->parent_id, -1);
  }
  if (auto t = tombstone_assets(conn, ids); !t) return t;
  return adjust_folder_item_count(conn, counts);
}

// The copy of the write-ahead log into the database file that a commit on `conn` would make
// right away (the connection's automatic threshold), held back until this is destroyed: the
// caller overlaps it with other waiting work (files to remove) instead of waiting for it inside
// the commit. The connection gets its automatic copy back.
class HeldLogCopy {
 public:
  explicit HeldLogCopy(sqlite::Connection& conn) : conn_(conn) {
    auto current = conn.query_int("PRAGMA wal_autocheckpoint");
    if (!current || !*current || **current <= 0) return;  // no automatic copy to hold back
    threshold_ = **current;
    ::sqlite3_wal_hook(conn.handle(), &HeldLogCopy::note, this);
  }
  ~HeldLogCopy() {
    if (threshold_ <= 0) return;
    // Puts the connection's own hook back.
    (void)conn_.exec("PRAGMA wal_autocheckpoint = " + std::to_string(threshold_));
    if (frames_ >= threshold_) {
      (void)::sqlite3_wal_checkpoint_v2(conn_.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
  }
  HeldLogCopy(const HeldLogCopy&) = delete;
  HeldLogCopy& operator=(const HeldLogCopy&) = delete;

 private:
  static int note(void* self, sqlite3*, const char*, int frames) {
    static_cast<HeldLogCopy*>(self)->frames_ = frames;
    return SQLITE_OK;
  }
  sqlite::Connection& conn_;
  int64_t threshold_ = 0;
  int64_t frames_ = 0;
};

// The rows of the items whose files are being sent away, tombstoned on a connection of the pool
// while the files go, in a transaction left open until every file went: commit() then makes it
// the call's commit point, as a transaction begun after the files would be. An item that fails
// abandons it (rolled back; the items that went are tombstoned on their own afterwards), before
// the item's files are put back and its state read again.
class PendingTombstone {
 public:
  // None when no thread can be had: the rows are tombstoned after the files then.
  static std::unique_ptr<PendingTombstone> start(Database& db, std::vector<const MediaItem*> items) {
    auto pending = std::unique_ptr<PendingTombstone>(new PendingTombstone(std::move(items)));
    try {
      pending->thread_ = std::thread([p = pending.get(), &db] { p->run(db); });
    } catch (const std::system_error&) {
      return nullptr;
    }
    return pending;
  }
  ~PendingTombstone() {
    abandon();
    finish();
  }
  PendingTombstone(const PendingTombstone&) = delete;
  PendingTombstone& operator=(const PendingTombstone&) = delete;

  // Commits, once the statements ran: false when they or the commit failed (rolled back).
  bool commit() { return decide(Verdict::Commit); }
  // Rolls back once the statements ran, and waits for that.
  void abandon() { (void)decide(Verdict::Abandon); }
  bool abandoned() const {
    std::lock_guard lock(mu_);
    return verdict_ == Verdict::Abandon;
  }
  // Waits for the log copy the commit held back, and the connection's return to the pool.
  void finish() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  enum class Verdict { Pending, Commit, Abandon };

  explicit PendingTombstone(std::vector<const MediaItem*> items) : items_(std::move(items)) {}

  bool decide(Verdict verdict) {
    std::unique_lock lock(mu_);
    if (verdict_ == Verdict::Pending) verdict_ = verdict;
    cv_.notify_all();
    cv_.wait(lock, [&] { return ended_.has_value(); });
    return verdict_ == Verdict::Commit && *ended_;
  }

  void run(Database& db) {
    auto ran = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<void> {
      HeldLogCopy log_copy(conn);
      auto tx = sqlite::Transaction::begin(conn);
      bool ok = tx && tombstone_items(conn, items_);
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return verdict_ != Verdict::Pending; });
        ok = ok && verdict_ == Verdict::Commit;
      }
      if (ok) {
        ok = bool(tx->commit());
      } else if (tx) {
        (void)tx->rollback();
      }
      end(ok);
      return {};  // the log copy follows, the caller no longer waiting
    });
    if (!ran) end(false);
  }

  void end(bool committed) {
    std::lock_guard lock(mu_);
    if (!ended_) ended_ = committed;
    cv_.notify_all();
  }

  std::vector<const MediaItem*> items_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Verdict verdict_ = Verdict::Pending;
  std::optional<bool> ended_;  // committed or not, once the transaction is over
  std::thread thread_;
};

// True when the file reads as one of this system's encrypted files.
bool is_our_ciphertext(const fs::path& path) {
  auto header = e2e_core::sniff_file_header(path);
  return header && *header;
}

// A file sent to the desktop trash, and where it lay before (a staged file came from the app trash).
struct SentAway {
  platform::TrashedFile entry;
  std::optional<fs::path> app_trash_path;
  bool straight = false;  // sent from the app trash itself, recorded as from its old place
};

// Puts every file of the item back where it was before the call, newest first.
void put_back(platform::SystemTrash& trash, const std::vector<SentAway>& sent) {
  for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
    if (it->straight) {
      // Straight back into the app trash, where it came from.
      platform::TrashedFile back = it->entry;
      back.original = *it->app_trash_path;
      if (auto r = trash.put_back(back); !r) {
        KZ_ERROR(kDeleteLog, "[trash-workflow] could not put {} back from the desktop trash: {}", back.original.string(),
                 r.error().message);
      }
      continue;
    }
    if (auto r = trash.put_back(it->entry); !r) {
      KZ_ERROR(kDeleteLog, "[trash-workflow] could not put {} back from the desktop trash: {}", it->entry.original.string(),
               r.error().message);
      continue;
    }
    if (it->app_trash_path) rollback_move(it->entry.original, *it->app_trash_path, "delete_media_permanently");
  }
}

std::optional<IntentDesktopFile> identity_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return IntentDesktopFile{path.string(), static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

std::string audit_text(std::string_view primary_kind, const MediaItem& item, bool purge) {
  if (primary_kind == "managed") {
    return "Permanent delete (managed row dropped; the blob is the content store GC's to reclaim)";
  }
  if (item.is_encrypted) return "Permanent delete of encrypted media (purged, confirmed)";
  if (purge || primary_kind != "reference") return "Permanent delete (purged)";
  return "Permanent delete (moved to OS trash)";
}

void journal_delete(const MediaItem& item, bool success, std::string text) {
  auto event = (success ? monitoring::journal_event_success("media_permanently_deleted", util::new_uuid_simple())
                        : monitoring::journal_event_failure("media_permanently_deleted", util::new_uuid_simple()))
                   .with_source_path(item.path)
                   .with_message(std::move(text));
  event.media_id = item.id;
  monitoring::record_journal_event(event);
}

// What the plan reads of a copy's file: whether it is there (a regular file, or a link as
// itself), its identity, and the sidecar beside it when the item waits in the app trash.
struct CopyFacts {
  bool present = false;
  std::optional<IntentDesktopFile> identity;
  std::optional<TrashSidecarMetadata> sidecar;
};

// Whether the plan reads anything of the copy's file: a managed copy or one another item shares
// is never touched.
bool plan_reads(const AssetFileRow& row) { return row.storage_kind != "managed" && row.holders <= 1; }

CopyFacts copy_facts(const MediaItem& item, const AssetFileRow& row, bool purge) {
  CopyFacts facts;
  if (!plan_reads(row) || !copy_endpoint_here(row)) return facts;
  struct stat st {};
  if (::lstat(row.path.c_str(), &st) == 0) {
    facts.present = S_ISREG(st.st_mode) || S_ISLNK(st.st_mode);
    facts.identity = IntentDesktopFile{row.path, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  }
  if (item.is_deleted && row.storage_kind == "reference" && !purge) facts.sidecar = read_trash_sidecar(row.path);
  return facts;
}

// One item of a delete call: what it holds and what will happen to each of its files.
struct ItemPlan {
  const MediaItem* item = nullptr;
  std::string primary_kind = "reference";
  std::vector<AssetFileRow> rows;
  struct Step {
    size_t row = 0;
    std::optional<size_t> staging;  // index of its move in the item's intent
  };
  std::vector<Step> steps;
  std::optional<size_t> intent;  // index of the item's intent in the call's record
  std::optional<SvcResult<PermanentDeleteOutcome>> answer;  // decided before any file work
};

// Decides the item's steps from its primary copy's kind and its copies (see
// permanently_delete_media); the files it will stage back take names no earlier item of the
// call took (`reserved`).
ItemPlan plan_item(sqlite::Connection& conn, const MediaItem& item, bool purge, std::string primary_kind,
                   std::vector<AssetFileRow> rows, std::span<const CopyFacts> facts, std::set<fs::path>& reserved,
                   FolderPathCache& folder_paths, std::vector<TrashIntent>& intents) {
  ItemPlan plan;
  plan.item = &item;
  plan.primary_kind = std::move(primary_kind);
  plan.rows = std::move(rows);

  PermanentDeleteOutcome offline{PermanentDeleteOutcome::Kind::CopiesOffline, {}, {}};
  std::set<std::string> seen;
  for (size_t i = 0; i < plan.rows.size(); ++i) {
    const AssetFileRow& row = plan.rows[i];
    if (!plan_reads(row) || facts[i].present) continue;
    std::string label = row.endpoint_label && !row.endpoint_label->empty() ? *row.endpoint_label : "another device";
    if (seen.insert(label).second) offline.labels.push_back(std::move(label));
  }
  if (!offline.labels.empty()) {
    plan.answer = std::move(offline);
    return plan;
  }

  // The plan, recorded before the first file is touched: which files are staged back to where
  // they came from, which go to the desktop trash, which ciphertext goes once the rows do.
  TrashIntent intent{"delete", item.id, item.deleted_at, {}, {}, {}};
  for (size_t i = 0; i < plan.rows.size(); ++i) {
    const AssetFileRow& row = plan.rows[i];
    if (!plan_reads(row)) continue;
    if (row.storage_kind != "reference" || purge) {
      if (facts[i].present) intent.ciphertext.push_back(row.path);
      continue;
    }
    ItemPlan::Step step{i, std::nullopt};
    if (const auto& meta = facts[i].sidecar) {
      const fs::path target = restore_target_path(conn, row.folder_id, *meta, row.path, reserved, &folder_paths);
      reserved.insert(target);
      step.staging = intent.moves.size();
      intent.moves.push_back({row.location_id, target.string(), row.path});
    }
    if (facts[i].identity) intent.desktop.push_back(*facts[i].identity);
    plan.steps.push_back(step);
  }
  if (!plan.steps.empty() || !intent.ciphertext.empty()) {
    plan.intent = intents.size();
    intents.push_back(std::move(intent));
  }
  return plan;
}

// Puts back what an item sent away and settles its record entry (`unsettled` is raised when that
// must wait for the recovery step).
void undo_item(Database& db, platform::SystemTrash& trash, const std::vector<SentAway>& sent, const TrashIntent* intent,
               bool& unsettled) {
  put_back(trash, sent);
  if (intent && !settle_trash_intent(db, *intent, &trash)) unsettled = true;
}

// What sending one item's files did: what went, the folders it touched, whether its record entry
// waits for the recovery step.
struct ItemSend {
  std::vector<SentAway> sent;
  std::vector<fs::path> touched;
  bool unsettled = false;
};

// What the sends of a call share: the call's record (its entries changed and written under
// `record_mu`, as sends may run at once) and the rows' pending transaction.
struct SendScope {
  Database& db;
  platform::SystemTrash& trash;
  CallIntentRecord* record = nullptr;
  PendingTombstone* pending = nullptr;
  std::mutex& record_mu;
};

// The file steps of one planned item under the call's record: its files go to the desktop trash
// (staged back first when they wait in the app trash). A refusal or a failure puts back what was
// sent away and settles the item by its record's entry, and is answered; otherwise `out.sent`
// holds what went.
std::optional<SvcResult<PermanentDeleteOutcome>> send_item_files(const SendScope& scope, const ItemPlan& plan,
                                                                 ItemSend& out) {
  platform::SystemTrash& trash = scope.trash;
  TrashIntent* intent = plan.intent ? &scope.record->intents()[*plan.intent] : nullptr;
  auto undo = [&] {
    if (scope.pending) scope.pending->abandon();
    undo_item(scope.db, trash, out.sent, intent, out.unsettled);
  };
  for (const ItemPlan::Step& step : plan.steps) {
    const AssetFileRow& row = plan.rows[step.row];
    fs::path from = row.path;
    std::optional<fs::path> staged_from;
    if (step.staging) {
      const fs::path target = intent->moves[*step.staging].outside;
      // Straight from the app trash, recorded as coming from where it is staged back to: one
      // move instead of two. The record needs no change: until the file is in the desktop trash
      // it lies where the record found it.
      if (auto entry = trash.trash_unflushed_as(row.path, target)) {
        out.touched.push_back(fs::path(row.path).parent_path());
        out.touched.push_back(entry->file.parent_path());
        out.touched.push_back(entry->info.parent_path());
        out.sent.push_back({std::move(*entry), fs::path(row.path), true});
        continue;
      }
      std::string failure;
      if (auto made = fs_support::create_parent_dir(target); !made) {
        failure = made.error().message();
      } else if (auto moved = app_file::move_file_verified(row.path, target, app_file::FolderFlush::Later); !moved) {
        failure = moved.error().message;
      } else {
        out.touched.push_back(target.parent_path());
        out.touched.push_back(fs::path(row.path).parent_path());
        std::unique_lock lock(scope.record_mu);
        if (*moved == app_file::MoveKind::Copied) {
          // Another volume: the file has a new identity, which the record learns first.
          for (auto& d : intent->desktop)
            if (d.path == row.path) d = identity_of(target).value_or(IntentDesktopFile{target.string(), 0, 0});
          if (auto u = scope.record->update(); !u) {
            lock.unlock();
            (void)fs_support::gate_remove_file_if_exists(target);
            undo();
            return SvcResult<PermanentDeleteOutcome>(std::unexpected(u.error()));
          }
          lock.unlock();
          (void)app_file::remove_moved_source(row.path);
        } else {
          for (auto& d : intent->desktop)
            if (d.path == row.path) d.path = target.string();
        }
        staged_from = fs::path(row.path);
        from = target;
      }
      if (!failure.empty()) {
        KZ_WARN(kDeleteLog, "[trash-workflow] could not stage {} back to {} before OS trash: {}", row.path, target.string(),
                failure);
      }
    }
    auto entry = trash.trash_unflushed(from);
    if (!entry) {
      if (staged_from) rollback_move(from, *staged_from, "delete_media_permanently");
      undo();
      return PermanentDeleteOutcome{PermanentDeleteOutcome::Kind::TrashRefused, entry.error().message, {}};
    }
    out.touched.push_back(entry->file.parent_path());
    out.touched.push_back(entry->info.parent_path());
    out.sent.push_back({std::move(*entry), staged_from, false});
  }
  return std::nullopt;
}

// The name each file of the item goes to the desktop trash as.
std::vector<fs::path> sent_names(const ItemPlan& plan, CallIntentRecord* record) {
  std::vector<fs::path> names;
  for (const ItemPlan::Step& step : plan.steps) {
    const fs::path as = step.staging ? fs::path(record->intents()[*plan.intent].moves[*step.staging].outside)
                                     : fs::path(plan.rows[step.row].path);
    names.push_back(as.filename());
  }
  return names;
}

// The items to send (indexes into `plans`, in call order) cut into lanes: items whose files
// share a name group of the trash (see SystemTrash::name_group) are in one lane, in call order.
// Lanes run at once and every file still gets the name it gets in a call made one item at a
// time.
std::vector<std::vector<size_t>> send_lanes(std::span<const size_t> items, std::span<const ItemPlan> plans,
                                            CallIntentRecord* record, const platform::SystemTrash& trash) {
  std::vector<size_t> parent(items.size());
  for (size_t k = 0; k < items.size(); ++k) parent[k] = k;
  auto root = [&](size_t k) {
    while (parent[k] != k) k = parent[k] = parent[parent[k]];
    return k;
  };
  std::map<std::string, size_t> first_with;  // group -> the first item holding it
  for (size_t k = 0; k < items.size(); ++k) {
    for (const fs::path& name : sent_names(plans[items[k]], record)) {
      auto [at, fresh] = first_with.try_emplace(trash.name_group(name), k);
      if (fresh) continue;
      const size_t a = root(at->second), b = root(k);
      parent[std::max(a, b)] = std::min(a, b);
    }
  }
  std::vector<std::vector<size_t>> lanes;
  std::map<size_t, size_t> lane_of;  // root -> lane
  for (size_t k = 0; k < items.size(); ++k) {
    auto [at, fresh] = lane_of.try_emplace(root(k), lanes.size());
    if (fresh) lanes.emplace_back();
    lanes[at->second].push_back(items[k]);
  }
  return lanes;
}

// Runs `work` on every lane, on up to `workers` threads; each lane's items one after the other.
template <class F>
void run_lanes(const std::vector<std::vector<size_t>>& lanes, size_t workers, F&& work) {
  util::run_on_threads(lanes.size(), workers, [&](size_t l) {
    for (const size_t i : lanes[l]) work(i);
  });
}

// What is left of the deleted items once their rows are gone: the sidecars of the files that
// came from the app trash, removed on threads of their own while the caller goes on (finish()
// waits), and their ciphertext (remove_ciphertext). This no longer changes their outcome.
class SidecarRemoval {
 public:
  explicit SidecarRemoval(std::span<const std::vector<SentAway>* const> sent) {
    for (const std::vector<SentAway>* item_sent : sent) {
      for (const SentAway& s : *item_sent) {
        if (s.app_trash_path) sidecars_.push_back(trash_sidecar_path(*s.app_trash_path));
      }
    }
    if (sidecars_.empty()) return;
    try {
      thread_ = std::thread([this] { remove(); });
    } catch (const std::system_error&) {
      remove();
    }
  }
  ~SidecarRemoval() { finish(); }
  SidecarRemoval(const SidecarRemoval&) = delete;
  SidecarRemoval& operator=(const SidecarRemoval&) = delete;

  void finish() {
    if (thread_.joinable()) thread_.join();
    for (size_t i = 0; i < removed_.size(); ++i) {
      if (!removed_[i]) {
        KZ_WARN(kDeleteLog, "[trash-workflow] could not remove the sidecar {}: {}", sidecars_[i].string(),
                removed_[i].error().message());
      }
    }
    removed_.clear();
  }

 private:
  // The sidecars all sit in the app trash: removed side by side, see gate_remove_files_if_exist.
  void remove() { removed_ = fs_support::gate_remove_files_if_exist(sidecars_, kSidecarRemovers); }
  static constexpr size_t kSidecarRemovers = 8;
  std::vector<fs::path> sidecars_;
  std::vector<fs_support::IoResult<bool>> removed_;
  std::thread thread_;
};

void remove_ciphertext(std::span<const ItemPlan* const> plans, bool purge, CallIntentRecord* record) {
  for (const ItemPlan* plan : plans) {
    if (!plan->intent) continue;
    for (const std::string& file : record->intents()[*plan->intent].ciphertext) {
      if (!purge && !is_our_ciphertext(file)) {
        KZ_WARN(kDeleteLog, "[trash-workflow] kept {}: it is not an encrypted file of this library", file);
        continue;
      }
      if (auto r = fs_support::gate_remove_file(file); !r) {
        KZ_ERROR(kDeleteLog, "[trash-workflow] item {} deleted but its file {} could not be removed: {}", plan->item->id,
                 file, r.error().message());
        continue;
      }
      record->touched(fs::path(file).parent_path());
      (void)remove_trash_sidecar(file);
    }
  }
}

void log_outcome(const MediaItem& item, const std::string& trace_id, const std::string& text,
                 const SvcResult<PermanentDeleteOutcome>& outcome) {
  if (!outcome) {
    KZ_EVENT(obs::Level::Error, kMutationTarget, {"trace_id", trace_id}, {"event", "media_permanent_delete_requested"},
             {"id", item.id}, {"status", "failure"}, {"error", app_file::fmt_file_error(outcome.error())});
    journal_delete(item, false, text);
    return;
  }
  switch (outcome->kind) {
    case PermanentDeleteOutcome::Kind::Deleted:
      KZ_EVENT(obs::Level::Info, kMutationTarget, {"trace_id", trace_id},
               {"event", "media_permanent_delete_requested"}, {"id", item.id}, {"status", "success"});
      journal_delete(item, true, text);
      break;
    case PermanentDeleteOutcome::Kind::CopiesOffline:
      KZ_EVENT(obs::Level::Info, kMutationTarget, {"trace_id", trace_id},
               {"event", "media_permanent_delete_requested"}, {"id", item.id}, {"status", "copies_offline"},
               {"devices", outcome->labels_text()});
      journal_delete(item, false, text);
      break;
    case PermanentDeleteOutcome::Kind::TrashRefused:
      KZ_EVENT(obs::Level::Info, kMutationTarget, {"trace_id", trace_id},
               {"event", "media_permanent_delete_requested"}, {"id", item.id}, {"status", "trash_refused"},
               {"detail", outcome->detail});
      journal_delete(item, false, text);
      break;
  }
}

}  // namespace

std::string PermanentDeleteOutcome::labels_text() const {
  std::string out;
  for (const auto& l : labels) {
    if (!out.empty()) out += ", ";
    out += l;
  }
  return out;
}

std::vector<SvcResult<PermanentDeleteOutcome>> permanently_delete_media_batch(const fs::path& trash_dir, Database& db,
                                                                              std::span<const MediaItem> items,
                                                                              bool purge,
                                                                              platform::SystemTrash& trash) {
  std::vector<std::string> trace_ids;
  trace_ids.reserve(items.size());
  for (const MediaItem& item : items) {
    trace_ids.push_back(util::new_uuid_simple());
    KZ_EVENT(obs::Level::Info, kMutationTarget, {"trace_id", trace_ids.back()},
             {"event", "media_permanent_delete_requested"}, {"id", item.id}, {"purge", purge}, {"status", "started"});
  }
  auto span = KZ_SPAN(obs::Level::Info, "delete_media_permanently");
  // Every item is planned first (on one connection) and the whole call recorded once (one
  // flushed record), so the file steps need no flush of their own: the record stays until one
  // flush of every file system the call touched has made them last.
  std::vector<ItemPlan> plans;
  plans.reserve(items.size());
  std::vector<TrashIntent> intents;
  std::set<fs::path> reserved;
  std::map<int64_t, size_t> first_of;  // an id given twice is planned (and deleted) once
  std::vector<std::optional<size_t>> same_as(items.size());
  std::vector<int64_t> ids;
  for (size_t i = 0; i < items.size(); ++i) {
    if (auto [at, fresh] = first_of.try_emplace(items[i].id, i); fresh) {
      ids.push_back(items[i].id);
    } else {
      same_as[i] = at->second;
    }
  }
  FolderPathCache folder_paths;
  // The rows of every item are read up front, a chunk of items per statement.
  sqlite::Result<std::map<int64_t, std::string>> kinds = std::map<int64_t, std::string>{};
  sqlite::Result<std::vector<std::vector<AssetFileRow>>> rows = std::vector<std::vector<AssetFileRow>>{};
  auto planned = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<void> {
    kinds = primary_storage_kinds(conn, ids);
    rows = kinds ? list_items_file_locations(conn, ids) : std::unexpected(kinds.error());
    return {};
  });
  // A file another item reaches by another path is never touched, as one two items name.
  if (planned && rows) {
    std::vector<std::vector<AssetFileRow>*> lists;
    for (auto& list : *rows) lists.push_back(&list);
    if (auto shared = add_other_path_holders(db, lists); !shared) rows = std::unexpected(shared.error());
  }
  // What the plan reads of every copy's file, read for all of them at once outside the
  // connection: a few threads overlap the waits.
  std::vector<std::vector<CopyFacts>> facts(planned && rows ? rows->size() : 0);
  if (planned && rows) {
    std::vector<std::pair<size_t, size_t>> copies;  // (item, copy)
    for (size_t k = 0; k < rows->size(); ++k) {
      facts[k].resize((*rows)[k].size());
      for (size_t c = 0; c < (*rows)[k].size(); ++c) copies.emplace_back(k, c);
    }
    std::vector<const MediaItem*> item_of;
    for (size_t i = 0; i < items.size(); ++i) {
      if (!same_as[i]) item_of.push_back(&items[i]);
    }
    constexpr size_t kFactReaders = 4;
    constexpr size_t kCopiesPerReader = 64;
    util::run_on_threads(copies.size(), std::min(kFactReaders, copies.size() / kCopiesPerReader), [&](size_t n) {
      const auto [k, c] = copies[n];
      facts[k][c] = copy_facts(*item_of[k], (*rows)[k][c], purge);
    });
  }
  if (planned) {
    planned = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<void> {
      size_t next = 0;
      for (size_t i = 0; i < items.size(); ++i) {
        if (same_as[i]) {
          plans.push_back(ItemPlan{&items[i], {}, {}, {}, std::nullopt, std::nullopt});
          continue;
        }
        const size_t at = next++;
        if (!rows) {
          ItemPlan failed;
          failed.item = &items[i];
          failed.answer = std::unexpected(FileUtilError::db(rows.error()));
          plans.push_back(std::move(failed));
          continue;
        }
        const auto kind = kinds->find(items[i].id);
        plans.push_back(plan_item(conn, items[i], purge, kind == kinds->end() ? "reference" : kind->second,
                                  std::move((*rows)[at]), facts[at], reserved, folder_paths, intents));
      }
      return {};
    });
  }
  if (!planned) {
    // No connection: nothing was touched, every item answers the failure.
    std::vector<SvcResult<PermanentDeleteOutcome>> failed;
    for (size_t i = 0; i < items.size(); ++i) {
      failed.push_back(std::unexpected(FileUtilError::db(planned.error())));
      log_outcome(items[i], trace_ids[i], audit_text("reference", items[i], purge), failed.back());
    }
    return failed;
  }
  // The rows of the items whose files are to go are tombstoned while the record is written and
  // the files go.
  std::vector<const MediaItem*> going_items;
  for (size_t i = 0; i < plans.size(); ++i) {
    if (!same_as[i] && !plans[i].answer) going_items.push_back(plans[i].item);
  }
  std::unique_ptr<PendingTombstone> pending =
      going_items.empty() ? nullptr : PendingTombstone::start(db, std::move(going_items));
  std::optional<CallIntentRecord> record;
  std::optional<app_file::FileUtilError> unrecorded;
  if (!intents.empty()) {
    auto begun = CallIntentRecord::begin(intent_dir_for(trash_dir), std::move(intents));
    if (begun) {
      record.emplace(std::move(*begun));
    } else {
      unrecorded = begun.error();
    }
  }
  CallIntentRecord* rec = record ? &*record : nullptr;

  // The files of every item, then the rows of every item whose files went in one transaction
  // (the call's commit point), then what is left of them.
  std::vector<std::optional<SvcResult<PermanentDeleteOutcome>>> outcomes(plans.size());
  std::vector<ItemSend> sends(plans.size());
  std::vector<size_t> ready;  // the items whose files went
  std::vector<size_t> going;
  for (size_t i = 0; i < plans.size(); ++i) {
    if (same_as[i]) continue;
    if (plans[i].answer) {
      outcomes[i] = *plans[i].answer;
    } else if (plans[i].intent && unrecorded) {
      outcomes[i] = std::unexpected(*unrecorded);
      if (pending) pending->abandon();  // the item stays: the others' rows go on their own
    } else {
      going.push_back(i);
    }
  }
  std::mutex record_mu;
  const SendScope scope{db, trash, rec, pending.get(), record_mu};
  std::optional<platform::TrashBatch> batch(std::in_place, trash);  // its folders checked once for every item
  {
    // Many items are sent by a few threads at once, their files' names as one at a time gives.
    constexpr size_t kSendWorkers = 4;
    constexpr size_t kItemsPerSendWorker = 4;
    const size_t workers = std::min(kSendWorkers, going.size() / kItemsPerSendWorker);
    const auto lanes = workers > 1 ? send_lanes(going, plans, rec, trash) : std::vector<std::vector<size_t>>{going};
    run_lanes(lanes, workers, [&](size_t i) {
      if (auto refused = send_item_files(scope, plans[i], sends[i])) outcomes[i] = std::move(*refused);
    });
  }
  for (const size_t i : going) {
    if (!outcomes[i]) ready.push_back(i);
    if (rec) {
      for (const fs::path& dir : sends[i].touched) rec->touched(dir);
    }
  }
  batch.reset();
  auto tombstone = [&](std::span<const size_t> which) {
    std::vector<const MediaItem*> gone;
    for (const size_t i : which) gone.push_back(plans[i].item);
    return db.transaction([&](sqlite::Connection& conn) { return tombstone_items(conn, gone); });
  };
  auto undo = [&](size_t i) {
    const TrashIntent* intent = plans[i].intent ? &rec->intents()[*plans[i].intent] : nullptr;
    undo_item(db, trash, sends[i].sent, intent, sends[i].unsettled);
  };
  // Every item that went is in the pending transaction unless one failed (which abandoned it).
  const bool committed = pending && !pending->abandoned() && pending->commit();
  if (!ready.empty() && !committed && !tombstone(ready)) {
    // One item's rows may be what fails: each item on its own, so the others still go.
    for (const size_t i : ready) {
      if (auto gone = tombstone(std::span(&i, 1)); !gone) {
        undo(i);
        outcomes[i] = std::unexpected(FileUtilError::db(gone.error()));
      }
    }
  }
  std::vector<const ItemPlan*> deleted;
  std::vector<const std::vector<SentAway>*> deleted_sent;
  for (const size_t i : ready) {
    if (outcomes[i]) continue;
    deleted.push_back(&plans[i]);
    deleted_sent.push_back(&sends[i].sent);
    outcomes[i] = PermanentDeleteOutcome::deleted();
  }
  SidecarRemoval sidecars(deleted_sent);
  remove_ciphertext(deleted, purge, rec);

  std::vector<SvcResult<PermanentDeleteOutcome>> answers;
  answers.reserve(items.size());
  for (size_t i = 0; i < plans.size(); ++i) {
    answers.push_back(same_as[i] ? answers[*same_as[i]] : std::move(*outcomes[i]));
    if (same_as[i]) continue;
    log_outcome(*plans[i].item, trace_ids[i], audit_text(plans[i].primary_kind, *plans[i].item, purge), answers.back());
  }
  sidecars.finish();
  if (pending) pending->finish();
  if (record) {
    if (std::ranges::any_of(sends, &ItemSend::unsettled)) {
      record->settle(db, &trash);
    } else {
      record->finish();
    }
  }
  return answers;
}

SvcResult<PermanentDeleteOutcome> permanently_delete_media(const fs::path& trash_dir, Database& db,
                                                           const MediaItem& item, bool purge,
                                                           platform::SystemTrash& trash) {
  return std::move(permanently_delete_media_batch(trash_dir, db, std::span<const MediaItem>(&item, 1), purge, trash)
                       .front());
}

SvcResult<void> unlink_media_workflow(const fs::path& trash_dir, Database& db, const MediaItem& item,
                                      const fs::path& vault_media_dir) {
  auto rows = from_db(list_item_file_locations(db, item.id));
  if (!rows) return std::unexpected(rows.error());
  bool shared_primary = false;
  for (const AssetFileRow& row : *rows) shared_primary |= row.is_primary && row.holders >= 2;

  // The listed path of a merged row may point anywhere: only a file inside our own vault area
  // that reads as our encrypted format is ever removed.
  bool remove_cipher = !shared_primary && item.is_encrypted && item.encryption_location == "app_data";
  if (remove_cipher) {
    std::error_code ec;
    const fs::path file = fs::weakly_canonical(fs::path(item.path), ec);
    const fs::path area = fs::weakly_canonical(vault_media_dir, ec);
    const auto rel = file.lexically_relative(area);
    const bool inside = !ec && !area.empty() && !rel.empty() && *rel.begin() != ".." && rel != ".";
    if (!inside || !is_our_ciphertext(file)) {
      KZ_WARN(kDeleteLog, "[trash-workflow] unlink of media {} keeps {}: not an encrypted file of the vault area", item.id,
              item.path);
      remove_cipher = false;
    }
  }
  const std::string text =
      remove_cipher ? "Unlink encrypted media from library (confirmed); app-data ciphertext removed, original "
                      "plaintext untouched"
      : !item.is_encrypted ? "Unlink media from library; file on disk untouched"
                           : "Unlink encrypted media from library (confirmed); ciphertext on disk untouched";
  auto journal = [&](bool success) {
    auto event = (success ? monitoring::journal_event_success("media_unlinked_from_library", util::new_uuid_simple())
                          : monitoring::journal_event_failure("media_unlinked_from_library", util::new_uuid_simple()))
                     .with_source_path(item.path)
                     .with_message(text);
    event.media_id = item.id;
    monitoring::record_journal_event(event);
  };
  std::optional<IntentRecord> record;
  if (remove_cipher) {
    auto begun = IntentRecord::begin(intent_dir_for(trash_dir), TrashIntent{"unlink", item.id, {}, {}, {}, {item.path}});
    if (!begun) return std::unexpected(begun.error());
    record.emplace(std::move(*begun));
  }
  const MediaItem* const one = &item;
  if (auto gone = db.transaction([&](sqlite::Connection& conn) { return tombstone_items(conn, std::span(&one, 1)); });
      !gone) {
    if (record) record->finish();
    journal(false);
    return std::unexpected(FileUtilError::db(gone.error()));
  }
  if (remove_cipher) {
    if (auto r = fs_support::gate_remove_file(item.path); !r) {
      KZ_WARN(kDeleteLog, "failed to clean up app-data ciphertext for media {}: {}", item.id, r.error().message());
    }
    record->finish();
  }
  journal(true);
  return {};
}

EmptyTrashPreview preview_trash(std::span<const MediaItem> trashed) {
  EmptyTrashPreview p;
  for (const MediaItem& item : trashed) {
    ++p.count;
    if (item.is_encrypted) ++p.encrypted_count;
    p.total_bytes += item.size;
  }
  return p;
}

}  // namespace kz::media_lib
