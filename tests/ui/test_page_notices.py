"""The window's messages (notices): which volumes they tell of as new, and where they lie. Each
class is one journey in a fresh home, through the window's controls, in English light, dark and
German."""

import os
import shutil
import subprocess

import harness
import media
from test_journeys import IMPORT_TIMEOUT, SCREENS, Journey
from ui import Ui
from webdriver import Keys, StaleElement, TimedOut, WebDriverError, wait_until
from window import WindowRun

MODES = (("light", {}), ("dark", {"theme": "dark"}), ("de", {"lang": "de_DE.UTF-8"}))

# Run (with exec) by the window's WebDriver service in a mount namespace of its own, as root:
#  - a small tmpfs over /mnt (nothing is made on the machine's own /mnt), and in it a second disk
#    at /mnt/KZDisk, a tmpfs of its own filled with a copy of the folder given first;
#  - the desktop's network-share folder (the second argument) mounted as the desktop mounts it,
#    with one folder per share named in the third argument (space-separated);
# then the rest of the arguments.
MOUNTS = """set -e
mount -t tmpfs -o size=1m,mode=0755 kz-mnt /mnt
mkdir /mnt/KZDisk
mount -t tmpfs -o size=16m,mode=0755 kz-disk /mnt/KZDisk
cp -a "$1"/. /mnt/KZDisk/
mkdir -p "$2"
mount -t tmpfs -o size=1m,mode=0700 kz-shares "$2"
for share in $3; do mkdir "$2/$share"; done
shift 3
exec "$@"
"""
DISK = "/mnt/KZDisk"


def share(name):
    """The folder name of a network share as the desktop mounts it, and the volume's label."""
    return f"smb-share:server=nas.local,share={name}"


# Arms, once per page, a record of the core's "volumes:detected" reports from now on (each the
# list of volumes one sweep saw), and of the words of every message the window shows from now on.
# A look only: the page's own listeners are not touched.
ARM = r"""
if (!window.__kzSweeps) {
  window.__kzSweeps = [];
  window.__KZ__.listen('volumes:detected', (e) => window.__kzSweeps.push(e.payload));
  const seen = window.__kzNoticesSeen = [];
  const look = (n) => {
    if (!(n instanceof Element)) return;
    for (const t of n.matches('[data-testid="toast"]') ? [n] : n.querySelectorAll('[data-testid="toast"]'))
      seen.push(t.querySelector('span').textContent);
  };
  new MutationObserver((records) => records.forEach((r) => r.addedNodes.forEach(look)))
    .observe(document.body, {childList: true, subtree: true});
}
return window.__kzSweeps.length;
"""

# The reports recorded since the index given: [[label, isRegistered], ...] each.
SWEEPS_SINCE = r"""
return (window.__kzSweeps || []).slice(arguments[0]).map((l) => l.map((d) => [d.label, d.isRegistered]));
"""

# The words of every message shown since the record was armed, as the window drew them; and of
# every one the page told since it started (window.__kzToasts), shown or not.
SHOWN = "return window.__kzNoticesSeen || [];"
TOLD = "return (window.__kzToasts || []).map((t) => t.text);"

# What a new volume's notice begins with, by language.
NEW_VOLUME = {"light": "New volume: ", "dark": "New volume: ", "de": "Neues Laufwerk: "}


