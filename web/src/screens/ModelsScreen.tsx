// Models and tools: the search-by-meaning pack and the speech packs (install with progress,
// cancel, import, remove), the index, thumbnails and previews, and ffmpeg.
import { useEffect, useState } from 'preact/hooks';
import * as api from '../api/commands';
import { errorText, knownText } from '../api/errors';
import type { FfmpegStatus, InstallProgress, ModelSource, SemanticStatus, SpeechModel, SpeechModelStatus, SpeechStatus } from '../api/types';
import { PathField } from '../components/PathField';
import { PickFilesButton } from '../components/PickFilesButton';
import { ProgressBar } from '../components/Progress';
import { bytes, n, t, tOr } from '../i18n';
import { attempt, fail, semanticIndex, semanticInstall, speechProgress, thumbProgress, refreshLibrary } from '../store';

const SPEECH: SpeechModel[] = ['parakeet', 'fun_asr_nano'];

/** A speech model by the name its makers gave it: the first credit of the core's catalogue
 *  names the model itself; before the core has answered, the page's own name for it. */
export function speechModelName(model: SpeechModel, status?: Pick<SpeechModelStatus, 'credits'> | null): string {
  return status?.credits[0]?.name || tOr(`models.speech.${model}`, model);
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
        <button class="danger" onClick={async () => (await attempt(() => api.aiSemanticRemove(), t('models.removed'))) !== undefined && load()}>{t('models.remove')}</button>
      </div>
      <div class="row end">
        <label class="field grow"><span>{t('models.importFiles')}</span><input type="text" value={paths} placeholder={t('import.filePathsHint')} onInput={(e) => setPaths((e.target as HTMLInputElement).value)} /></label>
        <PickFilesButton label={t('models.importFiles')} onPicked={setPaths} />
      </div>
      <button disabled={!paths.trim() || unavailable} onClick={async () => (await attempt(() => api.aiSemanticImport({ paths: paths.split(';').map((x) => x.trim()).filter(Boolean) }), t('models.imported'))) !== undefined && load()}>{t('models.import')}</button>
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
              <button class="danger" onClick={async () => (await attempt(() => api.aiSpeechRemove({ model: m }), t('models.removed'))) !== undefined && load()}>{t('models.remove')}</button>
            </div>
            <div class="row wrap">
              <input type="text" aria-label={t('models.importFiles')} placeholder={t('models.importFiles')} value={paths[m] ?? ''} onInput={(e) => setPaths({ ...paths, [m]: (e.target as HTMLInputElement).value })} />
              <PickFilesButton label={`${t('models.importFiles')} · ${name}`} onPicked={(v) => setPaths({ ...paths, [m]: v })} />
              <button disabled={!paths[m]?.trim()} onClick={async () => (await attempt(() => api.aiSpeechImport({ model: m, paths: (paths[m] ?? '').split(';').map((x) => x.trim()).filter(Boolean) }), t('models.imported'))) !== undefined && load()}>{t('models.import')}</button>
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
  return (
    <section class="card" aria-labelledby="ffmpeg-h" data-testid="ffmpeg">
      <h2 id="ffmpeg-h">ffmpeg</h2>
      <p role="status">{status ? (status.available ? t('models.ffmpegFound', { version: status.version ?? '' }) : t('models.ffmpegMissing', { problem: status.problem ?? '', detail: status.detail ?? '' })) : t('common.loading')}</p>
      {status?.chosenPath && <p class="mono small truncate">{status.chosenPath}</p>}
      <PathField label={t('models.ffmpegPath')} value={path} onChange={setPath} mode="file" />
      <div class="row wrap">
        <button disabled={!path} onClick={async () => { const s = await attempt(() => api.ffmpegSetPath({ path }), t('settings.saved')); if (s) setStatus(s); }}>{t('models.ffmpegUse')}</button>
        <button onClick={async () => { const s = await attempt(() => api.ffmpegSetPath({}), t('settings.saved')); if (s) setStatus(s); }}>{t('models.ffmpegAuto')}</button>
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
        <button onClick={() => attempt(() => api.generateMediaThumbnails({}), t('selection.thumbsQueued'))}>{t('models.allCovers')}</button>
        <button onClick={async () => { const c = await attempt(() => api.cancelMediaThumbnails()); if (c !== undefined) refreshLibrary(); }}>{t('models.stopCovers')}</button>
        <button onClick={() => attempt(() => api.prepareVideoPreviews({}), t('selection.framesQueued'))}>{t('models.allPreviews')}</button>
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
