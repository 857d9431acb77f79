#include "media_lib/media/media_move_service.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <system_error>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "app-file/verified_move.hpp"
#include "fs-support/private_files.hpp"
#include "fs-support/write_gate.hpp"
#include "media_lib/folder/folder_dao.hpp"
#include "media_lib/media/app_trash_service.hpp"
#include "media_lib/media/asset_files.hpp"
#include "media_lib/media/dao/location_dao.hpp"
#include "media_lib/media/dao/resource_dao.hpp"
#include "media_lib/media/item_file_open.hpp"
#include "media_lib/media/other_paths.hpp"
#include "media_lib/media/record_files.hpp"
#include "media_lib/media/row_reader.hpp"
#include "media_lib/query_builder.hpp"
#include "media_lib/sync/revision.hpp"
#include "monitoring/journal.hpp"
#include "observability/log.hpp"
#include "util-common/id.hpp"
#include "util-common/text.hpp"
#include "util-common/time.hpp"

namespace kz::media_lib {

namespace fs = std::filesystem;
using app_file::FileUtilError;

namespace {

constexpr std::string_view kLog = "media_lib::media_move";
constexpr std::string_view kJournalKind = "media_moved";

bool exists_at(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}
std::string text_of(const fs::path& p) { return util::to_utf8_lossy(p.string()); }

FileUtilError not_found(std::string text) {
  return FileUtilError::io(std::make_error_code(std::errc::no_such_file_or_directory), std::move(text));
}

// The names in an open folder, listed once for a whole call; none when it cannot be listed.
std::optional<std::unordered_set<std::string>> list_names(int folder_fd) {
  const int fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return std::nullopt;
  }
  std::unordered_set<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace(name);
  }
  ::closedir(dir);
  return names;
}

// Whether anything (a link too) has the name `name` in the open folder.
bool name_taken_at(int folder_fd, const std::string& name) {
  struct stat st {};
  return ::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// Flushes an open folder's entries.
void sync_open_folder(int folder_fd) {
  const int fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fs_support::File folder(fd);
  (void)folder.sync();
}

// "<stem> (n)<ext>" for the first n from 1 that is neither on disk nor in `reserved` (the name
// itself when it is free). On disk means in `listed` when the folder's listing is given (a name
// taken since is met by the move, which never replaces), else looked up.
fs::path free_destination(const fs::path& wanted, const std::set<std::string>& reserved, int folder_fd,
                          const std::unordered_set<std::string>* listed = nullptr) {
  auto taken = [&](const fs::path& p) {
    return reserved.contains(p.native()) ||
           (listed ? listed->contains(p.filename().native()) : name_taken_at(folder_fd, p.filename().native()));
  };
  if (!taken(wanted)) return wanted;
  std::string stem = wanted.stem().string();
  const std::string ext = wanted.extension().string();
  if (stem.empty() || !util::is_valid_utf8(stem) || util::is_blank(stem)) stem = "media";
  for (uint64_t n = 1;; ++n) {
    fs::path candidate = wanted.parent_path() / fmt::format("{} ({}){}", stem, n, ext);
    if (!taken(candidate)) return candidate;
  }
}

// One handled copy of an item.
struct PlanEntry {
  int64_t location_id = 0;
  int64_t resource_id = 0;
  std::string stored_name;
  bool on_disk = false;        // a reference or vault copy (not kept by the application)
  std::optional<size_t> move;     // index into the call's moves, when its file moves
  std::optional<size_t> follows;  // a file an earlier item of the call moves: that move
  fs::path destination;        // on-disk copies: where the file ends up
};

struct ItemPlan {
  int64_t id = 0;
  std::optional<int64_t> parent_id;
  bool unchanged = false;
  std::vector<PlanEntry> entries;
};

// A folder opened through the one gate, shared by the moves of a call.
using HeldFolder = std::shared_ptr<const OpenedItemFolder>;

struct PlannedMove {
  int64_t item_id = 0;
  int64_t location_id = 0;
  fs::path from;  // the paths the rows give, for the rows, the journal and the record
  fs::path to;
  HeldFolder from_dir;  // the folders the file moves between, held open
  HeldFolder to_dir;
  bool done = false;
  app_file::MoveKind kind = app_file::MoveKind::Renamed;

  fs_support::AtName source() const { return {from_dir->folder.fd(), from.filename(), from}; }
  fs_support::AtName destination() const { return {to_dir->folder.fd(), to.filename(), to}; }
};

// A target folder the gate did not open, in words.
FileUtilError target_refused(const ItemFileRefusal& refusal, const fs::path& path) {
  if (refusal.disk_away) return FileUtilError::other("The disk this folder is on is not connected; nothing was moved.");
  return FileUtilError::other("Nothing can be moved into “" + text_of(path) + "”: " + refusal.reason + ".");
}

// A copy whose folder the gate did not open, in words.
FileUtilError source_refused(const ItemFileRefusal& refusal, const AssetFileRow& row) {
  if (refusal.disk_away) {
    const std::string volume = row.endpoint_label && !row.endpoint_label->empty() ? *row.endpoint_label : "another device";
    return FileUtilError::other("This item's file is on “" + volume + "”, which is not connected; the item stays where it is.");
  }
  if (refusal.missing) return not_found("Source file not found: " + row.path);
  return FileUtilError::other("This item's file “" + row.path + "” cannot be moved: " + refusal.reason +
                              "; the item stays where it is.");
}

// Runs `head` + "(?, …)" + `tail` over `ids` in bound chunks and hands every row to `on_row`.
template <typename OnRow>
sqlite::Result<void> for_each_row_of_ids(Database& db, std::span<const int64_t> ids, const std::string& head,
                                         std::string_view tail, OnRow&& on_row) {
  return for_each_id_chunk(ids, [&](std::span<const int64_t> chunk) -> sqlite::Result<void> {
    return db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<void> {
      auto stmt = conn.prepare(head + bound_id_list(chunk.size()) + std::string(tail));
      if (!stmt) return std::unexpected(stmt.error());
      for (size_t i = 0; i < chunk.size(); ++i)
        if (auto b = stmt->bind(static_cast<int>(i + 1), chunk[i]); !b) return b;
      for (;;) {
        auto more = stmt->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        if (auto r = on_row(*stmt); !r) return r;
      }
    });
  });
}

