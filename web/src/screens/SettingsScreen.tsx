// Settings and diagnostics: language, privacy, import, media identity, the window, logs,
// feedback, and what the core reports about itself.
import { useEffect, useState } from 'preact/hooks';
import * as api from '../api/commands';
import { signal } from '@preact/signals';
import { callPlugin } from '../api/bridge';
import { errorText, knownText } from '../api/errors';
import { FONT_KEY, LANGUAGE_KEY, restartApp, settingGet, settingSet } from '../api/plugins';
import type { ClientIdentity, ExportedLogReport, IdentityStrategy, LogOverview, StartupFailure, SystemFont } from '../api/types';
import { OpenButtons } from '../components/OpenButtons';
import { PathField } from '../components/PathField';
import { bytes, date, LANGUAGES, language, n, setLanguage, t, tn } from '../i18n';
import { attempt, confirm, fail, maintenanceValue, recentEvents, toast } from '../store';
import { applyConsent, consent } from './ConsentDialog';
import { lastBootError } from '../boot';
import { RunReport } from '../store/reports';

export async function changeLanguage(code: string): Promise<void> {
  try {
    await setLanguage(code);
    await settingSet(LANGUAGE_KEY, code);
  } catch (e) {
    fail(e);
  }
}

export function applyUiFont(family: string | null): void {
  document.documentElement.style.setProperty('--font-ui', family ? `"${family}", var(--font-default)` : 'var(--font-default)');
}

function General() {
  const [fonts, setFonts] = useState<SystemFont[]>([]);
  const [font, setFont] = useState('');
  const [buttons, setButtons] = useState(true);
  useEffect(() => {
    api.listSystemFonts().then(setFonts).catch(() => setFonts([]));
    settingGet<string>(FONT_KEY).then((f) => setFont(f ?? ''));
  }, []);
  return (
    <section class="card" aria-labelledby="set-general-h" data-testid="settings-general">
      <h2 id="set-general-h">{t('settings.general')}</h2>
      <label class="field">
        <span>{t('settings.language')}</span>
        <select data-testid="language-select" value={language.value} onChange={(e) => changeLanguage((e.target as HTMLSelectElement).value)}>
          {LANGUAGES.map((l) => (
            <option key={l.code} value={l.code}>
              {l.name}
            </option>
          ))}
        </select>
      </label>
      <p class="muted small">{t('settings.theme')}</p>
      <label class="field">
        <span>{t('settings.font')}</span>
        <select
          value={font}
          onChange={async (e) => {
            const v = (e.target as HTMLSelectElement).value;
            setFont(v);
            applyUiFont(v || null);
            await settingSet(FONT_KEY, v || null).catch(fail);
          }}
        >
          <option value="">{t('settings.fontDefault')}</option>
          {[...new Set(fonts.map((f) => f.family))].sort().map((f) => (
            <option key={f} value={f}>
              {f}
            </option>
          ))}
        </select>
      </label>
      <label class="check">
        <input
          type="checkbox"
          checked={buttons}
          onChange={async (e) => {
            const v = (e.target as HTMLInputElement).checked;
            if ((await attempt(() => api.setWindowButtonsVisible({ visible: v }))) !== undefined) setButtons(v);
          }}
        />
        <span>{t('settings.windowButtons')}</span>
      </label>
    </section>
  );
}

function Privacy() {
  const c = consent.value ?? { crash: false, analytics: false };
  return (
    <section class="card" aria-labelledby="set-privacy-h" data-testid="settings-privacy">
      <h2 id="set-privacy-h">{t('settings.privacy')}</h2>
      <label class="check">
        <input type="checkbox" checked={c.crash} data-testid="setting-crash" onChange={(e) => applyConsent({ ...c, crash: (e.target as HTMLInputElement).checked }).catch(fail)} />
        <span>{t('consent.crash')}</span>
      </label>
      <label class="check">
        <input type="checkbox" checked={c.analytics} data-testid="setting-analytics" onChange={(e) => applyConsent({ ...c, analytics: (e.target as HTMLInputElement).checked }).catch(fail)} />
        <span>{t('consent.analytics')}</span>
      </label>
    </section>
  );
}

