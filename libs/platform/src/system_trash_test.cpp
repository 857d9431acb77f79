#include "platform/system_trash.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fs-support-testing/files.hpp"
#include "fs-support/file.hpp"
#include "test-support/env.hpp"

namespace kz::platform {
namespace {

using kz::fs_support::testing::command_output;
using kz::fs_support::testing::have_tool;
using kz::fs_support::testing::shell_quote;

namespace fs = std::filesystem;
using kz::testing::ScopedEnv;
using kz::testing::TempDir;

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
std::string fmt_name(int t, int i) { return "clip " + std::to_string(t) + "-" + std::to_string(i) + ".mov"; }
std::string slurp(const fs::path& p) { return fs_support::read_file_to_string(p).value_or("<unreadable>"); }
int mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

class HomeTrashTest : public ::testing::Test {
 protected:
  HomeTrashTest() : xdg_("XDG_DATA_HOME", (dir_ / "data").string()), home_("HOME", (dir_ / "home").string()) {}
  fs::path trash_dir() const { return dir_ / "data/Trash"; }
  TempDir dir_;
  ScopedEnv xdg_;
  ScopedEnv home_;
};

TEST_F(HomeTrashTest, OneNameTrashedThreeTimesGetsThreeEntriesWithRecords) {
  auto trash = desktop_trash();
  const fs::path file = dir_ / "docs/report.txt";
  std::vector<TrashedFile> entries;
  for (int i = 0; i < 3; ++i) {
    write(file, "version " + std::to_string(i));
    auto e = trash->trash(file);
    ASSERT_TRUE(e) << e.error().message;
    EXPECT_FALSE(fs::exists(file));
    entries.push_back(*e);
  }
  EXPECT_EQ(mode_of(trash_dir()), 0700);
  const char* names[] = {"report.txt", "report.2.txt", "report.3.txt"};
  const std::regex info_re(R"(\[Trash Info\]\nPath=(.*)\nDeletionDate=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\n)");
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(entries[i].file, trash_dir() / "files" / names[i]);
    EXPECT_EQ(entries[i].info, trash_dir() / "info" / (std::string(names[i]) + ".trashinfo"));
    EXPECT_EQ(slurp(entries[i].file), "version " + std::to_string(i));
    std::smatch m;
    const std::string info = slurp(entries[i].info);
    ASSERT_TRUE(std::regex_match(info, m, info_re)) << info;
    EXPECT_EQ(m[1].str(), trashinfo_escape_path(file.string()));  // absolute in the home trash
  }
  // Putting the middle one back restores its content and drops its record.
  ASSERT_TRUE(trash->put_back(entries[1]));
  EXPECT_EQ(slurp(file), "version 1");
  EXPECT_FALSE(fs::exists(entries[1].info));
  EXPECT_FALSE(fs::exists(entries[1].file));
  // Never over a file that came back in between.
  auto again = trash->put_back(entries[2]);
  ASSERT_FALSE(again);
  EXPECT_EQ(slurp(file), "version 1");
  EXPECT_TRUE(fs::exists(entries[2].file));
}

TEST(TrashInfo, PathIsPercentEncodedByteByByte) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"/home/u/plain-name_1.(x)~!*'.txt", "/home/u/plain-name_1.(x)~!*'.txt"},
      {"/home/u/with blanks/a b.mp4", "/home/u/with%20blanks/a%20b.mp4"},
      {"/home/u/100%.jpg", "/home/u/100%25.jpg"},
      {"/home/u/caf\xC3\xA9.mov", "/home/u/caf%C3%A9.mov"},
      {"rel/a#b?c&d=e+f", "rel/a%23b%3Fc%26d%3De%2Bf"},
  };
  for (const auto& c : cases) EXPECT_EQ(trashinfo_escape_path(c.in), c.out) << c.in;
  EXPECT_EQ(trashinfo_text("/a b", "2026-12-14T10:00:00"),
            "[Trash Info]\nPath=/a%20b\nDeletionDate=2026-12-14T10:00:00\n");
}

