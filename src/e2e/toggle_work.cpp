#include "e2e/toggle_work.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "e2e-core/cleanup_queue.hpp"
#include "e2e-core/config.hpp"
#include "e2e-core/resume.hpp"
#include "e2e/media_toggle.hpp"
#include "e2e/sealed_covers.hpp"
#include "fs-support/file.hpp"
#include "fs-support/write_gate.hpp"
#include "media_lib/database.hpp"
#include "fs-support/private_files.hpp"
#include "media_lib/media/asset_files.hpp"
#include "media_lib/media/media_repository.hpp"
#include "media_lib/support/statements.hpp"
#include "media_lib/sync/revision.hpp"
#include "observability/log.hpp"
#include "util-common/id.hpp"
#include "util-common/json.hpp"
#include "util-common/time.hpp"

namespace kz::e2e {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWorkLog = "e2e::toggle";
constexpr std::string_view kNoteExtension = ".json";
constexpr uintmax_t kLargestCheckpoint = 1024 * 1024;

struct Note {
  std::string mode;
  std::string input_path;
  fs::path output_dir;
  std::optional<fs::path> output;  // the finished file's path, when the step chose it beforehand
  std::string vault_id;            // empty in notes of earlier versions
  std::string output_token;        // the random id the output's name carries, when it carries one
  std::optional<fs::path> committed;  // the source goes once the rows name this file
  // A cover note: the files its work writes in the thumbnail folder and the covers it replaces.
  bool cover = false;
  std::vector<fs::path> writes, replaces;
};

constexpr std::string_view kCoverMode = "cover";

bool is_plain_file(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

std::optional<std::string> read_small_file(const fs::path& path) {
  std::error_code ec;
  if (!is_plain_file(path) || fs::file_size(path, ec) > kLargestCheckpoint || ec) return std::nullopt;
  auto text = fs_support::read_file_to_string(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<Note> read_note(const fs::path& path) {
  auto text = read_small_file(path);
  if (!text) return std::nullopt;
  auto json = util::parse_json_strict(*text);
  if (!json || !json->is_object()) return std::nullopt;
  auto field = [&](const char* key) -> std::optional<std::string> {
    auto it = json->find(key);
    if (it == json->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto mode = field("mode");
  if (mode == kCoverMode) {
    Note note;
    note.mode = *mode;
    note.cover = true;
    for (auto [key, list] : {std::pair{"writes", &note.writes}, std::pair{"replaces", &note.replaces}}) {
      auto it = json->find(key);
      if (it == json->end()) continue;
      if (!it->is_array()) return std::nullopt;
      for (const auto& entry : *it) {
        if (!entry.is_string()) return std::nullopt;
        const fs::path file(entry.get<std::string>());
        if (file.is_absolute()) list->push_back(file);
      }
    }
    return note;
  }
  auto input = field("input_path");
  auto dir = field("output_dir");
  if (!mode || !input || !dir || dir->empty()) return std::nullopt;
  Note note{*mode, *input, fs::path(*dir), std::nullopt, field("vault_id").value_or(""),
            field("output_token").value_or(""), std::nullopt};
  // Notes of earlier versions name no output.
  if (auto output = field("output"); output && fs::path(*output).is_absolute()) note.output = fs::path(*output);
  if (auto committed = field("source_goes_once_named"); committed && fs::path(*committed).is_absolute()) {
    note.committed = fs::path(*committed);
  }
  return note;
}

// The partial files and checkpoints in the note's folder whose checkpoint says they belong to
// the note's input and direction. Outside the app's own folders only what a checkpoint vouches
// for is ever touched.
std::vector<fs::path> outputs_of(const Note& note) {
  const auto& config = e2e_core::core_config();
  const std::string checkpoint_tail = config.partial_suffix + config.checkpoint_suffix;
  const std::string digest =
      e2e_core::build_checkpoint(note.mode, note.input_path, {}, "", "", 0, 0, "", "").input_path_digest;
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(note.output_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path checkpoint = it->path();
    const std::string name = checkpoint.filename().string();
    if (name.size() <= checkpoint_tail.size() || !name.ends_with(checkpoint_tail)) continue;
    auto text = read_small_file(checkpoint);
    if (!text) continue;
    auto stored = e2e_core::decode_checkpoint(*text);
    if (!stored || stored->mode != note.mode || stored->input_path_digest != digest) continue;
    const fs::path partial(checkpoint.native().substr(0, checkpoint.native().size() - config.checkpoint_suffix.size()));
    if (is_plain_file(partial)) out.push_back(partial);
    out.push_back(checkpoint);
  }
  return out;
}

// The checkpoint of a partial file, when `name` is one: "<output>.partial.checkpoint.json".
bool is_checkpoint_name(const std::string& name) {
  const auto& config = e2e_core::core_config();
  const std::string tail = config.partial_suffix + config.checkpoint_suffix;
  return name.size() > tail.size() && name.ends_with(tail);
}

// The partial file a checkpoint belongs to.
fs::path partial_of_checkpoint(const fs::path& checkpoint) {
  const auto& config = e2e_core::core_config();
  return fs::path(checkpoint.native().substr(0, checkpoint.native().size() - config.checkpoint_suffix.size()));
}

// Whether the file is a resume checkpoint the encryption core wrote (what vouches for a partial
// file in the app's own folders; a file that only carries the name does not).
bool is_our_checkpoint(const fs::path& path) {
  auto text = read_small_file(path);
  if (!text) return false;
  auto stored = e2e_core::decode_checkpoint(*text);
  return stored && (stored->mode == "encrypt" || stored->mode == "decrypt");
}

std::chrono::system_clock::time_point changed_at(const struct stat& st) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// When a regular file (never a link) was last changed; none for anything else.
std::optional<std::chrono::system_clock::time_point> regular_file_changed_at(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return changed_at(st);
}

// The files the library's rows name: every location's file as this installation sees it (live,
// trashed or deleted alike) and every cover with its GIF poster. Read once, when first asked.
class NamedByRows {
 public:
  NamedByRows(media_lib::Database& db, fs::path thumbnails_dir) : db_(db), thumbnails_dir_(std::move(thumbnails_dir)) {}

  // True when a row names the file, and when the rows cannot be read (nothing is then removed).
  bool operator()(const fs::path& path) {
    if (!loaded_) load();
    return !names_ || names_->contains(path.lexically_normal().native());
  }

  // Reads the rows again when next asked (after they were changed).
  void reload() {
    loaded_ = false;
    names_.reset();
  }

  // Whether the rows could be read.
  bool readable() {
    if (!loaded_) load();
    return names_.has_value();
  }

 private:
  void load() {
    loaded_ = true;
    auto rows = db_.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::set<std::string>> {
      std::set<std::string> out;
      auto files = conn.prepare("SELECT " + std::string(media_lib::PATH_EXPR) +
                                " FROM locations l LEFT JOIN folders f ON f.id = l.folder_id LEFT JOIN endpoint_bindings b "
                                "ON b.endpoint_id = l.endpoint_id AND b.installation_id = " +
                                media_lib::local_installation_id_sql());
      if (!files) return std::unexpected(files.error());
      auto paths = media_lib::sql::first_column_strings(*files);
      if (!paths) return std::unexpected(paths.error());
      for (auto& p : *paths) out.insert(fs::path(p).lexically_normal().native());
      auto covers = conn.prepare(
          "SELECT thumb_rel FROM asset_resources WHERE thumb_rel IS NOT NULL AND thumb_rel <> '' UNION "
          "SELECT thumb_rel FROM contents WHERE thumb_rel IS NOT NULL AND thumb_rel <> ''");
      if (!covers) return std::unexpected(covers.error());
      auto rels = media_lib::sql::first_column_strings(*covers);
      if (!rels) return std::unexpected(rels.error());
      for (const auto& rel : *rels) {
        const fs::path cover = (thumbnails_dir_ / rel).lexically_normal();
        out.insert(cover.native());
        out.insert(cover.native() + ".jpg");  // a GIF cover's poster
      }
      return out;
    });
    if (!rows) {
      KZ_WARN(kWorkLog, "[e2e] kept the unfinished outputs of interrupted toggles, the rows could not be read: {}",
              rows.error().message);
      return;
    }
    names_ = std::move(*rows);
  }

  media_lib::Database& db_;
  fs::path thumbnails_dir_;
  bool loaded_ = false;
  std::optional<std::set<std::string>> names_;
};

bool remove_file(const fs::path& path, std::vector<fs::path>& removed) {
  auto gone = fs_support::gate_remove_file_if_exists(path);
  if (!gone) {
    KZ_WARN(kWorkLog, "[e2e] could not remove the unfinished output {}: {}", path.string(), gone.error().message());
    return false;
  }
  if (*gone) removed.push_back(path);
  return true;
}

}  // namespace

fs::path toggle_work_dir(const fs::path& e2e_dir) { return e2e_dir / "toggle-work"; }

ToggleWorkNote ToggleWorkNote::begin(const fs::path& e2e_dir, std::string_view mode, const std::string& input_path,
                                     const fs::path& output_dir, const std::optional<fs::path>& output,
                                     std::string_view vault_id, std::string_view output_token) {
  ToggleWorkNote note;
  note.mode_ = std::string(mode);
  note.input_path_ = input_path;
  note.output_dir_ = output_dir;
  note.output_ = output;
  note.vault_id_ = std::string(vault_id);
  note.output_token_ = std::string(output_token);
  note.dir_ = toggle_work_dir(e2e_dir);
  if (auto written = note.write(); !written) {
    KZ_WARN(kWorkLog, "[e2e] could not note the toggle's output folder: {}", written.error().message());
  }
  return note;
}

namespace {

// Writes `text` as a note under a temporary name, locks it and only then gives it its name
// (`path` when it has one, which it replaces whole, else a new one in `dir`), so that a start-up
// of another process never finds it unlocked while this one works. Then `path` names it and
// `lock` holds it (the lock of a replaced note goes).
fs_support::IoResult<void> write_locked_note(const fs::path& dir, const std::string& text,
                                             std::optional<fs::path>& path, fs_support::File& lock) {
  if (dir.empty()) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  if (auto made = fs_support::gate_create_dir_all(dir); !made) return std::unexpected(made.error());
  const fs::path target = path.value_or(dir / (util::new_uuid() + std::string(kNoteExtension)));
  const fs::path tmp = fs_support::temp_sibling_path(target);
  auto file = fs_support::gate_create_new_file(tmp);
  if (!file) return std::unexpected(file.error());
  ::flock(file->fd(), LOCK_EX | LOCK_NB);
  auto written = file->write_all(text);
  if (written) written = file->sync();
  if (written) written = fs_support::gate_rename(tmp, target);
  if (!written) {
    (void)fs_support::gate_remove_file_if_exists(tmp);
    return std::unexpected(written.error());
  }
  (void)fs_support::sync_dir(dir);
  path = target;
  lock = std::move(*file);
  return {};
}

// Removes a note and lets its lock go.
void remove_note(std::optional<fs::path>& path, fs_support::File& lock, std::string_view what) {
  if (path) {
    if (auto gone = fs_support::gate_remove_file_if_exists(*path); !gone) {
      KZ_WARN(kWorkLog, "[e2e] could not remove the note of {} {}: {}", what, path->string(), gone.error().message());
    }
    path.reset();
  }
  (void)lock.close();
}

}  // namespace

fs_support::IoResult<void> ToggleWorkNote::write() {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["mode"] = mode_;
  j["input_path"] = input_path_;
  j["output_dir"] = output_dir_.string();
  if (output_) j["output"] = output_->string();
  if (!vault_id_.empty()) j["vault_id"] = vault_id_;
  if (!output_token_.empty()) j["output_token"] = output_token_;
  if (committed_) j["source_goes_once_named"] = committed_->string();
  return write_locked_note(dir_, j.dump(), path_, lock_);
}

void ToggleWorkNote::names_output(const fs::path& output) {
  output_ = output;
  if (auto written = write(); !written) {
    KZ_WARN(kWorkLog, "[e2e] could not note the toggle's output {}: {}", output.string(), written.error().message());
  }
}

fs_support::IoResult<void> ToggleWorkNote::source_goes_once_named(const fs::path& committed) {
  committed_ = committed;
  return write();
}

void ToggleWorkNote::finish() { remove_note(path_, lock_, "a finished toggle step"); }

// A step that did not finish keeps its note (its partial file may still be taken up by a retry
// in this process; otherwise the next start removes it); only the lock is let go.
ToggleWorkNote::~ToggleWorkNote() { (void)lock_.close(); }

CoverWorkNote CoverWorkNote::begin(const fs::path& e2e_dir, std::vector<fs::path> replaces) {
  CoverWorkNote note;
  note.dir_ = toggle_work_dir(e2e_dir);
  note.replaces_ = std::move(replaces);
  return note;
}

fs_support::IoResult<void> CoverWorkNote::write() {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["mode"] = kCoverMode;
  nlohmann::ordered_json writes = nlohmann::ordered_json::array(), replaces = nlohmann::ordered_json::array();
  for (const auto& p : writes_) writes.push_back(p.string());
  for (const auto& p : replaces_) replaces.push_back(p.string());
  j["writes"] = std::move(writes);
  j["replaces"] = std::move(replaces);
  return write_locked_note(dir_, j.dump(), path_, lock_);
}

fs_support::IoResult<void> CoverWorkNote::writes(const fs::path& file) {
  writes_.push_back(file);
  auto written = write();
  if (!written) writes_.pop_back();
  return written;
}

void CoverWorkNote::end(const std::optional<fs::path>& recorded) {
  for (const auto& file : writes_) {
    if (recorded && (file == *recorded || file.native() == recorded->native() + ".jpg")) continue;
    const auto paths = e2e_core::partial_paths(file);
    for (const fs::path& p : {file, paths.partial, paths.checkpoint}) {
      std::error_code ec;
      if (fs::exists(fs::symlink_status(p, ec))) {
        (void)lock_.close();  // kept for the next start, which removes what no row names
        return;
      }
    }
  }
  remove_note(path_, lock_, "finished cover work");
}

void CoverWorkNote::release() { remove_note(path_, lock_, "cover work"); }

CoverWorkNote::~CoverWorkNote() { (void)lock_.close(); }

namespace {

// Whether the finished file at a note's output is the step's own. The step picked a free name
// and drops its note when its write finds the name taken, so what matters is only that the file
// is the one the note means, known without comparing clocks (a FAT volume keeps times in 2 s
// steps, a network share keeps its own clock): the name carries the random token the step put
// into it, or, for a decrypted file, it is exactly as long as the plaintext of the encrypted
// source it came from. Notes of earlier versions carry neither; their output counts when it was
// changed after the note was written.
bool is_steps_own_output(const Note& note, const fs::path& note_path) {
  const fs::path& output = *note.output;
  if (!is_plain_file(output)) return false;
  if (!note.output_token.empty()) return output.filename().native().find(note.output_token) != std::string::npos;
  if (!note.vault_id.empty()) {
    return note.mode == "decrypt" && e2e_core::verify_cleanup_replacement(note.input_path, output, note.vault_id);
  }
  const auto noted = regular_file_changed_at(note_path);
  const auto finished = regular_file_changed_at(output);
  return noted && finished && *finished >= *noted;
}

// Whether `name` is that of a checkpoint's replacement cut short: "<checkpoint>.<32 hex>.tmp".
bool is_checkpoint_replacement_of(const std::string& name, const std::string& checkpoint) {
  constexpr std::size_t kIdLength = 32;
  constexpr std::string_view kTail = ".tmp";
  if (name.size() != checkpoint.size() + 1 + kIdLength + kTail.size() || !name.starts_with(checkpoint) ||
      name[checkpoint.size()] != '.' || !name.ends_with(kTail)) {
    return false;
  }
  const std::string_view id(name.data() + checkpoint.size() + 1, kIdLength);
  return std::ranges::all_of(id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// What a stale note vouches for: its partial files by checkpoint, the partial file and checkpoint
// of its named output by name (with what a checkpoint's replacement cut short left beside it),
// and the named output itself when it is the step's own.
std::vector<fs::path> vouched_by(const Note& note, const fs::path& note_path) {
  std::vector<fs::path> out = outputs_of(note);
  if (!note.output) return out;
  const auto paths = e2e_core::partial_paths(*note.output);
  for (const fs::path& p : {paths.partial, paths.checkpoint}) {
    if (is_plain_file(p) && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  const std::string checkpoint = paths.checkpoint.filename().string();
  std::error_code ec;
  for (fs::directory_iterator it(paths.checkpoint.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (is_checkpoint_replacement_of(it->path().filename().string(), checkpoint) && is_plain_file(it->path())) {
      out.push_back(it->path());
    }
  }
  if (is_steps_own_output(note, note_path)) out.push_back(*note.output);
  return out;
}

// What the notes in the folder name as the work of a running process: the inputs and outputs
// of toggle steps with their partial files and checkpoints (also those found later by their
// checkpoint, which names the note's input and direction in the note's folder), and the files
// of cover work with the covers it replaces.
class HeldNotes {
 public:
  void add(const Note& note) {
    if (note.cover) {
      for (const auto& file : note.writes) claim_output(file);
      for (const auto& cover : note.replaces) {
        claim(cover);
        claim(fs::path(cover.native() + ".jpg"));
      }
      return;
    }
    claim(fs::path(note.input_path));
    if (note.output) claim_output(*note.output);
    owners_.push_back({note.mode, input_digest(note), note.output_dir.lexically_normal()});
  }

  bool claims(const fs::path& path) const {
    const fs::path p = path.lexically_normal();
    if (paths_.contains(p)) return true;
    const auto& config = e2e_core::core_config();
    const std::string name = p.filename().string();
    fs::path checkpoint;
    if (is_checkpoint_name(name)) {
      checkpoint = p;
    } else if (name.size() > config.partial_suffix.size() && name.ends_with(config.partial_suffix)) {
      checkpoint = fs::path(p.native() + config.checkpoint_suffix);
    } else {
      return false;
    }
    const fs::path folder = p.parent_path();
    if (std::none_of(owners_.begin(), owners_.end(), [&](const Owner& o) { return o.dir == folder; })) return false;
    auto text = read_small_file(checkpoint);
    if (!text) return false;
    auto stored = e2e_core::decode_checkpoint(*text);
    if (!stored) return false;
    return std::any_of(owners_.begin(), owners_.end(), [&](const Owner& o) {
      return o.dir == folder && o.mode == stored->mode && o.digest == stored->input_path_digest;
    });
  }

 private:
  struct Owner {
    std::string mode, digest;
    fs::path dir;
  };
  static std::string input_digest(const Note& note) {
    return e2e_core::build_checkpoint(note.mode, note.input_path, {}, "", "", 0, 0, "", "").input_path_digest;
  }
  void claim(const fs::path& path) { paths_.insert(path.lexically_normal()); }
  void claim_output(const fs::path& file) {
    const auto paths = e2e_core::partial_paths(file);
    claim(file);
    claim(paths.partial);
    claim(paths.checkpoint);
  }

  std::set<fs::path> paths_;
  std::vector<Owner> owners_;
};

// The notes in the folder. Those a running process holds (locked, or replaced since they were
// opened) go into `held`; the others are locked here and answered, to be dealt with.
struct StaleNote {
  fs::path path;
  std::optional<Note> note;
  fs_support::File lock;
};
std::vector<StaleNote> scan_notes(const fs::path& dir, HeldNotes& held) {
  std::vector<StaleNote> stale;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    if (!is_plain_file(path) || path.extension() != kNoteExtension) continue;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    fs_support::File lock(fd);
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    auto note = read_note(path);
    // A running step replaces its note whole (and locks the new one first): a lock taken on the
    // note it replaced says nothing.
    struct stat opened {}, named_now {};
    const bool replaced = ::fstat(fd, &opened) != 0 || ::lstat(path.c_str(), &named_now) != 0 ||
                          opened.st_dev != named_now.st_dev || opened.st_ino != named_now.st_ino;
    if (!locked || replaced) {
      if (note) held.add(*note);
      continue;
    }
    stale.push_back({path, std::move(note), std::move(lock)});
  }
  return stale;
}

// What every note now in the folder names, held or not: read after the files a sweep found, so
// that a step that began meanwhile (its note is written before its files) keeps them.
HeldNotes every_note_in(const fs::path& dir) {
  HeldNotes all;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_plain_file(it->path()) || it->path().extension() != kNoteExtension) continue;
    if (auto note = read_note(it->path())) all.add(*note);
  }
  return all;
}

// The source of a stale note whose step was to remove it once the rows named the new file.
// Answers whether the note is done with (false: it must stay for a later start).
bool finish_source_removal(const Note& note, NamedByRows& named, const HeldNotes& held,
                           const fs::path& vault_media_dir, std::vector<fs::path>& removed) {
  if (!note.committed) return true;
  // The rows still name the old file (the kill came before the commit): the source stays, and
  // the new file, which nothing names, went above.
  if (!named(*note.committed)) return true;
  const fs::path source(note.input_path);
  if (named(source)) return true;  // another row still names it: it is not the toggle's to remove
  if (held.claims(source)) return false;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(source, ec))) return true;
  if (auto verified = e2e_core::verify_cleanup_replacement(source, *note.committed, note.vault_id); !verified) {
    KZ_WARN(kWorkLog, "[e2e] kept the source {} of an interrupted toggle: its new file {} is not whole ({})",
            source.string(), note.committed->string(), verified.error());
    return false;
  }
  if (!remove_file(source, removed)) return false;
  remove_empty_vault_item_folder(vault_media_dir, source);
  return true;
}

// Whether `path` is absolute and lies inside `dir` (never `dir` itself, never through "..").
bool lies_in(const fs::path& dir, const fs::path& path) {
  if (!path.is_absolute()) return false;
  const fs::path rel = path.lexically_normal().lexically_relative(dir.lexically_normal());
  if (rel.empty() || rel == ".") return false;
  return std::none_of(rel.begin(), rel.end(), [](const fs::path& part) { return part == ".."; });
}

// A file of cover work and what its writing may have left beside it: the partial file and
// checkpoint of a sealing (with a checkpoint's replacement cut short), the temporary file of a
// whole-file replacement.
std::vector<fs::path> cover_work_files(const fs::path& file) {
  const auto paths = e2e_core::partial_paths(file);
  std::vector<fs::path> out = {file, paths.partial, paths.checkpoint};
  const std::string checkpoint = paths.checkpoint.filename().string();
  const std::string temp_prefix = file.filename().string() + ".tmp.";
  std::error_code ec;
  for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (is_checkpoint_replacement_of(name, checkpoint) ||
        (name.starts_with(temp_prefix) && fs_support::is_interrupted_write_name(name))) {
      out.push_back(it->path());
    }
  }
  return out;
}

// A stale note of cover work: the files it wrote go unless a row names them; once a row names
// one of them, the covers it replaced go unless a row names them. Only files in the thumbnail
// folder are touched. Answers whether the note is done with.
bool settle_cover_work(const Note& note, NamedByRows& named, const HeldNotes& held, const fs::path& thumbnails_dir,
                       std::vector<fs::path>& removed) {
  bool all_gone = true;
  bool recorded = false;
  for (const auto& file : note.writes) recorded = recorded || (lies_in(thumbnails_dir, file) && named(file));
  for (const auto& file : note.writes) {
    if (!lies_in(thumbnails_dir, file)) continue;
    for (const auto& p : cover_work_files(file)) {
      if (!is_plain_file(p) || held.claims(p) || named(p)) continue;
      all_gone = remove_file(p, removed) && all_gone;
    }
  }
  if (!recorded) return all_gone;
  for (const auto& cover : note.replaces) {
    if (!lies_in(thumbnails_dir, cover)) continue;
    for (const fs::path& p : {cover, fs::path(cover.native() + ".jpg")}) {
      if (!is_plain_file(p) || held.claims(p) || named(p)) continue;
      all_gone = remove_file(p, removed) && all_gone;
    }
  }
  return all_gone;
}

// A vault medium whose row still names a plain cover (cover work cut short before the sealed
// cover was recorded, or before its plain cover was sealed): its primary resource and that cover.
struct PlainCoverRow {
  int64_t resource_id;
  std::string rel;
};

// Those rows; none (and a warning) when they cannot be read.
std::vector<PlainCoverRow> plain_covers_of_vault_media(media_lib::Database& db) {
  using Row = PlainCoverRow;
  auto rows = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::vector<Row>> {
    auto stmt = conn.prepare("SELECT r.id, r.thumb_rel " + media_lib::asset_source_from_sql() +
                             " WHERE a.deleted_hlc IS NULL AND l.crypto_scheme IS NOT NULL AND r.thumb_rel IS NOT NULL "
                             "AND r.thumb_rel <> '' AND r.thumb_rel NOT LIKE '" +
                             std::string(kSealedDir) + "/%'");
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<Row> out;
    auto read =
        media_lib::sql::for_each_row(*stmt, [&] { out.push_back({stmt->column_int(0), stmt->column_string(1)}); });
    if (!read) return std::unexpected(read.error());
    return out;
  });
  if (!rows) {
    KZ_WARN(kWorkLog, "[e2e-thumbs] could not look for plain covers of vault media: {}", rows.error().message);
    return {};
  }
  return std::move(*rows);
}

// Sealing needs the open vault, so such a row lets its plain cover go (only while it still names
// it); the cover backfill seals a new one once the vault is open. Answers the plain covers let
// go, for their files to be removed once no row names them; none when the rows cannot be changed.
std::vector<fs::path> let_go_plain_covers(media_lib::Database& db, const std::vector<PlainCoverRow>& rows,
                                          const fs::path& thumbnails_dir) {
  if (rows.empty()) return {};
  const media_lib::Revision rev = media_lib::next_revision();
  const auto now = static_cast<int64_t>(util::now_ms());
  std::vector<fs::path> let_go;
  auto cleared = db.transaction([&](sqlite::Connection& conn) -> sqlite::Result<void> {
    auto stmt = conn.prepare(
        "UPDATE asset_resources SET thumb_rel = NULL, revision_hlc = ?, revision_actor_id = ?, updated_at_ms = ? "
        "WHERE id = ? AND thumb_rel = ?");
    if (!stmt) return std::unexpected(stmt.error());
    for (const auto& row : rows) {
      stmt->reset();
      if (auto b = stmt->bind_all(rev.hlc, rev.actor_id, now, row.resource_id, row.rel); !b) return b;
      if (auto r = stmt->run(); !r) return r;
      if (conn.changes() == 0) continue;
      if (auto file = resolve_thumbnail_path(thumbnails_dir, row.rel)) let_go.push_back(*file);
    }
    return {};
  });
  if (!cleared) {
    KZ_WARN(kWorkLog, "[e2e-thumbs] could not let go of the plain covers of vault media: {}", cleared.error().message);
    return {};
  }
  KZ_INFO(kWorkLog, "[e2e-thumbs] let go of the plain covers of {} vault item(s); the cover backfill seals new ones",
          let_go.size());
  return let_go;
}

// The partial files a resume checkpoint vouches for in `dir` (with the checkpoints).
void vouched_partials_in(const fs::path& dir, std::vector<fs::path>& out) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path checkpoint = it->path();
    if (!is_checkpoint_name(checkpoint.filename().string())) continue;
    if (!is_plain_file(checkpoint) || !is_our_checkpoint(checkpoint)) continue;
    const fs::path partial = partial_of_checkpoint(checkpoint);
    if (is_plain_file(partial)) out.push_back(partial);
    out.push_back(checkpoint);
  }
}

}  // namespace

