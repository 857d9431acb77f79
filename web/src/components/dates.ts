// Calendar dates typed and shown in the order of the chosen language ("15.12.2026" in German,
// "12/15/2026" in English). A date travels as an ISO day "YYYY-MM-DD" (or '' for none); years
// run from 1000 to 9999.

export interface Day {
  year: number;
  month: number; // 1-12
  day: number; // 1-31
}

export type Part = 'day' | 'month' | 'year';

export interface DateLayout {
  /** The order in which the parts are written. */
  order: Part[];
  separator: string;
  /** What the empty field shows, e.g. "TT.MM.JJJJ". */
  placeholder: string;
}

const PLACEHOLDER_LETTERS: Record<string, Record<Part, string>> = {
  de: { day: 'TT', month: 'MM', year: 'JJJJ' },
  en: { day: 'DD', month: 'MM', year: 'YYYY' },
};

const layouts = new Map<string, DateLayout>();

/** How a language writes a date, read from the engine's own formatting rules. */
export function dateLayout(lang: string): DateLayout {
  const known = layouts.get(lang);
  if (known) return known;
  const parts = new Intl.DateTimeFormat(lang, { year: 'numeric', month: '2-digit', day: '2-digit', timeZone: 'UTC' })
    .formatToParts(Date.UTC(2001, 10, 22));
  const order = parts.filter((p) => p.type === 'day' || p.type === 'month' || p.type === 'year').map((p) => p.type as Part);
  const literal = parts.find((p) => p.type === 'literal')?.value.trim() || '/';
  const letters = PLACEHOLDER_LETTERS[lang.split('-')[0] ?? ''] ?? PLACEHOLDER_LETTERS.en!;
  const layout: DateLayout = {
    order: order.length === 3 ? order : ['month', 'day', 'year'],
    separator: literal,
    placeholder: (order.length === 3 ? order : ['month', 'day', 'year']).map((p) => letters[p as Part]).join(literal),
  };
  layouts.set(lang, layout);
  return layout;
}

export function daysInMonth(year: number, month: number): number {
  return new Date(Date.UTC(year, month, 0)).getUTCDate();
}

export function isValidDay(d: Day): boolean {
  return (
    Number.isInteger(d.year) && Number.isInteger(d.month) && Number.isInteger(d.day) &&
    d.year >= 1000 && d.year <= 9999 && d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= daysInMonth(d.year, d.month)
  );
}

const pad = (v: number, width: number) => String(v).padStart(width, '0');

export function toIso(d: Day): string {
  return `${pad(d.year, 4)}-${pad(d.month, 2)}-${pad(d.day, 2)}`;
}

/** "YYYY-MM-DD" -> a day, or null when it is not a real date. */
export function fromIso(iso: string): Day | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(iso.trim());
  if (!m) return null;
  const d = { year: Number(m[1]), month: Number(m[2]), day: Number(m[3]) };
  return isValidDay(d) ? d : null;
}

/** An ISO day written the way the language writes it ('' stays ''). */
export function formatDay(iso: string, lang: string): string {
  const d = fromIso(iso);
  if (!d) return '';
  const { order, separator } = dateLayout(lang);
  const text: Record<Part, string> = { day: pad(d.day, 2), month: pad(d.month, 2), year: pad(d.year, 4) };
  return order.map((p) => text[p]).join(separator);
}

/**
 * Typed text read in the language's order: any run of non-digits separates the parts, so
 * "1.2.2024", "01/02/2024" and "1 2 2024" all read. A two-digit year means 1970-2069. Answers
 * the ISO day, '' for an empty text, or null when the text is not a real date.
 */
export function parseDay(text: string, lang: string): string | null {
  const trimmed = text.trim();
  if (!trimmed) return '';
  const numbers = trimmed.split(/[^0-9]+/).filter(Boolean);
  if (numbers.length !== 3 || /[^0-9\s./\-,]/.test(trimmed)) return null;
  const { order } = dateLayout(lang);
  const got: Partial<Record<Part, number>> = {};
  for (let i = 0; i < 3; i++) {
    const digits = numbers[i]!;
    const part = order[i]!;
    if (part === 'year' ? digits.length !== 2 && digits.length !== 4 : digits.length > 2) return null;
    let v = Number(digits);
    if (part === 'year' && digits.length === 2) v += v < 70 ? 2000 : 1900;
    got[part] = v;
  }
  const d = { year: got.year!, month: got.month!, day: got.day! };
  return isValidDay(d) ? toIso(d) : null;
}

