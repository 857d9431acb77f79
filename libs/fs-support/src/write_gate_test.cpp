/*
 * Runs the gated file operations on a real temporary folder and compares what they return, what
 * they leave on disk and what they report to the observer. In most tests the fixture's recorder
 * collects the events, a `__LINE__` taken beside the call gives the expected position, and take()
 * drains the recorder so that expect_events can compare one group of calls at a time. Events pile
 * up until they are drained, so a gated call added between two take() calls needs its own entry in
 * the next expected list. The tests with workers, a held folder or a FAT volume lean more on the
 * disk state, because event order or the number of steps is not fixed there.
 */
#include "fs-support/write_gate.hpp"

#include "fs-support/deferred_flush.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <thread>
#include <vector>

#include "fs-support-testing/recording_observer.hpp"
#include "fs-support-testing/files.hpp"
#include "fs-support-testing/mount_namespace.hpp"
#include "test-support/env.hpp"

namespace kz::fs_support {
namespace {

using testing::RecordedEvent;
using testing::RecordingObserver;
using testing::ScopedObserver;
using kz::testing::TempDir;
using testing::read_file;
using testing::write_plain_file;

// One event a test expects, filled by position. An empty `to` or `bytes` is itself a demand: the
// event must carry none. `error` is looked at only for Failed events, so Done and Noop entries
// leave it out.
struct Expect {
  WriteOp op;
  WriteOutcome outcome;
  fs::path path;
  std::optional<fs::path> to;
  std::optional<uint64_t> bytes;
  uint32_t line;
  std::error_code error = {};
};

// Compares in order and in full, so a missing, extra or swapped event fails. The file is compared
// with this file's own name, so it suits only calls written here.
void expect_events(const std::vector<RecordedEvent>& got, const std::vector<Expect>& want, const char* what) {
  // Stops before the loop can index past the end of `got`. It leaves only this helper; the calling
  // test goes on.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(std::string(what) + " event " + std::to_string(i));
    EXPECT_EQ(got[i].op, want[i].op) << to_string(got[i].op);
    EXPECT_EQ(got[i].outcome, want[i].outcome) << to_string(got[i].outcome);
    EXPECT_EQ(got[i].path, want[i].path);
    EXPECT_EQ(got[i].to, want[i].to);
    EXPECT_EQ(got[i].bytes, want[i].bytes);
    EXPECT_EQ(got[i].file, __FILE__);
    EXPECT_EQ(got[i].line, want[i].line);
    // Compares the bare number, not the category: a generic error and a system error with the same
    // errno are unequal as error_code objects, though they mean the same failure here.
    if (want[i].outcome == WriteOutcome::Failed) {
      EXPECT_EQ(got[i].error.value(), want[i].error.value()) << got[i].error.message();
    }
  }
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Drops the file type bits, so a regular file with mode 0640 gives 0640 and not 0100640.
  return st.st_mode & 07777;
}

// Belongs to the generic category, which is why expect_events compares error values only.
const std::error_code kNotFound = std::make_error_code(std::errc::no_such_file_or_directory);

class WriteGateTest : public ::testing::Test {
 protected:
  TempDir dir_;
  RecordingObserver rec_;
  // Declared after rec_, so it is built later and destroyed first; the recorder outlives the scope
  // that was given it.
  ScopedObserver scope_{rec_};

