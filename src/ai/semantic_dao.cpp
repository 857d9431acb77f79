/*
 * Builds and runs the SQL that keeps image and video vectors, keyed by model and content hash,
 * with a frame index added for video frames. One shared condition decides which library items take
 * part, so the counts and both candidate queries agree on what is eligible. An indexer can take
 * candidates, store vectors for them, and thereby remove them from the next candidate query;
 * loading then reads back the rows that hold a vector. A row with a NULL vector is a deliberate
 * state: the item is done but has nothing to search.
 */
#include "ai/semantic_dao.hpp"

#include "media_lib/database.hpp"
#include "media_lib/media/asset_files.hpp"
#include "media_lib/media/media_repository.hpp"

namespace kz::ai {
namespace {

// The scope tag of public rows: 16 zero bytes.
constexpr std::string_view kPublicTag = "X'00000000000000000000000000000000'";

sqlite::Result<uint64_t> run_counting(sqlite::Connection& conn, const std::string& sql, std::string_view model,
                                      bool bind_model) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  // The flag is false for SQL without a placeholder, where there is no parameter 1 to bind.
  if (bind_model) {
    if (auto b = stmt->bind(1, model); !b) return std::unexpected(b.error());
  }
  if (auto r = stmt->run(); !r) return std::unexpected(r.error());
  // The change count belongs to the latest statement on the connection, so it must be read before
  // another one runs.
  return static_cast<uint64_t>(conn.changes());
}

}  // namespace

// Returns a bare condition to follow WHERE, and relies on the aliases a, c, l and r of the shared
// media source. Both the asset and its content must carry the public tag, and a location must
// exist that has no encryption scheme. The file type of r takes precedence over that of c, and
// only types 1 and 2 pass.
std::string public_plaintext_condition() {
  const std::string tag(kPublicTag);
  return "a.deleted_hlc IS NULL AND a.trashed_at_ms IS NULL AND a.scope_tag = " + tag + " AND c.scope_tag = " + tag +
         " AND l.id IS NOT NULL AND l.crypto_scheme IS NULL AND " + std::string(media_lib::FILE_HERE_EXPR) +
         " AND COALESCE(r.file_type, c.file_type) IN (1, 2)";
}

// The model is tested in the join rather than in WHERE, so contents without a vector row survive
// with a NULL e.hash. The CASE yields a hash only for those, and COUNT skips the NULLs: three
// hashes of which one has no row give 3 and 1. DISTINCT keeps a content with several source rows
// from counting twice.
std::string index_counts_sql() {
  return "SELECT COUNT(DISTINCT c.hash), COUNT(DISTINCT CASE WHEN e.hash IS NULL THEN c.hash END) " +
         media_lib::asset_source_from_sql() +
         " LEFT JOIN content_embeddings e ON e.model = ? AND e.hash = c.hash WHERE " + public_plaintext_condition();
}

// Grouping by hash offers a content once, however many assets share it, and its most recent import
// decides its place. Any existing row for the model excludes the content, even one with a NULL
// vector, so an item that gave no vector is not tried again. The placeholders are the model, then
// the limit.
std::string image_candidates_sql() {
  return "SELECT c.hash AS hash, " + std::string(media_lib::PATH_EXPR) +
         " AS path, COALESCE(r.file_type, c.file_type) AS file_type, c.thumb_rel AS thumb_rel, l.id AS location_id " +
         media_lib::asset_source_from_sql() + " WHERE " + public_plaintext_condition() +
         " AND NOT EXISTS (SELECT 1 FROM content_embeddings e WHERE e.model = ? AND e.hash = c.hash) GROUP BY c.hash "
         "ORDER BY MAX(a.imported_at_ms) DESC LIMIT ?";
}

// Takes only type 2 items that have a frame set with times. One stored frame row is enough to
// exclude the whole video, which is why its rows have to be written together.
std::string frame_candidates_sql() {
  return "SELECT c.hash AS hash, s.times_ms AS times_ms " + media_lib::asset_source_from_sql() +
         " JOIN video_frame_sets s ON s.hash = c.hash WHERE " + public_plaintext_condition() +
         " AND COALESCE(r.file_type, c.file_type) = 2 AND s.times_ms IS NOT NULL AND NOT EXISTS (SELECT 1 FROM "
         "content_frame_embeddings e WHERE e.model = ? AND e.hash = c.hash) GROUP BY c.hash ORDER BY "
         "MAX(a.imported_at_ms) DESC LIMIT ?";
}

