// Step 3: content rows completed from the files themselves: the hash of items without content,
// the format of contents whose type is unknown, and the capture facts of contents never probed.
// Only plain files of the public scope that are reachable now are read; no transaction is open
// while a file is read.
#include <nlohmann/json.hpp>

#include "e2e-core/file_format.hpp"
#include "fs-support/file_info.hpp"
#include "media_lib/content/content_dao.hpp"
#include "media_lib/content/file_probe.hpp"
#include "media_lib/media/asset_files.hpp"
#include "media_lib/media/dao/resource_dao.hpp"
#include "media_lib/media/item_file_open.hpp"
#include "media_lib/media/media_repository.hpp"
#include "media_lib/media_sync/media_sync.hpp"
#include "media_lib/media_sync/parallel.hpp"
#include "util-common/time.hpp"

namespace kz::media_lib {
namespace {

using media_sync::run_bounded;

// A reachable plain copy of a public item.
const std::string kReachablePublic = " AND l.id IS NOT NULL AND " + std::string(FILE_HERE_EXPR) +
                                     " AND l.crypto_scheme IS NULL AND a.scope_tag = "
                                     "X'00000000000000000000000000000000'";

// A row's id and the copy whose file is read for it: through the one road to an item's file,
// never by its path.
struct PathRow {
  // Id of the item when hashes are filled in, id of the content row for formats and capture facts.
  // The SQL decides by what it selects first.
  int64_t id = 0;
  int64_t location_id = 0;
};

// `gate`, when given, answers 0 (its parameter bound to `after`) when no content can match.
sqlite::Result<std::vector<PathRow>> read_path_rows(Database& db, const std::string& sql, int64_t after,
                                                    int64_t limit, std::string_view gate = {}) {
  // Gate and main query run on the same connection within one callback. The SQL must select the
  // row id and then the location id, and take two parameters: the lower bound or threshold first,
  // the limit second.
  return db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::vector<PathRow>> {
    // Most cycles find no content left to complete: a look at the contents alone says so without
    // joining every item to its copies.
    if (!gate.empty()) {
      auto any = conn.prepare(gate);
      if (!any) return std::unexpected(any.error());
      if (auto b = any->bind(1, after); !b) return std::unexpected(b.error());
      auto row = any->step();
      if (!row) return std::unexpected(row.error());
      // Only an explicit 0 skips the main query. If the gate returned no row at all, the full
      // query still runs.
      const bool none = *row && any->column_int(0) == 0;
      // Ends the gate's read before the main statement starts, and before the early return.
      any->reset();
      if (none) return std::vector<PathRow>{};
    }
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_all(after, limit); !b) return std::unexpected(b.error());
    std::vector<PathRow> out;
    for (;;) {
      auto more = stmt->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      out.push_back({stmt->column_int(0), stmt->column_int(1)});
    }
    return out;
  });
}

}  // namespace

// Maps a format code to the coarser file type stored beside it. Code 12 gives 2, for example,
// while 5 has no group and gives 0, as does any value outside 1 to 16.
int64_t file_type_for_mime_code(int64_t code) {
  switch (code) {
    case 1: case 2: case 3: case 10: case 11: case 16:
      return 1;
    case 4:
      return 3;
    case 7: case 13: case 14:
      return 4;
    case 12: case 15:
      return 2;
    default:
      return 0;
  }
}

// A file with a recognised header is never judged by its leading bytes: the code comes from the
// header or, failing that, from the extension. Other files are sniffed. Failure to read is an
// error, which callers must keep apart from the code 0.
std::expected<int64_t, std::string> detect_mime_code(const std::filesystem::path& path) {
  auto header = e2e_core::sniff_file_header(path);
  if (!header) return std::unexpected(header.error());
  if (*header) {
    const auto original = (*header)->original_format_code;
    // A stored code outside 1 to 16 is treated like an absent one, so 17 falls through to the
    // extension.
    if (original && *original >= 1 && *original <= 16) return int64_t{*original};
    return int64_t{fs_support::format_code_from_extension(path)};
  }
  auto code = fs_support::sniff_format_code(path);
  if (!code) return std::unexpected(code.error().message());
  return int64_t{*code};
}

// The capture time is left out because it has its own column. Absent facts get no key, so with
// nothing known the result is an empty object, and the ordered type keeps the keys in the order
// they are added here.
std::string capture_facts_json(const platform::CaptureFacts& facts) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (facts.offset_minutes) out["captured_offset_min"] = *facts.offset_minutes;
  if (facts.camera_make) out["camera_make"] = *facts.camera_make;
  if (facts.camera_model) out["camera_model"] = *facts.camera_model;
  // Camera names come from the file and may hold invalid UTF-8. The default handler would throw on
  // that; this one substitutes the broken bytes.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Pages of 500 items in id order, each hashed 8 files at once and committed on its own, so a
