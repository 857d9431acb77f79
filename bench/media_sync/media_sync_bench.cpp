// The background library pass at volume: a library of --items=N real small files (default
// 100,000) in N/20 folders, a tenth of the folders on a removable disk (a tmpfs mounted in a
// private mount namespace when run as root), then 10,000 changes between two cycles (edits,
// deletes, renames in place and new files in imported removable folders). Prints the seconds of
// each step for the cycle that first sees the changes and the next, the files stat'ed per second
// by presence sync, the peak resident memory a cycle adds, and `find ROOT -type f -printf` over
// the same tree as the stat anchor. Goals: each cycle under 20 s, at least 50,000 files stat'ed/s,
// peak RSS growth under 128 MiB.
//
//   build/bench/bin/media_sync_bench [--items=N]
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "app-support/runtime.hpp"
#include "app_state/identity_config.hpp"
#include "bench_support.hpp"
#include "e2e-core-testing/app_config.hpp"
#include "e2e-core/cleanup_queue.hpp"
#include "fs-support/volume.hpp"
#include "media_lib/database.hpp"
#include "media_lib/media/dao/asset_dao.hpp"
#include "media_lib/media/dao/location_dao.hpp"
#include "media_lib/media/dao/resource_dao.hpp"
#include "media_lib/media/media_metadata_sync.hpp"
#include "media_lib/media_sync/media_sync.hpp"
#include "media_lib/sync/revision.hpp"
#include "media_lib/volume/volume_registry.hpp"
#include "util-common/id.hpp"

namespace {

using namespace kz;
using namespace kz::media_lib;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Builds a library of real files with matching database rows, then times whole sync cycles over
// it. The file list that build returns keeps item order, so main can pick files to change by index
// alone. One MediaSyncState lives across all five cycles, so each later cycle starts from what the
// earlier ones left in it. The disk mount and the volume roots must be in place before build,
// which looks up the endpoint of the mounted folder. Memory is sampled from /proc/self/status: the
// current size before the last three cycles, the peak after them.
uint64_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stoull(line.substr(std::string_view(key).size()));
  }
  return 0;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Gives the form in which a folder on endpoint 1 stores its path: "/tmp/x/tree/f00001" becomes
// "tmp/x/tree/f00001". An empty path stays empty.
std::string strip_root(const fs::path& p) {
  std::string s = p.string();
  while (!s.empty() && s.front() == '/') s.erase(0, 1);
  return s;
}

// One row of the folders table and its place on disk; removable decides which endpoint its files
// are recorded under.
struct Folder {
  int64_t id = 0;
  fs::path path;
  bool removable = false;
};

struct Lib {
  std::shared_ptr<Database> db;
  std::vector<Folder> folders;
  std::vector<fs::path> files;  // in item order
};

// Writes exactly 14 bytes: "file ", eight digits and a newline. The content and location rows
// record that size as a constant, so a change of the text must change them too.
void write_small(const fs::path& p, int i) { std::ofstream(p, std::ios::binary) << fmt::format("file {:08}\n", i); }

// A new file the automatic import takes: it starts like a JPEG image.
void write_new_image(const fs::path& p, int i) {
  std::ofstream(p, std::ios::binary) << "\xFF\xD8\xFF\xE0" << fmt::format("new file {:08}\n", i);
}

