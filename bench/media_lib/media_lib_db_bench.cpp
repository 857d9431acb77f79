// The library database: natural-order sorting against SQLite's NOCASE on realistic file
// names, and opening plus migrating a fresh encrypted database.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <unistd.h>

#include "media_lib/database.hpp"
#include "media_lib/support/natural_order.hpp"
#include "media_lib/sync/revision.hpp"
#include "sqlite/sqlite.hpp"

namespace {

using namespace kz;

// File names as cameras, phones, screen grabs and people write them.
std::vector<std::string> realistic_names(size_t n) {
  // The fixed seed makes every call with the same n return the same list within one build, so the
  // natural-order and NOCASE benchmarks work on identical names and their timings can be compared.
  std::mt19937 rng(42);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::vector<std::string> names;
  names.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // The eight shapes are equally likely and duplicates are kept. With n = 100,000, about 12,500
    // names fall in case 5, which has only 500 distinct values, so each of those appears roughly
    // 25 times and the sorts meet many ties.
    switch (pick(0, 7)) {
      case 0: names.push_back(fmt::format("IMG_{:04}.{}", pick(1, 9999), pick(0, 1) ? "JPG" : "HEIC")); break;
      case 1: names.push_back(fmt::format("DSC{:05}.jpg", pick(1, 99999))); break;
      case 2:
        names.push_back(fmt::format("Screenshot 2024-{:02}-{:02} at {:02}.{:02}.{:02}.png", pick(1, 12), pick(1, 28),
                                    pick(0, 23), pick(0, 59), pick(0, 59)));
        break;
      case 3: names.push_back(fmt::format("Vacation {} - Day {} ({}).mp4", pick(2010, 2024), pick(1, 30), pick(1, 40))); break;
      case 4: names.push_back(fmt::format("VID_2023{:02}{:02}_{:06}.mp4", pick(1, 12), pick(1, 28), pick(0, 235959))); break;
      // The bytes are the UTF-8 form of an accented letter. A hex escape swallows every hex digit
      // after it, so the text that follows must start with another character, here a space and in
      // the next case an "h".
      case 5: names.push_back(fmt::format("Caf\xC3\xA9 Paris {}.heic", pick(1, 500))); break;
      case 6: names.push_back(fmt::format("\xC3\x84hnlich Track {:02} - Song {}.flac", pick(1, 20), pick(1, 300))); break;
      default: names.push_back(fmt::format("scan_{:03}_page{}.pdf", pick(1, 999), pick(1, 12))); break;
    }
  }
  return names;
}

sqlite::Connection names_db(size_t n) {
  // An in-memory database keeps disk access out of the sort timings. SQLite collations belong to a
  // connection, so the natural-order one is registered on the same connection that later runs the
  // query.
  auto conn = sqlite::Connection::open(":memory:");
  (void)conn->create_collation(media_lib::kNaturalOrderCollation, &media_lib::natural_order_collate);
  (void)conn->exec("CREATE TABLE t (name TEXT NOT NULL)");
  auto ins = conn->prepare("INSERT INTO t VALUES (?)");
  (void)conn->exec("BEGIN");
  for (const auto& name : realistic_names(n)) {
    (void)ins->bind(1, name);
    (void)ins->run();
    // SQLite refuses new bindings on a statement that has been stepped until it is reset.
    ins->reset();
  }
  (void)conn->exec("COMMIT");
  // Dereferencing the wrapper gives an lvalue, so the connection needs an explicit move to leave
  // it.
  return std::move(*conn);
}

void sort_in_sql(benchmark::State& state, const char* collation) {
  auto conn = names_db(100'000);
  // A collation name cannot be a bound parameter, so it is formatted into the SQL. The table has
  // no index on name, which forces SQLite to sort the rows.
  auto stmt = conn.prepare(fmt::format("SELECT name FROM t ORDER BY name COLLATE {}", collation));
  for (auto _ : state) {
    size_t rows = 0;
    while (*stmt->step()) ++rows;
    // Rewinds the statement so the next iteration sorts again instead of continuing a finished
    // query.
    stmt->reset();
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * 100'000);
}

void BM_SortNamesNaturalOrder(benchmark::State& state) { sort_in_sql(state, "NATURAL_ORDER"); }
void BM_SortNamesNocase(benchmark::State& state) { sort_in_sql(state, "NOCASE"); }
BENCHMARK(BM_SortNamesNaturalOrder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortNamesNocase)->Unit(benchmark::kMillisecond);

// The comparison alone, over consecutive pairs of the same names.
void BM_CompareNaturalOrder(benchmark::State& state) {
  auto names = realistic_names(100'000);
  for (auto _ : state) {
    int sum = 0;
    // Starting at 1 gives each name a predecessor: 100,000 names make 99,999 comparisons, the
    // count reported as items.
    for (size_t i = 1; i < names.size(); ++i) sum += media_lib::natural_order_collate(names[i - 1], names[i]);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * (names.size() - 1));
}
BENCHMARK(BM_CompareNaturalOrder)->Unit(benchmark::kMillisecond);

void BM_CompareNocase(benchmark::State& state) {
  auto names = realistic_names(100'000);
  for (auto _ : state) {
    int sum = 0;
    for (size_t i = 1; i < names.size(); ++i) {
      const auto& a = names[i - 1];
      const auto& b = names[i];
      int c = sqlite3_strnicmp(a.c_str(), b.c_str(), static_cast<int>(std::min(a.size(), b.size())));
      // A tie over the common length is settled by length: "ab" against "abc" gives 2 - 3 = -1.
      // The casts come before the subtraction because unsigned sizes would wrap around.
      sum += c != 0 ? c : static_cast<int>(a.size()) - static_cast<int>(b.size());
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * (names.size() - 1));
}
BENCHMARK(BM_CompareNocase)->Unit(benchmark::kMillisecond);

// setup_database on a new file: key, pragmas, 18 migrations, identity, clock seed.
void BM_OpenAndMigrateFreshDatabase(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("kz-bench-db-{}", ::getpid());
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Each round needs an empty directory, or setup would find the previous round's database. This
    // cleanup runs with the timer paused.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    media_lib::test_hooks::reset_process_identity_and_clock();
    media_lib::DatabaseSetup setup{dir / "data.db", dir / "installation.json", true,
                                   "2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe"};
    state.ResumeTiming();
    auto db = media_lib::setup_database(setup);
    if (!db) state.SkipWithError(db.error().c_str());
    benchmark::DoNotOptimize(db);
    ++round;
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_OpenAndMigrateFreshDatabase)->Unit(benchmark::kMillisecond);

}  // namespace
