// The media list on a library of 100,000 or 1,000,000 items (`--items`) with two copies each: the
// first page in the default order, a broad and a selective (0.1% of items) filtered page, a
// deep page, pages sorted by name and by size, the count with and without a text filter and
// the capture histogram, each next to bare SQL on the same file. Goals on a developer machine:
// first page under 20 ms, filtered page under 150 ms, a sorted first page under 100 ms, the
// count under 200 ms (500 ms with a text filter), at 1M items as at 10k. The query plans are
// printed first: no full scan of the items for a count or the histogram, no sort of the whole
// projection for a first page.
//
// The library is generated with batched SQL in one transaction (not through the data-access
// layer, which the edit benchmarks measure) and kept on disk between runs, in
// $KZ_BENCH_CACHE (default /var/tmp/kz-bench); delete that folder to generate it again.
//
//   build/bench/bin/media_list_bench [--items=N]
#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "media/generated_library.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "app-support/runtime.hpp"
#include "ipc/invoke.hpp"
#include "media_lib/database.hpp"
#include "media_lib/listing_indexes.hpp"
#include "media_lib/media/media_edit_commands.hpp"
#include "media_lib/media/media_filter.hpp"
#include "media_lib/media/media_query_service.hpp"
#include "media_lib/media/name_order.hpp"
#include "media_lib/support/natural_order.hpp"
#include "media_lib/sync/revision.hpp"

