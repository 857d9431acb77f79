import assert from 'node:assert/strict';
import { test } from 'node:test';
import type { TransferReport } from '../src/api/types';
import { baseName, changedTables, shortHash, transferKind } from '../src/screens/careReports';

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

test('names and hashes shortened for narrow columns', () => {
  assert.equal(baseName('/home/a/Videos/clip.mp4'), 'clip.mp4');
  assert.equal(baseName('/home/a/Videos/'), 'Videos');
  assert.equal(baseName(''), '');
  assert.equal(shortHash('0123456789abcdef'), '0123456789ab…');
  assert.equal(shortHash('abc'), 'abc');
});
