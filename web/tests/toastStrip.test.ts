// The notices' strip: which notice it shows, and how long notices stay.
import assert from 'node:assert/strict';
import { test, type TestContext } from 'node:test';
import { effect } from '@preact/signals';
import {
  dismissToast, READING_RECHECK_MS, setPointerOnNotices, shownNotice, shownToast, stepNotice, toast, toasts, watchNoticesFocus,
  type Toast,
} from '../src/store';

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
  // The shown one went; the one it hid is shown now, for its own time.
  assert.deepEqual(shown(), ['Volumes checked.']);
  t.mock.timers.tick(6000);
  assert.deepEqual(shown(), []);
});

/** The words the strip shows, by the time they came in view (ms from the start), while `script`
 *  (steps at their times) runs on the page's clock, until `until`. */
function timeline(t: TestContext, script: [number, () => void][], until: number): [number, string | null][] {
  t.mock.timers.enable({ apis: ['setTimeout', 'Date'], now: 0 });
  toasts.value = [];
  const seen: [number, string | null][] = [];
  const stop = effect(() => {
    const id = shownToast.value;
    const words = toasts.value.find((x) => x.id === id)?.text ?? null;
    if (seen.length === 0 || seen[seen.length - 1]![1] !== words) seen.push([Date.now(), words]);
  });
  // The clock moves on in steps of a tenth of a second (a timer runs at the end of its step).
  let now = 0;
  const to = (at: number) => {
    for (; now < at; now += 100) t.mock.timers.tick(100);
  };
  for (const [at, step] of script) {
    to(at);
    step();
  }
  to(until);
  stop();
  setPointerOnNotices(false);
  toasts.value = [];
  t.mock.timers.reset();
  return seen;
}
const put = (words: string) => () => dismissToast(toasts.value.find((x) => x.text === words)!.id);

test("a notice's time runs only while it is shown, and a failure is shown before information that came after it", (t) => {
  const F = 'The copy could not be written.';
  const G = 'The folder is not there.';
  const cases: [string, [number, () => void][], [number, string | null][]][] = [
    ['a failure, then two pieces of information within a second: the failure for its time, then each for its own',
      [[0, () => toast(F, 'error', 10000)], [400, () => toast('Saved.', 'ok')], [800, () => toast('Volumes checked.')]],
      [[0, null], [0, F], [10000, 'Volumes checked.'], [16000, 'Saved.'], [22000, null]]],
    ['information hidden by newer information keeps the time it has left',
      [[0, () => toast('Saved.', 'ok')], [2000, () => toast('Volumes checked.')]],
      [[0, null], [0, 'Saved.'], [2000, 'Volumes checked.'], [8000, 'Saved.'], [12000, null]]],
    ['a failure after information comes in front of it and of what came after',
      [[0, () => toast('Saved.', 'ok')], [1000, () => toast(F, 'error', 10000)], [1500, () => toast('Volumes checked.')]],
      [[0, null], [0, 'Saved.'], [1000, F], [11000, 'Volumes checked.'], [17000, 'Saved.'], [22000, null]]],
    ['a newer failure comes in front of an older one, which is shown after it for the time it has left',
      [[0, () => toast(F, 'error', 10000)], [3000, () => toast(G, 'error', 12000)]],
      [[0, null], [0, F], [3000, G], [15000, F], [22000, null]]],
    ['a failure put away: the information after it is shown at once, for its whole time',
      [[0, () => toast(F, 'error', 10000)], [500, () => toast('Saved.', 'ok')], [2000, put(F)]],
      [[0, null], [0, F], [2000, 'Saved.'], [8000, null]]],
    ['a step back shows the earlier one for what it has left, then the later one for what it has left',
      [[0, () => toast('Saved.', 'ok')], [1000, () => toast('Volumes checked.')], [3000, () => stepNotice(-1)]],
      [[0, null], [0, 'Saved.'], [1000, 'Volumes checked.'], [3000, 'Saved.'], [8000, 'Volumes checked.'], [12000, null]]],
    ['the same failure told again: one notice, in view for the newer time',
      [[0, () => toast(F, 'error', 10000)], [8000, () => toast(F, 'error', 10000)]],
      [[0, null], [0, F], [18000, null]]],
    ['a notice kept until it is put away stays behind a newer one and comes back',
      [[0, () => toast('Choose a folder.', 'info', 0)], [100, () => toast('Saved.', 'ok')]],
      [[0, null], [0, 'Choose a folder.'], [100, 'Saved.'], [6100, 'Choose a folder.']]],
    ['a failure whose time is up stays while the pointer rests on the strip, then the information after it',
      [[0, () => toast(F, 'error', 10000)], [500, () => toast('Saved.', 'ok')], [9000, () => setPointerOnNotices(true)],
        [20000, () => setPointerOnNotices(false)]],
      [[0, null], [0, F], [20000 + READING_RECHECK_MS, 'Saved.'], [26000 + READING_RECHECK_MS, null]]],
  ];
  for (const [name, script, want] of cases) assert.deepEqual(timeline(t, script, 40_000), want, name);
});
