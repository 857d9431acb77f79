#include "media_lib/media/app_trash_service.hpp"

#include <atomic>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <system_error>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "app-file/verified_move.hpp"
#include "fs-support/deferred_flush.hpp"
#include "fs-support/write_gate.hpp"
#include "media_lib/folder/folder_dao.hpp"
#include "media_lib/media/asset_files.hpp"
#include "media_lib/media/dao/trash_dao.hpp"
#include "media_lib/media/other_paths.hpp"
#include "media_lib/media/trash_intents.hpp"
#include "monitoring/journal.hpp"
#include "observability/log.hpp"
#include "observability/span.hpp"
#include "util-common/id.hpp"
#include "util-common/time.hpp"

namespace kz::media_lib {

namespace fs = std::filesystem;
using app_file::FileUtilError;

namespace {

constexpr std::string_view kAppTrashLog = "media_lib::trash";
constexpr std::string_view kSidecarSuffix = ".original-path";

int64_t clock_now(const TrashClock& clock) { return clock ? clock() : static_cast<int64_t>(util::now_ms()); }

FileUtilError io_failure(const std::error_code& ec, std::string_view what, const fs::path& path) {
  return FileUtilError::io(ec, fmt::format("{} {}: {}", what, path.string(), ec.message()));
}

// Anything at the path, a dangling link included.
bool taken(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found || ec.value() == EACCES;
}

// A file the trash moves: a regular file, or a symbolic link as itself (never what it points at).
bool regular_file(const fs::path& path) {
  std::error_code ec;
  const auto type = fs::symlink_status(path, ec).type();
  return type == fs::file_type::regular || type == fs::file_type::symlink;
}

std::string last_component(std::string_view path) {
  const fs::path p{std::string(path)};
  return p.filename().string();
}

// A trash entry's name with room left in one path component for its sidecar's suffix and the
// temporary sibling an atomic write (or a move across volumes) makes beside it: a name too
// long loses the end of its stem (at a character boundary), never its extension. The sidecar
// keeps the full original name, which is the one a restore uses.
constexpr std::size_t kMaxComponent = 255;
constexpr std::size_t kTemporarySuffixRoom = 32;

std::string fitted_name(const std::string& prefix, const std::string& name) {
  const std::size_t room = kMaxComponent - kSidecarSuffix.size() - kTemporarySuffixRoom;
  if (prefix.size() + name.size() <= room) return prefix + name;
  const fs::path p{name};
  std::string ext = p.extension().string();
  if (ext.size() > 32) ext.clear();
  std::string stem = name.substr(0, name.size() - ext.size());
  std::size_t keep = room > prefix.size() + ext.size() ? room - prefix.size() - ext.size() : 0;
  if (keep > stem.size()) keep = stem.size();
  while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;  // not inside a character
  return prefix + stem.substr(0, keep) + ext;
}

// "<id>__<name>"; when taken "<id>_<now>__<name>", then "<id>_<now>_<n>__<name>" (n from 2), so
// a name is never replaced and two files of one item never collide.
fs::path choose_trash_path(const fs::path& dir, int64_t item_id, const std::string& original, const TrashClock& clock,
                           const std::set<fs::path>& reserved) {
  std::string name = last_component(original);
  if (name.empty()) name = "media";
  auto in_use = [&](const fs::path& p) { return reserved.contains(p) || taken(p) || taken(trash_sidecar_path(p)); };
  fs::path first = dir / fitted_name(fmt::format("{}__", item_id), name);
  if (!in_use(first)) return first;
  const int64_t at = clock_now(clock);
  fs::path stamped = dir / fitted_name(fmt::format("{}_{}__", item_id, at), name);
  for (int n = 2; in_use(stamped); ++n) {
    stamped = dir / fitted_name(fmt::format("{}_{}_{}__", item_id, at, n), name);
  }
  return stamped;
}

struct Move {
  int64_t location_id = 0;
  fs::path from;        // where the file was before the call
  fs::path to;          // where the call put it
  bool copied = false;  // across volumes: `from` is still there until the item commits
};

struct HandledItem {
  int64_t id = 0;
  std::optional<int64_t> trashed_at_ms;  // restore: the batch time to put back on undo
  std::vector<Move> moves;
};

// Undoes one move: a copy whose source is still there is dropped, anything else moved back.
void unmove(const Move& m, std::string_view operation) {
  if (m.copied) {
    (void)fs_support::gate_remove_file_if_exists(m.to);
  } else {
    rollback_move(m.to, m.from, operation);
  }
}

// Puts the trash call's moves of one item back, newest first.
void unmove_trashed(const std::vector<Move>& moves) {
  for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
    unmove(*it, "trash_media");
    if (auto r = remove_trash_sidecar(it->to); !r) {
      KZ_ERROR(kAppTrashLog, "[trash-workflow] could not remove the sidecar of {}: {}", it->to.string(),
               app_file::fmt_file_error(r.error()));
    }
  }
}

// The item's transaction committed: sources its copies left behind go.
void drop_copied_sources(std::vector<Move>& moves) {
  for (Move& m : moves) {
    if (!m.copied) continue;
    if (auto r = app_file::remove_moved_source(m.from); !r) {
      KZ_ERROR(kAppTrashLog, "[trash-workflow] {} was copied to {} but could not be removed: {}", m.from.string(),
               m.to.string(), r.error().message);
    }
    m.copied = false;
  }
}


void unmove_restored(const std::vector<Move>& moves) {
  for (auto it = moves.rbegin(); it != moves.rend(); ++it) unmove(*it, "restore_media");
}

void undo_restored_items(Database& db, const std::vector<HandledItem>& done) {
  for (auto item = done.rbegin(); item != done.rend(); ++item) {
    unmove_restored(item->moves);
    if (!item->trashed_at_ms) continue;
    std::vector<LocationPath> into;
    for (const Move& m : item->moves) into.push_back({m.location_id, m.from.string()});
    if (auto r = move_locations_to_app_trash(db, item->id, into, *item->trashed_at_ms); !r) {
      KZ_ERROR(kAppTrashLog, "[trash-workflow] CRITICAL: rollback DB soft-delete failed for id={}: {}", item->id,
               r.error().message);
    }
  }
}

// The name a file returns under when its folder is still there.
std::string restored_name(const TrashSidecarMetadata& meta, const fs::path& trash_file) {
  if (meta.file_name && !meta.file_name->empty()) return *meta.file_name;
  const std::string trash_name = trash_file.filename().string();
  const auto sep = trash_name.find("__");
  if (sep != std::string::npos && sep + 2 < trash_name.size()) return trash_name.substr(sep + 2);
  return trash_name.empty() ? std::string("media") : trash_name;
}

}  // namespace