sqlite::Result<std::map<int64_t, std::vector<AssetFileRow>>> read_copies(Database& db, std::span<const int64_t> ids) {
  std::map<int64_t, std::vector<AssetFileRow>> out;
  auto r = for_each_row_of_ids(db, ids, asset_files_select_sql(asset_files_from_clause()) + " AND a.id IN (",
                               " ORDER BY (r.id = a.master_resource_id) DESC, r.id",
                               [&](sqlite::Statement& stmt) -> sqlite::Result<void> {
                                 auto row = decode_asset_file_row(stmt);
                                 if (!row) return std::unexpected(row.error());
                                 out[row->asset_id].push_back(std::move(*row));
                                 return {};
                               });
  if (!r) return std::unexpected(r.error());
  return out;
}

// What the move needs to know of each live item before it starts: whether it is in the trash and
// the folder of its shown copy (the listing's folder), over the same rows as the item projection.
struct MoveFacts {
  bool trashed = false;
  std::optional<int64_t> folder_id;
};
sqlite::Result<std::map<int64_t, MoveFacts>> read_move_facts(Database& db, std::span<const int64_t> ids) {
  std::map<int64_t, MoveFacts> out;
  auto r = for_each_row_of_ids(db, ids,
                               "SELECT a.id, a.trashed_at_ms IS NOT NULL, l.folder_id " + asset_source_from_sql() +
                                   " WHERE a.deleted_hlc IS NULL AND a.id IN (",
                               "", [&](sqlite::Statement& stmt) -> sqlite::Result<void> {
                                 MoveFacts f;
                                 f.trashed = stmt.column_int(1) != 0;
                                 if (!stmt.is_null(2)) f.folder_id = stmt.column_int(2);
                                 out.emplace(stmt.column_int(0), f);
                                 return {};
                               });
  if (!r) return std::unexpected(r.error());
  return out;
}

