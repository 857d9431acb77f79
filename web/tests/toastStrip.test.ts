// The notices' strip: which notice it shows, and how long notices stay.
import assert from 'node:assert/strict';
import { test, type TestContext } from 'node:test';
import { effect } from '@preact/signals';
import { h, render } from 'preact';
import { Toasts } from '../src/components/Toasts';
import { format, setLanguage, type Dict } from '../src/i18n';
import {
  dismissToast, READING_RECHECK_MS, setPointerOnNotices, shownNotice, shownToast, stepNotice, toast, toasts, toldEarlier,
  watchNoticesFocus, type Toast,
} from '../src/store';
import { installDocument, type TestElement } from './dom';
import { read } from './source';

// The window the page is in: minimised or hidden, or in view.
const doc = installDocument();
const hide = () => doc.setVisibility('hidden');
const show = () => doc.setVisibility('visible');
// The page's steady clock (performance.now) on the test's: it goes on with the timers, and not
// when the wall clock is set (the computer woke from sleep, or its time was corrected).
let steady = 0;
performance.now = () => steady;
// How far the wall clock was set from the timers' time.
let wallSet = 0;
const setWallClock = (by: number) => () => (wallSet += by);
const shown = () => toasts.value.map((x) => x.text);

test('the strip shows the newest notice, the newest failure before information, or the one the person stepped to until another comes', () => {
  const info = (...ids: number[]) => ids.map((id): Pick<Toast, 'id' | 'kind'> => ({ id, kind: id % 2 ? 'info' : 'ok' }));
  const failure = (id: number): Pick<Toast, 'id' | 'kind'> => ({ id, kind: 'error' });
  const cases: [Pick<Toast, 'id' | 'kind'>[], { id: number; newest: number } | null, number | null][] = [
    [[], null, null],
    [info(4), null, 4],
    [info(4, 7, 9), null, 9],
    // Stepped back to 7 while 9 was the newest: 7 stays.
    [info(4, 7, 9), { id: 7, newest: 9 }, 7],
    // Another came since: the newest.
    [info(4, 7, 9, 12), { id: 7, newest: 9 }, 12],
    // The one stepped back to went: the newest.
    [info(4, 9), { id: 7, newest: 9 }, 9],
    // Told again (its words came once more): it is the newest.
    [info(4, 9, 7), { id: 7, newest: 9 }, 7],
    // Information never hides a failure: the newest failure, whatever came after it.
    [[...info(4), failure(6), ...info(7, 9)], null, 6],
    [[failure(2), ...info(4), failure(6), ...info(7)], null, 6],
    [[failure(2), ...info(4, 7)], null, 2],
    // A newer failure comes in front of it.
    [[failure(2), ...info(4), failure(8)], null, 8],
    // The person stepped on from the failure to information that came after it: theirs, until
    // another notice comes.
    [[failure(2), ...info(4, 7)], { id: 7, newest: 7 }, 7],
    [[failure(2), ...info(4, 7, 9)], { id: 7, newest: 7 }, 2],
  ];
  for (const [ids, picked, want] of cases) assert.equal(shownNotice(ids, picked), want, JSON.stringify([ids, picked]));
});

test('notices go at their time unless the pointer rests on them', (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'Date'] });
  toasts.value = [];
  toast('Volumes checked.', 'ok', 6000);
  toast(() => 'The vaults were locked after a while without use.', 'info', 8000);
  let focused = false;
  watchNoticesFocus(() => focused);
  // The pointer rests on them: they stay.
  setPointerOnNotices(true);
  t.mock.timers.tick(30_000);
  assert.deepEqual(shown(), ['Volumes checked.', 'The vaults were locked after a while without use.'], 'went while being read');
  // The pointer goes, the keyboard is among them: they stay.
  setPointerOnNotices(false);
  focused = true;
  t.mock.timers.tick(30_000);
  assert.equal(shown().length, 2, 'went while the keyboard was among them');
  focused = false;
  t.mock.timers.tick(READING_RECHECK_MS);
  // Both went: the time of the one behind the other ran out while the person read them too.
  assert.deepEqual(shown(), []);
});

/** The words the strip shows, by the time they came in view (ms from the start), while `script`
 *  (steps at their times) runs on the page's clock, until `until`. */