  // The events since the last call.
  std::vector<RecordedEvent> take() {
    // `auto` makes a copy, so the clear that follows cannot empty what is returned.
    auto e = rec_.events();
    rec_.clear();
    return e;
  }
};

TEST_F(WriteGateTest, NamesOfOpsAndOutcomes) {
  const std::pair<WriteOp, const char*> ops[] = {
      {WriteOp::CreateDir, "create_dir"},   {WriteOp::RemoveDir, "remove_dir"},
      {WriteOp::RemoveDirAll, "remove_dir_all"}, {WriteOp::Write, "write"},
      {WriteOp::Truncate, "truncate"},      {WriteOp::RemoveFile, "remove_file"},
      {WriteOp::Rename, "rename"},          {WriteOp::Copy, "copy"},
      {WriteOp::SetPermissions, "set_permissions"}, {WriteOp::CreateFile, "create_file"},
      {WriteOp::AppendFile, "append_file"}};
  for (const auto& [op, name] : ops) EXPECT_EQ(to_string(op), name);
  // The table above is in the order of the numeric codes, so its index must equal the enum value.
  // Reordering the enum or putting an operation in the middle fails here, for example if Write
  // stopped being 3.
  for (uint8_t code = 0; code <= 10; ++code) EXPECT_EQ(static_cast<uint8_t>(ops[code].first), code);
  EXPECT_EQ(to_string(WriteOutcome::Done), "done");
  EXPECT_EQ(to_string(WriteOutcome::Noop), "noop");
}

TEST_F(WriteGateTest, FoldersAndWritesReportOpOutcomeBytesAndCaller) {
  const fs::path nested = dir_.path() / "a/b";
  // `__LINE__` must stay on the same source line as the call, since the event carries the caller's
  // line; breaking the line in two would make the comparison fail.
  ASSERT_TRUE(gate_create_dir_all(nested)); const uint32_t l1 = __LINE__;
  EXPECT_TRUE(fs::is_directory(nested));
  // The repeated call reports Done and not Noop, so the outcome alone does not tell whether a
  // folder was made.
  ASSERT_TRUE(gate_create_dir_all(nested)); const uint32_t l2 = __LINE__;  // existing is success
  expect_events(take(), {{WriteOp::CreateDir, WriteOutcome::Done, nested, {}, {}, l1},
                         {WriteOp::CreateDir, WriteOutcome::Done, nested, {}, {}, l2}},
                "create_dir_all");

  const fs::path f = dir_.path() / "a/f.txt";
  ASSERT_TRUE(gate_write(f, "hello")); const uint32_t l3 = __LINE__;
  EXPECT_EQ(read_file(f), "hello");
  // A failed write still reports the size it was asked to write: 3 for "abc", although nothing
  // reached the disk.
  const auto missing = gate_write(dir_.path() / "none/x", "abc"); const uint32_t l4 = __LINE__;
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  expect_events(take(), {{WriteOp::Write, WriteOutcome::Done, f, {}, 5, l3},
                         {WriteOp::Write, WriteOutcome::Failed, dir_.path() / "none/x", {}, 3, l4, kNotFound}},
                "write");

  const fs::path deep = dir_.path() / "c/d/e.txt";
  // One call gives two events with the same line. Both c and d are missing, yet only the innermost
  // folder, c/d, is reported, and once.
  ASSERT_TRUE(gate_write_creating_parent(deep, "hi")); const uint32_t l5 = __LINE__;
  EXPECT_EQ(read_file(deep), "hi");
  expect_events(take(), {{WriteOp::CreateDir, WriteOutcome::Done, dir_.path() / "c/d", {}, {}, l5},
                         {WriteOp::Write, WriteOutcome::Done, deep, {}, 2, l5}},
                "write_creating_parent");

  // For a truncation `bytes` is the requested length, not the amount cut off: "hello" cut to 2
  // leaves "he" and reports 2, and the failed call below reports its 7.
  ASSERT_TRUE(gate_truncate(f, 2)); const uint32_t l6 = __LINE__;
  EXPECT_EQ(read_file(f), "he");
  EXPECT_FALSE(gate_truncate(dir_.path() / "nope", 7)); const uint32_t l7 = __LINE__;
  EXPECT_FALSE(fs::exists(dir_.path() / "nope"));  // never created
  expect_events(take(), {{WriteOp::Truncate, WriteOutcome::Done, f, {}, 2, l6},
                         {WriteOp::Truncate, WriteOutcome::Failed, dir_.path() / "nope", {}, 7, l7, kNotFound}},
                "truncate");

  // A write that fails on a file gives the gate's error, which is the plain one.
  const auto onto_dir = gate_write(nested, "x"); const uint32_t l8 = __LINE__;
  ASSERT_FALSE(onto_dir);
  EXPECT_EQ(onto_dir.error(), std::errc::is_a_directory);
  // The expected error is taken from the result, so this also proves that the caller and the
  // observer are given the same one.
  expect_events(take(), {{WriteOp::Write, WriteOutcome::Failed, nested, {}, 1, l8, onto_dir.error()}}, "write dir");

  // A bare name has an empty parent path, which is taken as ".". That folder exists already, so
  // this succeeds like the repeated creation above.
  ASSERT_TRUE(create_parent_dir("bare-name")); const uint32_t l9 = __LINE__;
  expect_events(take(), {{WriteOp::CreateDir, WriteOutcome::Done, ".", {}, {}, l9}}, "bare parent");
}

TEST_F(WriteGateTest, RenameCopyAndRemovalsReport) {
  const fs::path f = dir_.path() / "f", g = dir_.path() / "g", h = dir_.path() / "h";
  // Setup writes past the gate, so it adds nothing to the exact event lists below.
  write_plain_file(f, "data!");
  ::chmod(f.c_str(), 0640);

  ASSERT_TRUE(gate_rename(f, g)); const uint32_t l1 = __LINE__;
  // The result is the number of bytes copied, 5 for "data!", and the event carries the same
  // number. The failed copy below reports no number at all, unlike a failed write.
  const auto copied = gate_copy(g, h); const uint32_t l2 = __LINE__;
  ASSERT_TRUE(copied);
  EXPECT_EQ(*copied, 5u);
  EXPECT_EQ(read_file(h), "data!");
  EXPECT_EQ(mode_of(h), 0640u);  // permissions travel with the copy
  // The destination h exists from the copy before, so only the absent source can make this fail. h
  // must stay in place, because the no-replace rename below needs it as a taken name.
  const auto copy_missing = gate_copy(dir_.path() / "absent", h); const uint32_t l3 = __LINE__;
  ASSERT_FALSE(copy_missing);
  expect_events(take(), {{WriteOp::Rename, WriteOutcome::Done, f, g, {}, l1},
                         {WriteOp::Copy, WriteOutcome::Done, g, h, 5, l2},
                         {WriteOp::Copy, WriteOutcome::Failed, dir_.path() / "absent", h, {}, l3, kNotFound}},
                "rename/copy");

  // The no-replace rename refuses an existing destination and touches neither file.
  const auto clash = gate_rename_noreplace(g, h); const uint32_t l4 = __LINE__;
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error(), std::errc::file_exists);
  EXPECT_TRUE(fs::exists(g));
  // The same source goes to a free name, which shows that the refusal above came from the
  // destination and left g fit for use.
  ASSERT_TRUE(gate_rename_noreplace(g, dir_.path() / "g2")); const uint32_t l5 = __LINE__;
  expect_events(take(), {{WriteOp::Rename, WriteOutcome::Failed, g, h, {}, l4, clash.error()},
                         {WriteOp::Rename, WriteOutcome::Done, g, dir_.path() / "g2", {}, l5}},
                "rename_noreplace");

