// The core's recent events as one entry per thing that happened: the progress reports of one
// task update that task's entry (which moves to the newest place), a report that repeats the
// one before it of its channel is not kept twice, and covers made in one go are one entry.

/** One event as the page saw it. */
export interface SeenEvent {
  at: number;
  event: string;
  payload: unknown;
  /** For an entry of the cover maker, which adds up its runs: the last report of the run under
   *  way as the core sent it (its counts start at nought with every run), and the imports that
   *  were under way then. */
  covers?: { run: unknown; imports: string[] };
}

const INSTALL_ENDED = new Set(['done', 'failed', 'cancelled']);
const SUBTITLES_RUNNING = new Set(['loading', 'transcribing']);
/** Covers reported within this long of the last report are told as the same run. */
const COVERS_RUN_MS = 30_000;
/** The counts of a report of the cover maker. */
const COVER_COUNTS = ['total', 'done', 'generated', 'without', 'cancelled'] as const;

/** The task an event reports on, and whether the report says the task has ended; null for
 *  an event that is not about a task. */
export function taskOf(channel: string, payload: unknown): { key: string; ended: boolean } | null {
  const p = (payload ?? {}) as Record<string, unknown>;
  switch (channel) {
    case 'folder:progress':
      return { key: `import:${String(p.task_id)}`, ended: p.done === true };
    case 'folder:delete_progress':
      return { key: `folder-delete:${String(p.task_id)}`, ended: p.done === true };
    case 'media:thumbnail-progress':
      return { key: 'covers-made', ended: Number(p.done) >= Number(p.total) || Number(p.cancelled) > 0 };
    case 'media:backup-progress':
      // A backup and a claim of copies report on one channel: each is a task of its own.
      return { key: `backup:${String(p.kind ?? 'backup')}`, ended: Number(p.done) >= Number(p.total) };
    case 'media:preview-frames-progress':
      return { key: 'frames', ended: p.active !== true };
    case 'app:maintenance':
      return { key: 'maintenance', ended: payload === null || payload === undefined };
    case 'ai:speech-model-progress':
      return { key: `speech:${String(p.model)}`, ended: INSTALL_ENDED.has(String(p.phase)) };
    case 'ai:semantic-model-progress':
      return { key: 'semantic', ended: INSTALL_ENDED.has(String(p.phase)) };
    case 'subtitles:generate-progress':
      return { key: `subtitles:${String(p.mediaId)}:${String(p.resourceId)}`, ended: !SUBTITLES_RUNNING.has(String(p.phase)) };
    case 'ai:semantic-index-progress':
      return { key: 'index', ended: p.indexing !== true };
    default:
      return null;
  }
}

function lastIndex(list: SeenEvent[], match: (e: SeenEvent) => boolean): number {
  for (let i = list.length - 1; i >= 0; i--) if (match(list[i]!)) return i;
  return -1;
}

/**
 * Adds `e` to `list` (newest last), in place: a report on a task replaces the entry of the same
 * task unless that one had ended and this one starts the task again; any other event replaces
 * the last one of its channel when it says the same; covers changed shortly after others are
 * added to them. Keeps at most `max` entries.
 */
export function foldEvent(list: SeenEvent[], e: SeenEvent, max: number): void {
  const task = taskOf(e.event, e.payload);
  let add = e;
  if (e.event === 'media:thumbnail-progress') {
    add = foldCovers(list, e);
  } else if (task) {
    const at = lastIndex(list, (x) => x.event === e.event && taskOf(x.event, x.payload)?.key === task.key);
    if (at >= 0 && (!taskOf(list[at]!.event, list[at]!.payload)!.ended || task.ended)) list.splice(at, 1);
  } else {
    const at = lastIndex(list, (x) => x.event === e.event);
    const before = at >= 0 ? list[at]! : null;
    if (before && e.event === 'media:covers-changed' && Array.isArray(e.payload) && Array.isArray(before.payload)
        && e.at - before.at <= COVERS_RUN_MS) {
      add = { ...e, payload: [...new Set([...before.payload, ...e.payload])] };
      list.splice(at, 1);
    } else if (before && JSON.stringify(before.payload) === JSON.stringify(e.payload)) {
      list.splice(at, 1);
    }
  }
  list.push(add);
  if (list.length > max) list.splice(0, list.length - max);
}

/** The imports under way: the keys of their tasks. */
function importsUnderWay(list: SeenEvent[]): string[] {
  const out: string[] = [];
  for (const x of list) {
    const task = x.event === 'folder:progress' ? taskOf(x.event, x.payload) : null;
    if (task && !task.ended) out.push(task.key);
  }
  return out;
}

/**
 * The cover maker works in runs: an import hands it its files a few at a time, and a handful
 * that finds it idle starts a run of its own whose counts start again at nought (within a run
 * they only grow). A run that follows the last one shortly, or while the import that was under
 * way then still is, is the same piece of work: its entry takes the place of the last one and
 * counts both. Removes the entry it continues from `list` and answers the entry to add.
 */
function foldCovers(list: SeenEvent[], e: SeenEvent): SeenEvent {
  const imports = importsUnderWay(list);
  const own = { ...e, covers: { run: e.payload, imports } };
  const at = lastIndex(list, (x) => x.event === e.event);
  if (at < 0) return own;
  const before = list[at]!;
  const counts = (x: unknown) => (x ?? {}) as Record<string, unknown>;
  const shown = counts(before.payload);
  const last = counts(before.covers ? before.covers.run : before.payload);
  const now = counts(e.payload);
  const newRun = COVER_COUNTS.some((k) => Number(now[k] ?? 0) < Number(last[k] ?? 0));
  const sameImport = imports.some((k) => before.covers?.imports.includes(k));
  if (newRun && !(e.at - before.at <= COVERS_RUN_MS || sameImport)) return own;
  const payload: Record<string, number> = {};
  for (const k of COVER_COUNTS) {
    // What the runs before this one counted, then this run's own count.
    const earlier = Number(shown[k] ?? 0) - (newRun ? 0 : Number(last[k] ?? 0));
    payload[k] = Math.max(0, earlier) + Number(now[k] ?? 0);
  }
  list.splice(at, 1);
  return { ...own, payload };
}
