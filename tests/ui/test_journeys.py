"""What a person does in the window, step by step through its controls: each class is one
journey in a fresh home (its own data, cache and settings), started as the first start of a
new user unless it says otherwise."""

import json
import os
import re
import shutil
import subprocess
import unittest
import urllib.parse

import harness
import media
from ui import Ui
from webdriver import Keys, StaleElement, WebDriverError, wait_until
from window import WindowRun

PASSWORD = "correct horse battery staple"
IMPORT_TIMEOUT = 180.0


class Journey(unittest.TestCase):
    def start(self, **kw):
        """The window on a new home, or on `root` (an existing home) when given."""
        run = WindowRun(harness.KELMOZIB, harness.SCREENSHOTS, **kw)
        run.__enter__()
        self.addCleanup(run.stop)
        return run, Ui(run)

    def restart(self, run, **kw):
        """Closes the window and opens it again on the same home; returns the new run."""
        keep = run.root
        run.root = None  # the folder outlives this window
        run.stop()
        # Removed after the new window has stopped (cleanups run last-in, first-out).
        self.addCleanup(shutil.rmtree, keep, ignore_errors=True)
        return self.start(root=keep, **kw)

    def pass_consent(self, ui):
        dialog = ui.testid("consent-dialog")
        ui.s.find('[data-testid="consent-decline"]').click()
        ui.s.wait_gone('[data-testid="consent-dialog"]')
        return dialog

    def clear_toasts(self, ui):
        """Puts the messages away as a person does, the one shown first and then the one shown
        after it; ones that come meanwhile (a volume seen again) are put away too."""
        def cleared():
            for button in ui.s.find_all('[data-testid="toast"]:not([hidden]) button'):
                try:
                    button.click()
                except (WebDriverError, StaleElement):
                    pass  # gone by itself meanwhile
            return ui.count('[data-testid="toast"]') == 0
        wait_until(cleared, "the messages to be put away")

    def go(self, ui, screen):
        ui.s.wait_for(f'[data-testid="nav-{screen}"]').click()
        return ui.testid(f"screen-{screen}")

    def tiles(self, ui):
        """The items the library grid shows: [(id, name)] in the order on screen."""
        return ui.s.execute(
            "return [...document.querySelectorAll('[data-testid=\"screen-library\"] [data-testid=\"media-tile\"]')]"
            ".map((t) => [Number(t.getAttribute('data-id')), t.getAttribute('aria-label')]);")

    def wait_tiles(self, ui, predicate, what, timeout=60.0):
        seen = []
        wait_until(lambda: predicate(seen.append(self.tiles(ui)) or seen[-1]), what, timeout)
        return seen[-1]

    def tile(self, ui, name):
        return ui.s.wait_for(f'[data-testid="screen-library"] [data-testid="media-tile"][aria-label="{name}"]',
                             f"the tile of {name}")

    def open_item(self, ui, name):
        ui.run.double_click(self.tile(ui, name))
        return ui.testid("item-detail")

    def select(self, ui, *names):
        for i, name in enumerate(names):
            if i == 0:
                self.tile(ui, name).click()
            else:
                ui.s.click_with(self.tile(ui, name), Keys.CONTROL)
        ui.testid("selection-bar")

    def trash_selected(self, ui, name, button=None):
        """Trashes the selected item `name` from the selection bar (with its "Move to trash"
        `button` when already found), confirming when the core asks (it answers first: the
        question, if any, comes after the click's round trip); answers the page's record of the
        click on "Move to trash" (see Ui.click_seen)."""
        click = ui.click_seen(lambda: button or ui.s.find('[data-testid="action-trash"]'), f"Move {name} to the trash")
        asked = wait_until(lambda: "asked" if ui.count('[data-testid="confirm-dialog"]')
                           else "gone" if name not in [n for _, n in self.tiles(ui)] else None,
                           f"{name} to leave the library or a question about it")
        if asked == "asked":
            self.confirm(ui)
        return click

    def restore_from_trash(self, ui, name):
        """Brings the item `name` back from the trash with Restore on the trash screen, and waits
        until the library shows it again."""
        self.go(ui, "trash")
        self.restore_selected(ui, name)
        self.go(ui, "library")
        return self.wait_tiles(ui, lambda t: name in [n for _, n in t], f"{name} back in the library")

    def restore_selected(self, ui, name, attempts=5):
        """Selects the trash screen's row of `name` and clicks Restore until the page has sent
        the call. The trash list reloads (and forgets its selection) whenever the library changes,
        and the change the trashing made may still be on its way: a selection forgotten between
        the look and the click leaves Restore off, and the click reaches nothing; it is made again."""
        row = f'[data-testid="screen-trash"] [data-testid="media-tile"][aria-label="{name}"]'
        restore = '[data-testid="trash-restore"]'

        def select_row():
            tile = ui.s.find(row)
            if tile.attribute("aria-selected") != "true":
                tile.click()
                return False
            return ui.s.find(restore).enabled()

        for _ in range(attempts):
            wait_until(select_row, f"{name} selected in the trash")
            try:
                ui.click_sending(lambda: ui.s.find(restore), "restore_media_from_trash", f"Restore of {name}")
                return
            except AssertionError:
                continue  # the selection went before the click came
        self.fail(f"Restore of {name}: the selection never stayed until the click")

    def confirm(self, ui):
        dialog = ui.testid("confirm-dialog")
        buttons = dialog.find_all(".dialog-actions button")
        buttons[-1].click()
        ui.s.wait_gone('[data-testid="confirm-dialog"]')

    def media_folder(self, run, name="Holiday"):
        folder = os.path.join(run.home, name)
        names = media.make_folder(folder)
        return folder, names

    def choose_folder(self, run, title, folder):
        """Answers the window's folder chooser as a person does on the keyboard: to the home
        folder first (Alt+Home; a chooser that opens on its recent files takes no typed folder),
        the location typed (Ctrl+L), then Enter. Typed again while the chooser is still open,
        since a chooser still reading a folder may drop what was typed."""
        env = dict(os.environ, DISPLAY=run.display)

        def xdotool(*args):
            return subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True, timeout=60)

        def chooser():
            # By the name GTK gives in UTF-8: xdotool's own name match misses titles beyond ASCII.
            for window in xdotool("search", "--onlyvisible", "--class", "kelmozib").stdout.split():
                name = subprocess.run(["xprop", "-id", window, "_NET_WM_NAME"], env=env, capture_output=True,
                                      text=True, timeout=60).stdout
                if name.strip().endswith(" = " + json.dumps(title, ensure_ascii=False)):
                    return window
            return None

        window = wait_until(chooser, f"the chooser titled {title}", 60)
        for _ in range(10):
            xdotool("windowfocus", "--sync", window)
            xdotool("key", "alt+Home")
            xdotool("key", "ctrl+l")
            xdotool("key", "ctrl+a")
            xdotool("type", "--delay", "20", folder)
            xdotool("key", "Return")
            try:
                wait_until(lambda: chooser() is None, "the chooser to close", 10)
                return
            except AssertionError:
                window = chooser() or window
        self.fail(f"the chooser titled {title} did not take {folder}")

    def import_folder(self, run, ui, folder, expected, typed=False):
        """Imports `folder` from Import & folders: through the folder chooser the "Add a folder"
        button opens, or (`typed`) through the path typed by hand."""
        self.go(ui, "import")
        if typed:
            ui.click("button", "Type a path")
            field = ui.s.wait_for('[data-testid="folder-path-input"]')
            ui.fill(field, folder)
            ui.s.find('[data-testid="folder-path-import"]').click()
        else:
            ui.s.wait_for('[data-testid="add-folder"]').click()
            self.choose_folder(run, "Add a folder…", folder)
        job = ui.s.wait_for('[data-testid="import-job"]', "the import to show")
        wait_until(lambda: job.attribute("data-done") == "true", "the import to finish", IMPORT_TIMEOUT)
        self.assertIn("Import finished", job.property("innerText"))
        self.go(ui, "library")
        return self.wait_tiles(ui, lambda t: len(t) == expected, f"{expected} items in the library", IMPORT_TIMEOUT)

    def import_typed(self, ui, path):
        """Starts the import of `path` typed by hand on Import & folders."""
        self.go(ui, "import")
        if not ui.count('[data-testid="folder-path-input"]'):
            ui.s.wait_for('[data-testid="type-path"]').click()
        field = ui.s.wait_for('[data-testid="folder-path-input"]')
        ui.fill(field, path)
        ui.s.find('[data-testid="folder-path-import"]').click()

    def make_vault_in_dialog(self, ui):
        """Makes a vault in the open dialog at its step for a new vault: the password typed twice,
        then waits for the dialog to close."""
        ui.s.wait_for('[data-testid="unlock-password-again"]')
        ui.s.find('[data-testid="unlock-password"]').send_keys(PASSWORD)
        ui.s.find('[data-testid="unlock-password-again"]').send_keys(PASSWORD)
        ui.s.find('[data-testid="unlock-submit"]').click()
        ui.s.wait_gone('[data-testid="unlock-dialog"]', timeout=180)

    def grid_columns(self, ui):
        """(the columns of the library grid's first row, whether every tile lies inside the grid)"""
        return tuple(ui.s.execute(
            "const g = document.querySelector('[data-testid=\"media-grid\"]').getBoundingClientRect();"
            "const r = [...document.querySelectorAll('[data-testid=\"media-grid\"] [data-testid=\"media-tile\"]')]"
            ".map((t) => t.getBoundingClientRect());"
            "const top = Math.min(...r.map((b) => b.top));"
            "return [r.filter((b) => b.top === top).length, r.every((b) => b.left >= g.left && b.right <= g.right)];"))

    def covers_loaded(self, ui):
        return ui.s.execute(
            "return [...document.querySelectorAll('[data-testid=\"screen-library\"] [data-testid=\"media-tile\"]"
            " img.cover')].filter((i) => i.complete && i.naturalWidth > 0).length;")

    def new_user_with_media(self, typed=False):
        run, ui = self.start()
        self.pass_consent(ui)
        folder, names = self.media_folder(run)
        self.import_folder(run, ui, folder, len(names), typed)
        return run, ui, folder, names


