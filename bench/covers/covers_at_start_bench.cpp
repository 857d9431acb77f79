// The look every start makes for the covers left to make (`queue_missing_covers_everywhere`, then
// the thumbnail queue's own selection of what it was handed), over a generated library whose
// covers are settled: nine items in ten have their cover; of the tenth, a quarter each are GIFs
// (shown as they are), documents, copies found missing and pictures whose cover failed before.
// None of them can get a cover now, so a start should find nothing to do, quickly. The queue is
// stopped before the look, so nothing is rendered: only the look and the selection are timed.
//
//   build/bench/bench/covers/covers_at_start_bench [--items=N]   (default 100,000; 1,000,000 fits)
#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "media/generated_library.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include <fmt/core.h>

#include "app-support/runtime.hpp"
#include "app-support/task_manager.hpp"
#include "app_state/app_paths.hpp"
#include "app_state/state_registry.hpp"
#include "media_lib/database.hpp"
#include "media_lib/media/thumbnail_queue.hpp"
#include "media_lib/sync/revision.hpp"
#include "video_frame/import_thumbnails.hpp"
#include "video_frame/thumbnail_queue.hpp"

namespace {

using namespace kz;
namespace fs = std::filesystem;
using kz::bench::must;

size_t g_items = 100'000;

constexpr const char* kKey = "2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe";

// The settled state of the generated library (see the top of this file); the failures of the
// pictures whose cover failed are the marker files the thumbnail queue writes.
constexpr const char* kSettledSql = R"SQL(
INSERT INTO chosen_places (endpoint_id, rel_path, chosen_at_ms, seal) VALUES (1, 'home/me/Pictures', 1, 'bench'), (2, '', 1, 'bench');
UPDATE asset_resources SET thumb_rel = printf('%02x/%02x/%d.jpg', id % 256, (id / 256) % 256, id) WHERE id % 10 <> 0;
UPDATE asset_resources SET file_type = 1, mime_type = 3 WHERE id % 40 = 0;
UPDATE contents SET file_type = 1, mime_type = 3 WHERE id % 40 = 0;
UPDATE asset_resources SET file_type = 3 WHERE id % 40 = 10;
UPDATE contents SET file_type = 3 WHERE id % 40 = 10;
INSERT INTO location_observations (location_id, installation_id, availability, observed_at_ms)
  SELECT l.id, @INSTALLATION@, 'missing', 1 FROM locations l WHERE l.resource_id % 40 = 20;
UPDATE asset_resources SET file_type = 1 WHERE id % 40 = 30;
UPDATE contents SET file_type = 1 WHERE id % 40 = 30;
)SQL";

struct Library {
  fs::path dir;
  app_support::Runtime runtime;
  std::shared_ptr<app_support::TaskManager> tasks;
  std::shared_ptr<media_lib::Database> db;
  std::shared_ptr<app::StateRegistry> states;
  std::shared_ptr<video_frame::ThumbnailQueue> queue;
  std::unique_ptr<video_frame::ImportThumbnailQueue> import_queue;
  app::AppPaths paths;
  size_t failures = 0;
};

Library& library() {
  static std::unique_ptr<Library> lib = [] {
    auto l = std::make_unique<Library>();
    l->dir = fs::temp_directory_path() / fmt::format("kz-covers-bench-{}", ::getpid());
    fs::remove_all(l->dir);
    fs::create_directories(l->dir);
    l->paths = app::AppPaths::build(l->dir / "data", l->dir / "cache");
    fs::create_directories(l->paths.thumbnails_dir);
    const auto start = std::chrono::steady_clock::now();
    auto db = media_lib::setup_database({l->dir / "data.db", l->dir / "installation.json", true, kKey});
    if (!db) {
      std::cerr << db.error() << "\n";
      std::exit(1);
    }
    l->db = *db;
    const media_lib::Revision rev = media_lib::next_revision();
    must(l->db->transaction([&](sqlite::Connection& c) -> sqlite::Result<void> {
      if (auto r = c.exec("PRAGMA cache_size = -524288"); !r) return r;
      auto p = c.prepare("CREATE TEMP TABLE p AS SELECT ? AS n, ? AS actor, ? AS hlc");
      if (!p) return std::unexpected(p.error());
      if (auto b = p->bind_all(static_cast<int64_t>(g_items), rev.actor_id, rev.hlc); !b) return b;
      if (auto r = p->run(); !r) return r;
      if (auto r = c.exec(kz::bench::kGeneratedLibrarySql); !r) return r;
      std::string settled = kSettledSql;
      settled.replace(settled.find("@INSTALLATION@"), 14, media_lib::local_installation_id_sql());
      return c.exec(settled);
    }),
         "generate");
    // The failures the queue remembered, one marker per content.
    auto hashes = must(l->db->with_connection([](sqlite::Connection& c) -> sqlite::Result<std::vector<std::string>> {
      auto stmt = c.prepare("SELECT hash FROM contents WHERE id % 40 = 30");
      if (!stmt) return std::unexpected(stmt.error());
      std::vector<std::string> out;
      for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return out;
        out.push_back(stmt->column_string(0));
      }
    }),
                       "failed contents");
    for (const auto& hash : hashes) {
      if (auto noted = media_lib::note_cover_failure(l->paths.thumbnails_dir, hash); !noted) {
        std::cerr << "failure marker: " << noted.error() << "\n";
        std::exit(1);
      }
    }
    l->failures = hashes.size();
    l->tasks = std::make_shared<app_support::TaskManager>(l->runtime);
    l->queue = std::make_shared<video_frame::ThumbnailQueue>();
    // Stopped: what the look hands over is selected by the queue but never rendered.
    l->queue->stopped = true;
    l->states = std::make_shared<app::StateRegistry>();
    l->states->manage(l->paths);
    l->states->manage(l->db);
    l->states->manage(l->queue);
    l->states->manage(l->tasks);
    l->import_queue = std::make_unique<video_frame::ImportThumbnailQueue>(*l->states);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cerr << fmt::format("generated {} items ({} covers failed before) in {:.1f} s at {}\n", g_items, l->failures,
                             secs, l->dir.string());
    return l;
  }();
  return *lib;
}

void BM_StartLooksForCoversLeftToMake(benchmark::State& state) {
  Library& lib = library();
  size_t handed = 0;
  const double cpu_before = kz::bench::process_cpu_ms();
  for (auto _ : state) {
    auto queued = media_lib::queue_missing_covers_everywhere(*lib.import_queue, *lib.db, lib.paths.thumbnails_dir);
    if (!queued) {
      state.SkipWithError(queued.error().c_str());
      return;
    }
    handed = *queued;
  }
  state.counters["items"] = static_cast<double>(g_items);
  state.counters["handed_to_queue"] = static_cast<double>(handed);
  state.counters["cpu_ms_per_look"] =
      (kz::bench::process_cpu_ms() - cpu_before) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.counters["load"] = kz::bench::load_average();
}

BENCHMARK(BM_StartLooksForCoversLeftToMake)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  auto args = kz::bench::take_items_flag(argc, argv, g_items);
  int rest = static_cast<int>(args.size());
  benchmark::Initialize(&rest, args.data());
  (void)library();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Library& lib = library();
  lib.tasks->shutdown(std::chrono::seconds(10));
  lib.import_queue.reset();
  lib.states.reset();
  lib.db.reset();
  std::error_code ec;
  fs::remove_all(lib.dir, ec);
  return 0;
}
