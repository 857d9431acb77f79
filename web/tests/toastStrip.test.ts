// The notices' strip: which notice it shows, and how long notices stay.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { shownNotice } from '../src/components/Toasts';
import { READING_RECHECK_MS, setPointerOnNotices, toast, toasts, watchNoticesFocus } from '../src/store';

const shown = () => toasts.value.map((x) => x.text);

test('the strip shows the newest notice, or the earlier one the person stepped back to until another comes', () => {
  const cases: [number[], { id: number; newest: number } | null, number | null][] = [
    [[], null, null],
    [[4], null, 4],
    [[4, 7, 9], null, 9],
    // Stepped back to 7 while 9 was the newest: 7 stays.
    [[4, 7, 9], { id: 7, newest: 9 }, 7],
    // Another came since: the newest.
    [[4, 7, 9, 12], { id: 7, newest: 9 }, 12],
    // The one stepped back to went: the newest.
    [[4, 9], { id: 7, newest: 9 }, 9],
    // Told again (its words came once more): it is the newest.
    [[4, 9, 7], { id: 7, newest: 9 }, 7],
  ];
  for (const [ids, picked, want] of cases) assert.equal(shownNotice(ids, picked), want, JSON.stringify([ids, picked]));
});

test('notices go at their time unless the pointer rests on them', (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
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
  assert.deepEqual(shown(), []);
});
