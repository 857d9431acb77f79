"""A video whose stream is slow to start, and names typed quickly into the library's search box:
each class is one journey in a fresh home, through the window's controls."""

import os

import harness
import media
from test_journeys import Journey
from webdriver import Keys, wait_until

# The loopback media server of a test run holds its first answers this long (milliseconds): far
# longer than any clock the page might give an engine that has not yet said a word, and a
# fraction of what the waits below allow.
STREAM_HOLD_MS = 15000

# Records, from before the item window opens, whether the page ever says the video cannot play
# here (a look only: it changes nothing in the page).
WATCH_UNPLAYABLE = r"""
window.__kzToldUnplayable = false;
if (window.__kzUnplayableWatch) window.__kzUnplayableWatch.disconnect();
const told = () => !!document.querySelector('[data-testid="inline-player-unavailable"]');
window.__kzUnplayableWatch = new MutationObserver(() => { if (told()) window.__kzToldUnplayable = true; });
window.__kzUnplayableWatch.observe(document.body, {childList: true, subtree: true, attributes: true});
return told();
"""

# The item window's video: [readyState, currentTime, paused, error code or null], or null.
VIDEO_STATE = r"""
const v = document.querySelector('[data-testid="inline-player"]');
return v ? [v.readyState, v.currentTime, v.paused, v.error ? v.error.code : null] : null;
"""


class SlowStreamPlays(Journey):
    """The first video opened after the window starts, its stream's first bytes held back as a
    busy machine's would be: the item window never calls it unplayable, and it plays."""

    MODES = (("light", {}), ("dark", {"theme": "dark"}), ("de", {"lang": "de_DE.UTF-8"}))

    def test_a_video_whose_first_bytes_come_late_plays(self):
        slow = {"KELMOZIB_STREAM_HOLD_MS": str(STREAM_HOLD_MS)}
        run, ui = self.start(extra_env=slow)
        self.pass_consent(ui)
        folder = os.path.join(run.home, "Clips")
        os.makedirs(folder)
        # H.264 and AAC at 640 x 360: what the window's engine plays.
        media.ffmpeg("-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=6",
                     "-f", "lavfi", "-i", "sine=frequency=330:duration=6",
                     "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", "-movflags", "+faststart",
                     os.path.join(folder, "Harbour at dusk.mp4"))
        self.import_folder(run, ui, folder, 1, typed=True)
        for mode, restart in self.MODES:
            # A new window each time: its stream server starts with the video, so the video's
            # are the answers it holds.
            run, ui = self.restart(run, extra_env=slow, **restart)
            self.tile(ui, "Harbour at dusk.mp4")
            self.assertFalse(ui.s.execute(WATCH_UNPLAYABLE), mode)
            self.open_item(ui, "Harbour at dusk.mp4")
            # Its first frame, once the held bytes come (or the page's word that it cannot play).
            state = wait_until(lambda: "told" if ui.count('[data-testid="inline-player-unavailable"]')
                               else (lambda s: s if s and s[0] >= 2 else None)(ui.s.execute(VIDEO_STATE)),
                               f"{mode}: the video's first frame", 180)
            self.assertNotEqual(state, "told", f"{mode}: the item window says "
                                f"{ui.visible_text('[data-testid=inline-player-unavailable]')!r}")
            self.assertIsNone(state[3], mode)
            # The person presses play: it plays on.
            played = ui.s.execute_async(
                "const [done] = arguments; const v = document.querySelector('[data-testid=\"inline-player\"]');"
                "v.muted = true; v.play().then(() => done(true), (e) => done(String(e)));")
            self.assertIs(played, True, mode)
            wait_until(lambda: (lambda s: s and not s[2] and s[1] > 0.5)(ui.s.execute(VIDEO_STATE)),
                       f"{mode}: the video to play on", 180)
            self.assertFalse(ui.s.execute("return window.__kzToldUnplayable;"), f"{mode}: called unplayable")
            self.assertEqual(ui.count('[data-testid="inline-player-unavailable"]'), 0, mode)
            ui.s.execute("document.querySelector('[data-testid=\"inline-player\"]').pause(); return true;")
            run.shot(f"{mode}-item-detail-slow-stream-plays")
            ui.s.keys(Keys.ESCAPE)
            ui.s.wait_gone('[data-testid="item-detail"]')


