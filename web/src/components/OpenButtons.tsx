// "Show in folder" and "Open" for a file or folder on this machine, through the desktop's own
// applications. Where the opener is missing or refuses, the path is shown to copy instead.
import { openPath, revealItem } from '../api/plugins';
import { t } from '../i18n';
import { toast } from '../store';

/**
 * Why the opener did not hand `path` to the desktop, in the person's words. The app's own
 * refusals (a place it may not open, nothing there, earlier requests still under way) are told
 * as such; only the rest is the desktop's failure.
 */
export function openerFailureText(e: unknown, path: string): string {
  const message = e instanceof Error ? e.message : typeof e === 'string' ? e : '';
  // A file an item names is the library's to answer for: its file is not on this computer, or
  // the library refuses what lies there (its reason follows the path).
  if (message.startsWith('item file not on this computer: ')) return t('opener.notHere', { path });
  const refused = `item file refused: ${path}: `;
  if (message.startsWith(refused)) return t('opener.itemRefused', { path, reason: message.slice(refused.length) });
  if (/^forbidden path: /.test(message)) return t('opener.outsideAllowed', { path });
  if (/^no such file or folder: /.test(message)) return t('opener.missing', { path });
  if (/^the desktop is still busy with /.test(message)) return t('opener.busy');
  return t('opener.unavailable', { path });
}

/**
 * Hands `path` to the desktop (`fn` is openPath or revealItem). Nothing is said when that was
 * done: the desktop's own window is the answer. When the opener is missing or refuses, the path
 * is shown to copy instead.
 */
export async function openOnDesktop(fn: (p: string) => Promise<boolean>, path: string): Promise<void> {
  try {
    if (await fn(path)) return;
  } catch (e) {
    toast(() => openerFailureText(e, path), 'error', 12000);
    return;
  }
  toast(() => t('opener.unavailable', { path }), 'info', 12000);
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
