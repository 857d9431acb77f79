// One item: play it (in the window or in the external player), its facts, formats and copies,
// tags, rating, description, subtitles, cover, and its place in a vault.
import { useEffect, useRef, useState } from 'preact/hooks';
import * as api from '../api/commands';
import type {
  EmbeddedSubtitle, FrameHit, MediaDetail, ResourceSuggestion, MediaItem, MediaResourceDetail, ResourceRole, SpeechModel, StripFrame, SubtitleTrack,
} from '../api/types';
import { errorText } from '../api/errors';
import { coverUrl } from '../components/Cover';
import { Dialog } from '../components/Dialog';
import { ExternalPlayer } from '../components/ExternalPlayer';
import { OpenButtons } from '../components/OpenButtons';
import { PathField } from '../components/PathField';
import { bytes, date, duration, t, tOr, tn } from '../i18n';
import {
  attempt, confirm, detailId, fail, library, refreshLibrary, session, subtitleProgress, thumbDir, toast,
  withConfirmations, withSession,
} from '../store';
import { SuggestionList } from './CareViews';
import { LOCAL_ROOT_PLACE_ID, placeName } from './names';
import { tagsOf } from './tags';

type Tab = 'about' | 'formats' | 'subtitles' | 'cover' | 'vault';

function Stars(props: { value: number; label: string; onChange: (v: number) => void }) {
  return (
    <div class="stars" role="radiogroup" aria-label={props.label}>
      {[1, 2, 3, 4, 5].map((v) => (
        <button key={v} role="radio" aria-checked={props.value === v} aria-label={tn('detail.stars', v)} class={v <= props.value ? 'on' : ''} onClick={() => props.onChange(props.value === v ? 0 : v)}>
          ★
        </button>
      ))}
    </div>
  );
}

/** What a video the window cannot play says: the way out the item window offers beside it (the
 *  external player for a vault item, the default application for a file here), or none. */
function cannotPlayKey(m: MediaItem): string {
  if (m.isEncrypted) return 'detail.cannotPlayHere';
  return m.localPath && m.fileExists !== false ? 'detail.cannotPlayHereDefaultApp' : 'detail.cannotPlayHereOnly';
}

/**
 * How long the media engine may stay silent about a source (neither the first facts of the media,
 * nor bytes arriving, nor an error) before the person is told where the item plays instead: far
 * beyond what a loaded machine takes to start a local video. Should the media load after all, the
 * notice goes again.
 */
const SILENT_ENGINE_MS = 90_000;

/** The media element's events that say it has loaded or plays. */
const LOADED_EVENTS = ['loadedmetadata', 'loadeddata', 'canplay', 'playing'] as const;

