// A refusal of a folder the person picked (for a backup, a claim or an export) is told as what
// it is, in the person's language; what went wrong inside the program is never told in its own
// words.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { copyNoteText, errorText, knownText, mapError, type ErrorCode } from '../src/api/errors';
import { setLanguage, type Dict } from '../src/i18n';
import { read } from './source';

const en = JSON.parse(read('web/locales/en.json')) as Dict;
const de = JSON.parse(read('web/locales/de.json')) as Dict;

// The core's answers as the bridge hands them over, and the sentence each is told with.
const REFUSALS: [ErrorCode, string, string, Record<string, string>?][] = [
  ['FILE_NOT_FOUND', 'The backup destination is not a folder.', 'error.destinationMissing'],
  ['FILE_NOT_FOUND', 'The export destination is not a folder.', 'error.destinationMissing'],
  ['INVALID_PARAM', 'The backup destination is not a folder.', 'error.destinationNotFolder'],
  ['INVALID_PARAM', 'The export destination is not a folder.', 'error.destinationNotFolder'],
  ['INVALID_PARAM', 'That is not a folder.', 'error.destinationNotFolder'],
  ['PERMISSION_DENIED', 'The backup destination cannot be written to.', 'error.destinationNotWritable'],
  ['PERMISSION_DENIED', 'The export destination cannot be written to.', 'error.destinationNotWritable'],
  ['PERMISSION_DENIED', 'The backup destination cannot be read.', 'error.destinationNotReadable'],
  ['READ_ONLY_FILESYSTEM', 'The backup destination is on a read-only volume.', 'error.destinationReadOnly'],
  ['READ_ONLY_FILESYSTEM', 'The export destination is on a read-only volume.', 'error.destinationReadOnly'],
  ['INVALID_PARAM', 'This file is no longer on the item.', 'error.fileNotOnItem'],
  ['INVALID_PARAM', 'the destination is a folder', 'error.exportFileIsFolder'],
  ['INVALID_PARAM', 'choose a full path to export to', 'error.exportFullPath'],
  ['INVALID_PARAM', "choose a place outside the app's own folders", 'error.exportOutsideApp'],
  ['INVALID_PARAM', "This library's own storage cannot be relocated here.", 'error.ownStorageStays'],
  ['INVALID_PARAM', 'That device is no longer in the library.', 'error.deviceGone'],
  ['INVALID_PARAM', 'This does not look like that device — /media/usb/DCIM/a.jpg is not there.', 'error.notThatDevice', { path: '/media/usb/DCIM/a.jpg' }],
  ['INVALID_PARAM', 'This does not look like that device — /media/usb/b c.mov holds different content.', 'error.notThatDevice', { path: '/media/usb/b c.mov' }],
];

test('a refused destination is told by its kind, in English and German', async () => {
  for (const [code, message, key, params] of REFUSALS) {
    assert.deepEqual(knownText(message, code), { key, params: params ?? {} }, `${code} ${message}`);
    assert.ok(en[key] && de[key], `${key} in both languages`);
  }
  for (const [lang, dict] of [['en', en], ['de', de]] as const) {
    await setLanguage(lang, async () => dict);
    try {
      for (const [code, message, key, params] of REFUSALS) {
        const shown = errorText(mapError('backup_media_copies', { code, message }));
        let sentence = dict[key]!;
        for (const [k, v] of Object.entries(params ?? {})) sentence = sentence.replace(`{${k}}`, v);
        assert.equal(shown, sentence, `${lang}: ${code} ${message}`);
        assert.notEqual(shown, dict['error.code.INTERNAL_ERROR'], `${lang}: told as a fault of the program`);
        if (lang === 'de') assert.doesNotMatch(shown.replace(params?.path ?? '', ''), /\b(the|is|not|folder|destination|cannot)\b/, `English in German: ${shown}`);
      }
    } finally {
      await setLanguage('en');
    }
  }
});

test('a missing folder and a file in its place are told apart by the code', () => {
  const missing = errorText(mapError('export_media_copies', { code: 'FILE_NOT_FOUND', message: 'The export destination is not a folder.' }));
  const file = errorText(mapError('export_media_copies', { code: 'INVALID_PARAM', message: 'The export destination is not a folder.' }));
  assert.equal(missing, en['error.destinationMissing']);
  assert.equal(file, en['error.destinationNotFolder']);
  assert.notEqual(missing, file);
});

