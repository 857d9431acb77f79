// Libraries and suggestions on a library database of 100,000 items in 5,000 real folders of 20
// files each, 2,000 tags (three per item) and five libraries: search suggestions while typing
// queries of 1, 2 and 4 letters (goal under 30 ms each: typing latency), the library list with
// its counts (goal under 150 ms), and the resource suggestion queue, which lists every folder
// on disk (goal under 3 s). The first page of the media list runs in the same process as the
// anchor to compare machines by.
//
//   build/bench/bin/libraries_bench [--items=N]   (N rounded down to whole folders)
#include <benchmark/benchmark.h>

#include "bench_support.hpp"

#include <algorithm>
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

#include "app-support/runtime.hpp"
#include "libraries/library_service.hpp"
#include "media_lib/browse_scope.hpp"
#include "media_lib/database.hpp"
#include "media_lib/query_builder.hpp"
#include "media_lib/media/dao/asset_dao.hpp"
#include "media_lib/media/dao/location_dao.hpp"
#include "media_lib/media/dao/resource_dao.hpp"
#include "media_lib/media/media_query_service.hpp"
#include "media_lib/media/resource_suggestion_service.hpp"
#include "media_lib/search/search_suggestions.hpp"
#include "media_lib/sync/revision.hpp"
#include "media_lib/tags/tag_repository.hpp"
#include "util-common/id.hpp"

