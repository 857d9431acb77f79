"""The window's messages as a person meets them: told in the person's language whenever the
core's report comes, the newest in view, nothing moving when one comes or goes, a report that
belongs to the run that made it, and one thing said about a volume. Each class is one journey
in a fresh home, in English light, dark and German, at 1280 x 800 and 1024 x 700."""

import os
import subprocess

import harness
import test_page_notices as notices
from test_journeys import IMPORT_TIMEOUT, SCREENS
from test_page_counts import LOOKS, SIZES, CountsJourney, locale, say
from webdriver import Keys, wait_until

# Runs in the page: what the window shows of the new-volume messages, as [told, shown]: the words
# of every one the page told (window.__kzToasts) and of every one drawn since the record was
# armed (see notices.ARM), each list kept to the messages that start with one of the prefixes.
VOLUME_NOTICES = r"""
const prefixes = arguments[0];
const mine = (texts) => texts.filter((t) => prefixes.some((p) => t.startsWith(p)));
return [mine((window.__kzToasts || []).map((t) => t.text)), mine(window.__kzNoticesSeen || [])];
"""

# Runs in the page, in one go: the language chosen in Settings, and while it loads (its words
# come from the window's files after this script has ended), the core's report of the volumes
# delivered the way the window delivers every report of the core.
CHOOSE_WHILE_REPORTED = r"""
const [select, lang, report] = arguments;
select.value = lang;
select.dispatchEvent(new Event('change', {bubbles: true}));
window.__KZ__.__emit('volumes:detected', report);
return document.documentElement.lang;
"""


def volume_prefixes():
    """What a new volume's message begins with, in every language of the page."""
    return [locale(lang)["volumes.detected"].split("{label}")[0] for lang in ("en", "de")]


class MessagesJourney(CountsJourney):
    def open_links(self, run, *links):
        """Opens `links` as the desktop does while the window runs: the program started once more
        with them hands them to the window and ends."""
        done = subprocess.run([run.kelmozib, *links], env=run.environment(), capture_output=True, text=True,
                              timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr[-2000:])

    def in_every_look(self, run, ui, body, started=None):
        """Runs `body(run, ui, tag, words, where, width)` in light, dark and German (the window started
        again on the same home for each, then `started(ui, tag)`), at 1280 x 800 and 1024 x 700,
        each a subtest; answers the window of the last (German)."""
        for tag, restart, lang in LOOKS:
            if restart:
                run, ui = self.restart(run, **restart)
                if started:
                    started(ui, tag)
            for width, height in SIZES:
                where = f"{tag} {width}x{height}"
                with self.subTest(where):
                    self.take_size(ui, width, height)
                    body(run, ui, tag, locale(lang), where, width)
        return run, ui

    def rest_pointer_on_the_strip(self, run, ui):
        """The person's pointer comes to rest on the messages' strip (to read them): none goes
        meanwhile. Moved there anew each time (the driver's clicks put the page's pointer
        elsewhere), and waited for until the page has it there."""
        strip = ui.s.execute(
            "const r = document.querySelector('[data-testid=\"toasts\"]').getBoundingClientRect();"
            "return [r.left + r.width / 2, r.top + r.height / 2];")
        ox, oy = run.page_origin()
        for dx in (0, 1):
            run.xdotool("mousemove", "--sync", str(ox + int(strip[0]) + dx), str(oy + int(strip[1])))
        wait_until(lambda: ui.s.execute("return document.querySelector('[data-testid=\"toasts\"]').matches(':hover');"),
                   "the pointer on the messages", 60)

    def link_notice(self, words, link):
        return say(words, "app.deepLink", url=link)

    def notices_now(self, ui):
        """The words of every message current, oldest first, and of the one shown (for what a
        failed wait says)."""
        return ui.s.execute(
            "return [[...document.querySelectorAll('[data-testid=\"toast\"]')].map((t) => t.querySelector('span').textContent),"
            " document.documentElement.lang];"), self.shown_notice(ui)

    def shows(self, ui, want, what):
        """Waits until the strip shows the message `want`."""
        try:
            wait_until(lambda: self.shown_notice(ui) == want, what, 120)
        except AssertionError as e:
            raise AssertionError(f"{e}; the messages: {self.notices_now(ui)}") from None

    def log_lines(self, run, needle):
        """The lines of the page's log (webview.log) that hold `needle`."""
        try:
            with open(os.path.join(run.data_dir, "logs", "webview.log"), errors="replace") as f:
                return [line for line in f if needle in line]
        except OSError:
            return []

    def shown_notice(self, ui):
        """The words of the message the strip shows (null when none is shown)."""
        return ui.s.execute(
            "const t = [...document.querySelectorAll('[data-testid=\"toast\"]')].find((e) => e.getClientRects().length);"
            "return t ? t.querySelector('span').innerText.trim() : null;")


