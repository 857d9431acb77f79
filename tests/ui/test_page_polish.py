"""Small things a person meets on the page, checked in the real window: what is offered can be
done and each message says what the core did (models), a card shows only when it has something
to do (a vault's password), a shortcut is written as people write one, the covers an import
makes are one line among the recent messages, a file is told by where it is with its name
whole, the box that shows hidden items is named as it is shown, storage places are told apart
after a merge, and the duplicates' names stay whole in a small window. Each is looked at in
light, dark and German, at 1280 x 800 and 1024 x 700."""

import os
import re
import shutil

import harness
import media
from test_journeys import IMPORT_TIMEOUT, PASSWORD
from test_page_vaults import LOOKS, PageJourney
from webdriver import wait_until

SIZES = [(1280, 800), (1024, 700)]

WORDS = {
    "en": {
        "remove": "Remove",
        "video_tools": "Video tools",
        "tools_ready": "The video tools are ready.",
        "tools_missing": "The video tools cannot be used: ",
        "no_cover_missing": "No cover is missing that is not already being made.",
        "change_password": "Change password",
        "shortcut_example": "Ctrl+Alt+L",
        "in_vault": "In the vault: encrypted",
        "hidden_label": "Hidden from the library",
        "state": "State",
        "show_hidden": "Show hidden items",
        "this_computer": "This computer",
        "other_computer": "Another computer",
        "find_duplicates": "Find duplicates",
    },
    "de": {
        "remove": "Entfernen",
        "video_tools": "Videowerkzeuge",
        "tools_ready": "Die Videowerkzeuge sind bereit.",
        "tools_missing": "Die Videowerkzeuge können nicht verwendet werden: ",
        "no_cover_missing": "Es fehlt kein Titelbild, das nicht schon erstellt wird.",
        "change_password": "Passwort ändern",
        "shortcut_example": "Strg+Alt+L",
        "in_vault": "Im Tresor: verschlüsselt",
        "hidden_label": "In der Mediathek ausgeblendet",
        "state": "Zustand",
        "show_hidden": "Ausgeblendete Objekte zeigen",
        "this_computer": "Dieser Computer",
        "other_computer": "Ein anderer Computer",
        "find_duplicates": "Doppelte finden",
    },
}

# Runs in the page: how many lines the text of an element takes.
LINES_OF = r"""
const r = document.createRange(); r.selectNodeContents(arguments[0]);
return new Set([...r.getClientRects()].filter((b) => b.width > 0).map((b) => Math.round(b.top))).size;
"""

# Runs in the page: whether an element's box is whole inside the box of another (a text cut off
# at its end is not).
WHOLE_IN = r"""
const [e, box] = arguments; const a = e.getBoundingClientRect(), b = box.getBoundingClientRect();
return a.width > 0 && a.left >= b.left - 1 && a.right <= b.right + 1 && e.scrollWidth <= e.clientWidth + 1;
"""


class PolishJourney(PageJourney):
    def looks(self):
        """Each look in turn, from a fresh home: (tag, run, ui, words)."""
        for tag, theme, locale, lang in LOOKS:
            run, ui = self.start_look(theme, locale, lang)
            yield tag, run, ui, WORDS[lang]
            run.stop()

    def shoot_sizes(self, run, ui, name, before=None):
        """A screenshot at each size, `before` run first at each (to bring something into view)."""
        for width, height in SIZES:
            ui.s.window_rect(width, height)
            wait_until(lambda: ui.s.execute("return innerWidth;") <= width, "the window to take its size")
            if before:
                before()
            run.shot(f"{name}-{width}x{height}")

    def import_to_the_end(self, ui, path):
        """Imports a folder by its typed path (in any language) and waits for the import to end."""
        before = ui.count('[data-testid="import-job"]')
        self.import_typed(ui, path)
        wait_until(lambda: ui.count('[data-testid="import-job"]') > before, "the import to show")
        job = ui.s.find_all('[data-testid="import-job"]')[-1]
        wait_until(lambda: job.attribute("data-done") == "true", "the import to finish", IMPORT_TIMEOUT)

    def close_detail(self, ui):
        """Closes the item window by its close button (named in the window's language)."""
        ui.s.find('[data-testid="item-detail"] .dialog-head button.icon-btn').click()
        ui.s.wait_gone('[data-testid="item-detail"]')

    def toasts_text(self, ui):
        return ui.visible_text('[data-testid="toasts"]')


