// The one store of UI state: signals that screens read and actions that change them. Core
// events land here and are shown where they belong.
import { batch, computed, effect, signal } from '@preact/signals';
import * as api from '../api/commands';
import { CoreError, errorText, knownText, questionText } from '../api/errors';
import * as ev from '../api/events';
import { pageLog } from '../api/log';
import { settingGet, settingSet } from '../api/plugins';
import type {
  BackupProgress, DeleteProgress, DetectedVolume, GenerationProgress, ImportProgress, IndexProgress, InstallProgress,
  MediaItem, PlayerInstanceMeta, PreviewFramesProgress, Progress, SessionStatus,
  SpeechModelProgress, ThumbnailProgress, Volume,
} from '../api/types';
import { languageReady, t, tn } from '../i18n';
import { emptyQuery, FIRST_SCREEN, PAGE_SIZE, pageArgs, scopeFor, withListedOrder, type LibraryQuery, type ScreenId } from './query';
import { foldEvent, type SeenEvent } from './recent';
import { NewVolumes, offeredVolumes } from './volumes';

export { emptyQuery, PAGE_SIZE, SCREENS, screenFromHash, type LibraryQuery, type ScreenId } from './query';

// ---- navigation ------------------------------------------------------------------------------

export const screen = signal<ScreenId>(FIRST_SCREEN);
export const detailId = signal<number | null>(null);
export function go(s: ScreenId): void {
  if (screen.value === s) return;
  screen.value = s;
  if (typeof location !== 'undefined' && location.hash !== `#/${s}`) history.replaceState(null, '', `#/${s}`);
  // Sent only while the person allows usage statistics (the core holds the consent).
  void api.telemetryTrackEvent({ name: 'screen_viewed', props: { screen: s } }).catch(() => undefined);
}

// ---- toasts ----------------------------------------------------------------------------------

/** What a notice says: a text, or a function that words it, called whenever the notice is shown,
 *  so a notice reads in the language in force even when that changes while it is shown. */
export type Words = string | (() => string);
export interface Toast {
  id: number;
  kind: 'info' | 'ok' | 'error';
  words: Words;
  /** The notice's words in the language in force. */
  readonly text: string;
}
function worded(w: Words): string {
  return typeof w === 'function' ? w() : w;
}
function makeToast(id: number, kind: Toast['kind'], words: Words): Toast {
  return {
    id,
    kind,
    words,
    get text() {
      return worded(words);
    },
  };
}
/** The notices told and not gone yet, oldest first (the strip shows one of them, see `shownNotice`). */
export const toasts = signal<Toast[]>([]);
/** What the page has told, oldest first: for tools that look at what a person was shown. */
export interface ToldNotice {
  at: number;
  kind: Toast['kind'];
  /** Its words in the language in force, as the person reads them. */
  readonly text: string;
}
declare global {
  interface Window {
    __kzToasts?: ToldNotice[];
  }
}
const TOLD_KEPT = 200;
const told: ToldNotice[] = (typeof window !== 'undefined' && window.__kzToasts) || [];
if (typeof window !== 'undefined') window.__kzToasts = told;
let toastSeq = 0;

/** The notice the person stepped to in the strip, and the newest notice when they did. */
export interface PickedNotice {
  id: number;
  newest: number;
}
/**
 * Which notice the strip shows: the one the person stepped to, until a newer notice comes or it
 * goes; otherwise the newest failure, and with no failure the newest notice. Information never
 * hides a failure: a failure stays in front of what came after it until it has been in view for
 * its time or is put away (a newer failure comes in front of it, and it comes back after).
 */
export function shownNotice(list: readonly Pick<Toast, 'id' | 'kind'>[], picked: PickedNotice | null): number | null {
  const newest = list.length ? list[list.length - 1]!.id : null;
  if (picked && picked.newest === newest && list.some((x) => x.id === picked.id)) return picked.id;
  for (let i = list.length - 1; i >= 0; i--) if (list[i]!.kind === 'error') return list[i]!.id;
  return newest;
}
const pickedNotice = signal<PickedNotice | null>(null);
/** The id of the notice the strip shows (null with none). */
export const shownToast = computed(() => shownNotice(toasts.value, pickedNotice.value));
/** Steps the strip `by` notices on (later) or back (earlier); nothing past either end. */
export function stepNotice(by: number): void {
  const list = toasts.value;
  const at = list.findIndex((x) => x.id === shownToast.value);
  const to = at < 0 ? undefined : list[at + by];
  if (to) pickedNotice.value = { id: to.id, newest: list[list.length - 1]!.id };
}

