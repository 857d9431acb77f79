/*
 * Checks that the command table keeps the names, order, modes, argument shapes and state keys the
 * UI and the core agree on. A separate list of names is compared with the table row by row, some
 * tests walk the whole table for general rules, and others look up single rows by name and compare
 * them with expected values. Small helpers turn a row's states and arguments into plain vectors
 * that can be compared and printed as a whole. The table is only read and no command is run, so
 * the tests do not depend on each other's order.
 */
#include "ipc/command_table.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kz::commands {
namespace {

using app::StateKind;

// The command names the UI uses, in matching order.
const std::vector<std::string> kExpectedNames = {
    "get_app_capabilities",
    "get_thumbnail_cache_dir",
    "get_client_identity",
    "app_upgrade_get_backup_dir",
    "list_system_fonts",
    "settings_migrate_legacy_files",
    "app_startup_failure",
    "maintenance_status",
    "app_prepare_update_install",
    "library_export",
    "library_inspect_snapshot",
    "library_import_replace",
    "library_import_merge",
    "library_detect_other_channels",
    "library_snapshot_other_channel",
    "library_export_everything",
    "libraries_list",
    "libraries_create",
    "libraries_rename",
    "libraries_switch",
    "libraries_set_hidden",
    "libraries_delete",
    "logs_get_overview",
    "logs_build_report",
    "logs_export_report",
    "logs_upload_report",
    "record_frontend_boot_error",
    "feedback_submit",
    "set_telemetry_consent",
    "telemetry_track_event",
    "e2e_get_capabilities",
    "e2e_session_status",
    "e2e_active_session",
    "e2e_close_session",
    "e2e_encrypt_file",
    "e2e_decrypt_file",
    "e2e_prepare_preview",
    "e2e_cleanup_preview",
    "e2e_get_audit_log",
    "e2e_run_cleanup_now",
    "e2e_toggle_media_encryption",
    "e2e_get_file_name_config",
    "e2e_rename_encrypted_files",
    "e2e_get_auto_lock",
    "e2e_set_auto_lock",
    "e2e_auto_lock_keepalive",
    "e2e_open_workspace",
    "e2e_close_workspace",
    "e2e_set_workspace_label",
    "e2e_promote_workspace",
    "e2e_export_multi_vault_keyring",
    "e2e_import_multi_vault_keyring",
    "e2e_export_recovery_package",
    "e2e_inspect_recovery_package",
    "e2e_restore_recovery_package",
    "e2e_change_workspace_password",
    "e2e_recovery_gate_status",
    "e2e_export_recovery_bundle",
    "e2e_finish_recovery_bundle",
    "e2e_inspect_recovery_bundle",
    "e2e_open_recovery_session",
    "e2e_close_recovery_session",
    "e2e_apply_recovery_vault",
    "e2e_delete_workspace",
    "player_open",
    "player_close",
    "player_list",
    "player_control",
    "player_engine_name",
    "lib_server_status",
    "lib_server_start",
    "lib_server_stop",
    "lib_server_list_devices",
    "lib_server_begin_enrollment",
    "lib_server_complete_enrollment",
    "lib_server_approve_device",
    "lib_server_revoke_device",
    "lib_server_rename_device",
    "lib_server_set_device_caps",
    "lan_webdav_status",
    "lan_webdav_start",
    "lan_webdav_stop",
    "list_files_v3",
    "add_folder_v2",
    "import_task_status",
    "stop_import_task",
    "add_medias",
    "probe_resource_paths",
    "attach_media_resource",
    "restore_from_trash",
    "find_all",
    "delete_folder_v2",
    "preview_folder_action",
    "remove_folder_from_library",
    "restore_folders",
    "restore_folder_tree",
    "relocate_folder",
    "rename_folder",
    "suggest_folder_location",
    "count_medias",
    "count_hidden_offline_media",
    "media_capture_histogram",
    "single_copy_summary",
    "list_medias",
    "list_media_tags",
    "export_media_copies",
    "export_media_resource",
    "backup_media_copies",
    "claim_backup_copies",
    "plaintext_backup_copies",
    "list_storage_endpoints",
    "relocate_storage_endpoint",
    "create_manual_media",
    "update_media_rating",
    "rename_media",
    "update_media_description",
    "merge_media_items",
    "split_media_resource",
    "detach_media_resource",
    "trash_media_resource",
    "set_primary_media_resource",
    "update_media_resource_role",
    "list_media_subtitles",
    "ffmpeg_status",
    "ffmpeg_set_path",
    "list_embedded_subtitles",
    "extract_embedded_subtitles",
    "embed_subtitles",
    "remove_embedded_subtitles",
    "generate_subtitles",
    "cancel_subtitle_generation",
    "subtitle_generation_status",
    "ai_speech_status",
    "ai_speech_install",
    "ai_speech_import",
    "ai_speech_cancel_install",
    "ai_speech_remove",
    "ai_semantic_status",
    "ai_semantic_install",
    "ai_semantic_import",
    "ai_semantic_cancel_install",
    "ai_semantic_remove",
    "ai_semantic_frame_hits",
    "list_media_resources",
    "list_media_merge_candidates",
    "suggest_media_resources",
    "list_resource_suggestion_queue",
    "get_playback_position",
    "save_playback_position",
    "clear_playback_position",
    "update_media_resource_title",
    "update_media_resource_rating",
    "get_media_detail",
    "update_media_privacy",
    "update_media_tags",
    "rename_media_tag",
    "delete_media_tag",
    "move_medias_to_folder",
    "trash_medias",
    "restore_media_from_trash",
    "unlink_media_from_library",
    "delete_media_permanently",
    "preview_empty_trash",
    "empty_media_trash",
    "delete_safety_audit",
    "search_suggestions",
    "list_collections",
    "create_collection",
    "rename_collection",
    "delete_collection",
    "add_to_collection",
    "remove_collection_entries",
    "move_collection_entries",
    "list_tag_details",
    "list_tag_facets",
    "merge_tags",
    "add_tag_alias",
    "remove_tag_alias",
    "list_tag_aliases",
    "list_duplicate_groups",
    "library_checkup",
    "media_identity_get_strategy",
    "media_identity_set_strategy",
    "list_volumes",
    "rescan_volumes",
    "capture_media_video_thumbnail",
    "video_frame_strip",
    "capture_video_frame",
    "generate_media_thumbnails",
    "cancel_media_thumbnails",
    "prepare_video_previews",
    "cancel_video_previews",
    "set_window_buttons_visible",
    "read_clipboard_file_urls",
    "write_clipboard_secret",
    "clear_clipboard_secret",
    "player_window_stream",
    "player_file_stream",
};

// The index in the list must equal the index in the table, so a new command has to be inserted at
// the same place in both. Adding one also changes kCommandCount and the mode totals in the next
// test, and it shifts the fixed position checked in the last test if it comes before that row.
TEST(CommandTable, HoldsEveryCommandOnceInMatchingOrder) {
  const auto table = command_table();
  // Both sizes are settled with ASSERTs before the loop, since the same index is used on the list
  // and the table.
  ASSERT_EQ(kExpectedNames.size(), kCommandCount);
  ASSERT_EQ(table.size(), kCommandCount);
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].name(), kExpectedNames[i]) << "row " << i + 1;
    // Catches a name entered twice in both the list and the table, which the comparison above
    // would accept. Matching stops at the first equal name, so the second row could not be
    // reached.
    EXPECT_TRUE(seen.insert(table[i].name()).second) << "duplicate " << table[i].name();
  }
}