class ToldInThePersonsLanguage(MessagesJourney):
    """A German first start with a stick plugged in: the stick is told of once, in German, and
    Import › Volumes offers it without saying that no volume is known. A report of the core that
    comes while the person's language loads is told in that language (the report delivered in
    the same turn of the page as the choice of language, so it comes before the words do); the
    next start, dark, tells nothing again."""

    open_window = notices.NewVolumesToldOnce.open_window
    reopen = notices.NewVolumesToldOnce.reopen
    sweeps = notices.NewVolumesToldOnce.sweeps

    def volume_notices(self, ui):
        return ui.s.execute(VOLUME_NOTICES, volume_prefixes())

    def offered_and_none(self, ui):
        """Import › Volumes: the volumes offered as new ((line, has a button) each) and whether
        the card says no volume is known."""
        self.go(ui, "import")
        card = ui.s.wait_for('[data-testid="volumes"]')
        offered = [(li.property("innerText").strip().splitlines()[0], bool(li.find_all("button")))
                   for li in card.find_all("ul.plain-list li")]
        return offered, card.property("innerText")

    def assert_one_thing(self, ui, words, offered_labels):
        offered, text = wait_until(lambda: (lambda o: o if len(o[0]) == len(offered_labels) else None)(
            self.offered_and_none(ui)), "the volumes offered", 120)
        self.assertEqual(sorted(offered), sorted((say(words, "volumes.detected", label=label), True)
                                                 for label in offered_labels))
        self.assertNotIn(words["volumes.none"], text)

    def test_a_stick_at_a_german_first_start(self):
        if os.geteuid() != 0:
            self.skipTest("mounting disks in a mount namespace needs root")
        de = locale("de")
        run, ui = self.open_window(["KZUSB"], lang="de_DE.UTF-8")
        ui.s.execute(notices.ARM)
        new_usb = say(de, "volumes.detected", label="KZUSB")
        # The core reports the stick after each of its sweeps, the first perhaps before the page
        # had its language: it is told of once, in German.
        told, shown = wait_until(lambda: (lambda n: n if n[0] else None)(self.volume_notices(ui)),
                                 "the stick to be told of", 180)
        self.assertEqual(told, [new_usb])
        self.assertIn(shown, ([], [new_usb]))
        for width, height in SIZES:
            self.take_size(ui, width, height)
            run.shot(f"de-{width}-messages-first-start-stick")
        self.pass_consent(ui)
        for width, height in SIZES:
            self.take_size(ui, width, height)
            self.assert_one_thing(ui, de, ["KZUSB"])
            run.shot(f"de-{width}-messages-stick-offered")

        # English chosen in Settings: the stick is offered in English, as the one thing said.
        self.go(ui, "settings")
        select = ui.s.wait_for('[data-testid="language-select"]')
        ui.s.execute("arguments[0].value = 'en'; arguments[0].dispatchEvent(new Event('change', {bubbles: true}));"
                     "return true;", select)
        wait_until(lambda: ui.s.execute("return document.documentElement.lang;") == "en", "English in force")
        for width, height in SIZES:
            self.take_size(ui, width, height)
            self.assert_one_thing(ui, locale("en"), ["KZUSB"])
            run.shot(f"light-{width}-messages-stick-offered")

        # German again, and a report of the core that comes while German loads: told in German.
        self.go(ui, "settings")
        ui.s.execute("window.__kzToasts.length = 0; window.__kzNoticesSeen.length = 0; return true;")
        reports = wait_until(lambda: ui.s.execute("return window.__kzSweeps;"), "a report of the core", 180)
        card = {"stableKey": "kz-card", "label": "KZCard", "mountPath": "/media/KZCard", "isRegistered": False}
        select = ui.s.wait_for('[data-testid="language-select"]')
        self.rest_pointer_on_the_strip(run, ui)
        before = ui.s.execute(CHOOSE_WHILE_REPORTED, select, "de", reports[-1] + [card])
        self.assertEqual(before, "en", "German was in force before the report came")
        wait_until(lambda: ui.s.execute("return document.documentElement.lang;") == "de", "German in force")
        new_card = say(de, "volumes.detected", label="KZCard")
        told, shown = wait_until(lambda: (lambda n: n if n[0] else None)(self.volume_notices(ui)),
                                 "the card to be told of", 120)
        self.assertEqual(told, [new_card])
        self.assertEqual(shown, [new_card])
        self.assertEqual(self.shown_notice(ui), new_card)
        for width, height in SIZES:
            self.take_size(ui, width, height)
            run.shot(f"de-{width}-messages-told-while-german-loads")
        self.clear_toasts(ui)

        # The next start, dark and German: the stick is not told of again, and still offered.
        run, ui = self.reopen(run, ["KZUSB"], theme="dark", lang="de_DE.UTF-8")
        self.sweeps(ui, ui.s.execute(notices.ARM), {"KZUSB": False}, "dark")
        self.assertEqual(self.volume_notices(ui), [[], []])
        for width, height in SIZES:
            self.take_size(ui, width, height)
            self.assert_one_thing(ui, de, ["KZUSB"])
            run.shot(f"dark-{width}-messages-stick-offered")



# Runs in the page: the messages current and where the newest lies: its words, whether it lies
# whole inside the window, whether it is the topmost thing at its middle, and the words of the
# messages one can see.
NEWEST = r"""
const all = [...document.querySelectorAll('[data-testid="toast"]')];
if (!all.length) return null;
const words = (t) => t.querySelector('span').textContent.trim();
const newest = all[all.length - 1];
const r = newest.getBoundingClientRect();
const whole = r.width > 0 && r.height > 0 && r.left >= -0.5 && r.top >= -0.5 && r.right <= innerWidth + 0.5 && r.bottom <= innerHeight + 0.5;
const top = whole ? document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2) : null;
const seen = all.filter((t) => { const b = t.getBoundingClientRect(); if (!b.width || !b.height) return false;
  const e = document.elementFromPoint((b.left + b.right) / 2, Math.min(innerHeight - 1, (b.top + b.bottom) / 2)); return !!e && t.contains(e); });
return {count: all.length, newest: words(newest), whole, onTop: !!top && newest.contains(top), seen: seen.map(words)};
"""


class NewestMessageInView(MessagesJourney):
    """Eight messages come at once (eight links opened while the window runs) at 1280 x 800 and
    1024 x 700, light, dark and German: the newest is in view, whole; the earlier ones are a step
    back in the strip; each goes at its own button. A message that comes while the person works
    (the pointer moving over the screen) goes at its time."""

    def work_until_told_gone(self, run, ui, what):
        """The person's pointer goes on moving over the screen (not over the messages) until no
        message is shown: a message goes at its time while a person works."""
        ox, oy = run.page_origin()
        box = ui.s.execute("const r = document.querySelector('main').getBoundingClientRect();"
                           "return [r.left, r.top, r.width, r.height];")
        points = [(box[0] + box[2] * f, box[1] + box[3] * g) for f, g in ((0.3, 0.3), (0.6, 0.5))]
        moves = []

        def moved_and_gone():
            x, y = points[len(moves) % 2]
            moves.append(run.xdotool("mousemove", str(ox + int(x)), str(oy + int(y))))
            return ui.count('[data-testid="toast"]') == 0
        wait_until(moved_and_gone, what, 120)

    def test_the_newest_message_is_in_view(self):
        run, ui = self.start()
        self.pass_consent(ui)

        def many_at_once(run, ui, tag, words, where, width):
            self.go(ui, "library")
            self.clear_toasts(ui)
            self.rest_pointer_on_the_strip(run, ui)
            links = [f"kelmozib://{tag}-{width}/message-{i}" for i in range(1, 9)]
            self.open_links(run, *links)
            look = wait_until(lambda: (lambda v: v if v and v["count"] == len(links) else None)(ui.s.execute(NEWEST)),
                              f"{where}: the messages", 120)
            run.shot(f"{tag}-{width}-messages-newest-in-view")
            newest = self.link_notice(words, links[-1])
            self.assertEqual(look["newest"], newest, where)
            self.assertTrue(look["whole"] and look["onTop"], f"{where}: the newest is not in view: {look}")
            self.assertEqual(look["seen"], [newest], where)
            # A step back shows the one before; the newest's own button puts it away.
            ui.button(words["toasts.earlier"], scope=ui.testid("toasts")).click()
            self.shows(ui, self.link_notice(words, links[-2]), f"{where}: the message before")
            ui.button(words["toasts.later"], scope=ui.testid("toasts")).click()
            self.shows(ui, newest, f"{where}: the newest again")
            ui.button(words["common.dismiss"], scope=ui.testid("toasts")).click()
            self.shows(ui, self.link_notice(words, links[-2]), f"{where}: the newest put away, the one before shown")
            run.shot(f"{tag}-{width}-messages-one-put-away")
            self.clear_toasts(ui)
            # A message while the person works with the pointer: it goes at its time.
            self.open_links(run, f"kelmozib://{tag}-{width}/while-working")
            wait_until(lambda: ui.count('[data-testid="toast"]') == 1, f"{where}: the message")
            self.work_until_told_gone(run, ui, f"{where}: the message to go while the pointer moves")

        self.in_every_look(run, ui, many_at_once)


