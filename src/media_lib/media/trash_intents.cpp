/*
 * Keeps an item's files and its database row in step when a trash, restore or delete call is cut
 * short. A call writes a JSON record of the moves it plans through begin before it touches a file,
 * may rewrite it with update, and ends it with finish or settle. A record that outlives its call
 * is read back by recover_trash_intents. Settling reads the item's row to learn whether the call
 * committed and then moves the files to match that state; the row itself is only read here.
 * Single-item records and whole-call records share one parser and one settling routine.
 */
#include "media_lib/media/trash_intents.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include <sys/stat.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "app-file/file_util.hpp"
#include "e2e-core/file_format.hpp"
#include "fs-support/deferred_flush.hpp"
#include "fs-support/private_files.hpp"
#include "fs-support/write_gate.hpp"
#include "media_lib/media/app_trash_service.hpp"
#include "media_lib/media/record_files.hpp"
#include "observability/log.hpp"
#include "platform/system_trash.hpp"
#include "util-common/id.hpp"

namespace kz::media_lib {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kIntentsLog = "media_lib::trash";

// The link itself is examined, not its target, so a symbolic link is not a regular file here. A
// missing path gives false rather than an exception.
bool intents_regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

// A file a trash call moves: a regular file, or a symbolic link as itself.
bool intents_moved_file(const fs::path& p) {
  std::error_code ec;
  const auto type = fs::symlink_status(p, ec).type();
  return type == fs::file_type::regular || type == fs::file_type::symlink;
}

// Temporary siblings a copy or an atomic write cut short left beside a file (and beside its
// sidecar). Each folder is listed once per recovery, however many items it holds.
class TempSweep {
 public:
  // Only names made of a prefix and exactly 16 more characters go. For "a.mov" the first prefix
  // "a.mov.tmp." has 10 characters, so a match has 26; a user's file "a.mov.tmp.notes" stays.
  void remove_beside(const fs::path& path) {
    const std::string name = path.filename().string();
    const std::string prefixes[] = {name + ".tmp.", trash_sidecar_path(name).string() + ".tmp."};
    for (const std::string& entry : interrupted_in(path.parent_path())) {
      for (const auto& prefix : prefixes) {
        if (entry.starts_with(prefix) && entry.size() == prefix.size() + 16) {
          (void)fs_support::gate_remove_file_if_exists(path.parent_path() / entry);
          break;
        }
      }
    }
  }