// The path itself when free, else "stem (n).ext" for the first free n from 1.
fs::path unique_media_file_path(const fs::path& path, const std::set<fs::path>& reserved) {
  auto in_use = [&](const fs::path& p) { return reserved.contains(p) || taken(p); };
  if (!in_use(path)) return path;
  const fs::path dir = path.parent_path();
  const std::string stem = path.stem().string();
  const std::string ext = path.extension().string();
  for (int n = 1;; ++n) {
    fs::path candidate = dir / fmt::format("{} ({}){}", stem, n, ext);
    if (!in_use(candidate)) return candidate;
  }
}

fs::path unique_media_file_path(const fs::path& path) { return unique_media_file_path(path, {}); }

namespace {
std::atomic<int64_t> g_app_trash_running{0};
std::atomic<uint64_t> g_app_trash_started{0};
}  // namespace

AppTrashCall::AppTrashCall() {
  g_app_trash_started.fetch_add(1);
  g_app_trash_running.fetch_add(1);
}
AppTrashCall::~AppTrashCall() { g_app_trash_running.fetch_sub(1); }
AppTrashActivity app_trash_activity() { return {g_app_trash_running.load(), g_app_trash_started.load()}; }

RestoreRequest RestoreRequest::from_item(const MediaItem& item) {
  RestoreRequest r{item.id, item.path, std::nullopt};
  if (item.is_deleted && item.deleted_at) r.trashed_at_ms = item.deleted_at;
  return r;
}