namespace {

using namespace kz;
using namespace kz::media_lib;
namespace fs = std::filesystem;
using kz::bench::must;

size_t g_items = 100'000;
constexpr int kFilesPerFolder = 20;
constexpr int kTags = 2000;
constexpr int kTagsPerItem = 3;
// Every 25th folder holds a photo with a video of the same stem: one suggestion group each.
constexpr int kCompanionEvery = 25;

constexpr const char* kSyllables[] = {"ka", "ro", "mi", "sun", "ta", "lo", "be", "ach", "ri", "vo",
                                      "ne", "da", "pe", "ul", "zo", "gar", "fi", "hen", "tu", "wes"};

// A word of two or three syllables: queries of one, two and four letters match many, some and
// few names.
std::string word(std::mt19937& rng) {
  auto pick = [&] { return std::string(kSyllables[rng() % std::size(kSyllables)]); };
  std::string w = pick() + pick();
  if (rng() % 2) w += pick();
  return w;
}

struct Library {
  fs::path dir;
  std::shared_ptr<Database> db;
  app_support::Runtime runtime;
  std::vector<std::string> libraries;  // "default" first
  bool keep = false;
  ~Library() {
    db.reset();
    std::error_code ec;
    if (!keep) fs::remove_all(dir, ec);
  }
};

Library& library() {
  static std::unique_ptr<Library> lib = [] {
    auto l = std::make_unique<Library>();
    // KZ_LIBRARIES_BENCH_DIR keeps the library and its folders between runs (built on the first).
    const char* keep = std::getenv("KZ_LIBRARIES_BENCH_DIR");
    l->dir = keep ? fs::path(keep) : fs::temp_directory_path() / ("kz-libraries-bench-" + util::new_uuid_simple());
    l->keep = keep != nullptr;
    const bool reuse = fs::exists(l->dir / "data.db");
    fs::create_directories(l->dir / "tree");
    auto db = setup_database(DatabaseSetup{l->dir / "data.db", l->dir / "installation.json", !reuse,
                                           "2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe"});
    if (!db) {
      std::cerr << db.error() << "\n";
      std::exit(1);
    }
    l->db = *db;
    if (reuse) return l;
    const auto start = std::chrono::steady_clock::now();

    libraries::LibraryAccess access;
    access.active_library = "default";
    l->libraries.push_back("default");
    for (int i = 1; i < 5; ++i) {
      auto made = libraries::create_library(*l->db, access, fmt::format("Library {}", i));
      if (!made) {
        std::cerr << made.error().message << "\n";
        std::exit(1);
      }
      l->libraries.push_back(made->id);
    }

    std::mt19937 rng(5);
    const Revision rev = next_revision();
    const ScopeTag pub{};
    std::vector<int64_t> tags;
    must(l->db->transaction([&](sqlite::Connection& c) -> sqlite::Result<void> {
      for (int t = 0; t < kTags; ++t) {
        const std::string name = fmt::format("{} {}", word(rng), t);
        tags.push_back(must(create_tag(c, name, normalize_tag_name(name), rev, 1), "tag"));
      }
      return {};
    }),
         "tags");

    const size_t folders = std::max<size_t>(1, g_items / kFilesPerFolder);
    constexpr size_t kFoldersPerBatch = 250;
    for (size_t at = 0; at < folders; at += kFoldersPerBatch) {
      must(l->db->transaction([&](sqlite::Connection& c) -> sqlite::Result<void> {
        auto folder = c.prepare("INSERT INTO folders (uuid, name, endpoint_id, rel_path, revision_hlc, "
                                "revision_actor_id, created_at_ms, updated_at_ms, import_library_id) VALUES (?, ?, 1, "
                                "?, ?, ?, 1, 1, ?) RETURNING id");
        auto link = c.prepare("INSERT INTO asset_tags (uuid, asset_id, tag_id, revision_hlc, revision_actor_id, "
                              "created_at_ms, updated_at_ms) VALUES (?, ?, ?, ?, ?, 1, 1)");
        auto name_resource = c.prepare("UPDATE asset_resources SET file_name = ? WHERE id = ?");
        for (size_t f = at; f < std::min(folders, at + kFoldersPerBatch); ++f) {
          const std::string folder_name = fmt::format("{} {}", word(rng), f);
          const fs::path path = l->dir / "tree" / folder_name;
          fs::create_directories(path);
          (void)folder->bind_all(util::new_uuid(), folder_name, path.string().substr(1), rev.hlc, rev.actor_id,
                                 l->libraries[f % l->libraries.size()]);
          must(folder->step(), "folder");
          const int64_t folder_id = folder->column_int(0);
          folder->reset();
          for (int k = 0; k < kFilesPerFolder; ++k) {
            const size_t i = f * kFilesPerFolder + static_cast<size_t>(k);
            int64_t type = k < 12 ? 1 : k < 18 ? 2 : 4;
            std::string name = type == 1   ? fmt::format("IMG_{:06}.JPG", i)
                               : type == 2 ? fmt::format("VID_{:06}.mp4", i)
                                           : fmt::format("Track {:02} - Song {}.mp3", k, i);
            if (k == 5 && f % kCompanionEvery == 0) {  // the same stem as the photo k = 0, same library
              type = 2;
              name = fmt::format("IMG_{:06}.MOV", f * kFilesPerFolder);
            }
            std::ofstream(path / name, std::ios::binary) << "x";
            const int64_t imported = 1'600'000'000'000 + static_cast<int64_t>(i) * 60'000;
            const int64_t asset =
                must(insert_asset(c, l->libraries[k % l->libraries.size()], pub, imported, rev, imported), "asset");
            const int64_t res = must(insert_resource(c, asset, pub, type, rev, imported), "resource");
            must(set_asset_master_resource(c, asset, res, rev, imported), "master");
            (void)name_resource->bind_all(name, res);
            must(name_resource->run(), "file name");
            name_resource->reset();
            NewLocation own;
            own.resource_id = res;
            own.folder_id = folder_id;
            own.file_name = name;
            own.byte_size = 1;
            own.last_modified_ms = imported;
            own.probed_at_ms = imported;
            must(insert_location(c, own, rev, imported), "location");
            for (int t = 0; t < kTagsPerItem; ++t) {
              (void)link->bind_all(util::new_uuid_simple(), asset, tags[(i * 7 + t * 401 + rng() % 3) % kTags],
                                   rev.hlc, rev.actor_id);
              must(link->run(), "tag link");
              link->reset();
            }
          }
        }
        return {};
      }),
           "folders");
    }
    (void)l->db->with_connection([](sqlite::Connection& c) { return c.exec("ANALYZE"); });
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cerr << fmt::format("built {} items in {} folders on disk, {} tags, {} libraries in {:.1f} s\n",
                             folders * kFilesPerFolder, folders, kTags, l->libraries.size(), secs);
    return l;
  }();
  return *lib;
}

// The statement text with every bound value written in as a literal.
std::string with_literals(const QueryBuilder& q) {
  std::string out;
  size_t next = 0;
  for (char ch : q.sql()) {
    if (ch != '?') {
      out += ch;
      continue;
    }
    out += std::visit(
        [](const auto& v) -> std::string {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            return "NULL";
          } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
            std::string hex = "X'";
            for (uint8_t b : v) hex += fmt::format("{:02x}", b);
            return hex + "'";
          } else if constexpr (std::is_same_v<T, std::string>) {
            std::string quoted = "'";
            for (char c : v) quoted += c == '\'' ? std::string("''") : std::string(1, c);
            return quoted + "'";
          } else {
            return fmt::format("{}", v);
          }
        },
        q.values().at(next++));
  }
  return out;
}

