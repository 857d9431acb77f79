// The folder a person picks for backups, claims and exports: a wrong choice is answered with
// the code of its kind and a sentence for the person, on real folders, real permissions and
// real read-only and full volumes.
#include "media_lib/media/destination_folder.hpp"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fs-support-testing/mount_namespace.hpp"
#include "fs-support/volume.hpp"
#include "media_lib/media/backup_claim.hpp"
#include "media_lib/media/backup_service.hpp"
#include "media_lib/media/backup_test_fixture.hpp"
#include "media_lib/media/export_service.hpp"

namespace kz::media_lib::test {
namespace {

namespace fs = std::filesystem;
namespace nst = fs_support::testing;
using app_file::ErrorCode;

// This thread without the capabilities that let root pass over file permissions, as a person's
// own account is; restored when it goes. The check and the copies run on this thread.
class WithoutPermissionOverrides {
 public:
  WithoutPermissionOverrides() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2];
    std::memcpy(reduced, saved_, sizeof reduced);
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
      reduced[cap / 32].effective &= ~(1u << (cap % 32));
    }
    active_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~WithoutPermissionOverrides() {
    if (active_) (void)::syscall(SYS_capset, &header_, saved_);
  }
  bool active() const { return active_; }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

enum class Command { Backup, Claim, ExportCopies, ExportResource };
constexpr Command kCommands[] = {Command::Backup, Command::Claim, Command::ExportCopies, Command::ExportResource};

const char* name_of(Command c) {
  switch (c) {
    case Command::Backup: return "backup_media_copies";
    case Command::Claim: return "claim_backup_copies";
    case Command::ExportCopies: return "export_media_copies";
    case Command::ExportResource: return "export_media_resource";
  }
  return "";
}
// The word the command's sentences name its destination with.
const char* destination_word(Command c) {
  return c == Command::Backup || c == Command::Claim ? "backup" : "export";
}

// What a command answered: its error as the page receives it, or the notes of its report.
struct Answer {
  std::optional<app_file::ApiError> error;
  std::vector<std::string> notes;  // the reasons of failures, in order
};

// What a case expects of one command: a code and a sentence ("{}" is the destination word), or
// success with a first failure note that starts with `note` (none when empty).
struct Expect {
  std::optional<ErrorCode> code;
  std::string text;
};

Expect refused(ErrorCode code, std::string text) { return {code, std::move(text)}; }
Expect answered(std::string first_note = "") { return {std::nullopt, std::move(first_note)}; }

struct Case {
  const char* name;
  // Makes the destination below `root` and answers its path.
  std::function<fs::path(const fs::path& root)> make;
  bool without_overrides = false;  // run as a person's own account is
  bool in_namespace = false;       // needs a private mount namespace (a volume is mounted)
  Expect backup, claim, export_copies, export_resource;
};

const Expect& expected(const Case& c, Command command) {
  switch (command) {
    case Command::Backup: return c.backup;
    case Command::Claim: return c.claim;
    case Command::ExportCopies: return c.export_copies;
    case Command::ExportResource: return c.export_resource;
  }
  return c.backup;
}

fs::path folder_with_mode(const fs::path& root, const char* name, fs::perms mode) {
  const fs::path dir = root / name;
  fs::create_directories(dir);
  fs::permissions(dir, mode);
  return dir;
}

class DestinationFolderTest : public BackupFixture {
 protected:
  void SetUp() override {
    BackupFixture::SetUp();
    item_ = add_file_item("a.jpg", std::string(kItemBytes, 'k'));
    resource_ = std::stoll(master_of(item_));
  }

