// The panic shortcut reads as a person writes a shortcut, while the setting keeps the form the
// desktop's shortcut service takes.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { setLanguage, t, type Dict } from '../src/i18n';
import { shortcutShown, shortcutStored } from '../src/screens/shortcut';
import { read } from './source';

const de = JSON.parse(read('web/locales/de.json')) as Dict;

test('a stored shortcut is shown as a person writes it, and what they type is stored as before', () => {
  const shown: [string | null, string][] = [
    ['<Ctrl><Alt>L', 'Ctrl+Alt+L'], ['<Control><Shift>k', 'Ctrl+Shift+K'], ['<Primary><Alt>F12', 'Ctrl+Alt+F12'],
    ['<Super>Delete', 'Super+Delete'], [null, ''], ['', ''],
  ];
  for (const [stored, want] of shown) assert.equal(shortcutShown(stored), want, String(stored));
  const stored: [string, string | null][] = [
    ['Ctrl+Alt+L', '<Ctrl><Alt>L'], ['ctrl + alt + l', '<Ctrl><Alt>L'], ['Strg+Alt+L', '<Ctrl><Alt>L'],
    ['Shift+Ctrl+F5', '<Shift><Ctrl>F5'], ['<Ctrl><Alt>L', '<Ctrl><Alt>L'], ['  ', null], ['Ctrl++', '<Ctrl>+'],
  ];
  for (const [typed, want] of stored) assert.equal(shortcutStored(typed), want, typed);
  // Shown and typed back, a shortcut stays the same.
  for (const s of ['<Ctrl><Alt>L', '<Shift><Super>F9']) assert.equal(shortcutStored(shortcutShown(s)), s);
  assert.doesNotMatch(t('vaults.panicShortcutExample'), /[<>]/);
});

test('in German the control key is written Strg', async () => {
  await setLanguage('de', async () => de);
  try {
    assert.equal(shortcutShown('<Ctrl><Alt>L'), 'Strg+Alt+L');
    assert.equal(shortcutStored(shortcutShown('<Ctrl><Alt>L')), '<Ctrl><Alt>L');
    assert.equal(t('vaults.panicShortcutExample'), 'Strg+Alt+L');
  } finally {
    await setLanguage('en', async () => ({}));
  }
});
