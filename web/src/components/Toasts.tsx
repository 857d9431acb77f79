// The notices: a strip of the window's own along its bottom edge, below every screen and above a
// dialog's backdrop, of one height whether it shows a notice or none, so nothing in the window
// moves when a notice comes or goes, and no notice lies over a control. It shows one notice (the
// store says which: the newest, a failure before information that came after it; the person may
// step to the others still current), with the time it was told when it is seen first well after
// that; a notice longer than the strip scrolls inside it. The
// dialogs keep clear of it (--toasts-height).
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import { dismissToast, setPointerOnNotices, shownToast, stepNotice, toasts, toldEarlier, watchNoticesFocus } from '../store';
import { clockTime, n, t } from '../i18n';

/** Whether the keyboard can stay on `el`: in the page, not inside a hidden box, not disabled. */
function canHoldFocus(el: Element): boolean {
  if (!el.isConnected || (el as HTMLButtonElement).disabled) return false;
  for (let e: Element | null = el; e; e = e.parentElement) if (e.hasAttribute('hidden')) return false;
  return true;
}

export function Toasts() {
  const list = toasts.value;
  const shown = shownToast.value;
  const earlier = toldEarlier.value;
  const at = shown === null ? -1 : list.findIndex((x) => x.id === shown);
  const ref = useRef<HTMLDivElement>(null);
  // Each current notice's own button, by id.
  const buttons = useRef(new Map<number, HTMLButtonElement>());
  // Where the keyboard was before it came into the strip, and where it was in the strip when
  // the strip changed. A control of the strip that goes or is hidden with its notice (put away,
  // or a newer one shown in its place) would leave the focus nowhere: the keyboard goes on to
  // the notice shown, or, with none left, back where it came from.
  const cameFrom = useRef<HTMLElement | null>(null);
  const heldBefore = useRef<Element | null>(null);
  const active = typeof document === 'undefined' ? null : document.activeElement;
  heldBefore.current = active && ref.current?.contains(active) ? active : null;
  useLayoutEffect(() => {
    const held = heldBefore.current;
    heldBefore.current = null;
    if (!held) return;
    const now = document.activeElement;
    if (now === held ? canHoldFocus(held) : now && now !== document.body) return;
    const back = cameFrom.current;
    const next = shown === null ? undefined : buttons.current.get(shown);
    const to = canHoldFocus(held) ? held : next ?? (back && canHoldFocus(back) ? back : null);
    (to as HTMLElement | null)?.focus();
  });
  // A press of the pointer on a control of the strip leaves the keyboard where it was (typing
  // goes on there): the control would take it, and then go with its message, or hold it in the
  // strip, where the notices wait for a person reading them.
  const keepKeyboard = (e: MouseEvent) => e.preventDefault();
  // A step past either end does nothing; the button stays a button (one the keyboard is on is
  // never disabled under it: the focus would fall out of the strip), out of the Tab order.
  const pagerButton = (by: -1 | 1, label: string, glyph: string) => {
    const end = by < 0 ? at <= 0 : at >= list.length - 1;
    return (
      <button
        class="icon-btn"
        aria-label={label}
        aria-disabled={end ? 'true' : undefined}
        tabIndex={end ? -1 : undefined}
        onMouseDown={keepKeyboard}
        onClick={() => {
          if (!end) stepNotice(by);
        }}
      >
        {glyph}
      </button>
    );
  };
  // The person reads the messages while the pointer rests on the strip, or the keyboard is in
  // it: told by where the pointer last moved or came over (the pointer's way in and out of the
  // strip is not always reported as such: a pointer that comes over a control elsewhere after
  // the strip's control under it went reports no leaving of the strip), and by where the focus is.
  useEffect(() => {
    const onMove = (e: PointerEvent) => setPointerOnNotices(e.target instanceof Node && !!ref.current?.contains(e.target));
    const onOut = (e: PointerEvent) => {
      if (!e.relatedTarget) setPointerOnNotices(false);
    };
    window.addEventListener('pointermove', onMove, { capture: true, passive: true });
    window.addEventListener('pointerover', onMove, { capture: true, passive: true });
    document.addEventListener('pointerout', onOut, { capture: true, passive: true });
    watchNoticesFocus(() => !!ref.current && ref.current.contains(document.activeElement));
    const onFocus = (e: FocusEvent) => {
      if (e.target instanceof HTMLElement && !ref.current?.contains(e.target)) cameFrom.current = e.target;
    };
    document.addEventListener('focusin', onFocus, { capture: true });
    return () => {
      window.removeEventListener('pointermove', onMove, { capture: true });
      window.removeEventListener('pointerover', onMove, { capture: true });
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
          {pagerButton(-1, t('toasts.earlier'), '‹')}
          <span class="muted small">{t('common.ofTotal', { done: n(at + 1), total: n(list.length) })}</span>
          {pagerButton(1, t('toasts.later'), '›')}
        </div>
      )}
      {list.map((x) => (
        // Every current notice is in the page (each is announced once, when it comes); one shown.
        <div key={x.id} class={`toast ${x.kind}`} role={x.kind === 'error' ? 'alert' : 'status'} data-testid="toast" hidden={x.id !== shown}>
          {earlier.has(x.id) && (
            // Information seen first well after it was told says when that was, so it is not taken
            // for news.
            <time class="toast-told" data-testid="toast-told" dateTime={new Date(earlier.get(x.id)!).toISOString()}>
              {t('toasts.toldEarlier', { time: clockTime(earlier.get(x.id)!) })}
            </time>
          )}
          <span>{x.text}</span>
          <button
            ref={(b) => {
              if (b) buttons.current.set(x.id, b);
              else buttons.current.delete(x.id);
            }}
            class="icon-btn"
            aria-label={t('common.dismiss')}
            onMouseDown={keepKeyboard}
            onClick={() => dismissToast(x.id)}
          >
            ×
          </button>
        </div>
      ))}
    </div>
  );
}