class FirstStartAndConsent(Journey):
    def test_consent_is_asked_once_and_kept(self):
        run, ui = self.start()
        dialog = ui.role("dialog", "Help make KelmoZib better?")
        self.assertTrue(dialog.displayed())
        crash = ui.s.find('[data-testid="consent-crash"]')
        analytics = ui.s.find('[data-testid="consent-analytics"]')
        # Nothing is sent unless the person allows it: both choices start off, and the focus is
        # on the first choice, not on "Save choice", so Enter alone agrees to nothing.
        self.assertFalse(crash.property("checked"))
        self.assertFalse(analytics.property("checked"))
        wait_until(lambda: ui.s.execute("return document.activeElement && document.activeElement.dataset.testid;")
                   == "consent-crash", "the focus on the first choice")
        ui.s.keys(Keys.ENTER)
        self.assertFalse(crash.property("checked"))
        run.shot("first-start-consent")
        analytics.click()
        ui.click("button", "Save choice")
        ui.s.wait_gone('[data-testid="consent-dialog"]')
        # The empty library says what to do next.
        ui.text_appears("The library is empty", css='[data-testid="library-empty"]')
        run.shot("first-start-empty-library")

        # Kept across starts: no question, and Settings shows the choice made.
        run, ui = self.restart(run)
        self.go(ui, "settings")
        wait_until(lambda: ui.s.find('[data-testid="setting-analytics"]').property("checked") is True,
                   "Settings to show the analytics consent")
        self.assertFalse(ui.s.find('[data-testid="setting-crash"]').property("checked"))
        self.assertEqual(ui.count('[data-testid="consent-dialog"]'), 0)


class ImportAndCovers(Journey):
    def test_a_folder_of_real_media_appears_with_covers(self):
        run, ui = self.start()
        self.pass_consent(ui)
        folder, names = self.media_folder(run)
        tiles = self.import_folder(run, ui, folder, len(names))
        self.assertEqual(sorted(n for _, n in tiles), sorted(names))
        self.assertEqual(ui.s.find('[data-testid="library-count"]').text, f"{len(names)} items")
        # Photos and the video get covers made from the files (the audio track has none).
        wait_until(lambda: self.covers_loaded(ui) >= len(names) - 1, "the covers of the photos and the video",
                   IMPORT_TIMEOUT)
        run.shot("library-grid")
        # The grid is laid out for the window it is in: narrowed (as far as the window goes) and
        # widened again, its tiles move into fewer columns and back, always inside the grid.
        default = ui.s.window_rect()
        wide = self.grid_columns(ui)
        self.assertEqual(wide, (min(4, len(names)), True))
        for width, fits in ((700, lambda c: c[0] < wide[0] and c[1]), (default["width"], lambda c: c == wide)):
            ui.s.window_rect(width, default["height"])
            seen = []
            try:
                wait_until(lambda: fits(seen.append(self.grid_columns(ui)) or seen[-1]), "the grid to follow the window", 60)
            except AssertionError:
                self.fail(f"at {ui.s.window_rect()} the grid's (columns, tiles inside) are {seen[-1:]}, with {wide} at "
                          f"{default}")
        # The shown format's role menu offers only the roles that may show the item, and says
        # the role its label says.
        self.open_item(ui, "Photo 2.png")
        ui.s.wait_for('[data-testid="detail-tab-formats"]').click()
        role = ui.s.wait_for('[data-testid="detail-formats"] [data-testid="resource-role"]')
        options = ui.s.execute("return [...arguments[0].options].map((o) => o.value);", role)
        self.assertEqual(options, ["alternate", "derived"])
        kind = ui.s.find('[data-testid="detail-formats"] [data-testid="resource-kind"]').text
        self.assertTrue(kind.startswith(f"primary, {role.property('value')}"), (kind, role.property("value")))
        run.shot("item-detail-formats")
        ui.s.keys(Keys.ESCAPE)
        ui.s.wait_gone('[data-testid="item-detail"]')

        # The folder is in the tree of Import & folders.
        self.go(ui, "import")
        ui.text_appears("Holiday", css='[data-testid="folder-tree"]')


# The grid's tiles as the page lays them out, in the frame after the scroll steps given (in
# viewports from the top, one a frame), once the page has answered the last scroll: the view's
# height and top, each tile's index, item id, whether it is drawn as a plain box and its place.
GRID_AFTER_SCROLLS = r"""
const [steps, done] = arguments;
const sc = document.querySelector('[data-testid="media-grid"]');
let i = 0;
let first = null;
function frame() {
  if (i < steps.length) {
    if (first === null) first = performance.now();
    sc.scrollTop = Math.round(steps[i++] * sc.clientHeight);
    requestAnimationFrame(frame);
    return;
  }
  const g = sc.getBoundingClientRect();
  const tiles = [...sc.querySelectorAll('[role="option"]')].map((t) => {
    const r = t.getBoundingClientRect();
    return {index: Number(t.dataset.index), id: t.getAttribute('data-id'), box: !!t.querySelector('.loading'),
            top: r.top - g.top, bottom: r.bottom - g.top, left: r.left - g.left};
  });
  done({height: sc.clientHeight, scrollTop: sc.scrollTop, tiles, elapsed: first === null ? 0 : performance.now() - first});
}
requestAnimationFrame(frame);
"""

MANUAL_ITEMS = r"""
const [n, done] = arguments;
(async () => {
  for (let i = 0; i < n; i++)
    await window.__KZ__.invoke('create_manual_media', {title: `Shelf item ${String(i).padStart(4, '0')}`, fileType: 1});
})().then(() => done(null), (e) => done(String(e && (e.message || JSON.stringify(e)))));
"""


