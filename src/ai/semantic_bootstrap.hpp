// What start-up does for semantic search: manage its state over the semantic model pack, and
// attach the library database to it once that is open.
#pragma once

#include "app_state/app_paths.hpp"
#include "app_state/state_registry.hpp"

namespace kz::ai {

// Manages `SemanticSearch` over the semantic pack in the models folder.
void manage_semantic_search(app::StateRegistry& states, const app::AppPaths& paths);
// Hands the managed library database to the managed `SemanticSearch` (once).
void attach_semantic_database(app::StateRegistry& states, const app::AppPaths& paths);

}  // namespace kz::ai
