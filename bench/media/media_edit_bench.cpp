// The purge of permanent deletion: tombstone_assets of 10,000 items (two copies, three tags and
// one collection entry each) in one transaction. Goal on a developer machine: under 1 s. Each
// iteration rolls its transaction back, so every run purges the same live rows.
//
//   build/bench/bin/media_edit_bench [--items=N]
#include <benchmark/benchmark.h>

#include "bench_support.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "media_lib/database.hpp"
#include "media_lib/media/dao/asset_dao.hpp"
#include "media_lib/media/dao/location_dao.hpp"
#include "media_lib/media/dao/resource_dao.hpp"
#include "media_lib/media/dao/trash_dao.hpp"
#include "media_lib/sync/revision.hpp"
#include "util-common/id.hpp"

namespace {

using namespace kz;
using namespace kz::media_lib;
namespace fs = std::filesystem;

size_t g_items = 10'000;

using kz::bench::must;

// The destructor drops its database handle before deleting the directory the files live in. It
// passes an error_code so that a failed deletion cannot throw from a destructor.
struct Library {
  fs::path dir;
  std::shared_ptr<Database> db;
  std::vector<int64_t> items;
  ~Library() {
    db.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Built on the first call and kept until the process exits, when the static pointer's destruction
// removes the directory. The benchmark calls it ahead of its loop, so building is not measured.
Library& library() {
  static std::unique_ptr<Library> lib = [] {
    auto l = std::make_unique<Library>();
    // The random suffix gives each run its own directory, so parallel runs do not share a
    // database.
    l->dir = fs::temp_directory_path() / ("kz-purge-bench-" + util::new_uuid_simple());
    fs::create_directories(l->dir);
    auto db = setup_database({l->dir / "data.db", l->dir / "installation.json", true,
                              "2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe"});
    if (!db) {
      std::cerr << db.error() << "\n";
      std::exit(1);
    }
    l->db = *db;
    const Revision rev = next_revision();
    const ScopeTag pub{};
    // One transaction covers the whole build, which avoids a commit per row. Failures inside
    // must() are reported there rather than returned.
    must(l->db->transaction([&](sqlite::Connection& c) -> sqlite::Result<void> {
      std::vector<int64_t> tags;
      for (int t = 0; t < 3; ++t) {
        auto stmt = c.prepare("INSERT INTO tags (uuid, revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) "
                              "VALUES (?, ?, ?, 1, 1) RETURNING id");
        (void)stmt->bind_all(util::new_uuid_simple(), rev.hlc, rev.actor_id);
        (void)stmt->step();
        // RETURNING makes the insert yield a row, so the new id is read from the statement after
        // one step.
        tags.push_back(stmt->column_int(0));
      }
      must(c.exec(fmt::format("INSERT INTO collections (uuid, name, revision_hlc, revision_actor_id, created_at_ms, "
                              "updated_at_ms) VALUES ('{}', 'All', '{}', '{}', 1, 1)",
                              util::new_uuid_simple(), rev.hlc, rev.actor_id)),
           "collection");
      // Has to be read before the next insert on this connection, which would replace the value.
      const int64_t collection = c.last_insert_rowid();
      // Both link statements are prepared once and reused for all items, so their SQL is not
      // parsed again per row.
      auto tag = c.prepare("INSERT INTO asset_tags (uuid, asset_id, tag_id, revision_hlc, revision_actor_id, "
                           "created_at_ms, updated_at_ms, scope_tag) VALUES (?, ?, ?, ?, ?, 1, 1, zeroblob(16))");
      auto entry = c.prepare("INSERT INTO collection_items (uuid, collection_id, asset_id, position, revision_hlc, "
                             "revision_actor_id, created_at_ms, updated_at_ms) VALUES (?, ?, ?, ?, ?, ?, 1, 1)");
      // With the default 10,000 items this makes 20,000 copies, 30,000 tag links and 10,000
      // collection entries for the purge to deal with.
      for (size_t i = 0; i < g_items; ++i) {
        const int64_t asset = must(insert_asset(c, "default", pub, 1, rev, 1), "asset");
        const int64_t res = must(insert_resource(c, asset, pub, 2, rev, 1), "resource");
        // A separate step because the two rows refer to each other: the resource needs the asset's
        // id first, and the asset can name its master only once the resource exists.
        must(set_asset_master_resource(c, asset, res, rev, 1), "master");
        must(update_asset_title(c, asset, fmt::format("Item {}", i), rev, 1), "title");
        for (int copy = 0; copy < 2; ++copy) {
          NewLocation l;
          l.resource_id = res;
          l.file_name = fmt::format("item {} copy {}.mp4", i, copy);
          // The copy number keeps the keys distinct: item 5 gets bench/5/0 and bench/5/1.
          l.blob_key = fmt::format("bench/{}/{}", i, copy);
          must(insert_location(c, l, rev, 1), "copy");
        }
        must(observe_location_online(c, res, local_installation_id(), 1, static_cast<int64_t>(i), 1), "observe");
        for (const int64_t t : tags) {
          (void)tag->bind_all(util::new_uuid_simple(), asset, t, rev.hlc, rev.actor_id);
          must(tag->run(), "tag");
          // SQLite rejects new bindings on a statement that has been stepped and not reset, so the
          // next tag depends on this.
          tag->reset();
        }
        (void)entry->bind_all(util::new_uuid_simple(), collection, asset, static_cast<int64_t>(i), rev.hlc,
                              rev.actor_id);
        must(entry->run(), "entry");
        entry->reset();
        l->items.push_back(asset);
      }
      return {};
    }),
         "build");
    (void)l->db->with_connection([](sqlite::Connection& c) { return c.exec("ANALYZE"); });
    return l;
  }();
  return *lib;
}

// Only the tombstone_assets call is timed. Beginning the transaction, rolling it back and
// borrowing the connection stay outside the figure.
void BM_TombstoneAssets(benchmark::State& state) {
  auto& lib = library();
  for (auto _ : state) {
    double seconds = 0;
    auto r = lib.db->with_connection([&](sqlite::Connection& c) -> sqlite::Result<void> {
      // The guard must outlive the purge and is never committed; keeping the changes would leave
      // later iterations with items already purged.
      auto tx = sqlite::Transaction::begin(c);
      if (!tx) return std::unexpected(tx.error());
      const auto start = std::chrono::steady_clock::now();
      auto purged = tombstone_assets(c, lib.items);
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      return purged;  // rolled back as the transaction goes out of scope: the next run purges the same rows
    });
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      return;
    }
    // Manual timing takes the duration from this call, so each completed iteration has to make it.
    state.SetIterationTime(seconds);
  }
  state.counters["items"] = static_cast<double>(lib.items.size());
}

// UseManualTime pairs with SetIterationTime above; without it the reported time would include the
// rollback.
BENCHMARK(BM_TombstoneAssets)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  // Sets g_items before any benchmark can build the library. Nothing is built here, so a filter
  // that matches no benchmark generates no data.
  std::vector<char*> rest = kz::bench::take_items_flag(argc, argv, g_items);
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