// A caller cut short before it learnt where its file went finds the entry again by the file's
// identity; a same-named file of someone else is never taken for it.
TEST_F(HomeTrashTest, AnEntryIsFoundAgainByTheIdentityOfItsFile) {
  auto trash = desktop_trash();
  const fs::path file = dir_ / "docs/clip.mov";
  write(file, "older clip");
  ASSERT_TRUE(trash->trash(file));
  write(file, "our clip");
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  auto ours = trash->trash(file);
  ASSERT_TRUE(ours) << ours.error().message;
  const auto found = trash->locate(file, st.st_dev, st.st_ino);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->file, ours->file);
  EXPECT_EQ(found->info, ours->info);
  EXPECT_EQ(found->original, file);
  EXPECT_FALSE(trash->locate(file, st.st_dev, st.st_ino + 1000003));
  ASSERT_TRUE(trash->put_back(*found));
  EXPECT_EQ(slurp(file), "our clip");
  EXPECT_FALSE(fs::exists(ours->info));
}

// A file kept aside goes to the trash as if from its old place: the entry bears the old name and
// place, and putting it back puts it there. A place that is no file's, whose folder is missing
// or that lies on another device is refused, and the file stays where it was.
TEST_F(HomeTrashTest, AFileKeptAsideIsRecordedAsFromItsOldPlace) {
  auto trash = desktop_trash();
  const fs::path aside = dir_ / "aside/7__clip one.mov";
  const fs::path place = dir_ / "docs/clip one.mov";
  write(aside, "kept aside");
  fs::create_directories(place.parent_path());
  auto e = trash->trash_unflushed_as(aside, place);
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_FALSE(fs::exists(aside));
  EXPECT_EQ(e->original, place);
  EXPECT_EQ(e->file, trash_dir() / "files/clip one.mov");
  EXPECT_EQ(slurp(e->file), "kept aside");
  EXPECT_NE(slurp(e->info).find("\nPath=" + trashinfo_escape_path(place.string()) + "\n"), std::string::npos)
      << slurp(e->info);
  ASSERT_TRUE(trash->put_back(*e));
  EXPECT_EQ(slurp(place), "kept aside");
  EXPECT_FALSE(fs::exists(e->info));

  struct Refused {
    fs::path place;
    std::errc code;
  };
  std::vector<Refused> refused{{dir_ / "gone/clip.mov", std::errc::no_such_file_or_directory},
                               {dir_ / "docs/..", std::errc::invalid_argument}};
  // Another device, when this machine has one at hand (a tmpfs).
  struct Elsewhere {
    fs::path dir;
    ~Elsewhere() {
      std::error_code ec;
      if (!dir.empty()) fs::remove_all(dir, ec);
    }
  } elsewhere;
  struct stat here {}, there {};
  std::string tmpl = "/dev/shm/kz-test-XXXXXX";
  if (::stat("/dev/shm", &there) == 0 && ::stat(dir_.path().c_str(), &here) == 0 && here.st_dev != there.st_dev &&
      ::mkdtemp(tmpl.data()) != nullptr) {
    elsewhere.dir = tmpl;
    refused.push_back({elsewhere.dir / "clip.mov", std::errc::cross_device_link});
  }
  write(aside, "still aside");
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.place.string());
    auto no = trash->trash_unflushed_as(aside, r.place);
    ASSERT_FALSE(no);
    EXPECT_EQ(no.error().code, std::make_error_code(r.code)) << no.error().message;
    EXPECT_EQ(slurp(aside), "still aside");
  }
  EXPECT_TRUE(fs::is_empty(trash_dir() / "info"));
}

// A file of a folder held open goes to the trash from that folder, whatever its path leads to
// meanwhile, and is recorded where the folder lay.
TEST_F(HomeTrashTest, AFileOfAHeldFolderIsTakenFromThatFolderOnly) {
  auto trash = desktop_trash();
  const fs::path folder = dir_ / "videos", aside = dir_ / "videos.aside", lure = dir_ / "lure";
  write(folder / "film.mkv", "the held folder's film");
  write(lure / "film.mkv", "another film");
  const int held = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const fs_support::File held_folder(held);
  fs::rename(folder, aside);
  fs::create_symlink(lure, folder);
  auto e = trash->trash_in_folder(held, folder, "film.mkv");
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_EQ(slurp(e->file), "the held folder's film");
  EXPECT_EQ(e->original, folder / "film.mkv");
  EXPECT_NE(slurp(e->info).find("Path=" + trashinfo_escape_path((folder / "film.mkv").string()) + "\n"),
            std::string::npos)
      << slurp(e->info);
  EXPECT_FALSE(fs::exists(aside / "film.mkv"));
  EXPECT_EQ(slurp(lure / "film.mkv"), "another film");
  // Only a name inside the folder is taken.
  for (const char* name : {"../lure/film.mkv", "", "..", "gone.mkv"}) {
    EXPECT_FALSE(trash->trash_in_folder(held, folder, name)) << name;
  }
  EXPECT_EQ(slurp(lure / "film.mkv"), "another film");
}