class GridJumps(Journey):
    ITEMS = 400
    ROW = 228  # the grid's row height, gap included
    GAP = 12
    SETTLE_MS = 120  # how long the grid's scrolling rests before a jump's tiles show their items

    def grid_after(self, ui, steps):
        return ui.s.execute_async(GRID_AFTER_SCROLLS, steps, timeout=60)

    def assert_covers(self, state, what):
        """The tiles cover the grid's view from its top to its bottom, rows without holes."""
        tops = sorted({round(t["top"]) for t in state["tiles"]})
        self.assertTrue(tops, f"{what}: no tiles")
        self.assertLessEqual(tops[0], self.GAP, f"{what}: the view's top is bare ({tops})")
        bottom = max(t["bottom"] for t in state["tiles"])
        self.assertGreaterEqual(bottom, state["height"] - self.GAP, f"{what}: the view's bottom is bare ({tops})")
        for a, b in zip(tops, tops[1:]):
            self.assertEqual(b - a, self.ROW, f"{what}: rows at {tops}")

    def test_jumps_show_boxes_over_the_view_and_rest_on_the_right_items(self):
        run, ui = self.start()
        self.pass_consent(ui)
        failed = ui.s.execute_async(MANUAL_ITEMS, self.ITEMS, timeout=300)
        self.assertIsNone(failed)
        # Made behind the page's back: the next start lists them.
        run, ui = self.restart(run)
        grid = ui.s.wait_for('[data-testid="media-grid"]', timeout=120)
        wait_until(lambda: grid.attribute("data-count") == str(self.ITEMS), f"{self.ITEMS} items in the grid", 120)

        # Scroll steps in viewports from the top, one a frame: each jump lands past the whole
        # view, then the next jumps come while its tiles are still plain boxes (down, back up to
        # where it started, to the end, within a row).
        cases = [
            ("one jump down", [3]),
            ("two jumps down", [3, 6]),
            ("down and back to the top", [3, 0]),
            ("down, then down again by less than a view", [6, 9, 9.4]),
            ("to the end and back to the middle", [99, 12]),
            ("to the end", [99]),
        ]
        for what, steps in cases:
            # In the frame of the last step the tiles are plain boxes covering the view. The boxes
            # are owed only while the steps come faster than the grid's rest: a loaded machine
            # may take longer over the frames, so the steps are tried again a few times.
            for _ in range(5):
                ui.s.execute("document.querySelector('[data-testid=\"media-grid\"]').scrollTop = 0;")
                wait_until(lambda: all(t["id"] and not t["box"] for t in self.grid_after(ui, [])["tiles"]),
                           "the top's tiles", 60)
                mid = self.grid_after(ui, steps)
                if mid["elapsed"] < self.SETTLE_MS:
                    break
            if mid["elapsed"] < self.SETTLE_MS:
                self.assertTrue(all(t["box"] for t in mid["tiles"]), f"{what}: boxes while jumping")
            else:
                print(f"{what}: frames too slow to see the boxes ({mid['elapsed']:.0f} ms)", flush=True)
            self.assert_covers(mid, f"{what}, while jumping")

            # Once the scrolling rests each tile shows its own item in its own place: index i in
            # row i // columns, from the grid's top.
            def rested():
                st = self.grid_after(ui, [])
                return st if st["tiles"] and all(t["id"] and not t["box"] for t in st["tiles"]) else None
            rest = wait_until(rested, f"{what}: the tiles' items once the scrolling rests", 60)
            self.assertEqual(rest["scrollTop"], mid["scrollTop"], what)
            columns = len({round(t["left"]) for t in rest["tiles"]})
            for t in rest["tiles"]:
                self.assertAlmostEqual(t["top"], self.GAP + (t["index"] // columns) * self.ROW - rest["scrollTop"],
                                       delta=1, msg=f"{what}: tile {t['index']}")
            self.assert_covers(rest, f"{what}, at rest")
            names = {t["index"]: t["id"] for t in rest["tiles"]}
            self.assertEqual(len(set(names.values())), len(names), f"{what}: one item a tile")
        run.shot("grid-after-jumps")

        # End from the first tile lands on the last item, which takes the focus in view.
        ui.s.execute("document.querySelector('[data-testid=\"media-grid\"]').scrollTop = 0;")
        first = ui.s.wait_for('[data-testid="media-grid"] [data-index="0"][data-id]')
        first.click()
        first.send_keys(Keys.END)
        last = str(self.ITEMS - 1)
        wait_until(lambda: ui.s.execute("return document.activeElement && document.activeElement.dataset.index;") == last,
                   "the focus on the last tile", 60)
        box = ui.s.execute(
            "const g = document.querySelector('[data-testid=\"media-grid\"]').getBoundingClientRect();"
            "const r = document.activeElement.getBoundingClientRect(); return [r.top >= g.top, r.bottom <= g.bottom];")
        self.assertEqual(box, [True, True])

        # Arrows and Space typed faster than the page draws: each Space selects the tile the
        # arrow before it moved to.
        ui.s.execute("document.querySelector('[data-testid=\"media-grid\"]').scrollTop = 0;")
        first = ui.s.wait_for('[data-testid="media-grid"] [data-index="0"][data-id]')
        first.click()
        ui.s.keys((Keys.ARROW_RIGHT + " ") * 3)
        selected = "return [...document.querySelectorAll('[data-testid=\"media-grid\"] [aria-selected=\"true\"]')]" \
                   ".map((t) => Number(t.dataset.index)).sort((a, b) => a - b);"
        wait_until(lambda: ui.s.execute(selected) == [0, 1, 2, 3], "the four tiles the keys went through selected",
                   30)
        ui.text_appears("4 selected", css='[data-testid="selection-bar"]')
        # Keys that come faster still, as on a busy machine: arrows and Spaces handed to the grid
        # in one go, with no frame drawn between them.
        ui.s.execute("const t = document.querySelector('[data-testid=\"media-grid\"] [data-index=\"8\"]');"
                     " t.focus(); t.click();")
        wait_until(lambda: ui.s.execute(selected) == [8], "the ninth tile alone selected")
        ui.s.execute(
            "const key = (k) => document.activeElement.dispatchEvent("
            "  new KeyboardEvent('keydown', {key: k, bubbles: true, cancelable: true}));"
            "for (let i = 0; i < 3; i++) { key('ArrowRight'); key(' '); }")
        wait_until(lambda: ui.s.execute(selected) == [8, 9, 10, 11], "the tiles of a burst of keys selected", 30)
        wait_until(lambda: ui.s.execute("return document.activeElement.dataset.index;") == "11",
                   "the focus on the burst's last tile", 30)

        # A double click on a tile cut by the view's bottom edge opens that tile's item.
        ui.s.execute(
            "const g = document.querySelector('[data-testid=\"media-grid\"]');"
            f"g.scrollTop = {3 * self.ROW} - (g.clientHeight - 60);")
        def cut_tile():
            return ui.s.execute(
                "const g = document.querySelector('[data-testid=\"media-grid\"]').getBoundingClientRect();"
                "const t = [...document.querySelectorAll('[data-testid=\"media-grid\"] [data-testid=\"media-tile\"]')]"
                ".find((e) => { const r = e.getBoundingClientRect(); return r.top < g.bottom - 20 && r.bottom > g.bottom + 20; });"
                "return t || null;")
        tile = wait_until(cut_tile, "a tile cut by the grid's bottom edge")
        name = tile.attribute("aria-label")
        top = ui.s.execute("return document.querySelector('[data-testid=\"media-grid\"]').scrollTop;")
        # In the tile's part that shows, 20 pixels above the grid's edge.
        x, y = ui.s.execute(
            "const t = arguments[0].getBoundingClientRect();"
            "const g = document.querySelector('[data-testid=\"media-grid\"]').getBoundingClientRect();"
            "return [t.left + t.width / 2, g.bottom - 20];", tile)
        run.double_click_at(x, y)
        ui.testid("item-detail")
        wait_until(lambda: ui.s.find('[data-testid="item-detail"] h2').text == name, f"the detail of {name}")
        self.assertEqual(ui.s.execute("return document.querySelector('[data-testid=\"media-grid\"]').scrollTop;"), top)
        ui.s.keys(Keys.ESCAPE)
        ui.s.wait_gone('[data-testid="item-detail"]')

        # A double click on a busy machine, where the page takes seconds over the first press
        # (as a loaded machine takes over a frame): still one double click, which opens the item.
        ui.s.execute("document.querySelector('[data-testid=\"media-grid\"]').scrollTop = 0;")
        tile = ui.s.wait_for('[data-testid="media-grid"] [data-index="1"][data-id]')
        name = tile.attribute("aria-label")
        ui.s.execute(
            "const g = document.querySelector('[data-testid=\"media-grid\"]');"
            "const slow = () => { const t = performance.now(); while (performance.now() - t < 1500) {} };"
            "g.addEventListener('mousedown', slow, {capture: true, once: true}); return true;")
        run.double_click(tile)
        ui.testid("item-detail")
        wait_until(lambda: ui.s.find('[data-testid="item-detail"] h2').text == name, f"the detail of {name}")


class SearchAndFilter(Journey):
    def test_keywords_suggestions_and_kind_filter(self):
        run, ui, folder, names = self.new_user_with_media()
        box = ui.s.find('[data-testid="search-input"]')
        box.click()
        # While typing, the box offers what the library holds: here the folder of the import.
        box.send_keys("Holi")
        suggestions = ui.role("listbox", "Suggestions")
        wait_until(lambda: any("Holiday" in o.text for o in ui.all_by_role("option", scope=suggestions)),
                   "the folder among the suggestions")
        box.erase()
        self.wait_tiles(ui, lambda t: len(t) == len(names), "every item before the search")
        box.send_keys("harbour")
        tiles = self.wait_tiles(ui, lambda t: len(t) == 1, "only the harbour photo")
        self.assertEqual(tiles[0][1], "Harbour lights 1.jpg")
        run.shot("library-search")
        # Clearing the box brings everything back.
        box.erase()
        self.wait_tiles(ui, lambda t: len(t) == len(names), "every item after the search is cleared")

        kinds = ui.role("radiogroup", "Kind")
        ui.role("radio", "Videos", scope=kinds).click()
        tiles = self.wait_tiles(ui, lambda t: len(t) == 1, "only the video")
        self.assertEqual(tiles[0][1], "Beach walk 1.mp4")
        ui.role("radio", "Photos", scope=kinds).click()
        tiles = self.wait_tiles(ui, lambda t: len(t) == 3, "the three photos")
        self.assertTrue(all(n.endswith((".jpg", ".png")) for _, n in tiles), tiles)
        ui.s.find('[data-testid="clear-filters"]').click()
        self.wait_tiles(ui, lambda t: len(t) == len(names), "every item after the filters are cleared")


IN_VIEW = r"""
const e = arguments[0];
const r = e.getBoundingClientRect();
const x = r.left + r.width / 2, y = r.top + r.height / 2;
const hit = document.elementFromPoint(x, y);
return r.top >= 0 && r.bottom <= innerHeight && !!hit && (hit === e || e.contains(hit));
"""


class FoldersKeysAndDates(Journey):
    """Folders found by name and told apart by where they are, Esc in the search box, the capture
    histogram and calendar on the keyboard, and the list view's columns."""

    def suggestion_texts(self, ui):
        box = ui.all_by_role("listbox", "Suggestions")
        return [o.text for o in ui.all_by_role("option", scope=box[0])] if box else []

    def test_folders_by_name_esc_histogram_calendar_and_list(self):
        run, ui = self.start()
        self.pass_consent(ui)
        root = os.path.join(run.home, "Trips")
        media.make_dated_photos(os.path.join(root, "2019", "Videos"), ["2019:06:01 10:00:00"])
        media.make_dated_photos(os.path.join(root, "2020", "Videos"), ["2020:01:02 10:00:00"])
        media.make_dated_photos(root, ["2021:03:04 10:00:00", "2022:08:09 10:00:00", "2023:11:12 10:00:00"])
        self.import_folder(run, ui, root, 5, typed=True)

        # Two folders of one name are two suggestions, each saying where it is.
        box = ui.s.find('[data-testid="search-input"]')
        box.click()
        box.send_keys("Video")

        def two_places():
            found = [x for x in self.suggestion_texts(ui) if "Videos" in x]
            return found if len(found) == 2 and all("Trips/20" in x for x in found) else None
        try:
            found = wait_until(two_places, "two Videos folders, each with where it is")
        except AssertionError:
            self.fail(f"the suggestions are {self.suggestion_texts(ui)}")
        self.assertTrue(any("Trips/2019" in x for x in found) and any("Trips/2020" in x for x in found), found)
        run.shot("search-two-folders")

        # With the list open, "Clear filters" (shown for the typed words) is not under it.
        clear = ui.s.wait_for('[data-testid="clear-filters"]')
        self.assertTrue(ui.s.execute(IN_VIEW, clear), "the suggestions cover Clear filters")

        # Esc closes the list and keeps the words; a second Esc clears them.
        ui.s.keys(Keys.ESCAPE)
        ui.s.wait_gone('[data-testid="search-suggestions"]')
        self.assertEqual(box.property("value"), "Video")
        ui.s.keys(Keys.ESCAPE)
        wait_until(lambda: box.property("value") == "", "the second Esc to clear the box")
        self.wait_tiles(ui, lambda t: len(t) == 5, "every item after the box is cleared")

        # A folder's whole name finds no item: the folders of that name are offered instead, and
        # the chip of the one chosen names it.
        box.send_keys("Videos")
        ui.s.wait_for('[data-testid="library-empty"]')
        offers = ui.s.wait_for('[data-testid="folder-offers"]')
        wait_until(lambda: "Trips/2019" in offers.text and "Trips/2020" in offers.text, "both folders offered")
        # Where each is shows whole, not cut before the part that tells them apart.
        self.assertTrue(ui.s.execute(
            "return [...document.querySelectorAll('[data-testid=\"folder-offers\"] .suggestion-where')]"
            ".every((e) => e.scrollWidth <= e.clientWidth + 1);"), "the folders' places are cut")
        run.shot("search-folder-offers")
        ui.role("button", "Trips/2019", partial=True, scope=offers).click()
        tiles = self.wait_tiles(ui, lambda t: len(t) == 1, "the 2019 folder's photo")
        self.assertEqual(tiles[0][1], "Shot 2019-06-01.jpg")
        chip = ui.s.wait_for('[data-testid="folder-chip"]')
        wait_until(lambda: chip.text.startswith("Folder: Videos"), "the chip to name the folder")
        self.assertTrue(chip.attribute("title").endswith("Trips/2019/Videos"), chip.attribute("title"))
        run.shot("library-folder-chip")
        ui.s.find('[data-testid="clear-filters"]').click()
        self.wait_tiles(ui, lambda t: len(t) == 5, "every item again")

        # The histogram: a bar a month from June 2019 to November 2023, the years under them,
        # and one stop for Tab with the arrows inside.
        ui.s.wait_for('[data-testid="capture-histogram"]')
        bars = ui.count('[data-testid="capture-histogram"] .hbar')
        self.assertEqual(bars, 54)
        ticks = ui.s.find('[data-testid="histogram-ticks"]').text.split()
        self.assertEqual(ticks, ["2019", "2020", "2021", "2022", "2023"])
        box.click()
        tabs = 0
        while tabs < 40 and not ui.s.execute(
                "return !!document.activeElement.closest('[data-testid=\"media-grid\"]');"):
            ui.s.keys(Keys.TAB)
            tabs += 1
        self.assertLess(tabs, 12, "Tab stops between the search box and the grid")
        stop = ui.s.execute("return [...document.querySelectorAll('[data-testid=\"capture-histogram\"] .hbar')]"
                            ".filter((b) => b.tabIndex === 0).map((b) => Number(b.dataset.bar));")
        self.assertEqual(stop, [53])  # the newest bar with items
        ui.s.execute("document.querySelector('[data-testid=\"capture-histogram\"] [data-bar=\"53\"]').focus();")
        focused = "return Number(document.activeElement.dataset.bar);"
        ui.s.keys(Keys.ARROW_LEFT)
        self.assertEqual(ui.s.execute(focused), 52)
        ui.s.keys(Keys.HOME)
        self.assertEqual(ui.s.execute(focused), 0)
        ui.s.keys(Keys.ENTER)
        tiles = self.wait_tiles(ui, lambda t: len(t) == 1, "the first month's photo")
        self.assertEqual(tiles[0][1], "Shot 2019-06-01.jpg")
        run.shot("library-histogram")
        ui.s.find('[data-testid="clear-filters"]').click()

        # The calendar goes to another year in one step.
        ui.s.find('[data-testid="captured-from"] button').click()
        calendar = ui.s.wait_for('[data-testid="captured-from"] .calendar')
        year = calendar.find('[data-testid="calendar-year"]')
        ui.s.execute("arguments[0].value = '2018'; arguments[0].dispatchEvent(new Event('change', {bubbles: true}));",
                     year)
        wait_until(lambda: calendar.find(".calendar-title").text.endswith(" 2018"), "the calendar in 2018")
        run.shot("library-calendar-year")
        ui.s.find('[data-testid="captured-from"] button').click()

        # The list view names its columns, and a date stays on one line.
        ui.s.find('[data-testid="view-list"]').click()
        head = ui.s.wait_for('[data-testid="list-head"]')
        self.assertEqual(head.text.split(), ["Name", "Size", "Added", "Rating"])
        lines = ui.s.execute(
            "return [...document.querySelectorAll('[data-testid=\"media-grid\"] .row-item .col.when')].map((e) => {"
            " const r = document.createRange(); r.selectNodeContents(e);"
            " return new Set([...r.getClientRects()].map((b) => Math.round(b.top))).size; });")
        self.assertTrue(lines and all(n == 1 for n in lines), lines)
        run.shot("library-list")
        ui.s.find('[data-testid="view-grid"]').click()


class TagAndCollect(Journey):
    def test_tag_two_items_collect_one_and_filter_by_them(self):
        run, ui, folder, names = self.new_user_with_media()
        self.select(ui, "Harbour lights 1.jpg", "Beach walk 1.mp4")
        ui.s.find('[data-testid="action-tag"]').click()
        field = ui.s.wait_for('[data-testid="tag-input"]')
        field.send_keys("seaside, summer")
        ui.s.find('[data-testid="tag-apply"]').click()
        ui.s.wait_gone('[data-testid="tag-dialog"]')
        ui.text_appears("Tags updated", css='[data-testid="toasts"]')
        # The two stay selected for the next action.
        ui.text_appears("2 selected", css='[data-testid="selection-bar"]')
        self.assertEqual(ui.count('[data-testid="media-grid"] [aria-selected="true"]'), 2)

        # The tag facets of the library offer the new tag; choosing it filters.
        facets = ui.s.wait_for('[data-testid="tag-facets"]')
        wait_until(lambda: "seaside" in facets.text, "the seaside facet")
        ui.role("button", "seaside", partial=True, scope=facets).click()
        tiles = self.wait_tiles(ui, lambda t: len(t) == 2, "the two tagged items")
        self.assertEqual(sorted(n for _, n in tiles), ["Beach walk 1.mp4", "Harbour lights 1.jpg"])
        ui.s.find('[data-testid="clear-filters"]').click()
        self.wait_tiles(ui, lambda t: len(t) == len(names), "every item again")

        self.select(ui, "Photo 2.png")
        ui.s.find('[data-testid="action-collect"]').click()
        ui.s.wait_for('[data-testid="collection-name"]').send_keys("Best of summer")
        ui.s.find('[data-testid="collection-create"]').click()
        ui.text_appears("Added to the collection", css='[data-testid="toasts"]')

        # Tags & collections lists both, with their counts.
        self.go(ui, "tags")
        rows = ui.s.wait_for('[data-testid="tags"]')
        wait_until(lambda: "seaside" in rows.text and "summer" in rows.text, "the two tags in the tag list")
        ui.text_appears("Best of summer", css='[data-testid="collections"]')
        run.shot("tags-and-collections")

        # The collection chosen there is what the library lists.
        collections = ui.s.find('[data-testid="collections"]')
        ui.role("button", "Best of summer", scope=collections).click()
        ui.testid("screen-library")
        tiles = self.wait_tiles(ui, lambda t: len(t) == 1, "the collection's one item")
        self.assertEqual([n for _, n in tiles], ["Photo 2.png"])

        # A backup that has finished leaves no progress bar behind on Library care.
        target = os.path.join(run.home, "Backup")
        os.makedirs(target)
        run.invoke("backup_media_copies", {"mediaIds": [tiles[0][0]], "targetDir": target})
        wait_until(lambda: ui.s.execute(
            "return (window.__kzEvents || []).some((e) => e.event === 'media:backup-progress'"
            " && e.payload.total > 0 && e.payload.done === e.payload.total);"), "the backup's last progress")
        self.go(ui, "care")
        ui.testid("backups")
        self.assertEqual(ui.count('[data-testid="backup-progress-card"]'), 0)
        self.assertEqual(ui.count('[data-testid="backup-progress"]'), 0)


class VaultMoveInAndPlay(Journey):
    def test_new_vault_takes_the_video_and_plays_it_in_the_window(self):
        run, ui, folder, names = self.new_user_with_media()
        self.go(ui, "vaults")
        # With no vault yet, the screen's action makes one: a step of its own, which asks for the
        # password twice.
        ui.s.wait_for('[data-testid="vault-create"]').click()
        ui.testid("unlock-dialog")
        self.make_vault_in_dialog(ui)
        wait_until(lambda: ui.s.find('[data-testid="vault-state"]').text == "A vault is open", "the vault to be open")
        run.shot("vaults-open")

        # When the open vault closes by itself is said the same way in both places: with no idle
        # limit it still closes when its session ends.
        closes = wait_until(lambda: re.match(r"(.+) at the latest, however the vault is used",
                                             ui.s.find('[data-testid="vault-closes"]').text), "the closing time")
        lock = ui.s.wait_for('[data-testid="autolock-session"]')
        idle = ui.s.find('[data-testid="vault-autolock"] select').property("value")
        if idle == "":
            self.assertTrue(lock.text.startswith("Without an idle limit the open vault still closes at"), lock.text)
        self.assertIn(closes.group(1), lock.text)

        # The password changes for the open vault, named, without typing its identifier.
        self.assertIn("The password of the open vault changes", ui.s.find('[data-testid="password-vault"]').text)
        self.assertEqual(ui.s.execute(
            "return document.querySelector('[data-testid=\"password-change\"]').closest('section')"
            ".querySelectorAll('input[type=text]').length;"), 0)
        fields = ui.s.execute("return [...document.querySelector('[data-testid=\"password-change\"]').closest('section')"
                              ".querySelectorAll('input[type=password]')];")
        for field, value in zip(fields, (PASSWORD, PASSWORD + " 2", PASSWORD + " 2")):
            field.send_keys(value)
        ui.s.find('[data-testid="password-change"]').click()
        ui.text_appears("Password changed", css='[data-testid="toasts"]', timeout=120)

        # A recovery package's made-up key is shown in front, in view, until it is put away.
        package = os.path.join(run.home, "vault.kzrec")
        ui.fill(ui.s.find('[data-testid="vault-recovery"] .path-field input'), package)
        ui.click("button", "Export package")
        key = ui.s.wait_for('[data-testid="recovery-key"]', timeout=120)
        self.assertTrue(ui.s.execute(IN_VIEW, key), "the recovery key is out of view")
        self.assertTrue(key.text.strip())
        run.shot("vaults-recovery-key")
        ui.click("button", "I have kept it")
        ui.s.wait_gone('[data-testid="recovery-key-dialog"]')

        self.go(ui, "library")
        detail = self.open_item(ui, "Beach walk 1.mp4")
        ui.s.wait_for('[data-testid="detail-tab-vault"]').click()
        ui.s.wait_for('[data-testid="vault-toggle"]').click()
        wait_until(lambda: "in a vault" in ui.s.find('[data-testid="detail-vault"]').text.lower()
                   or ui.s.find('[data-testid="vault-toggle"]').text.lower().startswith("move out"),
                   "the video to be in the vault", timeout=180)
        # The original file is gone from its folder: the vault holds the only copy, sealed.
        wait_until(lambda: not os.path.exists(os.path.join(folder, "Beach walk 1.mp4")),
                   "the plaintext file to leave its folder", timeout=60)

        # Played in the window from the vault's loopback stream (its token names the vault's
        # session), started once the player has the stream's first facts. The detail replaces its
        # player when the item's stream changes from the file's to the vault's: the element is
        # found again on every look, and the waits only look.
        session = run.invoke("e2e_active_session")["session_id"]

        def stream_player():
            if ui.count('[data-testid="inline-player-unavailable"]'):
                self.fail("the detail gave up on the vault's stream: " + ui.visible_text('[data-testid="item-detail"]'))
            player = ui.s.find('[data-testid="inline-player"]')
            src = player.property("currentSrc") or player.attribute("src") or ""
            ready = ui.s.execute("return arguments[0].readyState >= 1;", player)
            return player if src.startswith("http://127.0.0.1:") and f".{session}." in src and ready else None

        player = wait_until(stream_player, "the vault's stream in the player", timeout=120)
        ui.s.execute("const v = arguments[0]; v.muted = true; v.play(); return true;", player)
        wait_until(lambda: ui.s.execute("const v = document.querySelector('[data-testid=\"inline-player\"]');"
                                        " return !!v && v.currentTime > 0.5 && !v.error;"),
                   "the vault video to play", timeout=120)
        player = ui.s.find('[data-testid="inline-player"]')
        self.assertEqual(ui.s.execute("return [arguments[0].videoWidth, arguments[0].videoHeight];", player), [320, 240])
        run.shot("item-detail-vault-playing")


class TrashAndRestore(Journey):
    def test_trashed_item_leaves_the_library_and_comes_back(self):
        run, ui, folder, names = self.new_user_with_media(typed=True)  # the path typed by hand, where no chooser shows
        self.select(ui, "Photo 2.png")
        self.trash_selected(ui, "Photo 2.png")
        self.wait_tiles(ui, lambda t: len(t) == len(names) - 1 and "Photo 2.png" not in [n for _, n in t],
                        "the trashed photo to leave the library")
        with open(os.path.join(folder, "Photo 3.jpg"), "rb") as f:
            untouched = f.read()

        self.go(ui, "trash")
        row = ui.s.wait_for('[data-testid="screen-trash"] [data-testid="media-tile"]')
        self.assertIn("Photo 2.png", row.text)
        run.shot("trash")
        self.restore_selected(ui, "Photo 2.png")
        ui.s.wait_for('[data-testid="trash-empty-state"]')
        self.go(ui, "library")
        self.wait_tiles(ui, lambda t: "Photo 2.png" in [n for _, n in t], "the photo back in the library")
        # The file is back where it was, and its neighbours were never touched.
        wait_until(lambda: os.path.exists(os.path.join(folder, "Photo 2.png")), "the file back in its folder")
        with open(os.path.join(folder, "Photo 3.jpg"), "rb") as f:
            self.assertEqual(f.read(), untouched)

        # The file browser of Import lists the home folder without its hidden entries, unless
        # asked for them.
        with open(os.path.join(run.home, ".hidden-notes"), "w") as f:
            f.write("x")
        self.go(ui, "import")
        ui.click("button", "Type a path")
        browser = ui.s.wait_for('[data-testid="file-browser"]')
        ui.fill(browser.find("input[type=text]"), run.home)
        ui.role("button", "Browse", scope=browser).click()
        names = lambda: [b.text.replace("·", "").replace("▸", "").strip()  # noqa: E731
                         for b in browser.find_all("li button")]
        wait_until(lambda: "Holiday" in names(), "the home folder's entries")
        self.assertFalse([n for n in names() if n.startswith(".")], names())
        run.shot("import-file-browser")
        browser.find('[data-testid="browser-show-hidden"]').click()
        wait_until(lambda: ".hidden-notes" in names(), "the hidden entries when asked for")


class WebdavWithCurl(Journey):
    def test_started_webdav_serves_the_library_to_curl(self):
        run, ui, folder, names = self.new_user_with_media()
        self.go(ui, "sharing")
        dav = ui.s.wait_for('[data-testid="webdav"]')
        self.assertIn("everyone on this network can read the library", dav.text)  # warned before it starts
        wait_until(lambda: ui.s.find('[data-testid="webdav-status"]').text == "Not running.", "WebDAV's status")
        ui.s.find('[data-testid="webdav-start"]').click()
        self.confirm(ui)
        wait_until(lambda: ui.s.find('[data-testid="webdav-status"]').text == "Running."
                   and ui.count('[data-testid="webdav-url"]'), "WebDAV to run", timeout=60)
        url = ui.s.find('[data-testid="webdav-url"]').text.strip()
        run.shot("sharing-webdav")
        parsed = urllib.parse.urlsplit(url)
        # Read over loopback: the same server, whatever address it gives to other machines.
        local = urllib.parse.urlunsplit((parsed.scheme, f"127.0.0.1:{parsed.port}", parsed.path or "/", "", ""))

        def curl(*args):
            return subprocess.run(["curl", "-sS", "--max-time", "60", *args], capture_output=True, check=True).stdout

        root = curl("-X", "PROPFIND", "-H", "Depth: 1", local).decode()
        self.assertIn("multistatus", root)
        folder_href = self.href_of(root, "/Holiday/")
        listing = curl("-X", "PROPFIND", "-H", "Depth: 1", urllib.parse.urljoin(local, folder_href)).decode()
        found = [n for n in names if urllib.parse.quote(n) in listing or n in listing]
        self.assertEqual(sorted(found), sorted(names), listing[:2000])
        # A file read through WebDAV is the file on disk.
        href = self.href_of(listing, "Harbour%20lights%201.jpg")
        body = curl(urllib.parse.urljoin(local, href))
        with open(os.path.join(folder, "Harbour lights 1.jpg"), "rb") as f:
            self.assertEqual(body, f.read())
        # Read only: a write is refused.
        code = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PUT", "--data", "x",
                               urllib.parse.urljoin(local, "new.txt")], capture_output=True).stdout.decode()
        self.assertIn(code[:1], "45", code)

        ui.s.find('[data-testid="webdav-stop"]').click()
        wait_until(lambda: ui.s.find('[data-testid="webdav-status"]').text == "Not running.", "WebDAV to stop")
        stopped = subprocess.run(["curl", "-sS", "--max-time", "30", "-X", "PROPFIND", "-H", "Depth: 0", local],
                                 capture_output=True)
        self.assertNotEqual(stopped.returncode, 0, "the server still answers after Stop")

    @staticmethod
    def href_of(listing, needle):
        for href in re.findall(r"<(?:[A-Za-z]+:)?href>([^<]+)</(?:[A-Za-z]+:)?href>", listing):
            if href.endswith(needle):
                return href
        raise AssertionError(f"no href ending in {needle}")


