/*
 * Carries out the reads and changes on one library's collections and sorts every outcome into a
 * value, a refusal or a database error. The changing functions run inside in_transaction, where
 * the outer result holds a database failure and the inner one a refusal or the answer. Work on an
 * existing collection starts with find_collection, because the row functions called after it
 * receive the collection id without the library id. Checks and writes share a transaction, so what
 * a check found still holds when the write runs. Listing changes nothing and uses a plain
 * connection.
 */
#include "media_lib/collections/collection_service.hpp"

#include <unordered_set>

#include "media_lib/media/media_repository.hpp"
#include "media_lib/support/statements.hpp"
#include "util-common/id.hpp"
#include "util-common/time.hpp"

namespace kz::media_lib {

using app_file::ApiError;
using app_file::ErrorCode;

namespace {

template <class T>
using Answer = std::expected<T, ApiError>;

// Runs `f` in one BEGIN IMMEDIATE transaction. `f` answers a refusal or a value inside a
// database result: a database failure rolls back; a refusal is found before anything is
// written, so the (empty) transaction commits.
template <class T, class F>
Answer<T> in_transaction(Database& db, F&& f) {
  // The written-out return type lets `f` return either layer: std::unexpected with a sqlite error
  // fills the outer result and rolls back, while an Answer holding a refusal counts as success for
  // the database and commits.
  auto r = db.transaction([&](sqlite::Connection& conn) -> sqlite::Result<Answer<T>> { return f(conn); });
  if (!r) return std::unexpected(app_file::database_error_to_api(r.error()));
  return std::move(*r);
}

ApiError db_failure(const sqlite::Error& e) { return app_file::database_error_to_api(e); }

ApiError name_taken() { return app_file::file_error(ErrorCode::InvalidParam, "A collection with this name already exists."); }

// The ids of `ids` that may join a collection of the library, in their order.
sqlite::Result<std::vector<int64_t>> joinable_items(sqlite::Connection& conn, std::string_view library_id,
                                                    const std::vector<int64_t>& ids) {
  // Collects matches from all chunks first, since the statements return rows in no promised order.
  // An empty `ids` runs no statement and gives an empty list.
  std::unordered_set<int64_t> found;
  std::span<const int64_t> all(ids);
  for (size_t at = 0; at < all.size(); at += kIdChunk) {
    // The last chunk may be shorter. With kIdChunk + 1 ids the first statement takes kIdChunk of
    // them and the second takes one, which bounds the bound parameters per statement.
    auto chunk = all.subspan(at, std::min(kIdChunk, all.size() - at));
    QueryBuilder q("SELECT id FROM assets WHERE deleted_hlc IS NULL AND trashed_at_ms IS NULL AND library_id = ?");
    // The library id must be bound before the list, because its placeholder comes first in the
    // text.
    q.bind_text(library_id).push(" AND id IN (");
    push_bind_list(q, chunk);
    q.push(")");
    auto stmt = q.prepare(conn);
    if (!stmt) return std::unexpected(stmt.error());
    for (;;) {
      auto more = stmt->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      found.insert(stmt->column_int(0));
    }
  }
  std::vector<int64_t> out;
  // Walking the input again restores the caller's order: for 9, 7 the result is 9, 7 whichever row
  // came back first. A repeated id would be kept here, so add_to_collection removes repeats
  // beforehand.
  for (int64_t id : ids) {
    if (found.contains(id)) out.push_back(id);
  }
  return out;
}

}  // namespace

Answer<std::vector<CollectionSummary>> list_collections(Database& db, std::string_view library_id,
                                                        const VaultFilter& vault, bool show_protected_items) {
  auto r = db.with_connection([&](sqlite::Connection& conn) {
    return list_collection_summaries(conn, library_id, vault, show_protected_items);
  });
  if (!r) return std::unexpected(db_failure(r.error()));
  return std::move(*r);
}

Answer<CollectionSummary> create_collection(Database& db, std::string_view library_id, std::string_view name) {
  // Checked before the transaction, so a bad name never takes the write lock. From here on
  // `*valid` is used instead of `name`: it is the cleaned form, " Road " becoming "Road".
  auto valid = validate_collection_name(name);
  if (!valid) return std::unexpected(valid.error());
  return in_transaction<CollectionSummary>(db, [&](sqlite::Connection& conn) -> sqlite::Result<Answer<CollectionSummary>> {
    // No id is excepted, since the new collection has no row yet. The write lock is already held,
    // so no other connection can insert the name between this check and the INSERT.
    auto taken = collection_name_taken(conn, library_id, *valid, std::nullopt);
    if (!taken) return std::unexpected(taken.error());
    if (*taken) return Answer<CollectionSummary>(std::unexpected(name_taken()));
    const Revision rev = next_revision();
    const auto now = static_cast<int64_t>(util::now_ms());
    auto stmt = sql::prepare_bound(conn,
                                   "INSERT INTO collections (uuid, library_id, name, revision_hlc, revision_actor_id, "
                                   "created_at_ms, updated_at_ms) VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING id",
                                   util::new_uuid(), library_id, *valid, rev.hlc, rev.actor_id, now, now);
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    // The id has to be read before the next step, which leaves the returned row and runs the
    // statement to its end, where an error can still appear.
    const int64_t id = stmt->column_int(0);
    if (auto done = stmt->step(); !done) return std::unexpected(done.error());
    return Answer<CollectionSummary>(CollectionSummary{id, *valid, 0});
  });
}

Answer<void> rename_collection(Database& db, std::string_view library_id, int64_t collection_id,
                               std::string_view name) {
  return in_transaction<void>(db, [&](sqlite::Connection& conn) -> sqlite::Result<Answer<void>> {
    // The look-up comes before the name check, so a missing collection is reported as missing even
    // when the new name is bad too.
    if (auto found = find_collection(conn, collection_id, library_id); !found) {
      return Answer<void>(std::unexpected(found.error()));
    }
    auto valid = validate_collection_name(name);
    if (!valid) return Answer<void>(std::unexpected(valid.error()));
    // Passing the collection's own id keeps it from clashing with itself, so "Trips" can become
    // "TRIPS".
    auto taken = collection_name_taken(conn, library_id, *valid, collection_id);
    if (!taken) return std::unexpected(taken.error());
    if (*taken) return Answer<void>(std::unexpected(name_taken()));
    const Revision rev = next_revision();
    // The statement need not name the library: find_collection has already refused a foreign or
    // deleted collection in this same transaction.
    auto n = sql::change(conn,
                         "UPDATE collections SET name = ?, revision_hlc = ?, revision_actor_id = ?, updated_at_ms = ? "
                         "WHERE id = ? AND deleted_hlc IS NULL",
                         *valid, rev.hlc, rev.actor_id, static_cast<int64_t>(util::now_ms()), collection_id);
    if (!n) return std::unexpected(n.error());
    return Answer<void>();
  });
}

Answer<void> delete_collection(Database& db, std::string_view library_id, int64_t collection_id) {
  return in_transaction<void>(db, [&](sqlite::Connection& conn) -> sqlite::Result<Answer<void>> {
    // delete_collection_rows knows nothing of the library, so this look-up is what keeps another
    // library's collection from being deleted.
    if (auto found = find_collection(conn, collection_id, library_id); !found) {
      return Answer<void>(std::unexpected(found.error()));
    }
    if (auto d = delete_collection_rows(conn, collection_id); !d) return std::unexpected(d.error());
    return Answer<void>();
  });
}

Answer<AddedEntries> add_to_collection(Database& db, std::string_view library_id, int64_t collection_id,
                                       std::span<const int64_t> asset_ids) {
  if (asset_ids.empty()) return std::unexpected(app_file::file_error(ErrorCode::InvalidParam, "Nothing to add."));
  std::vector<int64_t> unique;
  std::unordered_set<int64_t> seen;
  for (int64_t id : asset_ids) {
    // insert().second is true for the first sighting of an id, so 7, 7, 9 becomes 7, 9 with the
    // order kept.
    if (seen.insert(id).second) unique.push_back(id);
  }
  return in_transaction<AddedEntries>(db, [&](sqlite::Connection& conn) -> sqlite::Result<Answer<AddedEntries>> {
    if (auto found = find_collection(conn, collection_id, library_id); !found) {
      return Answer<AddedEntries>(std::unexpected(found.error()));
    }
    // Runs inside the transaction, so an item cannot be trashed by another connection between this
    // check and the insertion.
    auto items = joinable_items(conn, library_id, unique);
    if (!items) return std::unexpected(items.error());
    // When no id may join, the answer is a success with no entries, unlike the refusal for an
    // empty request.
    if (items->empty()) return Answer<AddedEntries>(AddedEntries{});
    auto added = add_entries(conn, collection_id, *items);
    if (!added) return std::unexpected(added.error());
    return Answer<AddedEntries>(std::move(*added));
  });
}

Answer<int64_t> remove_collection_entries(Database& db, std::string_view library_id, int64_t collection_id,
                                          std::span<const int64_t> entry_ids) {
  return in_transaction<int64_t>(db, [&](sqlite::Connection& conn) -> sqlite::Result<Answer<int64_t>> {
    // An empty `entry_ids` still gets this look-up, so a missing collection is refused here where
    // an empty move would succeed.
    if (auto found = find_collection(conn, collection_id, library_id); !found) {
      return Answer<int64_t>(std::unexpected(found.error()));
    }
    auto n = remove_entries(conn, collection_id, entry_ids);
    if (!n) return std::unexpected(n.error());
    return Answer<int64_t>(*n);
  });
}

Answer<void> move_collection_entries(Database& db, std::string_view library_id, int64_t collection_id,
                                     std::span<const int64_t> entry_ids, std::optional<int64_t> before_entry_id) {
  if (entry_ids.empty()) return {};
  return in_transaction<void>(db, [&](sqlite::Connection& conn) -> sqlite::Result<Answer<void>> {
    if (auto found = find_collection(conn, collection_id, library_id); !found) {
      return Answer<void>(std::unexpected(found.error()));
    }
    // `before_entry_id` goes through unchecked by this function; any failure of move_entries is
    // treated as a database failure and rolls the whole move back.
    if (auto m = move_entries(conn, collection_id, entry_ids, before_entry_id); !m) return std::unexpected(m.error());
    return Answer<void>();
  });
}

}  // namespace kz::media_lib
