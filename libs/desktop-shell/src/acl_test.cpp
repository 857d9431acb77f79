#include "desktop-shell/acl.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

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

}  // namespace
}  // namespace kz::shell