function timeline(t: TestContext, script: [number, () => void][], until: number): [number, string | null][] {
  t.mock.timers.enable({ apis: ['setTimeout', 'Date'], now: 0 });
  steady = 0;
  wallSet = 0;
  const timersNow = Date.now;
  Date.now = () => timersNow() + wallSet;
  toasts.value = [];
  const seen: [number, string | null][] = [];
  const stop = effect(() => {
    const id = shownToast.value;
    const text = toasts.value.find((x) => x.id === id)?.text;
    // Information that says when it was told: marked so.
    const words = text === undefined ? null : id !== null && toldEarlier.value.has(id) ? `(earlier) ${text}` : text;
    if (seen.length === 0 || seen[seen.length - 1]![1] !== words) seen.push([steady, words]);
  });
  // The clocks move on in steps of a tenth of a second (a timer runs at the end of its step).
  const to = (at: number) => {
    while (steady < at) {
      steady += 100;
      t.mock.timers.tick(100);
    }
  };
  for (const [at, step] of script) {
    to(at);
    step();
  }
  to(until);
  stop();
  setPointerOnNotices(false);
  show();
  toasts.value = [];
  t.mock.timers.reset();
  return seen;
}
const put = (words: string) => () => dismissToast(toasts.value.find((x) => x.text === words)!.id);

test("a failure's time runs only while it is shown, information waits behind it and goes at its time behind other information", (t) => {
  const F = 'The copy could not be written.';
  const G = 'The folder is not there.';
  const burst = Array.from({ length: 10 }, (_, i) => `Copied ${i + 1}.`);
  const cases: [string, [number, () => void][], [number, string | null][]][] = [
    ['a failure, then two pieces of information within a second: the failure for its time, then the newest, saying it was told earlier; the other went meanwhile at its time',
      [[0, () => toast(F, 'error', 10000)], [400, () => toast('Saved.', 'ok')], [800, () => toast('Volumes checked.')]],
      [[0, null], [0, F], [10000, '(earlier) Volumes checked.'], [16000, null]]],
    ['information hidden by newer information goes at its own time',
      [[0, () => toast('Saved.', 'ok')], [2000, () => toast('Volumes checked.')]],
      [[0, null], [0, 'Saved.'], [2000, 'Volumes checked.'], [8000, null]]],
    ['a burst of information: the newest for its time, and none after it as if new',
      burst.map((words, i): [number, () => void] => [i * 100, () => toast(words, 'ok')]),
      [[0, null], ...burst.map((words, i): [number, string] => [i * 100, words]), [6900, null]]],
    ['a failure after information comes in front of it and of what came after; the newest then, saying it was told earlier',
      [[0, () => toast('Saved.', 'ok')], [1000, () => toast(F, 'error', 10000)], [1500, () => toast('Volumes checked.')]],
      [[0, null], [0, 'Saved.'], [1000, F], [11000, '(earlier) Volumes checked.'], [17000, null]]],
    ['a burst of information behind a failure goes at the pace of its own time once the failure went',
      [[0, () => toast(F, 'error', 10000)], ...burst.map((words, i): [number, () => void] => [100 + i * 100, () => toast(words, 'ok')])],
      [[0, null], [0, F], [10000, `(earlier) ${burst[9]}`], [16000, null]]],
    ['a newer failure comes in front of an older one, which is shown after it for the time it has left',
      [[0, () => toast(F, 'error', 10000)], [3000, () => toast(G, 'error', 12000)]],
      [[0, null], [0, F], [3000, G], [15000, F], [22000, null]]],
    ['a failure put away: the information after it is shown at once, for its whole time',
      [[0, () => toast(F, 'error', 10000)], [500, () => toast('Saved.', 'ok')], [2000, put(F)]],
      [[0, null], [0, F], [2000, 'Saved.'], [8000, null]]],
    ['a step back shows the earlier one for what it has left, then the later one for what it has left',
      [[0, () => toast('Saved.', 'ok')], [1000, () => toast('Volumes checked.')], [3000, () => stepNotice(-1)]],
      [[0, null], [0, 'Saved.'], [1000, 'Volumes checked.'], [3000, 'Saved.'], [6000, 'Volumes checked.'], [7000, null]]],
    ['information whose time is up while the pointer rests on the strip stays to be stepped to, then goes',
      [[0, () => toast('Saved.', 'ok')], [1500, () => toast('Volumes checked.')], [2000, () => setPointerOnNotices(true)],
        [10000, () => stepNotice(-1)], [12500, () => setPointerOnNotices(false)]],
      [[0, null], [0, 'Saved.'], [1500, 'Volumes checked.'], [10000, 'Saved.'], [13000, 'Volumes checked.'], [13500, null]]],
    ['the same failure told again: one notice, in view for the newer time',
      [[0, () => toast(F, 'error', 10000)], [8000, () => toast(F, 'error', 10000)]],
      [[0, null], [0, F], [18000, null]]],
    ['a notice kept until it is put away stays behind a newer one and comes back',
      [[0, () => toast('Choose a folder.', 'info', 0)], [100, () => toast('Saved.', 'ok')]],
      [[0, null], [0, 'Choose a folder.'], [100, 'Saved.'], [6100, 'Choose a folder.']]],
    ['a failure whose time is up stays while the pointer rests on the strip, then the information after it, saying it was told earlier',
      [[0, () => toast(F, 'error', 10000)], [500, () => toast('Saved.', 'ok')], [9000, () => setPointerOnNotices(true)],
        [20000, () => setPointerOnNotices(false)]],
      [[0, null], [0, F], [20000 + READING_RECHECK_MS, '(earlier) Saved.'], [26000 + READING_RECHECK_MS, null]]],
    ['a failure told while the window is hidden is in view for its whole time once the window is shown, then what came after it, saying it was told earlier',
      [[0, hide], [500, () => toast(F, 'error', 10000)], [800, () => toast('Saved.', 'ok')], [20000, show]],
      [[0, null], [500, F], [30000, '(earlier) Saved.'], [36000, null]]],
    ['information told while the window is hidden, seen within its time of being told: as new',
      [[0, hide], [500, () => toast('Saved.', 'ok')], [3000, show]],
      [[0, null], [500, 'Saved.'], [9000, null]]],
    ['information told while the window is hidden, seen long after: it says it was told earlier',
      [[0, hide], [500, () => toast('Saved.', 'ok')], [30000, show]],
      [[0, null], [500, 'Saved.'], [30000, '(earlier) Saved.'], [36000, null]]],
    ['the window hidden while the pointer rests on the strip: once it is shown, the failure goes at its time (the pointer was not seen coming back)',
      [[0, () => setPointerOnNotices(true)], [500, () => toast(F, 'error', 10000)], [1000, hide], [5000, show]],
      [[0, null], [500, F], [14500, null]]],
    ['a notice shown when the window is minimised keeps the time it has left for when it is shown again, as new',
      [[0, () => toast('Saved.', 'ok')], [2000, hide], [10000, show], [11000, hide], [25000, show]],
      [[0, null], [0, 'Saved.'], [28000, null]]],
    ['the wall clock set an hour on while a failure shows (the computer slept), then a newer failure: the older one comes back for the time it had left',
      [[0, () => toast(F, 'error', 10000)], [3000, setWallClock(3_600_000)], [4000, () => toast(G, 'error', 12000)]],
      [[0, null], [0, F], [4000, G], [16000, F], [22000, null]]],
    ['the wall clock set an hour back while a failure shows, then a newer failure: the older one comes back for the time it had left',
      [[0, () => toast(F, 'error', 10000)], [3000, setWallClock(-3_600_000)], [4000, () => toast(G, 'error', 12000)]],
      [[0, null], [0, F], [4000, G], [16000, F], [22000, null]]],
  ];
  for (const [name, script, want] of cases) assert.deepEqual(timeline(t, script, 40_000), want, name);
});

