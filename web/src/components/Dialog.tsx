// A modal dialog: focus moves in when it opens and stays inside while it is open (Tab wraps, and
// focus that falls out comes back), Esc closes, and focus goes back where it was when it closes.
import type { ComponentChildren } from 'preact';
import { useLayoutEffect, useRef } from 'preact/hooks';
import { t } from '../i18n';

export const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

/** The element Tab (or Shift+Tab) moves to from `current`, wrapping inside `items`. */
export function nextFocus<E>(items: E[], current: E | null, backwards: boolean): E | undefined {
  if (items.length === 0) return undefined;
  const i = current === null ? -1 : items.indexOf(current);
  if (i < 0) return backwards ? items[items.length - 1] : items[0];
  return items[(i + (backwards ? -1 : 1) + items.length) % items.length];
}

// The dialogs open, the newest last: only the newest keeps the focus.
const openDialogs: HTMLElement[] = [];
// The element of each open dialog that last had the focus.
const lastFocus = new WeakMap<HTMLElement, HTMLElement>();
// Where focus may go while a dialog is open besides the dialog: the notices above it.
const OUTSIDE_ALLOWED = '.toasts';

function canTakeFocus(el: Element | null, box: HTMLElement): el is HTMLElement {
  if (!(el instanceof HTMLElement) || !el.isConnected || !box.contains(el)) return false;
  return !el.matches(':disabled') && !el.closest('[hidden], [inert]');
}

/** Puts the focus back into `box`: on the element that last had it there, or the dialog's first
 *  choice (its autofocus control), or the dialog itself, so Esc, Tab and Enter keep working. */
function refocus(box: HTMLElement, last: HTMLElement | null): void {
  const autofocus = box.querySelector<HTMLElement>('[autofocus]');
  const target = [last, autofocus].find((el) => el && el !== box && canTakeFocus(el, box)) ?? box;
  target.focus({ preventScroll: true });
}

/** The focus has left the dialog: to the page's body (the focused control was removed,
 *  disabled or clicked past) or to the page behind it. */
function focusLost(box: HTMLElement): boolean {
  const active = document.activeElement;
  if (!active || active === document.body || active === document.documentElement) return true;
  if (box.contains(active)) return !canTakeFocus(active, box);
  return !active.closest(OUTSIDE_ALLOWED);
}

