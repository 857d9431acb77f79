"""What the window says about what the core answers, read as a person reads it: counts that
count what happened, copies told apart by where they are, names instead of identifiers, one
line per thing that happened, and buttons whose words are never cut, also in German in a
1024 x 700 window."""

import os
import re
import shutil

import harness
import media
from test_journeys import IMPORT_TIMEOUT, PASSWORD, Journey
from webdriver import wait_until

# Runs in the page: the buttons and column heads of the screen on show whose words do not fit
# their box (cut off or spilling out), as "text (width needed > width given)". Names shown as
# links that end in an ellipsis on purpose (`.truncate`, with the whole name in a title) are not
# words of the window.
CUT_WORDS = r"""
const out = [];
const shown = (el) => { const r = el.getBoundingClientRect(); return r.width && r.height && !el.closest('[hidden], [inert]'); };
for (const el of document.querySelectorAll('.screen button, .screen th, .dialog button')) {
  if (el.classList.contains('truncate') || !shown(el)) continue;
  if (el.scrollWidth > el.clientWidth + 1)
    out.push(`${(el.innerText || el.textContent || '').trim()} (${el.scrollWidth} > ${el.clientWidth})`);
}
// The hint of an empty field, in the field's own font, within the room inside its padding.
const measure = document.createElement('canvas').getContext('2d');
for (const el of document.querySelectorAll('.screen input[placeholder], .screen textarea[placeholder], .dialog input[placeholder]')) {
  if (el.value || !shown(el)) continue;
  const s = getComputedStyle(el);
  measure.font = s.font;
  const need = Math.ceil(measure.measureText(el.placeholder).width);
  const room = Math.floor(el.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight));
  if (need > room) out.push(`${el.placeholder} (${need} > ${room})`);
}
return out;
"""

# A long hexadecimal run (a hash or an id as the core keeps it) in a text.
RAW_HEX = re.compile(r"\b[0-9a-f]{8,}\b|[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")


class WordingJourney(Journey):
    maxDiff = None

    def import_typed_to_the_end(self, ui, path):
        """Imports a folder by its typed path and waits for the import to finish; returns the
        import's row in the Imports list."""
        self.import_typed(ui, path)
        job = ui.s.wait_for('[data-testid="import-job"]', "the import to show")
        wait_until(lambda: job.attribute("data-done") == "true", "the import to finish", IMPORT_TIMEOUT)
        return job

    def pictures(self, run):
        """A folder of pictures where one photo has a copy in a sibling folder of the same
        name's length: two copies whose paths differ only deep down."""
        root = os.path.join(run.home, "Pictures", "2023 Summer holidays at the sea")
        names = media.make_folder(os.path.join(root, "Beach"), photos=3, videos=0, audio=0)
        os.makedirs(os.path.join(root, "Backup"))
        shutil.copyfile(os.path.join(root, "Beach", "Photo 2.png"), os.path.join(root, "Backup", "Photo 2.png"))
        return os.path.join(run.home, "Pictures"), names

    def words_fit(self, ui, screen):
        self.go(ui, screen)
        wait_until(lambda: ui.s.execute("return document.fonts.status === 'loaded';"), "the fonts")
        return ui.s.execute(CUT_WORDS)


