// What a person reads when something fails or is reported: a sentence of their language that
// says what to do, never the core's developer text, a channel name, JSON or an internal name.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { CoreError, errorText, knownText, mapError } from '../src/api/errors';
import type { FolderScanResult } from '../src/api/types';
import { setLanguage, type Dict } from '../src/i18n';
import { groupTables } from '../src/screens/careReports';
import { leftOutLines } from '../src/screens/ImportScreen';
import { libraryName, placeName } from '../src/screens/names';
import { semanticUnavailable } from '../src/screens/ModelsScreen';
import { clock, eventSentence } from '../src/screens/SettingsScreen';
import { auditRows } from '../src/screens/TrashScreen';
import { read } from './source';

const en = JSON.parse(read('web/locales/en.json')) as Dict;
const de = JSON.parse(read('web/locales/de.json')) as Dict;
const german = () => setLanguage('de', async () => de);
const english = () => setLanguage('en');

// Texts the core answers (its own words), as the person met them.
const CORE_TEXTS: [string, string][] = [
  ['invalid model spec: sha256 `` is not 64 lowercase hex digits', 'error.modelSpec'],
  ["download interrupted: Couldn't resolve host name: Could not resolve host: huggingface.co", 'error.downloadOffline'],
  ['download interrupted: HTTP 500', 'error.downloadInterrupted'],
  ['smart search is not set up on this computer', 'error.semanticNotReady'],
  ['Feedback endpoint is not configured', 'error.noFeedbackService'],
  ['Support log upload URL is not configured.', 'error.noLogUpload'],
  ['that file does not exist', 'error.fileMissing'],
  ['player_open currently expects an encrypted media item', 'error.playerVaultOnly'],
  ['media item is not in the open library', 'error.playerOtherLibrary'],
  ['This encrypted file is damaged: it is shorter than its header says, so it cannot be played.', 'error.playerFileDamaged'],
  ['session_id is required', 'error.vaultNeeded'],
  ['vault must be unlocked to change media privacy', 'error.hideNeedsVault'],
  ['keyring is full; cannot persist this vault. Close some vaults or rotate.', 'error.keyringFull'],
  ['This vault still holds 3 encrypted file(s). Decrypt them out or delete them first, then remove the vault.', 'error.vaultNotEmpty'],
  ['media id 7 has a copy on Backup disk, which is not connected; nothing was deleted.', 'error.copiesOfflineOn'],
  ['2 item(s) in the trash are encrypted; deleting them is irreversible. Resubmit with confirmEncrypted=true.', 'error.encryptedDelete'],
  ['Error', 'error.folderUnreadable'],
  ['The library could not be opened: the database key is wrong or the file is damaged.', 'error.libraryKey'],
  ['Failed to initialize database: file is not a database', 'error.libraryKey'],
  ['Failed to initialize database: database disk image is malformed', 'error.libraryKey'],
  // A library file the program cannot open at all, as the calls and the start-up failure say it.
  ['The library could not be opened: Failed to initialize database: the library file cannot be read and written (Permission denied)', 'error.libraryNoAccess'],
  ["Failed to initialize database: the library's folder cannot be written (Permission denied)", 'error.libraryNoAccess'],
  ['The library could not be opened: Failed to initialize database: the library file cannot be read and written (Read-only file system)', 'error.libraryReadOnly'],
  ["The library could not be opened: Failed to initialize database: the library's folder cannot be written (Read-only file system)", 'error.libraryReadOnly'],
  ['Failed to initialize database: the library file cannot be read and written (Is a directory)', 'error.libraryIsFolder'],
  ['The library could not be opened: Failed to initialize database: a journal file beside the library file cannot be read and written (Permission denied)', 'error.libraryNoAccess'],
];

test('the core texts a person meets have a sentence in both languages', async () => {
  for (const [text, key] of CORE_TEXTS) {
    assert.equal(knownText(text)?.key, key, text);
    assert.ok(en[key] && de[key], `${key} in both languages`);
  }
  await german();
  try {
    for (const [text] of CORE_TEXTS) {
      const shown = errorText(mapError('some_command', text));
      assert.notEqual(shown, text, `${text} shown as it stands`);
      assert.equal(shown, errorText(mapError('x', { code: 'INVALID_PARAM', message: text })));
      assert.doesNotMatch(shown, /\b(the|is|not|file|does)\b/, `English in German: ${shown}`);
    }
    assert.equal(errorText(mapError('library_inspect_snapshot', { code: 'INVALID_PARAM', message: 'that file does not exist' })), de['error.fileMissing']);
    // The library commands answer the start's sentence as a database error.
    assert.equal(errorText(mapError('library_export', { code: 'DATABASE_ERROR',
      message: 'The library could not be opened: the database key is wrong or the file is damaged.' })), de['error.libraryKey']);
    assert.match(errorText(mapError('x', 'download interrupted: boom')), /Download/);
    assert.equal(knownText('too many active players; limit is 4')?.params.count, '4');
    assert.equal(knownText('This vault still holds 12 encrypted file(s). x')?.params.count, '12');
    assert.equal(knownText('The library could not be opened: Failed to run migrations: disk I/O error')?.params.detail,
      'Failed to run migrations: disk I/O error');
  } finally {
    await english();
  }
});

test('a text the page does not know is shown inside a sentence; a known code says what to do', () => {
  assert.equal(errorText(mapError('x', 'disk on fire')), 'That did not work. The app reported: disk on fire');
  const coded = mapError('x', { code: 'PERMISSION_DENIED', message: 'open(/x): EACCES' });
  assert.equal(errorText(coded), en['error.code.PERMISSION_DENIED']);
  assert.ok(coded instanceof CoreError && coded.message === 'open(/x): EACCES', 'the core words stay for the log');
});