// The anchor of the suggestions: the two plain statements of the suggestion list (tags matched
// by any live name with the items of the library counted from their links, then folders of the
// library's tree), with the values written in as literals.
std::vector<std::string> plain_suggestion_statements(const char* query) {
  const std::string pattern = std::string("%") + query + "%";
  QueryBuilder tags(
      "SELECT canon.name AS name, COUNT(DISTINCT a.id) AS count FROM tags t JOIN tag_names canon ON canon.tag_id = t.id "
      "AND canon.is_canonical = 1 AND canon.deleted_hlc IS NULL JOIN tag_names hit ON hit.tag_id = t.id AND "
      "hit.deleted_hlc IS NULL LEFT JOIN asset_tags at ON at.tag_id = t.id AND at.deleted_hlc IS NULL LEFT JOIN assets "
      "a ON a.id = at.asset_id AND a.deleted_hlc IS NULL AND a.trashed_at_ms IS NULL");
  push_library_filter("default", tags, "a.");
  tags.push(
      " WHERE t.deleted_hlc IS NULL AND (NOT EXISTS (SELECT 1 FROM asset_tags g WHERE g.tag_id = t.id AND "
      "g.deleted_hlc IS NULL) OR EXISTS (SELECT 1 FROM asset_tags g JOIN assets ga ON ga.id = g.asset_id AND "
      "ga.deleted_hlc IS NULL WHERE g.tag_id = t.id AND g.deleted_hlc IS NULL");
  push_vault_scope_filter(VaultFilter::public_only(), tags, "ga.");
  tags.push(")) AND hit.name LIKE ?").bind_text(pattern);
  tags.push(" COLLATE NOCASE GROUP BY t.id, canon.name ORDER BY count DESC, canon.name ASC LIMIT ?").bind_int(5);
  QueryBuilder folders;
  push_library_folders_cte(folders, "default", false, VaultFilter::public_only());
  folders.push(
      "SELECT c.id AS id, c.name AS name FROM folders c WHERE c.deleted_hlc IS NULL AND c.trashed_at_ms IS NULL AND "
      "c.id IN (SELECT id FROM library_folders)");
  push_vault_scope_filter(VaultFilter::public_only(), folders, "c.");
  folders.push(" AND c.name LIKE ?").bind_text(pattern);
  folders.push(" COLLATE NOCASE ORDER BY c.name ASC LIMIT ?").bind_int(5);
  return {with_literals(tags), with_literals(folders)};
}

