// The grid's pages: each page is asked for once and answers of an older listing are dropped;
// the listing's scope carries only the criteria that are set, and its order is one the menu lists.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { setTransport } from '../src/api/bridge';
import type { MediaItem } from '../src/api/types';
import { PAGE_SIZE, PAGES_KEPT, PagedList, emptyQuery, library, listQuery, query, scopeOf, setQuery } from '../src/store';

const quiet = { invoke: async () => null, listen: () => () => {} };
setTransport(quiet);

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

test('a long scroll keeps the pages near the view and asks again for one it dropped', async () => {
  const pagesInAll = 3 * PAGES_KEPT;
  const asked: number[] = [];
  const list = new PagedList(
    async () => pagesInAll * PAGE_SIZE,
    async (offset, limit) => {
      asked.push(offset / PAGE_SIZE);
      return Array.from({ length: limit }, (_, k) => item(offset + k));
    },
  );
  await list.reset();
  for (let p = 0; p < pagesInAll; p++) {
    list.ensure(p * PAGE_SIZE, p * PAGE_SIZE + 10);
    await flush();
  }
  const held = Array.from({ length: pagesInAll }, (_, p) => list.item(p * PAGE_SIZE) !== undefined);
  assert.ok(held.filter(Boolean).length <= PAGES_KEPT + 1, `${held.filter(Boolean).length} pages held`);
  assert.ok(held.slice(pagesInAll - PAGES_KEPT).every(Boolean), 'the pages nearest the view stay');
  assert.equal(list.item(0), undefined, 'the farthest page went');
  assert.equal(list.item((pagesInAll - 1) * PAGE_SIZE + 5)?.id, (pagesInAll - 1) * PAGE_SIZE + 5);

  // Back at the top: the dropped page is asked for again, and shown.
  list.ensure(0, 10);
  await flush();
  assert.deepEqual(asked.filter((p) => p === 0).length, 2);
  assert.equal(list.item(3)?.id, 3);
});

/** A listing whose count and pages answer when the test says so. */
function heldList(countPauseMs = 0) {
  const counts: ((n: number) => void)[] = [];
  const pages: { offset: number; answer: (items: MediaItem[]) => void }[] = [];
  const list = new PagedList(
    () => new Promise<number>((r) => counts.push(r)),
    (offset) => new Promise<MediaItem[]>((r) => pages.push({ offset, answer: r })),
    () => '',
    countPauseMs,
  );
  return { list, counts, pages };
}
const ids = (list: PagedList, n: number) => Array.from({ length: n }, (_, i) => list.item(i)?.id);

test('a new listing shows its first page before its count, and the older one until then', async () => {
  const { list, counts, pages } = heldList();
  const first = list.reset();
  assert.equal(pages.length, 1);
  assert.equal(counts.length, 0, 'the count is asked for once the first page is in');
  assert.equal(list.count.value, null);
  pages[0]!.answer(Array.from({ length: PAGE_SIZE }, (_, k) => item(k)));
  await flush();
  assert.equal(list.count.value, PAGE_SIZE, 'a full first page shows before the count');
  assert.equal(list.counted.value, false);
  assert.equal(counts.length, 1);
  counts[0]!(5000);
  await first;
  assert.equal(list.count.value, 5000);
  assert.equal(list.counted.value, true);

  // The next listing: the older items and count stay until its first page arrives, and no page
  // of the older listing is asked for meanwhile.
  const second = list.reset();
  list.ensure(PAGE_SIZE, 2 * PAGE_SIZE);
  assert.equal(pages.length, 2);
  await flush();
  assert.equal(list.item(0)?.id, 0);
  assert.equal(list.count.value, 5000);
  pages[1]!.answer([item(7), item(8)]);
  await flush();
  assert.deepEqual(ids(list, 3), [7, 8, undefined]);
  assert.equal(list.count.value, 2, 'a short first page is the whole listing');
  assert.equal(list.counted.value, true);
  await flush();
  counts[1]!(2);
  await second;
  assert.equal(list.count.value, 2);
});

test('resets asked for while one is on its way fold into one for the newest listing', async () => {
  const { list, counts, pages } = heldList();
  const a = list.reset();
  list.reset();
  const c = list.reset();
  assert.equal(pages.length, 1, 'one first page on its way at a time');
  pages[0]!.answer([item(1)]);
  await flush();
  assert.equal(list.item(0), undefined, 'the answer of an older listing is dropped');
  assert.equal(counts.length, 0, 'nor is its count asked for');
  assert.equal(pages.length, 2, 'the newest listing is asked for once the older answer is in');
  pages[1]!.answer([item(3)]);
  await flush();
  assert.equal(list.item(0)?.id, 3);
  assert.equal(list.count.value, 1);
  assert.equal(counts.length, 1);
  counts[0]!(1);
  await Promise.all([a, c]);
  assert.equal(list.count.value, 1);
});

