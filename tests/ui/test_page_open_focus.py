"""Opening things with the desktop, where the item window sends an unplayable video, the focus
of dialogs, and the library's order after a collection: each class is one journey in a fresh
home, through the window's controls."""

import os
import shutil
import stat

import harness
import media
from test_journeys import PASSWORD, Journey
from ui import Ui
from webdriver import Keys, wait_until
from window import WindowRun

# The page's failure notice when the desktop could not open something ("opener.unavailable").
NOT_OPENED = "The desktop could not open it"

# The stub default application: records each argument it is started with, one a line.
STUB_SCRIPT = """#!/bin/sh
for a in "$@"; do printf '%s\\n' "$a" >> {record}; done
"""
STUB_ENTRY = """[Desktop Entry]
Type=Application
Name=Recorder
Exec={script} %f
MimeType={types};
NoDisplay=true
"""


class DesktopStub:
    """A default application of the run's own desktop for `types`: a desktop entry in the
    home's applications folder, chosen as the default in its mimeapps.list, which appends the
    paths it is started with to a file."""

    def __init__(self, run, types):
        self.record = run.path("opened.txt")
        script = run.path("recorder.sh")
        with open(script, "w") as f:
            f.write(STUB_SCRIPT.format(record=self.record))
        os.chmod(script, os.stat(script).st_mode | stat.S_IXUSR)
        apps = os.path.join(run.path("data"), "applications")
        os.makedirs(apps, exist_ok=True)
        with open(os.path.join(apps, "kz-recorder.desktop"), "w") as f:
            f.write(STUB_ENTRY.format(script=script, types=";".join(types)))
        with open(run.path("config", "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n" + "".join(f"{t}=kz-recorder.desktop\n" for t in types))

    def opened(self):
        try:
            with open(self.record) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []


# The names of a copy's buttons in the item window's Formats tab, by language.
WAYS_OUT = {"en": {"open": "Open {name}", "reveal": "Show {name} in its folder"},
            "de": {"open": "{name} öffnen", "reveal": "{name} im Ordner zeigen"}}


class WithDesktopStub(Journey):
    TYPES = ("video/mp4", "inode/directory")

    def start(self, **kw):
        run = WindowRun(harness.KELMOZIB, harness.SCREENSHOTS, **kw)
        self.addCleanup(run.stop)
        run.prepare()
        self.stub = DesktopStub(run, self.TYPES)
        run.__enter__()
        return run, Ui(run)

    def each_way_out(self, ui, name, video, folder, lang="en"):
        """In the open item window of `name` (the file `video` in `folder`): 'Open with the default
        application', Formats > 'Open' and 'Show in folder' (named in the language `lang`) each
        hand the desktop what they should, and the page tells no failure."""
        words = WAYS_OUT[lang]
        def default_app():
            return self.default_app_button(ui, name, name)

        def formats(label):
            def find():
                self.item_shown(ui, name, label)
                tab = ui.s.wait_for('[data-testid="detail-tab-formats"]')
                if tab.attribute("aria-selected") != "true":
                    self.open_formats_tab(ui, tab, label)
                return ui.button(label, scope=ui.s.wait_for('[data-testid="copy-open"]'))
            return find

        # (what the person clicks, the command the page sends, what the desktop is handed)
        cases = [
            ("Open with the default application", default_app, "plugin:opener|open_path", video),
            ("Formats > Open", formats(words["open"].format(name=name)), "plugin:opener|open_path", video),
            ("Formats > Show in folder", formats(words["reveal"].format(name=name)),
             "plugin:opener|reveal_item_in_dir", folder),
        ]
        for what, control, command, handed in cases:
            with self.subTest(what):
                self.handed_to_desktop(ui, what, control, command, handed)

    def open_formats_tab(self, ui, tab, what):
        """Opens the item window's Formats tab: the buttons of its copies stay where they first
        showed once the library's list of the item's files has come (a click aimed at them as
        they show lands on them)."""
        since = ui.s.execute(COPY_BUTTONS_WATCH)
        tab.click()
        wait_until(lambda: ui.s.execute(ANSWERED_SINCE, "list_media_resources", since),
                   f"{what}: the list of the item's files", OPENER_ANSWER_TIMEOUT)
        first, now = ui.s.execute(COPY_BUTTONS_NOW)
        self.assertTrue(now, f"{what}: no copy's buttons")
        self.assertEqual(now, first, f"{what}: the copy's buttons moved after they showed")

    def item_shown(self, ui, name, what):
        """Waits until the item window shows the item `name` (its title)."""
        wait_until(lambda: ui.s.execute(ITEM_SHOWN) in (name, os.path.splitext(name)[0]),
                   f"{what}: the item window of {name}")

    def default_app_button(self, ui, name, what):
        """'Open with the default application' of the item window showing `name`, once the window
        has its file's facts (until then it is shown disabled, and a click on it does nothing)."""
        self.item_shown(ui, name, what)
        ui.s.wait_for('[data-testid="open-default-app"]')
        wait_until(lambda: ui.s.find('[data-testid="open-default-app"]').enabled(), f"{what}: the button to be enabled")
        return ui.s.find('[data-testid="open-default-app"]')

    def default_app_opens(self, ui, name, what, video):
        """'Open with the default application' in the item window of `name` hands the desktop `video`."""
        self.handed_to_desktop(ui, what, lambda: self.default_app_button(ui, name, what), "plugin:opener|open_path", video)

    def handed_to_desktop(self, ui, what, find, command, handed):
        """A click on the control `find` answers sends `command` (see Ui.click_sending), which hands
        the desktop `handed`, and the page tells no failure."""
        before_opened = len(self.stub.opened())
        since = ui.click_sending(find, command, what)
        calls = wait_until(lambda: ui.s.execute(OPENER_CALLS, since), f"{what}: the opener's answer",
                           OPENER_ANSWER_TIMEOUT)
        self.assertEqual(calls, [[command, True]], (what, ui.visible_text('[data-testid="toasts"]')))
        wait_until(lambda: len(self.stub.opened()) > before_opened, f"{what}: the default application to start", 180)
        self.assertEqual(self.stub.opened()[before_opened:], [handed], what)
        # The page has handled the answer (a later script runs after its promise's handlers): no
        # notice says it failed.
        self.assertNotIn(NOT_OPENED, ui.visible_text('[data-testid="toasts"]'), what)
        self.assertEqual(ui.count('[data-testid="toast"].error'), 0, ui.visible_text('[data-testid="toasts"]'))


# How long the opener may take to answer on a loaded machine. It starts as the call arrives and
# its work runs beside the window's other calls, never behind them, so a longer wait is a hang.
OPENER_ANSWER_TIMEOUT = 180

# The title of the item window shown, or null.
ITEM_SHOWN = r"""
const h = document.querySelector('[data-testid="item-detail"] .dialog-head h2');
return h ? h.textContent.trim() : null;
"""

# Armed before the item window's Formats tab opens: records where the buttons of the copies
# lie when they first show (in the same turn as the page lays them out); answers the page's time.
COPY_BUTTONS_WATCH = r"""
window.__kzCopyButtonsAt = (() => [...document.querySelectorAll('[data-testid="copy-open"] button')]
  .map((b) => { const r = b.getBoundingClientRect(); return [r.left, r.top, r.width, r.height].map(Math.round); }));
window.__kzCopyButtonsFirst = null;
const watch = new MutationObserver(() => {
  const now = window.__kzCopyButtonsAt();
  if (!now.length) return;
  window.__kzCopyButtonsFirst = now;
  watch.disconnect();
});
watch.observe(document.body, {childList: true, subtree: true});
return performance.now();
"""
# Where the copies' buttons lay when they first showed, and where they lie now.
COPY_BUTTONS_NOW = "return [window.__kzCopyButtonsFirst, window.__kzCopyButtonsAt()];"
# Whether the page has had the answer of a call of the command given sent since the page's time
# given.
ANSWERED_SINCE = r"""
return (window.__kzCalls || []).some((c) => c.command === arguments[0] && c.start >= arguments[1]);
"""

# The page's opener calls sent since the page's time given and finished, by command and whether
# they succeeded (window.__kzCalls: the page's latest calls).
OPENER_CALLS = r"""
return (window.__kzCalls || []).filter((c) => c.command.startsWith('plugin:opener|') && c.start >= arguments[0])
  .map((c) => [c.command, c.ok]);
"""


class OpenWithTheDesktop(WithDesktopStub):
    """'Open with the default application', Formats > 'Open' and 'Show in folder' hand the file or
    its folder to the desktop, and the page tells no failure when the desktop took it."""

    def test_each_way_out_reaches_the_default_application_and_says_nothing(self):
        run, ui, folder, names = self.new_user_with_media(typed=True)
        self.open_item(ui, "Beach walk 1.mp4")
        self.each_way_out(ui, "Beach walk 1.mp4", os.path.join(folder, "Beach walk 1.mp4"), folder)


# A test run's loopback media server holds its first answers this long (milliseconds): the item
# window stands open with its video not yet loaded far longer than the steps below take.
STREAM_HOLD_MS = 30000

# Where the item window's 'Open with the default application' lies ([left, top, width, height]
# rounded to CSS pixels, in the window) and how far its video has loaded (readyState).
DEFAULT_APP_PLACE = r"""
const b = document.querySelector('[data-testid="open-default-app"]').getBoundingClientRect();
const v = document.querySelector('[data-testid="inline-player"]');
return [[b.left, b.top, b.width, b.height].map(Math.round), v ? v.readyState : -1];
"""


class OpenWhileTheVideoLoads(WithDesktopStub):
    """The item window's video loads slowly (its stream's first bytes held back, as on a busy
    machine): 'Open with the default application' below it is enabled, clicked and stays where it
    is as the video learns its size, so a click on its way is never taken by the video."""

    def test_the_button_stays_put_while_the_video_loads(self):
        slow = {"KELMOZIB_STREAM_HOLD_MS": str(STREAM_HOLD_MS)}
        run, ui = self.start(extra_env=slow)
        self.pass_consent(ui)
        folder = os.path.join(run.home, "Clips")
        names = media.make_folder(folder, photos=0, videos=1, audio=0)
        self.import_folder(run, ui, folder, len(names), typed=True)
        for size in ((1280, 800), (1024, 700)):
            with self.subTest(size=size):
                ui.s.window_rect(*size)
                wait_until(lambda: ui.s.execute("return innerWidth;") <= size[0], "the window's size")
                self.open_item(ui, "Beach walk 1.mp4")
                self.default_app_button(ui, "Beach walk 1.mp4", "the video not yet loaded")
                before, loaded = ui.s.execute(DEFAULT_APP_PLACE)
                # (Only the first window's stream is held: the second size shows the loaded video.)
                if size == (1280, 800):
                    self.assertEqual(loaded, 0, "the video had loaded before the item window was looked at")
                self.handed_to_desktop(ui, f"{size}: open while the video loads",
                                       lambda: self.default_app_button(ui, "Beach walk 1.mp4", "open"),
                                       "plugin:opener|open_path", os.path.join(folder, "Beach walk 1.mp4"))
                after = wait_until(lambda: (lambda p: p[0] if p[1] >= 1 else None)(ui.s.execute(DEFAULT_APP_PLACE)),
                                   "the video's size", 180)
                run.shot(f"light-{size[0]}-item-detail-video-loaded")
                ui.s.keys(Keys.ESCAPE)
                ui.s.wait_gone('[data-testid="item-detail"]')
                self.assertEqual(after, before, "the button moved as the video loaded")


# The page's failure notice when KelmoZib itself would not hand a path to the desktop
# ("opener.outsideAllowed"), by language.
OUTSIDE_ALLOWED = {"light": "KelmoZib may not open this: it lies in one of the system's own folders",
                   "dark": "KelmoZib may not open this: it lies in one of the system's own folders",
                   "de": "KelmoZib darf dies nicht öffnen: Es liegt in einem der eigenen Ordner des Systems"}
NOT_OPENED_ANY = ("The desktop could not open it", "Der Desktop konnte es nicht öffnen")

# Run (with exec) by the window's WebDriver service in a mount namespace of its own: a small
# tmpfs over /mnt (so nothing is made on the machine's own /mnt), and in it a second disk of its
# own at /mnt/KZDisk (a tmpfs: a folder of the system's disk bound there would be the system's
# disk, which the opener keeps closed), filled with the folder given first, the same at every
# start as a disk plugged in again; then the rest of the arguments.
MOUNT_DISK = """set -e
mount -t tmpfs -o size=1m,mode=0755 kz-mnt /mnt
mkdir /mnt/KZDisk
mount -t tmpfs -o size=64m,mode=0755 kz-disk /mnt/KZDisk
cp -a "$1"/. /mnt/KZDisk/
shift
exec "$@"
"""
DISK = "/mnt/KZDisk"


class OpenFromAVolumeOutsideTheHome(WithDesktopStub):
    """An item on a second disk mounted outside the home (at /mnt) goes to the desktop like one
    of the home, and so does one the person imported from elsewhere on the system's own disk; an
    item whose file now leads into one of the system's own folders (a link swapped in after the
    import) is refused in words that say why, and the page does not blame the desktop for it. In
    English light, dark and German."""

    MODES = (("light", {}), ("dark", {"theme": "dark"}), ("de", {"lang": "de_DE.UTF-8"}))

    def open_window(self, root=None, **kw):
        run = WindowRun(harness.KELMOZIB, harness.SCREENSHOTS, root=root, **kw)
        self.addCleanup(run.stop)
        run.prepare()
        disk = run.path("disk")
        if not os.path.isdir(disk):
            # What the second disk holds, made before the window's namespace copies it in.
            media.make_folder(os.path.join(disk, "Holiday"), photos=0, videos=1, audio=0)
        run.driver_prefix = ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", MOUNT_DISK, "sh", disk]
        self.stub = DesktopStub(run, self.TYPES)
        run.__enter__()
        return run, Ui(run)

    def reopen(self, run, **kw):
        """Closes the window and opens it again on the same home, in the mode given."""
        keep = run.root
        run.root = None  # the folder outlives this window
        run.stop()
        self.addCleanup(shutil.rmtree, keep, ignore_errors=True)
        return self.open_window(root=keep, **kw)

    def test_a_second_disk_opens_and_the_system_disk_is_refused_in_words(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a disk in a mount namespace needs root")
        run, ui = self.open_window()
        self.pass_consent(ui)
        # On the second disk (seen only by the window, at /mnt/KZDisk) a video; elsewhere on the
        # system's disk, outside the home, two.
        elsewhere = run.path("elsewhere")
        os.makedirs(elsewhere)
        for name in ("Harbour walk.mp4", "Quay at night.mp4"):
            media.ffmpeg("-f", "lavfi", "-i", "smptebars=size=320x240:rate=25:duration=2", "-c:v", "libx264",
                         "-pix_fmt", "yuv420p", os.path.join(elsewhere, name))
        on_disk = f"{DISK}/Holiday"
        self.import_folder(run, ui, on_disk, 1, typed=True)
        self.import_folder(run, ui, elsewhere, 3, typed=True)
        # The second one's file now leads into /dev (its shared-memory folder): one of the
        # system's own folders, which stay closed whatever item names a path to them.
        quay = os.path.join(elsewhere, "Quay at night.mp4")
        media.lead_into_a_system_folder(quay, self)

        for mode, restart in self.MODES:
            with self.subTest(mode):
                if restart:
                    run, ui = self.reopen(run, **restart)
                    self.wait_tiles(ui, lambda t: len(t) == 3, f"{mode}: the library", 120)
                # Every way out of the item window, at both sizes of the window.
                for width, height in ((1280, 800), (1024, 700)):
                    ui.s.window_rect(width, height)
                    wait_until(lambda: ui.s.execute("return innerWidth;") <= width, f"{mode}: the window's size")
                    self.open_item(ui, "Beach walk 1.mp4")
                    with self.subTest(size=(width, height)):
                        self.each_way_out(ui, "Beach walk 1.mp4", f"{on_disk}/Beach walk 1.mp4", on_disk,
                                          "de" if mode == "de" else "en")
                    run.shot(f"{mode}-{width}-item-formats-opened")
                    ui.s.keys(Keys.ESCAPE)
                    ui.s.wait_gone('[data-testid="item-detail"]')

                # The file the person imported from elsewhere on the system's disk: opened.
                self.open_item(ui, "Harbour walk.mp4")
                self.default_app_opens(ui, "Harbour walk.mp4", mode, os.path.join(elsewhere, "Harbour walk.mp4"))
                ui.s.keys(Keys.ESCAPE)
                ui.s.wait_gone('[data-testid="item-detail"]')

                # The file that leads into a system folder: refused by KelmoZib, and the item
                # window gives one answer. The player's place says why, and the default
                # application's button is off and says the same; the desktop is handed nothing.
                before_opened = len(self.stub.opened())
                self.open_item(ui, "Quay at night.mp4")
                self.item_shown(ui, "Quay at night.mp4", mode)
                said = wait_until(lambda: ui.s.execute(PLAYER_REFUSAL), f"{mode}: the player's place to say why")
                self.assertIn(FILE_REFUSED[mode], said)
                self.assertIn("a link is on the way to it", said)
                button = ui.s.wait_for('[data-testid="open-default-app"]')
                self.assertFalse(button.enabled(), mode)
                self.assertEqual(ui.visible_text("#default-app-why").strip(), said, mode)
                errors = ui.s.execute(ERROR_TOASTS)
                self.assertTrue(all(FILE_REFUSED[mode] in e for e in errors), errors)
                for blame in (OUTSIDE_ALLOWED[mode], *NOT_OPENED_ANY):
                    self.assertFalse(any(blame in e for e in errors), (mode, errors))
                run.shot(f"{mode}-opener-refused-outside-volumes")
                self.assertEqual(len(self.stub.opened()), before_opened, "the desktop was handed the refused file")


# The texts of the error notices shown.
ERROR_TOASTS = r"""
return [...document.querySelectorAll('[data-testid="toast"].error')].map((t) => t.textContent.trim());
"""
# What the item window's player says of an item whose file the library refuses to open.
FILE_REFUSED = {"light": "KelmoZib does not open the item's file:",
                "dark": "KelmoZib does not open the item's file:",
                "de": "KelmoZib öffnet die Datei des Objekts nicht:"}
# The text in the player's place when it could not have the file.
PLAYER_REFUSAL = r"""
const p = document.querySelector('[data-testid="inline-player-unavailable"]');
return p ? p.textContent.trim() : null;
"""

# Whether the focus is inside the dialog of the test id given (false when it is on the page's
# body or behind the dialog).
FOCUS_IN = r"""
const box = document.querySelector(`[data-testid="${arguments[0]}"]`);
return !!box && box.contains(document.activeElement);
"""


class FocusInDialogs(Journey):
    """Steps shared by the journeys through dialogs that lose their focused control."""

    def focus_stays(self, ui, testid, what):
        wait_until(lambda: ui.s.execute(FOCUS_IN, testid), f"{what}: the focus back in the dialog", 60)

    def esc_closes_item(self, ui, what):
        self.focus_stays(ui, "item-detail", what)
        ui.s.keys(Keys.ESCAPE)
        ui.s.wait_gone('[data-testid="item-detail"]', f"{what}: Esc to close the item window")


class FocusAfterVideoClick(FocusInDialogs):
    """A click on the video playing in the item window: its controls take the focus and drop it;
    Esc still closes the window."""

    def test_esc_closes_the_item_window_after_a_click_on_the_video(self):
        run, ui, folder, names = self.new_user_with_media(typed=True)
        self.open_item(ui, "Beach walk 1.mp4")
        # The item window draws its player again as the stream comes: found again on every look.
        wait_until(lambda: ui.s.execute("const v = document.querySelector('[data-testid=\"inline-player\"]');"
                                        " return !!v && v.readyState >= 1;"), "the video's first facts", 180)
        ui.s.find('[data-testid="inline-player"]').click()
        self.esc_closes_item(ui, "after a click on the video")


class FocusStaysInDialogs(FocusInDialogs):
    """Esc closes the item window and Enter acts in a vault dialog whatever the person did last
    in it: a button that turns busy and changes, a dialog that changes step under the focus."""

    def test_esc_and_enter_act_after_the_focused_control_goes(self):
        run, ui, folder, names = self.new_user_with_media(typed=True)

        # A mistyped password makes a new vault: its dialog changes step under the focus, and
        # Enter takes its first choice, removing the new vault.
        # The first vault is made with its password typed twice, then closed.
        self.go(ui, "vaults")
        ui.s.wait_for('[data-testid="vault-create"]').click()
        self.make_vault_in_dialog(ui)
        ui.s.wait_for('[data-testid="vault-close"]').click()
        ui.s.wait_for('[data-testid="vault-open"]').click()
        ui.s.wait_for('[data-testid="unlock-password"]').send_keys("mistyped")
        ui.s.find('[data-testid="unlock-submit"]').click()
        ui.s.wait_for('[data-testid="vault-made-new"]', timeout=180)
        self.focus_stays(ui, "unlock-dialog", "the vault made by a typo")
        ui.s.keys(Keys.ENTER)
        note = ui.s.wait_for('[data-testid="unlock-note"]', "Enter to remove the new vault", timeout=180)
        self.assertIn("was removed", note.text)
        self.assertIsNone(run.invoke("e2e_active_session"))
        # The dialog is back at its first step, the password box ready for the right one.
        wait_until(lambda: ui.s.execute("return document.activeElement?.dataset.testid === 'unlock-password';"),
                   "the focus in the password box")
        ui.s.find('[data-testid="unlock-password"]').send_keys(PASSWORD)
        ui.s.find('[data-testid="unlock-submit"]').click()
        ui.s.wait_gone('[data-testid="unlock-dialog"]', timeout=180)
        wait_until(lambda: ui.s.find('[data-testid="vault-state"]').text == "A vault is open", "the vault to be open")

        # Into the vault and out again: the button the person pressed is busy, then changes.
        self.go(ui, "library")
        for what, done in (("Move into the open vault", "take out"), ("Take out of the vault", "move into")):
            self.open_item(ui, "Beach walk 1.mp4")
            ui.s.wait_for('[data-testid="detail-tab-vault"]').click()
            toggle = ui.s.wait_for('[data-testid="vault-toggle"]')
            self.assertEqual(toggle.text, what)
            toggle.click()
            wait_until(lambda: ui.s.find('[data-testid="vault-toggle"]').text.lower().startswith(done),
                       f"{what}: done", 180)
            self.esc_closes_item(ui, f"after {what}")


# The Sort box: its value, the text of the option it shows ("" when it shows none) and every
# option's value.
SORT_BOX = r"""
const s = document.querySelector('[data-testid="sort-select"]');
const o = s.selectedIndex >= 0 ? s.options[s.selectedIndex] : null;
return [s.value, o ? o.textContent.trim() : '', [...s.options].map((x) => x.value)];
"""


class CollectionOrder(Journey):
    """A collection opened from Tags & collections lists in its own order, which the Sort box
    names; Clear filters shows the whole library in an order the box lists."""

    def test_clear_filters_after_a_collection_shows_a_listed_order(self):
        run, ui, folder, names = self.new_user_with_media(typed=True)
        self.select(ui, "Photo 2.png", "Harbour lights 1.jpg")
        ui.s.find('[data-testid="action-collect"]').click()
        ui.s.wait_for('[data-testid="collection-name"]').send_keys("Best of summer")
        ui.s.find('[data-testid="collection-create"]').click()
        ui.text_appears("Added to the collection", css='[data-testid="toasts"]')
        everything = self.wait_tiles(ui, lambda t: len(t) == len(names), "the whole library")

        for mode, restart, imported in (("light", {}, "Imported ↓"), ("dark", {"theme": "dark"}, "Imported ↓"),
                                        ("de", {"lang": "de_DE.UTF-8"}, "Importiert ↓")):
            if restart:
                run, ui = self.restart(run, **restart)
                self.wait_tiles(ui, lambda t: len(t) == len(names), f"{mode}: the whole library", 120)
            ui.s.window_rect(1024, 700)
            wait_until(lambda: ui.s.execute("return innerWidth;") <= 1024, "the window to narrow")
            self.go(ui, "tags")
            ui.role("button", "Best of summer", scope=ui.s.wait_for('[data-testid="collections"]')).click()
            ui.testid("screen-library")
            self.wait_tiles(ui, lambda t: len(t) == 2, f"{mode}: the collection's two items")
            value, shown, options = ui.s.execute(SORT_BOX)
            self.assertEqual(value, "manual:asc", mode)
            self.assertTrue(shown, f"{mode}: the Sort box is blank on the collection ({options})")

            ui.s.find('[data-testid="clear-filters"]').click()
            tiles = self.wait_tiles(ui, lambda t: len(t) == len(names), f"{mode}: the whole library again")
            value, shown, options = ui.s.execute(SORT_BOX)
            self.assertIn(value, options, f"{mode}: the Sort box names no order after Clear filters")
            self.assertEqual(shown, imported, mode)
            # The order it names is the one the library is listed in, the newest import first.
            self.assertEqual(tiles, everything, mode)
            run.shot(f"{mode}-library-after-collection")


class UnplayableVideo(Journey):
    """A video the window's engine cannot play says where it plays instead: the way the item
    window offers beside it (for a file of this computer, the default application)."""

    MODES = (("light", {}, "open it with the default application."),
             ("dark", {"theme": "dark"}, "open it with the default application."),
             ("de", {"lang": "de_DE.UTF-8"}, "öffnen Sie sie mit dem Standardprogramm."))

    def test_the_notice_names_the_button_beside_it(self):
        run, ui = self.start()
        self.pass_consent(ui)
        folder, names = self.media_folder(run)
        # Lossless Ut Video in a QuickTime file: the library takes it, the window's engine has
        # no decoder for it.
        media.ffmpeg("-f", "lavfi", "-i", "testsrc=size=320x240:rate=10:duration=1", "-c:v", "utvideo",
                     os.path.join(folder, "Studio master.mov"))
        self.import_folder(run, ui, folder, len(names) + 1, typed=True)
        for mode, restart, advice in self.MODES:
            if restart:
                run, ui = self.restart(run, **restart)
            ui.s.window_rect(1024, 700)
            wait_until(lambda: ui.s.execute("return innerWidth;") <= 1024, "the window to narrow")
            # Opened from the keys: the grid may still be laying itself out for the narrower window.
            self.tile(ui, "Studio master.mov").click()
            wait_until(lambda: ui.s.execute("return document.activeElement?.getAttribute('aria-label');")
                       == "Studio master.mov", f"{mode}: the tile to take the focus")
            ui.s.keys(Keys.ENTER)
            ui.testid("item-detail", timeout=120)
            notice = ui.s.wait_for('[data-testid="inline-player-unavailable"]', f"{mode}: the notice", 120)
            self.assertTrue(notice.text.endswith(advice), (mode, notice.text))
            # What it advises is what is offered: the default application, no external player.
            self.assertEqual(ui.s.find('[data-testid="external-player"]').attribute("data-kind"), "default-app")
            self.assertTrue(ui.s.find('[data-testid="open-default-app"]').enabled())
            self.assertEqual(ui.count('[data-testid="open-external-player"]'), 0)
            run.shot(f"{mode}-small-item-detail-unplayable")
            ui.s.keys(Keys.ESCAPE)
            ui.s.wait_gone('[data-testid="item-detail"]')


if __name__ == "__main__":
    harness.main()
