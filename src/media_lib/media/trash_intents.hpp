// Intent records: what a trash, restore, delete or unlink call is about to do to one item's
// files, written (atomically, flushed) before the item's first file operation and removed when
// the call ends. The item's database transaction is its commit point: after a crash, recovery
// reads each record left behind, asks the catalogue whether the item's transaction committed,
// and finishes the item's file work (it committed) or undoes it (it did not), so that every item
// is wholly in the app trash, wholly back, or wholly deleted.
//
//   TrashIntent intent{.kind = "trash", .item_id = id, .trashed_at_ms = at, .moves = planned};
//   auto record = IntentRecord::begin(intent_dir_for(trash_dir), std::move(intent));
//   ... move the files, commit the item's rows ...
//   record->finish();                        // or record->settle(db, desktop) on failure
//
// Records live in their own folder beside the app trash, so neither the audit nor the trash
// reconcile ever counts them. Each record names its kind; other file workflows add their own
// kinds to the same records and the same recovery step.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "media_lib/database.hpp"
#include "media_lib/media/service_result.hpp"

namespace kz::platform {
class SystemTrash;
}

namespace kz::media_lib {

// One file of the item and its two places: outside the app trash (where it was, or where a
// restore or a permanent delete puts it) and inside it.
struct IntentMove {
  int64_t location_id = 0;
  std::string outside;
  std::string inside;
  bool operator==(const IntentMove&) const = default;
};

// A file about to be handed to the desktop trash, found there again by its identity.
struct IntentDesktopFile {
  std::string path;
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const IntentDesktopFile&) const = default;
};

struct TrashIntent {
  std::string kind;  // "trash", "restore", "delete", "unlink"
  int64_t item_id = 0;
  std::optional<int64_t> trashed_at_ms;  // trash: the new batch time; restore: the item's old one
  std::vector<IntentMove> moves;
  std::vector<IntentDesktopFile> desktop;
  std::vector<std::string> ciphertext;  // deleted once the item's rows are tombstoned
  bool operator==(const TrashIntent&) const = default;
};

std::string serialize_trash_intent(const TrashIntent& intent);
std::optional<TrashIntent> parse_trash_intent(std::string_view text);

// "<application data>/.trash-intents" for the app trash "<application data>/.trash".
std::filesystem::path intent_dir_for(const std::filesystem::path& trash_dir);

// The record of one item of a running call. While it exists the recovery step leaves it alone;
// a record left by a process that died is recovered.
class IntentRecord {
 public:
  static SvcResult<IntentRecord> begin(const std::filesystem::path& dir, TrashIntent intent);
  IntentRecord(IntentRecord&& other) noexcept;
  IntentRecord& operator=(IntentRecord&& other) noexcept;
  IntentRecord(const IntentRecord&) = delete;
  IntentRecord& operator=(const IntentRecord&) = delete;
  ~IntentRecord();  // forgets the record as live; the file stays unless finished or settled

  TrashIntent& intent() { return intent_; }
  const std::filesystem::path& path() const { return path_; }
  // Writes the record again after `intent()` changed.
  SvcResult<void> update();
  // The call is done with the item: the record goes.
  void finish();
  // The call failed around the item: makes it whole by what the catalogue says, then the
  // record goes.
  void settle(Database& db, platform::SystemTrash* desktop);

 private:
  IntentRecord(std::filesystem::path path, TrashIntent intent) : path_(std::move(path)), intent_(std::move(intent)) {}
  void release();
  std::filesystem::path path_;
  TrashIntent intent_;
};

// The record of a whole call over many items: one file, written and flushed once before the
// first file operation of any item, listing every item's moves. The call's file work in
// between (sidecars, renames) is left unflushed; the record goes only after one flush of every
// file system the call touched, so until then it is what recovery works from.
class CallIntentRecord {
 public:
  static SvcResult<CallIntentRecord> begin(const std::filesystem::path& dir, std::vector<TrashIntent> intents);
  CallIntentRecord(CallIntentRecord&& other) noexcept;
  CallIntentRecord& operator=(CallIntentRecord&& other) noexcept;
  CallIntentRecord(const CallIntentRecord&) = delete;
  CallIntentRecord& operator=(const CallIntentRecord&) = delete;
  ~CallIntentRecord();  // forgets the record as live; the file stays unless finished or settled

  std::vector<TrashIntent>& intents() { return intents_; }
  const std::filesystem::path& path() const { return path_; }
  // Writes the record again after `intents()` changed.
  SvcResult<void> update();
  // Remembers a folder whose changes are left unflushed until the call ends.
  void touched(const std::filesystem::path& dir);
  // The call is done: what it touched is flushed, then the record goes (it stays for recovery
  // when the flush fails).
  void finish();
  // The call failed: every item is made whole by what the catalogue says, then as finish().
  void settle(Database& db, platform::SystemTrash* desktop);

 private:
  CallIntentRecord(std::filesystem::path path, std::vector<TrashIntent> intents)
      : path_(std::move(path)), intents_(std::move(intents)) {}
  void release();
  std::filesystem::path path_;
  std::vector<TrashIntent> intents_;
  std::set<std::filesystem::path> touched_;
};

// The items of one record file: a record of one item, or of a whole call.
std::string serialize_trash_intents(std::span<const TrashIntent> intents);
std::optional<std::vector<TrashIntent>> parse_trash_intents(std::string_view text);

// The app-trash files (and so their sidecars) named by the intent records left in the folder of
// `trash_dir`, held by a running call or waiting for recovery: their files and rows may not
// agree yet, so nothing else judges them. Records themselves are only read.
std::set<std::filesystem::path> files_named_by_open_intents(const std::filesystem::path& trash_dir);

// Makes one item whole by its record and the catalogue (see the top of this file); false when
// the record must wait (the catalogue could not be read, or the kind is not one of these).
bool settle_trash_intent(Database& db, const TrashIntent& intent, platform::SystemTrash* desktop);

// Recovers every record in the folder of `trash_dir` that no running call holds; answers how
// many it recovered. Run at start-up before the workers, and at the start of every trash,
// restore, delete and unlink call.
size_t recover_trash_intents(Database& db, const std::filesystem::path& trash_dir, platform::SystemTrash* desktop);

}  // namespace kz::media_lib