/**
 * How long notices stay, on the time a window one can see (not minimised or hidden) is in view:
 * the time each has still to run, by id (Infinity: until it is put away). A failure's time runs
 * only while the strip shows it, so a failure is never gone unseen, and information waits behind
 * it. Otherwise information is news only for its time: its time runs while it is shown and while
 * it waits behind other information, so a burst of it goes at the pace of each one's own time
 * and none comes up minutes later as if new. Information the person sees first later than its
 * time after it was told (it waited behind a failure, or came while the window was out of view)
 * says when it was told (`toldEarlier`). A notice whose time is up waits while the pointer rests
 * on the notices or the keyboard is among them (the person is reading them, stepping among them,
 * or about to put one away); otherwise it goes, whatever else the pointer does, so notices do not
 * pile up while a person works.
 */
export const READING_RECHECK_MS = 1000;
const timeLeft = new Map<number, number>();
/** When each notice was told, on the steady clock and the wall clock, and its whole time. */
const toldFor = new Map<number, { at: number; wall: number; ms: number }>();
/** The notices the person has seen (shown while the window was in view) since they were told. */
const seenNotices = new Set<number>();
/** The information seen first later than its time after it was told: by id, when it was told
 *  (on the wall clock), for the strip to say so. */
export const toldEarlier = signal<ReadonlyMap<number, number>>(new Map());
function setToldEarlier(id: number, wall: number | null): void {
  if (wall === null ? !toldEarlier.value.has(id) : toldEarlier.value.get(id) === wall) return;
  const m = new Map(toldEarlier.value);
  if (wall === null) m.delete(id);
  else m.set(id, wall);
  toldEarlier.value = m;
}
/** The notices whose time runs now: since when, and the timer that ends it. */
const running = new Map<number, { since: number; timer: ReturnType<typeof setTimeout> }>();
let pointerOnNotices = false;
let focusAmongNotices: () => boolean = () => false;
/** The notices' strip tells whether the pointer rests on it. */
export function setPointerOnNotices(on: boolean): void {
  pointerOnNotices = on;
}
/** The notices' strip tells how to see whether the keyboard is among the notices (asked when a
 *  notice's time is up: a control removed with its notice takes the focus away unannounced). */
export function watchNoticesFocus(check: () => boolean): void {
  focusAmongNotices = check;
}
/** The time a notice was in view is read on a clock that goes steadily on, as the timers do: not
 *  the wall clock, which jumps when the computer wakes from sleep or its time is set. */
function steadyNow(): number {
  return typeof performance === 'undefined' ? Date.now() : performance.now();
}
/** Stops `id`'s running time, keeping what is left of it. */
function pauseTime(id: number): void {
  const clock = running.get(id);
  if (!clock) return;
  clearTimeout(clock.timer);
  running.delete(id);
  const left = timeLeft.get(id);
  if (left !== undefined) timeLeft.set(id, Math.max(0, left - (steadyNow() - clock.since)));
}
/** Drops `id`'s running time (told anew, or put away). */
function forgetTime(id: number): void {
  const clock = running.get(id);
  if (!clock) return;
  clearTimeout(clock.timer);
  running.delete(id);
}
/**
 * Whether the window is in view (the page says so once it can be told when that changes). A
 * window hidden or minimised takes the pointer off the notices: the page is not told that the
 * pointer left, and where it is when the window comes back is told by its next move.
 */
let visibilityWatched = false;
function windowInView(): boolean {
  if (typeof document === 'undefined') return true;
  if (!visibilityWatched) {
    visibilityWatched = true;
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'hidden') pointerOnNotices = false;
      runTimes(shownToast.value);
    });
  }
  return document.visibilityState !== 'hidden';
}
function startTime(id: number, ms: number): void {
  running.set(id, { since: steadyNow(), timer: setTimeout(() => timeUp(id), ms) });
}
/** Runs the time of the notice shown (`shown`) and, unless it is a failure, of the information
 *  waiting behind it, and no other; none while the window is out of view. */
function runTimes(shown: number | null): void {
  const list = toasts.value;
  const inView = windowInView();
  const front = list.find((x) => x.id === shown);
  if (inView && front && !seenNotices.has(front.id)) {
    seenNotices.add(front.id);
    const told = toldFor.get(front.id);
    if (front.kind !== 'error' && told && steadyNow() - told.at > told.ms) setToldEarlier(front.id, told.wall);
  }
  const runs = new Set<number>();
  if (inView && front) for (const x of list) if (x === front || (x.kind !== 'error' && front.kind !== 'error')) runs.add(x.id);
  for (const id of [...running.keys()]) if (!runs.has(id)) pauseTime(id);
  for (const id of runs) {
    const left = timeLeft.get(id);
    if (running.has(id) || left === undefined || left === Infinity) continue;
    startTime(id, left);
  }
}
function timeUp(id: number): void {
  running.delete(id);
  timeLeft.set(id, 0);
  if (!toasts.value.some((x) => x.id === id)) return;
  if (pointerOnNotices || focusAmongNotices()) {
    startTime(id, READING_RECHECK_MS);
    return;
  }
  dismissToast(id);
}
effect(() => {
  const list = toasts.value;
  for (const id of toldFor.keys()) {
    if (list.some((x) => x.id === id)) continue;
    timeLeft.delete(id);
    toldFor.delete(id);
    seenNotices.delete(id);
    setToldEarlier(id, null);
  }
  runTimes(shownToast.value);
});
/**
 * Tells the person `words`, to be in view for `ms` (until dismissed when `ms` is 0). The same
 * words told again while they are current are one notice, the newest, with the newer time.
 */
