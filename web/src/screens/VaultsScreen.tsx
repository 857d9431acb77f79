// Vaults: open, close and lock, the session, passwords, encrypted file names, auto-lock and the
// panic shortcut, recovery packages and bundles, keyrings, recovery sessions, the audit log.
import { signal } from '@preact/signals';
import { useEffect, useRef, useState } from 'preact/hooks';
import * as api from '../api/commands';
import type {
  AuditLog, AutoLockConfig, E2eCapabilities, ExportBundleResult, FileNameConfigView, OpenRecoverySessionResult,
  RecoveryGateStatus,
} from '../api/types';
import { Dialog } from '../components/Dialog';
import { shortcutShown, shortcutStored } from './shortcut';
import { PathField } from '../components/PathField';
import { date, t, tn, tOr } from '../i18n';
import {
  attempt, confirm, fail, players, refreshLibrary, refreshSession, refreshVaultCount, requestUnlock, session, toast, vaultCount,
  vaultMadeAt,
} from '../store';

/** The auto-lock settings, shared by the session's card (when it closes) and their own card. */
const autoLock = signal<AutoLockConfig | null>(null);
/** A vault as a person knows it: by when it was made (known for the vaults opened in this window). */
function vaultName(vaultId: string): string {
  const made = vaultMadeAt.value.get(vaultId);
  return made ? t('vaults.nameMade', { at: date(made) }) : t('vaults.unnamed', { id: vaultId.replace(/-/g, '').slice(0, 8) });
}

/** When the open vault closes by itself: at the session's end, or earlier after the idle time. */
function closesText(expiresAtMs: number, cfg: AutoLockConfig | null): string {
  const at = date(expiresAtMs);
  return cfg?.idleMinutes ? t('vaults.closesAtOrIdle', { minutes: tn('vaults.minutes', cfg.idleMinutes), at }) : t('vaults.closesAt', { at });
}

function SessionCard() {
  const s = session.value;
  const [caps, setCaps] = useState<E2eCapabilities | null>(null);
  // Whether the keyring was read: until then no action is offered, so none changes under the
  // pointer once it is known whether there is a vault to open.
  const [counted, setCounted] = useState(vaultCount.value !== null);
  useEffect(() => {
    void refreshSession();
    void refreshVaultCount().finally(() => setCounted(true));
    api.e2eGetCapabilities().then(setCaps).catch(() => undefined);
  }, []);
  const madeAt = s ? vaultMadeAt.value.get(s.vault_id) : undefined;
  const close = async () => {
    if (!s) return;
    if ((await attempt(() => api.e2eCloseWorkspace({ request: { session_id: s.session_id } }), () => t('vaults.closed'))) !== undefined) {
      session.value = null;
      refreshLibrary();
    }
  };
  const lockAll = async () => {
    if (!s) return;
    // Every player of the vault stops with its session.
    const r = await attempt(() => api.e2eCloseSession({ request: { session_id: s.session_id } }), () => t('vaults.locked'));
    if (r !== undefined) {
      session.value = null;
      players.value = [];
      refreshLibrary();
    }
  };
  return (
    <section class="card" aria-labelledby="vault-session-h" data-testid="vault-session">
      <h2 id="vault-session-h">{t('vaults.session')}</h2>
      {s ? (
        <>
          <dl class="facts">
            <dt>{t('vaults.vaultId')}</dt>
            <dd title={s.vault_id} data-testid="vault-open-name">
              <span data-testid="vault-made">
                {madeAt ? t('vaults.madeOn', { at: date(madeAt) }) : t('vaults.noLabel')}
              </span>
            </dd>
            <dt>{t('vaults.openedAt')}</dt>
            <dd>{date(s.created_at_ms)}</dd>
            <dt>{t('vaults.expiresAt')}</dt>
            <dd data-testid="vault-closes">{closesText(s.expires_at_ms, autoLock.value)}</dd>
          </dl>
          <div class="row wrap">
            <button onClick={close} data-testid="vault-close">{t('vaults.close')}</button>
            <button class="danger" onClick={lockAll} data-testid="vault-lock-all">{t('vaults.lockAll')}</button>
            <button onClick={async () => {
              const st = await attempt(() => api.e2eSessionStatus({ sessionId: s.session_id }));
              if (st) session.value = st;
            }}>{t('common.refresh')}</button>
          </div>
        </>
      ) : !counted ? null : vaultCount.value === 0 ? (
        <>
          <p data-testid="vault-none-yet">{t('vaults.noneYet')}</p>
          <div class="row wrap">
            <button class="primary" data-testid="vault-create" onClick={() => void requestUnlock(null, true)}>{t('vaults.createVault')}</button>
          </div>
        </>
      ) : (
        <>
          <p>{t('vaults.noneOpen')}</p>
          <div class="row wrap">
            <button class="primary" data-testid="vault-open" onClick={() => void requestUnlock()}>{t('vaults.openVault')}</button>
            <button data-testid="vault-create" onClick={() => void requestUnlock(null, true)}>{t('vaults.createVault')}</button>
          </div>
        </>
      )}
      {caps && <p class="muted small" data-testid="vault-protocol">{t('vaults.protocol', { kdf: caps.protocols[0]?.kdf ?? '', cipher: caps.protocols[0]?.cipher ?? '' })}</p>}
    </section>
  );
}