class NewVolumesToldOnce(Journey):
    """The core lists every volume it sees after each of its sweeps, the library's own included:
    the window tells of a volume as new once, when the library does not know it, whether it was
    there at the start or came while the window was open, and not again at the next start; the
    import list offers only those."""

    def open_window(self, shares, root=None, **kw):
        """The window in a mount namespace of its own with the second disk (a copy of the home's
        "disk" folder as it is now) and the shares named."""
        run = WindowRun(harness.KELMOZIB, harness.SCREENSHOTS, root=root, **kw)
        self.addCleanup(run.stop)
        run.prepare()
        disk = run.path("disk")
        if not os.path.isdir(os.path.join(disk, "Holiday")):
            media.make_folder(os.path.join(disk, "Holiday"), photos=2, videos=0, audio=0)
        gvfs = os.path.join(run.path("runtime"), "gvfs")
        run.driver_prefix = ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", MOUNTS, "sh",
                             disk, gvfs, " ".join(share(s) for s in shares)]
        run.__enter__()
        return run, Ui(run)

    def reopen(self, run, shares, **kw):
        keep = run.root
        run.root = None  # the folder outlives this window
        run.stop()
        self.addCleanup(shutil.rmtree, keep, ignore_errors=True)
        return self.open_window(shares, root=keep, **kw)

    def connect(self, run, name):
        """A share comes while the window is open: mounted as the desktop mounts it, in the
        window's own mount namespace (that of its WebDriver service)."""
        folder = os.path.join(run.path("runtime"), "gvfs", share(name))
        subprocess.run(["nsenter", f"--target={run.driver.pid}", "--mount", "mkdir", folder], check=True)

    def sweeps(self, ui, mark, want, what, count=3):
        """Waits for `count` reports since `mark` that list exactly the volumes `want`
        ({label: isRegistered}); answers the reports."""
        def seen():
            reports = ui.s.execute(SWEEPS_SINCE, mark)
            matching = [r for r in reports if dict(map(tuple, r)) == want]
            return reports if len(matching) >= count else None
        return wait_until(seen, f"{what}: {count} sweeps that see {want}", 180)

    def judged(self, run, ui, mode, probe):
        """Connects the share `probe` and waits until the window has drawn its message: the page
        judges the core's reports in the order they come (it waits for the settings' answer of
        the volumes told before), so every report before that one has been judged by then.
        Answers the new-volume messages (shown, told)."""
        self.connect(run, probe)
        return self.shown_once(ui, mode, probe, f"{mode}: the page to judge the sweeps")

    def new_volume_notices(self, ui):
        """The new-volume messages, in whichever language (shown as the window drew them, told as
        the page says)."""
        new = lambda texts: [t for t in texts if t.startswith(tuple(NEW_VOLUME.values()))]
        return new(ui.s.execute(SHOWN)), new(ui.s.execute(TOLD))

    def shown_once(self, ui, mode, label, what):
        """The new-volume messages once the window has drawn that of `label`."""
        text = NEW_VOLUME[mode] + label
        wait_until(lambda: text in self.new_volume_notices(ui)[0], f"{what}: {text!r} shown", 180)
        return self.new_volume_notices(ui)

    def offered(self, ui):
        """The volumes the import screen offers to import: (line, has an Import button) each."""
        self.go(ui, "import")
        card = ui.s.wait_for('[data-testid="volumes"]')
        return [(li.property("innerText").strip().splitlines()[0], bool(li.find_all("button")))
                for li in card.find_all("ul.plain-list li")]

    def test_a_volume_is_new_once(self):
        if os.geteuid() != 0:
            self.skipTest("mounting disks in a mount namespace needs root")
        # English, light, the first start with a share there: the page's record of what it told
        # begins before it could tell of it.
        run, ui = self.open_window(["Media"])
        ui.s.execute(ARM)
        self.pass_consent(ui)
        # The second disk, which the library takes in: known from then on.
        self.import_folder(run, ui, f"{DISK}/Holiday", 2, typed=True)
        # A share connected while the window is open, after the window's record of what it
        # shows began: told of and shown once, however many sweeps see it; the disk the library
        # knows never is.
        self.connect(run, "Photos")
        self.sweeps(ui, ui.s.execute(ARM), {"KZDisk": True, "Media": False, "Photos": False}, "light")
        shown, told = self.judged(run, ui, "light", "Scans")
        self.assertEqual([t for t in shown if t.endswith("Photos")], ["New volume: Photos"])
        self.assertEqual(told, ["New volume: Media", "New volume: Photos", "New volume: Scans"])
        self.assertEqual(sorted(self.offered(ui)), [("New volume: Media", True), ("New volume: Photos", True),
                                                    ("New volume: Scans", True)])
        run.shot("light-notices-new-volume-offered")

        # Dark, the next start: those told of before are there again, and none is told of again
        # however many sweeps see them.
        run, ui = self.reopen(run, ["Media", "Photos"], theme="dark")
        self.sweeps(ui, ui.s.execute(ARM), {"KZDisk": True, "Media": False, "Photos": False}, "dark")
        shown, told = self.judged(run, ui, "dark", "Papers")
        self.assertEqual(told, ["New volume: Papers"])
        self.assertEqual(sorted(self.offered(ui)), [("New volume: Media", True), ("New volume: Papers", True),
                                                    ("New volume: Photos", True)])
        run.shot("dark-notices-no-new-volume")

        # German, the next start with one more share there from the start, and one more that
        # comes while the window is open: each is told of once, in German; the second is shown.
        run, ui = self.reopen(run, ["Media", "Photos", "Fotos"], lang="de_DE.UTF-8")
        mark = ui.s.execute(ARM)
        self.connect(run, "Archiv")
        self.sweeps(ui, mark, {"KZDisk": True, "Media": False, "Photos": False, "Fotos": False, "Archiv": False}, "de")
        shown, told = self.judged(run, ui, "de", "Belege")
        self.assertEqual([t for t in shown if t.endswith("Archiv")], ["Neues Laufwerk: Archiv"])
        # (One report may list two: which is told first is the report's order.)
        self.assertEqual(sorted(told), ["Neues Laufwerk: Archiv", "Neues Laufwerk: Belege", "Neues Laufwerk: Fotos"])
        self.assertEqual(told[-1], "Neues Laufwerk: Belege")
        self.assertEqual(sorted(self.offered(ui)), [(f"Neues Laufwerk: {n}", True)
                                                    for n in ("Archiv", "Belege", "Fotos", "Media", "Photos")])
        run.shot("de-notices-new-volume-offered")

