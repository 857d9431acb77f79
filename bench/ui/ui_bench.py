#!/usr/bin/env python3
"""The library view in the real window with a large library (100,000 items by default):

  first paint   the library view's first tiles on screen, from the window's page start
                (the page's "library-first-paint" mark; goal <= 300 ms)
  scrolling     the grid from the first row to the last; long tasks over 50 ms where the engine
                reports them, otherwise gaps between animation frames over 50 ms (goal: none)
  search        a keystroke in the search box until the grid shows the new results
                (goal <= 100 ms), and the page's own share of it (from the listing's answer)

Beside the gaps: the CPU time and the page faults per scrolled frame of the page's process and
of the window's (the faults show how much fresh memory a frame's drawing touches; the CPU time
depends less on the machine's load than the gaps do, but page faults cost more on a loaded
machine); --wheel-frames N also scrolls N frames at a wheel's pace (tiles with their items);
--trace breaks every frame down and lists the slow ones.

The library is made once (the program starts on an empty home, then ui_library_fill writes the
items, then the window opens it once and leaves it when its check of where the files are has
seen every item) and kept in $KZ_BENCH_CACHE (default /var/tmp/kz-bench); every run works on a
copy, so each start is one of a library the program already knows.

  python3 bench/ui/ui_bench.py --kelmozib build/bench/bin/kelmozib --fill build/bench/bin/ui_library_fill \\
      [--items 100000] [--runs 3] [--screenshots DIR] [--wheel-frames 400] [--trace] [--paint-only] [--calls]
      [--timeline]"""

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

# The grid's scroller: the nearest scrolling ancestor of the first tile (argument 0), as `sc`.
SCROLLER = r"""
const tile = document.querySelector(arguments[0]);
let sc = tile ? tile.parentElement : null;
while (sc && !(sc.scrollHeight > sc.clientHeight + 10 && /(auto|scroll)/.test(getComputedStyle(sc).overflowY)))
  sc = sc.parentElement;
"""

SCROLL = r"""
const [tileSel, stepViewports, trace, maxFrames, done] = arguments;
""" + SCROLLER + r"""if (!sc) sc = document.scrollingElement;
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
// With --trace: per frame its time, when this callback ran and ended, and when the task after
// the frame's rendering ran; beside it what the page did in between (window.__kzTrace).
const frameLog = trace ? [] : null;
const after = new MessageChannel();
after.port1.onmessage = (e) => { frameLog[e.data].push(performance.now()); };
sc.scrollTop = 0;
function frame(now) {
  if (last) gaps.push(now - last);
  last = now;
  if (frameLog) frameLog.push([now, performance.now()]);
  frames++;
  maxTiles = Math.max(maxTiles, document.querySelectorAll(tileSel).length);
  const end = sc.scrollHeight - sc.clientHeight;
  if (sc.scrollTop >= end - 1 || (maxFrames && frames > maxFrames)) {
    if (observer) observer.disconnect();
    done({supported, longtasks, gaps, frames, maxTiles, height: sc.scrollHeight,
          seconds: (performance.now() - started) / 1000, frameLog, trace: window.__kzTrace || null});
    return;
  }
  sc.scrollTop = Math.min(end, sc.scrollTop + sc.clientHeight * stepViewports);
  if (frameLog) {
    frameLog[frameLog.length - 1].push(performance.now());
    after.port2.postMessage(frameLog.length - 1);
  }
  requestAnimationFrame(frame);
}
requestAnimationFrame(frame);
"""

GRID_TO_TOP = r"""
""" + SCROLLER + r"""if (sc) sc.scrollTop = 0;
return true;
"""

FIRST_ROWS_FILLED = r"""
const tiles = [...document.querySelectorAll(arguments[0])];
return tiles.length > 0 && tiles.every((t) => t.getAttribute('data-id')) && tiles.some((t) => t.dataset.index === '0');
"""

# With --trace, before the scroll: when the grid's scroll handlers ran (from the first listener,
# the document's, to the last, the tool's own, after the page's handler and the render it
# schedules) and when each answer of the core arrived and the page was done with it (the first
# task after the answer's handlers); image loads come from the resource timeline.
TRACE_ARM = r"""
""" + SCROLLER + r"""const T = window.__kzTrace = {scroll: [], answers: [], resources: 0};
let began = 0;
document.addEventListener('scroll', () => { began = performance.now(); }, {capture: true});
sc.addEventListener('scroll', () => { T.scroll.push([began, performance.now()]); });
const calls = window.__kzCalls;
const push = calls.push.bind(calls);
calls.push = (...records) => {
  const at = performance.now();
  for (const r of records) setTimeout(() => T.answers.push([r.command, at, performance.now()]), 0);
  return push(...records);
};
new PerformanceObserver((l) => { T.resources += l.getEntries().length; }).observe({type: 'resource'});
return true;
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

# When the first listing asked for after a keystroke was answered (the page's record of its calls).
LISTING_ANSWERED = r"""
const c = (window.__kzCalls || []).find((c) => c.command === 'list_medias' && c.start >= arguments[0]);
return c ? c.start + c.ms : null;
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
    cache = os.path.join(os.environ.get("KZ_BENCH_CACHE", "/var/tmp/kz-bench"), f"ui-library-{args.items}-v3")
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
    settle_library(args, cache)
    with open(os.path.join(cache, "complete"), "w") as f:
        f.write(f"{args.items}\n")
    print(f"library of {args.items} items made in {time.monotonic() - started:.1f} s at {cache}", file=sys.stderr)
    return cache