/** The player inside the window: the file itself, or a stream of a vault item. */
function InlinePlayer(props: {
  item: MediaItem;
  detail: MediaDetail;
  onVideo: (v: HTMLVideoElement | null) => void;
  /** Told why no stream could be had, or null: the item window's other ways out say the same. */
  onRefused: (why: string | null) => void;
}) {
  const m = props.item;
  const [src, setSrc] = useState<string | null>(null);
  const [tracks, setTracks] = useState<SubtitleTrack[]>([]);
  // The engine's own verdict: the element reported an error (a source it cannot read, a format
  // it cannot decode). It stands until the source changes.
  const [cannotPlay, setCannotPlay] = useState(false);
  // No verdict, but the engine has said nothing for SILENT_ENGINE_MS: until the media loads.
  const [silent, setSilent] = useState(false);
  // Why no stream could be had (the file is not there, or the core refused it): said in its place.
  const [refused, setRefused] = useState<string | null>(null);
  const ref = useRef<HTMLVideoElement>(null);
  const lastSave = useRef(0);
  const isAudio = m.type === 4;
  useEffect(() => {
    let live = true;
    setSrc(null);
    setCannotPlay(false);
    setSilent(false);
    setRefused(null);
    (async () => {
      if (m.isEncrypted) {
        const s = await withSession((sid) => api.playerWindowStream({ request: { session_id: sid, media_id: m.id } }), 'vault.reason.play');
        if (live && s) setSrc(s.url);
      } else {
        // The web view's media engine fetches only http: the core serves the item's own copy on
        // its loopback stream server, read-only, under a token.
        const s = await api.playerFileStream({ request: { media_id: m.id } });
        if (live) setSrc(s.url);
      }
      api.listMediaSubtitles({ mediaId: m.id }).then((l) => live && setTracks(l)).catch(() => undefined);
    })().catch((e: unknown) => {
      if (live) setRefused(errorText(e));
      fail(e);
    });
    return () => {
      live = false;
    };
  }, [m.id, m.isEncrypted]);
  useEffect(() => {
    props.onVideo(ref.current);
  });
  useEffect(() => props.onRefused(refused), [refused]);
  useEffect(() => {
    const video = ref.current;
    if (!src || !video) return;
    // Whether the element can play is its own to say, by its error event; a slow machine or a
    // slow stream only makes it say so later. An engine that never answers at all is caught by
    // a bound no loaded machine reaches, counted again while bytes arrive, and undone once the
    // media loads or plays.
    let h: ReturnType<typeof setTimeout> | undefined;
    const waiting = () => {
      clearTimeout(h);
      h = setTimeout(() => {
        if (video.readyState === 0 && !video.error) setSilent(true);
      }, SILENT_ENGINE_MS);
    };
    const loaded = () => {
      clearTimeout(h);
      video.removeEventListener('progress', waiting);
      setSilent(false);
    };
    if (video.readyState === 0) {
      waiting();
      video.addEventListener('progress', waiting);
    }
    for (const type of LOADED_EVENTS) video.addEventListener(type, loaded);
    return () => {
      clearTimeout(h);
      video.removeEventListener('progress', waiting);
      for (const type of LOADED_EVENTS) video.removeEventListener(type, loaded);
    };
  }, [src]);
  const onLoaded = async () => {
    const pos = await api.getPlaybackPosition({ assetId: m.id }).catch(() => null);
    const v = ref.current;
    if (v && pos && pos.positionMs > 0 && (!v.duration || pos.positionMs / 1000 < v.duration - 2)) v.currentTime = pos.positionMs / 1000;
  };
  const save = (force = false) => {
    const v = ref.current;
    if (!v || !isFinite(v.currentTime)) return;
    const now = Date.now();
    if (!force && now - lastSave.current < 5000) return;
    lastSave.current = now;
    void api
      .savePlaybackPosition({ assetId: m.id, positionMs: Math.round(v.currentTime * 1000), durationMs: isFinite(v.duration) ? Math.round(v.duration * 1000) : undefined })
      .catch(() => undefined);
  };
  if (refused !== null) {
    return (
      <p class="notice" role="status" data-testid="inline-player-unavailable">
        {refused}
      </p>
    );
  }
  if (!src) return <div class="cover placeholder" aria-label={t('common.loading')}>▶</div>;
  const notice = (
    <p class="notice" role="status" data-testid="inline-player-unavailable">
      {t(cannotPlayKey(m))}
    </p>
  );
  if (cannotPlay) return notice;
  const trackOf = (tr: SubtitleTrack) => (
    <track key={tr.resourceId} kind="subtitles" src={`kelmozib-asset://localhost/subtitle/${tr.resourceId}`} label={tr.label} />
  );
  const common = {
    src,
    controls: true,
    preload: 'metadata' as const,
    // Kept while the engine is silent, so that it can still load and take the notice's place.
    hidden: silent,
    'data-testid': 'inline-player',
    'aria-label': t('detail.player', { name: m.title || m.name }),
    onLoadedMetadata: onLoaded,
    onTimeUpdate: () => save(false),
    onPause: () => save(true),
    onEnded: () => void api.clearPlaybackPosition({ assetId: m.id }).catch(() => undefined),
    // The engine cannot read or decode it: it plays in the external player or the default application.
    onError: () => setCannotPlay(true),
  };
  return (
    <>
      {isAudio ? <audio {...common} ref={ref as never} /> : <video {...common} ref={ref}>{tracks.map(trackOf)}</video>}
      {silent && notice}
    </>
  );
}

/** A path as one line that keeps its end: the folders give way (cut in the middle, "…"), the
 *  file's own name stays whole. The whole path is its title. */
export function PathShown(props: { path: string; testId?: string }) {
  const at = props.path.lastIndexOf('/');
  const folder = at >= 0 ? props.path.slice(0, at + 1) : '';
  const name = at >= 0 ? props.path.slice(at + 1) : props.path;
  return (
    <span class="path-shown mono" title={props.path} data-testid={props.testId}>
      {folder && <span class="path-folder">{folder}</span>}
      <span class="path-name">{name}</span>
    </span>
  );
}

