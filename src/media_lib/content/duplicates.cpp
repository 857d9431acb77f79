#include "media_lib/content/duplicates.hpp"

#include <algorithm>
#include <cstdint>
#include <tuple>

#include <nlohmann/json.hpp>

#include "media_lib/listing_indexes.hpp"
#include "media_lib/location_sql.hpp"
#include "media_lib/media/asset_files.hpp"
#include "media_lib/media/media_repository.hpp"
#include "media_lib/media/row_reader.hpp"
#include "media_lib/query_builder.hpp"
#include "media_lib/support/kept_storage.hpp"
#include "media_lib/support/statements.hpp"
#include "media_lib/sync/revision.hpp"

namespace kz::media_lib {

namespace {

// Which of the listing indexes the duplicate statements walk are there (made at start-up; a
// statement without them gives the same rows, read from the tables).
struct DuplicateIndexes {
  bool content_resources = false;
};

sqlite::Result<DuplicateIndexes> duplicate_indexes(sqlite::Connection& conn) {
  auto content = has_index(conn, kContentResourcesIndex);
  if (!content) return std::unexpected(content.error());
  return DuplicateIndexes{*content};
}

void push_indexed_by(QueryBuilder& b, bool present, std::string_view index) {
  if (present) b.push("INDEXED BY ").push(index).push(" ");
}

// The candidate contents: content rows that are the primary content of at least two distinct
// items. Items without a live copy drop out of the rows (the copy join), and a group left with
// one item is dropped while folding, which is cheaper than checking every item's copies here.
// With the index of resources by content, only the contents of two or more live resources (a
// pass over that index alone) have their items read, from the items' listing index.
void push_duplicate_contents(QueryBuilder& b, std::string_view library_id, const VaultFilter& vault,
                             const DuplicateIndexes& ix) {
  b.push("SELECT r2.content_id FROM ");
  if (ix.content_resources) {
    b.push("(SELECT content_id FROM asset_resources INDEXED BY ")
        .push(kContentResourcesIndex)
        .push(" WHERE content_id IS NOT NULL AND deleted_hlc IS NULL GROUP BY content_id HAVING COUNT(*) >= 2) "
              "shared CROSS JOIN asset_resources r2 INDEXED BY ")
        .push(kContentResourcesIndex)
        .push(" ON r2.content_id = shared.content_id AND r2.deleted_hlc IS NULL CROSS JOIN");
  } else {
    b.push("asset_resources r2 JOIN");
  }
  b.push(" assets a2 ON a2.id = r2.asset_id AND a2.master_resource_id = r2.id AND a2.deleted_hlc IS NULL AND "
         "a2.trashed_at_ms IS NULL WHERE r2.content_id IS NOT NULL AND r2.deleted_hlc IS NULL");
  push_library_filter(library_id, b, "a2.");
  push_indexed_scope_filters(vault, false, b, "a2");
  b.push(" GROUP BY r2.content_id HAVING COUNT(*) >= 2");
}

// The items of the candidate contents, reached from the contents (so the statement reads the
// duplicated items only), ordered by hash and item id: "WITH ... SELECT <columns> FROM <items>
// <joins> WHERE <live, untrashed, in the library and scope> <condition> ORDER BY c.hash, a.id".
// `joins` must join the content as c.
QueryBuilder duplicate_items_query(std::string_view library_id, const VaultFilter& vault, const DuplicateIndexes& ix,
                                   std::string_view columns, std::string_view joins, std::string_view condition) {
  QueryBuilder b("WITH duplicate_contents(content_id) AS MATERIALIZED (");
  push_duplicate_contents(b, library_id, vault, ix);
  b.push(") SELECT ").push(columns).push(" FROM duplicate_contents d CROSS JOIN asset_resources r ");
  push_indexed_by(b, ix.content_resources, kContentResourcesIndex);
  b.push("ON r.content_id = d.content_id AND r.deleted_hlc IS NULL CROSS JOIN assets a ON a.id = r.asset_id AND "
         "a.master_resource_id = r.id")
      .push(joins)
      .push(" WHERE a.deleted_hlc IS NULL AND a.trashed_at_ms IS NULL");
  push_library_filter(library_id, b, "a.");
  push_indexed_scope_filters(vault, false, b, "a");
  b.push(condition).push(" ORDER BY c.hash, a.id");
  return b;
}

QueryBuilder duplicate_rows_query(std::string_view library_id, const VaultFilter& vault, const DuplicateIndexes& ix) {
  std::string columns = "a.id AS id, COALESCE(r.file_name, l.file_name) AS name, ";
  columns += PATH_EXPR;
  columns += " AS path, l.folder_id AS parent_id, l.byte_size AS size, l.storage_kind AS storage, "
             "COALESCE(r.file_type, c.file_type) AS file_type, COALESCE(r.thumb_rel, c.thumb_rel) AS thumbs, c.hash AS "
             "content_hash";
  std::string joins = " JOIN locations l ON l.id = ";
  joins += visible_location_subselect();
  joins += " JOIN contents c ON c.id = r.content_id LEFT JOIN folders f ON f.id = l.folder_id LEFT JOIN "
           "endpoint_bindings b ON b.endpoint_id = l.endpoint_id AND b.installation_id = ";
  joins += local_installation_id_sql();
  return duplicate_items_query(library_id, vault, ix, columns, joins, "");
}

struct DuplicateFigures {
  int64_t groups = 0;
  int64_t files = 0;
  int64_t reclaimable = 0;
};

// An item of a shared content: two or more items in scope have it as their live master
// resource's content (whether or not they have a copy).
struct SharedItem {
  int64_t content = 0;
  int64_t item = 0;
  int64_t resource = 0;
  std::optional<int64_t> size;  // the size of its visible copy; none: no visible copy
};

// The items of the shared contents, by content and item, from one ordered pass over the live
// resources by content: only contents of two or more live resources have their items looked up.
sqlite::Result<ReusedVector<SharedItem>> shared_items(sqlite::Connection& conn, const CopyCensus& census) {
  auto index = indexed_by(conn, kContentResourcesIndex);
  if (!index) return std::unexpected(index.error());
  auto stmt = conn.prepare("SELECT content_id, asset_id, id FROM asset_resources " + *index +
                           "WHERE content_id IS NOT NULL AND deleted_hlc IS NULL ORDER BY content_id, asset_id");
  if (!stmt) return std::unexpected(stmt.error());
  static KeptStorage<SharedItem> kept;
  ReusedVector<SharedItem> reused(kept);
  auto& out = *reused;
  std::vector<SharedItem> run;  // the live resources of the current content
  const auto close_run = [&] {
    if (run.size() >= 2) {
      const size_t from = out.size();
      for (const SharedItem& s : run) {
        if (census.is_master_in_scope(s.item, s.resource)) out.push_back(s);
      }
      if (out.size() - from < 2) out.resize(from);
    }
    run.clear();
  };
  auto walked = sql::for_each_row(*stmt, [&] {
    const int64_t content = stmt->column_int(0);
    if (!run.empty() && run.front().content != content) close_run();
    run.push_back({content, stmt->column_int(1), stmt->column_int(2), std::nullopt});
  });
  if (!walked) return std::unexpected(walked.error());
  close_run();
  return reused;
}

// Each shared item's visible copy size, from what the census saw of its resource's copies:
// copies of one size on known endpoints show that size whichever is visible; otherwise the
// visible copy is asked for.
sqlite::Result<void> read_visible_sizes(sqlite::Connection& conn, std::vector<SharedItem>& items,
                                        std::span<const CopyCensus::WatchedResource> watched) {
  std::optional<sqlite::Statement> visible;
  for (SharedItem& s : items) {
    const auto w = std::lower_bound(watched.begin(), watched.end(), s.resource,
                                    [](const CopyCensus::WatchedResource& x, int64_t id) { return x.id < id; });
    if (w == watched.end() || w->id != s.resource || w->live_copies == 0) continue;
    if (w->same_size_known_endpoints) {
      s.size = w->bytes;
      continue;
    }
    if (!visible) {
      auto prepared = conn.prepare("SELECT COALESCE(v.byte_size, 0) FROM asset_resources r JOIN locations v ON v.id = " +
                                   visible_location_subselect() + " WHERE r.id = ?");
      if (!prepared) return std::unexpected(prepared.error());
      visible = std::move(*prepared);
    }
    visible->reset();
    if (auto b = visible->bind(1, s.resource); !b) return std::unexpected(b.error());
    auto row = visible->step();
    if (!row) return std::unexpected(row.error());
    if (*row) s.size = visible->column_int(0);
  }
  return {};
}

// Whether two contents may share a hash: the hash is unique within a scope tag, so only when
// the contents carry more than one tag (the lowest and the highest, from the identity index).
sqlite::Result<bool> contents_span_scopes(sqlite::Connection& conn) {
  auto v = conn.query_int(
      "SELECT (SELECT scope_tag FROM contents ORDER BY scope_tag LIMIT 1) IS NOT (SELECT scope_tag FROM contents ORDER "
      "BY scope_tag DESC LIMIT 1)");
  if (!v) return std::unexpected(v.error());
  return v->value_or(0) != 0;
}

// Renumbers the items' contents by hash (contents of one hash in other scopes alike) and
// orders the items by that group and item id.
sqlite::Result<void> group_by_hash(sqlite::Connection& conn, std::vector<SharedItem>& items) {
  auto stmt = conn.prepare("SELECT hash FROM contents WHERE id = ?");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<std::pair<std::string, int64_t>> hashes;  // (hash, content)
  for (const SharedItem& s : items) {
    if (!hashes.empty() && hashes.back().second == s.content) continue;
    stmt->reset();
    if (auto b = stmt->bind(1, s.content); !b) return std::unexpected(b.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    hashes.emplace_back(*row ? stmt->column_string(0) : std::string(), s.content);
  }
  std::sort(hashes.begin(), hashes.end());
  std::vector<std::pair<int64_t, int64_t>> group_of;  // (content, group)
  for (size_t i = 0; i < hashes.size(); ++i) {
    const bool same = i > 0 && hashes[i].first == hashes[i - 1].first;
    group_of.emplace_back(hashes[i].second, same ? group_of.back().second : static_cast<int64_t>(i));
  }
  std::sort(group_of.begin(), group_of.end());
  for (SharedItem& s : items) {
    s.content = std::lower_bound(group_of.begin(), group_of.end(), std::pair<int64_t, int64_t>(s.content, INT64_MIN))
                    ->second;
  }
  std::sort(items.begin(), items.end(), [](const SharedItem& a, const SharedItem& b) {
    return std::tie(a.content, a.item) < std::tie(b.content, b.item);
  });
  return {};
}

// The checkup's figures, single copies and duplicates, from one census of the items in scope:
// the shared contents are found first, so counting the copies reports their resources' copies
// too. Duplicates are the shared items with a visible copy, grouped by hash; a group of two or
// more counts all but its first item (lowest id), each at the first item's size.
sqlite::Result<std::pair<SingleCopySummary, DuplicateFigures>> census_figures(sqlite::Connection& conn,
                                                                             std::string_view library_id,
                                                                             const VaultFilter& vault) {
  auto census = CopyCensus::items_in_scope(conn, vault, library_id);
  if (!census) return std::unexpected(census.error());
  auto shared = shared_items(conn, *census);
  if (!shared) return std::unexpected(shared.error());
  auto& items = **shared;
  static KeptStorage<CopyCensus::WatchedResource> kept_watched;
  ReusedVector<CopyCensus::WatchedResource> reused_watched(kept_watched);
  auto& watched = *reused_watched;
  watched.reserve(items.size());
  for (const SharedItem& s : items) watched.push_back({s.resource});
  std::sort(watched.begin(), watched.end(),
            [](const CopyCensus::WatchedResource& a, const CopyCensus::WatchedResource& b) { return a.id < b.id; });
  if (auto r = census->count_copies(conn, watched); !r) return std::unexpected(r.error());
  if (auto r = read_visible_sizes(conn, items, watched); !r) return std::unexpected(r.error());
  std::erase_if(items, [](const SharedItem& s) { return !s.size; });
  auto spans = contents_span_scopes(conn);
  if (!spans) return std::unexpected(spans.error());
  if (*spans) {
    if (auto r = group_by_hash(conn, items); !r) return std::unexpected(r.error());
  }
  DuplicateFigures dup;
  for (size_t at = 0; at < items.size();) {
    size_t end = at;
    while (end < items.size() && items[end].content == items[at].content) ++end;
    const int64_t extra = static_cast<int64_t>(end - at) - 1;
    if (extra > 0) {
      dup.groups += 1;
      dup.files += extra;
      dup.reclaimable += *items[at].size * extra;
    }
    at = end;
  }
  return std::pair{census->single, dup};
}

sqlite::Result<DuplicateItem> decode_item(const sqlite::Statement& stmt, std::string& hash) {
  RowReader r(stmt);
  DuplicateItem item;
  auto id = r.integer("id");
  if (!id) return std::unexpected(id.error());
  item.id = *id;
  auto name = r.text("name");
  if (!name) return std::unexpected(name.error());
  item.name = std::move(*name);
  auto path = r.text("path");
  if (!path) return std::unexpected(path.error());
  item.local_path = std::move(*path);
  auto folder = r.opt_integer("parent_id");
  if (!folder) return std::unexpected(folder.error());
  item.folder_id = *folder;
  auto size = r.opt_integer("size");  // a missing size counts as nothing to reclaim
  if (!size) return std::unexpected(size.error());
  item.size = size->value_or(0);
  auto storage = r.text("storage");
  if (!storage) return std::unexpected(storage.error());
  item.storage = std::move(*storage);
  auto type = r.opt_integer("file_type");
  if (!type) return std::unexpected(type.error());
  item.file_type = *type;
  auto thumbs = r.opt_text("thumbs");
  if (!thumbs) return std::unexpected(thumbs.error());
  item.thumbs = std::move(*thumbs);
  auto h = r.text("content_hash");
  if (!h) return std::unexpected(h.error());
  hash = std::move(*h);
  return item;
}

}  // namespace

sqlite::Result<std::vector<DuplicateGroup>> query_duplicate_groups(Database& db, std::string_view library_id,
                                                                   const VaultFilter& vault) {
  auto groups = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::vector<DuplicateGroup>> {
    auto ix = duplicate_indexes(conn);
    if (!ix) return std::unexpected(ix.error());
    auto stmt = duplicate_rows_query(library_id, vault, *ix).prepare(conn);
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<DuplicateGroup> out;
    std::string hash;
    for (;;) {
      auto more = stmt->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto item = decode_item(*stmt, hash);
      if (!item) return std::unexpected(item.error());
      if (out.empty() || out.back().content_hash != hash) {
        if (!out.empty() && out.back().count < 2) out.pop_back();
        DuplicateGroup g;
        g.content_hash = hash;
        g.item_size = item->size;
        out.push_back(std::move(g));
      }
      out.back().count += 1;
      out.back().items.push_back(std::move(*item));
    }
    if (!out.empty() && out.back().count < 2) out.pop_back();
    return out;
  });
  if (!groups) return groups;
  for (auto& g : *groups) g.reclaimable = g.item_size * (g.count - 1);
  std::stable_sort(groups->begin(), groups->end(),
                   [](const DuplicateGroup& a, const DuplicateGroup& b) { return a.reclaimable > b.reclaimable; });
  return groups;
}

sqlite::Result<LibraryCheckup> query_library_checkup(Database& db, std::string_view library_id,
                                                     const VaultFilter& vault) {
  // Files waiting for their hash: items whose primary resource has no content yet and whose
  // visible copy is reachable and unencrypted. Walked from the resources (their index tells
  // which have no content without reading an item), so hashed items cost next to nothing.
  QueryBuilder pending(
      "SELECT COUNT(*) FROM asset_resources r CROSS JOIN assets a ON a.id = r.asset_id AND a.master_resource_id = "
      "r.id JOIN locations l ON l.id = ");
  pending.push(visible_location_sql());
  pending.push(" LEFT JOIN location_observations o ON o.location_id = l.id AND o.installation_id = ");
  pending.push(local_installation_id_sql());
  pending.push(" WHERE r.content_id IS NULL AND r.deleted_hlc IS NULL AND a.deleted_hlc IS NULL AND a.trashed_at_ms IS "
               "NULL AND COALESCE(o.availability, 'online') = 'online' AND l.crypto_scheme IS NULL");
  push_library_filter(library_id, pending, "a.");
  push_vault_scope_filter(vault, pending, "a.");

  // The three figures read the same listing indexes (items, resources, live copies): one
  // connection runs them one after the other, so its page cache holds those pages once, where
  // side by side each connection of the pool would decrypt them again into its smaller share.
  return db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<LibraryCheckup> {
    auto figures = census_figures(conn, library_id, vault);
    if (!figures) return std::unexpected(figures.error());
    const auto& [single, groups] = *figures;
    auto stmt = pending.prepare(conn);
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    LibraryCheckup out;
    out.duplicate_groups = groups.groups;
    out.duplicate_files = groups.files;
    out.reclaimable_bytes = groups.reclaimable;
    out.single_copy_items = single.items;
    out.single_copy_bytes = single.bytes;
    out.pending_files = *row ? stmt->column_int(0) : 0;
    return out;
  });
}

