#include "fs-support/beneath.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <fstream>

#include <linux/openat2.h>

#include "fs-support-testing/files.hpp"
#include "fs-support-testing/mount_namespace.hpp"
#include "fs-support/volume.hpp"
#include "test-support/env.hpp"

namespace kz::fs_support {
namespace {

namespace fs = std::filesystem;

std::string read_all(const File& file) {
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = ::read(file.fd(), buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  return out;
}

// A folder with a file, a sub-folder, links to the outside (a file and a folder), a link inside,
// a FIFO and, in a mount namespace, another file system mounted on a sub-folder.
struct Tree {
  kz::testing::TempDir dir;
  kz::testing::TempDir outside;
  fs::path root = dir / "imported";
  Tree() {
    fs::create_directories(root / "sub");
    fs::create_directories(root / "mounted");
    std::ofstream(root / "a.mp4") << "A";
    std::ofstream(root / "sub/b.mp4") << "B";
    std::ofstream(outside / "secret.txt") << "SECRET";
    fs::create_symlink(outside / "secret.txt", root / "file-link.mp4");
    fs::create_directory_symlink(outside.path(), root / "folder-link");
    fs::create_symlink("a.mp4", root / "inner-link.mp4");
    ::mkfifo((root / "pipe.mp4").c_str(), 0600);
    std::ofstream(dir / "beside.mp4") << "BESIDE";
  }
};

struct Case {
  std::string rel;
  BeneathKind kind;
  std::optional<std::string> bytes;  // set: opens, holding them
  BeneathRefusal refusal = BeneathRefusal::Missing;
};

// Makes the system call `nr` fail with ENOSYS in this process from now on, as a kernel without
// it or a sandbox that filters it out does.
bool filter_out(int nr) {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

void check(const std::vector<Case>& cases, const fs::path& root) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto opened = open_beneath(root, c.rel, c.kind);
    if (c.bytes) {
      ASSERT_TRUE(opened) << beneath_refusal_text(opened.error().refusal);
      if (c.kind == BeneathKind::ReadFile) {
        EXPECT_EQ(read_all(*opened), *c.bytes);
      }
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().refusal, c.refusal) << beneath_refusal_text(opened.error().refusal);
    }
  }
}

TEST(BeneathTest, OpensOnlyWhatLiesBeneathTheFolderWithoutALinkOrAnotherMount) {
  Tree tree;
  const std::vector<Case> cases = {{"a.mp4", BeneathKind::ReadFile, "A"},
         {"sub/b.mp4", BeneathKind::ReadFile, "B"},
         {"sub", BeneathKind::Folder, ""},
         {"file-link.mp4", BeneathKind::ReadFile, std::nullopt, BeneathRefusal::Link},
         {"folder-link/secret.txt", BeneathKind::ReadFile, std::nullopt, BeneathRefusal::Link},
         {"folder-link", BeneathKind::Folder, std::nullopt, BeneathRefusal::Link},
         {"inner-link.mp4", BeneathKind::ReadFile, std::nullopt, BeneathRefusal::Link},
         {"../beside.mp4", BeneathKind::ReadFile, std::nullopt, BeneathRefusal::NotPlain},
         {"sub/../a.mp4", BeneathKind::ReadFile, std::nullopt, BeneathRefusal::NotPlain},
         {"/etc/passwd", BeneathKind::ReadFile, std::nullopt, BeneathRefusal::NotPlain},
         {"", BeneathKind::ReadFile, std::nullopt, BeneathRefusal::NotPlain},
         {"sub//b.mp4", BeneathKind::ReadFile, std::nullopt, BeneathRefusal::NotPlain},
         {"pipe.mp4", BeneathKind::ReadFile, std::nullopt, BeneathRefusal::NotRegular},
         {"sub", BeneathKind::ReadFile, std::nullopt, BeneathRefusal::NotRegular},
         {"a.mp4", BeneathKind::Folder, std::nullopt, BeneathRefusal::Missing},
         {"gone.mp4", BeneathKind::ReadFile, std::nullopt, BeneathRefusal::Missing}};
  check(cases, tree.root);
  // The folder itself is reached through no link either.
  fs::create_directory_symlink(tree.root, tree.dir / "root-link");
  auto through_link = open_folder_without_links(tree.dir / "root-link");
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().refusal, BeneathRefusal::Link);
  EXPECT_TRUE(open_folder_without_links(tree.root));
  EXPECT_EQ(open_folder_without_links("relative/path").error().refusal, BeneathRefusal::NotPlain);
  // A file the application keeps in its own folder: the folder is taken where it really lies,
  // and below it the same rule holds.
  const fs::path own = tree.dir / "root-link";
  auto kept = open_own_file(own, own / "sub/b.mp4");
  ASSERT_TRUE(kept);
  EXPECT_EQ(read_all(*kept), "B");
  EXPECT_EQ(open_own_file(own, own / "file-link.mp4").error().refusal, BeneathRefusal::Link);
  EXPECT_EQ(open_own_file(own, tree.dir / "beside.mp4").error().refusal, BeneathRefusal::NotPlain);
  EXPECT_EQ(open_own_file(own, own).error().refusal, BeneathRefusal::NotPlain);

