// The core's recent events as one entry per thing that happened: the progress reports of one
// task update that task's entry (which moves to the newest place), a report that repeats the
// one before it of its channel is not kept twice, and covers made in one go are one entry.

/** One event as the page saw it. */
export interface SeenEvent {
  at: number;
  event: string;
  payload: unknown;
}

const INSTALL_ENDED = new Set(['done', 'failed', 'cancelled']);
const SUBTITLES_RUNNING = new Set(['loading', 'transcribing']);
/** Covers reported within this long of the last report are told as the same run. */
const COVERS_RUN_MS = 30_000;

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
      return { key: 'backup', ended: Number(p.done) >= Number(p.total) };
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
  if (task) {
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