# Runs in the page: a watch on every control a person may click outside the messages' strip.
# Each frame the controls' boxes are taken, and again whenever the page changes: a change of the
# strip (a message comes, goes, or another is shown) is compared with the boxes taken just before
# it, and a change elsewhere (a screen that draws an answer of its own, as the video tools' status
# and version when they come) only takes them anew. So what moved with the strip is told apart
# from what a screen does on its own, also when no frame is drawn between the two (a busy
# machine); a control that moves in the same turn of the page as the strip is told. Answers what
# moved since the last call, and how many changes of the strip were seen.
WATCH_CONTROLS = r"""
const strip = document.querySelector('[data-testid="toasts"]');
let w = window.__kzMoves;
if (!w || w.strip !== strip) {
  if (w) w.observer.disconnect();
  const name = (el) => el.getAttribute('data-testid') || el.getAttribute('aria-label')
    || (el.innerText || el.value || '').trim().slice(0, 40) || el.tagName;
  const boxes = () => {
    const m = new Map();
    for (const el of document.querySelectorAll(
        'button, input, select, textarea, a[href], video, audio, [role="tab"], [data-testid="media-tile"]')) {
      if (strip.contains(el)) continue;
      const r = el.getBoundingClientRect();
      if (r.width && r.height) m.set(el, [r.left, r.top, r.width, r.height]);
    }
    return m;
  };
  w = window.__kzMoves = {strip, last: boxes(), moved: [], changes: 0};
  const frame = () => { if (window.__kzMoves === w) { w.last = boxes(); requestAnimationFrame(frame); } };
  requestAnimationFrame(frame);
  // Changes are told in the turn of the page that made them, all of one turn together.
  w.observer = new MutationObserver((records) => {
    const now = boxes();
    if (records.some((r) => strip.contains(r.target))) {
      w.changes++;
      for (const [el, b] of now) {
        const a = w.last.get(el);
        if (a && a.some((v, i) => Math.abs(v - b[i]) > 0.5)) w.moved.push([name(el), a.map(Math.round), b.map(Math.round)]);
      }
    }
    w.last = now;
  });
  w.observer.observe(document.body, {childList: true, subtree: true, attributes: true, characterData: true});
}
const seen = {moved: w.moved, changes: w.changes};
w.moved = [];
w.changes = 0;
return seen;
"""

# Runs in the page: a box of 24 px put at the top of the screen, above all its controls, and a
# link's message told by the core's report. "before": the box comes in a turn of the page of its
# own just before the message (a screen drawing an answer of its own); "with": in the same turn
# as the message (a page element that takes room when a message comes). Answers how many
# messages the strip held just before (a message already there keeps the link's waiting behind it).
PUSH_AND_TELL = r"""
const [when, link] = arguments;
const held = document.querySelectorAll('[data-testid="toast"]').length;
const screen = document.querySelector('main');
const push = () => { const box = document.createElement('div'); box.className = 'kz-test-push';
  box.style.cssText = 'height: 24px; flex: none;'; screen.insertBefore(box, screen.firstChild); };
const tell = () => window.__KZ__.__emit('deep-link://new-url', [link]);
if (when === 'before') { push(); queueMicrotask(tell); } else { tell(); push(); }
return held;
"""


class NoControlMoves(MessagesJourney):
    """A message comes and goes on every screen, in the library with items selected, in a
    dialog that asks and in the item window, at 1280 x 800 and 1024 x 700, light, dark and
    German: no control moves, and no message lies over one."""

    def come_and_go(self, run, ui, words, where, shot=None):
        """A message comes (a link opened while the window runs) and goes (its own button): no
        control moved when it came or went, and none lay under it. The pointer rests on the
        messages meanwhile, so the message stays until it is put away."""
        self.rest_pointer_on_the_strip(run, ui)
        ui.s.execute(WATCH_CONTROLS)
        link = f"kelmozib://{where.replace(' ', '-')}"
        self.open_links(run, link)
        told = self.link_notice(words, link)
        self.shows(ui, told, f"{where}: the message")
        look = ui.s.execute(notices.COVERED)
        if shot:
            run.shot(shot)
        ui.button(words["common.dismiss"], scope=ui.testid("toasts")).click()
        wait_until(lambda: self.shown_notice(ui) != told, f"{where}: the message to go")
        seen = ui.s.execute(WATCH_CONTROLS)
        self.assertGreaterEqual(seen["changes"], 2, f"{where}: the message's coming and going were not seen")
        self.assertEqual(seen["moved"], [], f"{where}: controls moved when the message came or went")
        self.assertEqual(look["covered"] if look else [], [], f"{where}: a message over controls")

    def the_watch_tells_a_screens_own_moves_apart(self, run, ui, words):
        """The watch itself, on the models screen: a box the screen takes just before a message
        comes, with no frame drawn between them (as a screen's answer lands on a busy machine),
        is not taken for the message's doing; a box taken in the same turn as the message is, as
        the 24 px it pushes the controls down."""
        self.go(ui, "models")
        self.rest_pointer_on_the_strip(run, ui)
        for when, pushed in (("before", False), ("with", True)):
            # The link's message is shown in the turn it is told only onto an empty strip: one
            # that came meanwhile (covers made, a volume seen) is put away and the step made again.
            for attempt in range(5):
                self.clear_toasts(ui)
                ui.s.execute(WATCH_CONTROLS)
                link = f"kelmozib://the-watch/{when}/{attempt}"
                held = ui.s.execute(PUSH_AND_TELL, when, link)
                self.shows(ui, self.link_notice(words, link), f"the watch ({when}): the message")
                seen = ui.s.execute(WATCH_CONTROLS)
                ui.s.execute("document.querySelectorAll('.kz-test-push').forEach((b) => b.remove()); return true;")
                if held == 0:
                    break
            else:
                self.fail(f"the watch ({when}): another message was on the strip at every try")
            self.assertGreaterEqual(seen["changes"], 1, f"the watch ({when}): the message's coming was not seen")
            if pushed:
                self.assertTrue(seen["moved"], f"the watch ({when}): a control pushed with the message was not told")
                self.assertEqual({b[1] - a[1] for _, a, b in seen["moved"]}, {24}, f"the watch ({when}): {seen['moved']}")
            else:
                self.assertEqual(seen["moved"], [], f"the watch ({when}): the screen's own change was taken for the message's")
            self.clear_toasts(ui)

    def test_no_control_moves_when_a_message_comes_or_goes(self):
        run, ui, folder, names = self.new_user_with_media(typed=True)
        self.the_watch_tells_a_screens_own_moves_apart(run, ui, locale("en"))

        def comes_and_goes_everywhere(run, ui, tag, words, where, width):
            self.clear_toasts(ui)
            # Covers made after the import: their job leaves the status bar first.
            wait_until(lambda: not ui.count('[data-testid="jobs"]'), f"{where}: the jobs to end", IMPORT_TIMEOUT)
            for screen in SCREENS:
                self.go(ui, screen)
                self.come_and_go(run, ui, words, f"{where} {screen}",
                                 shot=f"{tag}-{width}-messages-{screen}" if screen in ("library", "care") else None)
            # The library with two items selected: the selection bar at its bottom.
            self.go(ui, "library")
            self.select(ui, names[0], names[1])
            self.come_and_go(run, ui, words, f"{where} selection", shot=f"{tag}-{width}-messages-selection-bar")
            # A dialog that asks, its buttons at its bottom.
            ui.button(words["selection.merge"], scope=ui.testid("selection-bar")).click()
            ui.testid("confirm-dialog")
            self.come_and_go(run, ui, words, f"{where} dialog", shot=f"{tag}-{width}-messages-dialog")
            ui.s.keys(Keys.ESCAPE)
            ui.s.wait_gone('[data-testid="confirm-dialog"]')
            # The item window.
            self.open_item(ui, names[0])
            self.come_and_go(run, ui, words, f"{where} item", shot=f"{tag}-{width}-messages-item-window")
            ui.s.keys(Keys.ESCAPE)
            ui.s.wait_gone('[data-testid="item-detail"]')

        self.in_every_look(run, ui, comes_and_goes_everywhere, started=lambda ui, tag: self.wait_tiles(
            ui, lambda t: len(t) == len(names), f"{tag}: the library", IMPORT_TIMEOUT))


