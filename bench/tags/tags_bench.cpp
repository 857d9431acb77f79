// Tags and collections on a library of 100,000 items, 2,000 tags (five per item) and 200
// collections: the tag list with counts and aliases, the tag facets of a type filter, appending
// 10,000 items to a collection, moving 100 entries inside a 10,000-entry collection, and, side
// by side, the first page of the media list on the same library. Goals on a developer machine:
// details under 100 ms, facets under 200 ms, the append under 500 ms, the move under 50 ms.
//
//   build/bench/bin/tags_bench [--items=N]
#include <benchmark/benchmark.h>

#include "bench_support.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "app-support/runtime.hpp"
#include "media_lib/collections/collection_service.hpp"
#include "media_lib/database.hpp"
#include "media_lib/media/dao/asset_dao.hpp"
#include "media_lib/media/dao/location_dao.hpp"
#include "media_lib/media/dao/resource_dao.hpp"
#include "media_lib/media/media_query_service.hpp"
#include "media_lib/sync/revision.hpp"
#include "media_lib/tags/tag_service.hpp"
#include "util-common/id.hpp"

namespace {

using namespace kz;
using namespace kz::media_lib;
namespace fs = std::filesystem;

// The build needs at least 10,000 items: both the first collection and the append benchmark take
// the first 10,000. main hands this to take_items_flag before library() reads it; a reused library
// keeps the size it was built with.
size_t g_items = 100'000;
constexpr int kTags = 2000;
constexpr int kTagsPerItem = 5;
constexpr int kCollections = 200;

using kz::bench::must;

// Owns the benchmark's database and its folder. The database handle is dropped before the folder
// is removed, so the files are not deleted under a connection held here. The error_code overload
// keeps a failed removal from throwing out of the destructor.
struct Library {
  fs::path dir;
  std::shared_ptr<Database> db;
  app_support::Runtime runtime;
  std::vector<int64_t> items;
  int64_t big_collection = 0;  // 10,000 entries
  bool keep = false;
  ~Library() {
    db.reset();
    std::error_code ec;
    if (!keep) fs::remove_all(dir, ec);
  }
};

// Builds or reopens the library on the first call and returns the same one afterwards. The static
// lives until the process exits, when its destructor cleans up. main calls this before the
// benchmarks run, so that the build does not fall into a timed loop.
Library& library() {
  static std::unique_ptr<Library> lib = [] {
    auto l = std::make_unique<Library>();
    // KZ_TAGS_BENCH_DIR keeps the library between runs (built on the first one).
    const char* keep = std::getenv("KZ_TAGS_BENCH_DIR");
    l->dir = keep ? fs::path(keep) : fs::temp_directory_path() / ("kz-tags-bench-" + util::new_uuid_simple());
    l->keep = keep != nullptr;
    // Tested before setup_database gets the path. The presence of the file alone decides between
    // reading the ids back and filling a new library.
    const bool reuse = fs::exists(l->dir / "data.db");
    fs::create_directories(l->dir);
    auto db = setup_database(DatabaseSetup{l->dir / "data.db", l->dir / "installation.json", !reuse,
                                           "2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe"});
    if (!db) {
      std::cerr << db.error() << "\n";
      std::exit(1);
    }
    l->db = *db;
    if (reuse) {
      (void)l->db->with_connection([&](sqlite::Connection& c) -> sqlite::Result<void> {
        // The id order gives the append benchmark the same first 10,000 items on each run over a
        // kept library.
        auto stmt = c.prepare("SELECT id FROM assets ORDER BY id");
        while (*stmt->step()) l->items.push_back(stmt->column_int(0));
        // The build creates the 10,000-entry collection before the others, so the lowest id is
        // taken as the big one.
        auto col = c.prepare("SELECT MIN(id) FROM collections");
        (void)col->step();
        l->big_collection = col->column_int(0);
        return {};
      });
      return l;
    }
    const auto start = std::chrono::steady_clock::now();
    // A fixed seed repeats the same tag choices in each build with the same item count.
    std::mt19937 rng(11);
    const Revision rev = next_revision();
    const ScopeTag pub{};
    std::vector<int64_t> tags;
    must(l->db->transaction([&](sqlite::Connection& c) -> sqlite::Result<void> {
      for (int t = 0; t < kTags; ++t) {
        const std::string name = fmt::format("Tag {:04}", t);
        tags.push_back(must(create_tag(c, name, normalize_tag_name(name), rev, 1), "tag"));
      }
      return {};
    }),
         "tags");
    // One transaction per 5,000 items avoids a commit per row without holding the whole build in
    // one: 100,000 items take 20 transactions. The inner std::min cuts the last batch short when
    // the count is not a multiple.
    constexpr size_t kBatch = 5000;
    for (size_t at = 0; at < g_items; at += kBatch) {
      must(l->db->transaction([&](sqlite::Connection& c) -> sqlite::Result<void> {
        // Prepared once per batch and run for each link, up to 25,000 times.
        auto link = c.prepare("INSERT INTO asset_tags (uuid, asset_id, tag_id, revision_hlc, revision_actor_id, "
                              "created_at_ms, updated_at_ms) VALUES (?, ?, ?, ?, ?, 1, 1)");
        for (size_t i = at; i < std::min(g_items, at + kBatch); ++i) {
          // Items 0, 3, 6 and so on get type 2, about a third of the library. The facet benchmark
          // filters on that type.
          const int64_t type = i % 3 == 0 ? 2 : 1;
          // Import times lie one minute apart, so no two items tie when sorted by them.
          const int64_t imported = 1'600'000'000'000 + static_cast<int64_t>(i) * 60'000;
          const int64_t asset = must(insert_asset(c, "default", pub, imported, rev, imported), "asset");
          // The asset comes first because the resource refers to its id; only then can the asset
          // be pointed back at the resource as its master.
          const int64_t res = must(insert_resource(c, asset, pub, type, rev, imported), "resource");
          must(set_asset_master_resource(c, asset, res, rev, imported), "master");
          NewLocation own;
          own.resource_id = res;
          own.file_name = fmt::format("IMG_{:06}.JPG", i);
          own.byte_size = 1000;
          own.last_modified_ms = imported;
          own.probed_at_ms = imported;
          must(insert_location(c, own, rev, imported), "location");
          // The steps of 401 keep an item's five tags distinct, since the random 0 to 2 cannot
          // close the gap, even across the wrap at 2,000. With no random part, item 1 gets tags 7,
          // 408, 809, 1210 and 1611.
          for (int k = 0; k < kTagsPerItem; ++k) {
            (void)link->bind_all(util::new_uuid_simple(), asset, tags[(i * 7 + k * 401 + rng() % 3) % kTags], rev.hlc,
                                 rev.actor_id);
            must(link->run(), "link");
            // SQLite refuses new bindings on a statement that has been stepped and not reset.
            link->reset();
          }
          l->items.push_back(asset);
        }
        return {};
      }),
           "items");
    }
    for (int c = 0; c < kCollections; ++c) {
      auto col = create_collection(*l->db, "default", fmt::format("Collection {}", c));
      if (!col) std::exit(1);
      if (c == 0) l->big_collection = col->id;
      const size_t n = c == 0 ? 10'000 : 50;
      // Collection 0 takes items 0 to 9,999, collection 1 takes 50 to 99, and collection 199 takes
      // 9,950 to 9,999. The small collections therefore overlap the big one, and nothing past item
      // 9,999 is in a collection.
      std::vector<int64_t> pick(l->items.begin() + static_cast<std::ptrdiff_t>(c * 50),
                                l->items.begin() + static_cast<std::ptrdiff_t>(c * 50 + n));
      if (!add_to_collection(*l->db, "default", col->id, pick)) std::exit(1);
    }
    (void)l->db->with_connection([](sqlite::Connection& c) { return c.exec("ANALYZE"); });
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cerr << fmt::format("built {} items, {} tags, {} collections in {:.1f} s\n", g_items, kTags, kCollections,
                             secs);
    return l;
  }();
  return *lib;
}

// Prints SQLite's plan without running the statement itself. Columns 0, 1 and 3 are the node id,
// its parent and the description; column 2 is not used.
void explain(const std::string& title, const std::string& sql) {
  std::cerr << "EXPLAIN QUERY PLAN of " << title << ":\n";
  (void)library().db->with_connection([&](sqlite::Connection& c) -> sqlite::Result<void> {
    auto stmt = c.prepare("EXPLAIN QUERY PLAN " + sql);
    if (!stmt) return std::unexpected(stmt.error());
    for (;;) {
      auto more = stmt->step();
      if (!more || !*more) break;
      std::cerr << "  " << stmt->column_int(0) << " " << stmt->column_int(1) << " " << stmt->column_text(3) << "\n";
    }
    return {};
  });
}

void BM_ListTagDetails(benchmark::State& state) {
  auto& lib = library();
  for (auto _ : state) {
    auto r = list_tag_details(*lib.db, false, VaultFilter::public_only());
    if (!r) return state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
}

void BM_ListTagFacetsOfAType(benchmark::State& state) {
  auto& lib = library();
  MediaQueryInputs in;
  in.criteria.file_type = 2;
  for (auto _ : state) {
    auto r = list_tag_facets(*lib.db, lib.runtime, nullptr, in);
    if (!r) return state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
}

// Each round fills a new, empty collection, so the entries never meet earlier copies of
// themselves. Creating it is kept off the clock.
void BM_AddTenThousandToACollection(benchmark::State& state) {
  auto& lib = library();
  const std::vector<int64_t> pick(lib.items.begin(), lib.items.begin() + 10'000);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto col = create_collection(*lib.db, "default", fmt::format("Append {}", round++));
    state.ResumeTiming();
    auto r = add_to_collection(*lib.db, "default", col->id, pick);
    if (!r) return state.SkipWithError(r.error().message.c_str());
  }
}

void BM_MoveHundredEntries(benchmark::State& state) {
  auto& lib = library();
  std::vector<int64_t> entries;
  (void)lib.db->with_connection([&](sqlite::Connection& c) -> sqlite::Result<void> {
    auto stmt = c.prepare("SELECT id FROM collection_items WHERE collection_id = ? AND deleted_hlc IS NULL ORDER BY "
                          "position, uuid");
    (void)stmt->bind(1, lib.big_collection);
    while (*stmt->step()) entries.push_back(stmt->column_int(0));
    return {};
  });
  std::mt19937 rng(3);
  for (auto _ : state) {
    std::vector<int64_t> moved;
    // Drawn with replacement, so an entry can occur twice in one move, and the target drawn next
    // can be one of the moved entries.
    for (int k = 0; k < 100; ++k) moved.push_back(entries[rng() % entries.size()]);
    const int64_t before = entries[rng() % entries.size()];
    auto r = move_collection_entries(*lib.db, "default", lib.big_collection, moved, before);
    if (!r) return state.SkipWithError(r.error().message.c_str());
  }
}

void BM_ListMediasFirstPage(benchmark::State& state) {
  auto& lib = library();
  for (auto _ : state) {
    auto page = list_medias(*lib.db, lib.runtime, nullptr, MediaQueryInputs{}, SortField::Imported,
                            SortDirection::Desc, 0, 60);
    if (!page) return state.SkipWithError(page.error().message.c_str());
    benchmark::DoNotOptimize(page);
  }
}

// The queries run on the database's worker threads: wall time is the measure.
BENCHMARK(BM_ListTagDetails)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListTagFacetsOfAType)->Unit(benchmark::kMillisecond)->UseRealTime();
// The count is fixed because each round leaves 10,000 more entries in the library.
BENCHMARK(BM_AddTenThousandToACollection)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_MoveHundredEntries)->Unit(benchmark::kMillisecond)->UseRealTime();
// KZ_QUERY: any statement, timed as it is (for trying query shapes on this library).
void BM_Query(benchmark::State& state) {
  const char* sql = std::getenv("KZ_QUERY");
  if (!sql) return state.SkipWithError("KZ_QUERY is not set");
  for (auto _ : state) {
    // Preparing the statement is part of the measured time. Rows are stepped through and counted,
    // but their columns are not read.
    auto r = library().db->with_connection([&](sqlite::Connection& c) -> sqlite::Result<int64_t> {
      auto stmt = c.prepare(sql);
      if (!stmt) return std::unexpected(stmt.error());
      int64_t rows = 0;
      for (;;) {
        auto more = stmt->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        ++rows;
      }
      return rows;
    });
    if (!r) return state.SkipWithError(r.error().message.c_str());
    state.counters["rows"] = static_cast<double>(*r);
  }
}

BENCHMARK(BM_Query)->Unit(benchmark::kMillisecond)->UseRealTime();
// Registered last, so by default it runs after the append and move benchmarks have changed the
// library.
BENCHMARK(BM_ListMediasFirstPage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Our own flag is taken out first, then Initialize handles the benchmark library's flags in what
  // remains.
  std::vector<char*> rest = kz::bench::take_items_flag(argc, argv, g_items);
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  library();
  if (const char* sql = std::getenv("KZ_EXPLAIN")) explain("KZ_EXPLAIN", sql);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