  // h is removed three times to tell the forms apart: the first call removes it, the strict form
  // then fails with not found, and the if-exists form succeeds with false and reports Noop.
  ASSERT_TRUE(gate_remove_file(h)); const uint32_t l6 = __LINE__;
  EXPECT_FALSE(gate_remove_file(h)); const uint32_t l7 = __LINE__;
  auto r1 = gate_remove_file_if_exists(h); const uint32_t l8 = __LINE__;
  ASSERT_TRUE(r1);
  EXPECT_FALSE(*r1);
  auto r2 = gate_remove_file_if_exists(dir_.path() / "g2"); const uint32_t l9 = __LINE__;
  ASSERT_TRUE(r2);
  EXPECT_TRUE(*r2);
  fs::create_directory(dir_.path() / "sub");
  // The if-exists form forgives only a missing path. Any other failure is still an error, and the
  // expected event takes it from the result instead of fixing one code.
  auto r3 = gate_remove_file_if_exists(dir_.path() / "sub"); const uint32_t l10 = __LINE__;
  ASSERT_FALSE(r3);  // a folder is not a file
  expect_events(take(), {{WriteOp::RemoveFile, WriteOutcome::Done, h, {}, {}, l6},
                         {WriteOp::RemoveFile, WriteOutcome::Failed, h, {}, {}, l7, kNotFound},
                         {WriteOp::RemoveFile, WriteOutcome::Noop, h, {}, {}, l8},
                         {WriteOp::RemoveFile, WriteOutcome::Done, dir_.path() / "g2", {}, {}, l9},
                         {WriteOp::RemoveFile, WriteOutcome::Failed, dir_.path() / "sub", {}, {}, l10, r3.error()}},
                "remove_file");

  // Gives the folder some content, so that its removal below has to go down into it.
  write_plain_file(dir_.path() / "sub/inner", "x");
  // The same pair as for files: the strict form fails on a missing folder, while the if-exists
  // form returns false and reports Noop.
  EXPECT_FALSE(gate_remove_dir_all(dir_.path() / "missing")); const uint32_t l11 = __LINE__;
  auto d1 = gate_remove_dir_all_if_exists(dir_.path() / "missing"); const uint32_t l12 = __LINE__;
  ASSERT_TRUE(d1);
  EXPECT_FALSE(*d1);
  auto d2 = gate_remove_dir_all_if_exists(dir_.path() / "sub"); const uint32_t l13 = __LINE__;
  ASSERT_TRUE(d2);
  EXPECT_TRUE(*d2);
  EXPECT_FALSE(fs::exists(dir_.path() / "sub"));
  fs::create_directories(dir_.path() / "sub2/x");
  EXPECT_TRUE(gate_remove_dir_all(dir_.path() / "sub2")); const uint32_t l14 = __LINE__;
  EXPECT_FALSE(fs::exists(dir_.path() / "sub2"));
  expect_events(take(), {{WriteOp::RemoveDirAll, WriteOutcome::Failed, dir_.path() / "missing", {}, {}, l11, kNotFound},
                         {WriteOp::RemoveDirAll, WriteOutcome::Noop, dir_.path() / "missing", {}, {}, l12},
                         {WriteOp::RemoveDirAll, WriteOutcome::Done, dir_.path() / "sub", {}, {}, l13},
                         {WriteOp::RemoveDirAll, WriteOutcome::Done, dir_.path() / "sub2", {}, {}, l14}},
                "remove_dir_all");
}

