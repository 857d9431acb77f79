// Opens a vault with its password, or makes a new one as a step of its own. A password that
// opens no vault makes a new one (that is how vaults are made): when that happens on the open
// step the dialog says so plainly and offers to remove the new vault at once. With no vault yet
// there is nothing to open: the dialog is the making step, with the password typed twice.
import { useState } from 'preact/hooks';
import * as api from '../api/commands';
import { errorText } from '../api/errors';
import type { OpenWorkspaceResult } from '../api/types';
import { Dialog } from '../components/Dialog';
import { t } from '../i18n';
import {
  noteVaultMade, refreshLibrary, refreshSession, refreshVaultCount, session, toast, unlockCreate, unlockDone, unlockOpen,
  unlockReason, vaultCount,
} from '../store';
import { removeNewVault } from './vaultUndo';

type Step = 'open' | 'create' | 'madeNew';

export function UnlockDialog() {
  const [pw, setPw] = useState('');
  const [again, setAgain] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [step, setStep] = useState<Step | null>(null);
  const [made, setMade] = useState<OpenWorkspaceResult | null>(null);
  if (!unlockOpen.value) return null;
  const firstVault = vaultCount.value === 0;
  const current: Step = step ?? (unlockCreate.value || firstVault ? 'create' : 'open');
  const reset = () => {
    setPw('');
    setAgain('');
    setError(null);
    setNote(null);
    setStep(null);
    setMade(null);
  };
  const finish = (ok: boolean) => {
    reset();
    unlockDone(ok);
    if (ok) refreshLibrary();
  };
  const go = (s: Step) => {
    setPw('');
    setAgain('');
    setError(null);
    setNote(null);
    setStep(s);
  };
  const submit = async () => {
    if (!pw || busy) return;
    if (current === 'create' && pw !== again) {
      setError(t('vault.create.differ'));
      return;
    }
    setBusy(true);
    setError(null);
    try {
      const r = await api.e2eOpenWorkspace({ request: { password: pw } });
      setPw('');
      setAgain('');
      noteVaultMade(r.vault_id, r.created_at_ms);
      if (r.is_new) void refreshVaultCount();
      await refreshSession();
      if (current === 'open' && r.is_new) {
        // Kept in the dialog: the person's own vault did not open, and the new one can go at once.
        setMade(r);
        setStep('madeNew');
        refreshLibrary();
        return;
      }
      if (current === 'create') toast(() => r.is_new ? t('vault.create.done') : t('vault.create.existing'), r.is_new ? 'ok' : 'info', 10000);
      else if (r.is_collision) toast(() => t('vault.collision', { count: r.collision_count }), 'info', 10000);
      else toast(() => t('vault.opened'), 'ok');
      finish(true);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const removeMade = async () => {
    if (!made || busy) return;
    setBusy(true);
    setError(null);
    try {
      await removeNewVault({ session_id: made.session_id, vault_id: made.vault_id });
      session.value = null;
      await refreshSession();
      void refreshVaultCount();
      refreshLibrary();
      setMade(null);
      setStep('open');
      setNote(t('vault.madeNew.removed'));
    } catch (e) {
      setError(t('vault.madeNew.removeFailed', { reason: errorText(e) }));
    } finally {
      setBusy(false);
    }
  };
  const close = () => finish(current === 'madeNew');
  const reason = unlockReason.value;

  if (current === 'madeNew') {
    return (
      <Dialog
        title={t('vault.madeNew.title')}
        onClose={close}
        testId="unlock-dialog"
        role="alertdialog"
        actions={
          <>
            <button onClick={() => finish(true)} data-testid="vault-keep-new">{t('vault.madeNew.keep')}</button>
            <button class="danger" autofocus disabled={busy} onClick={removeMade} data-testid="vault-remove-new">
              {busy ? t('common.working') : t('vault.madeNew.remove')}
            </button>
          </>
        }
      >
        <p class="notice warn-notice" role="alert" data-testid="vault-made-new">{t('vault.madeNew.body')}</p>
        <p>{t('vault.madeNew.lead')}</p>
        {error && <p class="error" role="alert">{error}</p>}
      </Dialog>
    );
  }

  const creating = current === 'create';
  return (
    <Dialog
      title={creating ? t('vault.create.title') : t('vault.unlockTitle')}
      onClose={() => finish(false)}
      testId="unlock-dialog"
      actions={
        <>
          <button onClick={() => finish(false)}>{t('common.cancel')}</button>
          <button class="primary" disabled={!pw || (creating && !again) || busy} onClick={submit} data-testid="unlock-submit">
            {busy ? (creating ? t('vault.create.making') : t('vault.opening')) : creating ? t('vault.create.action') : t('vault.open.action')}
          </button>
        </>
      }
    >
      {reason && !creating && <p class="notice" role="note" data-testid="unlock-reason">{t(reason)}</p>}
      {creating && firstVault && <p class="notice" role="note" data-testid="unlock-first-vault">{t('vault.create.first')}</p>}
      {note && <p class="notice" role="status" data-testid="unlock-note">{note}</p>}
      <p>{creating ? t('vault.create.lead') : t('vault.unlockLead')}</p>
      <label class="field">
        <span>{creating ? t('vault.create.password') : t('vault.password')}</span>
        <input
          type="password"
          autofocus
          autocomplete={creating ? 'new-password' : 'current-password'}
          value={pw}
          data-testid="unlock-password"
          onInput={(e) => setPw((e.target as HTMLInputElement).value)}
          onKeyDown={(e) => e.key === 'Enter' && !creating && submit()}
        />
      </label>
      {creating && (
        <label class="field">
          <span>{t('vault.create.again')}</span>
          <input
            type="password"
            autocomplete="new-password"
            value={again}
            data-testid="unlock-password-again"
            onInput={(e) => setAgain((e.target as HTMLInputElement).value)}
            onKeyDown={(e) => e.key === 'Enter' && submit()}
          />
        </label>
      )}
      <p class="muted small" role="note">{creating ? t('vault.create.notice') : t('vault.newVaultNotice')}</p>
      {!(creating && firstVault) && (
        <button class="link" data-testid={creating ? 'unlock-to-open' : 'unlock-to-create'} onClick={() => go(creating ? 'open' : 'create')}>
          {creating ? t('vault.create.toOpen') : t('vault.create.toCreate')}
        </button>
      )}
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
    </Dialog>
  );
}
