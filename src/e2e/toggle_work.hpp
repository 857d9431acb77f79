// The unfinished output files of a toggle that was cut short, and the removal of its source.
//
// Encrypting or decrypting one file grows the new file as "<output>.partial" beside its resume
// checkpoint; only a finished file takes the output's name. A toggle killed part way leaves the
// two behind, and its next run writes under a new name, so nothing would ever take them up. The
// toggle therefore notes, before each file's output is written, where that output grows (a
// small record in the "toggle-work" folder of the e2e folder, locked while the file is being
// written, that also names the finished output when its path is known beforehand, with what
// shows the file there to be the step's own), and drops the note once the step is over. The next
// start removes what the notes no process holds vouch for: their partial files, and a finished
// output that no row names (the step was cut short between finishing the file and committing its
// rows). Partial files that a resume checkpoint vouches for in the app's own folders (the vault
// media folder, the sealed covers) go too, unless a note names them (the notes are read after
// the files were found, and a writer notes its files before it writes them). Nothing that a row
// names is ever removed. Whether a process still holds a note is what its lock says: no clock is
// asked.
//
// A step whose source goes once the rows name the new file says so in its note before the rows
// are committed; the note then stays until the source is gone (or queued for the deferred
// cleanup). A start that finds such a note removes the source only when the rows name the new
// file and no row names the source: a kill leaves the old item or the new one, never both.
//
// Cover work (a vault medium's cover sealed, converted or made) keeps a note of its own in the
// same folder: the files it writes in the thumbnail folder, each noted before it is written, and
// the covers it replaces. A start after a kill removes the files it wrote that no row names and,
// once a row names one of them, the covers it replaced that no row names. The start also lets a
// vault medium whose row still names a plain cover drop it (without an open vault nothing can be
// sealed; the cover backfill seals a new one once the vault is open), so that no plain picture of
// a vault medium stays on disk.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fs-support/file.hpp"

namespace kz::media_lib {
class Database;
}

namespace kz::e2e {

// The folder of the notes inside the e2e folder.
std::filesystem::path toggle_work_dir(const std::filesystem::path& e2e_dir);

// The note of one file step: written (and locked) by begin, removed by finish; the destructor
// only lets the lock go. A note that begin cannot write only loses the clean-up after a crash:
// the step goes on (it must still record its source's removal before committing its rows).
class ToggleWorkNote {
 public:
  // `mode` is "encrypt" or "decrypt"; `output_dir` the folder the output grows in; `output` the
  // finished file's path when it is chosen before the write (a path nothing exists at yet);
  // `vault_id` the vault the step works for; `output_token` the random id the output's name
  // carries (empty when it carries none). With the vault id, a later start knows a finished
  // output for the step's own by its name's token, or (a decrypted file) by its length against
  // the encrypted source, not by when it was written.
  static ToggleWorkNote begin(const std::filesystem::path& e2e_dir, std::string_view mode,
                              const std::string& input_path, const std::filesystem::path& output_dir,
                              const std::optional<std::filesystem::path>& output = std::nullopt,
                              std::string_view vault_id = {}, std::string_view output_token = {});
  ToggleWorkNote() = default;
  ToggleWorkNote(ToggleWorkNote&&) noexcept = default;
  ToggleWorkNote& operator=(ToggleWorkNote&&) noexcept = default;
  ToggleWorkNote(const ToggleWorkNote&) = delete;
  ToggleWorkNote& operator=(const ToggleWorkNote&) = delete;
  ~ToggleWorkNote();

  // Names the finished output of a step that could not choose it before the write (the
  // encryption core picked it): a start after a kill then knows it for the step's own. A note
  // that cannot be rewritten only loses that.
  void names_output(const std::filesystem::path& output);

  // Records, before the rows that name `committed` are committed, that the step's source goes
  // once they are: the note is replaced atomically and stays locked. The error when it cannot be
  // recorded (the step must then not commit).
  fs_support::IoResult<void> source_goes_once_named(const std::filesystem::path& committed);

  // Removes the note (the step is over: its source is gone or queued, no source was to go, or
  // the step was given up and its output removed).
  void finish();

 private:
  fs_support::IoResult<void> write();

  std::filesystem::path dir_;
  std::optional<std::filesystem::path> path_;
  fs_support::File lock_;
  std::string mode_, input_path_, vault_id_, output_token_;
  std::filesystem::path output_dir_;
  std::optional<std::filesystem::path> output_, committed_;
};

// The note of one piece of cover work. `begin` writes it (locked) naming the covers the work
// replaces (absolute paths in the thumbnail folder); `writes` adds a file before it is written;
// `end` removes it once the work is over, unless a file it wrote that no row will name is still
// there (the next start then removes that); the destructor only lets the lock go.
class CoverWorkNote {
 public:
  static CoverWorkNote begin(const std::filesystem::path& e2e_dir, std::vector<std::filesystem::path> replaces = {});
  CoverWorkNote() = default;
  CoverWorkNote(CoverWorkNote&&) noexcept = default;
  CoverWorkNote& operator=(CoverWorkNote&&) noexcept = default;
  CoverWorkNote(const CoverWorkNote&) = delete;
  CoverWorkNote& operator=(const CoverWorkNote&) = delete;
  ~CoverWorkNote();

  // Notes `file` (and with it its partial file and checkpoint) before it is written. The error
  // when it cannot be noted: the file must then not be written.
  fs_support::IoResult<void> writes(const std::filesystem::path& file);

  // The work is over and `recorded` is the file (with its GIF poster) a row now names, or none:
  // the note goes unless another file it wrote is still there.
  void end(const std::optional<std::filesystem::path>& recorded);

  // The files written are handed to a caller that records them: the note goes whatever is there.
  void release();

 private:
  fs_support::IoResult<void> write();

  std::filesystem::path dir_;
  std::optional<std::filesystem::path> path_;
  fs_support::File lock_;
  std::vector<std::filesystem::path> writes_, replaces_;
};

// The folders the start-up sweep looks in.
struct ToggleSweepPlaces {
  std::filesystem::path e2e_dir;          // holds the notes
  std::filesystem::path vault_media_dir;  // "<vault>/<item>" folders of vault copies
  std::filesystem::path thumbnails_dir;   // its "sealed" folder holds the sealed covers
};

// At start-up, with the library open: a vault medium whose row names a plain cover lets it go
// (the file goes below unless a row or a held note names it). For every note no running process
// holds, removes its partial files (and their checkpoints) and its finished output unless a row
// names it; when the note says the source goes once the rows name the new file and they do (and
// none names the source), the source too, once the new file is found whole; then the note. A
// cover note's files go unless a row names them, and once a row names one of them, the covers
// it replaced. Then, in the "<vault>/<item>" folders of the vault media folder and under the
// sealed covers, the partial files that a resume checkpoint vouches for that no note names (the
// notes read after the files were found). A file that a location row or a
// cover names stays whatever its name; when the rows cannot be read nothing is removed and every
// note stays for the next start. An item folder left empty by this is removed too. Answers the
// files removed.
std::vector<std::filesystem::path> remove_interrupted_toggle_outputs(const ToggleSweepPlaces& places,
                                                                     media_lib::Database& db);

}  // namespace kz::e2e
