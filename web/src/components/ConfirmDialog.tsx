import { confirmRequest } from '../store';
import { t } from '../i18n';
import { Dialog } from './Dialog';

export function ConfirmDialog() {
  const r = confirmRequest.value;
  if (!r) return null;
  const done = (ok: boolean) => {
    confirmRequest.value = null;
    r.resolve(ok);
  };
  return (
    <Dialog
      title={r.title}
      onClose={() => done(false)}
      testId="confirm-dialog"
      role="alertdialog"
      actions={
        <>
          <button onClick={() => done(false)}>{t('common.cancel')}</button>
          <button class={r.danger ? 'danger' : 'primary'} autofocus onClick={() => done(true)}>
            {r.confirm}
          </button>
        </>
      }
    >
      <p class="prewrap">{r.body}</p>
    </Dialog>
  );
}
