// The screens' addresses, the library's query and the arguments the listing commands take for
// it. Kept free of the rest of the store: the page's early script (early.ts) asks for the
// library's first page with these while the page's own script still loads.
import { callEarly } from '../api/bridge';
import { countMedias, getThumbnailCacheDir, listMedias, type MediaScope } from '../api/commands';
import type { MediaCriteria, SortBy, SortDir } from '../api/types';

export type ScreenId =
  | 'library'
  | 'import'
  | 'tags'
  | 'trash'
  | 'vaults'
  | 'care'
  | 'sharing'
  | 'models'
  | 'settings';
export const SCREENS: ScreenId[] = ['library', 'import', 'tags', 'trash', 'vaults', 'care', 'sharing', 'models', 'settings'];
/** The screen shown when the address names none. */
export const FIRST_SCREEN: ScreenId = 'library';
/** The screen a "#/name" address names, if any. */
export function screenFromHash(hash: string): ScreenId | null {
  const name = hash.replace(/^#\/?/, '');
  return (SCREENS as string[]).includes(name) ? (name as ScreenId) : null;
}

export interface LibraryQuery {
  keywords: string;
  fileType: number | null;
  tags: string[];
  excludeTags: string[];
  states: string[];
  excludeStates: string[];
  capturedFromMs: number | null;
  capturedToMs: number | null;
  semanticText: string;
  similarTo: number | null;
  containerId: number | null;
  collectionId: number | null;
  showHidden: boolean;
  sortBy: SortBy;
  sortDir: SortDir;
}
export const emptyQuery: LibraryQuery = {
  keywords: '',
  fileType: null,
  tags: [],
  excludeTags: [],
  states: [],
  excludeStates: [],
  capturedFromMs: null,
  capturedToMs: null,
  semanticText: '',
  similarTo: null,
  containerId: null,
  collectionId: null,
  showHidden: false,
  sortBy: 'imported',
  sortDir: 'desc',
};

/**
 * The query with an order the Sort menu lists: a collection's own order ("manual") applies only
 * while a collection is shown, so a query that leaves the collection goes back to the library's
 * first order.
 */
export function withListedOrder(q: LibraryQuery): LibraryQuery {
  if (q.sortBy !== 'manual' || q.collectionId !== null) return q;
  return { ...q, sortBy: emptyQuery.sortBy, sortDir: emptyQuery.sortDir };
}

/** Items per fetched page of the grid. */
export const PAGE_SIZE = 120;

/** The criteria and scope the listing commands take for a query, with or without an open vault. */
export function scopeFor(q: LibraryQuery, vaultOpen: boolean): MediaScope {
  const c: MediaCriteria = {};
  const words = q.keywords.trim().split(/\s+/).filter(Boolean);
  if (words.length) c.keywords = words;
  if (q.tags.length) c.tags = q.tags;
  if (q.excludeTags.length) c.excludeTags = q.excludeTags;
  if (q.states.length) c.states = q.states as MediaCriteria['states'];
  if (q.excludeStates.length) c.excludeStates = q.excludeStates as MediaCriteria['excludeStates'];
  if (q.fileType !== null) c.fileType = q.fileType;
  if (q.capturedFromMs !== null) c.capturedFromMs = q.capturedFromMs;
  if (q.capturedToMs !== null) c.capturedToMs = q.capturedToMs;
  if (q.semanticText.trim()) c.semantic = { text: q.semanticText.trim() };
  else if (q.similarTo !== null) c.semantic = { similarTo: q.similarTo };
  // Items of the open vault are shown with the rest; hidden items only when asked for.
  if (vaultOpen && !q.showHidden && !q.states.includes('hidden')) c.excludeStates = [...(c.excludeStates ?? []), 'hidden'];
  const scope: MediaScope = { criteria: c, showProtectedItems: q.showHidden || vaultOpen };
  if (q.containerId !== null) scope.containerId = q.containerId;
  if (q.collectionId !== null) scope.collectionId = q.collectionId;
  return scope;
}

/** The arguments of one page of a query's listing. */
export function pageArgs(q: LibraryQuery, vaultOpen: boolean, offset: number, limit: number) {
  return { ...scopeFor(q, vaultOpen), offset, limit, sortBy: q.sortBy, sortDir: q.sortDir };
}

/**
 * When the page opens on the library: its first page and its count are asked for at once, with
 * the arguments the store asks with on start (the empty query, no vault open yet), so the core
 * works on them while the page's script loads and the store's first asks take these answers.
 */
export function askLibraryEarly(hash: string): void {
  if ((screenFromHash(hash) ?? FIRST_SCREEN) !== 'library') return;
  // The page first: it is what the first frame shows, and the first asked takes the connection
  // the library was opened on, whose cache holds the pages the listing reads.
  callEarly(listMedias.commandName, pageArgs(emptyQuery, false, 0, PAGE_SIZE));
  callEarly(countMedias.commandName, { ...scopeFor(emptyQuery, false) });
  // The folder the tiles' covers come from.
  callEarly(getThumbnailCacheDir.commandName, {});
}
