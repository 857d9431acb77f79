// The Models screen offers only what can be done and says what the core did: Remove only for a
// model with files in place, an import told by what it took, and the video tools in words.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { setLanguage, type Dict } from '../src/i18n';
import { importTold, removable, toolsVersion } from '../src/screens/ModelsScreen';
import { read } from './source';

const de = JSON.parse(read('web/locales/de.json')) as Dict;
const file = (name: string, installed: boolean) => ({ name, url: `https://example.invalid/${name}`, mirrorUrl: null, size: 1, installed });

test('Remove is offered only for a model with a file in place', () => {
  assert.equal(removable(null), false);
  assert.equal(removable(undefined), false);
  assert.equal(removable({ installed: false, files: [file('a', false), file('b', false)] }), false);
  assert.equal(removable({ installed: false, files: [file('a', true), file('b', false)] }), true);
  assert.equal(removable({ installed: true, files: [file('a', true), file('b', true)] }), true);
});

test('an import is told by what it took, and is a failure when it took nothing or could not use a file', () => {
  const cases: [Parameters<typeof importTold>[1], RegExp, 'ok' | 'info' | 'error'][] = [
    [{ installed: ['a.onnx', 'b.onnx'], unrecognized: [], failed: [], complete: true },
      /^Search by meaning is ready: the files a\.onnx, b\.onnx were installed\.$/, 'ok'],
    [{ installed: ['a.onnx'], unrecognized: [], failed: [], complete: false },
      /^The file a\.onnx was installed, but Search by meaning still needs its other files\.$/, 'info'],
    [{ installed: [], unrecognized: ['notes.txt'], failed: [], complete: false },
      /^None of the files you picked was installed for Search by meaning\. notes\.txt is not a file of Search by meaning\.$/, 'error'],
    [{ installed: [], unrecognized: [], failed: [{ file: 'a.onnx', error: 'checksum mismatch: expected 00, got 11' }], complete: false },
      /^None of the files .* a\.onnx could not be used: /, 'error'],
    [{ installed: [], unrecognized: [], failed: [], complete: true }, /^Search by meaning was already installed/, 'ok'],
  ];
  for (const [report, said, kind] of cases) {
    const told = importTold('Search by meaning', report);
    assert.match(told.text, said);
    assert.equal(told.kind, kind, told.text);
    assert.doesNotMatch(told.text, /^Model imported|imported\.$/);
  }
});

test('the video tools are named in words, their version as a person reads it', async () => {
  assert.equal(toolsVersion('5.1.9-0+deb12u1'), '5.1.9');
  assert.equal(toolsVersion('n7.0.2'), '7.0.2');
  assert.equal(toolsVersion('6.1'), '6.1');
  assert.equal(toolsVersion(null), '');
  await setLanguage('de', async () => de);
  try {
    const told = importTold('Suche nach Bedeutung', { installed: [], unrecognized: ['x', 'y'], failed: [], complete: false });
    assert.match(told.text, /^Keine der ausgewählten Dateien wurde für Suche nach Bedeutung installiert\. x, y gehören nicht zu Suche nach Bedeutung\.$/);
  } finally {
    await setLanguage('en', async () => ({}));
  }
});
