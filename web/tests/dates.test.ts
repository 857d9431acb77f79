import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  addDays, addMonths, dateLayout, formatDay, isoDayOf, monthGrid, parseDay, toIso, weekdayNames,
} from '../src/components/dates';

test('each language writes a date in its own order, with its own separator and placeholder', () => {
  assert.deepEqual(dateLayout('de'), { order: ['day', 'month', 'year'], separator: '.', placeholder: 'TT.MM.JJJJ' });
  assert.deepEqual(dateLayout('en'), { order: ['month', 'day', 'year'], separator: '/', placeholder: 'MM/DD/YYYY' });
  const cases: [string, string, string][] = [
    ['2026-12-15', 'de', '15.12.2026'],
    ['2026-12-15', 'en', '12/15/2026'],
    ['2024-02-29', 'de', '29.02.2024'],
    ['1999-01-05', 'en', '01/05/1999'],
    ['', 'de', ''],
    ['2023-02-29', 'de', ''], // not a day of the calendar
    ['15.12.2026', 'de', ''], // only ISO days are shown
  ];
  for (const [iso, lang, text] of cases) assert.equal(formatDay(iso, lang), text, `${iso} in ${lang}`);
});

test('typed text is read in the language order; what is no real date is refused', () => {
  const cases: [string, string, string | null][] = [
    ['15.12.2026', 'de', '2026-12-15'],
    ['1.2.2024', 'de', '2024-02-01'],
    [' 01.02.2024 ', 'de', '2024-02-01'],
    ['1/2/2024', 'de', '2024-02-01'], // any separator, the order is the language's
    ['1.2.24', 'de', '2024-02-01'],
    ['1.2.85', 'de', '1985-02-01'],
    ['1.2.69', 'de', '2069-02-01'],
    ['1.2.70', 'de', '1970-02-01'],
    ['12/15/2026', 'en', '2026-12-15'],
    ['1/2/2024', 'en', '2024-01-02'],
    ['2-29-2024', 'en', '2024-02-29'],
    ['', 'en', ''],
    ['   ', 'de', ''],
    ['12/15/2026', 'de', null], // month 15 in German order
    ['15.12.2026', 'en', null], // month 15 in English order
    ['29.02.2023', 'de', null],
    ['31.04.2024', 'de', null],
    ['0.1.2024', 'de', null],
    ['1.2.202', 'de', null], // three-digit year
    ['1.2.0999', 'de', null], // before the years a date field takes
    ['1.2', 'de', null],
    ['1.2.2024.5', 'de', null],
    ['123.1.2024', 'de', null],
    ['1.Feb.2024', 'de', null],
    ['2024-02-01', 'de', null], // ISO order is not the German order
  ];
  for (const [text, lang, iso] of cases) assert.equal(parseDay(text, lang), iso, `"${text}" in ${lang}`);
});

test('what is shown reads back as the same day in both languages', () => {
  for (const lang of ['de', 'en'])
    for (const iso of ['2000-01-01', '2024-02-29', '2026-12-31', '1970-07-04'])
      assert.equal(parseDay(formatDay(iso, lang), lang), iso, `${iso} in ${lang}`);
});

test('moving through the calendar keeps to real days', () => {
  assert.equal(addDays('2024-02-28', 1), '2024-02-29');
  assert.equal(addDays('2024-03-01', -1), '2024-02-29');
  assert.equal(addDays('2026-12-31', 1), '2027-01-01');
  assert.equal(addMonths('2024-01-31', 1), '2024-02-29');
  assert.equal(addMonths('2023-01-31', 1), '2023-02-28');
  assert.equal(addMonths('2026-01-15', -1), '2025-12-15');
  assert.equal(addMonths('2026-05-15', 12), '2027-05-15');
});

test('a month view starts its weeks on the language first weekday', () => {
  // December 2026 begins on a Tuesday.
  const de = monthGrid(2026, 12, 'de');
  assert.equal(toIso(de[0]![0]!), '2026-11-30'); // Monday
  assert.equal(toIso(de[0]![1]!), '2026-12-01');
  assert.equal(toIso(de.at(-1)!.at(-1)!), '2027-01-03');
  const en = monthGrid(2026, 12, 'en');
  assert.equal(toIso(en[0]![0]!), '2026-11-29'); // Sunday
  for (const grid of [de, en]) {
    assert.ok(grid.every((w) => w.length === 7));
    assert.equal(grid.flat().filter((d) => d.month === 12).length, 31);
  }
  assert.equal(weekdayNames('de')[0], 'Mo');
  assert.equal(weekdayNames('en')[0], 'Sun');
});

test('a bound in milliseconds shows as its day', () => {
  assert.equal(isoDayOf(null), '');
  assert.equal(isoDayOf(Date.parse('2026-12-15')), '2026-12-15');
  assert.equal(isoDayOf(Date.parse('2026-12-15') + 86_399_999), '2026-12-15');
  assert.equal(isoDayOf(Number.NaN), '');
});

test('the calendar goes to another year in one step, the day kept where the month has it', async () => {
  const { calendarYears, withYear } = await import('../src/components/dates');
  const cases: [string, number, string][] = [
    ['2026-12-15', 2018, '2018-12-15'],
    ['2024-02-29', 2023, '2023-02-28'], // a common year has no 29 February
    ['2024-02-29', 2020, '2020-02-29'],
    ['2026-12-15', 999, '2026-12-15'], // out of the calendar's years: unchanged
    ['', 2018, ''],
  ];
  for (const [iso, year, want] of cases) assert.equal(withYear(iso, year), want, `${iso} to ${year}`);
  const now = new Date(Date.UTC(2026, 11, 16, 12));
  const years = calendarYears(2026, now);
  assert.deepEqual([years[0], years[years.length - 1], years.length], [2027, 1900, 128]);
  assert.ok(years.includes(2018));
  // A year shown outside the usual range is offered too.
  assert.equal(calendarYears(1850, now).at(-1), 1850);
  assert.equal(calendarYears(2400, now)[0], 2400);
});