class ChangeLanguage(Journey):
    def enter_date(self, ui, typed, shown, month, first_weekday):
        """Types a capture date into the library's "from" field; it reads in the language's
        order (`shown` after Enter) and its calendar shows that month, weeks from `first_weekday`."""
        self.go(ui, "library")
        field = ui.s.wait_for('[data-testid="captured-from"] input')
        ui.fill(field, typed)
        field.send_keys(Keys.ENTER)
        wait_until(lambda: field.property("value") == shown, f"the date to read as {shown}")
        self.assertEqual(field.attribute("aria-invalid"), "false")
        ui.s.find('[data-testid="captured-from"] button').click()
        calendar = ui.s.wait_for('[data-testid="captured-from"] .calendar')
        self.assertEqual(calendar.find(".calendar-title").text, month)
        self.assertEqual(calendar.find(".calendar-weekday").text, first_weekday)
        return calendar

    def test_language_changes_at_once_and_is_kept(self):
        run, ui = self.start()
        self.pass_consent(ui)
        library = ui.s.find('[data-testid="nav-library"]')
        self.assertEqual(library.text.strip(), "Library")
        self.enter_date(ui, "12/15/2026", "12/15/2026", "December 2026", "Sun")
        run.shot("library-date-en")
        ui.s.find('[data-testid="clear-filters"]').click()
        self.go(ui, "settings")
        select = ui.s.wait_for('[data-testid="language-select"]')
        options = ui.s.execute("return [...arguments[0].options].map((o) => o.value);", select)
        self.assertIn("de", options)
        ui.s.execute("arguments[0].value = 'de'; arguments[0].dispatchEvent(new Event('change', {bubbles: true}));",
                     select)
        wait_until(lambda: ui.s.find('[data-testid="nav-library"]').text.strip() != "Library",
                   "the navigation to change language")
        german = ui.s.find('[data-testid="nav-library"]').text.strip()
        self.assertEqual(ui.s.execute("return document.documentElement.lang;"), "de")
        run.shot("settings-de")
        # Dates follow the language: day first, weeks from Monday; a date in the other order is refused.
        calendar = self.enter_date(ui, "1.2.2024", "01.02.2024", "Februar 2024", "Mo")
        run.shot("library-date-de")
        calendar.find('[data-day="2024-02-29"]').click()
        field = ui.s.find('[data-testid="captured-from"] input')
        wait_until(lambda: field.property("value") == "29.02.2024", "the picked day in the field")
        ui.fill(field, "12/31/2024")
        field.send_keys(Keys.ENTER)
        wait_until(lambda: field.attribute("aria-invalid") == "true", "a month 31 to be refused")
        ui.s.wait_for('[data-testid="captured-from"] [role="alert"]')
        run, ui = self.restart(run)
        wait_until(lambda: ui.s.find('[data-testid="nav-library"]').text.strip() == german,
                   "the language to be kept across starts")

    def test_first_start_follows_the_system_language(self):
        run, ui = self.start(lang="de_DE.UTF-8")
        ui.testid("consent-dialog")
        wait_until(lambda: ui.s.execute("return document.documentElement.lang;") == "de", "German from the system")
        self.assertNotEqual(ui.s.find('[data-testid="nav-library"]').text.strip(), "Library")