class ReportBelongsToItsRun(MessagesJourney):
    """Library care shows a report for the run that made it: a claim of backup copies and an
    export report their folder and file; a claim in a folder that is not there and a merge of a
    file that is not there are told as failures and leave no report of an earlier run on screen,
    at 1280 x 800 and 1024 x 700, light, dark and German."""

    def run_step(self, ui, words, card, field, path, button, confirm=False):
        """Types `path` into the `field`-th path field of `card` and clicks `button`."""
        ui.fill(card.find_all(".path-field input")[field], path)
        ui.role("button", words[button], scope=card).click()
        if confirm:
            self.confirm(ui)

    def failures_told(self, ui, since):
        """The failures the page has told since its record held `since` messages, once there is
        one (read from the page's record of what it told: a message may have gone by its time)."""
        return wait_until(lambda: ui.s.execute(
            "return (window.__kzToasts || []).slice(arguments[0]).filter((t) => t.kind === 'error').map((t) => t.text);",
            since), "the failure to be told", 120)

    def told_so_far(self, ui):
        return ui.s.execute("return (window.__kzToasts || []).length;")

    def test_a_failed_run_leaves_no_report_of_another(self):
        run, ui = self.start()
        self.pass_consent(ui)
        backups = os.path.join(run.home, "Backups")
        os.makedirs(backups)

        def failures_after_reports(run, ui, tag, words, where, width):
            self.go(ui, "care")
            self.clear_toasts(ui)
            card = ui.s.wait_for('[data-testid="backups"]')
            self.run_step(ui, words, card, 0, backups, "care.claim")
            report = ui.s.wait_for('[data-testid="claim-report"]', f"{where}: the claim's report", 120)
            claimed = report.property("innerText")
            self.in_view(ui, report)
            run.shot(f"{tag}-{width}-messages-claim-report")
            self.clear_toasts(ui)
            missing = os.path.join(run.home, f"Not there {tag} {width}")
            since = self.told_so_far(ui)
            self.run_step(ui, words, card, 0, missing, "care.claim")
            self.assertEqual(self.failures_told(ui, since), [words["error.destinationMissing"]])
            self.in_view(ui, card)
            run.shot(f"{tag}-{width}-messages-claim-failed")
            self.assertEqual(ui.count('[data-testid="claim-report"]'), 0, f"{where}: a report under the failure")
            self.assertIn(backups, claimed, f"{where}: the report does not name its folder")
            self.clear_toasts(ui)

            transfer = ui.s.wait_for('[data-testid="transfer"]')
            snapshot = os.path.join(run.home, f"library-{tag}-{width}.kzlib")
            self.run_step(ui, words, transfer, 0, snapshot, "care.exportGo")
            report = ui.s.wait_for('[data-testid="transfer-report"]', f"{where}: the export's report", 120)
            exported = report.property("innerText")
            self.clear_toasts(ui)
            since = self.told_so_far(ui)
            self.run_step(ui, words, transfer, 1, snapshot + ".missing", "care.merge", confirm=True)
            self.assertEqual(len(self.failures_told(ui, since)), 1)
            self.in_view(ui, transfer)
            run.shot(f"{tag}-{width}-messages-merge-failed")
            self.assertEqual(ui.count('[data-testid="transfer-report"]'), 0, f"{where}: a report under the failure")
            self.assertIn(snapshot, exported, f"{where}: the report does not name its file")
            self.clear_toasts(ui)

        self.in_every_look(run, ui, failures_after_reports)


# Runs in the page: how the strip shows its messages: the words of each current one (oldest first)
# and of the one shown, whether the shown one and the pager's count lie whole inside the strip and
# the window (nothing cut: no words run past their box), and whether the shown one is the topmost
# thing at its middle (nothing lies over it, a dialog's backdrop included).
STRIP = r"""
const strip = document.querySelector('[data-testid="toasts"]');
const all = [...strip.querySelectorAll('[data-testid="toast"]')];
const words = (t) => t.querySelector('span').textContent.trim();
const shown = all.find((t) => t.getClientRects().length) || null;
const s = strip.getBoundingClientRect();
const inside = (el) => { const r = el.getBoundingClientRect();
  return r.width > 0 && r.height > 0 && r.left >= s.left - 0.5 && r.right <= s.right + 0.5 && r.top >= s.top - 0.5
    && r.bottom <= s.bottom + 0.5 && r.right <= innerWidth + 0.5 && r.bottom <= innerHeight + 0.5; };
const uncut = (el) => el.scrollWidth <= el.clientWidth + 1;
const count = strip.querySelector('[data-testid="toast-pager"] span');
let onTop = false;
if (shown) { const r = shown.getBoundingClientRect(); const e = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  onTop = !!e && shown.contains(e); }
return {all: all.map(words), shown: shown ? words(shown) : null, whole: !!shown && inside(shown) && uncut(shown),
  count: count ? count.textContent.trim() : null, countWhole: !count || (inside(count) && uncut(count)), onTop};
"""