function PasswordCard() {
  const s = session.value;
  // With no vault yet there is no password to change: the card waits for the first vault.
  const hasVault = s !== null || (vaultCount.value ?? 0) > 0;
  const [cur, setCur] = useState('');
  const [next, setNext] = useState('');
  const [again, setAgain] = useState('');
  // The vault whose password changes is the open one: the person names it by opening it.
  const vaultId = s?.vault_id ?? '';
  const change = async () => {
    if (next !== again) {
      toast(() => t('vaults.passwordsDiffer'), 'error');
      return;
    }
    const r = await attempt(() => api.e2eChangeWorkspacePassword({ request: { current_password: cur, new_password: next, vault_id: vaultId } }));
    if (r) {
      toast(() => r.password_collides_existing ? t('vaults.passwordCollides') : t('vaults.passwordChanged'), r.password_collides_existing ? 'info' : 'ok', 10000);
      setCur('');
      setNext('');
      setAgain('');
    }
  };
  if (!hasVault) return null;
  if (!vaultId) {
    // The fields would change nothing until the vault is open: the card says how to get there.
    return (
      <section class="card" aria-labelledby="vault-pw-h" data-testid="vault-password">
        <h2 id="vault-pw-h">{t('vaults.changePassword')}</h2>
        <div class="stack tight-stack">
          <p class="muted" data-testid="password-vault">{t('vaults.passwordNeedsOpen')}</p>
          <div class="row"><button onClick={() => void requestUnlock()}>{t('vaults.openVault')}</button></div>
        </div>
      </section>
    );
  }
  return (
    <section class="card" aria-labelledby="vault-pw-h" data-testid="vault-password">
      <h2 id="vault-pw-h">{t('vaults.changePassword')}</h2>
      <p data-testid="password-vault">{t('vaults.passwordOfOpen', { name: vaultName(vaultId) })}</p>
      <label class="field"><span>{t('vaults.currentPassword')}</span><input type="password" autocomplete="current-password" value={cur} onInput={(e) => setCur((e.target as HTMLInputElement).value)} /></label>
      <label class="field"><span>{t('vaults.newPassword')}</span><input type="password" autocomplete="new-password" value={next} onInput={(e) => setNext((e.target as HTMLInputElement).value)} /></label>
      <label class="field"><span>{t('vaults.repeatPassword')}</span><input type="password" autocomplete="new-password" value={again} onInput={(e) => setAgain((e.target as HTMLInputElement).value)} /></label>
      <button disabled={!next} onClick={change} data-testid="password-change">{t('vaults.changePassword')}</button>
    </section>
  );
}

