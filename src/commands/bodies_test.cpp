// The body list of this build attaches every command each area registers: an area's own tests
// register the area's bodies alone, this checks that the assembled surface has them all.
#include "commands/bodies.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "ai/semantic_commands.hpp"
#include "ai/speech_commands.hpp"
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
#include "subtitle_tools/generation_commands.hpp"
#include "video_frame/cover_capture_commands.hpp"
#include "video_frame/frame_strip_commands.hpp"
#include "video_frame/thumbnail_commands.hpp"
#include "ipc/command_table.hpp"

namespace kz::commands {
namespace {

// Each area is first registered alone, which shows the commands it brings, and the dispatcher
// filled by register_available_bodies must then have a body for each of them. The expected set is
// worked out from the registrations themselves, so a command added to a listed area is checked
// without a change here, as long as the command table has a row for it. A new area does need its
// own entry in the list below.
TEST(AvailableBodies, IncludeEveryCommandEachAreaRegisters) {
  // The registry can stay empty, because the test only asks whether bodies are attached and never
  // runs one.
  Dispatcher all(std::make_shared<app::StateRegistry>());
  register_available_bodies(all);
  using Registration = void (*)(Dispatcher&);
  // The name serves only as a label in failure messages. The registrations share one signature, so
  // plain function pointers from different namespaces fit in one array.
  const std::pair<const char*, Registration> areas[] = {
      {"media_list_commands", media_lib::register_media_list_commands},
      {"monitoring_commands", monitoring::register_monitoring_commands},
      {"tag_commands", media_lib::register_tag_commands},
      {"collection_commands", media_lib::register_collection_commands},
      {"media_edit_commands", media_lib::register_media_edit_commands},
      {"playback_commands", media_lib::register_playback_commands},
      {"identity_commands", media_lib::register_identity_commands},
      {"folder_volume_commands", media_lib::register_folder_volume_commands},
      {"library_commands", libraries::register_library_commands},
      {"backup_commands", media_lib::register_backup_commands},
      {"search_commands", media_lib::register_search_commands},
      {"resource_suggestion_commands", media_lib::register_resource_suggestion_commands},
      {"resource_path_commands", media_lib::register_resource_path_commands},
      {"resource_commands", media_lib::register_resource_commands},
      {"attach_commands", media_lib::register_attach_commands},
      {"trash_commands", media_lib::register_trash_commands},
      {"folder_action_commands", media_lib::register_folder_action_commands},
      {"thumbnail_commands", video_frame::register_thumbnail_commands},
      {"frame_strip_commands", video_frame::register_frame_strip_commands},
      {"cover_capture_commands", video_frame::register_cover_capture_commands},
      {"import_commands", media_lib::register_import_commands},
      {"semantic_commands", ai::register_semantic_commands},
      {"speech_commands", ai::register_speech_commands},
      {"generation_commands", subtitle_tools::register_generation_commands},
      {"vault_session_commands", e2e::register_vault_session_commands},
      {"transfer_commands", library_transfer::register_transfer_commands},
      {"vault_commands", e2e::register_vault_commands},
      {"ffmpeg_commands", ffmpeg::register_ffmpeg_commands},
      {"player_commands", e2e_player::register_player_commands},
      {"lan_server_commands", lib_server::register_lan_server_commands},
      {"webdav_commands", lib_server::register_webdav_commands},
  };
  for (const auto& [name, registration] : areas) {
    // A new dispatcher for each area keeps the bodies of earlier areas from being counted as this
    // one's.
    Dispatcher alone(std::make_shared<app::StateRegistry>());
    registration(alone);
    int attached = 0;
    // has_body answers for a single name, so the area's commands are found by trying each row of
    // the command table.
    for (const CommandRow& row : command_table()) {
      // A row without a body here belongs to another area or has none at all, and says nothing
      // about this area.
      if (!alone.has_body(row.name())) continue;
      ++attached;
      // EXPECT lets the loop go on after a failure, so one run names each command that is absent.
      // Without the register_tag_commands call in bodies.cpp, for example, the failures would
      // carry the label tag_commands.
      EXPECT_TRUE(all.has_body(row.name())) << name << ": " << row.name();
    }
    // An area that attached nothing would pass the loop without a single check, so at least one
    // match is required.
    EXPECT_GT(attached, 0) << name;
  }
}

}  // namespace
}  // namespace kz::commands