// Vault copies the application keeps in its own data stay where they are, like managed ones.
sqlite::Result<bool> kept_in_app_data(Database& db, int64_t location_id) {
  return db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<bool> {
    auto stmt = conn.prepare("SELECT crypto_location = 'app_data' FROM locations WHERE id = ?");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, location_id); !b) return std::unexpected(b.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    return *row && !stmt->is_null(0) && stmt->column_int(0) != 0;
  });
}

void record_moved(const std::string& operation, int64_t item_id, const fs::path& from, const fs::path& to) {
  auto ev = monitoring::journal_event_success(kJournalKind, operation).with_source_path(text_of(from)).with_target_path(
      text_of(to));
  ev.media_id = item_id;
  monitoring::record_journal_event(ev);
}

// Puts the files moved so far back, newest first; answers whether every one went back.
bool undo_moves(std::vector<PlannedMove>& moves) {
  bool whole = true;
  for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
    if (!it->done) continue;
    if (it->kind == app_file::MoveKind::Renamed) {
      // Back by the names in the folders held open, only while the moved file is still there.
      struct stat st {};
      const auto to = it->destination();
      if (::fstatat(to.dir, to.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        if (auto back = fs_support::gate_rename_noreplace_at(to, it->source()); !back) {
          KZ_ERROR(kLog, "[media-workflow:move_media] could not move {} back to {}: {}", it->to.string(),
                   it->from.string(), back.error().message());
          whole = false;
        }
      } else {
        whole = false;
      }
    } else if (auto r = fs_support::gate_remove_file_if_exists_at(it->destination()); !r) {
      KZ_ERROR(kLog, "[media-workflow:move_media] could not remove the copy {}: {}", it->to.string(),
               r.error().message());
      whole = false;
    }
    it->done = false;
  }
  return whole;
}

}  // namespace

std::mutex& folder_move_lock() {
  static std::mutex lock;
  return lock;
}

fs::path move_record_dir_for(const fs::path& trash_dir) { return trash_dir.parent_path() / ".move-records"; }

