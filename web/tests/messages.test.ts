// What the page tells from the core's reports is said in the person's language, whenever the
// report comes: before the language is loaded at the start, while a newly chosen one loads, and
// after a change of language (a notice shown is worded anew).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { setTransport, type KzEvent } from '../src/api/bridge';
import { LOG_COMMAND } from '../src/api/log';
import { maintenanceText } from '../src/App';
import { format, setLanguage, type Dict } from '../src/i18n';
import { dismissToast, listenToCore, toasts } from '../src/store';
import { read, sources } from './source';

const en = JSON.parse(read('web/locales/en.json')) as Dict;
const de = JSON.parse(read('web/locales/de.json')) as Dict;

// The core as the page meets it: listeners by channel, calls answered as an empty library with
// no settings kept.
const heard = new Map<string, ((e: KzEvent) => void)[]>();
/** The lines the page wrote to its log. */
const logged: string[] = [];
setTransport({
  invoke: async (command, args) => {
    if (command === LOG_COMMAND) logged.push(String(args.message));
    return command === 'count_medias' ? 0 : command === 'list_medias' ? [] : null;
  },
  listen: (channel, handler) => {
    heard.set(channel, [...(heard.get(channel) ?? []), handler]);
    return () => undefined;
  },
});
function emit(channel: string, payload: unknown): void {
  for (const h of heard.get(channel) ?? []) h({ event: channel, payload });
}
const shown = () => toasts.value.map((x) => x.text);

/** Settles what the page does with a report (a volume's notice waits for the settings' answer). */
async function settle(): Promise<void> {
  for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r));
}

/** A language whose words come when the test says. */
function held(): { fetcher: (c: string) => Promise<Dict>; release: () => void } {
  let release: () => void = () => undefined;
  const words = new Promise<Dict>((r) => (release = () => r(de)));
  return { fetcher: () => words, release };
}

// Every report the page words a notice from, with the notice's words in a language.
const REPORTS: [string, unknown, (d: Dict) => string][] = [
  ['volumes:detected', [{ stableKey: 'usb-1', label: 'KZUSB', mountPath: '/media/KZUSB', isRegistered: false }],
    (d) => format(d['volumes.detected']!, { label: 'KZUSB' })],
  ['media:auto-imported', 3, (d) => format(d['import.autoImported']!, { count: '3' })],
  ['e2e:vault-locked', { reason: 'screenLocked' }, (d) => d['vault.lockedBy.screenLocked']!],
  ['folder:progress', { task_id: 't1', done: true, error: null, imported_count: 2, skipped_count: 1, failed_count: 0 },
    (d) => format(d['import.finished']!, { imported: 2, skipped: 1, failed: 0 })],
  ['folder:progress', { task_id: 't2', done: true, error: 'that file does not exist' },
    (d) => format(d['import.failed']!, { error: d['error.fileMissing']! })],
  ['subtitles:generate-progress', { mediaId: 1, resourceId: 1, fileName: 'Harbour.mp4', phase: 'done', fraction: 1, error: null, sameAs: null },
    (d) => format(d['subtitles.generated']!, { name: 'Harbour.mp4' })],
  ['subtitles:generate-progress', { mediaId: 1, resourceId: 1, fileName: 'Harbour.mp4', phase: 'failed', fraction: 0, error: 'player engine unavailable', sameAs: null },
    (d) => d['error.noPlayer']!],
  ['deep-link://new-url', ['kelmozib://open/1'], (d) => format(d['app.deepLink']!, { url: 'kelmozib://open/1' })],
];

test('reports that come before the first language is loaded are told in it', async () => {
  listenToCore();
  const german = held();
  const starting = setLanguage('de', german.fetcher);
  for (const [channel, payload] of REPORTS) emit(channel, payload);
  await settle();
  // Nothing is said before the person's language is in force.
  assert.deepEqual(shown(), []);
  german.release();
  await starting;
  await settle();
  const want = REPORTS.map(([, , words]) => words(de));
  assert.deepEqual(shown().sort(), [...want].sort());
});

test('a notice shown is worded anew when the language changes, and a report that comes while the new one loads waits for it', async () => {
  await setLanguage('en');
  const want = REPORTS.map(([, , words]) => words(en));
  assert.deepEqual(shown().sort(), [...want].sort());
  for (const x of [...toasts.value]) dismissToast(x.id);

  const german = held();
  const changing = setLanguage('de', german.fetcher);
  emit('volumes:detected', [{ stableKey: 'card-1', label: 'KZCard', mountPath: '/media/KZCard', isRegistered: false }]);
  emit('media:auto-imported', 1);
  await settle();
  assert.deepEqual(shown(), [], 'told in English while German loads');
  german.release();
  await changing;
  await settle();
  assert.deepEqual(shown().sort(), [format(de['volumes.detected']!, { label: 'KZCard' }), format(de['import.autoImported.one']!, { count: '1' })].sort());
  for (const x of [...toasts.value]) dismissToast(x.id);
});

test('a language that cannot be loaded lets the reports held for it be told in the language in force', async () => {
  await setLanguage('en');
  const failing = setLanguage('de', () => Promise.reject(new Error('locale de: 404')));
  emit('e2e:vault-locked', { reason: 'idle' });
  await assert.rejects(failing);
  await settle();
  assert.deepEqual(shown(), [en['vault.lockedBy.idle']]);
  for (const x of [...toasts.value]) dismissToast(x.id);
});

