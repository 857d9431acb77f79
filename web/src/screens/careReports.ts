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

/** Library tables a person knows by a name of their own; every other table's rows are counted
 *  together as other records. */
export const NAMED_TABLES = [
  'assets', 'asset_resources', 'locations', 'folders', 'tags', 'asset_tags', 'collections', 'collection_items',
  'contents', 'playback_positions', 'storage_endpoints', 'libraries', 'video_frame_sets', 'content_embeddings',
  'content_frame_embeddings',
] as const;

/** Rows by what they are to a person: named tables in the order above, then "other" (null). */
export function groupTables<R extends { table: string }>(rows: R[], sum: (a: R[]) => Omit<R, 'table'>): { name: string | null; value: Omit<R, 'table'> }[] {
  const named = new Set<string>(NAMED_TABLES);
  const out: { name: string | null; value: Omit<R, 'table'> }[] = [];
  for (const name of NAMED_TABLES) {
    const r = rows.filter((x) => x.table === name);
    if (r.length) out.push({ name, value: sum(r) });
  }
  const other = rows.filter((x) => !named.has(x.table));
  if (other.length) out.push({ name: null, value: sum(other) });
  return out;
}
