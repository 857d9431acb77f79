/*
 * Gives vault media that lack a sealed cover one, batch by batch, from a background loop. A round
 * looks up the active session and hands it to one pass; the pass queries candidates, makes and
 * records their covers, and answers the ids that changed, which the loop publishes as a single
 * event. The `excluded` set belongs to the loop and is bound into the query, so a medium that got
 * no cover is left alone until the worker is started again.
 */
#include "e2e/cover_backfill.hpp"

#include <exception>

#include <nlohmann/json.hpp>

#include "app_state/active_session.hpp"
#include "app_state/vault_settings.hpp"
#include "app-support/event_bus.hpp"
#include "app-support/world_gate.hpp"
#include "media_lib/media/asset_files.hpp"
#include "media_lib/media/dao/resource_dao.hpp"
#include "media_lib/media/media_repository.hpp"
#include "fs-support/write_gate.hpp"
#include "observability/log.hpp"

namespace kz::e2e {

namespace {

constexpr std::string_view kLog = "e2e::backfill";

// Built on the first call and then reused, as just the two bound values vary. Parameter 1 is a
// JSON array that json_each unpacks, so an id list of whatever length needs one placeholder;
// parameter 2 is the session's scope tag. The IS NULL test stands beside NOT LIKE because NULL NOT
// LIKE gives NULL, which would drop media without a cover.
const std::string& candidate_sql() {
  static const std::string sql =
      "SELECT a.id AS id, " + std::string(media_lib::PATH_EXPR) +
      " AS path, COALESCE(r.file_type, c.file_type) AS file_type, COALESCE(r.thumb_rel, c.thumb_rel) AS thumbs " +
      media_lib::asset_source_from_sql() +
      " WHERE a.deleted_hlc IS NULL AND " + std::string(media_lib::FILE_HERE_EXPR) +
      " AND l.crypto_scheme IS NOT NULL AND COALESCE(r.file_type, c.file_type) IN (1, 2, 4) AND (COALESCE(r.thumb_rel, c.thumb_rel) IS NULL OR "
      "COALESCE(r.thumb_rel, c.thumb_rel) NOT LIKE 'sealed/%') AND a.id NOT IN (SELECT value FROM json_each(?)) AND "
      "a.scope_tag IN (X'00000000000000000000000000000000', ?) LIMIT " +
      std::to_string(kBackfillBatch);
  return sql;
}

}  // namespace

sqlite::Result<std::vector<BackfillCandidate>> load_backfill_candidates(media_lib::Database& db,
                                                                        const std::set<int64_t>& excluded,
                                                                        std::span<const uint8_t> scope_tag) {
  // An empty set gives `[]`, which yields no rows, so NOT IN lets each medium through; {3, 7}
  // gives `[3,7]`.
  const std::string ids = nlohmann::json(std::vector<int64_t>(excluded.begin(), excluded.end())).dump();
  return db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::vector<BackfillCandidate>> {
    auto stmt = conn.prepare(candidate_sql());
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, ids); !b) return std::unexpected(b.error());
    if (auto b = stmt->bind_blob(2, scope_tag); !b) return std::unexpected(b.error());
    std::vector<BackfillCandidate> out;
    for (;;) {
      auto more = stmt->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      out.push_back({stmt->column_int(0), stmt->column_string(1), stmt->column_optional_int(2),
                     stmt->column_optional_text(3)});
    }
    return out;
  });
}

