// Models and tools: the search-by-meaning pack and the speech packs (install with progress,
// cancel, import, remove), the index, thumbnails and previews, and ffmpeg.
import { useEffect, useState } from 'preact/hooks';
import * as api from '../api/commands';
import { errorText, knownText } from '../api/errors';
import type {
  FfmpegStatus, InstallProgress, ModelImportReport, ModelSource, SemanticStatus, SpeechModel, SpeechModelStatus, SpeechStatus,
} from '../api/types';
import { PathField } from '../components/PathField';
import { PickFilesButton } from '../components/PickFilesButton';
import { ProgressBar } from '../components/Progress';
import { bytes, n, t, tn, tOr } from '../i18n';
import { attempt, fail, semanticIndex, semanticInstall, speechProgress, thumbProgress, refreshLibrary, toast } from '../store';

const SPEECH: SpeechModel[] = ['parakeet', 'fun_asr_nano'];

/** A speech model by the name its makers gave it: the first credit of the core's catalogue
 *  names the model itself; before the core has answered, the page's own name for it. */
export function speechModelName(model: SpeechModel, status?: Pick<SpeechModelStatus, 'credits'> | null): string {
  return status?.credits[0]?.name || tOr(`models.speech.${model}`, model);
}

/** Whether any file of a model is in place on this computer: only then is there something to
 *  remove (a download that never finished is taken up again by the next install). */
export function removable(status: Pick<SemanticStatus, 'installed' | 'files'> | null | undefined): boolean {
  return !!status && (status.installed || status.files.some((f) => f.installed));
}

/**
 * What an import of model files did, as the person is told it: which of the picked files were
 * taken, which were not files of this model, which could not be used and why, and whether the
 * model is ready now. A failure when nothing was taken or something could not be used.
 */
export function importTold(name: string, r: ModelImportReport): { text: string; kind: 'ok' | 'info' | 'error' } {
  const said: string[] = [];
  const list = (names: string[]) => names.join(', ');
  if (r.installed.length > 0) {
    said.push(r.complete ? tn('models.importedReady', r.installed.length, { name, files: list(r.installed) })
      : tn('models.importedPart', r.installed.length, { name, files: list(r.installed) }));
  } else if (r.complete) {
    said.push(t('models.importedAlready', { name }));
  } else {
    said.push(t('models.importedNone', { name }));
  }
  if (r.unrecognized.length > 0) said.push(tn('models.importUnknown', r.unrecognized.length, { name, files: list(r.unrecognized) }));
  for (const f of r.failed) said.push(t('models.importFailedFile', { file: f.file, reason: errorText(f.error) }));
  const kind = r.failed.length > 0 || (r.installed.length === 0 && !r.complete) ? 'error' : r.complete ? 'ok' : 'info';
  return { text: said.join(' '), kind };
}

/** Tells what an import did; answers whether it was asked at all (so the status is read again). */
async function importFiles(name: string, fn: () => Promise<ModelImportReport>): Promise<boolean> {
  const r = await attempt(fn);
  if (r === undefined) return false;
  const told = importTold(name, r);
  toast(() => importTold(name, r).text, told.kind, told.kind === 'ok' ? 6000 : 12000);
  return true;
}

/** The video tools' version as a person reads it: the maker's release, without the packager's
 *  suffix ("5.1.9" of "5.1.9-0+deb12u1"). */
export function toolsVersion(version: string | null): string {
  return (version ?? '').replace(/^n(?=\d)/, '').split(/[-~+]/)[0] ?? '';
}

/** An install as it stands: its progress while it runs; once it failed or was stopped, a
 *  sentence that says so (the bytes it got before are no news); nothing once it is done, as
 *  the status says installed. */
function InstallState(props: { name: string; p: InstallProgress; detail?: string; testId?: string }) {
  const { p, name } = props;
  if (p.phase === 'failed') {
    return (
      <p class="error small" role="alert" data-testid={props.testId} data-phase="failed">
        {p.error ? t('models.installFailedWhy', { name, reason: errorText(p.error) }) : t('models.installFailed', { name })}
      </p>
    );
  }
  if (p.phase === 'cancelled') return <p class="muted small" role="status" data-testid={props.testId} data-phase="cancelled">{t('models.installCancelled', { name })}</p>;
  if (p.phase === 'done') return null;
  return <ProgressBar label={t(`models.phase.${p.phase}`)} done={p.done} total={p.total} detail={props.detail} testId={props.testId} />;
}

/**
 * Whether this build cannot set up search by meaning: it was built without the address of the
 * model's files (their download addresses name no repository), or an install was refused for
 * want of the files' checksums. Shown as unavailable, with the reason, instead of offered.
 */