# Runs in the page: the controls (and the item window's facts) a notice lies over, each as its
# test id or name. Each control's
# visible part (inside the window and every box that clips it) is looked at in five points; a
# point whose topmost element belongs to the notices is covered. Null while no notice is shown;
# otherwise also how many notices are shown and how many of them are not whole in the window.
COVERED = r"""
const region = document.querySelector('[data-testid="toasts"]');
const shown = [...document.querySelectorAll('[data-testid="toast"]')];
if (!region || !shown.length) return null;
const clip = (a, b) => ({l: Math.max(a.l, b.l), t: Math.max(a.t, b.t), r: Math.min(a.r, b.r), b: Math.min(a.b, b.b)});
const rect = (el) => { const r = el.getBoundingClientRect(); return {l: r.left, t: r.top, r: r.right, b: r.bottom}; };
const visible = (el) => {
  let box = clip(rect(el), {l: 0, t: 0, r: innerWidth, b: innerHeight});
  for (let p = el.parentElement; p; p = p.parentElement) {
    const s = getComputedStyle(p);
    if (s.overflowX !== 'visible' || s.overflowY !== 'visible') box = clip(box, rect(p));
  }
  return box;
};
const covered = [];
const controls = document.querySelectorAll(
  'button, input, select, textarea, a[href], video, audio, [role="tab"], [tabindex]:not([tabindex="-1"]), dd');
for (const el of controls) {
  if (region.contains(el) || getComputedStyle(el).visibility === 'hidden') continue;
  const b = visible(el);
  if (b.r - b.l < 2 || b.b - b.t < 2) continue;
  const points = [[(b.l + b.r) / 2, (b.t + b.b) / 2], [b.l + 1, b.t + 1], [b.r - 1, b.t + 1], [b.l + 1, b.b - 1], [b.r - 1, b.b - 1]];
  if (points.some(([x, y]) => { const top = document.elementFromPoint(x, y); return !!top && region.contains(top); }))
    covered.push(el.getAttribute('data-testid') || el.getAttribute('aria-label') || (el.innerText || '').trim().slice(0, 40) || el.tagName);
}
const cut = shown.filter((t) => { const r = t.getBoundingClientRect(); return r.top < -0.5 || r.left < -0.5 || r.bottom > innerHeight + 0.5 || r.right > innerWidth + 0.5; }).length;
return {shown: shown.length, covered, cut};
"""