namespace {

using namespace kz;
using namespace kz::media_lib;
namespace fs = std::filesystem;

size_t g_items = 100'000;

constexpr const char* kKey = "2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe";

struct Library {
  fs::path dir;
  std::shared_ptr<Database> db;
  app_support::Runtime runtime;
};

using kz::bench::must;

fs::path cache_dir() {
  const char* env = std::getenv("KZ_BENCH_CACHE");
  return fs::path(env && *env ? env : "/var/tmp/kz-bench") / fmt::format("media-list-{}-v1", g_items);
}

Library& library() {
  static std::unique_ptr<Library> lib = [] {
    auto l = std::make_unique<Library>();
    l->dir = cache_dir();
    const bool cached = fs::exists(l->dir / "complete");
    if (!cached) {
      fs::remove_all(l->dir);
      fs::create_directories(l->dir);
    }
    const auto start = std::chrono::steady_clock::now();
    auto db = setup_database({l->dir / "data.db", l->dir / "installation.json", !cached, kKey});
    if (!db) {
      std::cerr << db.error() << "\n";
      std::exit(1);
    }
    l->db = *db;
    if (!cached) {
      const Revision rev = next_revision();
      must(l->db->transaction([&](sqlite::Connection& c) -> sqlite::Result<void> {
        if (auto r = c.exec("PRAGMA cache_size = -524288"); !r) return r;
        auto p = c.prepare("CREATE TEMP TABLE p AS SELECT ? AS n, ? AS actor, ? AS hlc");
        if (!p) return std::unexpected(p.error());
        if (auto b = p->bind_all(static_cast<int64_t>(g_items), rev.actor_id, rev.hlc); !b) return b;
        if (auto r = p->run(); !r) return r;
        return c.exec(kz::bench::kGeneratedLibrarySql);
      }),
           "generate");
      std::ofstream(l->dir / "complete") << g_items << "\n";
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cerr << fmt::format("{} {} items with two copies each in {:.1f} s ({:.0f} items/s) at {}\n",
                             cached ? "opened" : "generated", g_items, secs, cached ? 0.0 : g_items / secs,
                             l->dir.string());
    return l;
  }();
  return *lib;
}

MediaQueryInputs default_inputs() {
  MediaQueryInputs in;
  in.library_id = "default";
  return in;
}

MediaQueryInputs broad_inputs() {
  MediaQueryInputs in = default_inputs();
  in.criteria.keywords = {"vacation"};
  in.criteria.file_type = 2;
  in.criteria.tags = {"family"};
  return in;
}

MediaQueryInputs tag_inputs() {
  MediaQueryInputs in = default_inputs();
  in.criteria.tags = {"family"};
  return in;
}

MediaQueryInputs selective_inputs() {
  MediaQueryInputs in = default_inputs();
  in.criteria.keywords = {"harbour"};
  return in;
}

void print_plan_of(sqlite::Connection& c, std::string_view title, const QueryBuilder& q) {
  QueryBuilder explain("EXPLAIN QUERY PLAN " + q.sql());
  for (const auto& v : q.values()) explain.bind(v);
  std::cerr << "EXPLAIN QUERY PLAN of " << title << ":\n";
  auto stmt = explain.prepare(c);
  if (!stmt) {
    std::cerr << "  " << stmt.error().message << "\n";
    return;
  }
  for (;;) {
    auto more = stmt->step();
    if (!more || !*more) break;
    std::cerr << "  " << stmt->column_int(0) << " " << stmt->column_int(1) << " " << stmt->column_text(3) << "\n";
  }
}

MediaListFilter filter_of(const MediaQueryInputs& in) {
  return must(resolve_media_list_filter(*library().db, in, std::nullopt), "filter");
}

void print_plans() {
  auto& lib = library();
  auto page = [&](const MediaQueryInputs& in, SortField sort, SortDirection dir) {
    MediaPageRequest req;
    req.filter = filter_of(in);
    req.offset = 0;
    req.limit = 60;
    req.sort = sort;
    req.direction = dir;
    return req;
  };
  (void)lib.db->with_connection([&](sqlite::Connection& c) -> sqlite::Result<void> {
    print_plan_of(c, "the default first page", media_page_query(page(default_inputs(), SortField::Imported, SortDirection::Desc)));
    print_plan_of(c, "the first page by name, sorting every item (a file without the name-key index)",
                  media_page_query(page(default_inputs(), SortField::Name, SortDirection::Asc)));
    print_plan_of(c, "the name-key bound of the first page by name",
                  name_order_bound_query(filter_of(default_inputs()), SortDirection::Asc, 60, kNameOrderWindowMin));
    for (auto dir : {SortDirection::Asc, SortDirection::Desc}) {
      const QueryBuilder q = name_order_bound_query(filter_of(default_inputs()), dir, 60, kNameOrderWindowMin);
      std::string bound;
      if (auto stmt = q.prepare(c); stmt && stmt->step().value_or(false)) bound = stmt->column_string(0);
      print_plan_of(c, dir == SortDirection::Asc ? "the first page by name among the names up to that bound"
                                                 : "the first page by name, descending, among the names from that bound",
                    name_order_page_query(page(default_inputs(), SortField::Name, dir), bound));
      int64_t candidates = 0;
      QueryBuilder count("SELECT COUNT(*) FROM asset_resources r WHERE r.deleted_hlc IS NULL AND " +
                         natural_order_key_sql("r.file_name") + (dir == SortDirection::Asc ? " <= ?" : " >= ?"));
      count.bind_text(bound);
      if (auto stmt = count.prepare(c); stmt && stmt->step().value_or(false)) candidates = stmt->column_int(0);
      std::cerr << fmt::format("  ({} candidates for the page of 60)\n", candidates);
    }
    print_plan_of(c, "the first page by size (items with a copy)",
                  size_order_part_query(filter_of(default_inputs()), SortDirection::Desc, true, 0, 60));
    print_plan_of(c, "the first page by size ascending: items without a copy, from the listing table",
                  size_order_part_query(filter_of(default_inputs()), SortDirection::Asc, false, 0, 60, true));
    print_plan_of(c, "the first page by size ascending: items without a copy, looking at every item",
                  size_order_part_query(filter_of(default_inputs()), SortDirection::Asc, false, 0, 60, false));
    print_plan_of(c, "copies on endpoints that are not there", copies_on_unknown_endpoints_query());
    {
      MediaPageRequest req = page(selective_inputs(), SortField::Imported, SortDirection::Desc);
      print_plan_of(c, "the selective (text) filtered page through the trigram tables", media_page_query(req));
      req.filter.criteria.keyword_trigrams.assign(req.filter.criteria.keywords.size(), false);
      print_plan_of(c, "the selective (text) filtered page without them", media_page_query(req));
    }
    {
      MediaQueryInputs two_letters = default_inputs();
      two_letters.criteria.keywords = {"ha"};
      print_plan_of(c, "the page of a rare keyword of two letters through the trigram tables' vocabularies",
                    media_page_query(page(two_letters, SortField::Imported, SortDirection::Desc)));
    }
    print_plan_of(c, "the broad filtered page", media_page_query(page(broad_inputs(), SortField::Imported, SortDirection::Desc)));
    print_plan_of(c, "the count", count_media_statement(filter_of(default_inputs()), std::nullopt));
    print_plan_of(c, "the count with a text filter", count_media_statement(filter_of(selective_inputs()), std::nullopt));
    print_plan_of(c, "the count with a broad filter", count_media_statement(filter_of(broad_inputs()), std::nullopt));
    print_plan_of(c, "the count with a broad filter, from the counted items",
                  count_media_statement(filter_of(broad_inputs()), std::nullopt, true, true, true));
    print_plan_of(c, "the capture histogram", capture_histogram_statement(filter_of(default_inputs())));
    std::cerr << "the text filter's trigram query: " << keyword_trigram_query("harbour").value_or("(none)") << "\n";
    // What the file holds per item, by table and index.
    auto pages = c.query_int("PRAGMA page_count");
    auto free_pages = c.query_int("PRAGMA freelist_count");
    auto size = c.query_int("PRAGMA page_size");
    if (pages && free_pages && size && *pages && *size) {
      const double bytes = static_cast<double>(**pages) * static_cast<double>(**size);
      const double used = static_cast<double>(**pages - free_pages->value_or(0)) * static_cast<double>(**size);
      std::cerr << fmt::format("file: {:.0f} MiB, {:.0f} bytes per item, {:.0f} in use (page size {})\n",
                               bytes / 1048576.0, bytes / static_cast<double>(g_items),
                               used / static_cast<double>(g_items), **size);
    }
    auto listing = c.prepare("SELECT name, SUM(pgsize) FROM dbstat WHERE name LIKE 'listing\\_%' ESCAPE '\\' GROUP BY "
                             "name ORDER BY name");
    if (listing) {
      std::cerr << "listing indexes and tables (bytes per item):\n";
      for (;;) {
        auto more = listing->step();
        if (!more || !*more) break;
        std::cerr << fmt::format("  {:<36} {:>7.1f}\n", listing->column_text(0),
                                 static_cast<double>(listing->column_int(1)) / static_cast<double>(g_items));
      }
    }
    auto stat = c.prepare("SELECT name, SUM(pgsize) AS bytes FROM dbstat GROUP BY name ORDER BY bytes DESC LIMIT 16");
    if (stat) {
      std::cerr << "largest tables and indexes (bytes per item):\n";
      for (;;) {
        auto more = stat->step();
        if (!more || !*more) break;
        std::cerr << fmt::format("  {:<36} {:>7.0f}\n", stat->column_text(0),
                                 static_cast<double>(stat->column_int(1)) / static_cast<double>(g_items));
      }
    }
    return {};
  });
}

// Steps a statement through all its rows, answering how many there were.
sqlite::Result<int64_t> count_rows(sqlite::Result<sqlite::Statement> stmt) {
  if (!stmt) return std::unexpected(stmt.error());
  int64_t count = 0;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return count;
    ++count;
  }
}

// The median wall time of a bare statement on the same pool, in ms: the anchor a figure is
// printed beside (measured after the figure, in the same run).
double anchor_ms(const char* sql, int reps = 3) {
  auto& lib = library();
  std::vector<double> times;
  for (int i = 0; i < reps; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto n = lib.db->with_connection(
        [&](sqlite::Connection& c) -> sqlite::Result<int64_t> { return count_rows(c.prepare(sql)); });
    if (!n) return -1;
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

constexpr const char* kBareTopPageSql =
    "SELECT id FROM assets WHERE library_id = 'default' AND deleted_hlc IS NULL AND trashed_at_ms IS NULL ORDER BY "
    "imported_at_ms DESC, id DESC LIMIT 60";
constexpr const char* kBareCountSql = "SELECT COUNT(*) FROM assets";
constexpr const char* kBareHistogramSql =
    "SELECT captured_at_ms / 3600000 AS hour, COUNT(*) FROM contents GROUP BY hour ORDER BY hour";
constexpr const char* kBareTextScanSql = "SELECT id FROM asset_resources WHERE file_name LIKE '%harbour%'";

// Wall time per iteration (ms) from the loop, the process's CPU time per iteration (every
// thread) and the anchor beside them.
struct Figures {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  double cpu_start = kz::bench::process_cpu_ms();
  void report(benchmark::State& state, const char* anchor_sql, int anchor_reps = 3) const {
    const double n = std::max<double>(1, static_cast<double>(state.iterations()));
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / n;
    state.counters["cpu_ms"] = (kz::bench::process_cpu_ms() - cpu_start) / n;
    if (anchor_sql) {
      const double anchor = anchor_ms(anchor_sql, anchor_reps);
      state.counters["anchor_ms"] = anchor;
      state.counters["x_anchor"] = anchor > 0 ? wall / anchor : 0;
    }
  }
};

void must_page(const std::expected<std::vector<MediaItem>, app_file::ApiError>& page) {
  if (!page) {
    std::cerr << page.error().message << "\n";
    std::exit(1);
  }
}

void run_list(benchmark::State& state, const MediaQueryInputs& in, int32_t offset, SortField sort,
              SortDirection dir = SortDirection::Desc, const char* anchor_sql = kBareTopPageSql, int32_t limit = 60) {
  auto& lib = library();
  size_t rows = 0;
  Figures figures;
  for (auto _ : state) {
    auto page = list_medias(*lib.db, lib.runtime, nullptr, in, sort, dir, offset, limit);
    if (!page) {
      state.SkipWithError(page.error().message.c_str());
      return;
    }
    rows = page->size();
    benchmark::DoNotOptimize(page);
  }
  figures.report(state, anchor_sql);
  state.counters["rows"] = static_cast<double>(rows);
}

// Runs a statement made by `prepare` on a pool connection per iteration, counting its rows.
template <class Prepare>
void run_counting_rows(benchmark::State& state, Prepare prepare) {
  auto& lib = library();
  int64_t rows = 0;
  for (auto _ : state) {
    auto n = lib.db->with_connection([&](sqlite::Connection& c) { return count_rows(prepare(c)); });
    if (!n) {
      state.SkipWithError(n.error().message.c_str());
      return;
    }
    rows = *n;
  }
  state.counters["rows"] = static_cast<double>(rows);
}

// Bare SQL on the same file, through the same pool: the anchors.
void run_bare(benchmark::State& state, const char* sql) {
  run_counting_rows(state, [&](sqlite::Connection& c) { return c.prepare(sql); });
}

// The first page by name as a file without the name-key index answers it: every item's name
// sorted (the statement alone, without decoding the rows).
void BM_NameFirstPageSortingEveryItem(benchmark::State& state) {
  MediaPageRequest req;
  req.filter = filter_of(default_inputs());
  req.offset = 0;
  req.limit = 60;
  req.sort = SortField::Name;
  req.direction = SortDirection::Asc;
  const QueryBuilder q = media_page_query(req);
  run_counting_rows(state, [&](sqlite::Connection& c) { return q.prepare(c); });
}

// What the name-key index costs to build over every resource (start-up on a file without it;
// per resource, the same work an insert adds): built inside a transaction that is rolled back,
// so the cached library keeps its index.
void BM_BuildNameKeyIndex(benchmark::State& state) {
  auto& lib = library();
  std::string create;
  for (const auto& [name, sql] : kListingIndexes) {
    if (name == kNameKeyIndex) create = sql;
  }
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto built = lib.db->with_connection([&](sqlite::Connection& c) -> sqlite::Result<void> {
      if (auto r = c.exec("BEGIN IMMEDIATE"); !r) return r;
      auto r = c.exec("DROP INDEX " + std::string(kNameKeyIndex));
      if (r) r = c.exec(create);
      auto rolled = c.exec("ROLLBACK");
      return r ? rolled : r;
    });
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!built) {
      state.SkipWithError(built.error().message.c_str());
      return;
    }
  }
  state.counters["us_per_item"] = seconds * 1e6 / (static_cast<double>(g_items) * static_cast<double>(state.iterations()));
}

// The items without a copy at the start of the size order ascending, as a file without the
// listing table answers them: every item looked at.
void BM_SizeAscendingWithoutCopyScanningEveryItem(benchmark::State& state) {
  const QueryBuilder q = size_order_part_query(filter_of(default_inputs()), SortDirection::Asc, false, 0, 60, false);
  run_counting_rows(state, [&](sqlite::Connection& c) { return q.prepare(c); });
}

// The selective text filter as a file without the trigram tables answers it.
MediaListFilter filter_without_trigrams(const MediaQueryInputs& in) {
  MediaListFilter f = filter_of(in);
  f.criteria.keyword_trigrams.assign(f.criteria.keywords.size(), false);
  f.criteria.trigram_tables = false;
  return f;
}
void BM_CountTextFilterWithoutTrigrams(benchmark::State& state) {
  auto& lib = library();
  const MediaListFilter f = filter_without_trigrams(selective_inputs());
  int64_t n = 0;
  for (auto _ : state) n = must(count_media_query(*lib.db, f, std::nullopt), "count");
  state.counters["items"] = static_cast<double>(n);
}
void run_selective_page(benchmark::State& state, bool trigrams) {
  auto& lib = library();
  MediaPageRequest req;
  req.filter = trigrams ? filter_of(selective_inputs()) : filter_without_trigrams(selective_inputs());
  req.offset = 0;
  req.limit = 60;
  req.sort = SortField::Imported;
  req.direction = SortDirection::Desc;
  size_t rows = 0;
  for (auto _ : state) rows = must(push_media_order_and_page(*lib.db, req), "page").size();
  state.counters["rows"] = static_cast<double>(rows);
}
void BM_SelectivePageThroughTrigrams(benchmark::State& state) { run_selective_page(state, true); }
void BM_SelectivePageWithoutTrigrams(benchmark::State& state) { run_selective_page(state, false); }

// What the listing tables cost to build from every row (start-up on a file without them), in a
// transaction that is rolled back so the cached library keeps them.
void BM_BuildListingTables(benchmark::State& state) {
  auto& lib = library();
  double seconds = 0;
  for (auto _ : state) {
    auto built = lib.db->with_connection([&](sqlite::Connection& c) -> sqlite::Result<void> {
      if (auto r = c.exec("BEGIN IMMEDIATE"); !r) return r;
      auto r = drop_listing_tables(c);
      const auto start = std::chrono::steady_clock::now();
      if (r) r = ensure_listing_tables(c);
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      auto rolled = c.exec("ROLLBACK");
      return r ? rolled : r;
    });
    if (!built) {
      state.SkipWithError(built.error().message.c_str());
      return;
    }
  }
  state.counters["us_per_item"] = seconds * 1e6 / (static_cast<double>(g_items) * static_cast<double>(state.iterations()));
}

// Drops the listing table `name` and its triggers.
sqlite::Result<void> drop_listing_table(sqlite::Connection& c, std::string_view name) {
  auto triggers = c.prepare("SELECT name FROM sqlite_schema WHERE type = 'trigger' AND tbl_name <> ?1 AND name LIKE ?1 "
                            "|| '\\_%' ESCAPE '\\'");
  if (!triggers) return std::unexpected(triggers.error());
  if (auto b = triggers->bind(1, name); !b) return b;
  std::vector<std::string> names;
  for (;;) {
    auto more = triggers->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    names.push_back(triggers->column_string(0));
  }
  for (const auto& t : names) {
    if (auto r = c.exec("DROP TRIGGER " + t); !r) return r;
  }
  return c.exec("DROP TABLE " + std::string(name));
}

// 10,000 items with a copy each inserted in one transaction (rolled back), with the listing
// tables' triggers, without them, and without the counted items table alone: what they add to
// an import.
enum class InsertTables { All, None, AllButCountedItems };
void run_insert_items(benchmark::State& state, InsertTables tables) {
  auto& lib = library();
  constexpr int64_t kItems = 10'000;
  const std::string insert = fmt::format(R"SQL(
CREATE TEMP TABLE ins AS WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < {1})
  SELECT {0} + i AS id, i, revision_hlc AS hlc, revision_actor_id AS actor FROM s, (SELECT revision_hlc, revision_actor_id FROM assets LIMIT 1);
INSERT INTO assets (id, uuid, rating, imported_at_ms, revision_hlc, revision_actor_id, created_at_ms, updated_at_ms, master_resource_id, library_id)
  SELECT id, printf('ins-a-%d', i), 0, 1, hlc, actor, 1, 1, id, 'default' FROM temp.ins;
INSERT INTO asset_resources (id, uuid, asset_id, role, file_name, revision_hlc, revision_actor_id, created_at_ms, updated_at_ms)
  SELECT id, printf('ins-r-%d', i), id, 1, printf('Inserted clip %d.mp4', i), hlc, actor, 1, 1 FROM temp.ins;
INSERT INTO locations (id, uuid, resource_id, endpoint_id, file_name, storage_kind, byte_size, revision_hlc, revision_actor_id, created_at_ms, updated_at_ms)
  SELECT 3 * id, printf('ins-l-%d', i), id, 1, printf('Inserted clip %d.mp4', i), 'reference', 1000 + i, hlc, actor, 1, 1 FROM temp.ins;
DROP TABLE temp.ins;
)SQL",
                                         static_cast<int64_t>(g_items) * 4, kItems);
  double seconds = 0;
  for (auto _ : state) {
    auto done = lib.db->with_connection([&](sqlite::Connection& c) -> sqlite::Result<void> {
      if (auto r = c.exec("BEGIN IMMEDIATE"); !r) return r;
      sqlite::Result<void> r = tables == InsertTables::None                 ? drop_listing_tables(c)
                               : tables == InsertTables::AllButCountedItems ? drop_listing_table(c, kCountedItemsTable)
                                                                            : sqlite::Result<void>();
      const auto start = std::chrono::steady_clock::now();
      if (r) r = c.exec(insert);
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      auto rolled = c.exec("ROLLBACK");
      return r ? rolled : r;
    });
    if (!done) {
      state.SkipWithError(done.error().message.c_str());
      return;
    }
  }
  state.counters["us_per_item"] = seconds * 1e6 / (static_cast<double>(kItems) * static_cast<double>(state.iterations()));
}
void BM_InsertItemsWithListingTables(benchmark::State& state) { run_insert_items(state, InsertTables::All); }
void BM_InsertItemsWithoutListingTables(benchmark::State& state) { run_insert_items(state, InsertTables::None); }
void BM_InsertItemsWithoutCountedItems(benchmark::State& state) {
  run_insert_items(state, InsertTables::AllButCountedItems);
}