test('a page the view scrolled past is kept without drawing the view again', async () => {
  const { list, counts, pages } = heldList();
  const first = list.reset();
  pages[0]!.answer(Array.from({ length: PAGE_SIZE }, (_, k) => item(k)));
  await flush();
  counts[0]!(10 * PAGE_SIZE);
  await first;
  list.ensure(PAGE_SIZE, PAGE_SIZE + 10);
  const passed = pages.at(-1)!;
  list.ensure(5 * PAGE_SIZE, 5 * PAGE_SIZE + 10);
  const here = pages.at(-1)!;
  const before = list.version.value;
  passed.answer([item(PAGE_SIZE)]);
  await flush();
  assert.equal(list.version.value, before);
  assert.equal(list.item(PAGE_SIZE)?.id, PAGE_SIZE, 'its items are there when the view comes back');
  here.answer([item(5 * PAGE_SIZE)]);
  await flush();
  assert.equal(list.version.value, before + 1);
});

test('a page of a listing that was reset meanwhile is dropped', async () => {
  const { list, counts, pages } = heldList();
  const first = list.reset();
  pages[0]!.answer(Array.from({ length: PAGE_SIZE }, (_, k) => item(k)));
  await flush();
  counts[0]!(1000);
  await first;
  list.ensure(PAGE_SIZE, PAGE_SIZE + 1);
  assert.equal(pages.at(-1)!.offset, PAGE_SIZE);
  const late = pages.at(-1)!;
  const second = list.reset();
  late.answer([item(99)]);
  pages.at(-1)!.answer([item(5)]);
  await flush();
  await flush();
  counts[1]!(1);
  await second;
  assert.equal(list.item(PAGE_SIZE), undefined);
  assert.equal(list.item(0)?.id, 5);
});

test('the library is listed once for each query that lists other items', async () => {
  const asked: string[] = [];
  setTransport({
    invoke: async (command, args) => {
      if (command === 'count_medias') return 0;
      if (command === 'list_medias') asked.push(JSON.stringify(args.criteria));
      return [];
    },
    listen: () => () => {},
  });
  try {
    setQuery({ keywords: 'cat' });
    listQuery();
    setQuery({ keywords: 'cat ' }); // the same listing
    listQuery();
    await library.shown();
    setQuery({ keywords: 'cat dog' });
    listQuery();
    listQuery();
    await library.shown();
    assert.deepEqual(asked, ['{"keywords":["cat"]}', '{"keywords":["cat","dog"]}']);
    assert.equal(library.shownAs.value, 'cat dog');
  } finally {
    setQuery({ ...emptyQuery });
    setTransport(quiet);
  }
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

test('while typing, the count of a listing waits for a pause and is skipped for a newer listing', async () => {
  const { list, counts, pages } = heldList(60_000);
  const full = () => Array.from({ length: PAGE_SIZE }, (_, k) => item(k));
  const first = list.reset();
  pages[0]!.answer(full());
  await flush();
  assert.equal(counts.length, 1, 'the first listing asks for its count at once');
  counts[0]!(9000);
  await first;

  // A keystroke: its first page is shown, its count waits.
  list.reset();
  pages[1]!.answer(full());
  await flush();
  assert.equal(list.item(0)?.id, 0);
  assert.equal(counts.length, 1, 'no count asked for before the pause');
  // The next keystroke within the pause: the earlier count is never asked for.
  list.reset();
  await flush();
  assert.equal(pages.length, 3, 'the next listing is asked for at once');
  pages[2]!.answer([item(4), item(5)]);
  await flush();
  assert.deepEqual(ids(list, 2), [4, 5]);
  assert.equal(counts.length, 1, 'the skipped listing asked for no count');
  assert.equal(list.counted.value, true, 'a short first page is its own count');
  list.reset(); // ends the pause still running (and its timer)

  // The pause ends early only through a reset; a listing whose pause has run asks once.
  const { list: paused, counts: pausedCounts, pages: pausedPages } = heldList(1);
  const a = paused.reset();
  pausedPages[0]!.answer(full());
  await flush();
  pausedCounts[0]!(500);
  await a;
  const b = paused.reset();
  pausedPages[1]!.answer(full());
  await new Promise((r) => setTimeout(r, 20));
  assert.equal(pausedCounts.length, 2, 'the count is asked for once the pause is over');
  pausedCounts[1]!(700);
  await b;
  assert.equal(paused.count.value, 700);
});

test("a collection's own order lasts while the collection is shown", () => {
  const collection = { ...emptyQuery, collectionId: 4, sortBy: 'manual' as const, sortDir: 'asc' as const };
  try {
    setQuery(collection);
    assert.deepEqual([query.value.sortBy, query.value.sortDir], ['manual', 'asc']);
    // Clear filters keeps the order it is on: the collection's own goes with the collection.
    setQuery({ ...emptyQuery, sortBy: query.value.sortBy, sortDir: query.value.sortDir });
    assert.deepEqual([query.value.collectionId, query.value.sortBy, query.value.sortDir], [null, emptyQuery.sortBy, emptyQuery.sortDir]);
    // An order of the menu is kept.
    setQuery({ ...collection, sortBy: 'name' });
    setQuery({ collectionId: null });
    assert.deepEqual([query.value.sortBy, query.value.sortDir], ['name', 'asc']);
  } finally {
    setQuery({ ...emptyQuery });
  }
});