  Answer run(Command command, const fs::path& folder) {
    Answer a;
    const std::vector<int64_t> ids{item_};
    auto note_all = [&](const auto& failures) {
      for (const auto& f : failures) a.notes.push_back(f.reason);
    };
    switch (command) {
      case Command::Backup: {
        auto r = backup_media_to_folder(*db_, ids, folder, {});
        if (!r) a.error = copy_command_error_to_api(r.error());
        else note_all(r->failures);
        break;
      }
      case Command::Claim: {
        auto r = claim_backup_copies(*db_, folder);
        if (!r) a.error = copy_command_error_to_api(r.error());
        else a.notes = r->failures;
        break;
      }
      case Command::ExportCopies: {
        auto r = export_media_copies(*db_, ids, folder, std::nullopt);
        if (!r) a.error = copy_command_error_to_api(r.error());
        else note_all(r->failures);
        break;
      }
      case Command::ExportResource: {
        auto r = export_media_resource(*db_, item_, resource_, folder, std::nullopt);
        if (!r) a.error = copy_command_error_to_api(r.error());
        else note_all(r->failures);
        break;
      }
    }
    return a;
  }

  // Runs every command against the case's destination and compares.
  void check(const Case& c, const fs::path& root) {
    for (const Command command : kCommands) {
      SCOPED_TRACE(std::string(c.name) + ": " + name_of(command));
      const fs::path folder = c.make(root / name_of(command));
      Answer a;
      {
        std::optional<WithoutPermissionOverrides> person;
        if (c.without_overrides) {
          person.emplace();
          ASSERT_TRUE(person->active()) << "the capabilities of this thread could not be lowered";
        }
        a = run(command, folder);
      }
      const Expect& e = expected(c, command);
      const std::string text = fmt::format(fmt::runtime(e.text), destination_word(command));
      if (e.code) {
        ASSERT_TRUE(a.error) << "answered without an error";
        EXPECT_EQ(app_file::to_string(a.error->code), app_file::to_string(*e.code));
        EXPECT_EQ(a.error->message, text);
        EXPECT_FALSE(a.error->reason);
      } else {
        ASSERT_FALSE(a.error) << app_file::to_string(a.error->code) << " " << a.error->message;
        if (text.empty()) {
          EXPECT_TRUE(a.notes.empty()) << a.notes.front();
        } else {
          ASSERT_FALSE(a.notes.empty());
          EXPECT_EQ(a.notes.front().substr(0, text.size()), text) << a.notes.front();
        }
      }
    }
  }

