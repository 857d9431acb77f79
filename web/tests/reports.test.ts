// A report belongs to the run that made it: what a screen shows after a step is the answer of its
// latest run, with what that run was asked; a run that fails leaves none.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { RunReport } from '../src/store/reports';

/** An answer that comes when the test says. */
function later<R>(): { answer: Promise<R | undefined>; give: (r: R | undefined) => void } {
  let give: (r: R | undefined) => void = () => undefined;
  const answer = new Promise<R | undefined>((r) => (give = r));
  return { answer, give };
}

test('a run takes the last report away at once, and shows its own once it answers', async () => {
  const claims = new RunReport<{ claimed: number }, string>();
  await claims.run('/mnt/KZReadOnly', async () => ({ claimed: 1 }));
  assert.deepEqual(claims.shown.value, { report: { claimed: 1 }, asked: '/mnt/KZReadOnly' });
  const next = later<{ claimed: number }>();
  const running = claims.run('/mnt/KZBackup', () => next.answer);
  assert.equal(claims.shown.value, null, 'the report of another folder stays while this one runs');
  next.give({ claimed: 4 });
  await running;
  assert.deepEqual(claims.shown.value, { report: { claimed: 4 }, asked: '/mnt/KZBackup' });
});

test('a run that fails leaves no report, whichever report was shown before', async () => {
  const cases: [string, (r: RunReport<string, string>) => Promise<unknown>][] = [
    ['after a report', (r) => r.run('/a', async () => 'claimed 1')],
    ['after a failure', (r) => r.run('/a', async () => undefined)],
    ['at first', async () => undefined],
  ];
  for (const [what, before] of cases) {
    const r = new RunReport<string, string>();
    await before(r);
    await r.run('/missing', async () => undefined);
    assert.equal(r.shown.value, null, what);
    // A run that throws leaves none either.
    await r.run('/a', async () => 'claimed 1');
    await assert.rejects(r.run('/b', async () => {
      throw new Error('no bridge');
    }));
    assert.equal(r.shown.value, null, `${what}: thrown`);
  }
});

test('a slow run that answers after a newer one started is not shown', async () => {
  const r = new RunReport<string, string>();
  const slow = later<string>();
  const fast = later<string>();
  const first = r.run('/first', () => slow.answer);
  const second = r.run('/second', () => fast.answer);
  fast.give('second report');
  await second;
  slow.give('first report');
  await first;
  assert.deepEqual(r.shown.value, { report: 'second report', asked: '/second' });
  // Cleared: what it reported on is gone; a run on its way then shows nothing either.
  const third = later<string>();
  const running = r.run('/third', () => third.answer);
  r.clear();
  third.give('third report');
  await running;
  assert.equal(r.shown.value, null);
});
