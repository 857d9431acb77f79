/*
 * Runs backup_media_to_folder against a database and real folders, then holds three results
 * against each other: the report, the files below the destination and the rows in locations. The
 * fixture's backup() drives the ordinary runs, while files_on_dest(), copies_on_dest() and
 * reasons() reduce an outcome to values that compare in one line. Faults enter through the hooks
 * of BackupContext, which change the source, damage the copy, line up two runs or cancel the token
 * at a known chunk. Two tests need more: one kills a forked child during its run, the other mounts
 * volumes in a private namespace, and both reopen the database there first.
 */
#include "media_lib/media/backup_service.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "app-support/event_bus.hpp"
#include "e2e-core/decrypt.hpp"
#include "e2e-core/encrypt.hpp"
#include "e2e-core/session.hpp"
#include "fs-support-testing/files.hpp"
#include "fs-support-testing/mount_namespace.hpp"
#include "fs-support-testing/recording_observer.hpp"
#include "fs-support/volume.hpp"
#include "media_lib/media/backup_destination.hpp"
#include "media_lib/media/backup_test_fixture.hpp"
#include "media_lib/media/destination_folder.hpp"

namespace kz::media_lib::test {
namespace {

namespace fs = std::filesystem;
namespace nst = fs_support::testing;
using fs_support::testing::read_file;

// Adds an empty destination folder beside the library that BackupFixture builds, and queries that
// look only at what reached that destination.
class BackupServiceTest : public BackupFixture {
 protected:
  void SetUp() override {
    // The base comes first because dest_ is built from its dir_.
    BackupFixture::SetUp();
    dest_ = dir_ / "Backup Disk";
    fs::create_directories(dest_);
  }

  // A refused backup is noted as a test failure and answered with an empty report, so the caller
  // runs on to its own checks instead of dereferencing an expected that holds an error.
  MediaBackupReport backup(const std::vector<int64_t>& ids, const BackupContext& context = {}) {
    auto r = backup_media_to_folder(*db_, ids, dest_, context);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : MediaBackupReport{};
  }
  // Expects one backup endpoint in the database, which holds while a test backs up to dest_ alone;
  // the test with mounted volumes looks its endpoints up by stable_key instead.
  int64_t endpoint() { return scalar("SELECT id FROM storage_endpoints WHERE provider = 'backup'"); }
  // Counts live rows only, so a location marked deleted does not pass for a copy.
  int64_t copies_on_dest() {
    return scalar("SELECT COUNT(*) FROM locations WHERE deleted_hlc IS NULL AND endpoint_id = " +
                  std::to_string(endpoint()));
  }
  // Every file below the destination, relative, sorted.
  std::set<std::string> files_on_dest() {
    // Hidden temporaries are listed too, so an empty set proves that a failed copy left no file of
    // any name. Directories are passed over: an empty one left behind would not show.
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dest_)) {
      if (e.is_regular_file()) out.insert(e.path().lexically_relative(dest_).string());
    }
    return out;
  }
  // Joins the notes in report order as "id:name:reason;", so one comparison covers count, order
  // and text. A note without a name shows as two colons in a row, as in "7::reason;".
  static std::string reasons(const std::vector<MediaBackupNote>& notes) {
    std::string out;
    for (const auto& n : notes) out += std::to_string(n.media_id) + ":" + n.name + ":" + n.reason + ";";
    return out;
  }

  fs::path dest_;
};