/** Where an item's file is, as a person knows it: a file the vault keeps among the program's
 *  own data is "in the vault" (its stored name says nothing to a person; its path is the hover
 *  text, for one who looks for the file); any other file by its path, its name kept whole. */
function FileWhere(props: { item: MediaItem }) {
  const m = props.item;
  if (m.isEncrypted && m.encryptionLocation === 'app_data') {
    return <span data-testid="detail-file-vault" title={m.localPath || undefined}>{t('detail.fileInVault')}</span>;
  }
  return m.localPath ? <PathShown path={m.localPath} /> : <>{'—'}</>;
}

function About(props: { detail: MediaDetail; reload: () => void }) {
  const m = props.detail.item;
  const [title, setTitle] = useState(m.title ?? '');
  const [desc, setDesc] = useState(m.description ?? '');
  const [tags, setTags] = useState(tagsOf(m).join(', '));
  const tech = props.detail.resources.find((r) => r.isPrimary)?.technical ?? props.detail.resources[0]?.technical;
  return (
    <div class="stack" data-testid="detail-about">
      <div class="row">
        <label class="field grow">
          <span>{t('detail.title')}</span>
          <input type="text" value={title} placeholder={m.name} data-testid="detail-title" onInput={(e) => setTitle((e.target as HTMLInputElement).value)} />
        </label>
        <button onClick={async () => (await attempt(() => api.renameMedia({ id: m.id, title: title.trim() || undefined }), () => t('detail.saved'))) !== undefined && props.reload()}>{t('common.save')}</button>
      </div>
      <Stars value={m.rating} label={t('detail.rating')} onChange={async (v) => (await attempt(() => api.updateMediaRating({ id: m.id, rating: v }))) !== undefined && props.reload()} />
      <label class="field">
        <span>{t('detail.description')}</span>
        <textarea rows={3} value={desc} onInput={(e) => setDesc((e.target as HTMLTextAreaElement).value)} onBlur={() => desc !== (m.description ?? '') && attempt(() => api.updateMediaDescription({ id: m.id, description: desc || undefined }), () => t('detail.saved'))} />
      </label>
      <div class="row">
        <label class="field grow">
          <span>{t('detail.tags')}</span>
          <input type="text" value={tags} data-testid="detail-tags" onInput={(e) => setTags((e.target as HTMLInputElement).value)} />
        </label>
        <button data-testid="detail-tags-save" onClick={async () => (await attempt(() => api.updateMediaTags({ id: m.id, tags: tags.split(',').map((x) => x.trim()).filter(Boolean) }), () => t('detail.saved'))) !== undefined && props.reload()}>{t('common.save')}</button>
      </div>
      <label class="check">
        <input type="checkbox" checked={m.isHidden} onChange={async (e) => (await attempt(() => api.updateMediaPrivacy({ id: m.id, isHidden: (e.target as HTMLInputElement).checked, isEncrypted: m.isEncrypted }))) !== undefined && props.reload()} />
        <span>{t('detail.hidden')}</span>
      </label>
      <dl class="facts">
        <dt>{t('detail.file')}</dt>
        <dd data-testid="detail-file"><FileWhere item={m} /></dd>
        <dt>{t('common.size')}</dt>
        <dd>{bytes(m.size)}</dd>
        {m.width ? (<><dt>{t('detail.dimensions')}</dt><dd>{m.width} × {m.height}</dd></>) : null}
        {m.duration ? (<><dt>{t('detail.duration')}</dt><dd>{duration(m.duration)}</dd></>) : null}
        {tech?.capturedAt ? (<><dt>{t('detail.captured')}</dt><dd>{date(tech.capturedAt)}</dd></>) : null}
        {tech?.cameraModel ? (<><dt>{t('detail.camera')}</dt><dd class="truncate">{[tech.cameraMake, tech.cameraModel].filter(Boolean).join(' ')}</dd></>) : null}
        {tech?.videoCodec ? (<><dt>{t('detail.codecs')}</dt><dd>{[tech.videoCodec, tech.audioCodec].filter(Boolean).join(' / ')}</dd></>) : null}
        <dt>{t('detail.imported')}</dt>
        <dd>{date(m.createdAt)}</dd>
        {!m.fileExists && (<><dt>{t('detail.state')}</dt><dd class="error">{t('library.missing')}</dd></>)}
      </dl>
    </div>
  );
}

