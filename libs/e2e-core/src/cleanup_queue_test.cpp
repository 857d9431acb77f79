// The deferred cleanup queue never deletes a source whose encrypted replacement is not safely
// on disk, and survives restarts and damaged queue files.
#include "e2e-core/cleanup_queue.hpp"

#include <filesystem>
#include <optional>
#include <thread>

#include <fmt/core.h>

#include <gtest/gtest.h>

#include "e2e-core/encrypt.hpp"
#include "test-support/log_capture.hpp"
#include "test_support.hpp"

namespace kz::e2e_core {
namespace {

namespace fs = std::filesystem;
using testing::pattern_bytes;
using testing::read_bytes;
using testing::test_key;
using testing::write_bytes;

// Gives each test its own temporary folder, vault key and empty store, so queue files do not carry
// over between tests.
class CleanupQueueTest : public ::testing::Test {
 protected:
  // Only the media folder is created; the state folder is left to the queue functions, which make
  // it on first use.
  void SetUp() override {
    testing::install_app_config();
    fs::create_directories(media_);
  }

  // A plaintext source and, when wanted, its encrypted replacement.
  CleanupTask make_task(const std::string& name, bool with_replacement, const std::string& vault = "vault-a") {
    const fs::path source = media_ / name;
    write_bytes(source, pattern_bytes(5000));
    const fs::path replacement = media_ / (name + ".kze");
    if (with_replacement) {
      EXPECT_TRUE(encrypt_file(vault, key_, {"s", source.string(), replacement.string(), {}, {}}));
    }
    // The id is derived from the file name, which lets the tests predict log lines such as the one
    // for t-missing.mov.
    return CleanupTask{"t-" + name, 7, vault, source.string(), replacement.string(), 1700000000000, "moved into vault"};
  }