class ModelsOfferWhatCanBeDone(PolishJourney):
    """With no model installed, Models offers no Remove (which would tell a removal of nothing);
    the video tools are named in words, their version a detail; a request for covers says how
    many it asked for."""

    def test_models_offer_what_can_be_done_and_say_what_was_done(self):
        for tag, run, ui, words in self.looks():
            with self.subTest(look=tag):
                self.pass_consent(ui)
                self.go(ui, "models")
                semantic = ui.s.wait_for('[data-testid="semantic-model"]')
                ui.s.wait_for('[data-testid="semantic-status"]')
                speech = ui.s.wait_for('[data-testid="speech-models"]')
                wait_until(lambda: len(speech.find_all('[data-testid="speech-model"] .small.muted')) == 2
                           and all(e.text for e in speech.find_all('[data-testid="speech-model"] .small.muted')),
                           "the speech models' states")
                self.assertEqual(run.invoke("ai_semantic_status")["installed"], False)
                self.assertEqual(ui.all_by_role("button", words["remove"], scope=semantic), [],
                                 "Remove offered for a model that is not installed")
                self.assertEqual(ui.all_by_role("button", words["remove"], scope=speech), [],
                                 "Remove offered for speech models that are not installed")

                tools = ui.s.wait_for('[data-testid="ffmpeg"]')
                self.assertEqual(tools.find("h2").text, words["video_tools"])
                told = ui.s.wait_for('[data-testid="ffmpeg-status"]:not([data-state="loading"])', "the video tools' state")
                status = told.text.strip()
                # The core looks for the tools at each ask (a loaded machine may find ffmpeg too slow
                # to answer): either way the state is said in words, the version only as a detail.
                if told.attribute("data-state") == "ready":
                    self.assertEqual(status, words["tools_ready"])
                    version = ui.s.find('[data-testid="ffmpeg-version"]')
                    full = version.attribute("title")
                    self.assertNotIn(full, status)
                    self.assertIn(full.split("-")[0], version.text)
                else:
                    self.assertTrue(status.startswith(words["tools_missing"]), status)
                    self.assertIsNone(re.search(r"not_installed|chosen_missing|probe_missing|cannot_run", status), status)

                if tag == "light":
                    # An empty library has no cover to make: the answer says so, not that
                    # covers are being made.
                    self.clear_toasts(ui)
                    ui.click("button", "Make missing covers")
                    ui.text_appears(words["no_cover_missing"], css='[data-testid="toasts"]')
                    self.assertNotIn("Covers are being made", self.toasts_text(ui))
                    self.clear_toasts(ui)

                self.shoot_sizes(run, ui, f"polish-{tag}-models")
                self.shoot_sizes(run, ui, f"polish-{tag}-models-tools",
                                 lambda: ui.s.execute("arguments[0].scrollIntoView({block: 'center'});",
                                                      ui.s.find('[data-testid="ffmpeg"]')))


