// Snapshot merge and export on a generated library (default 100,000 items, each with a
// resource, a file copy and a tag link, plus tags and a collection):
//   merge_into_empty       - the snapshot merged into an empty library
//   copy_floor             - the same tables copied by ATTACH and INSERT ... SELECT (the floor)
//   merge_into_own_base    - the snapshot merged into a copy of itself (every row Unchanged)
//   export                 - export_library (copy, cleanup, vacuum, rename)
//   vacuum_into_floor      - a bare "VACUUM INTO" of the same library
// and, beside the merge into an empty library, how long a concurrent writer waits for it.
// Usage: build/bench/bin/library_sync_bench [--items=N]
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include <fmt/core.h>

#include "app-file/db_key.hpp"
#include "bench_support.hpp"
#include "library_sync/sync_table.hpp"
#include "library_transfer/library_file.hpp"
#include "media_lib/database.hpp"
#include "media_lib/sync/revision.hpp"
#include "test-support/env.hpp"

namespace {

namespace fs = std::filesystem;
using kz::bench::must;
using kz::sqlite::Connection;

// Benchmark key only; the application's key comes from its configuration.
constexpr std::string_view kKey = "2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe";
// main overwrites this from the command line before the first fixture() call. The library is
// generated once from the value at that moment, so a later change would alter nothing.
size_t g_items = 100'000;

Connection open_keyed(const fs::path& path, bool read_only, bool set_wal = true) {
  kz::sqlite::OpenOptions o;
  o.read_only = read_only;
  o.busy_timeout_ms = 600'000;
  auto keyed = kz::app_file::with_sqlcipher_key(o, kKey);
  if (!keyed) std::exit(1);
  if (!read_only && set_wal) {
    keyed->pragmas.emplace_back("journal_mode", "WAL");
    keyed->pragmas.emplace_back("synchronous", "NORMAL");
  }
  return must(Connection::open(path, *keyed), "open");
}

// VACUUM INTO refuses a target that already has content, so the old file is removed first;
// removing a missing file is not an error. The source connection must have no open transaction, or
// SQLite rejects the statement.
void vacuum_into(Connection& from, const fs::path& to) {
  fs::remove(to);
  auto stmt = must(from.prepare("VACUUM INTO ?"), "prepare");
  must(stmt.bind(1, to.string()), "bind");
  must(stmt.run(), "vacuum into");
}

// Member order matters: dir is initialised before the two paths built from it, and destroyed after
// pool.
struct Fixture {
  kz::testing::TempDir dir;
  std::shared_ptr<kz::media_lib::Database> pool;
  fs::path empty = dir / "empty.db";        // a fresh library
  fs::path snapshot = dir / "snapshot.db";  // the generated library
  uint64_t rows = 0;                        // rows of the merged tables in the snapshot

