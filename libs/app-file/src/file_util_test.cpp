/*
 * Checks the error conversions, the path rules and both kinds of path-based move. The move tests
 * record what passes through the write gate, so they can judge the order of operations as well as
 * the files left behind. Moves between volumes run inside a private mount namespace, where a tmpfs
 * serves as the second volume; that part reports through exit codes and is skipped where such a
 * namespace cannot be made.
 */
#include "app-file/file_util.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include <sys/mount.h>

#include "fs-support-testing/files.hpp"
#include "fs-support-testing/mount_namespace.hpp"
#include "fs-support-testing/recording_observer.hpp"
#include "sqlite/sqlite.hpp"
#include "test-support/env.hpp"

namespace kz::app_file {
namespace {

namespace fs = std::filesystem;
using fs_support::WriteOp;
using fs_support::WriteOutcome;
using fs_support::testing::read_file;
using fs_support::testing::RecordingObserver;
using fs_support::testing::ScopedObserver;
using fs_support::testing::write_plain_file;

// Each row gives one error, its text form and its API form, which shows where detail is dropped:
// "Permission denied" stays in the text but becomes "IO error" for the API.
TEST(FileUtilTest, ErrorTextsAndConversionToApiError) {
  sqlite::Error db_error;
  db_error.message = "no such table: media";
  struct Case {
    FileUtilError error;
    const char* text;
    ApiError api;
  };
  // Two rows are read-only failures, one a raw EROFS in the system category and one a generic code
  // with its own message. Both must map to ReadOnlyFilesystem.
  const Case cases[] = {
      {FileUtilError::io(std::make_error_code(std::errc::permission_denied)), "io error: Permission denied",
       file_error(ErrorCode::IoError, "IO error")},
      {FileUtilError::io(std::error_code(EROFS, std::system_category())), "io error: Read-only file system",
       file_error(ErrorCode::ReadOnlyFilesystem, "Read-only file system")},
      {FileUtilError::io(std::make_error_code(std::errc::read_only_file_system), "/a is on a read-only volume (x)"),
       "io error: /a is on a read-only volume (x)",
       file_error(ErrorCode::ReadOnlyFilesystem, "/a is on a read-only volume (x)")},
      {FileUtilError::db(db_error), "database error: no such table: media",
       file_error(ErrorCode::DatabaseError, "no such table: media")},
      {FileUtilError::other("Not valid path"), "unknown error: Not valid path",
       file_error(ErrorCode::InternalError, "Internal error")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt_file_error(c.error), c.text);
    EXPECT_EQ(file_error_to_api(c.error), c.api) << c.text;
  }
}

// Service commands answer refusals with their words and own-message failures with theirs.
TEST(FileUtilTest, ServiceErrorsKeepRefusalsAndOwnMessages) {
  sqlite::Error db_error;
  db_error.message = "database is locked";
  struct Case {
    FileUtilError error;
    ApiError service;
    ApiError file;
  };
  // Each row holds the service answer first and the file answer second. They differ for
  // invalid_input and other; for database and I/O failures they are the same.
  const Case cases[] = {
      {FileUtilError::invalid_input("resource not found"), file_error(ErrorCode::InvalidParam, "resource not found"),
       file_error(ErrorCode::IoError, "IO error")},
      {FileUtilError::other("the app trash refused"),
       file_error(ErrorCode::InternalError, "the app trash refused"),
       file_error(ErrorCode::InternalError, "Internal error")},
      {FileUtilError::db(db_error), file_error(ErrorCode::DatabaseError, "database is locked"),
       file_error(ErrorCode::DatabaseError, "database is locked")},
      {FileUtilError::io(std::make_error_code(std::errc::read_only_file_system), "ro"),
       file_error(ErrorCode::ReadOnlyFilesystem, "ro"), file_error(ErrorCode::ReadOnlyFilesystem, "ro")},
      {FileUtilError::io(std::make_error_code(std::errc::io_error), "Could not move the file to the Trash: x"),
       file_error(ErrorCode::IoError, "IO error"), file_error(ErrorCode::IoError, "IO error")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service_error_to_api(c.error), c.service) << c.error.message;
    EXPECT_EQ(file_error_to_api(c.error), c.file) << c.error.message;
  }
  // Invalid input has no prefix of its own in the text form.
  EXPECT_EQ(fmt_file_error(FileUtilError::invalid_input("x")), "io error: x");
}

TEST(FileUtilTest, ParseUserPath) {
  // The refused paths have no final name ("/", "" and "/tmp/.."), a blank one (spaces or a tab),
  // or one that is not UTF-8 (the byte 0xff). A trailing slash is accepted.
  const std::pair<std::string, bool> cases[] = {
      {"/tmp/x", true},   {"relative/name.txt", true}, {"/tmp/x/.", true},  // a trailing "." is skipped
      {"/", false},       {"", false},                 {"/tmp/..", false},
      {"/tmp/   ", false}, {"/tmp/\t", false},         {"/tmp/bad\xff", false},
      {"/tmp/x/", true},
  };
  for (const auto& [text, ok] : cases) {
    const auto r = parse_user_path(text);
    EXPECT_EQ(r.has_value(), ok) << text;
    if (r) {
      // Compares the stored text, so any normalizing, such as dropping the final "/.", would fail
      // here.
      EXPECT_EQ(r->native(), text);  // unchanged
    } else {
      EXPECT_EQ(r.error().kind, FileUtilError::Kind::Other);
      EXPECT_EQ(r.error().message, "Not valid path");
    }
  }
}

// The member order matters: the observer scope refers to the recorder, so it is built after it and
// destroyed before it.
class MoveFileTest : public ::testing::Test {
 protected:
  kz::testing::TempDir dir_;
  RecordingObserver rec_;
  ScopedObserver scope_{rec_};
};

// The exact event count proves that no copy or removal took place: one folder creation, then one
// rename.
TEST_F(MoveFileTest, SameVolumeOnlyRenames) {
  const fs::path from = dir_.path() / "a.mp4";
  const fs::path to = dir_.path() / "new/place/b.mp4";
  write_plain_file(from, "movie");
  ASSERT_TRUE(move_file(from, to));
  EXPECT_EQ(read_file(to), "movie");
  EXPECT_FALSE(fs::exists(from));
  const auto events = rec_.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].op, WriteOp::CreateDir);
  EXPECT_EQ(events[0].path, to.parent_path());
  EXPECT_EQ(events[1].op, WriteOp::Rename);
  EXPECT_EQ(events[1].outcome, WriteOutcome::Done);
  EXPECT_EQ(events[1].to, to);
  // The gate records the source file of its caller, which has to be the moving code and not a
  // helper further down.
  for (const auto& e : events) EXPECT_TRUE(e.file.ends_with("file_util.cpp")) << e.file;  // inside move_file
}