export function toast(words: Words, kind: Toast['kind'] = 'info', ms = 6000): void {
  const text = worded(words);
  told.push({
    at: Date.now(),
    kind,
    get text() {
      return worded(words);
    },
  });
  if (told.length > TOLD_KEPT) told.splice(0, told.length - TOLD_KEPT);
  const same = toasts.value.find((x) => x.text === text && x.kind === kind);
  const id = same ? same.id : ++toastSeq;
  forgetTime(id);
  // Told anew: news again, for its whole time.
  timeLeft.set(id, ms > 0 ? ms : Infinity);
  toldFor.set(id, { at: steadyNow(), wall: Date.now(), ms: ms > 0 ? ms : Infinity });
  seenNotices.delete(id);
  setToldEarlier(id, null);
  toasts.value = [...toasts.value.filter((x) => x.id !== id), makeToast(id, kind, words)];
  runTimes(shownToast.value);
}
export function dismissToast(id: number): void {
  forgetTime(id);
  timeLeft.delete(id);
  toasts.value = toasts.value.filter((x) => x.id !== id);
}
/** Shows a failure in the core's own words (the unlock dialog handles VAULT_LOCKED itself). */
// Failures told while the start still reads the page's language wait for it: the library's
// first page is asked for at once, and its failure must not be told in another language.
let failuresHeld: Promise<void> | null = null;
export function holdFailuresUntil(ready: Promise<unknown>): void {
  const held: Promise<void> = ready.then(
    () => undefined,
    () => undefined,
  ).then(() => {
    if (failuresHeld === held) failuresHeld = null;
  });
  failuresHeld = held;
}
export function fail(e: unknown): void {
  if (failuresHeld) {
    void failuresHeld.then(() => fail(e));
    return;
  }
  if (e instanceof CoreError && (e.action === 'unlock' || e.shown)) return;
  if (e instanceof CoreError && (e.action === 'confirmLocalFallback' || e.action === 'confirmStaleRecoveryImport')) {
    // The keyring asks for a decision the person has to take knowingly: said in a dialog of its
    // own, with the core's words, and nothing is changed.
    void confirm(t(`error.${e.action}`), questionText(e), t('common.ok'));
    return;
  }
  toast(() => errorText(e), 'error', 10000);
}
/** Runs an action, shows its failure, answers undefined on failure. `okText` is given as a function
 *  that words it, so the notice follows a change of language while it shows. */
export async function attempt<R>(fn: () => Promise<R>, okText?: Words): Promise<R | undefined> {
  try {
    const r = await fn();
    if (okText) toast(okText, 'ok');
    return r;
  } catch (e) {
    fail(e);
    return undefined;
  }
}

// ---- confirmations ---------------------------------------------------------------------------

export interface ConfirmRequest {
  title: string;
  body: string;
  confirm: string;
  danger?: boolean;
  resolve: (ok: boolean) => void;
}
export const confirmRequest = signal<ConfirmRequest | null>(null);
export function confirm(title: string, body: string, confirmLabel: string, danger = false): Promise<boolean> {
  return new Promise((resolve) => {
    confirmRequest.value = { title, body, confirm: confirmLabel, danger, resolve };
  });
}

/**
 * Runs a library command that may ask for a confirmation by its machine reason, and repeats it
 * with the flag the reason names once the person agrees.
 */
export async function withConfirmations<A extends object, R>(
  fn: (args: A) => Promise<R>,
  args: A,
): Promise<R> {
  let current: A = args;
  for (;;) {
    try {
      return await fn(current);
    } catch (e) {
      if (!(e instanceof CoreError)) throw e;
      if (e.action === 'confirmEncrypted') {
        if (!(await confirm(t('confirm.encrypted.title'), questionText(e), t('confirm.encrypted.go'), true))) throw e;
        current = { ...current, confirmEncrypted: true };
        continue;
      }
      if (e.action === 'hardDeleteFallback') {
        if (!(await confirm(t('confirm.hardDelete.title'), questionText(e), t('confirm.hardDelete.go'), true))) throw e;
        current = { ...current, purge: true };
        continue;
      }
      if (e.action === 'copiesOffline') {
        toast(() => errorText(e), 'error', 12000);
        e.shown = true;
        throw e;
      }
      throw e;
    }
  }
}