// stop keeps the pages already done and writes nothing of the page it interrupted.
std::expected<int64_t, std::string> backfill_content_hashes(CycleContext& ctx) {
  const std::string sql = "SELECT a.id AS id, l.id AS location_id " + asset_source_from_sql() +
                          " WHERE a.deleted_hlc IS NULL AND a.trashed_at_ms IS NULL" + kReachablePublic +
                          " AND r.content_id IS NULL AND a.id > ? ORDER BY a.id LIMIT ?";
  int64_t count = 0;
  int64_t cursor = 0;
  while (!ctx.token.is_cancelled()) {
    auto rows = read_path_rows(ctx.db, sql, cursor, kHashBackfillPage);
    if (!rows) return std::unexpected(rows.error().message);
    if (rows->empty()) break;
    // Moves on before anything is hashed, so files that cannot be read are not fetched again in
    // this run; without it, a page of only such files would repeat for ever. The cursor is local,
    // so the next call tries them again.
    cursor = rows->back().id;
    const app_support::CancellationToken token = ctx.token;
    auto digests = run_bounded(ctx.runtime, *rows, kBackfillConcurrency, token,
                               [token, &db = ctx.db](const PathRow& row) -> std::optional<FileDigest> {
                                 ProbeOptions options;
                                 options.cancel = &token;
                                 // The opened file stays in scope until hashing is done, because
                                 // the name being hashed is derived from it. A file that cannot be
                                 // opened or hashed yields no digest, and its item stays without
                                 // content.
                                 auto opened = open_item_file(db, row.location_id);
                                 if (!opened) return std::nullopt;
                                 auto d = hash_file_contents(opened_file_name(*opened), options);
                                 if (!d) return std::nullopt;
                                 return std::move(*d);
                               });
    // Checked again because a stop during hashing can leave digests missing. The page is dropped,
    // and the count of the pages before it is returned.
    if (ctx.token.is_cancelled()) break;
    std::vector<std::pair<int64_t, FileDigest>> pairs;
    for (size_t i = 0; i < rows->size(); ++i) {
      // Digest i belongs to row i, so the index ties a digest back to its item.
      if (digests[i]) pairs.emplace_back((*rows)[i].id, std::move(*digests[i]));
    }
    if (pairs.empty()) continue;
    auto written = ctx.db.transaction([&](sqlite::Connection& conn) -> sqlite::Result<void> {
      const auto now = static_cast<int64_t>(util::now_ms());
      // The content is looked up by scope and hash instead of by a remembered id, so items with
      // equal bytes end up on the same row. The parameters are the hash, the time and the item id.
      auto link = conn.prepare(
          "UPDATE asset_resources SET content_id = (SELECT id FROM contents WHERE scope_tag = "
          "X'00000000000000000000000000000000' AND hash = ?), updated_at_ms = ? WHERE id = (SELECT "
          "master_resource_id FROM assets WHERE id = ?)");
      if (!link) return std::unexpected(link.error());
      for (const auto& [item, digest] : pairs) {
        ContentFacts facts;
        facts.hash = digest.hex;
        facts.byte_size = digest.bytes;
        // Has to come before the link: the subquery finds the row this call provides, and without
        // that row it would set content_id to NULL.
        if (auto u = upsert_public_content(conn, facts); !u) return u;
        // The statement is reused for each pair, and SQLite refuses new bindings on a statement
        // that has been stepped and not reset.
        link->reset();
        if (auto b = link->bind_all(digest.hex, now, item); !b) return b;
        if (auto r = link->run(); !r) return r;
      }
      return {};
    });
    if (!written) return std::unexpected(written.error().message);
    count += static_cast<int64_t>(pairs.size());
  }
  return count;
}

// Handles one page per call. The cursor in the cycle state carries the position to the next call,
// so contents whose format stays unknown do not hold up the ones behind them.
std::expected<int64_t, std::string> backfill_content_formats(CycleContext& ctx) {
  // Several items can share a content; the grouping leaves one row, and so one file to read, for
  // each.
  const std::string sql = "SELECT c.id AS content_id, l.id AS location_id " +
                          asset_source_from_sql() + " WHERE a.deleted_hlc IS NULL" + kReachablePublic +
                          " AND c.id > ? AND COALESCE(c.mime_type, 0) = 0 GROUP BY c.id ORDER BY c.id LIMIT ?";
  auto rows = read_path_rows(ctx.db, sql, ctx.state.format_cursor, kFormatPage,
                             "SELECT EXISTS (SELECT 1 FROM contents WHERE id > ? AND COALESCE(mime_type, 0) = 0)");
  if (!rows) return std::unexpected(rows.error().message);
  if (rows->empty()) return 0;
  const int64_t next_cursor = rows->back().id;
  const app_support::CancellationToken token = ctx.token;
  // The whole page is read one file after another in a single blocking task, on its own copy of
  // the rows.
  auto detected = ctx.runtime
                      .spawn_blocking([rows = *rows, token, &db = ctx.db] {
                        std::vector<std::pair<int64_t, int64_t>> out;
                        for (const auto& row : rows) {
                          if (token.is_cancelled()) break;
                          auto opened = open_item_file(db, row.location_id);
                          if (!opened) continue;
                          auto code = detect_mime_code(opened_file_name(*opened));
                          // Unreadable files and unknown formats are left out of the list, so
                          // their rows keep the type they had.
                          if (code && *code != 0) out.emplace_back(row.id, *code);
                        }
                        return out;
                      })
                      .join();
  if (ctx.token.is_cancelled()) return 0;  // the page is looked at again in the next cycle
  std::vector<std::pair<int64_t, int64_t>> codes = detected ? std::move(*detected) : decltype(codes){};
  auto written = ctx.db.transaction([&](sqlite::Connection& conn) -> sqlite::Result<void> {
    const auto now = static_cast<int64_t>(util::now_ms());
    // The type is tested again because the files were read outside the transaction: a type stored
    // in the meantime is not overwritten.
    auto stmt = conn.prepare(
        "UPDATE contents SET mime_type = ?, file_type = ?, updated_at_ms = ? WHERE id = ? AND COALESCE(mime_type, 0) "
        "= 0");
    if (!stmt) return std::unexpected(stmt.error());
    for (const auto& [content, code] : codes) {
      stmt->reset();
      if (auto b = stmt->bind_all(code, file_type_for_mime_code(code), now, content); !b) return b;
      if (auto r = stmt->run(); !r) return r;
    }
    return {};
  });
  if (!written) return std::unexpected(written.error().message);
  // Stored only after the write succeeded, so a failed transaction leaves the same page to the
  // next call.
  ctx.state.format_cursor = next_cursor;
  return static_cast<int64_t>(codes.size());
}