  // Another file system on the way: a tmpfs, and a bind of the folder outside, mounted in a
  // namespace of the test's own; the mount table's generation moves with each mount.
  const int rc = testing::run_in_mount_namespace([&] {
    const uint64_t before = mount_table_generation();
    if (mount_table_generation() != before) return 10;  // nothing changed: the same
    if (!testing::mount_tmpfs("kz-beneath", (tree.root / "mounted").c_str())) return 11;
    std::ofstream(tree.root / "mounted/c.mp4") << "C";
    const uint64_t after_tmpfs = mount_table_generation();
    if (after_tmpfs == before) return 12;
    fs::create_directories(tree.root / "sub/bound");
    if (::mount(tree.outside.path().c_str(), (tree.root / "sub/bound").c_str(), nullptr, MS_BIND, nullptr) != 0)
      return 13;
    if (mount_table_generation() == after_tmpfs) return 14;
    const std::vector<Case> mounted = {{"mounted/c.mp4", BeneathKind::ReadFile, std::nullopt, BeneathRefusal::Mount},
                                       {"mounted", BeneathKind::Folder, std::nullopt, BeneathRefusal::Mount},
                                       {"sub/bound/secret.txt", BeneathKind::ReadFile, std::nullopt, BeneathRefusal::Mount},
                                       {"sub/b.mp4", BeneathKind::ReadFile, "B"}};
    check(mounted, tree.root);
    // The folder of a mount is reached through it, and beneath it nothing crosses back.
    auto inside = open_beneath(tree.root / "mounted", "c.mp4");
    if (!inside || read_all(*inside) != "C") return 15;
    // Where the kernel has no openat2, the same walk by hand gives the same answers.
    if (!filter_out(SYS_openat2)) return 16;
    open_how how{};
    if (::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how) >= 0 || errno != ENOSYS) return 17;
    check(cases, tree.root);
    check(mounted, tree.root);
    if (!open_folder_without_links(tree.root) || open_folder_without_links(tree.dir / "root-link")) return 18;
    // Nor statx's mount id (a kernel older still): the walk tells mounts apart by the ids the
    // descriptors' information files give, so a bind of a folder of the same disk is not crossed
    // as a device number alone would let it be.
    struct stat root_st {}, bound_st {};
    if (::stat(tree.root.c_str(), &root_st) != 0 || ::stat((tree.root / "sub/bound").c_str(), &bound_st) != 0) return 19;
    EXPECT_EQ(root_st.st_dev, bound_st.st_dev) << "the bind must show a folder of the same disk";
    if (!filter_out(SYS_statx)) return 20;
    struct statx sx {};
    if (::syscall(SYS_statx, AT_FDCWD, "/", 0, STATX_MNT_ID, &sx) >= 0 || errno != ENOSYS) return 21;
    File root_fd(::open(tree.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    EXPECT_NE(mount_id_of(root_fd.fd()), 0u);
    check(cases, tree.root);
    check(mounted, tree.root);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  if (rc == testing::kNoMountNamespace) GTEST_SKIP() << "needs root and a private mount namespace";
  EXPECT_EQ(rc, 0);
}

// What an opened folder lies on is read off its descriptor: its file system and the folder of it,
// whatever is mounted at its path by the time the mount table is read; a change of the mount
// table between the open and the reading answers nothing (open it again).
TEST(BeneathTest, TheMountOfAnOpenedFolderIsReadOffItsDescriptor) {
  kz::testing::TempDir dir;
  const int rc = testing::run_in_mount_namespace([&] {
    const fs::path disk = dir / "disk";
    const fs::path chosen = dir / "chosen";
    fs::create_directories(disk);
    fs::create_directories(chosen);
    if (!testing::mount_tmpfs("kz-disk", disk.c_str())) return 10;
    fs::create_directories(disk / "Photos");
    fs::create_directories(disk / "Private");
    if (::mount((disk / "Photos").c_str(), chosen.c_str(), nullptr, MS_BIND, nullptr) != 0) return 11;
    const auto opened = [&](const fs::path& path) {
      const uint64_t generation = mount_table_generation();
      auto folder = open_folder_without_links(path);
      EXPECT_TRUE(folder);
      return folder ? mount_of_opened(folder->fd(), path.native(), generation) : std::nullopt;
    };
    const auto photos = opened(chosen);
    if (!photos) return 12;
    EXPECT_EQ(photos->path, "/Photos");
    EXPECT_TRUE(photos->disk.starts_with("dev:")) << photos->disk;
    const auto through_disk = opened(disk / "Photos");
    EXPECT_TRUE(through_disk && through_disk->disk == photos->disk && through_disk->path == "/Photos");

    // Another folder of the same disk bound over the chosen one: the same disk, another place.
    if (::mount((disk / "Private").c_str(), chosen.c_str(), nullptr, MS_BIND, nullptr) != 0) return 13;
    const auto bound = opened(chosen);
    EXPECT_TRUE(bound && bound->disk == photos->disk && bound->path == "/Private");
    // Another file system mounted over it: another disk.
    if (!testing::mount_tmpfs("kz-over", chosen.c_str())) return 14;
    const auto over = opened(chosen);
    EXPECT_TRUE(over && over->disk != photos->disk && over->path == "/");

    // The mount table changed after the open: nothing is said of the folder.
    const uint64_t generation = mount_table_generation();
    auto folder = open_folder_without_links(chosen);
    if (!folder) return 15;
    if (::umount2(chosen.c_str(), MNT_DETACH) != 0) return 16;
    EXPECT_FALSE(mount_of_opened(folder->fd(), chosen.native(), generation));
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  if (rc == testing::kNoMountNamespace) GTEST_SKIP() << "needs root and a private mount namespace";
  EXPECT_EQ(rc, 0);
}

// The same place through every other mount of its file system that shows it: a bind of a folder
// of a disk and the disk's own mount, two binds of one folder; never through a mount covered
// there, nor through a mount of another file system.
TEST(BeneathTest, TheSamePlaceThroughTheOtherMountsOfItsFileSystem) {
  const std::string mountinfo =
      "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "2 1 8:17 / /mnt/disk rw - ext4 /dev/sdb1 rw\n"
      "3 1 8:17 /Photos /mnt/photos rw - ext4 /dev/sdb1 rw\n"
      "4 1 8:17 /Photos /home/ann/Pictures rw - ext4 /dev/sdb1 rw\n"
      "5 1 8:33 / /mnt/other rw - ext4 /dev/sdc1 rw\n"
      "6 1 0:40 / /mnt/disk/Covered rw - tmpfs kz rw\n"
      "7 1 8:17 /Covered /mnt/covered rw - ext4 /dev/sdb1 rw\n";
  const auto table = parse_mount_table(mountinfo);
  struct Case {
    std::string path;
    std::vector<std::string> others;
  } cases[] = {
      {"/mnt/disk/Photos/p.jpg", {"/mnt/photos/p.jpg", "/home/ann/Pictures/p.jpg"}},
      {"/mnt/photos/p.jpg", {"/mnt/disk/Photos/p.jpg", "/home/ann/Pictures/p.jpg"}},
      {"/mnt/disk/Music/m.mp3", {}},
      {"/mnt/covered/c.jpg", {}},  // /mnt/disk/Covered is another file system now
      {"/mnt/other/o.jpg", {}},
      {"/etc/passwd", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(same_place_paths(table, c.path), c.others) << c.path;
}

// Another user's home is closed like the system's own folders; the other homes are those of
// the password database's other accounts.
TEST(BeneathTest, AnotherUsersHomeIsClosedLikeTheSystemsOwnFolders) {
  const VolumeRoots roots{{"/media/ann"}, "/run/user/1000/gvfs", "/home/ann", {"/home/bob", "/srv/git"}};
  struct Case {
    std::string path;
    std::optional<std::string> folder;
  } cases[] = {
      {"/home/bob/diary.txt", "/home/bob"},
      {"/home/bob", "/home/bob"},
      {"/srv/git/repo/x", "/srv/git"},
      {"/home/bobby/x", std::nullopt},
      {"/home/ann/a.mp4", std::nullopt},
      {"/srv/media/a.mp4", std::nullopt},
      {"/etc/passwd", "/etc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(system_folder_of(c.path, roots), c.folder) << c.path;
    EXPECT_EQ(c.folder && is_other_users_home(*c.folder, roots), c.folder && c.folder != "/etc") << c.path;
  }
  // From the password database: another account's home, never "/" nor the person's own one nor
  // a folder holding it.
  kz::testing::TempDir dir;
  const int rc = testing::run_in_mount_namespace([&] {
    const fs::path passwd = dir / "passwd";
    std::ofstream(passwd) << "root:x:0:0:root:/root:/bin/sh\n"
                          << "ann:x:" << ::geteuid() << ":1000::/home/ann:/bin/sh\n"
                          << "bob:x:4711:4711::/home/bob:/bin/sh\n"
                          << "svc:x:4712:4712::/:/usr/sbin/nologin\n"
                          << "all:x:4713:4713::/home:/bin/sh\n";
    if (::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) return 10;
    kz::testing::ScopedEnv home("HOME", "/home/ann");
    const VolumeRoots found = VolumeRoots::from_environment();
    EXPECT_EQ(found.other_homes, std::vector<std::string>{"/home/bob"});
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  if (rc == testing::kNoMountNamespace) GTEST_SKIP() << "needs root and a private mount namespace";
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace kz::fs_support