Result<std::vector<int64_t>> run_cover_backfill_pass(media_lib::Database& db, const CoverPlaces& places,
                                                     const e2e_core::VaultSession& session, std::set<int64_t>& excluded) {
  const auto tag = e2e_core::scope_tag_for_key(session.vault_key.span());
  auto candidates = load_backfill_candidates(db, excluded, tag);
  if (!candidates) return e2e_core::fail("failed to load cover backfill candidates: " + candidates.error().message);
  std::vector<int64_t> changed;
  for (const auto& c : *candidates) {
    // The new cover is noted before it is written: a kill before it is recorded leaves it to
    // the next start to remove.
    CoverWorkNote note = begin_cover_work(places, c.thumbs);
    if (c.thumbs && !c.thumbs->empty()) cover_file_shared(db, places.thumbnails_dir, c.id, *c.thumbs);
    // One medium's failure, however it happens, is that medium's: the pass and the worker go on.
    auto made = [&]() -> Result<std::optional<std::string>> {
      try {
        return make_vault_cover(db, places, session, CoverMedium{c.id, c.path, c.file_type, true}, note);
      } catch (const std::exception& e) {
        return e2e_core::fail(std::string("failed to make the cover: ") + e.what());
      }
    }();
    // An error and an empty value both mean no cover, and both lead to exclusion below, but just
    // the error is logged.
    if (made && *made) {
      // No row names the new file when recording fails, so it is removed before the pass stops.
      // The id does not join `excluded`, so a later pass can take it up again.
      if (auto set = media_lib::set_media_thumbnail(db, c.id, **made); !set) {
        (void)fs_support::gate_remove_file_if_exists(places.thumbnails_dir / **made);
        note.end(std::nullopt);
        return e2e_core::fail("failed to record backfilled cover: " + set.error().message);
      }
      note.end(places.thumbnails_dir / **made);
      changed.push_back(c.id);
      continue;
    }
    note.end(std::nullopt);
    if (!made) KZ_WARN(kLog, "[e2e-thumbs] backfill failed for media {}: {}", c.id, made.error());
    // Without this the query would return the medium again next round; twelve such media would
    // fill the batch and could keep the rest from being reached.
    excluded.insert(c.id);
    // The query admits no sealed cover, so this old one is plain: the row stops naming it, and the
    // id is reported although no new cover exists.
    if (c.thumbs && !c.thumbs->empty()) {
      const int64_t ids[] = {c.id};
      if (auto cleared = media_lib::clear_master_thumbnails(db, ids); !cleared) {
        KZ_WARN(kLog, "[e2e-thumbs] failed to clear stale cover for media {}: {}", c.id, cleared.error().message);
      }
      changed.push_back(c.id);
    }
  }
  return changed;
}

void run_e2e_thumbs_worker(const app::StateRegistry& states, const app::AppPaths& paths,
                           const app_support::CancellationToken& token, BackfillPauses pauses) {
  std::set<int64_t> excluded;
  for (;;) {
    if (auto gate = states.get<app_support::WorldGate>()) {
      if (!gate->wait_open(token)) return;
    }
    if (token.is_cancelled()) return;
    bool refreshed = false;
    auto slot = states.get<app::ActiveSessionSlot>();
    auto sessions = states.get<e2e_core::SessionStore>();
    auto db = states.get<media_lib::Database>();
    std::optional<e2e_core::VaultSession> session;
    if (slot && sessions) {
      if (auto id = slot->active_session_id()) session = sessions->get_session(*id);
    }
    if (session && db) {
      auto names = states.get<app::FileNameConfigStore>();
      const CoverPlaces places{paths.thumbnails_dir, paths.cover_capture_dir, paths.preview_temp_dir,
                               names ? app::read_file_name_config_store(*names).config : app::default_file_name_config(),
                               paths.e2e_dir};
      // An exception becomes an error like one the pass returns: it is logged and the loop goes on
      // to its idle pause.
      auto pass = [&]() -> Result<std::vector<int64_t>> {
        try {
          return run_cover_backfill_pass(*db, places, *session, excluded);
        } catch (const std::exception& e) {
          return e2e_core::fail(std::string("the pass ended abnormally: ") + e.what());
        }
      }();
      if (!pass) {
        KZ_WARN(kLog, "[e2e-thumbs] backfill pass error: {}", pass.error());
      } else if (!pass->empty()) {
        refreshed = true;
        KZ_INFO(kLog, "[e2e-thumbs] refreshed {} cover(s)", pass->size());
        if (auto bus = states.get<app_support::BusState>()) {
          app_support::publish_event(*bus, app_support::WebviewEvent{app_support::WebviewEvent::CoversChanged{*pass}});
        }
      }
    }
    // Still in scope during the pause, the session object would otherwise be held, vault key
    // included, for 20 seconds by default when idle.
    session.reset();
    // A changed cover suggests more are waiting: 30 media that can be covered take passes of 12,
    // 12 and 6, one second apart by default.
    if (!app_support::sleep_for(refreshed ? pauses.busy : pauses.idle, token)) return;
  }
}

// `paths` is copied into the closure, but `states` is held by reference and must outlive the
// worker.
app_support::TaskManager::Worker e2e_thumbs_worker(app::StateRegistry& states, const app::AppPaths& paths) {
  return [&states, paths](const app_support::CancellationToken& token) { run_e2e_thumbs_worker(states, paths, token); };
}

}  // namespace kz::e2e
