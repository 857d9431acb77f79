// Listing tables made at start-up beside the schema and kept by triggers: the live resources
// without a live copy (the size order's items without a size) and the trigram text indexes of
// names, titles and descriptions (a superset filter for the keyword search). Their triggers use
// built-in SQL only, so every connection that writes the catalogue keeps them right.
#include <array>
#include <string>
#include <vector>

#include "media_lib/listing_indexes.hpp"
#include "observability/log.hpp"

namespace kz::media_lib {
namespace {

constexpr const char* kListingLogTarget = "media_lib::db";

// One table and the triggers that keep it; `fill` builds its rows from the catalogue. Texts
// are written as SQLite stores them, so a stored definition can be compared with the current one.
struct ListingTable {
  std::string_view name;
  std::string create;
  std::string fill;
  std::vector<std::pair<std::string, std::string>> triggers;  // name, CREATE text
};

// Drops the resource `id` from the table of resources without a copy and adds it back when it is
// live and has no live copy.
std::string recheck_resource(std::string_view id) {
  const std::string i(id);
  return "DELETE FROM listing_resources_without_copy WHERE resource_id = " + i +
         "; INSERT INTO listing_resources_without_copy (resource_id) SELECT r.id FROM asset_resources r WHERE r.id = " +
         i +
         " AND r.deleted_hlc IS NULL AND NOT EXISTS (SELECT 1 FROM locations l WHERE l.resource_id = r.id AND "
         "l.deleted_hlc IS NULL); ";
}

std::string trigger(std::string_view name, std::string_view when, std::string_view body) {
  return "CREATE TRIGGER " + std::string(name) + " " + std::string(when) + " BEGIN " + std::string(body) + "END";
}

ListingTable without_copy_table() {
  ListingTable t;
  t.name = kWithoutCopyTable;
  t.create = "CREATE TABLE listing_resources_without_copy (resource_id INTEGER PRIMARY KEY)";
  t.fill =
      "INSERT INTO listing_resources_without_copy (resource_id) SELECT r.id FROM asset_resources r WHERE "
      "r.deleted_hlc IS NULL AND NOT EXISTS (SELECT 1 FROM locations l WHERE l.resource_id = r.id AND l.deleted_hlc "
      "IS NULL)";
  const std::string p = "listing_without_copy_";
  t.triggers = {
      {p + "resource_insert", trigger(p + "resource_insert", "AFTER INSERT ON asset_resources", recheck_resource("NEW.id"))},
      {p + "resource_update", trigger(p + "resource_update", "AFTER UPDATE OF id, deleted_hlc ON asset_resources",
                                      recheck_resource("OLD.id") + recheck_resource("NEW.id"))},
      {p + "resource_delete",
       trigger(p + "resource_delete", "AFTER DELETE ON asset_resources",
               "DELETE FROM listing_resources_without_copy WHERE resource_id = OLD.id; ")},
      {p + "copy_insert", trigger(p + "copy_insert", "AFTER INSERT ON locations WHEN NEW.deleted_hlc IS NULL",
                                  "DELETE FROM listing_resources_without_copy WHERE resource_id = NEW.resource_id; ")},
      {p + "copy_update", trigger(p + "copy_update", "AFTER UPDATE OF resource_id, deleted_hlc ON locations",
                                  recheck_resource("OLD.resource_id") + recheck_resource("NEW.resource_id"))},
      {p + "copy_delete", trigger(p + "copy_delete", "AFTER DELETE ON locations WHEN OLD.deleted_hlc IS NULL",
                                  recheck_resource("OLD.resource_id"))},
  };
  return t;
}

// An external-content trigram index over `columns` of `source` (rowid = the row's id), without
// positions or sizes: it answers which rows hold every trigram of a term, a superset of the rows
// holding the term, which the caller's own LIKE then narrows.
ListingTable trigram_table(std::string_view name, std::string_view source, std::vector<std::string_view> columns) {
  ListingTable t;
  t.name = name;
  const std::string n(name);
  std::string cols, news, olds, any_new, any_old, of;
  for (size_t i = 0; i < columns.size(); ++i) {
    const std::string c(columns[i]);
    const char* sep = i ? ", " : "";
    cols += sep + c;
    news += std::string(sep) + "NEW." + c;
    olds += std::string(sep) + "OLD." + c;
    any_new += std::string(i ? " OR " : "") + "NEW." + c + " IS NOT NULL";
    any_old += std::string(i ? " OR " : "") + "OLD." + c + " IS NOT NULL";
    of += sep + c;
  }
  t.create = "CREATE VIRTUAL TABLE " + n + " USING fts5(" + cols + ", content='" + std::string(source) +
             "', content_rowid='id', tokenize='trigram', detail='none', columnsize=0)";
  t.fill = "INSERT INTO " + n + "(" + n + ") VALUES ('rebuild')";
  const std::string insert_new = "INSERT INTO " + n + " (rowid, " + cols + ") SELECT NEW.id, " + news + " WHERE " +
                                 any_new + "; ";
  const std::string delete_old = "INSERT INTO " + n + " (" + n + ", rowid, " + cols + ") SELECT 'delete', OLD.id, " +
                                 olds + " WHERE " + any_old + "; ";
  const std::string src(source);
  t.triggers = {
      {n + "_insert", trigger(n + "_insert", "AFTER INSERT ON " + src, insert_new)},
      {n + "_update", trigger(n + "_update", "AFTER UPDATE OF id, " + of + " ON " + src, delete_old + insert_new)},
      {n + "_delete", trigger(n + "_delete", "AFTER DELETE ON " + src, delete_old)},
  };
  return t;
}

const std::vector<ListingTable>& listing_tables() {
  static const std::vector<ListingTable> tables = {
      without_copy_table(),
      trigram_table(kNameTrigramTable, "asset_resources", {"file_name"}),
      trigram_table(kTextTrigramTable, "assets", {"title", "description"}),
  };
  return tables;
}

const ListingTable* find_table(std::string_view name) {
  for (const auto& t : listing_tables()) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// Whether the table and every trigger of `t` are stored as currently defined.
sqlite::Result<bool> is_current(sqlite::Connection& conn, const ListingTable& t) {
  auto table = stored_schema_sql(conn, t.name);
  if (!table) return std::unexpected(table.error());
  if (*table != t.create) return false;
  for (const auto& [name, sql] : t.triggers) {
    auto stored = stored_schema_sql(conn, name);
    if (!stored) return std::unexpected(stored.error());
    if (*stored != sql) return false;
  }
  return true;
}

sqlite::Result<void> make_again(sqlite::Connection& conn, const ListingTable& t) {
  for (const auto& [name, sql] : t.triggers) {
    if (auto r = conn.exec("DROP TRIGGER IF EXISTS " + name); !r) return r;
  }
  if (auto r = conn.exec("DROP TABLE IF EXISTS " + std::string(t.name)); !r) return r;
  if (auto r = conn.exec(t.create); !r) return r;
  if (auto r = conn.exec(t.fill); !r) return r;
  for (const auto& [name, sql] : t.triggers) {
    if (auto r = conn.exec(sql); !r) return r;
  }
  return {};
}

}  // namespace

sqlite::Result<void> ensure_listing_tables(sqlite::Connection& conn) {
  for (const auto& t : listing_tables()) {
    auto current = is_current(conn, t);
    if (!current) return std::unexpected(current.error());
    if (*current) continue;
    KZ_INFO(kListingLogTarget, "[bootstrap] building the listing table {}", t.name);
    // The table, its rows and its triggers appear together or not at all (a savepoint, so a
    // caller's transaction may hold it).
    if (auto r = conn.exec("SAVEPOINT listing_table"); !r) return r;
    auto made = make_again(conn, t);
    if (made) made = conn.exec("RELEASE listing_table");
    if (!made) {
      (void)conn.exec("ROLLBACK TO listing_table; RELEASE listing_table");
      return made;
    }
  }
  return {};
}

sqlite::Result<void> drop_listing_tables(sqlite::Connection& conn) {
  for (const auto& t : listing_tables()) {
    for (const auto& [name, sql] : t.triggers) {
      if (auto r = conn.exec("DROP TRIGGER IF EXISTS " + name); !r) return r;
    }
    if (auto r = conn.exec("DROP TABLE IF EXISTS " + std::string(t.name)); !r) return r;
  }
  return {};
}

sqlite::Result<bool> has_listing_table(sqlite::Connection& conn, std::string_view name) {
  const ListingTable* t = find_table(name);
  if (!t) return false;
  // Without every one of its triggers the table may have missed a change: it is not used then.
  std::string sql = "SELECT COUNT(*) FROM sqlite_schema WHERE name IN (?";
  for (size_t i = 0; i < t->triggers.size(); ++i) sql += ", ?";
  sql += ")";
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, name); !b) return std::unexpected(b.error());
  for (size_t i = 0; i < t->triggers.size(); ++i) {
    if (auto b = stmt->bind(static_cast<int>(i + 2), t->triggers[i].first); !b) return std::unexpected(b.error());
  }
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  return *row && stmt->column_int(0) == static_cast<int64_t>(t->triggers.size() + 1);
}

}  // namespace kz::media_lib
