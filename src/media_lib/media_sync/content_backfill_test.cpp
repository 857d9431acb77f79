// The content backfills on a real library: hashes, formats and capture facts read from real
// files, what is never read, and a hash backfill killed half-way.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "e2e-core/encrypt.hpp"
#include "fs-support-testing/files.hpp"
#include "fs-support/file_info.hpp"
#include "media_lib/import_test_support.hpp"
#include "media_lib/media/dao/location_dao.hpp"
#include "media_lib/media/media_metadata_sync.hpp"
#include "media_lib/media_sync/media_sync_test_fixture.hpp"
#include "media_lib/sync/revision.hpp"

namespace kz::media_lib::test {
namespace {

namespace fs = std::filesystem;
using fs_support::testing::have_tool;
using fs_support::testing::shell_quote;

// Adds to the shared fixture the one starting state the hash tests need: an item with a real file
// and a resource that is not linked to any content.
class ContentBackfillTest : public MediaSyncFixture {
 protected:
  // An item whose file holds `bytes` and whose resource has no content yet.
  int64_t item_without_content(const std::string& name, std::string_view bytes, ItemSpec spec = {}) {
    spec.name = name;
    const int64_t item = add_item(spec);
    write_file(folder_path(spec.folder) / name, bytes);
    // Cuts only the link from the resource to its content. The item, its location and its file
    // stay, which is the state the hash backfill looks for.
    exec("UPDATE asset_resources SET content_id = NULL WHERE id = " + std::to_string(resource_of(item)));
    return item;
  }
  // Goes through the resource's link, so it shows the hash the item really points to, not merely
  // that such a content row exists.
  std::string hash_of(int64_t item) {
    return text("SELECT c.hash FROM contents c JOIN asset_resources r ON r.content_id = c.id WHERE r.id = " +
                std::to_string(resource_of(item)));
  }
};

// Each of the four items left out breaks one condition of the query: encrypted copy, file recorded
// as absent, private scope, trashed item. If one of the conditions is dropped, the matching item
// gets a content and the test fails.
TEST_F(ContentBackfillTest, HashesPlainReachablePublicFilesOnly) {
  const int64_t a = item_without_content("a.mp4", "same bytes");
  const int64_t b = item_without_content("b.mp4", "same bytes");
  const int64_t other = item_without_content("c.mp4", "other bytes");
  const int64_t encrypted = item_without_content("d.mp4", "sealed");
  exec("UPDATE locations SET crypto_scheme = 'kzib-v1' WHERE id = " + std::to_string(location_of(encrypted)));
  const int64_t missing = item_without_content("e.mp4", "gone");
  // The file itself is still on disk; only the recorded presence says otherwise. This shows that
  // the record decides whether a file is read.
  ASSERT_TRUE(db_->with_connection([&](sqlite::Connection& c) { return record_file_presence(c, location_of(missing), false); }));
  const int64_t vault = item_without_content("f.mp4", "private", {.vault = true});
  const int64_t trashed = item_without_content("g.mp4", "binned");
  exec("UPDATE assets SET trashed_at_ms = 5 WHERE id = " + std::to_string(trashed));

  auto ctx_ = ctx();
  auto count = backfill_content_hashes(ctx_);
  ASSERT_TRUE(count) << count.error();
  // Counts linked items, not content rows: a and b share one content and still count as two, and c
  // is the third.
  EXPECT_EQ(*count, 3);
  // Equal bytes share one public content row, keyed by the file's SHA-256.
  EXPECT_NE(content_of(a), 0);
  EXPECT_EQ(content_of(a), content_of(b));
  EXPECT_EQ(hash_of(a), fs_support::sha256_file(folder_path("A") / "a.mp4").value_or("?"));
  // The text "same bytes" is 10 bytes long.
  EXPECT_EQ(scalar("SELECT byte_size FROM contents WHERE id = " + std::to_string(content_of(a))), 10);
  EXPECT_EQ(scalar("SELECT hex(scope_tag) = '00000000000000000000000000000000' FROM contents WHERE id = " +
                   std::to_string(content_of(a))),
            1);
  EXPECT_NE(content_of(other), content_of(a));
  for (int64_t untouched : {encrypted, missing, vault, trashed}) EXPECT_EQ(content_of(untouched), 0) << untouched;
  // Nothing left to do.
  auto again = backfill_content_hashes(ctx_);
  ASSERT_TRUE(again);
  // Linked items no longer match the query and the other four still fail it, so a second run has
  // nothing to write.
  EXPECT_EQ(*again, 0);
}

// The contents start with file type 7, which the mapping never produces, so a written type can be
// told apart from an untouched one.
TEST_F(ContentBackfillTest, FormatsComeFromTheFirstBytesAndTheCursorMovesOn) {
  struct Case {
    std::string name;
    std::string bytes;
    int64_t mime;       // after the backfill (0: unknown, left as it was)
    int64_t file_type;  // after the backfill
  };
  // The .bin names give no hint, so those codes must come from the bytes. Explicit lengths keep
  // the zero bytes in the strings, and the clip literal is split because the f of ftyp would
  // otherwise be read as part of the hex escape. The archive shows that a known format without a
  // group overwrites the 7 with 0.
  const std::vector<Case> cases = {
      {"photo.bin", std::string("\xFF\xD8\xFF\xE0", 4) + std::string(40, 'j'), 2, 1},
      {"archive.bin", std::string("PK\x03\x04", 4) + std::string(40, 'z'), 5, 0},
      {"clip.bin", std::string("\x00\x00\x00\x18" "ftypmp42", 12) + std::string(40, 'v'), 12, 2},
      {"words.txt", "just words, no signature", 0, 7},
  };
  std::vector<int64_t> contents;
  for (const auto& c : cases) {
    const int64_t item = add_item({.name = c.name, .file_type = 7});
    write_file(folder_path("A") / c.name, c.bytes);
    contents.push_back(content_of(item));
    exec("UPDATE contents SET mime_type = NULL, file_type = 7 WHERE id = " + std::to_string(contents.back()));
  }
  auto ctx_ = ctx();
  auto count = backfill_content_formats(ctx_);
  ASSERT_TRUE(count) << count.error();
  // The text file has no recognisable signature, so three of the four contents are written.
  EXPECT_EQ(*count, 3);
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string id = std::to_string(contents[i]);
    EXPECT_EQ(scalar("SELECT COALESCE(mime_type, 0) FROM contents WHERE id = " + id), cases[i].mime) << cases[i].name;
    EXPECT_EQ(scalar("SELECT file_type FROM contents WHERE id = " + id), cases[i].file_type) << cases[i].name;
  }
  // The unknown one is passed over until the next start.
  EXPECT_EQ(state_.format_cursor, contents.back());
  auto again = backfill_content_formats(ctx_);
  ASSERT_TRUE(again);
  // The unknown content still has no type, but its id is not above the cursor, so this call does
  // not read it again.
  EXPECT_EQ(*again, 0);
}

TEST_F(ContentBackfillTest, MimeCodesOfEncryptedFilesAndTheFileTypeTable) {
  // Lists each code from 1 to 16 once, plus 0 and 17 just outside the range, so a changed group or
  // default shows up here.
  const std::vector<std::pair<int64_t, int64_t>> table = {{1, 1}, {2, 1},  {3, 1},  {10, 1}, {11, 1}, {16, 1},
                                                          {4, 3}, {7, 4},  {13, 4}, {14, 4}, {12, 2}, {15, 2},
                                                          {5, 0}, {6, 0},  {8, 0},  {9, 0},  {0, 0},  {17, 0}};
  for (const auto& [code, type] : table) EXPECT_EQ(file_type_for_mime_code(code), type) << code;

  // An encrypted file whose header names no original format takes its extension's.
  write_file(dir_ / "plain.mov", "moving pictures");
  const std::vector<uint8_t> key(32, 7);
  // The sealed copy keeps the .mov ending on purpose: with no original format in the header, the
  // extension is the only source left for the code.
  e2e_core::EncryptFileRequest req{"s", (dir_ / "plain.mov").string(), (dir_ / "sealed.mov").string(), {}, {}};
  ASSERT_TRUE(e2e_core::encrypt_file("vault-a", key, req));
  EXPECT_EQ(detect_mime_code(dir_ / "sealed.mov"), 15);
  write_file(dir_ / "a.png", std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(detect_mime_code(dir_ / "a.png"), 1);
  // A file that is not there must give an error rather than the code 0, which stands for an
  // unknown format.
  EXPECT_FALSE(detect_mime_code(dir_ / "nothing-here"));
}

TEST_F(ContentBackfillTest, CaptureFactsFillWhatIsMissingAndKeepWhatIsThere) {
  using Facts = platform::CaptureFacts;
  // The JSON checks stand before the tool check, so they run on machines without exiftool and
  // ffmpeg too. They fix the key order, the absence of keys for missing facts and that the capture
  // time is not part of the text.
  EXPECT_EQ(capture_facts_json(Facts{.camera_model = "KZ 1"}), R"({"camera_model":"KZ 1"})");
  EXPECT_EQ(capture_facts_json(Facts{.captured_at_ms = 5, .offset_minutes = -90, .camera_make = "Kelmo",
                                     .camera_model = "KZ"}),
            R"({"captured_offset_min":-90,"camera_make":"Kelmo","camera_model":"KZ"})");
  EXPECT_EQ(capture_facts_json(Facts{}), "{}");

  if (!have_tool("exiftool") || !have_tool("ffmpeg")) GTEST_SKIP() << "exiftool and ffmpeg are needed";
  // Draws a small one-colour picture and tags it only when tags are given, so a bare call leaves a
  // JPEG without the tags under test.
  auto jpeg = [&](const std::string& name, const std::string& tags) {
    const fs::path p = folder_path("A") / name;
    fs::create_directories(p.parent_path());
    EXPECT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i color=red:s=32x24 -frames:v 1 " +
                           shell_quote(p)).c_str()),
              0);
    if (!tags.empty()) {
      EXPECT_EQ(std::system(("exiftool -q -overwrite_original " + tags + " " + shell_quote(p)).c_str()), 0);
    }
  };
  struct Case {
    std::string name;
    std::string tags;
    std::optional<int64_t> stored_capture;  // already on the content
    int64_t capture_after;                   // -1: NULL
    std::string data_after;
  };
  // For full.jpg the local time 12:20:30 at +02:00 is 10:20:30 UTC, which is 1714558830000 ms, and
  // the offset is stored as 120 minutes. kept.jpg already has 42 and must keep it while still
  // gaining its camera model.
  const std::vector<Case> cases = {
      {"full.jpg", "'-DateTimeOriginal=2024:05:01 12:20:30' '-OffsetTimeOriginal=+02:00' '-Make=Kelmo' '-Model=KZ 1'",
       std::nullopt, 1'714'558'830'000, R"({"captured_offset_min":120,"camera_make":"Kelmo","camera_model":"KZ 1"})"},
      {"offset-only.jpg", "'-OffsetTimeOriginal=+02:00'", std::nullopt, -1, "<null>"},
      {"kept.jpg", "'-DateTimeOriginal=2024:05:01 12:20:30' '-Model=KZ 2'", 42, 42, R"({"camera_model":"KZ 2"})"},
      {"bare.jpg", "", std::nullopt, -1, "<null>"},
  };
  std::vector<int64_t> contents;
  for (const auto& c : cases) {
    const int64_t item = add_item({.name = c.name, .file_type = 1, .captured_at = c.stored_capture});
    // Written after the item is added, so the tagged picture is what lies at the item's path when
    // the backfill reads it.
    jpeg(c.name, c.tags);
    contents.push_back(content_of(item));
  }
  auto ctx_ = ctx();
  auto count = backfill_capture_facts(ctx_);
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 2);  // full and kept; the others only count as probed
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string id = std::to_string(contents[i]);
    // Contents without usable facts are marked too; otherwise they would be read again in every
    // cycle.
    EXPECT_EQ(scalar("SELECT probe_version FROM contents WHERE id = " + id), 1) << cases[i].name;
    EXPECT_EQ(scalar("SELECT COALESCE(captured_at_ms, -1) FROM contents WHERE id = " + id), cases[i].capture_after)
        << cases[i].name;
    EXPECT_EQ(text("SELECT data FROM contents WHERE id = " + id), cases[i].data_after) << cases[i].name;
  }
  auto again = backfill_capture_facts(ctx_);
  ASSERT_TRUE(again);
  // All four contents now stand at version 1, which is no longer below the threshold.
  EXPECT_EQ(*again, 0);
}

