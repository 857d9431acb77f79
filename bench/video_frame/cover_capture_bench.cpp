// Cover capture of vault videos: the time to capture a cover of a chunked vault video of 2 GiB
// against one of 20 MiB (the same 1080p clip, padded with a skipped box), both read through range
// decryption, so the figure must not grow with the file's size; and a plain capture of the clip.
// A 512 MiB file is measured too: the encrypted format's chunk size grows in tiers (256 KiB up
// to 16 MiB, 1 MiB up to 256 MiB, 4 MiB beyond), and each range read decrypts one whole chunk,
// so 512 MiB and 2 GiB share the same chunk size and must take the same time.
// Each figure is the median of `--runs=N` captures (a fresh poster is swapped in each time).
//
//   build/bench/bench/video_frame/cover_capture_bench [--dir=/dev/shm/...] [--runs=N]
//
// The folder should be a tmpfs: about 4.2 GiB are written there and removed again.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "app-support/runtime.hpp"
#include "app_state/active_session.hpp"
#include "bench_support.hpp"
#include "e2e-core-testing/app_config.hpp"
#include "e2e-core/cleanup_queue.hpp"
#include "e2e-core/crypto.hpp"
#include "e2e-core/session.hpp"
#include "e2e/attach_vault.hpp"
#include "e2e/media_toggle.hpp"
#include "media_lib/content/file_mapping.hpp"
#include "media_lib/content/file_probe.hpp"
#include "media_lib/database.hpp"
#include "media_lib/sync/revision.hpp"
#include "util-common/id.hpp"
#include "video_frame/cover_capture.hpp"

namespace {

using namespace kz;
namespace fs = std::filesystem;
using kz::bench::must;

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::cerr << "fixture command failed: " << command << "\n";
    std::exit(1);
  }
}

// A copy of `seed` grown to `size` bytes by a trailing "free" box, which players skip.
fs::path padded(const fs::path& seed, const fs::path& out, uint64_t size) {
  fs::copy_file(seed, out, fs::copy_options::overwrite_existing);
  const uint64_t have = fs::file_size(out);
  const uint64_t box = size - have;
  std::ofstream f(out, std::ios::binary | std::ios::app);
  const unsigned char header[8] = {static_cast<unsigned char>(box >> 24), static_cast<unsigned char>(box >> 16),
                                   static_cast<unsigned char>(box >> 8),  static_cast<unsigned char>(box),
                                   'f', 'r', 'e', 'e'};
  f.write(reinterpret_cast<const char*>(header), 8);
  const std::string zeros(1 << 20, '\0');
  for (uint64_t left = box - 8; left > 0;) {
    const auto n = static_cast<std::streamsize>(std::min<uint64_t>(left, zeros.size()));
    f.write(zeros.data(), n);
    left -= static_cast<uint64_t>(n);
  }
  return out;
}

// The folder row of `dir` on the local root.
int64_t add_folder(media_lib::Database& db, const fs::path& dir) {
  const media_lib::Revision rev = media_lib::next_revision();
  must(db.with_connection([&](sqlite::Connection& c) {
         return c.exec(fmt::format(
             "INSERT INTO folders (uuid, parent_id, name, endpoint_id, rel_path, revision_hlc, revision_actor_id, "
             "created_at_ms, updated_at_ms, import_library_id) VALUES ('{}', NULL, '{}', 1, '{}', '{}', '{}', 1, 1, "
             "'default')",
             util::new_uuid(), dir.filename().string(), dir.relative_path().string(), rev.hlc, rev.actor_id));
       }),
       "folder");
  return must(db.with_connection([](sqlite::Connection& c) { return c.query_int("SELECT max(id) FROM folders"); }),
              "folder")
      .value_or(0);
}

int64_t catalogue(media_lib::Database& db, int64_t folder, const fs::path& file) {
  auto m = media_lib::probe_new_file(file);
  if (!m) {
    std::cerr << "probe failed: " << m.error().message << "\n";
    std::exit(1);
  }
  m->folder_id = folder;
  return must(db.with_connection([&](sqlite::Connection& c) { return media_lib::save_file_mapping(c, *m, "default"); }),
              "catalogue")
      .item_id;
}

