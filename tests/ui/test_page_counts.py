"""A table that takes the width there is, and figures that say what they count, seen in the
window in English light, dark and German at 1280 x 800 and 1024 x 700: the volumes' cells are
read whole; claiming copies from a folder that holds the library's own files says so, and the
recent messages tell what a claim claimed; the duplicates count items apart from their copies
and free only the space of copies this computer reaches."""

import json
import os
import shutil

import harness
import media
from test_journeys import IMPORT_TIMEOUT, Journey
from test_page_open_focus import DISK, MOUNT_DISK
from ui import Ui
from webdriver import StaleElement, WebDriverError, wait_until
from window import WindowRun

SIZES = [(1280, 800), (1024, 700)]
LOCALES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "web", "locales")
# The looks, in turn on one home: (tag, what the window is started with, language).
LOOKS = [("light", {}, "en"), ("dark", {"theme": "dark"}, "en"), ("de", {"lang": "de_DE.UTF-8"}, "de")]


def locale(lang):
    with open(os.path.join(LOCALES, f"{lang}.json"), encoding="utf-8") as f:
        return json.load(f)


def say(words, key, **params):
    """A text of the page's language with its placeholders filled."""
    text = words[key]
    for k, v in params.items():
        text = text.replace("{" + k + "}", str(v))
    return text


def say_n(words, key, count, **params):
    """A counting text in its form for `count` (the ".one" form for one)."""
    return say(words, f"{key}.one" if count == 1 and f"{key}.one" in words else key, count=count, **params)


# Runs in the page: every cell of a table (headers too) with its text, whether its text is cut
# (it needs more room than the cell shows) and on how many lines it runs.
CELLS = r"""
const lines = (el) => { const r = document.createRange(); r.selectNodeContents(el);
  return new Set([...r.getClientRects()].filter((b) => b.width > 0).map((b) => Math.round(b.top))).size; };
return [...arguments[0].querySelectorAll('th, td')].map((c) => ({
  text: c.innerText.trim(), cls: c.className, cut: c.scrollWidth > c.clientWidth + 1, lines: lines(c) }));
"""

# Runs in the page: the rows of a list of facts, as [term, value].
FACTS = r"""
return [...arguments[0].querySelectorAll('.fact')].map((f) =>
  [f.querySelector('dt').innerText.trim(), f.querySelector('dd').innerText.trim()]);
"""

# Runs in the page: the recent messages' words, newest first, without their times.
RECENT = r"""
return [...arguments[0].querySelectorAll('li')].map((li) => {
  const t = li.querySelector('time'); return li.innerText.slice(t ? t.innerText.length : 0).trim(); });
"""

# Runs in the page: a size as the page writes it in its language.
BYTES = r"""
const units = ['B', 'KB', 'MB', 'GB', 'TB']; let v = arguments[0]; let u = 0;
while (v >= 1000 && u < units.length - 1) { v /= 1000; u++; }
return `${new Intl.NumberFormat(document.documentElement.lang, { maximumFractionDigits: u === 0 ? 0 : 1 }).format(v)} ${units[u]}`;
"""


class CountsJourney(Journey):
    def take_size(self, ui, width, height):
        ui.s.window_rect(width, height)
        wait_until(lambda: ui.s.execute("return innerWidth;") <= width, "the window to take its size")

    def in_view(self, ui, el):
        ui.s.execute("arguments[0].scrollIntoView({block: 'center'});", el)

    def toast_texts(self, ui):
        """The words of the messages shown, without their buttons."""
        return ui.s.execute(
            "return [...document.querySelectorAll('[data-testid=\"toast\"]')].map((t) => {"
            " const c = t.cloneNode(true); c.querySelectorAll('button').forEach((b) => b.remove());"
            " return c.innerText.trim(); });")

    def import_to_the_end(self, ui, path):
        before = ui.count('[data-testid="import-job"]')
        self.import_typed(ui, path)
        wait_until(lambda: ui.count('[data-testid="import-job"]') > before, "the import to show")
        job = ui.s.find_all('[data-testid="import-job"]')[-1]
        wait_until(lambda: job.attribute("data-done") == "true", "the import to finish", IMPORT_TIMEOUT)

    def german(self, ui, lang):
        if lang == "de":
            wait_until(lambda: ui.s.execute("return document.documentElement.lang;") == "de", "German from the system")

    def claim(self, ui, words, folder):
        """Claims the copies in `folder` from the Backups card; answers the report's facts and
        the messages told."""
        self.go(ui, "care")
        card = ui.s.wait_for('[data-testid="backups"]')
        self.clear_toasts(ui)
        ui.fill(card.find(".path-field input"), folder)
        ui.role("button", words["care.claim"], scope=card).click()
        # The message comes with the report of this claim (other messages, of volumes coming and
        # going, are not the claim's).
        claim_words = (say(words, "care.claimedNone"), say(words, "care.claimedCount").split(" ", 1)[1],
                       say(words, "care.claimedCount.one").split(" ", 1)[1])
        told = lambda: [t for t in self.toast_texts(ui) if t.endswith(claim_words)]
        wait_until(told, "the claim to be told", 300)
        report = ui.s.wait_for('[data-testid="claim-report"]')
        return dict(ui.s.execute(FACTS, report.find("dl"))), told(), report