fs::path trash_sidecar_path(const fs::path& trash_file) {
  fs::path out = trash_file;
  out += std::string(kSidecarSuffix);
  return out;
}

TrashSidecarMetadata new_trash_sidecar_metadata(std::string_view original_path) {
  TrashSidecarMetadata meta{std::string(original_path), std::nullopt};
  if (std::string name = last_component(original_path); !name.empty()) meta.file_name = std::move(name);
  return meta;
}

std::string serialize_trash_sidecar(const TrashSidecarMetadata& meta) {
  nlohmann::ordered_json j;
  j["original_path"] = meta.original_path;
  j["file_name"] = meta.file_name ? nlohmann::ordered_json(*meta.file_name) : nlohmann::ordered_json(nullptr);
  // Paths are bytes: a name that is not valid UTF-8 is written with replacement characters
  // rather than failing the trash.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<TrashSidecarMetadata> read_trash_sidecar(const fs::path& trash_file) {
  std::ifstream in(trash_sidecar_path(trash_file), std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto path = j.find("original_path");
  if (path == j.end() || !path->is_string() || path->get_ref<const std::string&>().empty()) return std::nullopt;
  TrashSidecarMetadata meta{path->get<std::string>(), std::nullopt};
  if (auto name = j.find("file_name"); name != j.end() && name->is_string()) meta.file_name = name->get<std::string>();
  return meta;
}

SvcResult<void> remove_trash_sidecar(const fs::path& trash_file) {
  if (auto r = fs_support::gate_remove_file_if_exists(trash_sidecar_path(trash_file)); !r) {
    return std::unexpected(io_failure(r.error(), "could not remove", trash_sidecar_path(trash_file)));
  }
  return {};
}

void rollback_move(const fs::path& from, const fs::path& to, std::string_view operation) {
  if (!regular_file(from)) return;
  if (auto r = app_file::move_file(from, to); !r) {
    KZ_ERROR(kAppTrashLog, "[media-workflow:{}] rollback failed from {} to {}: {}", operation, from.string(), to.string(),
             r.error().message);
  }
}

SvcResult<std::vector<DeletedMediaResult>> trash_media(const fs::path& trash_dir, Database& db,
                                                       std::span<const MediaItem> items, int64_t trashed_at_ms,
                                                       const TrashClock& clock) {
  const AppTrashCall running;
  auto span = KZ_SPAN(obs::Level::Info, "trash_media_records");
  if (auto made = fs_support::gate_create_dir_all(trash_dir); !made) {
    return std::unexpected(io_failure(made.error(), "could not create", trash_dir));
  }
  // Every move of every item is planned first and recorded once for the whole call (one
  // flushed record), so the moves themselves need no flush of their own: the record stays
  // until one flush at the end has made them last.
  struct Planned {
    const MediaItem* item = nullptr;
    std::vector<AssetFileRow> files;
    std::vector<size_t> moving;  // indexes into `files`, in the order of the item's intent moves
    std::optional<size_t> intent;  // index into the record, when the item moves anything
  };
  std::vector<Planned> plan;
  std::vector<std::set<int64_t>> own_ids;  // per planned item: its own copies
  std::vector<TrashIntent> intents;
  std::set<fs::path> reserved;
  std::set<int64_t> planned_ids;  // an id given twice is trashed once
  auto read = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<void> {
    for (const MediaItem& item : items) {
      if (item.is_deleted || !planned_ids.insert(item.id).second) continue;
      auto files = list_item_files(conn, item.id);
      if (!files) return std::unexpected(files.error());
      auto own = list_own_copies(conn, item.id);
      if (!own) return std::unexpected(own.error());
      plan.push_back(Planned{&item, std::move(*files), {}, std::nullopt});
      auto& ids = own_ids.emplace_back();
      for (const auto& row : *own) ids.insert(row.location_id);
    }
    return {};
  });
  if (!read) return std::unexpected(FileUtilError::db(read.error()));
  // A file another item reaches by another path stays where it is, as one two items name.
  {
    std::vector<std::vector<AssetFileRow>*> lists;
    for (Planned& p : plan) lists.push_back(&p.files);
    if (auto shared = add_other_path_holders(db, lists); !shared) return std::unexpected(FileUtilError::db(shared.error()));
  }
  for (size_t k = 0; k < plan.size(); ++k) {
    Planned& p = plan[k];
    const MediaItem& item = *p.item;
    TrashIntent intent{"trash", item.id, trashed_at_ms, {}, {}, {}};
    for (size_t i = 0; i < p.files.size(); ++i) {
      const AssetFileRow& row = p.files[i];
      if (row.storage_kind == "managed" || row.holders >= 2 || !own_ids[k].contains(row.location_id)) continue;
      if (!copy_endpoint_here(row) || !regular_file(row.path)) continue;
      const fs::path target = choose_trash_path(trash_dir, item.id, row.path, clock, reserved);
      reserved.insert(target);
      intent.moves.push_back({row.location_id, row.path, target.string()});
      p.moving.push_back(i);
    }
    if (!intent.moves.empty()) {
      p.intent = intents.size();
      intents.push_back(std::move(intent));
    }
  }
  std::optional<CallIntentRecord> record;
  if (!intents.empty()) {
    auto begun = CallIntentRecord::begin(intent_dir_for(trash_dir), std::move(intents));
    if (!begun) return std::unexpected(begun.error());
    record.emplace(std::move(*begun));
    record->touched(trash_dir);
  }

  struct Record {
    int64_t id;
    std::string before;
    std::string after;
  };
  // The files of every item first, then the rows of every item in one transaction (the call's
  // commit point); a failure before the commit puts every file of the call back.
  std::vector<HandledItem> done;
  std::vector<std::vector<LocationPath>> rehomed;
  std::vector<Record> journal;
  std::map<int64_t, DeletedMediaResult> answered;  // the items of the plan
  auto fail = [&](FileUtilError error) -> SvcResult<std::vector<DeletedMediaResult>> {
    for (auto item = done.rbegin(); item != done.rend(); ++item) unmove_trashed(item->moves);
    if (record) record->settle(db, nullptr);
    return std::unexpected(std::move(error));
  };
  for (Planned& p : plan) {
    const MediaItem& item = *p.item;
    done.push_back({item.id, std::nullopt, {}});
    HandledItem& current = done.back();
    std::string after = item.path;
    std::vector<LocationPath>& moved_rows = rehomed.emplace_back();
    for (size_t k = 0; k < p.moving.size(); ++k) {
      const AssetFileRow& row = p.files[p.moving[k]];
      const fs::path target = record->intents()[*p.intent].moves[k].inside;
      // The sidecar first: a file in the app trash always says where it came from.
      const std::string sidecar = serialize_trash_sidecar(new_trash_sidecar_metadata(row.path));
      if (auto written = fs_support::write_file_atomic_unflushed(trash_sidecar_path(target), sidecar); !written) {
        return fail(io_failure(written.error(), "could not write", trash_sidecar_path(target)));
      }
      auto moved = app_file::move_file_verified(row.path, target, app_file::FolderFlush::Later);
      if (!moved) {
        (void)remove_trash_sidecar(target);
        return fail(moved.error());
      }
      record->touched(fs::path(row.path).parent_path());
      current.moves.push_back({row.location_id, row.path, target, *moved == app_file::MoveKind::Copied});
      moved_rows.push_back({row.location_id, target.string()});
      if (row.is_primary) after = target.string();
    }
    journal.push_back({item.id, item.path, after});
    answered[item.id] = {item.id, std::move(after)};
  }
  if (!plan.empty()) {
    auto committed = db.transaction([&](sqlite::Connection& conn) -> sqlite::Result<void> {
      for (size_t i = 0; i < plan.size(); ++i) {
        const Revision rev = next_revision();
        const int64_t now = static_cast<int64_t>(util::now_ms());
        if (auto r = move_locations_to_app_trash(conn, plan[i].item->id, rehomed[i], trashed_at_ms, rev, now); !r) {
          return r;
        }
      }
      return {};
    });
    if (!committed) return fail(FileUtilError::db(committed.error()));
  }
  for (HandledItem& item : done) drop_copied_sources(item.moves);
  if (record) record->finish();

  std::vector<DeletedMediaResult> results;
  for (const MediaItem& item : items) {
    results.push_back(item.is_deleted ? DeletedMediaResult{item.id, item.path} : answered.at(item.id));
  }
  const std::string operation_id = util::new_uuid_simple();
  for (const Record& r : journal) {
    auto event = monitoring::journal_event_success("media_trashed", operation_id)
                     .with_source_path(r.before)
                     .with_target_path(r.after);
    event.media_id = r.id;
    monitoring::record_journal_event(event);
  }
  return results;
}