# Runs in the page: arms looks (see COVERED) taken after the next frame after each change of the page
# while a notice is shown and an element matching the selector given is there: what a person
# sees at those moments, however long the driver takes to come and look. A look only: it changes
# nothing the page does. Answers the page's time (as its record of told notices counts it).
LOOKS_ARM = r"""
const where = arguments[0];
const look = () => {""" + COVERED + r"""};
if (window.__kzLookWatch) window.__kzLookWatch.disconnect();
const looks = window.__kzLooks = [];
let asked = false;
const take = () => {
  asked = false;
  if (window.__kzLooks !== looks || looks.length >= 50 || !document.querySelector(where)) return;
  const l = look();
  if (l) looks.push(l);
};
// Taken once the frame after the change has been laid out and drawn.
const watch = window.__kzLookWatch = new MutationObserver(() => {
  if (!asked) { asked = true; requestAnimationFrame(() => setTimeout(take, 0)); }
});
watch.observe(document.documentElement, {childList: true, subtree: true, attributes: true, characterData: true});
take();
return Date.now();
"""
# The looks armed (see LOOKS_ARM) once there is one; "gone" when a notice was told since the
# page's time given and none is shown now that an element matching the selector given is
# there (it went before it could be looked at); null until one of these.
LOOKED = r"""
const [since, where] = arguments;
const looks = window.__kzLooks || [];
if (looks.length) return looks;
const told = (window.__kzToasts || []).some((t) => t.at >= since);
return told && document.querySelector(where) && !document.querySelector('[data-testid="toast"]') ? 'gone' : null;
"""

LOOKS_END = "if (window.__kzLookWatch) window.__kzLookWatch.disconnect(); window.__kzLookWatch = null; return true;"
# Whether the page has told a notice of the kind given since the page's time given.
TOLD_SINCE = "return (window.__kzToasts || []).some((t) => t.at >= arguments[0] && t.kind === arguments[1]);"

# The strip's failures: the words of the one shown (null with none shown), and of every one current.
FAILURES = '[data-testid="toast"].error'
SHOWN_FAILURE = ("const t = document.querySelector(`" + FAILURES + ":not([hidden])`);"
                 "return t ? t.querySelector('span').textContent : null;")
FAILURES_TOLD = "return [...document.querySelectorAll(`" + FAILURES + "`)].map((t) => t.querySelector('span').textContent);"

SELECTION_BAR = '[data-testid="selection-bar"]'

# The words of the controls this journey clicks, by language.
WORDS = {
    "en": {"covers": "Make covers", "merge": "Merge into one item", "dismiss": "Dismiss"},
    "de": {"covers": "Titelbilder erstellen", "merge": "Zu einem Objekt zusammenführen", "dismiss": "Ausblenden"},
}