class DiskJourney(CountsJourney):
    """A window that sees a second disk at /mnt/KZDisk: a file system of its own in the window's
    own mount namespace, filled at each start with a copy of the run's "disk" folder (`fill`
    makes what the disk holds before the first start)."""

    def open_window(self, root=None, fill=None, **kw):
        run = WindowRun(harness.KELMOZIB, harness.SCREENSHOTS, root=root, **kw)
        self.addCleanup(run.stop)
        run.prepare()
        disk = run.path("disk")
        os.makedirs(disk, exist_ok=True)
        if fill:
            fill(disk)
        run.driver_prefix = ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", MOUNT_DISK, "sh", disk]
        run.__enter__()
        return run, Ui(run)

    def reopen(self, run, **kw):
        keep = run.root
        run.root = None  # the folder outlives this window
        run.stop()
        self.addCleanup(shutil.rmtree, keep, ignore_errors=True)
        return self.open_window(root=keep, **kw)

    def looks(self, run, ui):
        """Each look in turn on the same home: (tag, run, ui, words)."""
        for tag, kw, lang in LOOKS:
            if kw:
                run, ui = self.reopen(run, **kw)
            self.german(ui, lang)
            yield tag, run, ui, locale(lang)


class VolumesTableUsesTheWidth(DiskJourney):
    """Import > Volumes: a volume's name, state, mount path and last sighting are read whole at
    1280 x 800 and at 1024 x 700, where the table has the page's width rather than half of it."""

    def test_volume_cells_are_read_whole(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a disk in a mount namespace needs root")
        run, ui = self.open_window(
            fill=lambda disk: media.make_folder(os.path.join(disk, "Holiday"), photos=1, videos=0, audio=0))
        self.pass_consent(ui)
        self.import_to_the_end(ui, f"{DISK}/Holiday")

        for tag, run, ui, words in self.looks(run, ui):
            with self.subTest(look=tag):
                self.go(ui, "import")
                table = ui.s.wait_for('[data-testid="volumes"] table', "the volumes' table")
                wait_until(lambda: "KZDisk" in table.property("innerText"), "the disk among the volumes")
                page = ui.s.find('[data-testid="screen-import"] .page')
                for width, height in SIZES:
                    self.take_size(ui, width, height)
                    self.clear_toasts(ui)
                    cells = ui.s.execute(CELLS, table)
                    self.assertEqual([c for c in cells if c["cut"]], [], f"{tag} {width}: cut cells")
                    heads = [c["text"] for c in cells[:4]]
                    self.assertEqual(heads, [words["volumes.label"], words["volumes.state"], words["volumes.path"],
                                             words["volumes.lastSeen"]])
                    row = next(cells[i:i + 4] for i in range(4, len(cells), 4) if cells[i]["text"] == "KZDisk")
                    self.assertIn(row[1]["text"], (words["volumes.online"], words["volumes.offline"]))
                    self.assertEqual(row[2]["text"], DISK)
                    # Each on one line: nothing broken inside a word or a date.
                    self.assertEqual([c["lines"] for c in row], [1, 1, 1, 1], f"{tag} {width}: {row}")
                    if width < 1100:
                        widths = ui.s.execute("return [arguments[0].getBoundingClientRect().width,"
                                              " arguments[1].getBoundingClientRect().width];", table, page)
                        self.assertGreater(widths[0], widths[1] * 0.8, "the table squeezed beside an empty half")
                    self.in_view(ui, table)
                    run.shot(f"counts-{tag}-volumes-{width}x{height}")


class ClaimsSayWhatTheyCount(DiskJourney):
    """Claiming copies from folders that hold the library's own files (on a second disk, and in
    the home) claims none of them and says they are the library's own; a real copy is claimed.
    The message and the recent messages tell what each claim claimed."""

    def test_claims_tell_own_files_apart_and_what_they_claimed(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a disk in a mount namespace needs root")
        run, ui = self.open_window(
            fill=lambda disk: media.make_folder(os.path.join(disk, "Holiday"), photos=2, videos=0, audio=0))
        self.pass_consent(ui)
        camera = os.path.join(run.home, "Camera")
        shots = media.make_dated_photos(camera, ["2021:05:01 10:00:00", "2021:05:02 11:00:00"])
        backup = os.path.join(run.home, "Backup")
        os.makedirs(backup)
        shutil.copyfile(os.path.join(camera, shots[0]), os.path.join(backup, "copy of the first shot.jpg"))
        with open(os.path.join(backup, "notes.txt"), "w") as f:
            f.write("not a copy of anything")
        self.import_to_the_end(ui, f"{DISK}/Holiday")
        self.import_to_the_end(ui, camera)

        for at, (tag, run, ui, words) in enumerate(self.looks(run, ui)):
            with self.subTest(look=tag):
                rows = lambda claimed, known, own, other: {
                    words["care.claimNew"]: str(claimed), words["care.claimKnown"]: str(known),
                    words["care.claimOwn"]: str(own), words["care.claimUnmatched"]: str(other)}
                none = say(words, "care.claimedNone")
                # The library's own files, on the second disk and in the home: none claimed.
                for folder in (f"{DISK}/Holiday", camera):
                    facts, told, report = self.claim(ui, words, folder)
                    self.assertLessEqual(rows(0, 0, 2, 0).items(), facts.items(), f"{folder}: {facts}")
                    self.assertEqual(told, [none], folder)
                    if folder == camera:
                        for width, height in SIZES:
                            self.take_size(ui, width, height)
                            self.in_view(ui, report)
                            run.shot(f"counts-{tag}-claim-own-files-{width}x{height}")
                # A real copy is claimed the first time, then known; the note matches nothing.
                facts, told, _ = self.claim(ui, words, backup)
                first = at == 0
                self.assertLessEqual(rows(1 if first else 0, 0 if first else 1, 0, 1).items(), facts.items(), facts)
                self.assertEqual(told, [say_n(words, "care.claimedCount", 1)] if first else [none])

                # Recent messages: each claim as what it did, none as a backup.
                self.go(ui, "settings")
                recent = ui.s.wait_for('[data-testid="recent-events"]')
                want = [say_n(words, "settings.event.claimDone", 2, claimed=1) if first
                        else say_n(words, "settings.event.claimNone", 2),
                        say_n(words, "settings.event.claimNone", 2), say_n(words, "settings.event.claimNone", 2)]
                ended = (say(words, "settings.event.claimNone").split(":")[0],
                         say(words, "settings.event.backupNone").split(":")[0])
                got = lambda: ui.s.execute(RECENT, recent)
                wait_until(lambda: [line for line in got() if line.startswith(ended[0])] == want,
                           f"the recent claims: {want}")
                # No claim is told as a backup.
                self.assertFalse([line for line in got() if line.startswith(ended[1]) or "Backup:" in line], got())
                for width, height in SIZES:
                    self.take_size(ui, width, height)
                    self.in_view(ui, recent)
                    run.shot(f"counts-{tag}-recent-claims-{width}x{height}")


class DuplicatesCountItemsAndReachableSpace(CountsJourney):
    """One photo as two items, the first with a claimed backup copy, and a third item merged from
    another computer whose copy this computer cannot reach: the group says three items and four
    copies, and only the copies here count as space to free, in the group and in the checkup."""

    def snapshot_of_another_computer(self):
        run, ui = self.start()
        self.pass_consent(ui)
        folder = os.path.join(run.home, "Camera")
        media.make_folder(folder, photos=1, videos=0, audio=0)
        self.import_to_the_end(ui, folder)
        keep = run.root
        snapshot = os.path.join(keep, "other.kzlib")
        run.invoke("library_export", {"destination": snapshot, "includeVaultRows": False})
        run.root = None
        run.stop()
        self.addCleanup(shutil.rmtree, keep, ignore_errors=True)
        return snapshot

    def merge(self, ui, snapshot):
        self.go(ui, "care")
        transfer = ui.s.wait_for('[data-testid="transfer"]')
        self.clear_toasts(ui)
        ui.fill(transfer.find_all(".path-field input")[1], snapshot)
        ui.role("button", locale("en")["care.merge"], scope=transfer).click()
        dialog = ui.testid("confirm-dialog")
        dialog.find_all(".dialog-actions button")[-1].click()
        ui.s.wait_gone('[data-testid="confirm-dialog"]')
        wait_until(lambda: ui.count('[data-testid="transfer"] dl.facts'), "the merge's report", 120)

    def test_items_and_copies_apart_and_only_reachable_space_to_free(self):
        snapshot = self.snapshot_of_another_computer()
        run, ui = self.start(width=1024, height=700)
        self.pass_consent(ui)
        camera = os.path.join(run.home, "Camera")
        phone = os.path.join(run.home, "Phone")
        media.make_folder(camera, photos=1, videos=0, audio=0)
        media.make_folder(phone, photos=1, videos=0, audio=0)  # the same photo
        backup = os.path.join(run.home, "Backup")
        os.makedirs(backup)
        shutil.copyfile(os.path.join(camera, "Harbour lights 1.jpg"), os.path.join(backup, "Harbour lights 1.jpg"))
        self.import_to_the_end(ui, camera)
        self.import_to_the_end(ui, phone)
        # The backup copy, claimed as the Backups card does (what the card tells is another test's).
        self.assertEqual(run.invoke("claim_backup_copies", {"targetDir": backup})["claimed"], 1)
        self.merge(ui, snapshot)

        # The core's figures: three items, four copies, the other computer's out of reach.
        groups = run.invoke("list_duplicate_groups")
        self.assertEqual(len(groups), 1, groups)
        group = groups[0]
        self.assertEqual((group["itemCount"], group["count"]), (3, 4), group)
        self.assertEqual([i["reachable"] for i in group["items"]].count(False), 1, group)
        size = group["itemSize"]
        self.assertEqual(group["reachableReclaimable"], 2 * size, group)

        for at, (tag, kw, lang) in enumerate(LOOKS):
            with self.subTest(look=tag):
                if kw:
                    run, ui = self.restart(run, width=1024, height=700, **kw)
                self.german(ui, lang)
                words = locale(lang)
                self.go(ui, "care")
                checkup = ui.s.wait_for('[data-testid="checkup"]')
                ui.role("button", words["care.duplicates"], scope=checkup).click()
                heading = ui.s.wait_for('[data-testid="duplicate-heading"]')
                self.assertEqual(heading.text.strip(), f"{say_n(words, 'care.dupCopies', 3)} · "
                                                       f"{say_n(words, 'care.dupCopyCount', 4)}")
                to_free = ui.s.execute(BYTES, 2 * size)
                reclaim = ui.s.find('[data-testid="duplicate-reclaim"]').text
                self.assertIn(say(words, "care.dupReclaim", size=to_free), reclaim)
                self.assertIn(to_free, ui.s.find('[data-testid="duplicates-summary"]').text)
                rows = ui.s.find_all('[data-testid="duplicate-row"]')
                self.assertEqual(len(rows), 4)
                away = [r for r in rows if r.attribute("data-reachable") == "false"]
                self.assertEqual(len(away), 1)
                self.assertIn(words["care.dupNotHere"], away[0].property("innerText"))
                self.assertEqual(ui.count('[data-testid="duplicate-another-copy"]'), 1)

                ui.role("button", words["care.runCheckup"], scope=checkup).click()
                result = ui.s.wait_for('[data-testid="checkup-result"]')
                figures = dict(ui.s.execute(FACTS, result))
                self.assertEqual(figures[words["care.chkItems"]], "2", figures)
                self.assertEqual(figures[words["care.chkReclaim"]], to_free, figures)
                self.clear_toasts(ui)
                for width, height in SIZES:
                    self.take_size(ui, width, height)
                    self.in_view(ui, heading)
                    run.shot(f"counts-{tag}-duplicates-{width}x{height}")


if __name__ == "__main__":
    harness.main()
