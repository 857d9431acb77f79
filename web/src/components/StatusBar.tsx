// The strip under every screen: the long jobs that run now, each with its progress and, where
// the core allows it, a way to stop it.
import * as api from '../api/commands';
import { n, t, tOr } from '../i18n';
import {
  activeImports, attempt, backupProgressValue, previewFrames, semanticIndex, speechProgress, semanticInstall,
  subtitleProgress, thumbProgress, deletes,
} from '../store';
import { ProgressBar } from './Progress';

export function StatusBar() {
  const items = [];
  for (const p of activeImports.value) {
    items.push(
      <div class="job" key={`imp-${p.task_id}`}>
        <ProgressBar
          testId="import-progress"
          label={t('import.progress', { stage: tOr(`import.stage.${p.stage}`, p.stage) })}
          done={p.processed}
          total={p.total}
          detail={p.current_file ?? undefined}
        />
        <button disabled={p.stopping} onClick={() => attempt(() => api.stopImportTask({ taskId: p.task_id }))}>
          {p.stopping ? t('import.stopping') : t('common.stop')}
        </button>
      </div>,
    );
  }
  for (const d of deletes.value.values()) {
    if (d.done) continue;
    items.push(
      <div class="job" key={`del-${d.task_id}`}>
        <ProgressBar label={t('folders.deleting')} done={d.processed} total={d.total} />
      </div>,
    );
  }
  const th = thumbProgress.value;
  if (th && th.done < th.total && !th.cancelled) {
    items.push(
      <div class="job" key="thumbs">
        <ProgressBar testId="thumbnail-progress" label={t('thumbs.progress')} done={th.done} total={th.total} />
        <button onClick={() => attempt(() => api.cancelMediaThumbnails())}>{t('common.stop')}</button>
      </div>,
    );
  }
  const b = backupProgressValue.value;
  if (b && b.done < b.total) {
    items.push(
      <div class="job" key="backup">
        <ProgressBar testId="backup-progress" label={t(b.kind === 'claim' ? 'care.claimProgress' : 'care.backupProgress')} done={b.done} total={b.total} />
      </div>,
    );
  }
  const pf = previewFrames.value;
  if (pf && pf.active) {
    items.push(
      <div class="job" key="frames">
        <ProgressBar label={t('frames.progress', { remaining: n(pf.remaining) })} done={0} total={0} />
        <button onClick={() => attempt(() => api.cancelVideoPreviews())}>{t('common.stop')}</button>
      </div>,
    );
  }
  const si = semanticIndex.value;
  if (si && si.indexing) {
    items.push(
      <div class="job" key="index">
        <ProgressBar testId="semantic-index-progress" label={t('models.indexing')} done={si.indexed} total={si.total} />
      </div>,
    );
  }
  const sub = subtitleProgress.value;
  if (sub && (sub.phase === 'loading' || sub.phase === 'transcribing')) {
    items.push(
      <div class="job" key="subs">
        <ProgressBar
          testId="subtitle-progress"
          label={t('subtitles.progress', { name: sub.fileName })}
          done={Math.round((sub.fraction ?? 0) * 100)}
          total={100}
        />
        <button onClick={() => attempt(() => api.cancelSubtitleGeneration())}>{t('common.stop')}</button>
      </div>,
    );
  }
  const si2 = semanticInstall.value;
  if (si2 && ['downloading', 'verifying', 'extracting'].includes(si2.phase)) {
    items.push(
      <div class="job" key="sem-install">
        <ProgressBar label={t('models.semanticInstalling', { phase: t(`models.phase.${si2.phase}`) })} done={si2.done} total={si2.total} />
      </div>,
    );
  }
  for (const sp of speechProgress.value.values()) {
    if (!['downloading', 'verifying', 'extracting'].includes(sp.phase)) continue;
    items.push(
      <div class="job" key={`sp-${sp.model}`}>
        <ProgressBar label={t('models.speechInstalling', { model: tOr(`models.speech.${sp.model}`, sp.model), phase: t(`models.phase.${sp.phase}`) })} done={sp.done} total={sp.total} />
      </div>,
    );
  }
  if (items.length === 0) return null;
  return (
    <section class="statusbar" aria-label={t('jobs.region')} data-testid="jobs">
      {items}
    </section>
  );
}
