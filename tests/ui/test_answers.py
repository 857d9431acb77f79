"""Every command of the page's typed wrapper, called in the real window on a small library, and
each answer checked against the answer type the wrapper declares for it.

The calls go through the window's own bridge in one window (vault sessions, players and
collections live in that process), in the order a person's work would make them. Each answer is
written as an object literal typed by its command's declared answer into one TypeScript file,
and the page's own compiler checks it: a missing member, a member of another type, a `null`
where none is declared, or a member the type does not know (a literal may carry no more than
its type names) fails the check. A command that cannot run here is listed with the reason, and
the wrapper may hold no command that is neither called nor listed. Refused calls are checked
for the failure shape their command declares (an ApiError object or a plain message)."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness
import media
from webdriver import wait_until
from window import WindowRun

REPO = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
WEB = os.path.join(REPO, "web")
PASSWORD = "correct horse battery staple"
OTHER_PASSWORD = "a second vault of its own"

# Commands of the wrapper that this test does not call, and why.
NOT_CALLED = {
    "app_prepare_update_install": "runs the exit clean-up of the window (workers stopped) before an update install",
    "lib_server_start": "announces the server on the LAN over mDNS; the server's own tests run it in a network namespace",
    "lib_server_begin_enrollment": "needs the LAN server running",
    "lib_server_complete_enrollment": "needs the LAN server running and a phone's key pair",
    "ai_semantic_install": "downloads the model pack from the network",
    "ai_speech_install": "downloads a speech model from the network",
    "ai_semantic_import": "needs the files of a model pack with the build's digests",
    "ai_speech_import": "needs the files of a speech model pack",
    "generate_subtitles": "needs an installed speech model",
    "logs_upload_report": "needs a configured upload address (a plain build has none)",
    "feedback_submit": "needs a configured API host (a plain build has none)",
    "library_snapshot_other_channel": "needs a library of another installation on this machine",
    "e2e_import_multi_vault_keyring": "called below with its own copy; listed only when the export failed",
}
NOT_CALLED.pop("e2e_import_multi_vault_keyring")


def wrapper_commands():
    """{command name: (export name, failure shape)} of web/src/api/commands.ts."""
    with open(os.path.join(WEB, "src", "api", "commands.ts"), encoding="utf-8") as f:
        text = f.read()
    found = {}
    for m in re.finditer(r"export const (\w+) = command<.*?>\('([a-z0-9_]+)', '(api|msg)'\);", text):
        found[m.group(2)] = (m.group(1), m.group(3))
    return found


class AnswerShapes(unittest.TestCase):
    def setUp(self):
        # The player is mpv behind a script that, while a "silent" file lies beside it, stands in
        # for a player too slow to answer within its start-up limit.
        self.player_silent = None
        env = {}
        mpv = shutil.which("mpv")
        if mpv:
            folder = tempfile.mkdtemp(prefix="kz-player-")
            self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
            self.player_silent = os.path.join(folder, "silent")
            script = os.path.join(folder, "mpv")
            with open(script, "w") as f:
                f.write(f'#!/bin/sh\nif [ -e "{self.player_silent}" ]; then exec sleep 600; fi\nexec "{mpv}" "$@"\n')
            os.chmod(script, 0o755)
            env["KELMO_ZIB_MPV_PATH"] = script
        self.run = WindowRun(harness.KELMOZIB, harness.SCREENSHOTS, extra_env=env)
        self.run.__enter__()
        self.addCleanup(self.run.stop)
        self.commands = wrapper_commands()
        self.assertGreater(len(self.commands), 150, "the wrapper's commands were not found")
        self.answers = []  # (command, answer)
        self.refusals = []  # (command, raw error)

    # -- calls ---------------------------------------------------------------------------------

    def raw(self, command, args=None):
        return self.run.session.execute_async(
            "const [cmd, args, done] = arguments;"
            "window.__KZ__.invoke(cmd, args).then((v) => done({ok: v === undefined ? null : v}),"
            "                                      (e) => done({err: e === undefined ? null : e}));",
            command, args or {}, timeout=300)

    def call(self, command, args=None):
        """Calls a command that must succeed here; its answer joins the checked ones."""
        self.assertIn(command, self.commands, f"{command} is not in the wrapper")
        result = self.raw(command, args)
        if "err" in result:
            if os.environ.get("KZ_SHAPES_TRACE"):
                for c, a in self.answers[-12:]:
                    print(c, json.dumps(a)[:400])
            self.fail(f"{command} {json.dumps(args)} failed: {result['err']!r}")
        self.answers.append((command, result["ok"]))
        return result["ok"]

    def refused(self, command, args=None):
        """Calls a command that must be refused here; its error's shape is checked."""
        self.assertIn(command, self.commands, f"{command} is not in the wrapper")
        result = self.raw(command, args)
        self.assertIn("err", result, f"{command} {json.dumps(args)} answered {result.get('ok')!r}, expected a refusal")
        self.refusals.append((command, result["err"]))
        return result["err"]

    # -- the library ---------------------------------------------------------------------------

    def make_media(self):
        home = self.run.home
        self.folder = os.path.join(home, "Pictures", "Shapes")
        media.make_folder(self.folder, photos=3, videos=2, audio=1)
        # A clip with a text subtitle track, and a subtitle file beside the first clip.
        media.ffmpeg("-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2",
                     "-f", "lavfi", "-i", "sine=frequency=500:duration=2",
                     "-i", self.write_srt(os.path.join(home, "track.srt")),
                     "-map", "0", "-map", "1", "-map", "2", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                     "-c:a", "aac", "-c:s", "mov_text", "-shortest", os.path.join(self.folder, "Subtitled.mp4"))
        self.write_srt(os.path.join(self.folder, "Beach walk 1.srt"))
        # A copy of a photo in a second folder: a duplicate group.
        self.second = os.path.join(home, "Pictures", "Copies")
        os.makedirs(self.second)
        shutil.copy(os.path.join(self.folder, "Photo 2.png"), os.path.join(self.second, "Photo 2 copy.png"))
        self.extra = os.path.join(home, "Pictures", "Loose song.m4a")
        media.ffmpeg("-f", "lavfi", "-i", "sine=frequency=660:duration=2", "-c:a", "aac", self.extra)

    @staticmethod
    def write_srt(path, text="Hello shore"):
        with open(path, "w", encoding="utf-8") as f:
            f.write(f"1\n00:00:00,000 --> 00:00:01,500\n{text}\n\n2\n00:00:01,500 --> 00:00:02,000\nBye\n")
        return path

    def import_folder(self, root):
        task = self.call("add_folder_v2", {"rootPath": root})
        task_id = task["task_id"]
        if not task["nothing_to_import"]:
            wait_until(lambda: (self.raw("import_task_status", {"taskId": task_id}).get("ok") or {"done": True})["done"],
                       f"the import of {root}", 300)
            self.call("import_task_status", {"taskId": task_id})
            self.call("stop_import_task", {"taskId": task_id})
        return task

    def open_player(self, session_id, media_id):
        """player_open, tried again while the player misses its start-up limit (a busy machine
        starts a player slowly; a failed open leaves nothing behind)."""
        for _ in range(5):
            opened = self.raw("player_open", {"request": {"session_id": session_id, "media_id": media_id}})
            if opened.get("err") != "mpv IPC endpoint did not become ready":
                break
            print("the player missed its start-up limit; opening it again", flush=True)
        return opened

    def find_item(self, name):
        for m in self.raw("list_medias", {"offset": 0, "limit": 200})["ok"]:
            if name in json.dumps(m, ensure_ascii=False):
                return m
        self.fail(f"no item named {name!r} in the library")

    def folder_id(self, name):
        def walk(nodes):
            for n in nodes:
                if n.get("name") == name:
                    return n
                hit = walk(n.get("children") or [])
                if hit:
                    return hit
            return None
        node = walk(self.raw("find_all", {})["ok"])
        self.assertIsNotNone(node, f"no folder {name!r} in the tree")
        return node["id"]

    # -- the test ------------------------------------------------------------------------------

    def test_every_answer_has_its_declared_shape(self):
        run = self.run
        run.session.set_timeouts(script_ms=300_000)
        wait_until(lambda: self.raw("get_app_capabilities").get("ok") is not None, "the bridge", 120)
        self.make_media()
        out = tempfile.mkdtemp(prefix="shapes-", dir=run.home)

        # The application.
        for c in ("get_app_capabilities", "get_thumbnail_cache_dir", "get_client_identity", "app_upgrade_get_backup_dir",
                  "list_system_fonts", "settings_migrate_legacy_files", "app_startup_failure", "maintenance_status",
                  "read_clipboard_file_urls"):
            self.call(c)
        self.call("set_telemetry_consent", {"crash": False, "analytics": False})
        self.call("telemetry_track_event", {"name": "shapes_checked"})
        self.call("set_window_buttons_visible", {"visible": True})
        change = self.call("write_clipboard_secret", {"text": "not a real secret"})
        self.call("clear_clipboard_secret", {"changeCount": change})
        self.call("record_frontend_boot_error", {"payload": {"diagnosticId": "shapes", "phase": "test", "message": "checked"}})

        # Import.
        self.call("list_files_v3", {"path": self.folder})
        self.import_folder(self.folder)
        self.import_folder(self.second)
        self.call("add_medias", {"paths": [self.extra]})
        self.call("probe_resource_paths", {"paths": [os.path.join(self.folder, "Beach walk 1.srt")]})

        # Listing.
        self.call("list_medias", {"offset": 0, "limit": 50, "sortBy": "name", "sortDir": "asc"})
        self.call("count_medias", {})
        self.call("count_hidden_offline_media", {})
        self.call("media_capture_histogram", {})
        self.call("single_copy_summary")
        self.call("list_media_tags", {})
        self.call("find_all", {})
        self.call("search_suggestions", {"query": "Ph"})
        self.call("list_duplicate_groups")
        self.call("library_checkup")
        self.call("list_volumes")
        self.call("rescan_volumes")
        self.call("list_storage_endpoints")
        self.call("media_identity_set_strategy", {"strategy": self.call("media_identity_get_strategy")})

        video = self.find_item("Beach walk 1")
        subtitled = self.find_item("Subtitled")
        photo2 = self.find_item("Photo 2.png")
        photo3 = self.find_item("Photo 3")
        song = self.find_item("Song 1")
        vid = video["id"]

        # One item.
        detail = self.call("get_media_detail", {"id": vid})
        resources = self.call("list_media_resources", {"mediaId": vid})
        self.call("list_media_subtitles", {"mediaId": vid})
        self.call("list_media_merge_candidates", {"assetId": vid, "limit": 5})
        self.call("suggest_media_resources", {"assetId": vid})
        self.call("list_resource_suggestion_queue")
        self.call("save_playback_position", {"assetId": vid, "positionMs": 1200, "durationMs": 2000})
        self.call("get_playback_position", {"assetId": vid})
        self.call("clear_playback_position", {"assetId": vid})
        self.call("rename_media", {"id": vid, "title": "Beach walk, first"})
        self.call("update_media_rating", {"id": vid, "rating": 4})
        self.call("update_media_description", {"id": vid, "description": "Waves"})
        self.call("update_media_tags", {"id": vid, "tags": ["beach", "sea"]})
        self.call("list_tag_facets", {})
        main_res = resources[0]["resourceId"]
        self.call("update_media_resource_title", {"resourceId": main_res, "title": "Main cut"})
        self.call("update_media_resource_rating", {"resourceId": main_res, "rating": 3})

        # Formats: a subtitle attached, its role, merge and split.
        item = self.call("attach_media_resource", {"assetId": vid, "path": os.path.join(self.folder, "Beach walk 1.srt"),
                                                   "role": "sidecar"})
        res = self.call("list_media_resources", {"mediaId": vid})
        self.call("list_media_subtitles", {"mediaId": vid})
        sub = next(r for r in res if r["resourceId"] != main_res)
        self.call("update_media_resource_role", {"resourceId": sub["resourceId"], "role": "sidecar"})
        self.call("detach_media_resource", {"resourceId": sub["resourceId"]})
        self.call("attach_media_resource", {"assetId": vid, "path": os.path.join(self.folder, "Beach walk 1.srt"),
                                            "role": "sidecar"})
        sub = next(r for r in self.call("list_media_resources", {"mediaId": vid}) if r["resourceId"] != main_res)
        self.call("trash_media_resource", {"resourceId": sub["resourceId"]})
        merged = self.call("merge_media_items", {"mediaIds": [photo2["id"], photo3["id"]]})
        merged_res = self.call("list_media_resources", {"mediaId": merged["id"]})
        second_res = next(r["resourceId"] for r in merged_res if not r["isPrimary"])
        self.call("set_primary_media_resource", {"resourceId": second_res})
        self.call("split_media_resource", {"resourceId": second_res})
        manual = self.call("create_manual_media", {"title": "A shelf note", "fileType": 1, "description": "none"})
        del detail, item

        # Embedded subtitles.
        sub_res = self.call("list_media_resources", {"mediaId": subtitled["id"]})[0]["resourceId"]
        tracks = self.call("list_embedded_subtitles", {"mediaId": subtitled["id"], "resourceId": sub_res})
        self.assertTrue(tracks, "the subtitled clip shows no subtitle track")
        idx = tracks[0].get("streamIndex", tracks[0].get("index"))
        self.call("extract_embedded_subtitles", {"mediaId": subtitled["id"], "resourceId": sub_res,
                                                 "tracks": [{"streamIndex": idx, "label": "English"}]})
        self.call("embed_subtitles", {"mediaId": subtitled["id"], "resourceId": sub_res, "keepStreamIndexes": [idx],
                                      "subtitleResourceIds": [], "subtitlePaths": [self.write_srt(os.path.join(run.home, "other.srt"), "Another line")],
                                      "inPlace": False})
        self.call("remove_embedded_subtitles", {"mediaId": subtitled["id"], "resourceId": sub_res, "streamIndexes": [idx]})

        # Tags.
        self.call("list_tag_details", {})
        self.call("add_tag_alias", {"tag": "sea", "alias": "ocean"})
        self.call("list_tag_aliases", {"tag": "sea"})
        self.call("remove_tag_alias", {"alias": "ocean"})
        self.call("rename_media_tag", {"fromTag": "sea", "toTag": "seaside"})
        self.call("merge_tags", {"fromTag": "seaside", "toTag": "beach"})
        self.call("delete_media_tag", {"tag": "beach"})

        # Collections.
        col = self.call("create_collection", {"name": "Summer"})
        cid = col["id"]
        self.call("add_to_collection", {"collectionId": cid, "assetIds": [vid, song["id"], manual["id"]]})
        self.call("list_collections", {})
        self.call("rename_collection", {"collectionId": cid, "name": "Summer days"})
        entries = self.call("list_medias", {"offset": 0, "limit": 10, "collectionId": cid})
        entry_ids = [e.get("collectionEntryId") or e.get("entryId") for e in entries]
        entry_ids = [e for e in entry_ids if e is not None]
        if len(entry_ids) >= 2:
            self.call("move_collection_entries", {"collectionId": cid, "entryIds": [entry_ids[-1]],
                                                  "beforeEntryId": entry_ids[0]})
            self.call("remove_collection_entries", {"collectionId": cid, "entryIds": [entry_ids[0]]})
        else:
            self.call("move_collection_entries", {"collectionId": cid, "entryIds": []})
            self.call("remove_collection_entries", {"collectionId": cid, "entryIds": []})
        self.call("delete_collection", {"collectionId": cid})

        # Frames and covers.
        self.call("generate_media_thumbnails", {})
        self.call("cancel_media_thumbnails")
        self.call("prepare_video_previews", {"ids": [vid]})
        self.call("cancel_video_previews")
        self.call("capture_video_frame", {"id": vid, "timeSec": 1.0, "replace": {"deleteOldFile": False}})
        self.call("capture_media_video_thumbnail", {"id": vid, "timeSec": 0.5, "replace": {"deleteOldFile": False}})
        self.call("prepare_video_previews", {"ids": [vid]})
        # The strip is made by a worker; until then the answer is an empty list.
        wait_until(lambda: self.raw("video_frame_strip", {"id": vid}).get("ok"), "the frame strip", 180)
        self.assertTrue(self.call("video_frame_strip", {"id": vid}), "the frame strip went away")

        # Tools and models.
        self.call("ffmpeg_status")
        self.call("ffmpeg_set_path", {})
        self.call("subtitle_generation_status")
        self.call("cancel_subtitle_generation")
        self.call("ai_speech_status")
        self.call("ai_semantic_status")
        self.call("ai_semantic_cancel_install")
        self.refused("ai_semantic_remove")  # a plain build has no digests of the pack to name its files by
        speech = "parakeet"
        self.call("ai_speech_cancel_install", {"model": speech})
        self.call("ai_speech_remove", {"model": speech})
        self.refused("ai_semantic_frame_hits", {"query": "sea", "ids": [vid]})

        # Copies: backups, exports, plaintext copies, storage places.
        backup_dir = os.path.join(out, "backup")
        os.makedirs(backup_dir)
        self.call("backup_media_copies", {"mediaIds": [song["id"]], "targetDir": backup_dir})
        self.call("claim_backup_copies", {"targetDir": backup_dir})
        self.call("plaintext_backup_copies", {"mediaId": song["id"]})
        export_dir = os.path.join(out, "export")
        os.makedirs(export_dir)
        self.call("export_media_copies", {"mediaIds": [song["id"]], "targetDir": export_dir})
        self.call("export_media_resource", {"mediaId": vid, "resourceId": main_res, "targetDir": export_dir})
        endpoints = self.call("list_storage_endpoints")
        moved_backup = backup_dir + "-moved"
        ep = next((e for e in endpoints if e["mountPath"] and
                   os.path.realpath(e["mountPath"]) == os.path.realpath(backup_dir)), None)
        if ep is not None:
            os.rename(backup_dir, moved_backup)
            self.call("relocate_storage_endpoint", {"endpointId": ep["id"], "dir": moved_backup})
        else:
            self.refused("relocate_storage_endpoint", {"endpointId": 987654, "dir": out})

        # Plain playback streams and the player.
        self.call("player_engine_name")
        self.call("player_list")
        self.call("player_file_stream", {"request": {"media_id": vid}})

        # Folders.
        copies_id = self.folder_id("Copies")
        self.call("preview_folder_action", {"id": copies_id})
        self.call("suggest_folder_location", {"id": copies_id})
        self.call("rename_folder", {"id": copies_id, "name": "Copies renamed"})
        renamed = os.path.join(run.home, "Pictures", "Copies renamed")
        elsewhere = os.path.join(run.home, "Copies elsewhere")
        os.rename(renamed, elsewhere)
        self.call("relocate_folder", {"id": copies_id, "dir": elsewhere})
        # The delete runs as a task after the answer; its last progress event says when it is
        # done. The wait only looks: the restores below come after the delete, never beside it.
        run.session.execute("window.__kzDeletes = [];"
                            "window.__KZ__.listen('folder:delete_progress', (e) => window.__kzDeletes.push(e.payload));"
                            "return true;")
        deleting = self.call("delete_folder_v2", {"id": copies_id})
        self.assertFalse(deleting["nothing_to_delete"], "the Copies folder had nothing to delete")
        wait_until(lambda: run.session.execute(
            "return window.__kzDeletes.some((p) => p.task_id === arguments[0] && p.done);", deleting["task_id"]),
            "the folder's delete to finish", 120)
        self.assertIn(copies_id, [n.get("id") for n in self.call("find_all", {"deletedOnly": True})],
                      "the deleted folder is not in the trash")
        self.call("restore_folder_tree", {"id": copies_id})
        self.call("restore_folders", {"ids": [copies_id]})
        self.call("remove_folder_from_library", {"id": copies_id})
        loose = self.find_item("Loose song")
        self.call("move_medias_to_folder", {"ids": [loose["id"]], "folderId": self.folder_id("Shapes")})

        # Trash.
        trashed = self.call("trash_medias", {"ids": [merged["id"]]})
        self.call("restore_media_from_trash", {"id": merged["id"]})
        self.call("trash_medias", {"ids": [merged["id"], manual["id"]]})
        self.call("preview_empty_trash", {})
        self.call("delete_safety_audit")
        self.call("restore_from_trash", {"mediaIds": [merged["id"]], "folderIds": []})
        self.call("delete_media_permanently", {"id": manual["id"]})
        self.call("trash_medias", {"ids": [merged["id"]]})
        self.call("empty_media_trash", {})
        self.call("unlink_media_from_library", {"id": song["id"]})
        del trashed

        # Vaults.
        self.call("e2e_get_capabilities")
        self.call("e2e_recovery_gate_status")
        self.call("e2e_get_auto_lock")
        self.call("e2e_set_auto_lock", {"config": {"onSleepOrScreenLock": True, "idleMinutes": 15, "panicShortcut": None}})
        self.call("e2e_auto_lock_keepalive")
        self.call("e2e_get_file_name_config")
        opened = self.call("e2e_open_workspace", {"request": {"password": PASSWORD}})
        sid, vault = opened["session_id"], opened["vault_id"]
        self.call("e2e_session_status", {"sessionId": sid})
        self.call("e2e_active_session")
        if opened.get("is_ephemeral"):
            self.call("e2e_set_workspace_label", {"request": {"session_id": sid, "label": "Shapes"}})
            self.call("e2e_promote_workspace", {"request": {"session_id": sid}})
        else:
            # A new vault is saved before the answer: its label is refused, and it needs no promotion.
            self.refused("e2e_set_workspace_label", {"request": {"session_id": sid, "label": "Shapes"}})
            self.call("e2e_promote_workspace", {"request": {"session_id": sid}})
        plain = os.path.join(out, "secret.txt")
        with open(plain, "w") as f:
            f.write("a private note\n" * 100)
        enc = self.call("e2e_encrypt_file", {"request": {"session_id": sid, "input_path": plain,
                                                         "output_path": plain + ".kze"}})
        self.call("e2e_decrypt_file", {"request": {"session_id": sid, "input_path": enc["output_path"],
                                                   "output_path": os.path.join(out, "secret.back.txt")}})
        prev = self.call("e2e_prepare_preview", {"request": {"session_id": sid, "input_path": enc["output_path"]}})
        self.call("e2e_cleanup_preview", {"request": {"temp_path": prev["temp_path"]}})
        self.call("e2e_toggle_media_encryption", {"request": {"session_id": sid, "media_id": vid, "encrypt": True,
                                                              "location": "in_place", "source_handling": "keep_source"}})
        self.call("e2e_get_audit_log", {"request": {"limit": 20}})
        self.call("e2e_run_cleanup_now")
        self.call("e2e_rename_encrypted_files", {"config": self.raw("e2e_get_file_name_config")["ok"]["current"]})
        self.call("player_window_stream", {"request": {"session_id": sid, "media_id": vid}})
        if self.player_silent:
            # A player that never answers on its control socket: the open is refused once the
            # limit has passed, and nothing of it is left.
            open(self.player_silent, "w").close()
            silent = self.raw("player_open", {"request": {"session_id": sid, "media_id": vid}})
            os.remove(self.player_silent)
            self.assertEqual(silent.get("err"), "mpv IPC endpoint did not become ready", silent)
            self.refusals.append(("player_open", silent["err"]))
            self.assertEqual(self.call("player_list"), [])
        # An id no player has: control and close answer false, not a refusal.
        self.assertIs(self.call("player_control", {"request": {"instance_id": "none", "command": {"type": "pause"}}}),
                      False)
        self.assertIs(self.call("player_close", {"request": {"instance_id": "none"}}), False)
        opened_player = self.open_player(sid, vid)
        if "ok" in opened_player:
            self.answers.append(("player_open", opened_player["ok"]))
            inst = opened_player["ok"]["instance"]["instanceId"]
            self.call("player_list")
            self.assertIs(self.call("player_control", {"request": {"instance_id": inst, "command": {"type": "pause"}}}),
                          True)
            self.assertIs(self.call("player_close", {"request": {"instance_id": inst}}), True)
        else:
            # No player program on this machine, or one that missed its limit every time: the
            # refusal's shape is checked.
            self.refusals.append(("player_open", opened_player["err"]))
        self.call("update_media_privacy", {"id": subtitled["id"], "isHidden": True, "isEncrypted": False})
        first_id = next(lib["id"] for lib in self.call("libraries_list")["libraries"] if lib["isOpen"])
        second_id = self.call("libraries_create", {"name": "Second shelf"})["id"]
        self.call("libraries_rename", {"id": second_id, "name": "Second shelf, renamed"})
        self.call("libraries_set_hidden", {"id": second_id, "hidden": True})
        self.call("libraries_set_hidden", {"id": second_id, "hidden": False})
        self.call("libraries_switch", {"id": second_id})
        self.call("libraries_switch", {"id": first_id})
        self.call("libraries_delete", {"id": second_id, "moveTo": first_id})

        # Keyrings and recovery.
        ring = self.call("e2e_export_multi_vault_keyring", {"request": {"output_path": os.path.join(out, "ring.bin")}})
        self.call("e2e_import_multi_vault_keyring", {"request": {"input_path": ring["output_path"], "password": PASSWORD}})
        pkg = self.call("e2e_export_recovery_package", {"request": {"session_id": sid,
                                                                    "output_path": os.path.join(out, "vault.kzrp")}})
        self.call("e2e_inspect_recovery_package", {"request": {"input_path": pkg["output_path"]}})
        self.call("e2e_restore_recovery_package", {"request": {"input_path": pkg["output_path"],
                                                               "recovery_key": pkg["generated_recovery_key"],
                                                               "new_password": PASSWORD + " again"}})
        self.call("e2e_change_workspace_password", {"request": {"current_password": PASSWORD + " again",
                                                                "new_password": PASSWORD, "vault_id": vault}})
        # A second vault, then a bundle of the vaults in reach: it opens a recovery session,
        # which is the proof a vault's deletion asks for.
        other = self.call("e2e_open_workspace", {"request": {"password": OTHER_PASSWORD}})
        bundle = self.call("e2e_export_recovery_bundle", {"request": {"data_path": os.path.join(out, "bundle.kzrb")}})
        self.call("e2e_finish_recovery_bundle", {"request": {"data_path": bundle["data_path"],
                                                             "recovery_code": bundle["recovery_code"]}})
        self.call("e2e_inspect_recovery_bundle", {"request": {"data_path": bundle["data_path"]}})
        rs = self.call("e2e_open_recovery_session", {"request": {"data_path": bundle["data_path"],
                                                                 "recovery_code": bundle["recovery_code"]}})
        self.call("e2e_apply_recovery_vault", {"request": {"session_id": rs["session_id"],
                                                           "vault_id": other["vault_id"],
                                                           "new_password": OTHER_PASSWORD + " anew"}})
        self.call("e2e_delete_workspace", {"request": {"session_id": rs["session_id"], "vault_id": other["vault_id"]}})
        self.call("e2e_close_recovery_session", {"request": {"session_id": rs["session_id"]}})
        self.call("e2e_close_workspace", {"request": {"session_id": sid}})
        again = self.call("e2e_open_workspace", {"request": {"password": PASSWORD}})
        self.call("e2e_close_session", {"request": {"session_id": again["session_id"]}})

        # Sharing (the LAN server is not started here: see NOT_CALLED).
        self.call("lib_server_status")
        self.call("lib_server_list_devices")
        self.call("lib_server_stop")
        for c, extra in (("lib_server_approve_device", {}), ("lib_server_revoke_device", {}),
                         ("lib_server_rename_device", {"name": "Phone"}),
                         ("lib_server_set_device_caps", {"caps": {"canBrowse": True, "canUnlock": False, "canSync": False}})):
            result = self.raw(c, {"request": {"deviceId": "no-such-device", **extra}})
            if "ok" in result:
                self.answers.append((c, result["ok"]))
            else:
                self.refusals.append((c, result["err"]))
        self.call("lan_webdav_status")
        self.call("lan_webdav_start")
        self.call("lan_webdav_stop")

        # Logs.
        self.call("logs_get_overview")
        self.call("logs_build_report")
        self.call("logs_export_report", {"request": {"destinationPath": os.path.join(out, "report.json")}})

        # Library transfer, the replace last: it ends this library until a restart.
        snap = os.path.join(out, "library.kzlib")
        self.call("library_export", {"destination": snap, "includeVaultRows": False})
        self.call("library_inspect_snapshot", {"path": snap})
        self.call("library_import_merge", {"path": snap})
        self.call("library_detect_other_channels")
        self.refused("library_export_everything")  # always refused: not offered yet
        self.call("library_import_replace", {"path": snap})

        # Refusals: each command fails in the shape it declares.
        self.refused("get_media_detail", {"id": 987654321})
        self.refused("e2e_session_status", {"sessionId": "no-such-session"})
        self.refused("list_files_v3", {"path": os.path.join(run.home, "no such folder")})

        self.check_coverage()
        self.check_refusal_shapes()
        self.check_answers_with_the_compiler()

    # -- checks --------------------------------------------------------------------------------

    def check_coverage(self):
        seen = {c for c, _ in self.answers} | {c for c, _ in self.refusals}
        stale = sorted(c for c in NOT_CALLED if c not in self.commands)
        self.assertEqual(stale, [], "commands listed as not called that the wrapper no longer has")
        missing = sorted(c for c in self.commands if c not in seen and c not in NOT_CALLED)
        self.assertEqual(missing, [], "commands of the wrapper that this test neither calls nor lists")

    def check_refusal_shapes(self):
        wrong = []
        for command, err in self.refusals:
            shape = self.commands[command][1]
            ok = (isinstance(err, dict) and isinstance(err.get("code"), str) and isinstance(err.get("message"), str)) \
                if shape == "api" else isinstance(err, str)
            if not ok:
                wrong.append(f"{command} declares '{shape}' failures but was refused with {err!r}")
        self.assertEqual(wrong, [])

    def check_answers_with_the_compiler(self):
        dump = os.environ.get("KZ_SHAPES_DUMP")
        if dump:
            with open(dump, "w", encoding="utf-8") as f:
                json.dump(self.answers, f, indent=1)
        work = tempfile.mkdtemp(prefix="answer-types-", dir=self.run.home)
        commands_ts = os.path.relpath(os.path.join(WEB, "src", "api", "commands"), work)
        lines = [
            "// Written by the answer-shape test: each answer as its command's declared answer.",
            f"import type * as api from '{commands_ts}';",
            "type Answer<F> = F extends (...args: never[]) => Promise<infer R> ? R : never;",
        ]
        for i, (command, answer) in enumerate(self.answers):
            export = self.commands[command][0]
            lines.append(f"// {command}")
            lines.append(f"export const answer{i}: Answer<typeof api.{export}> = {json.dumps(answer, ensure_ascii=False)};")
        with open(os.path.join(work, "answers.ts"), "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        with open(os.path.join(work, "tsconfig.json"), "w", encoding="utf-8") as f:
            json.dump({"extends": os.path.join(WEB, "tsconfig.json"),
                       "compilerOptions": {"noUnusedLocals": False, "noEmit": True},
                       "include": [], "files": ["answers.ts"]}, f)
        tsc = os.path.join(WEB, "node_modules", ".bin", "tsc")
        done = subprocess.run([tsc, "--noEmit", "-p", work], capture_output=True, text=True, timeout=600)
        if done.returncode != 0:
            # Name the command beside each error: the line above an answer names it.
            src = open(os.path.join(work, "answers.ts"), encoding="utf-8").read().split("\n")
            report = []
            for line in (done.stdout + done.stderr).splitlines():
                m = re.search(r"answers\.ts\((\d+),", line) or re.search(r"answers\.ts:(\d+):", line)
                name = src[int(m.group(1)) - 2] if m else ""
                report.append(f"{name.strip('/ ')}: {line[:600]}")
            self.fail("answers that do not have their declared type:\n" + "\n".join(report))


if __name__ == "__main__":
    harness.main()
