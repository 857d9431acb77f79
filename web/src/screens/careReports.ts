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

/**
 * Where the copies of one file are, each path shortened to what tells it from the others: the
 * folders all of them share are left out up to the last shared one ("…/Summer/Beach/a.jpg",
 * "…/Summer/Backup/a.jpg"). An empty path stays empty; with fewer than two paths, or little
 * to leave out, the paths stay whole.
 */
export function wherePaths(paths: string[]): string[] {
  const split = paths.map((p) => p.split('/'));
  const known = split.filter((_, i) => paths[i]);
  if (known.length < 2) return paths;
  const first = known[0]!;
  // Folders only: the file's own name is never left out.
  const folders = Math.min(...known.map((s) => s.length - 1));
  let shared = 0;
  while (shared < folders && known.every((s) => s[shared] === first[shared])) shared++;
  // Keep the last shared folder, so the place stays recognisable; the leading "" of an
  // absolute path counts as a segment.
  const cut = shared - 1;
  if (cut < 2) return paths;
  return paths.map((p, i) => (p ? `…/${split[i]!.slice(cut).join('/')}` : p));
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
