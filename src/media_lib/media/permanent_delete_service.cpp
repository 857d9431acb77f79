#include "media_lib/media/permanent_delete_service.hpp"

#include <sys/stat.h>

#include <map>
#include <optional>
#include <set>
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
#include "media_lib/media/trash_intents.hpp"
#include "media_lib/query_builder.hpp"
#include "media_lib/support/statements.hpp"
#include "monitoring/journal.hpp"
#include "observability/log.hpp"
#include "observability/span.hpp"
#include "platform/system_trash.hpp"
#include "util-common/id.hpp"

namespace kz::media_lib {

namespace fs = std::filesystem;
using app_file::FileUtilError;

namespace {

constexpr std::string_view kDeleteLog = "media_lib::trash";
constexpr std::string_view kMutationTarget = "media_lib::media_mutation_service";

// A copy a delete reaches: a regular file, or a symbolic link as itself (never what it points at).
bool regular_file(const fs::path& path) {
  std::error_code ec;
  const auto type = fs::symlink_status(path, ec).type();
  return type == fs::file_type::regular || type == fs::file_type::symlink;
}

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
                   std::vector<AssetFileRow> rows, std::set<fs::path>& reserved, FolderPathCache& folder_paths,
                   std::vector<TrashIntent>& intents) {
  ItemPlan plan;
  plan.item = &item;
  plan.primary_kind = std::move(primary_kind);
  plan.rows = std::move(rows);

  PermanentDeleteOutcome offline{PermanentDeleteOutcome::Kind::CopiesOffline, {}, {}};
  std::set<std::string> seen;
  for (const AssetFileRow& row : plan.rows) {
    if (row.storage_kind == "managed" || row.holders > 1 || regular_file(row.path)) continue;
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
    if (row.storage_kind == "managed" || row.holders > 1) continue;
    if (row.storage_kind != "reference" || purge) {
      if (regular_file(row.path)) intent.ciphertext.push_back(row.path);
      continue;
    }
    ItemPlan::Step step{i, std::nullopt};
    if (item.is_deleted) {
      if (auto meta = read_trash_sidecar(row.path)) {
        const fs::path target = restore_target_path(conn, row.folder_id, *meta, row.path, reserved, &folder_paths);
        reserved.insert(target);
        step.staging = intent.moves.size();
        intent.moves.push_back({row.location_id, target.string(), row.path});
      }
    }
    if (auto id = identity_of(row.path)) intent.desktop.push_back(*id);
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

// The file steps of one planned item under the call's record: its files go to the desktop trash
// (staged back first when they wait in the app trash). A refusal or a failure puts back what was
// sent away and settles the item by its record's entry, and is answered; otherwise `sent` holds
// what went.
std::optional<SvcResult<PermanentDeleteOutcome>> send_item_files(Database& db, const ItemPlan& plan,
                                                                 platform::SystemTrash& trash,
                                                                 CallIntentRecord* record, std::vector<SentAway>& sent,
                                                                 bool& unsettled) {
  TrashIntent* intent = plan.intent ? &record->intents()[*plan.intent] : nullptr;
  auto undo = [&] { undo_item(db, trash, sent, intent, unsettled); };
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
        record->touched(fs::path(row.path).parent_path());
        record->touched(entry->file.parent_path());
        record->touched(entry->info.parent_path());
        sent.push_back({std::move(*entry), fs::path(row.path), true});
        continue;
      }
      std::string failure;
      if (auto made = fs_support::create_parent_dir(target); !made) {
        failure = made.error().message();
      } else if (auto moved = app_file::move_file_verified(row.path, target, app_file::FolderFlush::Later); !moved) {
        failure = moved.error().message;
      } else {
        record->touched(target.parent_path());
        record->touched(fs::path(row.path).parent_path());
        if (*moved == app_file::MoveKind::Copied) {
          // Another volume: the file has a new identity, which the record learns first.
          for (auto& d : intent->desktop)
            if (d.path == row.path) d = identity_of(target).value_or(IntentDesktopFile{target.string(), 0, 0});
          if (auto u = record->update(); !u) {
            (void)fs_support::gate_remove_file_if_exists(target);
            undo();
            return SvcResult<PermanentDeleteOutcome>(std::unexpected(u.error()));
          }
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
    record->touched(entry->file.parent_path());
    record->touched(entry->info.parent_path());
    sent.push_back({std::move(*entry), staged_from, false});
  }
  return std::nullopt;
}

// What is left of the deleted items once their rows are gone: the sidecars of the files that
// came from the app trash and their ciphertext. This no longer changes their outcome.
void clean_up_items(std::span<const ItemPlan* const> plans, std::span<const std::vector<SentAway>* const> sent,
                    bool purge, CallIntentRecord* record) {
  // The sidecars all sit in the app trash: removed side by side, see gate_remove_files_if_exist.
  constexpr size_t kSidecarRemovers = 8;
  std::vector<fs::path> sidecars;
  for (const std::vector<SentAway>* item_sent : sent) {
    for (const SentAway& s : *item_sent) {
      if (s.app_trash_path) sidecars.push_back(trash_sidecar_path(*s.app_trash_path));
    }
  }
  const auto removed = fs_support::gate_remove_files_if_exist(sidecars, kSidecarRemovers);
  for (size_t i = 0; i < sidecars.size(); ++i) {
    if (!removed[i]) {
      KZ_WARN(kDeleteLog, "[trash-workflow] could not remove the sidecar {}: {}", sidecars[i].string(),
              removed[i].error().message());
    }
  }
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
  auto planned = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<void> {
    // The rows of every item are read up front, a chunk of items per statement.
    auto kinds = primary_storage_kinds(conn, ids);
    auto rows = kinds ? list_items_file_locations(conn, ids) : std::unexpected(kinds.error());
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
                                std::move((*rows)[at]), reserved, folder_paths, intents));
    }
    return {};
  });
  if (!planned) {
    // No connection: nothing was touched, every item answers the failure.
    std::vector<SvcResult<PermanentDeleteOutcome>> failed;
    for (size_t i = 0; i < items.size(); ++i) {
      failed.push_back(std::unexpected(FileUtilError::db(planned.error())));
      log_outcome(items[i], trace_ids[i], audit_text("reference", items[i], purge), failed.back());
    }
    return failed;
  }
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
  std::vector<std::vector<SentAway>> sent(plans.size());
  std::vector<size_t> ready;
  bool unsettled = false;
  std::optional<platform::TrashBatch> batch(std::in_place, trash);  // its folders checked once for every item
  for (size_t i = 0; i < plans.size(); ++i) {
    const ItemPlan& plan = plans[i];
    if (same_as[i]) continue;
    if (plan.answer) {
      outcomes[i] = *plan.answer;
    } else if (plan.intent && unrecorded) {
      outcomes[i] = std::unexpected(*unrecorded);
    } else if (auto refused = send_item_files(db, plan, trash, rec, sent[i], unsettled)) {
      outcomes[i] = std::move(*refused);
    } else {
      ready.push_back(i);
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
    undo_item(db, trash, sent[i], intent, unsettled);
  };
  if (!ready.empty() && !tombstone(ready)) {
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
    deleted_sent.push_back(&sent[i]);
    outcomes[i] = PermanentDeleteOutcome::deleted();
  }
  clean_up_items(deleted, deleted_sent, purge, rec);

  std::vector<SvcResult<PermanentDeleteOutcome>> answers;
  answers.reserve(items.size());
  for (size_t i = 0; i < plans.size(); ++i) {
    answers.push_back(same_as[i] ? answers[*same_as[i]] : std::move(*outcomes[i]));
    if (same_as[i]) continue;
    log_outcome(*plans[i].item, trace_ids[i], audit_text(plans[i].primary_kind, *plans[i].item, purge), answers.back());
  }
  if (record) {
    if (unsettled) {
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
