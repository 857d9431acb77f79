/*
 * Checks how the user's ffmpeg and ffprobe are found, started and judged, and how the stored
 * choice of ffmpeg is read and written. Most cases build a throwaway folder of small shell scripts
 * posing as the programs and hand over a search that names just those folders, so what is
 * installed on the machine has no say. A few steps run the real ffmpeg and ffprobe, which must be
 * installed for them to pass. Tables of cases carry a short text that is printed when a case
 * fails.
 */
#include "ffmpeg/ffmpeg_tools.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>

#include <gtest/gtest.h>

#include "ffmpeg/ffmpeg_config.hpp"
#include "test-support/env.hpp"
#include "test-support/log_capture.hpp"

namespace kz::ffmpeg {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Creates the parent folders too, so callers can name a nested path directly. The mode is set
// explicitly, which keeps the result independent of the umask.
void write_text(const fs::path& path, const std::string& text, bool executable = false) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes the file at the end of this statement. Linux refuses to execute a
  // file that is still open for writing, so a script must be closed before a test starts it.
  std::ofstream(path) << text;
  ::chmod(path.c_str(), executable ? 0755 : 0644);
}

// A shell script standing in for a program.
void write_script(const fs::path& path, const std::string& body) { write_text(path, "#!/bin/sh\n" + body + "\n", true); }

// Replaces the default search of the process environment. Leaving out `path_env` means PATH is
// unset, which is a different input from an empty string; both are tested.
ProgramSearch only(std::vector<fs::path> fixed, std::optional<std::string> path_env = std::nullopt) {
  return ProgramSearch{std::move(path_env), std::move(fixed)};
}

TEST(FfmpegTools, FindProgramWalksPathThenFixedFolders) {
  kz::testing::TempDir dir;
  const fs::path a = dir / "a", b = dir / "b", fixed = dir / "fixed";
  fs::create_directories(a / "tool");  // a folder of that name is not a program
  // Mode 0644: the search goes by file type, so this file must win over the executable copy in
  // `fixed`.
  write_text(b / "tool", "plain, not executable");
  write_script(fixed / "tool", "exit 0");
  write_script(fixed / "other", "exit 0");
  fs::create_directories(dir / "links");
  fs::create_symlink(fixed / "other", dir / "links" / "linked");
  // The target does not exist, so following the link reaches no regular file.
  fs::create_symlink(dir / "nowhere", dir / "links" / "broken");
  // A relative entry that would find the tool from the working folder.
  write_script(dir / "rel" / "reltool", "exit 0");
  // The working folder belongs to the whole process. The checks up to the restore are EXPECTs,
  // which carry on after a failure; an ASSERT there would return early and leave later tests in a
  // deleted folder.
  const fs::path old_cwd = fs::current_path();
  // Makes "rel" resolve to a folder that really holds `reltool`. Without this the case for
  // relative entries would pass even if they were searched.
  fs::current_path(dir.path());

  struct Case {
    const char* what;
    std::string name;
    ProgramSearch search;
    std::optional<fs::path> expected;
  };
  const std::string path_env = a.string() + ":" + b.string();
  // In the first case a/tool is a folder, so the walk moves on to b/tool and stops before
  // fixed/tool. "rel::./rel" splits into "rel", an empty entry and "./rel", and none of the three
  // may be used.
  const Case cases[] = {
      {"folder skipped, plain file accepted", "tool", only({fixed}, path_env), b / "tool"},
      {"unset PATH uses the fixed folders", "tool", only({fixed}), fixed / "tool"},
      {"empty PATH", "tool", only({fixed}, ""), fixed / "tool"},
      {"symbolic link to a file", "linked", only({}, (dir / "links").string()), dir / "links" / "linked"},
      {"broken symbolic link", "broken", only({}, (dir / "links").string()), std::nullopt},
      {"relative and empty entries ignored", "reltool", only({}, "rel::./rel"), std::nullopt},
      {"nowhere", "absent", only({fixed}, path_env), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_program(c.name, c.search), c.expected) << c.what;
  }
  fs::current_path(old_cwd);

  // This process's own PATH with the real Debian tools.
  auto real = find_program("ffprobe");
  ASSERT_TRUE(real.has_value());
  EXPECT_TRUE(fs::is_regular_file(*real));
}