SvcResult<MoveMediaResult> move_media(Database& db, std::span<const int64_t> requested, int64_t target_folder_id,
                                      const MoveMediaOptions& options) {
  MoveMediaResult result;
  if (requested.empty()) return result;
  std::lock_guard moving(folder_move_lock());
  const std::string operation = util::new_uuid_simple();
  std::vector<int64_t> ids;
  {
    std::set<int64_t> seen;
    for (const int64_t id : requested)
      if (seen.insert(id).second) ids.push_back(id);
  }

  // Preparation: the folder, the items and their copies.
  auto folder = db.with_connection([&](sqlite::Connection& conn) { return get_folder_row(conn, target_folder_id); });
  if (!folder) return std::unexpected(FileUtilError::db(folder.error()));
  if (!*folder) return std::unexpected(FileUtilError::db(row_not_found()));
  const fs::path target_dir = (*folder)->path;
  // The folder is opened (its missing folders made) beneath the place chosen here that holds it,
  // and the files move into the folder held open; a folder in no place chosen here is refused.
  HeldFolder target;
  {
    auto opened = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<ItemFolderOpen> {
      return open_item_folder(conn, target_folder_id, true);
    });
    if (!opened) return std::unexpected(FileUtilError::db(opened.error()));
    if (!*opened) return std::unexpected(target_refused(opened->error(), target_dir));
    target = std::make_shared<const OpenedItemFolder>(std::move(**opened));
  }
  auto facts = read_move_facts(db, ids);
  if (!facts) return std::unexpected(FileUtilError::db(facts.error()));
  if (facts->size() < ids.size()) return std::unexpected(not_found("Some media items could not be found"));
  if (options.vault.kind != VaultFilter::Kind::Unrestricted) {
    size_t visible = 0;
    auto counted = for_each_id_chunk(ids, [&](std::span<const int64_t> chunk) -> sqlite::Result<void> {
      QueryBuilder q("SELECT COUNT(*) FROM assets a WHERE a.deleted_hlc IS NULL");
      push_vault_scope_filter(options.vault, q, "a.");
      q.push(" AND a.id IN (");
      q.push_ids(chunk);
      q.push(")");
      return db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<void> {
        auto stmt = q.prepare(conn);
        if (!stmt) return std::unexpected(stmt.error());
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        visible += static_cast<size_t>(stmt->column_int(0));
        return {};
      });
    });
    if (!counted) return std::unexpected(FileUtilError::db(counted.error()));
    if (visible < ids.size()) return std::unexpected(not_found("Some media items could not be found"));
  }
  auto copies = read_copies(db, ids);
  if (!copies) return std::unexpected(FileUtilError::db(copies.error()));
  // A copy another item reaches by another path is shared: it stays unless it is the item's own,
  // and when that moves, the other items that name the same entry (through a link or another
  // mount) follow it, as copies naming one path do.
  std::map<int64_t, std::vector<OtherPathHolder>> entry_sharers;  // copy -> other items' copies
  std::map<int64_t, std::string> unknown_sharer;  // copy -> the folder of a copy that did not answer
  {
    std::vector<std::vector<AssetFileRow>*> lists;
    for (auto& [id, rows] : *copies) lists.push_back(&rows);
    auto shared = add_other_path_holders(db, lists);
    if (!shared) return std::unexpected(FileUtilError::db(shared.error()));
    for (auto& h : *shared) {
      if (!h.answered && std::find(ids.begin(), ids.end(), h.asset_id) == ids.end()) {
        unknown_sharer.try_emplace(h.own_location_id, fs::path(h.path).parent_path().string());
      }
      if (h.same_entry) entry_sharers[h.own_location_id].push_back(std::move(h));
    }
  }

  auto fail = [&](const FileUtilError& error, std::string_view prefix) {
    monitoring::record_journal_event(monitoring::journal_event_failure(kJournalKind, operation)
                                         .with_message(std::string(prefix) + error.message));
    return std::unexpected(error);
  };

  // The plan: every handled copy and every file that moves, destinations chosen up front so
  // that the move record names them all before the first file moves.
  std::vector<ItemPlan> plans;
  std::vector<PlannedMove> moves;
  std::map<std::string, fs::path> path_map;  // old path -> new path of the files this call moves
  std::set<std::string> reserved;
  const auto listed = list_names(target->folder.fd());
  for (const int64_t id : ids) {
    auto found = facts->find(id);
    if (found == facts->end()) return fail(not_found("Media item could not be found"), "batch move rolled back: ");
    ItemPlan plan{id, found->second.folder_id, false, {}};
    if (found->second.trashed) {
      return fail(FileUtilError::invalid_input("Deleted media cannot be moved"), "batch move rolled back: ");
    }
    if (plan.parent_id == target_folder_id) {
      plan.unchanged = true;
      plans.push_back(std::move(plan));
      continue;
    }
    const auto& rows = (*copies)[id];
    const auto primary = std::find_if(rows.begin(), rows.end(), [](const AssetFileRow& r) { return r.is_primary; });
    for (const AssetFileRow& row : rows) {
      const bool handled = row.is_primary || (primary != rows.end() && row.folder_id == primary->folder_id &&
                                              row.holders < 2);
      if (!handled) continue;
      PlanEntry entry{row.location_id, row.resource_id, row.file_name, false, std::nullopt, {}};
      bool stays = parse_storage_kind(row.storage_kind) == StorageKind::Managed;
      if (!stays && row.is_encrypted) {
        auto app_data = kept_in_app_data(db, row.location_id);
        if (!app_data) return std::unexpected(FileUtilError::db(app_data.error()));
        stays = *app_data;
      }
      if (stays) {
        plan.entries.push_back(std::move(entry));
        continue;
      }
      // Another item's copy of the file that cannot be looked at now may name this entry: the
      // file would leave it without a word.
      if (auto unknown = unknown_sharer.find(row.location_id); unknown != unknown_sharer.end()) {
        return fail(FileUtilError::other("Another copy of this file, in “" + unknown->second +
                                         "”, cannot be reached now; the item stays where it is until it can be checked."),
                    "batch move rolled back: ");
      }
      if (!copy_endpoint_here(row)) {
        const std::string volume = row.endpoint_label && !row.endpoint_label->empty() ? *row.endpoint_label : "another device";
        return fail(FileUtilError::other("This item's file is on “" + volume +
                                         "”, which is not connected; the item stays where it is."),
                    "batch move rolled back: ");
      }
      entry.on_disk = true;
      const fs::path stored = row.path;
      fs::path source = stored;
      HeldFolder source_dir;
      if (auto moved = path_map.find(stored.native()); moved != path_map.end()) {
        source = moved->second;
        source_dir = target;
        for (size_t k = 0; k < moves.size(); ++k)
          if (moves[k].to == source) entry.follows = k;
      } else {
        // The copy's folder, opened beneath the place chosen here that holds it: no link and no
        // other mount on the way, the disk the one the library recorded.
        auto place = open_copy_place(db, row.location_id);
        if (!place) return fail(source_refused(place.error(), row), "batch move rolled back: ");
        struct stat st {};
        if (::fstatat(place->folder.folder.fd(), place->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          return fail(not_found("Source file not found: " + row.path), "batch move rolled back: ");
        }
        if (S_ISLNK(st.st_mode)) {
          return fail(FileUtilError::other("This item's file “" + row.path +
                                           "” is a link to another file; the item stays where it is."),
                      "batch move rolled back: ");
        }
        if (!S_ISREG(st.st_mode)) return fail(not_found("Source file not found: " + row.path), "batch move rolled back: ");
        source = fs::path(place->folder.path) / place->name;
        // Items of other rows that name this entry by another path follow it only when the gate
        // opens their own row to this very file; a row that reaches it through a link or a mount
        // the gate refuses keeps its own place.
        if (auto sharers = entry_sharers.find(row.location_id); sharers != entry_sharers.end()) {
          std::erase_if(sharers->second, [&](const OtherPathHolder& h) {
            auto theirs = open_copy_place(db, h.location_id);
            if (!theirs) return true;
            struct stat other {};
            return ::fstatat(theirs->folder.folder.fd(), theirs->name.c_str(), &other, AT_SYMLINK_NOFOLLOW) != 0 ||
                   other.st_dev != st.st_dev || other.st_ino != st.st_ino;
          });
        }
        source_dir = std::make_shared<const OpenedItemFolder>(std::move(place->folder));
      }
      fs::path destination = source;
      const bool same_folder = source_dir->device == target->device && source_dir->inode == target->inode;
      if (!same_folder) {
        const std::string name = source.filename().string();
        if (name.empty() || !util::is_valid_utf8(name) || util::is_blank(name)) {
          return fail(FileUtilError::invalid_input("Invalid source file name"), "batch move rolled back: ");
        }
        destination = free_destination(target_dir / name, reserved, target->folder.fd(), listed ? &*listed : nullptr);
      }
      if (destination != source) {
        reserved.insert(destination.native());
        path_map[source.native()] = destination;
        if (source != stored) path_map[stored.native()] = destination;
        // An item of this call that names the same entry by another path finds it moved.
        if (auto sharers = entry_sharers.find(row.location_id); sharers != entry_sharers.end()) {
          for (const auto& h : sharers->second) path_map.try_emplace(h.path, destination);
        }
        entry.move = moves.size();
        moves.push_back({id, row.location_id, source, destination, source_dir, target});
      }
      entry.destination = destination;
      plan.entries.push_back(std::move(entry));
    }
    plans.push_back(std::move(plan));
  }

  std::optional<MoveRecordFile> record;
  if (!moves.empty() && !options.record_dir.empty()) {
    MoveRecord r{"move", {}};
    for (const auto& m : moves) r.entries.push_back({m.location_id, m.from.string(), m.to.string()});
    auto begun = MoveRecordFile::begin(options.record_dir, std::move(r));
    if (!begun) return std::unexpected(begun.error());
    record.emplace(std::move(*begun));
  }
  auto close_record = [&](bool whole) {
    if (record && whole) record->finish();
  };

  // The files.
  for (size_t i = 0; i < moves.size(); ++i) {
    PlannedMove& m = moves[i];
    for (;;) {
      auto moved = app_file::move_file_verified_at(m.source(), m.destination());
      if (moved) {
        m.done = true;
        m.kind = *moved;
        break;
      }
      if (moved.error().io_code != std::errc::file_exists) {
        close_record(undo_moves(moves));
        return fail(moved.error(), "batch move rolled back: ");
      }
      // The name was taken after it was chosen: the next free one.
      reserved.insert(m.to.native());
      m.to = free_destination(m.to, reserved, m.to_dir->folder.fd());
      reserved.insert(m.to.native());
      if (record) {
        record->record().entries[i].to = m.to.string();
        if (auto u = record->update(); !u) {
          close_record(undo_moves(moves));
          return fail(u.error(), "batch move rolled back: ");
        }
      }
      for (auto& plan : plans)
        for (auto& e : plan.entries)
          if (e.move == i || e.follows == i) e.destination = m.to;
    }
    result.moved.push_back({m.from.string(), m.to.string()});
    record_moved(operation, m.item_id, m.from, m.to);
  }
  // The renamed entries reach the disk before the rows say where the files are.
  {
    std::set<const OpenedItemFolder*> dirs;
    for (const PlannedMove& m : moves) {
      dirs.insert(m.to_dir.get());
      if (m.kind == app_file::MoveKind::Renamed) dirs.insert(m.from_dir.get());
    }
    for (const OpenedItemFolder* d : dirs) sync_open_folder(d->folder.fd());
  }

  // The rows, in one transaction.
  std::vector<MediaItem> answered;
  bool body_done = false;
  auto written = db.transaction([&](sqlite::Connection& conn) -> sqlite::Result<void> {
    answered.clear();
    std::vector<std::pair<int64_t, int64_t>> counts;
    std::set<int64_t> repointed;  // other items' copies that follow a moved entry
    for (const ItemPlan& plan : plans) {
      if (plan.unchanged) continue;
      const Revision rev = next_revision();
      const int64_t now = static_cast<int64_t>(util::now_ms());
      for (const PlanEntry& e : plan.entries) {
        std::optional<std::string> new_name;
        std::vector<SharedFileLocation> sharing;
        if (e.on_disk) {
          const std::string name = util::to_utf8_lossy(e.destination.filename().string());
          if (!util::is_blank(name) && name != e.stored_name) new_name = name;
          auto shared = list_shared_file_locations(conn, e.location_id);
          if (!shared) return std::unexpected(shared.error());
          sharing = std::move(*shared);
          // The items naming the same entry by another path, unless this call moves them itself.
          if (auto others = entry_sharers.find(e.location_id); e.move && others != entry_sharers.end()) {
            for (const auto& h : others->second) {
              if (std::find(ids.begin(), ids.end(), h.asset_id) != ids.end()) continue;
              if (!repointed.insert(h.location_id).second) continue;
              sharing.push_back({h.location_id, h.resource_id});
              if (h.is_primary && h.folder_id != target_folder_id) {
                if (h.folder_id) counts.emplace_back(*h.folder_id, -1);
                counts.emplace_back(target_folder_id, 1);
              }
            }
          }
        }
        // A file that moved lies on the target folder's endpoint now (a folder of another disk).
        auto stmt = conn.prepare(
            e.on_disk ? "UPDATE locations SET folder_id = ?1, endpoint_id = (SELECT endpoint_id FROM folders WHERE id = "
                        "?1), revision_hlc = ?2, revision_actor_id = ?3, updated_at_ms = ?4 WHERE id = ?5"
                      : "UPDATE locations SET folder_id = ?1, revision_hlc = ?2, revision_actor_id = ?3, updated_at_ms = "
                        "?4 WHERE id = ?5");
        if (!stmt) return std::unexpected(stmt.error());
        if (auto b = stmt->bind_all(target_folder_id, rev.hlc, rev.actor_id, now, e.location_id); !b) return b;
        if (auto r = stmt->run(); !r) return r;
        if (new_name) {
          if (auto r = rename_location_file(conn, e.location_id, *new_name, rev, now); !r) return std::unexpected(r.error());
          if (auto r = rename_resource_file_name(conn, e.resource_id, *new_name, rev, now); !r)
            return std::unexpected(r.error());
        }
        for (const SharedFileLocation& s : sharing) {
          if (auto r = update_location_placement(conn, s.location_id, e.location_id, rev, now); !r)
            return std::unexpected(r.error());
          if (new_name) {
            if (auto r = rename_resource_file_name(conn, s.resource_id, *new_name, rev, now); !r)
              return std::unexpected(r.error());
          }
        }
      }
      if (plan.parent_id) counts.emplace_back(*plan.parent_id, -1);
      counts.emplace_back(target_folder_id, 1);
    }
    // Every item read back once all the rows are written, in the order asked.
    auto again = get_media_items(conn, ids);
    if (!again) return std::unexpected(again.error());
    std::unordered_map<int64_t, MediaItem*> read_back;
    read_back.reserve(again->size());
    for (auto& m : *again) read_back.emplace(m.id, &m);
    answered.reserve(plans.size());
    for (const ItemPlan& plan : plans) {
      auto found = read_back.find(plan.id);
      if (found == read_back.end()) return std::unexpected(row_not_found());
      answered.push_back(std::move(*found->second));
    }
    if (auto r = adjust_folder_item_count(conn, counts); !r) return r;
    body_done = true;
    return {};
  });
  if (!written) {
    close_record(undo_moves(moves));
    return fail(FileUtilError::db(written.error()),
                body_done ? "commit failed, moves rolled back: " : "batch move rolled back: ");
  }

  // Committed: the sources of verified copies go.
  for (const PlannedMove& m : moves) {
    if (m.kind != app_file::MoveKind::Copied) continue;
    if (auto r = app_file::remove_moved_source_at(m.source()); !r) {
      KZ_ERROR(kLog, "[media-workflow:move_media] {} was copied to {} but could not be removed: {}", m.from.string(),
               m.to.string(), r.error().message);
    }
  }
  close_record(true);
  result.items = std::move(answered);
  return result;
}