TEST_F(HomeTrashTest, ABatchOfSendsRecordsEachFileAndLooksAgainWhenAFolderHasGone) {
  auto trash = desktop_trash();
  const std::vector<fs::path> sources{dir_ / "docs/clip.mov", dir_ / "more/clip.mov", dir_ / "docs/../docs/b.txt",
                                      dir_ / "aside/1__clip.mov"};
  for (const fs::path& p : sources) write(p, p.filename().string());
  fs::create_directories(dir_ / "old");
  std::vector<TrashedFile> entries;
  {
    TrashBatch batch(*trash);
    for (size_t i = 0; i + 1 < sources.size(); ++i) {
      auto e = trash->trash_unflushed(sources[i]);
      ASSERT_TRUE(e) << e.error().message;
      entries.push_back(*e);
    }
    auto kept = trash->trash_unflushed_as(sources.back(), dir_ / "old/clip.mov");
    ASSERT_TRUE(kept) << kept.error().message;
    entries.push_back(*kept);
    // The whole trash goes while the batch still runs: the next send makes it again.
    fs::remove_all(trash_dir());
    write(dir_ / "docs/late.txt", "late");
    auto late = trash->trash_unflushed(dir_ / "docs/late.txt");
    ASSERT_TRUE(late) << late.error().message;
    EXPECT_EQ(slurp(late->file), "late");
    EXPECT_EQ(mode_of(trash_dir()), 0700);
    EXPECT_NE(slurp(late->info).find("\nPath=" + trashinfo_escape_path((dir_ / "docs/late.txt").string()) + "\n"),
              std::string::npos);
  }
  // The entries made before the trash went were taken with it; their names were given in turn.
  const std::vector<fs::path> names{"clip.mov", "clip.2.mov", "b.txt", "clip.3.mov"};
  const std::vector<fs::path> recorded{dir_ / "docs/clip.mov", dir_ / "more/clip.mov", dir_ / "docs/b.txt",
                                       dir_ / "old/clip.mov"};
  ASSERT_EQ(entries.size(), names.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].file, trash_dir() / "files" / names[i]);
    EXPECT_EQ(entries[i].original, recorded[i]);
    EXPECT_FALSE(fs::exists(sources[i]));
  }

  // Past the batch every send examines the folders again: a record folder turned into a link
  // is refused and the file stays.
  fs::create_directories(dir_ / "decoy");
  fs::remove_all(trash_dir() / "info");
  fs::create_directory_symlink(dir_ / "decoy", trash_dir() / "info");
  write(dir_ / "docs/c.txt", "c");
  {
    TrashBatch batch(*trash);
    auto refused = trash->trash_unflushed(dir_ / "docs/c.txt");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("symbolic link"), std::string::npos) << refused.error().message;
  }
  EXPECT_EQ(slurp(dir_ / "docs/c.txt"), "c");
  EXPECT_TRUE(fs::is_empty(dir_ / "decoy"));
}

// A file lying in files/ without its record keeps its name: the next send takes another one and
// leaves no record behind for the name it could not have.
TEST_F(HomeTrashTest, ANameTakenInFilesWithoutItsRecordIsPassedOver) {
  auto trash = desktop_trash();
  write(trash_dir() / "files/report.txt", "stray");
  fs::create_directories(trash_dir() / "info");
  for (const bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "in a batch" : "alone");
    write(dir_ / "docs/report.txt", "mine");
    std::optional<TrashBatch> in_batch;
    if (batch) in_batch.emplace(*trash);
    auto e = batch ? trash->trash_unflushed(dir_ / "docs/report.txt") : trash->trash(dir_ / "docs/report.txt");
    ASSERT_TRUE(e) << e.error().message;
    EXPECT_EQ(e->file, trash_dir() / "files" / (batch ? "report.3.txt" : "report.2.txt"));
    EXPECT_EQ(slurp(e->file), "mine");
    EXPECT_EQ(slurp(trash_dir() / "files/report.txt"), "stray");
    EXPECT_FALSE(fs::exists(trash_dir() / "info/report.txt.trashinfo"));
    EXPECT_TRUE(fs::exists(e->info));
  }
}