class VaultPasswordAndShortcut(PolishJourney):
    """With no vault yet there is no password to change and no card offers it; once a vault
    exists the card is there. The panic shortcut is written as a person writes a shortcut, and
    what they type is kept in the setting's own form."""

    def test_password_card_waits_for_a_vault_and_the_shortcut_reads_as_written(self):
        for tag, run, ui, words in self.looks():
            with self.subTest(look=tag):
                self.pass_consent(ui)
                self.go(ui, "vaults")
                ui.s.wait_for('[data-testid="vault-none-yet"]')
                shortcut = ui.s.wait_for('[data-testid="panic-shortcut"]')
                self.assertEqual(shortcut.attribute("placeholder"), words["shortcut_example"])
                self.assertEqual(ui.all_by_role("heading", words["change_password"]), [],
                                 "a password to change offered with no vault")
                self.assertEqual(ui.count('[data-testid="vault-password"]'), 0)
                self.shoot_sizes(run, ui, f"polish-{tag}-vaults-none")

                ui.s.find('[data-testid="vault-create"]').click()
                self.make_vault(ui)
                card = ui.s.wait_for('[data-testid="vault-password"]')
                self.assertEqual(card.find("h2").text, words["change_password"])
                self.assertEqual(len(card.find_all("input[type=password]")), 3)

                if tag == "light":
                    # Typed the way a person writes it, kept as the desktop's shortcut service
                    # takes it, and shown back as typed.
                    self.clear_toasts(ui)
                    ui.fill(shortcut, "Ctrl+Alt+K")
                    ui.s.find('[data-testid="vault-autolock"] h2').click()
                    stored = wait_until(lambda: run.invoke("e2e_get_auto_lock").get("panicShortcut")
                                        or (self.toasts_text(ui) or None), "the shortcut to be kept or refused")
                    self.assertEqual(stored, "<Ctrl><Alt>K", f"the window said: {self.toasts_text(ui)}")
                    wait_until(lambda: ui.s.find('[data-testid="panic-shortcut"]').property("value") == "Ctrl+Alt+K",
                               "the kept shortcut shown as written")
                    self.clear_toasts(ui)

                ui.s.find('[data-testid="vault-close"]').click()
                ui.s.wait_for('[data-testid="vault-open"]')
                # With the vault closed the card says how to open it, without fields that change nothing.
                ui.wait_count('[data-testid="vault-password"] input[type=password]', lambda n: n == 0,
                              "the password fields to wait for an open vault")
                self.assertEqual(ui.count('[data-testid="vault-password"]'), 1)
                self.shoot_sizes(run, ui, f"polish-{tag}-vaults-closed")


class CoversOfAnImportAreOneLine(PolishJourney):
    """An import of a dozen photos has its covers made a few at a time; the recent messages tell
    them in one line that counts them all."""

    def test_covers_of_one_import_are_one_line(self):
        run, ui = self.start()
        self.pass_consent(ui)
        folder = os.path.join(run.home, "Dozen")
        names = media.make_dated_photos(folder, [f"2021:05:{d:02d} 10:00:00" for d in range(1, 13)])
        self.import_to_the_end(ui, folder)
        # The core's count of covers made, once every photo has its cover.
        wait_until(lambda: all(m.get("thumbs") for m in run.invoke(
            "list_medias", {"criteria": {}, "offset": 0, "limit": 50})), "every photo's cover", IMPORT_TIMEOUT)
        self.go(ui, "settings")

        def covers_lines():
            events = ui.s.wait_for('[data-testid="recent-events"]')
            lines = [re.sub(r"^[\d:.]+(\s*[AP]M)?\s+", "", li.property("innerText").strip()) for li in events.find_all("li")]
            return [line for line in lines if line.startswith("Covers")], lines
        # The last report of the cover maker may still be on its way to the page.
        wait_until(lambda: covers_lines()[0] and covers_lines()[0][-1] == f"Covers: {len(names)} of {len(names)}"
                   or len(covers_lines()[0]) > 1, "the covers' line to count every photo")
        told, lines = covers_lines()
        self.assertEqual(told, [f"Covers: {len(names)} of {len(names)}"], lines)
        ui.s.execute("arguments[0].scrollIntoView();", ui.s.find('[data-testid="recent-events"]'))
        self.shoot_sizes(run, ui, "polish-light-recent-covers",
                         lambda: ui.s.execute("arguments[0].scrollIntoView();", ui.s.find('[data-testid="recent-events"]')))