// ---- Move records -------------------------------------------------------------------------

std::string serialize_move_record(const MoveRecord& record) {
  nlohmann::ordered_json j;
  j["kind"] = record.kind;
  j["entries"] = nlohmann::ordered_json::array();
  for (const auto& e : record.entries) j["entries"].push_back({{"id", e.location_id}, {"from", e.from}, {"to", e.to}});
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<MoveRecord> parse_move_record(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  try {
    MoveRecord r;
    r.kind = j.at("kind").get<std::string>();
    if (r.kind != "move" && r.kind != "rename") return std::nullopt;
    for (const auto& e : j.at("entries"))
      r.entries.push_back({e.at("id").get<int64_t>(), e.at("from").get<std::string>(), e.at("to").get<std::string>()});
    return r;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

SvcResult<MoveRecordFile> MoveRecordFile::begin(const fs::path& dir, MoveRecord record) {
  if (auto made = make_record_dir(dir); !made) return std::unexpected(made.error());
  MoveRecordFile file(dir / fmt::format("{}-{}.json", record.kind, util::new_uuid_simple()), std::move(record));
  (void)hold_record(file.path_);
  if (auto w = file.update(); !w) return std::unexpected(w.error());
  return file;
}

MoveRecordFile::MoveRecordFile(MoveRecordFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), record_(std::move(other.record_)) {}

MoveRecordFile::~MoveRecordFile() {
  if (path_.empty()) return;
  release_record(path_);
}

SvcResult<void> MoveRecordFile::update() { return write_record(path_, serialize_move_record(record_)); }

void MoveRecordFile::finish() {
  if (path_.empty()) return;
  if (auto r = fs_support::gate_remove_file_if_exists(path_); !r) {
    KZ_WARN(kLog, "[media-workflow] could not remove the move record {}: {}", path_.string(), r.error().message());
  }
  release_record(path_);
  path_.clear();
}

namespace {

// The path the catalogue records now for a copy (media moves) or a folder (renames); none
// when the row is gone.
sqlite::Result<std::optional<std::string>> recorded_path(Database& db, const MoveRecord& record, int64_t id) {
  return db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::optional<std::string>> {
    if (record.kind == "rename") {
      auto rows = list_folder_subtree_with_paths(conn, id);
      if (!rows) return std::unexpected(rows.error());
      for (const auto& r : *rows)
        if (r.id == id) return std::optional<std::string>(r.path);
      return std::optional<std::string>();
    }
    std::string sql = "SELECT ";
    sql += PATH_EXPR;
    sql += " FROM locations l LEFT JOIN folders f ON f.id = l.folder_id LEFT JOIN endpoint_bindings b ON "
           "b.endpoint_id = l.endpoint_id AND b.installation_id = ";
    sql += local_installation_id_sql();
    sql += " WHERE l.id = ? AND l.deleted_hlc IS NULL";
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, id); !b) return std::unexpected(b.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::string>();
    return stmt->column_optional_text(0);
  });
}

// Temporary siblings a copy or an atomic write left beside `path`.
void remove_temporaries_of(const fs::path& path) {
  const std::string prefix = path.filename().string() + ".tmp.";
  std::error_code ec;
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && regular_file(it->path())) (void)fs_support::gate_remove_file_if_exists(it->path());
  }
}

