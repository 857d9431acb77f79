// The window's question to the library, over a real library database and real files: whether an
// item of the library that is open names a file, and what the one road to an item's file says of
// it there.
#include "app/library_files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "desktop-shell/acl.hpp"
#include "media_lib/media/media_test_fixture.hpp"

namespace kz::app {
namespace {

namespace fs = std::filesystem;
using Kind = shell::NamedFileVerdict::Kind;

class LibraryFilesTest : public media_lib::test::MediaLibraryFixture {};

TEST_F(LibraryFilesTest, TheWindowAsksTheLibraryThatIsOpen) {
  const fs::path file = folder_path("A") / "clip.mp4";
  add_item({.name = "clip.mp4"});
  auto states = std::make_shared<StateRegistry>();
  const auto check = open_library_names_file(states);
  EXPECT_EQ(check({file}).kind, Kind::NotNamed);  // no library open yet
  states->manage(db_);
  EXPECT_EQ(check({"/no/such/file.mp4", file}).kind, Kind::Opens);
  EXPECT_EQ(check({file.parent_path()}).kind, Kind::NotNamed);
  states->manage(std::make_shared<media_lib::ActiveLibrary>("another"));
  EXPECT_EQ(check({file}).kind, Kind::NotNamed);  // an item of another library
  states->get<media_lib::ActiveLibrary>()->set("default");
  EXPECT_EQ(check({file}).kind, Kind::Opens);
  states.reset();
  EXPECT_EQ(check({file}).kind, Kind::NotNamed);  // the window is gone
}

// The opener's scope asks with the path as written (a link there too), resolved and where the
// system reaches it; the library answers what the one road to an item's file says there. The
// scope's home holds every file, so only the library's answer keeps one from opening.
TEST_F(LibraryFilesTest, TheOpenersScopeGetsTheOneRoadsVerdictOnEachFileAnItemNames) {
  auto states = std::make_shared<StateRegistry>();
  states->manage(db_);
  shell::PathScope opener = shell::main_window_opener_scope(dir_.path(), {}, {});
  opener.set_named_files(open_library_names_file(states), dir_.path());
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "moved.mp4") << "another file";
  std::ofstream(outside / "swapped.mp4") << "another file";

  struct Case {
    std::string name;
    fs::path path;
    std::function<void()> make;
    Kind kind;
    std::string reason;  // a part of it
  };
  const Case cases[] = {
      {"an item's file", folder_path("A") / "own.mp4", [&] { add_item({.name = "own.mp4"}); }, Kind::Opens, ""},
      {"a file no item names", folder_path("A") / "stray.mp4", [&] { std::ofstream(folder_path("A") / "stray.mp4") << "x"; },
       Kind::NotNamed, ""},
      {"an item's file removed", folder_path("A") / "gone.mp4",
       [&] {
         add_item({.name = "gone.mp4"});
         fs::remove(folder_path("A") / "gone.mp4");
       },
       Kind::Missing, "it is not there"},
      {"an item's file moved away, a link left", folder_path("B") / "moved.mp4",
       [&] {
         add_item({.name = "moved.mp4", .folder = "B", .create_file = false});
         fs::create_symlink(outside / "moved.mp4", folder_path("B") / "moved.mp4");
       },
       Kind::Refused, "a link is on the way"},
      {"an item's folder swapped for a link", folder_path("B") / "swapped.mp4",
       [&] {
         add_item({.name = "swapped.mp4", .folder = "B"});
         fs::rename(folder_path("B"), dir_ / "B.aside");
         fs::create_symlink(outside, folder_path("B"));
       },
       Kind::Refused, "a link is on the way"},
      {"an item of a disk that is not the one at its place", folder_path("D") / "card.jpg",
       [&] { add_item({.name = "card.jpg", .folder = "D", .endpoint = disk_endpoint_}); }, Kind::Missing,
       dir_.path().string() + "/Volumes/Disk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const shell::NamedFileVerdict verdict = opener.named_verdict(c.path);
    EXPECT_EQ(verdict.kind, c.kind) << verdict.reason;
    EXPECT_NE(verdict.reason.find(c.reason), std::string::npos) << verdict.reason;
    // The scope's roots hold every one of them: only the library's answer keeps one from opening,
    // and that answer is the scope's.
    const auto resolved = opener.resolve(c.path);
    EXPECT_EQ(resolved.has_value(), c.kind == Kind::Opens || c.kind == Kind::NotNamed);
    if (!resolved) {
      EXPECT_EQ(resolved.error(), std::string(c.kind == Kind::Missing ? "item file not on this computer: "
                                                                      : "item file refused: ") +
                                      c.path.string() + ": " + verdict.reason);
    }
  }
}

}  // namespace
}  // namespace kz::app