function ImportSettings() {
  const [thumbs, setThumbs] = useState(true);
  const [frames, setFrames] = useState(true);
  const [strategy, setStrategy] = useState<IdentityStrategy | ''>('');
  useEffect(() => {
    settingGet<boolean>('app.importThumbnails').then((v) => setThumbs(v ?? true));
    settingGet<boolean>('app.importPreviewFrames').then((v) => setFrames(v ?? true));
    api
      .mediaIdentityGetStrategy()
      .then((s) => setStrategy(s))
      .catch(() => undefined);
  }, []);
  return (
    <section class="card" aria-labelledby="set-import-h" data-testid="settings-import">
      <h2 id="set-import-h">{t('settings.import')}</h2>
      <label class="check">
        <input type="checkbox" checked={thumbs} onChange={async (e) => {
          const v = (e.target as HTMLInputElement).checked;
          setThumbs(v);
          await settingSet('app.importThumbnails', v).catch(fail);
        }} />
        <span>{t('settings.importThumbnails')}</span>
      </label>
      <label class="check">
        <input type="checkbox" checked={frames} onChange={async (e) => {
          const v = (e.target as HTMLInputElement).checked;
          setFrames(v);
          await settingSet('app.importPreviewFrames', v).catch(fail);
        }} />
        <span>{t('settings.importPreviewFrames')}</span>
      </label>
      <label class="field">
        <span>{t('settings.identity')}</span>
        <select value={strategy} onChange={async (e) => {
          const v = (e.target as HTMLSelectElement).value as IdentityStrategy;
          if ((await attempt(() => api.mediaIdentitySetStrategy({ strategy: v }), () => t('settings.saved'))) !== undefined) setStrategy(v);
        }}>
          <option value="path_only">{t('settings.identity.path_only')}</option>
          <option value="path_plus_inode">{t('settings.identity.path_plus_inode')}</option>
        </select>
      </label>
    </section>
  );
}

function Logs() {
  const [overview, setOverview] = useState<LogOverview | null>(null);
  // The latest report built; a build that fails leaves none.
  const [built] = useState(() => new RunReport<ExportedLogReport>());
  const report = built.shown.value?.report ?? null;
  const [dest, setDest] = useState('');
  const load = () => api.logsGetOverview().then(setOverview).catch(fail);
  useEffect(() => {
    void load();
  }, []);
  const preview = (v: unknown) => (Array.isArray(v) ? v.join('\n') : typeof v === 'string' ? v : '');
  useEffect(askSupportService, []);
  // Reports go to the same support service as feedback: a build without one cannot send them.
  const uploadable = supportService.value !== false;
  return (
    <section class="card wide" aria-labelledby="set-logs-h" data-testid="settings-logs">
      <div class="row spread">
        <h2 id="set-logs-h">{t('settings.logs')}</h2>
        <button onClick={load}>{t('common.refresh')}</button>
      </div>
      {overview && (
        <>
          <div class="row wrap">
            <p class="muted small grow break">{t('settings.logDir', { dir: overview.logDir, version: overview.appVersion })}</p>
            <OpenButtons path={overview.logDir} reveal={false} name={t('settings.logs')} testId="log-folder-open" />
          </div>
          <table class="table">
            <thead>
              <tr>
                <th scope="col">{t('settings.logFile')}</th>
                <th scope="col">{t('common.size')}</th>
                <th scope="col">{t('common.modified')}</th>
              </tr>
            </thead>
            <tbody>
              {overview.files.map((f) => (
                <tr key={f.name}>
                  <td class="truncate">{f.name}</td>
                  <td>{bytes(f.sizeBytes)}</td>
                  <td>{date(f.modifiedAtMs)}</td>
                </tr>
              ))}
            </tbody>
          </table>
          <details>
            <summary>{t('settings.logPreview')}</summary>
            <pre class="log" tabIndex={0}>{preview(overview.corePreview)}</pre>
            <pre class="log" tabIndex={0}>{preview(overview.webviewPreview)}</pre>
          </details>
        </>
      )}
      <div class="row wrap">
        <button onClick={() => built.run(null, () => attempt(() => api.logsBuildReport()))}>
          {t('settings.buildReport')}
        </button>
        <button disabled={!uploadable} aria-describedby={uploadable ? undefined : 'upload-why'} data-testid="log-upload" onClick={async () => {
          if (!(await confirm(t('settings.uploadReport'), t('settings.uploadBody'), t('settings.uploadReport')))) return;
          await attempt(() => api.logsUploadReport(), () => t('settings.uploaded'));
        }}>
          {t('settings.uploadReport')}
        </button>
      </div>
      {!uploadable && <p class="muted small" id="upload-why" data-testid="log-upload-unavailable">{t('settings.uploadUnavailable')}</p>}
      {report && <p class="muted small">{tn('settings.reportBuilt', report.files.length, { files: n(report.files.length), at: date(report.generatedAtMs) })}</p>}
      <PathField label={t('settings.exportTo')} value={dest} onChange={setDest} mode="save" />
      <button disabled={!dest} onClick={async () => {
        const r = await attempt(() => api.logsExportReport({ request: { destinationPath: dest } }));
        if (r) toast(() => tn('settings.exported', r.fileCount, { path: r.savedPath, files: n(r.fileCount) }), 'ok');
      }}>
        {t('settings.exportReport')}
      </button>
    </section>
  );
}

