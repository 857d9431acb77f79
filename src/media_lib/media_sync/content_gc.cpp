// Step 6: content-store blobs that no live managed copy references are removed on their second
// sighting; one referenced blob per cycle is hashed again to catch bit rot, moving on from cycle
// to cycle so that every blob is checked in turn.
#include <unordered_set>

#include "fs-support/file_info.hpp"
#include "fs-support/write_gate.hpp"
#include "media_lib/content/content_store.hpp"
#include "media_lib/media_sync/media_sync.hpp"
#include "media_lib/query_builder.hpp"
#include "monitoring/journal.hpp"
#include "observability/log.hpp"
#include "util-common/id.hpp"

namespace kz::media_lib {
namespace {

namespace fs = std::filesystem;
// Lists the files of the content store, asks the database which of their hashes are in use, and
// derives both deletion and verification from that one answer. What must outlast a call, the
// hashes seen unreferenced and the one verified last, lives in ctx.state, so a fresh state makes
// orphans wait another cycle. If the database cannot answer, the pass ends before anything is
// deleted.
constexpr std::string_view kGcTarget = "media_lib::content_gc";

// The names among `names` that a live managed copy of a live item references, 500 per statement.
sqlite::Result<std::unordered_set<std::string>> referenced_names(Database& db, const std::vector<std::string>& names) {
  return db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::unordered_set<std::string>> {
    std::unordered_set<std::string> out;
    // With 1001 names the chunks start at 0, 500 and 1000, the last holding a single name; no
    // names means no statement.
    for (size_t at = 0; at < names.size(); at += kReferenceChunk) {
      const size_t end = std::min(names.size(), at + kReferenceChunk);
      // Only deleted_hlc is tested, so an item that is merely in the trash still holds its blob.
      QueryBuilder q(
          "SELECT DISTINCT c.hash FROM contents c JOIN asset_resources r ON r.content_id = c.id AND r.deleted_hlc IS "
          "NULL JOIN assets a ON a.id = r.asset_id AND a.deleted_hlc IS NULL JOIN locations l ON l.resource_id = r.id "
          "AND l.deleted_hlc IS NULL WHERE l.storage_kind = ? AND c.hash IN (");
      // Bound first because the storage_kind placeholder precedes those of the hash list.
      q.bind_text("managed");
      for (size_t i = at; i < end; ++i) q.push(i == at ? "?" : ", ?").bind_text(names[i]);
      q.push(")");
      auto stmt = q.prepare(conn);
      if (!stmt) return std::unexpected(stmt.error());
      for (;;) {
        auto more = stmt->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        out.insert(stmt->column_string(0));
      }
    }
    return out;
  });
}

}  // namespace

ContentStoreCounts collect_content_store(CycleContext& ctx) {
  ContentStoreCounts counts;
  std::set<std::string>& carry = ctx.state.blob_carry_over;
  const fs::path& root = ctx.deps.content_store_dir;
  std::error_code ec;
  // Clearing the carry-over here means the two sightings must come from consecutive cycles that
  // could see the store.
  if (root.empty() || !fs::is_directory(root, ec)) {
    carry.clear();
    return counts;
  }
  // Only names of 64 hex digits are blobs: an import's temporary file is never one.
  const std::vector<BlobFile> blobs = list_blob_files(root);
  counts.scanned = static_cast<int64_t>(blobs.size());
  if (blobs.empty()) {
    carry.clear();
    return counts;
  }
  std::vector<std::string> names;
  {
    std::unordered_set<std::string> distinct;
    for (const auto& b : blobs) {
      // Files that differ only in extension share a hash, which is queried once.
      if (distinct.insert(b.hash).second) names.push_back(b.hash);
    }
  }
  auto referenced = referenced_names(ctx.db, names);
  // A failed query must not pass for an empty set, which would make every blob look like an
  // orphan.
  if (!referenced) {
    KZ_WARN(kGcTarget, "[content-gc] could not load referenced hashes: {}", referenced.error().message);
    carry.clear();
    return counts;
  }

  std::set<std::string> this_cycle;
  for (const auto& blob : blobs) {
    if (referenced->contains(blob.hash)) continue;
    // Recorded before the removal, so a file that could not be removed is tried again next cycle.
    this_cycle.insert(blob.hash);
    // Tests the previous cycle's set, not this_cycle: two files of one hash both wait now and both
    // go next time.
    if (!carry.contains(blob.hash)) {
      ++counts.awaiting;
      continue;
    }
    auto removed = fs_support::gate_remove_file_if_exists(blob.path);
    if (!removed) {
      KZ_WARN(kGcTarget, "[content-gc] could not reclaim orphan blob {}: {}", blob.path.string(),
              removed.error().message());
      continue;
    }
    if (!*removed) continue;
    ++counts.reclaimed;
    monitoring::record_journal_event(monitoring::journal_event_success("content_blob_reclaimed", util::new_uuid_simple())
                                         .with_source_path(blob.path.string())
                                         .with_message_str("Managed blob no reference pointed at was reclaimed"));
  }
  // Replaced, not merged: a hash referenced again in between starts over at its first sighting.
  carry = std::move(this_cycle);

  // Verification: the first candidate whose name sorts after the one verified last (wrapping).
  std::optional<BlobFile> chosen;
  std::optional<BlobFile> first;
  {
    auto it = blobs.cbegin();
    while (auto candidate = next_gc_blob_candidate(it, blobs.cend(), *referenced)) {
      if (!first || candidate->hash < first->hash) first = candidate;
      // With candidates a, c and f and c verified last, f is chosen; after f nothing sorts later,
      // so the turn falls back to a.
      if (candidate->hash > ctx.state.verified_blob && (!chosen || candidate->hash < chosen->hash)) chosen = candidate;
    }
  }
  if (!chosen) chosen = first;
  if (!chosen) return counts;
  // Stored before hashing, so an unreadable or corrupted blob does not hold up the others.
  ctx.state.verified_blob = chosen->hash;
  auto digest = fs_support::sha256_file(chosen->path);
  if (!digest) {
    KZ_WARN(kGcTarget, "[content-gc] could not hash blob {} for verification", chosen->path.string());
  } else if (*digest != chosen->hash) {
    // Corruption is only counted and journaled; the file stays in place.
    ++counts.corrupted;
    monitoring::record_journal_event(monitoring::journal_event_failure("content_blob_corrupted", util::new_uuid_simple())
                                         .with_source_path(chosen->path.string())
                                         .with_message_str("Managed blob bytes no longer match their content address"));
  }
  return counts;
}

}  // namespace kz::media_lib