// Every name the trash gives a file while looking for a free one is in the file's own group,
// and names that differ in more than those numbers are in different groups.
TEST_F(HomeTrashTest, EveryFreeNameTriedForAFileIsInItsNameGroup) {
  auto trash = desktop_trash();
  const struct {
    const char* name;
    const char* group;
  } cases[] = {
      {"clip.mov", "clip.mov"},        {"clip.2.mov", "clip.mov"},     {"IMG_1234.JPG", "IMG_1234.JPG"},
      {"README", "README"},            {"README.2", "README"},         {"2024.01.05.mov", "2024.mov"},
      {".bashrc", ".bashrc"},          {".bashrc.3", ".bashrc"},       {"a..mov", "a..mov"},
      {"archive.tar.gz", "archive.tar.gz"}, {"clip 00001.mov", "clip 00001.mov"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trash->name_group(c.name), c.group);
    // Three files of that name: the second and third take other names, all in its group.
    for (int i = 0; i < 3; ++i) {
      write(dir_ / "in" / std::to_string(i) / c.name, c.name);
      auto e = trash->trash(dir_ / "in" / std::to_string(i) / c.name);
      ASSERT_TRUE(e) << e.error().message;
      EXPECT_EQ(trash->name_group(e->file.filename()), c.group) << e->file;
    }
  }
  EXPECT_NE(trash->name_group("clip 00001.mov"), trash->name_group("clip 00002.mov"));
  EXPECT_NE(trash->name_group("clip.mov"), trash->name_group("clip.mkv"));
}

// Sends of one batch running on several threads at once: each file gets its own entry and
// record, the name it gets alone (files of different name groups), and nothing is lost.
TEST_F(HomeTrashTest, SendsOfABatchRunAtOnceEachWithItsOwnEntry) {
  auto trash = desktop_trash();
  constexpr int kThreads = 4, kPerThread = 40;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) write(dir_ / "in" / fmt_name(t, i), fmt_name(t, i));
  }
  std::vector<std::vector<TrashedFile>> entries(kThreads);
  std::vector<std::string> failures(kThreads);
  {
    TrashBatch batch(*trash);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          auto e = trash->trash_unflushed(dir_ / "in" / fmt_name(t, i));
          if (!e) {
            failures[t] = e.error().message;
            return;
          }
          entries[t].push_back(*e);
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(failures[t], "") << t;
    ASSERT_EQ(entries[t].size(), static_cast<size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) {
      const TrashedFile& e = entries[t][i];
      EXPECT_EQ(e.file, trash_dir() / "files" / fmt_name(t, i));
      EXPECT_EQ(slurp(e.file), fmt_name(t, i));
      EXPECT_NE(slurp(e.info).find("\nPath=" + trashinfo_escape_path((dir_ / "in" / fmt_name(t, i)).string()) + "\n"),
                std::string::npos);
    }
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "in"));
}

TEST_F(HomeTrashTest, TrashedNamesWithBlanksPercentAndNonAsciiRoundTrip) {
  auto trash = desktop_trash();
  for (std::string name : {"a b.mp4", "50% off.jpg", "caf\xC3\xA9 \xE2\x98\x95.mov"}) {
    SCOPED_TRACE(name);
    const fs::path file = dir_ / "in" / name;
    write(file, name);
    auto e = trash->trash(file);
    ASSERT_TRUE(e) << e.error().message;
    EXPECT_NE(slurp(e->info).find("Path=" + trashinfo_escape_path(file.string()) + "\n"), std::string::npos);
    ASSERT_TRUE(trash->put_back(*e));
    EXPECT_EQ(slurp(file), name);
  }
}

TEST_F(HomeTrashTest, MissingFileIsRefusedWithItsPath) {
  auto trash = desktop_trash();
  auto e = trash->trash(dir_ / "nothing-here.txt");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().code, std::errc::no_such_file_or_directory);
  EXPECT_NE(e.error().message.find("nothing-here.txt"), std::string::npos);
}

