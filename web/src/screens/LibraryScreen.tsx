// The library: search with suggestions, filters, sort, a virtual grid or list of covers, the
// capture histogram, and actions on the selection.
import { Component } from 'preact';
import { useEffect, useLayoutEffect, useMemo, useState } from 'preact/hooks';
import * as api from '../api/commands';
import type { CaptureHistogram, Collection, FolderNode, MediaItem, SearchSuggestion, TagFacet } from '../api/types';
import { Cover } from '../components/Cover';
import { DateField } from '../components/DateField';
import { isoDayOf, monthTitle } from '../components/dates';
import { Icon } from '../components/Icon';
import { VirtualGrid } from '../components/VirtualGrid';
import { bytes, date, duration, language, n, t, tn } from '../i18n';
import {
  afterFirstView, clearSelection, detailId, emptyQuery, fail, library, libraryRevision, query, scopeOf, selection, setQuery,
  toggleSelected, viewMode, refreshLibrary, listQuery, type LibraryQuery,
} from '../store';
import { histogramBuckets, histogramTicks } from './histogram';
import { SelectionBar } from './SelectionBar';

function useDebounced<T>(value: T, ms: number): T {
  const [v, setV] = useState(value);
  useEffect(() => {
    const h = setTimeout(() => setV(value), ms);
    return () => clearTimeout(h);
  }, [value, ms]);
  return v;
}

/** The library's folders by id (their names and paths), read again when the library changes. */
let folderCache: { rev: number; folders: Promise<Map<number, FolderNode>> } | null = null;
function foldersById(rev: number): Promise<Map<number, FolderNode>> {
  if (!folderCache || folderCache.rev !== rev) {
    const folders = api
      .findAll({ showProtectedItems: true })
      .then((list) => new Map(list.map((f) => [f.id, f])))
      .catch((e) => {
        fail(e);
        return new Map<number, FolderNode>();
      });
    folderCache = { rev, folders };
  }
  return folderCache.folders;
}
function useFolders(wanted: boolean): Map<number, FolderNode> | null {
  const rev = libraryRevision.value;
  const [folders, setFolders] = useState<Map<number, FolderNode> | null>(null);
  useEffect(() => {
    if (!wanted) return;
    let live = true;
    void foldersById(rev).then((m) => live && setFolders(m));
    return () => {
      live = false;
    };
  }, [wanted, rev]);
  return folders;
}

/** Where a folder is: the folder that holds it, as a path ("" for a folder at the top). */
function parentPath(f: FolderNode | undefined): string {
  const path = typeof f?.path === 'string' ? f.path : '';
  const cut = path.replace(/\/+$/, '').lastIndexOf('/');
  return cut > 0 ? path.slice(0, cut) : cut === 0 ? '/' : '';
}

/** A folder suggestion's line: its name, and where it is. */
function FolderWhere(props: { id: number | null | undefined; folders: Map<number, FolderNode> | null }) {
  const where = props.id != null ? parentPath(props.folders?.get(props.id)) : '';
  if (!where) return null;
  return (
    <span class="suggestion-where truncate mono" title={where}>
      {t('library.folderIn', { path: where })}
    </span>
  );
}

/** Picks a suggestion: a tag filters by it, a folder shows that folder. */
function chooseSuggestion(s: SearchSuggestion): void {
  if (s.kind === 'tag' && s.tagName) setQuery({ keywords: '', tags: [...new Set([...query.value.tags, s.tagName])] });
  else if (s.kind === 'folder' && s.containerId != null) setQuery({ keywords: '', containerId: s.containerId });
}