test('a report the page cannot take is logged, and the reports after it are taken, held or not', async () => {
  await setLanguage('en');
  for (const x of [...toasts.value]) dismissToast(x.id);
  // A report whose payload the page cannot read (covers without their list) throws where it is
  // taken: while a language loads, and once it is in force.
  const broken: [string, unknown] = ['media:covers-changed', null];
  const after: [string, unknown, string][] = [
    ['deep-link://new-url', ['kelmozib://open/2'], format(de['app.deepLink']!, { url: 'kelmozib://open/2' })],
    ['e2e:vault-locked', { reason: 'idle' }, de['vault.lockedBy.idle']!],
    ['media:auto-imported', 2, format(de['import.autoImported']!, { count: '2' })],
  ];
  const cases: [string, boolean][] = [['while a language loads', true], ['with the language in force', false]];
  for (const [name, whileLoading] of cases) {
    logged.length = 0;
    const german = held();
    if (!whileLoading) await setLanguage('de', async () => de);
    const changing = whileLoading ? setLanguage('de', german.fetcher) : Promise.resolve();
    emit(...broken);
    for (const [channel, payload] of after) emit(channel, payload);
    german.release();
    await changing;
    await settle();
    assert.deepEqual(shown().sort(), after.map(([, , words]) => words).sort(), name);
    assert.deepEqual(logged.filter((l) => l.includes('media:covers-changed')).length, 1, `${name}: ${JSON.stringify(logged)}`);
    for (const x of [...toasts.value]) dismissToast(x.id);
    // A report after them is taken at once.
    emit('e2e:vault-locked', { reason: 'shortcut' });
    await settle();
    assert.deepEqual(shown(), [de['vault.lockedBy.shortcut']], name);
    for (const x of [...toasts.value]) dismissToast(x.id);
  }
  await setLanguage('en');
});

test('what the library is busy with is said in the language in force, never by the core\'s name of the task', async () => {
  const kinds = [...read('src/library_transfer/import_merge.cpp').matchAll(/begin\("([\w-]+)"/g),
    ...read('src/library_transfer/import_replace.cpp').matchAll(/begin\("([\w-]+)"/g),
    ...read('src/app_state/encrypted_names_plan.hpp').matchAll(/kEncryptedNamesKind = "([\w-]+)"/g)].map((m) => m[1]!);
  assert.deepEqual(kinds.sort(), ['encrypted-names', 'library-merge', 'library-replace']);
  for (const [lang, d] of [['en', en], ['de', de]] as const) {
    await setLanguage(lang, async () => de);
    for (const kind of [...kinds, 'a-task-of-a-newer-core']) {
      const said = maintenanceText({ kind, done: 1200, total: 3000 });
      assert.ok(!said.includes(kind), `${lang}: ${said}`);
      const known = `maintenance.kind.${kind}` in d;
      assert.equal(said, format(d['maintenance.running']!, {
        kind: d[known ? `maintenance.kind.${kind}` : 'maintenance.kind.other']!,
        done: lang === 'de' ? '1.200' : '1,200', total: lang === 'de' ? '3.000' : '3,000',
      }), `${lang}: ${kind}`);
    }
  }
});

// The calls that tell the person something, and which of their arguments carry the words: a
// notice (toast), the words told when an action succeeds (attempt), and the screens' own helpers
// that hand their words on to a notice.
const TELLERS: Record<string, number | 'any'> = { toast: 0, attempt: 1, done: 'any', kept: 'any', onDone: 'any', perItem: 'any', switched: 'any' };

/** The top-level arguments of the call whose opening parenthesis is at `open`. */
function callArgs(text: string, open: number): string[] {
  const args: string[] = [];
  let depth = 0;
  let quote: string | null = null;
  let start = open + 1;
  for (let i = open; i < text.length; i++) {
    const c = text[i]!;
    if (quote) {
      if (c === '\\') i++;
      else if (c === quote) quote = null;
      continue;
    }
    if (c === "'" || c === '"' || c === '`') quote = c;
    else if ('([{'.includes(c)) depth++;
    else if (')]}'.includes(c)) {
      if (--depth === 0) {
        args.push(text.slice(start, i).trim());
        return args;
      }
    } else if (c === ',' && depth === 1) {
      args.push(text.slice(start, i).trim());
      start = i + 1;
    }
  }
  return args;
}

test('every notice a screen tells is worded when it is shown, so it follows a change of language', () => {
  // Words put together at the call (a t() of the language then in force) stay in that language
  // while the notice shows; words given as a function are worded anew in the language chosen.
  const worded = /\b(t|tn|errorText|openerFailureText|importTold)\(/;
  const atTheCall: string[] = [];
  let calls = 0;
  for (const f of sources('src')) {
    for (const m of f.text.matchAll(/(?<![\w$])(?:props\.)?(toast|attempt|done|kept|onDone|perItem|switched)\(/g)) {
      const args = callArgs(f.text, m.index! + m[0].length - 1);
      const which = TELLERS[m[1]!]!;
      for (const [i, arg] of args.entries()) {
        if (which !== 'any' && i !== which) continue;
        calls++;
        if (/^\([\w\s,:?]*\)\s*=>/.test(arg)) continue;
        if (worded.test(arg)) atTheCall.push(`${f.path.slice(f.path.indexOf('/src/') + 1)}: ${m[1]}(… ${arg.slice(0, 70)})`);
      }
    }
  }
  assert.ok(calls > 50, `only ${calls} calls found: the scan misses them`);
  assert.deepEqual(atTheCall, []);
});