// trash-cli is an independent reader of the same folders: it lists what we trashed with the
// original path and date and puts a file back.
TEST_F(HomeTrashTest, AnotherTrashToolListsAndRestoresOurEntries) {
  if (!have_tool("trash-list") || !have_tool("trash-restore")) GTEST_SKIP() << "trash-cli is not installed";
  auto trash = desktop_trash();
  const fs::path a = dir_ / "docs/first file.txt";
  const fs::path b = dir_ / "docs/caf\xC3\xA9.txt";
  write(a, "first");
  write(b, "second");
  ASSERT_TRUE(trash->trash(a));
  ASSERT_TRUE(trash->trash(b));
  const std::string env = "XDG_DATA_HOME=" + shell_quote(dir_ / "data") + " HOME=" + shell_quote(dir_ / "home") + " ";
  const std::string listing = command_output(env + "trash-list 2>&1");
  const std::regex line_re(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (.*))");
  std::set<std::string> listed;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, line_re)) listed.insert(m[1].str());
  }
  EXPECT_EQ(listed, (std::set<std::string>{a.string(), b.string()})) << listing;
  // trash-restore asks which entry under the given path to restore.
  const std::string restored = command_output("cd " + shell_quote(dir_ / "docs") + " && echo 0 | " + env + "trash-restore " + shell_quote(a) +
                                       " 2>&1");
  EXPECT_EQ(slurp(a), "first") << restored;
  EXPECT_FALSE(fs::exists(dir_ / "data/Trash/info/first file.txt.trashinfo"));
}

// A process killed at any moment of trashing never leaves a file in files/ without its record.
TEST_F(HomeTrashTest, KillDuringTrashingNeverLeavesAFileWithoutItsRecord) {
  constexpr int kFiles = 400;
  auto source = [&](int i) { return dir_ / "many" / std::to_string(i) / ("f" + std::to_string(i % 7) + ".bin"); };
  for (int i = 0; i < kFiles; ++i) write(source(i), "x");
  fs::create_directories(trash_dir() / "files");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto trash = desktop_trash();
    for (int i = 0; i < kFiles; ++i) {
      // Same final names over and over, so the name search runs too.
      (void)trash->trash(source(i));
    }
    ::_exit(0);
  }
  // Kill it once it is well under way (or let it finish on a very fast machine).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int status = 0;
  bool exited = false;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator(trash_dir() / "files", ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    if (n >= kFiles / 4) break;
    if (::waitpid(child, &status, WNOHANG) == child) {
      exited = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (!exited) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  size_t checked = 0;
  for (const auto& e : fs::directory_iterator(trash_dir() / "files")) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(fs::exists(trash_dir() / "info" / (name + ".trashinfo"))) << name;
    ++checked;
  }
  EXPECT_GT(checked, 0u);
}

// ---- Volume trash: a tmpfs mounted in a private mount namespace of a child process ------------

// Runs `body` in a child with its own mount namespace and a tmpfs at `mount_at`; answers the
// child's report ("" when every check passed), or none when the namespace cannot be made here.
std::optional<std::string> in_private_mount(const fs::path& mount_at, const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    ::close(fds[0]);
    std::string report;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mount_at.c_str(), "tmpfs", 0, "size=8m,mode=0755") != 0) {
      report = "SKIP";
    } else {
      report = body();
    }
    (void)!::write(fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (report == "SKIP") return std::nullopt;
  return report;
}

struct Checks {
  std::ostringstream out;
  void expect(bool ok, const std::string& what) {
    if (!ok) out << "FAILED: " << what << "\n";
  }
};