// The clip is three full buffers and 17 bytes, so its copy needs a short last chunk; a loop that
// handled only whole buffers would change both its size and its hash.
TEST_F(BackupServiceTest, CopiesAreReadableNamedVerifiedAndRecorded) {
  auto bus = app_support::make_bus_state();
  // Subscribed before the run, so that the first event, posted ahead of any copy, is received as
  // well.
  auto events = app_support::subscribe(*bus);
  const int64_t photo = add_file_item("IMG_1.jpg", "photo bytes");
  const int64_t clip = add_file_item("clip.mp4", std::string(3 * kBackupBufferBytes + 17, 'c'));
  BackupContext ctx;
  ctx.bus = bus.get();
  const auto report = backup({photo, clip}, ctx);

  EXPECT_EQ(report.endpoint_label, "Backup Disk");
  ASSERT_EQ(report.copied.size(), 2u) << reasons(report.failures);
  EXPECT_EQ(report.copied[0].name, "IMG_1.jpg");
  EXPECT_EQ(report.copied[0].byte_size, 11);
  EXPECT_EQ(report.copied[1].byte_size, static_cast<int64_t>(3 * kBackupBufferBytes + 17));
  EXPECT_EQ(files_on_dest(), (std::set<std::string>{"IMG_1.jpg", "clip.mp4"}));
  EXPECT_EQ(read_file(dest_ / "IMG_1.jpg"), "photo bytes");
  EXPECT_EQ(fs_support::sha256_file(dest_ / "clip.mp4"), fs_support::sha256_file(file_of(clip)));

  // Recorded as managed copies of the same resources, verified by this installation.
  const std::string ep = std::to_string(endpoint());
  // The inner SELECT sorts by id before group_concat joins the rows, which makes the text follow
  // the order in which the copies were recorded.
  EXPECT_EQ(text("SELECT group_concat(blob_key || '=' || storage_kind || '=' || resource_id, ',') FROM (SELECT * "
                 "FROM locations WHERE endpoint_id = " + ep + " ORDER BY id)"),
            "IMG_1.jpg=managed=" + master_of(photo) + ",clip.mp4=managed=" + master_of(clip));
  // SQLite's json_extract gives a JSON true as the integer 1, hence the comparison with 1.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM location_observations o JOIN locations l ON l.id = o.location_id WHERE "
                   "l.endpoint_id = " + ep + " AND json_extract(o.data, '$.verified_hash_ok') = 1"),
            2);

  // Progress: before each item and once at the end, each with the copies made so far.
  std::vector<std::string> seen;
  // The backup has returned by now, so its events are already waiting and the loop can end at the
  // first empty receive.
  for (auto e = events.try_recv(); e.value; e = events.try_recv()) {
    if (auto* p = std::get_if<app_support::WebviewEvent::BackupProgressChanged>(&e.value->value)) {
      seen.push_back(p->payload.kind + " " + std::to_string(p->payload.done) + "/" + std::to_string(p->payload.total) +
                     " copied " + std::to_string(p->payload.recorded));
    }
  }
  // Two items give three events: done runs from 0 to 2, and the closing event is the one that
  // reports 2/2.
  EXPECT_EQ(seen, (std::vector<std::string>{"backup 0/2 copied 0", "backup 1/2 copied 1", "backup 2/2 copied 2"}));

  // Compared as text, not as parsed JSON, so the order of the keys is fixed along with their names
  // and values.
  EXPECT_EQ(media_backup_report_json(report).dump(),
            R"({"endpointLabel":"Backup Disk","copied":[{"mediaId":)" + std::to_string(photo) +
                R"(,"name":"IMG_1.jpg","byteSize":11},{"mediaId":)" + std::to_string(clip) +
                R"(,"name":"clip.mp4","byteSize":)" + std::to_string(3 * kBackupBufferBytes + 17) +
                R"(}],"skipped":[],"failures":[]})");
}

// The blocks share one destination and one database, so the later counts build on the earlier
// runs.
TEST_F(BackupServiceTest, EdgeCasesOfTheList) {
  // Empty list: the endpoint is registered, one progress event, nothing else.
  {
    auto bus = app_support::make_bus_state();
    auto events = app_support::subscribe(*bus);
    BackupContext ctx;
    ctx.bus = bus.get();
    const auto r = backup({}, ctx);
    EXPECT_TRUE(r.copied.empty() && r.skipped.empty() && r.failures.empty());
    EXPECT_GT(endpoint(), 0);
    int n = 0;
    for (auto e = events.try_recv(); e.value; e = events.try_recv()) {
      auto* p = std::get_if<app_support::WebviewEvent::BackupProgressChanged>(&e.value->value);
      ASSERT_TRUE(p);
      EXPECT_EQ(p->payload.done, 0u);
      EXPECT_EQ(p->payload.total, 0u);
      ++n;
    }
    EXPECT_EQ(n, 1);
  }
  // An item whose resources are all gone, an unknown id, a missing file.
  const int64_t gone = add_file_item("gone.jpg", "gone");
  // Only the resources are marked deleted and the asset row stays, yet the report treats the item
  // like an id that never existed: no name, and the same reason.
  exec("UPDATE asset_resources SET deleted_hlc = 'x' WHERE asset_id = " + std::to_string(gone));
  const int64_t missing = add_file_item("missing.jpg", "missing");
  // The file goes but its rows stay, so the item still has a name to report and fails with a
  // different reason from the two before it.
  fs::remove(file_of(missing));
  const auto r = backup({gone, 424242, missing});
  EXPECT_EQ(reasons(r.failures), std::to_string(gone) + "::This item is no longer in the library.;424242::This item is "
                                     "no longer in the library.;" + std::to_string(missing) +
                                     ":missing.jpg:The file backing this item is missing.;");

  // Twice in one list, then a second run: skipped, nothing copied again.
  const int64_t twice = add_file_item("twice.jpg", "twice");
  // The second mention of the id is met after the first was recorded in the same run, so it is
  // skipped just as it is in a later run.
  const auto first = backup({twice, twice});
  ASSERT_EQ(first.copied.size(), 1u);
  EXPECT_EQ(reasons(first.skipped), std::to_string(twice) + ":twice.jpg:Already on this device.;");
  const auto second = backup({twice});
  EXPECT_TRUE(second.copied.empty());
  EXPECT_EQ(reasons(second.skipped), std::to_string(twice) + ":twice.jpg:Already on this device.;");
  // The failed items above left no record, so the single copy of twice.jpg is the whole count
  // after three runs with items.
  EXPECT_EQ(copies_on_dest(), 1);
}

