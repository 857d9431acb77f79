// Figures that say what they count: a backup's and a claim's reports among the recent
// messages, and a duplicate group's items apart from its copies, in English and German.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import type { DuplicateGroup, DuplicateItem } from '../src/api/types';
import { setLanguage, type Dict } from '../src/i18n';
import { duplicateHeading } from '../src/screens/CareViews';
import { read } from './source';
import { ev, fold, lines } from './recentLines';

const de = JSON.parse(read('web/locales/de.json')) as Dict;

const backup = (done: number, total: number, recorded: number) => ({ done, total, kind: 'backup', recorded });
const claim = (done: number, total: number, recorded: number) => ({ done, total, kind: 'claim', recorded });

/** The reports of a claim as the core sends them: the files found while it looks, then each file
 *  examined, the last report with the copies it claimed. */
function claimReports(files: number, claimed: number, start = 0) {
  const out = [];
  let at = start;
  for (let found = 1; found <= files; found++) out.push(ev((at += 100), 'media:backup-progress', claim(0, found, 0)));
  for (let done = 0; done < files; done++) out.push(ev((at += 100), 'media:backup-progress', claim(done, files, 0)));
  out.push(ev((at += 100), 'media:backup-progress', claim(files, files, claimed)));
  return out;
}

test('a claim that claimed nothing is told so, never as a backup of every copy', () => {
  assert.deepEqual(lines(fold(claimReports(7, 0))), ['Claim finished: no copies claimed (7 files examined)']);
  assert.deepEqual(lines(fold(claimReports(7, 2))), ['Claim finished: 2 of 7 files claimed as copies']);
  assert.deepEqual(lines(fold(claimReports(1, 1))), ['Claim finished: 1 of 1 file claimed as a copy']);
  // While it runs: what it has found, then what it has examined.
  assert.deepEqual(lines(fold(claimReports(7, 0).slice(0, 3))), ['Claiming copies: 3 files found so far']);
  assert.deepEqual(lines(fold(claimReports(7, 0).slice(0, 10))), ['Claiming copies: 2 of 7 files examined']);
});

test('a backup counts the items it went through and the copies it made', () => {
  const run = (copied: number) => [
    ev(1, 'media:backup-progress', backup(0, 7, 0)),
    ev(2, 'media:backup-progress', backup(3, 7, copied > 0 ? 1 : 0)),
    ev(3, 'media:backup-progress', backup(7, 7, copied)),
  ];
  assert.deepEqual(lines(fold(run(0))), ['Backup finished: no copies made (7 items looked at)']);
  assert.deepEqual(lines(fold(run(9))), ['Backup finished: 9 copies made']);
  assert.deepEqual(lines(fold(run(9).slice(0, 2))), ['Backing up: 3 of 7 items']);
  // A backup and then a claim are two lines, each telling its own.
  const both = fold([...run(1), ...claimReports(2, 0, 10)]);
  assert.deepEqual(lines(both), ['Backup finished: 1 copy made', 'Claim finished: no copies claimed (2 files examined)']);
});

const row = (id: number, reachable = true): DuplicateItem =>
  ({ id, name: `${id}.jpg`, localPath: `/p/${id}.jpg`, folderId: null, size: 10, storage: 'reference', fileType: 1, thumbs: null, reachable });
const group = (items: DuplicateItem[], itemCount: number): DuplicateGroup =>
  ({ contentHash: 'h', count: items.length, itemSize: 10, reclaimable: 10 * (items.length - 1), items, itemCount, reachableReclaimable: 0 });

test('a group counts its items apart from their copies', async () => {
  assert.equal(duplicateHeading(group([row(1), row(2)], 2)), '2 items with the same file');
  assert.equal(duplicateHeading(group([row(1), row(1), row(2)], 2)), '2 items with the same file · 3 copies');
  assert.equal(duplicateHeading(group([row(1), row(1)], 1)), '1 item with this file · 2 copies');
  await setLanguage('de', async () => de);
  try {
    assert.equal(duplicateHeading(group([row(1), row(1), row(2)], 2)), '2 Objekte mit derselben Datei · 3 Kopien');
    assert.deepEqual(lines(fold(claimReports(7, 0))), ['Übernahme fertig: keine Kopie übernommen (7 Dateien geprüft)']);
  } finally {
    await setLanguage('en');
  }
});
