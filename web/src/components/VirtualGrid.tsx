// A grid of many items where only the visible rows (and a few more) exist in the page; to
// assistive technology it is a list box of options, each saying its place in the whole. Keys:
// arrows, Page Up/Down, Home/End move the focus; Enter opens; Space selects.
import type { ComponentChildren } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { computeWindow, isJump, itemsToFetch, moveIndex, rowsTop, scrollToRow, slotCount } from './windowing';

export interface VirtualGridProps<T> {
  count: number;
  item: (index: number) => T | undefined;
  ensure: (start: number, end: number) => void;
  minTileWidth: number;
  rowHeight: number;
  gap?: number;
  /** Re-render trigger when items arrive. */
  version: number;
  label: string;
  testId: string;
  renderTile: (item: T | undefined, index: number, focused: boolean) => ComponentChildren;
  onOpen: (item: T, index: number) => void;
  onSelect?: (item: T, index: number, additive: boolean) => void;
  /** The accessible name of an item and whether it is selected. */
  labelOf: (item: T | undefined) => string;
  isSelected?: (item: T) => boolean;
  /** The test id and the item id each loaded tile carries, for tools that drive the window. */
  itemTestId?: string;
  idOf?: (item: T) => number;
  list?: boolean;
  /** Carried as data-listing: which listing the grid shows, for tools that drive the window. */
  listing?: string;
  /**
   * The scroller's client size its owner expects from the layout around it, read before the
   * first render: the first render then holds its tiles, and the size the layout gives them
   * replaces it when it differs. Without it the grid starts empty and fills once measured.
   */
  expectedSize?: () => { width: number; height: number };
  /** Called once after the render that first puts tiles with their items in the page. */
  onTilesShown?: () => void;
}

/** Rows kept beyond each edge of the viewport. */
const OVERSCAN_ROWS = 1;
/** After a jump, how long the scrolling must rest before the tiles show their content again. */
const SETTLE_MS = 120;