# Names as a German library holds them, each a photo of its own (the library folds files with
# the same content).
GERMAN_NAMES = ["Hafenlichter", "Straßenfest", "Übersicht Köln", "Grüße aus Bärenthal", "Öffnungszeiten",
                "Weißwurstfrühstück", "Maßkrug", "Fähre nach Föhr", "Äpfel und Birnen", "Schloss Neuschwanstein"]

# Starts recording every value the search box has after an input event.
WATCH_BOX = r"""
const box = document.querySelector('[data-testid="search-input"]');
window.__kzBoxInputs = [];
box.addEventListener('input', (e) => window.__kzBoxInputs.push(e.target.value), true);
return true;
"""

# [what the box holds, the values it had after each input event since the last look] (the
# record is emptied for the next name).
READ_BOX = r"""
const inputs = window.__kzBoxInputs.splice(0);
return [document.querySelector('[data-testid="search-input"]').value, inputs];
"""

# [what the box holds, what the listing the grid shows was asked for with]: the page has answered
# the typing once the listing it shows is the box's.
BOX_AND_LISTING = r"""
const box = document.querySelector('[data-testid="search-input"]');
const shown = document.querySelector('[data-testid="media-grid"], [data-testid="library-empty"]');
return [box.value, shown ? shown.getAttribute('data-listing') : null];
"""


class TypedSearchKept(Journey):
    """Names typed quickly into the search box in German, one after another while the listing's
    and the suggestions' answers come back: the box holds exactly what was typed, every time."""

    def test_the_box_keeps_every_name_typed(self):
        run, ui = self.start()
        self.pass_consent(ui)
        folder = os.path.join(run.home, "Urlaub")
        names = []
        for i, name in enumerate(GERMAN_NAMES):
            # Folders named like the photos in them, so the box has suggestions to offer.
            where = os.path.join(folder, name.split()[0])
            os.makedirs(where, exist_ok=True)
            media.ffmpeg("-f", "lavfi", "-i", "testsrc2=size=160x120:rate=1", "-vf", f"hue=h={(i * 37) % 360}",
                         "-frames:v", "1", os.path.join(where, name + ".jpg"))
            names.append(name + ".jpg")
        self.import_folder(run, ui, folder, len(names), typed=True)
        run, ui = self.restart(run, lang="de_DE.UTF-8")
        wait_until(lambda: ui.s.execute("return document.documentElement.lang;") == "de", "German from the system")
        self.wait_tiles(ui, lambda t: len(t) == len(names), "the whole library", 120)

        box = ui.s.find('[data-testid="search-input"]')
        box.click()
        # Whole names, their first words and their first letters: 45 searches, each typed at once
        # after the last, the answers to the one before still on their way.
        typed = []
        for name in GERMAN_NAMES:
            typed += [name, name.split()[0][:4], name.lower()]
        typed += [name[:2] for name in GERMAN_NAMES[:5]] + [name.upper() for name in GERMAN_NAMES[5:10]]
        typed += GERMAN_NAMES[:5]
        self.assertEqual(len(typed), 45)
        dropped = []
        ui.s.execute(WATCH_BOX)
        for i, text in enumerate(typed):
            # Selected and deleted, and the next name typed at once.
            box.erase()
            box.send_keys(text)
            value, inputs = ui.s.execute(READ_BOX)
            if value != text:
                dropped.append((i, text, value, inputs))
            if i % 5 == 4:
                # Now and then the answers are let in before the next name: the box still holds it.
                wait_until(lambda: (lambda s: s[0] != text or s[1] == text)(ui.s.execute(BOX_AND_LISTING)),
                           f"the listing of {text!r}", 120)
                value, inputs = ui.s.execute(READ_BOX)
                if value != text:
                    dropped.append((i, text, value, inputs))
        self.assertEqual(dropped, [], "the search box lost what was typed")
        # The last name's listing: its one item.
        last = typed[-1]
        wait_until(lambda: ui.s.execute(BOX_AND_LISTING)[1] == last, f"the listing of {last!r}", 120)
        tiles = self.wait_tiles(ui, lambda t: len(t) == 1, f"only {last}")
        self.assertEqual(tiles[0][1], last + ".jpg")
        self.assertEqual(box.property("value"), last)
        run.shot("de-library-search-typed")


if __name__ == "__main__":
    harness.main()