void BM_BareCount(benchmark::State& state) { run_bare(state, "SELECT COUNT(*) FROM assets"); }
void BM_BareTopPage(benchmark::State& state) {
  run_bare(state, "SELECT id FROM assets WHERE library_id = 'default' AND deleted_hlc IS NULL AND trashed_at_ms IS "
                  "NULL ORDER BY imported_at_ms DESC, id DESC LIMIT 60");
}
void BM_BareNameScan(benchmark::State& state) {
  run_bare(state, "SELECT id FROM asset_resources ORDER BY file_name COLLATE NATURAL_ORDER LIMIT 60");
}
// Items per capture hour of the contents alone: one walk of a table, no join.
void BM_BareHistogram(benchmark::State& state) {
  run_bare(state, "SELECT captured_at_ms / 3600000 AS hour, COUNT(*) FROM contents GROUP BY hour ORDER BY hour");
}
void BM_BareTextScan(benchmark::State& state) {
  run_bare(state, "SELECT id FROM asset_resources WHERE file_name LIKE '%harbour%'");
}

void BM_ListFirstPage(benchmark::State& state) { run_list(state, default_inputs(), 0, SortField::Imported); }
void BM_ListFilteredPage(benchmark::State& state) { run_list(state, broad_inputs(), 0, SortField::Imported); }
void BM_ListSelectivePage(benchmark::State& state) { run_list(state, selective_inputs(), 0, SortField::Imported); }
// The first page of 100 while a keyword of two letters is typed, one that an item in six holds
// ("va") and one that no item holds ("qz", so every item is read): the anchor is the bare
// statement that walks the default order and stops once the page is full.
void run_short_keyword_page(benchmark::State& state, const char* keyword, const char* anchor_sql) {
  MediaQueryInputs in = default_inputs();
  in.criteria.keywords = {keyword};
  run_list(state, in, 0, SortField::Imported, SortDirection::Desc, anchor_sql, 100);
}
#define KZ_BARE_SHORT_KEYWORD_PAGE(k)                                                                                  \
  "SELECT a.id FROM assets a JOIN asset_resources r ON r.id = a.master_resource_id WHERE a.library_id = 'default' "  \
  "AND a.deleted_hlc IS NULL AND a.trashed_at_ms IS NULL AND r.file_name LIKE '%" k "%' ORDER BY a.imported_at_ms " \
  "DESC, a.id DESC LIMIT 100"
