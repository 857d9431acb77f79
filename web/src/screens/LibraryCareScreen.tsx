// Library care: duplicates and the checkup, backups and single copies, storage places,
// several libraries, export and import of a whole library, libraries of other installations.
import { useEffect, useState } from 'preact/hooks';
import * as api from '../api/commands';
import { restartApp } from '../api/plugins';
import type {
  DuplicateGroup, LibraryCheckup, LibraryInfo, MediaClaimReport, OtherChannel, SingleCopySummary, StorageEndpoint, SuggestionGroup,
  TransferReport,
} from '../api/types';
import { PathField } from '../components/PathField';
import { ProgressBar } from '../components/Progress';
import { t, tn } from '../i18n';
import { CheckupView, ClaimView, DuplicatesView, SingleCopyView, SuggestionQueueView, TransferReportView } from './CareViews';
import { libraryName, placeName } from './names';
import { attempt, backupProgressValue, confirm, fail, libraryRevision, refreshLibrary, refreshSession, toast, type Words } from '../store';
import { RunReport } from '../store/reports';


function Libraries() {
  const [list, setList] = useState<LibraryInfo[]>([]);
  const [name, setName] = useState('');
  const [renaming, setRenaming] = useState<{ id: string; name: string } | null>(null);
  const rev = libraryRevision.value;
  const load = () => api.librariesList().then((r) => setList(r.libraries ?? [])).catch(fail);
  useEffect(() => {
    void load();
  }, [rev]);
  const switched = async (fn: () => Promise<unknown>, text: Words) => {
    if ((await attempt(fn, text)) !== undefined) {
      void load();
      await refreshSession();
      refreshLibrary();
    }
  };
  return (
    <section class="card" aria-labelledby="libs-h" data-testid="libraries">
      <h2 id="libs-h">{t('care.libraries')}</h2>
      <ul class="plain-list" role="list">
        {list.map((l) => (
          <li key={l.id} class="row wrap" data-testid="library-row">
            {renaming?.id === l.id ? (
              <>
                <input type="text" aria-label={t('common.rename')} value={renaming.name} onInput={(e) => setRenaming({ id: l.id, name: (e.target as HTMLInputElement).value })} />
                <button onClick={async () => (await attempt(() => api.librariesRename({ id: l.id, name: renaming.name }))) !== undefined && (setRenaming(null), void load())}>{t('common.save')}</button>
              </>
            ) : (
              <span class="truncate grow">
                <strong>{libraryName(l)}</strong> <span class="muted small">{tn('care.libraryCount', l.visibleCount ?? l.itemCount ?? 0)}{l.isOpen ? ` · ${t('care.open')}` : ''}{l.isHidden ? ` · ${t('care.hiddenLib')}` : ''}</span>
              </span>
            )}
            {!l.isOpen && <button class="small-btn" onClick={() => switched(() => api.librariesSwitch({ id: l.id }), () => t('care.switched', { name: libraryName(l) }))}>{t('care.switch')}</button>}
            <button class="small-btn" onClick={() => setRenaming({ id: l.id, name: l.name })}>{t('common.rename')}</button>
            <button class="small-btn" onClick={() => switched(() => api.librariesSetHidden({ id: l.id, hidden: !l.isHidden }), () => t('settings.saved'))}>{l.isHidden ? t('care.unhide') : t('care.hide')}</button>
            {!l.isDefault && (
              <button class="small-btn danger" onClick={async () => {
                const target = list.find((x) => x.id !== l.id && x.isDefault) ?? list.find((x) => x.id !== l.id);
                if (!(await confirm(t('care.deleteLibrary'), t('care.deleteLibraryBody', { name: libraryName(l), target: target ? libraryName(target) : '' }), t('care.deleteLibrary'), true))) return;
                await switched(() => api.librariesDelete({ id: l.id, moveTo: target?.id }), () => t('care.deleted'));
              }}>{t('common.delete')}</button>
            )}
          </li>
        ))}
      </ul>
      <div class="row">
        <input type="text" aria-label={t('care.newLibrary')} placeholder={t('care.newLibrary')} value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
        <button disabled={!name.trim()} onClick={async () => (await attempt(() => api.librariesCreate({ name: name.trim() }), () => t('care.created'))) !== undefined && (setName(''), void load())}>{t('collections.create')}</button>
      </div>
    </section>
  );
}

