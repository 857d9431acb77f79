/*
 * Turns edit calls into service calls on the library database, and their results into JSON answers
 * or API errors. Each body reads its arguments and shared states from the Call, runs one service
 * function and returns either the stored result or the failure wrapped in CommandError. The item
 * edits share item_answer for that last step, while manual creation and the format edits receive
 * errors already in API form. The privacy edit has a gate in front and needs an unlocked vault
 * before it reaches the database.
 */
#include "media_lib/media/media_edit_commands.hpp"

#include "app_state/active_session.hpp"
#include "app_state/shared_codes.hpp"
#include "e2e-core/session.hpp"
#include "media_lib/browse_scope.hpp"
#include "media_lib/database.hpp"
#include "media_lib/media/media_mutation_service.hpp"
#include "media_lib/media/media_resource_service.hpp"

namespace kz::media_lib {

using app_file::ErrorCode;
using commands::Call;
using commands::CommandError;
using commands::Json;
using commands::Outcome;

namespace {

// The open vault's rows besides the public ones, as the media lists show them.
Outcome item_answer(const sqlite::Result<MediaItem>& item) {
  // These services fail with a raw database error, so it is mapped to the API form here; a row
  // that was not found takes this path too.
  if (!item) return std::unexpected(CommandError::api(app_file::database_error_to_api(item.error())));
  return media_item_to_json(*item);
}

}  // namespace

Outcome rename_media_body(Call& call) {
  const auto title = call.opt_text("title");
  return item_answer(rename_media(call.state<Database>(), call.integer("id"), title));
}

Outcome update_media_description_body(Call& call) {
  const auto description = call.opt_text("description");
  return item_answer(update_media_description(call.state<Database>(), call.integer("id"), description));
}

Outcome update_media_rating_body(Call& call) {
  return item_answer(update_media_rating(call.state<Database>(), call.integer("id"), call.integer("rating")));
}

Outcome update_media_privacy_body(Call& call) {
  // The gate comes before the arguments are read, so a locked vault gives the same refusal
  // whatever id is sent, known or not.
  const auto active = call.state<app::ActiveSessionSlot>().active_session_id();
  if (!commands::has_unlocked_vault(call.state<e2e_core::SessionStore>(), active)) {
    return std::unexpected(CommandError::api(app_file::api_error_with_reason(
        ErrorCode::PermissionDenied, "VAULT_LOCKED", "vault must be unlocked to change media privacy")));
  }
  // The filter is built from the session state and limits the edit to rows the open vault may
  // show; the other item edits take no filter and go by id.
  return item_answer(update_media_privacy(call.state<Database>(), call.integer("id"), call.boolean("isHidden"),
                                          call.boolean("isEncrypted"), vault_filter(call.registry())));
}

Outcome create_manual_media_body(Call& call) {
  // "fileType" is a FileType code (an integer).
  const Json& type = call.arg("fileType");
  // This stops text, null and fractions before get<int64_t> runs. An integer outside the known
  // codes, such as 5 or -1, passes here and is refused by the service.
  if (!type.is_number_integer()) return std::unexpected(call.invalid_args("fileType", "an integer FileType code"));
  const auto description = call.opt_text("description");
  auto item = create_manual_media(call.state<Database>(), call.state<ActiveLibrary>().get(), call.text("title"),
                                  type.get<int64_t>(), description);
  if (!item) return std::unexpected(CommandError::api(item.error()));
  return media_item_to_json(*item);
}

Outcome update_media_resource_title_body(Call& call) {
  const auto title = call.opt_text("title");
  auto stored = set_resource_title(call.state<Database>(), call.integer("resourceId"), title);
  if (!stored) return std::unexpected(CommandError::api(stored.error()));
  // Two layers: the outer result says whether the write worked, the inner optional whether a title
  // remains. A blank title is stored as none and answers null.
  return *stored ? Json(**stored) : Json(nullptr);
}

Outcome update_media_resource_rating_body(Call& call) {
  auto stored = set_resource_rating(call.state<Database>(), call.integer("resourceId"), call.integer("rating"));
  if (!stored) return std::unexpected(CommandError::api(stored.error()));
  return Json(*stored);
}

void register_media_edit_commands(commands::Dispatcher& dispatcher) {
  (void)dispatcher.register_body("rename_media", rename_media_body);
  (void)dispatcher.register_body("update_media_description", update_media_description_body);
  (void)dispatcher.register_body("update_media_rating", update_media_rating_body);
  (void)dispatcher.register_body("update_media_privacy", update_media_privacy_body);
  (void)dispatcher.register_body("create_manual_media", create_manual_media_body);
  (void)dispatcher.register_body("update_media_resource_title", update_media_resource_title_body);
  (void)dispatcher.register_body("update_media_resource_rating", update_media_resource_rating_body);
}

}  // namespace kz::media_lib
