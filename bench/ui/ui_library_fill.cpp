// Fills the library of a KelmoZib data folder with generated items, for the window benchmark:
// the folder is one the program has started on once (its library database exists); the items
// are written in one transaction with the SQL the catalogue benchmarks use, with the database
// key the program itself uses.
//
//   ui_library_fill <data folder> <items>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include <fmt/core.h>

#include "app_state/app_config.hpp"
#include "bench_support.hpp"
#include "media/generated_library.hpp"
#include "media_lib/database.hpp"
#include "media_lib/sync/revision.hpp"

namespace fs = std::filesystem;
using namespace kz;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: ui_library_fill <data folder> <items>\n";
    return 2;
  }
  const fs::path data = argv[1];
  const int64_t items = std::stoll(argv[2]);
  if (!fs::exists(data / "data.db")) {
    std::cerr << "no library database in " << data << " (start the program on it once first)\n";
    return 1;
  }
  auto key = app::database_key();
  if (!key) {
    std::cerr << key.error() << "\n";
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  auto db = media_lib::setup_database({data / "data.db", data / "installation.json", false, *key});
  if (!db) {
    std::cerr << db.error() << "\n";
    return 1;
  }
  const media_lib::Revision rev = media_lib::next_revision();
  bench::must((*db)->transaction([&](sqlite::Connection& c) -> sqlite::Result<void> {
    if (auto r = c.exec("PRAGMA cache_size = -524288"); !r) return r;
    auto p = c.prepare("CREATE TEMP TABLE p AS SELECT ? AS n, ? AS actor, ? AS hlc");
    if (!p) return std::unexpected(p.error());
    if (auto b = p->bind_all(items, rev.actor_id, rev.hlc); !b) return b;
    if (auto r = p->run(); !r) return r;
    return c.exec(bench::kGeneratedLibrarySql);
  }),
              "generate");
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cerr << fmt::format("generated {} items in {:.1f} s into {}\n", items, secs, (data / "data.db").string());
  return 0;
}