// A file of the application's own moves into a folder held open under the first free name,
// whatever is put at the folder's path meanwhile: by a rename on one volume, by one copy (its
// permissions kept) across volumes. Every name taken: nothing moves and nothing is left behind.
TEST_F(WriteGateTest, MovesIntoAHeldFolderByNamesInsideItOnly) {
  // Another volume: the shared-memory file system is a mount of its own beside the temporary folder.
  char shm_template[] = "/dev/shm/kz-test-XXXXXX";
  // mkdtemp writes the final name into the array, so the array must be writable and the path may
  // be built from it only after this call.
  ASSERT_NE(::mkdtemp(shm_template), nullptr);
  const fs::path other_volume = shm_template;
  struct stat a {}, b {};
  ASSERT_EQ(::stat(dir_.path().c_str(), &a), 0);
  ASSERT_EQ(::stat(other_volume.c_str(), &b), 0);
  // On one device both rows below would take the rename route, and the copying route would pass
  // without being tried.
  ASSERT_NE(a.st_dev, b.st_dev) << "the temporary folder and /dev/shm must be two volumes";
  // Only the source moves between volumes; the destination folder is under dir_ in both rows.
  const std::pair<std::string, fs::path> sources[] = {{"one volume", dir_.path() / "work"},
                                                      {"across volumes", other_volume / "work"}};
  for (const auto& [what, work] : sources) {
    SCOPED_TRACE(what);
    const fs::path folder = dir_.path() / "clip", aside = dir_.path() / "clip.aside", lure = dir_.path() / "lure";
    // Clears the previous pass, which left `folder` as a symbolic link and `aside` filled.
    // remove_all deletes a link itself and not its target, and the rename below would fail onto a
    // filled `aside`.
    for (const auto& p : {folder, aside, lure, work}) fs::remove_all(p);
    fs::create_directories(folder);
    fs::create_directories(lure);
    fs::create_directories(work);
    write_plain_file(folder / "film.srt", "taken");
    write_plain_file(work / "new.srt", "new subtitles");
    ::chmod((work / "new.srt").c_str(), 0640);
    // O_PATH gives a handle to the folder itself without opening it for reading. The handle stays
    // with that folder when it is renamed.
    const int held = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // Stays in scope to the end of the pass, because both moves below still use the raw
    // descriptor.
    const File held_folder(held);
    // The folder's path now leads elsewhere.
    fs::rename(folder, aside);
    // Code that looked the path up again would now land in `lure`; code that goes through the
    // descriptor lands in `aside`. The checks below tell the two apart.
    fs::create_symlink(lure, folder);
    // Offers candidate names by attempt number and ends with nullopt. Attempt 0 gives "film.srt",
    // which is taken, attempt 1 gives "film (1).srt", and attempt 2 gives nothing.
    const auto names = [](size_t n) -> std::optional<fs::path> {
      if (n > 1) return std::nullopt;
      return fs::path(n == 0 ? "film.srt" : "film (1).srt");
    };
    // Throws away whatever the refused move at the end of the previous pass reported.
    take();
    auto moved = gate_move_into(work / "new.srt", held, folder, names);
    ASSERT_TRUE(moved) << moved.error().message();
    // The result is the chosen name alone, without the folder.
    EXPECT_EQ(*moved, "film (1).srt");
    EXPECT_EQ(read_file(aside / "film (1).srt"), "new subtitles");
    EXPECT_EQ(mode_of(aside / "film (1).srt"), 0640u);
    EXPECT_EQ(read_file(aside / "film.srt"), "taken");
    EXPECT_TRUE(fs::is_empty(lure));
    EXPECT_FALSE(fs::exists(work / "new.srt"));
    // What was reported: the renames (or the copy's steps) under the folder's path.
    std::vector<std::pair<WriteOp, fs::path>> reported;
    // Takes the destination where an event has one, so that a rename is known by where the file
    // went.
    for (const auto& e : take()) reported.emplace_back(e.op, e.to ? *e.to : e.path);
    ASSERT_FALSE(reported.empty());
    // Across volumes the source can go only after its copy is in place, so its removal comes last;
    // on one volume the rename itself is the last step. The event names `folder`, the path passed
    // in, although the file really lies under `aside`.
    const auto last = what == "across volumes" ? std::make_pair(WriteOp::RemoveFile, work / "new.srt")
                                               : std::make_pair(WriteOp::Rename, folder / "film (1).srt");
    EXPECT_EQ(reported.back(), last);

    // Every name taken: the file stays where it was, and no temporary file is left in the folder.
    write_plain_file(work / "more.srt", "more");
    // The first move used up "film (1).srt", so both candidates are now taken and the names run
    // out at attempt 2. That comes back as file_exists.
    auto refused = gate_move_into(work / "more.srt", held, folder, names);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::errc::file_exists);
    EXPECT_EQ(read_file(work / "more.srt"), "more");
    // Listing the whole folder, instead of testing known names, also catches a temporary file
    // whose name the test cannot foresee.
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(aside)) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"film.srt", "film (1).srt"}));
  }
  // This folder lies outside dir_, so it has to be removed by hand.
  fs::remove_all(other_volume);
}