class MessagesUnderStrain(MessagesJourney):
    """Messages as a person meets them when many come, when the language changes and when a
    dialog is open. A message told by a step in Settings and one of the core's reports read in
    the language chosen while they show (English, then German again); twenty messages at once
    show the newest whole and the count of them whole, at 1280 x 800 and 1024 x 700, light, dark
    and German; a message that comes while a dialog asks for a password lies above the dialog's
    backdrop, leaves the focus where the person types, and goes at its button with the dialog
    still open and the keyboard still in it."""

    def strip(self, ui):
        return ui.s.execute(STRIP)

    def choose_language(self, ui, lang):
        select = ui.s.wait_for('[data-testid="language-select"]')
        ui.s.execute("arguments[0].value = arguments[1]; arguments[0].dispatchEvent(new Event('change', {bubbles: true}));",
                     select, lang)
        wait_until(lambda: ui.s.execute("return document.documentElement.lang;") == lang, f"{lang} in force")

    def test_messages_follow_the_language_many_and_a_dialog(self):
        run, ui = self.start()
        self.pass_consent(ui)
        en, de = locale("en"), locale("de")

        def many_at_once(run, ui, tag, words, where, width):
            self.go(ui, "library")
            self.clear_toasts(ui)
            self.rest_pointer_on_the_strip(run, ui)
            links = [f"kelmozib://{tag}-{width}/many-{i}" for i in range(1, 21)]
            self.open_links(run, *links)
            look = wait_until(lambda: (lambda v: v if len(v["all"]) == len(links) else None)(self.strip(ui)),
                              f"{where}: the twenty messages", 120)
            run.shot(f"{tag}-{width}-messages-twenty")
            newest = self.link_notice(words, links[-1])
            self.assertEqual(look["shown"], newest, where)
            self.assertTrue(look["whole"] and look["onTop"], f"{where}: the newest is not whole in view: {look}")
            self.assertEqual(look["count"], say(words, "common.ofTotal", done=20, total=20), where)
            self.assertTrue(look["countWhole"], f"{where}: the count of the messages is cut: {look}")
            self.clear_toasts(ui)

            # A dialog that asks for a password, the person typing in it, a message comes.
            self.go(ui, "vaults")
            ui.s.wait_for('[data-testid="vault-create"]').click()
            dialog = ui.testid("unlock-dialog")
            field = wait_until(lambda: (dialog.find_all('input[type="password"]') or [None])[0], f"{where}: the password field")
            field.click()
            ui.s.keys("abc")
            typing = ui.s.execute("return document.activeElement;")
            self.rest_pointer_on_the_strip(run, ui)
            told = self.link_notice(words, f"kelmozib://{tag}-{width}/over-a-dialog")
            self.open_links(run, f"kelmozib://{tag}-{width}/over-a-dialog")
            self.shows(ui, told, f"{where}: the message over the dialog")
            look = self.strip(ui)
            run.shot(f"{tag}-{width}-messages-over-a-dialog")
            self.assertTrue(look["whole"] and look["onTop"], f"{where}: the message lies under the dialog: {look}")
            self.assertTrue(ui.s.execute("return document.activeElement === arguments[0];", typing),
                            f"{where}: the message took the focus from the password field")
            ui.s.keys("d")
            self.assertEqual(field.property("value"), "abcd", f"{where}: typing went elsewhere")
            ui.click_seen(lambda: ui.button(words["common.dismiss"], scope=ui.testid("toasts")), f"{where}: the message's button")
            wait_until(lambda: self.shown_notice(ui) is None, f"{where}: the message to go")
            self.assertTrue(ui.s.find('[data-testid="unlock-dialog"]').displayed(), f"{where}: the dialog closed with the message")
            ui.s.keys(Keys.TAB)
            self.assertTrue(ui.s.execute("return !!document.activeElement.closest('[data-testid=\"unlock-dialog\"]');"),
                            f"{where}: the keyboard left the dialog")
            ui.s.keys(Keys.ESCAPE)
            ui.s.wait_gone('[data-testid="unlock-dialog"]')

        # The windows of the looks: the last is German.
        run, ui = self.in_every_look(run, ui, many_at_once)

        # German, in Settings: a step that is told as done, and a link opened while the window
        # runs; the pointer rests on the strip (the person reads them) while the language is
        # changed to English and back.
        self.go(ui, "settings")
        self.clear_toasts(ui)
        self.rest_pointer_on_the_strip(run, ui)
        identity = ui.role("combobox", de["settings.identity"])
        ui.s.execute("const s = arguments[0]; s.value = [...s.options].map((o) => o.value).find((v) => v !== s.value);"
                     "s.dispatchEvent(new Event('change', {bubbles: true}));", identity)
        link = "kelmozib://settings/language"
        self.open_links(run, link)
        in_words = lambda words: [words["settings.saved"], self.link_notice(words, link)]
        wait_until(lambda: self.strip(ui)["all"] == in_words(de), "the two messages in German", 120)
        for lang, words in (("en", en), ("de", de)):
            self.choose_language(ui, lang)
            try:
                wait_until(lambda: self.strip(ui)["all"] == in_words(words), f"the messages in {lang}", 60)
            except AssertionError as e:
                raise AssertionError(f"{e}; the messages: {self.strip(ui)['all']}") from None
            run.shot(f"{lang}-messages-after-language-change")


    def test_a_long_message_and_the_keyboard(self):
        """A message longer than the strip shows that it goes on (a scrollbar one sees beside its
        words); a person at the keyboard Tabs from the screen's last control into the strip, puts
        two messages away with Enter, and is on the next message, then back on that control."""
        run, ui = self.start()
        self.pass_consent(ui)

        def long_and_keys(run, ui, tag, words, where, width):
            self.go(ui, "library")
            self.clear_toasts(ui)
            self.rest_pointer_on_the_strip(run, ui)
            link = f"kelmozib://{tag}-{width}/" + "/".join(["a-rather-long-part-of-the-link-that-goes-on"] * 12)
            self.open_links(run, link)
            self.shows(ui, self.link_notice(words, link), f"{where}: the long message")
            look = ui.s.execute(
                "const s = document.querySelector('[data-testid=\"toast\"]:not([hidden]) > span');"
                "return {more: s.scrollHeight - s.clientHeight, bar: s.offsetWidth - s.clientWidth};")
            run.shot(f"{tag}-{width}-messages-long")
            self.assertGreater(look["more"], 0, f"{where}: the fixture's message fits the strip: {look}")
            self.assertGreaterEqual(look["bar"], 4, f"{where}: nothing shows that the message goes on: {look}")
            self.clear_toasts(ui)

            links = [f"kelmozib://{tag}-{width}/keys-{i}" for i in (1, 2)]
            self.open_links(run, *links)
            self.shows(ui, self.link_notice(words, links[-1]), f"{where}: the two messages")
            came_from = ui.s.execute(
                "const strip = document.querySelector('[data-testid=\"toasts\"]');"
                "const all = [...document.querySelectorAll('button:not([disabled]), input:not([disabled]), select, textarea, a[href]')]"
                ".filter((e) => e.getClientRects().length && !strip.contains(e) && e.tabIndex >= 0);"
                "const last = all[all.length - 1]; last.focus(); return last;")
            on = "return [document.activeElement.getAttribute('aria-label'), document.activeElement.closest('[data-testid=\"toast\"]') ?" \
                 " document.activeElement.closest('[data-testid=\"toast\"]').querySelector('span').textContent : null];"
            # Tab: the strip's step back to the earlier message; Tab: the message shown (the step
            # on to a later one is off while the newest shows).
            ui.s.keys(Keys.TAB)
            self.assertEqual(ui.s.execute(on), [words["toasts.earlier"], None], f"{where}: Tab from the screen's last control")
            ui.s.keys(Keys.TAB)
            self.assertEqual(ui.s.execute(on), [words["common.dismiss"], self.link_notice(words, links[-1])],
                             f"{where}: Tab on in the strip")
            ui.s.keys(Keys.ENTER)
            self.shows(ui, self.link_notice(words, links[0]), f"{where}: the newest put away")
            self.assertEqual(ui.s.execute(on), [words["common.dismiss"], self.link_notice(words, links[0])],
                             f"{where}: the keyboard after the newest was put away")
            ui.s.keys(Keys.ENTER)
            wait_until(lambda: ui.count('[data-testid="toast"]') == 0, f"{where}: the messages put away")
            self.assertTrue(ui.s.execute("return document.activeElement === arguments[0];", came_from),
                            f"{where}: the keyboard is not back where it came from, but on "
                            f"{ui.s.execute('return document.activeElement.outerHTML.slice(0, 80);')}")

        self.in_every_look(run, ui, long_and_keys)


