// "Show in folder" and "Open" for a file or folder on this machine, through the desktop's own
// applications. Where the opener is missing or refuses, the path is shown to copy instead.
import { openPath, revealItem } from '../api/plugins';
import { t } from '../i18n';
import { toast } from '../store';

/**
 * Hands `path` to the desktop (`fn` is openPath or revealItem). Nothing is said when that was
 * done: the desktop's own window is the answer. When the opener is missing or refuses, the path
 * is shown to copy instead.
 */
export async function openOnDesktop(fn: (p: string) => Promise<boolean>, path: string): Promise<void> {
  let refused = false;
  try {
    if (await fn(path)) return;
  } catch {
    refused = true;
  }
  toast(t('opener.unavailable', { path }), refused ? 'error' : 'info', 12000);
}

export function OpenButtons(props: { path: string; reveal?: boolean; open?: boolean; name?: string; testId?: string }) {
  const label = props.name ?? props.path;
  return (
    <span class="row nowrap open-buttons" data-testid={props.testId}>
      {props.reveal !== false && (
        <button type="button" class="small-btn" aria-label={t('opener.revealOf', { name: label })} onClick={() => void openOnDesktop(revealItem, props.path)}>
          {t('opener.reveal')}
        </button>
      )}
      {props.open !== false && (
        <button type="button" class="small-btn" aria-label={t('opener.openOf', { name: label })} onClick={() => void openOnDesktop(openPath, props.path)}>
          {t('opener.open')}
        </button>
      )}
    </span>
  );
}
