// Actions on the selected items of the library.
import { useEffect, useState } from 'preact/hooks';
import * as api from '../api/commands';
import { copyNoteText } from '../api/errors';
import type { Collection, FolderNode, MediaCopyNote, MediaItem } from '../api/types';
import { Dialog } from '../components/Dialog';
import { PathField } from '../components/PathField';
import { n, t, tn } from '../i18n';
import { attempt, confirm, library, query, requestUnlock, session, setQuery, toast, withConfirmations, type Words } from '../store';
import { RunReport } from '../store/reports';
import { tagsOf } from './tags';

function itemsOf(ids: number[]): MediaItem[] {
  const want = new Set(ids);
  const out: MediaItem[] = [];
  const count = library.count.value ?? 0;
  for (let i = 0; i < count && out.length < want.size; i++) {
    const m = library.item(i);
    if (m && want.has(m.id)) out.push(m);
  }
  return out;
}

/** `onDone(keep)`: an action finished; `keep` when the same items are still there to act on next
 *  (tagged, collected, moved, copied), so the selection stays for the next action. */
export function SelectionBar(props: { ids: number[]; onDone: (keep: boolean) => void }) {
  const [dialog, setDialog] = useState<'tag' | 'collection' | 'folder' | 'export' | 'backup' | null>(null);
  const ids = props.ids;
  // Items like this one are found through the search-by-meaning model: offered once it is set up.
  const [semanticReady, setSemanticReady] = useState(false);
  useEffect(() => {
    let live = true;
    api.aiSemanticStatus().then((s) => live && setSemanticReady(s.installed === true && s.runtimeMissing !== true)).catch(() => undefined);
    return () => {
      live = false;
    };
  }, []);
  const done = (text?: Words, keep = false) => {
    setDialog(null);
    if (text) toast(text, 'ok');
    props.onDone(keep);
  };
  const kept = (text?: Words) => done(text, true);
  return (
    <div class="selection-bar" role="toolbar" aria-label={t('selection.toolbar')} data-testid="selection-bar">
      <span class="count">{t('selection.count', { count: n(ids.length) })}</span>
      <button data-testid="action-tag" onClick={() => setDialog('tag')}>{t('selection.tag')}</button>
      <button data-testid="action-collect" onClick={() => setDialog('collection')}>{t('selection.collect')}</button>
      <button onClick={() => setDialog('folder')}>{t('selection.move')}</button>
      <button
        data-testid="action-hide"
        onClick={async () => {
          // Hiding needs the open vault: the password is asked for first, saying so.
          if (!session.value && !(await requestUnlock('vault.reason.hide'))) return;
          let hidden = 0;
          let shown = 0;
          for (const m of itemsOf(ids)) {
            if ((await attempt(() => api.updateMediaPrivacy({ id: m.id, isHidden: !m.isHidden, isEncrypted: m.isEncrypted }))) === undefined) break;
            if (m.isHidden) shown++;
            else hidden++;
          }
          // Hidden items leave the view unless hidden items are shown: the person is told where
          // they went and how to see them again.
          const hiddenKey = query.value.showHidden ? 'selection.hiddenInView' : 'selection.hidden';
          const told = () => [
            // The box and its heading are named as the library's filters show them.
            hidden ? tn(hiddenKey, hidden, { box: t('library.showHidden'), heading: t('library.states') }) : '',
            shown ? tn('selection.shownAgain', shown) : '',
          ].filter(Boolean).join(' ');
          if (hidden || shown) toast(told, 'info', 20000);
          if (hidden || shown) done();
        }}
      >
        {t('selection.hideShow')}
      </button>
      {ids.length >= 2 && (
        <button
          onClick={async () => {
            if (!(await confirm(t('selection.merge'), t('selection.mergeBody', { count: ids.length }), t('selection.merge')))) return;
            if (await attempt(() => api.mergeMediaItems({ mediaIds: ids }), () => t('selection.merged'))) done();
          }}
        >
          {t('selection.merge')}
        </button>
      )}
      {ids.length === 1 && (
        <button
          data-testid="action-similar"
          disabled={!semanticReady}
          title={semanticReady ? undefined : t('selection.similarUnavailable')}
          aria-description={semanticReady ? undefined : t('selection.similarUnavailable')}
          onClick={() => setQuery({ similarTo: ids[0]!, semanticText: '' })}
        >
          {t('selection.similar')}
        </button>
      )}
      <button onClick={() => attempt(() => api.generateMediaThumbnails({ ids }), () => t('selection.thumbsQueued'))}>{t('selection.thumbs')}</button>
      <button onClick={() => attempt(() => api.prepareVideoPreviews({ ids }), () => t('selection.framesQueued'))}>{t('selection.frames')}</button>
      <button onClick={() => setDialog('export')}>{t('selection.export')}</button>
      <button onClick={() => setDialog('backup')}>{t('selection.backup')}</button>
      <button
        class="danger"
        data-testid="action-trash"
        onClick={async () => {
          if (await attempt(() => withConfirmations(api.trashMedias, { ids }), () => tn('selection.trashed', ids.length))) done();
        }}
      >
        {t('selection.trash')}
      </button>
      {dialog === 'tag' && <TagDialog ids={ids} onClose={() => setDialog(null)} onDone={kept} />}
      {dialog === 'collection' && <CollectDialog ids={ids} onClose={() => setDialog(null)} onDone={kept} />}
      {dialog === 'folder' && <MoveDialog ids={ids} onClose={() => setDialog(null)} onDone={kept} />}
      {(dialog === 'export' || dialog === 'backup') && (
        <CopyDialog ids={ids} kind={dialog} onClose={() => setDialog(null)} onDone={kept} />
      )}
    </div>
  );
}