// Every file gets an asset, a resource, a content row, a location and an online observation, so
// the first cycle meets files the database already knows. A failure to open the database ends the
// process.
Lib build(const fs::path& dir, size_t items, bool have_disk) {
  Lib lib;
  test_hooks::reset_process_identity_and_clock();
  auto opened = setup_database(DatabaseSetup{dir / "data.db", dir / "installation.json", true,
                                             "2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe"});
  if (!opened) {
    std::cerr << "database: " << opened.error() << "\n";
    std::exit(1);
  }
  lib.db = *opened;
  // 100,000 items make 5,000 folders. The minimum of one keeps the modulo that spreads the items
  // from dividing by zero when there are fewer than 20.
  const size_t folder_count = std::max<size_t>(1, items / 20);
  // Stays empty without the mounted disk; then no folder counts as removable and all files go
  // under "tree".
  std::optional<int64_t> disk;
  if (have_disk) disk = *bench::must(ensure_endpoint_for_path(*lib.db, dir / "media/Bench"), "endpoint");
  for (size_t f = 0; f < folder_count; ++f) {
    // Folders 0, 10, 20 and so on: 500 out of 5,000.
    const bool removable = disk && f % 10 == 0;
    const fs::path path = removable ? dir / "media/Bench" / fmt::format("f{:05}", f) : dir / "tree" / fmt::format("f{:05}", f);
    fs::create_directories(path);
    const Revision rev = next_revision();
    const int64_t endpoint = removable ? *disk : 1;
    // On the disk the path is relative to the mount point, such as "f00010"; elsewhere it is the
    // whole path from the root.
    const std::string rel = removable ? fmt::format("f{:05}", f) : strip_root(path);
    bench::must(lib.db->with_connection([&](sqlite::Connection& c) {
      auto s = c.prepare(
          "INSERT INTO folders (uuid, name, endpoint_id, rel_path, revision_hlc, revision_actor_id, created_at_ms, "
          "updated_at_ms, import_library_id) VALUES (?, ?, ?, ?, ?, ?, 1, 1, 'default')");
      if (!s) return sqlite::Result<void>(std::unexpected(s.error()));
      if (auto b = s->bind_all(util::new_uuid(), path.filename().string(), endpoint, rel, rev.hlc, rev.actor_id); !b) {
        return b;
      }
      return s->run();
    }),
                "folder");
    // Reads back the id of the row just inserted, relying on new rows getting the highest id.
    lib.folders.push_back({*bench::must(lib.db->with_connection([](sqlite::Connection& c) {
                             return c.query_int("SELECT max(id) FROM folders");
                           }), "folder id"),
                           path, removable});
  }
  // Items go in by transactions of 5,000, so 100,000 items cost 20 commits instead of one each.
  // The rows of a chunk share one revision.
  constexpr size_t kChunk = 5000;
  for (size_t at = 0; at < items; at += kChunk) {
    bench::must(lib.db->transaction([&](sqlite::Connection& conn) -> sqlite::Result<void> {
      const Revision rev = next_revision();
      // The upper bound cuts the last chunk short: 12,000 items go in as 5,000, 5,000 and 2,000.
      for (size_t i = at; i < std::min(items, at + kChunk); ++i) {
        // Deals the items out in turn: with 5,000 folders, items 1, 5,001 and 10,001 land in
        // folder 1, and 100,000 items give each folder 20.
        const Folder& folder = lib.folders[i % lib.folders.size()];
        const std::string name = fmt::format("m{:07}.jpg", i);
        const fs::path file = folder.path / name;
        // The file has to exist before the stat further down, which reads its device and inode.
        write_small(file, static_cast<int>(i));
        lib.files.push_back(file);
        // The rows go in by dependency: the resource needs the asset's id, and the content link
        // and the location need the resource's. The first error leaves the callback with that
        // error.
        auto a = insert_asset(conn, "default", ScopeTag{}, 1, rev, 1);
        if (!a) return std::unexpected(a.error());
        auto r = insert_resource(conn, *a, ScopeTag{}, 1, rev, 1);
        if (!r) return std::unexpected(r.error());
        if (auto m = set_asset_master_resource(conn, *a, *r, rev, 1); !m) return std::unexpected(m.error());
        if (auto n = rename_resource_file_name(conn, *r, name, rev, 1); !n) return std::unexpected(n.error());
        // The hash is a fresh id and not a digest of the bytes, so each item gets a content row of
        // its own.
        auto content = conn.prepare(
            "INSERT INTO contents (scope_tag, hash, byte_size, mime_type, file_type, probe_version, created_at_ms, "
            "updated_at_ms) VALUES (zeroblob(16), ?, 14, 2, 1, 1, 1, 1) RETURNING id");
        if (!content) return std::unexpected(content.error());
        if (auto b = content->bind_all(util::new_uuid_simple()); !b) return b;
        auto step = content->step();
        if (!step) return std::unexpected(step.error());
        // The id has to be read before the reset, which ends the current row.
        const int64_t content_id = content->column_int(0);
        content->reset();
        if (auto l = conn.exec(fmt::format("UPDATE asset_resources SET content_id = {} WHERE id = {}", content_id, *r));
            !l) {
          return l;
        }
        NewLocation loc;
        loc.resource_id = *r;
        // Must agree with the endpoint stored in the folder's own row above.
        loc.endpoint_id = folder.removable ? *disk : 1;
        loc.folder_id = folder.id;
        loc.file_name = name;
        loc.byte_size = 14;
        loc.probed_at_ms = 1;
        if (auto l = insert_location(conn, loc, rev, 1); !l) return std::unexpected(l.error());
        // The observation takes the real device and inode, so the database agrees with the file on
        // disk.
        struct stat st {};
        ::stat(file.c_str(), &st);
        if (auto o = observe_location_online(conn, *r, local_installation_id(), static_cast<int64_t>(st.st_dev),
                                             static_cast<int64_t>(st.st_ino), 1);
            !o) {
          return o;
        }
      }
      return {};
    }),
                "items");
  }
  return lib;
}

