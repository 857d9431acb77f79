// The backup, claim, export, duplicate, checkup and relocation commands through the real
// executable on a fresh home, and the start-up move of a store under its former folder name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test-support/env.hpp"
#include "test-support/invoke.hpp"

namespace kz::media_lib {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// What one run of the program gave: its exit status, its standard output as JSON and its standard
// error as plain text. Failed commands put their message in err, which is why the assertions print
// it.
struct Result {
  int status = -1;
  Json answer;
  std::string err;
};

// Runs one command in a process of its own, so whatever one call leaves for the next has to be
// stored under the home. The key variable is unset so that a value in the tester's environment
// cannot change the outcome.
Result invoke(const fs::path& home, const std::string& command, const std::string& args) {
  kz::testing::InvokeEnv env{.home = home};
  env.unset.push_back("KELMO_ZIB_DATABASE_KEY");
  auto run = kz::testing::invoke_executable(KZ_KELMOZIB_EXE, env, command, args);
  // With false as its third argument the parser returns a discarded value in place of throwing. A
  // command that failed without JSON on its output can then still be judged by status and err.
  return {run.status, Json::parse(run.out, nullptr, false), run.err};
}

// The calls share one home and build on each other: the backup and the claim name the same folder,
// which the endpoint list then shows once, and the relocation moves that endpoint. Reordering them
// changes the expected answers.
TEST(BackupCommands, AnswerThroughInvokeOnAFreshHome) {
  kz::testing::TempDir home;
  const fs::path dest = home / "Backup";
  fs::create_directories(dest);
  // This is the one file the claim below finds, so it accounts for unmatched being 1.
  std::ofstream(dest / "notes.txt") << "not in the library";
  const std::string target = dest.string();

  // An empty list of items is no error: the folder is accepted and the report names it, with
  // nothing copied.
  const auto backup = invoke(home, "backup_media_copies", R"({"mediaIds":[],"targetDir":")" + target + R"("})");
  ASSERT_EQ(backup.status, 0) << backup.err;
  EXPECT_EQ(backup.answer.dump(), R"({"endpointLabel":"Backup","copied":[],"skipped":[],"failures":[]})");

  const auto claim = invoke(home, "claim_backup_copies", R"({"targetDir":")" + target + R"("})");
  ASSERT_EQ(claim.status, 0) << claim.err;
  EXPECT_EQ(claim.answer.dump(),
            R"({"endpointLabel":"Backup","claimed":0,"alreadyKnown":0,"unmatched":1,"failures":[],"ownFiles":0})");

  // The fresh library has no item 1; an unknown id is answered with a count of zero, not with a
  // failure.
  const auto plaintext = invoke(home, "plaintext_backup_copies", R"({"mediaId":1})");
  ASSERT_EQ(plaintext.status, 0) << plaintext.err;
  EXPECT_EQ(plaintext.answer.dump(), R"({"count":0,"devices":[]})");

  // An item that is gone is a failure inside the report, and the command itself still exits with
  // 0.
  const auto exported = invoke(home, "export_media_copies", R"({"mediaIds":[7],"targetDir":")" + target + R"("})");
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(exported.answer.dump(),
            R"({"exported":[],"failures":[{"mediaId":7,"name":"","reason":"This item is no longer in the library."}]})");

  // Here one particular file is asked for, so its absence fails the whole command: exit status 1,
  // with the sentence on standard error.
  const auto resource = invoke(home, "export_media_resource",
                               R"({"mediaId":7,"resourceId":3,"targetDir":")" + target + R"("})");
  EXPECT_EQ(resource.status, 1);
  EXPECT_NE(resource.err.find("This file is no longer on the item."), std::string::npos) << resource.err;

  const auto groups = invoke(home, "list_duplicate_groups", "{}");
  ASSERT_EQ(groups.status, 0) << groups.err;
  EXPECT_EQ(groups.answer, Json::array());

  const auto checkup = invoke(home, "library_checkup", "{}");
  ASSERT_EQ(checkup.status, 0) << checkup.err;
  EXPECT_EQ(checkup.answer.dump(), R"({"duplicateGroups":0,"duplicateFiles":0,"reclaimableBytes":0,)"
                                   R"("singleCopyItems":0,"singleCopyBytes":0,"pendingFiles":0,"duplicateItems":0,)"
                                   R"("reachableReclaimableBytes":0})");

  // The backup folder became an endpoint without copies: any folder is accepted for it.
  const auto endpoints = invoke(home, "list_storage_endpoints", "{}");
  ASSERT_EQ(endpoints.status, 0) << endpoints.err;
  // Two endpoints: the library's own storage and the Backup folder. The claim after the backup
  // added no second one for the same folder.
  ASSERT_EQ(endpoints.answer.size(), 2u) << endpoints.answer.dump();
  const int64_t id = endpoints.answer[1]["id"];
  const fs::path moved = home / "Moved";
  fs::create_directories(moved);
  const auto relocated = invoke(home, "relocate_storage_endpoint",
                                R"({"endpointId":)" + std::to_string(id) + R"(,"dir":")" + moved.string() + R"("})");
  ASSERT_EQ(relocated.status, 0) << relocated.err;
  // The answer holds the resolved path, so the expected one is resolved as well; otherwise a
  // temporary directory reached through a link would not compare equal.
  EXPECT_EQ(relocated.answer["mountPath"], fs::canonical(moved).string());

  // Endpoint 1 is the library's own storage, which is refused even though the folder exists and
  // was accepted for the other endpoint.
  const auto root = invoke(home, "relocate_storage_endpoint", R"({"endpointId":1,"dir":")" + moved.string() + R"("})");
  EXPECT_EQ(root.status, 1);
  EXPECT_NE(root.err.find("This library's own storage cannot be relocated here."), std::string::npos) << root.err;
}

// A destination the person picked that cannot take the copies is their choice, not a fault of
// the program: the answer carries the code of its kind and the sentence for the person.
TEST(BackupCommands, APickedDestinationIsRefusedWithTheCodeOfItsKind) {
  kz::testing::TempDir home;
  std::ofstream(home / "notes.txt") << "a file";
  const fs::path locked = home / "Locked";
  fs::create_directories(locked);
  // Mode 0555 lets the folder be listed and entered but not written into. Root passes over such
  // modes, hence the wrapper below.
  fs::permissions(locked, fs::perms(0555));
  // The program run as a person's own account is: without root's power over permissions.
  const fs::path as_person = home / "as-person";
  // Capabilities taken out of the bounding set are not regained when root executes a program, so
  // the executable runs without the power to override file modes. The execs replace the shell,
  // which makes the exit status the program's own, and "$@" hands the arguments on unchanged.
  std::ofstream(as_person) << "#!/bin/sh\nexec setpriv --bounding-set=-dac_override,-dac_read_search,-fowner -- '"
                           << KZ_KELMOZIB_EXE << "' \"$@\"\n";
  fs::permissions(as_person, fs::perms(0755));
  // Dropping from the bounding set needs a privilege of its own and the setpriv tool. Where either
  // is lacking, the checks that depend on the wrapper are left out and the others still run.
  const bool can_drop = std::system("setpriv --bounding-set=-dac_override true >/dev/null 2>&1") == 0;

  // One refusal: the command and its arguments, whether it runs through the wrapper, and the code
  // and sentence expected back.
  struct Row {
    std::string what, command;
    Json args;
    bool as_person;
    std::string code, message;
  };
  const std::string missing = (home / "nowhere").string(), file = (home / "notes.txt").string();
  // The sentence for a missing path and for a plain file is the same, so the code tells them
  // apart: FILE_NOT_FOUND against INVALID_PARAM. The export rows name item 7, which does not
  // exist, and still expect the destination's error: the folder has to be checked before the
  // items. Only the row with a usable folder gets as far as the missing file.
  const std::vector<Row> rows = {
      {"missing", "backup_media_copies", {{"mediaIds", Json::array()}, {"targetDir", missing}}, false,
       "FILE_NOT_FOUND", "The backup destination is not a folder."},
      {"file", "backup_media_copies", {{"mediaIds", Json::array()}, {"targetDir", file}}, false, "INVALID_PARAM",
       "The backup destination is not a folder."},
      {"unwritable", "backup_media_copies", {{"mediaIds", Json::array()}, {"targetDir", locked.string()}}, true,
       "PERMISSION_DENIED", "The backup destination cannot be written to."},
      {"missing", "claim_backup_copies", {{"targetDir", missing}}, false, "FILE_NOT_FOUND",
       "The backup destination is not a folder."},
      {"file", "claim_backup_copies", {{"targetDir", file}}, false, "INVALID_PARAM",
       "The backup destination is not a folder."},
      {"missing", "export_media_copies", {{"mediaIds", {7}}, {"targetDir", missing}}, false, "FILE_NOT_FOUND",
       "The export destination is not a folder."},
      {"file", "export_media_copies", {{"mediaIds", {7}}, {"targetDir", file}}, false, "INVALID_PARAM",
       "The export destination is not a folder."},
      {"unwritable", "export_media_copies", {{"mediaIds", {7}}, {"targetDir", locked.string()}}, true,
       "PERMISSION_DENIED", "The export destination cannot be written to."},
      {"missing", "export_media_resource", {{"mediaId", 7}, {"resourceId", 3}, {"targetDir", missing}}, false,
       "FILE_NOT_FOUND", "The export destination is not a folder."},
      {"no such file", "export_media_resource", {{"mediaId", 7}, {"resourceId", 3}, {"targetDir", home.path().string()}},
       false, "INVALID_PARAM", "This file is no longer on the item."},
      {"own storage", "relocate_storage_endpoint", {{"endpointId", 1}, {"dir", home.path().string()}}, false,
       "INVALID_PARAM", "This library's own storage cannot be relocated here."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command + ", " + row.what);
    // The wrapper could not start the program here, so the row would fail for a reason that has
    // nothing to do with the refusal.
    if (row.as_person && !can_drop) continue;
    kz::testing::InvokeEnv env{.home = home};
    env.unset.push_back("KELMO_ZIB_DATABASE_KEY");
    const auto run = kz::testing::invoke_executable(row.as_person ? as_person : fs::path(KZ_KELMOZIB_EXE), env,
                                                    row.command, row.args.dump());
    ASSERT_EQ(run.status, 1) << run.out << run.err;
    // All of standard error has to be one JSON object. Any other text beside it makes the parse
    // fail, and value() then throws because it is called on something that is no object.
    const Json answer = Json::parse(run.err, nullptr, false);
    EXPECT_EQ(answer.value("code", ""), row.code) << run.err;
    EXPECT_EQ(answer.value("message", ""), row.message) << run.err;
  }
  // Claiming only reads: the folder the person may not write into is claimed.
  if (can_drop) {
    kz::testing::InvokeEnv env{.home = home};
    env.unset.push_back("KELMO_ZIB_DATABASE_KEY");
    const auto claim = kz::testing::invoke_executable(as_person, env, "claim_backup_copies",
                                                      Json{{"targetDir", locked.string()}}.dump());
    EXPECT_EQ(claim.status, 0) << claim.err;
  }
}

// Two items of one content, one of them backed up: every live copy is a row of the group, so
// the backed-up item is listed, and counted, twice.
TEST(BackupCommands, ABackupCopyIsListedAndCountedInItsDuplicateGroup) {
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  kz::testing::TempDir home;
  const fs::path pics = home / "Pics";
  fs::create_directories(pics);
  const std::string make = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i color=c=red:s=16x9 -frames:v 1 '" +
                           (pics / "a.png").string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  // A byte-for-byte copy, so both files have one content hash and form a single group once added.
  fs::copy_file(pics / "a.png", pics / "b.png");
  const int64_t size = static_cast<int64_t>(fs::file_size(pics / "a.png"));
  const auto added = invoke(home, "add_medias",
                            Json{{"paths", {(pics / "a.png").string(), (pics / "b.png").string()}}}.dump());
  ASSERT_EQ(added.status, 0) << added.err;
  const auto before = invoke(home, "list_duplicate_groups", "{}");
  ASSERT_EQ(before.status, 0) << before.err;
  ASSERT_EQ(before.answer.size(), 1u) << before.answer.dump();
  EXPECT_EQ(before.answer[0]["count"], 2);
  // One of the two copies is kept, so only one file's size can be reclaimed.
  EXPECT_EQ(before.answer[0]["reclaimable"], size);
  // The item to back up is taken from the group itself, so the test does not depend on which of
  // the two is listed first.
  const int64_t first = before.answer[0]["items"][0]["id"];

  const fs::path dest = home / "Backup";
  fs::create_directories(dest);
  const auto backup = invoke(home, "backup_media_copies",
                             Json{{"mediaIds", {first}}, {"targetDir", dest.string()}}.dump());
  ASSERT_EQ(backup.status, 0) << backup.err;
  ASSERT_EQ(backup.answer["copied"].size(), 1u) << backup.answer.dump();

  const auto after = invoke(home, "list_duplicate_groups", "{}");
  ASSERT_EQ(after.status, 0) << after.err;
  ASSERT_EQ(after.answer.size(), 1u) << after.answer.dump();
  const Json& group = after.answer[0];
  EXPECT_EQ(group["count"], 3);
  EXPECT_EQ(group["itemSize"], size);
  // Three copies of one content, one of them kept: 3 - 1 = 2 sizes. The backup counts as
  // reclaimable like any other copy.
  EXPECT_EQ(group["reclaimable"], 2 * size);
  ASSERT_EQ(group["items"].size(), 3u);
  // The rows of the backed-up item stand next to each other, with the same id in both; the third
  // row is the other item.
  EXPECT_EQ(group["items"][0]["id"], first);
  EXPECT_EQ(group["items"][1]["id"], first);
  const auto checkup = invoke(home, "library_checkup", "{}");
  ASSERT_EQ(checkup.status, 0) << checkup.err;
  EXPECT_EQ(checkup.answer["duplicateGroups"], 1);
  // The checkup leaves out the copy that is kept: the group counts 3 files, of which 2 are
  // duplicates.
  EXPECT_EQ(checkup.answer["duplicateFiles"], 2);
  EXPECT_EQ(checkup.answer["reclaimableBytes"], 2 * size);
  EXPECT_EQ(checkup.answer["singleCopyItems"], 1);  // the item that was not backed up
}

// The old folder is filled before the program has ever run on this home. The checkup is only a
// means to start it, as the move happens at start-up and not in the command.
TEST(BackupCommands, AStoreUnderItsFormerNameIsMovedAtStartUp) {
  kz::testing::TempDir home;
  const fs::path data = home / ".local/share/com.quorvan.kelmozib";
  fs::create_directories(data / "contents/ab/cd");
  std::ofstream(data / "contents/ab/cd/abcd.jpg") << "blob";
  const auto r = invoke(home, "library_checkup", "{}");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(data / "contents"));
  std::ifstream moved(data / "contents.noindex/ab/cd/abcd.jpg");
  std::string bytes;
  // Reading stops at white space, which the word written above does not contain. If the file was
  // not moved, the stream fails to open, bytes stays empty and the comparison fails.
  moved >> bytes;
  EXPECT_EQ(bytes, "blob");
}

}  // namespace
}  // namespace kz::media_lib