void BM_ListShortKeywordFirstPage(benchmark::State& state) {
  run_short_keyword_page(state, "va", KZ_BARE_SHORT_KEYWORD_PAGE("va"));
}
void BM_ListRareShortKeywordFirstPage(benchmark::State& state) {
  run_short_keyword_page(state, "qz", KZ_BARE_SHORT_KEYWORD_PAGE("qz"));
}
// Two letters that only the selective filter's names hold ("ha", one item in a thousand), and a
// letter no name holds ("q"): found through the trigram tables' vocabularies, beside the bare
// statement that reads every item for them.
void BM_ListRareTwoLetterKeywordFirstPage(benchmark::State& state) {
  run_short_keyword_page(state, "ha", KZ_BARE_SHORT_KEYWORD_PAGE("ha"));
}
void BM_ListRareOneLetterKeywordFirstPage(benchmark::State& state) {
  run_short_keyword_page(state, "q", KZ_BARE_SHORT_KEYWORD_PAGE("q"));
}
// What listing the trigrams that hold a keyword of one or two letters costs of the pages above:
// the criteria resolved alone.
void run_resolve(benchmark::State& state, const char* keyword) {
  MediaQueryInputs in = default_inputs();
  in.criteria.keywords = {keyword};
  bool narrowed = false;
  for (auto _ : state) narrowed = filter_of(in).criteria.keyword_trigrams.at(0);
  state.counters["narrowed"] = narrowed;
}
void BM_ResolveRareTwoLetterKeyword(benchmark::State& state) { run_resolve(state, "ha"); }
void BM_ResolveRareOneLetterKeyword(benchmark::State& state) { run_resolve(state, "q"); }
void BM_ResolveCommonTwoLetterKeyword(benchmark::State& state) { run_resolve(state, "va"); }
void BM_ListDeepPage(benchmark::State& state) {
  run_list(state, default_inputs(), static_cast<int32_t>(g_items / 2), SortField::Imported);
}
// A UI scrolling deep in the list: the page after the one it asked last, offset after offset
// with the same criteria (the page before the first timed one is asked untimed).
void BM_ListDeepPageScrolling(benchmark::State& state) {
  auto& lib = library();
  int32_t offset = static_cast<int32_t>(g_items / 2);
  must_page(list_medias(*lib.db, lib.runtime, nullptr, default_inputs(), SortField::Imported, SortDirection::Desc,
                        offset - 60, 60));
  size_t rows = 0;
  Figures figures;
  for (auto _ : state) {
    auto page = list_medias(*lib.db, lib.runtime, nullptr, default_inputs(), SortField::Imported, SortDirection::Desc,
                            offset, 60);
    if (!page) {
      state.SkipWithError(page.error().message.c_str());
      return;
    }
    rows = page->size();
    offset += 60;
  }
  figures.report(state, kBareTopPageSql);
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["last_offset"] = offset - 60;
}
void BM_ListFirstPageByName(benchmark::State& state) {
  run_list(state, default_inputs(), 0, SortField::Name, SortDirection::Asc);
}
void BM_ListFirstPageByNameDescending(benchmark::State& state) {
  run_list(state, default_inputs(), 0, SortField::Name, SortDirection::Desc);
}
void BM_ListFirstPageBySize(benchmark::State& state) { run_list(state, default_inputs(), 0, SortField::Size); }
void BM_ListFirstPageBySizeAscending(benchmark::State& state) {
  run_list(state, default_inputs(), 0, SortField::Size, SortDirection::Asc);
}

