/*
 * Stores collections and their ordered entries in SQLite: checks names, counts what is visible,
 * and adds, moves, removes, repoints and tombstones rows. Queries pass over rows whose deleted_hlc
 * is set, and writes stamp a revision and a time on the rows they touch. New positions come from
 * two places: add_entries counts up from the highest live one, while move_entries loads the live
 * order, hands it to plan_entry_move, which touches no database, and writes back what that
 * answers. No function here opens a transaction, so after a failure part way the earlier
 * statements are the caller's to roll back.
 */
#include "media_lib/collections/collection_dao.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "media_lib/media/asset_files.hpp"
#include "media_lib/media/dao/dao_support.hpp"
#include "media_lib/media/media_repository.hpp"
#include "media_lib/support/statements.hpp"
#include "util-common/id.hpp"
#include "util-common/text.hpp"
#include "util-common/time.hpp"

namespace kz::media_lib {

using app_file::ApiError;
using app_file::ErrorCode;

namespace {

int64_t collection_now() { return static_cast<int64_t>(util::now_ms()); }

// Expects a query that yields (collection id, count), one row per collection. GROUP BY gives no
// row for a collection with nothing to count, so a missing key means zero;
// list_collection_summaries relies on that.
sqlite::Result<std::unordered_map<int64_t, int64_t>> counts_by_collection(sqlite::Connection& conn,
                                                                          const QueryBuilder& q) {
  auto stmt = q.prepare(conn);
  if (!stmt) return std::unexpected(stmt.error());
  std::unordered_map<int64_t, int64_t> out;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    out[stmt->column_int(0)] = stmt->column_int(1);
  }
  return out;
}

}  // namespace

// ordered_json keeps the keys in insertion order, so the output reads id, name, count.
nlohmann::ordered_json collection_summary_json(const CollectionSummary& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = s.id;
  j["name"] = s.name;
  j["count"] = s.count;
  return j;
}

std::expected<std::string, ApiError> validate_collection_name(std::string_view name) {
  // Trimming comes before both checks: a name of blanks counts as empty, and blanks around a name
  // don't use up its 200 characters. The view points into the caller's text, hence the copy on
  // return.
  const std::string_view trimmed = util::trim(name);
  if (trimmed.empty()) return std::unexpected(app_file::file_error(ErrorCode::InvalidParam, "A collection needs a name."));
  if (util::utf8_char_count(trimmed) > kCollectionNameMaxChars) {
    return std::unexpected(app_file::file_error(ErrorCode::InvalidParam, "That name is too long."));
  }
  return std::string(trimmed);
}

sqlite::Result<bool> collection_name_taken(sqlite::Connection& conn, std::string_view library_id,
                                           std::string_view name, std::optional<int64_t> except_id) {
  // Without an except_id the last test becomes "id IS NOT NULL", true for each stored row. With <>
  // a NULL would make the comparison NULL and no name would ever count as taken.
  auto v = sql::first_int(conn,
                          "SELECT EXISTS (SELECT 1 FROM collections WHERE library_id = ? AND deleted_hlc IS NULL AND "
                          "lower(trim(name)) = lower(trim(?)) AND id IS NOT ?)",
                          library_id, name, except_id);
  if (!v) return std::unexpected(v.error());
  return v->value_or(0) != 0;
}

