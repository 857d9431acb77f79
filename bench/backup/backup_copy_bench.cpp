// Backup throughput against `cp` followed by `sync`: the same files, the same destination (a
// loop-mounted ext4 image when run as root, so both end on a device; otherwise the folder given
// with --dest, or a temporary folder on the source's file system), the sources in the page cache
// for both. Two sets: 8 files of 128 MiB and 2,000 files of 256 KiB. Goals: at least 50% of
// cp's MB/s for the large files and 30% for the small ones. Also prints the share of the
// backup's time spent reading the copies back from the device.
//
//   build/bench/bin/backup_copy_bench [--dest=DIR] [--scale=N]   (N divides the sizes)
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "bench_support.hpp"
#include "media_lib/database.hpp"
#include "media_lib/media/backup_service.hpp"
#include "media_lib/media/dao/asset_dao.hpp"
#include "media_lib/media/dao/dao_support.hpp"
#include "media_lib/media/dao/location_dao.hpp"
#include "media_lib/media/dao/resource_dao.hpp"
#include "media_lib/sync/revision.hpp"
#include "util-common/id.hpp"

namespace {

using namespace kz;
using namespace kz::media_lib;
namespace fs = std::filesystem;
using kz::bench::must;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

void write_file(const fs::path& path, size_t bytes, std::mt19937_64& rng) {
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  std::ofstream out(path, std::ios::binary);
  size_t left = bytes;
  while (left > 0) {
    for (auto& w : block) w = rng();
    const size_t n = std::min(left, block.size() * sizeof(uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// Reads every source once so both runs start with them in the page cache.
void warm(const std::vector<fs::path>& files) {
  std::vector<char> buf(1 << 20);
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    }
  }
}

struct Set {
  std::string name;
  size_t count;
  size_t bytes;
  double goal;
};

// The destination: a fresh ext4 image mounted in a private mount namespace (root), else `fallback`.
fs::path prepare_destination(const fs::path& work, const std::string& fallback, bool& on_device, size_t image_mib) {
  on_device = false;
  if (!fallback.empty()) return fallback;
  if (::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
    const fs::path image = work / "dest.img";
    const fs::path mnt = work / "dest";
    fs::create_directories(mnt);
    if (sh("truncate -s " + std::to_string(image_mib) + "M " + quoted(image)) == 0 &&
        sh("mkfs.ext4 -q -F " + quoted(image) + " >/dev/null 2>&1") == 0 &&
        sh("mount -o loop " + quoted(image) + " " + quoted(mnt)) == 0) {
      on_device = true;
      return mnt;
    }
    std::cerr << "could not mount an ext4 image; the destination is a folder on the source's file system\n";
  }
  fs::create_directories(work / "dest");
  return work / "dest";
}

}  // namespace

int main(int argc, char** argv) {
  std::string dest_flag;
  size_t scale = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.starts_with("--dest=")) dest_flag = a.substr(7);
    if (a.starts_with("--scale=")) scale = std::max<size_t>(1, std::stoul(a.substr(8)));
  }
  const std::vector<Set> sets = {{"8 x 128 MiB", 8, (128u << 20) / scale, 0.50},
                                 {"2000 x 256 KiB", 2000 / scale, 256u << 10, 0.30}};
  const fs::path work = fs::temp_directory_path() / ("kz-backup-copy-bench-" + util::new_uuid_simple());
  fs::create_directories(work / "src");
  bool on_device = false;
  const fs::path dest = prepare_destination(work, dest_flag, on_device, 3 * 1024 / scale + 256);
  std::cout << "destination: " << dest << (on_device ? " (ext4 image on a loop device)" : "") << "\n";

  auto db = setup_database({work / "data.db", work / "installation.json", true,
                            "2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe"});
  if (!db) {
    std::cerr << db.error() << "\n";
    return 1;
  }
  std::mt19937_64 rng(5);
  const Revision rev = next_revision();
  const std::string src_rel = (work / "src").string().substr(1);

  std::cout << fmt::format("{:<16} {:>10} {:>10} {:>8} {:>6} {:>12}\n", "set", "cp MB/s", "backup MB/s", "share",
                           "goal", "read-back");
  for (const auto& set : sets) {
    const fs::path src = work / "src" / fmt::format("{}", set.count);
    fs::create_directories(src);
    std::vector<fs::path> files;
    std::vector<int64_t> ids;
    int64_t folder = 0;
    must((*db)->transaction([&](sqlite::Connection& c) -> sqlite::Result<void> {
      auto stmt = c.prepare("INSERT INTO folders (uuid, name, endpoint_id, rel_path, revision_hlc, revision_actor_id, "
                            "created_at_ms, updated_at_ms, import_library_id) VALUES (?, 'src', 1, ?, ?, ?, 1, 1, "
                            "'default') RETURNING id");
      (void)stmt->bind_all(util::new_uuid(), src.string().substr(1), rev.hlc, rev.actor_id);
      folder = must(dao::single_int(*stmt), "folder");
      for (size_t i = 0; i < set.count; ++i) {
        const std::string name = fmt::format("file{:05}.bin", i);
        files.push_back(src / name);
        write_file(files.back(), set.bytes, rng);
        const int64_t asset = must(insert_asset(c, "default", ScopeTag{}, 1, rev, 1), "asset");
        const int64_t res = must(insert_resource(c, asset, ScopeTag{}, 1, rev, 1), "resource");
        must(set_asset_master_resource(c, asset, res, rev, 1), "master");
        NewLocation loc;
        loc.resource_id = res;
        loc.folder_id = folder;
        loc.file_name = name;
        loc.byte_size = static_cast<int64_t>(set.bytes);
        must(insert_location(c, loc, rev, 1), "location");
        ids.push_back(asset);
      }
      return {};
    }),
         "items");
    const double mb = static_cast<double>(set.count * set.bytes) / 1e6;

    // cp, then sync: the bytes are on the device when it ends.
    sh("sync");
    warm(files);
    const fs::path cp_dir = dest / "cp";
    fs::create_directories(cp_dir);
    auto t = Clock::now();
    sh("cp " + quoted(src) + "/* " + quoted(cp_dir) + " && sync");
    const double cp_s = seconds_since(t);
    fs::remove_all(cp_dir);
    sh("sync");

    // The backup: copied, flushed, read back from the device and recorded.
    warm(files);
    const fs::path backup_dir = dest / "backup";
    fs::create_directories(backup_dir);
    double read_back_s = 0;
    Clock::time_point rb_start;
    BackupContext ctx;
    ctx.hooks.before_read_back = [&](const fs::path&) { rb_start = Clock::now(); };
    ctx.hooks.after_read_back = [&](const fs::path&) { read_back_s += seconds_since(rb_start); };
    t = Clock::now();
    auto report = backup_media_to_folder(**db, ids, backup_dir, ctx);
    const double backup_s = seconds_since(t);
    if (!report || report->copied.size() != ids.size()) {
      std::cerr << "backup failed: " << (report ? std::to_string(report->failures.size()) + " failure(s)" : report.error().message)
                << "\n";
      return 1;
    }
    fs::remove_all(backup_dir);
    sh("sync");

    const double cp_rate = mb / cp_s;
    const double backup_rate = mb / backup_s;
    std::cout << fmt::format("{:<16} {:>10.0f} {:>10.0f} {:>7.0f}% {:>5.0f}% {:>11.0f}%\n", set.name, cp_rate,
                             backup_rate, 100 * backup_rate / cp_rate, 100 * set.goal, 100 * read_back_s / backup_s);
  }
  db->reset();
  if (on_device) sh("umount " + quoted(work / "dest"));
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
