// What a copy that does not finish leaves in the folder, on the roads that write a whole copy for
// the person: an export of a plain file or of a vault file (decrypted on the way) and a backup.
// A table of the situations: a vault file damaged or cut short before the copy, a source cut
// while it is copied, and a copy killed part way (SIGKILL of the process that makes it, once its
// unfinished file is seen growing); and a stick whose file system cannot link. No name in the
// folder ever shows a copy cut short, no readable start of a damaged vault file stays, and what
// a resume needs stays for it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e-core-testing/damage.hpp"
#include "e2e-core/session.hpp"
#include "fs-support-testing/files.hpp"
#include "fs-support-testing/recording_observer.hpp"
#include "fs-support/file_info.hpp"
#include "media_lib/media/backup_service.hpp"
#include "media_lib/media/backup_test_fixture.hpp"
#include "media_lib/media/commands_e2e_support.hpp"
#include "media_lib/media/export_service.hpp"
#include "test-support/eventually.hpp"
#include "test-support/invoke.hpp"

namespace kz::media_lib::test {
namespace {

namespace fs = std::filesystem;
using e2e_core::SealedFileFault;
using e2e_core::testing::Damage;
using fs_support::testing::read_file;

constexpr std::string_view kExportCopyPrefix = ".kz-export-";
constexpr std::string_view kBackupCopyPrefix = ".kz-backup-";

// Bytes that differ from one position to the next, so that a copy put together wrongly shows.
std::string pattern(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + i / 4093) & 0xFF);
  return out;
}

// Every regular file below `folder`, relative, sorted.
std::set<std::string> files_below(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) out.insert(e.path().lexically_relative(folder).string());
  }
  return out;
}

// What an unfinished copy is named: the hidden file of a plain copy or a backup, or the partial
// file of a decryption with its checkpoint.
bool is_unfinished_copy(const std::string& name) {
  const std::string leaf = fs::path(name).filename().string();
  return is_copy_in_progress_name(leaf, kExportCopyPrefix) || is_copy_in_progress_name(leaf, kBackupCopyPrefix) ||
         leaf.ends_with(".partial") || leaf.ends_with(".partial.checkpoint.json");
}

// Cuts a source to half its length once the copy's first file is created in the destination
// (before a byte of the source is copied into it).
class CutSourceOnFirstCopy final : public fs_support::WriteObserver {
 public:
  CutSourceOnFirstCopy(fs::path source, fs::path destination)
      : source_(std::move(source)), destination_(destination.string() + "/") {}
  void observe(const fs_support::WriteEvent& event) override {
    if (cut_ || event.op != fs_support::WriteOp::CreateFile || event.outcome != fs_support::WriteOutcome::Done ||
        !event.path.string().starts_with(destination_))
      return;
    cut_ = true;
    ASSERT_EQ(::truncate(source_.c_str(), static_cast<off_t>(fs::file_size(source_) / 2)), 0);
  }
  bool cut() const { return cut_; }

 private:
  const fs::path source_;
  const std::string destination_;
  bool cut_ = false;
};

class CopiesLeftBehind : public ExecutableCommands<BackupFixture> {
 protected:
  void SetUp() override {
    ExecutableCommands<BackupFixture>::SetUp();
    session_ = open_test_session(sessions_);
  }

  // A fresh destination folder.
  fs::path new_folder(const std::string& name) {
    const fs::path folder = dir_ / "to" / name;
    fs::create_directories(folder);
    return folder;
  }

  static std::string reasons(const std::vector<MediaExportFailure>& failures) {
    std::string out;
    for (const auto& f : failures) out += f.reason + ";";
    return out;
  }
  static std::string reasons(const std::vector<MediaBackupNote>& notes) {
    std::string out;
    for (const auto& n : notes) out += n.reason + ";";
    return out;
  }

  e2e_core::SessionStore sessions_;
  std::optional<e2e_core::VaultSession> session_;
};

enum class Road { Export, Backup };

struct Situation {
  std::string name;
  Road road;
  bool sealed;
  std::optional<Damage> before;  // the vault file is damaged before the copy
  bool cut_while_copied;
  std::string reason;  // the failure said; empty: copied whole
};

