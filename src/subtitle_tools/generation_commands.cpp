#include "subtitle_tools/generation_commands.hpp"

#include <nlohmann/json.hpp>

#include "app-file/api_error.hpp"
#include "media_lib/browse_scope.hpp"
#include "subtitle_tools/generation_queue.hpp"
#include "subtitle_tools/media_subtitles.hpp"

namespace kz::subtitle_tools {

using commands::Call;
using commands::CommandError;
using commands::Json;
using commands::Outcome;

namespace {

Outcome cancel_body(Call& call) {
  call.state<GenerationQueue>().cancel();
  return Json(nullptr);
}

Outcome status_body(Call& call) {
  auto status = call.state<GenerationQueue>().status();
  if (!status) return Json(nullptr);
  Json j;
  app_support::to_json(j, *status);
  return j;
}

// Catalogue reads show public rows and the open vault's.
media_lib::VaultFilter vault_filter(const Call& call) {
  if (auto view = call.registry().get<media_lib::VaultSessionView>()) return media_lib::vault_filter_for_session(*view);
  return media_lib::VaultFilter::public_only();
}

Outcome list_media_subtitles_body(Call& call) {
  auto tracks = list_media_subtitles(call.state<media_lib::Database>(), call.integer("mediaId"), vault_filter(call));
  if (!tracks) return std::unexpected(CommandError::api(app_file::database_error_to_api(tracks.error())));
  return Json::parse(subtitle_tracks_json(*tracks));
}

}  // namespace

void register_generation_commands(commands::Dispatcher& dispatcher) {
  (void)dispatcher.register_body("cancel_subtitle_generation", cancel_body);
  (void)dispatcher.register_body("subtitle_generation_status", status_body);
  (void)dispatcher.register_body("list_media_subtitles", list_media_subtitles_body);
}

}  // namespace kz::subtitle_tools
