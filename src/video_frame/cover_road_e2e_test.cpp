// The cover road through the real executable, one process per call on a fresh home: clips of
// awkward sizes are added and answered with upright covers of their shape; and a process that
// aborts on the thread that encodes a cover leaves a library the next start reads whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "test-support/env.hpp"
#include "video_frame/video_frame_test_support.hpp"

namespace kz::video_frame::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

#ifdef KZ_KELMOZIB_EXE

std::string cover_road_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct CoverRoadRun {
  bool exited = false;  // ended by itself (else by a signal)
  int status = -1;      // its exit status
  int signal = 0;       // the signal that ended it
  Json answer;
  std::string err;
};

// One call of the executable; `preload` is put in front of its libraries. A process that neither
// answers nor fails is ended after two minutes (exit status 124).
CoverRoadRun cover_road_invoke(const fs::path& home, const std::string& command, const Json& args,
                               const std::string& preload = {}) {
  const std::string line =
      "exec env -u XDG_DATA_HOME -u XDG_CACHE_HOME -u DBUS_SESSION_BUS_ADDRESS -u KELMO_ZIB_DATABASE_KEY " +
      (preload.empty() ? std::string() : "LD_PRELOAD=" + cover_road_quote(preload) + " ") +
      "XDG_RUNTIME_DIR=" + cover_road_quote(home.string()) + " HOME=" + cover_road_quote(home.string()) +
      " timeout 120 " + cover_road_quote(KZ_KELMOZIB_EXE) + " invoke " + command + " " +
      cover_road_quote(args.dump()) + " >" + cover_road_quote((home / "out.txt").string()) + " 2>" +
      cover_road_quote((home / "err.txt").string());
  const int raw = std::system(line.c_str());
  CoverRoadRun r;
  // The shell execs `timeout`: it ends with the status of the program (124 when it had to stop
  // it), or dies by the signal the program died of.
  if (WIFEXITED(raw)) {
    r.exited = true;
    r.status = WEXITSTATUS(raw);
    if (r.status > 128) {
      r.exited = false;
      r.signal = r.status - 128;
    }
  } else if (WIFSIGNALED(raw)) {
    r.signal = WTERMSIG(raw);
  }
  std::ifstream o(home / "out.txt"), e(home / "err.txt");
  std::stringstream os, es;
  os << o.rdbuf();
  es << e.rdbuf();
  r.answer = Json::parse(os.str(), nullptr, false);
  r.err = es.str();
  return r;
}

fs::path cover_road_data_dir(const fs::path& home) { return home / ".local/share/com.quorvan.kelmozib"; }

// Every file under `dir` whose name ends with `suffix`.
std::vector<fs::path> files_ending(const fs::path& dir, const std::string& suffix) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->is_regular_file() && name.size() >= suffix.size() && name.ends_with(suffix)) out.push_back(it->path());
  }
  return out;
}

std::string cover_road_logs(const fs::path& home) {
  std::string logs;
  for (const auto& f : files_ending(cover_road_data_dir(home) / "logs", ".log")) {
    std::ifstream in(f);
    std::stringstream s;
    s << in.rdbuf();
    logs += s.str();
  }
  return logs;
}

Json listed_items(const fs::path& home) {
  const auto listed = cover_road_invoke(home, "list_medias", Json{{"limit", 100}});
  EXPECT_TRUE(listed.exited && listed.status == 0) << listed.err;
  return listed.answer.is_array() ? listed.answer : listed.answer["items"];
}

struct ClipCase {
  const char* name;
  const char* file;
  std::string make;
  std::string cover;  // "WxH" of the cover
};