// Keeps no cursor: probe_version on the content row records that a file has been looked at, and
// rows below 1 are the remaining work.
std::expected<int64_t, std::string> backfill_capture_facts(CycleContext& ctx) {
  const std::string sql = "SELECT c.id AS content_id, l.id AS location_id " +
                          asset_source_from_sql() + " WHERE a.deleted_hlc IS NULL" + kReachablePublic +
                          " AND c.id IS NOT NULL AND c.probe_version < ? LIMIT ?";
  // The 1 is the version threshold here, not an id; the gate and the main query both compare
  // probe_version with it.
  auto rows = read_path_rows(ctx.db, sql, 1, kCaptureFactsPage,
                             "SELECT EXISTS (SELECT 1 FROM contents WHERE probe_version < ?)");
  if (!rows) return std::unexpected(rows.error().message);
  std::vector<PathRow> kept;
  std::set<int64_t> seen;
  for (auto& row : *rows) {
    // A content used by several items comes back once per copy, and the first one is kept. Rows
    // (7, 1), (7, 2), (9, 3) leave contents 7 and 9, read through locations 1 and 3.
    if (seen.insert(row.id).second) kept.push_back(std::move(row));
  }
  if (kept.empty()) return 0;
  auto facts = run_bounded(ctx.runtime, kept, kBackfillConcurrency, ctx.token,
                           [&db = ctx.db](const PathRow& row) -> std::optional<platform::CaptureFacts> {
                             auto opened = open_item_file(db, row.location_id);
                             if (!opened) return std::nullopt;
                             return platform::read_capture_facts(opened_file_name(*opened));
                           });
  if (ctx.token.is_cancelled()) return 0;
  int64_t count = 0;
  auto written = ctx.db.transaction([&](sqlite::Connection& conn) -> sqlite::Result<void> {
    const auto now = static_cast<int64_t>(util::now_ms());
    // MAX keeps a higher version already stored: a row at 2 stays at 2.
    auto only_version = conn.prepare("UPDATE contents SET probe_version = MAX(probe_version, ?) WHERE id = ?");
    if (!only_version) return std::unexpected(only_version.error());
    // A capture time already present is kept, and only a NULL one is filled from the file.
    auto with_facts = conn.prepare("UPDATE contents SET captured_at_ms = COALESCE(captured_at_ms, ?), data = " +
                                   json_patch_sql("data", "?") +
                                   ", probe_version = MAX(probe_version, ?), updated_at_ms = ? WHERE id = ?");
    if (!with_facts) return std::unexpected(with_facts.error());
    for (size_t i = 0; i < kept.size(); ++i) {
      // The file could not be opened, so no version is written and the content remains a candidate
      // for a later call.
      if (!facts[i]) continue;
      const auto& f = *facts[i];
      // An offset without a capture time or camera is not worth storing. The content is only
      // marked as probed, its update time is left alone, and it does not enter the count.
      if (!f.captured_at_ms && !f.camera_make && !f.camera_model) {
        only_version->reset();
        if (auto b = only_version->bind_all(int64_t{1}, kept[i].id); !b) return b;
        if (auto r = only_version->run(); !r) return r;
        continue;
      }
      with_facts->reset();
      if (auto b = with_facts->bind_all(f.captured_at_ms, capture_facts_json(f), int64_t{1}, now, kept[i].id); !b) {
        return b;
      }
      if (auto r = with_facts->run(); !r) return r;
      ++count;
    }
    return {};
  });
  if (!written) return std::unexpected(written.error().message);
  return count;
}

}  // namespace kz::media_lib
