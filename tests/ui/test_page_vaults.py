"""Vaults, hiding, the item states among tags and a merge's report, as a person meets them in the
window: what is offered does something, a vault is known by when it was made, hidden items are
said to be hidden and where to find them, the states "hidden" and "encrypted" are never shown as
the person's tags, and the count after a merge says what it counts."""

import os
import re
import shutil

import harness
from test_journeys import IMPORT_TIMEOUT, PASSWORD, Journey
from webdriver import StaleElement, WebDriverError, wait_until

SMALL = {"width": 1024, "height": 700}

# What each look of the window says, by language.
WORDS = {
    "en": {
        "none_yet": "You have no vault yet",
        "new_vault_notice": "a new empty vault is made",
        "first": "You have no vault yet, so there is none to open",
        "create": "Create a vault…",
        "made": "made ",
        "name_made": "the vault made ",
        "hidden": "1 item hidden. Hidden items are left out of the library",
        "show_hidden": "Show hidden items",
        "no_tags": "No tags yet.",
        "zero_tags": "0 tags",
        "one_tag": "1 tag",
        "unseen": "Items this computer has not seen a file of yet",
        "unseen_note": "no record of having seen any of its files",
        "inspect": "Look inside",
        "counts_note": "records of deleted items",
    },
    "de": {
        "none_yet": "Sie haben noch keinen Tresor",
        "new_vault_notice": "wird damit ein neuer, leerer Tresor angelegt",
        "first": "Sie haben noch keinen Tresor, also gibt es keinen zu öffnen",
        "create": "Tresor anlegen\u00a0…",
        "made": "angelegt am ",
        "name_made": "der am ",
        "hidden": "1 Objekt ausgeblendet. Ausgeblendete Objekte lässt die Mediathek weg",
        "show_hidden": "Ausgeblendete Objekte zeigen",
        "no_tags": "Noch keine Schlagwörter.",
        "zero_tags": "0 Schlagwörter",
        "one_tag": "1 Schlagwort",
        "unseen": "Objekte, von denen dieser Rechner noch keine Datei gesehen hat",
        "unseen_note": "keinen Eintrag hat, eine seiner Dateien gesehen zu haben",
        "inspect": "Hineinsehen",
        "counts_note": "Einträge gelöschter Objekte",
    },
}

# Offers that can never succeed and must not be shown (in both languages).
NEVER_OFFERED = ["Vault name", "Keep this vault", "Name des Tresors", "Diesen Tresor behalten"]

# The looks each journey is seen in: (screenshot tag, theme, locale of the process, language).
LOOKS = [("light", None, "en_US.UTF-8", "en"), ("dark", "dark", "en_US.UTF-8", "en"),
         ("de", None, "de_DE.UTF-8", "de")]


class PageJourney(Journey):
    def start_look(self, theme, locale, lang, **kw):
        run, ui = self.start(theme=theme, lang=locale, **SMALL, **kw)
        if lang == "de":
            wait_until(lambda: ui.s.execute("return document.documentElement.lang;") == "de", "German from the system")
        return run, ui

    def shown_dates(self, ui, start_ms, end_ms):
        """How the page writes every minute from `start_ms` to `end_ms` in its language."""
        return ui.s.execute(
            "const [a, b] = arguments; const out = [];"
            "const f = new Intl.DateTimeFormat(document.documentElement.lang, { dateStyle: 'medium', timeStyle: 'short' });"
            "for (let m = Math.floor(a / 60000) * 60000; m <= b; m += 60000) out.push(f.format(new Date(m)));"
            "return out;", start_ms, end_ms)

    def make_vault(self, ui, password=PASSWORD):
        """Makes a vault on the Vaults screen where none is open; answers the window's clock before
        and after, in milliseconds."""
        before = ui.s.execute("return Date.now();")
        ui.s.wait_for('[data-testid="unlock-password-again"]')
        ui.s.find('[data-testid="unlock-password"]').send_keys(password)
        ui.s.find('[data-testid="unlock-password-again"]').send_keys(password)
        ui.s.find('[data-testid="unlock-submit"]').click()
        ui.s.wait_gone('[data-testid="unlock-dialog"]', timeout=180)
        ui.s.wait_for('[data-testid="vault-close"]', timeout=60)
        return before, ui.s.execute("return Date.now();")

    def close_detail(self, ui):
        ui.role("button", "Close", scope=ui.s.find('[data-testid="item-detail"]')).click()
        ui.s.wait_gone('[data-testid="item-detail"]')

    def open_vault(self, ui, password=PASSWORD):
        ui.s.wait_for('[data-testid="vault-open"]').click()
        ui.s.wait_for('[data-testid="unlock-password"]').send_keys(password)
        ui.s.find('[data-testid="unlock-submit"]').click()
        ui.s.wait_gone('[data-testid="unlock-dialog"]', timeout=180)
        ui.s.wait_for('[data-testid="vault-close"]', timeout=60)