// Each backfill reads the file the one road to an item's file opens: an item's file (or its
// folder) swapped for a link to a file of the same name outside gives nothing of that file to the
// library, while an item beside it is filled in.
TEST_F(ContentBackfillTest, BackfillsReadTheOpenedFileNeverWhatItsPathLeadsTo) {
  if (!have_tool("exiftool") || !have_tool("ffmpeg")) GTEST_SKIP() << "exiftool and ffmpeg are needed";
  // Lies beside the library folders, so nothing in it belongs to an item. Each round puts a tagged
  // picture here under the item's own name, giving the link a real file to lead to.
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  // The other file: a tagged JPEG, whose hash, format and camera would all be taken.
  const fs::path tagged = dir_ / "tagged.jpg";
  ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i color=red:s=32x24 -frames:v 1 " +
                         shell_quote(tagged) + " && exiftool -q -overwrite_original '-Make=Secret' " + shell_quote(tagged))
                            .c_str()),
            0);
  const auto tagged_jpeg = [&](const fs::path& p) { fs::copy_file(tagged, p, fs::copy_options::overwrite_existing); };
  // Lets the three backfills share one loop: prepare restores the unfilled state, and filled reads
  // back the value that the backfill would write.
  struct Backfill {
    std::string name;
    std::function<std::expected<int64_t, std::string>(CycleContext&)> run;
    std::function<void(int64_t item)> prepare;            // takes away what the backfill fills in
    std::function<std::string(int64_t item)> filled;      // what it filled in
  };
  const auto content = [&](int64_t item) { return std::to_string(content_of(item)); };
  const Backfill backfills[] = {
      {"hashes", backfill_content_hashes,
       [&](int64_t item) { exec("UPDATE asset_resources SET content_id = NULL WHERE id = " + std::to_string(resource_of(item))); },
       [&](int64_t item) { return hash_of(item); }},
      {"formats", backfill_content_formats,
       [&](int64_t item) { exec("UPDATE contents SET mime_type = NULL, file_type = 7 WHERE id = " + content(item)); },
       [&](int64_t item) { return text("SELECT COALESCE(mime_type, 0) FROM contents WHERE id = " + content(item)); }},
      {"capture facts", backfill_capture_facts, [&](int64_t) {},
       [&](int64_t item) { return text("SELECT COALESCE(data, '') FROM contents WHERE id = " + content(item)); }},
  };
  // The first way replaces the last part of the path, the second a directory above it. Both leave
  // the item's path leading to the tagged picture, so a read that follows links would find it.
  const std::pair<std::string, std::function<void(const fs::path&)>> ways[] = {
      {"the file swapped for a link",
       [&](const fs::path& file) {
         fs::remove(file);
         fs::create_symlink(elsewhere / file.filename(), file);
       }},
      {"the folder swapped for a link",
       [&](const fs::path& file) {
         fs::rename(file.parent_path(), fs::path(file.parent_path()) += ".aside");
         fs::create_symlink(elsewhere, file.parent_path());
       }},
  };
  int round = 0;
  for (const auto& backfill : backfills) {
    for (const auto& [way, swap] : ways) {
      SCOPED_TRACE(backfill.name + ", " + way);
      const fs::path folder = folder_path("B");
      // The round before may have left a link in place of the folder. It is taken away and a real
      // directory made, so the item starts out with an ordinary path.
      if (fs::is_symlink(folder)) fs::remove(folder);
      fs::remove_all(folder);
      fs::remove_all(fs::path(folder) += ".aside");
      fs::create_directories(folder);
      // A new name for each round keeps its items and files apart from those of earlier rounds.
      const std::string name = "pic" + std::to_string(++round) + ".jpg";
      tagged_jpeg(elsewhere / name);
      const int64_t swapped = add_item({.name = name, .file_type = 1, .folder = "B", .create_file = false});
      // The item's own file holds plain words, so the tagged picture can only be reached through
      // the link.
      write_file(folder / name, "words, no picture");
      const int64_t beside = add_item({.name = name, .file_type = 1, .create_file = false});
      tagged_jpeg(folder_path("A") / name);
      backfill.prepare(swapped);
      backfill.prepare(beside);
      // Taken after prepare and before the swap. Both items were prepared alike, so this is also
      // the empty value of the item beside it.
      const std::string before = backfill.filled(swapped);
      swap(folder / name);
      auto ctx_ = ctx();
      auto done = backfill.run(ctx_);
      ASSERT_TRUE(done) << done.error();
      EXPECT_EQ(backfill.filled(swapped), before);
      // Guards against an empty success: the untouched item must be filled in, which shows that
      // the backfill ran and could read this very picture.
      EXPECT_NE(backfill.filled(beside), before);
    }
  }
}