nlohmann::ordered_json duplicate_group_json(const DuplicateGroup& group) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& i : group.items) {
    nlohmann::ordered_json j;
    j["id"] = i.id;
    j["name"] = i.name;
    j["localPath"] = i.local_path;
    if (i.folder_id) j["folderId"] = *i.folder_id;
    j["size"] = i.size;
    j["storage"] = i.storage;
    j["fileType"] = i.file_type ? nlohmann::ordered_json(*i.file_type) : nlohmann::ordered_json(nullptr);
    if (i.thumbs) j["thumbs"] = *i.thumbs;
    items.push_back(std::move(j));
  }
  nlohmann::ordered_json j;
  j["contentHash"] = group.content_hash;
  j["count"] = group.count;
  j["itemSize"] = group.item_size;
  j["reclaimable"] = group.reclaimable;
  j["items"] = std::move(items);
  return j;
}

nlohmann::ordered_json library_checkup_json(const LibraryCheckup& c) {
  nlohmann::ordered_json j;
  j["duplicateGroups"] = c.duplicate_groups;
  j["duplicateFiles"] = c.duplicate_files;
  j["reclaimableBytes"] = c.reclaimable_bytes;
  j["singleCopyItems"] = c.single_copy_items;
  j["singleCopyBytes"] = c.single_copy_bytes;
  j["pendingFiles"] = c.pending_files;
  return j;
}

}  // namespace kz::media_lib