std::expected<CollectionRow, ApiError> find_collection(sqlite::Connection& conn, int64_t collection_id,
                                                       std::string_view library_id) {
  // The library is part of the lookup, so an id from another library ends in the same no-row
  // branch as a deleted one.
  auto stmt = sql::prepare_bound(
      conn, "SELECT id, name FROM collections WHERE id = ? AND library_id = ? AND deleted_hlc IS NULL", collection_id,
      library_id);
  if (!stmt) return std::unexpected(app_file::database_error_to_api(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(app_file::database_error_to_api(row.error()));
  if (!*row) return std::unexpected(app_file::file_error(ErrorCode::InvalidParam, "This collection no longer exists."));
  return CollectionRow{stmt->column_int(0), stmt->column_string(1)};
}

sqlite::Result<std::vector<CollectionSummary>> list_collection_summaries(sqlite::Connection& conn,
                                                                         std::string_view library_id,
                                                                         const VaultFilter& vault,
                                                                         bool show_protected_items) {
  // NATURAL_ORDER is not built into SQLite and has to be registered on the connection, or
  // preparing fails. The id settles equal names; the result keeps the order of these rows.
  auto stmt = sql::prepare_bound(conn,
                                 "SELECT id, name FROM collections WHERE library_id = ? AND deleted_hlc IS NULL ORDER "
                                 "BY name COLLATE NATURAL_ORDER, id",
                                 library_id);
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<CollectionRow> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    rows.push_back({stmt->column_int(0), stmt->column_string(1)});
  }
  // Counts entries whose item is neither deleted nor trashed, whatever its visibility. It serves
  // to tell an empty collection from one whose items are merely out of sight.
  QueryBuilder total(
      "SELECT ci.collection_id, COUNT(*) FROM collection_items ci JOIN collections col ON col.id = ci.collection_id "
      "AND col.deleted_hlc IS NULL AND col.library_id = ? JOIN assets a ON a.id = ci.asset_id AND a.deleted_hlc IS "
      "NULL AND a.trashed_at_ms IS NULL WHERE ci.deleted_hlc IS NULL GROUP BY ci.collection_id");
  total.bind_text(library_id);
  auto totals = counts_by_collection(conn, total);
  if (!totals) return std::unexpected(totals.error());
  // Counts what the viewer may see now. Unlike the total, it also needs a live master resource
  // belonging to the item, so an entry without one is in the total but not here.
  QueryBuilder visible(
      "SELECT ci.collection_id, COUNT(*) FROM collection_items ci JOIN collections col ON col.id = ci.collection_id "
      "AND col.deleted_hlc IS NULL JOIN assets a ON a.id = ci.asset_id JOIN asset_resources r ON r.id = "
      "a.master_resource_id AND r.asset_id = a.id AND r.deleted_hlc IS NULL LEFT JOIN locations l ON l.id = ");
  // Completes the open "l.id = " of the join above, so nothing may be pushed in between.
  visible.push(visible_location_sql())
      .push(" WHERE ci.deleted_hlc IS NULL AND a.deleted_hlc IS NULL AND a.trashed_at_ms IS NULL");
  if (!show_protected_items) visible.push(" AND ").push(public_visible_predicate("a"));
  push_vault_scope_filter(vault, visible, "a.");
  push_library_filter(library_id, visible, "a.");
  push_library_filter(library_id, visible, "col.");
  visible.push(" GROUP BY ci.collection_id");
  auto visibles = counts_by_collection(conn, visible);
  if (!visibles) return std::unexpected(visibles.error());
  std::vector<CollectionSummary> out;
  for (auto& row : rows) {
    const auto v = visibles->find(row.id);
    const int64_t shown = v == visibles->end() ? 0 : v->second;
    const bool empty = !totals->contains(row.id);
    // With total 1 and shown 0 the collection is left out, as listing it would reveal that
    // something is hidden. With no total at all it is listed with 0.
    if (shown > 0 || empty) out.push_back({row.id, std::move(row.name), shown});
  }
  return out;
}

sqlite::Result<void> delete_collection_rows(sqlite::Connection& conn, int64_t collection_id) {
  const Revision rev = next_revision();
  const int64_t at = collection_now();
  // Both statements take the same five values in the same order, so one call binds either; a
  // change to one placeholder list must be made in the other. The deleted_hlc test keeps entries
  // removed earlier at their first tombstone revision.
  for (std::string_view text : {
           "UPDATE collection_items SET deleted_hlc = ?, revision_hlc = ?, revision_actor_id = ?, updated_at_ms = ? "
           "WHERE collection_id = ? AND deleted_hlc IS NULL",
           "UPDATE collections SET deleted_hlc = ?, revision_hlc = ?, revision_actor_id = ?, updated_at_ms = ? WHERE "
           "id = ? AND deleted_hlc IS NULL",
       }) {
    // The hlc is bound twice, so deleted_hlc equals revision_hlc on a row tombstoned here.
    auto n = sql::change(conn, text, rev.hlc, rev.hlc, rev.actor_id, at, collection_id);
    if (!n) return std::unexpected(n.error());
  }
  return {};
}

sqlite::Result<int64_t> repoint_collection_items(sqlite::Connection& conn, int64_t host_asset_id,
                                                 int64_t source_asset_id, const Revision& rev, int64_t now_ms) {
  // Revision and time come from the caller, which can share them with its other writes. A
  // collection already holding the host item ends up with two entries for it; nothing is merged.
  return sql::change(conn,
                     "UPDATE collection_items SET asset_id = ?, revision_hlc = ?, revision_actor_id = ?, updated_at_ms "
                     "= ? WHERE asset_id = ? AND deleted_hlc IS NULL",
                     host_asset_id, rev.hlc, rev.actor_id, now_ms, source_asset_id);
}

void push_bind_list(QueryBuilder& builder, std::span<const int64_t> ids) {
  builder.push_ids(ids);
}

sqlite::Result<AddedEntries> add_entries(sqlite::Connection& conn, int64_t collection_id,
                                         std::span<const int64_t> asset_ids) {
  AddedEntries out;
  // Runs before the inserts, so the new entries are not counted as duplicates. Chunks keep the
  // number of bound values per statement limited, and DISTINCT counts an item held by several
  // entries once within a chunk.
  for (size_t at = 0; at < asset_ids.size(); at += kIdChunk) {
    auto chunk = asset_ids.subspan(at, std::min(kIdChunk, asset_ids.size() - at));
    QueryBuilder q(
        "SELECT COUNT(DISTINCT asset_id) FROM collection_items WHERE deleted_hlc IS NULL AND collection_id = ?");
    q.bind_int(collection_id).push(" AND asset_id IN (");
    push_bind_list(q, chunk);
    q.push(")");
    auto stmt = q.prepare(conn);
    if (!stmt) return std::unexpected(stmt.error());
    auto n = dao::single_int(*stmt);
    if (!n) return std::unexpected(n.error());
    out.duplicates += *n;
  }
  // An empty collection gives 0, so its first entry lands on 65536. With a top position of 196608
  // the next two get 262144 and 327680.
  auto base = sql::first_int(
      conn, "SELECT COALESCE(MAX(position), 0) FROM collection_items WHERE collection_id = ? AND deleted_hlc IS NULL",
      collection_id);
  if (!base) return std::unexpected(base.error());
  // One revision and one time cover the whole batch.
  const Revision rev = next_revision();
  const int64_t at = collection_now();
  auto insert = conn.prepare(
      "INSERT INTO collection_items (uuid, collection_id, asset_id, position, revision_hlc, revision_actor_id, "
      "created_at_ms, updated_at_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?) RETURNING id");
  if (!insert) return std::unexpected(insert.error());
  int64_t position = base->value_or(0);
  for (int64_t asset : asset_ids) {
    // Appends past the top of the range wrap nowhere: the database refuses an overflowing
    // position rather than storing a smaller one.
    if (__builtin_add_overflow(position, kCollectionPositionStep, &position)) {
      return std::unexpected(sqlite::Error{1, 1, "collection positions are exhausted"});
    }
    // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset must
    // come first in each round.
    insert->reset();
    if (auto b = insert->bind_all(util::new_uuid(), collection_id, asset, position, rev.hlc, rev.actor_id, at, at); !b) {
      return std::unexpected(b.error());
    }
    auto id = dao::single_int(*insert);
    if (!id) return std::unexpected(id.error());
    out.entry_ids.push_back(*id);
  }
  return out;
}

std::vector<EntryPosition> plan_entry_move(const std::vector<EntryPosition>& order,
                                           std::span<const int64_t> moved_ids, std::optional<int64_t> before) {
  // Membership is all that is taken from the request. Walking the current order below keeps that
  // order among the moved entries, collapses repeated ids and drops unknown ones.
  const std::unordered_set<int64_t> moving(moved_ids.begin(), moved_ids.end());
  std::vector<EntryPosition> moved;
  std::vector<EntryPosition> rest;
  for (const auto& e : order) (moving.contains(e.id) ? moved : rest).push_back(e);
  if (moved.empty()) return {};
  // The end is the default; it stands when the target is absent, is moved itself and so is not in
  // rest, or is unknown.
  size_t index = rest.size();
  if (before) {
    for (size_t i = 0; i < rest.size(); ++i) {
      if (rest[i].id == *before) {
        index = i;
        break;
      }
    }
  }
  using Wide = __int128;
  // 128 bits hold the distance from INT64_MIN to INT64_MAX and its product with k, either of which
  // would overflow 64 bits.
  const auto n = static_cast<Wide>(moved.size());
  const Wide step = kCollectionPositionStep;
  // With no other entry left, the bounds 0 and step * (n + 1) give 65536, 131072 and so on.
  Wide low = 0;
  Wide high = step * (n + 1);
  if (index > 0) {
    low = rest[index - 1].position;
    // Past the last entry there is no upper neighbour, so one is assumed far enough away that the
    // moved entries come out a full step apart. The front case below mirrors this downwards.
    high = index < rest.size() ? Wide(rest[index].position) : low + step * (n + 1);
  } else if (!rest.empty()) {
    high = rest.front().position;
    low = high - step * (n + 1);
  }
  const Wide limit = kCollectionPositionLimit;
  std::vector<EntryPosition> changed;
  // n distinct integers fit strictly between the bounds when the distance is at least n + 1.
  // Between 65536 and 65537 one entry has no room, so control falls through to the renumbering.
  if (high - low > n) {
    std::vector<EntryPosition> spread;
    bool in_range = true;
    for (Wide k = 1; k <= n; ++k) {
      // Multiplying before dividing keeps the spread even: one entry between 65536 and 131072 gets
      // 98304. For two entries before 65536, low is -131072 and the results are -65536 and 0.
      const Wide p = low + ((high - low) * k) / (n + 1);
      // One position outside the range drops the whole spread, which is why it is collected apart
      // from changed.
      if (p > limit || p < -limit) {
        in_range = false;
        break;
      }
      spread.push_back({moved[static_cast<size_t>(k - 1)].id, static_cast<int64_t>(p)});
    }
    if (in_range) {
      for (size_t k = 0; k < spread.size(); ++k) {
        // spread and moved run in parallel, so this compares an entry's new position with its old
        // one. Moving an entry to where it already stands can yield an empty answer.
        if (spread[k].position != moved[k].position) changed.push_back(spread[k]);
      }
      return changed;
    }
  }
  // The gap is too small (or the positions would leave the safe range): renumber everything.
  std::vector<EntryPosition> all(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(index));
  all.insert(all.end(), moved.begin(), moved.end());
  all.insert(all.end(), rest.begin() + static_cast<std::ptrdiff_t>(index), rest.end());
  for (size_t j = 0; j < all.size(); ++j) {
    // Restarting at 65536 also pulls negative or very large positions back. Entries that were not
    // moved can appear in the answer too.
    const int64_t p = kCollectionPositionStep * static_cast<int64_t>(j + 1);
    if (all[j].position != p) changed.push_back({all[j].id, p});
  }
  return changed;
}

sqlite::Result<void> move_entries(sqlite::Connection& conn, int64_t collection_id, std::span<const int64_t> entry_ids,
                                  std::optional<int64_t> before) {
  // The planner takes neighbours by index, so the rows must arrive sorted by position; uuid fixes
  // the order of equal positions.
  auto stmt = sql::prepare_bound(conn,
                                 "SELECT id, position FROM collection_items WHERE collection_id = ? AND deleted_hlc IS "
                                 "NULL ORDER BY position, uuid",
                                 collection_id);
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<EntryPosition> order;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    order.push_back({stmt->column_int(0), stmt->column_int(1)});
  }
  const auto changed = plan_entry_move(order, entry_ids, before);
  // Leaving here means a move without effect takes no revision and touches no row.
  if (changed.empty()) return {};
  const Revision rev = next_revision();
  const int64_t at = collection_now();
  auto update = conn.prepare(
      "UPDATE collection_items SET position = ?, revision_hlc = ?, revision_actor_id = ?, updated_at_ms = ? WHERE id "
      "= ?");
  if (!update) return std::unexpected(update.error());
  // The ids come from the live rows read above, so matching on id alone stays within this
  // collection.
  for (const auto& e : changed) {
    update->reset();
    if (auto b = update->bind_all(e.position, rev.hlc, rev.actor_id, at, e.id); !b) return std::unexpected(b.error());
    if (auto r = update->run(); !r) return std::unexpected(r.error());
  }
  return {};
}

