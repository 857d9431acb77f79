// What the page says about the core's answers counts what happened, as many times as it
// happened: the audit's counts, the recent messages, the names of models and the plural of one.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { setLanguage, tn, type Dict } from '../src/i18n';
import { speechModelName } from '../src/screens/ModelsScreen';
import { fingerprintGroups, lanStatusText } from '../src/screens/SharingScreen';
import { auditRows } from '../src/screens/TrashScreen';
import { type SeenEvent } from '../src/store/recent';
import { ev, fold, lines } from './recentLines';
import { read } from './source';

const de = JSON.parse(read('web/locales/de.json')) as Dict;

// The audit answer lists the same fourteen kinds after every run; these are the counts it gave
// after one item was moved to the trash and the trash was emptied.
const AFTER_ONE_TRASHED_AND_EMPTIED: Record<string, number> = {
  media_trash_requested: 2, media_trashed: 1, media_permanently_deleted: 1, media_trash_emptied: 0, media_moved: 0,
  media_trash_reclaimed: 0, media_restored: 0, media_unlinked_from_library: 0, folder_delete_started: 0,
  folder_delete_finished: 0, folder_delete_failed: 0, folder_removed_from_library: 0, media_cleanup_completed: 0,
  media_cleanup_manual_run: 0,
};

test('the audit counts requests, not their log lines, and leaves out what its log never records', () => {
  const rows = new Map(auditRows(AFTER_ONE_TRASHED_AND_EMPTIED));
  assert.equal(rows.get('Moves to the trash asked for'), 1);
  assert.equal(rows.get('Items moved to the trash'), 1);
  assert.equal(rows.get('Items deleted from the trash'), 1);
  assert.ok(![...rows.keys()].some((k) => /emptied/i.test(k)), 'a row that is 0 whatever happened');
  // A request whose end was never written still counts once; two requests, twice.
  const requests = (lines: number) => new Map(auditRows({ media_trash_requested: lines })).get('Moves to the trash asked for');
  assert.deepEqual([0, 1, 2, 3, 4].map(requests), [0, 1, 1, 2, 2]);
});

test('one item is told of in the singular when the trash is emptied', async () => {
  assert.match(tn('trash.emptyPlain', 1), /^Its file goes/);
  assert.match(tn('trash.emptyPlain', 2), /^Their files go/);
  await setLanguage('de', async () => de);
  try {
    assert.match(tn('trash.emptyPlain', 1), /^Seine Datei kommt/);
    assert.match(tn('trash.emptyPlain', 3), /^Ihre Dateien kommen/);
  } finally {
    await setLanguage('en');
  }
});

test('recent messages keep one line per thing: progress updates its task\'s line', () => {
  const importing = (task: string, processed: number, done = false) =>
    ({ task_id: task, processed, total: 228, done, imported_count: processed, skipped_count: 0, failed_count: 0 });
  const events: SeenEvent[] = [];
  let at = 0;
  for (let i = 1; i <= 228; i++) events.push(ev(at++, 'folder:progress', importing('a', i)));
  events.push(ev(at++, 'folder:progress', importing('a', 228, true)));
  for (let i = 0; i < 40; i++) events.push(ev(at++, 'media:preview-frames-progress', { remaining: 0, active: false, started: false }));
  events.push(ev(at++, 'folder:progress', importing('b', 5)));
  const list = fold(events);
  assert.deepEqual(lines(list), ['Import finished: 228 imported, 0 skipped, 0 failed', 'Preview frames are ready', 'Import: 5 of 228 files']);
  assert.equal(list[0]!.at, 228, 'the task\'s line has the time of its last report');
});

test('a task that ended and starts again is a new line; the same report twice is one', () => {
  const frames = (active: boolean, remaining: number) => ({ remaining, active, started: active });
  const list = fold([
    ev(1, 'media:preview-frames-progress', frames(true, 3)),
    ev(2, 'media:preview-frames-progress', frames(true, 1)),
    ev(3, 'media:preview-frames-progress', frames(false, 0)),
    ev(4, 'media:preview-frames-progress', frames(false, 0)),
    ev(5, 'media:preview-frames-progress', frames(true, 2)),
    ev(6, 'volumes:changed', [{ id: 1 }]),
    ev(7, 'volumes:changed', [{ id: 1 }]),
    ev(8, 'volumes:changed', [{ id: 1 }, { id: 2 }]),
    ev(9, 'e2e:vault-locked', { reason: 'idle' }),
    ev(10, 'e2e:vault-locked', { reason: 'idle' }),
  ]);
  assert.deepEqual(list.map((e) => e.at), [4, 5, 7, 8, 10]);
});

test('covers made in one go are one line that counts them all; the list keeps its bound', () => {
  const list = fold([ev(0, 'media:covers-changed', [1, 2]), ev(1000, 'media:covers-changed', [2, 3]), ev(60_000, 'media:covers-changed', [4])]);
  assert.deepEqual(list.map((e) => e.payload), [[1, 2, 3], [4]]);
  const many = fold(Array.from({ length: 30 }, (_, i) => ev(i, 'e2e:vault-locked', { reason: i % 2 ? 'idle' : 'sleep' })), 10);
  assert.equal(many.length, 10);
  assert.equal(many.at(-1)!.at, 29);
});

test('speech models go by their makers\' names, never the core\'s identifiers', () => {
  const credits = (name: string) => ({ credits: [{ name, author: 'x', license: 'y', homepage: 'z' }] });
  assert.equal(speechModelName('parakeet', credits('Parakeet TDT 0.6B v2')), 'Parakeet TDT 0.6B v2');
  assert.equal(speechModelName('fun_asr_nano', credits('Fun-ASR-Nano')), 'Fun-ASR-Nano');
  for (const model of ['parakeet', 'fun_asr_nano'] as const) {
    for (const status of [null, { credits: [] }]) {
      const name = speechModelName(model, status);
      assert.ok(name && name !== model && !name.includes('_'), `${model}: ${name}`);
    }
  }
});

test('a fingerprint is shown in groups of four for reading', () => {
  const hex = 'a'.repeat(8) + '0123456789abcdef'.repeat(3) + 'b'.repeat(8);
  const shown = fingerprintGroups(hex);
  assert.equal(shown.replace(/ /g, ''), hex);
  assert.deepEqual(shown.split(' ').map((g) => g.length), Array(16).fill(4));
  assert.equal(fingerprintGroups('abcdef'), 'abcd ef');
});

test("the LAN server's status says where it runs, and never stands in for an address it could not find", async () => {
  const en = JSON.parse(read('web/locales/en.json')) as Dict;
  const cases: [Parameters<typeof lanStatusText>[0], string][] = [
    [null, en['sharing.stopped']!],
    [{ running: false }, en['sharing.stopped']!],
    [{ running: true, lanIp: '192.168.77.5', port: 47210 }, 'Running at 192.168.77.5, port 47210.'],
    [{ running: true, port: 47210 }, "Running on port 47210; this computer's address on the network could not be found."],
  ];
  await setLanguage('en');
  for (const [status, said] of cases) assert.equal(lanStatusText(status), said, JSON.stringify(status));
  await setLanguage('de', async () => de);
  assert.equal(lanStatusText({ running: true, port: 47210 }), 'Läuft auf Port 47210; die Adresse dieses Computers im Netzwerk wurde nicht gefunden.');
  await setLanguage('en');
});
