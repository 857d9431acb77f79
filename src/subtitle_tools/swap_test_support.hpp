// The ways an item's file is pointed elsewhere, for the tests of the roads that start ffmpeg and
// ffprobe on it: its file or its folder swapped for a link before the call, or the same swap made
// after the one road to an item's file has opened it. The swap after the check is made by the
// tools themselves: the ffmpeg and ffprobe the library is told to use are scripts that make it
// once, as the first of them starts, then run the real program.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ffmpeg/ffmpeg_config.hpp"
#include "ffmpeg/ffmpeg_tools.hpp"
#include "test-support/shell.hpp"

namespace kz::subtitle_tools::swaps {

namespace fs = std::filesystem;

enum class Way { FileLinkBefore, FolderLinkBefore, FileSwapAfterCheck, FolderSwapAfterCheck };

inline const Way kWays[] = {Way::FileLinkBefore, Way::FolderLinkBefore, Way::FileSwapAfterCheck,
                            Way::FolderSwapAfterCheck};

inline std::string way_name(Way way) {
  switch (way) {
    case Way::FileLinkBefore: return "the file swapped for a link to a file outside the folder";
    case Way::FolderLinkBefore: return "the folder swapped for a link to a folder outside";
    case Way::FileSwapAfterCheck: return "the file swapped for that link after it was opened";
    case Way::FolderSwapAfterCheck: return "the folder swapped for that link after the file was opened";
  }
  return "?";
}

// Refused at once: the swap is there before the call.
inline bool swapped_before(Way way) { return way == Way::FileLinkBefore || way == Way::FolderLinkBefore; }

// The shell commands that point `file` (in its own folder) at `other` (a file of the same name in
// another folder): the file or its folder moved aside (".aside") and a link put in its place.
inline std::string swap_commands(Way way, const fs::path& file, const fs::path& other) {
  const auto q = [](const fs::path& p) { return kz::test_support::shell_quote(p); };
  if (way == Way::FileLinkBefore || way == Way::FileSwapAfterCheck) {
    return "mv " + q(file) + " " + q(fs::path(file) += ".aside") + " && ln -s " + q(other) + " " + q(file);
  }
  const fs::path folder = file.parent_path();
  return "mv " + q(folder) + " " + q(fs::path(folder) += ".aside") + " && ln -s " + q(other.parent_path()) + " " +
         q(folder);
}

// Where the item's own file is once the swap is made.
inline fs::path moved_original(Way way, const fs::path& file) {
  if (way == Way::FileLinkBefore || way == Way::FileSwapAfterCheck) return fs::path(file) += ".aside";
  return (fs::path(file.parent_path()) += ".aside") / file.filename();
}

// ffmpeg and ffprobe scripts in `dir` that run "swap.sh" there (once: it removes itself) and then
// the real program; `config_file` chooses them.
class SwappingTools {
 public:
  SwappingTools(const fs::path& dir, const fs::path& config_file) : dir_(dir) {
    fs::create_directories(dir_);
    for (const char* name : {"ffmpeg", "ffprobe"}) {
      const auto real = ffmpeg::find_program(name);
      EXPECT_TRUE(real) << name << " is not installed";
      const fs::path script = dir_ / name;
      std::ofstream(script) << "#!/bin/sh\nif [ -f '" << swap_script().string() << "' ]; then . '"
                            << swap_script().string() << "'; rm -f '" << swap_script().string() << "'; fi\nexec '"
                            << (real ? real->string() : std::string(name)) << "' \"$@\"\n";
      fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }
    EXPECT_TRUE(ffmpeg::write_ffmpeg_config(config_file, (dir_ / "ffmpeg").string()));
  }
  // The swap the first tool started makes before it reads anything.
  void arm(const std::string& commands) { std::ofstream(swap_script()) << "set -e\n" << commands << "\n"; }
  bool armed() const { return fs::exists(swap_script()); }
  void disarm() { fs::remove(swap_script()); }

 private:
  fs::path swap_script() const { return dir_ / "swap.sh"; }
  fs::path dir_;
};

// Applies `way` to `file`: at once when it is a swap before the call, else armed for the first
// tool that starts.
inline void point_elsewhere(Way way, const fs::path& file, const fs::path& other, SwappingTools& tools) {
  const std::string commands = swap_commands(way, file, other);
  if (swapped_before(way)) {
    ASSERT_EQ(std::system(commands.c_str()), 0) << commands;
  } else {
    tools.arm(commands);
  }
}

// Undoes the swap: the link goes and the file or folder comes back.
inline void put_back(const fs::path& file) {
  for (const fs::path& p : {file, file.parent_path()}) {
    const fs::path aside = fs::path(p) += ".aside";
    if (!fs::exists(fs::symlink_status(aside))) continue;
    fs::remove(p);
    fs::rename(aside, p);
  }
}

// The regular files below `root` (links not followed, nothing below `skip`) whose bytes hold
// `needle`.
inline std::vector<fs::path> files_holding(const fs::path& root, const std::string& needle, const fs::path& skip) {
  std::vector<fs::path> out;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator(); ++it) {
    if (!skip.empty() && it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink() || !it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(needle) != std::string::npos) out.push_back(it->path());
  }
  return out;
}

}  // namespace kz::subtitle_tools::swaps