def settle_library(args, cache):
    """Opens the window once on the new library and waits until its check of where the files are
    has marked every generated item offline (their files exist nowhere). Without it every measured
    start, on a fresh copy, would find all of the library's files gone at once and rewrite their
    records in its first seconds: the first start after a whole volume went away, not the usual one."""
    xvfb = Xvfb()
    try:
        with WindowRun(args.kelmozib, root=cache, display=xvfb.display) as run:
            offline = {"criteria": {"states": ["offline"]}}
            wait_until(lambda: run.invoke("count_medias", offline) == args.items,
                       "every generated item to be marked offline", timeout=600)
    finally:
        xvfb.stop()


def usage(pids):
    """CPU time (user and system, threads included, in seconds) and minor page faults the
    processes have had so far."""
    cpu = faults = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            faults += int(fields[7])
            cpu += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return cpu / os.sysconf("SC_CLK_TCK"), faults


def per_frame(procs, before, frames):
    """CPU ms and page faults per frame of each process group since `before` (from usage)."""
    out = {}
    for k, pids in procs.items():
        cpu, faults = usage(pids)
        out[k] = {"cpu_ms": round((cpu - before[k][0]) * 1000 / frames, 1),
                  "faults": round((faults - before[k][1]) / frames)}
    return out


def slow_frames(scroll, over=50.0):
    """The frames after a gap over `over` ms, each with what ran in the gap: the tool's frame
    callback, the scroll handlers (with the grid's render), the rendering after the callback
    (the first task after it: style, layout and paint), answers of the core (arrived at, page done)."""
    log = scroll["frameLog"]
    trace = scroll["trace"] or {"scroll": [], "answers": []}
    rows = []
    for i in range(1, len(log)):
        prev, cur = log[i - 1], log[i]
        gap = cur[0] - prev[0]
        if gap <= over:
            continue
        lo, hi = prev[0], cur[0]
        handlers = [round(b - a, 1) for a, b in trace["scroll"] if lo <= a < hi]
        answers = [f"{c}@{round(a - lo)}+{round(b - a)}" for c, a, b in trace["answers"] if lo <= a < hi]
        rendered = round(prev[3] - prev[2], 1) if len(prev) > 3 else None
        rows.append({"frame": i, "gap": round(gap, 1), "callback": round(prev[2] - prev[1], 1),
                     "render_after": rendered, "scroll_handlers": handlers, "answers": answers})
    return rows