// A readable name is never taken from a file already there. With IMG_1.jpg present, the first item
// becomes "IMG_1 (2).jpg" and the second, finding that taken too, "IMG_1 (3).jpg"; the number goes
// before the extension, or at the end when there is none.
TEST_F(BackupServiceTest, TakenNamesGetTheNextNumberAndUnusableNamesAnOpaqueOne) {
  fs_support::testing::write_plain_file(dest_ / "IMG_1.jpg", "someone else's file");
  fs_support::testing::write_plain_file(dest_ / "README", "another");
  const int64_t a = add_file_item("IMG_1.jpg", "first");
  // The other folder lets two items share one file name in the library, while both land side by
  // side in the destination.
  const int64_t b = add_file_item("IMG_1.jpg", "second", {.folder = "B"});
  const int64_t c = add_file_item("README", "no extension");
  // A colon cannot stand in a file name on Windows, and CON is a reserved device name there even
  // with an extension, so both get an opaque name although Linux would accept them.
  const int64_t colon = add_file_item("a:b.jpg", "colon");
  const int64_t device = add_file_item("CON.jpg", "device");
  const int64_t bare = add_file_item("a:b", "bare");
  const int64_t sealed = add_file_item("movie.kze", "ciphertext", {.vault = true});
  // 'abc' is not the SHA-256 of the file's bytes, and the copy still succeeds: the read-back is
  // not held against this column, whose value is carried over to the new row as it stands.
  exec("UPDATE locations SET storage_kind = 'vault', crypto_scheme = 'kzib-v1', ciphertext_hash = 'abc' WHERE id = " +
       std::to_string(location_of(sealed)));

  const auto r = backup({a, b, c, colon, device, bare, sealed});
  ASSERT_EQ(r.copied.size(), 7u) << reasons(r.failures);
  EXPECT_EQ(read_file(dest_ / "IMG_1 (2).jpg"), "first");
  EXPECT_EQ(read_file(dest_ / "IMG_1 (3).jpg"), "second");
  EXPECT_EQ(read_file(dest_ / "README (2)"), "no extension");
  EXPECT_EQ(read_file(dest_ / "IMG_1.jpg"), "someone else's file");

  auto key_of = [&](int64_t item) {
    return text("SELECT blob_key FROM locations WHERE endpoint_id = " + std::to_string(endpoint()) +
                " AND resource_id = " + master_of(item));
  };
  // Each tuple holds the item, the extension its opaque name must keep and its bytes. "a:b" has no
  // extension, so its copy gets "bin".
  for (auto [item, ext, bytes] : {std::tuple{colon, "jpg", "colon"}, std::tuple{device, "jpg", "device"},
                                  std::tuple{bare, "bin", "bare"}, std::tuple{sealed, "kze", "ciphertext"}}) {
    const std::string key = key_of(item);
    const std::string uuid = text("SELECT uuid FROM locations WHERE endpoint_id = " + std::to_string(endpoint()) +
                                  " AND resource_id = " + master_of(item));
    // The opaque key spreads files over two levels of folders taken from the location's own uuid:
    // one that starts with 3fa8 is stored as 3f/a8/3fa8….jpg.
    EXPECT_EQ(key, uuid.substr(0, 2) + "/" + uuid.substr(2, 2) + "/" + uuid + "." + ext) << item;
    EXPECT_EQ(read_file(dest_ / key), bytes) << key;
  }
  EXPECT_EQ(text("SELECT storage_kind || '|' || crypto_scheme || '|' || ciphertext_hash FROM locations WHERE "
                 "endpoint_id = " + std::to_string(endpoint()) + " AND resource_id = " + master_of(sealed)),
            "vault|kzib-v1|abc");
}

