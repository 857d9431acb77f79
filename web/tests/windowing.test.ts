import assert from 'node:assert/strict';
import { test } from 'node:test';
import { nextFocus } from '../src/components/Dialog';
import { columnsFor, computeWindow, isJump, itemsToFetch, moveIndex, rowsTop, scrollToRow, slotCount } from '../src/components/windowing';

test('columns fill the width with tiles no smaller than the minimum', () => {
  const cases: [number, number, number, number][] = [
    [1000, 176, 12, 5],
    [187, 176, 12, 1],
    [100, 176, 12, 1],
    [0, 176, 12, 1],
    [1064, 176, 12, 5], // 6 tiles need 6*176+5*12 = 1116
    [1116, 176, 12, 6],
  ];
  for (const [w, min, gap, cols] of cases) assert.equal(columnsFor(w, min, gap), cols, `${w}px`);
});

test('only the visible rows and the overscan are rendered, at any depth', () => {
  const g = { width: 1000, minTileWidth: 176, rowHeight: 228, gap: 12, count: 100_000 };
  const top = computeWindow(g, 0, 700, 2);
  assert.equal(top.columns, 5);
  assert.equal(top.rows, 20_000);
  assert.equal(top.totalHeight, 20_000 * 228);
  assert.equal(top.firstRow, 0);
  assert.equal(top.endRow, Math.ceil(700 / 228) + 2);
  assert.equal(top.startIndex, 0);
  assert.equal(top.endIndex, top.endRow * 5);

  const deep = computeWindow(g, 228 * 10_000 + 100, 700, 2);
  assert.equal(deep.firstRow, 10_000 - 2);
  assert.equal(deep.startIndex, (10_000 - 2) * 5);
  assert.ok(deep.endIndex - deep.startIndex <= (Math.ceil(700 / 228) + 1 + 4) * 5, 'no more than a screen and overscan');

  // Scrolled past the end (a shrinking list): the window clamps to the last rows.
  const past = computeWindow({ ...g, count: 12 }, 99_999, 700, 2);
  assert.equal(past.endIndex, 12);
  assert.equal(past.startIndex, 0);

  const empty = computeWindow({ ...g, count: 0 }, 0, 700);
  assert.deepEqual([empty.rows, empty.startIndex, empty.endIndex, empty.totalHeight], [0, 0, 0, 0]);

  // The last row is partly filled.
  const last = computeWindow({ ...g, count: 13 }, 0, 10_000, 0);
  assert.equal(last.rows, 3);
  assert.equal(last.endIndex, 13);
});

test('recycled tiles: the indices a window holds never share a slot, at any depth or size', () => {
  const cases = [
    { width: 1000, height: 700, rowHeight: 228, count: 100000 },
    { width: 1000, height: 701, rowHeight: 228, count: 100000 },
    { width: 400, height: 228, rowHeight: 228, count: 7 },
    { width: 1600, height: 1000, rowHeight: 56, count: 5000 },
    { width: 300, height: 0, rowHeight: 100, count: 50 },
  ];
  for (const c of cases) {
    const g = { width: c.width, minTileWidth: 176, rowHeight: c.rowHeight, gap: 12, count: c.count };
    const rows = Math.ceil(c.count / columnsFor(c.width, 176, 12));
    for (const top of [0, 1, c.rowHeight / 2, c.rowHeight * 3 + 7, (rows * c.rowHeight) / 2, rows * c.rowHeight]) {
      const w = computeWindow(g, top, c.height);
      const slots = slotCount(c.height, c.rowHeight, w.columns);
      const used = new Set<number>();
      for (let i = w.startIndex; i < w.endIndex; i++) used.add(i % slots);
      assert.equal(used.size, w.endIndex - w.startIndex, `${JSON.stringify(c)} at ${top}: two shown tiles share a slot`);
    }
  }
});

test('keys move through the grid and stop at its edges', () => {
  const cases: [string, number, number | null][] = [
    ['ArrowRight', 7, 8],
    ['ArrowLeft', 0, 0],
    ['ArrowDown', 7, 12],
    ['ArrowDown', 97, 99],
    ['ArrowUp', 3, 0],
    ['PageDown', 0, 15],
    ['PageUp', 12, 0],
    ['Home', 50, 0],
    ['End', 5, 99],
    ['a', 5, null],
  ];
  for (const [key, from, to] of cases) assert.equal(moveIndex(key, from, 5, 100, 3), to, `${key} from ${from}`);
  assert.equal(moveIndex('ArrowDown', 0, 5, 0, 3), null);
});

