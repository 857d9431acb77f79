import type { CaptureHistogram } from '../api/types';

export interface Bucket {
  label: string;
  count: number;
  fromMs: number;
  toMs: number;
}

const HOUR = 3_600_000;

/**
 * The capture histogram in bars a person can read: by day when the items span at most two
 * months, by month up to ten years, by year beyond. Empty periods between the first and the
 * last item are kept, so the bars sit on a true time line.
 */
export function histogramBuckets(h: CaptureHistogram | null | undefined): Bucket[] {
  const hours = (h?.hours ?? []).filter(([, c]) => c > 0).sort((a, b) => a[0] - b[0]);
  if (hours.length === 0) return [];
  const first = new Date(hours[0]![0] * HOUR);
  const last = new Date(hours[hours.length - 1]![0] * HOUR);
  const months = (last.getUTCFullYear() - first.getUTCFullYear()) * 12 + last.getUTCMonth() - first.getUTCMonth();
  const unit: 'day' | 'month' | 'year' = months <= 2 ? 'day' : months <= 120 ? 'month' : 'year';
  const start = (d: Date): number =>
    unit === 'day'
      ? Date.UTC(d.getUTCFullYear(), d.getUTCMonth(), d.getUTCDate())
      : unit === 'month'
        ? Date.UTC(d.getUTCFullYear(), d.getUTCMonth(), 1)
        : Date.UTC(d.getUTCFullYear(), 0, 1);
  const next = (ms: number): number => {
    const d = new Date(ms);
    return unit === 'day'
      ? ms + 24 * HOUR
      : unit === 'month'
        ? Date.UTC(d.getUTCFullYear(), d.getUTCMonth() + 1, 1)
        : Date.UTC(d.getUTCFullYear() + 1, 0, 1);
  };
  const label = (ms: number): string => {
    const iso = new Date(ms).toISOString();
    return unit === 'day' ? iso.slice(0, 10) : unit === 'month' ? iso.slice(0, 7) : iso.slice(0, 4);
  };
  const out: Bucket[] = [];
  const end = start(last);
  for (let ms = start(first); ms <= end; ms = next(ms)) out.push({ label: label(ms), count: 0, fromMs: ms, toMs: next(ms) - 1 });
  let i = 0;
  for (const [hour, c] of hours) {
    const ms = hour * HOUR;
    while (i < out.length - 1 && ms > out[i]!.toMs) i++;
    out[i]!.count += c;
  }
  return out;
}

/**
 * The labels under the bars: the year where a year begins (and at the first bar), thinned to at
 * most `most` so they never run into each other; for bars by day the month where one begins.
 * One entry a bar, null where the bar has none.
 */
export function histogramTicks(bs: Bucket[], most = 10, monthName?: (year: number, month: number) => string): (string | null)[] {
  if (bs.length === 0) return [];
  const byDay = bs[0]!.label.length === 10;
  const starts: number[] = [];
  bs.forEach((b, i) => {
    const d = new Date(b.fromMs);
    const begins = byDay ? d.getUTCDate() === 1 : d.getUTCMonth() === 0;
    if (i === 0 || begins) starts.push(i);
  });
  const step = Math.max(1, Math.ceil(starts.length / Math.max(1, most)));
  const out: (string | null)[] = bs.map(() => null);
  starts.forEach((i, k) => {
    if (k % step !== 0) return;
    const d = new Date(bs[i]!.fromMs);
    out[i] = byDay
      ? monthName
        ? monthName(d.getUTCFullYear(), d.getUTCMonth() + 1)
        : bs[i]!.label.slice(0, 7)
      : String(d.getUTCFullYear());
  });
  return out;
}