TEST_F(WriteGateTest, OpenWrappersReportAndOpenAsPromised) {
  const fs::path p = dir_.path() / "log.txt";
  {
    auto f = gate_create_file(p); const uint32_t l1 = __LINE__;
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write_all("one\n"));
    // Must refuse without touching the file: the "one" already written has to survive into the
    // final contents.
    auto again = gate_create_new_file(p); const uint32_t l2 = __LINE__;
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), std::errc::file_exists);
    // The handle from gate_create_file is still open here. The text added through this second
    // handle must land after the first line and not over it.
    auto a = gate_open_append(p); const uint32_t l3 = __LINE__;
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->write_all("two\n"));
    // The plain append form does not create a missing file, while the form called next does. The
    // check after this block confirms that nothing was left at this path.
    auto missing = gate_open_append(dir_.path() / "absent.log"); const uint32_t l4 = __LINE__;
    ASSERT_FALSE(missing);
    auto created = gate_open_append_create(dir_.path() / "new.log"); const uint32_t l5 = __LINE__;
    ASSERT_TRUE(created);
    auto fresh = gate_create_new_file(dir_.path() / "fresh"); const uint32_t l6 = __LINE__;
    ASSERT_TRUE(fresh);
    expect_events(take(), {{WriteOp::CreateFile, WriteOutcome::Done, p, {}, {}, l1},
                           {WriteOp::CreateFile, WriteOutcome::Failed, p, {}, {}, l2, again.error()},
                           {WriteOp::AppendFile, WriteOutcome::Done, p, {}, {}, l3},
                           {WriteOp::AppendFile, WriteOutcome::Failed, dir_.path() / "absent.log", {}, {}, l4, kNotFound},
                           {WriteOp::AppendFile, WriteOutcome::Done, dir_.path() / "new.log", {}, {}, l5},
                           {WriteOp::CreateFile, WriteOutcome::Done, dir_.path() / "fresh", {}, {}, l6}},
                  "opens");
  }
  // Read only after the block has ended the life of the file objects.
  EXPECT_EQ(read_file(p), "one\ntwo\n");
  EXPECT_FALSE(fs::exists(dir_.path() / "absent.log"));

  // Code that changes permissions itself reports through the public functions.
  ::chmod(p.c_str(), 0600);
  // An empty result counts as success and becomes Done. The position is passed by hand, so the
  // event shows this line.
  report_gate_result(WriteOp::SetPermissions, p, {}, std::source_location::current()); const uint32_t l7 = __LINE__;
  // An error result becomes Failed. The 9 is only what the caller states, since nothing is written
  // by this call.
  report_gate_write(WriteOp::Write, p, 9, std::unexpected(kNotFound), std::source_location::current());
  // The call above fills its own line, so its number is worked out from the next one.
  const uint32_t l8 = __LINE__ - 1;
  expect_events(take(), {{WriteOp::SetPermissions, WriteOutcome::Done, p, {}, {}, l7},
                         {WriteOp::Write, WriteOutcome::Failed, p, {}, 9, l8, kNotFound}},
                "report functions");
}

TEST_F(WriteGateTest, AtomicWriteReportsThreeStepsWithItsCallersPosition) {
  const fs::path target = dir_.path() / "a/b/c.json";
  ASSERT_TRUE(write_file_atomic(target, "{\"v\":1}")); const uint32_t line = __LINE__;
  EXPECT_EQ(read_file(target), "{\"v\":1}");
  // The new file is open to its owner only, though no mode was asked for.
  EXPECT_EQ(mode_of(target), 0600u);
  const auto events = take();
  // Folder, temporary file and rename are reported; writing the content into the temporary file
  // gives no event of its own.
  ASSERT_EQ(events.size(), 3u);
  // The end of the temporary name cannot be foreseen, so the name is read from the event and only
  // its start is checked. It must lie in the target's folder, because a rename replaces a file in
  // one step only within one file system.
  const fs::path tmp = events[1].path;
  EXPECT_TRUE(tmp.filename().string().starts_with("c.json.tmp.")) << tmp;
  EXPECT_EQ(tmp.parent_path(), target.parent_path());
  expect_events(events, {{WriteOp::CreateDir, WriteOutcome::Done, dir_.path() / "a/b", {}, {}, line},
                         {WriteOp::CreateFile, WriteOutcome::Done, tmp, {}, {}, line},
                         {WriteOp::Rename, WriteOutcome::Done, tmp, target, {}, line}},
                "write_file_atomic");
  EXPECT_FALSE(fs::exists(tmp));

  // A leftover from an older writer is neither reused nor able to loosen the new file's mode.
  write_plain_file(dir_.path() / "x.json.tmp", "stale");
  ::chmod((dir_.path() / "x.json.tmp").c_str(), 0644);
  ::umask(022);
  // Under umask 022 a file created with the usual 0666 would end as 0644, so a result of 0600
  // shows that the narrow mode was asked for.
  ASSERT_TRUE(write_file_atomic(dir_.path() / "x.json", "new"));
  EXPECT_EQ(read_file(dir_.path() / "x.json"), "new");
  EXPECT_EQ(mode_of(dir_.path() / "x.json"), 0600u);
  EXPECT_EQ(read_file(dir_.path() / "x.json.tmp"), "stale");
}

