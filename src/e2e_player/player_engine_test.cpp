/*
 * Runs resolve_player_engine against a table of small file trees and made-up environments, then
 * checks the name functions and a lookup built from the real process. Each row creates its files
 * in one shared temporary folder, resolves with an EngineLookup filled by hand, compares the
 * program and kind or the exact error text, and removes its files again. Rows that offer two
 * programs at once pin which of them wins.
 */
#include "e2e_player/player_engine.hpp"

#include <sys/stat.h>

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "test-support/env.hpp"

namespace kz::e2e_player {
namespace {

namespace fs = std::filesystem;

// The parent folders come first because an ofstream does not create them, and its failure to open
// would pass silently here. Mode 0755 makes the file executable, as an installed program would be.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  ::chmod(path.c_str(), 0755);
}

TEST(PlayerEngine, LookupOrder) {
  kz::testing::TempDir dir;
  // res, cwd and src exist for every row; bin and bin2 appear only once a row puts a file in them.
  const fs::path res = dir / "res", cwd = dir / "cwd", src = dir / "src", bin = dir / "bin", bin2 = dir / "bin2";
  const std::string triple(kSidecarTriple);
  fs::create_directories(res);
  fs::create_directories(cwd);
  fs::create_directories(src);

  // Rows are filled by position, so the order of these members has to match the table below.
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::vector<fs::path> files;  // made for this case only
    bool development = true;      // candidates in the working folder and the source tree looked at
    std::string path_env;
    std::expected<PlayerEngine, std::string> expected;
  };
  auto engine = [](fs::path p, PlayerEngineKind k) { return std::expected<PlayerEngine, std::string>(PlayerEngine{p, k}); };
  auto error = [](std::string e) { return std::expected<PlayerEngine, std::string>(std::unexpected(std::move(e))); };
  // With development on, the message names the triple-suffixed companion in the source tree; the
  // release row expects the same text with the resource folder instead.
  const std::string nothing_found =
      "player engine unavailable: bundle " + src.string() + "/binaries/kelmo-player-" + triple +
      " or set KELMO_ZIB_PLAYER_PATH (dev-only fallbacks: install mpv on PATH, set KELMO_ZIB_MPV_PATH, or install "
      "IINA.app)";
  // A variable naming a missing file is an error, not a reason to look further: both such rows
  // also supply a usable program, which must not be picked. In "mpv on PATH" the first folder
  // holds iina-cli and the second mpv, and mpv wins, so the kind of program outranks the folder
  // order. "Iina-Cli" shows that the file name is matched without regard to case.
  const Case cases[] = {
      {"player path set", {{"KELMO_ZIB_PLAYER_PATH", (bin / "kp").string()}}, {bin / "kp"}, true, "",
       engine(bin / "kp", PlayerEngineKind::Companion)},
      {"player path missing beats a bundled companion",
       {{"KELMO_ZIB_PLAYER_PATH", (bin / "gone").string()}},
       {res / "binaries" / ("kelmo-player-" + triple)}, true, "",
       error("player engine unavailable: KELMO_ZIB_PLAYER_PATH points to missing kelmo-player binary '" +
             (bin / "gone").string() + "'")},
      {"companion with the triple first",
       {},
       {res / "binaries" / ("kelmo-player-" + triple), res / "binaries" / "kelmo-player"}, true, "",
       engine(res / "binaries" / ("kelmo-player-" + triple), PlayerEngineKind::Companion)},
      {"companion beats the mpv variable",
       {{"KELMO_ZIB_MPV_PATH", (bin / "mpv").string()}},
       {res / "binaries" / "kelmo-player", bin / "mpv"}, true, "",
       engine(res / "binaries" / "kelmo-player", PlayerEngineKind::Companion)},
      {"companion in the source tree", {}, {src / "binaries" / "kelmo-player"}, true, "",
       engine(src / "binaries" / "kelmo-player", PlayerEngineKind::Companion)},
      {"working folder before the source tree",
       {},
       {cwd / "binaries" / "kelmo-player", src / "binaries" / "kelmo-player"}, true, "",
       engine(cwd / "binaries" / "kelmo-player", PlayerEngineKind::Companion)},
      {"source tree ignored by a release", {}, {src / "binaries" / "kelmo-player", cwd / "binaries" / "mpv"}, false,
       "", error("player engine unavailable: bundle " + res.string() + "/binaries/kelmo-player-" + triple +
                 " or set KELMO_ZIB_PLAYER_PATH (dev-only fallbacks: install mpv on PATH, set KELMO_ZIB_MPV_PATH, "
                 "or install IINA.app)")},
      {"mpv variable", {{"KELMO_ZIB_MPV_PATH", (bin / "mpv").string()}}, {bin / "mpv"}, true, "",
       engine(bin / "mpv", PlayerEngineKind::Mpv)},
      {"mpv variable naming IINA", {{"KELMO_ZIB_MPV_PATH", (bin / "IINA").string()}}, {bin / "IINA"}, true, "",
       engine(bin / "IINA", PlayerEngineKind::Iina)},
      {"mpv variable naming iina-cli", {{"KELMO_ZIB_MPV_PATH", (bin / "Iina-Cli").string()}}, {bin / "Iina-Cli"}, true,
       "", engine(bin / "Iina-Cli", PlayerEngineKind::Iina)},
      {"mpv variable missing", {{"KELMO_ZIB_MPV_PATH", (bin / "nompv").string()}}, {bin2 / "mpv"}, true,
       bin2.string(),
       error("player engine unavailable: KELMO_ZIB_MPV_PATH points to missing binary '" + (bin / "nompv").string() +
             "'")},
      {"bundled mpv", {}, {res / "binaries" / ("mpv-" + triple), bin / "mpv"}, true, bin.string(),
       engine(res / "binaries" / ("mpv-" + triple), PlayerEngineKind::Mpv)},
      {"mpv on PATH", {}, {bin2 / "mpv", bin / "iina-cli"}, true, bin.string() + ":" + bin2.string(),
       engine(bin2 / "mpv", PlayerEngineKind::Mpv)},
      {"iina-cli on PATH", {}, {bin2 / "iina-cli"}, true, "relative:" + bin.string() + ":" + bin2.string(),
       engine(bin2 / "iina-cli", PlayerEngineKind::Iina)},
      {"nothing", {}, {}, true, bin.string(), error(nothing_found)},
  };
  for (const Case& c : cases) {
    for (const auto& f : c.files) touch(f);
    EngineLookup lookup;
    // Answers from the row's own map, so variables set on the machine running the tests cannot
    // change a result. The capture by reference is fine because the lookup lives no longer than
    // the row.
    lookup.getenv = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    lookup.resource_dir = res;
    // Leaving both folders unset is what makes a row behave as a release build.
    if (c.development) {
      lookup.working_dir = cwd;
      lookup.dev_source_dir = src;
    }
    lookup.search = ffmpeg::ProgramSearch{c.path_env, {}};
    auto got = resolve_player_engine(lookup);
    // The assertion ends the test on a mismatch, because the branches below read the value or the
    // error of both sides and need them to agree on which one is there.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.what << ": " << (got ? got->program.string() : got.error());
    if (got) {
      EXPECT_EQ(got->program, c.expected->program) << c.what;
      EXPECT_EQ(got->kind, c.expected->kind) << c.what;
    } else {
      EXPECT_EQ(got.error(), c.expected.error()) << c.what;
    }
    // The next row must not see these files: a companion left in res, for example, would win over
    // the one "companion in the source tree" expects in src. The emptied folders stay.
    for (const auto& f : c.files) fs::remove(f);
  }
}

TEST(PlayerEngine, NamesAndThisProcess) {
  EXPECT_EQ(player_engine_name(PlayerEngineKind::Companion), "Kelmo Player");
  EXPECT_EQ(player_engine_name(PlayerEngineKind::Mpv), "mpv");
  EXPECT_EQ(player_engine_name(PlayerEngineKind::Iina), "IINA");
  EXPECT_EQ(player_engine_program_name(PlayerEngineKind::Companion), "kelmo-player");
  EXPECT_EQ(player_engine_program_name(PlayerEngineKind::Mpv), "mpv CLI");
  EXPECT_EQ(player_engine_program_name(PlayerEngineKind::Iina), "iina-cli");
  // Debian's mpv, found on this machine's PATH.
  auto lookup = EngineLookup::from_process();
  // Blanks the environment so that neither player variable set on this machine decides the result.
  // The PATH search is held apart in lookup.search and still works.
  lookup.getenv = [](const char*) { return std::nullopt; };
  auto found = resolve_player_engine(lookup);
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(found->kind, PlayerEngineKind::Mpv);
  // Only the file name is compared, since the folder depends on the machine.
  EXPECT_EQ(found->program.filename(), "mpv");
}

}  // namespace
}  // namespace kz::e2e_player