// The totals are fixed so that a command cannot change mode unnoticed: a sync body holds up the
// dispatch thread while it runs, an async one runs as a task. Moving one command from sync to
// async makes the numbers 73 and 125.
TEST(CommandTable, ModesSplitSeventyFourToOneHundredTwentyFour) {
  const auto table = command_table();
  const auto sync = std::count_if(table.begin(), table.end(), [](const CommandRow& r) { return r.mode() == Mode::Sync; });
  EXPECT_EQ(sync, 74);
  // The table size is unsigned and the count is signed; the cast keeps the subtraction signed.
  EXPECT_EQ(static_cast<long>(table.size()) - sync, 124);
}

// The spelling check covers two things, a lower-case first letter and no underscore: "mediaId"
// passes, "MediaId" and "media_id" fail.
TEST(CommandTable, ArgumentKeysAreLowerCamelCaseAndUniquePerRow) {
  for (const CommandRow& row : command_table()) {
    // Created anew for each row, because different commands may share a key and only a repeat
    // within one row is wrong.
    std::set<std::string_view> keys;
    for (const ArgSpec& arg : row.args()) {
      // Must be an ASSERT: the next check reads the first character, which an empty key does not
      // have.
      ASSERT_FALSE(arg.key.empty()) << row.name();
      // The cast matters because islower is undefined for a negative char value.
      EXPECT_TRUE(std::islower(static_cast<unsigned char>(arg.key.front()))) << row.name() << " " << arg.key;
      EXPECT_EQ(arg.key.find('_'), std::string_view::npos) << row.name() << " " << arg.key;
      EXPECT_TRUE(keys.insert(arg.key).second) << row.name() << " repeats " << arg.key;
      // These two types are described further by a named type, so a row must say which one; the
      // other types need no name.
      if (arg.type == ArgType::Record || arg.type == ArgType::Enum) {
        EXPECT_FALSE(arg.type_name.empty()) << row.name();
      }
    }
    // A state argument built by the default constructor has an empty key, and a rejection could
    // then not say which state is missing.
    for (const StateArg& state : row.states()) EXPECT_FALSE(state.key.empty()) << row.name();
  }
}