// Both failures are the rename's own error: file_exists with both files unchanged, then a missing
// source.
TEST_F(MoveFileTest, NeverReplacesAnExistingDestination) {
  const fs::path from = dir_.path() / "a";
  const fs::path to = dir_.path() / "b";
  write_plain_file(from, "new");
  write_plain_file(to, "precious");
  const auto r = move_file(from, to);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FileUtilError::Kind::Io);
  EXPECT_EQ(r.error().io_code, std::errc::file_exists);
  // The API form does not tell an occupied destination from other I/O failures; callers that need
  // to know must look at io_code.
  EXPECT_EQ(file_error_to_api(r.error()).code, ErrorCode::IoError);
  EXPECT_EQ(read_file(from), "new");
  EXPECT_EQ(read_file(to), "precious");

  const auto missing = move_file(dir_.path() / "absent", dir_.path() / "c");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().io_code, std::errc::no_such_file_or_directory);
}

// Failure codes of the child below.
enum : int {
  kOk = 0,
  // The child hands back a single int, so a failed check is known by its code: counting from 10,
  // kLeftovers is 14 and kRemoval is 18. kMount, kLeftovers and kReadOnly serve several checks.
  kMount = 10,
  kMoveFailed,
  kContent,
  kEvents,
  kLeftovers,
  kClash,
  kReadOnly,
  kRoMessage,
  kRemoval,
};