void run_count(benchmark::State& state, const MediaQueryInputs& in, const char* anchor_sql) {
  auto& lib = library();
  int64_t n = 0;
  Figures figures;
  for (auto _ : state) {
    auto c = count_medias(*lib.db, lib.runtime, nullptr, in, std::nullopt);
    if (!c) {
      state.SkipWithError(c.error().message.c_str());
      return;
    }
    n = *c;
  }
  figures.report(state, anchor_sql);
  state.counters["items"] = static_cast<double>(n);
}

void BM_CountMedias(benchmark::State& state) { run_count(state, default_inputs(), kBareCountSql); }
void BM_CountMediasTextFilter(benchmark::State& state) { run_count(state, selective_inputs(), kBareTextScanSql); }
void BM_CountMediasBroadFilter(benchmark::State& state) { run_count(state, broad_inputs(), kBareTextScanSql); }
void BM_CountMediasTagFilter(benchmark::State& state) { run_count(state, tag_inputs(), kBareCountSql); }
// The count of a rare keyword of two letters, beside the bare scan of the names for it.
void BM_CountMediasTwoLetterKeyword(benchmark::State& state) {
  MediaQueryInputs in = default_inputs();
  in.criteria.keywords = {"ha"};
  run_count(state, in, "SELECT id FROM asset_resources WHERE file_name LIKE '%ha%'");
}