// Looks a row up by the same matching that is under test. An unknown name records a failure and
// falls back to row 0, which keeps the index valid, so the checks that follow may fail too,
// against the wrong row. ASSERT is not possible here because it returns without a value. The
// reference stays usable after the call, as it points into the table and not into the temporary
// span.
const CommandRow& row(std::string_view name) {
  auto index = match_command(name);
  EXPECT_TRUE(index.has_value()) << name;
  return command_table()[index.value_or(0)];
}

// Keeps the row's order and drops the keys, so comparing the result also checks the order in which
// the states are listed.
std::vector<StateKind> kinds(const CommandRow& r) {
  std::vector<StateKind> out;
  for (const auto& s : r.states()) out.push_back(s.kind);
  return out;
}

// Writes an argument as key, colon and type name, with "?" added when it is optional: an optional
// text `moveTo` becomes "moveTo:text?". The type name of a record and the variants of an
// enumeration are left out and need checks of their own.
std::vector<std::string> arg_lines(const CommandRow& r) {
  std::vector<std::string> out;
  for (const auto& a : r.args()) {
    out.push_back(std::string(a.key) + ":" + std::string(arg_type_name(a.type)) + (a.optional ? "?" : ""));
  }
  return out;
}

// Pins a sample of rows chosen to cover different shapes: no arguments, optional ones, lists,
// records and free JSON. The vectors are compared in order, so swapping two arguments or two
// states in a row fails as well.
TEST(CommandTable, SpotRowsMatchTheirContract) {
  {
    const auto& r = row("get_app_capabilities");
    EXPECT_EQ(r.mode(), Mode::Sync);
    EXPECT_EQ(r.error_kind(), ErrorKind::Message);
    EXPECT_TRUE(r.states().empty());
    EXPECT_TRUE(r.args().empty());
  }
  {
    const auto& r = row("get_client_identity");
    // The size is checked first, with an ASSERT, because the lines below index the first state.
    ASSERT_EQ(r.states().size(), 1u);
    EXPECT_EQ(r.states()[0].kind, StateKind::ClientIdentity);
    EXPECT_EQ(r.states()[0].key, "identity");
    EXPECT_EQ(row("app_startup_failure").states()[0].key, "state");
    EXPECT_EQ(row("maintenance_status").states()[0].key, "gate");
  }
  {
    const auto& r = row("library_export");
    EXPECT_EQ(r.mode(), Mode::Async);
    EXPECT_EQ(r.error_kind(), ErrorKind::ApiError);
    EXPECT_EQ(kinds(r), (std::vector{StateKind::SessionStore, StateKind::ActiveSessionSlot}));
    EXPECT_EQ(arg_lines(r), (std::vector<std::string>{"destination:text", "includeVaultRows:boolean"}));
  }
  {
    const auto& r = row("libraries_delete");
    EXPECT_EQ(arg_lines(r), (std::vector<std::string>{"id:text", "moveTo:text?"}));
  }
  {
    // This row fills both arrays of CommandRow, five states and nine arguments. One more of either
    // does not compile until kMaxStates or kMaxArgs is raised.
    const auto& r = row("list_medias");
    EXPECT_EQ(r.mode(), Mode::Async);
    EXPECT_EQ(kinds(r), (std::vector{StateKind::Database, StateKind::SemanticRanker, StateKind::ActiveLibrary,
                                     StateKind::SessionStore, StateKind::ActiveSessionSlot}));
    EXPECT_EQ(arg_lines(r), (std::vector<std::string>{"offset:integer?", "limit:integer?", "criteria:record?",
                                                      "deletedOnly:boolean?", "showProtectedItems:boolean?",
                                                      "containerId:integer?", "collectionId:integer?",
                                                      "sortBy:text?", "sortDir:text?"}));
  }
  {
    const auto& r = row("import_task_status");
    EXPECT_EQ(r.mode(), Mode::Sync);
    EXPECT_EQ(arg_lines(r), (std::vector<std::string>{"taskId:text"}));
  }
  {
    const auto& r = row("embed_subtitles");
    EXPECT_EQ(arg_lines(r), (std::vector<std::string>{"mediaId:integer", "resourceId:integer",
                                                      "keepStreamIndexes:list of integers",
                                                      "subtitleResourceIds:list of integers",
                                                      "subtitlePaths:list of texts", "inPlace:boolean",
                                                      "sessionId:text?"}));
  }
  {
    // The type lets any JSON value through, and the "?" means that leaving `props` out or sending
    // null is accepted too.
    const auto& r = row("telemetry_track_event");
    EXPECT_EQ(arg_lines(r), (std::vector<std::string>{"name:text", "props:any JSON value?"}));
  }
  {
    // `timeSec` is a number and may have a fraction, while `id` must be an integer.
    const auto& r = row("capture_video_frame");
    EXPECT_EQ(arg_lines(r), (std::vector<std::string>{"id:integer", "timeSec:number?", "replace:record?"}));
    EXPECT_EQ(r.states().size(), 5u);
  }
  {
    const auto& r = row("e2e_close_workspace");
    EXPECT_EQ(r.error_kind(), ErrorKind::Message);
    EXPECT_EQ(kinds(r), (std::vector{StateKind::SessionStore, StateKind::EphemeralStore, StateKind::PlayerManager,
                                     StateKind::ActiveSessionSlot}));
    ASSERT_EQ(r.args().size(), 1u);
    // Read directly because arg_lines shows a record only as "record", without the type it is
    // decoded to.
    EXPECT_EQ(r.args()[0].type_name, "CloseWorkspaceRequest");
  }
  {
    const auto& r = row("clear_clipboard_secret");
    EXPECT_EQ(r.mode(), Mode::Sync);
    EXPECT_EQ(arg_lines(r), (std::vector<std::string>{"changeCount:integer"}));
  }
}