function AutoLockCard() {
  const cfg = autoLock.value;
  const setCfg = (c: AutoLockConfig) => (autoLock.value = c);
  const s = session.value;
  useEffect(() => {
    api.e2eGetAutoLock().then(setCfg).catch(fail);
  }, []);
  if (!cfg) return null;
  const save = async (c: AutoLockConfig) => {
    if ((await attempt(() => api.e2eSetAutoLock({ config: c }), () => t('settings.saved'))) !== undefined) setCfg(c);
  };
  return (
    <section class="card" aria-labelledby="vault-lock-h" data-testid="vault-autolock">
      <h2 id="vault-lock-h">{t('vaults.autoLock')}</h2>
      <label class="check">
        <input type="checkbox" checked={cfg.onSleepOrScreenLock} onChange={(e) => save({ ...cfg, onSleepOrScreenLock: (e.target as HTMLInputElement).checked })} />
        <span>{t('vaults.lockOnSleep')}</span>
      </label>
      <label class="field">
        <span>{t('vaults.idleMinutes')}</span>
        <select value={cfg.idleMinutes ?? ''} onChange={(e) => {
          const v = (e.target as HTMLSelectElement).value;
          void save({ ...cfg, idleMinutes: v ? Number(v) : null });
        }}>
          <option value="">{t('vaults.never')}</option>
          {[1, 5, 10, 15, 30, 60].map((m) => <option key={m} value={m}>{tn('vaults.minutes', m)}</option>)}
        </select>
      </label>
      {s && (
        <p class="muted small" data-testid="autolock-session">
          {cfg.idleMinutes
            ? t('vaults.idleOrSession', { minutes: tn('vaults.minutes', cfg.idleMinutes), at: date(s.expires_at_ms) })
            : t('vaults.idleNeverButSession', { at: date(s.expires_at_ms) })}
        </p>
      )}
      <label class="field">
        <span>{t('vaults.panicShortcut')}</span>
        <input type="text" data-testid="panic-shortcut" placeholder={t('vaults.panicShortcutExample')} value={shortcutShown(cfg.panicShortcut)} onChange={(e) => save({ ...cfg, panicShortcut: shortcutStored((e.target as HTMLInputElement).value) })} />
      </label>
    </section>
  );
}

function FileNamesCard() {
  const [view, setView] = useState<FileNameConfigView | null>(null);
  const [prefix, setPrefix] = useState('');
  const [suffix, setSuffix] = useState('');
  useEffect(() => {
    api.e2eGetFileNameConfig().then((v) => {
      setView(v);
      setPrefix(v.current.prefix);
      setSuffix(v.current.suffix);
    }).catch(fail);
  }, []);
  return (
    <section class="card" aria-labelledby="vault-names-h">
      <h2 id="vault-names-h">{t('vaults.fileNames')}</h2>
      <p class="muted small">{t('vaults.fileNamesLead', { prefix: view?.default.prefix ?? '', suffix: view?.default.suffix ?? '' })}</p>
      <div class="row">
        <label class="field grow"><span>{t('vaults.prefix')}</span><input type="text" value={prefix} onInput={(e) => setPrefix((e.target as HTMLInputElement).value)} /></label>
        <label class="field grow"><span>{t('vaults.suffix')}</span><input type="text" value={suffix} onInput={(e) => setSuffix((e.target as HTMLInputElement).value)} /></label>
      </div>
      <button onClick={() => attempt(() => api.e2eRenameEncryptedFiles({ config: { prefix, suffix } }), () => t('vaults.renaming'))}>{t('vaults.renameFiles')}</button>
    </section>
  );
}