// ---- vault session and the unlock dialog ----------------------------------------------------

export const session = signal<SessionStatus | null>(null);
/** When each vault opened in this window was made, by vault id: a vault is known to a person by
 *  that, not by its identifier. */
export const vaultMadeAt = signal<Map<string, number>>(new Map());
export function noteVaultMade(vaultId: string, createdAtMs: number): void {
  const m = new Map(vaultMadeAt.value);
  m.set(vaultId, createdAtMs);
  vaultMadeAt.value = m;
}
/** How many vaults this installation's keyring holds; null until known (or when it cannot be read). */
export const vaultCount = signal<number | null>(null);

/** The core's private preview folder: beside the covers folder in the application's cache. */
export async function previewFolder(): Promise<string> {
  const covers = thumbDir.value ?? (await api.getThumbnailCacheDir());
  return `${covers.replace(/\/+$/, '').replace(/\/[^/]+$/, '')}/e2e-previews.noindex`;
}

/**
 * Reads how many vaults the keyring holds. No command answers that alone: the keyring is copied
 * into the core's private preview folder (a copy holds the sealed slots only, and costs no key
 * derivation), its count of claimed slots read from the answer, and the copy removed again.
 */
export async function refreshVaultCount(): Promise<number | null> {
  let path: string;
  try {
    path = `${await previewFolder()}/keyring-count.bin`;
  } catch {
    return vaultCount.value;
  }
  try {
    // Asking the core to clear the name first also makes its preview folder when it is missing.
    await api.e2eCleanupPreview({ request: { temp_path: path } });
    const r = await api.e2eExportMultiVaultKeyring({ request: { output_path: path } });
    vaultCount.value = r.claimed_count;
  } catch {
    vaultCount.value = null;
  } finally {
    await api.e2eCleanupPreview({ request: { temp_path: path } }).catch(() => undefined);
  }
  return vaultCount.value;
}

export const unlockOpen = signal(false);
/** Why the dialog asks for a password (a locale key), or null when the person opened it. */
export const unlockReason = signal<string | null>(null);
/** The dialog opens on its "create a vault" step. */
export const unlockCreate = signal(false);
let unlockWaiters: ((ok: boolean) => void)[] = [];
/** Opens the unlock dialog; resolves true once a vault is open. `reason` is the locale key of
 *  the sentence that says what needs the vault. */
export function requestUnlock(reason: string | null = null, create = false): Promise<boolean> {
  const waiting = new Promise<boolean>((r) => unlockWaiters.push(r));
  if (unlockOpen.value || unlockWaiters.length > 1) return waiting;
  unlockReason.value = reason;
  unlockCreate.value = create;
  // The dialog opens on the step that can do something: with no vault yet, making one.
  void refreshVaultCount().finally(() => {
    if (unlockWaiters.length) unlockOpen.value = true;
  });
  return waiting;
}
/** The sentence that says why a refused command needs an open vault. */
const VAULT_REASONS: Record<string, string> = {
  [api.updateMediaPrivacy.commandName]: 'vault.reason.hide',
  [api.librariesSetHidden.commandName]: 'vault.reason.hideLibrary',
  [api.libraryExport.commandName]: 'vault.reason.export',
};
export function unlockDone(ok: boolean): void {
  unlockOpen.value = false;
  unlockReason.value = null;
  unlockCreate.value = false;
  const w = unlockWaiters;
  unlockWaiters = [];
  w.forEach((f) => f(ok));
}
export async function refreshSession(): Promise<void> {
  try {
    session.value = await api.e2eActiveSession();
  } catch {
    session.value = null;
  }
}
api.onCommandFailure((e) => {
  if (e.action === 'unlock' && !unlockOpen.value) {
    session.value = null;
    void requestUnlock(VAULT_REASONS[e.command] ?? 'vault.reason.generic');
  }
  // A listing by meaning that cannot run leaves no grid filtered to nothing: the search is
  // dropped and the plain listing comes back (the failure itself is told by the caller).
  if (e.command === api.listMedias.commandName && knownText(e.message)?.key.startsWith('error.semantic')) {
    const q = query.value;
    if (q.similarTo !== null || q.semanticText) setQuery({ similarTo: null, semanticText: '' });
  }
});
/**
 * Tells the auto-lock that the person is at work in the window: on their own input only (never
 * on a timer, which would keep an idle vault open), at most twice a minute, while a vault is open.
 */
export function watchActivity(target: EventTarget): void {
  let last = 0;
  const onInput = () => {
    if (!session.value) return;
    const now = Date.now();
    if (now - last < 30_000) return;
    last = now;
    void api.e2eAutoLockKeepalive().catch(() => undefined);
  };
  for (const type of ['keydown', 'pointerdown', 'wheel']) target.addEventListener(type, onInput, { passive: true, capture: true });
}