test('information seen first long after it was told says in the strip when it was told, in the language in force', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'Date'], now: new Date(2025, 4, 3, 14, 2).getTime() });
  steady = 0;
  const root = doc.body.appendChild(doc.createElement('div'));
  const told = (): string | null => {
    const shown = root.findAll((e) => e.getAttribute('data-testid') === 'toast').find((e) => e.shown);
    return shown?.findAll((e: TestElement) => e.getAttribute('data-testid') === 'toast-told')[0]?.textContent ?? null;
  };
  try {
    render(h(Toasts, null), root);
    toasts.value = [];
    hide();
    toast('Saved.', 'ok');
    steady += 90_000;
    t.mock.timers.tick(90_000);
    assert.equal(told(), null);
    show();
    render(h(Toasts, null), root);
    const at = (lang: string) => new Intl.DateTimeFormat(lang, { timeStyle: 'short' }).format(new Date(2025, 4, 3, 14, 2));
    assert.equal(told(), format((JSON.parse(read('web/locales/en.json')) as Dict)['toasts.toldEarlier']!, { time: at('en') }));
    const de = JSON.parse(read('web/locales/de.json')) as Dict;
    await setLanguage('de', async () => de);
    render(h(Toasts, null), root);
    assert.equal(told(), format(de['toasts.toldEarlier']!, { time: at('de') }));
    // Told again: news, as new.
    toast('Saved.', 'ok');
    render(h(Toasts, null), root);
    assert.equal(told(), null);
  } finally {
    render(null, root);
    toasts.value = [];
    await setLanguage('en');
    t.mock.timers.reset();
  }
});