// A backfill killed at any moment keeps the pages it committed and nothing of the page it was in.
TEST_F(ContentBackfillTest, AKilledHashBackfillKeepsWholePages) {
  // With pages of 500 the run commits 500, 500 and 200 items, which gives the kill several points
  // to land between.
  constexpr int kItems = 1200;
  // 64 KiB per file makes hashing take long enough to be interrupted, and the number appended to
  // each file gives every item a hash of its own.
  const std::string block(64 * 1024, 'k');
  for (int i = 0; i < kItems; ++i) {
    write_file(folder_path("A") / ("f" + std::to_string(i) + ".mp4"), block + std::to_string(i));
  }
  for (int i = 0; i < kItems; ++i) {
    const int64_t item = add_item({.name = "f" + std::to_string(i) + ".mp4", .create_file = false});
    exec("UPDATE asset_resources SET content_id = NULL WHERE id = " + std::to_string(resource_of(item)));
  }
  // Counts the primary resources that have a content, the column the backfill fills in, so it
  // serves as a progress meter from outside the child.
  const std::string linked =
      "SELECT COUNT(*) FROM asset_resources WHERE content_id IS NOT NULL AND id IN (SELECT master_resource_id FROM assets)";
  const int64_t before = scalar(linked);
  ASSERT_EQ(before, 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    test_hooks::reset_process_identity_and_clock();
    // The child opens the database anew, because a SQLite connection must not be used across a
    // fork. The runtime is its own as well, since threads of the parent do not exist in the child.
    auto db = setup_database(DatabaseSetup{dir_ / "data.db", dir_ / "installation.json", true,
                                           std::string(kFixtureDatabaseKey)});
    if (!db) ::_exit(3);
    app_support::Runtime runtime;
    MediaSyncDeps deps;
    MediaSyncState state;
    app_support::CancellationToken token;
    CycleContext c{deps, state, **db, runtime, token};
    // Leaving through _exit skips the test runner's teardown and exit handlers, which belong to
    // the parent. Code 3 means the database did not open, 4 that the backfill failed.
    auto done = backfill_content_hashes(c);
    ::_exit(done ? 0 : 4);
  }
  // Killed once the first page is in (or at the end, should it be quicker than us).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int status = 0;
  bool exited = false;
  while (std::chrono::steady_clock::now() < deadline) {
    // Reaps the child if it finished first, and the flag then prevents a signal to a process id
    // that is no longer ours.
    if (::waitpid(child, &status, WNOHANG) == child) {
      exited = true;
      break;
    }
    // The parent sees only committed rows, so 500 or more means that the first page is in and the
    // child may be anywhere in a later one.
    if (scalar(linked) >= 500) break;
    std::this_thread::yield();
  }
  if (!exited) {
    ::kill(child, SIGKILL);
    // Waits until the killed process is really gone, so no further commit can arrive between the
    // count below and the checks on it.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
  }
  const int64_t kept = scalar(linked);
  // Any other number would mean that a page was committed in part. Zero is refused too, which also
  // catches a child that ended before writing anything.
  EXPECT_TRUE(kept == 500 || kept == 1000 || kept == kItems) << kept;
  EXPECT_EQ(text("PRAGMA integrity_check"), "ok");
  // The next run completes the rest.
  auto ctx_ = ctx();
  auto rest = backfill_content_hashes(ctx_);
  ASSERT_TRUE(rest) << rest.error();
  // Items linked before the kill are not hashed again: with 500 kept, the second run has to report
  // 700.
  EXPECT_EQ(kept + *rest, kItems);
}

}  // namespace
}  // namespace kz::media_lib::test