/**
 * The roles a format's menu offers: the shown format (the primary) only those that may show the
 * item, the others all four; a role this version does not know is shown as it is, not chosen.
 */
function rolesFor(r: MediaResourceDetail): string[] {
  const roles: string[] = r.isPrimary ? ['alternate', 'derived'] : ['alternate', 'derived', 'sidecar', 'poster'];
  return roles.includes(r.role) ? roles : [...roles, r.role];
}

/** The line above an item's formats: their file names, the shown one starred. */
function formatsLine(list: { fileName: string; isPrimary: boolean }[]): string {
  return list.map((r) => `${r.fileName}${r.isPrimary ? ' ★' : ''}`).join(', ');
}

function Formats(props: { detail: MediaDetail; reload: () => void }) {
  const m = props.detail.item;
  const [attach, setAttach] = useState('');
  const [role, setRole] = useState<ResourceRole>('alternate');
  const [exportDir, setExportDir] = useState('');
  const [suggestions, setSuggestions] = useState<ResourceSuggestion[] | null>(null);
  const [candidates, setCandidates] = useState<MediaItem[]>([]);
  const [q, setQ] = useState('');
  // The line is written from the first frame with the formats the window holds, and read again
  // from the library's list: an empty line that fills later would push the copies' buttons below
  // it down under a click on its way.
  const [listed, setListed] = useState<{ of: MediaDetail; line: string } | null>(null);
  const summary = listed?.of === props.detail ? listed.line : formatsLine(props.detail.resources);
  useEffect(() => {
    const of = props.detail;
    api.listMediaResources({ mediaId: m.id }).then((l) => setListed({ of, line: formatsLine(l) })).catch(() => undefined);
  }, [props.detail]);
  const act = async (fn: () => Promise<unknown>) => {
    if ((await attempt(fn, () => t('detail.saved'))) !== undefined) props.reload();
  };
  const res = (r: MediaResourceDetail) => (
    <li key={r.resourceId} class="card" data-testid="detail-resource">
      <div class="row spread">
        <strong class="truncate">{r.fileName}</strong>
        <span class="muted small" data-testid="resource-kind">{r.isPrimary ? t('detail.primaryAs', { role: t(`detail.role.${r.role}`) }) : t(`detail.role.${r.role}`)} · {bytes(r.byteSize)}{r.isEncrypted ? ` · ${t('library.state.encrypted')}` : ''}</span>
      </div>
      <ul class="plain-list small" role="list" aria-label={t('detail.copies')}>
        {r.copies.map((c) => (
          <li key={c.locationId} class="row">
            <span class={`badge${c.availability === 'online' || c.availability === 'available' ? '' : ' warn'}`}>{tOr(`detail.availability.${c.availability}`, c.availability)}</span>
            <span class="truncate mono grow" title={c.userVisiblePath ?? c.path}>{c.userVisiblePath ?? c.path}</span>
            <span class="muted">{placeName(c.endpointLabel, c.endpointKind, c.endpointId === LOCAL_ROOT_PLACE_ID)}</span>
            {(c.availability === 'online' || c.availability === 'available') && c.path && <OpenButtons path={c.path} name={r.fileName} testId="copy-open" />}
          </li>
        ))}
      </ul>
      <div class="row wrap">
        {!r.isPrimary && <button class="small-btn" onClick={() => act(() => api.setPrimaryMediaResource({ resourceId: r.resourceId }))}>{t('detail.makePrimary')}</button>}
        <select aria-label={t('detail.roleOf', { name: r.fileName })} data-testid="resource-role" value={r.role} onChange={(e) => act(() => api.updateMediaResourceRole({ resourceId: r.resourceId, role: (e.target as HTMLSelectElement).value as ResourceRole }))}>
          {rolesFor(r).map((x) => <option key={x} value={x} disabled={x === 'unknown' || x === 'primary'}>{t(`detail.role.${x}`)}</option>)}
        </select>
        <button class="small-btn" onClick={async () => {
          const v = prompt(t('detail.formatTitle'), r.title ?? '');
          if (v !== null) await act(() => api.updateMediaResourceTitle({ resourceId: r.resourceId, title: v || undefined }));
        }}>{t('detail.formatTitle')}</button>
        <select aria-label={t('detail.formatRating')} value={r.rating} onChange={(e) => act(() => api.updateMediaResourceRating({ resourceId: r.resourceId, rating: Number((e.target as HTMLSelectElement).value) }))}>
          {[0, 1, 2, 3, 4, 5].map((v) => <option key={v} value={v}>{v ? '★'.repeat(v) : t('detail.noRating')}</option>)}
        </select>
        {props.detail.resources.length > 1 && (
          <>
            <button class="small-btn" onClick={() => act(() => api.splitMediaResource({ resourceId: r.resourceId }))}>{t('detail.split')}</button>
            <button class="small-btn" onClick={() => act(() => api.detachMediaResource({ resourceId: r.resourceId }))}>{t('detail.detach')}</button>
            <button class="small-btn danger" onClick={async () => (await confirm(t('detail.trashFormat'), r.fileName, t('detail.trashFormat'), true)) && act(() => api.trashMediaResource({ resourceId: r.resourceId }))}>{t('detail.trashFormat')}</button>
          </>
        )}
        <button class="small-btn" disabled={!exportDir} onClick={() => attempt(() => api.exportMediaResource({ mediaId: m.id, resourceId: r.resourceId, targetDir: exportDir, sessionId: session.value?.session_id }), () => t('selection.exported'))}>{t('detail.exportFormat')}</button>
      </div>
    </li>
  );
  return (
    <div class="stack" data-testid="detail-formats">
      <p class="muted small">{summary}</p>
      <ul class="plain-list" role="list">{props.detail.resources.map(res)}</ul>
      <PathField label={t('detail.exportTo')} value={exportDir} onChange={setExportDir} mode="folder" />
      <div class="row wrap">
        <button onClick={async () => setSuggestions(await attempt(() => api.suggestMediaResources({ assetId: m.id })) ?? null)}>{t('detail.suggest')}</button>
        {m.isEncrypted && (
          <button onClick={async () => {
            const r = await attempt(() => api.plaintextBackupCopies({ mediaId: m.id }));
            if (r !== undefined) toast(() => r.count === 0 ? t('detail.noPlaintextCopies') : t('detail.plaintextCopies', { list: `${r.count} · ${r.devices.join(', ') || '—'}` }), 'info', 12000);
          }}>{t('detail.plaintextCopiesButton')}</button>
        )}
      </div>
      {suggestions !== null && <SuggestionList list={suggestions} testId="detail-suggestions" />}
      <h3>{t('detail.attach')}</h3>
      <PathField label={t('detail.attachPath')} value={attach} onChange={setAttach} mode="file" />
      <div class="row">
        <select aria-label={t('detail.attachRole')} value={role} onChange={(e) => setRole((e.target as HTMLSelectElement).value as ResourceRole)}>
          {(['alternate', 'derived', 'sidecar', 'poster'] as const).map((x) => <option key={x} value={x}>{t(`detail.role.${x}`)}</option>)}
        </select>
        <button disabled={!attach} onClick={() => act(() => api.attachMediaResource({ assetId: m.id, path: attach, role, sessionId: session.value?.session_id }))}>{t('detail.attachGo')}</button>
      </div>
      <h3>{t('detail.mergeWith')}</h3>
      <div class="row">
        <input type="search" aria-label={t('detail.mergeSearch')} placeholder={t('detail.mergeSearch')} value={q} onInput={(e) => setQ((e.target as HTMLInputElement).value)} />
        <button onClick={async () => setCandidates((await attempt(() => api.listMediaMergeCandidates({ assetId: m.id, query: q || undefined, limit: 20 }))) ?? [])}>{t('detail.findCandidates')}</button>
      </div>
      <ul class="plain-list" role="list">
        {candidates.map((c) => (
          <li key={c.id} class="row">
            <span class="truncate grow">{c.title || c.name}</span>
            <button class="small-btn" onClick={async () => {
              if ((await attempt(() => api.mergeMediaItems({ mediaIds: [m.id, c.id] }), () => t('selection.merged'))) !== undefined) { refreshLibrary(); props.reload(); }
            }}>{t('detail.mergeThis')}</button>
          </li>
        ))}
      </ul>
    </div>
  );
}