/** Runs an action that needs the open vault; asks for the password first when none is open. */
export async function withSession<R>(fn: (sessionId: string) => Promise<R>, reason: string = 'vault.reason.generic'): Promise<R | undefined> {
  if (!session.value && !(await requestUnlock(reason))) return undefined;
  const s = session.value;
  if (!s) return undefined;
  return fn(s.session_id);
}

// ---- the library view ------------------------------------------------------------------------

export type ViewMode = 'grid' | 'list';
export const query = signal<LibraryQuery>({ ...emptyQuery });
export const viewMode = signal<ViewMode>('grid');
export function setQuery(patch: Partial<LibraryQuery>): void {
  query.value = withListedOrder({ ...query.value, ...patch });
}

/** The criteria and scope the listing commands take for a query. */
export function scopeOf(q: LibraryQuery): api.MediaScope {
  return scopeFor(q, session.value !== null);
}

/** How long a listing after the first waits, once its first page is shown, before asking for
 *  its count (a keystroke typed meanwhile lists again without it). */
export const COUNT_PAUSE_MS = 150;

/** Pages a listing keeps at most (with 120 items a page, a few thousand items around the view). */
export const PAGES_KEPT = 30;

/**
 * A paged view of one listing: the count, and pages fetched on demand.
 *
 * A new listing (`reset`) asks for its first page and shows it as soon as it arrives; its count
 * is asked for then, so it never holds up the page nor competes with it in the core. Until the
 * first page is in, the older listing stays on screen, so the grid never flashes empty between
 * two answers. A listing after the first asks for its count after a short pause, skipped when a
 * newer listing is asked for meanwhile (typing). Resets asked for while one is on its way are folded into one, for the newest
 * listing: answers of older listings are dropped, and their counts are never asked for.
 */
export class PagedList {
  /** Rows the view has: the listing's total once counted, before that the first page's length;
   *  null before the first answer. */
  readonly count = signal<number | null>(null);
  /** Whether `count` is the listing's total. */
  readonly counted = signal(false);
  readonly version = signal(0);
  /** What the shown listing was asked for with (as `describe` put it when it was asked for). */
  readonly shownAs = signal('');
  /** Whether the shown listing could not be read (its failure was told): it shows no items, and
   *  that is not an empty listing. */
  readonly failed = signal(false);
  private pages = new Map<number, MediaItem[]>();
  private loading = new Set<number>();
  /** The items the view asked for last: [start, end). */
  private wanted: [number, number] = [0, 0];
  /** Bumped by every reset: answers of an older listing are dropped. */
  private generation = 0;
  /** The listing whose pages are shown. */
  private shownGeneration = 0;
  private queued = false;
  private active = false;
  private running: Promise<void> = Promise.resolve();
  private wake: (() => void) | null = null;
  /** Whether a listing was shown before: the first one asks for its count at once. */
  private shownBefore = false;

  constructor(
    private readonly countFn: () => Promise<number>,
    private readonly pageFn: (offset: number, limit: number) => Promise<MediaItem[]>,
    private readonly describe: () => string = () => '',
    private readonly countPauseMs = COUNT_PAUSE_MS,
  ) {}

  /** Asks for the listing anew; settles once its first page and its count are shown (or a newer
   *  reset took over). */
  reset(): Promise<void> {
    this.generation++;
    this.queued = true;
    this.wake?.();
    if (!this.active) {
      this.active = true;
      this.running = this.run();
    }
    return this.running;
  }

  private async run(): Promise<void> {
    try {
      while (this.queued) await this.once();
    } finally {
      this.active = false;
    }
  }

  private async once(): Promise<void> {
    this.queued = false;
    const gen = this.generation;
    const askedAs = this.describe();
    let items: MediaItem[];
    let failed = false;
    try {
      items = await this.pageFn(0, PAGE_SIZE);
    } catch (e) {
      if (gen !== this.generation) return;
      fail(e);
      items = [];
      failed = true;
    }
    // A newer listing was asked for meanwhile: this answer is not shown.
    if (gen !== this.generation) return;
    batch(() => {
      this.pages = new Map([[0, items]]);
      this.loading.clear();
      this.shownGeneration = gen;
      this.shownAs.value = askedAs;
      // A short first page is the whole listing.
      this.count.value = items.length;
      this.counted.value = failed || items.length < PAGE_SIZE;
      this.failed.value = failed;
      this.version.value++;
    });
    if (failed) return;
    if (this.shownBefore) {
      // Typing lists again at every keystroke: a later listing's count (on a wide listing the
      // slowest part) waits for a short pause, so it never runs in the core beside the next
      // keystroke's listing; a reset meanwhile ends the wait and skips the count.
      let timer: ReturnType<typeof setTimeout> | undefined;
      await this.untilReset(new Promise<void>((r) => (timer = setTimeout(r, this.countPauseMs))));
      clearTimeout(timer);
      if (gen !== this.generation) return;
    }
    this.shownBefore = true;
    const counting = this.countFn().then(
      (c) => {
        if (gen === this.generation) batch(() => this.showCount(c));
      },
      (e) => {
        if (gen !== this.generation) return;
        fail(e);
        batch(() => this.showCount(0));
      },
    );
    await this.untilReset(counting);
  }

