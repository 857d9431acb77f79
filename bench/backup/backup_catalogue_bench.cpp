// Duplicate groups and the library checkup on a library of 100,000 items, 10,000 pairs of which
// share their content (each item with its own copy, every tenth with a second copy on a disk).
// Goals on a developer machine: the groups under 300 ms, the checkup under 150 ms. The anchor
// beside the checkup: its three figures by plain statements run one after the other on one
// connection (the items scanned for the duplicated contents, every single copy materialised and
// counted by the database, the pending count over the common item source).
//
//   build/bench/bin/backup_catalogue_bench [--items=N]
#include <benchmark/benchmark.h>

#include "bench_support.hpp"

#include <filesystem>
#include <iostream>
#include <memory>
#include <random>

#include <fmt/core.h>

#include "media_lib/content/duplicates.hpp"
#include "media_lib/database.hpp"
#include "media_lib/location_sql.hpp"
#include "media_lib/media/dao/asset_dao.hpp"
#include "media_lib/media/dao/dao_support.hpp"
#include "media_lib/media/dao/endpoint_dao.hpp"
#include "media_lib/media/dao/location_dao.hpp"
#include "media_lib/media/dao/resource_dao.hpp"
#include "media_lib/media/media_repository.hpp"
#include "media_lib/sync/revision.hpp"
#include "util-common/id.hpp"

