// The library's selection belongs to the items it was made among: a new search or filter lists
// other items and leaves nothing selected, so no action is offered for items out of view; a new
// order of the same items, or a change that lists the same items, keeps it.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { setTransport } from '../src/api/bridge';
import type { MediaItem } from '../src/api/types';
import { emptyQuery, library, listQuery, query, selection, setQuery, toggleSelected, type LibraryQuery } from '../src/store';

setTransport({
  invoke: async (command) => (command === 'count_medias' ? 3 : command === 'list_medias' ? [1, 2, 3].map((id) => ({ id, name: `n${id}` }) as MediaItem) : null),
  listen: () => () => {},
});

// Each change of the query after a listing of `from` with items 1 and 3 selected, and whether
// the selection stays.
const CASES: [string, Partial<LibraryQuery>, Partial<LibraryQuery>, boolean][] = [
  ['words typed in the search', {}, { keywords: 'harbour' }, false],
  ['other words searched', { keywords: 'harbour' }, { keywords: 'harbor' }, false],
  ['the search cleared', { keywords: 'harbour' }, { keywords: '' }, false],
  ['a space typed after the words (the same listing)', { keywords: 'harbour' }, { keywords: 'harbour ' }, true],
  ['a tag chosen', {}, { tags: ['beach'] }, false],
  ['a tag left out', {}, { excludeTags: ['beach'] }, false],
  ['a kind chosen', {}, { fileType: 2 }, false],
  ['a state chosen', {}, { states: ['offline'] }, false],
  ['a folder shown', {}, { containerId: 7 }, false],
  ['a collection shown', {}, { collectionId: 4, sortBy: 'manual' }, false],
  ['a span of capture dates', {}, { capturedFromMs: 0, capturedToMs: 86_399_999 }, false],
  ['hidden items shown', {}, { showHidden: true }, false],
  ['a search by meaning', {}, { semanticText: 'sunset' }, false],
  ['every filter cleared', { keywords: 'harbour', tags: ['beach'] }, { ...emptyQuery }, false],
  ['another order', {}, { sortBy: 'name', sortDir: 'asc' }, true],
  ['the same order the other way', { sortBy: 'name', sortDir: 'asc' }, { sortDir: 'desc' }, true],
  ['nothing changed', { tags: ['beach'] }, {}, true],
];

test('a new search or filter leaves nothing selected; a new order of the same items keeps the selection', async () => {
  try {
    for (const [name, from, change, kept] of CASES) {
      query.value = { ...emptyQuery, ...from };
      listQuery();
      await library.shown();
      toggleSelected(1, false);
      toggleSelected(3, true);
      setQuery(change);
      listQuery();
      await library.shown();
      assert.deepEqual([...selection.value].sort(), kept ? [1, 3] : [], name);
    }
  } finally {
    selection.value = new Set();
    query.value = { ...emptyQuery };
  }
});

test('the library read again (an import, a change elsewhere) keeps the selection', async () => {
  query.value = { ...emptyQuery, keywords: 'harbour' };
  listQuery();
  await library.shown();
  toggleSelected(2, false);
  await library.reset();
  listQuery();
  assert.deepEqual([...selection.value], [2]);
  selection.value = new Set();
  query.value = { ...emptyQuery };
});