// With a stored choice, ffprobe is expected in the same folder under the choice's extension:
// "ffmpeg.7" needs "ffprobe.7", while "ffmpeg-7" has no extension and needs plain "ffprobe". With
// nothing stored, the two are looked up separately and may come from different folders.
TEST(FfmpegTools, LocateMatchesTheProbeBesideTheChoice) {
  kz::testing::TempDir dir;
  const fs::path x = dir / "x";
  write_script(x / "ffmpeg-7", "exit 0");
  write_script(x / "ffprobe", "exit 0");
  write_script(x / "ffmpeg.7", "exit 0");
  write_script(x / "ffprobe.7", "exit 0");
  write_script(dir / "lonely" / "ffmpeg.6", "exit 0");
  // A plain ffprobe beside "ffmpeg.6" must not be taken as a substitute for "ffprobe.6".
  write_script(dir / "lonely" / "ffprobe", "exit 0");
  write_script(dir / "path-only" / "ffmpeg", "exit 0");
  fs::create_directories(dir / "folder");

  struct Case {
    const char* what;
    std::optional<std::string> stored;
    ProgramSearch search;
    std::expected<FfmpegTools, FfmpegProblem> expected;
  };
  auto tools = [](fs::path f, fs::path p) { return std::expected<FfmpegTools, FfmpegProblem>(FfmpegTools{f, p}); };
  auto problem = [](FfmpegProblem p) { return std::expected<FfmpegTools, FfmpegProblem>(std::unexpected(p)); };
  // The stored cases get an empty search, so a probe can only come from the folder of the choice.
  const Case cases[] = {
      {"no extension", (x / "ffmpeg-7").string(), only({}), tools(x / "ffmpeg-7", x / "ffprobe")},
      {"extension carried over", (x / "ffmpeg.7").string(), only({}), tools(x / "ffmpeg.7", x / "ffprobe.7")},
      {"probe with the extension missing", (dir / "lonely" / "ffmpeg.6").string(), only({}),
       problem(FfmpegProblem::ProbeMissing)},
      {"folder", (dir / "folder").string(), only({}), problem(FfmpegProblem::ChosenMissing)},
      {"missing file", (dir / "gone").string(), only({}), problem(FfmpegProblem::ChosenMissing)},
      {"nothing stored, ffprobe nowhere", std::nullopt, only({dir / "path-only"}), problem(FfmpegProblem::NotInstalled)},
      {"nothing stored, both found", std::nullopt, only({dir / "path-only", x}),
       tools(dir / "path-only" / "ffmpeg", x / "ffprobe")},
  };
  for (const Case& c : cases) {
    auto got = locate_ffmpeg(c.stored, c.search);
    // Stops the test on a mismatch, because reading the value or the error of an expected that
    // holds the other one is undefined. FfmpegTools has no equality operator, so its two paths are
    // compared one by one.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.what;
    if (got) {
      EXPECT_EQ(got->ffmpeg, c.expected->ffmpeg) << c.what;
      EXPECT_EQ(got->ffprobe, c.expected->ffprobe) << c.what;
    } else {
      EXPECT_EQ(got.error(), c.expected.error()) << c.what;
    }
  }
}