// The unflushed form takes the same three steps and replaces the file as whole; the flush
// of the file system that follows many of them answers for every one.
TEST_F(WriteGateTest, UnflushedAtomicWriteReplacesWholeAndOneFileSystemFlushFollows) {
  const fs::path target = dir_.path() / "d/e.json";
  ASSERT_TRUE(write_file_atomic_unflushed(target, "first"));
  ASSERT_TRUE(write_file_atomic_unflushed(target, "second")); const uint32_t line = __LINE__;
  EXPECT_EQ(read_file(target), "second");
  EXPECT_EQ(mode_of(target), 0600u);
  auto events = take();
  ASSERT_EQ(events.size(), 6u);
  // Each call gives three events. Dropping the first three leaves those of the second call, whose
  // line was recorded, and makes index 1 its temporary file.
  events.erase(events.begin(), events.begin() + 3);
  const fs::path tmp = events[1].path;
  expect_events(events, {{WriteOp::CreateDir, WriteOutcome::Done, dir_.path() / "d", {}, {}, line},
                         {WriteOp::CreateFile, WriteOutcome::Done, tmp, {}, {}, line},
                         {WriteOp::Rename, WriteOutcome::Done, tmp, target, {}, line}},
                "write_file_atomic_unflushed");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(target.parent_path())) names.insert(e.path().filename().string());
  // Neither call may leave its temporary file beside the target.
  EXPECT_EQ(names, std::set<std::string>{"e.json"});
  // A file or a folder will do to name the file system, but the path has to exist.
  EXPECT_TRUE(sync_filesystem(target));
  EXPECT_TRUE(sync_filesystem(dir_.path()));
  const auto missing = sync_filesystem(dir_.path() / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

// Removing many files at once: each path answers for itself in the order given (removed, none
// there, or the failure), whichever worker took it, and each removal is reported once with the
// caller's position. A short list and a long one (spread over the workers) behave alike.
TEST_F(WriteGateTest, ManyFilesAreRemovedSideBySideWithOneAnswerEach) {
  fs::create_directories(dir_.path() / "sub");
  // With 3 paths no index ends in 7, so the short list has no missing file. With 300 there are 30
  // missing ones (7, 17, up to 297), one folder and 269 real files.
  for (const size_t count : {size_t{3}, size_t{300}}) {
    SCOPED_TRACE(count);
    std::vector<fs::path> paths;
    for (size_t i = 0; i < count; ++i) {
      paths.push_back(dir_.path() / ("f" + std::to_string(i)));
      // Every tenth path names nothing; the second names a folder, which unlink refuses.
      if (i % 10 != 7 && i != 1) write_plain_file(paths.back(), "sidecar " + std::to_string(i));
    }
    // Takes the place of f1, which was never written. The folder must survive the refusal, so one
    // creation before the loop serves both passes.
    paths[1] = dir_.path() / "sub";
    const auto results = gate_remove_files_if_exist(paths, 8); const uint32_t line = __LINE__;
    ASSERT_EQ(results.size(), count);
    for (size_t i = 0; i < count; ++i) {
      SCOPED_TRACE(paths[i].string());
      if (i == 1) {
        ASSERT_FALSE(results[i]);
        // Linux's unlink answers a folder with EISDIR, where POSIX names EPERM.
        EXPECT_EQ(results[i].error(), std::errc::is_a_directory);
        EXPECT_TRUE(fs::is_directory(paths[i]));
      } else {
        ASSERT_TRUE(results[i]) << results[i].error().message();
        // True means removed and false means nothing was there: index 6 gives true, index 7 false.
        EXPECT_EQ(*results[i], i % 10 != 7);
        EXPECT_FALSE(fs::exists(paths[i]));
      }
    }
    auto events = take();
    ASSERT_EQ(events.size(), count);
    // Workers may finish in any order, so events are matched by path and not by position. emplace
    // refuses a second entry for the same path, which exposes a double report.
    std::map<fs::path, WriteOutcome> outcomes;
    for (const auto& e : events) {
      EXPECT_EQ(e.op, WriteOp::RemoveFile);
      EXPECT_EQ(e.file, __FILE__);
      EXPECT_EQ(e.line, line);
      EXPECT_TRUE(outcomes.emplace(e.path, e.outcome).second) << e.path << " reported twice";
    }
    for (size_t i = 0; i < count; ++i) {
      const WriteOutcome want = i == 1 ? WriteOutcome::Failed : i % 10 == 7 ? WriteOutcome::Noop : WriteOutcome::Done;
      EXPECT_EQ(outcomes[paths[i]], want) << paths[i];
    }
  }
  // An empty list gives an empty answer even when workers are asked for.
  EXPECT_TRUE(gate_remove_files_if_exist({}, 8).empty());
}

// A copy whose destination is its own source (by the same name, a link or a hard link) is
// refused and loses nothing: truncating the destination would empty the source.
// A volume that can neither rename without replacing nor link (FAT through the kernel, exFAT
// through FUSE: the file systems of many sticks), in a private mount namespace: a rename that may
// not replace still names a file or a folder at a free name and still refuses a taken one,
// leaving both as they were.
TEST(WriteGateOnAStick, ARenameThatMayNotReplaceNamesAtAFreeNameAndRefusesATakenOne) {
  // No recorder is set up in this test; only results and disk state are judged.
  TempDir dir;
  const fs::path stick = dir.path() / "stick";
  fs::create_directories(stick);
  // The body returns either this or its count of failed checks. There are six checks, so the count
  // cannot reach 99.
  constexpr int kNoVolume = 99;
  const int code = testing::run_in_mount_namespace([&]() -> int {
    auto volume = testing::FatVolume::mount(dir.path() / "stick.img", stick);
    if (!volume) return kNoVolume;
    write_plain_file(stick / "a", "new");
    write_plain_file(stick / "taken", "kept");
    fs::create_directories(stick / "folder");
    int failed = 0;
    // Failures are printed and counted instead of raised through gtest, because the returned
    // number is all that is judged afterwards.
    auto check = [&](bool ok, const char* what) {
      if (!ok) std::fprintf(stderr, "%s\n", what), ++failed;
    };
    // The refusal comes first, since the successful rename below needs "a" still in place.
    const auto clash = gate_rename_noreplace(stick / "a", stick / "taken");
    check(!clash && clash.error() == std::errc::file_exists, "a taken name was not refused as taken");
    check(read_file(stick / "a") == "new" && read_file(stick / "taken") == "kept", "a refused rename changed a file");
    const auto named = gate_rename_noreplace(stick / "a", stick / "b");
    // The message is built before check() runs, even on success, and error() may be read only when
    // there is no value; hence the choice. The temporary string lives until the whole call is
    // over.
    check(named.has_value(), named ? "" : named.error().message().c_str());
    check(!fs::exists(stick / "a") && read_file(stick / "b") == "new", "the file is not under its new name alone");
    check(gate_rename_noreplace(stick / "folder", stick / "moved").has_value(), "a folder was not renamed");
    check(fs::is_directory(stick / "moved") && !fs::exists(stick / "folder"), "the folder is not under its new name");
    return failed;
  });
  // A machine that cannot mount such a volume skips the test instead of failing it.
  if (code == testing::kNoMountNamespace || code == kNoVolume) {
    GTEST_SKIP() << "no FAT volume here (neither a FAT driver in the kernel nor exFAT through FUSE)";
  }
  EXPECT_EQ(code, 0);
}

TEST_F(WriteGateTest, CopyOntoItselfIsRefusedAndKeepsTheData) {
  const fs::path f = dir_.path() / "f";
  write_plain_file(f, "precious");
  fs::create_symlink(f, dir_.path() / "link");
  fs::create_hard_link(f, dir_.path() / "hard");
  // The hard link is the hardest case: its path resolves to itself, so comparing resolved paths
  // would miss it. Only the identity of the file shows that both names share one content.
  for (const fs::path& to : {f, dir_.path() / "link", dir_.path() / "hard"}) {
    SCOPED_TRACE(to.string());
    const auto copied = gate_copy(f, to);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), std::errc::invalid_argument);
    // Checked after each attempt, because a copy that opened its destination for writing before
    // refusing would already have emptied the source.
    EXPECT_EQ(read_file(f), "precious");
  }
  const auto events = take();
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) EXPECT_EQ(e.outcome, WriteOutcome::Failed);
}