LOCALES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "web", "locales")


def english_only_phrases():
    """Pieces of English text (between placeholders) that German says otherwise: none of them
    may show in the German window."""
    with open(os.path.join(LOCALES, "en.json"), encoding="utf-8") as f:
        en = json.load(f)
    with open(os.path.join(LOCALES, "de.json"), encoding="utf-8") as f:
        de = json.load(f)
    phrases = set()
    for key, text in en.items():
        if de.get(key) == text:
            continue
        for piece in re.split(r"\{\w+\}", text):
            piece = piece.strip(" .,:;“”…")
            if len(piece) >= 12 and " " in piece and piece not in de.get(key, ""):
                phrases.add(piece)
    return sorted(phrases)


# The core's own words that a person must never read as they stand.
CORE_WORDS = ["does not exist", "not configured", "sha256", "player_open", "session_id", "invalid model spec",
              "Mac", "volumes:", "folder:progress", "{\"", "media_trashed", "deleted for good"]


class FailuresAreTold(Journey):
    """What goes wrong, or happens unasked, is told in the person's words: imports that find
    nothing, files that are not there, a vault made by a mistyped password, hiding without a
    vault, emptying the trash, and what this build cannot do; in English and in German."""

    def notice(self, ui):
        return wait_until(lambda: (ui.s.find_all('[data-testid="import-notice"]') or [None])[0], "the import notice")

    def add_files_typed(self, ui, path):
        field = ui.s.wait_for('[data-testid="file-paths-input"]')
        ui.fill(field, path)
        ui.s.find('[data-testid="file-paths-add"]').click()

    def wait_notice(self, ui, needle):
        wait_until(lambda: needle in ui.visible_text('[data-testid="import-notice"]'), f"the notice to say {needle!r}")
        return ui.visible_text('[data-testid="import-notice"]')

    def scan(self, ui, run, tag, texts):
        """The visible text of the window (every open dialog included) after a screenshot; in
        German none of it may be English or the core's own words."""
        run.shot(f"{tag}")
        text = ui.visible_text("body")
        texts.append((tag, text))
        for word in CORE_WORDS:
            self.assertIsNone(re.search(r"(?<![A-Za-z])" + re.escape(word) + r"(?![A-Za-z])", text),
                              f"{tag}: the core's words {word!r} shown")
        if self.lang == "de":
            leaks = [p for p in self.phrases if p in text]
            self.assertEqual(leaks, [], f"{tag}: English in the German window")

    def tour(self, run, ui, tag, folder, trash_name, first=False):
        """Every failure and unasked result of these screens, told; screenshots named by `tag`.
        `first`: no vault has been made yet."""
        texts = []
        en = self.lang == "en"
        missing = os.path.join(run.home, "No such folder")
        self.import_typed(ui, missing)
        told = self.wait_notice(ui, missing)
        self.assertIn("There is no folder" if en else "Es gibt keinen Ordner", told)
        self.scan(ui, run, f"{tag}-import-missing-folder", texts)
        photo = os.path.join(folder, "Photo 3.jpg")
        self.import_typed(ui, photo)
        self.assertIn("is a file, not a folder" if en else "ist eine Datei, kein Ordner", self.wait_notice(ui, photo))
        only_mkv = os.path.join(run.home, "Only films")
        self.import_typed(ui, only_mkv)
        told = self.wait_notice(ui, "mkv")
        self.assertIn("1 .mkv file not supported" if en else "1 .mkv-Datei wird nicht unterstützt", told)
        self.scan(ui, run, f"{tag}-import-unsupported", texts)
        self.import_typed(ui, folder)
        told = self.wait_notice(ui, folder)
        self.assertIn("already in the library" if en else "schon in der Mediathek", told)
        gone = os.path.join(folder, "Gone.jpg")
        self.add_files_typed(ui, gone)
        told = self.wait_notice(ui, gone)
        self.assertIn("Not found" if en else "Nicht gefunden", told)
        self.assertNotIn("added" if en else "hinzugefügt.", told.split(gone)[0])
        self.scan(ui, run, f"{tag}-import-file-missing", texts)

        # A plain video opens in the desktop's default application, not in the external player.
        self.go(ui, "library")
        self.open_item(ui, "Beach walk 1.mp4")
        player = ui.s.wait_for('[data-testid="external-player"]')
        self.assertEqual(player.attribute("data-kind"), "default-app")
        self.assertEqual(ui.count('[data-testid="open-external-player"]'), 0)
        self.scan(ui, run, f"{tag}-item-detail-plain", texts)
        ui.s.keys(Keys.ESCAPE)
        ui.s.wait_gone('[data-testid="item-detail"]')

        # Hiding without an open vault: the password dialog says why it is asked for.
        self.select(ui, "Photo 3.jpg")
        similar = ui.s.find('[data-testid="action-similar"]')
        self.assertFalse(similar.enabled(), "Find similar offered without search by meaning")
        ui.s.find('[data-testid="action-hide"]').click()
        if first:
            # With no vault yet there is none to open: the dialog makes the first one.
            told = ui.s.wait_for('[data-testid="unlock-first-vault"]')
            self.assertIn("You have no vault yet" if en else "Sie haben noch keinen Tresor", told.text)
        else:
            reason = ui.s.wait_for('[data-testid="unlock-reason"]')
            self.assertIn("Hiding and showing items needs an open vault" if en else "Zum Aus- und Einblenden muss ein Tresor",
                          reason.text)
        self.scan(ui, run, f"{tag}-hide-needs-vault", texts)
        ui.s.keys(Keys.ESCAPE)
        ui.s.wait_gone('[data-testid="unlock-dialog"]')

        # A mistyped password: said plainly, and the new vault goes again at once.
        self.go(ui, "vaults")
        typo = f"mistyped {tag}"

        def type_password():
            ui.s.wait_for('[data-testid="unlock-password"]').send_keys(typo)
            ui.s.find('[data-testid="unlock-submit"]').click()
            return ui.s.wait_for('[data-testid="vault-made-new"]', timeout=180)

        if first:
            ui.s.wait_for('[data-testid="vault-create"]').click()
            ui.s.wait_for('[data-testid="unlock-password"]').send_keys(f"{PASSWORD} {tag} first")
            ui.s.find('[data-testid="unlock-password-again"]').send_keys(f"{PASSWORD} {tag} first")
            ui.s.find('[data-testid="unlock-submit"]').click()
            ui.s.wait_gone('[data-testid="unlock-dialog"]', timeout=180)
            ui.s.wait_for('[data-testid="vault-close"]').click()
        ui.s.wait_for('[data-testid="vault-open"]').click()
        self.assertIn("No vault of yours has this password" if en else "Keiner Ihrer Tresore hat dieses Passwort",
                      type_password().text)
        self.scan(ui, run, f"{tag}-vault-made-by-typo", texts)
        ui.s.find('[data-testid="vault-remove-new"]').click()
        note = ui.s.wait_for('[data-testid="unlock-note"]', timeout=180)
        self.assertIn("was removed" if en else "wurde entfernt", note.text)
        self.assertIsNone(run.invoke("e2e_active_session"))
        # Removed for good: the same password makes a new vault again rather than opening it.
        type_password()
        ui.s.find('[data-testid="vault-keep-new"]').click()
        ui.s.wait_gone('[data-testid="unlock-dialog"]')
        self.assertIsNotNone(run.invoke("e2e_active_session"))
        ui.s.wait_for('[data-testid="vault-close"]').click()
        ui.s.wait_for('[data-testid="vault-create"]').click()
        ui.s.wait_for('[data-testid="unlock-password"]').send_keys(f"{PASSWORD} {tag}")
        ui.s.find('[data-testid="unlock-password-again"]').send_keys(f"{PASSWORD} {tag}!")
        ui.s.find('[data-testid="unlock-submit"]').click()
        ui.text_appears("The two passwords differ" if en else "Die beiden Passwörter sind verschieden",
                        css='[data-testid="unlock-dialog"]')
        self.scan(ui, run, f"{tag}-vault-create", texts)
        ui.s.keys(Keys.ESCAPE)
        ui.s.wait_gone('[data-testid="unlock-dialog"]')

        # Emptying the trash says where the files go.
        self.go(ui, "library")
        self.select(ui, trash_name)
        self.trash_selected(ui, trash_name)
        self.go(ui, "trash")
        empty = ui.s.wait_for('[data-testid="trash-empty"]')
        wait_until(empty.enabled, "Empty trash to be enabled")
        empty.click()
        dialog = ui.testid("confirm-dialog")
        self.assertIn("desktop's trash" if en else "Papierkorb des Desktops", dialog.text)
        self.scan(ui, run, f"{tag}-trash-empty", texts)
        self.confirm(ui)
        ui.s.wait_for('[data-testid="trash-empty-state"]')
        trashed = os.path.join(run.path("data"), "Trash", "files")
        wait_until(lambda: os.path.isdir(trashed) and any(n.startswith(trash_name.split(".")[0]) for n in os.listdir(trashed)),
                   "the file in the desktop's trash")
        ui.s.find('[data-testid="trash-audit-run"]').click()
        ui.s.wait_for('[data-testid="audit-result"]')
        self.scan(ui, run, f"{tag}-trash-audit", texts)

        # What this build cannot do is shown as unavailable, with the reason.
        self.go(ui, "models")
        ui.s.wait_for('[data-testid="semantic-unavailable"]')
        self.assertFalse(ui.s.find('[data-testid="semantic-install"]').enabled())
        self.scan(ui, run, f"{tag}-models", texts)
        self.go(ui, "settings")
        ui.s.wait_for('[data-testid="feedback-unavailable"]')
        self.assertFalse(ui.s.find('[data-testid="feedback-send"]').enabled())
        self.assertFalse(ui.s.find('[data-testid="log-upload"]').enabled())
        ui.s.execute("document.querySelector('[data-testid=\"settings-events\"]').scrollIntoView();")
        self.scan(ui, run, f"{tag}-settings", texts)
        return texts

    def prepare(self, run):
        folder, names = self.media_folder(run)
        os.makedirs(os.path.join(run.home, "Only films"), exist_ok=True)
        for where in (os.path.join(run.home, "Only films", "clip.mkv"), os.path.join(folder, "Extra.mkv")):
            with open(where, "wb") as f:
                f.write(b"\x00not a known format\x00" * 64)
        return folder, names

    def test_failures_and_unasked_results_are_told(self):
        self.lang = "en"
        self.phrases = english_only_phrases()
        run, ui = self.start()
        self.pass_consent(ui)
        folder, names = self.prepare(run)
        # A finished import says what it left out and why.
        self.import_typed(ui, folder)
        job = ui.s.wait_for('[data-testid="import-job"]', "the import to show")
        wait_until(lambda: job.attribute("data-done") == "true", "the import to finish", IMPORT_TIMEOUT)
        left = ui.s.wait_for('[data-testid="import-left-out"]')
        self.assertIn("1 .mkv file not supported", left.text)
        run.shot("light-import-left-out")
        self.go(ui, "library")
        self.wait_tiles(ui, lambda t: len(t) == len(names), f"{len(names)} items", IMPORT_TIMEOUT)
        self.tour(run, ui, "light", folder, "Photo 2.png", first=True)

        run, ui = self.restart(run, theme="dark")
        self.tour(run, ui, "dark", folder, "Song 1.m4a")

        self.lang = "de"
        run, ui = self.restart(run, lang="de_DE.UTF-8")
        wait_until(lambda: ui.s.execute("return document.documentElement.lang;") == "de", "German from the system")
        self.tour(run, ui, "de", folder, "Harbour lights 1.jpg")


