// Every long walk of the catalogue asks its stop before each entry: cancelled at a known entry of
// a large generated tree, it ends there (counted by the entries it visited, never timed), and
// its caller is told it did not finish. Walked to the end, the same walk visits every entry.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "app-support/cancellation.hpp"
#include "e2e-core/app_values.hpp"
#include "e2e-core/config.hpp"
#include "fs-support/file_info.hpp"
#include "media_lib/import_scan.hpp"
#include "media_lib/media/backup_claim.hpp"
#include "media_lib/media/media_metadata_sync.hpp"
#include "test-support/env.hpp"

namespace kz::media_lib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kFolders = 40;
constexpr int kFilesPerFolder = 100;
constexpr uint64_t kEntries = kFolders + kFolders * kFilesPerFolder;
constexpr uint64_t kStopAt = 150;

// `kFolders` folders of `kFilesPerFolder` small pictures each (a JPEG's first bytes).
void make_tree(const fs::path& root) {
  for (int d = 0; d < kFolders; ++d) {
    const fs::path folder = root / ("folder" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      const std::string path = (folder / ("picture" + std::to_string(f) + ".jpg")).string();
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0) << path;
      const unsigned char jpeg[] = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1};
      ASSERT_EQ(::write(fd, jpeg, sizeof jpeg), static_cast<ssize_t>(sizeof jpeg));
      ::close(fd);
    }
  }
}

struct WalkCase {
  const char* name;
  // Walks the tree with `stop`; answers whether the walk says it finished.
  std::function<bool(const fs::path& root, app_support::WalkStop& stop)> walk;
};

TEST(LongWalks, EveryWalkEndsAtTheEntryItsStopIsCancelledAt) {
  e2e_core::install_config(e2e_core::application_core_config());  // the scan sniffs our encrypted files
  kz::testing::TempDir dir;
  const fs::path root = dir.path() / "tree";
  make_tree(root);
  if (HasFatalFailure()) return;

  const WalkCase cases[] = {
      {"the import scan",
       [](const fs::path& r, app_support::WalkStop& stop) {
         const auto scan = scan_folder_for_import(r, {}, {}, {}, {1, 2, 4}, {}, &stop);
         if (scan.stopped) EXPECT_TRUE(scan.plan.empty());
         else EXPECT_GE(scan.plan.size(), static_cast<size_t>(kFolders * kFilesPerFolder));
         return !scan.stopped;
       }},
      {"the claim's walk",
       [](const fs::path& r, app_support::WalkStop& stop) {
         ClaimContext context;
         const auto walk = collect_claim_files(r, context, &stop);
         if (walk.stopped) EXPECT_TRUE(walk.files.empty());
         else EXPECT_EQ(walk.files.size(), static_cast<size_t>(kFolders * kFilesPerFolder));
         return !walk.stopped;
       }},
      {"the search for moved files",
       [](const fs::path& r, app_support::WalkStop& stop) {
         std::vector<DirectoryStamp> directories;
         bool complete = false;
         (void)scan_roots_for_inodes({r}, {{1, 1}}, directories, complete, &stop);
         return complete;
       }},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    // To the end: every entry is visited.
    {
      app_support::WalkStop stop{app_support::CancellationToken()};
      EXPECT_TRUE(c.walk(root, stop));
      EXPECT_GE(stop.visited(), kEntries);
    }
    // Cancelled at a known entry, on the walking thread: the walk ends there.
    app_support::CancellationToken token;
    app_support::WalkStop stop(token, [&](uint64_t n) {
      if (n == kStopAt) token.cancel();
    });
    auto walked = std::async(std::launch::async, [&] { return c.walk(root, stop); });
    ASSERT_EQ(walked.wait_for(120s), std::future_status::ready) << "the walk did not end";
    EXPECT_FALSE(walked.get()) << "a stopped walk said it finished";
    EXPECT_EQ(stop.visited(), kStopAt) << "entries visited after the stop";
  }
}

// A large file is hashed a chunk at a time, each after a look at the stop: a claim of a disk
// holding one leaves it within one chunk of the stop.
TEST(LongWalks, AHashStopsWithinOneChunkOfItsStop) {
  kz::testing::TempDir dir;
  const fs::path file = dir.path() / "large.bin";
  {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 64 << 20), 0);
    ::close(fd);
  }
  int asked = 0;
  EXPECT_FALSE(fs_support::sha256_file(file, [&] { return ++asked > 3; }));
  EXPECT_EQ(asked, 4);
  asked = 0;
  EXPECT_EQ(fs_support::sha256_file(file, [&] { return ++asked < 0; }), fs_support::sha256_file(file));
  EXPECT_GT(asked, 4);
}

}  // namespace
}  // namespace kz::media_lib