TEST_F(WriteGateTest, AtomicWriteFailureRemovesItsTemporaryFile) {
  const fs::path target = dir_.path() / "occupied";
  fs::create_directories(target / "child");  // a rename over a non-empty folder fails
  const auto r = write_file_atomic(target, "data"); const uint32_t line = __LINE__;
  ASSERT_FALSE(r);
  const auto events = take();
  // A fourth event joins the usual three: the temporary file is removed once the rename has
  // failed.
  ASSERT_EQ(events.size(), 4u);
  const fs::path tmp = events[1].path;
  // The folder step is Done although dir_ was there before. The error handed back is that of the
  // rename; the successful cleanup does not hide it.
  expect_events(events, {{WriteOp::CreateDir, WriteOutcome::Done, dir_.path(), {}, {}, line},
                         {WriteOp::CreateFile, WriteOutcome::Done, tmp, {}, {}, line},
                         {WriteOp::Rename, WriteOutcome::Failed, tmp, target, {}, line, r.error()},
                         {WriteOp::RemoveFile, WriteOutcome::Done, tmp, {}, {}, line}},
                "failed atomic write");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{"occupied"});
  EXPECT_TRUE(fs::exists(target / "child"));
}

TEST_F(WriteGateTest, ConcurrentAtomicWritersNeverMixContent) {
  const fs::path target = dir_.path() / "shared.json";
  std::vector<std::string> contents;
  // Each writer has its own letter and length (20000, 27919, 35838 and 43757), so a mixed or cut
  // file equals none of the four.
  for (int t = 0; t < 4; ++t) contents.push_back(std::string(20000 + t * 7919, static_cast<char>('a' + t)));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // Takes t by value, because the loop changes it while threads are running. Threads only count
    // failures, and the checks wait until all have been joined.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i)
        if (!write_file_atomic(target, contents[t])) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string final_content = read_file(target);
  // Any of the four may have renamed last, so each full content is a right answer.
  EXPECT_NE(std::find(contents.begin(), contents.end(), final_content), contents.end());
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.path())) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left behind
  // Four writers, 40 rounds and three events a write make 480, so no report is lost when threads
  // report together.
  EXPECT_EQ(rec_.events().size(), 4u * 40u * 3u);
}

