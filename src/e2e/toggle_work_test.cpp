#include "e2e/toggle_work.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "e2e-core-testing/app_config.hpp"
#include "e2e-core/resume.hpp"
#include "fs-support-testing/files.hpp"
#include "test-support/env.hpp"

namespace kz::e2e {
namespace {

namespace fs = std::filesystem;

void write_plain_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  fs_support::testing::write_plain_file(path, text);
}

class ToggleWorkTest : public ::testing::Test {
 protected:
  void SetUp() override { e2e_core::testing::install_app_config(); }

  // A partial file of `output` with a checkpoint naming `input` and the direction.
  void plant(const fs::path& output, std::string_view mode, const std::string& input) {
    const auto paths = e2e_core::partial_paths(output);
    write_plain_file(paths.partial, "partial bytes");
    write_plain_file(paths.checkpoint, e2e_core::encode_checkpoint(e2e_core::build_checkpoint(
                                           mode, input, {10, 1}, "vault-1", "file-1", 10, 65536, "chunk_counter", "v1")));
  }
  std::vector<std::string> left() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(tmp_.path())) {
      const std::string rel = fs::relative(e.path(), tmp_.path()).string();
      if (e.is_regular_file() && !rel.starts_with("e2e/toggle-work/")) out.push_back(rel);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<fs::path> sweep() {
    return remove_interrupted_toggle_outputs(e2e_, media_, std::chrono::system_clock::now() + std::chrono::hours(1));
  }

  kz::testing::TempDir tmp_;
  fs::path e2e_ = tmp_ / "e2e";
  fs::path media_ = tmp_ / "e2e" / "media";
  fs::path user_ = tmp_ / "user";
};

// In a person's own folder only the partial files whose checkpoint names the noted source and
// direction go; a note held by a running toggle keeps everything it names.
TEST_F(ToggleWorkTest, NotesDecideWhatGoesInAPersonsFolder) {
  const std::string input = (user_ / "movie.mp4").string();
  write_plain_file(input, "plain");
  plant(user_ / "abc.kze", "encrypt", input);                       // the note's unfinished output
  plant(user_ / "other.kze", "encrypt", (user_ / "x.mp4").string());  // another source's
  plant(user_ / "movie (1).mp4", "decrypt", input);                 // the other direction
  write_plain_file(user_ / "download.partial", "a file of the person's own");
  // A checkpoint whose partial file went (a kill between the rename and its removal).
  write_plain_file(user_ / "done.kze.partial.checkpoint.json",
                   e2e_core::encode_checkpoint(e2e_core::build_checkpoint("encrypt", input, {10, 1}, "vault-1", "f",
                                                                          10, 65536, "chunk_counter", "v1")));
  const auto before = left();
  {
    auto held = ToggleWorkNote::begin(e2e_, "encrypt", input, user_);
    EXPECT_TRUE(sweep().empty()) << "a running toggle's output stays";
    EXPECT_EQ(left(), before);
  }  // the step ended without finishing: the note stays, unlocked
  const auto removed = sweep();
  EXPECT_EQ(removed.size(), 3u);
  EXPECT_EQ(left(), (std::vector<std::string>{"user/download.partial", "user/movie (1).mp4.partial",
                                              "user/movie (1).mp4.partial.checkpoint.json", "user/movie.mp4",
                                              "user/other.kze.partial", "user/other.kze.partial.checkpoint.json"}));
  EXPECT_TRUE(fs::is_empty(toggle_work_dir(e2e_))) << "the note went with its outputs";

  // A finished step leaves no note behind.
  auto finished = ToggleWorkNote::begin(e2e_, "decrypt", input, user_);
  EXPECT_FALSE(fs::is_empty(toggle_work_dir(e2e_)));
  finished.finish();
  EXPECT_TRUE(fs::is_empty(toggle_work_dir(e2e_)));
}

// In the vault media folder every partial file goes that no running toggle writes, and the item
// folder it leaves empty with it; finished files and folders of other shapes stay.
TEST_F(ToggleWorkTest, TheVaultMediaFolderKeepsOnlyFinishedFiles) {
  const fs::path item = media_ / "vault-1" / "42";
  write_plain_file(item / "0f0e.kze.partial", "partial");
  write_plain_file(item / "0f0e.kze.partial.checkpoint.json", "{}");
  write_plain_file(media_ / "vault-1" / "43" / "done.kze", "finished");
  write_plain_file(media_ / "vault-1" / "43" / "1a2b.kze.partial", "partial");
  write_plain_file(media_ / "vault-1" / "stray.kze.partial", "not in an item folder");
  const std::string input = (user_ / "busy.mp4").string();
  plant(media_ / "vault-1" / "44" / "busy.kze", "encrypt", input);
  auto held = ToggleWorkNote::begin(e2e_, "encrypt", input, media_ / "vault-1" / "44");

  const auto removed = sweep();
  EXPECT_EQ(removed.size(), 3u);
  EXPECT_FALSE(fs::exists(item)) << "the item folder emptied by the sweep goes too";
  EXPECT_EQ(left(), (std::vector<std::string>{"e2e/media/vault-1/43/done.kze",
                                              "e2e/media/vault-1/44/busy.kze.partial",
                                              "e2e/media/vault-1/44/busy.kze.partial.checkpoint.json",
                                              "e2e/media/vault-1/stray.kze.partial"}));

  // Files changed since the start began are not taken for leftovers.
  write_plain_file(item / "new.kze.partial", "being written");
  EXPECT_TRUE(remove_interrupted_toggle_outputs(e2e_, media_, std::chrono::system_clock::now() - std::chrono::hours(1))
                  .empty());
  EXPECT_TRUE(fs::exists(item / "new.kze.partial"));
}

}  // namespace
}  // namespace kz::e2e