# Runs in the page: arms, once per call, a record of the words the strip shows, as [page time,
# words] at each change (a look only), and a watch that delivers the reports given ([channel,
# payload] each, the way the window delivers the core's reports) in the turn the page draws its
# first failure from now on.
FAILURE_THEN_REPORTS = r"""
const reports = arguments[0];
const strip = document.querySelector('[data-testid="toasts"]');
const shownWords = () => { const t = [...strip.querySelectorAll('[data-testid="toast"]')].find((e) => !e.hidden);
  return t ? t.querySelector('span').textContent.trim() : null; };
if (window.__kzShownWatch) window.__kzShownWatch.disconnect();
const seen = window.__kzShown = [[performance.now(), shownWords()]];
let delivered = false;
const watch = window.__kzShownWatch = new MutationObserver(() => {
  const w = shownWords();
  if (seen[seen.length - 1][1] !== w) seen.push([performance.now(), w]);
  if (!delivered && strip.querySelector('.toast.error')) {
    delivered = true;
    for (const [channel, payload] of reports) window.__KZ__.__emit(channel, payload);
  }
});
watch.observe(strip, {childList: true, subtree: true, attributes: true, characterData: true});
return true;
"""

# Runs in the page, in one go: a language chosen in Settings, and while it loads (its words come
# from the window's files after this script has ended), the reports given delivered the way the
# window delivers every report of the core.
CHOOSE_WHILE_REPORTS = r"""
const [select, lang, reports] = arguments;
select.value = lang;
select.dispatchEvent(new Event('change', {bubbles: true}));
for (const [channel, payload] of reports) window.__KZ__.__emit(channel, payload);
return document.documentElement.lang;
"""

# Runs in the page: where the keyboard is, as [its name, the words of the message it belongs to,
# whether it is a control of the strip one sees and can use].
KEYBOARD = r"""
const a = document.activeElement;
const strip = document.querySelector('[data-testid="toasts"]');
const message = a.closest('[data-testid="toast"]');
const usable = strip.contains(a) && a.getClientRects().length > 0 && !a.disabled;
return [a.getAttribute('aria-label'), message ? message.querySelector('span').textContent.trim() : null, usable];
"""


