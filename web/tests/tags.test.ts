// The item states the core lists among an item's tags are not the person's tags.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { isSystemTagName, tagsOf } from '../src/screens/tags';

test('the states "hidden" and "encrypted" are told apart from tags in any case and spacing', () => {
  const cases: [string, boolean][] = [
    ['hidden', true], ['encrypted', true], [' Encrypted ', true], ['HIDDEN', true],
    ['hidden away', false], ['encrypt', false], ['seaside', false], ['', false],
  ];
  for (const [name, system] of cases) assert.equal(isSystemTagName(name), system, JSON.stringify(name));
});

test("an item's tags field holds the person's tags only", () => {
  assert.deepEqual(tagsOf({ tags: ['seaside', ' summer ', '', 'hidden', 'encrypted'] }), ['seaside', 'summer']);
  assert.deepEqual(tagsOf({ tags: ['encrypted'] }), []);
});