class AnswersToldTruly(WordingJourney):
    """Duplicates, delete safety, speech models, sharing, recent messages, imports and vaults
    say what the core answered, counted and named as a person knows it (light, then dark for
    the screenshots)."""

    def duplicates(self, ui):
        self.go(ui, "care")
        ui.click("button", "Find duplicates")
        group = ui.s.wait_for('[data-testid="duplicate-group"]', "a duplicate group")
        return group

    def test_counts_names_and_places_as_they_are(self):
        run, ui = self.start()
        self.pass_consent(ui)
        folder, names = self.pictures(run)

        # The Imports list says which folder each import read.
        job = self.import_typed_to_the_end(ui, folder)
        self.assertIn(folder, job.property("innerText"), "the import does not name its folder")
        run.shot("wording-light-import")

        # Recent messages: one line for the import (its progress updated that line), and no
        # line twice.
        self.go(ui, "settings")
        events = ui.s.wait_for('[data-testid="recent-events"]')
        ui.s.execute("arguments[0].scrollIntoView();", events)
        lines = [re.sub(r"^[\d:.]+(\s*[AP]M)?\s+", "", li.property("innerText").strip()) for li in events.find_all("li")]
        told = [l for l in lines if l.startswith("Import")]
        self.assertEqual(len(told), 1, lines)
        self.assertTrue(told[0].startswith("Import finished"), lines)
        self.assertEqual(len(lines), len(set(lines)), f"a line told twice: {lines}")
        run.shot("wording-light-settings")

        # Two copies of one photo are told apart by where they are; no hash is shown.
        group = self.duplicates(ui)
        cells = group.find_all('[data-testid="duplicate-where"]')
        self.assertEqual(len(cells), 2)
        shown = [c.property("innerText").strip() for c in cells]
        self.assertEqual(len(set(shown)), 2, f"two copies look the same: {shown}")
        self.assertEqual(sorted("Backup" in s for s in shown), [False, True], shown)
        for cell in cells:
            self.assertTrue(cell.property("innerText").strip().endswith("Photo 2.png"))
            self.assertTrue(cell.attribute("title").startswith(folder), cell.attribute("title"))
            self.assertLessEqual(cell.property("scrollWidth"), cell.property("clientWidth") + 1, "a place cut off")
        self.assertIsNone(RAW_HEX.search(group.property("innerText")), group.property("innerText"))
        run.shot("wording-light-duplicates")

        # One item trashed and the trash emptied: the dialog speaks of its one file, and the
        # audit counts one request and no "emptied" it never records.
        self.go(ui, "library")
        self.wait_tiles(ui, lambda t: len(t) >= 3, "the pictures", IMPORT_TIMEOUT)
        self.select(ui, "Harbour lights 1.jpg")
        ui.s.find('[data-testid="action-trash"]').click()
        wait_until(lambda: ui.count('[data-testid="confirm-dialog"]')
                   or "Harbour lights 1.jpg" not in [n for _, n in self.tiles(ui)], "the item to go or be asked about")
        if ui.count('[data-testid="confirm-dialog"]'):
            self.confirm(ui)
        self.go(ui, "trash")
        empty = ui.s.wait_for('[data-testid="trash-empty"]')
        wait_until(empty.enabled, "Empty trash to be enabled")
        empty.click()
        dialog = ui.testid("confirm-dialog")
        text = dialog.property("innerText")
        self.assertIn("1 item", text)
        self.assertIn("Its file goes to the desktop's trash", text)
        self.assertNotIn("Their files", text)
        run.shot("wording-light-trash-empty")
        self.confirm(ui)
        ui.s.wait_for('[data-testid="trash-empty-state"]')
        ui.s.find('[data-testid="trash-audit-run"]').click()
        result = ui.s.wait_for('[data-testid="audit-result"]')
        rows = {r.find_all("td")[0].text: r.find_all("td")[1].text for r in result.find_all("tbody tr")}
        self.assertEqual(rows.get("Moves to the trash asked for"), "1", rows)
        self.assertEqual(rows.get("Items moved to the trash"), "1", rows)
        self.assertEqual(rows.get("Items deleted from the trash"), "1", rows)
        self.assertEqual([k for k in rows if "emptied" in k.lower()], [], rows)
        ui.s.execute("arguments[0].scrollIntoView();", result)
        run.shot("wording-light-trash-audit")

        # Speech models by their names; a download that cannot reach its server says so in a
        # sentence, without the bytes it never got.
        self.go(ui, "models")
        speech = ui.s.wait_for('[data-testid="speech-models"]')
        wait_until(lambda: len(speech.find_all('[data-testid="speech-model"]')) == 2, "the two speech models")
        text = speech.property("innerText")
        self.assertIsNone(re.search(r"parakeet|fun_asr_nano", text), text)
        first = speech.find_all('[data-testid="speech-model"]')[0]
        first.find('[data-testid="speech-install"]').click()
        state = wait_until(lambda: (first.find_all('[data-testid="speech-install-state"][data-phase="failed"]') or [None])[0],
                           "the download to fail", 300)
        told = state.property("innerText")
        self.assertIn("could not be installed", told)
        self.assertIsNone(re.search(r"\d of [\d,]+", first.property("innerText")), first.property("innerText"))
        self.assertNotIn("failed", first.property("innerText"))
        ui.s.execute("arguments[0].scrollIntoView();", speech)
        run.shot("wording-light-models")

        # Sharing: the WebDAV address is one unbroken line of text to copy, not a link.
        self.go(ui, "sharing")
        ui.s.wait_for('[data-testid="webdav-start"]').click()
        self.confirm(ui)
        url = ui.s.wait_for('[data-testid="webdav-url"]', "the WebDAV address", 60)
        self.assertNotEqual(url.property("tagName"), "A", "the address drawn as a link")
        self.assertRegex(url.text.strip(), r"^https?://\S+$")
        boxes = ui.s.execute(
            "const r = document.createRange(); r.selectNodeContents(arguments[0]);"
            "return new Set([...r.getClientRects()].map((b) => Math.round(b.top))).size;", url)
        self.assertEqual(boxes, 1, "the address is broken over lines")
        # The phones' server, where it runs here, shows its fingerprint labelled and grouped.
        lan = ui.s.find('[data-testid="lan-server"]')
        ui.role("button", "Start", scope=lan).click()
        wait_until(lambda: ui.count('[data-testid="lan-fingerprint"]') or ui.count('[data-testid="toasts"] .toast.error'),
                   "the phones' server to start or say why not", 60)
        if ui.count('[data-testid="lan-fingerprint"]'):
            fp = ui.s.find('[data-testid="lan-fingerprint"]')
            self.assertEqual(fp.find("dt").text, "Fingerprint")
            self.assertRegex(fp.find("dd").text.strip(), r"^([0-9a-f]{4} ){15}[0-9a-f]{4}$")
        self.assertIsNone(re.search(r"[0-9a-f]{64}", ui.visible_text('[data-testid="lan-server"]')))
        run.shot("wording-light-sharing")

        # Vaults: how files are protected in words, and the open vault by name, not its id.
        self.go(ui, "vaults")
        protocol = ui.s.wait_for('[data-testid="vault-protocol"]')
        self.assertIn("encrypted with", protocol.text)
        self.assertNotIn("kelmo-e2e", protocol.text)
        # The first vault is made with its password typed twice; a mistyped password to open a
        # vault then makes a second one, which the person removes.
        ui.s.wait_for('[data-testid="vault-create"]').click()
        self.make_vault_in_dialog(ui)
        ui.s.wait_for('[data-testid="vault-close"]').click()
        typo = "mistyped wording"
        ui.s.wait_for('[data-testid="vault-open"]').click()
        ui.s.wait_for('[data-testid="unlock-password"]').send_keys(typo)
        ui.s.find('[data-testid="unlock-submit"]').click()
        ui.s.wait_for('[data-testid="vault-made-new"]', timeout=180)
        ui.s.find('[data-testid="vault-remove-new"]').click()
        ui.s.wait_for('[data-testid="unlock-note"]', timeout=180)
        said = ui.visible_text('[data-testid="unlock-dialog"]')
        self.assertIn("The new vault was removed.", said)
        self.assertEqual(said.count("password of the vault"), 1, f"a sentence said twice: {said}")
        run.shot("wording-light-vault-removed")
        ui.s.wait_for('[data-testid="unlock-password"]').send_keys(PASSWORD)
        ui.s.find('[data-testid="unlock-submit"]').click()
        ui.s.wait_gone('[data-testid="unlock-dialog"]', timeout=180)
        session = ui.s.wait_for('[data-testid="vault-open-name"]')
        self.assertIsNone(RAW_HEX.search(ui.visible_text('[data-testid="vault-session"]')),
                          ui.visible_text('[data-testid="vault-session"]'))
        self.assertTrue(session.attribute("title"))
        run.shot("wording-light-vaults")

        # The same screens dark, for a person to look at.
        run, ui = self.restart(run, theme="dark")
        self.assertTrue(ui.s.execute("return matchMedia('(prefers-color-scheme: dark)').matches;"))
        self.duplicates(ui)
        run.shot("wording-dark-duplicates")
        self.go(ui, "trash")
        ui.s.wait_for('[data-testid="trash-audit-run"]').click()
        ui.s.execute("arguments[0].scrollIntoView();", ui.s.wait_for('[data-testid="audit-result"]'))
        run.shot("wording-dark-trash-audit")
        for screen in ("models", "vaults", "settings"):
            self.go(ui, screen)
            run.shot(f"wording-dark-{screen}")
        self.go(ui, "sharing")
        ui.s.wait_for('[data-testid="webdav-start"]').click()
        self.confirm(ui)
        ui.s.wait_for('[data-testid="webdav-url"]', "the WebDAV address", 60)
        run.shot("wording-dark-sharing")