 private:
  // The listing is kept for the life of the sweep, so names removed since are still in it and
  // removal must accept a missing file. A folder that cannot be listed is remembered as empty. The
  // returned reference stays valid because map nodes do not move when others are added.
  const std::vector<std::string>& interrupted_in(const fs::path& dir) {
    auto [it, fresh] = listed_.try_emplace(dir);
    if (!fresh) return it->second;
    std::error_code ec;
    for (fs::directory_iterator d(dir, ec), end; !ec && d != end; d.increment(ec)) {
      std::string entry = d->path().filename().string();
      if (fs_support::is_interrupted_write_name(entry)) it->second.push_back(std::move(entry));
    }
    return it->second;
  }
  std::map<fs::path, std::vector<std::string>> listed_;
};

// Flushes the file systems holding `dirs`, each once; false when one could not be flushed.
bool flush_file_systems(const std::set<fs::path>& dirs) {
  // Devices already dealt with. A device goes in before its flush is tried, so two folders on one
  // volume cost one flush, and one that fails is logged once.
  std::set<dev_t> done;
  bool ok = true;
  for (const fs::path& dir : dirs) {
    struct stat st {};
    // A folder that no longer exists is passed over and does not turn the result false.
    if (::stat(dir.c_str(), &st) != 0 || !done.insert(st.st_dev).second) continue;
    if (auto r = fs_support::sync_filesystem(dir); !r) {
      KZ_ERROR(kIntentsLog, "[trash-workflow] could not flush the file system of {}: {}", dir.string(), r.error().message());
      ok = false;
    }
  }
  return ok;
}

// The folders an item's record names: where its files are, were, or go.
void folders_of(const TrashIntent& intent, std::set<fs::path>& out) {
  for (const auto& m : intent.moves) {
    out.insert(fs::path(m.inside).parent_path());
    out.insert(fs::path(m.outside).parent_path());
  }
}

// Rebuilds the sidecar from the original path held in the record when the present one cannot be
// read; a readable one is left as it is.
void ensure_sidecar(const fs::path& inside, const std::string& original) {
  // A sidecar written without a flush may have come back empty after a power loss.
  if (read_trash_sidecar(inside)) return;
  if (auto w = fs_support::write_file_atomic(trash_sidecar_path(inside),
                                             serialize_trash_sidecar(new_trash_sidecar_metadata(original)));
      !w) {
    KZ_ERROR(kIntentsLog, "[trash-recovery] could not write the sidecar of {}: {}", inside.string(), w.error().message());
  }
}

// The file wholly in the app trash, beside its sidecar.
void put_inside(const IntentMove& m, TempSweep& sweep) {
  const fs::path in{m.inside}, out{m.outside};
  sweep.remove_beside(in);
  sweep.remove_beside(out);
  // The pair tells how far the move got: both present means a copy was made but its source not yet
  // removed, only one means the file is wholly on that side.
  const bool has_in = intents_moved_file(in), has_out = intents_moved_file(out);
  if (has_in && has_out) {
    // The outside copy goes only once its bytes are known to equal those in the trash; otherwise
    // either one could be the sole good copy.
    if (app_file::same_file_content(in, out)) {
      (void)app_file::remove_moved_source(out);
    } else {
      KZ_ERROR(kIntentsLog, "[trash-recovery] {} and {} differ; both kept", in.string(), out.string());
    }
  } else if (has_out) {
    // The sidecar comes before the move, so a kill between the two steps cannot leave a trash file
    // without the path it came from.
    ensure_sidecar(in, m.outside);
    if (auto moved = app_file::move_file(out, in); !moved) {
      KZ_ERROR(kIntentsLog, "[trash-recovery] could not move {} back into the app trash: {}", out.string(),
               moved.error().message);
      return;
    }
  } else if (!has_in) {
    KZ_WARN(kIntentsLog, "[trash-recovery] neither {} nor {} exists", in.string(), out.string());
    return;
  }
  // Also reached when the file was already inside, where a crash may have cost it only its
  // sidecar.
  ensure_sidecar(in, m.outside);
}

// The file wholly outside the app trash, its sidecar gone.
void put_outside(const IntentMove& m, TempSweep& sweep) {
  const fs::path in{m.inside}, out{m.outside};
  sweep.remove_beside(in);
  sweep.remove_beside(out);
  const bool has_in = intents_moved_file(in), has_out = intents_moved_file(out);
  if (has_in && has_out) {
    // Here the trash copy is the one to drop. When the two differ, the early return also keeps the
    // sidecar, which the file left in the trash still needs.
    if (!app_file::same_file_content(in, out)) {
      KZ_ERROR(kIntentsLog, "[trash-recovery] {} and {} differ; both kept", in.string(), out.string());
      return;
    }
    (void)app_file::remove_moved_source(in);
  } else if (has_in) {
    // The folder the file came from may have been removed while the file was in the trash.
    if (auto made = fs_support::create_parent_dir(out); !made) {
      KZ_ERROR(kIntentsLog, "[trash-recovery] could not create the folder of {}: {}", out.string(), made.error().message());
      return;
    }
    // A failed move returns before the sidecar is removed. If the file was already outside, no
    // move is needed and only the sidecar goes.
    if (auto moved = app_file::move_file(in, out); !moved) {
      KZ_ERROR(kIntentsLog, "[trash-recovery] could not move {} out of the app trash: {}", in.string(),
               moved.error().message);
      return;
    }
  }
  (void)fs_support::gate_remove_file_if_exists(trash_sidecar_path(in));
}

// Removes a file only when its header is recognised as encrypted; a header that cannot be read
// counts as a no. A path that is already gone is passed over, so settling the same record twice
// does no harm.
void delete_ciphertext(const std::string& path) {
  if (!intents_regular_file(path)) return;
  auto header = e2e_core::sniff_file_header(path);
  if (!header || !*header) {
    KZ_WARN(kIntentsLog, "[trash-recovery] kept {}: it is not an encrypted file of this library", path);
    return;
  }
  if (auto r = fs_support::gate_remove_file(path); !r) {
    KZ_ERROR(kIntentsLog, "[trash-recovery] could not remove {}: {}", path, r.error().message());
  }
}

struct ItemState {
  bool gone = true;  // tombstoned, or no row at all
  std::optional<int64_t> trashed_at_ms;
};

// An empty result means the read failed, which callers must not take for a missing row: that comes
// back as the default ItemState, with gone set.
std::optional<ItemState> item_state(Database& db, int64_t id) {
  auto r = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<ItemState> {
    auto stmt = conn.prepare("SELECT deleted_hlc IS NOT NULL, trashed_at_ms FROM assets WHERE id = ?");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, id); !b) return std::unexpected(b.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return ItemState{};
    return ItemState{stmt->column_int(0) != 0, stmt->column_optional_int(1)};
  });
  if (!r) {
    KZ_ERROR(kIntentsLog, "[trash-recovery] could not read item {}: {}", id, r.error().message);
    return std::nullopt;
  }
  return *r;
}