  // Produces three files from one database: empty.db before the rows are generated, snapshot.db
  // after them, and data.db itself, which keeps the generated rows and stays open through pool for
  // the export benchmarks.
  Fixture() {
    auto db = kz::media_lib::setup_database({dir / "data.db", dir / "installation.json", true, std::string(kKey)});
    if (!db) {
      fmt::print(stderr, "setup: {}\n", db.error());
      std::exit(1);
    }
    pool = *db;
    auto c = open_keyed(dir / "data.db", false);
    // Must run before the inserts. This copy has the schema and whatever rows setup_database made,
    // so it can receive the snapshot's rows.
    vacuum_into(c, empty);
    const std::string actor = kz::media_lib::local_installation_id();
    // Every generated row carries this one revision, so a copy of the snapshot holds exactly the
    // same stamps as the snapshot.
    const std::string at = kz::media_lib::format_revision_hlc(2'000'000'000'000, 0, actor);
    must(c.exec("BEGIN"), "begin");
    // Uuids are built from the parent's, so item 7 has asset a7, resource ra7, location lra7 and
    // file ra7.jpg. Tag links use 1 + id % 1000: item 7 gets tag 8, item 999 tag 1000 and item
    // 1000 tag 1. This relies on tag ids running from 1 to 1000 and on the collection having id 1.
    // The recursion emits its first row before testing the limit, so a count of 0 still makes one
    // item.
    must(c.exec(fmt::format(
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {2}) "
             "INSERT INTO assets (uuid, imported_at_ms, title, revision_hlc, revision_actor_id, created_at_ms, "
             "updated_at_ms) SELECT 'a' || i, 1, 'item ' || i, '{0}', '{1}', 1, 1 FROM n; "
             "INSERT INTO asset_resources (uuid, asset_id, role, revision_hlc, revision_actor_id, created_at_ms, "
             "updated_at_ms) SELECT 'r' || uuid, id, 1, '{0}', '{1}', 1, 1 FROM assets; "
             "INSERT INTO locations (uuid, resource_id, endpoint_id, file_name, storage_kind, revision_hlc, "
             "revision_actor_id, created_at_ms, updated_at_ms) SELECT 'l' || uuid, id, 1, uuid || '.jpg', "
             "'reference', '{0}', '{1}', 1, 1 FROM asset_resources; "
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
             "INSERT INTO tags (uuid, kind, revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) SELECT "
             "'t' || i, 'user', '{0}', '{1}', 1, 1 FROM n; "
             "INSERT INTO tag_names (uuid, tag_id, name, name_normalized, is_canonical, revision_hlc, "
             "revision_actor_id, created_at_ms, updated_at_ms) SELECT 'n' || uuid, id, uuid, uuid, 1, '{0}', '{1}', "
             "1, 1 FROM tags; "
             "INSERT INTO asset_tags (uuid, asset_id, tag_id, revision_hlc, revision_actor_id, created_at_ms, "
             "updated_at_ms) SELECT 'x' || a.id, a.id, 1 + a.id % 1000, '{0}', '{1}', 1, 1 FROM assets a; "
             "INSERT INTO collections (uuid, name, revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) "
             "VALUES ('c', 'Picks', '{0}', '{1}', 1, 1); "
             "INSERT INTO collection_items (uuid, collection_id, asset_id, position, revision_hlc, "
             "revision_actor_id, created_at_ms, updated_at_ms) SELECT 'i' || id, 1, id, id, '{0}', '{1}', 1, 1 FROM "
             "assets WHERE id % 10 = 0",
             at, actor, g_items)),
         "generate");
    // The commit has to come before the second vacuum_into, which cannot run inside a transaction.
    must(c.exec("COMMIT"), "commit");
    // With the default count and tables that started empty, this is four times 100,000 (assets,
    // resources, locations, tag links), 1,000 tags, 1,000 names, 1 collection and 10,000 entries:
    // 412,001 rows.
    rows = static_cast<uint64_t>(
        must(c.query_int("SELECT (SELECT COUNT(*) FROM assets) + (SELECT COUNT(*) FROM asset_resources) + (SELECT "
                         "COUNT(*) FROM locations) + (SELECT COUNT(*) FROM tags) + (SELECT COUNT(*) FROM tag_names) + "
                         "(SELECT COUNT(*) FROM asset_tags) + (SELECT COUNT(*) FROM collections) + (SELECT COUNT(*) "
                         "FROM collection_items)"),
             "count")
            .value_or(0));
    vacuum_into(c, snapshot);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Each iteration merges into a fresh copy of base, since the previous merge was committed to the
// target. Copying and opening are untimed; the transaction, the merge, the commit and the wait for
// the writer thread are timed.
void merge_into(benchmark::State& state, const fs::path& base, bool measure_writer) {
  auto& f = fixture();
  const fs::path target = f.dir / "target.db";
  double writer_wait_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto b = open_keyed(base, true);
      vacuum_into(b, target);
    }
    auto conn = open_keyed(target, false);
    auto snapshot = open_keyed(f.snapshot, true);
    state.ResumeTiming();
    std::thread writer;
    if (measure_writer) {
      // Another writer that arrives just after the merge began waits for its commit.
      writer = std::thread([&] {
        // A delay, not a synchronisation: if a small library merges in under 20 ms, the writer
        // finds the lock free and the figure is only its own cost.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The target is already in WAL mode, which is stored in the file, so this connection
        // leaves the mode alone. It opens before the clock starts, keeping the cost of opening out
        // of the wait.
        auto other = open_keyed(target, false, /*set_wal=*/false);
        const auto start = std::chrono::steady_clock::now();
        // BEGIN IMMEDIATE asks for the write lock at once, so the wait happens here. The update
        // assigns the label to itself and leaves the data as it was.
        if (auto r = other.exec("BEGIN IMMEDIATE; UPDATE installations SET label = label; COMMIT"); !r) {
          fmt::print(stderr, "the concurrent writer gave up: {}\n", r.error().message);
          writer_wait_ms = -1;
          return;
        }
        writer_wait_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      });
    }
    auto tx = must(kz::sqlite::Transaction::begin(conn), "begin");
    auto report = kz::library_sync::merge_library_snapshot(snapshot, conn);
    if (!report) {
      fmt::print(stderr, "merge: {}\n", report.error().message);
      std::exit(1);
    }
    must(tx.commit(), "commit");
    // Joining before the commit would leave the writer waiting for a lock this thread still holds.
    // The join also makes writer_wait_ms readable without a race; the last iteration's value is
    // the one reported.
    if (writer.joinable()) writer.join();
  }
  // The row count is multiplied by the iterations and divided by the elapsed time: 412,001 rows at
  // 2 s per iteration give about 206,000 per second. It counts the snapshot's rows, whether or not
  // the merge had to write them.
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(f.rows), benchmark::Counter::kIsIterationInvariantRate);
  if (measure_writer) state.counters["writer_wait_ms"] = writer_wait_ms;
}