struct Timed {
  // Sorted by name, so the leading "1", "2", "3a" in the names is what prints the steps in running
  // order. It also holds a few counts beside the seconds.
  std::map<std::string, double> steps;
  double total = 0;
  double cpu = 0;   // user + system seconds of the whole process over the cycle
  double load = 0;  // one-minute load average at its end
};


// The steps of one cycle in their order, each timed.
Timed timed_cycle(MediaSyncDeps& deps, MediaSyncState& state, Database& db, app_support::Runtime& runtime,
                  const app_support::CancellationToken& token) {
  Timed t;
  CycleContext ctx{deps, state, db, runtime, token};
  const auto start = Clock::now();
  const double cpu_start = bench::process_cpu_ms() / 1e3;
  // Runs one step and files its wall time under the name. A step may add entries of its own under
  // other names, as the import and the moved files do.
  auto step = [&](const char* name, auto&& f) {
    const auto at = Clock::now();
    f();
    t.steps[name] = seconds_since(at);
  };
  // Results are discarded here and in the steps like it: only the time is kept, and the cycle goes
  // on whatever value a step returns.
  step("1 presence", [&] { (void)presence_step(ctx); });
  step("2 auto-import", [&] {
    std::optional<AutoImportSkipped> skipped;
    auto created = auto_import_step(ctx, skipped);
    // Added only when the step returns a value, so the printed list can lack this row.
    if (created) t.steps["2 auto-import items"] = static_cast<double>(created->size());
  });
  step("3a hashes", [&] { (void)backfill_content_hashes(ctx); });
  step("3b formats", [&] { (void)backfill_content_formats(ctx); });
  step("3c capture facts", [&] { (void)backfill_capture_facts(ctx); });
  step("4 thumbnails", [&] { (void)clear_stale_thumbnails(ctx); });
  step("5 app trash", [&] { (void)reconcile_app_trash(ctx); });
  step("6 content store", [&] { (void)collect_content_store(ctx); });
  step("7 audit", [&] { audit_singletons(db); });
  step("8 moved files", [&] {
    auto r = recover_moved_files(ctx);
    if (r) t.steps["8 restored"] = static_cast<double>(r->restored);
    if (r) t.steps["8 walked (1) or answered from the last walk (0)"] = r->walked ? 1 : 0;
  });
  // Taken over the whole cycle, so it also holds the small cost between steps and can exceed their
  // sum.
  t.total = seconds_since(start);
  t.cpu = bench::process_cpu_ms() / 1e3 - cpu_start;
  t.load = bench::load_average();
  return t;
}

void print(const std::string& title, const Timed& t) {
  std::cout << title << fmt::format(": {:.2f} s wall, {:.2f} s CPU (user+sys), load average {:.1f}\n", t.total, t.cpu,
                                    t.load);
  // Counts print in the same format as seconds, so 25 items show as 25.000. Names longer than 22
  // characters push their value to the right.
  for (const auto& [name, v] : t.steps) std::cout << fmt::format("  {:<22} {:.3f}\n", name, v);
}

}  // namespace