sqlite::Result<void> for_each_index_row(media_lib::Database& db, std::string_view model, const ContentRowSink& content,
                                        const FrameRowSink& frame) {
  return db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<void> {
    {
      // The inner block ends this statement before the second one is prepared.
      auto stmt = conn.prepare("SELECT hash, vector FROM content_embeddings WHERE model = ? AND vector IS NOT NULL");
      if (!stmt) return std::unexpected(stmt.error());
      if (auto b = stmt->bind(1, model); !b) return std::unexpected(b.error());
      for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        // The sink runs between two steps of the statement and gets views into the current row, so
        // it must copy what it wants to keep. Rows handed over before a failing step are not taken
        // back; a caller must discard them on error.
        content(stmt->column_text(0), stmt->column_blob(1));
      }
    }
    auto stmt = conn.prepare(
        "SELECT hash, frame_index, vector FROM content_frame_embeddings WHERE model = ? AND vector IS NOT NULL");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, model); !b) return std::unexpected(b.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      frame(stmt->column_text(0), stmt->column_int(1), stmt->column_blob(2));
    }
    return {};
  });
}

sqlite::Result<IndexRows> load_index_rows(media_lib::Database& db, std::string_view model) {
  IndexRows rows;
  auto read = for_each_index_row(
      db, model,
      [&](std::string_view hash, std::span<const uint8_t> blob) {
        // The blob is copied because its view ends with this call. If the read fails later, the
        // partly filled result is dropped and only the error is returned.
        rows.contents.emplace_back(std::string(hash), std::vector<uint8_t>(blob.begin(), blob.end()));
      },
      [&](std::string_view hash, int64_t frame_index, std::span<const uint8_t> blob) {
        rows.frames.push_back({std::string(hash), frame_index, {blob.begin(), blob.end()}});
      });
  if (!read) return std::unexpected(read.error());
  return rows;
}

sqlite::Result<uint64_t> purge_embeddings(media_lib::Database& db, std::string_view model) {
  const std::string tag(kPublicTag);
  return db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<uint64_t> {
    uint64_t total = 0;
    for (std::string_view table : {"content_embeddings", "content_frame_embeddings"}) {
      const std::string t(table);
      // Rows of other models go first, so the second delete cannot count them again. For example,
      // 4 and 1 content rows plus 10 and 2 frame rows answer 17.
      auto other = run_counting(conn, "DELETE FROM " + t + " WHERE model <> ?", model, true);
      if (!other) return other;
      // The table name is spliced in because a name cannot be bound; it comes from the fixed list
      // above. The test looks only for a public contents row with the same hash, so vectors of a
      // trashed item stay as long as that row exists.
      auto unbacked = run_counting(conn,
                                   "DELETE FROM " + t + " WHERE NOT EXISTS (SELECT 1 FROM contents c WHERE c.scope_tag = " +
                                       tag + " AND c.hash = " + t + ".hash)",
                                   model, false);
      if (!unbacked) return unbacked;
      total += *other + *unbacked;
    }
    return total;
  });
}

// Every row of a candidate query over (model, limit), read by `read`.
template <class Row, class Read>
sqlite::Result<std::vector<Row>> read_candidates(media_lib::Database& db, const std::string& sql, std::string_view model,
                                                 int64_t limit, Read read) {
  return db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::vector<Row>> {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    // The query must have exactly these two placeholders in this order, as both candidate queries
    // do.
    if (auto b = stmt->bind_all(model, limit); !b) return std::unexpected(b.error());
    std::vector<Row> out;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      // The reader has to return owned values, since the next step replaces the current row.
      out.push_back(read(*stmt));
    }
    return out;
  });
}

sqlite::Result<std::vector<ContentCandidate>> image_candidates(media_lib::Database& db, std::string_view model,
                                                               int64_t limit) {
  return read_candidates<ContentCandidate>(db, image_candidates_sql(), model, limit, [](sqlite::Statement& stmt) {
    // The column numbers follow the select list of the image query: hash, path, file type,
    // thumbnail, location. A change to one needs the same change in the other.
    return ContentCandidate{stmt.column_string(0), stmt.column_string(1), stmt.column_int(2),
                            stmt.column_optional_text(3), stmt.column_int(4)};
  });
}

