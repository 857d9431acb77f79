// A small loader of JSON locale files. English ships inside the script (it is also the
// fallback for a key another language lacks); other languages are fetched from locales/.
import { computed, signal } from '@preact/signals';
import en from '../../locales/en.json';

export type Dict = Record<string, string>;
export const LANGUAGES: { code: string; name: string }[] = [
  { code: 'en', name: 'English' },
  { code: 'de', name: 'Deutsch' },
];

const english: Dict = en as Dict;
export const language = signal<string>('en');
const loaded = signal<Dict>(english);

/** "de-CH", "de_DE.UTF-8" -> "de"; unknown languages fall back to English. */
export function pickLanguage(locale: string | null | undefined): string {
  const base = (locale ?? '').toLowerCase().replace('_', '-').split(/[-.@]/)[0] ?? '';
  return LANGUAGES.some((l) => l.code === base) ? base : 'en';
}

async function fetchDict(code: string): Promise<Dict> {
  const url = `locales/${code}.json`;
  try {
    const r = await fetch(url);
    if (!r.ok) throw new Error(`locale ${code}: ${r.status}`);
    return (await r.json()) as Dict;
  } catch (e) {
    // Some engines refuse fetch() on an application scheme; a plain request still reads it.
    return new Promise((resolve, reject) => {
      const x = new XMLHttpRequest();
      x.open('GET', url);
      x.onload = () => {
        try {
          resolve(JSON.parse(x.responseText) as Dict);
        } catch {
          reject(e);
        }
      };
      x.onerror = () => reject(e);
      x.send();
    });
  }
}

/**
 * Whether the person's language is in force: false from the page's start until its first
 * language is loaded, and again while a newly chosen one loads. Whatever is worded from the
 * core's reports waits for it (see the store), so nothing is said in a language not the
 * person's.
 */
export const languageReady = signal(false);
let loading = 0;
let chosen = 0;

/** Loads a language and puts it in force. A language that cannot be loaded leaves the one in
 *  force (English at the start) and rejects; either way the language is ready again. */
export async function setLanguage(code: string, fetcher: (c: string) => Promise<Dict> = fetchDict): Promise<void> {
  const lang = pickLanguage(code);
  const mine = ++chosen;
  loading++;
  languageReady.value = false;
  try {
    const dict = lang === 'en' ? english : await fetcher(lang);
    // A language chosen after this one is the person's: this one is not put in force.
    if (mine !== chosen) return;
    loaded.value = dict;
    language.value = lang;
    if (typeof document !== 'undefined') document.documentElement.lang = lang;
  } finally {
    // Two choices made quickly: ready once the later one is in force.
    if (--loading === 0) languageReady.value = true;
  }
}

/** Fills "{name}" placeholders. */
export function format(text: string, params?: Record<string, string | number>): string {
  if (!params) return text;
  return text.replace(/\{(\w+)\}/g, (m, k: string) => (k in params ? String(params[k]) : m));
}

export function t(key: string, params?: Record<string, string | number>): string {
  const text = loaded.value[key] ?? english[key] ?? key;
  return format(text, params);
}

const numberFormat = computed(() => new Intl.NumberFormat(language.value));
export function n(value: number): string {
  return numberFormat.value.format(value);
}

export function bytes(value: number): string {
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let v = value;
  let u = 0;
  while (v >= 1000 && u < units.length - 1) {
    v /= 1000;
    u++;
  }
  return `${new Intl.NumberFormat(language.value, { maximumFractionDigits: u === 0 ? 0 : 1 }).format(v)} ${units[u]}`;
}

export function date(ms: number | null | undefined): string {
  if (!ms) return '—';
  return new Intl.DateTimeFormat(language.value, { dateStyle: 'medium', timeStyle: 'short' }).format(new Date(ms));
}

/** A moment of today as its time of day; of another day, with its date. */
export function clockTime(ms: number, now = Date.now()): string {
  const today = new Date(now).toDateString() === new Date(ms).toDateString();
  return today ? new Intl.DateTimeFormat(language.value, { timeStyle: 'short' }).format(new Date(ms)) : date(ms);
}

export function duration(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined || !isFinite(seconds)) return '';
  const s = Math.round(seconds);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = s % 60;
  const pad = (x: number) => String(x).padStart(2, '0');
  return h ? `${h}:${pad(m)}:${pad(sec)}` : `${m}:${pad(sec)}`;
}

/** The text of a key, or `fallback` when no language has it (names the core makes up). */
export function tOr(key: string, fallback: string, params?: Record<string, string | number>): string {
  return key in loaded.value || key in english ? t(key, params) : fallback;
}

const pluralRules = computed(() => new Intl.PluralRules(language.value));
/**
 * A text that names a count, in the form the language's plural rules take for it: "{key}.one"
 * where the count is of the "one" kind (1 in English and German), else "{key}". The count is
 * given to the text as {count}, formatted for the language.
 */
export function tn(key: string, count: number, params?: Record<string, string | number>): string {
  const one = `${key}.one`;
  const k = pluralRules.value.select(count) === 'one' && (one in loaded.value || one in english) ? one : key;
  return t(k, { count: n(count), ...params });
}