class FirstVaultAndItsName(PageJourney):
    """With no vault yet, the Vaults screen and the password dialog make one (the password typed
    twice); the open vault is shown by when it was made, in the person's language, and nothing
    is offered that always fails."""

    def test_first_vault_is_made_with_two_entries_and_known_by_its_making(self):
        for tag, theme, locale, lang in LOOKS:
            with self.subTest(look=tag):
                self.first_vault(tag, theme, locale, lang)

    def first_vault(self, tag, theme, locale, lang):
        words = WORDS[lang]
        run, ui = self.start_look(theme, locale, lang)
        self.pass_consent(ui)

        # No vault yet: the screen says so and its one action makes a vault.
        self.go(ui, "vaults")
        none_yet = ui.s.wait_for('[data-testid="vault-none-yet"]')
        self.assertIn(words["none_yet"], none_yet.text)
        self.assertEqual(ui.count('[data-testid="vault-open"]'), 0, "an Open button with no vault to open")
        create = ui.s.find('[data-testid="vault-create"]')
        self.assertEqual(create.text, words["create"])
        self.assertIn("primary", create.attribute("class") or "")
        run.shot(f"{tag}-small-vaults-none-yet")

        # The password dialog, from wherever it is asked for, is the making step.
        ui.s.find('[data-testid="vault-create"]').click()
        first = ui.s.wait_for('[data-testid="unlock-first-vault"]')
        self.assertIn(words["first"], first.text)
        self.assertEqual(ui.count('[data-testid="unlock-to-open"]'), 0, "an open step offered with no vault")
        run.shot(f"{tag}-small-vault-first")
        ui.s.find('[data-testid="unlock-password"]').send_keys(PASSWORD)
        self.assertFalse(ui.s.find('[data-testid="unlock-submit"]').enabled(), "a vault made from one entry")
        ui.s.find('[data-testid="unlock-password"]').erase()
        before, after = self.make_vault(ui)

        # The open vault is known by when it was made, written the person's way; not by its
        # identifier, and with no name to save nor a "keep" that changes nothing.
        vault_id = run.invoke("e2e_active_session")["vault_id"]
        made = wait_until(lambda: ui.s.find('[data-testid="vault-made"]').text, "the vault's making time")
        dates = self.shown_dates(ui, before, after)
        self.assertIn(made, [words["made"] + d for d in dates])
        self.assertNotIn(vault_id, ui.visible_text('[data-testid="screen-vaults"]'))
        self.assertNotIn(vault_id.replace("-", "")[:8], ui.visible_text('[data-testid="password-vault"]'))
        self.assertTrue(any(words["name_made"] + d in ui.s.find('[data-testid="password-vault"]').text for d in dates),
                        ui.s.find('[data-testid="password-vault"]').text)
        screen = ui.visible_text('[data-testid="screen-vaults"]')
        for offer in NEVER_OFFERED:
            self.assertNotIn(offer, screen)
        self.assertEqual(ui.count('[data-testid="vault-session"] input[type=text]'), 0)
        run.shot(f"{tag}-small-vaults-open")

        # Once a vault exists, the screen offers to open it first, and making another beside it.
        ui.s.find('[data-testid="vault-close"]').click()
        opener = ui.s.wait_for('[data-testid="vault-open"]')
        self.assertIn("primary", opener.attribute("class") or "")
        self.assertEqual(ui.count('[data-testid="vault-none-yet"]'), 0)
        self.assertEqual(ui.count('[data-testid="vault-create"]'), 1)
        opener.click()
        ui.s.wait_for('[data-testid="unlock-to-create"]')
        # There the dialog says plainly that a password that opens none makes a new vault.
        self.assertIn(words["new_vault_notice"], ui.testid("unlock-dialog").text)
        self.assertEqual(ui.count('[data-testid="unlock-password-again"]'), 0)
        self.assertEqual(ui.count('[data-testid="unlock-first-vault"]'), 0)
        run.stop()