class FailureFirstReportsGoOnKeyboardStays(MessagesJourney):
    """What a person misses no more, at 1280 x 800 and 1024 x 700, light, dark and German. A
    failure followed within a second by two pieces of information is read in the strip for its
    whole time before them; then the newer, which says it was told earlier, while the older goes
    at its own time beside it (information waits behind a failure, not behind information). A report of the core that the page cannot take (delivered while a
    language loads, with three after it) is logged and the three are told; a later report is told
    at once. The keyboard on a message's button when a newer one comes is on the newer one's; on
    the pager's step back at the first message it stays on it, the step a button still."""

    def choose_language(self, ui, lang):
        """The language chosen in Settings (the choice is kept for the next start)."""
        self.go(ui, "settings")
        select = ui.s.wait_for('[data-testid="language-select"]')
        ui.s.execute("arguments[0].value = arguments[1]; arguments[0].dispatchEvent(new Event('change', {bubbles: true}));"
                     "return true;", select, lang)
        wait_until(lambda: ui.s.execute("return document.documentElement.lang;") == lang, f"{lang} in force")

    def test_failure_first_reports_go_on_keyboard_stays(self):
        run, ui = self.start()
        self.pass_consent(ui)
        de = locale("de")

        def person_misses_nothing(run, ui, tag, words, where, width):
            # A failure, then two pieces of information in the same moment.
            self.go(ui, "care")
            self.clear_toasts(ui)
            transfer = ui.testid("transfer")
            ui.fill(transfer.find_all('input[type="text"]')[-1], os.path.join(run.home, f"no-library-{tag}-{width}.db"))
            links = [f"kelmozib://{tag}-{width}/after-the-failure-{i}" for i in (1, 2)]
            ui.s.execute(FAILURE_THEN_REPORTS, [["deep-link://new-url", [link]] for link in links])
            # The pointer on the button clicked, off the strip: the messages' times run.
            ui.button(words["vaults.inspect"], scope=transfer).click()
            look = wait_until(lambda: (lambda v: v if len(v["all"]) == 3 else None)(ui.s.execute(STRIP)),
                              f"{where}: the failure and the two after it", 120)
            failure = ui.s.execute("return (window.__kzToasts || []).filter((t) => t.kind === 'error').map((t) => t.text).pop();")
            self.assertEqual(look["all"], [failure] + [self.link_notice(words, link) for link in links], where)
            self.assertEqual(look["shown"], failure, f"{where}: information hid the failure")
            self.assertEqual(look["count"], say(words, "common.ofTotal", done=1, total=3), where)
            self.assertTrue(look["whole"] and look["onTop"], f"{where}: the failure is not whole in view: {look}")
            run.shot(f"{tag}-{width}-messages-failure-before-information")
            self.shows(ui, self.link_notice(words, links[-1]), f"{where}: the newest after the failure's time")
            # Seen first longer after it was told than it is shown for: it says when it was told.
            self.assertTrue(ui.s.execute(
                "const t = [...document.querySelectorAll('[data-testid=\"toast\"]')].find((e) => !e.hidden);"
                "const told = t && t.querySelector('[data-testid=\"toast-told\"]');"
                "return !!told && told.getClientRects().length > 0 && told.textContent.startsWith(arguments[0]);",
                words["toasts.toldEarlier"].split("{time}")[0]), f"{where}: the newest does not say it was told earlier")
            run.shot(f"{tag}-{width}-messages-information-told-earlier")
            # The one before it went at its own time meanwhile: nothing comes after the newest.
            wait_until(lambda: self.shown_notice(ui) is None, f"{where}: the information to go at its time", 120)
            seen = ui.s.execute("return window.__kzShown;")
            came = next(i for i, (_, w) in enumerate(seen) if w == failure)
            self.assertEqual([w for _, w in seen[came + 1:]], [self.link_notice(words, links[-1]), None],
                             f"{where}: what the strip showed: {seen}")
            self.assertGreaterEqual(seen[came + 1][0] - seen[came][0], 9900, f"{where}: the failure was in view less than its time: {seen}")
            self.clear_toasts(ui)

            # A report the page cannot take, delivered while a language loads, and three after it.
            self.go(ui, "settings")
            before = len(self.log_lines(run, "media:covers-changed"))
            since = ui.s.execute("return (window.__kzToasts || []).length;")
            link = f"kelmozib://{tag}-{width}/after-a-broken-report"
            reports = [["media:covers-changed", None], ["deep-link://new-url", [link]],
                       ["e2e:vault-locked", {"reason": "idle"}], ["media:auto-imported", 2]]
            select = ui.s.wait_for('[data-testid="language-select"]')
            ui.s.execute(CHOOSE_WHILE_REPORTS, select, "de", reports)
            three = [say(de, "app.deepLink", url=link), de["vault.lockedBy.idle"], say(de, "import.autoImported", count=2)]
            told = lambda: ui.s.execute("return (window.__kzToasts || []).slice(arguments[0]).map((t) => t.text);", since)
            try:
                wait_until(lambda: sorted(told()) == sorted(three), f"{where}: the three reports after the broken one", 120)
            except AssertionError as e:
                raise AssertionError(f"{e}; told: {told()}") from None
            wait_until(lambda: len(self.log_lines(run, "media:covers-changed")) > before,
                       f"{where}: the broken report in webview.log", 60)
            run.shot(f"{tag}-{width}-messages-after-a-broken-report")
            self.choose_language(ui, "de" if tag == "de" else "en")
            self.clear_toasts(ui)
            # A report of the core after them is told at once.
            later = f"kelmozib://{tag}-{width}/a-later-report"
            self.open_links(run, later)
            self.shows(ui, self.link_notice(words, later), f"{where}: a report after the broken one")
            self.clear_toasts(ui)

            # The keyboard on a message's button when a newer message comes.
            self.go(ui, "library")
            first, second = (f"kelmozib://{tag}-{width}/keys-{i}" for i in (1, 2))
            self.open_links(run, first)
            self.shows(ui, self.link_notice(words, first), f"{where}: the first message")
            came_from = ui.s.execute(
                "const strip = document.querySelector('[data-testid=\"toasts\"]');"
                "const all = [...document.querySelectorAll('button:not([disabled]), input:not([disabled]), select, textarea, a[href]')]"
                ".filter((e) => e.getClientRects().length && !strip.contains(e) && e.tabIndex >= 0);"
                "const last = all[all.length - 1]; last.focus(); return last;")
            ui.s.keys(Keys.TAB)
            self.assertEqual(ui.s.execute(KEYBOARD), [words["common.dismiss"], self.link_notice(words, first), True],
                             f"{where}: Tab into the strip")
            self.open_links(run, second)
            self.shows(ui, self.link_notice(words, second), f"{where}: the newer message")
            run.shot(f"{tag}-{width}-messages-keyboard-on-the-newer")
            self.assertEqual(ui.s.execute(KEYBOARD), [words["common.dismiss"], self.link_notice(words, second), True],
                             f"{where}: the keyboard when the newer message came")
            # Back to the pager's step back, and a step back to the first: the keyboard stays on
            # the step, a button still, that does nothing more.
            ui.s.execute("document.querySelector('[data-testid=\"toast-pager\"] button').focus(); return true;")
            ui.s.keys(Keys.ENTER)
            self.shows(ui, self.link_notice(words, first), f"{where}: a step back")
            self.assertEqual(ui.s.execute(KEYBOARD), [words["toasts.earlier"], None, True], f"{where}: the keyboard after the step back")
            ui.s.keys(Keys.ENTER)
            self.assertEqual(self.shown_notice(ui), self.link_notice(words, first), f"{where}: a step back past the first")
            self.assertEqual(ui.s.execute(KEYBOARD), [words["toasts.earlier"], None, True], f"{where}: the keyboard at the first")
            run.shot(f"{tag}-{width}-messages-keyboard-at-the-first")
            ui.s.execute("arguments[0].focus(); return true;", came_from)
            self.clear_toasts(ui)

        # A language chosen in Settings is kept over the desktop's: English was chosen there
        # again, so the German look chooses German there too.
        self.in_every_look(run, ui, person_misses_nothing,
                           started=lambda ui, tag: self.choose_language(ui, "de") if tag == "de" else None)


# Runs in the page: arms a record of when the window went out of view and came back, as [page
# time, state] at each change.
WATCH_VIEW = r"""
window.__kzView = [];
if (!window.__kzViewWatch) {
  window.__kzViewWatch = () => window.__kzView.push([performance.now(), document.visibilityState]);
  document.addEventListener('visibilitychange', window.__kzViewWatch);
}
return true;
"""


def failed_import(task, reason):
    """The core's report of an import that failed (the way the window delivers it), with the
    reason given."""
    return {"revision": 1, "current_file": None, "stopping": False, "cancelled": False, "requested_files": 1,
            "imported_count": 0, "skipped_count": 0, "failed_count": 1, "unprocessed_count": 0, "task_id": task,
            "processed": 1, "total": 1, "processed_bytes": 0, "total_bytes": 0, "done": True, "stage": "done",
            "stage_failed": 0, "stage_skipped": 0, "error": reason}


