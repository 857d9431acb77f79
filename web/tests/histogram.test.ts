import assert from 'node:assert/strict';
import { test } from 'node:test';
import { histogramBuckets } from '../src/screens/histogram';

const H = 3_600_000;
const hourOf = (iso: string) => Date.parse(iso) / H;

test('hours fold into days, months or years with the gaps kept', () => {
  assert.deepEqual(histogramBuckets(null), []);
  assert.deepEqual(histogramBuckets({ hours: [], undated: 3 }), []);

  const days = histogramBuckets({ hours: [[hourOf('2024-03-01T10:00:00Z'), 2], [hourOf('2024-03-03T23:00:00Z'), 1]], undated: 0 });
  assert.deepEqual(days.map((b) => [b.label, b.count]), [['2024-03-01', 2], ['2024-03-02', 0], ['2024-03-03', 1]]);
  assert.equal(days[0]!.toMs + 1, days[1]!.fromMs);

  const months = histogramBuckets({ hours: [[hourOf('2024-12-31T23:00:00Z'), 4], [hourOf('2024-01-15T00:00:00Z'), 1], [hourOf('2024-01-20T00:00:00Z'), 2]], undated: 0 });
  assert.equal(months.length, 12);
  assert.deepEqual([months[0]!.label, months[0]!.count, months[11]!.label, months[11]!.count], ['2024-01', 3, '2024-12', 4]);
  assert.equal(months.reduce((s, b) => s + b.count, 0), 7);

  const years = histogramBuckets({ hours: [[hourOf('1999-06-01T00:00:00Z'), 1], [hourOf('2024-06-01T00:00:00Z'), 1]], undated: 0 });
  assert.equal(years.length, 26);
  assert.deepEqual([years[0]!.label, years[25]!.label], ['1999', '2024']);
  // Zero counts are no items.
  assert.deepEqual(histogramBuckets({ hours: [[hourOf('2024-01-01T00:00:00Z'), 0]], undated: 0 }), []);
});

test('the bars are labelled with the years where they begin, thinned to fit', async () => {
  const { histogramTicks } = await import('../src/screens/histogram');
  const months = histogramBuckets({ hours: [[hourOf('2018-11-02T00:00:00Z'), 1], [hourOf('2020-02-10T00:00:00Z'), 3]], undated: 0 });
  const ticks = histogramTicks(months);
  assert.equal(ticks.length, months.length);
  // The first bar, then every January.
  assert.deepEqual(
    ticks.map((x, i) => [x, months[i]!.label]).filter(([x]) => x !== null),
    [['2018', '2018-11'], ['2019', '2019-01'], ['2020', '2020-01']],
  );
  // Bars by year: one label a bar while they fit, every n-th beyond.
  const years = histogramBuckets({ hours: [[hourOf('1990-06-01T00:00:00Z'), 1], [hourOf('2024-06-01T00:00:00Z'), 1]], undated: 0 });
  const yearTicks = histogramTicks(years, 10).filter((x) => x !== null);
  assert.ok(yearTicks.length <= 10 && yearTicks.length >= 5, String(yearTicks));
  assert.equal(yearTicks[0], '1990');
  // Bars by day: the month where one begins, named as the caller writes it.
  const days = histogramBuckets({ hours: [[hourOf('2024-02-27T00:00:00Z'), 1], [hourOf('2024-03-02T00:00:00Z'), 1]], undated: 0 });
  assert.deepEqual(histogramTicks(days, 10, (y, m) => `${m}/${y}`), ['2/2024', null, null, '3/2024', null]);
  assert.deepEqual(histogramTicks([]), []);
});