function RecoveryCard() {
  const s = session.value;
  const [gate, setGate] = useState<RecoveryGateStatus | null>(null);
  const [pkgPath, setPkgPath] = useState('');
  const [pkgKey, setPkgKey] = useState('');
  const [pkgPw, setPkgPw] = useState('');
  const [bundlePath, setBundlePath] = useState('');
  const [keyPath, setKeyPath] = useState('');
  const [code, setCode] = useState('');
  const [bundle, setBundle] = useState<ExportBundleResult | null>(null);
  const [info, setInfo] = useState<string>('');
  // A recovery key made for a package: shown once, in a dialog of its own.
  const [madeKey, setMadeKey] = useState<{ key: string; path: string } | null>(null);
  const infoRef = useRef<HTMLParagraphElement>(null);
  const codeRef = useRef<HTMLDivElement>(null);
  // What a step answers is brought into view: the card is taller than the window.
  useEffect(() => infoRef.current?.scrollIntoView({ block: 'nearest' }), [info]);
  useEffect(() => codeRef.current?.scrollIntoView({ block: 'nearest' }), [bundle]);
  const [rsession, setRsession] = useState<OpenRecoverySessionResult | null>(null);
  const [applyPw, setApplyPw] = useState('');
  useEffect(() => {
    api.e2eRecoveryGateStatus().then(setGate).catch(() => undefined);
  }, [s?.session_id]);
  const exportPackage = async () => {
    if (!s) return void requestUnlock('vault.reason.generic');
    const r = await attempt(() => api.e2eExportRecoveryPackage({ request: { session_id: s.session_id, output_path: pkgPath, recovery_key: pkgKey || null } }));
    if (!r) return;
    if (r.generated_recovery_key) setMadeKey({ key: r.generated_recovery_key, path: r.output_path });
    else setInfo(t('vaults.packageSaved', { path: r.output_path }));
  };
  const restorePackage = async () => {
    const r = await attempt(() => api.e2eRestoreRecoveryPackage({ request: { input_path: pkgPath, recovery_key: pkgKey, new_password: pkgPw } }));
    if (r) setInfo(t(r.password_collides_existing ? 'vaults.restoredCollides' : 'vaults.restored', { vault: r.vault_id, slot: r.target_slot }));
  };
  const writeClipboard = async (text: string) => {
    const count = await attempt(() => api.writeClipboardSecret({ text }));
    if (count === undefined) return;
    toast(() => t('vaults.copiedSecret'), 'info');
    // The secret leaves the clipboard after a minute unless something else was copied since.
    setTimeout(() => void api.clearClipboardSecret({ changeCount: count }).catch(() => undefined), 60_000);
  };
  return (
    <section class="card wide" aria-labelledby="vault-rec-h" data-testid="vault-recovery">
      <h2 id="vault-rec-h">{t('vaults.recovery')}</h2>
      {gate && gate.stale && gate.holds_media && (
        <p class="notice" role="status" data-testid="backup-gate">{tn('vaults.gateReminder', gate.known_vault_count, { at: gate.last_export_at_ms ? date(gate.last_export_at_ms) : t('vaults.never') })}</p>
      )}
      <div class="two-col-inner">
        <div class="stack">
          <h3>{t('vaults.package')}</h3>
          <PathField label={t('vaults.packageFile')} value={pkgPath} onChange={setPkgPath} mode="save" />
          <label class="field"><span>{t('vaults.recoveryKey')}</span><input type="text" value={pkgKey} placeholder={t('vaults.recoveryKeyHint')} onInput={(e) => setPkgKey((e.target as HTMLInputElement).value)} /></label>
          <div class="row wrap">
            <button disabled={!pkgPath} onClick={exportPackage}>{t('vaults.exportPackage')}</button>
            <button disabled={!pkgPath} onClick={async () => {
              const r = await attempt(() => api.e2eInspectRecoveryPackage({ request: { input_path: pkgPath } }));
              if (r) setInfo(t('vaults.packageInfo', { vault: r.vault_id, at: date(r.created_at_ms), version: r.version }));
            }}>{t('vaults.inspect')}</button>
          </div>
          <label class="field"><span>{t('vaults.newPassword')}</span><input type="password" autocomplete="new-password" value={pkgPw} onInput={(e) => setPkgPw((e.target as HTMLInputElement).value)} /></label>
          <button disabled={!pkgPath || !pkgKey || !pkgPw} onClick={restorePackage}>{t('vaults.restorePackage')}</button>
        </div>
        <div class="stack">
          <h3>{t('vaults.bundle')}</h3>
          <PathField label={t('vaults.bundleData')} value={bundlePath} onChange={setBundlePath} mode="save" />
          <PathField label={t('vaults.bundleKey')} value={keyPath} onChange={setKeyPath} mode="save" />
          <div class="row wrap">
            <button disabled={!bundlePath} onClick={async () => {
              if (!session.value && !(await requestUnlock('vault.reason.generic'))) return;
              const r = await attempt(() => api.e2eExportRecoveryBundle({ request: { data_path: bundlePath } }));
              if (r) { setBundle(r); setCode(r.recovery_code); }
            }}>{t('vaults.exportBundle')}</button>
            <button disabled={!bundlePath} onClick={async () => {
              const r = await attempt(() => api.e2eInspectRecoveryBundle({ request: { data_path: bundlePath } }));
              if (r) setInfo(tn('vaults.bundleInfo', r.vault_count, { at: date(r.created_at_ms), generation: r.recovery_generation }));
            }}>{t('vaults.inspect')}</button>
          </div>
          {bundle && (
            <div class="notice" role="status" ref={codeRef}>
              <p>{t('vaults.bundleCode')}</p>
              <p class="mono" data-testid="recovery-code">{bundle.recovery_code}</p>
              <div class="row wrap">
                <button onClick={() => writeClipboard(bundle.recovery_code)}>{t('vaults.copyCode')}</button>
                <button class="primary" onClick={async () => {
                  const r = await attempt(() => api.e2eFinishRecoveryBundle({ request: { data_path: bundle.data_path, recovery_code: code, key_path: keyPath || null } }));
                  if (r) { setBundle(null); setInfo(r.retired_previous ? t('vaults.bundleRetired') : t('vaults.bundleDone')); }
                }}>{t('vaults.finishBundle')}</button>
              </div>
            </div>
          )}
          <label class="field"><span>{t('vaults.recoveryCode')}</span><input type="text" value={code} onInput={(e) => setCode((e.target as HTMLInputElement).value)} /></label>
          <button disabled={!bundlePath || (!code && !keyPath)} onClick={async () => {
            const r = await attempt(() => api.e2eOpenRecoverySession({ request: { data_path: bundlePath, recovery_code: code, key_path: keyPath || null } }));
            if (r) setRsession(r);
          }}>{t('vaults.openRecovery')}</button>
          {rsession && (
            <div class="stack" data-testid="recovery-session">
              <ul class="plain-list" role="list">
                {rsession.items.map((it) => (
                  <li key={it.vault_id} class="row wrap">
                    <span class="truncate grow">{it.label ?? it.vault_id}{it.encrypted_file_count === null ? '' : ` · ${tn('vaults.files', it.encrypted_file_count)}`}{it.present_locally ? ` · ${t('vaults.present')}` : ''}</span>
                    <button class="small-btn" disabled={!applyPw} onClick={async () => {
                      const r = await attempt(() => api.e2eApplyRecoveryVault({ request: { session_id: rsession.session_id, vault_id: it.vault_id, new_password: applyPw } }));
                      if (r) setInfo(t('vaults.restored', { vault: r.vault_id, slot: r.target_slot }));
                    }}>{t('vaults.restoreVault')}</button>
                    <button class="small-btn danger" onClick={async () => {
                      if (!(await confirm(t('vaults.deleteVault'), t('vaults.deleteVaultBody', { vault: it.label ?? it.vault_id }), t('vaults.deleteVault'), true))) return;
                      const r = await attempt(() => api.e2eDeleteWorkspace({ request: { session_id: rsession.session_id, vault_id: it.vault_id } }));
                      if (r) setInfo(t('vaults.vaultDeleted', { vault: r.vault_id }));
                    }}>{t('vaults.deleteVault')}</button>
                  </li>
                ))}
              </ul>
              <label class="field"><span>{t('vaults.newPassword')}</span><input type="password" autocomplete="new-password" value={applyPw} onInput={(e) => setApplyPw((e.target as HTMLInputElement).value)} /></label>
              <button onClick={async () => {
                await attempt(() => api.e2eCloseRecoverySession({ request: { session_id: rsession.session_id } }));
                setRsession(null);
              }}>{t('vaults.closeRecovery')}</button>
            </div>
          )}
        </div>
      </div>
      {info && <p class="notice prewrap" role="status" data-testid="recovery-info" ref={infoRef}>{info}</p>}
      {madeKey && (
        <Dialog
          title={t('vaults.keyTitle')}
          role="alertdialog"
          testId="recovery-key-dialog"
          onClose={() => setMadeKey(null)}
          actions={
            <>
              <button onClick={() => writeClipboard(madeKey.key)}>{t('vaults.copyKey')}</button>
              <button class="primary" onClick={() => setMadeKey(null)}>{t('vaults.keyKept')}</button>
            </>
          }
        >
          <p>{t('vaults.keyLead', { path: madeKey.path })}</p>
          <p class="mono prewrap notice" data-testid="recovery-key">{madeKey.key}</p>
        </Dialog>
      )}
    </section>
  );
}

