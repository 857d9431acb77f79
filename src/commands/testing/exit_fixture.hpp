// What the exit tests of the real programs share: media made by ffmpeg, a library file made
// by the real program, and the witness and stand-in encoder preloaded into the program under
// test (their paths come from the build as KZ_EXIT_WITNESS and KZ_STUCK_IN_JPEG_ENCODER).
//
// The witness: a process that runs its exit (returns from main or calls exit) writes "exit"
// and the name of every other thread it still has to the file KZ_EXIT_WITNESS names; one that
// ends without running its exit leaves no file. A task manager worker's thread carries the
// worker's name while it runs. The stand-in encoder: the first cover the program encodes gets
// stuck in it for good, after it has made the file KZ_STUCK_ENCODER_NOTE names.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test-support/invoke.hpp"

namespace kz::commands::exit_testing {

namespace fs = std::filesystem;
using Json = nlohmann::json;

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline fs::path core_log(const fs::path& home) {
  return home / ".local" / "share" / "com.quorvan.kelmozib" / "logs" / "core.log";
}

// Short videos and pictures made by ffmpeg in `dir`.
inline std::vector<fs::path> make_media(const fs::path& dir, int videos, int pictures) {
  fs::create_directories(dir);
  std::vector<fs::path> made;
  for (int i = 0; i < videos; ++i) {
    const fs::path file = dir / ("clip" + std::to_string(i) + ".mp4");
    const std::string line = "ffmpeg -v error -y -f lavfi -i testsrc=duration=1:size=" + std::to_string(96 + 16 * i) +
                             "x72:rate=10 -pix_fmt yuv420p '" + file.string() + "'";
    EXPECT_EQ(std::system(line.c_str()), 0) << line;
    made.push_back(file);
  }
  for (int i = 0; i < pictures; ++i) {
    const fs::path file = dir / ("picture" + std::to_string(i) + ".jpg");
    const std::string line = "ffmpeg -v error -y -f lavfi -i color=c=0x" + std::to_string(102030 + 111 * i) +
                             ":s=" + std::to_string(40 + 8 * i) + "x30 -frames:v 1 '" + file.string() + "'";
    EXPECT_EQ(std::system(line.c_str()), 0) << line;
    made.push_back(file);
  }
  return made;
}

// A library of `files` under `home`, exported to `file` by the real program.
inline void make_library_file(const fs::path& home, const std::vector<fs::path>& files, const fs::path& file) {
  kz::testing::InvokeEnv env{home};
  fs::create_directories(home);
  Json paths = Json::array();
  for (const auto& f : files) paths.push_back(f.string());
  const auto added = kz::testing::invoke_executable(KZ_KELMOZIB_EXE, env, "add_medias", Json{{"paths", paths}}.dump());
  ASSERT_EQ(added.status, 0) << added.err;
  ASSERT_EQ(Json::parse(added.out).at("imported_count"), files.size()) << added.out;
  const auto exported = kz::testing::invoke_executable(
      KZ_KELMOZIB_EXE, env, "library_export", Json{{"destination", file.string()}, {"includeVaultRows", false}}.dump());
  ASSERT_EQ(exported.status, 0) << exported.err;
}

// The person of `home` imported the folder `dir` there while it was still empty: the folder is a
// place chosen in that installation, and a later import of its files chooses no new place.
inline void choose_empty_folder(const fs::path& home, const fs::path& dir) {
  fs::create_directories(home);
  fs::create_directories(dir);
  const auto added = kz::testing::invoke_executable(KZ_KELMOZIB_EXE, kz::testing::InvokeEnv{home}, "add_folder_v2",
                                                    Json{{"rootPath", dir.string()}}.dump());
  ASSERT_EQ(added.status, 0) << added.err;
}

// The earlier library of the installation at `brought_home`, exported to `file`: one picture it
// imported in `dir`, a folder on its own disk.
inline void make_earlier_library_file(const fs::path& brought_home, const fs::path& dir, const fs::path& file) {
  fs::create_directories(dir);
  const fs::path picture = dir / "earlier.jpg";
  const std::string line = "ffmpeg -v error -y -f lavfi -i color=c=0x405060:s=32x24 -frames:v 1 '" + picture.string() + "'";
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
  make_library_file(brought_home, {picture}, file);
}

// The person of `env` merged `earlier` (a library of another installation naming the folder `dir`
// on that installation's own disk) and imported `dir` here since, which adopted that
// installation's copies there: `dir` is a place chosen here for that disk too, so the copies a
// later library of that installation names in it are here, and their covers are a merge's to make.
inline void adopt_brought_folder(const kz::testing::InvokeEnv& env, const fs::path& earlier, const fs::path& dir) {
  fs::create_directories(env.home);
  const auto merged = kz::testing::invoke_executable(KZ_KELMOZIB_EXE, env, "library_import_merge",
                                                     Json{{"path", earlier.string()}}.dump());
  ASSERT_EQ(merged.status, 0) << merged.err;
  const auto added =
      kz::testing::invoke_executable(KZ_KELMOZIB_EXE, env, "add_folder_v2", Json{{"rootPath", dir.string()}}.dump());
  ASSERT_EQ(added.status, 0) << added.err;
}

// The environment a call's exit is watched in; with `stuck`, its first cover gets stuck in
// the encoder and the file `stuck` names tells when.
inline std::vector<std::pair<std::string, std::string>> watched_exit(const fs::path& witness,
                                                              const std::optional<fs::path>& stuck = std::nullopt) {
  std::vector<std::pair<std::string, std::string>> set{{"LD_PRELOAD", KZ_EXIT_WITNESS},
                                                       {"KZ_EXIT_WITNESS", witness.string()}};
  if (stuck) {
    set[0].second += std::string(" ") + KZ_STUCK_IN_JPEG_ENCODER;
    set.emplace_back("KZ_STUCK_ENCODER_NOTE", stuck->string());
  }
  return set;
}

// A call under `home` whose exit is watched.
inline kz::testing::InvokeEnv watched(const fs::path& home, const fs::path& witness,
                               const std::optional<fs::path>& stuck = std::nullopt) {
  kz::testing::InvokeEnv env{home};
  env.set = watched_exit(witness, stuck);
  return env;
}

// The real program's call `command` with `args` under `env`, its answer held back: the
// program's standard output is a pipe that is already full, so the call blocks writing its
// answer (all it queued is queued by then) until `while_held` has returned and the test reads
// the answer; `once_answered` runs when the whole answer has been read.
struct HeldAnswer {
  int status = -1;
  std::string out;
  std::string err;
};
inline HeldAnswer invoke_with_answer_held(const kz::testing::InvokeEnv& env, std::string_view command,
                                          std::string_view args, const std::function<void(pid_t)>& while_held,
                                          const std::function<void(pid_t)>& once_answered = {}) {
  HeldAnswer r;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return r;
  }
  (void)::fcntl(out[1], F_SETPIPE_SZ, 4096);
  const int flags = ::fcntl(out[1], F_GETFL);
  ::fcntl(out[1], F_SETFL, flags | O_NONBLOCK);
  size_t filler = 0;
  const char byte = '#';
  while (::write(out[1], &byte, 1) == 1) ++filler;
  ::fcntl(out[1], F_SETFL, flags);
  std::FILE* err = std::tmpfile();
  const pid_t pid = kz::testing::spawn_invoke(KZ_KELMOZIB_EXE, env, command, args, out[1], ::fileno(err));
  ::close(out[1]);
  EXPECT_GT(pid, 0);
  while_held(pid);
  std::string all;
  char buffer[8192];
  bool told = false;
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    all.append(buffer, static_cast<size_t>(n));
    if (!told && once_answered && all.size() > filler && all.back() == '\n') {
      told = true;
      once_answered(pid);
    }
  }
  ::close(out[0]);
  r.status = kz::testing::wait_for_invoke(pid);
  r.out = all.size() >= filler ? all.substr(filler) : all;
  r.err = kz::testing::detail::read_all(err);
  std::fclose(err);
  return r;
}

// Texts the C library, GLib and the program print when a process dies in its exit.
inline void expect_no_abort_text(const std::string& err) {
  for (const char* text : {"malloc", "free()", "corrupted", "GLib", "abort", "terminate", "Segmentation"}) {
    EXPECT_EQ(err.find(text), std::string::npos) << text << " in: " << err;
  }
}

// The witness's record: it must show no worker still at work (a worker's thread carries its name
// while it runs). A process of `home` that left none ended without running its exit: its log must
// say so, and why (work still running after the drain limit).
inline void expect_no_exit_under_a_worker(const fs::path& witness, const fs::path& home) {
  if (!fs::exists(witness)) {
    const std::string log = slurp(core_log(home));
    EXPECT_NE(log.find(" still running after "), std::string::npos) << "no exit and no reason in the log:\n" << log;
    EXPECT_NE(log.find("; the process ends without its exit handlers"), std::string::npos) << log;
    return;
  }
  const std::string threads = slurp(witness);
  EXPECT_TRUE(threads.starts_with("exit\n")) << threads;
  EXPECT_EQ(threads.find("thumbnail-gen\n"), std::string::npos) << "the exit ran while covers were being made:\n"
                                                                  << threads;
}

}  // namespace kz::commands::exit_testing
