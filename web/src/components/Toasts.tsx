// The notices: a strip of the window's own along its bottom edge, below every screen and above a
// dialog's backdrop, so they never lie over a control. While they are shown the screens (their
// selection and status bars) end above the strip, and a dialog tall enough to reach it gives up
// room at its bottom: the strip's height is handed to the dialogs as --toasts-height.
import { useLayoutEffect, useRef } from 'preact/hooks';
import { dismissToast, toasts } from '../store';
import { t } from '../i18n';

function setStripHeight(px: number): void {
  document.documentElement.style.setProperty('--toasts-height', `${px}px`);
}

export function Toasts() {
  const ref = useRef<HTMLDivElement>(null);
  const list = toasts.value;
  // Before the page paints: a dialog never lies under a notice for a frame.
  useLayoutEffect(() => {
    if (ref.current) setStripHeight(ref.current.offsetHeight);
  }, [list]);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    // The window's width changes how the notices' words wrap.
    const watch = new ResizeObserver(() => setStripHeight(el.offsetHeight));
    watch.observe(el);
    return () => {
      watch.disconnect();
      setStripHeight(0);
    };
  }, []);
  return (
    <div ref={ref} class="toasts" role="region" aria-label={t('toasts.region')} aria-live="polite" data-testid="toasts">
      {list.map((x) => (
        <div key={x.id} class={`toast ${x.kind}`} role={x.kind === 'error' ? 'alert' : 'status'} data-testid="toast">
          <span>{x.text}</span>
          <button class="icon-btn" aria-label={t('common.dismiss')} onClick={() => dismissToast(x.id)}>
            ×
          </button>
        </div>
      ))}
    </div>
  );
}