// Each state argument keeps the key its owning subsystem gives it; the key is what a
// "state not managed" rejection names.
TEST(CommandTable, StateKeysFollowTheirOwners) {
  // A command and a state kind together select one state argument, since a row can hold several;
  // `key` is the name that argument must carry.
  struct Case {
    const char* command;
    StateKind kind;
    const char* key;
  };
  // The kind alone does not decide the key. Database is "pool" for list_medias but "database" for
  // list_volumes, and FileNameConfigStore is "fileNames" for e2e_encrypt_file but "store" for
  // e2e_get_file_name_config. In turn "store" also names the IdentityStore. A row that relies on
  // the default key of a kind can therefore be wrong for its command.
  const Case cases[] = {
      {"media_identity_get_strategy", StateKind::IdentityStore, "store"},
      {"media_identity_set_strategy", StateKind::IdentityStore, "store"},
      {"list_medias", StateKind::SemanticRanker, "semantic"},
      {"count_medias", StateKind::SemanticRanker, "semantic"},
      {"media_capture_histogram", StateKind::SemanticRanker, "semantic"},
      {"list_tag_facets", StateKind::SemanticRanker, "semantic"},
      {"delete_safety_audit", StateKind::CleanupStore, "cleanupStore"},
      {"e2e_toggle_media_encryption", StateKind::CleanupStore, "cleanupStore"},
      {"e2e_get_audit_log", StateKind::CleanupStore, "cleanupStore"},
      {"e2e_run_cleanup_now", StateKind::CleanupStore, "cleanupStore"},
      {"capture_video_frame", StateKind::CleanupStore, "cleanupStore"},
      {"e2e_toggle_media_encryption", StateKind::VaultModeStore, "modeStore"},
      {"player_open", StateKind::VaultModeStore, "modeStore"},
      {"capture_media_video_thumbnail", StateKind::VaultModeStore, "modeStore"},
      {"lib_server_status", StateKind::LanAccessServer, "state"},
      {"lib_server_set_device_caps", StateKind::LanAccessServer, "state"},
      {"e2e_recovery_gate_status", StateKind::Database, "database"},
      {"e2e_open_recovery_session", StateKind::Database, "database"},
      {"e2e_delete_workspace", StateKind::Database, "database"},
      {"list_volumes", StateKind::Database, "database"},
      {"list_medias", StateKind::Database, "pool"},
      {"e2e_toggle_media_encryption", StateKind::Database, "pool"},
      {"e2e_encrypt_file", StateKind::FileNameConfigStore, "fileNames"},
      {"e2e_get_file_name_config", StateKind::FileNameConfigStore, "store"},
      {"e2e_open_recovery_session", StateKind::RecoverySessionSlot, "recovery"},
      {"player_open", StateKind::PlayerManager, "players"},
      {"player_window_stream", StateKind::PlayerManager, "players"},
      {"player_file_stream", StateKind::PlayerManager, "players"},
  };
  for (const Case& c : cases) {
    const auto states = row(c.command).states();
    // Finds the first state of that kind; a second one of the same kind in the row would not be
    // looked at.
    const auto it = std::find_if(states.begin(), states.end(), [&](const StateArg& s) { return s.kind == c.kind; });
    // Ends the whole test, so the remaining cases are not run; going on would read through the end
    // iterator.
    ASSERT_NE(it, states.end()) << c.command;
    EXPECT_EQ(it->key, c.key) << c.command;
  }
}

