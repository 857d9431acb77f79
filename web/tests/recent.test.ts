// The recent messages tell the cover maker's work as one line per piece of work: the handfuls an
// import gives it are one line that counts them all, updated in place.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { type SeenEvent } from '../src/store/recent';
import { ev, fold, lines } from './recentLines';

const covers = (total: number, done: number, cancelled = 0) =>
  ({ total, done, generated: done, without: 0, cancelled });

/**
 * The reports of an import of `files` files whose covers are made `handful` at a time, each
 * handful a run of the cover maker that starts from nought (as the core sends them, one second
 * apart, the import's own report after each handful).
 */
function importWithCovers(files: number, handful: number, step = 1000, task = 'a', start = 0): SeenEvent[] {
  const out: SeenEvent[] = [];
  let at = start;
  let processed = 0;
  const importing = (done: boolean) =>
    ({ task_id: task, processed, total: files, done, imported_count: processed, skipped_count: 0, failed_count: 0 });
  while (processed < files) {
    const n = Math.min(handful, files - processed);
    processed += n;
    out.push(ev((at += step), 'folder:progress', importing(false)));
    out.push(ev((at += step), 'media:thumbnail-progress', covers(n, 0)));
    for (let d = 1; d <= n; d++) out.push(ev((at += step), 'media:thumbnail-progress', covers(n, d)));
    out.push(ev((at += step), 'media:covers-changed', Array.from({ length: n }, (_, i) => processed - n + i + 1)));
  }
  out.push(ev((at += step), 'folder:progress', importing(true)));
  return out;
}

test('the covers of one import are one line that counts every file, however many runs made them', () => {
  const list = fold(importWithCovers(227, 4));
  const told = lines(list);
  assert.deepEqual(told.filter((l) => l.startsWith('Covers')), ['Covers: 227 of 227'], told.join('\n'));
  assert.equal(told.filter((l) => l.startsWith('Import')).length, 1, told.join('\n'));
  // Among the fifty lines shown, the import's covers take one.
  assert.ok(list.length <= 3, told.join('\n'));
});

test('a run under way updates its line; runs far apart with no import between them are lines of their own', () => {
  const hour = 3_600_000;
  const list = fold([
    ev(0, 'media:thumbnail-progress', covers(3, 0)),
    ev(1, 'media:thumbnail-progress', covers(3, 1)),
    ev(2, 'media:thumbnail-progress', covers(3, 3)),
    ev(hour, 'media:thumbnail-progress', covers(2, 0)),
    ev(hour + 1, 'media:thumbnail-progress', covers(2, 1)),
  ]);
  assert.deepEqual(lines(list), ['Covers: 3 of 3', 'Covers: 1 of 2']);
  // A later handful that finds the maker still at work joins its run (the core keeps counting).
  const joined = fold([
    ev(0, 'media:thumbnail-progress', covers(4, 0)),
    ev(1, 'media:thumbnail-progress', covers(4, 4)),
    ev(2, 'media:thumbnail-progress', covers(8, 4)),
    ev(3, 'media:thumbnail-progress', covers(8, 8)),
  ]);
  assert.deepEqual(lines(joined), ['Covers: 8 of 8']);
});

test('a stopped run is counted once, also when covers under way finish after the stop', () => {
  const list = fold([
    ev(0, 'media:thumbnail-progress', covers(10, 0)),
    ev(1, 'media:thumbnail-progress', covers(10, 2)),
    ev(2, 'media:thumbnail-progress', covers(10, 2, 6)),
    ev(3, 'media:thumbnail-progress', covers(10, 3, 6)),
    ev(4, 'media:thumbnail-progress', covers(10, 4, 6)),
  ]);
  assert.equal(list.length, 1);
  assert.deepEqual(list[0]!.payload, { total: 10, done: 4, generated: 4, without: 0, cancelled: 6 });
});

test('two imports an hour apart are a line each, and so are their covers', () => {
  const first = importWithCovers(12, 4, 1000, 'a', 0);
  const second = importWithCovers(5, 4, 1000, 'b', 3_600_000);
  const told = lines(fold([...first, ...second]));
  assert.deepEqual(told.filter((l) => l.startsWith('Covers')), ['Covers: 12 of 12', 'Covers: 5 of 5'], told.join('\n'));
});