class HidingAndItemStates(PageJourney):
    """Hiding with a vault open says where the items went and how to see them again; an item in a
    vault shows no "encrypted" among its tags, and the Tags screen counts the person's tags only."""

    def test_hidden_items_are_told_and_states_are_not_tags(self):
        run, ui = self.start(**SMALL)
        self.pass_consent(ui)
        folder, names = self.media_folder(run)
        self.import_folder(run, ui, folder, len(names))
        self.go(ui, "vaults")
        ui.s.wait_for('[data-testid="vault-create"]').click()
        self.make_vault(ui)

        # Hidden with the vault open: the item leaves the view, and the window says so.
        self.go(ui, "library")
        self.wait_tiles(ui, lambda t: len(t) == len(names), "every item with the vault open")
        self.select(ui, "Photo 3.jpg")
        self.clear_toasts(ui)
        ui.s.find('[data-testid="action-hide"]').click()
        toasts = '[data-testid="toasts"]'
        ui.text_appears(WORDS["en"]["hidden"], css=toasts)
        told = ui.visible_text(toasts)
        self.assertIn(f"tick “{WORDS['en']['show_hidden']}” under “State” on the left", told)
        tiles = self.wait_tiles(ui, lambda t: len(t) == len(names) - 1, "the hidden item to leave the view")
        self.assertNotIn("Photo 3.jpg", [n for _, n in tiles])
        run.shot("light-small-library-hidden")
        # Where it says: the item is back once hidden items are shown.
        ui.role("checkbox", WORDS["en"]["show_hidden"]).click()
        self.wait_tiles(ui, lambda t: "Photo 3.jpg" in [n for _, n in t], "the hidden item to show again")

        # An item moved into the vault: its tags field holds the person's tags only, and what they
        # type is what stays.
        self.open_item(ui, "Harbour lights 1.jpg")
        ui.s.wait_for('[data-testid="detail-tab-vault"]').click()
        ui.s.wait_for('[data-testid="vault-toggle"]').click()
        wait_until(lambda: ui.s.find('[data-testid="vault-toggle"]').text == "Take out of the vault",
                   "the photo to be in the vault", timeout=180)
        item = next(m for m in run.invoke("list_medias", {"criteria": {}, "showProtectedItems": True,
                                                           "offset": 0, "limit": 50})
                    if m["name"] == "Harbour lights 1.jpg")
        self.assertIn("encrypted", item["tags"])  # the core lists the state among the tags
        self.close_detail(ui)

        # With an item hidden and one in the vault, and no tag given yet, the Tags screen says so
        # and its count agrees.
        self.go(ui, "tags")
        self.assertEqual(ui.s.wait_for('[data-testid="tags-empty"]').text, WORDS["en"]["no_tags"])
        wait_until(lambda: ui.s.find('[data-testid="tags-count"]').text == WORDS["en"]["zero_tags"],
                   "the count to agree with the empty list")
        run.shot("light-small-tags-none")

        self.go(ui, "library")
        self.open_item(ui, "Harbour lights 1.jpg")
        field = ui.s.wait_for('[data-testid="detail-tags"]')
        self.assertEqual(field.property("value"), "")
        ui.fill(field, "seaside")
        ui.s.find('[data-testid="detail-tags-save"]').click()
        wait_until(lambda: "seaside" in next(m for m in run.invoke("list_medias", {
            "criteria": {}, "showProtectedItems": True, "offset": 0, "limit": 50})
            if m["name"] == "Harbour lights 1.jpg")["tags"], "the tag to be saved")
        self.close_detail(ui)
        self.clear_toasts(ui)
        self.open_item(ui, "Harbour lights 1.jpg")
        wait_until(lambda: ui.s.find('[data-testid="detail-tags"]').property("value") == "seaside",
                   "the item's tags to read back as the person typed them")
        self.close_detail(ui)

        # The Tags screen counts and lists the person's tag, never the states.
        self.go(ui, "tags")
        wait_until(lambda: ui.count('[data-testid="tag-row"]') == 1, "the one tag in the list")
        self.assertEqual(ui.s.find('[data-testid="tag-row"] td').text, "seaside")
        self.assertEqual(ui.s.find('[data-testid="tags-count"]').text, WORDS["en"]["one_tag"])
        run.shot("light-small-tags")

        # The same screens dark and in German.
        for tag, theme, locale, lang in LOOKS[1:]:
            run, ui = self.restart(run, theme=theme, lang=locale, **SMALL)
            if lang == "de":
                wait_until(lambda: ui.s.execute("return document.documentElement.lang;") == "de", "German")
            self.go(ui, "vaults")
            self.open_vault(ui)
            self.go(ui, "library")
            self.wait_tiles(ui, lambda t: "Photo 2.png" in [n for _, n in t], "the library with the vault open")
            self.select(ui, "Photo 2.png")
            self.clear_toasts(ui)
            ui.s.find('[data-testid="action-hide"]').click()
            ui.text_appears(WORDS[lang]["hidden"], css=toasts)
            self.wait_tiles(ui, lambda t: "Photo 2.png" not in [n for _, n in t], "the hidden item to leave the view")
            run.shot(f"{tag}-small-library-hidden")
            self.go(ui, "tags")
            wait_until(lambda: ui.count('[data-testid="tag-row"]') == 1, "the one tag in the list")
            self.assertEqual(ui.s.find('[data-testid="tag-row"] td').text, "seaside")
            wait_until(lambda: ui.s.find('[data-testid="tags-count"]').text == WORDS[lang]["one_tag"],
                       "the count to agree with the list")
            run.shot(f"{tag}-small-tags")
            # Shown again for the next look.
            ui.s.find('[data-testid="nav-library"]').click()
            ui.role("checkbox", WORDS[lang]["show_hidden"]).click()
            self.select(ui, "Photo 2.png")
            self.clear_toasts(ui)
            ui.s.find('[data-testid="action-hide"]').click()
            wait_until(lambda: not next(m for m in run.invoke("list_medias", {
                "criteria": {}, "showProtectedItems": True, "offset": 0, "limit": 50})
                if m["name"] == "Photo 2.png")["isHidden"], "the item to be shown again")