// Files of the item the desktop trash took are put back where they were handed over.
void put_back_desktop(platform::SystemTrash* desktop, const TrashIntent& intent) {
  // Without a desktop trash nothing can be put back, and the caller goes on with the moves alone.
  if (!desktop) return;
  // Undone in reverse, the last file handed over first.
  for (auto it = intent.desktop.rbegin(); it != intent.desktop.rend(); ++it) {
    if (intents_moved_file(it->path)) continue;  // it never left, or is back already
    auto entry = desktop->locate(it->path, it->device, it->inode);
    if (!entry) continue;
    if (auto r = desktop->put_back(*entry); !r) {
      KZ_ERROR(kIntentsLog, "[trash-recovery] could not put {} back from the desktop trash: {}", it->path, r.error().message);
    }
  }
}

}  // namespace

namespace {

// Compact, with non-ASCII text left as it is. The replace handler matters because a file name may
// hold bytes that are not UTF-8, on which the library's default handler throws.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A string as dump() writes it: printable ASCII other than a quote or backslash as it stands,
// anything else through the library (its escapes, invalid UTF-8 replaced): the same text either way.
void append_string(std::string& out, std::string_view s) {
  const bool plain = std::ranges::all_of(s, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  });
  // For example, a.mov is only put in quotes, while a name containing a quote mark or an accented
  // letter takes the library's route.
  if (!plain) {
    out += dump(Json(std::string(s)));
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

// An item's record as dump() writes it, written straight: a call's record holds thousands.
void append_intent(std::string& out, const TrashIntent& intent) {
  // Every key is written even when its list is empty, since intent_from_json refuses a record that
  // lacks one. An item 7 with nothing to move becomes
  // {"kind":"trash","item_id":7,"trashed_at_ms":null,"moves":[],"desktop":[],"ciphertext":[]}. A
  // key renamed here must be renamed there too.
  out += "{\"kind\":";
  append_string(out, intent.kind);
  out += fmt::format(",\"item_id\":{},\"trashed_at_ms\":", intent.item_id);
  out += intent.trashed_at_ms ? std::to_string(*intent.trashed_at_ms) : "null";
  out += ",\"moves\":[";
  for (size_t i = 0; i < intent.moves.size(); ++i) {
    const IntentMove& m = intent.moves[i];
    out += fmt::format("{}{{\"location_id\":{},\"outside\":", i ? "," : "", m.location_id);
    append_string(out, m.outside);
    out += ",\"inside\":";
    append_string(out, m.inside);
    out += '}';
  }
  out += "],\"desktop\":[";
  for (size_t i = 0; i < intent.desktop.size(); ++i) {
    const IntentDesktopFile& d = intent.desktop[i];
    out += i ? ",{\"path\":" : "{\"path\":";
    append_string(out, d.path);
    // The closing braces are a placeholder for the inode followed by an escaped brace that ends
    // the object.
    out += fmt::format(",\"device\":{},\"inode\":{}}}", d.device, d.inode);
  }
  out += "],\"ciphertext\":[";
  for (size_t i = 0; i < intent.ciphertext.size(); ++i) {
    if (i) out += ',';
    append_string(out, intent.ciphertext[i]);
  }
  out += "]}";
}

// A missing key or a value of the wrong type throws inside and comes out as an empty result. A
// kind that is not known passes here; settle_one decides about it.
std::optional<TrashIntent> intent_from_json(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  try {
    TrashIntent t;
    t.kind = j.at("kind").get<std::string>();
    t.item_id = j.at("item_id").get<int64_t>();
    if (!j.at("trashed_at_ms").is_null()) t.trashed_at_ms = j.at("trashed_at_ms").get<int64_t>();
    for (const auto& m : j.at("moves"))
      t.moves.push_back({m.at("location_id").get<int64_t>(), m.at("outside").get<std::string>(),
                         m.at("inside").get<std::string>()});
    for (const auto& p : j.at("desktop"))
      t.desktop.push_back(
          {p.at("path").get<std::string>(), p.at("device").get<uint64_t>(), p.at("inode").get<uint64_t>()});
    t.ciphertext = j.at("ciphertext").get<std::vector<std::string>>();
    if (t.kind.empty()) return std::nullopt;
    return t;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string serialize_trash_intent(const TrashIntent& intent) {
  std::string out;
  append_intent(out, intent);
  return out;
}

std::optional<TrashIntent> parse_trash_intent(std::string_view text) {
  // With exceptions switched off, malformed text yields a discarded value instead of a throw.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return intent_from_json(j);
}

// An empty list gives {"intents":[]}, which parse_trash_intents reads back as an empty list, not
// as a failure.
std::string serialize_trash_intents(std::span<const TrashIntent> intents) {
  std::string out = "{\"intents\":[";
  for (size_t i = 0; i < intents.size(); ++i) {
    if (i) out += ',';
    append_intent(out, intents[i]);
  }
  out += "]}";
  return out;
}

std::optional<std::vector<TrashIntent>> parse_trash_intents(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto list = j.find("intents");
  // IntentRecord writes its item as a bare object and CallIntentRecord wraps a list, so the
  // missing key marks the first form, returned as a list of one.
  if (list == j.end()) {
    auto one = intent_from_json(j);
    if (!one) return std::nullopt;
    return std::vector<TrashIntent>{std::move(*one)};
  }
  // The wrapper may hold no key but the list.
  if (!list->is_array() || j.size() != 1) return std::nullopt;
  std::vector<TrashIntent> out;
  for (const auto& item : *list) {
    auto t = intent_from_json(item);
    // One unreadable item refuses the whole record, so none of its items is silently passed over.
    if (!t) return std::nullopt;
    out.push_back(std::move(*t));
  }
  return out;
}

// A sibling of the trash, so records never mix with trashed files: data/.trash gives
// data/.trash-intents. Pass the path without a trailing slash, or its parent is the trash folder
// itself.
fs::path intent_dir_for(const fs::path& trash_dir) { return trash_dir.parent_path() / ".trash-intents"; }

// Must succeed before the first file moves, since recovery knows only what the record says. The
// record is held before it is written, so its file never exists without the hold being asked for
// first. The unique part of the name keeps two records of one item apart.
SvcResult<IntentRecord> IntentRecord::begin(const fs::path& dir, TrashIntent intent) {
  if (auto made = make_record_dir(dir); !made) return std::unexpected(made.error());
  IntentRecord record(dir / fmt::format("{}-{}-{}.json", intent.kind, intent.item_id, util::new_uuid_simple()),
                      std::move(intent));
  (void)hold_record(record.path_);
  if (auto w = record.update(); !w) {
    record.release();
    return std::unexpected(w.error());
  }
  return record;
}

// The exchange leaves the source with an empty path, which turns its release, finish and settle
// into no-ops; a plain move of a path does not promise that.
IntentRecord::IntentRecord(IntentRecord&& other) noexcept
    : path_(std::exchange(other.path_, {})), intent_(std::move(other.intent_)) {}

IntentRecord& IntentRecord::operator=(IntentRecord&& other) noexcept {
  // On self-assignment release() would clear the very path about to be taken.
  if (this != &other) {
    release();
    path_ = std::exchange(other.path_, {});
    intent_ = std::move(other.intent_);
  }
  return *this;
}

// Gives up the hold but leaves the file on disk, so a call that returns early without finish()
// leaves its record for recovery.
IntentRecord::~IntentRecord() { release(); }

void IntentRecord::release() {
  if (path_.empty()) return;
  release_record(path_);
  path_.clear();
}

// Writes the whole record anew. Call it only before finish, settle or release, which clear the
// path.
SvcResult<void> IntentRecord::update() { return write_record(path_, serialize_trash_intent(intent_)); }

// For a call whose files and row already agree. The file goes before the hold does; the other way
// round, a recovery pass could pick up a record that is already done.
void IntentRecord::finish() {
  if (path_.empty()) return;
  (void)fs_support::gate_remove_file_if_exists(path_);
  release();
}

void IntentRecord::settle(Database& db, platform::SystemTrash* desktop) {
  if (path_.empty()) return;
  if (settle_trash_intent(db, intent_, desktop)) {
    finish();
  } else {
    release();  // left for the recovery step
  }
}

namespace {

// The item's row decides: each branch works out whether the call committed, then brings the files
// to the side that matches. A false result keeps the record.
bool settle_one(Database& db, const TrashIntent& intent, platform::SystemTrash* desktop, TempSweep& sweep) {
  const auto state = item_state(db, intent.item_id);
  if (!state) return false;  // the catalogue cannot say; the record waits for the next pass
  if (intent.kind == "trash") {
    if (state->gone) return true;
    // The time must be this call's own: a row trashed at another moment was not committed by this
    // record, and its moves are undone. The first test is needed because two empty optionals
    // compare equal, which would make a live item look trashed.
    const bool committed = state->trashed_at_ms && state->trashed_at_ms == intent.trashed_at_ms;
    for (const auto& m : intent.moves) committed ? put_inside(m, sweep) : put_outside(m, sweep);
  } else if (intent.kind == "restore") {
    if (state->gone) return true;
    // A restore commits by clearing the trashed time, so a time still present means the files
    // belong inside.
    const bool committed = !state->trashed_at_ms;
    for (const auto& m : intent.moves) committed ? put_outside(m, sweep) : put_inside(m, sweep);
  } else if (intent.kind == "delete") {
    // The deletion committed, so no file in moves is brought back; what remains is to clear their
    // sidecars and the ciphertext.
    if (state->gone) {
      for (const auto& m : intent.moves) (void)fs_support::gate_remove_file_if_exists(trash_sidecar_path(m.inside));
      for (const auto& c : intent.ciphertext) {
        delete_ciphertext(c);
        (void)fs_support::gate_remove_file_if_exists(trash_sidecar_path(c));
      }
      return true;
    }
    // The desktop trash gives its files back first; put_inside then finds them at their old
    // places. In the other order it would look before they had returned.
    put_back_desktop(desktop, intent);
    for (const auto& m : intent.moves) put_inside(m, sweep);
  } else if (intent.kind == "unlink") {
    // If the item still exists its ciphertext is still needed, and the record counts as settled
    // with nothing removed.
    if (state->gone)
      for (const auto& c : intent.ciphertext) delete_ciphertext(c);
  } else {
    KZ_WARN(kIntentsLog, "[trash-recovery] an intent record of an unknown kind \"{}\" is kept", intent.kind);
    return false;
  }
  return true;
}

// Settles every item of a record; true when all of them are whole and flushed.
bool settle_all_of(Database& db, std::span<const TrashIntent> intents, platform::SystemTrash* desktop) {
  TempSweep sweep;
  bool all = true;
  std::set<fs::path> folders;
  // Last item first, the reverse of the order in the record.
  for (auto it = intents.rbegin(); it != intents.rend(); ++it) {
    // settle_one stands on the left of the && so that one item's failure does not stop the others
    // from being settled.
    all = settle_one(db, *it, desktop, sweep) && all;
    folders_of(*it, folders);
  }
  // The flush likewise comes first in the expression and runs even when an item failed. It must
  // precede the removal of the record, or a power loss could undo moves that no record describes
  // any more.
  return flush_file_systems(folders) && all;
}

}  // namespace

// Settles one item with a sweep of its own. Unlike settle_all_of it flushes nothing, so true does
// not mean the moves have reached the disk.
bool settle_trash_intent(Database& db, const TrashIntent& intent, platform::SystemTrash* desktop) {
  TempSweep sweep;
  return settle_one(db, intent, desktop, sweep);
}

SvcResult<CallIntentRecord> CallIntentRecord::begin(const fs::path& dir, std::vector<TrashIntent> intents) {
  if (auto made = make_record_dir(dir); !made) return std::unexpected(made.error());
  // The first item's kind serves only the file name, as in trash-call-....json; settling reads the
  // kind of each item from the contents.
  const std::string kind = intents.empty() ? std::string("call") : intents.front().kind;
  CallIntentRecord record(dir / fmt::format("{}-call-{}.json", kind, util::new_uuid_simple()), std::move(intents));
  (void)hold_record(record.path_);
  if (auto w = record.update(); !w) {
    record.release();
    return std::unexpected(w.error());
  }
  return record;
}

CallIntentRecord::CallIntentRecord(CallIntentRecord&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      intents_(std::move(other.intents_)),
      touched_(std::move(other.touched_)) {}

CallIntentRecord& CallIntentRecord::operator=(CallIntentRecord&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::exchange(other.path_, {});
    intents_ = std::move(other.intents_);
    // The folders noted so far come along, so a later finish() still flushes them.
    touched_ = std::move(other.touched_);
  }
  return *this;
}

CallIntentRecord::~CallIntentRecord() { release(); }

void CallIntentRecord::release() {
  if (path_.empty()) return;
  release_record(path_);
  path_.clear();
}

SvcResult<void> CallIntentRecord::update() { return write_record(path_, serialize_trash_intents(intents_)); }

// Call this for each folder the call changes before finish(), which flushes only the file systems
// of the folders noted here.
void CallIntentRecord::touched(const fs::path& dir) { touched_.insert(dir); }

void CallIntentRecord::finish() {
  if (path_.empty()) return;
  // Flushed before the record is removed: otherwise a power loss could keep the removal yet lose
  // the moves it covered.
  if (flush_file_systems(touched_)) {
    (void)fs_support::gate_remove_file_if_exists(path_);
  }  // else it stays: recovery finds every item whole and removes it then
  release();
}

// settle_all_of flushes the folders named by the moves, then finish() those noted by touched(); if
// that second flush fails the file stays although the items were settled.
void CallIntentRecord::settle(Database& db, platform::SystemTrash* desktop) {
  if (path_.empty()) return;
  if (settle_all_of(db, intents_, desktop)) {
    finish();
  } else {
    release();  // left for the recovery step
  }
}

// Gathers the in-trash paths and ciphertext paths of the records on disk, whether or not a call
// still holds them. Outside and desktop paths are left out. A missing record folder gives an empty
// set, and a record that does not parse adds nothing.
std::set<fs::path> files_named_by_open_intents(const fs::path& trash_dir) {
  std::set<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(intent_dir_for(trash_dir), ec), end; !ec && it != end; it.increment(ec)) {
    const auto& p = it->path();
    if (p.extension() != ".json" || !intents_regular_file(p)) continue;
    std::ifstream in(p, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto intents = parse_trash_intents(text);
    if (!intents) continue;
    for (const TrashIntent& t : *intents) {
      for (const auto& m : t.moves) out.insert(m.inside);
      for (const auto& c : t.ciphertext) out.insert(c);
    }
  }
  return out;
}

// Both record forms arrive as a list and take the same settling and flush. With a null desktop,
// files handed to the desktop trash are not fetched back, but the other moves are still settled.
size_t recover_trash_intents(Database& db, const fs::path& trash_dir, platform::SystemTrash* desktop) {
  return settle_unheld_records(intent_dir_for(trash_dir), [&](const fs::path& p, std::string_view text) {
    auto intents = parse_trash_intents(text);
    if (!intents) {
      // A record is written atomically: an unreadable one was never a record of ours.
      KZ_WARN(kIntentsLog, "[trash-recovery] {} is not an intent record; left alone", p.string());
      return false;
    }
    for (const TrashIntent& t : *intents)
      KZ_INFO(kIntentsLog, "[trash-recovery] recovering a {} of item {} cut short", t.kind, t.item_id);
    return settle_all_of(db, *intents, desktop);
  });
}

}  // namespace kz::media_lib
