import { dismissToast, toasts } from '../store';
import { t } from '../i18n';

export function Toasts() {
  return (
    <div class="toasts" role="region" aria-label={t('toasts.region')} aria-live="polite" data-testid="toasts">
      {toasts.value.map((x) => (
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