class NoticesLeaveControlsFree(Journey):
    """Messages come while a person works: in the library with items selected (the selection bar
    and its Merge button), on every other screen, in a dialog that asks, and in the item window
    after a refused open, at 1280 x 800 and 1024 x 700, light, dark and German. No message lies over a control; each can
    be read whole and put away; a click on a control while one is shown does what it says."""

    def no_dialog(self, ui):
        """Closes, one Esc each, the dialogs a failed step left open."""
        for _ in range(3):
            open_now = ui.count(".scrim")
            if not open_now:
                return
            ui.s.keys(Keys.ESCAPE)
            ui.wait_count(".scrim", lambda n: n < open_now, "a dialog to close")

    def with_notice(self, ui, tell, where, what, attempts=5):
        """Runs `tell` (which makes the page show a notice) until the page has been looked at
        (see LOOKS_ARM) with a notice shown and an element matching `where` there; answers what
        those looks found together (see COVERED). A notice goes on its own after a while: one
        gone before `where` showed is brought again."""
        for _ in range(attempts):
            since = ui.s.execute(LOOKS_ARM, where)
            tell()
            looks = wait_until(lambda: ui.s.execute(LOOKED, since, where), f"{what}: a message", 180)
            ui.s.execute(LOOKS_END)
            if looks != "gone":
                return {"covered": sorted({c for look in looks for c in look["covered"]}),
                        "cut": max(look["cut"] for look in looks)}
        self.fail(f"{what}: no message stayed long enough to be looked at")

    def make_covers(self, ui, words, what):
        """A click on "Make covers" of the selection bar, which sends its call (and the page
        tells when the core has taken it)."""
        ui.click_sending(lambda: ui.button(words["covers"], scope=ui.testid("selection-bar")),
                         "generate_media_thumbnails", f"{what}: {words['covers']}")

    def trash_while_told(self, ui, name, words, what, attempts=3):
        """Selects `name` and moves it to the trash with a click on "Move to trash" made while a
        message is shown, as the page's record of that click says. A click that came after the
        message had gone on its own judged nothing: the item is brought back from the trash and
        the step made again."""
        for _ in range(attempts):
            self.select(ui, name)
            # Found first, so that the click follows the message as closely as the driver can.
            button = ui.s.find('[data-testid="action-trash"]')
            since = ui.s.execute("return Date.now();")
            self.make_covers(ui, words, what)
            wait_until(lambda: ui.s.execute(TOLD_SINCE, since, "ok"), f"{what}: the covers' message", 180)
            click = self.trash_selected(ui, name, button)
            self.wait_tiles(ui, lambda t: name not in [n for _, n in t], f"{what}: {name} to leave the library")
            if click["notices"]:
                return
            self.restore_from_trash(ui, name)
        self.fail(f"{what}: no message stayed until the click on Move to trash")

    def put_away(self, ui, tell, words, what, attempts=5):
        """The refusal's message (which `tell` brings) goes at a click on its own Dismiss button,
        while the item window stays open. The refusal is the failure the strip shows: one told
        before it waits hidden behind it for its time in view, and stays when the refusal goes."""
        for _ in range(attempts):
            since = ui.s.execute("return Date.now();")
            tell()
            wait_until(lambda: ui.s.execute(TOLD_SINCE, since, "error"), f"{what}: the refusal's message", 180)
            refusal = ui.s.execute(SHOWN_FAILURE)

            def dismiss():
                shown = ui.s.find(f"{FAILURES}:not([hidden])")
                if shown.find("span").property("textContent") != refusal:
                    raise TimedOut(f"{what}: the refusal no longer shown")
                return ui.button(words["dismiss"], scope=shown, timeout=10)
            try:
                if refusal is None:
                    raise TimedOut(f"{what}: no failure shown")
                click = ui.click_seen(dismiss, f"{what}: {words['dismiss']}", gone_ok=True)
            except (WebDriverError, StaleElement, TimedOut):
                continue  # it went on its own before it was found: brought again
            if not click["aimed"]:
                continue  # it went on its own before the click came: brought again
            wait_until(lambda: refusal not in ui.s.execute(FAILURES_TOLD), f"{what}: the message to go", 60)
            return
        self.fail(f"{what}: the refusal's message never stayed long enough to be put away")

    def assert_free(self, look, what):
        self.assertEqual(look["covered"], [], f"{what}: messages over controls")
        self.assertEqual(look["cut"], 0, f"{what}: a message not whole in the window")

    def test_messages_lie_over_no_control(self):
        run, ui, folder, names = self.new_user_with_media(typed=True)
        # A video outside the home whose file, once imported, leads into one of the system's own
        # folders: its item window's player is refused it, with a message.
        elsewhere = run.path("elsewhere")
        os.makedirs(elsewhere)
        harbour = os.path.join(elsewhere, "Harbour walk.mp4")
        media.ffmpeg("-f", "lavfi", "-i", "smptebars=size=320x240:rate=25:duration=2", "-c:v", "libx264",
                     "-pix_fmt", "yuv420p", harbour)
        self.import_folder(run, ui, elsewhere, len(names) + 1, typed=True)
        media.lead_into_a_system_folder(harbour, self)
        # One item each mode moves to the trash while a message is shown.
        trashed = {"light": "Photo 3.jpg", "dark": "Song 1.m4a", "de": "Beach walk 1.mp4"}
        left = len(names) + 1
        for mode, restart in MODES:
            words = WORDS["de" if mode == "de" else "en"]
            if restart:
                run, ui = self.restart(run, **restart)
                self.wait_tiles(ui, lambda t: len(t) == left, f"{mode}: the library", IMPORT_TIMEOUT)
            for width, height in ((1280, 800), (1024, 700)):
                where = f"{mode} {width}x{height}"
                with self.subTest(where):
                    self.no_dialog(ui)
                    ui.s.window_rect(width, height)
                    wait_until(lambda: ui.s.execute("return innerWidth;") <= width, f"{where}: the window's size")
                    self.go(ui, "library")
                    self.select(ui, "Photo 2.png", "Harbour lights 1.jpg")

                    # The selection bar, its Merge button among them, while covers are being made.
                    look = self.with_notice(ui, lambda: self.make_covers(ui, words, where), SELECTION_BAR, where)
                    run.shot(f"{mode}-{width}-notices-selection-bar")
                    self.assert_free(look, f"{where}: the selection bar")

                    # Every other screen, with the message still shown.
                    for screen in SCREENS[1:]:
                        def tell_there():
                            self.go(ui, "library")
                            self.make_covers(ui, words, f"{where} {screen}")
                            self.go(ui, screen)
                        look = self.with_notice(ui, tell_there, f'[data-testid="screen-{screen}"]', f"{where} {screen}")
                        self.assert_free(look, f"{where}: {screen}")
                    run.shot(f"{mode}-{width}-notices-{SCREENS[-1]}")
                    self.go(ui, "library")

                    # A dialog that asks, its buttons with a message shown.
                    def ask():
                        if ui.count('[data-testid="confirm-dialog"]'):
                            ui.s.keys(Keys.ESCAPE)
                            ui.s.wait_gone('[data-testid="confirm-dialog"]')
                        self.make_covers(ui, words, where)
                        ui.click_seen(lambda: ui.button(words["merge"], scope=ui.testid("selection-bar")),
                                      f"{where}: {words['merge']}")
                        ui.testid("confirm-dialog")
                    look = self.with_notice(ui, ask, '[data-testid="confirm-dialog"]', where)
                    run.shot(f"{mode}-{width}-notices-confirm-dialog")
                    self.assert_free(look, f"{where}: the dialog that asks")
                    ui.s.keys(Keys.ESCAPE)
                    ui.s.wait_gone('[data-testid="confirm-dialog"]')

                    # The item window whose player was refused the file: its fields, tabs and
                    # buttons free; the message put away with its own button, the window still
                    # open; the default application is not offered, saying the player's words.
                    def refused():
                        if ui.count('[data-testid="item-detail"]'):
                            ui.s.keys(Keys.ESCAPE)
                            ui.s.wait_gone('[data-testid="item-detail"]')
                        self.open_item(ui, "Harbour walk.mp4")
                    look = self.with_notice(ui, refused, '[data-testid="item-detail"]', where)
                    run.shot(f"{mode}-{width}-notices-item-window")
                    self.assert_free(look, f"{where}: the item window")
                    self.put_away(ui, refused, words, where)
                    run.shot(f"{mode}-{width}-notices-refusal-put-away")
                    self.assertEqual(ui.count('[data-testid="item-detail"]'), 1, f"{where}: the item window closed")
                    self.assertFalse(ui.s.find('[data-testid="open-default-app"]').enabled(),
                                     f"{where}: the default application offered for a refused file")
                    ui.s.keys(Keys.ESCAPE)
                    ui.s.wait_gone('[data-testid="item-detail"]')

                    # A click on "Move to trash" while a message is shown moves the item.
                    if (width, height) == (1024, 700):
                        name = trashed[mode]
                        self.trash_while_told(ui, name, words, where)
                        left -= 1
                        self.wait_tiles(ui, lambda t: name not in [n for _, n in t] and len(t) == left,
                                        f"{where}: {name} to leave the library")


if __name__ == "__main__":
    harness.main()