/**
 * Whether this build has a service to send feedback (and log reports) to. Asked once with an
 * empty message: the core checks for the service before it looks at the message, and sends
 * nothing either way. null until the answer is in.
 */
export const supportService = signal<boolean | null>(null);
let supportAsked = false;
export function askSupportService(): void {
  if (supportAsked) return;
  supportAsked = true;
  api
    .feedbackSubmit({ input: { message: '' } })
    .then(() => (supportService.value = true))
    .catch((e) => (supportService.value = knownText(e instanceof Error ? e.message : String(e))?.key !== 'error.noFeedbackService'));
}

function Feedback() {
  const [message, setMessage] = useState('');
  const [email, setEmail] = useState('');
  useEffect(askSupportService, []);
  const available = supportService.value !== false;
  const send = async () => {
    const r = await attempt(
      () =>
        api.feedbackSubmit({
          input: { message, email: email || undefined, userAgent: navigator.userAgent, submittedAt: new Date().toISOString() },
        }),
      () => t('settings.feedbackSent'),
    );
    if (r !== undefined) setMessage('');
  };
  return (
    <section class="card" aria-labelledby="set-feedback-h" data-testid="settings-feedback">
      <h2 id="set-feedback-h">{t('settings.feedback')}</h2>
      <label class="field">
        <span>{t('settings.feedbackMessage')}</span>
        <textarea rows={4} disabled={!available} value={message} onInput={(e) => setMessage((e.target as HTMLTextAreaElement).value)} />
      </label>
      <label class="field">
        <span>{t('settings.feedbackEmail')}</span>
        <input type="email" disabled={!available} value={email} onInput={(e) => setEmail((e.target as HTMLInputElement).value)} />
      </label>
      {!available && <p class="notice" role="note" id="feedback-why" data-testid="feedback-unavailable">{t('settings.feedbackUnavailable')}</p>}
      <button class="primary" disabled={!message.trim() || !available} aria-describedby={available ? undefined : 'feedback-why'} data-testid="feedback-send" onClick={send}>
        {t('settings.feedbackSend')}
      </button>
    </section>
  );
}