  /** Waits for `done`, or only until the next reset. */
  private async untilReset(done: Promise<unknown>): Promise<void> {
    await Promise.race([done, new Promise<void>((r) => (this.wake = r))]);
    this.wake = null;
  }

  private showCount(total: number): void {
    this.count.value = total;
    this.counted.value = true;
  }

  /** Settles once the newest listing asked for shows its first page and its count. */
  shown(): Promise<void> {
    return this.running;
  }

  /** Whether a listing was asked for yet. */
  get started(): boolean {
    return this.generation > 0;
  }

  item(index: number): MediaItem | undefined {
    return this.pages.get(Math.floor(index / PAGE_SIZE))?.[index % PAGE_SIZE];
  }

  /** Asks for the pages that cover [start, end) (nothing while a newer listing is on its way). */
  ensure(start: number, end: number): void {
    this.wanted = [start, end];
    if (this.shownGeneration !== this.generation) return;
    const first = Math.floor(Math.max(0, start) / PAGE_SIZE);
    const last = Math.floor(Math.max(0, end - 1) / PAGE_SIZE);
    this.trim(first, last);
    for (let p = first; p <= last; p++) {
      if (this.pages.has(p) || this.loading.has(p)) continue;
      this.loading.add(p);
      const gen = this.generation;
      const pages = this.pages;
      this.pageFn(p * PAGE_SIZE, PAGE_SIZE)
        .then((items) => {
          if (gen !== this.generation) return;
          pages.set(p, items);
          // A page the view has scrolled past is kept without drawing the view again.
          const [from, to] = this.wanted;
          if (p * PAGE_SIZE < to && (p + 1) * PAGE_SIZE > from) this.version.value++;
        })
        .catch((e) => {
          if (gen === this.generation) fail(e);
        })
        .finally(() => {
          if (gen === this.generation) this.loading.delete(p);
        });
    }
  }

  /** Drops the pages farthest from [first, last] beyond PAGES_KEPT: a scroll through a large
   *  listing keeps the items near the view, not every item it passed. */
  private trim(first: number, last: number): void {
    if (this.pages.size <= PAGES_KEPT) return;
    const distance = (p: number) => (p < first ? first - p : p - last);
    const far = [...this.pages.keys()].filter((p) => distance(p) > 0).sort((a, b) => distance(b) - distance(a));
    for (const p of far) {
      if (this.pages.size <= PAGES_KEPT) break;
      this.pages.delete(p);
    }
  }

  /** Replaces one item in place (after an edit) without refetching. */
  patch(id: number, fn: (m: MediaItem) => MediaItem): void {
    for (const page of this.pages.values()) {
      const i = page.findIndex((m) => m.id === id);
      if (i >= 0) page[i] = fn(page[i]!);
    }
    this.version.value++;
  }
}

export const library = new PagedList(
  () => api.countMedias({ ...scopeOf(query.value) }),
  (offset, limit) => api.listMedias(pageArgs(query.value, session.value !== null, offset, limit)),
  () => query.value.keywords,
);
/**
 * Settles once the library's first listing is shown and its frame painted (at once when the
 * library was not listed): calls the page makes at start that nobody waits for go then, so they
 * neither compete with the listing in the core nor hold up its first frame with their answers.
 */
export function afterFirstView(): Promise<void> {
  return library.shown().then(() => new Promise<void>((r) => requestAnimationFrame(() => setTimeout(r, 0))));
}
let listedKey: string | null = null;
/** Which items the listing asked for last holds (its criteria, whatever their order). */
let listedItems: string | null = null;
/**
 * Asks for the library's listing of the current query, unless the listing shown (or on its way)
 * is already that query's: a change that lists the same items (a space typed) asks for nothing.
 * A new search or filter lists other items: the selection goes with the items it was made
 * among, so no action is offered for items out of view. A new order of the same items keeps it.
 */
export function listQuery(): void {
  const q = query.value;
  const key = JSON.stringify([scopeOf(q), q.sortBy, q.sortDir]);
  if (key === listedKey) return;
  listedKey = key;
  // Read without the open vault's part: a vault opened meanwhile is no new search.
  const items = JSON.stringify(scopeFor(q, false));
  if (listedItems !== null && items !== listedItems) clearSelection();
  listedItems = items;
  void library.reset();
}