  // Declared before state_ and media_ because members are initialized in declaration order and
  // both paths are built from it.
  testing::TempDir dir_;
  fs::path state_ = dir_ / "data" / "e2e";
  fs::path media_ = dir_ / "media";
  SecretBytes key_ = test_key(0x66);
  CleanupStore store_;
};

// After a decryption the source is the encrypted copy and the replacement the plain file: the
// source goes only when the plain file holds the whole plaintext.
TEST_F(CleanupQueueTest, DecryptedReplacementMustHoldTheWholePlaintext) {
  struct Case {
    std::string name;
    std::optional<size_t> plain_size;  // none: no replacement; 0 with `folder`: a folder
    bool folder = false;
    bool deleted;
  };
  // The sealed file holds 5000 plaintext bytes, so 4999 and 5001 test the size comparison one byte
  // to either side. The last two cases put nothing, or a folder, where the plain file should be.
  const Case cases[] = {
      {"whole.mov", 5000, false, true},
      {"short.mov", 4999, false, false},
      {"long.mov", 5001, false, false},
      {"gone.mov", std::nullopt, false, false},
      {"dir.mov", 0, true, false},
  };
  std::vector<CleanupTask> tasks;
  for (const auto& c : cases) {
    const fs::path plain = media_ / c.name;
    write_bytes(plain, pattern_bytes(5000));
    const fs::path sealed = media_ / (c.name + ".kze");
    ASSERT_TRUE(encrypt_file("vault-a", key_, {"s", plain.string(), sealed.string(), {}, {}}));
    // Encryption needed the plain file as input; it is removed so that the case alone decides what
    // stands at the replacement path.
    fs::remove(plain);
    if (c.folder) {
      fs::create_directories(plain);
    } else if (c.plain_size) {
      write_bytes(plain, pattern_bytes(*c.plain_size));
    }
    // The roles are reversed compared with make_task: the encrypted file is the source to delete
    // and the plain file is the replacement.
    tasks.push_back({"t-" + c.name, 7, "vault-a", sealed.string(), plain.string(), 1700000000000,
                     "cleanup after media was decrypted"});
    ASSERT_TRUE(enqueue_cleanup_task(store_, state_, tasks.back()));
  }
  auto report = run_cleanup_pass(state_, store_, {"vault-a"});
  ASSERT_TRUE(report) << report.error();
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(!fs::exists(tasks[i].source_path), cases[i].deleted) << cases[i].name;
  }
  ASSERT_EQ(report->completed.size(), 1u);
  EXPECT_EQ(report->completed[0].task_id, "t-whole.mov");
  // Only the whole file completes, so four of the five tasks remain.
  EXPECT_EQ(pending_cleanup_tasks(store_).size(), std::size(cases) - 1);
}

// One task passes and four fail, each for a different reason: no replacement, a replacement
// without a valid header, one that is a byte short, and one whose header names another vault.
TEST_F(CleanupQueueTest, DeletesOnlyWhenTheReplacementIsVerified) {
  auto good = make_task("good.mov", true);
  auto missing = make_task("missing.mov", false);
  auto plain_replacement = make_task("plain.mov", false);
  write_bytes(plain_replacement.replacement_path, pattern_bytes(100));  // exists, not encrypted
  auto truncated = make_task("cut.mov", true);
  // Cutting a single byte leaves the header readable, so only the comparison of the real length
  // with the expected one can notice the loss.
  fs::resize_file(truncated.replacement_path, fs::file_size(truncated.replacement_path) - 1);
  auto foreign = make_task("foreign.mov", true, "vault-b");
  foreign.vault_id = "vault-a";  // the task claims vault-a, the file belongs to vault-b
  for (const auto& t : {good, missing, plain_replacement, truncated, foreign})
    ASSERT_TRUE(enqueue_cleanup_task(store_, state_, t));

  kz::testing::LogCapture logs;
  auto report = run_cleanup_pass(state_, store_, {"vault-a"});
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(logs.contains("[e2e] cleanup task t-missing.mov retained: replacement missing at " +
                            missing.replacement_path + ", refusing to delete source " + missing.source_path));
  // The plain, truncated and foreign replacements share this warning. The missing one is caught
  // earlier and has its own message, checked above.
  EXPECT_EQ(logs.find(obs::Level::Warn, "is not a complete encrypted file").size(), 3u);
  EXPECT_TRUE(logs.contains("[e2e] cleanup pass deleted 1 source file(s); 4 retained, 0 deferred (locked vaults)"));
  ASSERT_EQ(report->completed.size(), 1u);
  EXPECT_EQ(report->completed[0], good);
  EXPECT_EQ(report->retained, 4u);
  EXPECT_EQ(report->deferred, 0u);
  EXPECT_FALSE(fs::exists(good.source_path));
  for (const auto& t : {missing, plain_replacement, truncated, foreign}) EXPECT_TRUE(fs::exists(t.source_path)) << t.task_id;
  // The file on disk lost the completed task only.
  auto loaded = load_cleanup_queue(state_);
  ASSERT_TRUE(loaded);
  // Comparing whole vectors also shows that the remaining tasks keep their order.
  EXPECT_EQ(*loaded, (std::vector<CleanupTask>{missing, plain_replacement, truncated, foreign}));
}

// Replacements that pass the length check only by accident keep their source: the source file
// itself (under its own name or a hard link), and a header whose claimed plaintext size makes
// the expected length wrap around 2^64 to exactly the file's length.
TEST_F(CleanupQueueTest, SourceItselfOrAWrappedLengthIsNoReplacement) {
  // An encrypted file queued as its own replacement.
  auto self = make_task("self.mov", true);
  self.source_path = self.replacement_path;
  // A hard link of the source named as the replacement.
  auto linked = make_task("linked.mov", true);
  // A hard link cannot be created over an existing name, so the plain source is removed first.
  // Afterwards both paths name the same encrypted file, and a delete through one of them would
  // pass for a cleanup.
  fs::remove(linked.source_path);
  fs::create_hard_link(linked.replacement_path, linked.source_path);
  // Chunk size 1: the expected length is offset + 17 * P, which wraps for a P chosen so that
  // 17 * P = 100 modulo 2^64 (17 is odd, so it has an inverse).
  auto wrapped = make_task("wrapped.mov", true);
  {
    auto split = testing::split_encrypted(wrapped.replacement_path);
    uint64_t inverse = 1;
    // Each step doubles the number of correct low bits. The start value 1 is right in four bits,
    // because 17 is 1 modulo 16, so the steps reach 8, 16, 32 and 64 bits; the last two change
    // nothing.
    for (int i = 0; i < 6; ++i) inverse *= 2 - 17 * inverse;  // Newton steps for 17^-1 mod 2^64
    ASSERT_EQ(uint64_t{17} * inverse, 1u);
    // With one byte per chunk, every plaintext byte brings its own 16-byte tag, which is where the
    // factor 17 comes from.
    split.header.cipher.chunk_size = 1;
    // The claimed size is (2 * 2^64 + 100) / 17, about 2.17 * 10^18. Times 17 it wraps round twice
    // and leaves 100, the length of the payload written below.
    split.header.plaintext_size = inverse * 100;
    testing::join_encrypted(wrapped.replacement_path, split.header, pattern_bytes(100));
  }
  for (const auto& t : {self, linked, wrapped}) ASSERT_TRUE(enqueue_cleanup_task(store_, state_, t));

  auto report = run_cleanup_pass(state_, store_, {"vault-a"});
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(report->completed.empty());
  EXPECT_EQ(report->retained, 3u);
  for (const auto& t : {self, linked, wrapped}) {
    EXPECT_TRUE(fs::exists(t.source_path)) << t.task_id;
    EXPECT_TRUE(fs::exists(t.replacement_path)) << t.task_id;
  }
}

// The task is put straight into the store, without enqueue_cleanup_task, so no queue file exists
// beforehand. Its absence at the end therefore proves that the passes saved nothing.
TEST_F(CleanupQueueTest, LockedVaultsDeferEverythingAndWriteNothing) {
  auto a = make_task("a.jpg", true);
  store_.update([&](std::vector<CleanupTask>& t) { t = {a}; });
  // Covers both ways a vault can be locked: nothing is unlocked at all, or only some other vault
  // is.
  for (const std::set<std::string>& unlocked : {std::set<std::string>{}, std::set<std::string>{"vault-z"}}) {
    auto report = run_cleanup_pass(state_, store_, unlocked);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->completed.empty());
    EXPECT_EQ(report->deferred, 1u);
    // The same task is counted twice on purpose, as deferred and as retained.
    EXPECT_EQ(report->retained, 1u);
  }
  EXPECT_TRUE(fs::exists(a.source_path));
  EXPECT_FALSE(fs::exists(state_ / "cleanup-queue.json"));  // never rewritten
}

