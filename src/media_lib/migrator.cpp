/*
 * Brings a SQLite database up to the schema this build knows by running embedded SQL texts in list
 * order and recording each one in a bookkeeping table. The embedded texts are turned once into a
 * list that carries version, description and checksum. A run first checks what the table already
 * holds against that list and stops on a half-applied, unknown or altered migration, then applies
 * what is left, one transaction per migration. Migrations committed before a later one fails stay
 * in place, so a repeated run carries on from there.
 */
#include "media_lib/migrator.hpp"

#include <chrono>
#include <map>
#include <vector>

#include <fmt/core.h>
#include <openssl/evp.h>

#include "media_lib/embedded_migrations.hpp"

namespace kz::media_lib {
namespace {

// Indexed by version minus one, so the order is part of the data: version 6 reads index 5, "change
// log". New entries go at the end.
constexpr std::string_view kDescriptions[] = {
    "init",                       // 1
    "resource captured at",       // 2
    "resource role int",          // 3
    "scope tag and constraints",  // 4
    "drop scope id",              // 5
    "change log",                 // 6
    "sync peer skipped",          // 7
    "resource master",            // 8
    "detached on local root",     // 9
    "playback positions",         // 10
    "libraries",                  // 11
    "detached from",              // 12
    "asset description",          // 13
    "collections",                // 14
    "install markers",            // 15
    "content embeddings",         // 16
    "video frames",               // 17
    "video frame requests",       // 18
    "chosen places",              // 19
};
// Raising the schema version without adding a description, or the other way round, stops the build
// here.
static_assert(std::size(kDescriptions) == kSchemaVersion);

std::vector<Migration> build_migrations() {
  std::vector<Migration> list;
  for (const auto& text : detail::embedded_migration_texts()) {
    Migration m;
    m.version = text.version;
    // The range test keeps the index inside the array; a text numbered 0 or above the schema
    // version gets an empty description instead of an out-of-bounds read.
    m.description = (text.version >= 1 && text.version <= kSchemaVersion) ? kDescriptions[text.version - 1] : "";
    m.sql = text.sql;
    m.checksum = text.checksum;
    list.push_back(m);
  }
  return list;
}

std::string db_error(const sqlite::Error& e) { return e.message; }

}  // namespace

// The digest covers the exact bytes of the text, so even a changed space or comment in an applied
// migration gives another checksum.
std::array<uint8_t, 48> migration_checksum(std::string_view sql) {
  std::array<uint8_t, 48> digest{};
  unsigned int len = 0;
  // EVP_Digest cannot fail for SHA-384 over memory short of an allocation failure, which
  // would leave the digest zeroed and every recorded migration reported as modified.
  EVP_Digest(sql.data(), sql.size(), digest.data(), &len, EVP_sha384(), nullptr);
  return digest;
}

std::span<const Migration> migrations() {
  // Built on the first call and not changed afterwards, so the returned span stays valid for as
  // long as the program runs.
  static const std::vector<Migration> list = build_migrations();
  return list;
}

std::expected<void, std::string> run_migrations(sqlite::Connection& conn, std::optional<int64_t> up_to) {
  return run_migrations(conn, migrations(), up_to);
}

// `up_to` is inclusive, and without it the whole list is applied. The checks on recorded rows run
// in either case, before any migration is executed.
std::expected<void, std::string> run_migrations(sqlite::Connection& conn, std::span<const Migration> list,
                                                std::optional<int64_t> up_to) {
  auto fail = [](const sqlite::Error& e) {
    return std::unexpected(fmt::format("while executing migrations: {}", db_error(e)));
  };

  // 1. The bookkeeping table.
  if (auto r = conn.exec(fmt::format("CREATE TABLE IF NOT EXISTS {} (\n"
                                     "  version BIGINT PRIMARY KEY,\n"
                                     "  description TEXT NOT NULL,\n"
                                     "  installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
                                     "  success BOOLEAN NOT NULL,\n"
                                     "  checksum BLOB NOT NULL,\n"
                                     "  execution_time BIGINT NOT NULL\n"
                                     ")",
                                     kMigrationsTable));
      !r) {
    return fail(r.error());
  }

  // 2. A migration that failed half-way must be repaired by hand.
  {
    auto stmt = conn.prepare(fmt::format("SELECT version FROM {} WHERE success = false ORDER BY version LIMIT 1",
                                         kMigrationsTable));
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (*row) {
      return std::unexpected(fmt::format("migration {} is partially applied; fix and remove row from `{}` table",
                                         stmt->column_int(0), kMigrationsTable));
    }
  }

  // 3. What is recorded must be known to this build.
  std::map<int64_t, std::vector<uint8_t>> applied;
  {
    auto stmt = conn.prepare(fmt::format("SELECT version, checksum FROM {} ORDER BY version", kMigrationsTable));
    if (!stmt) return fail(stmt.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      auto blob = stmt->column_blob(1);
      // The checksum bytes are copied into the map because they are compared only after this
      // statement is gone.
      applied.emplace(stmt->column_int(0), std::vector<uint8_t>(blob.begin(), blob.end()));
    }
  }
  // Checked against the full list, not the part up to `up_to`: a database already at version 8
  // passes when `up_to` is 5, while a version this build does not have is refused.
  for (const auto& [version, checksum] : applied) {
    bool known = false;
    for (const auto& m : list) known = known || m.version == version;
    if (!known) {
      return std::unexpected(
          fmt::format("migration {} was previously applied but is missing in the resolved migrations", version));
    }
  }

  // 4. Apply what is missing, in order.
  for (const auto& m : list) {
    // Stopping here relies on the list being in ascending order. With `up_to` 5, versions 1 to 5
    // are handled and 6 ends the loop; a lower version placed after 6 would not be reached.
    if (up_to && m.version > *up_to) break;
    if (auto it = applied.find(m.version); it != applied.end()) {
      // Both ranges are given with their ends, so a recorded checksum of another length also
      // counts as modified.
      if (!std::equal(it->second.begin(), it->second.end(), m.checksum.begin(), m.checksum.end())) {
        return std::unexpected(fmt::format("migration {} was previously applied but has been modified", m.version));
      }
      continue;
    }

    const auto started = std::chrono::steady_clock::now();
    // The migration's SQL and its bookkeeping row share this transaction, so a commit keeps both
    // or neither. The SQL must not open a transaction of its own, since SQLite does not nest
    // BEGIN.
    auto tx = sqlite::Transaction::begin(conn);
    if (!tx) return fail(tx.error());
    if (auto r = conn.exec(m.sql); !r) {
      (void)tx->rollback();
      return std::unexpected(fmt::format("while executing migration {}: {}", m.version, db_error(r.error())));
    }
    {
      // The time is not known until the commit is done, so -1 holds its place.
      auto ins = conn.prepare(fmt::format(
          "INSERT INTO {} (version, description, success, checksum, execution_time) VALUES (?, ?, TRUE, ?, -1)",
          kMigrationsTable));
      if (!ins) return fail(ins.error());
      if (auto r = ins->bind_all(m.version, m.description); !r) return fail(r.error());
      // Position 3 follows the version and description bound above; the literal TRUE takes no
      // parameter.
      if (auto r = ins->bind_blob(3, m.checksum); !r) return fail(r.error());
      if (auto r = ins->run(); !r) return fail(r.error());
    }
    if (auto r = tx->commit(); !r) return fail(r.error());

    const auto elapsed_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
    // Runs after the commit, so the measured time includes it. If this update fails, the run
    // reports an error but the migration stays applied; the next run skips it by its checksum and
    // the row keeps -1.
    auto upd = conn.prepare(fmt::format("UPDATE {} SET execution_time = ? WHERE version = ?", kMigrationsTable));
    if (!upd) return fail(upd.error());
    if (auto r = upd->bind_all(static_cast<int64_t>(elapsed_ns), m.version); !r) return fail(r.error());
    if (auto r = upd->run(); !r) return fail(r.error());
  }
  return {};
}

// Gives 0 both when the bookkeeping table does not exist and when it has no rows, and creates
// nothing in the database.
sqlite::Result<int64_t> recorded_schema_version(sqlite::Connection& conn) {
  // The table is looked up first because selecting from one that does not exist is an error in
  // SQLite, not an empty result.
  auto exists = conn.prepare("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = ?");
  if (!exists) return std::unexpected(exists.error());
  if (auto r = exists->bind(1, kMigrationsTable); !r) return std::unexpected(r.error());
  auto row = exists->step();
  if (!row) return std::unexpected(row.error());
  if (!*row || exists->column_int(0) == 0) return 0;
  auto version = conn.query_int(fmt::format("SELECT MAX(version) FROM {}", kMigrationsTable));
  if (!version) return std::unexpected(version.error());
  // MAX over an empty table is NULL, which becomes 0 here.
  return version->value_or(0);
}

}  // namespace kz::media_lib