class MergeReportSaysWhatItCounts(PageJourney):
    """A library merged from another installation whose files lie at the same paths here: the
    report's count of items with no file seen here says what it counts (items this computer has
    no record of having seen a file of), and what the note says of them holds: their files are
    there and open, and once the library's check has run, a later merge counts only the item
    whose file is gone. The file's own counts say that they count records, not a library's
    items."""

    def snapshot_of_a_library(self):
        """A library with media, exported to a snapshot file; answers (snapshot, folder, names)
        and keeps the folder (the other installation's files, at the same paths on this machine)."""
        run, ui = self.start()
        self.pass_consent(ui)
        folder, names = self.media_folder(run)
        self.import_folder(run, ui, folder, len(names))
        keep = run.root
        snapshot = os.path.join(keep, "other.kzlib")
        run.invoke("library_export", {"destination": snapshot, "includeVaultRows": False})
        run.root = None
        run.stop()
        self.addCleanup(shutil.rmtree, keep, ignore_errors=True)
        return snapshot, folder, names

    def merge(self, ui, snapshot):
        self.go(ui, "care")
        transfer = ui.s.wait_for('[data-testid="transfer"]')
        ui.fill(transfer.find_all(".path-field input")[1], snapshot)
        ui.role("button", MERGE[ui.s.execute("return document.documentElement.lang;")], scope=transfer).click()
        self.confirm(ui)

    def inspect(self, ui, lang, items):
        """Looks inside the file named in the import field: its item records are counted, with
        the sentence that says what they hold."""
        transfer = ui.s.wait_for('[data-testid="transfer"]')
        ui.role("button", WORDS[lang]["inspect"], scope=transfer).click()
        ui.s.wait_for('[data-testid="transfer-report"][data-kind="inspect"]')
        note = ui.s.wait_for('[data-testid="table-counts-note"]')
        self.assertIn(WORDS[lang]["counts_note"], note.text)
        rows = ui.s.execute(
            "return [...document.querySelectorAll('[data-testid=\"transfer-report\"] table tbody tr')]"
            ".map((r) => [...r.cells].map((c) => c.textContent));")
        self.assertIn(str(items), [r[1] for r in rows])
        return note

    def unseen_count(self, ui, lang):
        """The figure beside the report's count of items with no file seen here."""
        figure = wait_until(lambda: ui.s.execute(
            "const want = arguments[0];"
            "const dt = [...document.querySelectorAll('[data-testid=\"transfer\"] dl.facts dt')]"
            ".find((e) => e.textContent === want);"
            "return dt ? dt.nextElementSibling.textContent : null;", WORDS[lang]["unseen"]),
            "the merge report's count of items with no file seen here", timeout=120)
        return int(re.sub(r"\D", "", figure))

    def copies(self, run):
        """Every copy of every item, as this computer knows it: {name: [(path, availability)]}."""
        items = run.invoke("list_medias", {"criteria": {}, "showProtectedItems": True, "offset": 0, "limit": 100})
        return {m["name"]: [(c["path"], c["availability"]) for r in run.invoke("get_media_detail", {"id": m["id"]})["resources"]
                            for c in r["copies"]] for m in items}

    def test_the_count_of_unseen_files_says_what_it_counts(self):
        snapshot, folder, names = self.snapshot_of_a_library()

        run, ui = self.start(**SMALL)
        self.pass_consent(ui)
        self.merge(ui, snapshot)
        # Every merged item is counted: this computer has seen none of their files, though each
        # lies at the path the item names.
        self.assertEqual(self.unseen_count(ui, "en"), len(names))
        self.assertNotIn("Items without a file on this machine", ui.visible_text('[data-testid="transfer"]'))
        note = ui.s.wait_for('[data-testid="merge-unseen-note"]')
        self.assertIn("no record of having seen any of its files", note.text)
        # The files lie where the items say, in a folder this computer never imported: the
        # copies are not here until the person imports that folder.
        copies = self.copies(run)
        self.assertEqual(sorted(copies), sorted(names))
        for name, seen in copies.items():
            self.assertTrue(seen, name)
            for path, availability in seen:
                self.assertTrue(os.path.isfile(path), path)
                self.assertEqual(availability, "elsewhere", name)
        ui.s.execute("arguments[0].scrollIntoView({block: 'center'});", note)
        run.shot("light-small-care-merge")
        counts = self.inspect(ui, "en", len(names))
        ui.s.execute("arguments[0].scrollIntoView({block: 'center'});", counts)
        run.shot("light-small-care-inspect")

        # The person imports the folder here: that adopts the merged copies (no item is added).
        self.import_typed(ui, folder)
        wait_until(lambda: all(a != "elsewhere" for c in self.copies(run).values() for _, a in c),
                   "the import to adopt the merged copies", timeout=IMPORT_TIMEOUT)
        self.assertEqual(sorted(self.copies(run)), sorted(names))

        # The note's last word: the library's check (it runs as the window starts) marks a file
        # that is gone as missing and records the files it finds, so a later merge counts only
        # the item whose file is gone.
        gone = "Photo 2.png"
        os.remove(os.path.join(folder, gone))
        for tag, theme, locale, lang in LOOKS[1:]:
            run, ui = self.restart(run, theme=theme, lang=locale, **SMALL)
            wait_until(lambda: [a for _, a in self.copies(run)[gone]] == ["missing"],
                       "the library's check to mark the removed file missing", timeout=IMPORT_TIMEOUT)
            others = {n: c for n, c in self.copies(run).items() if n != gone}
            self.assertTrue(all(a != "missing" for c in others.values() for _, a in c), others)
            self.merge(ui, snapshot)
            self.assertEqual(self.unseen_count(ui, lang), 1)
            note = ui.s.wait_for('[data-testid="merge-unseen-note"]')
            self.assertIn(WORDS[lang]["unseen_note"], note.text)
            ui.s.execute("arguments[0].scrollIntoView({block: 'center'});", note)
            run.shot(f"{tag}-small-care-merge")
            counts = self.inspect(ui, lang, len(names))
            ui.s.execute("arguments[0].scrollIntoView({block: 'center'});", counts)
            run.shot(f"{tag}-small-care-inspect")


MERGE = {"en": "Merge into this library", "de": "In diese Mediathek zusammenführen"}


if __name__ == "__main__":
    harness.main()
