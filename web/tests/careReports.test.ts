import assert from 'node:assert/strict';
import { test } from 'node:test';
import type { TransferReport } from '../src/api/types';
import { baseName, changedTables, transferKind, wherePaths } from '../src/screens/careReports';

test('each transfer report is known by the members only its answer carries', () => {
  const cases: [TransferReport, string][] = [
    [{ path: '/x/lib.kzlib', byteSize: 10, tables: [], includedVaultRows: false }, 'export'],
    [{ path: '/x/lib.kzlib', byteSize: 10, schemaVersion: 17, supportedSchemaVersion: 17, tables: [], includesVaultRows: true }, 'inspect'],
    [{ tables: [], mediaWithoutLocalFiles: 0, repairedPrimaries: 0, repairedPosters: 0 }, 'merge'],
    [{ backupPath: '/x/backup', mediaTotal: 3, mediaInOtherContainer: 0 }, 'replace'],
  ];
  for (const [report, kind] of cases) assert.equal(transferKind(report), kind, JSON.stringify(report));
});

test('a merge lists only the tables it changed, the busiest first', () => {
  const r = {
    tables: [
      { table: 'tags', inserted: 0, updated: 0 },
      { table: 'folders', inserted: 2, updated: 0 },
      { table: 'assets', inserted: 5, updated: 1 },
      { table: 'contents', inserted: 1, updated: 1 },
    ],
    mediaWithoutLocalFiles: 0, repairedPrimaries: 0, repairedPosters: 0,
  };
  assert.deepEqual(changedTables(r).map((t) => t.table), ['assets', 'contents', 'folders']);
  assert.deepEqual(r.tables.map((t) => t.table), ['tags', 'folders', 'assets', 'contents'], 'the report itself is left as it came');
});

test('names shortened for narrow columns', () => {
  assert.equal(baseName('/home/a/Videos/clip.mp4'), 'clip.mp4');
  assert.equal(baseName('/home/a/Videos/'), 'Videos');
  assert.equal(baseName(''), '');
});

test('the copies of one file are told apart by the part of their paths that differs', () => {
  const cases: [string[], string[]][] = [
    // Same name in two folders under one long shared path: the shared part goes, the last shared folder stays.
    [['/home/ann/Pictures/2023 Summer/Beach/IMG_0001.jpg', '/home/ann/Pictures/2023 Summer/Backup/IMG_0001.jpg'],
      ['…/2023 Summer/Beach/IMG_0001.jpg', '…/2023 Summer/Backup/IMG_0001.jpg']],
    // Same folder, different names.
    [['/home/ann/Pictures/a.jpg', '/home/ann/Pictures/a copy.jpg'], ['…/Pictures/a.jpg', '…/Pictures/a copy.jpg']],
    // Three copies, one deeper than the others.
    [['/srv/m/x/y/f.png', '/srv/m/x/f.png', '/srv/m/z/f.png'], ['…/m/x/y/f.png', '…/m/x/f.png', '…/m/z/f.png']],
    // Little or nothing shared: whole paths.
    [['/a/f.jpg', '/b/f.jpg'], ['/a/f.jpg', '/b/f.jpg']],
    [['/home/f.jpg', '/home/g.jpg'], ['/home/f.jpg', '/home/g.jpg']],
    // A copy without a local path stays empty (the page names its place instead); one path stays whole.
    [['/home/ann/Pictures/Trip/a.jpg', '', '/home/ann/Pictures/Home/a.jpg'], ['…/Pictures/Trip/a.jpg', '', '…/Pictures/Home/a.jpg']],
    [['/home/ann/Pictures/a.jpg'], ['/home/ann/Pictures/a.jpg']],
  ];
  for (const [paths, want] of cases) {
    const shown = wherePaths(paths);
    assert.deepEqual(shown, want, paths.join(' | '));
    const told = shown.filter(Boolean);
    assert.equal(new Set(told).size, told.length, 'two copies look the same');
  }
});