// Two sources are absent for different reasons. The folder of gone.png still exists, so that task
// is finished; the folder renamed-away does not, so its task has to wait.
TEST_F(CleanupQueueTest, GoneSourcesCompleteOrWaitForTheirFolder) {
  auto gone = make_task("gone.png", true);
  fs::remove(gone.source_path);
  CleanupTask moved_folder{"t-moved", 1, "vault-a", (dir_ / "renamed-away" / "x.png").string(),
                           (dir_ / "renamed-away" / "x.png.kze").string(), 1, "r"};
  store_.update([&](std::vector<CleanupTask>& t) { t = {gone, moved_folder}; });
  auto report = run_cleanup_pass(state_, store_, {"vault-a"});
  ASSERT_TRUE(report);
  ASSERT_EQ(report->completed.size(), 1u);
  EXPECT_EQ(report->completed[0].task_id, "t-gone.png");
  EXPECT_EQ(pending_cleanup_tasks(store_), std::vector<CleanupTask>{moved_folder});

  // A second pass completes nothing and leaves the file as it is.
  const auto before = fs::last_write_time(state_ / "cleanup-queue.json");
  // Time and content are both recorded: a rewrite with identical bytes would show only in the
  // time, while a change within the clock's resolution would show only in the content.
  const Bytes content = read_bytes(state_ / "cleanup-queue.json");
  report = run_cleanup_pass(state_, store_, {"vault-a"});
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->completed.empty());
  EXPECT_EQ(fs::last_write_time(state_ / "cleanup-queue.json"), before);
  EXPECT_EQ(read_bytes(state_ / "cleanup-queue.json"), content);
}

// The paths are invented and nothing exists under them, since rebasing works on their text. The
// three tasks cover a file under the folder, a folder whose name merely starts the same, and the
// folder itself.
TEST_F(CleanupQueueTest, RebaseFollowsWholeComponents) {
  CleanupTask under{"1", 1, "v", "/a/x.mov", "/a/x.mov.kze", 1, ""};
  CleanupTask sibling{"2", 2, "v", "/ab/x.mov", "/ab/x.mov.kze", 1, ""};
  CleanupTask itself{"3", 3, "v", "/a", "/elsewhere/y.kze", 1, ""};
  ASSERT_TRUE(enqueue_cleanup_task(store_, state_, under));
  ASSERT_TRUE(enqueue_cleanup_task(store_, state_, sibling));
  ASSERT_TRUE(enqueue_cleanup_task(store_, state_, itself));
  auto n = rebase_cleanup_paths(store_, state_, "/a", "/b");
  ASSERT_TRUE(n);
  // Three paths changed but only two tasks did: both paths of the first task and the source of the
  // third.
  EXPECT_EQ(*n, 2u);
  const auto tasks = *load_cleanup_queue(state_);
  EXPECT_EQ(tasks[0].source_path, "/b/x.mov");
  EXPECT_EQ(tasks[0].replacement_path, "/b/x.mov.kze");
  EXPECT_EQ(tasks[1].source_path, "/ab/x.mov");
  EXPECT_EQ(tasks[2].source_path, "/b");
  EXPECT_EQ(tasks[2].replacement_path, "/elsewhere/y.kze");
  // A folder that matches no task yields zero.
  EXPECT_EQ(*rebase_cleanup_paths(store_, state_, "/nowhere", "/b"), 0u);
}