sqlite::Result<std::vector<FrameSetCandidate>> frame_candidates(media_lib::Database& db, std::string_view model,
                                                                int64_t limit) {
  return read_candidates<FrameSetCandidate>(db, frame_candidates_sql(), model, limit, [](sqlite::Statement& stmt) {
    return FrameSetCandidate{stmt.column_string(0), stmt.column_string(1)};
  });
}

sqlite::Result<IndexCounts> index_counts(media_lib::Database& db, std::string_view model) {
  const std::string sql = index_counts_sql();
  return db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<IndexCounts> {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, model); !b) return std::unexpected(b.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    IndexCounts counts;
    // An aggregate without grouping returns one row even for an empty library, so the counts are
    // then 0 and 0.
    if (*row) {
      counts.total = static_cast<uint64_t>(stmt->column_int(0));
      counts.missing = static_cast<uint64_t>(stmt->column_int(1));
    }
    return counts;
  });
}

namespace {

// Storing the same key again replaces the vector and its time instead of failing, so an item can
// safely be indexed twice. A NULL replaces an earlier vector too.
constexpr std::string_view kUpsertContent =
    "INSERT INTO content_embeddings (model, hash, vector, created_at_ms) VALUES (?, ?, ?, ?) ON CONFLICT (model, hash) "
    "DO UPDATE SET vector = excluded.vector, created_at_ms = excluded.created_at_ms";
constexpr std::string_view kUpsertFrame =
    "INSERT INTO content_frame_embeddings (model, hash, frame_index, vector, created_at_ms) VALUES (?, ?, ?, ?, ?) ON "
    "CONFLICT (model, hash, frame_index) DO UPDATE SET vector = excluded.vector, created_at_ms = "
    "excluded.created_at_ms";

// An absent vector is written as NULL rather than skipped, since the row itself marks the item as
// done.
sqlite::Result<void> bind_blob_or_null(sqlite::Statement& stmt, int index, const std::optional<std::vector<uint8_t>>& blob) {
  return blob ? stmt.bind_blob(index, *blob) : stmt.bind_null(index);
}

}  // namespace

sqlite::Result<void> upsert_content_embedding(media_lib::Database& db, std::string_view model, std::string_view hash,
                                              const std::optional<std::vector<uint8_t>>& vector, int64_t created_at_ms) {
  return db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<void> {
    auto stmt = conn.prepare(kUpsertContent);
    if (!stmt) return std::unexpected(stmt.error());
    // Fills parameters 1 and 2; the optional vector needs its own call for 3, and the time follows
    // as 4.
    if (auto b = stmt->bind_all(model, hash); !b) return b;
    if (auto b = bind_blob_or_null(*stmt, 3, vector); !b) return b;
    if (auto b = stmt->bind(4, created_at_ms); !b) return b;
    return stmt->run();
  });
}

sqlite::Result<void> upsert_frame_embeddings(media_lib::Database& db, std::string_view model, std::string_view hash,
                                             const std::vector<FrameVector>& rows, int64_t created_at_ms) {
  // If a row fails, none of the video's rows remain and it is offered as a candidate again; a
  // partial set would hide it from that query. An empty list writes nothing, so the video also
  // stays a candidate.
  return db.transaction([&](sqlite::Connection& conn) -> sqlite::Result<void> {
    for (const auto& row : rows) {
      auto stmt = conn.prepare(kUpsertFrame);
      if (!stmt) return std::unexpected(stmt.error());
      if (auto b = stmt->bind_all(model, hash, row.frame_index); !b) return b;
      if (auto b = bind_blob_or_null(*stmt, 4, row.blob); !b) return b;
      if (auto b = stmt->bind(5, created_at_ms); !b) return b;
      if (auto r = stmt->run(); !r) return r;
    }
    return {};
  });
}

sqlite::Result<void> delete_all_embeddings(media_lib::Database& db) {
  return db.with_connection([](sqlite::Connection& conn) -> sqlite::Result<void> {
    // The frame rows are deleted only after the content rows went without an error.
    if (auto r = conn.exec("DELETE FROM content_embeddings"); !r) return r;
    return conn.exec("DELETE FROM content_frame_embeddings");
  });
}

}  // namespace kz::ai
