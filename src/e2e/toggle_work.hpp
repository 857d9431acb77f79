// The unfinished output files of a toggle that was cut short.
//
// Encrypting or decrypting one file grows the new file as "<output>.partial" beside its resume
// checkpoint; only a finished file takes the output's name. A toggle killed part way leaves the
// two behind, and its next run writes under a new name, so nothing would ever take them up. The
// toggle therefore notes, before each file's output is written, where that output grows (a
// small record in the "toggle-work" folder of the e2e folder, locked while the file is being
// written), and drops the note when the file step is over. The next start removes the partial
// files of every note no process holds, and any partial file left in the vault media folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fs-support/file.hpp"

namespace kz::e2e {

// The folder of the notes inside the e2e folder.
std::filesystem::path toggle_work_dir(const std::filesystem::path& e2e_dir);

// The note of one file step: written (and locked) by begin, removed by finish or the destructor.
// A note that cannot be written only loses the clean-up after a crash: the step goes on.
class ToggleWorkNote {
 public:
  // `mode` is "encrypt" or "decrypt"; `output_dir` the folder the output grows in.
  static ToggleWorkNote begin(const std::filesystem::path& e2e_dir, std::string_view mode,
                              const std::string& input_path, const std::filesystem::path& output_dir);
  ToggleWorkNote() = default;
  ToggleWorkNote(ToggleWorkNote&&) noexcept = default;
  ToggleWorkNote& operator=(ToggleWorkNote&&) noexcept = default;
  ToggleWorkNote(const ToggleWorkNote&) = delete;
  ToggleWorkNote& operator=(const ToggleWorkNote&) = delete;
  ~ToggleWorkNote();

  // Removes the note (the step is over: its output is finished or was given up).
  void finish();

 private:
  std::optional<std::filesystem::path> path_;
  fs_support::File lock_;
};

// At start-up: removes the partial files (and their checkpoints) of the notes no running
// process holds, then the notes, then the partial files in the "<vault>/<item>" folders of the
// vault media folder last changed before `older_than` that no held note names. A folder of an
// item left empty by this is removed too. Answers the files removed.
std::vector<std::filesystem::path> remove_interrupted_toggle_outputs(const std::filesystem::path& e2e_dir,
                                                                     const std::filesystem::path& vault_media_dir,
                                                                     std::chrono::system_clock::time_point older_than);

}  // namespace kz::e2e