// Writes a file through the gate from inside its own observe call.
class SelfWritingObserver : public WriteObserver {
 public:
  explicit SelfWritingObserver(fs::path side, bool other_thread) : side_(std::move(side)), other_thread_(other_thread) {}
  void observe(const WriteEvent& e) override {
    inner_.observe(e);
    // Stops endless nesting: a write made on another thread is reported back here, and without
    // this return it would start yet another thread. The event is recorded before the check, so it
    // still counts.
    if (e.path == side_) return;
    if (other_thread_) {
      // Joining means the nested write is finished before observe returns. It also means that
      // reporting may not hold a lock during observe which the other thread's report needs, or
      // both would wait for ever.
      std::thread([this] { (void)gate_write(side_, "side"); }).join();
    } else {
      (void)gate_write(side_, "side");
    }
  }
  RecordingObserver inner_;

 private:
  fs::path side_;
  bool other_thread_;
};

TEST_F(WriteGateTest, ObserverOwnWritesAreNotReportedOnItsThread) {
  // Declared outside the block, so the observer outlives its scope and its events can be read
  // afterwards.
  SelfWritingObserver same(dir_.path() / "side.txt", false);
  {
    ScopedObserver scope(same);
    ASSERT_TRUE(gate_write(dir_.path() / "main.txt", "m"));
  }
  ASSERT_EQ(same.inner_.events().size(), 1u);
  EXPECT_EQ(same.inner_.events()[0].path, dir_.path() / "main.txt");
  EXPECT_EQ(read_file(dir_.path() / "side.txt"), "side");  // the nested write happened

  // On another thread the nested operation is reported normally.
  SelfWritingObserver other(dir_.path() / "side2.txt", true);
  {
    ScopedObserver scope(other);
    ASSERT_TRUE(gate_write(dir_.path() / "main2.txt", "m"));
  }
  const auto events = other.inner_.events();
  ASSERT_EQ(events.size(), 2u);
  // The order is fixed: the outer event is recorded before the thread that makes the nested write
  // is started.
  EXPECT_EQ(events[0].path, dir_.path() / "main2.txt");
  EXPECT_EQ(events[1].path, dir_.path() / "side2.txt");
}

TEST_F(WriteGateTest, ObserverSlotIsSetOnce) {
  auto second = std::make_shared<RecordingObserver>();
  // The slot is already filled by the time a fixture test runs, so a second observer is turned
  // away and the first stays.
  EXPECT_FALSE(install_write_observer(second));
  EXPECT_EQ(installed_write_observer(), &testing::forwarding_observer());
  ASSERT_TRUE(gate_write(dir_.path() / "f", "x"));
  EXPECT_TRUE(second->events().empty());
  // The event reached the fixture's recorder while the slot still held the forwarding observer, so
  // a scoped observer does not need the slot to change.
  EXPECT_EQ(rec_.events().size(), 1u);
}

}  // namespace
}  // namespace kz::fs_support
