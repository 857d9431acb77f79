/*
 * Keeps running calls and recovery passes apart with one in-memory set of record paths, guarded by
 * one mutex. Recovery lists the folder, skips held paths, then claims each remaining path itself
 * before it hands the text to the callback. Because holds are not stored on disk, a record left by
 * an ended process is unheld in the next one and can be settled there. A running call has to hold
 * its path before the record's file appears, or a pass could take the file for a leftover.
 */
#include "media_lib/media/record_files.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "fs-support/private_files.hpp"
#include "fs-support/write_gate.hpp"

namespace kz::media_lib {

namespace fs = std::filesystem;

namespace {

// Records held by running calls and recovery passes of this process.
std::mutex& held_mutex() {
  static std::mutex m;
  return m;
}
// Paths match as spelled, without asking the disk: a hold on `rec/a.json` does not cover
// `./rec/a.json`.
std::set<fs::path>& held_records() {
  static std::set<fs::path> s;
  return s;
}

// The status is taken without following links, so a link named `x.json` is not a record.
bool is_record_file(const fs::path& p) {
  std::error_code ec;
  return p.extension() == ".json" && fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

}  // namespace

SvcResult<void> make_record_dir(const fs::path& dir, std::source_location caller) {
  if (auto made = fs_support::gate_create_dir_all(dir, caller); !made) {
    return std::unexpected(app_file::FileUtilError::io(made.error(), dir.string() + ": " + made.error().message()));
  }
  return {};
}

SvcResult<void> write_record(const fs::path& path, std::string_view text, std::source_location caller) {
  if (auto w = fs_support::write_file_atomic(path, text, caller); !w) {
    return std::unexpected(app_file::FileUtilError::io(w.error(), path.string() + ": " + w.error().message()));
  }
  return {};
}

bool hold_record(const fs::path& path) {
  std::lock_guard lock(held_mutex());
  return held_records().insert(path).second;
}

void release_record(const fs::path& path) {
  std::lock_guard lock(held_mutex());
  held_records().erase(path);
}

size_t settle_unheld_records(const fs::path& dir,
                             const std::function<bool(const fs::path&, std::string_view text)>& settle,
                             std::source_location caller) {
  // A record whose own write was cut short never counted: its temporary file goes (one a
  // running writer still holds is left alone).
  (void)fs_support::sweep_interrupted_writes(dir, std::chrono::system_clock::now());
  std::vector<fs::path> records;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& p = it->path();
    if (!is_record_file(p)) continue;
    // Locked for one turn of the loop only, since hold_record below takes the same non-recursive
    // mutex.
    std::lock_guard lock(held_mutex());
    if (!held_records().contains(p)) records.push_back(p);
  }
  std::sort(records.begin(), records.end());
  size_t settled = 0;
  for (const fs::path& p : records) {
    // Held while it is settled, so two recovery passes never work on one record.
    if (!hold_record(p)) continue;
    std::string text;
    {
      // A file that cannot be opened gives `settle` an empty text.
      std::ifstream in(p, std::ios::binary);
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // A false answer keeps the file for a later pass. Removal comes before the release, so no
    // other pass claims the path in between.
    if (settle(p, text)) {
      (void)fs_support::gate_remove_file_if_exists(p, caller);
      ++settled;
    }
    release_record(p);
  }
  return settled;
}

}  // namespace kz::media_lib