let trapInstalled = false;
function installTrap(): void {
  if (trapInstalled || typeof document === 'undefined') return;
  trapInstalled = true;
  // Focus that moves behind the newest dialog (a control of the page focused from script, the
  // grid taking its tile back) is taken back into it.
  document.addEventListener('focusin', () => {
    const top = openDialogs[openDialogs.length - 1];
    if (top && focusLost(top)) refocus(top, lastFocus.get(top) ?? null);
  });
  // A key pressed while the focus is lost (on the page's body, where the dialog's own handler
  // never sees it) brings the focus back into the newest dialog and is handled there.
  document.addEventListener('keydown', (e) => {
    const top = openDialogs[openDialogs.length - 1];
    if (!top || !focusLost(top)) return;
    refocus(top, null);
    keyHandlers.get(top)?.(e);
  });
}
const keyHandlers = new WeakMap<HTMLElement, (e: KeyboardEvent) => void>();
export function Dialog(props: {
  title: string;
  onClose: () => void;
  children: ComponentChildren;
  actions?: ComponentChildren;
  testId?: string;
  wide?: boolean;
  role?: 'dialog' | 'alertdialog';
}) {
  const ref = useRef<HTMLDivElement>(null);
  const keys = useRef<(e: KeyboardEvent) => void>(() => undefined);
  const titleId = useRef(`dlg-${Math.random().toString(36).slice(2)}`).current;
  // Before the page paints: nothing can be clicked or typed between the dialog's appearing and
  // its taking the focus.
  useLayoutEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const box = ref.current;
    if (!box) return;
    installTrap();
    openDialogs.push(box);
    const first = box.querySelector<HTMLElement>('[autofocus]') ?? box.querySelector<HTMLElement>(FOCUSABLE);
    (first ?? box).focus();
    const isTop = () => openDialogs[openDialogs.length - 1] === box;
    keyHandlers.set(box, (e) => keys.current(e));
    // A control that goes away or is disabled while focused leaves the focus on the page's body;
    // a click on something that takes no focus does the same. Either way it comes back here.
    const check = () => {
      if (isTop() && focusLost(box)) refocus(box, null);
    };
    // A video's or a sound's controls live in the engine's own tree: one of them that goes away
    // (the play button when a click starts playing) takes the focus with it and tells no one.
    // While such an element has the focus it is looked at, until the focus moves on.
    let mediaWatch: ReturnType<typeof setInterval> | null = null;
    const endMediaWatch = () => {
      if (mediaWatch !== null) clearInterval(mediaWatch);
      mediaWatch = null;
    };
    const onFocusIn = (e: FocusEvent) => {
      if (e.target instanceof HTMLElement && box.contains(e.target)) lastFocus.set(box, e.target);
      if (e.target instanceof HTMLMediaElement && mediaWatch === null) {
        mediaWatch = setInterval(() => {
          const active = document.activeElement;
          if (active instanceof HTMLMediaElement && box.contains(active)) return;
          endMediaWatch();
          check();
        }, 100);
      }
    };
    const onFocusOut = (e: FocusEvent) => {
      if (e.relatedTarget === null) setTimeout(check, 0);
    };
    // The dialog's content changes (a step of its own replaces the controls): a control meant to
    // be first takes the focus that was on the dialog itself.
    const watch = new MutationObserver((records) => {
      if (!isTop()) return;
      const added = records.some((r) => [...r.addedNodes].some((n) => n instanceof Element && (n.matches('[autofocus]') || !!n.querySelector('[autofocus]'))));
      if (focusLost(box) || (added && document.activeElement === box)) refocus(box, null);
    });
    watch.observe(box, { subtree: true, childList: true, attributes: true, attributeFilter: ['disabled', 'hidden', 'inert'] });
    box.addEventListener('focusin', onFocusIn);
    box.addEventListener('focusout', onFocusOut);
    return () => {
      endMediaWatch();
      keyHandlers.delete(box);
      watch.disconnect();
      box.removeEventListener('focusin', onFocusIn);
      box.removeEventListener('focusout', onFocusOut);
      const at = openDialogs.indexOf(box);
      if (at >= 0) openDialogs.splice(at, 1);
      before?.focus?.();
      // Back to the dialog below, when the control it came from can no longer take the focus.
      const below = openDialogs[openDialogs.length - 1];
      if (below && focusLost(below)) refocus(below, lastFocus.get(below) ?? null);
    };
  }, []);
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Escape') {
      e.stopPropagation();
      props.onClose();
      return;
    }
    if (e.key !== 'Tab' || !ref.current) return;
    const items = [...ref.current.querySelectorAll<HTMLElement>(FOCUSABLE)];
    const next = nextFocus(items, document.activeElement as HTMLElement | null, e.shiftKey);
    if (next) {
      e.preventDefault();
      next.focus();
    }
  };
  keys.current = onKey;
  return (
    <div class="scrim" onMouseDown={(e) => e.target === e.currentTarget && props.onClose()}>
      <div
        ref={ref}
        class={`dialog${props.wide ? ' wide' : ''}`}
        role={props.role ?? 'dialog'}
        aria-modal="true"
        aria-labelledby={titleId}
        data-testid={props.testId ?? 'dialog'}
        tabIndex={-1}
        onKeyDown={onKey}
      >
        <header class="dialog-head">
          <h2 id={titleId}>{props.title}</h2>
          <button class="icon-btn" aria-label={t('common.close')} onClick={props.onClose}>
            ×
          </button>
        </header>
        <div class="dialog-body">{props.children}</div>
        {props.actions && <footer class="dialog-actions">{props.actions}</footer>}
      </div>
    </div>
  );
}