function About() {
  const [caps, setCaps] = useState<Record<string, unknown> | null>(null);
  const [identity, setIdentity] = useState<ClientIdentity | null>(null);
  const [backupDir, setBackupDir] = useState('');
  const [thumbDir, setThumbDir] = useState('');
  const [failure, setFailure] = useState<StartupFailure | null>(null);
  const [gate, setGate] = useState<string>('');
  useEffect(() => {
    api.getAppCapabilities().then(setCaps).catch(() => undefined);
    api.getClientIdentity().then(setIdentity).catch(() => undefined);
    api.appUpgradeGetBackupDir().then(setBackupDir).catch(() => undefined);
    api.getThumbnailCacheDir().then(setThumbDir).catch(() => undefined);
    api.appStartupFailure().then(setFailure).catch(() => undefined);
    api.maintenanceStatus().then((p) => {
      maintenanceValue.value = p;
      setGate(p ? `${p.kind} ${p.done}/${p.total}` : t('settings.noMaintenance'));
    }).catch(() => undefined);
  }, []);
  const boot = lastBootError.value;
  const update = async () => {
    try {
      const r = await callPlugin<unknown>('updater', 'check');
      if (!r) {
        toast(() => t('settings.noUpdate'), 'info');
        return;
      }
      if (!(await confirm(t('settings.update'), t('settings.updateBody'), t('settings.updateInstall')))) return;
      await api.appPrepareUpdateInstall();
      await callPlugin('updater', 'download_and_install');
      await restartApp();
    } catch (e) {
      fail(e);
    }
  };
  return (
    <section class="card wide" aria-labelledby="set-about-h" data-testid="settings-about">
      <h2 id="set-about-h">{t('settings.about')}</h2>
      <dl class="facts">
        <dt>{t('settings.maintenance')}</dt>
        <dd>{gate}</dd>
        <dt>{t('settings.thumbDir')}</dt>
        <dd class="truncate">{thumbDir}</dd>
        <dt>{t('settings.backupDir')}</dt>
        <dd class="truncate">{backupDir}</dd>
        {identity && (
          <>
            <dt>{t('settings.clientId')}</dt>
            <dd class="truncate mono" title={identity.machineId}>{identity.machineId}</dd>
          </>
        )}
        {failure && (
          <>
            <dt>{t('settings.startupFailure')}</dt>
            <dd class="error">{errorText(failure.error)}</dd>
          </>
        )}
        {boot && (
          <>
            <dt>{t('settings.bootError')}</dt>
            <dd class="error">{t('settings.bootErrorRecorded', { id: boot.diagnosticId, dir: boot.logDir })}</dd>
          </>
        )}
      </dl>
      {caps && (
        <details>
          <summary>{t('settings.capabilities')}</summary>
          <ul class="caps" role="list">
            {Object.entries(caps).map(([k, v]) => (
              <li key={k}>
                <span class="mono">{k}</span>: {typeof v === 'object' ? JSON.stringify(v) : String(v)}
              </li>
            ))}
          </ul>
        </details>
      )}
      <div class="row wrap">
        {caps?.selfUpdate === true && <button onClick={update}>{t('settings.update')}</button>}
        <button onClick={() => attempt(() => api.settingsMigrateLegacyFiles(), () => t('settings.migrated'))}>{t('settings.migrate')}</button>
      </div>
    </section>
  );
}

/** A time of day in the person's language ("06:02:35" in German, "6:02:35 AM" in English). */
export function clock(ms: number): string {
  return new Intl.DateTimeFormat(language.value, { timeStyle: 'medium' }).format(new Date(ms));
}

/** A backup's or a claim's report: while it runs, how far it is; at its end, what it recorded.
 *  A backup counts items and makes copies of their files; a claim looks for files first, then
 *  examines them and claims some as copies. */
function backupSentence(p: Record<string, unknown>): string {
  const done = Number(p.done ?? 0);
  const total = Number(p.total ?? 0);
  const recorded = Number(p.recorded ?? 0);
  const ended = done >= total;
  if (p.kind === 'claim') {
    if (ended) return recorded > 0 ? tn('settings.event.claimDone', total, { claimed: n(recorded) }) : tn('settings.event.claimNone', total);
    return done === 0 ? tn('settings.event.claimLooking', total) : tn('settings.event.claimRunning', total, { done: n(done) });
  }
  if (ended) return recorded > 0 ? tn('settings.event.backupDone', recorded) : tn('settings.event.backupNone', total);
  return tn('settings.event.backupRunning', total, { done: n(done) });
}