  // Larger than the small volume of the full-disk case.
  static constexpr size_t kItemBytes = 256 * 1024;
  int64_t item_ = 0;
  int64_t resource_ = 0;
};

TEST_F(DestinationFolderTest, APickedFolderIsRefusedWithTheCodeOfItsKindAndASentence) {
  const std::vector<Case> cases = {
      {"a folder that does not exist", [](const fs::path& root) { return root / "nowhere"; }, false, false,
       refused(ErrorCode::FileNotFound, "The {} destination is not a folder."),
       refused(ErrorCode::FileNotFound, "The {} destination is not a folder."),
       refused(ErrorCode::FileNotFound, "The {} destination is not a folder."),
       refused(ErrorCode::FileNotFound, "The {} destination is not a folder.")},
      {"a file in place of the folder",
       [](const fs::path& root) {
         fs::create_directories(root);
         std::ofstream(root / "notes.txt") << "a file";
         return root / "notes.txt";
       },
       false, false, refused(ErrorCode::InvalidParam, "The {} destination is not a folder."),
       refused(ErrorCode::InvalidParam, "The {} destination is not a folder."),
       refused(ErrorCode::InvalidParam, "The {} destination is not a folder."),
       refused(ErrorCode::InvalidParam, "The {} destination is not a folder.")},
      {"a folder below a file",
       [](const fs::path& root) {
         fs::create_directories(root);
         std::ofstream(root / "notes.txt") << "a file";
         return root / "notes.txt" / "Backups";
       },
       false, false, refused(ErrorCode::InvalidParam, "The {} destination is not a folder."),
       refused(ErrorCode::InvalidParam, "The {} destination is not a folder."),
       refused(ErrorCode::InvalidParam, "The {} destination is not a folder."),
       refused(ErrorCode::InvalidParam, "The {} destination is not a folder.")},
      // Claiming only reads: a folder that may be read is claimed.
      {"a folder the person may not write into",
       [](const fs::path& root) { return folder_with_mode(root, "Locked", fs::perms(0555)); }, true, false,
       refused(ErrorCode::PermissionDenied, "The {} destination cannot be written to."), answered(),
       refused(ErrorCode::PermissionDenied, "The {} destination cannot be written to."),
       refused(ErrorCode::PermissionDenied, "The {} destination cannot be written to.")},
      {"a folder the person may not list",
       [](const fs::path& root) { return folder_with_mode(root, "Drop box", fs::perms(0333)); }, true, false,
       answered(), refused(ErrorCode::PermissionDenied, "The {} destination cannot be read."), answered(),
       answered()},
      {"a folder behind one the person may not enter",
       [](const fs::path& root) {
         const fs::path closed = folder_with_mode(root, "Closed", fs::perms(0700));
         fs::create_directories(closed / "Inner");
         fs::permissions(closed, fs::perms(0600));
         return closed / "Inner";
       },
       true, false, refused(ErrorCode::PermissionDenied, "The {} destination cannot be written to."),
       refused(ErrorCode::PermissionDenied, "The {} destination cannot be read."),
       refused(ErrorCode::PermissionDenied, "The {} destination cannot be written to."),
       refused(ErrorCode::PermissionDenied, "The {} destination cannot be written to.")},
      // A taken name is never overwritten: the copy takes the next free name.
      {"a name already taken",
       [](const fs::path& root) {
         fs::create_directories(root);
         std::ofstream(root / "a.jpg") << "the person's own file";
         return root;
       },
       false, false, answered(), answered(), answered(), answered()},
  };
  for (const auto& c : cases) check(c, dir_ / "dest" / c.name);

  // The taken names kept the person's files.
  for (const Command command : kCommands) {
    std::ifstream in(dir_ / "dest" / "a name already taken" / name_of(command) / "a.jpg");
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, "the person's own file") << name_of(command);
  }
  EXPECT_TRUE(fs::exists(dir_ / "dest" / "a name already taken" / "export_media_copies" / "a (1).jpg"));
  // Nothing was registered for a refused backup destination: only the ones that were answered.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM storage_endpoints WHERE provider = 'backup' AND stable_key LIKE '%nowhere%'"),
            0);
}

// A read-only volume and a full one, mounted in a namespace of the test's own.
TEST_F(DestinationFolderTest, AReadOnlyVolumeIsRefusedAndAFullOneIsToldFileByFile) {
  in_namespace([&] {
    const fs::path ro = dir_ / "ro";
    fs::create_directories(ro);
    ASSERT_TRUE(nst::mount_tmpfs("kz-dest-ro", ro.c_str()));
    for (const Command command : kCommands) fs::create_directories(ro / "read-only" / name_of(command));
    ASSERT_TRUE(nst::remount_read_only(ro.c_str()));

    const fs::path full = dir_ / "full";
    fs::create_directories(full);
    ASSERT_EQ(::mount("kz-dest-full", full.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);

    const std::vector<Case> cases = {
        // Claiming reads only: a read-only backup disk is claimed like any other.
        {"read-only", [](const fs::path& root) { return root; }, false, true,
         refused(ErrorCode::ReadOnlyFilesystem, "The {} destination is on a read-only volume."), answered(),
         refused(ErrorCode::ReadOnlyFilesystem, "The {} destination is on a read-only volume."),
         refused(ErrorCode::ReadOnlyFilesystem, "The {} destination is on a read-only volume.")},
        // A full volume is found only by writing: each file that did not fit is a note.
        {"full",
         [](const fs::path& root) {
           fs::create_directories(root);
           return root;
         },
         false, true, answered("Copy failed: "), answered(), answered("Copy failed: "), answered("Copy failed: ")},
    };
    check(cases[0], ro / "read-only");
    check(cases[1], full);
  });
}

}  // namespace
}  // namespace kz::media_lib::test
