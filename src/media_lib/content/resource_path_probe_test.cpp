/*
 * Checks the path probe in three ways: by a table of inputs against a small home folder in a
 * temporary directory, by a forked child that gives up root before it asks for a closed folder,
 * and, where the build names the executable, by running the real command through a shell. The last
 * one covers the way from the JSON arguments to the JSON answer, which the direct calls leave out.
 */
#include "media_lib/content/resource_path_probe.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "test-support/env.hpp"

namespace kz::media_lib {
namespace {

namespace fs = std::filesystem;

TEST(ResourcePathProbe, ResolvesAndClassifies) {
  ::kz::testing::TempDir dir;
  const fs::path home = dir / "home";
  fs::create_directories(home / "docs");
  std::ofstream(home / "a.mov") << "12345";
  // The FIFO exists, yet the table expects "missing" for it, because the probe has no kind for
  // anything but folders and regular files.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  std::ofstream(dir / "gone.jpg") << "x";
  fs::remove(dir / "gone.jpg");
  // Links to the system's own files and folders: only that they cannot be taken is told.
  fs::create_symlink("/etc/passwd", home / "passwd-link");
  fs::create_directory_symlink("/etc", home / "etc-link");
  struct Case {
    std::string input;
    std::string path;
    std::string kind;
    std::optional<uint64_t> size;
  };
  // The rows cover blanks at both ends, the forms of the tilde, relative text and system paths. A
  // size is expected for a regular file alone: a.mov was written with 5 characters, hence 5.
  // "/usr/share/nothing-here" must answer "denied" like a path that exists, so that the answer
  // does not tell which it is.
  const Case cases[] = {
      {"  ~/a.mov \t", (home / "a.mov").string(), "file", 5},
      {"~", home.string(), "directory", std::nullopt},
      {"~\\docs", (home / "docs").string(), "directory", std::nullopt},
      {"~//a.mov", (home / "a.mov").string(), "file", 5},
      {"~ann/x.mov", "~ann/x.mov", "not_absolute", std::nullopt},
      {"relative/x.mov", "relative/x.mov", "not_absolute", std::nullopt},
      {"   ", "", "not_absolute", std::nullopt},
      {(dir / "gone.jpg").string(), (dir / "gone.jpg").string(), "missing", std::nullopt},
      {(dir / "pipe").string(), (dir / "pipe").string(), "missing", std::nullopt},
      {"/etc/shadow", "/etc/shadow", "denied", std::nullopt},
      {"/etc/passwd", "/etc/passwd", "denied", std::nullopt},
      {"/proc/self/environ", "/proc/self/environ", "denied", std::nullopt},
      {"/etc", "/etc", "denied", std::nullopt},
      {"/usr/share/nothing-here", "/usr/share/nothing-here", "denied", std::nullopt},
      {"~/passwd-link", (home / "passwd-link").string(), "denied", std::nullopt},
      {"~/etc-link/hostname", (home / "etc-link/hostname").string(), "denied", std::nullopt},
  };
  for (const auto& c : cases) {
    const PathProbe p = probe_resource_path(c.input, home);
    EXPECT_EQ(p.input, c.input);
    EXPECT_EQ(p.path, c.path) << c.input;
    EXPECT_EQ(p.kind, c.kind) << c.input;
    EXPECT_EQ(p.size, c.size) << c.input;
  }
  // Without a home directory nothing is expanded.
  EXPECT_EQ(probe_resource_path("~/a.mov", std::nullopt).kind, "not_absolute");
  // The whole text is compared, so the order of the keys counts too; the ordered JSON type keeps
  // them as they were inserted.
  EXPECT_EQ(path_probe_json(probe_resource_path("~", home)).dump(),
            R"({"input":"~","path":")" + home.string() + R"(","kind":"directory","size":null})");
}

// A file inside a folder the caller may not enter: checked in a child that gives up root.
TEST(ResourcePathProbe, ClosedFolderIsDenied) {
  ::kz::testing::TempDir dir;
  fs::create_directories(dir / "closed");
  std::ofstream(dir / "closed" / "x.mov") << "x";
  // Group and others may pass through the outer folder, so that the refusal comes from "closed",
  // which is open to its owner alone.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  fs::permissions(dir / "closed", fs::perms::owner_all);
  // Giving up root cannot be undone in the process, so it happens in a child and the remaining
  // tests keep their rights.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is changed first, because after setuid the right to change it is gone. Exit code 3
    // marks a failure to give up root, apart from 1 for a wrong answer; _exit ends the child
    // without running the parent's destructors a second time.
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    const auto p = probe_resource_path((dir / "closed" / "x.mov").string(), std::nullopt);
    ::_exit(p.kind == "denied" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the probe did not answer \"denied\"";
}

#ifdef KZ_KELMOZIB_EXE
// The executable answers the command headless, with the home folder of its environment.
TEST(ResourcePathProbe, TheExecutableAnswersTheCommand) {
  ::kz::testing::TempDir dir;
  std::ofstream(dir / "a.mov") << "123";
  // HOME and the data and cache folders point into the temporary directory, so the run does not
  // use the user's own. After 120 seconds timeout ends a hanging program with a non-zero status,
  // which the check on pclose reports.
  const std::string cmd = "HOME='" + dir.path().string() + "' XDG_DATA_HOME='" + (dir / "data").string() +
                          "' XDG_CACHE_HOME='" + (dir / "cache").string() + "' timeout 120 " KZ_KELMOZIB_EXE
                          " invoke probe_resource_paths '{\"paths\":[\" ~/a.mov\",\"rel\"]}' 2>/dev/null";
  std::string out;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(pipe), 0) << out;
  // With exceptions off, text that is not JSON gives a discarded value, which fails the array
  // check and prints the output.
  auto answer = nlohmann::json::parse(out, nullptr, false);
  ASSERT_TRUE(answer.is_array()) << out;
  ASSERT_EQ(answer.size(), 2u);
  // The input comes back with its leading blank, so a caller can match it to what was typed, while
  // the path is trimmed and expanded.
  EXPECT_EQ(answer[0]["input"], " ~/a.mov");
  EXPECT_EQ(answer[0]["path"], (dir / "a.mov").string());
  EXPECT_EQ(answer[0]["kind"], "file");
  EXPECT_EQ(answer[0]["size"], 3);
  EXPECT_EQ(answer[1]["kind"], "not_absolute");
  EXPECT_TRUE(answer[1]["size"].is_null());
}
#endif

}  // namespace
}  // namespace kz::media_lib
