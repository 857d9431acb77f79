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
// media folder, the sealed covers) go too. Nothing that a row names is ever removed.
//
// A step whose source goes once the rows name the new file says so in its note before the rows
// are committed; the note then stays until the source is gone (or queued for the deferred
// cleanup). A start that finds such a note removes the source only when the rows name the new
// file and no row names the source: a kill leaves the old item or the new one, never both.
#pragma once

#include <chrono>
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

// The folders the start-up sweep looks in.
struct ToggleSweepPlaces {
  std::filesystem::path e2e_dir;          // holds the notes
  std::filesystem::path vault_media_dir;  // "<vault>/<item>" folders of vault copies
  std::filesystem::path thumbnails_dir;   // its "sealed" folder holds the sealed covers
};

// At start-up, with the library open: for every note no running process holds, removes its
// partial files (and their checkpoints) and its finished output unless a row names it; when the
// note says the source goes once the rows name the new file and they do (and none names the
// source), the source too, once the new file is found whole; then the note. Then, in the
// "<vault>/<item>" folders of the vault media folder and under the sealed covers, the partial
// files that a resume checkpoint vouches for, both last changed before `older_than`, that no held
// note names. A file that a location row or a cover names stays whatever its name; when the rows
// cannot be read nothing is removed and every note stays for the next start. An item folder left
// empty by this is removed too. Answers the files removed.
std::vector<std::filesystem::path> remove_interrupted_toggle_outputs(const ToggleSweepPlaces& places,
                                                                     media_lib::Database& db,
                                                                     std::chrono::system_clock::time_point older_than);

}  // namespace kz::e2e