function TagDialog(props: { ids: number[]; onClose: () => void; onDone: (t?: Words) => void }) {
  const [text, setText] = useState('');
  const [remove, setRemove] = useState(false);
  const apply = async () => {
    const names = text.split(',').map((x) => x.trim()).filter(Boolean);
    if (!names.length) return;
    for (const m of itemsOf(props.ids)) {
      const cur = tagsOf(m);
      const next = remove ? cur.filter((x) => !names.includes(x)) : [...new Set([...cur, ...names])];
      if (!(await attempt(() => api.updateMediaTags({ id: m.id, tags: next })))) return;
    }
    props.onDone(() => t('selection.tagged'));
  };
  return (
    <Dialog
      title={t('selection.tag')}
      onClose={props.onClose}
      testId="tag-dialog"
      actions={
        <>
          <button onClick={props.onClose}>{t('common.cancel')}</button>
          <button class="primary" onClick={apply} data-testid="tag-apply">{t('common.apply')}</button>
        </>
      }
    >
      <label class="field">
        <span>{t('selection.tagNames')}</span>
        <input type="text" autofocus value={text} data-testid="tag-input" onInput={(e) => setText((e.target as HTMLInputElement).value)} onKeyDown={(e) => e.key === 'Enter' && apply()} />
      </label>
      <label class="check">
        <input type="checkbox" checked={remove} onChange={(e) => setRemove((e.target as HTMLInputElement).checked)} />
        <span>{t('selection.tagRemove')}</span>
      </label>
    </Dialog>
  );
}

function CollectDialog(props: { ids: number[]; onClose: () => void; onDone: (t?: Words) => void }) {
  const [list, setList] = useState<Collection[] | null>(null);
  const [name, setName] = useState('');
  if (list === null) {
    api.listCollections({ showProtectedItems: true }).then(setList).catch(() => setList([]));
  }
  const add = async (id: number) => {
    if (await attempt(() => api.addToCollection({ collectionId: id, assetIds: props.ids }))) props.onDone(() => t('selection.collected'));
  };
  const create = async () => {
    if (!name.trim()) return;
    const c = await attempt(() => api.createCollection({ name }));
    if (c) await add(c.id);
  };
  return (
    <Dialog title={t('selection.collect')} onClose={props.onClose} testId="collect-dialog">
      <ul class="plain-list" role="list">
        {(list ?? []).map((c) => (
          <li key={c.id}>
            <button class="list-btn" onClick={() => add(c.id)}>
              <span class="truncate">{c.name}</span>
              <span class="muted">{n(c.count)}</span>
            </button>
          </li>
        ))}
      </ul>
      <div class="row">
        <input type="text" aria-label={t('collections.newName')} placeholder={t('collections.newName')} value={name} data-testid="collection-name" onInput={(e) => setName((e.target as HTMLInputElement).value)} />
        <button class="primary" onClick={create} data-testid="collection-create">{t('collections.createAndAdd')}</button>
      </div>
    </Dialog>
  );
}