std::vector<fs::path> remove_interrupted_toggle_outputs(const ToggleSweepPlaces& places, media_lib::Database& db) {
  std::vector<fs::path> removed;
  const fs::path dir = toggle_work_dir(places.e2e_dir);
  // First every note: those a running process holds mark what it writes, which no stale note
  // of the same file may take away; the stale ones stay locked here until they are dealt with.
  HeldNotes held;
  std::vector<StaleNote> stale = scan_notes(dir, held);

  // Plain covers of vault media, let go by their rows only when every row the sweep reads can be
  // read; then the rows are read again.
  NamedByRows named(db, places.thumbnails_dir);
  std::vector<fs::path> plain_covers;
  if (const auto rows = plain_covers_of_vault_media(db); !rows.empty() && named.readable()) {
    plain_covers = let_go_plain_covers(db, rows, places.thumbnails_dir);
    if (!plain_covers.empty()) named.reload();
  }

  for (auto& s : stale) {
    bool all_gone = true;
    if (s.note) {
      // Without the rows nothing can be told apart: the note stays for a start that can read them.
      if (!named.readable()) continue;
      if (s.note->cover) {
        all_gone = settle_cover_work(*s.note, named, held, places.thumbnails_dir, removed);
      } else {
        for (const auto& p : vouched_by(*s.note, s.path)) {
          if (held.claims(p) || named(p)) continue;
          all_gone = remove_file(p, removed) && all_gone;
        }
        if (s.note->output) remove_empty_vault_item_folder(places.vault_media_dir, *s.note->output);
        all_gone = finish_source_removal(*s.note, named, held, places.vault_media_dir, removed) && all_gone;
      }
    }
    if (all_gone) (void)fs_support::gate_remove_file_if_exists(s.path);
  }

  for (const auto& cover : plain_covers) {
    for (const fs::path& p : {cover, fs::path(cover.native() + ".jpg")}) {
      if (is_plain_file(p) && !held.claims(p) && !named(p)) (void)remove_file(p, removed);
    }
  }

  // The app's own folders: the partial files that their checkpoints vouch for in the
  // "<vault>/<item>" folders of vault files and under the sealed covers (a cover sealed by a
  // process that ended part way). Found first; the notes read afterwards tell those a process
  // is writing (its note comes before its files).
  std::error_code ec;
  std::vector<std::pair<fs::path, std::vector<fs::path>>> found;
  for (fs::directory_iterator vault(places.vault_media_dir, ec), end; !ec && vault != end; vault.increment(ec)) {
    std::error_code vec;
    if (vault->symlink_status(vec).type() != fs::file_type::directory) continue;
    for (fs::directory_iterator item(vault->path(), vec); !vec && item != end; item.increment(vec)) {
      std::error_code iec;
      if (item->symlink_status(iec).type() != fs::file_type::directory) continue;
      std::vector<fs::path> vouched;
      vouched_partials_in(item->path(), vouched);
      if (!vouched.empty()) found.emplace_back(item->path(), std::move(vouched));
    }
  }
  const fs::path sealed = places.thumbnails_dir / kSealedDir;
  std::vector<fs::path> folders;
  ec.clear();
  if (fs::symlink_status(sealed, ec).type() == fs::file_type::directory) folders.push_back(sealed);
  ec.clear();
  for (fs::recursive_directory_iterator it(sealed, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code dec;
    if (it->symlink_status(dec).type() == fs::file_type::directory) folders.push_back(it->path());
  }
  for (const fs::path& folder : folders) {
    std::vector<fs::path> vouched;
    vouched_partials_in(folder, vouched);
    if (!vouched.empty()) found.emplace_back(fs::path(), std::move(vouched));
  }
  if (found.empty()) return removed;
  const HeldNotes noted = every_note_in(dir);
  for (const auto& [item_folder, files] : found) {
    bool removed_here = false;
    for (const fs::path& file : files) {
      if (noted.claims(file) || named(file)) continue;
      if (remove_file(file, removed)) removed_here = true;
    }
    if (removed_here && !item_folder.empty()) remove_empty_vault_item_folder(places.vault_media_dir, item_folder / "_");
  }
  return removed;
}

}  // namespace kz::e2e
