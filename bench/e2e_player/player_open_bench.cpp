// Time from `player_open` to "playing" on a 10-second clip, beside mpv's own time from start to
// an answering control socket, measured in the same run.
//
//   build/bench/bin/e2e_player_open_bench [--runs=10]
//
// Goal: the open's median within 100 ms of mpv's own (the open adds one 80 ms readiness poll at
// most). Without a display mpv runs with --vo=null --ao=null through a wrapper named "mpv".
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e-core-testing/app_config.hpp"
#include "e2e-core/encrypt.hpp"
#include "e2e-core/session.hpp"
#include "e2e_player/player_control.hpp"
#include "e2e_player/player_open.hpp"
#include "ffmpeg/ffmpeg_tools.hpp"
#include "media_lib/media/media_test_fixture.hpp"
#include "platform/child_process.hpp"
#include "util-common/id.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace kz;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Figures {
  double median = 0, worst = 0;
};
// Takes its vector by value, so sorting leaves the caller's samples in run order. The median is
// the element at size / 2: with 10 samples that is index 5, the sixth smallest, not the mean of
// the middle two. The vector must not be empty; main's lower bound of one run ensures that.
Figures figures(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.back()};
}

// Borrows the test fixture for its temporary folder and library database without going through the
// gtest runner. That is why TestBody is empty and run() calls SetUp and TearDown itself.
class Bench : public media_lib::test::MediaLibraryFixture {
 public:
  void TestBody() override {}

  int run(int runs) {
    SetUp();
    e2e_core::testing::install_app_config();
    e2e_core::SecretBytes key(std::size_t{32});
    for (auto& b : key.mutable_span()) b = 0x42;
    auto tag = e2e_core::scope_tag_for_key(key.span());
    // The tag comes from the same key that opens the session and encrypts the clip, and it is set
    // before add_item creates the vault item.
    std::copy_n(tag.begin(), vault_tag_.size(), vault_tag_.begin());
    e2e_core::SessionStore sessions;
    auto session = sessions.open_session("vault-a", 1, 3600, e2e_core::SecretBytes(key.span()));

    const fs::path mpv = dir_ / "mpv";
    // `exec` replaces the shell with the player, so killing the spawned child ends mpv itself and
    // not just a wrapping shell.
    std::ofstream(mpv) << "#!/bin/sh\nexec /usr/bin/mpv --vo=null --ao=null \"$@\"\n";
    ::chmod(mpv.c_str(), 0755);
    const fs::path plain = dir_ / "clip-plain.mp4";
    std::vector<std::string> args = ffmpeg::base_ffmpeg_args();
    // At 25 frames per second, `-g 25` puts a keyframe at least once a second, and `+faststart`
    // moves the index to the front of the file.
    for (const char* a : {"-f", "lavfi", "-i", "testsrc=duration=10:size=320x240:rate=25", "-c:v", "libx264", "-preset",
                          "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "-movflags", "+faststart"}) {
      args.emplace_back(a);
    }
    args.push_back(plain.string());
    if (auto made = ffmpeg::run_tool(*ffmpeg::find_program("ffmpeg"), args); !made) {
      std::fprintf(stderr, "ffmpeg: %s\n", made.error().c_str());
      return 1;
    }
    const int64_t id = add_item({.name = "clip.mp4", .vault = true});
    const fs::path file = folder_path("A") / "clip.mp4";
    // Clears the item's path so that the encrypted clip can take its place under the name the
    // library already knows.
    fs::remove(file);
    if (!e2e_core::encrypt_file("vault-a", key.span(), {"s", plain.string(), file.string(), {}, {}})) return 1;
    exec("UPDATE locations SET crypto_scheme = 'kzib-v1' WHERE resource_id = (SELECT master_resource_id FROM assets "
         "WHERE id = " + std::to_string(id) + ")");

    auto players = std::make_shared<e2e_player::PlayerManager>();
    e2e_player::PlayerEnv env{players, sessions, *db_, runtime_, dir_ / "player-temp"};
    // Both timings start the same wrapper, so their difference leaves out the choice of engine.
    env.resolve_engine = [mpv]() -> std::expected<e2e_player::PlayerEngine, std::string> {
      return e2e_player::PlayerEngine{mpv, e2e_player::PlayerEngineKind::Mpv};
    };

    std::vector<double> opens, bare;
    // Each pass takes one sample of both kinds, so a drift in machine load bears on both medians.
    for (int i = 0; i < runs; ++i) {
      // mpv alone: start to an answering socket.
      auto socket = e2e_player::player_socket_path(util::new_uuid());
      const auto t0 = Clock::now();
      auto child = platform::ChildProcess::spawn({mpv.string(), "--no-config", "--idle=yes", "--force-window=immediate",
                                                  "--input-ipc-server=" + socket->string()});
      while (!e2e_player::connect_player_socket(*socket)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      bare.push_back(ms_since(t0));
      // Ended after its sample is taken and before the open starts, so two players don't compete
      // during the second timing.
      child->kill_and_reap();
      fs::remove(*socket);

      const auto t1 = Clock::now();
      auto opened = e2e_player::player_open(env, {session->id, id});
      if (!opened) {
        std::fprintf(stderr, "player_open: %s\n", opened.error().c_str());
        return 1;
      }
      opens.push_back(ms_since(t1));
      (void)e2e_player::player_close(*players, opened->instance_id);
    }
    const Figures o = figures(opens), b = figures(bare);
    std::printf("player_open to playing: median %.1f ms, worst %.1f ms (%d runs)\n", o.median, o.worst, runs);
    std::printf("mpv start to socket:    median %.1f ms, worst %.1f ms\n", b.median, b.worst);
    std::printf("difference of medians:  %.1f ms (goal: at most 100 ms)\n", o.median - b.median);
    TearDown();
    return 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  int runs = 10;
  for (int i = 1; i < argc; ++i) {
    // atoi gives 0 for text that is no number, so `--runs=abc` ends up as 1 run.
    if (std::strncmp(argv[i], "--runs=", 7) == 0) runs = std::max(1, std::atoi(argv[i] + 7));
  }
  Bench bench;
  return bench.run(runs);
}