export const trashList = new PagedList(
  () => api.countMedias({ deletedOnly: true, showProtectedItems: true, criteria: {} }),
  (offset, limit) => api.listMedias({ deletedOnly: true, showProtectedItems: true, criteria: {}, offset, limit }),
);

export const selection = signal<Set<number>>(new Set());
export function toggleSelected(id: number, additive: boolean): void {
  const s = new Set(additive ? selection.value : []);
  if (s.has(id) && additive) s.delete(id);
  else s.add(id);
  selection.value = s;
}
export function clearSelection(): void {
  selection.value = new Set();
}

/** The library changed under the view: counts and pages are read again. */
export function refreshLibrary(): void {
  void library.reset();
  libraryRevision.value++;
}
export const libraryRevision = signal(0);

// ---- covers -----------------------------------------------------------------------------------

export const thumbDir = signal<string | null>(null);
/** Bumped per item when its cover changed, so the <img> loads it again. */
export const coverStamps = signal<Map<number, number>>(new Map());

// ---- long jobs and what the core reports ---------------------------------------------------

export const imports = signal<Map<string, ImportProgress>>(new Map());
export const deletes = signal<Map<string, DeleteProgress>>(new Map());
export const volumes = signal<Volume[]>([]);
export const detectedVolumes = signal<DetectedVolume[]>([]);
/** The volumes mounted now that the library does not know yet: offered for import. */
export const newVolumes = computed(() => offeredVolumes(detectedVolumes.value, volumes.value));
/** The settings key of the volumes told of as new (their identities, oldest first). */
export const VOLUMES_TOLD_KEY = 'app.volumesToldOfAsNew';
const volumesTold = new NewVolumes(
  { load: () => settingGet<unknown>(VOLUMES_TOLD_KEY), save: (keys) => settingSet(VOLUMES_TOLD_KEY, keys) },
  (d) => toast(() => t('volumes.detected', { label: d.label || d.mountPath }), 'info'),
);
export const players = signal<PlayerInstanceMeta[]>([]);
export const thumbProgress = signal<ThumbnailProgress | null>(null);
export const backupProgressValue = signal<BackupProgress | null>(null);
export const previewFrames = signal<PreviewFramesProgress | null>(null);
export const maintenanceValue = signal<Progress | null>(null);
export const speechProgress = signal<Map<string, SpeechModelProgress>>(new Map());
export const semanticInstall = signal<InstallProgress | null>(null);
export const subtitleProgress = signal<GenerationProgress | null>(null);
export const semanticIndex = signal<IndexProgress | null>(null);

export const activeImports = computed(() => [...imports.value.values()].filter((p) => !p.done));

export function trackImport(p: ImportProgress): void {
  const m = new Map(imports.value);
  m.set(p.task_id, p);
  imports.value = m;
}

let importRefreshTimer: ReturnType<typeof setTimeout> | null = null;
function refreshSoon(): void {
  if (importRefreshTimer) return;
  importRefreshTimer = setTimeout(() => {
    importRefreshTimer = null;
    refreshLibrary();
  }, 1500);
}

/** The latest core events, newest last, one entry per thing that happened: Settings shows
 *  them under Diagnostics. */
export type { SeenEvent };
export const recentEvents = signal<SeenEvent[]>([]);
const RECENT_MAX = 200;
declare global {
  interface Window {
    __kzEvents?: SeenEvent[];
  }
}

/**
 * The core's reports that came while the person's language was not in force yet (the page
 * listens from its first moment, before its language is read and loaded) or while a newly chosen
 * one loads: taken, in the order they came, once it is in force, so whatever they say is said
 * in it. A report whose taking fails is logged and the rest go on: one report never holds up
 * the ones after it.
 */
const heldReports: (() => void)[] = [];
let holdWatched = false;
/**
 * The reports of a channel that could not be taken: the first few of a minute are logged each,
 * the rest of that minute counted and logged in one line when it ends, so a channel whose every
 * report fails (a progress told many times a second) does not flood the log.
 */