def frame_parts(scroll):
    """Median and 90th percentile of each part of a frame, over every frame and over the frames
    before a gap over 50 ms: the gap to the next frame; before the tool's callback (the scroll
    handlers with the grid's render, run as the frame starts); the callback; the rendering after
    it (style, layout, paint); the rest (waiting for the next frame, other tasks, other processes)."""
    log = scroll["frameLog"]
    parts = {"all": [], "slow": []}
    for i in range(len(log) - 1):
        f, nxt = log[i], log[i + 1]
        if len(f) < 4:
            continue
        gap = nxt[0] - f[0]
        row = (gap, f[1] - f[0], f[2] - f[1], f[3] - f[2], nxt[0] - f[3])
        parts["all"].append(row)
        if gap > 50:
            parts["slow"].append(row)

    def pct(values, q):
        values = sorted(values)
        return round(values[min(len(values) - 1, int(q * len(values)))], 1) if values else None

    names = ("gap", "before", "callback", "render", "rest")
    return {k: {n: (pct([r[x] for r in rows], 0.5), pct([r[x] for r in rows], 0.9)) for x, n in enumerate(names)}
            for k, rows in parts.items()}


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
            if args.trace:
                s.execute(TRACE_ARM, TILE)
            # CPU time and page faults per frame of the page's process and of the window's (the
            # core's threads with it): less dependent than the gaps on what else the machine runs.
            procs = {"web": run.web_pids(), "window": run.window_pids()}
            before = {k: usage(v) for k, v in procs.items()}
            scroll = s.execute_async(SCROLL, TILE, args.step, bool(args.trace), 0, timeout=900)
            frame_use = per_frame(procs, before, scroll["frames"])
            result["cpu_ms_per_frame"] = {k: u["cpu_ms"] for k, u in frame_use.items()}
            result["faults_per_frame"] = {k: u["faults"] for k, u in frame_use.items()}
            if args.trace:
                result["slow_frames"] = slow_frames(scroll)
                result["frame_parts"] = frame_parts(scroll)
                result["answers_while_scrolling"] = len(scroll["trace"]["answers"])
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
            if args.wheel_frames:
                # At a mouse wheel's pace from the top: every frame shows tiles with their items,
                # and pages arrive while the view moves.
                s.execute(GRID_TO_TOP, TILE)
                wait_until(lambda: s.execute(FIRST_ROWS_FILLED, TILE), "the first rows to show their items", timeout=60)
                if args.trace:
                    s.execute(TRACE_ARM, TILE)
                before = {k: usage(v) for k, v in procs.items()}
                wheel = s.execute_async(SCROLL, TILE, args.wheel_step, bool(args.trace), args.wheel_frames, timeout=900)
                frame_use = per_frame(procs, before, wheel["frames"])
                result["wheel_cpu_ms_per_frame"] = {k: u["cpu_ms"] for k, u in frame_use.items()}
                result["wheel_faults_per_frame"] = {k: u["faults"] for k, u in frame_use.items()}
                wgaps = wheel["gaps"]
                result.update({
                    "wheel_frame_gaps_over_50": len([g for g in wgaps if g > 50]),
                    "wheel_worst_frame_gap_ms": round(max(wgaps), 1) if wgaps else None,
                    "wheel_median_frame_gap_ms": round(statistics.median(wgaps), 1) if wgaps else None,
                })
                if args.trace:
                    result["wheel_slow_frames"] = slow_frames(wheel)
                    result["wheel_frame_parts"] = frame_parts(wheel)

            s.execute("const sc = document.scrollingElement; sc.scrollTop = 0;")
            box = wait_until(lambda: s.execute(SEARCH_BOX), "the search box", timeout=30)
            latencies = []
            page_share = []  # from the listing's answer to the frame that shows it
            for ch in args.query:
                s.execute(SEARCH_ARM, TILE, box)
                box.send_keys(ch)
                try:
                    state = wait_until(lambda: (lambda st: st if st and st["t1"] is not None else None)(
                        s.execute("return window.__kzKeyBench;")), "the results after a keystroke", timeout=10)
                    latencies.append(round(state["t1"] - state["t0"], 1))
                    answered = s.execute(LISTING_ANSWERED, state["t0"])
                    page_share.append(round(state["t1"] - answered, 1) if answered is not None else None)
                except AssertionError:
                    latencies.append(None)  # this keystroke left the grid as it was
                    page_share.append(None)
            result["keystroke_ms"] = latencies
            result["keystroke_page_ms"] = page_share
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
    parser.add_argument("--wheel-frames", type=int, default=0,
                        help="then scroll this many frames from the top at a wheel's pace (tiles with their items)")
    parser.add_argument("--wheel-step", type=float, default=0.25, help="viewports per frame at a wheel's pace")
    parser.add_argument("--trace", action="store_true",
                        help="also list each frame gap over 50 ms with what ran in it")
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
    cpu = [r["cpu_ms_per_frame"] for r in results]
    print("CPU per scrolled frame: page " + ", ".join(f"{c['web']}" for c in cpu) + " ms; window "
          + ", ".join(f"{c['window']}" for c in cpu) + " ms (each run)")
    faults = [r["faults_per_frame"] for r in results]
    print("page faults per scrolled frame: page " + ", ".join(f"{f['web']}" for f in faults) + "; window "
          + ", ".join(f"{f['window']}" for f in faults) + " (each run)")
    if args.wheel_frames:
        print(f"at a wheel's pace ({args.wheel_frames} frames): "
              + "; ".join(f"{r['wheel_frame_gaps_over_50']} gaps over 50 ms, median {r['wheel_median_frame_gap_ms']} ms,"
                          f" CPU page {r['wheel_cpu_ms_per_frame']['web']} / window {r['wheel_cpu_ms_per_frame']['window']} ms"
                          for r in results))
    if keys:
        print(f"keystroke to updated results: median {statistics.median(keys):.0f} ms, worst {max(keys):.0f} ms"
              f" (goal <= 100 ms) over {len(keys)} keystrokes")
        shares = [k for r in results for k in r["keystroke_page_ms"] if k is not None]
        if shares:
            print(f"  of which the page's own, from the listing's answer to the frame showing it: median"
                  f" {statistics.median(shares):.0f} ms, worst {max(shares):.0f} ms")
    else:
        print("keystroke to updated results: no keystroke changed the grid")


if __name__ == "__main__":
    main()