// The clips of the reports (a phone's portrait clip and a small landscape one, with sound) and
// others whose rows the frame scaler writes in awkward lengths.
TEST(CoverRoadEndToEnd, ClipsOfAwkwardSizesAreAnsweredWithCoversOfTheirShape) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const std::vector<ClipCase> cases = {
      {"portrait 360x640", "p.mp4",
       "-f lavfi -i testsrc2=size=360x640:rate=30 -f lavfi -i sine -t 3 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest",
       "360x640"},
      {"small 160x120", "s.mp4",
       "-f lavfi -i testsrc2=size=160x120:rate=30 -f lavfi -i sine -t 2 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest",
       "160x120"},
      {"portrait 270x480", "q.mp4", "-f lavfi -i testsrc2=size=270x480:rate=30 -t 2 -c:v libx264 -pix_fmt yuv420p",
       "270x480"},
      // A display matrix is written when the stream is copied, not when it is encoded.
      {"wide 1000x200 turned 90", "t.mp4", "-i {q.mp4} -c copy -metadata:s:v:0 rotate=90", "480x270"},
      {"wide 1000x200 turned 270", "u.mp4", "-i {w.mp4} -c copy -metadata:s:v:0 rotate=270", "200x1000"},
  };
  kz::testing::TempDir sources;
  make_media(sources.path() / "q.mp4", cases[2].make);
  make_media(sources.path() / "w.mp4", "-f lavfi -i testsrc2=size=1000x200:rate=30 -t 2 -c:v libx264 -pix_fmt yuv420p");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kz::testing::TempDir home;
    const fs::path clip = home.path() / "clips" / c.file;
    std::string make = c.make;
    if (const size_t open = make.find('{'); open != std::string::npos) {
      const size_t close = make.find('}', open);
      make.replace(open, close - open + 1, quoted(sources.path() / make.substr(open + 1, close - open - 1)));
    }
    make_media(clip, make);
    const auto added = cover_road_invoke(home, "add_medias", Json{{"paths", Json::array({clip.string()})}});
    ASSERT_TRUE(added.exited) << "ended by signal " << added.signal << ": " << added.err.substr(0, 400);
    ASSERT_EQ(added.status, 0) << added.err.substr(0, 400);
    EXPECT_EQ(added.answer["imported_count"], 1) << added.answer.dump();
    EXPECT_EQ(added.answer["processing"]["failed_count"], 0) << added.answer.dump();

    const Json items = listed_items(home);
    ASSERT_EQ(items.size(), 1u) << items.dump().substr(0, 400);
    ASSERT_TRUE(items[0]["thumbs"].is_string()) << items[0].dump();
    const auto covers = files_ending(home.path(), ".cover");
    ASSERT_EQ(covers.size(), 1u);
    EXPECT_TRUE(covers[0].generic_string().ends_with(items[0]["thumbs"].get<std::string>())) << covers[0];
    EXPECT_EQ(dims(covers[0]), c.cover);
  }
}

#ifdef KZ_ABORT_IN_JPEG_ENCODER
// A process that aborts on the thread that encodes a cover (the cover job of the import's
// follow-up) dies by SIGABRT. What was written before is kept: the log lines up to the crash and
// the import's items in the library. The next start lists those items, without covers and
// without half-written cover files, and the next call that asks for covers makes them.
TEST(CoverRoadEndToEnd, AnAbortOnTheCoverThreadKeepsTheImportForTheNextStart) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  kz::testing::TempDir home;
  const fs::path a = home.path() / "clips/a.mp4";
  const fs::path b = home.path() / "clips/b.mp4";
  make_video(a, "320x240");
  make_video(b, "360x640");
  const Json paths = Json::array({a.string(), b.string()});
  const auto crashed =
      cover_road_invoke(home, "add_medias", Json{{"paths", paths}, {"taskId", "t-crash"}}, KZ_ABORT_IN_JPEG_ENCODER);
  ASSERT_FALSE(crashed.exited) << "status " << crashed.status << ": " << crashed.answer.dump();
  EXPECT_EQ(crashed.signal, SIGABRT);

  // The log lines written before the abort are in the log file.
  const std::string logs = cover_road_logs(home);
  EXPECT_NE(logs.find("[task] worker 'import-files' registered"), std::string::npos) << logs.substr(0, 2000);
  EXPECT_NE(logs.find("[task] worker 'thumbnail-gen' registered"), std::string::npos) << logs.substr(0, 2000);

  // The next start: the import's items are there, neither has a cover, no cover file was left.
  const Json items = listed_items(home);
  ASSERT_EQ(items.size(), 2u) << items.dump().substr(0, 400);
  std::vector<std::string> names;
  for (const auto& item : items) {
    names.push_back(item["name"].get<std::string>());
    EXPECT_FALSE(item.contains("thumbs") && !item["thumbs"].is_null()) << item.dump();
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.mp4", "b.mp4"}));
  EXPECT_TRUE(files_ending(home.path(), ".cover").empty());
  // The task lived in the crashed process's memory only.
  const auto status = cover_road_invoke(home, "import_task_status", Json{{"taskId", "t-crash"}});
  ASSERT_TRUE(status.exited && status.status == 0) << status.err;
  EXPECT_TRUE(status.answer.is_null());
  // Adding the files again finds them imported, and makes the covers the crash left unmade.
  const auto again = cover_road_invoke(home, "add_medias", Json{{"paths", paths}});
  ASSERT_TRUE(again.exited && again.status == 0) << again.err;
  EXPECT_EQ(again.answer["imported_count"], 0) << again.answer.dump();
  EXPECT_EQ(again.answer["skipped_count"], 2) << again.answer.dump();
  for (const auto& item : listed_items(home)) EXPECT_TRUE(item["thumbs"].is_string()) << item.dump();
  EXPECT_EQ(files_ending(home.path(), ".cover").size(), 2u);
  // Nothing is left for a thumbnail run to queue.
  const auto queued = cover_road_invoke(home, "generate_media_thumbnails", Json::object());
  ASSERT_TRUE(queued.exited && queued.status == 0) << queued.err;
  EXPECT_EQ(queued.answer, 0);
}
#endif

#endif

}  // namespace
}  // namespace kz::video_frame::test
