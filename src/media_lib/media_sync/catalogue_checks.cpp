// Step 4, stale thumbnail references, and step 7, the singleton integrity audit.
#include <fmt/format.h>

#include "app-support/runtime.hpp"
#include "media_lib/media/dao/resource_dao.hpp"
#include "media_lib/media/media_metadata_sync.hpp"
#include "media_lib/media/media_repository.hpp"
#include "media_lib/media_sync/media_sync.hpp"
#include "media_lib/query_builder.hpp"
#include "observability/log.hpp"
#include "media_lib/support/statements.hpp"

namespace kz::media_lib {
namespace {

// Log target of the thumbnail cleanup; the audit below logs under its own, so the two can be
// filtered apart.
constexpr std::string_view kThumbsTarget = "media_lib::thumbs";
constexpr std::string_view kIntegrityTarget = "media_lib::integrity";
// Upper bound on the placeholders of one UPDATE. With 1200 missing values the cleanup runs three
// statements, binding 500, 500 and 200 values.
constexpr size_t kValueChunk = 500;

// Reads only the first column, so a query passed here must select the wanted id first. The
// statement is prepared and drained inside the callback, and only plain integers leave it.
sqlite::Result<std::vector<int64_t>> query_ids(Database& db, std::string_view sql) {
  return db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::vector<int64_t>> {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    return sql::first_column_ints(*stmt);
  });
}

std::string id_list(const std::vector<int64_t>& ids) { return fmt::format("[{}]", fmt::join(ids, ", ")); }

}  // namespace

// Looks at the directory entry itself without following it: a symbolic link counts as present even
// when its target is gone. The input is a set, so a file shared by many items is looked up once.
std::set<std::string> find_missing_thumbnail_files(const std::filesystem::path& dir,
                                                   const std::set<std::string>& rels) {
  std::set<std::string> missing;
  for (const auto& rel : rels) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(dir / rel, ec);
    if (ec || !std::filesystem::exists(status)) missing.insert(rel);
  }
  return missing;
}

// Works in three stages: collect the references of live items, check the distinct files on disk,
// then clear the resources and after them the contents. The result counts items, not files: three
// items sharing one missing thumbnail give 3.
std::expected<int64_t, std::string> clear_missing_thumbnail_refs(Database& db, const std::filesystem::path& thumbnails_dir) {
  // The resource's own reference wins and the content's is the fallback, so both places have to be
  // cleared later for the item to end up without one.
  const std::string sql = "SELECT a.id AS id, COALESCE(r.thumb_rel, c.thumb_rel) AS thumbs " +
                          asset_source_from_sql() +
                          " WHERE a.deleted_hlc IS NULL AND a.trashed_at_ms IS NULL AND COALESCE(r.thumb_rel, "
                          "c.thumb_rel) IS NOT NULL AND COALESCE(r.thumb_rel, c.thumb_rel) <> ''";
  auto rows = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::vector<ThumbRow>> {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<ThumbRow> out;
    for (;;) {
      auto more = stmt->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      out.push_back({stmt->column_int(0), stmt->column_string(1)});
    }
    return out;
  });
  if (!rows) return std::unexpected(rows.error().message);
  if (rows->empty()) return 0;
  std::set<std::string> values;
  for (const auto& row : *rows) values.insert(row.thumbs);
  // The disk is consulted after the rows were copied out, so the connection is not held during the
  // file lookups.
  const auto missing = find_missing_thumbnail_files(thumbnails_dir, values);
  if (missing.empty()) return 0;
  std::vector<int64_t> ids;
  // Goes back over the rows rather than the missing set, because several items can carry the same
  // value and each of them needs its own id in the list.
  for (const auto& row : *rows) {
    if (missing.contains(row.thumbs)) ids.push_back(row.id);
  }
  // A failure here ends the call before any content row is touched.
  if (auto cleared = clear_master_thumbnails(db, ids); !cleared) return std::unexpected(cleared.error().message);
  // Each listed item has exactly one primary resource, whose reference was just cleared.
  const auto count = static_cast<int64_t>(ids.size());

  const std::vector<std::string> values_list(missing.begin(), missing.end());
  for (size_t at = 0; at < values_list.size(); at += kValueChunk) {
    const size_t end = std::min(values_list.size(), at + kValueChunk);
    // Matches by value, not by item, so a content row that only trashed or deleted items use loses
    // the missing reference as well.
    QueryBuilder q("UPDATE contents SET thumb_rel = NULL WHERE thumb_rel IN (");
    // The first value of a chunk goes in without a comma: three values give IN (?, ?, ?), bound in
    // the same order.
    for (size_t i = at; i < end; ++i) q.push(i == at ? "?" : ", ?").bind_text(values_list[i]);
    q.push(")");
    auto done = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<void> {
      auto stmt = q.prepare(conn);
      if (!stmt) return std::unexpected(stmt.error());
      return stmt->run();
    });
    // The items are already cleared at this point, so a failure is only logged and the count still
    // stands. Chunks finished earlier stay applied, and the remaining ones are not tried.
    if (!done) {
      KZ_WARN(kThumbsTarget, "[thumbs] contents.thumb_rel cleanup failed: {}", done.error().message);
      break;
    }
  }
  return count;
}

std::expected<int64_t, std::string> clear_stale_thumbnails(CycleContext& ctx) {
  // The folder is looked at on the blocking pool; a task that could not be joined clears nothing.
  auto done = ctx.runtime
                  .spawn_blocking([&db = ctx.db, dir = ctx.deps.thumbnails_dir] {
                    // The task borrows the database by reference, which holds because join() waits
                    // for it before this function returns. An error from the cleanup itself is
                    // passed on to the caller.
                    return clear_missing_thumbnail_refs(db, dir);
                  })
                  .join();
  if (!done) return 0;
  return *done;
}

// Only reads and reports; no row is changed.
void audit_singletons(Database& db) {
  // The order is fixed: result i goes into lists[i], and the warning names the lists by position.
  // The first query also catches a primary resource that is deleted or belongs to another item;
  // the other two report an owner from its second matching row on.
  static constexpr std::string_view kQueries[] = {
      "SELECT a.id FROM assets a WHERE a.deleted_hlc IS NULL AND NOT EXISTS (SELECT 1 FROM asset_resources r WHERE "
      "r.id = a.master_resource_id AND r.asset_id = a.id AND r.deleted_hlc IS NULL)",
      "SELECT asset_id FROM asset_resources WHERE deleted_hlc IS NULL AND role = 4 GROUP BY asset_id HAVING COUNT(*) "
      "> 1",
      "SELECT tag_id FROM tag_names WHERE deleted_hlc IS NULL AND is_canonical = 1 GROUP BY tag_id HAVING COUNT(*) > "
      "1",
  };
  std::vector<int64_t> lists[3];
  for (size_t i = 0; i < 3; ++i) {
    auto ids = query_ids(db, kQueries[i]);
    // One failed query ends the audit without a warning, even if an earlier query had already
    // found violations.
    if (!ids) {
      KZ_DEBUG(kIntegrityTarget, "[integrity] audit skipped: {}", ids.error().message);
      return;
    }
    lists[i] = std::move(*ids);
  }
  if (lists[0].empty() && lists[1].empty() && lists[2].empty()) return;
  KZ_WARN(kIntegrityTarget,
          "[integrity] singleton constraints violated: {} without primary {}, {} with many posters {}, {} tags with "
          "many canonical names {}",
          lists[0].size(), id_list(lists[0]), lists[1].size(), id_list(lists[1]), lists[2].size(), id_list(lists[2]));
}

}  // namespace kz::media_lib
