/*
 * Checks that the media and desktop modules are loaded lazily, from one private folder, and only
 * from files that really are those modules. The tests look at the process's own file mappings
 * before and after a platform call, and feed the loaders paths that must be refused. A loaded
 * module stays mapped for the rest of the process, so tests sharing a process affect each other's
 * starting state; checks that something is not mapped are therefore made only when the module was
 * absent at the start.
 */
#include "platform/media_module.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "desktop_module_abi.hpp"
#include "media_module_abi.hpp"
#include "platform/idle_time.hpp"
#include "platform/media_probe.hpp"
#include "test-support/env.hpp"
#include "test-support/private_modules.hpp"

namespace kz::platform {
namespace {

namespace fs = std::filesystem;

using kz::testing::library_of;
using kz::testing::mapped_files;

// Compares the path only; the file is not opened here.
TEST(MediaModule, LivesInThePrivateLibraryFolderBesideTheProgram) {
  kz::testing::expect_in_private_library_folder(media_module_path(), "libkelmozib-media.so");
}

// This test program links no image or codec library: they come with the module, loaded by the
// first media call, which then reads a real clip through it.
TEST(MediaModule, TheFirstMediaCallLoadsTheModuleAndItsLibraries) {
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string module_name = media_module_path().string();
  const std::string before = mapped_files();
  // An earlier test in the same process may have loaded the module already, and its libraries
  // would then be mapped rightly.
  if (before.find(module_name) == std::string::npos) {
    // Nothing of the media stack may be mapped while the module is not.
    for (const char* lazy : {"libavformat", "libavcodec", "libvips", "libexif", "libswscale"}) {
      EXPECT_EQ(before.find(lazy), std::string::npos) << lazy << " is mapped before the module";
    }
  }
  kz::testing::TempDir dir;
  // An MP4 matches none of the image headers the host reads itself, so the probe has to go through
  // the module; a PNG here would load nothing.
  const fs::path clip = dir.path() / "clip.mp4";
  const std::string make = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=s=64x48:d=1.5:r=10 "
                           "-pix_fmt yuv420p '" + clip.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  auto facts = probe_media_facts(clip);
  ASSERT_TRUE(facts) << facts.error();
  EXPECT_EQ(facts->width, 64);
  EXPECT_EQ(facts->height, 48);
  ASSERT_TRUE(facts->duration_seconds);
  // The clip holds 15 frames at 10 per second, so 1.5 seconds; the tolerance of 0.15 leaves room
  // for one frame and a half.
  EXPECT_NEAR(*facts->duration_seconds, 1.5, 0.15);
  const std::string after = mapped_files();
  EXPECT_NE(after.find(module_name), std::string::npos);
  EXPECT_NE(after.find("libavformat"), std::string::npos);
  // The load result is stored by the first call, so this one only reads it back.
  EXPECT_TRUE(load_media_module()) << "the loaded module answers every later call";
}

// Runs both loaders through the same refusals, then loads the real files and compares them with
// the tables the process itself uses.
TEST(PrivateModules, OnlyTheirOwnModuleFilesAreTaken) {
  kz::testing::TempDir dir;
  // The text file bears the media module's real file name, so a loader that went by the name alone
  // would fail here.
  const fs::path text = dir.path() / "libkelmozib-media.so";
  std::ofstream(text) << "not a library\n";
  // The library that holds dladdr is a genuine shared library: it passes dlopen and fails only
  // when the entry symbol is looked up.
  const fs::path other_library = library_of(reinterpret_cast<const void*>(&::dladdr));
  ASSERT_FALSE(other_library.empty());
  // The two loaders answer different table types; the wrappers reduce both to a plain pointer so
  // one loop can test them.
  struct Module {
    const char* name;
    std::function<std::expected<const void*, std::string>(const fs::path&)> load_from;
    const char* entry;
  };
  const Module modules[] = {
      {"the media module",
       [](const fs::path& f) -> std::expected<const void*, std::string> {
         auto t = media_module::load_from(f);
         if (!t) return std::unexpected(t.error());
         return *t;
       },
       media_module::kEntrySymbol},
      {"the desktop module",
       [](const fs::path& f) -> std::expected<const void*, std::string> {
         auto t = desktop_module::load_from(f);
         if (!t) return std::unexpected(t.error());
         return *t;
       },
       desktop_module::kEntrySymbol},
  };
  struct Case {
    const char* name;
    fs::path file;
    std::string says;
  };
  for (const Module& m : modules) {
    // Each case stops at a different step of the open: the file check, the absolute path check,
    // dlopen, and the symbol lookup. The last one expects the entry's name, which the dynamic
    // linker puts in its message.
    const Case cases[] = {
        {"missing", dir.path() / "none" / "lib.so", "is missing"},
        {"relative", "lib/kelmozib/lib.so", "is not an absolute path"},
        {"not a library", text, std::string("cannot load ") + m.name},
        {"another library", other_library, m.entry},
    };
    for (const Case& c : cases) {
      auto loaded = m.load_from(c.file);
      ASSERT_FALSE(loaded) << m.name << ", " << c.name;
      EXPECT_NE(loaded.error().find(c.says), std::string::npos) << m.name << ", " << c.name << ": " << loaded.error();
      // Whatever the step that failed, the message has to name the file, so a user can tell which
      // one was refused.
      EXPECT_NE(loaded.error().find(c.file.string()), std::string::npos) << m.name << ", " << c.name << ": " << loaded.error();
    }
  }
  // The real ones answer the tables of this build, the same the platform calls use.
  auto media = media_module::load_from(media_module_path());
  ASSERT_TRUE(media) << media.error();
  EXPECT_EQ((*media)->abi_version, media_module::kAbiVersion);
  auto process_media = media_module::api();
  ASSERT_TRUE(process_media) << process_media.error();
  // Equal pointers show that a second load reuses the mapping: the same file is mapped once, and
  // the entry accepts the repeated open because it brings the same host.
  EXPECT_EQ(*media, *process_media);
  const fs::path desktop_file = desktop_module::module_path();
  EXPECT_EQ(desktop_file.parent_path(), media_module_path().parent_path());
  auto desktop = desktop_module::load_from(desktop_file);
  ASSERT_TRUE(desktop) << desktop.error();
  EXPECT_EQ((*desktop)->abi_version, desktop_module::kAbiVersion);
  auto process_desktop = desktop_module::api();
  ASSERT_TRUE(process_desktop) << process_desktop.error();
  EXPECT_EQ(*desktop, *process_desktop);
}

// Without an X display the idle-time source is "not available" at once: neither the desktop
// module nor Xlib is loaded for it.
TEST(PrivateModules, NoXDisplayLoadsNoDesktopModule) {
  const std::string module_name = desktop_module::module_path().string();
  // Taken before the call, since a module loaded by an earlier test cannot be told from one loaded
  // by make_idle_time.
  const bool loaded_before = mapped_files().find(module_name) != std::string::npos;
  // Both variables have to go: a display named by either one could lead to another idle-time
  // source.
  kz::testing::ScopedEnv no_display("DISPLAY", std::nullopt);
  kz::testing::ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
  auto idle = make_idle_time();
  ASSERT_TRUE(idle);
  EXPECT_FALSE(idle->available());
  EXPECT_EQ(idle->describe(), "no system idle time without a display");
  if (!loaded_before) {
    const std::string after = mapped_files();
    EXPECT_EQ(after.find(module_name), std::string::npos);
    EXPECT_EQ(after.find("libX11"), std::string::npos);
  }
}

}  // namespace
}  // namespace kz::platform