test('German has no English left: a text the same in both languages is a word both share', () => {
  const shared = new Set(['Videos', 'Audio', 'Name', 'Import', 'Installation', 'OK', 'Export', 'Codecs', 'Code:', '{name}: {kdf}, {cipher}', 'Suffix', 'Status', '; ', 'in {path}',
    // The makers' names of the speech models.
    'Parakeet TDT 0.6B v2', 'Fun-ASR-Nano']);
  const same = Object.keys(en).filter((k) => de[k] === en[k] && !shared.has(en[k]!));
  assert.deepEqual(same, [], 'German texts left in English');
  const english = /\b(the|and|is|are|not|this|with|your|file|files|folder|could|cannot)\b/i;
  const leaks = Object.entries(de).filter(([k, v]) => english.test(v.replace(/\{\w+\}/g, '')) && !/^(vaults\.protocol)$/.test(k));
  assert.deepEqual(leaks, [], 'English words in German texts');
  // The window speaks to the person formally throughout.
  const informal = Object.entries(de).filter(([, v]) => /\b(du|dich|dir|dein\w*)\b/i.test(v.replace(/\{\w+\}/g, '')));
  assert.deepEqual(informal, [], 'German texts that say du');
});

test('a finished folder import says what it left out and why', () => {
  const scan: FolderScanResult = {
    task_id: 't', total_files: 9, existing_files: 2, total_dirs: 1, new_files: 3, new_dirs: 1, nothing_to_import: false,
    unsupported: [{ extension: 'mkv', count: 1 }, { extension: 'avi', count: 2 }],
  };
  assert.deepEqual(leftOutLines(scan), [
    '1 .mkv file not supported', '2 .avi files not supported', '1 other file that is not a picture, video or sound',
    '2 files already in the library',
  ]);
  assert.deepEqual(leftOutLines({ ...scan, total_files: 3, existing_files: 0, unsupported: [] }), []);
});

test('recent messages are sentences with the time of the language, and empty ones are left out', async () => {
  const at = Date.UTC(2026, 11, 16, 6, 2, 35);
  assert.equal(eventSentence('volumes:detected', []), null);
  assert.equal(eventSentence('media:covers-changed', []), null);
  const cases: [string, unknown][] = [
    ['folder:progress', { done: false, processed: 3, total: 10 }],
    ['volumes:changed', [{ id: 1 }]],
    ['app:maintenance', null],
    ['e2e:vault-locked', { reason: 'idle' }],
    ['ai:semantic-model-progress', { phase: 'failed', error: 'invalid model spec: sha256 `` is not 64 lowercase hex digits' }],
    ['something:new', { a: 1 }],
  ];
  for (const [channel, payload] of cases) {
    const s = eventSentence(channel, payload)!;
    assert.ok(s && !s.includes(channel) && !s.includes('{') && !s.includes('sha256'), `${channel}: ${s}`);
  }
  await german();
  try {
    assert.doesNotMatch(clock(at), /AM|PM/);
    assert.equal(eventSentence('volumes:changed', [{}, {}]), '2 Laufwerke bekannt');
  } finally {
    await english();
  }
});

test('delete safety and transfer reports name things as a person knows them', () => {
  const rows = auditRows({ media_trashed: 3, media_restored: 1, e2e_vault_opened: 2, vault_thing: 1 });
  assert.deepEqual(rows, [['Items moved to the trash', 3], ['Items restored', 1], ['Other logged events', 3]]);
  const grouped = groupTables(
    [{ table: 'assets', rows: 4 }, { table: 'change_log', rows: 9 }, { table: 'tags', rows: 2 }, { table: 'sync_peers', rows: 1 }],
    (r) => ({ rows: r.reduce((s, x) => s + x.rows, 0) }),
  );
  assert.deepEqual(grouped, [{ name: 'assets', value: { rows: 4 } }, { name: 'tags', value: { rows: 2 } }, { name: null, value: { rows: 10 } }]);
  for (const g of grouped) if (g.name) assert.ok(en[`care.table.${g.name}`] && de[`care.table.${g.name}`]);
});

test('search by meaning is unavailable in a build without its model source or checksums', () => {
  const files = (url: string) => ({ files: [{ name: 'tokenizer.json', url }] });
  assert.equal(semanticUnavailable(files('https://huggingface.co//resolve/abc/tokenizer.json'), null), true);
  assert.equal(semanticUnavailable(files('https://huggingface.co/org/repo/resolve/abc/tokenizer.json'), null), false);
  assert.equal(semanticUnavailable(files('https://huggingface.co/org/repo/resolve/abc/tokenizer.json'), 'invalid model spec: sha256 `` is not 64 lowercase hex digits'), true);
  assert.equal(semanticUnavailable(null, null), false);
});

test("the names the core makes itself are shown in the person's language, names a person gave stay", async () => {
  await german();
  assert.equal(libraryName({ isDefault: true, name: 'My Library' }), 'Meine Mediathek');
  assert.equal(libraryName({ isDefault: true, name: 'Fotos 2019' }), 'Fotos 2019');
  assert.equal(libraryName({ isDefault: false, name: 'My Library' }), 'My Library');
  assert.equal(placeName('Local', 'local'), 'Dieser Computer');
  assert.equal(placeName('Local'), 'Dieser Computer');
  assert.equal(placeName('Local', 'removable'), 'Local');
  assert.equal(placeName(null, 'network'), 'network');
  await english();
  assert.equal(libraryName({ isDefault: true, name: 'My Library' }), 'My Library');
  assert.equal(placeName('Local', 'local'), 'This computer');
});