TEST_F(MoveFileTest, AcrossFileSystemsCopiesFlushesAndRemovesTheSource) {
  const fs::path other = dir_.path() / "other";
  const fs::path ro = dir_.path() / "ro";
  // The mount points have to exist before the child mounts over them.
  fs::create_directories(other);
  fs::create_directories(ro);
  const int rc = fs_support::testing::run_in_mount_namespace([&]() -> int {
    // A tmpfs is a file system of its own, so a rename into it fails with cross_device_link and
    // the copy path runs.
    if (!fs_support::testing::mount_tmpfs("kz-other", other.c_str())) return kMount;
    const fs::path from = dir_.path() / "src.bin";
    const std::string data(1 << 20, 'm');
    write_plain_file(from, data);
    const fs::path to = other / "sub/dst.bin";
    // Drops earlier events, so the positions checked below count from the start of move_file.
    rec_.clear();
    if (auto r = move_file(from, to); !r) {
      std::fprintf(stderr, "%s\n", fmt_file_error(r.error()).c_str());
      return kMoveFailed;
    }
    if (read_file(to) != data || fs::exists(from)) return kContent;
    const auto ev = rec_.events();
    // The expected run is folder creation, failed rename, copy, good rename, removal. The copy's
    // target must be the second rename's source and lie in the destination's folder, which shows
    // that the file was built under a temporary name.
    const bool shape = ev.size() == 5 && ev[0].op == WriteOp::CreateDir && ev[1].op == WriteOp::Rename &&
                       ev[1].outcome == WriteOutcome::Failed && ev[1].error == std::errc::cross_device_link &&
                       ev[2].op == WriteOp::Copy && ev[2].bytes == data.size() && ev[2].path == from &&
                       ev[3].op == WriteOp::Rename && ev[3].outcome == WriteOutcome::Done && ev[3].to == to &&
                       ev[2].to == ev[3].path && ev[3].path.parent_path() == to.parent_path() &&
                       ev[4].op == WriteOp::RemoveFile && ev[4].path == from;
    if (!shape) return kEvents;
    // Nothing but the destination may be in the folder, so a forgotten temporary file is caught.
    for (const auto& e : fs::directory_iterator(to.parent_path()))
      if (e.path() != to) return kLeftovers;

    // Across volumes too, an existing destination is kept and the source stays.
    write_plain_file(from, "again");
    // The first rename fails because the volumes differ, so the refusal comes from the final
    // rename, after a full copy. That is why leftovers are checked again afterwards.
    const auto clash = move_file(from, to);
    if (clash || clash.error().io_code != std::errc::file_exists || read_file(to) != data ||
        read_file(from) != "again")
      return kClash;
    for (const auto& e : fs::directory_iterator(to.parent_path()))
      if (e.path() != to) return kLeftovers;

    // A source that cannot be removed (a file mount point: unlink answers EBUSY) stays beside
    // its copy, and the removal's error is answered.
    const fs::path pinned = dir_.path() / "pinned.bin";
    write_plain_file(pinned, "pinned");
    write_plain_file(dir_.path() / "pin-source", "pinned");
    // Binding a file over pinned.bin makes that name a mount point, which can be read and copied
    // but not unlinked.
    if (::mount((dir_.path() / "pin-source").c_str(), pinned.c_str(), nullptr, MS_BIND, nullptr) != 0) return kMount;
    // The move fails although the copy is complete: both names hold the content, and the error is
    // the one from the removal.
    const auto stuck = move_file(pinned, other / "pinned.bin");
    if (stuck || stuck.error().io_code != std::errc::device_or_resource_busy || read_file(pinned) != "pinned" ||
        read_file(other / "pinned.bin") != "pinned")
      return kRemoval;

    // A source on a read-only volume.
    if (!fs_support::testing::mount_tmpfs("kz-ro", ro.c_str())) return kMount;
    // The clip is written while the volume is still writable; the remount afterwards makes it
    // read-only.
    write_plain_file(ro / "clip.mov", "clip");
    if (!fs_support::testing::remount_read_only(ro.c_str())) return kMount;
    // The absent file lies on the read-only volume too, but it cannot be examined, so the answer
    // is false.
    if (!is_read_only_volume(ro / "clip.mov") || is_read_only_volume(other) || is_read_only_volume(ro / "absent"))
      return kReadOnly;
    // The refusal has to come before any copying, so the destination must not exist and the source
    // must remain.
    const auto refused = move_file(ro / "clip.mov", other / "clip.mov");
    if (refused) return kReadOnly;
    const ApiError api = file_error_to_api(refused.error());
    // The path and the opening words are fixed, while the part in brackets is the system's own
    // error text, so only the start and the closing bracket are compared.
    const std::string prefix = (ro / "clip.mov").string() + " is on a read-only volume (";
    if (api.code != ErrorCode::ReadOnlyFilesystem || !api.message.starts_with(prefix) || !api.message.ends_with(")") ||
        !fs::exists(ro / "clip.mov") || fs::exists(other / "clip.mov")) {
      std::fprintf(stderr, "%s\n", api.message.c_str());
      return kRoMessage;
    }
    return kOk;
  });
  // Without the needed rights the child cannot run, and the test is skipped rather than failed.
  if (rc == fs_support::testing::kNoMountNamespace) GTEST_SKIP() << "needs root and a private mount namespace";
  EXPECT_EQ(rc, kOk);
}

