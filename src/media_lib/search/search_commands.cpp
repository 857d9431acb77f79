/*
 * Answers a search_suggestions call: it gathers the query, flags, open library and vault state
 * into one request, runs it on the database and returns the suggestions as a JSON array in the
 * order found.
 */
#include "media_lib/search/search_commands.hpp"

#include "media_lib/browse_scope.hpp"
#include "media_lib/database.hpp"
#include "media_lib/search/search_suggestions.hpp"

namespace kz::media_lib {

namespace {

commands::Outcome search_suggestions_body(commands::Call& call) {
  SuggestionRequest request;
  request.query = call.text("query");
  // A call that leaves the flag out counts protected items, the same default as SuggestionRequest
  // has.
  request.show_protected_items = call.opt_boolean("showProtectedItems").value_or(true);
  request.library_id = call.state<ActiveLibrary>().get();
  // With no session view registered the request keeps its public_only default, so vault items stay
  // out.
  if (auto view = call.registry().get<VaultSessionView>()) request.vault = vault_filter_for_session(*view);
  auto found = search_suggestions(call.state<Database>(), request);
  if (!found) return std::unexpected(commands::CommandError::api(app_file::database_error_to_api(found.error())));
  commands::Json list = commands::Json::array();
  for (const auto& s : *found) list.push_back(search_suggestion_to_json(s));
  return list;
}

}  // namespace

void register_search_commands(commands::Dispatcher& dispatcher) {
  (void)dispatcher.register_body("search_suggestions", search_suggestions_body);
}

}  // namespace kz::media_lib