/** The ISO day `delta` days (or months) away, the day clamped to the target month's length. */
export function addDays(iso: string, delta: number): string {
  const d = fromIso(iso);
  if (!d) return iso;
  const t = new Date(Date.UTC(d.year, d.month - 1, d.day + delta));
  return toIso({ year: t.getUTCFullYear(), month: t.getUTCMonth() + 1, day: t.getUTCDate() });
}
export function addMonths(iso: string, delta: number): string {
  const d = fromIso(iso);
  if (!d) return iso;
  const index = d.year * 12 + (d.month - 1) + delta;
  const year = Math.floor(index / 12);
  const month = (index % 12) + 1;
  return toIso({ year, month, day: Math.min(d.day, daysInMonth(year, month)) });
}

/** Monday first in German, Sunday first in English. */
export function firstWeekday(lang: string): number {
  return lang.split('-')[0] === 'en' ? 0 : 1;
}

/**
 * The days a month view shows: whole weeks from the week that holds the 1st, so each row starts
 * on the language's first weekday; days of the neighbouring months fill the edges.
 */
export function monthGrid(year: number, month: number, lang: string): Day[][] {
  const first = new Date(Date.UTC(year, month - 1, 1)).getUTCDay();
  const lead = (first - firstWeekday(lang) + 7) % 7;
  const start = toIso({ year, month, day: 1 });
  const cells = lead + daysInMonth(year, month);
  const weeks = Math.ceil(cells / 7);
  const out: Day[][] = [];
  for (let w = 0; w < weeks; w++) {
    const row: Day[] = [];
    for (let i = 0; i < 7; i++) row.push(fromIso(addDays(start, w * 7 + i - lead))!);
    out.push(row);
  }
  return out;
}

/** Short weekday names in the language's week order. */
export function weekdayNames(lang: string): string[] {
  const f = new Intl.DateTimeFormat(lang, { weekday: 'short', timeZone: 'UTC' });
  // 2023-01-01 was a Sunday.
  return Array.from({ length: 7 }, (_, i) => f.format(Date.UTC(2023, 0, 1 + ((i + firstWeekday(lang)) % 7))));
}

export function monthTitle(year: number, month: number, lang: string): string {
  return new Intl.DateTimeFormat(lang, { month: 'long', year: 'numeric', timeZone: 'UTC' }).format(Date.UTC(year, month - 1, 1));
}

/** Today as an ISO day in the local calendar. */
export function todayIso(now: Date = new Date()): string {
  return toIso({ year: now.getFullYear(), month: now.getMonth() + 1, day: now.getDate() });
}

/** The ISO day (UTC) a bound in milliseconds falls on; '' for none. */
export function isoDayOf(ms: number | null): string {
  if (ms === null || !Number.isFinite(ms)) return '';
  const t = new Date(ms);
  const year = t.getUTCFullYear();
  return year < 1000 || year > 9999 ? '' : toIso({ year, month: t.getUTCMonth() + 1, day: t.getUTCDate() });
}

/** The same day and month in `year` (29 February becomes the 28th in a common year). */
export function withYear(iso: string, year: number): string {
  const d = fromIso(iso);
  if (!d || !Number.isInteger(year) || year < 1000 || year > 9999) return iso;
  return toIso({ year, month: d.month, day: Math.min(d.day, daysInMonth(year, d.month)) });
}

/** The years a calendar offers, newest first: from 1900 (or an earlier shown year) to next year. */
export function calendarYears(shownYear: number, now: Date = new Date()): number[] {
  const last = Math.max(now.getFullYear() + 1, shownYear);
  const first = Math.min(1900, shownYear);
  return Array.from({ length: last - first + 1 }, (_, i) => last - i);
}
