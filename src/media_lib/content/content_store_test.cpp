#include "media_lib/content/content_store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <thread>

#include "app-support/cancellation.hpp"
#include "fs-support/file_info.hpp"
#include "fs-support/paths.hpp"
#include "test-support/env.hpp"

namespace kz::media_lib {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(BlobExtension, NormalisesHints) {
  const std::pair<std::optional<std::string_view>, std::string_view> cases[] = {
      {".JPG", "jpg"},     {" .Jpeg ", "jpeg"}, {"..mp4", "mp4"},     {"tar.gz", "blob"}, {"ab cd", "blob"},
      {"abcdefghi", "blob"}, {"abcdefgh", "abcdefgh"}, {"\xC3\xA9", "blob"}, {"", "blob"},  {std::nullopt, "blob"},
      {"...", "blob"},     {"m4a", "m4a"},
  };
  for (const auto& [hint, expected] : cases) EXPECT_EQ(normalize_blob_extension(hint), expected) << hint.value_or("<none>");
}

TEST(BlobHashFromFileName, OnlyLowerCaseHexStemsOf64) {
  const std::string h(64, 'c');
  EXPECT_EQ(blob_hash_from_file_name("/s/cc/cc/" + h + ".jpg"), h);
  EXPECT_EQ(blob_hash_from_file_name(h), h);
  EXPECT_FALSE(blob_hash_from_file_name(std::string(64, 'C') + ".jpg"));
  EXPECT_FALSE(blob_hash_from_file_name(std::string(63, 'c') + ".jpg"));
  EXPECT_FALSE(blob_hash_from_file_name(h + ".jpg.0123456789abcdef0123456789abcdef.tmp"));
  EXPECT_FALSE(blob_hash_from_file_name(std::string(63, 'c') + "g.jpg"));
}

class ContentStoreTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir_ / "contents.noindex"; }
  // A source file and its real hash.
  std::pair<fs::path, std::string> source(const std::string& name, std::string_view bytes) {
    const fs::path p = dir_ / "src" / name;
    write(p, bytes);
    return {p, *fs_support::sha256_file(p)};
  }
  ::kz::testing::TempDir dir_;
};

TEST_F(ContentStoreTest, CopiesOnceAndReusesByHash) {
  auto [src, hash] = source("Photo.JPG", "jpeg bytes");
  auto first = resolve_blob_path(root(), src, hash, ".JPG");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_FALSE(first->reused);
  EXPECT_EQ(first->path, root() / hash.substr(0, 2) / hash.substr(2, 2) / (hash + ".jpg"));
  EXPECT_EQ(read(first->path), "jpeg bytes");
  EXPECT_EQ(read(src), "jpeg bytes");  // the source stays

  // Another extension hint finds the same blob; nothing is copied.
  auto again = resolve_blob_path(root(), src, hash, "png");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->reused);
  EXPECT_EQ(again->path, first->path);

  // "<hash>.blob" is preferred over any other blob of the hash.
  write(root() / fs_support::shard_path(hash, "blob"), "jpeg bytes");
  auto preferred = resolve_blob_path(root(), src, hash, "jpg");
  ASSERT_TRUE(preferred);
  EXPECT_EQ(preferred->path, root() / fs_support::shard_path(hash, "blob"));
  EXPECT_TRUE(preferred->reused);
}

TEST_F(ContentStoreTest, OnlyRegularLowerCaseBlobsAreReusedAndListed) {
  auto [src, hash] = source("a.png", "png bytes");
  const fs::path shard = (root() / fs_support::shard_path(hash, "x")).parent_path();
  fs::create_directories(shard);
  std::string upper = hash;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  write(shard / (upper + ".png"), "png bytes");
  fs::create_symlink(src, shard / (hash + ".gif"));
  write(shard / (hash + ".jpg.0123456789abcdef0123456789abcdef.tmp"), "partial");

  auto placed = resolve_blob_path(root(), src, hash, "jpg");
  ASSERT_TRUE(placed) << placed.error().message;
  EXPECT_FALSE(placed->reused);  // neither the link nor the upper-case name counted
  EXPECT_EQ(placed->path, shard / (hash + ".jpg"));
  EXPECT_EQ(list_blob_files(root()), (std::vector<BlobFile>{{hash, shard / (hash + ".jpg")}}));

  // Anything standing at the ".blob" name is taken as it is, a folder included.
  auto [src2, hash2] = source("b.bin", "other bytes");
  fs::create_directories(root() / fs_support::shard_path(hash2, "blob"));
  auto taken = resolve_blob_path(root(), src2, hash2, "bin");
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->reused);
  EXPECT_EQ(taken->path, root() / fs_support::shard_path(hash2, "blob"));
}

TEST_F(ContentStoreTest, FailedCancelledAndChangedCopiesLeaveNothing) {
  auto [src, hash] = source("a.mov", std::string(3 * 256 * 1024 + 7, 'm'));
  const fs::path shard = (root() / fs_support::shard_path(hash, "x")).parent_path();

  // The source changed after it was hashed: never stored under the old hash.
  write(src, std::string(3 * 256 * 1024 + 7, 'M'));
  auto changed = resolve_blob_path(root(), src, hash, "mov");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind, BlobError::Kind::Changed);

  app_support::CancellationToken token;
  token.cancel();
  auto cancelled = resolve_blob_path(root(), src, hash, "mov", {.cancel = &token});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, BlobError::Kind::Cancelled);

  auto missing = resolve_blob_path(root(), dir_ / "src" / "gone.mov", hash, "mov");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, BlobError::Kind::Failed);
  EXPECT_TRUE(fs::is_empty(shard)) << "a temporary file was left behind";

  // A store root that cannot be made.
  write(dir_ / "blocked", "a file where the store should be");
  auto blocked = resolve_blob_path(dir_ / "blocked", src, hash, "mov");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, BlobError::Kind::Failed);
}