/** What an event of the core says, as a sentence; null for one that says nothing new (an empty
 *  list of newly found volumes, a progress report of nothing). */
export function eventSentence(channel: string, payload: unknown): string | null {
  const p = (payload ?? {}) as Record<string, unknown>;
  const num = (v: unknown) => n(Number(v ?? 0));
  const list = Array.isArray(payload) ? payload : [];
  switch (channel) {
    case 'folder:progress':
      return p.done ? t('settings.event.importDone', { imported: num(p.imported_count), skipped: num(p.skipped_count), failed: num(p.failed_count) }) : t('settings.event.import', { done: num(p.processed), total: num(p.total) });
    case 'folder:delete_progress':
      return p.done ? t('settings.event.folderDeleted') : t('settings.event.folderDelete', { done: num(p.processed), total: num(p.total) });
    case 'volumes:changed':
      return tn('settings.event.volumes', list.length);
    case 'volumes:detected':
      return list.length ? tn('settings.event.volumesDetected', list.length) : null;
    case 'e2e-player-updated':
      return tn('settings.event.players', list.length);
    case 'media:covers-changed':
      return list.length ? tn('settings.event.covers', list.length) : null;
    case 'media:thumbnail-progress':
      return t('settings.event.thumbnails', { done: num(p.done), total: num(p.total) });
    case 'media:backup-progress':
      return backupSentence(p);
    case 'media:preview-frames-progress':
      return p.active ? t('settings.event.frames', { remaining: num(p.remaining) }) : t('settings.event.framesIdle');
    case 'media:auto-imported':
      return Number(payload) > 0 ? tn('settings.event.autoImported', Number(payload)) : null;
    case 'app:maintenance':
      return payload ? t('settings.event.maintenance', { done: num(p.done), total: num(p.total) }) : t('settings.event.maintenanceDone');
    case 'e2e:vault-locked':
      return t(`vault.lockedBy.${String(p.reason)}`);
    case 'ai:speech-model-progress':
    case 'ai:semantic-model-progress':
      return p.phase === 'failed' && p.error ? errorText(String(p.error)) : t('settings.event.model', { phase: t(`models.phase.${String(p.phase)}`) });
    case 'subtitles:generate-progress':
      return t('settings.event.subtitles', { name: String(p.fileName ?? ''), phase: t(`detail.genPhase.${String(p.phase)}`) });
    case 'ai:semantic-index-progress':
      return t('settings.event.index', { done: num(p.indexed), total: num(p.total) });
    case 'deep-link://new-url':
      return tn('settings.event.link', list.length);
    default:
      return t('settings.event.other');
  }
}

function RecentEvents() {
  const list = recentEvents.value
    .map((e) => ({ at: e.at, text: eventSentence(e.event, e.payload) }))
    .filter((e): e is { at: number; text: string } => e.text !== null)
    .slice(-50)
    .reverse();
  return (
    <section class="card wide" aria-labelledby="set-events-h" data-testid="settings-events">
      <h2 id="set-events-h">{t('settings.events')}</h2>
      {list.length === 0 ? (
        <p class="muted">{t('settings.noEvents')}</p>
      ) : (
        <ol class="event-list" tabIndex={0} aria-label={t('settings.events')} data-testid="recent-events">
          {list.map((e, i) => (
            <li key={`${e.at}-${i}`}>
              <time class="muted small">{clock(e.at)}</time> {e.text}
            </li>
          ))}
        </ol>
      )}
    </section>
  );
}

export function SettingsScreen() {
  return (
    <div class="page grid-cards">
      <General />
      <Privacy />
      <ImportSettings />
      <Feedback />
      <Logs />
      <About />
      <RecentEvents />
    </div>
  );
}
