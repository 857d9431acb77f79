// The app trash: trashed items and folder batches, restore, permanent delete and unlink with
// the confirmations the core asks for, emptying with its preview, and the delete-safety audit.
import { useEffect, useState } from 'preact/hooks';
import * as api from '../api/commands';
import { errorText } from '../api/errors';
import type { DeleteSafetyAudit, EmptyTrashReport, FolderNode, MediaItem } from '../api/types';
import { Cover } from '../components/Cover';
import { VirtualGrid } from '../components/VirtualGrid';
import { bytes, date, n, t, tn, tOr } from '../i18n';
import { attempt, confirm, fail, libraryRevision, refreshLibrary, toast, trashList, withConfirmations, type Words } from '../store';

/** Kinds the audit answer always lists but the audit log never records (emptying the trash
 *  is written to the program's log only): their count is 0 whatever happened. */
const NEVER_IN_AUDIT_LOG = new Set(['media_trash_emptied']);
/** Kinds recorded twice for one request, when it starts and when it ends: the started line
 *  comes first, so the requests are the lines halved, rounded up. */
const STARTED_AND_ENDED = new Set(['media_trash_requested']);

/** The audit log's counts in the person's words: the delete paths by name, as many as happened,
 *  any other kind of logged event counted together. */
export function auditRows(counts: Record<string, number>): [string, number][] {
  let other = 0;
  const rows: [string, number][] = [];
  for (const [kind, lines] of Object.entries(counts)) {
    if (NEVER_IN_AUDIT_LOG.has(kind)) continue;
    const count = STARTED_AND_ENDED.has(kind) ? Math.ceil(lines / 2) : lines;
    const label = tOr(`trash.auditKind.${kind}`, '');
    if (label) rows.push([label, count]);
    else other += count;
  }
  rows.sort((a, b) => b[1] - a[1] || a[0].localeCompare(b[0]));
  if (other > 0) rows.push([t('trash.auditKindOther'), other]);
  return rows;
}