// Covers what the spot rows leave open: an argument shared by several commands, and a rule for
// enumerations across the whole table.
TEST(CommandTable, ArgumentShapesOfTheCatalogueCommands) {
  EXPECT_EQ(row("delete_safety_audit").error_kind(), ErrorKind::Message);
  EXPECT_EQ(arg_lines(row("create_manual_media")),
            (std::vector<std::string>{"title:text", "fileType:integer", "description:text?"}));
  // These five commands take the same filter, so `criteria` must have the same form in each: a
  // record that may be left out. Its place among the arguments is not checked, and neither is its
  // type name.
  for (const char* name : {"count_medias", "count_hidden_offline_media", "media_capture_histogram", "list_medias",
                           "list_tag_facets"}) {
    const auto args = row(name).args();
    const auto it = std::find_if(args.begin(), args.end(), [](const ArgSpec& a) { return a.key == "criteria"; });
    ASSERT_NE(it, args.end()) << name;
    EXPECT_TRUE(it->optional) << name;
    EXPECT_EQ(it->type, ArgType::Record) << name;
  }
  // Every enumeration lists the names it accepts.
  for (const CommandRow& r : command_table()) {
    for (const ArgSpec& a : r.args()) {
      // An enumeration without variants would have no name to accept. The type test comes first
      // because the other types may leave the list empty.
      if (a.type == ArgType::Enum) EXPECT_FALSE(a.variants.empty()) << r.name() << " " << a.key;
    }
  }
}

// Positions count from zero, so the first row is 0 and the last is 197. "clear_clipboard_secret"
// is third from the end, at 195, and a command added or removed anywhere before it moves that
// number.
TEST(CommandTable, MatchingIsExactBytes) {
  EXPECT_EQ(match_command("get_app_capabilities"), 0u);
  EXPECT_EQ(match_command("clear_clipboard_secret"), 195u);
  // Near misses that folding case, trimming or comparing only a prefix would let through: a
  // changed letter case, a space on either side, a missing last letter, nothing at all, and a line
  // break at the end.
  for (const char* near : {"Get_app_capabilities", "get_app_capabilities ", " get_app_capabilities",
                           "get_app_capabilitie", "GET_APP_CAPABILITIES", "", "list_medias\n"}) {
    EXPECT_FALSE(match_command(near).has_value()) << '"' << near << '"';
  }
  // Looks up each row's own name and expects its own index. If two rows shared a name, the later
  // one would get the earlier index and fail here, and an empty result is unequal to any index.
  for (std::size_t i = 0; i < kCommandCount; ++i) EXPECT_EQ(match_command(command_table()[i].name()), i);
}

}  // namespace
}  // namespace kz::commands
