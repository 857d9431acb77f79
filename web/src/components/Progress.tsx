import { n, t } from '../i18n';

/** A labelled progress bar; `total` 0 or absent shows an indeterminate bar. */
export function ProgressBar(props: { label: string; done: number; total?: number | null; testId?: string; detail?: string }) {
  const total = props.total ?? 0;
  const pct = total > 0 ? Math.min(100, Math.round((props.done / total) * 100)) : null;
  return (
    <div class="progress" data-testid={props.testId}>
      <div class="progress-label">
        <span class="truncate">{props.label}</span>
        <span class="muted">{pct === null ? n(props.done) : t('common.ofTotal', { done: n(props.done), total: n(total) })}</span>
      </div>
      <div
        class={`bar${pct === null ? ' indeterminate' : ''}`}
        role="progressbar"
        aria-label={props.label}
        aria-valuemin={0}
        aria-valuemax={total > 0 ? total : undefined}
        aria-valuenow={total > 0 ? props.done : undefined}
      >
        <span style={{ width: pct === null ? '30%' : `${pct}%` }} />
      </div>
      {props.detail && <div class="muted small truncate">{props.detail}</div>}
    </div>
  );
}