// Whole statuses are compared, so a field that should stay unset is checked as well as those that
// are set.
TEST(FfmpegTools, StatusOfStoredChoices) {
  kz::testing::TempDir dir;
  // Each case is a folder holding "ffmpeg" (a script, or a link to Debian's) and an "ffprobe".
  struct Case {
    const char* what;
    std::string script;  // empty: links to the real programs
    bool executable;
    FfmpegStatus expected;
  };
  auto failed = [](std::string detail) {
    FfmpegStatus s;
    s.problem = FfmpegProblem::CannotRun;
    s.detail = std::move(detail);
    return s;
  };
  auto available = [](std::string version) {
    FfmpegStatus s;
    s.available = true;
    s.version = std::move(version);
    return s;
  };
  // "ffmpeg version 7.1 built with clang" gives "7.1", the first word after the prefix. Of the
  // five non-blank error lines the last three remain, with the carriage return after "four"
  // removed. `exec` lets sleep replace the shell, so killing the child ends the sleep itself.
  const Case cases[] = {
      {"another program", "echo 'other version 1.0'", true, failed("this file isn't ffmpeg")},
      {"only the prefix", "echo 'ffmpeg version    '", true, failed("this file isn't ffmpeg")},
      {"empty output", "exit 0", true, failed("this file isn't ffmpeg")},
      {"first word after the prefix", "printf 'ffmpeg version 7.1 built with clang\\nffmpeg version 9\\n'", true,
       available("7.1")},
      {"only the first line counts", "printf 'hello\\nffmpeg version 7.1\\n'", true, failed("this file isn't ffmpeg")},
      {"blank error lines", "printf '\\n   \\n\\t\\n' >&2; exit 1", true, failed("ffmpeg exited with exit status: 1")},
      {"last three error lines", "printf 'one\\ntwo\\n\\nthree\\nfour\\r\\n  \\nfive\\n' >&2; exit 2", true,
       failed("three\nfour\nfive")},
      {"killed by a signal", "kill -9 $$", true, failed("ffmpeg exited with signal: 9")},
      {"not executable", "echo 'ffmpeg version 1'", false, failed("could not start ffmpeg: Permission denied")},
      {"never answers", "exec sleep 600", true, failed("ffmpeg did not answer within 2 seconds")},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path folder = dir / std::to_string(n++);
    write_text(folder / "ffmpeg", "#!/bin/sh\n" + c.script + "\n", c.executable);
    // Needed for the script to be run at all: without a probe beside it the status would be
    // ProbeMissing.
    write_script(folder / "ffprobe", "exit 0");
    const std::string stored = (folder / "ffmpeg").string();
    FfmpegStatus expected = c.expected;
    expected.chosen_path = stored;
    // The two-second limit also appears in the expected text of the case that never answers, so
    // the two must change together.
    EXPECT_EQ(probe_ffmpeg_status(stored, only({}), 2s), expected) << c.what;
  }

  // Debian's ffmpeg reached through symbolic links, with a "brew" on the search path.
  const fs::path linked = dir / "linked";
  fs::create_directories(linked);
  fs::create_symlink(*find_program("ffmpeg"), linked / "ffmpeg");
  fs::create_symlink(*find_program("ffprobe"), linked / "ffprobe");
  // The installer counts as available because this search finds "brew"; the cases above search
  // nowhere and expect false.
  write_script(dir / "brewbin" / "brew", "exit 0");
  const FfmpegStatus real = probe_ffmpeg_status((linked / "ffmpeg").string(), only({dir / "brewbin"}));
  EXPECT_TRUE(real.available);
  ASSERT_TRUE(real.version.has_value());
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(real.version->front()))) << *real.version;
  EXPECT_EQ(real.problem, std::nullopt);
  EXPECT_TRUE(real.installer_available);

  // Nothing stored and no ffprobe anywhere.
  write_script(dir / "half" / "ffmpeg", "echo 'ffmpeg version 1'");
  // An ffmpeg without an ffprobe counts as not installed when nothing is stored, and the script is
  // not reported as a chosen path.
  FfmpegStatus none = probe_ffmpeg_status(std::nullopt, only({dir / "half"}));
  FfmpegStatus expected_none;
  expected_none.problem = FfmpegProblem::NotInstalled;
  EXPECT_EQ(none, expected_none);
  EXPECT_EQ(status_to_json(none),
            R"({"available":false,"version":null,"chosenPath":null,"problem":"not_installed","detail":null,)"
            R"("installerAvailable":false})");
  // The first 28 characters end just before the version's value, which depends on the installed
  // ffmpeg.
  EXPECT_EQ(status_to_json(real).substr(0, 28), R"({"available":true,"version":)");
}