// Damaged and cut sources, on export and backup, plain and sealed.
TEST_F(CopiesLeftBehind, DamagedAndCutSourcesLeaveNoCopyCutShortAndNoReadableStart) {
  using e2e_core::sealed_file_sentence;
  const std::vector<Situation> situations = {
      {"a vault file with a changed byte, exported", Road::Export, true, Damage::ChangedMiddleChunk, false,
       sealed_file_sentence(SealedFileFault::Altered, "exported")},
      {"a vault file cut short, exported", Road::Export, true, Damage::Cut, false,
       sealed_file_sentence(SealedFileFault::CutShort, "exported")},
      {"a vault file with a damaged header, exported", Road::Export, true, Damage::Header, false,
       sealed_file_sentence(SealedFileFault::HeaderUnreadable, "exported")},
      {"a vault file cut while it is exported", Road::Export, true, std::nullopt, true,
       sealed_file_sentence(SealedFileFault::CutShort, "exported")},
      {"a plain file cut while it is exported", Road::Export, false, std::nullopt, true,
       std::string(export_reason::kChanged)},
      {"a plain file exported", Road::Export, false, std::nullopt, false, ""},
      // A backup copies a vault file as it is, damage and all: it never holds readable bytes.
      {"a vault file with a changed byte, backed up", Road::Backup, true, Damage::ChangedMiddleChunk, false, ""},
      {"a vault file cut short, backed up", Road::Backup, true, Damage::Cut, false, ""},
      {"a vault file cut while it is backed up", Road::Backup, true, std::nullopt, true,
       std::string(backup_reason::kNotIdentical)},
      {"a plain file cut while it is backed up", Road::Backup, false, std::nullopt, true,
       std::string(backup_reason::kNotIdentical)},
  };
  int n = 0;
  for (const Situation& s : situations) {
    SCOPED_TRACE(s.name);
    const std::string id = std::to_string(++n);
    const int64_t item = s.sealed ? add_sealed_item(*session_, "clip" + id + ".mp4.kze",
                                                    e2e_core::testing::several_chunks_of_plaintext())
                                  : add_file_item("clip" + id + ".mp4", pattern(3 * (1 << 20) + 5));
    const fs::path source = file_of(item);
    if (s.before) e2e_core::testing::damage_sealed_file(source, *s.before);
    const fs::path folder = new_folder(id);

    CutSourceOnFirstCopy cutter(source, folder);
    std::optional<fs_support::testing::ScopedObserver> scoped;
    if (s.cut_while_copied) scoped.emplace(cutter);
    const std::string source_bytes = read_file(source);
    std::string said;
    if (s.road == Road::Export) {
      auto r = export_media_copies(*db_, std::vector<int64_t>{item}, folder, session_);
      ASSERT_TRUE(r) << r.error().message;
      said = reasons(r->failures);
    } else {
      auto r = backup_media_to_folder(*db_, std::vector<int64_t>{item}, folder);
      ASSERT_TRUE(r) << r.error().message;
      said = reasons(r->failures);
    }
    scoped.reset();
    EXPECT_EQ(cutter.cut(), s.cut_while_copied);
    EXPECT_EQ(said, s.reason.empty() ? "" : s.reason + ";");

    const auto left = files_below(folder);
    if (!s.reason.empty()) {
      EXPECT_TRUE(left.empty()) << *left.begin();
      continue;
    }
    // The one copy made is whole: the source's own bytes (a vault file's sealed bytes).
    ASSERT_EQ(left.size(), 1u);
    const std::string copy = read_file(folder / *left.begin());
    EXPECT_TRUE(copy == source_bytes) << "a copy of " << copy.size() << " bytes of " << source_bytes.size();
  }
}

