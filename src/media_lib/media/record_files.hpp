// The files of calls that change files in several steps (move records, trash intent records): a
// record is written atomically before the first step and removed after the last; one a process
// left behind when it ended midway is settled by a recovery pass. A record that a running call
// of this process holds is never touched by recovery, and two recovery passes never work on one
// record at the same time.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <source_location>
#include <string_view>

#include "media_lib/media/service_result.hpp"

namespace kz::media_lib {

// The write gate's steps below are reported at the caller's place.

// Creates the folder of the records.
SvcResult<void> make_record_dir(const std::filesystem::path& dir,
                                std::source_location caller = std::source_location::current());

// Replaces the record at `path` with `text`, atomically.
SvcResult<void> write_record(const std::filesystem::path& path, std::string_view text,
                             std::source_location caller = std::source_location::current());

// Marks the record as held by this process; false when it is held already.
bool hold_record(const std::filesystem::path& path);
// Forgets the record as held (its file stays).
void release_record(const std::filesystem::path& path);

// Settles every record of `dir` (a "*.json" file) that nothing of this process holds, in name
// order, after sweeping the temporary files of record writes cut short. Each record is held
// while `settle` works on its text; one `settle` answers true for is removed. Answers how many
// were removed.
size_t settle_unheld_records(const std::filesystem::path& dir,
                             const std::function<bool(const std::filesystem::path&, std::string_view text)>& settle,
                             std::source_location caller = std::source_location::current());

}  // namespace kz::media_lib