SCREENS = ["library", "import", "tags", "trash", "vaults", "care", "sharing", "models", "settings"]

# What of the page lies outside the window or spills sideways: the document wider than the
# window, a screen's own scroll sideways, or a control of the toolbar, the side bar or the
# selection bar cut by the window's right or bottom edge.
OUT_OF_WINDOW = r"""
const out = [];
const de = document.scrollingElement || document.documentElement;
if (de.scrollWidth > innerWidth + 1) out.push(`document ${de.scrollWidth} wide`);
for (const el of document.querySelectorAll('.page, .screen, .library-main, .filters')) {
  if (el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflowX !== 'hidden')
    out.push(`${el.className} scrolls sideways (${el.scrollWidth} > ${el.clientWidth})`);
}
for (const el of document.querySelectorAll('.toolbar button, .toolbar select, .toolbar input, .sidebar button, .selection-bar button')) {
  const r = el.getBoundingClientRect();
  if (!r.width) continue;
  if (r.right > innerWidth + 1 || r.bottom > innerHeight + 1) out.push(`${el.textContent.trim() || el.tagName} at ${Math.round(r.right)},${Math.round(r.bottom)}`);
}
return out;
"""


class SmallWindow(Journey):
    """The window fits a 1024 x 768 screen: it can be made 1024 x 700 and every screen is laid out
    for it."""

    def test_every_screen_fits_1024_by_700(self):
        run, ui, folder, names = self.new_user_with_media()
        ui.s.window_rect(1024, 700)
        wait_until(lambda: ui.s.execute("return [innerWidth, innerHeight];")[0] <= 1024, "the window to narrow")
        rect = ui.s.window_rect()
        self.assertLessEqual((rect["width"], rect["height"]), (1024, 700), rect)
        self.select(ui, "Photo 2.png")
        spilled = {}
        for screen in SCREENS:
            self.go(ui, screen)
            if screen == "library":
                wait_until(lambda: self.covers_loaded(ui) >= 3, "the covers on screen", IMPORT_TIMEOUT)
                self.assertGreaterEqual(self.grid_columns(ui)[0], 3)
            run.shot(f"small-{screen}")
            out = ui.s.execute(OUT_OF_WINDOW)
            if out:
                spilled[screen] = out
        self.go(ui, "library")
        self.open_item(ui, "Harbour lights 1.jpg")
        run.shot("small-item-detail")
        self.assertEqual(spilled, {}, "parts of the page out of the 1024 x 700 window")