fs::path restore_target_path(sqlite::Connection& conn, std::optional<int64_t> folder_id,
                             const TrashSidecarMetadata& meta, const fs::path& trash_file,
                             const std::set<fs::path>& reserved, FolderPathCache* folder_paths) {
  fs::path wanted{meta.original_path};
  if (folder_id) {
    std::optional<std::string> path;
    if (auto known = folder_paths ? folder_paths->find(*folder_id) : FolderPathCache::iterator{};
        folder_paths && known != folder_paths->end()) {
      path = known->second;
    } else if (auto folder = get_folder_row(conn, *folder_id); folder) {
      // A folder that could not be read is asked again for the next file.
      if (*folder && !(*folder)->path.empty()) path = (*folder)->path;
      if (folder_paths) folder_paths->emplace(*folder_id, path);
    }
    if (path) wanted = fs::path(*path) / restored_name(meta, trash_file);
  }
  return unique_media_file_path(wanted, reserved);
}

SvcResult<std::vector<DeletedMediaResult>> restore_media(const fs::path& trash_dir, Database& db,
                                                         std::span<const RestoreRequest> requests) {
  const AppTrashCall running;
  auto span = KZ_SPAN(obs::Level::Info, "restore_media_records");
  // Every target of every item is chosen, and recorded once for the whole call, before the
  // first file moves (see trash_media).
  struct Planned {
    const RestoreRequest* req = nullptr;
    std::vector<AssetFileRow> files;
    std::vector<std::pair<size_t, TrashSidecarMetadata>> moving;  // file index, its sidecar
    std::optional<size_t> intent;
  };
  std::vector<Planned> plan;
  std::vector<TrashIntent> intents;
  std::set<fs::path> reserved;
  std::set<int64_t> planned_ids;  // an id given twice is restored once
  for (const RestoreRequest& req : requests) {
    if (!planned_ids.insert(req.id).second) continue;
    Planned p{&req, {}, {}, std::nullopt};
    auto files = list_item_files(db, req.id);
    if (!files) return std::unexpected(FileUtilError::db(files.error()));
    p.files = std::move(*files);
    if (req.trashed_at_ms) {
      TrashIntent intent{"restore", req.id, req.trashed_at_ms, {}, {}, {}};
      for (size_t i = 0; i < p.files.size(); ++i) {
        const AssetFileRow& row = p.files[i];
        auto meta = read_trash_sidecar(row.path);
        if (!meta) continue;
        auto target = service_connection(db, [&](sqlite::Connection& conn) -> SvcResult<fs::path> {
          return restore_target_path(conn, row.folder_id, *meta, row.path, reserved);
        });
        if (!target) return std::unexpected(target.error());
        reserved.insert(*target);
        intent.moves.push_back({row.location_id, target->string(), row.path});
        p.moving.emplace_back(i, std::move(*meta));
      }
      if (!intent.moves.empty()) {
        p.intent = intents.size();
        intents.push_back(std::move(intent));
      }
    }
    plan.push_back(std::move(p));
  }
  std::optional<CallIntentRecord> record;
  if (!intents.empty()) {
    auto begun = CallIntentRecord::begin(intent_dir_for(trash_dir), std::move(intents));
    if (!begun) return std::unexpected(begun.error());
    record.emplace(std::move(*begun));
    record->touched(trash_dir);
  }

  std::vector<HandledItem> done;
  std::map<int64_t, DeletedMediaResult> answered;
  for (Planned& p : plan) {
    const RestoreRequest& req = *p.req;
    HandledItem current{req.id, req.trashed_at_ms, {}};
    auto fail = [&](FileUtilError error) -> SvcResult<std::vector<DeletedMediaResult>> {
      unmove_restored(current.moves);
      undo_restored_items(db, done);
      if (record) record->settle(db, nullptr);
      return std::unexpected(std::move(error));
    };
    std::string after = req.path;
    std::vector<LocationPath> back;
    for (size_t k = 0; k < p.moving.size(); ++k) {
      const AssetFileRow& row = p.files[p.moving[k].first];
      std::optional<app_file::MoveKind> moved;
      // A target taken between its choice and the move moves on to the next free name.
      for (int attempt = 0; !moved; ++attempt) {
        const fs::path target = record->intents()[*p.intent].moves[k].outside;
        if (auto made = fs_support::create_parent_dir(target); !made) {
          return fail(io_failure(made.error(), "could not create the folder of", target));
        }
        auto r = app_file::move_file_verified(row.path, target, app_file::FolderFlush::Later);
        if (r) {
          moved = *r;
          record->touched(target.parent_path());
          break;
        }
        if (r.error().io_code != std::errc::file_exists || attempt >= 16) return fail(r.error());
        reserved.insert(target);
        auto next = service_connection(db, [&](sqlite::Connection& conn) -> SvcResult<fs::path> {
          return restore_target_path(conn, row.folder_id, p.moving[k].second, row.path, reserved);
        });
        if (!next) return fail(next.error());
        record->intents()[*p.intent].moves[k].outside = next->string();
        if (auto u = record->update(); !u) return fail(u.error());
      }
      const fs::path target = record->intents()[*p.intent].moves[k].outside;
      current.moves.push_back({row.location_id, row.path, target, *moved == app_file::MoveKind::Copied});
      back.push_back({row.location_id, target.string()});
      if (row.is_primary) after = target.string();
    }
    if (auto rows = restore_locations_from_app_trash(db, req.id, back); !rows) return fail(FileUtilError::db(rows.error()));
    drop_copied_sources(current.moves);
    done.push_back(std::move(current));
    answered[req.id] = {req.id, std::move(after)};
  }
  for (const HandledItem& item : done) {
    for (const Move& m : item.moves) {
      if (auto r = remove_trash_sidecar(m.from); !r) {
        KZ_WARN(kAppTrashLog, "[trash-workflow] restored {} but could not remove its sidecar: {}", m.to.string(),
                app_file::fmt_file_error(r.error()));
      }
    }
  }
  if (record) record->finish();
  std::vector<DeletedMediaResult> results;
  for (const RestoreRequest& req : requests) results.push_back(answered.at(req.id));
  const std::string operation_id = util::new_uuid_simple();
  for (const Planned& p : plan) {
    if (!p.req->trashed_at_ms) continue;
    auto event =
        monitoring::journal_event_success("media_restored", operation_id).with_target_path(answered.at(p.req->id).local_path);
    event.media_id = p.req->id;
    monitoring::record_journal_event(event);
  }
  return results;
}

SvcResult<std::vector<DeletedMediaResult>> MediaAppTrash::restore_media(Database& db,
                                                                       std::span<const RestoreRequest> requests) {
  return ::kz::media_lib::restore_media(dir_, db, requests);
}

SvcResult<void> MediaAppTrash::trash_media(Database& db, std::span<const MediaItem> items, int64_t trashed_at_ms) {
  auto r = ::kz::media_lib::trash_media(dir_, db, items, trashed_at_ms, clock_);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace kz::media_lib
