// Both languages are complete: the same keys, no empty text, the same placeholders, and every
// key the sources ask for exists.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { format, pickLanguage } from '../src/i18n';
import { read, sources } from './source';

const en = JSON.parse(read('web/locales/en.json')) as Record<string, string>;
const de = JSON.parse(read('web/locales/de.json')) as Record<string, string>;
const placeholders = (s: string) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

test('German has exactly the English keys, with the same placeholders', () => {
  assert.deepEqual(Object.keys(de).sort(), Object.keys(en).sort());
  for (const [k, v] of Object.entries(en)) {
    assert.ok(v.trim(), `empty English text for ${k}`);
    assert.ok(de[k]?.trim(), `empty German text for ${k}`);
    assert.deepEqual(placeholders(de[k]!), placeholders(v), `placeholders of ${k}`);
  }
});

test('every key the sources use exists', () => {
  const missing: string[] = [];
  for (const f of sources('src')) {
    for (const m of f.text.matchAll(/\bt[nOr]*\('([a-zA-Z0-9_.-]+)'/g)) if (!(m[1]! in en)) missing.push(`${m[1]} (${f.path})`);
    // Keys made from a fixed prefix: at least one key of the family exists.
    for (const m of f.text.matchAll(/\bt\(`([a-zA-Z0-9_.-]+)\.\$\{/g)) {
      if (!Object.keys(en).some((k) => k.startsWith(`${m[1]}.`))) missing.push(`${m[1]}.* (${f.path})`);
    }
  }
  assert.deepEqual(missing, []);
});

test('the families the screens build keys from are complete', () => {
  const families: Record<string, string[]> = {
    nav: ['library', 'import', 'tags', 'trash', 'vaults', 'care', 'sharing', 'models', 'settings'],
    'vault.lockedBy': ['sleep', 'screenLocked', 'idle', 'shortcut'],
    'models.phase': ['downloading', 'verifying', 'extracting', 'done', 'failed', 'cancelled'],
    'library.sortBy': ['imported', 'captured_at', 'name', 'size', 'rating', 'manual'],
    'library.state': ['hidden', 'encrypted', 'single-copy', 'offline'],
    'detail.tab': ['about', 'formats', 'subtitles', 'cover', 'vault'],
    'detail.role': ['alternate', 'derived', 'sidecar', 'poster', 'primary', 'unknown'],
    'detail.genPhase': ['loading', 'transcribing', 'no_speech', 'done', 'already_attached', 'failed', 'cancelled'],
    'detail.playerStatus': ['opening', 'playing', 'closed', 'failed'],
    'sharing.status': ['pending', 'trusted', 'revoked'],
    error: ['confirmLocalFallback', 'confirmStaleRecoveryImport'],
  };
  for (const [prefix, names] of Object.entries(families))
    for (const n of names) assert.ok(`${prefix}.${n}` in en, `${prefix}.${n}`);
});

test('the language follows the desktop locale', () => {
  const cases: [string | null, string][] = [
    ['de-DE', 'de'], ['de_CH.UTF-8', 'de'], ['en-GB', 'en'], ['fr-FR', 'en'], ['', 'en'], [null, 'en'], ['DE', 'de'],
  ];
  for (const [locale, lang] of cases) assert.equal(pickLanguage(locale), lang, String(locale));
  assert.equal(format('{a} of {b}', { a: 1, b: 2 }), '1 of 2');
  assert.equal(format('{a} {missing}', { a: 'x' }), 'x {missing}');
});

// Texts that read right for every count they are given (a ratio, a count that is never one).
const COUNT_READS_RIGHT = new Set([
  'common.ofTotal', 'import.counts', 'import.finished', 'maintenance.running', 'models.indexedOf', 'selection.count',
  'selection.mergeBody', 'trash.title', 'vault.collision', 'library.undated',
  // Counts written as a figure after a colon read right for one as well.
  'error.tooManyPlayers', 'error.vaultNotEmpty', 'error.encryptedDelete', 'trash.emptyEncryptedGone',
]);

test('a text that counts things has its form for one, and the sources ask for it through tn', () => {
  const counting = Object.keys(en).filter((k) => !k.endsWith('.one') && /\{(count|files)\}/.test(en[k]!) && !COUNT_READS_RIGHT.has(k));
  const missing = counting.filter((k) => !(`${k}.one` in en) || !(`${k}.one` in de));
  assert.deepEqual(missing, [], 'texts that would say "1 items"');
  for (const k of Object.keys(en).filter((x) => x.endsWith('.one'))) assert.ok(k.slice(0, -4) in en, `${k} without its plural`);
  // A plural text asked for through t() never takes its form for one.
  const plain: string[] = [];
  for (const f of sources('src')) {
    for (const m of f.text.matchAll(/\bt\(\s*'([a-zA-Z0-9_.-]+)'/g)) if (`${m[1]}.one` in en) plain.push(`${m[1]} (${f.path})`);
    for (const m of f.text.matchAll(/\bt\(\s*[^'()]*\?\s*'([a-zA-Z0-9_.-]+)'\s*:\s*'([a-zA-Z0-9_.-]+)'/g))
      for (const k of [m[1]!, m[2]!]) if (`${k}.one` in en) plain.push(`${k} (${f.path})`);
  }
  assert.deepEqual(plain, []);
});

test('tn takes the form for one by the language\'s plural rules', async () => {
  const { setLanguage, tn } = await import('../src/i18n');
  const cases: [string, number, string][] = [
    ['en', 0, '0 items'], ['en', 1, '1 item'], ['en', 2, '2 items'], ['en', 1000, '1,000 items'],
    ['de', 0, '0 Objekte'], ['de', 1, '1 Objekt'], ['de', 2, '2 Objekte'], ['de', 1000, '1.000 Objekte'],
  ];
  for (const [lang, count, want] of cases) {
    await setLanguage(lang, async () => de);
    assert.equal(tn('library.count', count), want, `${lang} ${count}`);
  }
  await setLanguage('de', async () => de);
  assert.equal(tn('selection.exportedCount', 1), '1 Kopie exportiert.');
  assert.equal(tn('settings.exported', 1, { path: '/tmp/r', files: 1 }), 'Bericht gespeichert in /tmp/r (1 Datei).');
  await setLanguage('en');
});

test('German names the library one way: Mediathek, never Bibliothek', () => {
  const other = Object.entries(de).filter(([, v]) => /bibliothek/i.test(v)).map(([k, v]) => `${k}: ${v}`);
  assert.deepEqual(other, []);
  assert.ok(Object.values(de).filter((v) => /Mediathek/.test(v)).length > 20);
});
