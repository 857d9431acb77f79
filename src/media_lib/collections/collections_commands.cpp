/*
 * Translates between JSON commands and the collection service. Each body reads its arguments and
 * the shared states from the Call, runs one service function on the library open at that moment,
 * and passes the result to `answer`, which produces either the JSON value or a command error. The
 * bodies keep no state of their own and make no decisions about names or membership; those belong
 * to the service. They become reachable once register_collection_commands has run.
 */
#include "media_lib/collections/collections_commands.hpp"

#include "media_lib/collections/collection_service.hpp"

namespace kz::media_lib {

using commands::Call;
using commands::CommandError;
using commands::Json;
using commands::Outcome;

namespace {

// Read afresh for every command, so a switch of library takes effect with the next call.
std::string library(const Call& call) { return call.state<ActiveLibrary>().get(); }

// A refusal and a database failure take the same way out, as the ApiError the service built. On
// success `to_json` shapes the value; a void result has none to hand over, so `to_json` is then
// called without arguments, hence the compile-time branch.
template <class T, class F>
Outcome answer(std::expected<T, app_file::ApiError> r, F&& to_json) {
  if (!r) return std::unexpected(CommandError::api(r.error()));
  if constexpr (std::is_void_v<T>) {
    return to_json();
  } else {
    return to_json(*r);
  }
}

Json null_json() { return Json(nullptr); }

Outcome list_collections_body(Call& call) {
  // Protected items are counted unless the caller passes false.
  const bool show = call.opt_boolean("showProtectedItems").value_or(true);
  return answer(list_collections(call.state<Database>(), library(call), vault_filter(call.registry()), show),
                [](const std::vector<CollectionSummary>& v) {
                  Json arr = Json::array();
                  for (const auto& s : v) arr.push_back(collection_summary_json(s));
                  return arr;
                });
}

Outcome create_collection_body(Call& call) {
  return answer(create_collection(call.state<Database>(), library(call), call.text("name")),
                [](const CollectionSummary& s) { return collection_summary_json(s); });
}

Outcome rename_collection_body(Call& call) {
  return answer(rename_collection(call.state<Database>(), library(call), call.integer("collectionId"),
                                  call.text("name")),
                null_json);
}

Outcome delete_collection_body(Call& call) {
  return answer(delete_collection(call.state<Database>(), library(call), call.integer("collectionId")), null_json);
}

Outcome add_to_collection_body(Call& call) {
  // The service takes a span, so this named value keeps the ids alive during the call.
  const auto ids = call.integers("assetIds");
  return answer(add_to_collection(call.state<Database>(), library(call), call.integer("collectionId"), ids),
                [](const AddedEntries& a) {
                  Json j = Json::object();
                  // Entry ids are the new collection rows, not the asset ids sent in.
                  j["entryIds"] = a.entry_ids;
                  j["duplicates"] = a.duplicates;
                  return j;
                });
}

Outcome remove_collection_entries_body(Call& call) {
  const auto ids = call.integers("entryIds");
  return answer(remove_collection_entries(call.state<Database>(), library(call), call.integer("collectionId"), ids),
                [](int64_t n) { return Json(n); });
}

Outcome move_collection_entries_body(Call& call) {
  const auto ids = call.integers("entryIds");
  return answer(move_collection_entries(call.state<Database>(), library(call), call.integer("collectionId"), ids,
                                        call.opt_integer("beforeEntryId")),
                null_json);
}

}  // namespace

// The strings are the command names callers dispatch, so changing one breaks its callers.
void register_collection_commands(commands::Dispatcher& dispatcher) {
  (void)dispatcher.register_body("list_collections", list_collections_body);
  (void)dispatcher.register_body("create_collection", create_collection_body);
  (void)dispatcher.register_body("rename_collection", rename_collection_body);
  (void)dispatcher.register_body("delete_collection", delete_collection_body);
  (void)dispatcher.register_body("add_to_collection", add_to_collection_body);
  (void)dispatcher.register_body("remove_collection_entries", remove_collection_entries_body);
  (void)dispatcher.register_body("move_collection_entries", move_collection_entries_body);
}

}  // namespace kz::media_lib