namespace {

using namespace kz;
using namespace kz::media_lib;
namespace fs = std::filesystem;
using kz::bench::must;

// Read once, when `library()` builds the data, so main has to set it from the flag before the
// first call. A kept library that is opened again stays at the size it was built with.
size_t g_items = 100'000;
// The pairs occupy the first 2 × 10,000 = 20,000 items. A smaller library holds fewer of them:
// 5,000 items make 2,500 pairs.
constexpr size_t kPairs = 10'000;

// Owns the folder and the open database. The destructor drops the database handle before deleting
// the folder the files live in, and deletes nothing when `keep` is set.
struct Library {
  fs::path dir;
  std::shared_ptr<Database> db;
  bool keep = false;
  ~Library() {
    db.reset();
    // The `error_code` overload reports a failed delete through `ec`, so nothing is thrown out of
    // the destructor.
    std::error_code ec;
    if (!keep) fs::remove_all(dir, ec);
  }
};

// Builds the library on the first call and returns the same one afterwards, so the benchmarks
// share one data set. They call it ahead of their timed loops, which keeps the build out of the
// figures.
Library& library() {
  static std::unique_ptr<Library> lib = [] {
    auto l = std::make_unique<Library>();
    // KZ_BACKUP_BENCH_DIR keeps the library between runs (built on the first).
    const char* keep = std::getenv("KZ_BACKUP_BENCH_DIR");
    l->dir = keep ? fs::path(keep) : fs::temp_directory_path() / ("kz-backup-bench-" + util::new_uuid_simple());
    l->keep = keep != nullptr;
    // Has to be read before `setup_database` runs, since the database file exists from then on.
    // The answer also decides the third setup argument and whether the filling below is skipped.
    const bool reuse = fs::exists(l->dir / "data.db");
    fs::create_directories(l->dir);
    auto db = setup_database({l->dir / "data.db", l->dir / "installation.json", !reuse,
                              "2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe"});
    if (!db) {
      std::cerr << db.error() << "\n";
      std::exit(1);
    }
    l->db = *db;
    if (reuse) {
      // The early return passes over the warm-up at the end of the build, so a reused library gets
      // its own here.
      must(query_library_checkup(*l->db, "default", VaultFilter::public_only()), "warm-up");
      return l;
    }
    const auto start = std::chrono::steady_clock::now();
    const Revision rev = next_revision();
    // A fixed seed gives the same sequence of file sizes on each build, which keeps runs
    // comparable.
    std::mt19937 rng(11);
    int64_t disk = 0;
    int64_t folder = 0;
    // The disk and the folder come first because the item batches refer to their ids, which leave
    // the transaction through the two captured variables.
    must(l->db->transaction([&](sqlite::Connection& c) -> sqlite::Result<void> {
      disk = must(insert_storage_endpoint(c, {"volume", "bench-disk", "removable", "Backup"}, rev, 1), "endpoint");
      must(upsert_endpoint_binding(c, disk, std::string("/media/backup"), 1), "binding");
      auto stmt = c.prepare("INSERT INTO folders (uuid, name, endpoint_id, rel_path, revision_hlc, revision_actor_id, "
                            "created_at_ms, updated_at_ms, import_library_id) VALUES (?, 'Pictures', 1, "
                            "'home/me/Pictures', ?, ?, 1, 1, 'default') RETURNING id");
      (void)stmt->bind_all(util::new_uuid(), rev.hlc, rev.actor_id);
      folder = must(dao::single_int(*stmt), "folder");
      return {};
    }),
         "setup");
    // Splits the inserts into transactions of 5,000 items: 100,000 items take 20 commits instead
    // of one per item.
    constexpr size_t kBatch = 5000;
    // Slot k holds the content id of items 2k and 2k+1. It lives outside the batch loop so that
    // the slots keep counting across transactions.
    std::vector<int64_t> pair_contents;
    for (size_t at = 0; at < g_items; at += kBatch) {
      must(l->db->transaction([&](sqlite::Connection& c) -> sqlite::Result<void> {
        auto content = c.prepare("INSERT INTO contents (hash, byte_size, file_type, created_at_ms, updated_at_ms) "
                                 "VALUES (?, ?, 1, 1, 1) RETURNING id");
        auto link = c.prepare("UPDATE asset_resources SET content_id = ?, file_name = ? WHERE id = ?");
        for (size_t i = at; i < std::min(g_items, at + kBatch); ++i) {
          const int64_t size = std::uniform_int_distribution<int64_t>(50'000, 900'000'000)(rng);
          const int64_t asset = must(insert_asset(c, "default", ScopeTag{}, 1, rev, 1), "asset");
          const int64_t res = must(insert_resource(c, asset, ScopeTag{}, 1, rev, 1), "resource");
          must(set_asset_master_resource(c, asset, res, rev, 1), "master");
          int64_t content_id = 0;
          // Items 2k and 2k+1 (k < 10,000) share their content.
          if (i < 2 * kPairs && i % 2 == 1) {
            // The even item of a pair comes first and has filled the slot: item 7 reads slot 7 / 2
            // = 3, which item 6 pushed.
            content_id = pair_contents[i / 2];
          } else {
            (void)content->bind_all(util::new_uuid_simple() + util::new_uuid_simple(), size);
            (void)content->step();
            // The id must be read while the statement still stands on its row. The reset after it
            // ends that row and lets the statement be bound again for the next item.
            content_id = content->column_int(0);
            content->reset();
            // Items past the paired range are left out, so a slot number stays equal to half the
            // item number.
            if (i < 2 * kPairs) pair_contents.push_back(content_id);
          }
          const std::string name = fmt::format("IMG_{:06}.JPG", i);
          (void)link->bind_all(content_id, name, res);
          (void)link->run();
          link->reset();
          NewLocation loc;
          loc.resource_id = res;
          loc.folder_id = folder;
          loc.file_name = name;
          loc.byte_size = size;
          must(insert_location(c, loc, rev, 1), "location");
          if (i % 10 == 0) {
            // The second copy keeps the resource, name and size of the first but is addressed by
            // `blob_key` instead of a folder. Items 0, 10, 20 and so on get one, which leaves
            // 90,000 of 100,000 items with a single copy.
            NewLocation copy = loc;
            copy.endpoint_id = disk;
            copy.folder_id.reset();
            copy.blob_key = "Backups/" + name;
            copy.storage_kind = StorageKind::Managed;
            must(insert_location(c, copy, rev, 1), "copy");
          }
        }
        return {};
      }),
           "items");
    }
    // Gathers the planner's statistics once the tables are full; taken earlier, they would
    // describe a library of another size.
    must(l->db->with_connection([](sqlite::Connection& c) { return c.exec("ANALYZE"); }), "analyze");
    // One run of each first: the connection's page cache is warm for the measured runs.
    must(query_library_checkup(*l->db, "default", VaultFilter::public_only()), "warm-up");
    std::cerr << "library of " << g_items << " items built in "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() << " s\n";
    return l;
  }();
  return *lib;
}

void BM_ListDuplicateGroups(benchmark::State& state) {
  auto& lib = library();
  size_t groups = 0;
  for (auto _ : state) {
    // At the default size there are 10,000 shared contents to find, a figure to hold the `groups`
    // counter against.
    auto g = must(query_duplicate_groups(*lib.db, "default"), "groups");
    groups = g.size();
    benchmark::DoNotOptimize(g);
  }
  state.counters["groups"] = static_cast<double>(groups);
}
// A fixed iteration count replaces the library's own search for one, which would repeat these slow
// queries to calibrate.
BENCHMARK(BM_ListDuplicateGroups)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_LibraryCheckup(benchmark::State& state) {
  auto& lib = library();
  for (auto _ : state) {
    // The public-only filter matches the public scope literal in the plain statements below, so
    // both sides look at the same items.
    auto c = must(query_library_checkup(*lib.db, "default", VaultFilter::public_only()), "checkup");
    benchmark::DoNotOptimize(c);
  }
  state.counters["load"] = kz::bench::load_average();
}
BENCHMARK(BM_LibraryCheckup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The checkup's figures by the plain statements, run bare on one connection.
void BM_CheckupPlainStatements(benchmark::State& state) {
  // The three statements are assembled before the timed loop; preparing and stepping them is
  // timed.
  auto& lib = library();
  const std::string library_id = "default";
  // Lists the live items whose content is the master of at least two live items. Ordering by hash
  // puts the members of a group next to each other. Values are bound in the order of their
  // placeholders, so the library id is given once for the outer query and once for the inner one.
  QueryBuilder dup("SELECT a.id, l.byte_size, c.hash FROM assets a JOIN asset_resources r ON r.id = "
                   "a.master_resource_id AND r.asset_id = a.id AND r.deleted_hlc IS NULL JOIN locations l ON l.id = ");
  dup.push(visible_location_subselect());
  dup.push(" JOIN contents c ON c.id = r.content_id WHERE a.deleted_hlc IS NULL AND a.trashed_at_ms IS NULL AND "
           "a.library_id = ? AND a.scope_tag = ")
      .bind_text(library_id)
      .push(kPublicScopeLiteral)
      .push(" AND r.content_id IN (SELECT r2.content_id FROM asset_resources r2 JOIN assets a2 ON a2.id = r2.asset_id "
            "AND a2.master_resource_id = r2.id AND a2.deleted_hlc IS NULL AND a2.trashed_at_ms IS NULL WHERE "
            "r2.content_id IS NOT NULL AND r2.deleted_hlc IS NULL AND a2.library_id = ? AND a2.scope_tag = ")
      .bind_text(library_id)
      .push(kPublicScopeLiteral)
      .push(" GROUP BY r2.content_id HAVING COUNT(*) >= 2) ORDER BY c.hash, a.id");
  // Takes live locations whose resource has no other live location: item 20 has a copy on the disk
  // and drops out, item 21 stays. The set is materialised because two subqueries read it, one
  // counting items and one adding up bytes. The `DISTINCT` over endpoint, key and bytes counts a
  // file once even if several resources point to it.
  QueryBuilder single(
      "WITH single AS MATERIALIZED (SELECT a.id AS asset_id, sl.endpoint_id AS endpoint_id, COALESCE(sl.blob_key, "
      "sl.folder_id || '/' || sl.file_name) AS file_key, COALESCE(sl.byte_size, 0) AS bytes FROM assets a JOIN "
      "asset_resources sr ON sr.asset_id = a.id AND sr.deleted_hlc IS NULL JOIN locations sl ON sl.resource_id = sr.id "
      "AND sl.deleted_hlc IS NULL WHERE a.deleted_hlc IS NULL AND a.trashed_at_ms IS NULL AND NOT EXISTS (SELECT 1 "
      "FROM locations sx WHERE sx.resource_id = sr.id AND sx.deleted_hlc IS NULL AND sx.id <> sl.id) AND a.library_id "
      "= ? AND a.scope_tag = ");
  single.bind_text(library_id)
      .push(kPublicScopeLiteral)
      .push(") SELECT (SELECT COUNT(DISTINCT asset_id) FROM single), (SELECT COALESCE(SUM(bytes), 0) FROM (SELECT "
            "DISTINCT endpoint_id, file_key, bytes FROM single))");
  // Counts online, unencrypted items that have no content yet. The build links each item to a
  // content, so the expected count here is 0.
  QueryBuilder pending("SELECT COUNT(*) ");
  pending.push(asset_source_from_sql())
      .push(" WHERE a.deleted_hlc IS NULL AND a.trashed_at_ms IS NULL AND l.id IS NOT NULL AND COALESCE(o.availability, "
            "'online') = 'online' AND l.crypto_scheme IS NULL AND r.content_id IS NULL AND a.library_id = ? AND "
            "a.scope_tag = ")
      .bind_text(library_id)
      .push(kPublicScopeLiteral);
  for (auto _ : state) {
    size_t rows = 0;
    must(lib.db->with_connection([&](sqlite::Connection& c) -> sqlite::Result<void> {
      // Runs the statements one after the other on a single connection and steps each to its end,
      // since SQLite produces rows as they are asked for and unread rows would be work left out of
      // the time.
      for (const QueryBuilder* q : {&dup, &single, &pending}) {
        auto stmt = q->prepare(c);
        if (!stmt) return std::unexpected(stmt.error());
        for (;;) {
          auto row = stmt->step();
          if (!row) return std::unexpected(row.error());
          if (!*row) break;
          ++rows;
        }
      }
      return {};
    }),
         "plain statements");
    benchmark::DoNotOptimize(rows);
  }
  state.counters["load"] = kz::bench::load_average();
}
BENCHMARK(BM_CheckupPlainStatements)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

// Times a statement's full run (the plan printed first), for looking into the parts.
void time_sql(const std::string& label, const std::string& sql, const std::vector<std::string>& texts) {
  // Parameters are numbered from 1, hence `i + 1`. The plan and the statement are prepared
  // separately, so the texts are bound to both. Column 3 of SQLite's query plan output is the
  // readable description of a step.
  auto& lib = library();
  must(lib.db->with_connection([&](sqlite::Connection& c) -> sqlite::Result<void> {
    auto plan = c.prepare("EXPLAIN QUERY PLAN " + sql);
    if (!plan) return std::unexpected(plan.error());
    for (size_t i = 0; i < texts.size(); ++i) (void)plan->bind(static_cast<int>(i + 1), texts[i]);
    std::cerr << label << " plan:\n";
    while (*plan->step()) std::cerr << "  " << plan->column_string(3) << "\n";
    auto stmt = c.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    for (size_t i = 0; i < texts.size(); ++i) (void)stmt->bind(static_cast<int>(i + 1), texts[i]);
    // The clock starts after preparing and binding, so the time covers stepping through the rows.
    const auto t = std::chrono::steady_clock::now();
    size_t rows = 0;
    while (*stmt->step()) ++rows;
    std::cerr << label << ": " << rows << " rows in "
              << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count() << " ms\n";
    return {};
  }),
       label.c_str());
}

int main(int argc, char** argv) {
  // Takes `--items` first and hands the remaining arguments to the benchmark library further down.
  auto rest = kz::bench::take_items_flag(argc, argv, g_items);
  // KZ_BACKUP_BENCH_SQL: statements separated by ";;" to time one by one ("@ID": this
  // installation's literal, "@VIS": the visible-copy subselect, "?": the library).
  if (const char* given = std::getenv("KZ_BACKUP_BENCH_SQL")) {
    (void)library();
    std::string all = given;
    size_t n = 0;
    // Cuts the text at each `;;`. For `A;;B` the first round takes 0 to 1, moves `at` to 3 and
    // takes `B`; then `at` becomes 6, past the length of 4, and the loop ends.
    for (size_t at = 0; at <= all.size();) {
      size_t end = all.find(";;", at);
      if (end == std::string::npos) end = all.size();
      std::string sql = all.substr(at, end - at);
      for (auto [key, value] : {std::pair<std::string, std::string>{"@ID", local_installation_id_sql()},
                                {"@VIS", visible_location_subselect()}}) {
        // The search resumes behind the inserted text, so a value that contained its own key would
        // not be expanded again without end.
        for (size_t p = sql.find(key); p != std::string::npos; p = sql.find(key, p + value.size())) {
          sql.replace(p, key.size(), value);
        }
      }
      // One text is passed, which goes to parameter 1. A statement that needs the library in two
      // places can write `?1` in both.
      time_sql("statement " + std::to_string(++n), sql, {"default"});
      at = end + 2;
    }
    // Leaves before the benchmark library is started, so a run with statements given times those
    // alone.
    return 0;
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
