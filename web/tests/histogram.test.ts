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
