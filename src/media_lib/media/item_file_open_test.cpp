// The one road to an item's file against places that lie below the folder imported on its own
// mount but that the system reaches elsewhere: a folder of the system's disk bound as /home, a
// data disk whose folder is bound as /home, the subvolumes of a btrfs top level the system
// mounts, an overlay merging a folder that holds them. Real mounts in a mount namespace of the
// test's own.
#include "media_lib/media/item_file_open.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fs-support-testing/files.hpp"
#include "fs-support-testing/mount_layouts.hpp"
#include "fs-support-testing/mount_namespace.hpp"
#include "fs-support/volume.hpp"
#include "test-support/env.hpp"

namespace kz::media_lib {
namespace {

namespace fs = std::filesystem;
namespace nst = fs_support::testing;

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string read_all(const fs_support::File& file) {
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = ::read(file.fd(), buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  return out;
}

// A copy on the machine's own disk, below the folder imported `top` (relative to "/").
ItemFilePlace local_place(std::string top, std::string below) {
  ItemFilePlace place;
  place.location_id = 1;
  place.endpoint_id = 1;
  place.endpoint_kind = "local";
  place.mount_path = "/";
  place.top_folder = std::move(top);
  place.below = std::move(below);
  return place;
}

// A copy on the volume mounted at `mount`, keyed as its disk is now.
ItemFilePlace volume_place(const std::string& mount, std::string below) {
  ItemFilePlace place;
  place.location_id = 2;
  place.endpoint_id = 2;
  place.endpoint_kind = "removable";
  const auto probe = fs_support::probe_volume(mount);
  place.endpoint_key = probe ? probe->key : "no volume at " + mount;
  place.mount_path = mount;
  place.below = std::move(below);
  return place;
}

struct Case {
  std::string label;
  ItemFilePlace place;
  std::optional<std::string> bytes;  // set: opens, holding them
  std::string why;                   // else: what the refusal says
};

int check(const std::vector<Case>& cases) {
  int failures = 0;
  for (const auto& c : cases) {
    const auto opened = open_item_file(c.place);
    if (c.bytes) {
      if (!opened) {
        std::fprintf(stderr, "%s: refused: %s\n", c.label.c_str(), opened.error().reason.c_str());
        ++failures;
      } else if (read_all(opened->file) != *c.bytes) {
        std::fprintf(stderr, "%s: other bytes\n", c.label.c_str());
        ++failures;
      }
    } else if (opened) {
      std::fprintf(stderr, "%s: opened %s\n", c.label.c_str(), read_all(opened->file).c_str());
      ++failures;
    } else if (opened.error().missing || opened.error().reason.find(c.why) == std::string::npos) {
      std::fprintf(stderr, "%s: refused (missing %d) with \"%s\", not \"%s\"\n", c.label.c_str(),
                   opened.error().missing, opened.error().reason.c_str(), c.why.c_str());
      ++failures;
    }
  }
  return failures;
}

TEST(ItemFileOpenTest, PlacesBelowTheFolderThatTheSystemShowsElsewhereAreJudgedWhereItShowsThem) {
  kz::testing::TempDir scratch;
  const int rc = nst::run_in_mount_namespace([&]() -> int {
    // A folder of a system disk (/opt, a file system of its own) whose "homes" is bound as /home,
    // and an overlay at /mnt/ov merging that folder; then a data disk at /mnt/data whose "home"
    // is bound as /home instead.
    if (!nst::mount_tmpfs("kz-opt", "/opt") || !nst::mount_tmpfs("kz-mnt", "/mnt")) return 3;
    write("/opt/share/media/m.jpg", "MEDIA OF THE SHARE");
    write("/opt/share/homes/ann/a.jpg", "ANN'S PICTURE");
    write("/opt/share/homes/ann/.ssh/id_ed25519", "ANN'S KEY");
    write("/opt/share/homes/bob/diary.jpg", "BOB'S DIARY");
    fs::create_directories("/mnt/data");
    if (!nst::mount_tmpfs("kz-data", "/mnt/data")) return 4;
    write("/mnt/data/media/m.jpg", "MEDIA OF THE DATA DISK");
    write("/mnt/data/home/ann/a.jpg", "ANN'S DATA");
    write("/mnt/data/home/bob/diary.jpg", "BOB'S DATA");
    if (::mount("/opt/share/homes", "/home", nullptr, MS_BIND, nullptr) != 0) return 5;
    fs::create_directories("/mnt/ov");
    fs::create_directories("/opt/empty");
    if (::mount("overlay", "/mnt/ov", "overlay", MS_RDONLY, "lowerdir=/opt/share:/opt/empty") != 0) return 6;
    fs_support::set_volume_roots(
        {{(scratch / "media").string()}, (scratch / "gvfs").string(), "/home/ann", {"/home/bob"}});
    std::vector<Case> cases = {
        {"a file of the folder imported", local_place("opt/share", "media/m.jpg"), "MEDIA OF THE SHARE", ""},
        {"the person's home through the folder bound as /home", local_place("opt/share", "homes/ann/a.jpg"),
         "ANN'S PICTURE", ""},
        {"the person's hidden folder through the folder bound as /home",
         local_place("opt/share", "homes/ann/.ssh/id_ed25519"), std::nullopt, "which no item opens"},
        {"another user's home through the folder bound as /home", local_place("opt/share", "homes/bob/diary.jpg"),
         std::nullopt, "(/home/bob/diary.jpg) is in another user's home folder /home/bob"},
        {"another user's home inside the folder imported", local_place("home", "bob/diary.jpg"), std::nullopt,
         "/home/bob/diary.jpg is in another user's home folder /home/bob"},
        {"the person's home inside the folder imported", local_place("home", "ann/a.jpg"), "ANN'S PICTURE", ""},
        {"another user's home through an overlay", local_place("mnt/ov", "homes/bob/diary.jpg"), std::nullopt,
         "is in another user's home folder /home/bob"},
        {"a file through an overlay", local_place("mnt/ov", "media/m.jpg"), "MEDIA OF THE SHARE", ""},
    };
    int failures = check(cases);
    // The data disk: its folder "home" becomes the system's /home.
    if (::umount2("/home", MNT_DETACH) != 0 || ::mount("/mnt/data/home", "/home", nullptr, MS_BIND, nullptr) != 0)
      return 7;
    failures += check({
        {"a file of a data disk", volume_place("/mnt/data", "media/m.jpg"), "MEDIA OF THE DATA DISK", ""},
        {"the person's home on the data disk", volume_place("/mnt/data", "home/ann/a.jpg"), "ANN'S DATA", ""},
        {"another user's home on the data disk", volume_place("/mnt/data", "home/bob/diary.jpg"), std::nullopt,
         "(/home/bob/diary.jpg) is in another user's home folder /home/bob"},
    });
    return failures == 0 ? 0 : 1;
  });
  if (rc == nst::kNoMountNamespace) GTEST_SKIP() << "needs root and a private mount namespace";
  EXPECT_EQ(rc, 0);
}

// The home's hidden folders and the application's data folder are closed whatever spelling of
// them the place chosen holds: the home named through a link and imported where it lies, the
// data folder named through a link into the folder imported, and a hidden folder made after the
// folder was first judged.
TEST(ItemFileOpenTest, TheHomesHiddenFoldersAndTheDataFolderStayClosedWhateverSpellingReachesThem) {
  kz::testing::TempDir scratch;
  const fs::path real = scratch / "real";
  write(real / "photo.jpg", "THE PERSON'S PHOTO");
  write(real / ".ssh/id_ed25519", "THE PERSON'S KEY");
  write(real / "appdata/share/com.quorvan.kelmozib/data.db", "THE LIBRARY");
  fs::create_symlink(real, scratch / "home");
  fs::create_symlink(real / "appdata", scratch / "applink");
  kz::testing::ScopedEnv data("XDG_DATA_HOME", (scratch / "applink/share").string());
  kz::testing::ScopedEnv cache("XDG_CACHE_HOME", (scratch / "cache").string());
  struct Home {
    std::string label;
    fs::path home;  // as HOME names it
  };
  int failures = 0;
  for (const Home& h : {Home{"the home named through a link", scratch / "home"}, Home{"the home as it lies", real}}) {
    auto roots = fs_support::VolumeRoots::from_environment();
    roots.home = h.home.string();
    fs_support::set_volume_roots(roots);
    const std::string top = real.relative_path().string();
    // The folder is judged once, then a hidden folder is made in the home.
    failures += check({{h.label + ": a photo", local_place(top, "photo.jpg"), "THE PERSON'S PHOTO", ""}});
    write(real / ".late/secret", "MADE AFTER");
    failures += check({
        {h.label + ": a photo again", local_place(top, "photo.jpg"), "THE PERSON'S PHOTO", ""},
        {h.label + ": a key in a hidden folder", local_place(top, ".ssh/id_ed25519"), std::nullopt, "which no item opens"},
        {h.label + ": a hidden folder made later", local_place(top, ".late/secret"), std::nullopt,
         "which no item opens"},
        {h.label + ": the library's database", local_place(top, "appdata/share/com.quorvan.kelmozib/data.db"),
         std::nullopt, "which no item opens"},
    });
    fs::remove_all(real / ".late");
  }
  fs_support::set_volume_roots(fs_support::VolumeRoots::from_environment());
  EXPECT_EQ(failures, 0);
}

// The subvolumes of a btrfs top level that the system mounts at /home and /var/log: the top
// level is a volume of the person's, and what the system shows of it stays the system's.
TEST(ItemFileOpenTest, TheSystemsSubvolumesStayClosedThroughABtrfsTopLevel) {
  kz::testing::TempDir home;
  const auto disks = nst::make_layout_disks(home.path());
  if (!disks) GTEST_SKIP() << "needs root and loop devices";
  const int rc = nst::run_in_mount_namespace([&]() -> int {
    auto roots = nst::build_mount_layout(nst::MountLayout::BtrfsTopLevel, disks->disks, home.path());
    if (!roots) return 10;
    write("/var/log/syslog", "THE SYSTEM'S LOG");
    write("/home/bob/diary.txt", "BOB'S DIARY");
    write("/home/ann/a.mp4", "ANN'S VIDEO");
    roots->other_homes = {"/home/bob"};
    fs_support::set_volume_roots(*roots);
    const int failures = check({
        {"a file of the data subvolume", volume_place("/mnt/btrfs", "@data/a.mp4"), nst::read_file("/mnt/btrfs/@data/a.mp4"),
         ""},
        {"the person's home", volume_place("/mnt/btrfs", "@home/ann/a.mp4"), "ANN'S VIDEO", ""},
        {"the system's log", volume_place("/mnt/btrfs", "@log/syslog"), std::nullopt,
         "(/var/log/syslog) is in the system's own folder /var"},
        {"another user's home", volume_place("/mnt/btrfs", "@home/bob/diary.txt"), std::nullopt,
         "(/home/bob/diary.txt) is in another user's home folder /home/bob"},
    });
    return failures == 0 ? 0 : 1;
  });
  if (rc == nst::kNoMountNamespace) GTEST_SKIP() << "needs root and a private mount namespace";
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace kz::media_lib
