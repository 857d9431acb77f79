// Looks at files with a time limit: a network share that stops answering holds back only the
// paths on it, never the caller for good.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kz::fs_support {

// What a look at one path found.
struct FileLook {
  // Its mount answered within the limit; when false nothing else is known.
  bool answered = false;
  // Device and inode, links followed; absent when nothing is there (or it cannot be read).
  std::optional<int64_t> device;
  std::optional<int64_t> inode;
  // The path with every link resolved; absent when it cannot be resolved.
  std::optional<std::string> real_path;

  bool same_file_as(const FileLook& other) const {
    return device && inode && other.device && other.inode && *device == *other.device && *inode == *other.inode;
  }
};

// How long a look may wait for a mount before its paths count as not answering.
inline constexpr std::chrono::milliseconds kLookLimit{2000};

// Looks at every path (its status and its resolved path), one path after another on a thread
// for each mount the paths are spelt on, so that a mount that does not answer holds back only its
// own paths: once `limit` has passed they answer `answered` false. While a look at a mount still
// hangs from an earlier call, later calls do not wait for that mount again.
std::vector<FileLook> look_at_files(std::span<const std::string> paths,
                                    std::chrono::milliseconds limit = kLookLimit);

}  // namespace kz::fs_support
