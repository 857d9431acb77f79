// Telling the library's reports apart and reading them as rows of the window's own words.
import type { LibraryExportReport, MergeReport, ReplaceReport, SnapshotInfo, TransferReport } from '../api/types';

export type TransferKind = 'export' | 'inspect' | 'merge' | 'replace';

/** Which transfer answered this report, by the members only that answer carries. */
export function transferKind(r: TransferReport): TransferKind {
  if ('backupPath' in r) return 'replace';
  if ('repairedPrimaries' in r || 'mediaWithoutLocalFiles' in r) return 'merge';
  if ('schemaVersion' in r) return 'inspect';
  return 'export';
}

export const asExport = (r: TransferReport) => r as LibraryExportReport;
export const asInspect = (r: TransferReport) => r as SnapshotInfo;
export const asMerge = (r: TransferReport) => r as MergeReport;
export const asReplace = (r: TransferReport) => r as ReplaceReport;

/** Merge rows that changed something first, then by name; untouched tables are left out. */
export function changedTables(r: MergeReport): MergeReport['tables'] {
  return [...r.tables]
    .filter((t) => t.inserted > 0 || t.updated > 0)
    .sort((a, b) => b.inserted + b.updated - (a.inserted + a.updated) || a.table.localeCompare(b.table));
}

/** The file name of a path, for a column too narrow for the whole path. */
export function baseName(path: string): string {
  const parts = path.split('/').filter(Boolean);
  return parts.length ? parts[parts.length - 1]! : path;
}

/** Short form of a content hash for display. */
export function shortHash(hash: string): string {
  return hash.length > 12 ? `${hash.slice(0, 12)}…` : hash;
}
