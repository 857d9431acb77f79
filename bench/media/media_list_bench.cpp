// The media list on a library of 100,000 items with two copies each, built through the
// data-access layer: the first page in the default order, a filtered page (keyword, type and
// tag), a deep page and the count. Goals on a developer machine: first page under 20 ms, filtered
// page under 150 ms, count under 50 ms; one rename_media round trip through the IPC dispatcher
// under 5 ms. The query plan of the default page is printed first; it
// must walk the listing index rather than sort the whole table.
//
//   build/bench/bin/media_list_bench [--items=N]
#include <benchmark/benchmark.h>

#include "bench_support.hpp"

#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "app-support/runtime.hpp"
#include "commands/invoke.hpp"
#include "media_lib/database.hpp"
#include "media_lib/media/dao/asset_dao.hpp"
#include "media_lib/media/dao/endpoint_dao.hpp"
#include "media_lib/media/dao/location_dao.hpp"
#include "media_lib/media/dao/resource_dao.hpp"
#include "media_lib/media/media_edit_commands.hpp"
#include "media_lib/media/media_query_service.hpp"
#include "media_lib/sync/revision.hpp"
#include "util-common/id.hpp"

namespace {

using namespace kz;
using namespace kz::media_lib;
namespace fs = std::filesystem;

size_t g_items = 100'000;

constexpr const char* kTags[] = {"family", "travel", "beach", "birthday", "work", "pets", "hiking", "concert",
                                 "wedding", "food", "city", "snow", "garden", "kids", "friends", "sunset",
                                 "museum", "road trip", "holiday", "sport", "cars", "art", "night", "river"};

std::string item_name(std::mt19937& rng, size_t i, int64_t& file_type) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  switch (i % 6) {
    case 0: file_type = 1; return fmt::format("IMG_{:04}.JPG", pick(1, 9999));
    case 1: file_type = 2; return fmt::format("Vacation {} - Day {} ({}).mp4", pick(2010, 2025), pick(1, 30), i);
    case 2: file_type = 1; return fmt::format("Screenshot 2025-{:02}-{:02} at {:02}.{:02}.png", pick(1, 12), pick(1, 28),
                                              pick(0, 23), i % 60);
    case 3: file_type = 2; return fmt::format("VID_2024{:02}{:02}_{:06}.mov", pick(1, 12), pick(1, 28), i);
    case 4: file_type = 4; return fmt::format("Track {:02} - Song {}.m4a", pick(1, 20), i);
    default: file_type = 1; return fmt::format("DSC{:05}.jpg", i);
  }
}