class FileWhereAndHiddenBox(PolishJourney):
    """The item window tells where its file is: by its path cut in the middle so its name stays
    whole, and for a file the vault keeps, in words with its path as their hover text; the box
    that hides the item has its words beside it; hiding tells the box by the name the library
    shows it under."""

    def test_item_file_is_told_by_where_it_is(self):
        for tag, run, ui, words in self.looks():
            with self.subTest(look=tag):
                self.item_window(tag, run, ui, words)

    def item_window(self, tag, run, ui, words):
        self.pass_consent(ui)
        deep = os.path.join(run.home, "Pictures", "Family archive 2009 to 2019 scanned and sorted by year",
                            "Summer holidays at the sea with the grandparents")
        names = media.make_folder(deep, photos=2, videos=0, audio=0)
        self.import_to_the_end(ui, os.path.join(run.home, "Pictures"))
        self.go(ui, "vaults")
        ui.s.wait_for('[data-testid="vault-create"]').click()
        self.make_vault(ui)
        self.go(ui, "library")
        self.wait_tiles(ui, lambda t: len(t) == len(names), "the photos with the vault open")

        for width, height in SIZES:
            ui.s.window_rect(width, height)
            wait_until(lambda: ui.s.execute("return innerWidth;") <= width, "the window to take its size")
            self.clear_toasts(ui)
            detail = self.open_item(ui, names[1])
            where = ui.s.wait_for('[data-testid="detail-file"]')
            name = where.find(".path-name")
            self.assertEqual(name.text, names[1])
            self.assertTrue(ui.s.execute(WHOLE_IN, name, where), "the file's name is cut")
            self.assertTrue(where.find(".path-shown").attribute("title").endswith(os.path.join(deep, names[1])))
            # The box that hides the item has its words beside it, in view.
            box = ui.role("checkbox", words["hidden_label"], scope=detail)
            self.assertTrue(ui.s.execute(
                "const l = arguments[0].closest('label'); const s = l && l.querySelector('span');"
                "const b = s && s.getBoundingClientRect();"
                "return !!b && b.width > 0 && b.height > 0 && getComputedStyle(s).visibility !== 'hidden';", box))
            run.shot(f"polish-{tag}-item-file-{width}x{height}")
            self.close_detail(ui)

        # Into the vault: the stored file's name says nothing to a person, where it is does.
        detail = self.open_item(ui, names[0])
        ui.s.wait_for('[data-testid="detail-tab-vault"]').click()
        ui.s.wait_for('[data-testid="vault-toggle"]').click()
        wait_until(lambda: next(m for m in run.invoke("list_medias", {"criteria": {}, "showProtectedItems": True,
                                                                       "offset": 0, "limit": 50})
                                if m["name"] == names[0])["isEncrypted"], "the photo to be in the vault", 180)
        self.close_detail(ui)
        for width, height in SIZES:
            ui.s.window_rect(width, height)
            wait_until(lambda: ui.s.execute("return innerWidth;") <= width, "the window to take its size")
            self.clear_toasts(ui)
            self.open_item(ui, names[0])
            where = ui.s.wait_for('[data-testid="detail-file"]')
            wait_until(lambda: words["in_vault"] in where.text, "the vault file told in words")
            self.assertNotIn(".kze", where.text)
            self.assertIsNone(re.search(r"[0-9a-f]{8}-[0-9a-f]{4}", where.text), where.text)
            # Its path is there for one who looks for the file: the hover text of the words.
            stored = next(m for m in run.invoke("list_medias", {"criteria": {}, "showProtectedItems": True,
                                                                 "offset": 0, "limit": 50})
                          if m["name"] == names[0])["localPath"]
            self.assertTrue(stored.startswith("/"), stored)
            self.assertEqual(where.find('[data-testid="detail-file-vault"]').attribute("title"), stored)
            run.shot(f"polish-{tag}-item-vault-file-{width}x{height}")
            self.close_detail(ui)

        # Hidden: the message names the box and the heading it is under, both as shown.
        self.select(ui, names[1])
        self.clear_toasts(ui)
        ui.s.find('[data-testid="action-hide"]').click()
        told = wait_until(lambda: words["show_hidden"] in self.toasts_text(ui) and self.toasts_text(ui),
                          "the hiding to be told")
        legend = ui.s.execute(
            "const box = [...document.querySelectorAll('[data-testid=\"library-filters\"] label.check')]"
            ".find((l) => l.textContent.trim() === arguments[0]);"
            "return box ? box.closest('fieldset').querySelector('legend').textContent.trim() : null;",
            words["show_hidden"])
        self.assertEqual(legend, words["state"])
        self.assertIn(f"“{words['state']}”" if tag != "de" else f"„{words['state']}“", told)
        self.assertNotIn("Filters", told)
        self.assertNotIn("unter Filter ", told)
        run.shot(f"polish-{tag}-library-hidden-told")