export const REPORT_FAILURES_LOGGED = 3;
export const REPORT_FAILURES_SPAN_MS = 60_000;
interface ReportFailures {
  since: number;
  logged: number;
  more: number;
  last: string;
  timer: ReturnType<typeof setTimeout> | null;
}
const reportFailures = new Map<string, ReportFailures>();
function reportNotTaken(channel: string, e: unknown): void {
  const what = e instanceof Error ? `${e.name}: ${e.message}` : String(e);
  const now = steadyNow();
  let span = reportFailures.get(channel);
  if (!span || now - span.since >= REPORT_FAILURES_SPAN_MS) {
    span = { since: now, logged: 0, more: 0, last: '', timer: null };
    reportFailures.set(channel, span);
  }
  if (span.logged < REPORT_FAILURES_LOGGED) {
    span.logged++;
    pageLog('error', `the report on ${channel} could not be taken: ${what}`);
    return;
  }
  span.more++;
  span.last = what;
  if (span.timer) return;
  const counted = span;
  counted.timer = setTimeout(() => {
    if (reportFailures.get(channel) === counted) reportFailures.delete(channel);
    const reports = counted.more === 1 ? 'report' : 'reports';
    pageLog('error', `${counted.more} more ${reports} on ${channel} could not be taken within a minute, the last: ${counted.last}`);
  }, counted.since + REPORT_FAILURES_SPAN_MS - now);
}
function whenLanguageReady(channel: string, take: () => void): void {
  const guarded = () => {
    try {
      take();
    } catch (e) {
      reportNotTaken(channel, e);
    }
  };
  if (languageReady.value && heldReports.length === 0) {
    guarded();
    return;
  }
  heldReports.push(guarded);
  if (holdWatched) return;
  holdWatched = true;
  languageReady.subscribe((ready) => {
    if (!ready) return;
    // A report taken may choose a language itself: the rest wait for that one.
    while (heldReports.length && languageReady.value) heldReports.shift()!();
  });
}

/** Subscribes the store to every channel of the core. */
export function listenToCore(): void {
  const seen: SeenEvent[] = [];
  if (typeof window !== 'undefined') window.__kzEvents = seen;
  for (const c of ev.ALL_CHANNELS) {
    c.listen((payload) => {
      foldEvent(seen, { at: Date.now(), event: c.name, payload }, RECENT_MAX);
      recentEvents.value = seen.slice();
    });
  }
  const listen = <P>(c: ev.Channel<P>, take: (payload: P) => void) => c.listen((p) => whenLanguageReady(c.name, () => take(p)));
  listen(ev.folderProgress, (p) => {
    trackImport(p);
    if (p.done) {
      refreshLibrary();
      const error = p.error;
      if (error) toast(() => t('import.failed', { error: errorText(error) }), 'error', 12000);
      else toast(() => t('import.finished', { imported: p.imported_count, skipped: p.skipped_count, failed: p.failed_count }), 'ok');
    } else refreshSoon();
  });
  listen(ev.folderDeleteProgress, (p) => {
    const m = new Map(deletes.value);
    m.set(p.task_id, p);
    deletes.value = m;
    if (p.done) refreshLibrary();
  });
  listen(ev.volumesChanged, (v) => {
    volumes.value = v;
  });
  listen(ev.volumesDetected, (v) => {
    detectedVolumes.value = v;
    void volumesTold.seen(v);
  });
  listen(ev.playerUpdated, (p) => {
    players.value = p;
  });
  listen(ev.coversChanged, (ids) => {
    const m = new Map(coverStamps.value);
    const now = Date.now();
    for (const id of ids) m.set(id, now);
    coverStamps.value = m;
    if (ids.length === 0) refreshSoon();
    else library.version.value++;
  });
  listen(ev.thumbnailProgress, (p) => {
    thumbProgress.value = p;
    if (p.done >= p.total) refreshSoon();
  });
  listen(ev.backupProgress, (p) => {
    backupProgressValue.value = p;
  });
  listen(ev.previewFramesProgress, (p) => {
    previewFrames.value = p;
  });
  listen(ev.autoImported, (count) => {
    if (count > 0) {
      toast(() => tn('import.autoImported', count), 'ok');
      refreshLibrary();
    }
  });
  listen(ev.maintenance, (p) => {
    const was = maintenanceValue.value;
    maintenanceValue.value = p;
    if (was && !p) refreshLibrary();
  });
  listen(ev.vaultLocked, (p) => {
    session.value = null;
    toast(() => t(`vault.lockedBy.${p.reason}`), 'info', 8000);
    refreshLibrary();
  });
  listen(ev.speechModelProgress, (p) => {
    const m = new Map(speechProgress.value);
    m.set(p.model, p);
    speechProgress.value = m;
  });
  listen(ev.subtitlesGenerateProgress, (p) => {
    subtitleProgress.value = p;
    const error = p.error;
    if (p.phase === 'failed' && error) toast(() => errorText(error), 'error', 10000);
    if (p.phase === 'done') toast(() => t('subtitles.generated', { name: p.fileName }), 'ok');
  });
  listen(ev.semanticModelProgress, (p) => {
    semanticInstall.value = p;
  });
  listen(ev.semanticIndexProgress, (p) => {
    semanticIndex.value = p;
  });
  listen(ev.deepLink, (urls) => {
    for (const u of urls) toast(() => t('app.deepLink', { url: u }), 'info');
  });
}

export { batch };