function Subtitles(props: { detail: MediaDetail }) {
  const m = props.detail.item;
  const primary = props.detail.resources.find((r) => r.isPrimary) ?? props.detail.resources[0];
  const rid = primary?.resourceId ?? 0;
  const [tracks, setTracks] = useState<SubtitleTrack[]>([]);
  const [embedded, setEmbedded] = useState<EmbeddedSubtitle[] | null>(null);
  const [model, setModel] = useState<SpeechModel>('parakeet');
  const [paths, setPaths] = useState('');
  const load = () => api.listMediaSubtitles({ mediaId: m.id }).then(setTracks).catch(fail);
  useEffect(() => {
    void load();
    api.subtitleGenerationStatus().then((p) => p && (subtitleProgress.value = p)).catch(() => undefined);
  }, [m.id]);
  const p = subtitleProgress.value;
  const mine = p && p.mediaId === m.id ? p : null;
  const sid = session.value?.session_id;
  const idx = (e: EmbeddedSubtitle) => e.streamIndex;
  return (
    <div class="stack" data-testid="detail-subtitles">
      <h3>{t('detail.subtitleFiles')}</h3>
      {tracks.length === 0 ? <p class="muted">{t('detail.noSubtitles')}</p> : (
        <ul class="plain-list" role="list">
          {tracks.map((tr) => <li key={tr.resourceId} class="truncate">{tr.label}</li>)}
        </ul>
      )}
      <div class="row wrap">
        <select aria-label={t('detail.speechModel')} value={model} onChange={(e) => setModel((e.target as HTMLSelectElement).value as SpeechModel)}>
          <option value="parakeet">Parakeet</option>
          <option value="fun_asr_nano">FunASR nano</option>
        </select>
        <button onClick={() => attempt(() => api.generateSubtitles({ mediaId: m.id, resourceId: rid, model, replace: false, sessionId: sid }), () => t('detail.generating'))}>{t('detail.generate')}</button>
        <button onClick={() => attempt(() => api.generateSubtitles({ mediaId: m.id, resourceId: rid, model, replace: true, sessionId: sid }), () => t('detail.generating'))}>{t('detail.regenerate')}</button>
        {mine && (mine.phase === 'loading' || mine.phase === 'transcribing') && <button onClick={() => attempt(() => api.cancelSubtitleGeneration())}>{t('common.stop')}</button>}
      </div>
      {mine && <p class="muted small" role="status">{t(`detail.genPhase.${mine.phase}`)} {mine.fraction !== null ? `${Math.round(mine.fraction * 100)}%` : ''} {mine.error ?? ''}</p>}
      <h3>{t('detail.embedded')}</h3>
      <button onClick={async () => setEmbedded((await attempt(() => api.listEmbeddedSubtitles({ mediaId: m.id, resourceId: rid }))) ?? [])}>{t('detail.listEmbedded')}</button>
      {embedded && (embedded.length === 0 ? <p class="muted">{t('detail.noEmbedded')}</p> : (
        <ul class="plain-list" role="list">
          {embedded.map((e) => (
            <li key={idx(e)} class="row">
              <span class="truncate grow">#{idx(e)} {e.language ?? ''} {e.title ?? ''} {e.codec ?? ''}</span>
              {e.textBased && <button class="small-btn" onClick={async () => (await attempt(() => api.extractEmbeddedSubtitles({ mediaId: m.id, resourceId: rid, tracks: [{ streamIndex: idx(e), label: e.title ?? e.language ?? undefined }], sessionId: sid }), () => t('detail.extracted'))) !== undefined && load()}>{t('detail.extract')}</button>}
              <button class="small-btn danger" onClick={async () => (await confirm(t('detail.removeEmbedded'), t('detail.removeEmbeddedBody'), t('detail.removeEmbedded'), true)) && attempt(() => api.removeEmbeddedSubtitles({ mediaId: m.id, resourceId: rid, streamIndexes: [idx(e)] }), () => t('detail.saved'))}>{t('common.delete')}</button>
            </li>
          ))}
        </ul>
      ))}
      <h3>{t('detail.embed')}</h3>
      <label class="field">
        <span>{t('detail.embedPaths')}</span>
        <input type="text" value={paths} onInput={(e) => setPaths((e.target as HTMLInputElement).value)} />
      </label>
      <button
        disabled={!paths.trim() && tracks.length === 0}
        onClick={() =>
          attempt(
            () =>
              api.embedSubtitles({
                mediaId: m.id,
                resourceId: rid,
                keepStreamIndexes: (embedded ?? []).map(idx),
                subtitleResourceIds: tracks.map((x) => x.resourceId),
                subtitlePaths: paths.split(';').map((x) => x.trim()).filter(Boolean),
                inPlace: false,
                sessionId: sid,
              }),
            () => t('detail.embedded.done'),
          )
        }
      >
        {t('detail.embedGo')}
      </button>
    </div>
  );
}

