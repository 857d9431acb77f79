// The arithmetic of a virtual grid: which rows of fixed-size tiles a viewport shows.

export interface GridGeometry {
  /** Width available for tiles (the scroller's client width). */
  width: number;
  /** Smallest tile width; tiles stretch to fill the row. */
  minTileWidth: number;
  /** Height of one row of tiles, gap included. */
  rowHeight: number;
  gap: number;
  count: number;
}

export interface GridWindow {
  columns: number;
  tileWidth: number;
  rows: number;
  totalHeight: number;
  firstRow: number;
  /** The first row in view (the window's first row unless rows are kept above it). */
  firstVisibleRow: number;
  /** One past the last row to render. */
  endRow: number;
  startIndex: number;
  /** One past the last item to render. */
  endIndex: number;
}

export function columnsFor(width: number, minTileWidth: number, gap: number): number {
  if (width <= 0 || minTileWidth <= 0) return 1;
  return Math.max(1, Math.floor((width + gap) / (minTileWidth + gap)));
}

export function computeWindow(g: GridGeometry, scrollTop: number, viewportHeight: number, overscanRows = 2): GridWindow {
  const columns = columnsFor(g.width, g.minTileWidth, g.gap);
  const tileWidth = Math.max(1, Math.floor((g.width - g.gap * (columns - 1)) / columns));
  const count = Math.max(0, Math.floor(g.count));
  const rows = Math.ceil(count / columns);
  const rowHeight = Math.max(1, g.rowHeight);
  const totalHeight = rows * rowHeight;
  const top = Math.max(0, Math.min(scrollTop, Math.max(0, totalHeight - viewportHeight)));
  const firstVisible = Math.floor(top / rowHeight);
  const lastVisible = Math.ceil((top + Math.max(0, viewportHeight)) / rowHeight);
  const firstRow = Math.max(0, firstVisible - overscanRows);
  const endRow = Math.min(rows, lastVisible + overscanRows);
  return {
    columns,
    tileWidth,
    rows,
    totalHeight,
    firstRow,
    firstVisibleRow: Math.min(firstVisible, Math.max(0, rows - 1)),
    endRow,
    startIndex: Math.min(count, firstRow * columns),
    endIndex: Math.min(count, endRow * columns),
  };
}

/**
 * Whether a scroll from one top to another passes over more than a viewport (a dragged scroll
 * bar, a fling, End): the rows between are never seen.
 */
export function isJump(fromTop: number, toTop: number, viewportHeight: number): boolean {
  return Math.abs(toTop - fromTop) > Math.max(0, viewportHeight);
}

/**
 * The items [start, end) whose pages a view asks for: the ones it renders, once it rests. While
 * it jumps it draws plain boxes, and the pages of rows it passes over would arrive for nobody.
 */
export function itemsToFetch(win: Pick<GridWindow, 'startIndex' | 'endIndex'>, jumping: boolean): [number, number] | null {
  if (jumping || win.endIndex <= win.startIndex) return null;
  return [win.startIndex, win.endIndex];
}

/**
 * Where the block of rendered rows sits in the grid: the top of its first row. While a jump
 * moves the block without rendering it again, the block holds `blockRows` rows rendered for an
 * earlier window: one shorter than this window (rendered at the grid's top, with no row kept
 * above the view) starts at the first row in view rather than at the row kept above it, and no
 * block reaches past the grid's last row.
 */
export function rowsTop(
  win: Pick<GridWindow, 'firstRow' | 'firstVisibleRow' | 'endRow' | 'rows'>,
  blockRows: number,
  rowHeight: number,
): number {
  const block = Math.max(0, Math.floor(blockRows));
  const shortBy = Math.max(0, win.endRow - win.firstRow - block);
  const first = win.firstRow + Math.min(shortBy, Math.max(0, win.firstVisibleRow - win.firstRow));
  return Math.max(0, Math.min(first, win.rows - block)) * Math.max(1, rowHeight);
}

/**
 * How many tiles a viewport of this height ever shows at once, overscan included: recycled tiles
 * take the slot `index % slotCount`, unique among the indices a window holds.
 */
export function slotCount(viewportHeight: number, rowHeight: number, columns: number, overscanRows = 2): number {
  const rows = Math.ceil(Math.max(0, viewportHeight) / Math.max(1, rowHeight)) + 2 * overscanRows + 1;
  return Math.max(1, rows * Math.max(1, columns));
}

/** The index a grid key moves to, or null when the key is not a grid move. */
export function moveIndex(key: string, index: number, columns: number, count: number, pageRows: number): number | null {
  if (count <= 0) return null;
  let next: number;
  switch (key) {
    case 'ArrowRight':
      next = index + 1;
      break;
    case 'ArrowLeft':
      next = index - 1;
      break;
    case 'ArrowDown':
      next = index + columns;
      break;
    case 'ArrowUp':
      next = index - columns;
      break;
    case 'PageDown':
      next = index + columns * Math.max(1, pageRows);
      break;
    case 'PageUp':
      next = index - columns * Math.max(1, pageRows);
      break;
    case 'Home':
      next = 0;
      break;
    case 'End':
      next = count - 1;
      break;
    default:
      return null;
  }
  return Math.max(0, Math.min(count - 1, next));
}

/** The scrollTop that brings a row into view (unchanged when it already is). */
export function scrollToRow(row: number, rowHeight: number, scrollTop: number, viewportHeight: number): number {
  const top = row * rowHeight;
  if (top < scrollTop) return top;
  if (top + rowHeight > scrollTop + viewportHeight) return top + rowHeight - viewportHeight;
  return scrollTop;
}
