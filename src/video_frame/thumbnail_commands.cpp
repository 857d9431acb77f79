/*
 * Binds two commands to the thumbnail queue: each takes what it needs from the call's registry,
 * runs the queue function and returns its count as JSON. Neither waits for a cover to be made.
 */
#include "video_frame/thumbnail_commands.hpp"

#include "app-support/event_bus.hpp"
#include "media_lib/database.hpp"
#include "video_frame/thumbnail_queue.hpp"

namespace kz::video_frame {

using commands::Call;
using commands::CommandError;
using commands::Json;
using commands::Outcome;

Outcome generate_media_thumbnails_body(Call& call) {
  auto env = thumbnail_env(call.registry());
  if (!env) return std::unexpected(CommandError::api(app_file::ApiError{app_file::ErrorCode::InternalError, env.error()}));
  // A null "ids" selects the active library as it is at this moment; an empty list stays a list
  // and so queues nothing.
  const ThumbnailScope scope = call.arg("ids").is_null()
                                   ? ThumbnailScope::library(call.state<media_lib::ActiveLibrary>().get())
                                   : ThumbnailScope::of_ids(call.integers("ids"));
  auto queued = queue_missing_thumbnails(*env, scope);
  if (!queued) return std::unexpected(CommandError::api(app_file::database_error_to_api(queued.error())));
  return Json(*queued);
}

Outcome cancel_media_thumbnails_body(Call& call) {
  // The bus may be absent; the items are then still dropped, but no progress event is posted.
  auto bus = call.registry().get<app_support::BusState>();
  return Json(cancel_media_thumbnails(call.state<ThumbnailQueue>(), bus.get()));
}

void register_thumbnail_commands(commands::Dispatcher& dispatcher) {
  (void)dispatcher.register_body("generate_media_thumbnails", generate_media_thumbnails_body);
  (void)dispatcher.register_body("cancel_media_thumbnails", cancel_media_thumbnails_body);
}

}  // namespace kz::video_frame
