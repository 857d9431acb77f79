#!/usr/bin/env python3
"""The library view in the real window with a large library (100,000 items by default):

  first paint   the library view's first tiles on screen, from the window's page start
                (the page's "library-first-paint" mark; goal <= 300 ms)
  scrolling     the grid from the first row to the last; long tasks over 50 ms where the engine
                reports them, otherwise gaps between animation frames over 50 ms (goal: none)
  search        a keystroke in the search box until the grid shows the new results
                (goal <= 100 ms)

The library is made once (the program starts on an empty home, then ui_library_fill writes the
items) and kept in $KZ_BENCH_CACHE (default /var/tmp/kz-bench); every run works on a copy.

  python3 bench/ui/ui_bench.py --kelmozib build/bench/bin/kelmozib --fill build/bench/bin/ui_library_fill \\
      [--items 100000] [--runs 3] [--screenshots DIR] [--paint-only] [--calls] [--timeline]"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "ui"))

from webdriver import wait_until  # noqa: E402
from window import WindowRun, Xvfb  # noqa: E402

TILE = '[data-testid="media-tile"]'

FIRST_PAINT = r"""
const mark = performance.getEntriesByName('library-first-paint')[0];
const fcp = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
return {mark: mark ? mark.startTime : null, fcp: fcp ? fcp.startTime : null,
        tiles: document.querySelectorAll(arguments[0]).length};
"""

SCROLL = r"""
const [tileSel, stepViewports, done] = arguments;
const tile = document.querySelector(tileSel);
let sc = tile ? tile.parentElement : null;
while (sc && !(sc.scrollHeight > sc.clientHeight + 10 && /(auto|scroll)/.test(getComputedStyle(sc).overflowY)))
  sc = sc.parentElement;
if (!sc) sc = document.scrollingElement;
const longtasks = [];
let observer = null;
const supported = (PerformanceObserver.supportedEntryTypes || []).includes('longtask');
if (supported) {
  observer = new PerformanceObserver((list) => list.getEntries().forEach((e) => longtasks.push(e.duration)));
  observer.observe({type: 'longtask'});
}
const gaps = [];
let maxTiles = 0, frames = 0, last = 0;
const started = performance.now();
sc.scrollTop = 0;
function frame(now) {
  if (last) gaps.push(now - last);
  last = now;
  frames++;
  maxTiles = Math.max(maxTiles, document.querySelectorAll(tileSel).length);
  const end = sc.scrollHeight - sc.clientHeight;
  if (sc.scrollTop >= end - 1) {
    if (observer) observer.disconnect();
    done({supported, longtasks, gaps, frames, maxTiles, height: sc.scrollHeight,
          seconds: (performance.now() - started) / 1000});
    return;
  }
  sc.scrollTop = Math.min(end, sc.scrollTop + sc.clientHeight * stepViewports);
  requestAnimationFrame(frame);
}
requestAnimationFrame(frame);
"""

# After the scroll: the tiles of the last rows show items (their ids are there).
LAST_ROWS_FILLED = r"""
const tiles = [...document.querySelectorAll(arguments[0])];
return tiles.length > 0 && tiles.every((t) => t.getAttribute('data-id'));
"""

# A keystroke is answered when the grid shows the listing of the box's new text: the grid says
# which listing it shows (data-listing) when the page offers that; otherwise when the tiles'
# item ids change.
SEARCH_ARM = r"""
const [tileSel, box] = arguments;
const ids = () => [...document.querySelectorAll(tileSel)].map((t) => t.getAttribute('data-id')).join(',');
const listed = () => document.querySelector('[data-listing]');
const state = window.__kzKeyBench = {t0: null, t1: null, before: ids()};
box.addEventListener('keydown', () => { state.t0 = performance.now(); state.before = ids(); },
                    {capture: true, once: true});
const observer = new MutationObserver(() => {
  if (state.t0 === null || state.t1 !== null || state.pending) return;
  const grid = listed();
  if (grid ? grid.getAttribute('data-listing') !== box.value : ids() === state.before) return;
  state.pending = true;
  requestAnimationFrame(() => { state.t1 = performance.now(); observer.disconnect(); });
});
observer.observe(document.body, {subtree: true, childList: true, attributes: true,
                                 attributeFilter: ['data-id', 'data-listing']});