function Checkup() {
  // Each answer is that of its latest run: a run that fails leaves none.
  const [dups] = useState(() => new RunReport<DuplicateGroup[]>());
  const [check] = useState(() => new RunReport<LibraryCheckup>());
  const [single] = useState(() => new RunReport<SingleCopySummary>());
  const [queue] = useState(() => new RunReport<SuggestionGroup[]>());
  const c = check.shown.value;
  const s = single.shown.value;
  const d = dups.shown.value;
  const q = queue.shown.value;
  return (
    // Across the page: its answers are tables whose names and places need the width.
    <section class="card wide" aria-labelledby="checkup-h" data-testid="checkup">
      <h2 id="checkup-h">{t('care.checkup')}</h2>
      <div class="row wrap">
        <button onClick={() => dups.run(null, () => attempt(() => api.listDuplicateGroups()))}>{t('care.duplicates')}</button>
        <button onClick={() => check.run(null, () => attempt(() => api.libraryCheckup()))}>{t('care.runCheckup')}</button>
        <button onClick={() => single.run(null, () => attempt(() => api.singleCopySummary()))}>{t('care.singleCopies')}</button>
        <button onClick={() => queue.run(null, () => attempt(() => api.listResourceSuggestionQueue()))}>{t('care.suggestionQueue')}</button>
      </div>
      {c && <CheckupView checkup={c.report} />}
      {s && <SingleCopyView summary={s.report} />}
      {d && <DuplicatesView groups={d.report} />}
      {q && <SuggestionQueueView groups={q.report} />}
    </section>
  );
}

function Backups() {
  const [dir, setDir] = useState('');
  // The report of the latest claim, with the folder it looked in; a claim that fails leaves none.
  const [claim] = useState(() => new RunReport<MediaClaimReport, string>());
  const claimed = claim.shown.value;
  const p = backupProgressValue.value;
  return (
    <section class="card" aria-labelledby="backup-h" data-testid="backups">
      <h2 id="backup-h">{t('care.backups')}</h2>
      <p class="muted small">{t('care.backupsLead')}</p>
      {p && p.total > 0 && p.done < p.total && (
        <ProgressBar label={t(p.kind === 'claim' ? 'care.claimProgress' : 'care.backupProgress')} done={p.done} total={p.total} testId="backup-progress-card" />
      )}
      <PathField label={t('care.backupFolder')} value={dir} onChange={setDir} mode="folder" />
      <button disabled={!dir} onClick={async () => {
        const r = await claim.run(dir, () => attempt(() => api.claimBackupCopies({ targetDir: dir })));
        if (r === undefined) return;
        // Told as what it did: a claim that found nothing to claim is no success.
        if (r.claimed > 0) toast(() => tn('care.claimedCount', r.claimed), 'ok');
        else toast(() => t('care.claimedNone'), 'info');
      }}>{t('care.claim')}</button>
      {claimed && <ClaimView report={claimed.report} folder={claimed.asked} />}
    </section>
  );
}

/** What tells a storage place from another of the same name: how many copies lie there, and
 *  whether this computer reaches it now. */
export function placeFacts(e: Pick<StorageEndpoint, 'copyCount' | 'availability' | 'isLibraryRoot'>): string {
  const copies = tn('care.placeCopies', e.copyCount);
  return e.availability === 'online' || e.isLibraryRoot ? copies : `${copies} · ${t('care.placeNotHere')}`;
}

function Endpoints() {
  const [list, setList] = useState<StorageEndpoint[]>([]);
  const [dir, setDir] = useState<Record<number, string>>({});
  const rev = libraryRevision.value;
  useEffect(() => {
    api.listStorageEndpoints().then(setList).catch(fail);
  }, [rev]);
  return (
    <section class="card" aria-labelledby="ep-h" data-testid="endpoints">
      <h2 id="ep-h">{t('care.endpoints')}</h2>
      <ul class="plain-list" role="list">
        {list.map((e) => (
          <li key={e.id} class="stack" data-testid="place">
            <span class="truncate" data-testid="place-name"><strong>{placeName(e.label, e.kind, e.isLibraryRoot)}</strong> <span class="muted small mono">{e.mountPath ?? ''}</span></span>
            <span class="muted small" data-testid="place-facts">{placeFacts(e)}</span>
            <div class="row">
              <PathField label={t('care.relocateTo')} value={dir[e.id] ?? ''} onChange={(v) => setDir({ ...dir, [e.id]: v })} mode="folder" />
              <button disabled={!dir[e.id]} onClick={() => attempt(() => api.relocateStorageEndpoint({ endpointId: e.id, dir: dir[e.id]! }), () => t('care.relocated'))}>{t('folders.relocateGo')}</button>
            </div>
          </li>
        ))}
      </ul>
    </section>
  );
}

