/*
 * Connects the tag commands to the tag service. A body reads its arguments from the Call, runs one
 * service function on the registered Database and turns the result into a JSON answer or a command
 * error, mostly through tags_answer. Item updates, tag details and facets also take a vault filter
 * from the current session, which limits the items they reach. The bodies can be dispatched only
 * after register_tag_commands has run.
 */
#include "media_lib/tags/tags_commands.hpp"

#include "media_lib/tags/tag_service.hpp"

namespace kz::media_lib {

using commands::Call;
using commands::CommandError;
using commands::Json;
using commands::Outcome;

namespace {

// Without a registered session view the filter falls back to public items, so a missing session
// does not open a vault.
VaultFilter tags_vault_filter(const Call& call) {
  if (auto view = call.registry().get<VaultSessionView>()) return vault_filter_for_session(*view);
  return VaultFilter::public_only();
}

// Hands the value to to_json, so T cannot be void; add_tag_alias_body therefore unwraps its result
// itself and answers null.
template <class T, class F>
Outcome tags_answer(ApiResult<T> r, F&& to_json) {
  if (!r) return std::unexpected(CommandError::api(r.error()));
  return to_json(*r);
}

Outcome update_media_tags_body(Call& call) {
  auto r = update_media_tags(call.state<Database>(), call.integer("id"), call.texts("tags"), tags_vault_filter(call));
  return tags_answer(std::move(r), [](const MediaItem& m) { return media_item_to_json(m); });
}

Outcome rename_media_tag_body(Call& call) {
  return tags_answer(rename_media_tag(call.state<Database>(), call.text("fromTag"), call.text("toTag")),
                [](int64_t n) { return Json(n); });
}

Outcome delete_media_tag_body(Call& call) {
  return tags_answer(delete_media_tag(call.state<Database>(), call.text("tag")), [](int64_t n) { return Json(n); });
}

Outcome add_tag_alias_body(Call& call) {
  auto r = add_tag_alias(call.state<Database>(), call.text("tag"), call.text("alias"));
  if (!r) return std::unexpected(CommandError::api(r.error()));
  return Json(nullptr);
}

Outcome remove_tag_alias_body(Call& call) {
  return tags_answer(remove_tag_alias(call.state<Database>(), call.text("alias")), [](int64_t n) { return Json(n); });
}

Outcome list_tag_aliases_body(Call& call) {
  return tags_answer(list_tag_aliases(call.state<Database>(), call.text("tag")),
                [](const std::vector<std::string>& v) { return Json(v); });
}

Outcome merge_tags_body(Call& call) {
  return tags_answer(merge_tags(call.state<Database>(), call.text("fromTag"), call.text("toTag")),
                [](int64_t n) { return Json(n); });
}

Outcome list_tag_details_body(Call& call) {
  // Absent means hidden here, while list_tag_facets_body takes an absent flag as shown.
  const bool show = call.opt_boolean("showProtectedItems").value_or(false);
  return tags_answer(list_tag_details(call.state<Database>(), show, tags_vault_filter(call)),
                [](const std::vector<TagDetail>& v) { return tag_detail_json(v); });
}

Outcome list_tag_facets_body(Call& call) {
  MediaQueryInputs in;
  // Absent or null: the empty criteria.
  if (const Json& raw = call.arg("criteria"); !raw.is_null()) {
    // Criteria that do not parse end the call as invalid arguments, before the tag service is
    // reached.
    auto c = media_criteria_from_json(raw);
    if (!c) return std::unexpected(call.invalid_args("criteria", c.error()));
    in.criteria = std::move(*c);
  }
  in.show_protected_items = call.opt_boolean("showProtectedItems").value_or(true);
  in.vault = tags_vault_filter(call);
  in.library_id = call.state<ActiveLibrary>().get();
  in.container_id = call.opt_integer("containerId");
  in.collection_id = call.opt_integer("collectionId");
  // May be null, and the service then refuses a semantic criterion. The raw pointer owns nothing,
  // so the registry has to keep the search alive during the call.
  const SemanticSearch* search = call.registry().get<SemanticSearch>().get();
  return tags_answer(list_tag_facets(call.state<Database>(), call.runtime(), search, in),
                [](const std::vector<TagWithCount>& v) { return tag_with_count_json(v); });
}

}  // namespace

void register_tag_commands(commands::Dispatcher& dispatcher) {
  (void)dispatcher.register_body("update_media_tags", update_media_tags_body);
  (void)dispatcher.register_body("rename_media_tag", rename_media_tag_body);
  (void)dispatcher.register_body("delete_media_tag", delete_media_tag_body);
  (void)dispatcher.register_body("add_tag_alias", add_tag_alias_body);
  (void)dispatcher.register_body("remove_tag_alias", remove_tag_alias_body);
  (void)dispatcher.register_body("list_tag_aliases", list_tag_aliases_body);
  (void)dispatcher.register_body("merge_tags", merge_tags_body);
  (void)dispatcher.register_body("list_tag_details", list_tag_details_body);
  (void)dispatcher.register_body("list_tag_facets", list_tag_facets_body);
}

}  // namespace kz::media_lib