function CoverTab(props: { detail: MediaDetail; video: HTMLVideoElement | null; reload: () => void }) {
  const m = props.detail.item;
  const [frames, setFrames] = useState<StripFrame[] | null>(null);
  const [query, setQuery] = useState('');
  const [hits, setHits] = useState<FrameHit[] | null>(null);
  const at = () => (props.video && isFinite(props.video.currentTime) ? props.video.currentTime : undefined);
  return (
    <div class="stack" data-testid="detail-cover">
      <div class="row wrap">
        <button onClick={async () => (await attempt(() => api.captureMediaVideoThumbnail({ id: m.id, timeSec: at(), replace: { deleteOldFile: true } }), () => t('detail.coverSet'))) !== undefined && props.reload()}>{t('detail.coverFromMoment')}</button>
        <button onClick={() => attempt(() => api.captureVideoFrame({ id: m.id, timeSec: at() }), () => t('detail.frameSaved'))}>{t('detail.captureFrame')}</button>
        <button onClick={async () => setFrames((await attempt(() => api.videoFrameStrip({ id: m.id }))) ?? [])}>{t('detail.showFrames')}</button>
      </div>
      {frames && (
        <ul class="row wrap plain-row" aria-label={t('detail.frames')}>
          {frames.map((f) => {
            const ms = f.timeMs ?? f.time_ms ?? 0;
            const url = coverUrl({ id: m.id, thumbs: f.rel }, thumbDir.value);
            return (
              <li key={f.rel}>
                <button class="frame" title={duration(ms / 1000)} aria-label={duration(ms / 1000)} onClick={() => {
                  if (props.video) props.video.currentTime = ms / 1000;
                }}>
                  {url && <img src={url} alt="" width={96} />}
                </button>
              </li>
            );
          })}
        </ul>
      )}
      <h3>{t('detail.findMoment')}</h3>
      <div class="row">
        <input type="search" aria-label={t('detail.findMoment')} value={query} onInput={(e) => setQuery((e.target as HTMLInputElement).value)} />
        <button disabled={!query.trim()} onClick={async () => setHits((await attempt(() => api.aiSemanticFrameHits({ query, ids: [m.id] }))) ?? null)}>{t('detail.search')}</button>
      </div>
      {hits !== null && (hits.length === 0 ? <p class="muted small" data-testid="frame-hits">{t('detail.noMoments')}</p> : (
        <ul class="row wrap plain-row" aria-label={t('detail.findMoment')} data-testid="frame-hits">
          {hits.map((h) => {
            const url = coverUrl({ id: m.id, thumbs: h.rel }, thumbDir.value);
            return (
              <li key={h.rel}>
                <button class="frame" title={duration(h.timeMs / 1000)} aria-label={t('detail.jumpTo', { at: duration(h.timeMs / 1000) })} onClick={() => {
                  if (props.video) props.video.currentTime = h.timeMs / 1000;
                }}>
                  {url && <img src={url} alt="" width={96} />}
                  <span class="small">{duration(h.timeMs / 1000)}</span>
                </button>
              </li>
            );
          })}
        </ul>
      ))}
    </div>
  );
}