export function VirtualGrid<T>(p: VirtualGridProps<T>) {
  const ref = useRef<HTMLDivElement>(null);
  const gap = p.gap ?? 12;
  const [size, setSize] = useState(() => {
    const expected = p.expectedSize?.();
    return expected ? { width: Math.max(0, expected.width - 2 * gap), height: Math.max(0, expected.height) } : { width: 0, height: 0 };
  });
  const rows = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [focus, setFocusState] = useState(0);
  // The focused index as the keys left it, ahead of the render: a key that follows another
  // before the page has drawn it (an arrow, then Space) acts on the tile the first one moved to.
  const focusNow = useRef(0);
  // The tile a key moved to, focused once it is drawn.
  const focusWanted = useRef<number | null>(null);
  const setFocus = (i: number) => {
    focusNow.current = i;
    setFocusState(i);
  };
  // Jumping: the view moved past a whole viewport since its last frame; the ref says it at once,
  // the state once rendered.
  const [jumping, setJumping] = useState(false);
  const jumpingNow = useRef(false);
  // The view's latest top in whole rows (ahead of the rendered one while jumping).
  const lastTop = useRef(0);
  const settle = useRef<ReturnType<typeof setTimeout> | null>(null);
  const tilesShown = useRef(false);

  useEffect(() => () => {
    if (settle.current) clearTimeout(settle.current);
  }, []);

  // Measured by the observer alone, whose first report comes with the first frame's layout
  // (before it is painted): reading the size here would force a layout of the whole page in the
  // middle of the render. A report of the size the grid already has renders nothing.
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const ro = new ResizeObserver(() => {
      const width = el.clientWidth - 2 * gap;
      const height = el.clientHeight;
      setSize((s) => (s.width === width && s.height === height ? s : { width, height }));
    });
    ro.observe(el);
    return () => ro.disconnect();
  }, [gap]);

  const geometry = { width: size.width, minTileWidth: p.list ? size.width : p.minTileWidth, rowHeight: p.rowHeight, gap, count: p.count };
  const win = computeWindow(geometry, jumping ? lastTop.current : scrollTop, size.height, OVERSCAN_ROWS);
  const renderedRows = win.endRow - win.firstRow;

  // The rendered tiles sit at their rows' places; a jump moves their block as a whole (by hand,
  // see onScroll), and every render puts it back.
  useLayoutEffect(() => {
    if (rows.current) rows.current.style.transform = '';
  });

  // Pages are asked for where the view rests: a jump shows plain boxes, so the pages of the
  // rows it passes over would only take the core's and the window's time from the frames.
  useEffect(() => {
    const wanted = itemsToFetch(win, jumping);
    if (wanted) p.ensure(wanted[0], wanted[1]);
  }, [win.startIndex, win.endIndex, p.version, p.count, jumping]);

  useEffect(() => {
    if (focusNow.current >= p.count && p.count > 0) setFocus(p.count - 1);
  }, [p.count]);

  // A focused tile recycled for another index gives the focus up, as a removed one would; the
  // tile a key moved to takes it as soon as it is drawn, before the next key is handled.
  useLayoutEffect(() => {
    const active = document.activeElement as HTMLElement | null;
    if (active?.parentElement === rows.current && active.dataset.index !== String(focus)) active.blur();
    const wanted = focusWanted.current;
    if (wanted === null) return;
    // The focus went elsewhere meanwhile (the search box, a dialog): it stays there.
    const now = document.activeElement;
    if (now && now !== document.body && !ref.current?.contains(now)) {
      focusWanted.current = null;
      return;
    }
    const tile = rows.current?.querySelector<HTMLElement>(`[data-index="${wanted}"]`);
    if (!tile) return;
    focusWanted.current = null;
    if (document.activeElement !== tile) tile.focus({ preventScroll: true });
  });

  // Kept in whole rows: scrolling within a row changes nothing rendered, so it renders nothing.
  // A jump past a whole viewport (a dragged scroll bar, a fling) shows tiles that stay on screen
  // for one frame: until the scrolling rests they are plain boxes, all alike, so after the first
  // frame of a jump the block of boxes is only moved to the view and nothing renders (no script
  // and no layout of tiles in the frame); the rows it shows are rendered once the scrolling rests.
  const onScroll = () => {
    const el = ref.current;
    if (!el) return;
    const top = Math.floor(el.scrollTop / p.rowHeight) * p.rowHeight;
    const jump = isJump(lastTop.current, top, size.height);
    lastTop.current = top;
    if (jump) {
      if (settle.current) clearTimeout(settle.current);
      settle.current = setTimeout(() => {
        settle.current = null;
        endJump();
      }, SETTLE_MS);
    }
    if (jumpingNow.current) {
      const to = rowsTop(computeWindow(geometry, top, size.height, OVERSCAN_ROWS), renderedRows, p.rowHeight);
      if (rows.current) rows.current.style.transform = `translateY(${to - win.firstRow * p.rowHeight}px)`;
      return;
    }
    if (jump) {
      jumpingNow.current = true;
      setJumping(true);
    }
    setScrollTop(top);
  };

  const endJump = () => {
    jumpingNow.current = false;
    setJumping(false);
    setScrollTop(lastTop.current);
  };

  const moveTo = (i: number) => {
    setFocus(i);
    const el = ref.current;
    if (!el) return;
    const row = Math.floor(i / win.columns);
    const next = scrollToRow(row, p.rowHeight, el.scrollTop, el.clientHeight - gap);
    if (next !== el.scrollTop) el.scrollTop = next;
    // A key lands on its tile: the view renders where it now is at once (a jump included), so
    // that the tile is there to take the focus.
    if (settle.current) clearTimeout(settle.current);
    settle.current = null;
    lastTop.current = Math.floor(el.scrollTop / p.rowHeight) * p.rowHeight;
    endJump();
    focusWanted.current = i;
  };

  const onKey = (e: KeyboardEvent) => {
    const focus = focusNow.current;
    const pageRows = Math.max(1, Math.floor(size.height / p.rowHeight));
    const next = moveIndex(e.key, focus, win.columns, p.count, pageRows);
    if (next !== null) {
      e.preventDefault();
      moveTo(next);
      return;
    }
    const it = p.item(focus);
    if (!it) return;
    if (e.key === 'Enter') {
      e.preventDefault();
      p.onOpen(it, focus);
    } else if (e.key === ' ' && p.onSelect) {
      e.preventDefault();
      p.onSelect(it, focus, true);
    }
  };

  // Tiles are recycled: a tile that scrolls out takes the place of one that scrolls in, so a
  // scrolled frame updates the tiles it has instead of building new ones. Each index keeps one
  // slot while it is shown (the shown indices are consecutive and never more than the slots).
  // Sized for the tallest viewport the screen holds, so a grid that grows or shrinks in height
  // (its first measure, a panel above it appearing) keeps its tiles in their slots.
  const slots = slotCount(Math.max(size.height, screen.availHeight || 0), p.rowHeight, win.columns, OVERSCAN_ROWS);
  const tiles: ComponentChildren[] = [];
  for (let i = win.startIndex; i < win.endIndex; i++) {
    const row = Math.floor(i / win.columns);
    const col = i % win.columns;
    const it = p.item(i);
    tiles.push(
      <div
        key={i % slots}
        class="vtile"
        role="option"
        aria-label={p.labelOf(it)}
        aria-selected={it && p.isSelected ? p.isSelected(it) : false}
        aria-posinset={i + 1}
        aria-setsize={p.count}
        data-testid={it ? p.itemTestId : undefined}
        data-id={it && p.idOf ? p.idOf(it) : undefined}
        data-index={i}
        tabIndex={i === focus ? 0 : -1}
        style={{
          transform: `translate(${gap + col * (win.tileWidth + gap)}px, ${gap + row * p.rowHeight}px)`,
          width: `${win.tileWidth}px`,
          height: `${p.rowHeight - gap}px`,
        }}
        onFocus={() => {
          // A tile focused by the keys' own move, or by a click: never an older move's tile.
          if (focusWanted.current === null || focusWanted.current === i) setFocus(i);
        }}
        onMouseDown={(e) => {
          // A click focuses its tile where it is: a tile cut by the view's edge is not scrolled
          // into view under the pointer, so the second click of a double click lands on it too.
          if (e.button !== 0) return;
          e.preventDefault();
          focusWanted.current = null;
          setFocus(i);
          (e.currentTarget as HTMLElement).focus({ preventScroll: true });
        }}
        onClick={(e) => {
          if (!it) return;
          // The second click of a double click opens (the dblclick below says the same): the
          // selection is left as the first click made it.
          if (e.detail >= 2 && !(e.ctrlKey || e.metaKey || e.shiftKey)) return;
          p.onSelect?.(it, i, e.ctrlKey || e.metaKey || e.shiftKey);
        }}
        onDblClick={() => it && p.onOpen(it, i)}
      >
        {p.renderTile(jumping ? undefined : it, i, i === focus)}
      </div>,
    );
  }

  const showsItems = win.endIndex > win.startIndex && p.item(win.startIndex) !== undefined;
  useLayoutEffect(() => {
    if (!showsItems || tilesShown.current) return;
    tilesShown.current = true;
    p.onTilesShown?.();
  });

  return (
    <div
      ref={ref}
      class={`vgrid${p.list ? ' list' : ''}`}
      role="listbox"
      aria-multiselectable={p.onSelect ? true : undefined}
      aria-orientation={p.list ? 'vertical' : undefined}
      aria-label={p.label}
      data-testid={p.testId}
      data-count={p.count}
      data-listing={p.listing}
      onScroll={onScroll}
      onKeyDown={onKey}
    >
      <div class="vgrid-space" style={{ height: `${win.totalHeight + gap}px` }}>
        <div ref={rows} class="vgrid-rows">
          {tiles}
        </div>
      </div>
    </div>
  );
}