bool settle_entry(Database& db, const MoveRecord& record, const MoveRecordEntry& e) {
  auto now_at = recorded_path(db, record, e.location_id);
  if (!now_at) return false;
  const fs::path from = e.from;
  const fs::path to = e.to;
  const bool committed = *now_at && fs::path(**now_at) == to;
  if (record.kind == "rename") {
    if (const fs::path via = case_rename_sibling(from); !committed && !exists_at(from) && exists_at(via)) {
      // Cut short between the two steps of a case-only rename.
      if (auto r = fs_support::gate_rename_noreplace(via, from); !r) {
        KZ_ERROR(kLog, "[move-recovery] could not rename {} back to {}: {}", via.string(), from.string(),
                 r.error().message());
        return false;
      }
      (void)fs_support::sync_dir(from.parent_path());
      return true;
    }
    if (!committed && exists_at(to) && !exists_at(from)) {
      if (auto r = fs_support::gate_rename_noreplace(to, from); !r) {
        KZ_ERROR(kLog, "[move-recovery] could not rename {} back to {}: {}", to.string(), from.string(),
                 r.error().message());
        return false;
      }
      (void)fs_support::sync_dir(from.parent_path());
    }
    return true;
  }
  remove_temporaries_of(to);
  if (committed) {
    // A verified copy whose source was not removed yet: the source goes when the bytes match.
    if (regular_file(from) && regular_file(to) && app_file::same_file_content(from, to)) {
      if (auto r = app_file::remove_moved_source(from); !r) return false;
    }
    return true;
  }
  if (!regular_file(to)) return true;
  if (!exists_at(from)) {
    if (auto r = fs_support::gate_rename_noreplace(to, from); r) {
      (void)fs_support::sync_dir(from.parent_path());
      return true;
    }
    // Another volume: a verified copy back, then the moved file goes.
    auto back = app_file::move_file_verified(to, from);
    if (!back) return false;
    if (*back == app_file::MoveKind::Copied) (void)app_file::remove_moved_source(to);
    return true;
  }
  if (app_file::same_file_content(from, to)) return static_cast<bool>(fs_support::gate_remove_file_if_exists(to));
  return true;
}

}  // namespace

fs::path case_rename_sibling(const fs::path& from) {
  return from.parent_path() / ("." + from.filename().string() + ".renaming");
}

size_t recover_move_records(Database& db, const fs::path& dir) {
  return settle_unheld_records(dir, [&](const fs::path& p, std::string_view text) {
    auto record = parse_move_record(text);
    if (!record) {
      KZ_WARN(kLog, "[move-recovery] {} is not a move record; left alone", p.string());
      return false;
    }
    KZ_INFO(kLog, "[move-recovery] settling a {} cut short ({} file(s))", record->kind, record->entries.size());
    bool whole = true;
    // Newest first, as an undo would go.
    for (auto it = record->entries.rbegin(); it != record->entries.rend(); ++it)
      whole = settle_entry(db, *record, *it) && whole;
    return whole;
  });
}

}  // namespace kz::media_lib