void BM_CaptureHistogram(benchmark::State& state) {
  auto& lib = library();
  size_t hours = 0;
  Figures figures;
  for (auto _ : state) {
    auto h = media_capture_histogram(*lib.db, lib.runtime, nullptr, default_inputs());
    if (!h) {
      state.SkipWithError(h.error().message.c_str());
      return;
    }
    hours = h->hours.size();
  }
  figures.report(state, kBareHistogramSql);
  state.counters["hours"] = static_cast<double>(hours);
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
#define KZ_LIST_BENCH(fn) BENCHMARK(fn)->Unit(benchmark::kMillisecond)->UseRealTime()
KZ_LIST_BENCH(BM_BareTopPage);
KZ_LIST_BENCH(BM_ListFirstPage);
KZ_LIST_BENCH(BM_RenameMediaRoundTrip);
KZ_LIST_BENCH(BM_ListFilteredPage);
KZ_LIST_BENCH(BM_ListSelectivePage);
KZ_LIST_BENCH(BM_ListShortKeywordFirstPage);
KZ_LIST_BENCH(BM_ListRareShortKeywordFirstPage)->Iterations(3);
KZ_LIST_BENCH(BM_ListRareTwoLetterKeywordFirstPage);
KZ_LIST_BENCH(BM_ListRareOneLetterKeywordFirstPage);
KZ_LIST_BENCH(BM_ResolveRareTwoLetterKeyword);
KZ_LIST_BENCH(BM_ResolveRareOneLetterKeyword);
KZ_LIST_BENCH(BM_ResolveCommonTwoLetterKeyword);
KZ_LIST_BENCH(BM_ListDeepPage)->Iterations(3);
KZ_LIST_BENCH(BM_ListDeepPageScrolling)->Iterations(50);
KZ_LIST_BENCH(BM_BareNameScan)->Iterations(3);
KZ_LIST_BENCH(BM_NameFirstPageSortingEveryItem)->Iterations(3);
KZ_LIST_BENCH(BM_ListFirstPageByName);
KZ_LIST_BENCH(BM_ListFirstPageByNameDescending);
KZ_LIST_BENCH(BM_BuildNameKeyIndex)->Iterations(1);
KZ_LIST_BENCH(BM_ListFirstPageBySize);
KZ_LIST_BENCH(BM_ListFirstPageBySizeAscending)->Iterations(3);
KZ_LIST_BENCH(BM_SizeAscendingWithoutCopyScanningEveryItem)->Iterations(1);
KZ_LIST_BENCH(BM_SelectivePageThroughTrigrams);
KZ_LIST_BENCH(BM_SelectivePageWithoutTrigrams)->Iterations(3);
KZ_LIST_BENCH(BM_BareCount);
KZ_LIST_BENCH(BM_CountMedias);
KZ_LIST_BENCH(BM_BareTextScan)->Iterations(3);
KZ_LIST_BENCH(BM_CountMediasTextFilter)->Iterations(3);
KZ_LIST_BENCH(BM_CountTextFilterWithoutTrigrams)->Iterations(3);
KZ_LIST_BENCH(BM_CountMediasBroadFilter)->Iterations(3);
KZ_LIST_BENCH(BM_CountMediasTagFilter)->Iterations(3);
KZ_LIST_BENCH(BM_CountMediasTwoLetterKeyword)->Iterations(3);
KZ_LIST_BENCH(BM_BareHistogram)->Iterations(3);
KZ_LIST_BENCH(BM_CaptureHistogram)->Iterations(3);
KZ_LIST_BENCH(BM_BuildListingTables)->Iterations(1);
KZ_LIST_BENCH(BM_InsertItemsWithListingTables)->Iterations(3);
KZ_LIST_BENCH(BM_InsertItemsWithoutListingTables)->Iterations(3);
KZ_LIST_BENCH(BM_InsertItemsWithoutCountedItems)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest = kz::bench::take_items_flag(argc, argv, g_items);
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  // KZ_BENCH_NO_PLANS leaves the plans and the file statistics out (they read every page of the
  // file), so the peak resident size is that of the benchmarks alone.
  if (!std::getenv("KZ_BENCH_NO_PLANS")) print_plans();
  library();
  std::cerr << fmt::format("resident size with the library open: {:.0f} MiB (peak so far {:.0f} MiB)\n",
                           kz::bench::status_mib("VmRSS:"), kz::bench::peak_resident_mib());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::cerr << fmt::format("peak resident size of this run: {:.0f} MiB\n", kz::bench::peak_resident_mib());
  return 0;
}