test('a row scrolled into view moves the least', () => {
  assert.equal(scrollToRow(0, 100, 250, 400), 0);
  assert.equal(scrollToRow(3, 100, 0, 400), 0);
  assert.equal(scrollToRow(5, 100, 0, 400), 200);
});

test('Tab wraps inside a dialog', () => {
  const items = ['a', 'b', 'c'];
  assert.equal(nextFocus(items, 'c', false), 'a');
  assert.equal(nextFocus(items, 'a', true), 'c');
  assert.equal(nextFocus(items, 'b', false), 'c');
  assert.equal(nextFocus(items, 'z', false), 'a');
  assert.equal(nextFocus(items, null, true), 'c');
  assert.equal(nextFocus([], 'a', false), undefined);
});

test('a scroll past a whole viewport is a jump, and a jumping view asks for no pages', () => {
  const cases: [number, number, number, boolean][] = [
    [0, 228, 700, false],
    [0, 700, 700, false], // exactly one viewport: every row between was on screen
    [0, 701, 700, true],
    [2100, 0, 700, true], // upwards too
    [228 * 10_000, 228 * 10_000 + 3 * 700, 700, true],
    [0, 10, 0, true], // a view of no height sees nothing between
  ];
  for (const [from, to, height, jump] of cases) assert.equal(isJump(from, to, height), jump, `${from} -> ${to} in ${height}px`);

  const g = { width: 1000, minTileWidth: 176, rowHeight: 228, gap: 12, count: 100_000 };
  const deep = computeWindow(g, 228 * 10_000, 700, 1);
  assert.deepEqual(itemsToFetch(deep, false), [deep.startIndex, deep.endIndex]);
  assert.equal(itemsToFetch(deep, true), null, 'the rows a jump passes over are not fetched');
  assert.equal(itemsToFetch(computeWindow({ ...g, count: 0 }, 0, 700), false), null);
});

test('a block of rows moved by a jump covers the view wherever it lands and stays within the grid', () => {
  const g = { width: 854, minTileWidth: 176, rowHeight: 228, gap: 12, count: 100_001 };
  const height = 722;
  const total = computeWindow(g, 0, height, 1).totalHeight;
  const rowsOf = (top: number) => {
    const w = computeWindow(g, top, height, 1);
    return w.endRow - w.firstRow;
  };
  // Blocks rendered at the grid's top (no row kept above the view), in its middle at a row's
  // start and part-way into a row (one more row in view), and at its end.
  const blocks = [rowsOf(0), rowsOf(228 * 500), rowsOf(228 * 500 + 200), rowsOf(total)];
  assert.deepEqual(blocks, [5, 6, 7, 5]);
  for (const block of blocks) {
    // Every top a view of three viewports a frame passes, and the ends of the grid, aligned to
    // rows or not.
    const tops = [0, 1, 227, total - height, total - height - 1, total];
    for (let top = 0; top < total; top += 3 * height) tops.push(top, top + 113);
    for (const top of tops) {
      const w = computeWindow(g, top, height, 1);
      const at = rowsTop(w, block, g.rowHeight);
      const seen = Math.max(0, Math.min(top, total - height));
      const what = `a block of ${block} rows at ${at} for a view at ${seen}`;
      assert.ok(at % g.rowHeight === 0 && at >= 0, what);
      assert.ok(at + block * g.rowHeight <= total, `${what} ends within the grid`);
      // Every block here is at least as tall as the rows in view (at most 5): it covers the view.
      assert.ok(at <= seen && at + block * g.rowHeight >= seen + height, `${what} covers it`);
    }
  }

  // A block rendered for its own window stays where the render put it.
  const cases: [number, number][] = [[0, 0], [228 * 500, 499], [total, computeWindow(g, total, height, 1).firstRow]];
  for (const [top, firstRow] of cases) {
    const w = computeWindow(g, top, height, 1);
    assert.equal(w.firstRow, firstRow);
    assert.equal(rowsTop(w, w.endRow - w.firstRow, g.rowHeight), firstRow * g.rowHeight, `rendered at ${top}`);
  }
  // A grid shorter than the block: the block starts at the top.
  const short = computeWindow({ ...g, count: 5 }, 0, height, 1);
  assert.equal(rowsTop(short, 6, g.rowHeight), 0);
});