export function semanticUnavailable(status: Pick<SemanticStatus, 'files'> | null, failure: string | null): boolean {
  if (failure && knownText(failure)?.key === 'error.modelSpec') return true;
  return (status?.files ?? []).some((f) => /^https?:\/\/[^/]*\/\/|\/\/resolve\//.test(f.url));
}

function Semantic() {
  const [status, setStatus] = useState<SemanticStatus | null>(null);
  const [source, setSource] = useState<ModelSource>('official');
  const [paths, setPaths] = useState('');
  const p = semanticInstall.value;
  const idx = semanticIndex.value;
  const load = () => api.aiSemanticStatus().then(setStatus).catch(fail);
  useEffect(() => {
    void load();
  }, [p?.phase]);
  const busy = p && ['downloading', 'verifying', 'extracting'].includes(p.phase);
  const unavailable = semanticUnavailable(status, p?.phase === 'failed' ? p.error : null);
  return (
    <section class="card" aria-labelledby="sem-h" data-testid="semantic-model">
      <h2 id="sem-h">{t('models.semantic')}</h2>
      <p class="muted small">{t('models.semanticLead')}</p>
      {status && (
        <p class="small" data-testid="semantic-status">
          {status.installed ? t('models.installed') : t('models.notInstalled')}
          {status.downloadSize ? ` · ${bytes(status.downloadSize)}` : ''}
          {status.installed ? ` · ${t('models.indexedOf', { indexed: n(status.indexed), total: n(status.total) })}` : ''}
        </p>
      )}
      {status?.runtimeMissing === true && <p class="error small">{t('models.runtimeMissing')}</p>}
      {unavailable && <p class="notice" role="note" id="semantic-why" data-testid="semantic-unavailable">{t('models.semanticUnavailable')}</p>}
      {p && <InstallState name={t('models.semantic')} p={p} detail={p.spaceNeeded ? t('models.spaceNeeded', { size: bytes(p.spaceNeeded) }) : undefined} testId="semantic-install-progress" />}
      {idx && <ProgressBar label={idx.indexing ? t('models.indexing') : t('models.indexed')} done={idx.indexed} total={idx.total} />}
      <div class="row wrap">
        <select aria-label={t('models.source')} value={source} onChange={(e) => setSource((e.target as HTMLSelectElement).value as ModelSource)}>
          <option value="official">{t('models.source.official')}</option>
          <option value="hf_mirror">{t('models.source.hf_mirror')}</option>
        </select>
        {busy ? (
          <button onClick={() => attempt(() => api.aiSemanticCancelInstall())}>{t('common.cancel')}</button>
        ) : (
          <button class="primary" disabled={unavailable} aria-describedby={unavailable ? 'semantic-why' : undefined} data-testid="semantic-install" onClick={() => attempt(() => api.aiSemanticInstall({ source }))}>{t('models.install')}</button>
        )}
        {removable(status) && (
          <button class="danger" data-testid="semantic-remove" onClick={async () => (await attempt(() => api.aiSemanticRemove(), () => t('models.removedPack', { name: t('models.semantic') }))) !== undefined && load()}>{t('models.remove')}</button>
        )}
      </div>
      <div class="row end">
        <label class="field grow"><span>{t('models.importFiles')}</span><input type="text" value={paths} placeholder={t('import.filePathsHint')} onInput={(e) => setPaths((e.target as HTMLInputElement).value)} /></label>
        <PickFilesButton label={t('models.importFiles')} onPicked={setPaths} />
      </div>
      <button disabled={!paths.trim() || unavailable} onClick={async () => (await importFiles(t('models.semantic'), () => api.aiSemanticImport({ paths: paths.split(';').map((x) => x.trim()).filter(Boolean) }))) && load()}>{t('models.import')}</button>
    </section>
  );
}

function Speech() {
  const [status, setStatus] = useState<SpeechStatus | null>(null);
  const [paths, setPaths] = useState<Record<string, string>>({});
  const progress = speechProgress.value;
  const load = () => {
    try {
      void api.aiSpeechStatus().then(setStatus).catch(fail);
    } catch (e) {
      fail(e);
    }
  };
  useEffect(load, [[...progress.values()].map((p) => p.phase).join()]);
  return (
    <section class="card" aria-labelledby="speech-h" data-testid="speech-models">
      <h2 id="speech-h">{t('models.speech')}</h2>
      <p class="muted small">{t('models.speechLead')}</p>
      {SPEECH.map((m) => {
        const p = progress.get(m);
        const st = status?.models.find((x) => x.model === m);
        const busy = p && ['downloading', 'verifying', 'extracting'].includes(p.phase);
        const name = speechModelName(m, st);
        return (
          <div key={m} class="stack job-row" data-testid="speech-model" data-model={m}>
            <strong>{name}</strong>
            <span class="small muted">{st ? (st.installed ? t('models.installed') : t('models.notInstalled')) + (st.downloadSize ? ` · ${bytes(Number(st.downloadSize))}` : '') : ''}</span>
            {p && <InstallState name={name} p={p} testId="speech-install-state" />}
            <div class="row wrap">
              {busy ? (
                <button onClick={() => attempt(() => api.aiSpeechCancelInstall({ model: m }))}>{t('common.cancel')}</button>
              ) : (
                <button class="primary" data-testid="speech-install" onClick={() => attempt(() => api.aiSpeechInstall({ model: m }))}>{t('models.install')}</button>
              )}
              {removable(st) && (
                <button class="danger" data-testid="speech-remove" onClick={async () => (await attempt(() => api.aiSpeechRemove({ model: m }), () => t('models.removedPack', { name }))) !== undefined && load()}>{t('models.remove')}</button>
              )}
            </div>
            <div class="row wrap">
              <input type="text" aria-label={t('models.importFiles')} placeholder={t('models.importFiles')} value={paths[m] ?? ''} onInput={(e) => setPaths({ ...paths, [m]: (e.target as HTMLInputElement).value })} />
              <PickFilesButton label={`${t('models.importFiles')} · ${name}`} onPicked={(v) => setPaths({ ...paths, [m]: v })} />
              <button disabled={!paths[m]?.trim()} onClick={async () => (await importFiles(name, () => api.aiSpeechImport({ model: m, paths: (paths[m] ?? '').split(';').map((x) => x.trim()).filter(Boolean) }))) && load()}>{t('models.import')}</button>
            </div>
          </div>
        );
      })}
    </section>
  );
}

function Ffmpeg() {
  const [status, setStatus] = useState<FfmpegStatus | null>(null);
  const [path, setPath] = useState('');
  useEffect(() => {
    api.ffmpegStatus().then(setStatus).catch(fail);
  }, []);
  // The status line below says what the new choice gives (ready, or why not).
  const choose = async (args: { path?: string }) => {
    const s = await attempt(() => api.ffmpegSetPath(args));
    if (s) setStatus(s);
  };
  return (
    <section class="card" aria-labelledby="ffmpeg-h" data-testid="ffmpeg">
      <h2 id="ffmpeg-h">{t('models.videoTools')}</h2>
      <p class="muted small">{t('models.videoToolsLead')}</p>
      <p role="status" data-testid="ffmpeg-status" data-state={status ? (status.available ? 'ready' : 'missing') : 'loading'} class={status && !status.available ? 'error' : undefined}>
        {status ? (status.available ? t('models.videoToolsReady') : t('models.videoToolsMissing', { why: tOr(`models.videoToolsProblem.${status.problem ?? ''}`, t('models.videoToolsProblemOther')) })) : t('common.loading')}
        {status && !status.available && status.detail ? ` ${status.detail}` : ''}
      </p>
      {status?.available && status.version && (
        <p class="muted small" data-testid="ffmpeg-version" title={status.version}>{t('models.videoToolsVersion', { version: toolsVersion(status.version) })}</p>
      )}
      {status?.chosenPath && <p class="mono small truncate" title={status.chosenPath}>{status.chosenPath}</p>}
      <PathField label={t('models.ffmpegPath')} value={path} onChange={setPath} mode="file" />
      <div class="row wrap">
        <button disabled={!path} onClick={() => choose({ path })}>{t('models.ffmpegUse')}</button>
        <button onClick={() => choose({})}>{t('models.ffmpegAuto')}</button>
      </div>
    </section>
  );
}

function Covers() {
  const p = thumbProgress.value;
  return (
    <section class="card" aria-labelledby="covers-h" data-testid="covers-tools">
      <h2 id="covers-h">{t('models.covers')}</h2>
      {p && <ProgressBar label={t('thumbs.progress')} done={p.done} total={p.total} detail={t('models.coversDetail', { generated: n(p.generated), without: n(p.without) })} />}
      <div class="row wrap">
        <button onClick={async () => {
          const queued = await attempt(() => api.generateMediaThumbnails({}));
          if (queued !== undefined) toast(() => queued > 0 ? tn('models.coversQueued', queued) : t('models.coversNoneMissing'), 'info');
        }}>{t('models.allCovers')}</button>
        <button onClick={async () => { const c = await attempt(() => api.cancelMediaThumbnails()); if (c !== undefined) refreshLibrary(); }}>{t('models.stopCovers')}</button>
        <button onClick={async () => {
          const pending = await attempt(() => api.prepareVideoPreviews({}));
          if (pending !== undefined) toast(() => pending > 0 ? tn('models.previewsPending', pending) : t('models.previewsNoneMissing'), 'info');
        }}>{t('models.allPreviews')}</button>
        <button onClick={() => attempt(() => api.cancelVideoPreviews())}>{t('models.stopPreviews')}</button>
      </div>
    </section>
  );
}

export function ModelsScreen() {
  return (
    <div class="page grid-cards">
      <Semantic />
      <Speech />
      <Covers />
      <Ffmpeg />
    </div>
  );
}