function KeyringCard() {
  const [out, setOut] = useState('');
  const [inp, setInp] = useState('');
  const [pw, setPw] = useState('');
  return (
    <section class="card" aria-labelledby="vault-kr-h">
      <h2 id="vault-kr-h">{t('vaults.keyring')}</h2>
      <div class="stack">
        <div class="stack tight-stack">
          <PathField label={t('vaults.keyringExport')} value={out} onChange={setOut} mode="save" />
          <div class="row">
            <button disabled={!out} onClick={async () => {
              const r = await attempt(() => api.e2eExportMultiVaultKeyring({ request: { output_path: out } }));
              if (r) toast(() => t('vaults.keyringExported', { path: r.output_path, claimed: r.claimed_count, slots: r.slot_count }), 'ok');
            }}>{t('vaults.exportKeyring')}</button>
          </div>
        </div>
        <div class="stack tight-stack separated">
          <PathField label={t('vaults.keyringImport')} value={inp} onChange={setInp} mode="file" />
          <label class="field"><span>{t('vaults.password')}</span><input type="password" value={pw} onInput={(e) => setPw((e.target as HTMLInputElement).value)} /></label>
          <div class="row">
            <button disabled={!inp} onClick={async () => {
              const r = await attempt(() => api.e2eImportMultiVaultKeyring({ request: { input_path: inp, password: pw } }));
              if (r) toast(() => t('vaults.keyringImported', { added: r.added.length, refreshed: r.refreshed.length, collisions: r.collisions.length, full: r.no_space.length }), 'ok', 12000);
            }}>{t('vaults.importKeyring')}</button>
          </div>
        </div>
      </div>
    </section>
  );
}