class Screenshots(Journey):
    """The main screens with media in them, light, dark and in German (light and dark): taken for a
    person to look at; each must also fit the window at 1280x800 without text spilling out of its
    box."""

    OVERFLOW = r"""
    const out = [];
    for (const el of document.querySelectorAll('button, a, label, h1, h2, h3, .truncate, .pill, .chip, th, td')) {
      const r = el.getBoundingClientRect();
      if (!r.width || !r.height || getComputedStyle(el).textOverflow === 'ellipsis') continue;
      if (el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflowX === 'visible' && el.clientWidth > 0)
        out.push((el.getAttribute('data-testid') || el.tagName) + ': ' + (el.textContent || '').trim().slice(0, 40));
    }
    return out;
    """

    def take(self, run, ui, tag):
        overflow = {}
        for screen in SCREENS:
            self.go(ui, screen)
            wait_until(lambda: ui.s.execute("return document.fonts.status === 'loaded';"), "the fonts")
            if screen == "library":
                wait_until(lambda: self.covers_loaded(ui) >= 4, "the covers on screen", IMPORT_TIMEOUT)
            run.shot(f"{tag}-{screen}")
            spilled = ui.s.execute(self.OVERFLOW)
            if spilled:
                overflow[screen] = spilled
        self.go(ui, "library")
        toggle = ui.s.wait_for('[data-testid="captured-from"] button')
        toggle.click()
        ui.s.wait_for('[data-testid="captured-from"] .calendar')
        run.shot(f"{tag}-library-calendar")
        toggle.click()
        ui.s.wait_gone('[data-testid="captured-from"] .calendar')
        # The search box's suggestions, with where a folder is.
        box = ui.s.find('[data-testid="search-input"]')
        box.click()
        box.send_keys("Holi")
        ui.s.wait_for('[data-testid="search-suggestions"] .suggestion-where')
        run.shot(f"{tag}-library-suggestions")
        ui.s.keys(Keys.ESCAPE)
        ui.s.keys(Keys.ESCAPE)
        # The list view with its column names.
        ui.s.find('[data-testid="view-list"]').click()
        ui.s.wait_for('[data-testid="list-head"]')
        run.shot(f"{tag}-library-list")
        ui.s.find('[data-testid="view-grid"]').click()
        self.open_item(ui, "Harbour lights 1.jpg")
        run.shot(f"{tag}-item-detail")
        ui.s.wait_for('[data-testid="detail-tab-formats"]').click()
        ui.s.wait_for('[data-testid="resource-role"]')
        run.shot(f"{tag}-item-detail-formats")
        ui.s.keys(Keys.ESCAPE)
        ui.s.wait_gone('[data-testid="item-detail"]')
        # The library and the vaults at the smallest size the window is made for.
        size = ui.s.window_rect()
        ui.s.window_rect(1024, 700)
        wait_until(lambda: ui.s.execute("return innerWidth;") <= 1024, "the window to narrow")
        run.shot(f"{tag}-small-library")
        self.go(ui, "vaults")
        run.shot(f"{tag}-small-vaults")
        ui.s.window_rect(size["width"], size["height"])
        return overflow

    def theme_is_dark(self, ui):
        return ui.s.execute("return matchMedia('(prefers-color-scheme: dark)').matches;")

    def test_light_dark_and_german(self):
        run, ui, folder, names = self.new_user_with_media()
        wait_until(lambda: self.covers_loaded(ui) >= len(names) - 1, "the covers", IMPORT_TIMEOUT)
        self.assertFalse(self.theme_is_dark(ui))
        spilled = {"light": self.take(run, ui, "light")}
        run, ui = self.restart(run, theme="dark")
        self.assertTrue(self.theme_is_dark(ui))
        background = ui.s.execute("return getComputedStyle(document.body).backgroundColor;")
        spilled["dark"] = self.take(run, ui, "dark")
        run, ui = self.restart(run, lang="de_DE.UTF-8")
        wait_until(lambda: ui.s.execute("return document.documentElement.lang;") == "de", "German from the system")
        self.assertNotEqual(ui.s.execute("return getComputedStyle(document.body).backgroundColor;"), background)
        spilled["de"] = self.take(run, ui, "de")
        run, ui = self.restart(run, theme="dark", lang="de_DE.UTF-8")
        wait_until(lambda: ui.s.execute("return document.documentElement.lang;") == "de", "German from the system")
        self.assertTrue(self.theme_is_dark(ui))
        spilled["de-dark"] = self.take(run, ui, "de-dark")
        self.assertEqual({k: v for k, v in spilled.items() if v}, {}, "text spills out of its box")


if __name__ == "__main__":
    harness.main()