struct Library {
  fs::path dir;
  std::shared_ptr<Database> db;
  app_support::Runtime runtime;
  ~Library() {
    db.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

using kz::bench::must;

Library& library() {
  static std::unique_ptr<Library> lib = [] {
    auto l = std::make_unique<Library>();
    l->dir = fs::temp_directory_path() / ("kz-media-bench-" + util::new_uuid_simple());
    fs::create_directories(l->dir);
    const DatabaseSetup setup{l->dir / "data.db", l->dir / "installation.json", true,
                              "2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe"};
    auto db = setup_database(setup);
    if (!db) {
      std::cerr << db.error() << "\n";
      std::exit(1);
    }
    l->db = *db;
    const auto start = std::chrono::steady_clock::now();
    std::mt19937 rng(7);
    const Revision rev = next_revision();
    const ScopeTag pub{};
    int64_t disk = 0;
    std::vector<int64_t> folders, tags;
    must(l->db->transaction([&](sqlite::Connection& c) -> sqlite::Result<void> {
      disk = must(insert_storage_endpoint(c, {"volume", "bench-disk", "removable", "Backup"}, rev, 1), "endpoint");
      must(upsert_endpoint_binding(c, disk, std::string("/media/backup"), 1), "binding");
      for (int f = 0; f < 200; ++f) {
        auto stmt = c.prepare("INSERT INTO folders (uuid, name, endpoint_id, rel_path, revision_hlc, revision_actor_id, "
                              "created_at_ms, updated_at_ms, import_library_id) VALUES (?, ?, 1, ?, ?, ?, 1, 1, "
                              "'default') RETURNING id");
        const std::string name = fmt::format("Album {:03}", f);
        (void)stmt->bind_all(util::new_uuid(), name, "home/me/Pictures/" + name, rev.hlc, rev.actor_id);
        (void)stmt->step();
        folders.push_back(stmt->column_int(0));
      }
      for (const char* t : kTags) {
        auto stmt = c.prepare("INSERT INTO tags (uuid, revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) "
                              "VALUES (?, ?, ?, 1, 1) RETURNING id");
        (void)stmt->bind_all(util::new_uuid_simple(), rev.hlc, rev.actor_id);
        (void)stmt->step();
        const int64_t id = stmt->column_int(0);
        stmt->reset();
        auto name = c.prepare("INSERT INTO tag_names (uuid, tag_id, name, name_normalized, is_canonical, revision_hlc, "
                              "revision_actor_id, created_at_ms, updated_at_ms) VALUES (?, ?, ?, ?, 1, ?, ?, 1, 1)");
        (void)name->bind_all(util::new_uuid_simple(), id, t, t, rev.hlc, rev.actor_id);
        (void)name->run();
        tags.push_back(id);
      }
      return {};
    }),
         "setup");
    constexpr size_t kBatch = 5000;
    for (size_t at = 0; at < g_items; at += kBatch) {
      must(l->db->transaction([&](sqlite::Connection& c) -> sqlite::Result<void> {
        auto content = c.prepare("INSERT INTO contents (hash, byte_size, file_type, captured_at_ms, data, "
                                 "created_at_ms, updated_at_ms) VALUES (?, ?, ?, ?, ?, 1, 1) RETURNING id");
        auto link = c.prepare("UPDATE asset_resources SET content_id = ?, file_name = ? WHERE id = ?");
        auto tag = c.prepare("INSERT INTO asset_tags (uuid, asset_id, tag_id, revision_hlc, revision_actor_id, "
                             "created_at_ms, updated_at_ms) VALUES (?, ?, ?, ?, ?, 1, 1)");
        for (size_t i = at; i < std::min(g_items, at + kBatch); ++i) {
          int64_t type = 1;
          const std::string name = item_name(rng, i, type);
          const int64_t imported = 1'600'000'000'000 + static_cast<int64_t>(i) * 60'000;
          const int64_t size = std::uniform_int_distribution<int64_t>(50'000, 900'000'000)(rng);
          const int64_t asset = must(insert_asset(c, "default", pub, imported, rev, imported), "asset");
          const int64_t res = must(insert_resource(c, asset, pub, type, rev, imported), "resource");
          must(set_asset_master_resource(c, asset, res, rev, imported), "master");
          if (i % 7 == 0) must(update_asset_rating(c, asset, 20 * (i % 6), rev, imported), "rating");
          const std::string hash = util::new_uuid_simple() + util::new_uuid_simple();
          const std::string data = type == 4 ? R"({"duration_ms":215000})"
                                             : (type == 2 ? R"({"width":1920,"height":1080,"duration_ms":63000})"
                                                          : R"({"width":4032,"height":3024})");
          (void)content->bind_all(hash, size, type, imported - 86'400'000, data);
          must(content->step(), "content");
          const int64_t content_id = content->column_int(0);
          content->reset();
          (void)link->bind_all(content_id, name, res);
          must(link->run(), "link");
          link->reset();
          NewLocation own;
          own.resource_id = res;
          own.folder_id = folders[i % folders.size()];
          own.file_name = name;
          own.byte_size = size;
          own.last_modified_ms = imported;
          own.probed_at_ms = imported;
          must(insert_location(c, own, rev, imported), "location");
          NewLocation backup = own;
          backup.endpoint_id = disk;
          backup.folder_id.reset();
          backup.blob_key = hash.substr(0, 2) + "/" + hash.substr(2, 2) + "/" + hash;
          backup.storage_kind = StorageKind::Managed;
          must(insert_location(c, backup, rev, imported), "backup");
          const size_t ntags = i % 4;
          for (size_t k = 0; k < ntags; ++k) {
            (void)tag->bind_all(util::new_uuid_simple(), asset, tags[(k * 8 + rng() % 8) % tags.size()], rev.hlc,
                                rev.actor_id);
            must(tag->run(), "tag");
            tag->reset();
          }
        }
        return {};
      }),
           "batch");
    }
    (void)l->db->with_connection([](sqlite::Connection& c) { return c.exec("ANALYZE"); });
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cerr << fmt::format("built {} items with two copies each in {:.1f} s\n", g_items, secs);
    return l;
  }();
  return *lib;
}

MediaQueryInputs default_inputs() {
  MediaQueryInputs in;
  in.library_id = "default";
  return in;
}

void print_plan() {
  auto& lib = library();
  MediaPageRequest req;
  req.filter.library = LibraryScope{"default"};
  req.offset = 0;
  req.limit = 60;
  QueryBuilder q = media_page_query(req);
  QueryBuilder explain("EXPLAIN QUERY PLAN " + q.sql());
  for (const auto& v : q.values()) explain.bind(v);
  std::cerr << "EXPLAIN QUERY PLAN of the default first page:\n";
  (void)lib.db->with_connection([&](sqlite::Connection& c) -> sqlite::Result<void> {
    auto stmt = explain.prepare(c);
    if (!stmt) return std::unexpected(stmt.error());
    for (;;) {
      auto more = stmt->step();
      if (!more || !*more) break;
      std::cerr << "  " << stmt->column_int(0) << " " << stmt->column_int(1) << " " << stmt->column_text(3) << "\n";
    }
    return {};
  });
}

void run_list(benchmark::State& state, const MediaQueryInputs& in, int32_t offset, SortField sort) {
  auto& lib = library();
  size_t rows = 0;
  for (auto _ : state) {
    auto page = list_medias(*lib.db, lib.runtime, nullptr, in, sort, SortDirection::Desc, offset, 60);
    if (!page) {
      state.SkipWithError(page.error().message.c_str());
      return;
    }
    rows = page->size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_ListFirstPage(benchmark::State& state) { run_list(state, default_inputs(), 0, SortField::Imported); }
void BM_ListFilteredPage(benchmark::State& state) {
  MediaQueryInputs in = default_inputs();
  in.criteria.keywords = {"vacation"};
  in.criteria.file_type = 2;
  in.criteria.tags = {"family"};
  run_list(state, in, 0, SortField::Imported);
}
void BM_ListDeepPage(benchmark::State& state) { run_list(state, default_inputs(), 50'000, SortField::Imported); }
void BM_ListFirstPageByName(benchmark::State& state) { run_list(state, default_inputs(), 0, SortField::Name); }

void BM_CountMedias(benchmark::State& state) {
  auto& lib = library();
  int64_t n = 0;
  for (auto _ : state) {
    auto c = count_medias(*lib.db, lib.runtime, nullptr, default_inputs(), std::nullopt);
    if (!c) {
      state.SkipWithError(c.error().message.c_str());
      return;
    }
    n = *c;
  }
  state.counters["items"] = static_cast<double>(n);
}

// One edit as the UI makes it: the JSON call through the dispatcher, the body on a task, the
// answer back; beside the first page above as the anchor.
void BM_RenameMediaRoundTrip(benchmark::State& state) {
  auto& lib = library();
  auto states = std::make_shared<app::StateRegistry>();
  states->manage(lib.db);
  states->manage(std::make_shared<ActiveLibrary>("default"));
  commands::Dispatcher dispatcher(states);
  register_media_edit_commands(dispatcher);
  const auto id = static_cast<int64_t>(g_items / 2);
  int round = 0;
  for (auto _ : state) {
    std::promise<commands::Answer> answered;
    auto answer = answered.get_future();
    dispatcher.dispatch_text("rename_media", fmt::format(R"({{"id":{},"title":"Renamed {}"}})", id, round++),
                             [&](commands::Answer a) { answered.set_value(std::move(a)); });
    const commands::Answer a = answer.get();
    if (!a.ok) {
      state.SkipWithError(a.json.c_str());
      return;
    }
  }
}

// The queries run on the database's threads, not on the benchmark's: the wall-clock time is
// the one that counts (the benchmark thread's CPU time would be nearly nothing).
BENCHMARK(BM_ListFirstPage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RenameMediaRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListFilteredPage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListDeepPage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListFirstPageByName)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CountMedias)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest = kz::bench::take_items_flag(argc, argv, g_items);
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  print_plan();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