function ToolsCard() {
  const s = session.value;
  const [audit, setAudit] = useState<AuditLog | null>(null);
  const [file, setFile] = useState('');
  const [preview, setPreview] = useState<string | null>(null);
  const needSession = async () => session.value?.session_id ?? ((await requestUnlock('vault.reason.generic')) ? session.value?.session_id : undefined);
  return (
    <section class="card wide" aria-labelledby="vault-tools-h" data-testid="vault-tools">
      <h2 id="vault-tools-h">{t('vaults.tools')}</h2>
      <PathField label={t('vaults.singleFile')} value={file} onChange={setFile} mode="file" />
      <div class="row wrap">
        <button disabled={!file} onClick={async () => {
          const sid = await needSession();
          if (!sid) return;
          const r = await attempt(() => api.e2eEncryptFile({ request: { session_id: sid, input_path: file } }));
          if (r) toast(() => t('vaults.encrypted', { path: r.output_path }), 'ok');
        }}>{t('vaults.encryptFile')}</button>
        <button disabled={!file} onClick={async () => {
          const sid = await needSession();
          if (!sid) return;
          const r = await attempt(() => api.e2eDecryptFile({ request: { session_id: sid, input_path: file } }));
          if (r) toast(() => t('vaults.decrypted', { path: r.output_path }), 'ok');
        }}>{t('vaults.decryptFile')}</button>
        <button disabled={!file} onClick={async () => {
          const sid = await needSession();
          if (!sid) return;
          const r = await attempt(() => api.e2ePreparePreview({ request: { session_id: sid, input_path: file } }));
          if (r) setPreview(r.temp_path);
        }}>{t('vaults.preview')}</button>
        {preview && <button onClick={async () => { await attempt(() => api.e2eCleanupPreview({ request: { temp_path: preview } })); setPreview(null); }}>{t('vaults.previewDone')}</button>}
      </div>
      {preview && <p class="muted small mono truncate">{preview}</p>}
      <div class="row wrap">
        <button onClick={async () => setAudit((await attempt(() => api.e2eGetAuditLog({ request: { limit: 100 } }))) ?? null)}>{t('vaults.auditLog')}</button>
        <button onClick={async () => {
          const r = await attempt(() => api.e2eRunCleanupNow());
          if (r) toast(() => t('vaults.cleaned', { cleaned: r.cleanedCount, retained: r.retainedCount, locked: r.deferredLockedVaults }), 'ok');
        }}>{t('vaults.cleanupNow')}</button>
      </div>
      {audit && (
        <>
          <p class="muted small">{tn('vaults.pendingCleanup', audit.pending_cleanup_count)}</p>
          <table class="table">
            <thead><tr><th scope="col">{t('vaults.when')}</th><th scope="col">{t('vaults.event')}</th><th scope="col">{t('vaults.status')}</th><th scope="col">{t('vaults.message')}</th></tr></thead>
            <tbody>
              {audit.events.map((e, i) => (
                <tr key={i}><td>{date(e.timestamp_ms)}</td><td class="truncate">{tOr(`trash.auditKind.${e.event_type}`, t('trash.auditKindOther'))}</td><td>{tOr(`vaults.auditStatus.${e.status}`, e.status)}</td><td class="truncate" title={e.message ?? ''}>{e.message ?? e.source_path ?? ''}</td></tr>
              ))}
            </tbody>
          </table>
        </>
      )}
      {!s && <p class="muted small">{t('vaults.toolsNeedVault')}</p>}
    </section>
  );
}

export function VaultsScreen() {
  return (
    <div class="page grid-cards">
      <SessionCard />
      <AutoLockCard />
      <PasswordCard />
      <FileNamesCard />
      <KeyringCard />
      <RecoveryCard />
      <ToolsCard />
    </div>
  );
}
