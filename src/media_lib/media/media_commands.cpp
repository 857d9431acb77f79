/*
 * Turns the arguments of the media list's commands into typed query inputs, runs the matching
 * query and answers its result as JSON. The list, the counts that take filters and the histogram
 * begin with the same argument reader, so the same arguments mean the same filter for each of
 * them. The vault filter and the library id come from the registry's state and not from the
 * arguments. A refused argument ends a body before its query runs, and a failed query is answered
 * as an API error.
 */
#include "media_lib/media/media_commands.hpp"

#include <limits>

#include "media_lib/browse_scope.hpp"
#include "media_lib/database.hpp"
#include "media_lib/media/media_query_service.hpp"

namespace kz::media_lib {

using commands::Call;
using commands::CommandError;
using commands::Json;
using commands::Outcome;

namespace {

// A missing argument is a success with an empty optional; only a value outside the 32-bit range is
// refused. The range has to be checked before the cast, which would wrap: 4294967297 would become
// 1.
std::expected<std::optional<int32_t>, CommandError> opt_int32(const Call& call, std::string_view key) {
  auto v = call.opt_integer(key);
  if (!v) return std::optional<int32_t>();
  if (*v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) {
    return std::unexpected(call.invalid_args(key, "a 32-bit integer"));
  }
  return std::optional<int32_t>(static_cast<int32_t>(*v));
}

// The filter arguments shared by the list, the counts and the histogram.
std::expected<MediaQueryInputs, CommandError> query_inputs(const Call& call) {
  MediaQueryInputs in;
  const Json& raw = call.arg("criteria");
  // Null leaves the default criteria in place. Anything else has to parse, and the parser's own
  // text goes into the refusal.
  if (!raw.is_null()) {
    auto c = media_criteria_from_json(raw);
    if (!c) return std::unexpected(call.invalid_args("criteria", c.error()));
    in.criteria = std::move(*c);
  }
  // With neither argument given, the query is for items that are not deleted, protected ones
  // included.
  in.deleted_only = call.opt_boolean("deletedOnly").value_or(false);
  in.show_protected_items = call.opt_boolean("showProtectedItems").value_or(true);
  in.vault = vault_filter(call.registry());
  in.library_id = call.state<ActiveLibrary>().get();
  in.container_id = call.opt_integer("containerId");
  in.collection_id = call.opt_integer("collectionId");
  return in;
}

// Null when the registry holds no semantic search. The pointer does not own the object, so the
// registry has to keep it alive while the query runs.
const SemanticSearch* semantic(const Call& call) { return call.registry().get<SemanticSearch>().get(); }

}  // namespace

Outcome list_medias_body(Call& call) {
  auto in = query_inputs(call);
  if (!in) return std::unexpected(in.error());
  auto offset = opt_int32(call, "offset");
  if (!offset) return std::unexpected(offset.error());
  auto limit = opt_int32(call, "limit");
  if (!limit) return std::unexpected(limit.error());
  // Sorting is never refused here: parse_sort answers a pair for any text, or for none.
  auto [sort, dir] = parse_sort(call.opt_text("sortBy"), call.opt_text("sortDir"));
  auto& db = call.state<Database>();
  auto page = list_medias(db, call.runtime(), semantic(call), *in, sort, dir, *offset, *limit);
  if (!page) return std::unexpected(CommandError::api(page.error()));
  Json list = Json::array();
  for (const auto& m : *page) list.push_back(media_item_to_json(m));
  return list;
}

Outcome count_medias_body(Call& call) {
  auto in = query_inputs(call);
  if (!in) return std::unexpected(in.error());
  auto type = opt_int32(call, "mediaType");
  if (!type) return std::unexpected(type.error());
  auto n = count_medias(call.state<Database>(), call.runtime(), semantic(call), *in, *type);
  if (!n) return std::unexpected(CommandError::api(n.error()));
  return Json(*n);
}

// The list never leaves offline items out, so nothing is hidden for being offline.
Outcome count_hidden_offline_media_body(Call& call) {
  // The answer is 0 whatever the arguments say, but they are still checked, so a malformed call
  // fails here as it does in count_medias.
  auto in = query_inputs(call);
  if (!in) return std::unexpected(in.error());
  if (auto type = opt_int32(call, "mediaType"); !type) return std::unexpected(type.error());
  return Json(0);
}

Outcome media_capture_histogram_body(Call& call) {
  auto in = query_inputs(call);
  if (!in) return std::unexpected(in.error());
  auto h = media_capture_histogram(call.state<Database>(), call.runtime(), semantic(call), *in);
  if (!h) return std::unexpected(CommandError::api(h.error()));
  return capture_histogram_json(*h);
}

// Reads no arguments: the open library and the vault filter alone decide what is summed up.
Outcome single_copy_summary_body(Call& call) {
  auto s = single_copy_summary(
      call.state<Database>(), vault_filter(call.registry()), call.state<ActiveLibrary>().get());
  if (!s) return std::unexpected(CommandError::api(s.error()));
  Json j = Json::object();
  j["items"] = s->items;
  j["bytes"] = s->bytes;
  return j;
}

Outcome list_media_tags_body(Call& call) {
  const bool show = call.opt_boolean("showProtectedItems").value_or(true);
  auto tags = list_media_tags(call.state<Database>(), show, vault_filter(call.registry()));
  if (!tags) return std::unexpected(CommandError::api(tags.error()));
  return media_tag_summary_json(*tags);
}

void register_media_list_commands(commands::Dispatcher& dispatcher) {
  (void)dispatcher.register_body("list_medias", list_medias_body);
  (void)dispatcher.register_body("count_medias", count_medias_body);
  (void)dispatcher.register_body("count_hidden_offline_media", count_hidden_offline_media_body);
  (void)dispatcher.register_body("media_capture_histogram", media_capture_histogram_body);
  (void)dispatcher.register_body("single_copy_summary", single_copy_summary_body);
  (void)dispatcher.register_body("list_media_tags", list_media_tags_body);
}

}  // namespace kz::media_lib