TEST_F(CleanupQueueTest, RemoveAndFileFormat) {
  CleanupTask t{"id-1", -5, "v", "/s", "/r", 42, "why"};
  ASSERT_TRUE(enqueue_cleanup_task(store_, state_, t));
  // The same id is queued twice on purpose, to show that removal by id takes every copy.
  ASSERT_TRUE(enqueue_cleanup_task(store_, state_, t));
  const Bytes bytes = read_bytes(state_ / "cleanup-queue.json");
  const std::string text(bytes.begin(), bytes.end());
  // Pins the indentation and key order of the file. The match is on the start of the text only and
  // ends with the comma before the second copy.
  EXPECT_EQ(text.rfind("[\n  {\n    \"task_id\": \"id-1\",\n    \"media_id\": -5,\n    \"vault_id\": \"v\",\n"
                       "    \"source_path\": \"/s\",\n    \"replacement_path\": \"/r\",\n"
                       "    \"requested_at_ms\": 42,\n    \"reason\": \"why\"\n  },",
                       0),
            0u)
      << text;
  EXPECT_EQ(*remove_cleanup_tasks(store_, state_, "id-1"), true);  // both copies
  EXPECT_TRUE(snapshot_cleanup_tasks(store_).empty());
  EXPECT_EQ(*remove_cleanup_tasks(store_, state_, "id-1"), false);
  // An empty queue is saved as a bare pair of brackets; the file is not deleted.
  EXPECT_EQ(read_bytes(state_ / "cleanup-queue.json"), (Bytes{'[', ']'}));
}

// Four threads add ten tasks each. If changing the list and saving it were not one locked step, an
// older list could be written last and the file would hold fewer than 40 tasks.
TEST_F(CleanupQueueTest, ConcurrentEnqueuesAllReachTheFile) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(enqueue_cleanup_task(store_, state_, {fmt::format("t{}-{}", t, i), i, "v", "/s", "/r", 1, ""}));
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(load_cleanup_queue(state_)->size(), 40u);
  // The order of tasks in the file must also equal the order in memory, whatever way the threads
  // interleaved.
  EXPECT_EQ(*load_cleanup_queue(state_), snapshot_cleanup_tasks(store_));
}

TEST_F(CleanupQueueTest, LoadingMissingAndDamagedQueues) {
  auto empty = load_cleanup_queue(state_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(fs::is_directory(state_));  // created on the way

  // Valid JSON, but an object where a list is expected, so the decoder refuses it after parsing
  // has succeeded.
  write_bytes(state_ / "cleanup-queue.json", Bytes{'{', '}'});
  auto damaged = load_cleanup_queue(state_);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().rfind("failed to parse cleanup queue: ", 0), 0u);
  // Now the outer list is right and its entry is empty, which moves the failure to the first
  // required field.
  write_bytes(state_ / "cleanup-queue.json", Bytes{'[', '{', '}', ']'});
  EXPECT_EQ(load_cleanup_queue(state_).error(), "failed to parse cleanup queue: missing field `task_id`");

  // At start-up the damaged file is set aside, not silently emptied.
  EXPECT_TRUE(load_cleanup_queue_at_startup(state_).empty());
  // The original name must be free again, so that the next save starts a new file instead of
  // replacing the damaged one.
  EXPECT_FALSE(fs::exists(state_ / "cleanup-queue.json"));
  bool kept = false;
  for (const auto& e : fs::directory_iterator(state_))
    if (e.path().filename().string().rfind("cleanup-queue.json.corrupt-", 0) == 0) kept = read_bytes(e.path()).size() == 4;
  // The file set aside has a name beginning with the original one plus ".corrupt-", and its four
  // bytes are the "[{}]" written above.
  EXPECT_TRUE(kept);

  // Unknown keys are ignored.
  const std::string with_extra =
      R"([{"task_id":"a","media_id":1,"vault_id":"v","source_path":"/s","replacement_path":"/r","requested_at_ms":2,"reason":"","x":0}])";
  write_bytes(state_ / "cleanup-queue.json", Bytes(with_extra.begin(), with_extra.end()));
  EXPECT_EQ(load_cleanup_queue_at_startup(state_).size(), 1u);
}

}  // namespace
}  // namespace kz::e2e_core
