/*
 * Puts the semantic search state into the registry and later joins the library database to it; the
 * second step does nothing unless both lookups succeed, so it belongs after them.
 */
#include "ai/semantic_bootstrap.hpp"

#include "ai/semantic_catalog.hpp"
#include "ai/semantic_search.hpp"
#include "media_lib/database.hpp"

namespace kz::ai {

void manage_semantic_search(app::StateRegistry& states, const app::AppPaths& paths) {
  states.manage(std::make_shared<SemanticSearch>(new_semantic_pack(paths.models_dir, app::load_app_config().models)));
}

void attach_semantic_database(app::StateRegistry& states, const app::AppPaths&) {
  auto search = states.get<SemanticSearch>();
  auto db = states.get<media_lib::Database>();
  if (search && db) search->attach_database(db);
}

}  // namespace kz::ai
