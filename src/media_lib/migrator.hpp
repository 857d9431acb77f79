// The numbered schema migrations of the library database and the migrator that applies
// them. Each applied migration is recorded, with the SHA-384 digest of its text, in the
// bookkeeping table `schema_migrations`; a database whose record does not match the
// shipped list is refused.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sqlite/sqlite.hpp"

namespace kz::media_lib {

// The bookkeeping table. Its name is part of the file format: library-file inspection
// reads "SELECT MAX(version) FROM schema_migrations" to learn a file's schema version.
inline constexpr std::string_view kMigrationsTable = "schema_migrations";

// The number of migrations this build ships (the newest schema version).
inline constexpr int64_t kSchemaVersion = 19;

struct Migration {
  int64_t version = 0;
  std::string_view description;
  std::string_view sql;
  std::array<uint8_t, 48> checksum{};  // SHA-384 of `sql`
};

// The shipped migrations, in version order (checksums computed once).
std::span<const Migration> migrations();

// SHA-384 of a migration text.
std::array<uint8_t, 48> migration_checksum(std::string_view sql);

// Applies every shipped migration the database has not recorded, in order; with
// `up_to`, stops after that version. Failure texts:
//   "migration N is partially applied; fix and remove row from `schema_migrations` table"
//   "migration N was previously applied but is missing in the resolved migrations"
//   "migration N was previously applied but has been modified"
//   "while executing migration N: <database error>"
//   "while executing migrations: <database error>"
std::expected<void, std::string> run_migrations(sqlite::Connection& conn, std::optional<int64_t> up_to = std::nullopt);

// The same over an explicit list (in version order).
std::expected<void, std::string> run_migrations(sqlite::Connection& conn, std::span<const Migration> list,
                                                std::optional<int64_t> up_to = std::nullopt);

// The highest recorded version, 0 when nothing is recorded or the table is missing.
sqlite::Result<int64_t> recorded_schema_version(sqlite::Connection& conn);

}  // namespace kz::media_lib