function SearchBox() {
  const [text, setText] = useState(query.value.keywords);
  const [open, setOpen] = useState(false);
  const [items, setItems] = useState<SearchSuggestion[]>([]);
  const [active, setActive] = useState(-1);
  // The grid follows every keystroke (the listing folds answers that arrive late); the
  // suggestions wait until typing pauses, so they never hold up the grid's answer.
  const typed = useDebounced(text, 200);
  const keywords = query.value.keywords;
  useEffect(() => {
    // Cleared or replaced from outside (a chosen suggestion, "clear filters").
    if (keywords !== text) setText(keywords);
  }, [keywords]);
  useEffect(() => {
    if (!typed.trim()) {
      setItems([]);
      return;
    }
    let live = true;
    api
      .searchSuggestions({ query: typed, showProtectedItems: query.value.showHidden })
      .then((s) => live && setItems(s))
      .catch(() => live && setItems([]));
    return () => {
      live = false;
    };
  }, [typed]);
  const folders = useFolders(items.some((s) => s.kind === 'folder'));
  const choose = (s: SearchSuggestion) => {
    setText('');
    setOpen(false);
    chooseSuggestion(s);
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Escape') {
      // The first Esc closes the list and keeps what was typed; the next one clears the box.
      e.preventDefault();
      if (open && items.length > 0) {
        setOpen(false);
        setActive(-1);
      } else if (text) {
        setText('');
        setQuery({ keywords: '' });
        listQuery();
      }
      return;
    }
    if (!open || items.length === 0) return;
    if (e.key === 'ArrowDown') {
      e.preventDefault();
      setActive((a) => (a + 1) % items.length);
    } else if (e.key === 'ArrowUp') {
      e.preventDefault();
      setActive((a) => (a <= 0 ? items.length - 1 : a - 1));
    } else if (e.key === 'Enter' && active >= 0 && items[active]) {
      e.preventDefault();
      choose(items[active]!);
    }
  };
  const hint = t('library.searchPlaceholder');
  return (
    <div class="search" role="search" style={{ '--hint-chars': String([...hint].length) }}>
      <input
        type="search"
        role="combobox"
        list={undefined}
        aria-label={t('library.search')}
        aria-expanded={open && items.length > 0}
        aria-controls="search-suggestions"
        aria-autocomplete="list"
        aria-activedescendant={active >= 0 ? `sugg-${active}` : undefined}
        placeholder={hint}
        data-testid="search-input"
        value={text}
        onInput={(e) => {
          const value = (e.target as HTMLInputElement).value;
          setText(value);
          if (value !== query.value.keywords) {
            setQuery({ keywords: value });
            // Asked for at once, before the screen renders the keystroke.
            listQuery();
          }
          setOpen(true);
          setActive(-1);
        }}
        onFocus={() => setOpen(true)}
        onBlur={() => setTimeout(() => setOpen(false), 150)}
        onKeyDown={onKey}
      />
      {open && items.length > 0 && (
        <ul id="search-suggestions" class="suggestions" role="listbox" aria-label={t('library.suggestions')} data-testid="search-suggestions">
          {items.map((s, i) => (
            <li
              key={`${s.kind}-${s.label}-${i}`}
              id={`sugg-${i}`}
              role="option"
              aria-selected={i === active}
              class={i === active ? 'active' : ''}
              onMouseDown={(e) => {
                e.preventDefault();
                choose(s);
              }}
            >
              <span class="chip-kind">{t(`library.suggestion.${s.kind}`)}</span>
              <span class="truncate">{s.label}</span>
              {s.count != null && <span class="muted">{n(s.count)}</span>}
              {s.kind === 'folder' && <FolderWhere id={s.containerId} folders={folders} />}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

const KINDS: { label: string; value: number | null }[] = [
  { label: 'library.kind.all', value: null },
  { label: 'library.kind.image', value: 1 },
  { label: 'library.kind.video', value: 2 },
  { label: 'library.kind.audio', value: 4 },
];
const STATES = ['hidden', 'encrypted', 'single-copy', 'offline'] as const;

function toggleIn(list: string[], v: string): string[] {
  return list.includes(v) ? list.filter((x) => x !== v) : [...list, v];
}

function Filters(props: { facets: TagFacet[]; collections: Collection[]; semanticReady: boolean }) {
  const q = query.value;
  return (
    <aside class="filters" aria-label={t('library.filters')} data-testid="library-filters">
      <fieldset>
        <legend>{t('library.kind')}</legend>
        <div class="seg" role="radiogroup" aria-label={t('library.kind')}>
          {KINDS.map((k) => (
            <button
              key={k.label}
              role="radio"
              aria-checked={q.fileType === k.value}
              class={q.fileType === k.value ? 'on' : ''}
              onClick={() => setQuery({ fileType: k.value })}
            >
              {t(k.label)}
            </button>
          ))}
        </div>
      </fieldset>
      <fieldset>
        <legend>{t('library.states')}</legend>
        {STATES.map((s) => (
          <div class="state-row" key={s}>
            <span class="state-label">{t(`library.state.${s}`)}</span>
            <select
              aria-label={t(`library.state.${s}`)}
              value={q.states.includes(s) ? 'only' : q.excludeStates.includes(s) ? 'without' : 'any'}
              onChange={(e) => {
                const v = (e.target as HTMLSelectElement).value;
                setQuery({
                  states: v === 'only' ? [...q.states.filter((x) => x !== s), s] : q.states.filter((x) => x !== s),
                  excludeStates:
                    v === 'without' ? [...q.excludeStates.filter((x) => x !== s), s] : q.excludeStates.filter((x) => x !== s),
                  showHidden: s === 'hidden' && v === 'only' ? true : q.showHidden,
                });
              }}
            >
              <option value="any">{t('library.state.any')}</option>
              <option value="only">{t('library.state.only')}</option>
              <option value="without">{t('library.state.without')}</option>
            </select>
          </div>
        ))}
        <label class="check">
          <input type="checkbox" checked={q.showHidden} onChange={(e) => setQuery({ showHidden: (e.target as HTMLInputElement).checked })} />
          <span>{t('library.showHidden')}</span>
        </label>
      </fieldset>
      <fieldset>
        <legend>{t('library.captured')}</legend>
        <DateField
          label={t('library.capturedFrom')}
          testId="captured-from"
          value={isoDayOf(q.capturedFromMs)}
          onChange={(v) => setQuery({ capturedFromMs: v ? Date.parse(v) : null })}
        />
        <DateField
          label={t('library.capturedTo')}
          testId="captured-to"
          value={isoDayOf(q.capturedToMs)}
          onChange={(v) => setQuery({ capturedToMs: v ? Date.parse(v) + 86_399_999 : null })}
        />
      </fieldset>
      {props.semanticReady && (
        <fieldset>
          <legend>{t('library.semantic')}</legend>
          <input
            type="search"
            aria-label={t('library.semantic')}
            placeholder={t('library.semanticPlaceholder')}
            data-testid="semantic-input"
            value={q.semanticText}
            onChange={(e) => setQuery({ semanticText: (e.target as HTMLInputElement).value, similarTo: null })}
          />
          {q.similarTo !== null && (
            <button class="link" onClick={() => setQuery({ similarTo: null })}>
              {t('library.similarClear')}
            </button>
          )}
        </fieldset>
      )}
      <fieldset>
        <legend>{t('library.tags')}</legend>
        <ul class="facet-list" role="list" aria-label={t('library.tags')} data-testid="tag-facets">
          {props.facets.slice(0, 40).map((f) => {
            const on = q.tags.includes(f.name);
            const off = q.excludeTags.includes(f.name);
            return (
              <li key={f.name}>
                <button
                  class={`facet${on ? ' on' : off ? ' off' : ''}`}
                  aria-pressed={on}
                  title={t('library.tagToggleHint')}
                  onClick={() => setQuery({ tags: toggleIn(q.tags, f.name), excludeTags: q.excludeTags.filter((x) => x !== f.name) })}
                  onContextMenu={(e) => {
                    e.preventDefault();
                    setQuery({ excludeTags: toggleIn(q.excludeTags, f.name), tags: q.tags.filter((x) => x !== f.name) });
                  }}
                >
                  <span class="truncate">{off ? `−${f.name}` : f.name}</span>
                  <span class="muted">{n(f.count)}</span>
                </button>
              </li>
            );
          })}
        </ul>
      </fieldset>
      {props.collections.length > 0 && (
        <fieldset>
          <legend>{t('library.collections')}</legend>
          <select
            aria-label={t('library.collections')}
            value={q.collectionId ?? ''}
            onChange={(e) => {
              const v = (e.target as HTMLSelectElement).value;
              setQuery({ collectionId: v ? Number(v) : null, sortBy: v ? 'manual' : q.sortBy === 'manual' ? 'imported' : q.sortBy });
            }}
          >
            <option value="">{t('library.allItems')}</option>
            {props.collections.map((c) => (
              <option key={c.id} value={c.id}>
                {c.name} ({n(c.count)})
              </option>
            ))}
          </select>
        </fieldset>
      )}
    </aside>
  );
}

/**
 * The capture dates as bars, with the years under them. One stop for Tab: the arrows (and Home,
 * End) move between the bars, Enter or Space shows the items of the bar.
 */
function Histogram(props: { histogram: CaptureHistogram | null }) {
  const lang = language.value;
  const bs = useMemo(() => histogramBuckets(props.histogram), [props.histogram]);
  const ticks = useMemo(() => histogramTicks(bs, 10, (y, m) => monthTitle(y, m, lang)), [bs, lang]);
  const [current, setCurrent] = useState(-1);
  if (bs.length < 2) return null;
  const max = Math.max(...bs.map((b) => b.count));
  // The bar Tab lands on: the one last moved to, else the newest bar that holds items.
  let stop = current >= 0 && current < bs.length ? current : bs.length - 1;
  if (current < 0) while (stop > 0 && bs[stop]!.count === 0) stop--;
  const onKey = (e: KeyboardEvent) => {
    const next =
      e.key === 'ArrowRight' || e.key === 'ArrowDown' ? Math.min(bs.length - 1, stop + 1)
      : e.key === 'ArrowLeft' || e.key === 'ArrowUp' ? Math.max(0, stop - 1)
      : e.key === 'Home' ? 0
      : e.key === 'End' ? bs.length - 1
      : null;
    if (next === null) return;
    e.preventDefault();
    setCurrent(next);
    (e.currentTarget as HTMLElement).querySelector<HTMLElement>(`[data-bar="${next}"]`)?.focus();
  };
  return (
    <div class="histogram-box">
      <div class="histogram" role="toolbar" aria-label={t('library.histogram')} data-testid="capture-histogram" onKeyDown={onKey}>
        {bs.map((b, i) => (
          <button
            key={b.label}
            class="hbar"
            data-bar={i}
            tabIndex={i === stop ? 0 : -1}
            title={`${b.label}: ${n(b.count)}`}
            aria-label={`${b.label}: ${n(b.count)}`}
            style={{ height: `${Math.max(8, (b.count / max) * 100)}%` }}
            onFocus={() => setCurrent(i)}
            onClick={() => setQuery({ capturedFromMs: b.fromMs, capturedToMs: b.toMs })}
          />
        ))}
      </div>
      <div class="histogram-ticks" aria-hidden="true" data-testid="histogram-ticks">
        {ticks.map((x, i) => (
          <span key={bs[i]!.label}>{x ?? ''}</span>
        ))}
      </div>
    </div>
  );
}

function itemTitle(m: MediaItem): string {
  return m.title || m.name;
}

function Tile(props: { item: MediaItem | undefined; selected: boolean }) {
  const m = props.item;
  if (!m) return <div class="tile loading" />;
  return (
    <div
      class={`tile${props.selected ? ' selected' : ''}${m.fileExists === false ? ' missing' : ''}`}
    >
      <Cover item={m} alt="" />
      <div class="tile-meta">
        <span class="truncate" title={itemTitle(m)}>
          {itemTitle(m)}
        </span>
        <span class="badges">
          {m.isEncrypted && <span class="badge"><Icon name="lock" size={12} label={t('library.state.encrypted')} /></span>}
          {m.isHidden && <span class="badge"><Icon name="hidden" size={12} label={t('library.state.hidden')} /></span>}
          {m.fileExists === false && <span class="badge warn"><Icon name="missing" size={12} label={t('library.missing')} /></span>}
          {m.rating > 0 && <span class="badge">{'★'.repeat(Math.min(5, m.rating))}</span>}
          {m.duration ? <span class="muted small">{duration(m.duration)}</span> : null}
        </span>
      </div>
    </div>
  );
}

/** The names of the list view's columns, above its rows. */
function ListHead() {
  return (
    <div class="list-head" role="presentation" data-testid="list-head">
      <span class="grow">{t('library.column.name')}</span>
      <span class="col">{t('library.column.size')}</span>
      <span class="col when">{t('library.column.imported')}</span>
      <span class="col">{t('library.column.rating')}</span>
    </div>
  );
}

function Row(props: { item: MediaItem | undefined; selected: boolean }) {
  const m = props.item;
  if (!m) return <div class="row-item loading" />;
  return (
    <div class={`row-item${props.selected ? ' selected' : ''}`}>
      <Cover item={m} alt="" />
      <span class="truncate grow">{itemTitle(m)}</span>
      <span class="muted col">{bytes(m.size)}</span>
      <span class="muted col when" title={date(m.createdAt)}>{date(m.createdAt)}</span>
      <span class="muted col">{m.rating > 0 ? '★'.repeat(Math.min(5, m.rating)) : ''}</span>
    </div>
  );
}

interface GridTileProps {
  item: MediaItem | undefined;
  selected: boolean;
  list: boolean;
  /** The language its texts are in. */
  lang: string;
}

/**
 * One tile (or row) of the grid, drawn again only when its item, its selection or the language
 * changed: a scrolled frame redraws the tiles that take new items, an arriving page the tiles
 * that show it, and the other tiles stay as they are.
 */
class GridTile extends Component<GridTileProps> {
  override shouldComponentUpdate(next: GridTileProps): boolean {
    const p = this.props;
    return next.item !== p.item || next.selected !== p.selected || next.list !== p.list || next.lang !== p.lang;
  }

  override render() {
    const { item, selected, list } = this.props;
    return list ? <Row item={item} selected={selected} /> : <Tile item={item} selected={selected} />;
  }
}

/** The chip of the folder the library shows: its name, where it is on hover; × leaves it. */
function FolderChip(props: { id: number }) {
  const folders = useFolders(true);
  const f = folders?.get(props.id);
  const name = f?.name ?? '';
  return (
    <button
      class="chip"
      data-testid="folder-chip"
      title={typeof f?.path === 'string' ? f.path : undefined}
      aria-label={t('library.removeFilter', { name: name ? t('library.inFolderNamed', { name }) : t('library.inFolder') })}
      onClick={() => setQuery({ containerId: null })}
    >
      {name ? t('library.inFolderNamed', { name }) : t('library.inFolder')} ×
    </button>
  );
}

/**
 * What an empty search says: item names, titles, descriptions and tags are searched, not folder
 * names, so the folders whose name holds the typed words are offered to be shown instead.
 */
function FolderOffers(props: { keywords: string }) {
  const [found, setFound] = useState<SearchSuggestion[]>([]);
  const folders = useFolders(found.length > 0);
  useEffect(() => {
    const text = props.keywords.trim();
    setFound([]);
    if (!text) return;
    let live = true;
    api
      .searchSuggestions({ query: text, showProtectedItems: query.value.showHidden })
      .then((list) => live && setFound(list.filter((s) => s.kind === 'folder' && s.containerId != null)))
      .catch(fail);
    return () => {
      live = false;
    };
  }, [props.keywords]);
  if (found.length === 0) return null;
  return (
    <div class="stack tight-stack folder-offers" data-testid="folder-offers">
      <p>{t('library.folderOffer')}</p>
      <ul class="plain-list" role="list">
        {found.map((s) => (
          <li key={s.containerId}>
            <button class="list-btn" onClick={() => chooseSuggestion(s)}>
              <span class="truncate folder-name">{s.label}</span>
              <FolderWhere id={s.containerId} folders={folders} />
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}

/**
 * The actions on the selection. The selection is read here and in the grid only: a click that
 * selects redraws these two, not the filters and the histogram, so the second click of a double
 * click is not held up behind a redraw of the whole screen.
 */
function LibrarySelection() {
  const sel = selection.value;
  if (sel.size === 0) return null;
  return (
    <SelectionBar
      ids={[...sel]}
      onDone={(keep) => {
        if (!keep) clearSelection();
        refreshLibrary();
      }}
    />
  );
}

function LibraryCount() {
  const count = library.count.value;
  return (
    <span class="count" role="status" data-testid="library-count">
      {library.failed.value ? '' : count === null || !library.counted.value ? t('common.loading') : tn('library.count', count)}
    </span>
  );
}

/** The grid (or list) of the listing: the only part of the screen that follows its pages. */
function LibraryGrid(props: { anyFilter: boolean; keywords: string }) {
  const count = library.count.value;
  const version = library.version.value;
  const sel = selection.value;
  const list = viewMode.value === 'list';
  const lang = language.value;

  // A listing that could not be read is no empty library (its failure was told).
  if (library.failed.value)
    return (
      <div class="empty" data-testid="library-unavailable" data-listing={library.shownAs.value}>
        <p>{t('library.unavailable')}</p>
      </div>
    );
  if (count === 0)
    return (
      <div class="empty" data-testid="library-empty" data-listing={library.shownAs.value}>
        <p>{props.anyFilter ? t('library.noMatch') : t('library.empty')}</p>
        {props.keywords.trim() !== '' && <FolderOffers keywords={props.keywords} />}
      </div>
    );
  return (
    <VirtualGrid<MediaItem>
      count={count ?? 0}
      item={(i) => library.item(i)}
      ensure={(s, e) => library.ensure(s, e)}
      version={version}
      minTileWidth={176}
      rowHeight={list ? 56 : 228}
      gap={list ? 4 : 12}
      list={list}
      label={t('library.grid')}
      testId="media-grid"
      renderTile={(m) => <GridTile item={m} selected={!!m && sel.has(m.id)} list={list} lang={lang} />}
      onOpen={(m) => (detailId.value = m.id)}
      onSelect={(m, _i, additive) => toggleSelected(m.id, additive)}
      labelOf={(m) => (m ? itemTitle(m) : t('common.loading'))}
      isSelected={(m) => sel.has(m.id)}
      itemTestId="media-tile"
      idOf={(m) => m.id}
      listing={library.shownAs.value}
      expectedSize={expectedGridSize}
      onTilesShown={markFirstPaint}
    />
  );
}

// The grid's place in the window as the style sheet lays it out: right of the side bar and the
// filter panel (the ".app" and ".library" columns), below the toolbar and the row of filter chips
// at the default font. The first render sizes the grid by it; where the window differs (a larger
// font, a wrapped toolbar, a banner) the grid's own measure replaces it before the frame is drawn.
const COLUMNS_LEFT_OF_GRID_PX = 196 + 230;
// In a window of at most SMALL_WINDOW_PX the two columns are narrower.
const SMALL_WINDOW_PX = 1180;
const COLUMNS_LEFT_OF_GRID_SMALL_PX = 172 + 210;
const ROWS_ABOVE_GRID_PX = 66 + 12;
function expectedGridSize(): { width: number; height: number } {
  const left = innerWidth <= SMALL_WINDOW_PX ? COLUMNS_LEFT_OF_GRID_SMALL_PX : COLUMNS_LEFT_OF_GRID_PX;
  return { width: Math.max(0, innerWidth - left), height: Math.max(0, innerHeight - ROWS_ABOVE_GRID_PX) };
}

// Set once the first tiles with items are on screen: "library-first-paint" on the page's
// performance timeline (measured from the page's start), for the window's benchmarks. It is
// taken in the first task after the frame that draws the render's tiles: once they are drawn.
let firstPaintMarked = false;
function markFirstPaint(): void {
  if (firstPaintMarked) return;
  firstPaintMarked = true;
  requestAnimationFrame(() => setTimeout(() => performance.mark('library-first-paint'), 0));
}
let panelsShown = false;

export function LibraryScreen() {
  const [facets, setFacets] = useState<TagFacet[]>([]);
  const [collections, setCollections] = useState<Collection[]>([]);
  const [histogram, setHistogram] = useState<CaptureHistogram | null>(null);
  const [offlineHidden, setOfflineHidden] = useState(0);
  const [semanticReady, setSemanticReady] = useState(false);
  const q = query.value;
  const rev = libraryRevision.value;
  // The filter panel comes after the grid's first frame: the grid is what the window opens on.
  const [panels, setPanels] = useState(panelsShown);
  useEffect(() => {
    if (panels) return;
    let live = true;
    void afterFirstView().then(() => {
      panelsShown = true;
      if (live) setPanels(true);
    });
    return () => {
      live = false;
    };
  }, []);

  // Before the browser paints: a keystroke's listing is asked for without waiting a frame.
  useLayoutEffect(listQuery, [q]);

  useEffect(() => {
    // The side panels wait until typing pauses and the listing has answered, so the grid
    // answers a keystroke first.
    let live = true;
    const h = setTimeout(async () => {
      await library.shown();
      if (!live) return;
      const scope = scopeOf(q);
      api.listTagFacets(scope).then((f) => live && setFacets(f)).catch(fail);
      api.mediaCaptureHistogram(scope).then((x) => live && setHistogram(x)).catch(() => live && setHistogram(null));
      api.countHiddenOfflineMedia(scope).then((x) => live && setOfflineHidden(x)).catch(() => live && setOfflineHidden(0));
    }, 250);
    return () => {
      live = false;
      clearTimeout(h);
    };
  }, [q, rev]);

  useEffect(() => {
    let live = true;
    void afterFirstView().then(() => {
      if (!live) return;
      api.listCollections({ showProtectedItems: q.showHidden }).then((c) => live && setCollections(c)).catch(() => live && setCollections([]));
      api
        .aiSemanticStatus()
        .then((s) => live && setSemanticReady(s.installed && !s.runtimeMissing))
        .catch(() => live && setSemanticReady(false));
    });
    return () => {
      live = false;
    };
  }, [rev]);

  const active: (keyof LibraryQuery)[] = (Object.keys(emptyQuery) as (keyof LibraryQuery)[]).filter(
    (k) => k !== 'sortBy' && k !== 'sortDir' && JSON.stringify(q[k]) !== JSON.stringify(emptyQuery[k]),
  );

  return (
    <div class="library">
      {panels ? (
        <Filters facets={facets} collections={collections} semanticReady={semanticReady} />
      ) : (
        <aside class="filters" aria-label={t('library.filters')} data-testid="library-filters" />
      )}
      <section class="library-main" aria-label={t('library.items')}>
        <div class="toolbar" role="toolbar" aria-label={t('library.toolbar')}>
          <SearchBox />
          <label class="inline">
            <span>{t('library.sort')}</span>
            <select
              aria-label={t('library.sort')}
              data-testid="sort-select"
              value={`${q.sortBy}:${q.sortDir}`}
              onChange={(e) => {
                const [sortBy, sortDir] = (e.target as HTMLSelectElement).value.split(':') as [LibraryQuery['sortBy'], LibraryQuery['sortDir']];
                setQuery({ sortBy, sortDir });
              }}
            >
              {(['imported', 'captured_at', 'name', 'size', 'rating', ...(q.collectionId !== null ? ['manual'] : [])] as LibraryQuery['sortBy'][]).flatMap((f) =>
                (['desc', 'asc'] as const).map((d) => (
                  <option key={`${f}:${d}`} value={`${f}:${d}`}>
                    {t(`library.sortBy.${f}`)} {d === 'asc' ? '↑' : '↓'}
                  </option>
                )),
              )}
            </select>
          </label>
          <div class="seg" role="radiogroup" aria-label={t('library.view')}>
            {(['grid', 'list'] as const).map((v) => (
              <button key={v} role="radio" aria-checked={viewMode.value === v} class={viewMode.value === v ? 'on' : ''} onClick={() => (viewMode.value = v)} data-testid={`view-${v}`}>
                {t(`library.view.${v}`)}
              </button>
            ))}
          </div>
          <LibraryCount />
        </div>
        <div class="chips" aria-label={t('library.activeFilters')}>
          {q.tags.map((tag) => (
            <button key={`t-${tag}`} class="chip" onClick={() => setQuery({ tags: q.tags.filter((x) => x !== tag) })} aria-label={t('library.removeFilter', { name: tag })}>
              #{tag} ×
            </button>
          ))}
          {q.containerId !== null && <FolderChip id={q.containerId} />}
          {offlineHidden > 0 && <span class="muted small">{tn('library.offlineHidden', offlineHidden)}</span>}
          {histogram && histogram.undated > 0 && <span class="muted small">{tn('library.undated', histogram.undated)}</span>}
          {active.length > 0 && (
            <button class="link clear-filters" onClick={() => setQuery({ ...emptyQuery, sortBy: q.sortBy, sortDir: q.sortDir })} data-testid="clear-filters">
              {t('library.clearFilters')}
            </button>
          )}
        </div>
        <Histogram histogram={histogram} />
        {viewMode.value === 'list' && library.count.value !== 0 && <ListHead />}
        <LibraryGrid anyFilter={active.length > 0} keywords={q.keywords} />
        <LibrarySelection />
      </section>
    </div>
  );
}