TEST(VolumeTrash, TrashFolderOfTheFilesOwnVolume) {
  TempDir dir;
  const fs::path vol = dir / "vol";
  fs::create_directories(vol);
  fs::create_directories(dir / "data");
  const uint32_t uid = ::geteuid();
  const std::string own = ".Trash-" + std::to_string(uid);
  auto report = in_private_mount(vol, [&]() -> std::string {
    Checks c;
    TrashPlaces places;
    places.home_trash = dir / "data/Trash";
    places.uid = uid;
    places.mounts = [] { return fs_support::read_mount_table(); };
    FreedesktopTrash trash(places);
    auto reset = [&] {
      for (const auto& e : fs::directory_iterator(vol)) fs::remove_all(e.path());
    };
    // 1. No .Trash: .Trash-$uid is made 0700, Path= is relative to the volume's top.
    write(vol / "sub dir/a.txt", "a");
    auto e = trash.trash(vol / "sub dir/a.txt");
    c.expect(bool(e), "trash into .Trash-uid: " + (e ? "" : e.error().message));
    if (e) {
      c.expect(e->file == vol / own / "files/a.txt", "file in .Trash-uid: " + e->file.string());
      c.expect(mode_of(vol / own) == 0700, ".Trash-uid is 0700");
      c.expect(slurp(e->info).find("\nPath=sub%20dir/a.txt\n") != std::string::npos, "relative path: " + slurp(e->info));
      c.expect(!fs::exists(dir / "data/Trash"), "home trash untouched");
      auto back = trash.put_back(*e);
      c.expect(bool(back) && slurp(vol / "sub dir/a.txt") == "a" && !fs::exists(e->info), "put back from volume");
    }
    // 1b. A file kept aside on the volume, recorded as from its old place there: Path= is that
    // place, relative to the volume's top, and it is put back there.
    reset();
    write(vol / "aside/3__a.txt", "kept");
    fs::create_directories(vol / "sub dir");
    e = trash.trash_unflushed_as(vol / "aside/3__a.txt", vol / "sub dir/a.txt");
    c.expect(bool(e), "recorded as from its old place: " + (e ? "" : e.error().message));
    if (e) {
      c.expect(e->file == vol / own / "files/a.txt", "kept file in .Trash-uid: " + e->file.string());
      c.expect(slurp(e->info).find("\nPath=sub%20dir/a.txt\n") != std::string::npos,
               "old place relative to the top: " + slurp(e->info));
      auto back = trash.put_back(*e);
      c.expect(bool(back) && slurp(vol / "sub dir/a.txt") == "kept" && !fs::exists(vol / "aside/3__a.txt"),
               "put back at the old place");
    }
    // 2. A sticky .Trash: .Trash/$uid is used.
    reset();
    fs::create_directories(vol / ".Trash");
    ::chmod((vol / ".Trash").c_str(), 01777);
    write(vol / "b.txt", "b");
    e = trash.trash(vol / "b.txt");
    c.expect(e && e->file == vol / ".Trash" / std::to_string(uid) / "files/b.txt",
             "sticky .Trash/uid used: " + (e ? e->file.string() : e.error().message));
    if (e) c.expect(slurp(e->info).find("\nPath=b.txt\n") != std::string::npos, "Path relative to top: " + slurp(e->info));
    // 3. A .Trash without the sticky bit, and one that is a link, are passed over.
    for (int variant = 0; variant < 2; ++variant) {
      reset();
      if (variant == 0) {
        fs::create_directories(vol / ".Trash");
        ::chmod((vol / ".Trash").c_str(), 0777);
      } else {
        fs::create_directories(vol / "elsewhere");
        ::chmod((vol / "elsewhere").c_str(), 01777);
        fs::create_directory_symlink(vol / "elsewhere", vol / ".Trash");
      }
      write(vol / "c.txt", "c");
      e = trash.trash(vol / "c.txt");
      c.expect(e && e->file == vol / own / "files/c.txt",
               "variant " + std::to_string(variant) + " passed over: " + (e ? e->file.string() : e.error().message));
      c.expect(!fs::exists(vol / "elsewhere" / std::to_string(uid)), "nothing made through the link");
    }
    // 4. .Trash-$uid that is a link is refused, the file stays.
    reset();
    fs::create_directories(vol / "decoy");
    fs::create_directory_symlink(vol / "decoy", vol / own);
    write(vol / "d.txt", "d");
    e = trash.trash(vol / "d.txt");
    c.expect(!e && e.error().message.find("no usable trash folder on " + vol.string()) != std::string::npos &&
                 e.error().message.find("symbolic link") != std::string::npos,
             "link refused: " + (e ? std::string("trashed") : e.error().message));
    c.expect(fs::exists(vol / "d.txt") && fs::is_empty(vol / "decoy"), "file stays, nothing through the link");
    // 5. A read-only volume is refused with a clear text.
    reset();
    write(vol / "e.txt", "e");
    if (::mount(nullptr, vol.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0) {
      e = trash.trash(vol / "e.txt");
      c.expect(!e && e.error().code == std::errc::read_only_file_system &&
                   e.error().message.find("read-only") != std::string::npos,
               "read-only refused: " + (e ? std::string("trashed") : e.error().message));
      c.expect(fs::exists(vol / "e.txt"), "file stays on the read-only volume");
    } else {
      c.expect(false, "remount read-only");
    }
    return c.out.str();
  });
  if (!report) GTEST_SKIP() << "no private mount namespace here (needs root)";
  EXPECT_EQ(*report, "");
}

}  // namespace
}  // namespace kz::platform