double plain_suggestions_ms(const char* query) {
  const auto statements = plain_suggestion_statements(query);
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto r = library().db->with_connection([&](sqlite::Connection& c) -> sqlite::Result<void> {
      for (const auto& sql : statements) {
        auto stmt = c.prepare(sql);
        if (!stmt) return std::unexpected(stmt.error());
        for (;;) {
          auto more = stmt->step();
          if (!more) return std::unexpected(more.error());
          if (!*more) break;
        }
      }
      return {};
    });
    if (!r) return -1;
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void BM_SearchSuggestions(benchmark::State& state, const char* query) {
  auto& lib = library();
  const SuggestionRequest request{query, true, "default", VaultFilter::public_only()};
  size_t found = 0;
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = kz::bench::process_cpu_ms();
  for (auto _ : state) {
    auto r = search_suggestions(*lib.db, request);
    if (!r) return state.SkipWithError(r.error().message.c_str());
    found = r->size();
  }
  const double n = static_cast<double>(std::max<int64_t>(1, state.iterations()));
  const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / n;
  state.counters["cpu_ms"] = (kz::bench::process_cpu_ms() - cpu_start) / n;
  const double anchor = plain_suggestions_ms(query);
  state.counters["anchor_ms"] = anchor;
  state.counters["x_anchor"] = anchor > 0 ? wall / anchor : 0;
  state.counters["suggestions"] = static_cast<double>(found);
}

void BM_LibrariesList(benchmark::State& state) {
  auto& lib = library();
  libraries::LibraryAccess access;
  access.active_library = "default";
  for (auto _ : state) {
    auto r = libraries::list_library_view(*lib.db, access, lib.dir, lib.dir / "folder-ui.json");
    if (!r) return state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
}

void BM_ResourceSuggestionQueue(benchmark::State& state) {
  auto& lib = library();
  size_t groups = 0;
  for (auto _ : state) {
    auto r = list_resource_suggestion_queue(*lib.db, lib.runtime, "default");
    if (!r) return state.SkipWithError(r.error().message.c_str());
    groups = r->size();
  }
  state.counters["groups"] = static_cast<double>(groups);
}

void BM_ListMediasFirstPage(benchmark::State& state) {
  auto& lib = library();
  MediaQueryInputs in;
  in.library_id = "default";
  for (auto _ : state) {
    auto page = list_medias(*lib.db, lib.runtime, nullptr, in, SortField::Imported, SortDirection::Desc, 0, 60);
    if (!page) return state.SkipWithError(page.error().message.c_str());
    benchmark::DoNotOptimize(page);
  }
}

// KZ_QUERY: any statement, timed as it is (for trying query shapes on this library).
void BM_Query(benchmark::State& state) {
  const char* sql = std::getenv("KZ_QUERY");
  if (!sql) return state.SkipWithError("KZ_QUERY is not set");
  for (auto _ : state) {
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

void explain(const char* sql) {
  std::cerr << "EXPLAIN QUERY PLAN:\n";
  (void)library().db->with_connection([&](sqlite::Connection& c) -> sqlite::Result<void> {
    auto stmt = c.prepare(std::string("EXPLAIN QUERY PLAN ") + sql);
    if (!stmt) {
      std::cerr << stmt.error().message << "\n";
      return {};
    }
    for (;;) {
      auto more = stmt->step();
      if (!more || !*more) break;
      std::cerr << "  " << stmt->column_int(0) << " " << stmt->column_int(1) << " " << stmt->column_text(3) << "\n";
    }
    return {};
  });
}

// The queries run on the database's worker threads and the scans on the blocking pool: wall
// time is the measure.
BENCHMARK_CAPTURE(BM_SearchSuggestions, one_letter, "a")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SearchSuggestions, two_letters, "ka")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SearchSuggestions, four_letters, "sunt")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibrariesList)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ResourceSuggestionQueue)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ListMediasFirstPage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Query)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest = kz::bench::take_items_flag(argc, argv, g_items);
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  auto& lib = library();
  if (lib.libraries.empty()) lib.libraries.push_back("default");  // reused: only the open one is read
  if (const char* sql = std::getenv("KZ_EXPLAIN")) explain(sql);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
