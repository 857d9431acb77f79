#include "desktop-shell/acl.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <sys/mount.h>

#include "desktop-shell/file_scheme.hpp"
#include "desktop-shell/plugin_fs.hpp"
#include "desktop-shell/plugin_opener.hpp"
#include "fs-support-testing/mount_layouts.hpp"
#include "fs-support-testing/mount_namespace.hpp"
#include "fs-support/volume.hpp"
#include "test-support/env.hpp"

namespace kz::shell {
namespace {

TEST(AclTest, ParsesPluginCommandNames) {
  auto p = parse_plugin_command("plugin:store|get");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->plugin, "store");
  EXPECT_EQ(p->command, "get");
  EXPECT_FALSE(parse_plugin_command("list_medias"));
  auto bare = parse_plugin_command("plugin:store");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->command, "");
}

TEST(AclTest, MainWindowPermissionTable) {
  struct Case {
    const char* plugin;
    const char* command;
    bool allowed;
  };
  const Case cases[] = {
      {"store", "get", true},           {"store", "set", true},        {"fs", "read_text_file", true},
      {"fs", "write_file", false},      {"fs", "remove", false},       {"process", "exit", true},
      {"window", "is_maximized", true}, {"window", "close", false},    {"window", "start_dragging", true},
      {"opener", "open_url", true},     {"shell", "execute", false},   {"os", "platform", true},
      {"deep-link", "get_current", true}, {"deep-link", "register", false}, {"event", "listen", true},
      {"log", "log", true},             {"updater", "install", true},  {"nonexistent", "x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(main_window_allows(c.plugin, c.command), c.allowed) << c.plugin << "|" << c.command;
  EXPECT_EQ(acl_refusal("plugin:fs|write_file"), "Command plugin:fs|write_file not allowed by ACL");
}

TEST(AclTest, OpenerUrlsByScheme) {
  struct Case {
    const char* url;
    std::optional<UrlRoute> route;
  };
  const Case cases[] = {
      {"https://example.com/x?y#z", UrlRoute::DefaultHandler},
      {"HTTP://user@example.com:8080", UrlRoute::DefaultHandler},
      {"mailto:a@b.c?subject=hi", UrlRoute::DefaultHandler},
      {"tel:+1-555", UrlRoute::DefaultHandler},
      {"smb://nas.local/Media", UrlRoute::FileManager},
      {"nfs://10.0.0.2/export", UrlRoute::FileManager},
      {"smb:///share", std::nullopt},
      {"https://:443/", std::nullopt},
      {"https://user@/x", std::nullopt},
      {"mailto:", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"ftp://host/x", std::nullopt},
      {"x-kelmozib://open", std::nullopt},
      {"https://exa mple.com", std::nullopt},
      {"https://example.com/\nx", std::nullopt},
      {"//example.com", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = main_window_opener_url(c.url);
    EXPECT_EQ(r ? std::optional<UrlRoute>(*r) : std::nullopt, c.route) << c.url;
    if (!r) {
      EXPECT_TRUE(r.error().starts_with("URL not allowed: ")) << r.error();
    }
  }
}

TEST(AclTest, PathScopeResolvesBeforeItChecks) {
  namespace fs = std::filesystem;
  kz::testing::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  fs::create_directories(root / "home" / ".hidden");
  fs::create_directories(root / "homework");
  fs::create_directories(root / "elsewhere");
  fs::create_directory_symlink(root / "elsewhere", root / "home" / "away");
  fs::create_directory_symlink(root / "home", root / "alias");
  const PathScope scope = main_window_fs_scope({fs::path(), "relative/ignored"}, root / "alias");
  EXPECT_EQ(scope.roots(), std::vector<fs::path>{root / "home"});  // the root itself resolved
  struct Case {
    fs::path path;
    std::optional<fs::path> resolved;
  };
  const Case cases[] = {
      {root / "home", root / "home"},
      {root / "home" / ".hidden" / "x", root / "home" / ".hidden" / "x"},
      {root / "alias" / "new" / "file", root / "home" / "new" / "file"},
      {root / "home" / "a" / ".." / "b", root / "home" / "b"},
      {root / "home" / ".." / "homework", std::nullopt},  // a prefix of the name is not the folder
      {root / "home" / "away" / "x", std::nullopt},
      {root / "home" / "away" / ".." / "home" / "x", root / "home" / "x"},  // ".." after a link leaves its target
      {root / "home" / "missing" / ".." / ".." / "elsewhere", std::nullopt},
      {"home/x", std::nullopt},
      {"/", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = scope.resolve(c.path);
    EXPECT_EQ(r ? std::optional<fs::path>(*r) : std::nullopt, c.resolved) << c.path;
  }
  // The opener's scope adds the removable-media roots.
  const PathScope opener = main_window_opener_scope(root / "home", {(root / "elsewhere").string()});
  EXPECT_TRUE(opener.resolve(root / "home" / "away" / "x"));
  EXPECT_FALSE(opener.resolve(root / "homework"));
  // An account whose home is "/" (a service's) gives the page no folder that holds the system's.
  const PathScope service = main_window_fs_scope({root / "home"}, "/");
  EXPECT_EQ(service.roots(), std::vector<fs::path>{root / "home"});
  EXPECT_FALSE(service.resolve("/etc/passwd"));
  FileSchemeOptions files;
  files.roots = {"/", root / "home"};
  EXPECT_EQ(serve_file(files, "asset://localhost/etc/passwd", std::nullopt).status, 403);
}

// The opener takes the home folder and every volume the person has mounted, wherever it is
// mounted; the system volume's folders stay out, and neither a link nor ".." leads out of a
// volume.
TEST(AclTest, OpenerScopeTakesThePersonsVolumesAndNothingOfTheSystem) {
  namespace fs = std::filesystem;
  kz::testing::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  const fs::path home = root / "home";
  const fs::path disk = root / "mnt" / "Disk";        // a second disk, listed as a volume
  const fs::path other = root / "mnt" / "Disk2";      // a sibling whose name starts alike, not listed
  const fs::path system = root / "srv-system";         // on the system volume, not listed
  fs::create_directories(home);
  fs::create_directories(disk / "Media");
  fs::create_directories(other);
  fs::create_directories(system);
  std::ofstream(disk / "Media" / "clip.mp4") << "x";
  std::ofstream(system / "f.txt") << "x";
  fs::create_directory_symlink(disk / "Media", home / "to-disk");    // a link into a volume
  fs::create_directory_symlink(system, disk / "Media" / "escape");   // a link out of one
  fs::create_directory_symlink(fs::path("/etc"), disk / "etc-link");

  // The mount table names the volumes as real paths; "/" (the system volume), a relative or
  // empty entry and a trailing slash are what a careless list might hold.
  const PathScope scope =
      main_window_opener_scope(home, {}, {disk.string() + "/", "/", "", "relative/disk", "//", "/."});
  EXPECT_EQ(scope.roots(), (std::vector<fs::path>{home, disk}));

  struct Case {
    fs::path path;
    std::optional<fs::path> resolved;  // none: refused
  };
  const Case cases[] = {
      {home / "notes.txt", home / "notes.txt"},
      {disk, disk},
      {disk / "Media" / "clip.mp4", disk / "Media" / "clip.mp4"},
      {home / "to-disk" / "clip.mp4", disk / "Media" / "clip.mp4"},
      {disk / "Media" / ".." / ".." / "Disk" / "Media", disk / "Media"},
      {disk / "Media" / "escape" / "f.txt", std::nullopt},
      {disk / ".." / "Disk2", std::nullopt},
      {other, std::nullopt},
      {disk / "Media" / ".." / ".." / ".." / "srv-system" / "f.txt", std::nullopt},
      {system / "f.txt", std::nullopt},
      {disk / "etc-link" / "passwd", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"/etc", std::nullopt},
      {"/proc/self/status", std::nullopt},
      {"/sys", std::nullopt},
      {"/dev/null", std::nullopt},
      {"/boot", std::nullopt},
      {"/", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = scope.resolve(c.path);
    EXPECT_EQ(r ? std::optional<fs::path>(*r) : std::nullopt, c.resolved) << c.path;
    if (!r && c.path.is_absolute()) {
      EXPECT_TRUE(r.error().starts_with("forbidden path: " + c.path.native())) << r.error();
      EXPECT_TRUE(r.error().ends_with(" is outside the allowed folders")) << r.error();
    }
  }
  // Without the volume the disk is outside like any other folder.
  EXPECT_FALSE(main_window_opener_scope(home, {}, {}).resolve(disk / "Media" / "clip.mp4"));
}

// The same scope over real mounts, in a private mount namespace: the system's disk reached
// through another mount (a bind of "/" at /mnt/x or inside the home, the NFS export bind of the
// home disk, a folder of the system disk standing for a /srv subvolume) is no volume and opens
// only what the system's own mount of it would; a second disk and a folder of it bound
// elsewhere open. The volumes are the mount table's by the volume rule, as the window asks.
TEST(AclTest, OpenerScopeJudgesTheSystemDiskAlikeThroughEveryMount) {
  namespace fs = std::filesystem;
  namespace nst = fs_support::testing;
  kz::testing::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  const fs::path home_disk = root / "home-disk";  // the disk of the homes, mounted on its own
  const fs::path home = home_disk / "ann";
  const fs::path srv = root / "srv-folder";        // a folder of the system's disk
  fs::create_directories(home_disk);
  fs::create_directories(srv);
  std::ofstream(srv / "x.mp4") << "x";
  const int rc = nst::run_in_mount_namespace([&]() -> int {
    int failures = 0;
    const auto fail = [&](const std::string& what) {
      std::fprintf(stderr, "%s\n", what.c_str());
      ++failures;
    };
    // /mnt gets a small tmpfs of its own, so nothing is made on the machine's own /mnt.
    if (!nst::mount_tmpfs("kz-home-disk", home_disk.c_str()) || !nst::mount_tmpfs("kz-mnt", "/mnt")) return 10;
    for (const fs::path& d : {home / "p", home / "rootbind", home_disk / "bob", fs::path("/mnt/x"),
                             fs::path("/mnt/nfs4/home"), fs::path("/mnt/srv-media"), fs::path("/mnt/Disk"),
                             fs::path("/mnt/DiskClips")}) {
      fs::create_directories(d);
    }
    std::ofstream(home / "clip.mp4") << "x";
    std::ofstream(home_disk / "bob" / "diary.txt") << "x";
    const auto bind = [](const fs::path& from, const fs::path& to) {
      return ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
    };
    if (!bind("/", "/mnt/x") || !bind(home_disk, "/mnt/nfs4/home") || !bind(srv, "/mnt/srv-media") ||
        !bind("/", home / "rootbind") || !bind("/proc", home / "p") || !nst::mount_tmpfs("kz-disk", "/mnt/Disk")) {
      return 11;
    }
    fs::create_directories("/mnt/Disk/Media");
    fs::create_directories("/mnt/Disk/Clips");
    std::ofstream("/mnt/Disk/Media/clip.mp4") << "x";
    std::ofstream("/mnt/Disk/Clips/c.mp4") << "x";
    if (!bind("/mnt/Disk/Clips", "/mnt/DiskClips")) return 12;

    fs_support::set_volume_roots({{(root / "media").string()}, (root / "gvfs").string(), home.string()});
    const fs_support::VolumeRoots roots = fs_support::volume_roots();
    const auto table = fs_support::read_mount_table();
    const std::string home_mount = fs_support::home_mount_point(table, roots.home);
    if (home_mount != home_disk.string()) fail("home mount " + home_mount);
    std::vector<std::string> volumes;
    for (const auto& entry : table) {
      if (fs_support::is_volume_mount(entry, roots, home_mount, table)) volumes.push_back(entry.mount_point);
    }
    const auto listed = [&](const std::string& p) { return std::find(volumes.begin(), volumes.end(), p) != volumes.end(); };
    for (const char* p : {"/mnt/Disk", "/mnt/DiskClips"}) {
      if (!listed(p)) fail(std::string("not a volume: ") + p);
    }
    for (const fs::path& p : {fs::path("/mnt/x"), fs::path("/mnt/nfs4/home"), fs::path("/mnt/srv-media"), home / "rootbind",
                             home / "p"}) {
      if (listed(p.string())) fail("listed as a volume: " + p.string());
    }

    const PathScope scope = main_window_opener_scope(home, {}, volumes, mount_table_system_view(home));
    struct Case {
      fs::path path;
      bool opens;
    } cases[] = {
        {home / "clip.mp4", true},
        {"/mnt/Disk/Media/clip.mp4", true},
        {"/mnt/DiskClips/c.mp4", true},
        {"/mnt/nfs4/home/ann/clip.mp4", true},  // the person's home, reached another way
        {"/mnt/nfs4/home/bob/diary.txt", false},
        {"/mnt/nfs4/home", false},
        {"/mnt/x/etc/shadow", false},
        {"/mnt/x/etc/passwd", false},
        {"/mnt/x", false},
        {"/mnt/x" / home.relative_path() / "clip.mp4", false},  // the empty folder below the home disk's mount
        {"/mnt/srv-media/x.mp4", false},
        {home / "rootbind" / "etc" / "passwd", false},
        {home / "p" / "self" / "status", false},
        {"/etc/shadow", false},
    };
    for (const auto& c : cases) {
      auto r = scope.resolve(c.path);
      if (r.has_value() != c.opens) fail(c.path.string() + (c.opens ? " refused: " + r.error() : " opens"));
      if (r && *r != c.path) fail(c.path.string() + " resolved to " + r->string());
      if (!r && !r.error().starts_with("forbidden path: " + c.path.string())) fail(r.error());
    }
    return failures == 0 ? 0 : 20;
  });
  if (rc == nst::kNoMountNamespace) GTEST_SKIP() << "needs root and a private mount namespace";
  EXPECT_EQ(rc, 0);
}

// The page's other routes to files, over real mounts in a private mount namespace: the fs plugin
// (and the image plugin, which reads through it) with the window's fs scope, and the file scheme
// with the roots the window gives it. A bind of "/" or of /etc inside the home shows nothing of
// the system's folders through either; files of the home, of the application's folders (the
// data folder on a disk of its own) and of a second disk mounted in the home are served.
TEST(AclTest, PageFileRoutesJudgeTheSystemDiskAlikeThroughEveryMount) {
  namespace fs = std::filesystem;
  namespace nst = fs_support::testing;
  kz::testing::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  const fs::path home_disk = root / "home-disk";
  const fs::path home = home_disk / "ann";
  const fs::path data = root / "data-disk";
  fs::create_directories(home_disk);
  fs::create_directories(data);
  const int rc = nst::run_in_mount_namespace([&]() -> int {
    int failures = 0;
    const auto fail = [&](const std::string& what) {
      std::fprintf(stderr, "%s\n", what.c_str());
      ++failures;
    };
    if (!nst::mount_tmpfs("kz-home-disk", home_disk.c_str()) || !nst::mount_tmpfs("kz-data-disk", data.c_str())) return 10;
    for (const fs::path& d : {home / "x", home / "etc-bind", home / "Disk", home / ".cache" / "kz", data / "covers"}) {
      fs::create_directories(d);
    }
    const auto bind = [](const fs::path& from, const fs::path& to) {
      return ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
    };
    if (!bind("/", home / "x") || !bind("/etc", home / "etc-bind") || !nst::mount_tmpfs("kz-disk", (home / "Disk").c_str())) {
      return 11;
    }
    const auto write = [](const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; };
    write(home / "clip.jpg", "home");
    write(home / "Disk" / "clip.jpg", "second disk");
    write(home / ".cache" / "kz" / "thumb.jpg", "cache");
    write(data / "covers" / "a.jpg", "data");
    fs_support::set_volume_roots({{(root / "media").string()}, (root / "gvfs").string(), home.string()});

    PluginContext ctx;
    ctx.home_dir = home;
    ctx.data_dir = data;
    ctx.cache_dir = home / ".cache" / "kz";
    ctx.log_dir = data / "logs";
    const PathScope fs_route = fs_scope(ctx);
    FileSchemeOptions files;  // as the window makes them
    files.roots = {home, data, ctx.cache_dir};

    struct Case {
      fs::path path;
      std::optional<std::string> served;  // the file's text, or none when refused
    };
    std::vector<Case> cases{
        {home / "clip.jpg", "home"},
        {home / "Disk" / "clip.jpg", "second disk"},
        {home / ".cache" / "kz" / "thumb.jpg", "cache"},
        {data / "covers" / "a.jpg", "data"},
        {home / "x" / "etc" / "passwd", std::nullopt},
        {home / "etc-bind" / "passwd", std::nullopt},
        {"/etc/passwd", std::nullopt},
    };
    if (fs::exists("/etc/shadow")) {
      cases.push_back({home / "x" / "etc" / "shadow", std::nullopt});
      cases.push_back({home / "etc-bind" / "shadow", std::nullopt});
    }
    for (const auto& c : cases) {
      auto read = read_scoped_file(fs_route, c.path, 1 << 20);
      if (c.served) {
        if (!read || *read != *c.served) fail("fs: " + c.path.string() + " not served: " + (read ? *read : read.error()));
      } else if (read || !read.error().starts_with("forbidden path: " + c.path.string())) {
        fail("fs: " + c.path.string() + (read ? " served" : " refused otherwise: " + read.error()));
      }
      const SchemeResponse answer = serve_file(files, "asset://localhost" + c.path.string(), std::nullopt);
      if (c.served) {
        if (answer.status != 200 || answer.body != *c.served)
          fail("file scheme: " + c.path.string() + " answered " + std::to_string(answer.status));
      } else if (answer.status != 403) {
        fail("file scheme: " + c.path.string() + " answered " + std::to_string(answer.status));
      }
    }
    return failures == 0 ? 0 : 20;
  });
  if (rc == nst::kNoMountNamespace) GTEST_SKIP() << "needs root and a private mount namespace";
  EXPECT_EQ(rc, 0);
}

// A file an item of the open library names opens on every page route (opener, fs plugin and
// the image plugin that reads through its scope, file scheme) wherever it lies, judged where the
// system reaches it: only the system's own folders stay closed, through whichever mount, link or
// ".." it is asked for. A path no item names keeps the scope it had. Real mount layouts, each in
// a private mount namespace of its own.
TEST(AclTest, FilesAnItemNamesOpenWhereverTheyLieOutsideTheSystemsFolders) {
  namespace fs = std::filesystem;
  namespace nst = fs_support::testing;
  using L = nst::MountLayout;
  kz::testing::TempDir tmp;
  const fs::path scratch = fs::canonical(tmp.path());
  const auto made = nst::make_layout_disks(scratch);
  if (!made) GTEST_SKIP() << "needs root and loop devices";
  const nst::LayoutDisks& disks = made->disks;

  struct Case {
    std::string path;
    std::vector<std::string> named_as;  // the spellings items of the library name it by
    bool opener, files;                 // opens through the opener; through the fs plugin and file scheme
  };
  struct Layout {
    L layout;
    std::vector<std::string> extra_files;  // made after the layout (files no item names)
    std::vector<Case> cases;
    std::vector<std::pair<std::string, std::string>> links = {};  // link -> where it leads, made after the layout
  };
  const std::string sys = disks.system_disk_folder.string();
  const Layout layouts[] = {
      {L::SystemDiskFolders,
       {"/opt/videos/unnamed.mp4", sys + "/kzdisk/unnamed.mp4", sys + "/srv/unnamed.mp4"},
       {{"/opt/videos/a.mp4", {"/opt/videos/a.mp4"}, true, true},            // imported directly
        {"/mnt/KZDisk/b.mp4", {"/mnt/KZDisk/b.mp4"}, true, true},            // through a bind of a folder
        {"/srv/c.mp4", {"/srv/c.mp4"}, true, true},                          // /srv of the system's disk
        {"/opt/videos/unnamed.mp4", {}, false, false},
        {"/mnt/KZDisk/unnamed.mp4", {}, false, false},
        {"/srv/unnamed.mp4", {}, false, false},
        {"/opt/videos/../../etc/passwd", {"/etc/passwd", "/opt/videos/../../etc/passwd"}, false, false},
        {"/home/ann/passwd-link", {"/home/ann/passwd-link", "/etc/passwd"}, false, false}}},
      {L::RootBound,
       {},
       {{"/mnt/x/etc/passwd", {"/mnt/x/etc/passwd", "/etc/passwd"}, false, false},
        {"/etc/passwd", {"/etc/passwd"}, false, false},
        {"/mnt/x/usr/bin/env", {"/mnt/x/usr/bin/env"}, false, false},
        {"/proc/self/root/etc/passwd", {"/proc/self/root/etc/passwd"}, false, false}}},
      {L::BtrfsTopLevel,
       {"/mnt/btrfs/@data/unnamed.mp4"},
       {{"/mnt/btrfs/@data/a.mp4", {"/mnt/btrfs/@data/a.mp4"}, true, true},
        {"/mnt/btrfs/@data/unnamed.mp4", {}, true, false},  // a volume's file: the opener's, as before
        {"/mnt/btrfs/@home/ann/a.mp4", {}, true, true},      // the home, reached another way
        {"/mnt/btrfs/@home/bob/diary.txt", {}, false, false},
        {"/mnt/btrfs/@log/syslog", {"/mnt/btrfs/@log/syslog", "/var/log/syslog"}, false, false}}},
      {L::HomeFromDataDisk,
       {},
       {{"/mnt/data/other/b.mp4", {}, true, false},
        {"/mnt/data/other/b.mp4", {"/mnt/data/other/b.mp4"}, true, true},
        {"/mnt/data/me/a.mp4", {}, true, true}}},
      // A file an item names that was since replaced by a link opens only where an item names
      // what the link leads to (or where the link leads is the person's anyway).
      {L::HomeBoundElsewhere,
       {},
       {{"/home/ann/Media/clip.mp4", {"/home/ann/Media/clip.mp4"}, false, false},
        {"/home/ann/Media/passwd.mp4", {"/home/ann/Media/passwd.mp4"}, false, false},
        {"/home/ann/Media/own.mp4", {}, true, true},
        {"/home/ann/Media/clip.mp4", {"/home/ann/Media/clip.mp4", "/home/bob/diary.txt"}, true, true}},
       {{"/home/ann/Media/clip.mp4", "/home/bob/diary.txt"},
        {"/home/ann/Media/passwd.mp4", "/etc/passwd"},
        {"/home/ann/Media/own.mp4", "/home/ann/a.mp4"}}},
      {L::SystemPartitionElsewhere,
       {},
       {{"/home/ann/efi/EFI/grub.cfg", {}, false, false},
        {"/mnt/efi/EFI/grub.cfg", {}, false, false},
        {"/mnt/efi/EFI/grub.cfg", {"/mnt/efi/EFI/grub.cfg"}, false, false}}},
      {L::OverlayOfSystemFolder,
       {},
       {{"/home/ann/ov/passwd", {}, false, false},
        {"/home/ann/ov/passwd", {"/home/ann/ov/passwd"}, false, false},
        {"/home/ann/ov/mine.txt", {}, true, true}}},
  };
  for (const auto& layout : layouts) {
    const std::string name(nst::mount_layout_name(layout.layout));
    const int rc = nst::run_in_mount_namespace([&]() -> int {
      const auto roots = nst::build_mount_layout(layout.layout, disks, scratch);
      if (!roots) return 10;
      int failures = 0;
      const auto fail = [&](const std::string& what) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), what.c_str());
        ++failures;
      };
      for (const auto& f : layout.extra_files) std::ofstream(f) << "x";
      std::error_code ec;
      for (const auto& [link, target] : layout.links) {
        fs::create_directories(fs::path(link).parent_path(), ec);
        fs::create_symlink(target, link, ec);
        if (ec) fail("link " + link + ": " + ec.message());
      }
      fs::create_symlink("/etc/passwd", fs::path(roots->home) / "passwd-link", ec);
      fs_support::set_volume_roots(*roots);
      const fs::path home = roots->home;
      const auto table = fs_support::read_mount_table();
      const std::string home_mount = fs_support::home_mount_point(table, roots->home);
      std::vector<std::string> volumes;
      for (const auto& entry : table) {
        if (fs_support::is_volume_mount(entry, *roots, home_mount, table)) volumes.push_back(entry.mount_point);
      }
      for (const auto& c : layout.cases) {
        const std::vector<std::string> named = c.named_as;
        const NamedFileCheck check = [named](const std::vector<fs::path>& spellings) {
          const bool names = std::any_of(spellings.begin(), spellings.end(), [&](const fs::path& p) {
            return std::find(named.begin(), named.end(), p.string()) != named.end();
          });
          return NamedFileVerdict{names ? NamedFileVerdict::Kind::Opens : NamedFileVerdict::Kind::NotNamed, {}};
        };
        PathScope opener = main_window_opener_scope(home, {}, volumes, mount_table_system_view(home));
        opener.set_named_files(check, home);
        PluginContext ctx;
        ctx.home_dir = home;
        ctx.data_dir = scratch / "data";
        ctx.cache_dir = scratch / "cache";
        ctx.log_dir = scratch / "logs";
        ctx.named_files = check;
        FileSchemeOptions files;
        files.roots = {home, ctx.data_dir, ctx.cache_dir};
        files.named_files = check;
        const std::string with = c.named_as.empty() ? " (named by no item)" : " (named by an item)";
        auto opened = opener.resolve(c.path);
        if (opened.has_value() != c.opener)
          fail("opener: " + c.path + with + (c.opener ? " refused: " + opened.error() : " opens"));
        if (!opened && !opened.error().starts_with("forbidden path: ")) fail("opener: " + opened.error());
        auto read = read_scoped_file(fs_scope(ctx), c.path, 1 << 20);
        if (read.has_value() != c.files) fail("fs: " + c.path + with + (c.files ? " refused: " + read.error() : " read"));
        const SchemeResponse answer = serve_file(files, "asset://localhost" + c.path, std::nullopt);
        if ((answer.status == 200) != c.files || (!c.files && answer.status != 403))
          fail("file scheme: " + c.path + with + " answered " + std::to_string(answer.status));
      }
      // Folders are made only where the page may write, never beside a file only an item names.
      if (layout.layout == L::SystemDiskFolders) {
        PluginContext ctx;
        ctx.home_dir = home;
        ctx.named_files = [](const std::vector<fs::path>&) { return NamedFileVerdict{NamedFileVerdict::Kind::Opens, {}}; };
        if (fs_write_scope(ctx).resolve("/opt/videos/new")) fail("fs: a folder may be made in /opt/videos");
      }
      return failures == 0 ? 0 : 20;
    });
    if (rc == nst::kNoMountNamespace) GTEST_SKIP() << "needs root and a private mount namespace";
    EXPECT_EQ(rc, 0) << name;
  }
}

}  // namespace
}  // namespace kz::shell