export function TrashScreen() {
  const [folders, setFolders] = useState<FolderNode[]>([]);
  const [selected, setSelected] = useState<Set<number>>(new Set());
  const [audit, setAudit] = useState<DeleteSafetyAudit | null>(null);
  const [kept, setKept] = useState<EmptyTrashReport['kept']>([]);
  const rev = libraryRevision.value;
  const reload = () => {
    void trashList.reset();
    api.findAll({ deletedOnly: true, showProtectedItems: true }).then(setFolders).catch(fail);
    setSelected(new Set());
  };
  useEffect(reload, [rev]);
  const count = trashList.count.value ?? 0;
  const ids = [...selected];
  const done = (text?: Words) => {
    if (text) toast(text, 'ok');
    reload();
    refreshLibrary();
  };
  const perItem = async (fn: (id: number) => Promise<unknown>, text: Words) => {
    for (const id of ids) if ((await attempt(() => fn(id))) === undefined) break;
    done(text);
  };
  return (
    <div class="page trash">
      <div class="toolbar" role="toolbar" aria-label={t('trash.toolbar')}>
        <h2>{t('trash.title', { count: n(count) })}</h2>
        <div class="toolbar-actions">
        <button disabled={!ids.length} data-testid="trash-restore" onClick={() => perItem((id) => api.restoreMediaFromTrash({ id }), () => t('trash.restored'))}>
          {t('trash.restore')}
        </button>
        <button disabled={!ids.length && !folders.length} onClick={async () => {
          if ((await attempt(() => api.restoreFromTrash({ mediaIds: ids, folderIds: folders.map((f) => f.id) }))) !== undefined) done(() => t('trash.restoredAll'));
        }}>
          {t('trash.restoreWithFolders')}
        </button>
        <button disabled={!ids.length} onClick={async () => {
          if (!(await confirm(t('trash.unlink'), tn('trash.unlinkBody', ids.length), t('trash.unlink'), true))) return;
          await perItem((id) => withConfirmations(api.unlinkMediaFromLibrary, { id }), () => t('trash.unlinked'));
        }}>
          {t('trash.unlink')}
        </button>
        <button class="danger" disabled={!ids.length} onClick={async () => {
          if (!(await confirm(t('trash.deleteForever'), `${tn('trash.deleteWhat', ids.length)}\n\n${tn('trash.emptyPlain', ids.length)}`, t('trash.deleteForever'), true))) return;
          await perItem((id) => withConfirmations(api.deleteMediaPermanently, { id }), () => t('trash.deleted'));
        }}>
          {t('trash.deleteForever')}
        </button>
        <button class="danger" data-testid="trash-empty" disabled={count === 0} onClick={async () => {
          const preview = await attempt(() => api.previewEmptyTrash({ showProtectedItems: true }));
          if (preview === undefined) return;
          const plain = preview.count - preview.encryptedCount;
          const body = [
            tn('trash.emptyWhat', preview.count, { size: bytes(preview.totalBytes) }),
            plain > 0 ? tn('trash.emptyPlain', plain) : '',
            preview.encryptedCount ? t('trash.emptyEncryptedGone', { count: n(preview.encryptedCount) }) : '',
          ].filter(Boolean).join('\n\n');
          if (!(await confirm(t('trash.empty'), body, t('trash.empty'), true))) return;
          const r = await attempt(() => withConfirmations(api.emptyMediaTrash, { showProtectedItems: true }));
          if (r === undefined) return;
          setKept(r.kept);
          done(() => (r.kept.length ? t('trash.emptiedSome', { deleted: n(r.deleted.length), kept: n(r.kept.length) }) : t('trash.emptied')));
        }}>
          {t('trash.empty')}
        </button>
        </div>
      </div>
      {kept.length > 0 && (
        <section class="card" aria-labelledby="trash-kept-h" data-testid="trash-kept">
          <div class="row spread">
            <h3 id="trash-kept-h">{t('trash.keptTitle')}</h3>
            <button class="small-btn" onClick={() => setKept([])}>{t('common.close')}</button>
          </div>
          <ul class="plain-list small" role="list">
            {kept.map((k) => (
              <li key={k.id} class="break">
                <strong>{k.name}</strong>: {k.reason === 'copies_offline' ? t('trash.kept.copies_offline', { where: k.detail }) : k.reason === 'trash_refused' ? t('trash.kept.trash_refused') : errorText(k.detail)}
              </li>
            ))}
          </ul>
        </section>
      )}
      {folders.length > 0 && (
        <section class="card" aria-labelledby="trash-folders-h" data-testid="trash-folders">
          <h3 id="trash-folders-h">{t('trash.folders')}</h3>
          <ul class="plain-list" role="list">
            {folders.map((f) => (
              <li key={f.id} class="row">
                <span class="truncate grow">{String(f.path ?? f.name)}</span>
                <button class="small-btn" onClick={async () => (await attempt(() => api.restoreFolders({ ids: [f.id] }))) !== undefined && done(() => t('trash.restored'))}>{t('trash.restoreFolder')}</button>
                <button class="small-btn" onClick={async () => (await attempt(() => api.restoreFolderTree({ id: f.id }))) !== undefined && done(() => t('trash.restored'))}>{t('trash.restoreTree')}</button>
              </li>
            ))}
          </ul>
        </section>
      )}
      {count === 0 ? (
        <p class="empty" data-testid="trash-empty-state">{t('trash.none')}</p>
      ) : (
        <VirtualGrid<MediaItem>
          count={count}
          item={(i) => trashList.item(i)}
          ensure={(s, e) => trashList.ensure(s, e)}
          version={trashList.version.value}
          minTileWidth={400}
          rowHeight={56}
          gap={4}
          list
          label={t('trash.items')}
          testId="trash-grid"
          renderTile={(m) =>
            m ? (
              <div class={`row-item${selected.has(m.id) ? ' selected' : ''}`}>
                <input type="checkbox" aria-hidden="true" checked={selected.has(m.id)} tabIndex={-1} readOnly />
                <Cover item={m} alt="" />
                <span class="truncate grow">{m.title || m.name}</span>
                <span class="muted col">{bytes(m.size)}</span>
                <span class="muted col">{date(m.deletedAt ?? null)}</span>
              </div>
            ) : (
              <div class="row-item loading" />
            )
          }
          onOpen={(m) => {
            const s = new Set(selected);
            s.add(m.id);
            setSelected(s);
          }}
          labelOf={(m) => (m ? m.title || m.name : t('common.loading'))}
          isSelected={(m) => selected.has(m.id)}
          itemTestId="media-tile"
          idOf={(m) => m.id}
          onSelect={(m) => {
            const s = new Set(selected);
            if (s.has(m.id)) s.delete(m.id);
            else s.add(m.id);
            setSelected(s);
          }}
        />
      )}
      <section class="card" aria-labelledby="audit-h">
        <div class="row spread">
          <h3 id="audit-h">{t('trash.audit')}</h3>
          <button data-testid="trash-audit-run" onClick={async () => {
            const r = await attempt(() => api.deleteSafetyAudit());
            if (r !== undefined) setAudit(r);
          }}>{t('trash.runAudit')}</button>
        </div>
        {audit && (
          <div data-testid="audit-result">
            <dl class="facts" aria-label={t('trash.audit')}>
              {([
                ['trash.auditRows', audit.trashedRows],
                ['trash.auditFiles', audit.trashFilesOnDisk],
                ['trash.auditOrphanSidecars', audit.orphanSidecars],
                ['trash.auditOrphanFiles', audit.orphanTrashFiles],
                ['trash.auditPending', audit.pendingCleanupTasks],
              ] as const).map(([k, v]) => (
                <div key={k} class={`fact${v > 0 && k !== 'trash.auditRows' && k !== 'trash.auditFiles' ? ' warn' : ''}`}>
                  <dt>{t(k)}</dt>
                  <dd>{n(v)}</dd>
                </div>
              ))}
            </dl>
            {Object.keys(audit.auditEventCounts).length > 0 && (
              <table class="table compact">
                <thead>
                  <tr>
                    <th scope="col">{t('trash.auditEvent')}</th>
                    <th scope="col" class="num">{t('trash.auditCount')}</th>
                  </tr>
                </thead>
                <tbody>
                  {auditRows(audit.auditEventCounts).map(([label, count]) => (
                    <tr key={label}>
                      <td>{label}</td>
                      <td class="num">{n(count)}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            )}
          </div>
        )}
      </section>
    </div>
  );
}