// A stick (FAT through the kernel, or exFAT through FUSE: neither renames without replacing nor
// links) takes whole copies under their names all the same, from an export of a plain file and
// of a vault file and from a backup; a second export of the same item gets the next free name.
TEST_F(CopiesLeftBehind, CopiesReachTheirNamesOnAStickThatCannotLink) {
  const std::string bytes = pattern(3 * (1 << 20) + 5);
  const int64_t plain_item = add_file_item("clip.mp4", bytes);
  const int64_t sealed_item =
      add_sealed_item(*session_, "film.mp4.kze", e2e_core::testing::several_chunks_of_plaintext());
  const fs::path stick = dir_ / "media" / "Stick";
  fs::create_directories(stick);
  const fs::path no_volume = dir_ / "no-volume";  // said by the child, which has no other way
  in_namespace([&] {
    auto volume = fs_support::testing::FatVolume::mount(dir_ / "stick.img", stick, 32);
    if (!volume) {
      fs_support::testing::write_plain_file(no_volume, "");
      return;
    }
    fs::create_directories(stick / "Backups");
    const std::vector<int64_t> both{plain_item, sealed_item};
    for (const char* round : {"first", "second"}) {
      SCOPED_TRACE(round);
      auto r = export_media_copies(*db_, both, stick, session_);
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(reasons(r->failures), "");
    }
    auto b = backup_media_to_folder(*db_, std::vector<int64_t>{plain_item}, stick / "Backups");
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_EQ(reasons(b->failures), "");
    EXPECT_EQ(files_below(stick), (std::set<std::string>{"Backups/clip.mp4", "clip (1).mp4", "clip.mp4",
                                                          "film (1).mp4", "film.mp4"}));
    for (const char* name : {"clip.mp4", "clip (1).mp4", "Backups/clip.mp4"}) {
      EXPECT_TRUE(read_file(stick / name) == bytes) << name;
    }
    for (const char* name : {"film.mp4", "film (1).mp4"}) {
      EXPECT_TRUE(read_file(stick / name) == e2e_core::testing::several_chunks_of_plaintext()) << name;
    }
  });
  if (fs::exists(no_volume)) GTEST_SKIP() << "no FAT volume here (neither a FAT driver in the kernel nor exFAT through FUSE)";
}

// A child that makes a copy, killed part way.
class KilledChild {
 public:
  explicit KilledChild(pid_t pid) : pid_(pid) {}
  KilledChild(const KilledChild&) = delete;
  KilledChild& operator=(const KilledChild&) = delete;
  ~KilledChild() {
    if (running_) {
      ::kill(pid_, SIGKILL);
      (void)::waitpid(pid_, nullptr, 0);
    }
  }

  // Waits until a file below `folder` holds part of a copy of `whole` bytes, stops the child,
  // and kills it (SIGKILL) while that file is still unfinished: stopped, the child cannot finish
  // it in between. When it had finished it on the way, the child goes on and the wait with it.
  // Answers whether the kill landed inside a copy (false: the child ended first).
  bool kill_inside_a_copy(const fs::path& folder, uint64_t whole) {
    auto unfinished_copy = [&] {
      std::error_code ec;
      for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        // A decryption's checkpoint (and the temporary file it is written through) holds none of it.
        if (it->path().filename().string().find(".checkpoint.json") != std::string::npos) continue;
        std::error_code size_ec;
        const auto size = it->is_regular_file(size_ec) ? it->file_size(size_ec) : 0;
        if (!size_ec && size > 0 && size < whole) return true;
      }
      return false;
    };
    while (running_) {
      const bool seen = kz::testing::eventually_holds([&] { return unfinished_copy() || ended(); },
                                                      std::chrono::seconds(120), std::chrono::milliseconds(1));
      if (!seen || ended()) break;
      ::kill(pid_, SIGSTOP);
      int status = 0;
      if (::waitpid(pid_, &status, WUNTRACED) != pid_ || !WIFSTOPPED(status)) {
        running_ = false;  // it ended before the stop
        break;
      }
      if (unfinished_copy()) {
        ::kill(pid_, SIGKILL);
        (void)::waitpid(pid_, &status, 0);
        running_ = false;
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      }
      ::kill(pid_, SIGCONT);
    }
    return false;
  }

 private:
  bool ended() {
    if (!running_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) running_ = false;
    return !running_;
  }

  pid_t pid_;
  bool running_ = true;
};

enum class KilledRoad { PlainExport, SealedExport, Backup };