int main(int argc, char** argv) {
  size_t items = 100'000;
  (void)bench::take_items_flag(argc, argv, items);
  e2e_core::testing::install_app_config();
  // The process id in the name keeps runs at the same time apart.
  const fs::path dir = fs::temp_directory_path() / fmt::format("kz-media-sync-bench-{}", ::getpid());
  // Made before the mount below, which needs an existing folder to mount on.
  fs::create_directories(dir / "media/Bench");
  fs::create_directories(dir / "home");
  // A removable disk: a tmpfs under a removable-media root, in a mount namespace of our own.
  bool have_disk = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                   ::mount("kz-bench-disk", (dir / "media/Bench").c_str(), "tmpfs", 0, "size=1g") == 0;
  if (!have_disk) std::cout << "(not root: no removable disk, the automatic import is not measured)\n";
  // Set before build, so that the bench's own "media" folder is the removable-media root when the
  // endpoint is looked up.
  fs_support::set_volume_roots({{(dir / "media").string()}, (dir / "gvfs").string(), (dir / "home").string()});

  auto t0 = Clock::now();
  Lib lib = build(dir, items, have_disk);
  std::cout << fmt::format("library of {} items in {} folders built in {:.1f} s\n", items, lib.folders.size(),
                           seconds_since(t0));

  app_support::Runtime runtime;
  MediaSyncDeps deps;
  deps.database = [db = lib.db] { return db; };
  deps.runtime = &runtime;
  deps.cleanup = std::make_shared<e2e_core::CleanupStore>();
  deps.trash_dir = dir / "trash";
  deps.content_store_dir = dir / "store";
  deps.thumbnails_dir = dir / "thumbs";
  MediaSyncState state;
  app_support::CancellationToken token;

  // Size and time in the format make find read each file's metadata, not just list names, which is
  // what makes it comparable to presence sync. Without the disk, the second folder is simply
  // empty.
  const auto find_start = Clock::now();
  (void)std::system(fmt::format("find '{}' '{}' -type f -printf '%s %T@\\n' >/dev/null", (dir / "tree").string(),
                                (dir / "media/Bench").string())
                        .c_str());
  const double find_s = seconds_since(find_start);
  std::cout << fmt::format("find -printf over the tree: {:.2f} s, load average {:.1f}\n", find_s, bench::load_average());
  print("first cycle after start-up", timed_cycle(deps, state, *lib.db, runtime, token));
  print("idle cycle", timed_cycle(deps, state, *lib.db, runtime, token));

  // 10,000 changes: edits, deletes, renames in place, new files in imported removable folders.
  const size_t changes = std::min<size_t>(10'000, items / 4);
  // Points into lib.folders, which must not grow from here on or the pointers would dangle.
  std::vector<const Folder*> removable;
  for (const auto& f : lib.folders) {
    if (f.removable) removable.push_back(&f);
  }
  for (size_t i = 0; i < changes; ++i) {
    // The stride scatters the changes over the folders. 7919 is prime, so unless the file count is
    // a multiple of it no file is picked twice; with 100,000 files, i = 13 picks 102,947 mod
    // 100,000 = 2,947.
    const fs::path& file = lib.files[(i * 7919) % lib.files.size()];
    // Takes the four kinds in turn, 2,500 of each in 10,000 changes.
    switch (i % 4) {
      // Appending grows the file from 14 to 21 bytes, so its size changes as well as its time.
      case 0: std::ofstream(file, std::ios::app) << "edited\n"; break;
      case 1: fs::remove(file); break;
      case 2: if (fs::exists(file)) fs::rename(file, file.parent_path() / ("renamed-" + file.filename().string())); break;
      // The index in the name keeps new files distinct. With 500 removable folders, i = 3, 7, 11
      // and so on reach 125 of them, 20 files each. Without the disk this quarter of the changes
      // does nothing.
      default:
        if (!removable.empty()) write_new_image(removable[i % removable.size()]->path / fmt::format("new-{:06}.jpg", i), i);
    }
  }
  state.auto_import.cycle = 5;  // the next cycle is a sixth one: every present disk is scanned
  // Read after two full cycles, so the memory that the library lists and a warmed-up process hold
  // is not charged to the cycles below.
  const uint64_t idle_kib = status_kib("VmRSS:");
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
  // Cycles run minutes apart in the application: a short pause before each lets the changes
  // settle past the time the moved-file walk waits for before it trusts a directory's stamp.
  auto apart = [] { std::this_thread::sleep_for(kDirectoryStampSettle + std::chrono::seconds(1)); };
  apart();
  const Timed first = timed_cycle(deps, state, *lib.db, runtime, token);
  apart();
  const Timed second = timed_cycle(deps, state, *lib.db, runtime, token);
  apart();
  const Timed third = timed_cycle(deps, state, *lib.db, runtime, token);
  // Covers all three cycles since the reset, and is read before their results are printed.
  const uint64_t peak_kib = status_kib("VmHWM:");
  print("cycle that first sees the changes", first);
  print("next cycle", second);
  print("quiet cycle (no change since the last)", third);
  // Divides the number of items built by the step's seconds: 100,000 in 1.6 s is 62,500 files/s.
  // The key must match the name given in timed_cycle, as at() throws on an unknown one.
  std::cout << fmt::format("presence: {:.0f} files stat'ed/s (goal >= 50,000); find -printf anchor: {:.0f} files/s\n",
                           static_cast<double>(items) / first.steps.at("1 presence"),
                           static_cast<double>(items) / find_s);
  // Both values become doubles before the subtraction, so a peak below the baseline gives a
  // negative number and not a huge unsigned one.
  std::cout << fmt::format("peak RSS above the idle process: {:.1f} MiB (goal < 128)\n",
                           (static_cast<double>(peak_kib) - static_cast<double>(idle_kib)) / 1024.0);
  lib.db.reset();
  // Comes before the delete, because a folder that is still a mount point cannot be removed. The
  // lazy detach works even while something on the disk is in use.
  if (have_disk) ::umount2((dir / "media/Bench").c_str(), MNT_DETACH);
  fs::remove_all(dir);
  return 0;
}