// Median seconds of `runs` captures of the medium.
double median_capture(const video_frame::CaptureEnv& env, int64_t id, int runs) {
  std::vector<double> secs;
  for (int i = 0; i < runs; ++i) {
    const auto began = std::chrono::steady_clock::now();
    auto r = video_frame::capture_cover(env, {id, 2.0, video_frame::ReplaceCover{false}});
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (!r) {
      std::cerr << "capture failed: " << r.error().message << "\n";
      std::exit(1);
    }
    secs.push_back(s);
  }
  std::sort(secs.begin(), secs.end());
  return secs[secs.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = fs::path("/dev/shm") / fmt::format("kz-cover-bench-{}", ::getpid());
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.starts_with("--dir=")) dir = a.substr(6);
    if (a.starts_with("--runs=")) runs = std::max(1, std::stoi(a.substr(7)));
  }
  fs::create_directories(dir / "media");
  e2e_core::testing::install_app_config();

  const fs::path seed = dir / "seed.mp4";
  run(fmt::format("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=s=1920x1080:d=10:r=30 -c:v libx264 "
                  "-preset ultrafast -g 60 -pix_fmt yuv420p -movflags +faststart '{}'",
                  seed.string()));
  const fs::path small = padded(seed, dir / "media/small.mp4", 20ull << 20);
  const fs::path medium = padded(seed, dir / "media/medium.mp4", 512ull << 20);
  const fs::path large = padded(seed, dir / "media/large.mp4", 2ull << 30);
  const fs::path plain = padded(seed, dir / "media/plain.mp4", 20ull << 20);
  const fs::path plain_large = padded(seed, dir / "media/plain-large.mp4", 2ull << 30);

  auto opened = media_lib::setup_database({dir / "data.db", dir / "installation.json", true,
                                           "2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe"});
  if (!opened) {
    std::cerr << opened.error() << "\n";
    return 1;
  }
  std::shared_ptr<media_lib::Database> db = *opened;
  const int64_t folder = add_folder(*db, dir / "media");
  const int64_t small_id = catalogue(*db, folder, small);
  const int64_t medium_id = catalogue(*db, folder, medium);
  const int64_t large_id = catalogue(*db, folder, large);
  const int64_t plain_id = catalogue(*db, folder, plain);
  const int64_t plain_large_id = catalogue(*db, folder, plain_large);

  app_support::Runtime runtime;
  video_frame::CaptureEnv env;
  env.attach.paths = app::AppPaths::build(dir / "data", dir / "cache");
  env.attach.db = db;
  env.attach.runtime = std::shared_ptr<app_support::Runtime>(std::shared_ptr<void>(), &runtime);
  env.attach.sessions = std::make_shared<e2e_core::SessionStore>();
  env.attach.cleanup = std::make_shared<e2e_core::CleanupStore>();
  env.attach.vault = e2e::make_attach_vault();
  env.active = std::make_shared<app::ActiveSessionSlot>();
  auto key = e2e_core::random_key_32();
  auto session = env.attach.sessions->open_session("bench-vault", 1, 3600, std::move(*key));
  if (!session) {
    std::cerr << session.error() << "\n";
    return 1;
  }
  env.active->set(session->id);

  const e2e::ToggleEnv toggle{env.attach.paths, *db, *env.attach.sessions, *env.attach.cleanup,
                              app::default_file_name_config(), nullptr};
  for (const int64_t id : {small_id, medium_id, large_id}) {
    auto moved = e2e::toggle_media_encryption(toggle, {session->id, id, true, "app_data", "delete_source"});
    if (!moved) {
      std::cerr << "encryption failed: " << moved.error() << "\n";
      return 1;
    }
  }

  const double small_s = median_capture(env, small_id, runs);
  const double medium_s = median_capture(env, medium_id, runs);
  const double large_s = median_capture(env, large_id, runs);
  const double plain_s = median_capture(env, plain_id, runs);
  const double plain_large_s = median_capture(env, plain_large_id, runs);
  std::cout << fmt::format("vault capture, 20 MiB chunked video: {:.3f} s (median of {})\n", small_s, runs);
  std::cout << fmt::format("vault capture, 512 MiB chunked video: {:.3f} s (median of {})\n", medium_s, runs);
  std::cout << fmt::format("vault capture, 2 GiB chunked video:  {:.3f} s (median of {})\n", large_s, runs);
  std::cout << fmt::format("plain capture, 20 MiB video:         {:.3f} s (median of {})\n", plain_s, runs);
  std::cout << fmt::format("plain capture, 2 GiB video:          {:.3f} s (median of {})\n", plain_large_s, runs);
  std::cout << fmt::format("2 GiB / 20 MiB: vault {:.2f}, plain {:.2f} (goal: no growth with the size)\n",
                           large_s / small_s, plain_large_s / plain_s);
  db.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