function VaultTab(props: { detail: MediaDetail; reload: () => void }) {
  const m = props.detail.item;
  const [location, setLocation] = useState<'in_place' | 'app_data'>('app_data');
  const [handling, setHandling] = useState<'delete_source' | 'keep_source'>('delete_source');
  const [busy, setBusy] = useState(false);
  const toggle = async () => {
    setBusy(true);
    try {
      const r = await withSession((sid) =>
        api.e2eToggleMediaEncryption({ request: { session_id: sid, media_id: m.id, encrypt: !m.isEncrypted, location, source_handling: handling } }),
      'vault.reason.move');
      if (r) {
        const moved = m.isEncrypted ? 'detail.movedOut' : 'detail.movedIn';
        toast(() => t(moved), 'ok');
        refreshLibrary();
        props.reload();
      }
    } catch (e) {
      fail(e);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="stack" data-testid="detail-vault">
      <p>{m.isEncrypted ? t('detail.inVault') : t('detail.notInVault')}</p>
      {!m.isEncrypted && (
        <>
          <label class="field">
            <span>{t('detail.vaultLocation')}</span>
            <select value={location} onChange={(e) => setLocation((e.target as HTMLSelectElement).value as typeof location)}>
              <option value="app_data">{t('detail.location.app_data')}</option>
              <option value="in_place">{t('detail.location.in_place')}</option>
            </select>
          </label>
          <label class="field">
            <span>{t('detail.sourceHandling')}</span>
            <select value={handling} onChange={(e) => setHandling((e.target as HTMLSelectElement).value as typeof handling)}>
              <option value="delete_source">{t('detail.handling.delete_source')}</option>
              <option value="keep_source">{t('detail.handling.keep_source')}</option>
            </select>
          </label>
        </>
      )}
      <button class="primary" disabled={busy} data-testid="vault-toggle" onClick={toggle}>
        {busy ? t('common.working') : m.isEncrypted ? t('detail.moveOut') : t('detail.moveIn')}
      </button>
    </div>
  );
}

export function ItemDetail(props: { id: number }) {
  const [detail, setDetail] = useState<MediaDetail | null>(null);
  const [tab, setTab] = useState<Tab>('about');
  const [video, setVideo] = useState<HTMLVideoElement | null>(null);
  // Why the player's place could not have the file (null: it could, or it is still asking).
  const [playerRefusal, setPlayerRefusal] = useState<string | null>(null);
  const reload = () =>
    api
      .getMediaDetail({ id: props.id })
      .then((d) => {
        setDetail(d);
        library.patch(d.item.id, () => d.item);
      })
      .catch((e) => {
        fail(e);
      });
  useEffect(() => {
    void reload();
  }, [props.id]);
  const close = () => (detailId.value = null);
  if (!detail) return <Dialog title={t('common.loading')} onClose={close} testId="item-detail"><p>{t('common.loading')}</p></Dialog>;
  const m = detail.item;
  const playable = m.type === 2 || m.type === 4;
  const tabs: Tab[] = ['about', 'formats', ...(playable ? (['subtitles'] as Tab[]) : []), ...(m.type === 2 ? (['cover'] as Tab[]) : []), 'vault'];
  const cover = coverUrl(m, thumbDir.value);
  return (
    <Dialog title={m.title || m.name} onClose={close} testId="item-detail" wide>
      <div class="detail">
        <div class="stack">
          {playable ? <InlinePlayer item={m} detail={detail} onVideo={setVideo} onRefused={setPlayerRefusal} /> : cover ? <img class="cover" src={cover} alt={m.title || m.name} style={{ maxHeight: '50vh', objectFit: 'contain' }} /> : <div class="cover placeholder">◇</div>}
          {playable && <ExternalPlayer item={m} refusal={playerRefusal} />}
          <div class="row wrap">
            <button class="danger" onClick={async () => {
              if ((await attempt(() => withConfirmations(api.trashMedias, { ids: [m.id] }), () => tn('selection.trashed', 1))) !== undefined) { close(); refreshLibrary(); }
            }}>{t('selection.trash')}</button>
          </div>
        </div>
        <div>
          <div class="tabs" role="tablist" aria-label={t('detail.sections')}>
            {tabs.map((x) => (
              <button key={x} role="tab" aria-selected={tab === x} data-testid={`detail-tab-${x}`} onClick={() => setTab(x)}>
                {t(`detail.tab.${x}`)}
              </button>
            ))}
          </div>
          <div role="tabpanel" aria-label={t(`detail.tab.${tab}`)}>
            {tab === 'about' && <About detail={detail} reload={reload} />}
            {tab === 'formats' && <Formats detail={detail} reload={reload} />}
            {tab === 'subtitles' && <Subtitles detail={detail} />}
            {tab === 'cover' && <CoverTab detail={detail} video={video} reload={reload} />}
            {tab === 'vault' && <VaultTab detail={detail} reload={reload} />}
          </div>
        </div>
      </div>
      <p class="muted small">{tn('detail.formatsCount', detail.resources.length)}</p>
    </Dialog>
  );
}