TEST(FfmpegTools, RunToolReportsOutputAndFailures) {
  kz::testing::LogCapture logs;
  auto ffprobe = find_program("ffprobe");
  ASSERT_TRUE(ffprobe.has_value());
  auto version = run_tool(*ffprobe, {"-version"});
  ASSERT_TRUE(version.has_value()) << version.error();
  EXPECT_TRUE(version->starts_with("ffprobe version ")) << *version;

  // The message says "ffmpeg" because the display name is the file stem, without ".real".
  auto missing = run_tool("/nonexistent/ffmpeg.real", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "could not start ffmpeg: No such file or directory");
  EXPECT_EQ(tool_display_name("/"), "ffmpeg");
  EXPECT_EQ(tool_display_name("/opt/x/ffprobe.7"), "ffprobe");

  // The leading arguments of a writing run: quiet, and "-n" refuses to overwrite.
  kz::testing::TempDir dir;
  const fs::path out = dir / "tone.wav";
  std::vector<std::string> args = base_ffmpeg_args();
  EXPECT_EQ(args, (std::vector<std::string>{"-nostdin", "-hide_banner", "-loglevel", "error", "-n"}));
  // The lavfi sine source generates a 0.1 second tone, so no input file is needed.
  for (auto a : {"-f", "lavfi", "-i", "sine=duration=0.1", out.c_str()}) args.emplace_back(a);
  auto first = run_tool(*find_program("ffmpeg"), args);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_TRUE(fs::file_size(out) > 0);
  // The same arguments again: the output now exists, so "-n" makes ffmpeg fail.
  auto second = run_tool(*find_program("ffmpeg"), args);
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().find("already exists"), std::string::npos) << second.error();
  // Up to three error lines would be kept, so the lack of a line break shows there was just one.
  EXPECT_EQ(second.error().find('\n'), std::string::npos) << second.error();
  EXPECT_FALSE(logs.find(obs::Level::Warn, "external tool failed program=ffmpeg status=1").empty());
}

// A missing choice and an unreadable file both read as none; only the logged warning tells them
// apart.
TEST(FfmpegConfig, ReadsOnlyAWellFormedChoice) {
  kz::testing::TempDir dir;
  const fs::path file = dir / "ffmpeg.json";
  struct Case {
    const char* what;
    std::optional<std::string> content;  // none: no file
    std::optional<std::string> expected;
    bool warned;
  };
  const Case cases[] = {
      {"no file", std::nullopt, std::nullopt, false},
      {"a choice", R"({"ffmpegPath": "/opt/x/ffmpeg"})", "/opt/x/ffmpeg", false},
      {"kept as stored", R"({"ffmpegPath": "  relative "})", "  relative ", false},
      {"other keys ignored", R"({"other": 1, "ffmpegPath": "/a"})", "/a", false},
      {"null", R"({"ffmpegPath": null})", std::nullopt, false},
      {"no key", "{}", std::nullopt, false},
      {"key twice", R"({"ffmpegPath": "/a", "ffmpegPath": "/b"})", std::nullopt, true},
      {"not JSON", "{ffmpegPath", std::nullopt, true},
      {"a number", R"({"ffmpegPath": 7})", std::nullopt, true},
      {"not an object", R"(["/a"])", std::nullopt, true},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so the count of warnings belongs to this read alone.
    kz::testing::LogCapture logs;
    // Clears the file of the previous case, so a case without content really has no file wherever
    // it stands in the table.
    fs::remove(file);
    if (c.content) write_text(file, *c.content);
    EXPECT_EQ(read_ffmpeg_config(file), c.expected) << c.what;
    EXPECT_EQ(logs.find(obs::Level::Warn, "[ffmpeg] ignoring an unreadable location file: ").size(), c.warned ? 1u : 0u)
        << c.what;
  }

  ASSERT_TRUE(write_ffmpeg_config(file, "/opt/x/ffmpeg").has_value());
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The exact text matters: two spaces of indent and no line break at the end.
  EXPECT_EQ(text, "{\n  \"ffmpegPath\": \"/opt/x/ffmpeg\"\n}");
  EXPECT_EQ(read_ffmpeg_config(file), "/opt/x/ffmpeg");
  // Writing no choice removes the file instead of storing a null.
  ASSERT_TRUE(write_ffmpeg_config(file, std::nullopt).has_value());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(write_ffmpeg_config(file, std::nullopt).has_value());  // nothing to remove
}

}  // namespace
}  // namespace kz::ffmpeg