function Transfer() {
  const [dest, setDest] = useState('');
  const [vaultRows, setVaultRows] = useState(false);
  const [src, setSrc] = useState('');
  // The report of the latest export, inspection, merge or replacement, with the file it was
  // asked about; one that fails leaves none.
  const [transfer] = useState(() => new RunReport<TransferReport, string>());
  const report = transfer.shown.value;
  const [others, setOthers] = useState<OtherChannel[] | null>(null);
  return (
    <section class="card wide" aria-labelledby="transfer-h" data-testid="transfer">
      <h2 id="transfer-h">{t('care.transfer')}</h2>
      <div class="two-col-inner">
        <div class="stack">
          <h3>{t('care.export')}</h3>
          <PathField label={t('care.snapshotFile')} value={dest} onChange={setDest} mode="save" />
          <label class="check"><input type="checkbox" checked={vaultRows} onChange={(e) => setVaultRows((e.target as HTMLInputElement).checked)} /><span>{t('care.includeVault')}</span></label>
          <div class="row wrap">
            <button disabled={!dest} onClick={() => transfer.run(dest, () => attempt(() => api.libraryExport({ destination: dest, includeVaultRows: vaultRows }), () => t('care.exported')))}>{t('care.exportGo')}</button>
          </div>
        </div>
        <div class="stack">
          <h3>{t('care.import')}</h3>
          <PathField label={t('care.snapshotFile')} value={src} onChange={setSrc} mode="file" />
          <div class="row wrap">
            <button disabled={!src} onClick={() => transfer.run(src, () => attempt(() => api.libraryInspectSnapshot({ path: src })))}>{t('vaults.inspect')}</button>
            <button disabled={!src} onClick={async () => {
              if (!(await confirm(t('care.merge'), t('care.mergeBody'), t('care.merge')))) return;
              const r = await transfer.run(src, () => attempt(() => api.libraryImportMerge({ path: src }), () => t('care.merged')));
              if (r !== undefined) refreshLibrary();
            }}>{t('care.merge')}</button>
            <button class="danger" disabled={!src} onClick={async () => {
              if (!(await confirm(t('care.replace'), t('care.replaceBody'), t('care.replace'), true))) return;
              const r = await transfer.run(src, () => attempt(() => api.libraryImportReplace({ path: src })));
              if (r === undefined) return;
              if (await confirm(t('care.restartTitle'), t('care.restartBody'), t('care.restartNow'))) await restartApp().catch(fail);
            }}>{t('care.replace')}</button>
          </div>
        </div>
      </div>
      <h3>{t('care.others')}</h3>
      <button onClick={async () => setOthers((await attempt(() => api.libraryDetectOtherChannels())) ?? [])}>{t('care.detectOthers')}</button>
      {others && (others.length === 0 ? <p class="muted">{t('care.noOthers')}</p> : (
        <ul class="plain-list" role="list">
          {others.map((o) => (
            <li key={o.identifier} class="row">
              <span class="truncate grow mono">{o.identifier}</span>
              <button class="small-btn" onClick={async () => {
                const r = await attempt(() => api.librarySnapshotOtherChannel({ identifier: o.identifier }));
                if (r !== undefined) {
                  // The copy is ready in the import field: inspect, merge or replace from there.
                  setSrc(r);
                  toast(() => t('care.snapshotTaken'), 'ok');
                }
              }}>{t('care.takeSnapshot')}</button>
            </li>
          ))}
        </ul>
      ))}
      {report && <TransferReportView report={report.report} file={report.asked} />}
    </section>
  );
}

export function LibraryCareScreen() {
  return (
    <div class="page grid-cards">
      <Checkup />
      <Libraries />
      <Backups />
      <Endpoints />
      <Transfer />
    </div>
  );
}