test("what went wrong inside the program is told as such, never in the program's own words", async () => {
  const internals: [ErrorCode, string][] = [
    ['INTERNAL_ERROR', 'Internal error'],
    ['INTERNAL_ERROR', 'the claim was stopped before it finished'],
    ['INTERNAL_ERROR', 'The backup folder is outside the detected volume mount.'],
    ['DATABASE_ERROR', 'no such table: storage_endpoints'],
    ['IO_ERROR', 'IO error'],
  ];
  for (const [lang, dict] of [['en', en], ['de', de]] as const) {
    await setLanguage(lang, async () => dict);
    try {
      for (const [code, message] of internals) {
        const shown = errorText(mapError('backup_media_copies', { code, message }));
        assert.equal(shown, dict[`error.code.${code}`] ?? dict['error.internal'], `${lang}: ${code} ${message}`);
        assert.ok(!shown.includes(message), `${lang}: the program's words shown: ${shown}`);
      }
    } finally {
      await setLanguage('en');
    }
  }
});

test('a file a backup or an export left out is told why in the person\'s language, the disk full among them', async () => {
  const notes: [string, string][] = [
    ['Copy failed: No space left on device', 'copyNote.diskFull'],
    ['Could not create the backup file: No space left on device', 'copyNote.diskFull'],
    ['Copy failed: Read-only file system', 'copyNote.readOnly'],
    ['Could not create the backup folder: Permission denied', 'copyNote.notAllowed'],
    ['Copy failed: Input/output error', 'copyNote.writeFailed'],
    ['Already on this device.', 'copyNote.alreadyThere'],
    ['The file backing this item is missing.', 'copyNote.sourceMissing'],
    ['This item is no longer in the library.', 'copyNote.itemGone'],
    ['This item is no longer in the library (database is locked).', 'copyNote.itemGone'],
    ['Unlock the vault before exporting encrypted items.', 'error.exportNeedsVault'],
    ['The source file could not be opened: No such file or directory', 'copyNote.sourceUnreadable'],
    ['The copy did not read back identical — the destination may be failing.', 'copyNote.readBackDiffers'],
    ['Could not record the copy (database is locked).', 'copyNote.libraryError'],
  ];
  await setLanguage('de', async () => de);
  try {
    for (const [reason, key] of notes) {
      const shown = copyNoteText(reason);
      assert.equal(shown, de[key], reason);
      assert.ok(en[key], `${key} in English`);
      assert.doesNotMatch(shown, /\b(the|is|not|space|device|denied|failed|database)\b/i, `English in German: ${shown}`);
    }
    // A reason the page does not know is still told inside a sentence of the language.
    assert.match(copyNoteText('something new'), /^Das hat nicht geklappt/);
  } finally {
    await setLanguage('en');
  }
});

test("an import from inside the system's own folders is told at once, in English and German", async () => {
  const cases: [string, string, string][] = [
    ['/etc', '/etc', 'add_folder_v2'],
    ['/mnt/x/proc/1', '/proc', 'add_folder_v2'],
    ['/boot/grub; x', '/boot', 'add_folder_v2'],
    ['/root/Videos/a.mp4', '/root', 'add_medias'],
  ];
  for (const [lang, dict] of [['en', en], ['de', de]] as const) {
    await setLanguage(lang, async () => dict);
    try {
      for (const [path, folder, command] of cases) {
        const message = `${path} is in the system's own folder ${folder}; KelmoZib does not import from the system's own folders.`;
        const refusal = mapError(command, { code: 'PERMISSION_DENIED', message, reason: 'SYSTEM_FOLDER' });
        assert.equal(refusal.action, 'show');
        const shown = errorText(refusal);
        assert.equal(shown, dict['error.importSystemFolder']!.replace('{path}', path).replace('{folder}', folder), `${lang}: ${path}`);
        if (lang === 'de') assert.doesNotMatch(shown.replace(path, ''), /\b(the|is|folder|import)\b/, `English in German: ${shown}`);
      }
    } finally {
      await setLanguage('en');
    }
  }
});