return true;
"""

# The page's own record of its calls to the core (sent at, answered after), up to the first paint.
CALLS_BEFORE = r"""
return (window.__kzCalls || []).filter((c) => c.start <= arguments[0])
  .map((c) => `${c.command}@${Math.round(c.start)}+${Math.round(c.ms)}${c.ok ? '' : '!'}`);
"""

# The page's own marks and resources up to the first paint (ms from the page's time origin).
TIMELINE = r"""
const until = arguments[0];
const nav = performance.getEntriesByType('navigation')[0];
const out = {};
out.timeOrigin = performance.timeOrigin;
if (nav) for (const k of ['fetchStart', 'responseStart', 'responseEnd', 'domInteractive', 'domContentLoadedEventStart'])
  out['html.' + k] = Math.round(nav[k]);
for (const r of performance.getEntriesByType('resource'))
  if (/\.(js|css)$/.test(r.name)) out[r.name.replace(/^.*\//, '') + '.responseEnd'] = Math.round(r.responseEnd);
for (const m of performance.getEntriesByType('mark')) if (m.startTime <= until + 1) out[m.name] = Math.round(m.startTime);
const fcp = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
if (fcp) out.fcp = Math.round(fcp.startTime);
return out;
"""

SEARCH_BOX = r"""
return document.querySelector('[data-testid="search-input"]') || document.querySelector('input[type="search"]')
    || document.querySelector('[role="searchbox"]');
"""


def prepare_library(args):
    cache = os.path.join(os.environ.get("KZ_BENCH_CACHE", "/var/tmp/kz-bench"), f"ui-library-{args.items}-v2")
    if os.path.exists(os.path.join(cache, "complete")):
        return cache
    shutil.rmtree(cache, ignore_errors=True)
    os.makedirs(cache)
    run = WindowRun(args.kelmozib, root=cache, display=":0")  # the display is not used here
    started = time.monotonic()
    try:
        run.prepare()
        env = run.environment()
        # A call that opens the library: the program makes the database, the filler writes into it,
        # and a second call lets the program build what it keeps beside the items (listing indexes)
        # once, here, rather than at every measured start.
        count = [args.kelmozib, "invoke", "count_medias", '{"criteria": {}}']
        subprocess.run(count, env=env, check=True, stdout=subprocess.DEVNULL)
        subprocess.run([args.fill, run.data_dir, str(args.items)], env=env, check=True)
        subprocess.run(count, env=env, check=True, stdout=subprocess.DEVNULL)
        # The consent was given once (as the first start asks): the library shows at once.
        settings = os.path.join(run.data_dir, "settings.json")
        stored = {}
        if os.path.exists(settings):
            with open(settings) as f:
                stored = json.load(f)
        stored["app.telemetryConsent"] = {"crash": False, "analytics": False, "askedAtMs": 1}
        with open(settings, "w") as f:
            json.dump(stored, f)
    finally:
        run.stop()
    with open(os.path.join(cache, "complete"), "w") as f:
        f.write(f"{args.items}\n")
    print(f"library of {args.items} items made in {time.monotonic() - started:.1f} s at {cache}", file=sys.stderr)
    return cache


def measure_once(args, cache, display, index):
    root = tempfile.mkdtemp(prefix="kz-ui-bench-")
    try:
        shutil.copytree(cache, root, dirs_exist_ok=True, symlinks=True)
        with WindowRun(args.kelmozib, args.screenshots, root=root, display=display) as run:
            s = run.session
            wait_until(lambda: s.execute("return document.querySelectorAll(arguments[0]).length;", TILE),
                       "the library's first tiles", timeout=120)
            paint = wait_until(lambda: (lambda p: p if p["mark"] is not None else None)(
                s.execute(FIRST_PAINT, TILE)), "the library-first-paint mark", timeout=30)
            if index == 0:
                run.shot("bench-library-100k")
            result = {"first_paint_ms": paint["mark"], "fcp_ms": paint["fcp"]}
            if args.calls:
                result["calls_before_paint"] = s.execute(CALLS_BEFORE, paint["mark"])
            if args.timeline:
                result["timeline"] = s.execute(TIMELINE, paint["mark"])
            if args.paint_only:
                return result

            s.set_timeouts(script_ms=600000)
            scroll = s.execute_async(SCROLL, TILE, args.step, timeout=900)
            wait_until(lambda: s.execute(LAST_ROWS_FILLED, TILE), "the last rows to show their items", timeout=60)
            gaps = scroll["gaps"]
            result.update({
                "longtask_supported": scroll["supported"],
                "longtasks_over_50": [round(d, 1) for d in scroll["longtasks"] if d > 50],
                "frames": scroll["frames"],
                "frame_gaps_over_50": len([g for g in gaps if g > 50]),
                "worst_frame_gap_ms": round(max(gaps), 1) if gaps else None,
                "median_frame_gap_ms": round(statistics.median(gaps), 1) if gaps else None,
                "max_tiles_in_dom": scroll["maxTiles"],
                "scroll_seconds": round(scroll["seconds"], 1),
            })
            if index == 0:
                run.shot("bench-library-100k-end")

            s.execute("const sc = document.scrollingElement; sc.scrollTop = 0;")
            box = wait_until(lambda: s.execute(SEARCH_BOX), "the search box", timeout=30)
            latencies = []
            for ch in args.query:
                s.execute(SEARCH_ARM, TILE, box)
                box.send_keys(ch)
                try:
                    state = wait_until(lambda: (lambda st: st if st and st["t1"] is not None else None)(
                        s.execute("return window.__kzKeyBench;")), "the results after a keystroke", timeout=10)
                    latencies.append(round(state["t1"] - state["t0"], 1))
                except AssertionError:
                    latencies.append(None)  # this keystroke left the grid as it was
            result["keystroke_ms"] = latencies
            return result
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--kelmozib", required=True)
    parser.add_argument("--fill", required=True, help="the ui_library_fill program")
    parser.add_argument("--items", type=int, default=100000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--step", type=float, default=3.0, help="viewports scrolled per frame")
    parser.add_argument("--query", default="harbour", help="typed one key at a time")
    parser.add_argument("--screenshots", default=None)
    parser.add_argument("--calls", action="store_true",
                        help="also list the page's calls to the core up to the first paint (sent at + took, ms)")
    parser.add_argument("--timeline", action="store_true",
                        help="also list the page's marks and the load of its files up to the first paint")
    parser.add_argument("--paint-only", action="store_true", help="measure the first paint alone (no scroll, no search)")
    args = parser.parse_args()
    args.kelmozib = os.path.abspath(args.kelmozib)
    cache = prepare_library(args)
    xvfb = Xvfb()
    try:
        results = [measure_once(args, cache, xvfb.display, i) for i in range(args.runs)]
    finally:
        xvfb.stop()
    for i, r in enumerate(results):
        print(f"run {i + 1}: {r}")
    paints = [r["first_paint_ms"] for r in results]
    if args.paint_only:
        print(f"first paint of the library view: median {statistics.median(paints):.0f} ms, best {min(paints):.0f} ms,"
              f" worst {max(paints):.0f} ms (goal <= 300 ms) over {len(paints)} starts with {args.items} items")
        return
    keys = [k for r in results for k in r["keystroke_ms"] if k is not None]
    print(f"first paint of the library view: median {statistics.median(paints):.0f} ms, worst {max(paints):.0f} ms"
          f" (goal <= 300 ms) over {len(paints)} starts with {args.items} items")
    over = sum(len(r["longtasks_over_50"]) if r["longtask_supported"] else r["frame_gaps_over_50"] for r in results)
    kind = "long tasks" if all(r["longtask_supported"] for r in results) else "animation-frame gaps"
    worst = max(r["worst_frame_gap_ms"] or 0 for r in results)
    print(f"scrolling through {args.items} items: {over} {kind} over 50 ms (goal 0); worst frame gap {worst} ms;"
          f" at most {max(r['max_tiles_in_dom'] for r in results)} tiles in the page")
    if keys:
        print(f"keystroke to updated results: median {statistics.median(keys):.0f} ms, worst {max(keys):.0f} ms"
              f" (goal <= 100 ms) over {len(keys)} keystrokes")
    else:
        print("keystroke to updated results: no keystroke changed the grid")


if __name__ == "__main__":
    main()