sqlite::Result<int64_t> remove_entries(sqlite::Connection& conn, int64_t collection_id,
                                       std::span<const int64_t> entry_ids) {
  const Revision rev = next_revision();
  const int64_t at = collection_now();
  int64_t removed = 0;
  // An empty list skips the loop and answers 0. An id repeated in a later chunk is not counted
  // again, because its row is no longer live by then.
  for (size_t i = 0; i < entry_ids.size(); i += kIdChunk) {
    auto chunk = entry_ids.subspan(i, std::min(kIdChunk, entry_ids.size() - i));
    QueryBuilder q("UPDATE collection_items SET deleted_hlc = ?");
    // Each value is bound right after its placeholder is pushed; the order of binds must follow
    // the order of the question marks in the text.
    q.bind_text(rev.hlc).push(", revision_hlc = ?").bind_text(rev.hlc);
    q.push(", revision_actor_id = ?").bind_text(rev.actor_id).push(", updated_at_ms = ?").bind_int(at);
    q.push(" WHERE deleted_hlc IS NULL AND collection_id = ?").bind_int(collection_id).push(" AND id IN (");
    push_bind_list(q, chunk);
    q.push(")");
    auto stmt = q.prepare(conn);
    if (!stmt) return std::unexpected(stmt.error());
    auto n = dao::run_changes(conn, *stmt);
    if (!n) return std::unexpected(n.error());
    removed += *n;
  }
  return removed;
}

}  // namespace kz::media_lib