class UnseenNeverLost(MessagesJourney):
    """What a person misses no more when the window is out of their sight or their hands are on
    the keys, at 1280 x 800 and 1024 x 700, light, dark and German. A failure told while the
    window is hidden is still there when it is shown again, and in view its whole time from then
    on, before the information told after it; then it goes, also when the pointer rested on the
    messages as the window was hidden and was elsewhere when it came back. A person typing in the search box who puts messages
    away and steps back among them with the pointer types on in the box. A channel whose every
    report fails leaves a few lines in webview.log and one that counts the rest, and the reports
    of the other channels are told meanwhile."""

    FAILURE_MS = 12000  # an import's failure is told for 12 s

    def view_is(self, ui, state, what):
        wait_until(lambda: ui.s.execute("return document.visibilityState;") == state, what, 60)

    def click_with_the_pointer(self, origin, ui, run, css, what):
        """A person's click with the mouse on the middle of the element `css` (once it is drawn),
        made on the X server, the page's top left corner at `origin` on the screen."""
        x, y = wait_until(lambda: ui.s.execute(
            "const e = document.querySelector(arguments[0]); if (!e || !e.getClientRects().length) return null;"
            "const r = e.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2];", css), what, 60)
        run.xdotool("mousemove", "--sync", str(origin[0] + int(x)), str(origin[1] + int(y)), "click", "1")

    def pointer_off_the_strip(self, run, ui):
        """The pointer over the screen above the strip (so the messages' times run): finding
        the page's corner moves it to the middle of the window, and the page feels it there."""
        run.page_origin()
        wait_until(lambda: not ui.s.execute("return document.querySelector('[data-testid=\"toasts\"]').matches(':hover');"),
                   "the pointer off the messages", 60)

    def test_unseen_never_lost(self):
        run, ui = self.start()
        self.pass_consent(ui)
        floods = {}

        def nothing_unseen(run, ui, tag, words, where, width):
            self.go(ui, "library")
            self.clear_toasts(ui)

            # Once in each window: every report of one channel fails, two hundred in a burst, with
            # links opened among them.
            if width == SIZES[0][0]:
                channel = "media:covers-changed"
                before = len(self.log_lines(run, channel))
                links = [f"kelmozib://{tag}/among-broken-reports-{i}" for i in range(4)]
                ui.s.execute("const [channel, links] = arguments;"
                             "for (let i = 0; i < 200; i++) { window.__KZ__.__emit(channel, null);"
                             "  if (i % 50 === 0) window.__KZ__.__emit('deep-link://new-url', [links[i / 50]]); }"
                             "return true;", channel, links)
                told = lambda: ui.s.execute("return (window.__kzToasts || []).map((t) => t.text).slice(-4);")
                wait_until(lambda: told() == [self.link_notice(words, link) for link in links],
                           f"{where}: the links told among the broken reports", 120)
                wait_until(lambda: len(self.log_lines(run, channel)) >= before + 3, f"{where}: the broken reports logged", 60)
                self.assertEqual(len(self.log_lines(run, channel)) - before, 3, f"{where}: the log is flooded")
                floods[tag] = (channel, before)
                self.clear_toasts(ui)

            # The window hidden, the pointer off the messages or resting on them (and then moved
            # off the window while it is hidden); a failure and a piece of information told
            # meanwhile.
            resting = width != SIZES[0][0]
            if resting:
                self.rest_pointer_on_the_strip(run, ui)
            else:
                self.pointer_off_the_strip(run, ui)
            window = run.main_window()[0]
            ui.s.execute(FAILURE_THEN_REPORTS, [])  # the record of what the strip shows, no reports
            ui.s.execute(WATCH_VIEW)
            run.xdotool("windowunmap", "--sync", window)
            try:
                self.view_is(ui, "hidden", f"{where}: the window hidden")
                if resting:
                    width_px, height_px = (int(v) for v in run.xdotool("getdisplaygeometry").split())
                    run.xdotool("mousemove", "--sync", str(width_px - 1), str(height_px - 1))
                link = f"kelmozib://{tag}-{width}/told-while-hidden"
                told_at = ui.s.execute("window.__KZ__.__emit('folder:progress', arguments[0]);"
                                       "window.__KZ__.__emit('deep-link://new-url', [arguments[1]]); return performance.now();",
                                       failed_import(f"hidden-{tag}-{width}", f"The disk {tag}-{width} went away."), link)
                failure = ui.s.execute("return (window.__kzToasts || []).filter((t) => t.kind === 'error').map((t) => t.text).pop();")
                wait_until(lambda: ui.s.execute("return performance.now();") - told_at > self.FAILURE_MS + 3000,
                           f"{where}: the failure's time to pass while the window is hidden", 120)
                self.assertEqual(self.shown_notice(ui), failure, f"{where}: the failure went unseen")
            finally:
                run.xdotool("windowmap", "--sync", window)
            self.view_is(ui, "visible", f"{where}: the window shown again")
            run.shot(f"{tag}-{width}-messages-failure-after-the-window-was-hidden")
            # Read from the page's record of what the strip showed (the information goes at its
            # own time after the failure).
            after = self.link_notice(words, link)
            seen = wait_until(lambda: (lambda r: r if any(w == after for _, w in r) else None)(
                ui.s.execute("return window.__kzShown;")), f"{where}: the information after the failure's time", 120)
            back = [at for at, state in ui.s.execute("return window.__kzView;") if state == "visible"][-1]
            gone = next(at for at, w in seen if w == after)
            self.assertGreaterEqual(gone - back, self.FAILURE_MS - 100,
                                    f"{where}: the failure was in view less than its time after the window came back: {seen}")
            self.clear_toasts(ui)

            # Typing in the search box, messages put away and stepped among with the pointer (which
            # rests on the strip meanwhile: none goes by its time).
            origin = run.page_origin()
            search = ui.s.wait_for('[data-testid="search-input"]')
            search.erase()
            search.click()
            self.rest_pointer_on_the_strip(run, ui)
            links = [f"kelmozib://{tag}-{width}/pointer-{i}" for i in (1, 2, 3)]
            self.open_links(run, *links)
            self.shows(ui, self.link_notice(words, links[-1]), f"{where}: the three messages")
            ui.s.keys("Harb")
            self.click_with_the_pointer(origin, ui, run, '[data-testid="toast"]:not([hidden]) button', f"{where}: the newest's button")
            self.shows(ui, self.link_notice(words, links[1]), f"{where}: the newest put away")
            self.click_with_the_pointer(origin, ui, run, '[data-testid="toast-pager"] button', f"{where}: the step back")
            self.shows(ui, self.link_notice(words, links[0]), f"{where}: a step back")
            ui.s.keys("our")
            run.shot(f"{tag}-{width}-messages-put-away-with-the-pointer")
            typed = ui.s.execute("return [document.activeElement === arguments[0], arguments[0].value];", search)
            self.assertEqual(typed, [True, "Harbour"], f"{where}: the typing did not go on in the search box")
            search.erase()
            self.clear_toasts(ui)

            # The burst's minute has ended: the rest of it counted in one line.
            if width == SIZES[-1][0]:
                channel, before = floods[tag]
                wait_until(lambda: len(self.log_lines(run, channel)) > before + 3,
                           f"{where}: the count of the broken reports", 180)
                lines = self.log_lines(run, channel)[before:]
                self.assertEqual(len(lines), 4, f"{where}: {lines}")
                self.assertIn(f"197 more reports on {channel} could not be taken within a minute", lines[-1])

        self.in_every_look(run, ui, nothing_unseen)


if __name__ == "__main__":
    harness.main()
