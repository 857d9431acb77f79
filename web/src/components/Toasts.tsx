// The notices: a strip of the window's own along its bottom edge, below every screen and above a
// dialog's backdrop, of one height whether it shows a notice or none, so nothing in the window
// moves when a notice comes or goes, and no notice lies over a control. It shows the newest notice
// (the person may step back to the earlier ones still current); a notice longer than the strip
// scrolls inside it. The dialogs keep clear of it (--toasts-height).
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { dismissToast, setPointerOnNotices, toasts, watchNoticesFocus } from '../store';
import { n, t } from '../i18n';

/** Which notice the strip shows: the newest, unless the person stepped back to an earlier one
 *  since the newest came. */
export function shownNotice(ids: number[], picked: { id: number; newest: number } | null): number | null {
  const newest = ids.length ? ids[ids.length - 1]! : null;
  if (picked && picked.newest === newest && ids.includes(picked.id)) return picked.id;
  return newest;
}

export function Toasts() {
  const list = toasts.value;
  const [picked, setPicked] = useState<{ id: number; newest: number } | null>(null);
  const ids = list.map((x) => x.id);
  const shown = shownNotice(ids, picked);
  const at = shown === null ? -1 : ids.indexOf(shown);
  const step = (by: number) => {
    const to = ids[at + by];
    if (to !== undefined) setPicked({ id: to, newest: ids[ids.length - 1]! });
  };
  const ref = useRef<HTMLDivElement>(null);
  // Where the keyboard was before it came into the strip, and whether a notice was just put away
  // from the keyboard: the keyboard then goes on to the notice shown next, or, with none left,
  // back where it came from (a button removed with its notice leaves the focus nowhere).
  const cameFrom = useRef<HTMLElement | null>(null);
  const keyboardPutAway = useRef(false);
  useLayoutEffect(() => {
    if (!keyboardPutAway.current) return;
    keyboardPutAway.current = false;
    const strip = ref.current;
    const active = document.activeElement;
    if (!strip || (active && active !== document.body && strip !== active && !strip.contains(active) && active.isConnected)) return;
    const next = strip.querySelector<HTMLElement>('[data-testid="toast"]:not([hidden]) > button');
    const back = cameFrom.current;
    (next ?? (back?.isConnected ? back : null))?.focus();
  });
  const putAway = (id: number, e: MouseEvent) => {
    // A click from the keyboard (Enter or Space) counts no presses of a pointer's button.
    keyboardPutAway.current = e.detail === 0;
    dismissToast(id);
  };
  // The person reads the messages while the pointer rests on the strip, or the keyboard is in
  // it: told by where the pointer last moved (the pointer's way in and out of the strip is not
  // always reported as such), and by where the focus is.
  useEffect(() => {
    const onMove = (e: PointerEvent) => setPointerOnNotices(e.target instanceof Node && !!ref.current?.contains(e.target));
    const onOut = (e: PointerEvent) => {
      if (!e.relatedTarget) setPointerOnNotices(false);
    };
    window.addEventListener('pointermove', onMove, { capture: true, passive: true });
    document.addEventListener('pointerout', onOut, { capture: true, passive: true });
    watchNoticesFocus(() => !!ref.current && ref.current.contains(document.activeElement));
    const onFocus = (e: FocusEvent) => {
      if (e.target instanceof HTMLElement && !ref.current?.contains(e.target)) cameFrom.current = e.target;
    };
    document.addEventListener('focusin', onFocus, { capture: true });
    return () => {
      window.removeEventListener('pointermove', onMove, { capture: true });
      document.removeEventListener('pointerout', onOut, { capture: true });
      document.removeEventListener('focusin', onFocus, { capture: true });
      setPointerOnNotices(false);
      watchNoticesFocus(() => false);
    };
  }, []);
  return (
    <div
      ref={ref}
      class="toasts"
      role="region"
      aria-label={t('toasts.region')}
      aria-live="polite"
      data-testid="toasts"
      onPointerEnter={() => setPointerOnNotices(true)}
      onPointerLeave={() => setPointerOnNotices(false)}
    >
      {list.length > 1 && (
        <div class="toast-pager" data-testid="toast-pager">
          <button class="icon-btn" aria-label={t('toasts.earlier')} disabled={at <= 0} onClick={() => step(-1)}>
            ‹
          </button>
          <span class="muted small">{t('common.ofTotal', { done: n(at + 1), total: n(list.length) })}</span>
          <button class="icon-btn" aria-label={t('toasts.later')} disabled={at >= list.length - 1} onClick={() => step(1)}>
            ›
          </button>
        </div>
      )}
      {list.map((x) => (
        // Every current notice is in the page (each is announced once, when it comes); the one
        // shown is the newest unless the person stepped back.
        <div key={x.id} class={`toast ${x.kind}`} role={x.kind === 'error' ? 'alert' : 'status'} data-testid="toast" hidden={x.id !== shown}>
          <span>{x.text}</span>
          <button class="icon-btn" aria-label={t('common.dismiss')} onClick={(e) => putAway(x.id, e)}>
            ×
          </button>
        </div>
      ))}
    </div>
  );
}