function MoveDialog(props: { ids: number[]; onClose: () => void; onDone: (t?: Words) => void }) {
  const [folders, setFolders] = useState<FolderNode[] | null>(null);
  if (folders === null) api.findAll({ showProtectedItems: true }).then(setFolders).catch(() => setFolders([]));
  return (
    <Dialog title={t('selection.move')} onClose={props.onClose} testId="move-dialog">
      <ul class="plain-list" role="list">
        {(folders ?? []).map((f) => (
          <li key={f.id}>
            <button
              class="list-btn"
              onClick={async () => {
                if (await attempt(() => api.moveMediasToFolder({ ids: props.ids, folderId: f.id }))) props.onDone(() => t('selection.moved'));
              }}
            >
              <span class="truncate">{String(f.path ?? f.name)}</span>
            </button>
          </li>
        ))}
      </ul>
    </Dialog>
  );
}

function CopyDialog(props: { ids: number[]; kind: 'export' | 'backup'; onClose: () => void; onDone: (t?: Words) => void }) {
  const [dir, setDir] = useState('');
  // What the latest run left over, for the folder it copied into; a run that fails leaves none.
  const [copies] = useState(() => new RunReport<{ done: number; skipped: MediaCopyNote[]; failures: MediaCopyNote[] }, string>());
  const notes = copies.shown.value?.report ?? null;
  const run = async () => {
    if (!dir) return;
    const r = await copies.run(dir, () =>
      props.kind === 'export'
        ? attempt(async () => {
            const e = await api.exportMediaCopies({ mediaIds: props.ids, targetDir: dir });
            return { done: e.exported.length, skipped: [], failures: e.failures };
          })
        : attempt(async () => {
            const b = await api.backupMediaCopies({ mediaIds: props.ids, targetDir: dir });
            return { done: b.copied.length, skipped: b.skipped, failures: b.failures };
          }),
    );
    if (r === undefined) return;
    const key = props.kind === 'export' ? 'selection.exportedCount' : 'selection.backedUpCount';
    const text = () => tn(key, r.done);
    // A clean run closes with a note; one with items left over stays open to show them.
    if (r.skipped.length === 0 && r.failures.length === 0) props.onDone(text);
  };
  return (
    <Dialog
      title={t(props.kind === 'export' ? 'selection.export' : 'selection.backup')}
      onClose={props.onClose}
      actions={
        <>
          <button onClick={props.onClose}>{t('common.cancel')}</button>
          <button class="primary" onClick={run} disabled={!dir}>{t('common.start')}</button>
        </>
      }
    >
      <PathField label={t('common.targetFolder')} value={dir} onChange={setDir} mode="folder" />
      {notes && (
        <div class="stack" data-testid="copy-report">
          <p>{tn(props.kind === 'export' ? 'selection.exportedCount' : 'selection.backedUpCount', notes.done)}</p>
          {([['selection.skipped', notes.skipped], ['selection.failed', notes.failures]] as const).map(([k, list]) =>
            list.length === 0 ? null : (
              <table key={k} class="table compact" aria-label={t(k)}>
                <thead>
                  <tr>
                    <th scope="col">{t(k)}</th>
                    <th scope="col">{t('selection.reason')}</th>
                  </tr>
                </thead>
                <tbody>
                  {list.map((x) => (
                    <tr key={`${x.mediaId}-${x.reason}`}>
                      <td class="truncate" title={x.name}>{x.name}</td>
                      <td class="break small" style={{ whiteSpace: 'normal' }}>{copyNoteText(x.reason)}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            ),
          )}
        </div>
      )}
    </Dialog>
  );
}
