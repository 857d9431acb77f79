/*
 * Builds the command surface by handing one Dispatcher to the registration function of each area
 * in turn. The dispatcher is all these functions are given here: no command is run and no managed
 * state is looked up at this point, so the state a body needs can be managed later, before its
 * command is called. An area's commands reach the assembled dispatcher through its line in this
 * list, so including its header alone attaches nothing.
 */
#include "commands/bodies.hpp"

#include "ai/semantic_commands.hpp"
#include "ai/speech_commands.hpp"
#include "subtitle_tools/generation_commands.hpp"
#include "commands/app_info.hpp"
#include "e2e/e2e_commands.hpp"
#include "e2e/vault_commands.hpp"
#include "e2e_player/player_commands.hpp"
#include "ffmpeg/ffmpeg_commands.hpp"
#include "lib_server/lan_commands.hpp"
#include "lib_server/webdav_commands.hpp"
#include "libraries/library_commands.hpp"
#include "library_transfer/transfer_commands.hpp"
#include "media_lib/collections/collections_commands.hpp"
#include "media_lib/content/resource_path_probe.hpp"
#include "media_lib/folder/folder_action_commands.hpp"
#include "media_lib/identity/identity_commands.hpp"
#include "media_lib/import_commands.hpp"
#include "media_lib/media/attach_commands.hpp"
#include "media_lib/media/backup_commands.hpp"
#include "media_lib/media/media_commands.hpp"
#include "media_lib/media/media_edit_commands.hpp"
#include "media_lib/media/resource_commands.hpp"
#include "media_lib/media/resource_suggestion_commands.hpp"
#include "media_lib/media/trash_commands.hpp"
#include "media_lib/playback/playback_commands.hpp"
#include "media_lib/search/search_commands.hpp"
#include "media_lib/tags/tags_commands.hpp"
#include "media_lib/volume/volume_commands.hpp"
#include "monitoring/monitoring_commands.hpp"
#include "video_frame/cover_capture_commands.hpp"
#include "video_frame/frame_strip_commands.hpp"
#include "video_frame/thumbnail_commands.hpp"

namespace kz::commands {

// A new area needs its header above, a call here, and an entry in the table of bodies_test.cpp,
// which compares this list with the areas registered one by one.
void register_available_bodies(Dispatcher& dispatcher) {
  // The bodies of this area are exercised in app_info_test.cpp, on dispatchers that hold nothing
  // else.
  register_app_info_commands(dispatcher);
  media_lib::register_media_list_commands(dispatcher);
  monitoring::register_monitoring_commands(dispatcher);
  media_lib::register_tag_commands(dispatcher);
  media_lib::register_collection_commands(dispatcher);
  media_lib::register_media_edit_commands(dispatcher);
  media_lib::register_playback_commands(dispatcher);
  media_lib::register_identity_commands(dispatcher);
  media_lib::register_folder_volume_commands(dispatcher);
  libraries::register_library_commands(dispatcher);
  media_lib::register_backup_commands(dispatcher);
  media_lib::register_search_commands(dispatcher);
  media_lib::register_resource_suggestion_commands(dispatcher);
  // Resource paths, resources and resource suggestions are three separate registrations despite
  // their similar names; dropping one is not made up for by the others.
  media_lib::register_resource_path_commands(dispatcher);
  media_lib::register_resource_commands(dispatcher);
  media_lib::register_attach_commands(dispatcher);
  media_lib::register_trash_commands(dispatcher);
  media_lib::register_folder_action_commands(dispatcher);
  video_frame::register_thumbnail_commands(dispatcher);
  video_frame::register_frame_strip_commands(dispatcher);
  video_frame::register_cover_capture_commands(dispatcher);
  media_lib::register_import_commands(dispatcher);
  ai::register_semantic_commands(dispatcher);
  ai::register_speech_commands(dispatcher);
  subtitle_tools::register_generation_commands(dispatcher);
  // Vault commands come from two registrations, the session ones here and the others below; the
  // test expects each to attach at least one command.
  e2e::register_vault_session_commands(dispatcher);
  library_transfer::register_transfer_commands(dispatcher);
  e2e::register_vault_commands(dispatcher);
  ffmpeg::register_ffmpeg_commands(dispatcher);
  e2e_player::register_player_commands(dispatcher);
  lib_server::register_lan_server_commands(dispatcher);
  lib_server::register_webdav_commands(dispatcher);
}

}  // namespace kz::commands