// A copy killed part way (the process making it gets SIGKILL while its unfinished file grows):
// the folder shows no copy cut short under a name, only the unfinished file of its road; a start
// of the program leaves that alone (it lies in the person's folder, where no note of ours
// vouches for it); and the next copy into the folder either resumes it (a decryption, whose
// source is sound) or removes it and makes its copy whole.
TEST_F(CopiesLeftBehind, AKilledCopyShowsNothingCutShortUnderAName) {
  constexpr size_t kBig = 64u << 20;
  const std::string plain = pattern(kBig);
  const int64_t plain_item = add_file_item("big.bin", plain);
  const int64_t sealed_item = add_sealed_item(*session_, "big.mp4.kze", plain, "/home/u/Videos/big.mp4");
  hand_over();
  take_back();  // the library the executable uses, for the copies made here

  struct Case {
    const char* name;
    KilledRoad road;
    std::string whole_name;  // the copy's name once whole
  };
  const Case cases[] = {
      {"a plain file exported", KilledRoad::PlainExport, "big.bin"},
      {"a vault file exported", KilledRoad::SealedExport, "big.mp4"},
      {"a plain file backed up", KilledRoad::Backup, "big.bin"},
  };
  const kz::testing::InvokeEnv env{.home = dir_ / "home",
                                   .set = {{"KELMO_ZIB_DATABASE_KEY", std::string(kFixtureDatabaseKey)}}};
  const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(quiet, 0);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t item = c.road == KilledRoad::SealedExport ? sealed_item : plain_item;
    const auto args = [&](const fs::path& folder) {
      return Json{{"mediaIds", Json::array({item})}, {"targetDir", folder.string()}}.dump();
    };
    const char* command = c.road == KilledRoad::Backup ? "backup_media_copies" : "export_media_copies";
    auto start = [&](const fs::path& folder) -> pid_t {
      if (c.road != KilledRoad::SealedExport) {
        return kz::testing::spawn_invoke(KZ_KELMOZIB_EXE, env, command, args(folder), quiet, quiet);
      }
      // A vault session lives in its process: the export runs in a child of this one.
      const pid_t pid = ::fork();
      if (pid == 0) {
        new std::shared_ptr<Database>(std::move(db_));  // the parent's pool threads are not here
        test_hooks::reset_process_identity_and_clock();
        auto db = setup_database(DatabaseSetup{data_dir() / "data.db", data_dir() / "installation.json", true,
                                               std::string(kFixtureDatabaseKey)});
        if (!db) ::_exit(3);
        (void)export_media_copies(**db, std::vector<int64_t>{item}, folder, session_);
        ::_exit(0);
      }
      return pid;
    };

    // Rounds until one is killed inside its copy (a round whose child finished first proves
    // nothing about a kill).
    fs::path folder;
    bool killed = false;
    for (int round = 0; round < 5 && !killed; ++round) {
      folder = new_folder("killed" + std::to_string(++n));
      const pid_t pid = start(folder);
      ASSERT_GT(pid, 0);
      KilledChild child(pid);
      killed = child.kill_inside_a_copy(folder, kBig);
    }
    ASSERT_TRUE(killed) << "no kill landed inside a copy";

    // No name shows a copy cut short: only the unfinished file of the road is left.
    const auto left = files_below(folder);
    std::set<std::string> unfinished;
    for (const std::string& name : left) {
      if (is_unfinished_copy(name)) {
        unfinished.insert(fs::path(name).filename().string());
      } else {
        ADD_FAILURE() << name << " holds " << fs::file_size(folder / name) << " bytes of " << kBig;
      }
    }
    if (c.road == KilledRoad::SealedExport) {
      EXPECT_EQ(unfinished, (std::set<std::string>{"big.mp4.partial", "big.mp4.partial.checkpoint.json"}));
    } else {
      ASSERT_EQ(unfinished.size(), 1u);
      const std::string_view prefix = c.road == KilledRoad::Backup ? kBackupCopyPrefix : kExportCopyPrefix;
      EXPECT_TRUE(is_copy_in_progress_name(*unfinished.begin(), prefix)) << *unfinished.begin();
    }

    // A start of the program leaves the person's folder as it is.
    auto started = invoke("count_medias", Json::object());
    ASSERT_EQ(started.status, 0) << started.err;
    EXPECT_EQ(files_below(folder), left);

    // The next copy into the folder.
    if (c.road == KilledRoad::SealedExport) {
      // It resumes the partial file (a byte marked in it survives) under the same name.
      const fs::path partial = folder / "big.mp4.partial";
      ASSERT_GT(fs::file_size(partial), 0u);
      {
        std::fstream f(partial, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(0);
        f.put(static_cast<char>(~plain[0]));
      }
      auto r = export_media_copies(*db_, std::vector<int64_t>{item}, folder, session_);
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->exported, (std::vector<std::string>{(folder / "big.mp4").string()})) << reasons(r->failures);
      std::string expected = plain;
      expected[0] = static_cast<char>(~plain[0]);
      EXPECT_TRUE(read_file(folder / "big.mp4") == expected);
    } else {
      // It removes the unfinished file and makes its copy whole.
      auto again = invoke(command, Json::parse(args(folder)));
      ASSERT_EQ(again.status, 0) << again.err;
      EXPECT_EQ(files_below(folder), (std::set<std::string>{c.whole_name}));
      EXPECT_TRUE(read_file(folder / c.whole_name) == plain);
    }
  }
  ::close(quiet);
}

}  // namespace
}  // namespace kz::media_lib::test