// The verified move: one rename on one volume; across volumes a copy that is read back before it
// takes its name, with the source left for the caller to remove once the move counts.
TEST_F(MoveFileTest, AVerifiedMoveKeepsTheSourceOfACopyUntilTheCallerRemovesIt) {
  const fs::path here = dir_.path() / "here.bin";
  write_plain_file(here, "same volume");
  const auto renamed = move_file_verified(here, dir_.path() / "sub/here.bin");
  ASSERT_TRUE(renamed) << fmt_file_error(renamed.error());
  EXPECT_EQ(*renamed, MoveKind::Renamed);
  EXPECT_FALSE(fs::exists(here));
  // The source name is used again to try the occupied destination on one volume, where the rename
  // itself refuses.
  write_plain_file(here, "new");
  const auto clash = move_file_verified(here, dir_.path() / "sub/here.bin");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().io_code, std::errc::file_exists);
  EXPECT_EQ(read_file(dir_.path() / "sub/here.bin"), "same volume");

  const fs::path other = dir_.path() / "other";
  fs::create_directories(other);
  const int rc = fs_support::testing::run_in_mount_namespace([&]() -> int {
    if (!fs_support::testing::mount_tmpfs("kz-other", other.c_str())) return kMount;
    const fs::path from = dir_.path() / "src.bin";
    // One MiB, the same size as the copy buffer.
    const std::string data(1 << 20, 'v');
    write_plain_file(from, data);
    const fs::path to = other / "dst.bin";
    const auto copied = move_file_verified(from, to);
    if (!copied || *copied != MoveKind::Copied) return kMoveFailed;
    // After a copy both files must exist with equal content; removing the source is a separate
    // step below.
    if (read_file(to) != data || read_file(from) != data || !same_file_content(from, to)) return kContent;
    for (const auto& e : fs::directory_iterator(other))
      if (e.path() != to) return kLeftovers;
    // The caller's half of the move: the source disappears only through this call.
    if (!remove_moved_source(from) || fs::exists(from)) return kRemoval;
    write_plain_file(from, "different");
    // The new source has 9 bytes against one MiB, so the size comparison settles it without
    // hashing.
    if (same_file_content(from, to)) return kContent;
    // The copy itself succeeds and verifies, and then the final rename finds the name taken. The
    // old destination must survive and the temporary file must be gone.
    const auto taken = move_file_verified(from, to);
    if (taken || taken.error().io_code != std::errc::file_exists || read_file(to) != data) return kClash;
    for (const auto& e : fs::directory_iterator(other))
      if (e.path() != to) return kLeftovers;
    return kOk;
  });
  if (rc == fs_support::testing::kNoMountNamespace) GTEST_SKIP() << "needs root and a private mount namespace";
  EXPECT_EQ(rc, kOk);
}

}  // namespace
}  // namespace kz::app_file
