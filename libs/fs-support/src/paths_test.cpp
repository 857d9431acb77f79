/*
 * Checks the naming helpers on real folders: which sibling unique_path picks, how quarantine_file
 * renames and reports, and how ids map to shard folders. The quarantine tests depend on the clock,
 * so they either bracket the call between two time readings or occupy the names it could choose.
 * Files are set up with write_plain_file, which adds no event to those the observer records.
 */
#include "fs-support/paths.hpp"

#include <gtest/gtest.h>

#include "fs-support-testing/recording_observer.hpp"
#include "fs-support-testing/files.hpp"
#include "test-support/env.hpp"
#include "util-common/time.hpp"

namespace kz::fs_support {
namespace {

namespace fs = std::filesystem;

using kz::testing::TempDir;
using testing::write_plain_file;

TEST(PathsTest, UniquePathPicksTheFirstFreeSibling) {
  TempDir dir;
  const fs::path x = dir.path();
  for (const char* name : {"a.txt", "a (1).txt", "Makefile", ".profile", "   .mp4", "arch.tar.gz", "b."})
    write_plain_file(x / name, "");
  struct Case {
    const char* name;
    const char* fallback;
    const char* want;
  };
  // "a.txt" and "a (1).txt" both exist, so the first free number is 2. "arch.tar.gz" is split at
  // its last dot, so the number goes before ".gz" only.
  const Case cases[] = {
      {"free.txt", "video", "free.txt"},  // nothing there: the path itself
      {"a.txt", "video", "a (2).txt"},
      {"Makefile", "video", "Makefile (1)"},
      {".profile", "video", ".profile (1)"},
      {"   .mp4", "video", "video (1).mp4"},  // blank stem: the caller's fallback
      {"arch.tar.gz", "video", "arch.tar (1).gz"},
      {"b.", "video", "b (1)"},  // empty extension is dropped
  };
  for (const auto& c : cases) EXPECT_EQ(unique_path(x / c.name, c.fallback), x / c.want) << c.name;
}

TEST(PathsTest, QuarantineRenamesAsideThroughTheGate) {
  TempDir dir;
  testing::RecordingObserver rec;
  testing::ScopedObserver scope(rec);
  write_plain_file(dir.path() / "settings.json", "{broken");
  // Read before and after the call, since the stamp in the name must lie between the two, ends
  // included.
  const uint64_t before = util::now_ms();
  const auto moved = quarantine_file(dir.path() / "settings.json");
  const uint64_t after = util::now_ms();
  ASSERT_TRUE(moved);
  const std::string name = moved->filename().string();
  ASSERT_TRUE(name.starts_with("settings.json.corrupt-")) << name;
  // stoull stops at the first character that is not a digit, so only the time stamp is read.
  const uint64_t ms = std::stoull(name.substr(std::string("settings.json.corrupt-").size()));
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
  EXPECT_EQ(moved->parent_path(), dir.path());
  EXPECT_EQ(testing::read_file(*moved), "{broken");
  EXPECT_FALSE(fs::exists(dir.path() / "settings.json"));
  const auto events = rec.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].op, WriteOp::Rename);
  EXPECT_EQ(events[0].to, *moved);

  // A name that is only blanks is replaced by "file".
  write_plain_file(dir.path() / "   ", "x");
  const auto blank = quarantine_file(dir.path() / "   ");
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->filename().string().starts_with("file.corrupt-")) << *blank;

  const auto missing = quarantine_file(dir.path() / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(PathsTest, QuarantinesWithinOneMillisecondKeepEveryCopy) {
  TempDir dir;
  const fs::path file = dir.path() / "state.json";
  // The names the next milliseconds would give are taken already (as by a quarantine a moment
  // ago); a quarantine must pick a free name rather than replace one of them.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const uint64_t before = util::now_ms();
    std::vector<fs::path> taken;
    // Takes 50 names, from before to before + 49, each with contents that tell it from the others.
    for (uint64_t ms = before; ms < before + 50; ++ms) {
      taken.push_back(dir.path() / ("state.json.corrupt-" + std::to_string(ms)));
      write_plain_file(taken.back(), "earlier " + std::to_string(ms));
    }
    write_plain_file(file, "second");
    const auto moved = quarantine_file(file);
    const uint64_t after = util::now_ms();
    ASSERT_TRUE(moved) << moved.error().message();
    for (const auto& p : taken) {
      // "state.json.corrupt-" is 19 characters long, so the rest of the name is the number written
      // into the file; a replaced copy would hold "second" instead.
      EXPECT_EQ(testing::read_file(p), "earlier " + p.filename().string().substr(19)) << p;
    }
    EXPECT_EQ(testing::read_file(*moved), "second");
    EXPECT_FALSE(fs::exists(file));
    // Only when the clock is still below before + 50 is it certain that the stamp used was one of
    // the taken names. Otherwise the folder is emptied and the attempt proves nothing.
    if (after >= before + 50) {  // the clock ran past the taken names: try again
      for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove(entry.path());
      continue;
    }
    EXPECT_TRUE(moved->filename().string().starts_with("state.json.corrupt-")) << *moved;
    // The plain name was taken and no suffix was in use yet, so the first suffix must have been
    // chosen.
    EXPECT_TRUE(moved->filename().string().ends_with("-1")) << *moved;
    return;
  }
  // A machine too slow for the window says nothing about the code, so the test is skipped and does
  // not fail.
  GTEST_SKIP() << "the clock never stayed within 50 ms around one quarantine";
}

TEST(PathsTest, ShardPaths) {
  EXPECT_EQ(shard_path("abc", "jpg"), fs::path("abc.jpg"));
  EXPECT_EQ(shard_path("abcd", "jpg"), fs::path("ab/cd/abcd.jpg"));
  EXPECT_EQ(shard_path("0123456789abcdef", "kze"), fs::path("01/23/0123456789abcdef.kze"));
  const fs::path r = random_shard_path("bin");
  const std::string s = r.string();
  // Two folders of two characters with their slashes, 32 characters of id and ".bin" make 42.
  ASSERT_EQ(s.size(), 2 + 1 + 2 + 1 + 32 + 4u) << s;
  // The id starts at position 6, so its first two pairs, at 6 and 8, must repeat the folder names
  // at 0 and 3.
  EXPECT_EQ(s.substr(0, 2), s.substr(6, 2));
  EXPECT_EQ(s.substr(3, 2), s.substr(8, 2));
  EXPECT_TRUE(s.ends_with(".bin"));
  EXPECT_NE(random_shard_path("bin"), r);
}

}  // namespace
}  // namespace kz::fs_support