TEST_F(ContentStoreTest, TwoPlacementsOfTheSameContentBothSucceed) {
  auto [src, hash] = source("a.bin", std::string(2 << 20, 'z'));
  std::array<std::expected<BlobPlacement, BlobError>, 2> results{std::unexpected(BlobError{}),
                                                                 std::unexpected(BlobError{})};
  std::thread a([&] { results[0] = resolve_blob_path(root(), src, hash, "bin"); });
  std::thread b([&] { results[1] = resolve_blob_path(root(), src, hash, "bin"); });
  a.join();
  b.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->path, root() / fs_support::shard_path(hash, "bin"));
  }
  EXPECT_EQ(fs_support::sha256_file(results[0]->path), hash);
  EXPECT_EQ(list_blob_files(root()).size(), 1u);
  EXPECT_EQ(std::distance(fs::directory_iterator(results[0]->path.parent_path()), fs::directory_iterator{}), 1);
}

// A chain of folders deeper than a path can name (opened relative to each other, as nothing
// else can reach them); removed the same way.
// A lower-case hash of 64 hex digits whose first two (its top shard folder) come from `i`.
std::string fmt_hash(size_t i) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  out[0] = kHex[(i >> 4) & 15];
  out[1] = kHex[i & 15];
  out[63] = kHex[(i >> 8) & 15];
  return out;
}

// An entry the walk cannot read is skipped; the blobs listed after it are still listed. Here the
// entry is a folder deeper than the open files a child process may hold at once, so that a walk
// holding every folder of its path open fails on it.
TEST_F(ContentStoreTest, TheListingSkipsAnUnreadableEntryAndGoesOn) {
  std::vector<std::string> hashes;
  auto add_blob = [&] {
    const std::string hash = fmt_hash(hashes.size());
    write(root() / fs_support::shard_path(hash, "jpg"), hash);
    hashes.push_back(hash);
  };
  for (int i = 0; i < 6; ++i) add_blob();
  fs::path deep = root() / "zz";
  for (int i = 0; i < 64; ++i) deep /= "d";
  fs::create_directories(deep);
  // More blobs until the walk meets the deep folder before at least one of them.
  auto position_of = [&](const std::string& name) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(root())) {
      if (e.path().filename() == name) return n;
      ++n;
    }
    return n;
  };
  auto entries = [&] {
    return static_cast<size_t>(std::distance(fs::directory_iterator(root()), fs::directory_iterator()));
  };
  while (position_of("zz") + 1 >= entries() && hashes.size() < 200) add_blob();
  ASSERT_LT(position_of("zz") + 1, entries());
  std::sort(hashes.begin(), hashes.end());

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    size_t open_now = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      (void)e;
      ++open_now;
    }
    const rlimit limit{open_now + 16, open_now + 16};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
    std::vector<std::string> listed;
    for (const auto& blob : list_blob_files(root())) listed.push_back(blob.hash);
    std::sort(listed.begin(), listed.end());
    ::_exit(listed == hashes ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "blobs after the unreadable folder were not listed";
}

TEST_F(ContentStoreTest, GcCandidatesStopAt64MiB) {
  const std::string small(64, '1'), exact(64, '2'), large(64, '3'), unlisted(64, '4');
  for (const auto& [h, size] : {std::pair{small, uint64_t{10}}, {exact, kGcBlobMaxBytes}, {large, kGcBlobMaxBytes + 1},
                                {unlisted, uint64_t{10}}}) {
    const fs::path p = root() / fs_support::shard_path(h, "bin");
    write(p, "");
    fs::resize_file(p, size);  // sparse
  }
  auto blobs = list_blob_files(root());
  ASSERT_EQ(blobs.size(), 4u);
  const std::unordered_set<std::string> live{small, exact, large};
  std::vector<std::string> found;
  auto it = blobs.cbegin();
  while (auto c = next_gc_blob_candidate(it, blobs.cend(), live)) found.push_back(c->hash);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{small, exact}));
}

// A copy killed at any moment leaves only its temporary file: no blob name ever holds bytes
// that do not hash to it.
TEST_F(ContentStoreTest, AKilledCopyLeavesNoBlobBehind) {
  const fs::path src = dir_ / "src" / "big.bin";
  write(src, "");
  fs::resize_file(src, 256ull << 20);
  const std::string hash = *fs_support::sha256_file(src);
  const fs::path shard = (root() / fs_support::shard_path(hash, "x")).parent_path();
  fs::create_directories(shard);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (;;) {  // copies again and again until killed
      auto r = resolve_blob_path(root(), src, hash, "bin");
      if (r) (void)std::filesystem::remove(r->path);
    }
  }
  bool saw_temp = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!saw_temp && std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(shard, ec)) {
      if (e.path().extension() == ".tmp" && fs::file_size(e.path(), ec) > 0) saw_temp = true;
    }
    if (!saw_temp) std::this_thread::yield();
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(saw_temp) << "the child never started a copy";
  for (const auto& blob : list_blob_files(root())) EXPECT_EQ(fs_support::sha256_file(blob.path), blob.hash);
  for (const auto& e : fs::directory_iterator(shard)) {
    if (e.path().extension() == ".tmp") {
      EXPECT_FALSE(blob_hash_from_file_name(e.path())) << e.path();
    }
  }
}

}  // namespace
}  // namespace kz::media_lib
