// Opens a vault with its password. A password that opens no vault makes a new one: the dialog
// says so plainly before it happens.
import { useState } from 'preact/hooks';
import * as api from '../api/commands';
import { errorText } from '../api/errors';
import { Dialog } from '../components/Dialog';
import { t } from '../i18n';
import { refreshLibrary, refreshSession, toast, unlockDone, unlockOpen } from '../store';

export function UnlockDialog() {
  const [pw, setPw] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  if (!unlockOpen.value) return null;
  const close = () => {
    setPw('');
    setError(null);
    unlockDone(false);
  };
  const open = async () => {
    if (!pw) return;
    setBusy(true);
    setError(null);
    try {
      const r = await api.e2eOpenWorkspace({ request: { password: pw } });
      setPw('');
      await refreshSession();
      if (r.is_new) toast(t('vault.created'), 'ok', 10000);
      else if (r.is_collision) toast(t('vault.collision', { count: r.collision_count }), 'info', 10000);
      else toast(t('vault.opened'), 'ok');
        unlockDone(true);
      refreshLibrary();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog
      title={t('vault.unlockTitle')}
      onClose={close}
      testId="unlock-dialog"
      actions={
        <>
          <button onClick={close}>{t('common.cancel')}</button>
          <button class="primary" disabled={!pw || busy} onClick={open} data-testid="unlock-submit">
            {busy ? t('vault.opening') : t('vault.open.action')}
          </button>
        </>
      }
    >
      <p>{t('vault.unlockLead')}</p>
      <label class="field">
        <span>{t('vault.password')}</span>
        <input
          type="password"
          autofocus
          autocomplete="current-password"
          value={pw}
          data-testid="unlock-password"
          onInput={(e) => setPw((e.target as HTMLInputElement).value)}
          onKeyDown={(e) => e.key === 'Enter' && open()}
        />
      </label>
      <p class="notice" role="note">{t('vault.newVaultNotice')}</p>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
    </Dialog>
  );
}