class PlacesAndDuplicatesAfterMerge(PolishJourney):
    """After a merge of another computer's library, Storage places tells each place apart; and in
    a 1024 x 700 window the duplicates' table keeps names whole, using the width there is."""

    def snapshot_of_a_library(self):
        run, ui = self.start()
        self.pass_consent(ui)
        folder = os.path.join(run.home, "Camera")
        names = media.make_folder(folder, photos=1, videos=1, audio=0)
        self.import_to_the_end(ui, folder)
        keep = run.root
        snapshot = os.path.join(keep, "other.kzlib")
        run.invoke("library_export", {"destination": snapshot, "includeVaultRows": False})
        run.root = None
        run.stop()
        self.addCleanup(shutil.rmtree, keep, ignore_errors=True)
        return snapshot

    def test_places_told_apart_and_duplicate_names_whole(self):
        snapshot = self.snapshot_of_a_library()
        for tag, run, ui, words in self.looks():
            with self.subTest(look=tag):
                self.pass_consent(ui)
                # Two copies of one video under a camera's names.
                folder = os.path.join(run.home, "Phone")
                media.make_folder(os.path.join(folder, "DCIM"), photos=0, videos=1, audio=0)
                os.rename(os.path.join(folder, "DCIM", "Beach walk 1.mp4"), os.path.join(folder, "DCIM", "VID_0001.mp4"))
                os.makedirs(os.path.join(folder, "Backup"))
                shutil.copyfile(os.path.join(folder, "DCIM", "VID_0001.mp4"), os.path.join(folder, "Backup", "VID_0001.mp4"))
                self.import_to_the_end(ui, folder)

                self.go(ui, "care")
                transfer = ui.s.wait_for('[data-testid="transfer"]')
                self.clear_toasts(ui)
                ui.fill(transfer.find_all(".path-field input")[1], snapshot)
                ui.role("button", {"en": "Merge into this library", "de": "In diese Mediathek zusammenführen"}[
                    "de" if tag == "de" else "en"], scope=transfer).click()
                self.confirm(ui)
                wait_until(lambda: ui.count('[data-testid="transfer"] dl.facts'), "the merge's report", 120)
                # The list of places is read again after the merge.
                self.go(ui, "library")
                self.go(ui, "care")
                places = ui.s.wait_for('[data-testid="endpoints"]')
                core = run.invoke("list_storage_endpoints")
                wait_until(lambda: len(places.find_all('[data-testid="place"]')) == len(core), "every storage place")
                names = [e.text.strip() for e in places.find_all('[data-testid="place-name"] strong')]
                rows = [(e.find('[data-testid="place-name"] strong').text.strip(), e.find('[data-testid="place-facts"]').text.strip())
                        for e in places.find_all('[data-testid="place"]')]
                # The other computer's disk came with the merge; this computer's own is one row.
                self.assertEqual(names.count(words["this_computer"]), 1, rows)
                self.assertIn(words["other_computer"], names, rows)
                self.assertEqual(len(set(rows)), len(rows), f"places that look the same: {rows}")
                self.shoot_sizes(run, ui, f"polish-{tag}-care-places",
                                 lambda: ui.s.execute("arguments[0].scrollIntoView({block: 'center'});",
                                                      ui.s.find('[data-testid="endpoints"]')))

                ui.s.window_rect(1024, 700)
                wait_until(lambda: ui.s.execute("return innerWidth;") <= 1024, "the window to narrow")
                ui.click("button", words["find_duplicates"])
                group = ui.s.wait_for('[data-testid="duplicate-group"]')
                for button in group.find_all("td button.link"):
                    self.assertEqual(ui.s.execute(LINES_OF, button), 1, f"a name broken: {button.text}")
                page = ui.s.find('[data-testid="screen-care"] .page')
                widths = ui.s.execute("return [arguments[0].getBoundingClientRect().width,"
                                      " arguments[1].getBoundingClientRect().width];", group, page)
                self.assertGreater(widths[0], widths[1] * 0.6, "the duplicates squeezed beside an empty half")
                ui.s.execute("arguments[0].scrollIntoView({block: 'center'});", group)
                run.shot(f"polish-{tag}-care-duplicates-1024x700")
                ui.s.window_rect(1280, 800)
                wait_until(lambda: ui.s.execute("return innerWidth;") > 1024, "the window to widen")
                ui.s.execute("arguments[0].scrollIntoView({block: 'center'});", group)
                run.shot(f"polish-{tag}-care-duplicates-1280x800")


if __name__ == "__main__":
    harness.main()