// Uses genuine ciphertext, so the final decryption shows that the copy is usable by itself and not
// merely equal to its source by hash.
TEST_F(BackupServiceTest, ARealVaultFileIsBackedUpOpaqueAndStillDecrypts) {
  e2e_core::SessionStore sessions;
  std::vector<uint8_t> raw(32, 0x24);
  auto session = sessions.open_session("vault-b", 1, 3600, e2e_core::SecretBytes(std::span<const uint8_t>(raw)));
  ASSERT_TRUE(session);
  const fs::path plain = dir_ / "holiday.mov";
  fs_support::testing::write_plain_file(plain, std::string(300'000, 'h') + "the end");
  const fs::path sealed = folder_path("A") / "holiday.mov.kze";
  auto enc = e2e_core::encrypt_file(session->vault_id, session->vault_key.span(),
                                    {session->id, plain.string(), sealed.string(), std::nullopt, std::nullopt});
  ASSERT_TRUE(enc) << enc.error();
  // The encrypted file is already in its folder, so the fixture must add only the rows and not
  // create a file of its own.
  const int64_t item = add_item({.name = "holiday.mov.kze", .vault = true, .create_file = false});
  // Turns the plain row into what a sealed file has: vault storage, its scheme, and the hash and
  // size of the ciphertext, not of holiday.mov.
  exec("UPDATE locations SET storage_kind = 'vault', crypto_scheme = 'kzib-v1', crypto_location = 'in_place', "
       "ciphertext_hash = '" + fs_support::sha256_file(sealed).value() + "', byte_size = " +
       std::to_string(fs::file_size(sealed)) + " WHERE id = " + std::to_string(location_of(item)));

  const auto r = backup({item});
  ASSERT_EQ(r.copied.size(), 1u) << reasons(r.failures);
  const std::string key = text("SELECT blob_key FROM locations WHERE endpoint_id = " + std::to_string(endpoint()));
  EXPECT_TRUE(key.ends_with(".kze")) << key;
  // Two slashes are the two folder levels of an opaque key; a readable name would have none and
  // would give away what the vault file is called.
  EXPECT_EQ(std::count(key.begin(), key.end(), '/'), 2) << key;
  EXPECT_EQ(text("SELECT storage_kind || '|' || crypto_scheme FROM locations WHERE endpoint_id = " +
                 std::to_string(endpoint())),
            "vault|kzib-v1");
  const fs::path out = dir_ / "decrypted.mov";
  // Reads from the destination, not from the library, with the vault id and key of the session
  // that encrypted the file.
  auto dec = e2e_core::decrypt_file(session->vault_id, session->vault_key.span(),
                                    {session->id, (dest_ / key).string(), out.string()});
  ASSERT_TRUE(dec) << dec.error();
  EXPECT_EQ(read_file(out), read_file(plain));
}

// The source grows by ten bytes after the first of its two chunks. Whatever the copy then holds
// cannot be vouched for as the file that was asked for, so it is removed and reported as not
// identical.
TEST_F(BackupServiceTest, ASourceChangedDuringItsCopyIsNotRecorded) {
  const int64_t item = add_file_item("growing.mov", std::string(2 * kBackupBufferBytes, 'g'));
  BackupContext ctx;
  bool appended = false;
  ctx.hooks.after_chunk = [&](const fs::path& source, uint64_t) {
    // The hook runs after every chunk; without this flag the file would grow again each time.
    if (appended) return;
    appended = true;
    // The stream is a temporary, closed at the end of the statement, and the join waits for that,
    // so the bytes are in the file before the copy goes on.
    std::thread writer([&] { std::ofstream(source, std::ios::binary | std::ios::app) << "more bytes"; });
    writer.join();
  };
  const auto r = backup({item}, ctx);
  EXPECT_TRUE(appended);
  EXPECT_EQ(reasons(r.failures),
            std::to_string(item) + ":growing.mov:" + std::string(backup_reason::kNotIdentical) + ";");
  EXPECT_TRUE(files_on_dest().empty());
  EXPECT_EQ(copies_on_dest(), 0);
}

// A backup stopped (the process ends) within a large copy, or between items, leaves within one
// chunk: the copy and the items not reached are said as stopped, and nothing is left or recorded.
TEST_F(BackupServiceTest, AStoppedBackupLeavesWithinOneChunk) {
  const int64_t large = add_file_item("large.mov", std::string(8 * kBackupBufferBytes, 'l'));
  const int64_t next = add_file_item("next.jpg", "next bytes");
  struct Case {
    const char* name;
    uint64_t stop_after;  // bytes copied when the stop comes
  };
  // The second case cancels when all 8 chunks are written: even a complete copy must be dropped if
  // the stop comes before it is recorded. The first case records nothing either, so the second
  // starts from the same state.
  for (const Case c : {Case{"within the copy", kBackupBufferBytes}, Case{"after the copy's last chunk", 8 * kBackupBufferBytes}}) {
    SCOPED_TRACE(c.name);
    BackupContext ctx;
    int chunks = 0;
    // Captures ctx by reference, so the token cancelled here is the one the running backup was
    // given.
    ctx.hooks.after_chunk = [&](const fs::path&, uint64_t copied) {
      ++chunks;
      if (copied >= c.stop_after) ctx.stop.cancel();
    };
    const auto r = backup({large, next}, ctx);
    // One chunk in the first case and eight in the second; a higher count would mean that copying
    // went on after the stop.
    EXPECT_EQ(chunks, static_cast<int>(c.stop_after / kBackupBufferBytes));
    const std::string stopped(backup_reason::kStopped);
    EXPECT_EQ(reasons(r.failures), std::to_string(large) + ":large.mov:" + stopped + ";" + std::to_string(next) +
                                       ":next.jpg:" + stopped + ";");
    EXPECT_TRUE(r.copied.empty());
    EXPECT_TRUE(files_on_dest().empty());
    EXPECT_EQ(copies_on_dest(), 0);
  }
}

TEST_F(BackupServiceTest, ACopyThatReadsBackDifferentIsRemoved) {
  const int64_t item = add_file_item("photo.jpg", "original bytes");
  BackupContext ctx;
  ctx.hooks.before_read_back = [](const fs::path& copy) {
    // Opening for both reading and writing keeps the contents; output alone would truncate the
    // file. Replacing the byte at offset 3 gives "oriXinal bytes", of unchanged length, so only
    // comparing contents can notice it.
    std::fstream f(copy, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(3);
    f.put('X');  // a bit flipped on the device
  };
  const auto r = backup({item}, ctx);
  EXPECT_EQ(reasons(r.failures), std::to_string(item) + ":photo.jpg:" + std::string(backup_reason::kNotIdentical) + ";");
  EXPECT_TRUE(files_on_dest().empty());
  EXPECT_EQ(copies_on_dest(), 0);

  // Without the fault the same item goes through.
  EXPECT_EQ(backup({item}).copied.size(), 1u);
}

// Both runs find the item not yet backed up and copy it in full, so the clash shows only when they
// come to record it. The loser must remove its own file and report a skip, not a failure.
TEST_F(BackupServiceTest, TwoBackupsOfOneItemAtOnceRecordOneCopy) {
  const int64_t item = add_file_item("shared.jpg", std::string(kBackupBufferBytes + 5, 's'));
  // Registered beforehand, so the two threads meet over the copy and not over creating the
  // endpoint.
  ASSERT_TRUE(ensure_backup_endpoint(*db_, dest_));
  std::atomic<int> arrived{0};
  BackupContext ctx;
  // Both runs copy at the same time: each waits for the other after its first chunk.
  ctx.hooks.after_chunk = [&](const fs::path&, uint64_t copied) {
    // The file has two chunks, one full and one of 5 bytes. Only the first, where copied equals
    // the buffer size, waits; the second passes straight through.
    if (copied > kBackupBufferBytes) return;
    arrived.fetch_add(1);
    // The limit keeps a run that never reaches its first chunk from hanging the other for good.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (arrived.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  };
  MediaBackupReport one, two;
  std::thread t1([&] { one = backup({item}, ctx); });
  std::thread t2([&] { two = backup({item}, ctx); });
  t1.join();
  t2.join();
  EXPECT_EQ(one.copied.size() + two.copied.size(), 1u);
  // Either thread may win, so the two lists are joined: exactly one of them holds the note.
  EXPECT_EQ(reasons(one.skipped) + reasons(two.skipped), std::to_string(item) + ":shared.jpg:Already on this device.;");
  EXPECT_EQ(copies_on_dest(), 1);
  // The recorded copy is the only file left, whichever run won the name.
  EXPECT_EQ(files_on_dest(), (std::set<std::string>{text("SELECT blob_key FROM locations WHERE endpoint_id = " +
                                                         std::to_string(endpoint()))}));
}

// A backup killed at any moment leaves complete copies under readable names, hidden
// temporaries at most, and no record of a file that is not there.
TEST_F(BackupServiceTest, AKillAtAnyMomentLeavesOnlyHiddenTemporariesBehind) {
  std::vector<int64_t> items;
  std::map<std::string, std::string> hash_of_name;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "file" + std::to_string(i) + ".bin";
    // Each file has its own fill byte and length, so a hash identifies its source. The first is
    // exactly one buffer long; the others need a second, short chunk.
    items.push_back(add_file_item(name, std::string(kBackupBufferBytes + 1000 * i, static_cast<char>('a' + i))));
    hash_of_name[name] = fs_support::sha256_file(file_of(items.back())).value();
  }
  std::random_device rd;
  // The first steps of a run (the temporary file made, then written) and moments at random.
  for (int round = 0; round < 6; ++round) {
    // Rounds 0 to 2 die at steps 1, 2 and 3, the rest somewhere from 1 to 30. The step is put in
    // the trace so that a random failure can be repeated.
    const int kill_at = round < 3 ? 1 + round : 1 + static_cast<int>(rd() % 30);
    SCOPED_TRACE("killed at step " + std::to_string(kill_at));
    // Counts file operations and copied chunks; dies at the chosen one.
    class KillAt : public fs_support::WriteObserver {
     public:
      explicit KillAt(int n) : left_(n) {}
      void observe(const fs_support::WriteEvent&) override { tick(); }
      void tick() {
        // SIGKILL cannot be caught, so no destructor or cleanup code runs and the folder stays as
        // it was at that step.
        if (--left_ == 0) ::kill(::getpid(), SIGKILL);
      }

     private:
      std::atomic<int> left_;
    } killer(kill_at);
    // The backup runs in a child so that the kill spares the test process, which then inspects
    // what is left on disk.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Moved to the heap and never freed, so the inherited database is not destroyed here. A fork
      // copies only the calling thread, and shutting down a pool whose threads do not exist could
      // hang.
      new std::shared_ptr<Database>(std::move(db_));  // the parent's pool threads are not here
      test_hooks::reset_process_identity_and_clock();
      auto db = setup_database(
          DatabaseSetup{dir_ / "data.db", dir_ / "installation.json", true, std::string(kFixtureDatabaseKey)});
      // Leaves through _exit, because returning would carry the child on into the parent's
      // remaining tests. Code 3 fails the check of the status below.
      if (!db) ::_exit(3);
      fs_support::testing::ScopedObserver scoped(killer);
      BackupContext ctx;
      ctx.hooks.after_chunk = [&](const fs::path&, uint64_t) { killer.tick(); };
      (void)backup_media_to_folder(**db, items, dest_, ctx);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A run with fewer steps than kill_at is never killed and ends with 0, which counts as a valid
    // round.
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;

    for (const auto& e : fs::recursive_directory_iterator(dest_)) {
      if (!e.is_regular_file()) continue;
      const std::string name = e.path().filename().string();
      if (is_backup_temporary_name(name)) continue;
      // A copy named before a kill that kept it from being recorded is whole; the next run
      // names its own copy " (2)".
      const auto hash = fs_support::sha256_file(e.path());
      ASSERT_TRUE(hash) << name;
      bool whole = false;
      // The first five characters, such as "file0", match both "file0.bin" and a numbered "file0
      // (2).bin", so a copy must carry the contents of the very file it is named after.
      for (const auto& [source, h] : hash_of_name) whole = whole || (h == *hash && name.starts_with(source.substr(0, 5)));
      EXPECT_TRUE(whole) << name;
    }
    // A kill can come before the endpoint is registered. COALESCE then gives 0, and the round ends
    // here, as there can be no records to check.
    const auto ep = scalar("SELECT COALESCE((SELECT id FROM storage_endpoints WHERE provider = 'backup'), 0)");
    if (ep == 0) continue;
    auto keys = text("SELECT COALESCE(group_concat(blob_key, '|'), '') FROM locations WHERE endpoint_id = " +
                     std::to_string(ep));
    std::stringstream ss(keys);
    for (std::string key; std::getline(ss, key, '|');) {
      if (!key.empty()) {
        // Holds in one direction only: a record needs its file, while a whole file without a
        // record is allowed, since a copy gets its name before it is recorded.
        EXPECT_TRUE(fs::exists(dest_ / key)) << key;
      }
    }
    // The next backup into the folder finishes the job and takes what the killed one left.
    const auto again = backup(items);
    EXPECT_TRUE(again.failures.empty()) << reasons(again.failures);
    for (const std::string& name : files_on_dest()) EXPECT_FALSE(is_backup_temporary_name(fs::path(name).filename().string())) << name;
    EXPECT_EQ(copies_on_dest(), static_cast<int64_t>(items.size()));
  }
}

TEST_F(BackupServiceTest, ToARemovableVolumeAndToAReadOnlyOne) {
  const int64_t item = add_file_item("photo.jpg", "to the stick");
  const fs::path media = dir_ / "media";
  // The mount points must exist before a tmpfs can be mounted on them.
  fs::create_directories(media / "Stick");
  fs::create_directories(media / "Locked");
  fs::create_directories(dir_ / "home");
  const int rc = nst::run_in_mount_namespace([&]() -> int {
    new std::shared_ptr<Database>(std::move(db_));
    test_hooks::reset_process_identity_and_clock();
    auto db = setup_database(
        DatabaseSetup{dir_ / "data.db", dir_ / "installation.json", true, std::string(kFixtureDatabaseKey)});
    if (!db) return 3;
    // The checks below go through the fixture's db_, which was moved away above, so it has to
    // point to the newly opened database.
    db_ = *db;
    // Makes the test's media folder the place where volumes are looked for, so the mounts below it
    // count as removable ones.
    fs_support::set_volume_roots({{media.string()}, (dir_ / "gvfs").string(), (dir_ / "home").string()});
    if (!nst::mount_tmpfs("kz-stick", (media / "Stick").c_str())) return 4;
    if (!nst::mount_tmpfs("kz-locked", (media / "Locked").c_str(), true)) return 5;
    // Created after mounting, since the mount hides whatever the directory held before.
    fs::create_directories(media / "Stick/Backups");

    auto to_stick = backup_media_to_folder(*db_, std::vector<int64_t>{item}, media / "Stick/Backups");
    EXPECT_TRUE(to_stick);
    if (to_stick) {
      // On a volume, the label is that of the volume and not of the chosen folder, and the key
      // starts at the volume's root: "Backups/photo.jpg", where a backup to a plain folder records
      // just "photo.jpg".
      EXPECT_EQ(to_stick->endpoint_label, "Stick");
      EXPECT_EQ(to_stick->copied.size(), 1u);
    }
    EXPECT_EQ(read_file(media / "Stick/Backups/photo.jpg"), "to the stick");
    EXPECT_EQ(text("SELECT l.blob_key || '|' || e.kind FROM locations l JOIN storage_endpoints e ON e.id = "
                   "l.endpoint_id WHERE e.stable_key = 'dev:kz-stick'"),
              "Backups/photo.jpg|removable");

    // Nothing can be written on a read-only volume: the folder is refused before its volume is
    // registered, with the sentence and code of a read-only volume.
    auto locked = backup_media_to_folder(*db_, std::vector<int64_t>{item}, media / "Locked");
    EXPECT_FALSE(locked);
    if (!locked) {
      const auto answer = copy_command_error_to_api(locked.error());
      EXPECT_EQ(answer.code, app_file::ErrorCode::ReadOnlyFilesystem);
      EXPECT_EQ(answer.message, "The backup destination is on a read-only volume.");
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM storage_endpoints WHERE stable_key = 'dev:kz-locked'"), 0);
    // Turns failed expectations into the return value, so that the check of rc sees them; 3, 4 and
    // 5 stand for a setup step that failed.
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  if (rc == nst::kNoMountNamespace) GTEST_SKIP() << "needs root and a private mount namespace";
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace kz::media_lib::test