void BM_merge_into_empty(benchmark::State& state) { merge_into(state, fixture().empty, true); }
void BM_merge_into_own_base(benchmark::State& state) { merge_into(state, fixture().snapshot, false); }

// SELECT * matches columns by position, which works because both files descend from the same
// database. Ids are copied as they are, so the target's tables must not already hold them.
void BM_copy_floor(benchmark::State& state) {
  auto& f = fixture();
  const fs::path target = f.dir / "floor.db";
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto b = open_keyed(f.empty, true);
      vacuum_into(b, target);
    }
    auto conn = open_keyed(target, false);
    state.ResumeTiming();
    auto attach = must(conn.prepare("ATTACH DATABASE ? AS s"), "attach");
    // %27 is a percent-encoded quote, so the key parameter reads x'...', the form of a raw
    // hexadecimal key. mode=ro keeps the attached snapshot from being written.
    must(attach.bind(1, "file:" + f.snapshot.string() + "?mode=ro&cipher=sqlcipher&legacy=4&key=x%27" +
                            std::string(kKey) + "%27"),
         "bind");
    must(attach.run(), "attach");
    must(conn.exec("BEGIN IMMEDIATE; "
                   "INSERT INTO main.assets SELECT * FROM s.assets; "
                   "INSERT INTO main.asset_resources SELECT * FROM s.asset_resources; "
                   "INSERT INTO main.locations SELECT * FROM s.locations; "
                   "INSERT INTO main.tags SELECT * FROM s.tags; "
                   "INSERT INTO main.tag_names SELECT * FROM s.tag_names; "
                   "INSERT INTO main.asset_tags SELECT * FROM s.asset_tags; "
                   "INSERT INTO main.collections SELECT * FROM s.collections; "
                   "INSERT INTO main.collection_items SELECT * FROM s.collection_items; COMMIT"),
         "copy");
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(f.rows), benchmark::Counter::kIsIterationInvariantRate);
}

// All iterations share one destination, so the later ones meet the file left by the one before. A
// failed export ends the whole process, not just this benchmark.
void BM_export(benchmark::State& state) {
  auto& f = fixture();
  // The generated library is the open library of this run.
  kz::library_transfer::ExportRequest request;
  request.destination = (f.dir / "out" / "export.db").string();
  request.key_hex = std::string(kKey);
  for (auto _ : state) {
    auto report = kz::library_transfer::export_library(*f.pool, request);
    if (!report) {
      fmt::print(stderr, "export: {}\n", report.error().message);
      std::exit(1);
    }
  }
}

void BM_vacuum_into_floor(benchmark::State& state) {
  auto& f = fixture();
  const fs::path out = f.dir / "out" / "plain-vacuum.db";
  // VACUUM INTO does not create missing directories.
  fs::create_directories(out.parent_path());
  for (auto _ : state) {
    auto ok = f.pool->with_connection([&](Connection& conn) -> kz::sqlite::Result<void> {
      // The removal is needed in each iteration because the previous output is still there, and it
      // falls inside the measured time.
      fs::remove(out);
      auto stmt = conn.prepare("VACUUM INTO ?");
      if (!stmt) return std::unexpected(stmt.error());
      if (auto r = stmt->bind(1, out.string()); !r) return r;
      return stmt->run();
    });
    must(std::move(ok), "vacuum into");
  }
}

// The fixed count stops the library from choosing its own number of repetitions, and real time
// makes the row rates divide by wall time.
BENCHMARK(BM_merge_into_empty)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_copy_floor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_merge_into_own_base)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_export)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_vacuum_into_floor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Takes the items flag out of the arguments first, so Initialize sees only the rest.
  auto rest = kz::bench::take_items_flag(argc, argv, g_items);
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  // Builds the library here so that generation stays out of the first benchmark.
  fixture();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