class GermanWordsFit(WordingJourney):
    """In German, in a 1024 x 700 window, no button's words, no column's name and no field's hint
    are cut, on the screens with the longest German words."""

    def test_german_buttons_and_columns_are_whole_at_1024_by_700(self):
        run, ui = self.start()
        self.pass_consent(ui)
        folder, names = self.pictures(run)
        self.import_typed_to_the_end(ui, folder)
        self.go(ui, "library")
        tiles = self.wait_tiles(ui, lambda t: len(t) >= 3, "the pictures", IMPORT_TIMEOUT)
        run.invoke("update_media_tags", {"id": tiles[0][0], "tags": ["Strand"]})
        run.invoke("add_tag_alias", {"tag": "Strand", "alias": "Meeresufer"})

        run, ui = self.restart(run, lang="de_DE.UTF-8")
        wait_until(lambda: ui.s.execute("return document.documentElement.lang;") == "de", "German from the system")
        ui.s.window_rect(1024, 700)
        wait_until(lambda: ui.s.execute("return innerWidth;") <= 1024, "the window to narrow")
        cut = {}
        for screen in ("library", "models", "care", "tags"):
            found = self.words_fit(ui, screen)
            if screen == "tags":
                ui.s.wait_for('[data-testid="tag-row"]')
                found = ui.s.execute(CUT_WORDS)
            if screen == "care":
                # The care answers with their own buttons and columns.
                ui.click("button", "Doppelte finden")
                ui.s.wait_for('[data-testid="duplicate-group"]')
                found = ui.s.execute(CUT_WORDS)
            run.shot(f"wording-de-small-{screen}")
            if found:
                cut[screen] = found
        for screen in ("trash", "sharing", "settings", "import", "vaults"):
            found = self.words_fit(ui, screen)
            if screen == "trash":
                ui.s.wait_for('[data-testid="trash-audit-run"]').click()
                ui.s.execute("arguments[0].scrollIntoView();", ui.s.wait_for('[data-testid="audit-result"]'))
                found = ui.s.execute(CUT_WORDS)
            if screen == "sharing":
                # Both servers running: the address and the fingerprint with their labels.
                ui.s.wait_for('[data-testid="webdav-start"]').click()
                self.confirm(ui)
                ui.s.wait_for('[data-testid="webdav-url"]', "the WebDAV address", 60)
                lan = ui.s.find('[data-testid="lan-server"]')
                ui.role("button", "Starten", scope=lan).click()
                wait_until(lambda: ui.count('[data-testid="lan-fingerprint"]') or ui.count('[data-testid="toasts"] .toast.error'),
                           "the phones' server to start or say why not", 60)
                found = ui.s.execute(CUT_WORDS)
            run.shot(f"wording-de-small-{screen}")
            if found:
                cut[screen] = found
        self.assertEqual(cut, {}, "words cut in the German window at 1024 x 700")
        self.assertNotIn("Bibliothek", ui.visible_text("body"))


if __name__ == "__main__":
    harness.main()
