// Listing tables made at start-up beside the schema and kept by triggers: the live resources
// without a live copy (the size order's items without a size) and the trigram text indexes of
// names, titles and descriptions (a superset filter for the keyword search), sums of items and a
// narrow row per counted item (what a filtered count reads of an item). Their triggers use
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

// The text a trigram table indexes of a column: as LIKE reads it (up to a NUL) with the ASCII
// letters lowered, the only case folding LIKE does.
std::string indexed_text(std::string_view column) {
  const std::string t = "CAST(" + std::string(column) + " AS TEXT)";
  return "lower(CASE WHEN instr(" + t + ", char(0)) THEN substr(" + t + ", 1, instr(" + t + ", char(0)) - 1) ELSE " +
         t + " END)";
}

// A trigram index over `columns` of `source` (rowid = the row's id) holding the positions of
// the trigrams of each column's text (`indexed_text`), without a copy of the text: a phrase of a
// keyword's characters matches exactly the rows whose column holds the keyword as LIKE finds it
// (case folded in ASCII only), and every trigram of a keyword narrows to a superset.
ListingTable trigram_table(std::string_view name, std::string_view source, std::vector<std::string_view> columns) {
  ListingTable t;
  t.name = name;
  const std::string n(name);
  std::string cols, news, olds, any_new, any_old, any_row, of, all;
  for (size_t i = 0; i < columns.size(); ++i) {
    const std::string c(columns[i]);
    const char* sep = i ? ", " : "";
    cols += sep + c;
    news += sep + indexed_text("NEW." + c);
    olds += sep + indexed_text("OLD." + c);
    all += sep + indexed_text(c);
    any_new += std::string(i ? " OR " : "") + "NEW." + c + " IS NOT NULL";
    any_old += std::string(i ? " OR " : "") + "OLD." + c + " IS NOT NULL";
    any_row += std::string(i ? " OR " : "") + c + " IS NOT NULL";
    of += sep + c;
  }
  t.create = "CREATE VIRTUAL TABLE " + n + " USING fts5(" + cols +
             ", content='', tokenize='trigram case_sensitive 1', detail='full', columnsize=0)";
  t.fill = "INSERT INTO " + n + " (rowid, " + cols + ") SELECT id, " + all + " FROM " + std::string(source) + " WHERE " +
           any_row;
  const std::string insert_new = "INSERT INTO " + n + " (rowid, " + cols + ") SELECT NEW.id, " + news + " WHERE " +
                                 any_new + "; ";
  // A table without a copy of the text takes a row away given the very values it indexed.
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

// A table of sums kept by triggers: `rows` is a SELECT of the group's key columns and a count
// `k`, over the catalogue rows an extra condition (`%s` in the text) picks. Each trigger takes
// away what the rows it touches add up to before the change and adds what they add up to
// after it, so every kind of change (and a REPLACE that drops a row without a delete trigger)
// leaves the sums right. Groups that fall to 0 stay, with n = 0. A source's `guard` holds
// whenever its rows are there (one index lookup): where it fails the trigger would add or take
// away nothing, and it is not run at all.
struct SumsSpec {
  std::string_view name;
  std::vector<std::string_view> key;  // the key columns, as `rows` names them, with their types
  std::string rows;                   // with "%s" where the condition goes
  // When `k` counts rows: `rows` without the grouping, each row with k = 1. Added one by one
  // through the upsert, they come to the same sums without sorting the rows into groups.
  std::string each;
  struct Source {
    std::string_view table;
    std::string_view columns;  // the columns an update must touch
    std::string_view pick;     // the condition, with OLD. and NEW. of the changed row
    std::string_view guard;    // true whenever `pick` finds rows, with OLD. and NEW. as there
  };
  std::vector<Source> sources;
};

std::string with_condition(const std::string& rows, std::string_view condition) {
  const size_t at = rows.find("%s");
  return rows.substr(0, at) + std::string(condition) + rows.substr(at + 2);
}

ListingTable sums_table(const SumsSpec& spec) {
  ListingTable t;
  t.name = spec.name;
  const std::string n(spec.name);
  std::string cols, typed, match;
  for (size_t i = 0; i < spec.key.size(); ++i) {
    const std::string_view k = spec.key[i];
    const std::string c(k.substr(0, k.find(' ')));
    cols += (i ? ", " : "") + c;
    typed += std::string(i ? ", " : "") + std::string(k);
    match += (i ? " AND " : "") + n + "." + c + " = s." + c;
  }
  // The key columns take the types of the columns they come from, so a lookup by them uses the
  // key.
  t.create = "CREATE TABLE " + n + " (" + typed + ", n INTEGER NOT NULL, PRIMARY KEY (" + cols + ")) WITHOUT ROWID";
  t.fill = "INSERT INTO " + n + " (" + cols + ", n) " + with_condition(spec.rows, "1");
  for (const auto& src : spec.sources) {
    const std::string table(src.table);
    for (const char* event : {"INSERT", "UPDATE", "DELETE"}) {
      const std::string ev(event);
      // OLD is not there on an insert, NEW not on a delete: the conditions name only the other.
      auto of_event = [&](std::string_view text) {
        std::string out(text);
        auto drop = [&](std::string_view gone, std::string_view kept) {
          for (size_t at; (at = out.find(gone)) != std::string::npos;) out.replace(at, gone.size(), kept);
        };
        if (ev == "INSERT") drop("OLD.", "NEW.");
        if (ev == "DELETE") drop("NEW.", "OLD.");
        return out;
      };
      const std::string rows = with_condition(spec.rows, of_event(src.pick));
      const std::string added = spec.each.empty() ? rows : with_condition(spec.each, of_event(src.pick));
      const std::string on = (ev == "UPDATE" ? "UPDATE OF " + std::string(src.columns) + " ON " + table : ev + " ON " + table) +
                             " WHEN EXISTS (" + of_event(src.guard) + ")";
      const std::string lower = ev == "INSERT" ? "insert" : ev == "UPDATE" ? "update" : "delete";
      const std::string before = n + "_" + table + "_before_" + lower;
      const std::string after = n + "_" + table + "_after_" + lower;
      t.triggers.emplace_back(before, trigger(before, "BEFORE " + on,
                                              "UPDATE " + n + " SET n = " + n + ".n - s.k FROM (" + rows + ") AS s WHERE " +
                                                  match + "; "));
      t.triggers.emplace_back(after, trigger(after, "AFTER " + on,
                                             "INSERT INTO " + n + " (" + cols + ", n) SELECT * FROM (" + added +
                                                 ") WHERE true ON CONFLICT DO UPDATE SET n = n + excluded.n; "));
    }
  }
  return t;
}

// The live, untrashed items whose master resource is a live resource of their own, by library,
// scope tag, visibility and capture hour (`dated` 0: no capture time, hour 0): the count and the
// capture histogram without criteria.
ListingTable item_hours_table() {
  SumsSpec spec;
  spec.name = kItemHoursTable;
  // The hour keeps the value the capture time's division gives, whatever its type.
  spec.key = {"library_id TEXT", "scope_tag BLOB", "visibility TEXT", "dated INTEGER", "hour"};
  const std::string head = "SELECT library_id, scope_tag, visibility, h IS NOT NULL AS dated, IFNULL(h, 0) AS hour, ";
  const std::string from =
      " FROM (SELECT a.library_id AS library_id, a.scope_tag AS scope_tag, a.visibility AS visibility, COALESCE("
      "a.captured_at_ms, r.captured_at_ms, c.captured_at_ms) / 3600000 AS h FROM assets a JOIN asset_resources r ON "
      "r.id = a.master_resource_id AND r.asset_id = a.id AND r.deleted_hlc IS NULL LEFT JOIN contents c ON c.id = "
      "r.content_id WHERE (%s) AND a.deleted_hlc IS NULL AND a.trashed_at_ms IS NULL)";
  spec.rows = head + "COUNT(*) AS k" + from + " GROUP BY 1, 2, 3, 4, 5";
  spec.each = head + "1 AS k" + from;
  spec.sources = {
      {"assets", "id, library_id, scope_tag, visibility, deleted_hlc, trashed_at_ms, master_resource_id, captured_at_ms",
       "a.id IN (OLD.id, NEW.id)",
       "SELECT 1 FROM assets g WHERE g.id IN (OLD.id, NEW.id) AND g.master_resource_id IS NOT NULL"},
      {"asset_resources", "id, asset_id, deleted_hlc, content_id, captured_at_ms",
       "a.id IN (OLD.asset_id, NEW.asset_id)", "SELECT 1 FROM assets g WHERE g.id IN (OLD.asset_id, NEW.asset_id)"},
      {"contents", "id, captured_at_ms",
       "a.id IN (SELECT ra.asset_id FROM asset_resources ra WHERE ra.content_id IN (OLD.id, NEW.id))",
       "SELECT 1 FROM asset_resources g WHERE g.content_id IN (OLD.id, NEW.id)"},
  };
  return sums_table(spec);
}

// The live, untrashed items carrying a tag through a live link, by tag, library, scope tag and
// visibility: the counts of the search suggestions.
ListingTable tag_items_table() {
  SumsSpec spec;
  spec.name = kTagItemsTable;
  spec.key = {"tag_id INTEGER", "library_id TEXT", "scope_tag BLOB", "visibility TEXT"};
  spec.rows =
      "SELECT at.tag_id AS tag_id, a.library_id AS library_id, a.scope_tag AS scope_tag, a.visibility AS visibility, "
      "COUNT(DISTINCT a.id) AS k FROM asset_tags at JOIN assets a ON a.id = at.asset_id WHERE (%s) AND "
      "at.deleted_hlc IS NULL AND a.deleted_hlc IS NULL AND a.trashed_at_ms IS NULL GROUP BY 1, 2, 3, 4";
  spec.sources = {
      {"assets", "id, library_id, scope_tag, visibility, deleted_hlc, trashed_at_ms", "a.id IN (OLD.id, NEW.id)",
       "SELECT 1 FROM asset_tags g WHERE g.asset_id IN (OLD.id, NEW.id) AND g.deleted_hlc IS NULL"},
      // Pairs of the old item with the new tag (and the other way round) are taken away and
      // added back unchanged: the condition stays one index range per column.
      {"asset_tags", "asset_id, tag_id, deleted_hlc",
       "at.asset_id IN (OLD.asset_id, NEW.asset_id) AND at.tag_id IN (OLD.tag_id, NEW.tag_id)",
       "SELECT 1 FROM assets g WHERE g.id IN (OLD.asset_id, NEW.asset_id)"},
  };
  return sums_table(spec);
}

// The live copies in a folder of the live, untrashed items whose master resource they copy, by
// library, folder, scope tag and visibility: the folders a library's items lie in (the search
// suggestions' folder tree) without going through every copy.
ListingTable library_folders_table() {
  SumsSpec spec;
  spec.name = kLibraryFoldersTable;
  spec.key = {"library_id TEXT", "folder_id INTEGER", "scope_tag BLOB", "visibility TEXT"};
  const std::string head =
      "SELECT m.library_id AS library_id, l.folder_id AS folder_id, m.scope_tag AS scope_tag, m.visibility AS "
      "visibility, ";
  const std::string from =
      " FROM locations l JOIN asset_resources r ON r.id = l.resource_id JOIN assets m ON m.id = r.asset_id AND "
      "m.master_resource_id = r.id WHERE (%s) AND l.deleted_hlc IS NULL AND l.folder_id IS NOT NULL AND r.deleted_hlc "
      "IS NULL AND m.deleted_hlc IS NULL AND m.trashed_at_ms IS NULL";
  spec.rows = head + "COUNT(*) AS k" + from + " GROUP BY 1, 2, 3, 4";
  spec.each = head + "1 AS k" + from;
  spec.sources = {
      {"locations", "id, folder_id, resource_id, deleted_hlc", "l.id IN (OLD.id, NEW.id)",
       "SELECT 1 FROM locations g WHERE g.id IN (OLD.id, NEW.id)"},
      {"asset_resources", "id, asset_id, deleted_hlc", "r.id IN (OLD.id, NEW.id)",
       "SELECT 1 FROM locations g WHERE g.resource_id IN (OLD.id, NEW.id) AND g.deleted_hlc IS NULL"},
      {"assets", "id, master_resource_id, library_id, scope_tag, visibility, deleted_hlc, trashed_at_ms",
       "m.id IN (OLD.id, NEW.id)",
       "SELECT 1 FROM assets g JOIN locations gl ON gl.resource_id = g.master_resource_id AND gl.deleted_hlc IS NULL "
       "WHERE g.id IN (OLD.id, NEW.id)"},
  };
  return sums_table(spec);
}

// The counted items: the row of an item is taken away and worked out again whenever the item
// or a resource changes in a column the row depends on. An item's row is keyed by its master
// resource, which belongs to that item alone, so the row of a resource is always the one of its
// own item, and writing it again replaces whatever the key held.
ListingTable counted_items_table() {
  ListingTable t;
  t.name = kCountedItemsTable;
  const std::string n(kCountedItemsTable);
  // `from` joins the item `a` and its master resource `r`.
  auto rows = [](std::string_view from) {
    return "SELECT r.id, a.id, nullif(a.library_id, '" + std::string(kCountedItemsDefaultLibrary) + "'), " +
           indexed_scope_tag_sql("a") + ", " + indexed_visibility_sql("a") + ", r.file_type FROM " + std::string(from) +
           " WHERE a.deleted_hlc IS NULL AND a.trashed_at_ms IS NULL AND r.deleted_hlc IS NULL";
  };
  t.create = "CREATE TABLE " + n +
             " (resource_id INTEGER PRIMARY KEY, asset_id INTEGER NOT NULL, library_id TEXT, scope_tag BLOB, visibility "
             "TEXT, file_type INTEGER)";
  // Filled in key order (the resources walked by id) without a sort of every row.
  t.fill = "INSERT INTO " + n + " " +
           rows("asset_resources r CROSS JOIN assets a ON a.id = r.asset_id AND a.master_resource_id = r.id");
  const std::string by_item = rows("assets a JOIN asset_resources r ON r.id = a.master_resource_id AND r.asset_id = a.id");
  auto write = [&](std::string_view condition) {
    return "INSERT OR REPLACE INTO " + n + " " + by_item + " AND " + std::string(condition) + "; ";
  };
  const std::string drop_item = "DELETE FROM " + n + " WHERE resource_id = OLD.master_resource_id AND asset_id = OLD.id; ";
  const std::string drop_resource = "DELETE FROM " + n + " WHERE resource_id = OLD.id; ";
  const std::string p = n + "_";
  t.triggers = {
      {p + "asset_insert", trigger(p + "asset_insert", "AFTER INSERT ON assets", write("a.id = NEW.id"))},
      {p + "asset_update",
       trigger(p + "asset_update",
               "AFTER UPDATE OF id, master_resource_id, library_id, scope_tag, visibility, deleted_hlc, trashed_at_ms ON "
               "assets",
               drop_item + write("a.id = NEW.id"))},
      {p + "asset_delete", trigger(p + "asset_delete", "AFTER DELETE ON assets", drop_item)},
      {p + "resource_insert", trigger(p + "resource_insert", "AFTER INSERT ON asset_resources", write("r.id = NEW.id"))},
      {p + "resource_update", trigger(p + "resource_update",
                                      "AFTER UPDATE OF id, asset_id, deleted_hlc, file_type ON asset_resources",
                                      drop_resource + write("r.id = NEW.id"))},
      {p + "resource_delete", trigger(p + "resource_delete", "AFTER DELETE ON asset_resources", drop_resource)},
  };
  return t;
}

const std::vector<ListingTable>& listing_tables() {
  static const std::vector<ListingTable> tables = {
      without_copy_table(),
      trigram_table(kNameTrigramTable, "asset_resources", {"file_name"}),
      trigram_table(kTextTrigramTable, "assets", {"title", "description"}),
      item_hours_table(),
      tag_items_table(),
      library_folders_table(),
      counted_items_table(),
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
bool is_current(const StoredSchema& schema, const ListingTable& t) {
  if (stored_text(schema, t.name) != t.create) return false;
  for (const auto& [name, sql] : t.triggers) {
    if (stored_text(schema, name) != sql) return false;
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
  // Read once: a table made again below changes only its own objects.
  const auto schema = stored_schema(conn, kListingNamePrefix);
  if (!schema) return std::unexpected(schema.error());
  for (const auto& t : listing_tables()) {
    if (is_current(*schema, t)) continue;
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
