// The grid's pages: each page is asked for once and answers of an older listing are dropped;
// the listing's scope carries only the criteria that are set.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { setTransport } from '../src/api/bridge';
import type { MediaItem } from '../src/api/types';
import { PAGE_SIZE, PagedList, scopeOf, emptyQuery } from '../src/store';

setTransport({ invoke: async () => null, listen: () => () => {} });

const item = (id: number) => ({ id, name: `n${id}` }) as MediaItem;
const flush = () => new Promise((r) => setTimeout(r, 0));

test('pages are fetched once each, by offset', async () => {
  const asked: number[] = [];
  const list = new PagedList(
    async () => 1000,
    async (offset, limit) => {
      asked.push(offset);
      return Array.from({ length: limit }, (_, k) => item(offset + k));
    },
  );
  await list.reset();
  assert.equal(list.count.value, 1000);
  list.ensure(0, 10);
  list.ensure(5, PAGE_SIZE + 3);
  list.ensure(0, 10);
  await flush();
  assert.deepEqual(asked, [0, PAGE_SIZE]);
  assert.equal(list.item(PAGE_SIZE + 2)?.id, PAGE_SIZE + 2);
  assert.equal(list.item(5 * PAGE_SIZE), undefined);
  list.patch(3, (m) => ({ ...m, name: 'renamed' }));
  assert.equal(list.item(3)?.name, 'renamed');
});

test('an answer for a listing that was reset meanwhile is dropped', async () => {
  let release: (v: MediaItem[]) => void = () => {};
  const list = new PagedList(async () => 10, () => new Promise((r) => (release = r)));
  await list.reset();
  list.ensure(0, 5);
  await list.reset();
  release([item(99)]);
  await flush();
  assert.equal(list.item(0), undefined);
});

test('scopes carry only the criteria that are set', () => {
  assert.deepEqual(scopeOf(emptyQuery), { criteria: {}, showProtectedItems: false });
  const s = scopeOf({ ...emptyQuery, keywords: '  cat  dog ', fileType: 2, tags: ['a'], containerId: 4, showHidden: true, semanticText: 'beach' });
  assert.deepEqual(s, {
    criteria: { keywords: ['cat', 'dog'], tags: ['a'], fileType: 2, semantic: { text: 'beach' } },
    showProtectedItems: true,
    containerId: 4,
  });
});
